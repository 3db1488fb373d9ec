// The FOTA API's download start, the download context with its task
// slots, and the FTP download task "ymraFotaFtpTask".
//
// The FTP task copies the parameters, wipes the user name and password
// from the context at once and from its own copy at its end; the password
// never reaches a trace (the FTP client traces no USER or PASS line). The
// connection's retries wait 5 s each; there is no other pause.
#include <cstdio>
#include <new>
#include <cstring>

#include "fota_common_priv.h"
#include "fota_download_internal.h"
#include "ymra_ftpc.h"
#include "ymra_pdp.h"
#include "hw/hw.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace fota_download {

namespace {

constexpr uint32_t kPdpTries = 5;

Download *download_of(YMRA_FOTA_HANDLE *h) {
  return h && h->context ? static_cast<Download *>(h->context->download) : nullptr;
}

}  // namespace

void wipe(void *p, uint32_t n) { ymra_fota_wipe(p, n); }

int32_t take_slot(Download *d, bool force) {
  int32_t free_slot = -1;
  for (uint32_t i = 0; i < YMRA_FOTA_DL_TASKS; i++) {
    if (d->tasks[i] && (force || d->ended[i].load())) {
      if (force && !d->ended[i].load()) ymra_os_taskTerminate(d->tasks[i]);
      ymra_os_taskDelete(d->tasks[i]);
      d->tasks[i] = nullptr;
    }
    if (!d->tasks[i] && free_slot < 0) free_slot = (int32_t)i;
  }
  return free_slot;
}

bool start_task(Download *d, uint32_t slot, const char *name, uint32_t stack, void (*entry)(uintptr_t)) {
  d->ended[slot].store(false);
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  uint32_t rc = ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                                        YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD,
                                        YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0), YMRA_OS_V(name), YMRA_OS_V(stack),
                                        YMRA_OS_V(kTaskPriority), YMRA_OS_V(kTaskPriority), YMRA_OS_V(1));
  if (rc == 0) rc = ymra_os_taskCreate(&d->tasks[slot], &ta, entry, reinterpret_cast<uintptr_t>(d));
  if (ta) ymra_os_taskSetAttrItem(&ta, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
  if (rc != 0) {
    d->tasks[slot] = nullptr;
    d->ended[slot].store(true);
    return false;
  }
  return true;
}

void finish(Download *d, uint8_t result, uint32_t received) {
  TaskArg *arg = d->arg;
  d->arg = nullptr;
  const uint32_t slot = d->slot;
  YMRA_FOTA_HANDLE *h = arg ? arg->handle : nullptr;
  if (h && h->context) h->context->busy = 0;
  uint8_t response[8] = {result, 0, 0, 0, (uint8_t)received, (uint8_t)(received >> 8), (uint8_t)(received >> 16),
                         (uint8_t)(received >> 24)};
  if (d->callback && h) d->callback(h, YMRA_FOTA_EVENT_DOWNLOAD, sizeof response, response, arg->user_data);
  ymra_os_free(arg);
  d->ended[slot].store(true);
}

namespace {

// The context's events come to the handle: an up event ends the wait.
// One download runs at a time (the busy flag), so one signal serves.
constexpr uint32_t kUpBit = 1u;
zelt_signal_t g_up;
bool g_up_made = false;
// The signal is a kernel object of the boot that made it.
[[maybe_unused]] const int g_up_reset = zelt_boot_reset_add([] {
  g_up = zelt_signal_t{};
  g_up_made = false;
});
void pdp_event(ymra_pdp_handle, int32_t event, uint8_t, void *user) {
  if (event == YMRA_PDP_EVENT_UP && user) zelt_signal_set(static_cast<zelt_signal_t *>(user), kUpBit);
}

}  // namespace

// Brings the context up unless it is up: true when it is, with *activated
// when this call brought it up. Each of the 5 requests waits for the
// context's up event at most 5 s.
bool pdp_activate(ymra_pdp_handle *out, uint8_t cid, bool *activated) {
  *activated = false;
  if (!g_up_made) g_up_made = zelt_signal_init(&g_up) == 0;
  zelt_signal_t *up = &g_up;
  ymra_pdp_handle h = nullptr;
  if (!g_up_made || ymra_pdp_init(&h, pdp_event, up) != 1 || !h) return false;
  char apn[32] = {};
  if (ymra_pdp_APN_get(h, cid, apn, sizeof apn) != 1) apn[0] = 0;
  uint8_t state = 0, type = 0;
  uint32_t family = 3;
  if (ymra_pdp_type_get(h, cid, &type) != 1) {
    FOTA_DL_ERR("Failed to get PDP type, using IPV4V6 type as default\r\n");
  } else if (type == 0 || type == 2) {
    family = type;
  } else if (type != 3) {
    FOTA_DL_ERR("Could not get IP version, using IPV4V6 as default");
  }
  if (ymra_pdp_request_op(h, cid, &state) != 1) state = 0;
  for (uint32_t i = 0; state != 1 && i < kPdpTries; i++) {
    zelt_signal_clear(up, kUpBit);
    // A request may answer 0 while the call still comes up: each one is
    // given its time.
    ymra_pdp_activate(h, cid, apn, nullptr, nullptr, family);
    uint32_t bits = 0;
    zelt_signal_wait_timed(up, kUpBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, hw::ms_to_ticks(kRetryMs));
    if (ymra_pdp_request_op(h, cid, &state) != 1) state = 0;
    *activated = state == 1;
  }
  if (state != 1) {
    FOTA_DL_ERR("Impossible to activate PDP\r\n");
    ymra_pdp_deinit(h);
    return false;
  }
  *out = h;
  return true;
}

}  // namespace fota_download

using namespace fota_download;

namespace {

constexpr uint32_t kFtpBuffer = 8192;
constexpr uint32_t kConnectTries = 5;

// The FTP download's write context and received count, handed to the
// client's data callback.
struct FtpWrite {
  ymra_fota_writer w;
  uint32_t received;
  int32_t error;
};

void ftp_data_cb(ymra_ftpc_handle h, uint32_t event, uint16_t size, void *payload, void *user) {
  auto *fw = static_cast<FtpWrite *>(user);
  if (!fw || fw->error) return;
  int32_t rc = 0;
  if (event == YMRA_FTPC_EV_DOWNLOAD_START) {
    fw->received = 0;
  } else if (event == YMRA_FTPC_EV_DOWNLOAD_DATA) {
    fw->received += size;
    rc = ymra_fota_ftp_write_partition(&fw->w, static_cast<const uint8_t *>(payload), size);
  } else if (event == YMRA_FTPC_EV_DOWNLOAD_END) {
    rc = ymra_fota_ftp_write_last_block(&fw->w);
  }
  if (rc < 0) {
    // The transfer stops at its next step; the task reports 7.
    fw->error = rc;
    ymra_ftpc_abort(h);
  }
}

void ftp_task(uintptr_t arg) {
  auto *d = reinterpret_cast<Download *>(arg);
  auto *p = static_cast<ymra_fota_ftp_params *>(ymra_os_malloc(sizeof(ymra_fota_ftp_params)));
  if (p) *p = d->ftp;
  wipe(d->ftp.user, sizeof d->ftp.user);
  wipe(d->ftp.password, sizeof d->ftp.password);
  uint8_t result = YMRA_FOTA_FTP_FAILED;
  char *texts = static_cast<char *>(ymra_os_calloc(3 * YMRA_FOTA_DL_TEXT));
  char *host = texts, *dir = texts + YMRA_FOTA_DL_TEXT, *file = texts + 2 * YMRA_FOTA_DL_TEXT;
  ymra_pdp_handle pdp = nullptr;
  bool activated = false, connected = false;
  (void)activated;
  FtpWrite *fw = nullptr;
  ymra_ftpc_handle ftp = nullptr;
  YMRA_FTPC_XFER_T *xfer = nullptr;
  uint32_t size = 0;
  do {
    if (!p || !texts) break;
    if ((result = (uint8_t)ymra_fota_ftp_url_split(p->url, host, dir, file)) != 0) break;
    result = YMRA_FOTA_FTP_FAILED;
    if (!p->cid_active && !pdp_activate(&pdp, p->cid, &activated)) break;
    if (ymra_fota_ftp_units_init() != 1) break;
    fw = static_cast<FtpWrite *>(ymra_os_calloc(sizeof(FtpWrite)));
    if (!fw || ymra_fota_ftp_writer_begin(&fw->w) != 0 || ymra_ftpc_init(&ftp, ftp_data_cb, fw) != 1) break;
    if (ymra_ftpc_conf(ftp, 1, YMRA_FTPC_OPT_CID_SET, p->cid, 0) != 1 ||
        ymra_ftpc_conf(ftp, 1, YMRA_FTPC_OPT_IP_IGNORE, p->ip_ignore, 0) != 1 ||
        ymra_ftpc_conf(ftp, 1, YMRA_FTPC_OPT_CONN_MODE, p->passive ? 1u : 2u, 0) != 1)
      break;
    result = YMRA_FOTA_FTP_LOGIN;
    for (uint32_t i = 0; i < kConnectTries && !connected; i++) {
      const int32_t rc = ymra_ftpc_connect(ftp, host);
      connected = rc == 1;
      if (!connected) {
        FOTA_DL_ERR("ymra_ftpc_connect returns %d", (int)rc);
        if (i + 1 < kConnectTries) ymra_os_taskSleep(ymra_os_ms2ticks(kRetryMs));
      }
    }
    if (!connected) break;
    if (fota_common_send_urc(YMRA_FOTA_EV_DOWNLOAD_STARTED, nullptr, 0) != 1) FOTA_DL_INFO("Failed sending URC");
    int32_t rc = ymra_ftpc_login(ftp, p->user, p->password);
    wipe(p->password, sizeof p->password);
    if (rc != 1) {
      FOTA_DL_ERR("ymra_ftpc_login returns %d", (int)rc);
      break;
    }
    if (dir[0] && (rc = ymra_ftpc_chdir(ftp, dir)) != 1) {
      FOTA_DL_ERR("ymra_ftpc_chdir returns %d", (int)rc);
      result = YMRA_FOTA_FTP_CHDIR;
      break;
    }
    result = YMRA_FOTA_FTP_FAILED;
    xfer = static_cast<YMRA_FTPC_XFER_T *>(ymra_os_calloc(sizeof(YMRA_FTPC_XFER_T)));
    uint8_t *buffer = xfer ? static_cast<uint8_t *>(ymra_os_calloc(kFtpBuffer)) : nullptr;
    if (!buffer) break;
    xfer->kind = YMRA_FTPC_XFER_BUFFER;
    xfer->u.buffer.data = buffer;
    xfer->u.buffer.length = kFtpBuffer;
    if ((rc = ymra_ftpc_size(ftp, file, &size, 'I')) != 1) {
      FOTA_DL_ERR("ymra_ftpc_size returns %d", (int)rc);
      break;
    }
    xfer->u.buffer.total = size;
    result = YMRA_FOTA_FTP_TRANSFER;
    rc = ymra_ftpc_get(ftp, xfer, file, 'I');
    if (rc != 1 || fw->error || fw->received != size) {
      FOTA_DL_ERR("ymra_ftpc_get returns %d", (int)rc);
      if (fw->received != size) FOTA_DL_ERR("package short: %u of %u", (unsigned)fw->received, (unsigned)size);
      break;
    }
    result = YMRA_FOTA_FTP_OK;
    if (fota_common_send_urc(YMRA_FOTA_EV_DOWNLOAD_COMPLETED, nullptr, 0) != 1) FOTA_DL_INFO("Failed sending URC");
  } while (false);
  if (result != YMRA_FOTA_FTP_OK) FOTA_DL_ERR("Download failed: %d error", (int)result);
  const uint32_t received = fw ? fw->received : 0;
  if (p) {
    wipe(p, sizeof *p);
    ymra_os_free(p);
  }
  ymra_os_free(texts);
  if (ftp) {
    if (connected) ymra_ftpc_quit(ftp, 0);
    ymra_ftpc_deinit(ftp);
  }
  if (xfer) {
    ymra_os_free(xfer->u.buffer.data);
    ymra_os_free(xfer);
  }
  if (fw) {
    ymra_fota_ftp_writer_free(&fw->w);
    ymra_os_free(fw);
  }
  // The handle's release ends the call this task brought up (its last
  // user); a call that was up before stays.
  if (pdp) ymra_pdp_deinit(pdp);
  finish(d, result, received);
}

int32_t start(YMRA_FOTA_HANDLE *h, uint8_t mode, const void *params, uint8_t *code) {
  if (!params || (mode != YMRA_FOTA_DL_MODE_FTP && mode != YMRA_FOTA_DL_MODE_HTTP)) return 0;
  if (h->download_path && mode == YMRA_FOTA_DL_MODE_HTTP && !ymra_fota_download_path_ok(h->download_path)) {
    FOTA_DL_ERR("download path refused");
    return 0;
  }
  auto *arg = static_cast<TaskArg *>(ymra_os_calloc(sizeof(TaskArg)));
  if (!arg) {
    *code = YMRA_FOTA_RESULT_NO_MEMORY;
    return 0;
  }
  *arg = TaskArg{h, h->user_data};
  Download *d = download_of(h);
  if (!d) {
    // From the module API's heap, as the rest of the FOTA context.
    void *mem = ymra_os_calloc(sizeof(Download));
    d = mem ? new (mem) Download{} : nullptr;
    if (!d) {
      ymra_os_free(arg);
      *code = YMRA_FOTA_RESULT_NO_MEMORY;
      return 0;
    }
    for (auto &e : d->ended) e.store(true);
    h->context->download = d;
  }
  const int32_t slot = take_slot(d, false);
  if (slot < 0) {
    ymra_os_free(arg);
    return 0;
  }
  d->slot = (uint32_t)slot;
  d->callback = h->callback;
  d->arg = arg;
  std::snprintf(d->path, sizeof d->path, "%s", mode == YMRA_FOTA_DL_MODE_HTTP && h->download_path ? h->download_path : "");
  bool ok;
  if (mode == YMRA_FOTA_DL_MODE_FTP) {
    std::memcpy(&d->ftp, params, sizeof d->ftp);
    d->ftp.url[sizeof d->ftp.url - 1] = d->ftp.user[sizeof d->ftp.user - 1] =
        d->ftp.password[sizeof d->ftp.password - 1] = 0;
    ok = start_task(d, (uint32_t)slot, "ymraFotaFtpTask", kFtpTaskStack, ftp_task);
    if (!ok) {
      FOTA_DL_ERR("Failed creating FTP task ");
      wipe(d->ftp.user, sizeof d->ftp.user);
      wipe(d->ftp.password, sizeof d->ftp.password);
    }
  } else {
    std::memcpy(&d->http, params, sizeof d->http);
    d->http.host[sizeof d->http.host - 1] = d->http.url[sizeof d->http.url - 1] = 0;
    d->has_tls = d->http.tls_settings != nullptr;
    if (d->has_tls) {
      d->tls = *d->http.tls_settings;
      d->tls.ca_file[sizeof d->tls.ca_file - 1] = 0;
    }
    d->http.tls_settings = nullptr;
    ok = ymra_fota_http_start(d, (uint32_t)slot, code) == 1;
  }
  if (!ok) {
    d->arg = nullptr;
    ymra_os_free(arg);
  }
  return ok ? 1 : 0;
}

void release(void *download) {
  auto *d = static_cast<Download *>(download);
  if (!d) return;
  take_slot(d, true);
  http_release(d);
  wipe(&d->ftp, sizeof d->ftp);
  d->~Download();
  ymra_os_free(d);
}

const ymra_fota_download_ops kOps = {start, release};

}  // namespace

extern "C" {

void ymra_fota_download_init(void) { ymra_fota_download_ops_set(&kOps); }

uint32_t ymra_fota_ftp_url_split(const char *url, char *host, char *dir, char *file) {
  if (!url || !host || !dir || !file) return YMRA_FOTA_FTP_FAILED;
  const char *s = std::strstr(url, "ftp://");
  s = s ? s + 6 : url;
  const char *first = std::strchr(s, '/');
  if (!first) return YMRA_FOTA_FTP_FAILED;
  const char *last = std::strrchr(s, '/');
  const size_t host_len = (size_t)(first - s), file_len = std::strlen(last + 1);
  const size_t dir_len = last > first ? (size_t)(last - first - 1) : 0;
  if (!file_len || host_len >= YMRA_FOTA_DL_TEXT || dir_len >= YMRA_FOTA_DL_TEXT || file_len >= YMRA_FOTA_DL_TEXT)
    return YMRA_FOTA_FTP_FAILED;
  if (!host_len) return YMRA_FOTA_FTP_NO_HOST;
  std::memcpy(host, s, host_len);
  host[host_len] = 0;
  std::memcpy(dir, first + 1, dir_len);
  dir[dir_len] = 0;
  std::memcpy(file, last + 1, file_len + 1);
  return 0;
}

int ymra_fota_download_path_ok(const char *path) {
  if (!path || !path[0] || std::strcmp(path, ".") == 0 || std::strcmp(path, "..") == 0) return 0;
  if (std::strlen(path) >= kPathMax) return 0;
  for (const char *c = path; *c; c++)
    if (*c == '/' || *c == '\\' || (unsigned char)*c < 0x20) return 0;
  return 1;
}

}  // extern "C"
