// The file requests of service 0xE5: open, close, write, read and size of
// this processor's files for the modem, with the two special names (the
// LWM2M command channel and the power-saving check's answer) and the
// listing of "./core".
//
// Every handler runs on the "BXP_FS_SVC" task, one request at a time, so
// the service state below (special slots, the listing and first-open
// flags, the LWM2M read record, the response records) is that task's; the
// LWM2M hooks are set once by their owner and only read here. File calls
// take the file system's own locks.
#include <cstdio>
#include <cstring>

#include "bxp_fs_svc.h"
#include "bxp_fs_svc_internal.h"
#include "efs.h"
#include "fs_svc_v01.h"
#include "msg.h"

namespace fs_svc {

bxp_fs_svc_lwm2m_req g_lwm2m_read{};
bxp_fs_svc_lwm2m_read_fn g_read_hook;
bxp_fs_svc_lwm2m_write_fn g_write_hook;
bxp_fs_svc_lwm2m_cmd_fn g_cmd_hook;
bxp_fs_svc_lwm2m_prepare_fn g_prepare_hook;

bool parse_lwm2m(const char *text, bxp_fs_svc_lwm2m_req *out, bool with_text) {
  *out = bxp_fs_svc_lwm2m_req{};
  int used = 0;
  const int n = std::sscanf(text, "%d,%d,%d,%d,%d%n", &out->v[0], &out->v[1], &out->v[2], &out->v[3], &out->v[4],
                            &used);
  if (n < 5) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "BXP_FS_SVC: LWM2M request with %d of 5 numbers", n < 0 ? 0 : n);
    return false;
  }
  if (with_text && text[used] == ',') std::snprintf(out->text, sizeof out->text, "%s", text + used + 1);
  return true;
}

}  // namespace fs_svc

namespace {

using namespace fs_svc;

constexpr uint32_t kDirMode = 0x1B6, kFileMode = 0666;
constexpr uint16_t kOk = 0, kFailed = 1, kNothing = 2;
constexpr const char *kWorkDirs[] = {"./core", "./m2m_dir_utils", "./sys", "./sys/lwm2m"};
constexpr char kLwm2mPath[] = "/sys/lwm2m/lwcommand";
constexpr char kPsmPath[] = "psmurc-sent-check-rsp";
constexpr char kCoreDir[] = "./core";
constexpr char kListingRemove[] = "/m2m_dir_utils/m2m-list";
constexpr uint8_t kKindBlob = 6;
constexpr uint8_t kPlainKinds[] = {2, 3, 4, 5, 7};

int32_t g_special[2] = {-1, -1};
bool g_dirs_made, g_listing, g_lwm2m_prepared;

// A field of the modem's: its text, or null when it has no terminator.
const char *text_of(const char (&field)[FS_SVC_PATH_MAX_V01]) {
  return strnlen(field, sizeof field) < sizeof field ? field : nullptr;
}

template <typename Resp>
bxp_csi_cb_error send(bxp_req_handle req, uint32_t msg_id, const Resp &r) {
  if (bxp_csi_send_resp(req, msg_id, &r, sizeof r) != BXP_CSI_NO_ERR) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "BXP_FS_SVC: response %u not sent", (unsigned)msg_id);
    return BXP_CSI_CB_INTERNAL_ERR;
  }
  return BXP_CSI_CB_NO_ERR;
}

// The listing of "./core": one line per entry, as much as the 2048-byte
// text holds (an entry that does not fit is left out, with the rest).
void write_listing(int fd) {
  EFSDIR *d = efs_opendir(kCoreDir);
  if (!d) {
    (void)efs_mkdir(kCoreDir, kDirMode);
    d = efs_opendir(kCoreDir);
  }
  static char text[BXP_FS_SVC_LISTING_MAX];
  size_t used = 0;
  while (struct efs_dirent *e = d ? efs_readdir(d) : nullptr) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    char path[EFS_PATH_MAX + 8];
    std::snprintf(path, sizeof path, "%s/%s", kCoreDir, e->d_name);
    struct efs_stat st{};
    char line[EFS_NAME_MAX + 32];
    int n;
    if (efs_stat(path, &st) == 0 && EFS_S_ISDIR(st.st_mode))
      n = std::snprintf(line, sizeof line, "M2MLIST:  <%s>\n", e->d_name);
    else if (efs_stat(path, &st) == 0 && EFS_S_ISREG(st.st_mode))
      n = std::snprintf(line, sizeof line, "M2MLIST:  \"%s\",%ld\n", e->d_name, (long)st.st_size);
    else
      n = std::snprintf(line, sizeof line, "M2MLIST:  \"%s\"\n", e->d_name);
    if (n <= 0 || used + (size_t)n > sizeof text) break;
    std::memcpy(text + used, line, (size_t)n);
    used += (size_t)n;
  }
  if (d) (void)efs_closedir(d);
  if (used) (void)efs_write(fd, text, (uint32_t)used);
  (void)efs_lseek(fd, 0, 0);
  g_listing = true;
}

bxp_csi_cb_error bxp_fs_svc_open(void *, bxp_req_handle req, uint32_t msg_id, void *req_c, uint32_t, void *) {
  const auto *r = static_cast<const fs_svc_open_req_msg_v01 *>(req_c);
  if (!r) return BXP_CSI_CB_INTERNAL_ERR;
  static fs_svc_open_resp_msg_v01 resp;
  resp = fs_svc_open_resp_msg_v01{};
  resp.mode = r->mode;  // the cookie, echoed
  if (!g_dirs_made) {
    for (const char *dir : kWorkDirs)
      if (efs_mkdir(dir, kDirMode) != 0 && efs_errno != EFS_EEXIST)
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "BXP_FS_SVC: %s not made (%d)", dir, (int)efs_errno);
    g_dirs_made = true;
  }
  const char *path = text_of(r->path);
  const int fd = path ? efs_open(path, r->flags, kFileMode) : -1;
  if (fd >= 0 && !std::strcmp(path, BXP_FS_SVC_LISTING_PATH)) write_listing(fd);
  resp.resp.result = fd >= 0 ? kOk : kFailed;
  resp.fd = (uint32_t)fd;
  if (fd >= 0 && !std::strcmp(path, kLwm2mPath)) g_special[BXP_FS_SVC_SLOT_LWM2M] = fd;
  if (fd >= 0 && !std::strcmp(path, kPsmPath)) g_special[BXP_FS_SVC_SLOT_PSM] = fd;
  return send(req, msg_id, resp);
}

bxp_csi_cb_error bxp_fs_svc_close(void *, bxp_req_handle req, uint32_t msg_id, void *req_c, uint32_t, void *) {
  const auto *r = static_cast<const fs_svc_close_req_msg_v01 *>(req_c);
  if (!r) return BXP_CSI_CB_INTERNAL_ERR;
  const auto fd = (int32_t)r->fd;
  const int rc = efs_close(fd);
  if (g_listing) {
    (void)efs_unlink(kListingRemove);
    g_listing = false;
  } else if (fd == g_special[BXP_FS_SVC_SLOT_LWM2M]) {
    g_special[BXP_FS_SVC_SLOT_LWM2M] = -1;
  }
  if (fd == g_special[BXP_FS_SVC_SLOT_PSM]) g_special[BXP_FS_SVC_SLOT_PSM] = -1;
  fs_svc_close_resp_msg_v01 resp{};
  resp.resp.result = rc == 0 ? kOk : kFailed;
  return send(req, msg_id, resp);
}

uint16_t transfer_result(int32_t got, uint32_t wanted) {
  if (got < 0) return kFailed;
  if (got == 0) return kNothing;
  return (uint32_t)got != wanted ? kFailed : kOk;
}

bxp_csi_cb_error bxp_fs_svc_write(void *, bxp_req_handle req, uint32_t msg_id, void *req_c, uint32_t, void *) {
  const auto *r = static_cast<const fs_svc_write_req_msg_v01 *>(req_c);
  if (!r) return BXP_CSI_CB_INTERNAL_ERR;
  fs_svc_result_resp_msg_v01 resp{};
  const uint32_t len = r->length < sizeof r->data ? r->length : (uint32_t)sizeof r->data;
  if ((int32_t)r->fd == g_special[BXP_FS_SVC_SLOT_LWM2M] && g_special[BXP_FS_SVC_SLOT_LWM2M] >= 0) {
    char text[sizeof r->data + 1];
    std::memcpy(text, r->data, len);
    text[len] = 0;
    bxp_fs_svc_lwm2m_req lw;
    const bool ok = g_write_hook && parse_lwm2m(text, &lw, true) && g_write_hook(&lw, lw.text, 0) == 0;
    resp.resp.result = ok ? transfer_result((int32_t)len, r->length) : kFailed;
  } else if (r->length > sizeof r->data) {
    resp.resp.result = kFailed;  // more than the request carries
  } else {
    resp.resp.result = transfer_result(efs_write((int)r->fd, r->data, len), r->length);
  }
  return send(req, msg_id, resp);
}

// The LWM2M command channel's read: the stored read request through the hook.
void lwm2m_read(fs_svc_read_resp_msg_v01 &resp) {
  if (!g_read_hook) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "*** lwm2mRead! lwm2mRead not registered! %s", "");
    return;
  }
  if (!g_lwm2m_prepared) {
    g_lwm2m_prepared = true;
    if (g_prepare_hook) g_prepare_hook();
  }
  static bxp_fs_svc_lwm2m_value v;
  v = bxp_fs_svc_lwm2m_value{};
  const int rc = g_read_hook(&g_lwm2m_read, &v);
  g_lwm2m_read = bxp_fs_svc_lwm2m_req{};
  const uint32_t n = v.length < sizeof v.bytes ? v.length : (uint32_t)sizeof v.bytes;
  bool plain = false;
  for (uint8_t k : kPlainKinds) plain = plain || v.kind == k;
  if (rc == 1 || rc == 2 || (!plain && v.kind != kKindBlob)) {
    resp.resp.result = kFailed;
    return;
  }
  resp.data[0] = v.kind;
  if (plain && n + 1 <= sizeof resp.data) {
    std::memcpy(resp.data + 1, v.bytes, n);
    resp.length = n + 1;
  } else if (v.kind == kKindBlob && n + 9 <= sizeof resp.data) {
    for (int i = 0; i < 4; i++) resp.data[1 + i] = (uint8_t)(n >> (8 * i));
    std::memcpy(resp.data + 9, v.bytes, n);
    resp.length = n + 9;
  } else {
    resp.resp.result = kFailed;  // larger than the answer's data field
  }
}

bxp_csi_cb_error bxp_fs_svc_read(void *, bxp_req_handle req, uint32_t msg_id, void *req_c, uint32_t, void *) {
  const auto *r = static_cast<const fs_svc_read_req_msg_v01 *>(req_c);
  if (!r) return BXP_CSI_CB_INTERNAL_ERR;
  static fs_svc_read_resp_msg_v01 resp;
  resp = fs_svc_read_resp_msg_v01{};
  const auto fd = (int32_t)r->fd;
  if (fd >= 0 && fd == g_special[BXP_FS_SVC_SLOT_LWM2M]) {
    lwm2m_read(resp);
  } else if (fd >= 0 && fd == g_special[BXP_FS_SVC_SLOT_PSM]) {
    resp.data[0] = bxp_fs_svc_psm_check_result();
    resp.length = 1;
  } else {
    struct efs_stat st{};
    if (efs_fstat(fd, &st) != 0) {
      resp.resp.result = kFailed;
    } else {
      const uint32_t wanted = r->length ? r->length : st.st_size;
      const uint32_t take = wanted < sizeof resp.data ? wanted : (uint32_t)sizeof resp.data;
      const int32_t got = efs_read(fd, resp.data, take);
      resp.resp.result = transfer_result(got, wanted);
      resp.length = got > 0 ? (uint32_t)got : 0;
    }
  }
  return send(req, msg_id, resp);
}

bxp_csi_cb_error bxp_fs_svc_command(void *, bxp_req_handle req, uint32_t msg_id, void *req_c, uint32_t, void *) {
  const auto *r = static_cast<const fs_svc_command_req_msg_v01 *>(req_c);
  if (!r) return BXP_CSI_CB_INTERNAL_ERR;
  fs_svc_result_resp_msg_v01 resp{};
  const char *text = text_of(r->text);
  resp.resp.result = text ? bxp_fs_svc_host_command(text) : kFailed;
  return send(req, msg_id, resp);
}

bxp_csi_cb_error bxp_fs_svc_size(void *, bxp_req_handle req, uint32_t msg_id, void *req_c, uint32_t, void *) {
  const auto *r = static_cast<const fs_svc_stat_req_msg_v01 *>(req_c);
  if (!r) return BXP_CSI_CB_INTERNAL_ERR;
  fs_svc_stat_resp_msg_v01 resp{};
  struct efs_stat st{};
  const char *path = text_of(r->path);
  if (path && efs_stat(path, &st) == 0) {
    resp.size = st.st_size;
  } else {
    resp.resp.result = kFailed;
  }
  return send(req, msg_id, resp);
}

const bxp_csi_msg_handler_tbl_type kHandlers[BXP_FS_SVC_MESSAGES] = {
    {FS_SVC_OPEN_V01, 1, bxp_fs_svc_open},       {FS_SVC_CLOSE_V01, 1, bxp_fs_svc_close},
    {FS_SVC_WRITE_V01, 1, bxp_fs_svc_write},     {FS_SVC_READ_V01, 1, bxp_fs_svc_read},
    {FS_SVC_COMMAND_V01, 1, bxp_fs_svc_command}, {FS_SVC_STAT_V01, 1, bxp_fs_svc_size},
};

}  // namespace

extern "C" {

const bxp_csi_msg_handler_tbl_type *bxp_fs_svc_handlers(void) { return kHandlers; }

int32_t bxp_fs_svc_special_get(uint32_t slot) {
  if (slot >= 2) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "BXP_FS_SVC: no special slot %u", (unsigned)slot);
    return -1;
  }
  return g_special[slot];
}
void bxp_fs_svc_special_set(uint32_t slot, int32_t fd) {
  if (slot < 2) g_special[slot] = fd;
}
void bxp_fs_svc_special_clear(uint32_t slot) { bxp_fs_svc_special_set(slot, -1); }
int bxp_fs_svc_listing_exists(void) { return g_listing; }

void bxp_fs_svc_set_lwm2m_prepare(bxp_fs_svc_lwm2m_prepare_fn prepare) { g_prepare_hook = prepare; }

void bxp_fs_svc_set_lwm2m_hooks(bxp_fs_svc_lwm2m_read_fn read, bxp_fs_svc_lwm2m_write_fn write,
                                bxp_fs_svc_lwm2m_cmd_fn cmd) {
  g_read_hook = read;
  g_write_hook = write;
  g_cmd_hook = cmd;
}

const bxp_fs_svc_lwm2m_req *bxp_fs_svc_lwm2m_read_request(void) { return &g_lwm2m_read; }

}  // extern "C"
