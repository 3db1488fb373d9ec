// Damage reports: the mount gives up a file system it cannot keep only
// after saying so on the console and the diagnostic port, and after the
// medium's owner (the board) has had its chance to keep the damaged cells.
// The hook is set once at power-on, before the first mount, and read only
// by the mount, under the file system's lock.

#include "diag.h"
#include "efs.h"
#include "err.h"
#include "err_action.h"
#include "msg.h"

namespace {
efs_damage_hook_fn g_hook = nullptr;
}

extern "C" void efs_set_damage_hook(efs_damage_hook_fn fn) { g_hook = fn; }

extern "C" void efs_damage_found(const char *what) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: file system damaged (%s): formatting, all files lost", what);
  event_report(EVENT_EFS_FORMATTED_AFTER_DAMAGE);
  if (g_hook != nullptr) g_hook(what);
}

extern "C" void efs_chip_failing(uint32_t usable, uint32_t blocks, uint32_t needed) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_FATAL,
              "EFS: flash chip failing: %u of %u log-region blocks readable, the log needs %u; stopping in download "
              "mode",
              usable, blocks, needed);
  // The fatal action of this one error: download mode. A plain reset would
  // meet the same chip at the next start and stop the same way for ever.
  err_action_set(1);
  ERR_FATAL_AT("efs_damage", __LINE__, usable, blocks, needed);
}
