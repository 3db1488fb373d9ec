// The closing and removal of a diagnostic log file for the diagnostic
// service: the record's descriptor is given up whether or not the close
// works, so the record never names a closed file.
#include "efs.h"
#include "hosted.h"
#include "msg.h"

namespace {
MSG_HASH_DEF(kUnlinkFailed, MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag: log file not removed, efs_errno %d");
constexpr uint16_t kUnlinkLine = 4577;
}  // namespace

extern "C" void diag_file_close_remove(diag_log_file *rec) {
  if (!rec) return;
  if (rec->fd >= 0) {
    if (efs_close(rec->fd) == -1) MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag: log file %d not closed", (int)rec->fd);
    rec->fd = -1;
  }
  if (efs_unlink(rec->path) != 0) diag_msg_send_ret(&kUnlinkFailed, (uint32_t)efs_errno, 0, 0, "diag", kUnlinkLine);
}
