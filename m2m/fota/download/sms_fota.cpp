// The SMS-ordered update (sms_fota.h): the request task "smsFOTA_Task1"
// starting the FTP download, the retries over the PDP contexts, the update
// task "FotUpd_Task1" checking, arming and rebooting.
//
// The SMS manager's task, the request task, the FTP download task (which
// calls the download callback) and the update task run one after another,
// each starting the next, and share the context without a lock; the
// active flag alone is read from other tasks, so it is atomic.
#include "sms_fota.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "fota_common_priv.h"
#include "fota_download_internal.h"
#include "ymra_nv.h"
#include "ymra_power.h"
#include "hw/hw.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

using fota_download::wipe;

constexpr uint32_t kPriority = 231;
constexpr uint32_t kRequestStack = 4096, kUpdateStack = 3072;
constexpr uint32_t kNvWaitMs = 5000, kStopTries = 5;

struct Request {
  char field[5][SMS_FOTA_FIELD_BYTES];  // host, user, password, path, unused
};

struct Context {
  uint8_t cid = 1;
  char carrier[8] = {};
  std::atomic<uint8_t> active{0};
  ymra_pdp_handle pdp = nullptr;
  YMRA_FOTA_HANDLE *fota = nullptr;
  ymra_fota_ftp_params *params = nullptr;
  YMRA_OS_TASK_HANDLE request_task = nullptr, update_task = nullptr;
  Request *request = nullptr;
};
Context g;

bool carrier_is(const char *name) { return std::strcmp(g.carrier, name) == 0; }

// The carrier name of NV item 50107, its first three characters (the
// customization code the SMS manager reads from the same item); failures
// leave the previous name.
struct NvWait {
  zelt_signal_t sig;
  char name[8];
  bool ok;
};
void nvCallbackFota(YMRA_NV_HANDLE *, uint32_t event, uint32_t, void *record, void *user) {
  if (event != YMRA_NV_EV_READ) return;
  auto *w = static_cast<NvWait *>(user);
  const auto *ev = static_cast<const YMRA_NV_READ_EVENT *>(record);
  if (ev && ev->success && ev->data) {
    const uint32_t n = ev->length < 3 ? ev->length : 3;
    std::memcpy(w->name, ev->data, n);
    w->name[n] = 0;
    w->ok = true;
  }
  zelt_signal_set(&w->sig, 1u);
}

// The request (its tasks, handles and texts in the boot's heap) and the
// carrier read's signal belong to one boot: with the last boot's active mark
// a later boot's request was refused as one already under way.
NvWait g_nv_wait;
bool g_nv_wait_made = false;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g.cid = 1;
  std::memset(g.carrier, 0, sizeof g.carrier);
  g.active = 0;
  g.pdp = nullptr;
  g.fota = nullptr;
  g.params = nullptr;
  g.request_task = g.update_task = nullptr;
  g.request = nullptr;
  g_nv_wait = NvWait{};
  g_nv_wait_made = false;
});

void sms_fota_read_carrier() {
  NvWait &w = g_nv_wait;
  if (!g_nv_wait_made) g_nv_wait_made = zelt_signal_init(&w.sig) == 0;
  YMRA_NV_HANDLE *nv = nullptr;
  if (ymra_nv_init(&nv, nvCallbackFota, &w) != 1 || !nv) return;
  zelt_signal_clear(&w.sig, 1u);
  w.ok = false;
  std::memset(w.name, 0, sizeof w.name);
  static uint8_t dst[8];
  uint32_t n = ymra_nv_select(nv, SMS_FOTA_CARRIER_ITEM) & 0xFFu;
  if (n == 0 || n > sizeof dst) n = 3;
  uint32_t bits = 0;
  if (ymra_nv_read(nv, SMS_FOTA_CARRIER_ITEM, n, dst) == 1 &&
      zelt_signal_wait_timed(&w.sig, 1u, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                             hw::ms_to_ticks(kNvWaitMs)) == 0 &&
      w.ok)
    std::memcpy(g.carrier, w.name, sizeof g.carrier);
  ymra_nv_deinit(nv);
}

YMRA_OS_TASK_HANDLE make_task(const char *name, uint32_t stack, void (*entry)(uintptr_t)) {
  YMRA_OS_TASK_HANDLE t = nullptr;
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  uint32_t rc = ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                                        YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD,
                                        YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0), YMRA_OS_V(name), YMRA_OS_V(stack),
                                        YMRA_OS_V(kPriority), YMRA_OS_V(kPriority), YMRA_OS_V(1));
  if (rc == 0) rc = ymra_os_taskCreate(&t, &ta, entry, 0);
  if (ta) ymra_os_taskSetAttrItem(&ta, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
  return rc == 0 ? t : nullptr;
}

// Ends the request task when there is one (it has handed its work on by
// the time anyone stops it).
int32_t sms_fota_stop_fa1_task() {
  YMRA_OS_TASK_HANDLE &t = g.request_task;
  if (!t) return 0;
  if (ymra_os_taskTerminate(t) != 0) FOTA_DL_ERR("%s: Task Deleted  FAIL", "FA1");
  if (ymra_os_taskDelete(t) != 0) {
    FOTA_DL_ERR("Error deleting GETDELTA task %X!", 0);
    return -1;
  }
  t = nullptr;
  return 0;
}

void sms_fota_free_params() {
  if (!g.params) return;
  wipe(g.params, sizeof *g.params);
  ymra_os_free(g.params);
  g.params = nullptr;
}

// Every end but the reboot: the request's secrets go, the flag is
// cleared so a new message can be taken.
void end_request() {
  sms_fota_free_params();
  if (g.request) {
    wipe(g.request, sizeof *g.request);
    ymra_os_free(g.request);
    g.request = nullptr;
  }
  g.active.store(0);
}

void sms_fota_fa1_task(uintptr_t) {
  if (!g.request || !g.params) {
    end_request();
    return;
  }
  std::memset(g.params, 0, sizeof *g.params);
  const Request &r = *g.request;
  sms_fota_build_ftp_params(g.params, r.field[0], r.field[1], r.field[2], r.field[3], g.cid);
  const int32_t ok = ymra_fota_download_start(g.fota, YMRA_FOTA_DL_MODE_FTP, g.params);
  // The download keeps its own copy.
  wipe(g.params->password, sizeof g.params->password);
  if (ok != 1) {
    FOTA_DL_ERR("FA1: download not started");
    end_request();
  }
}

int32_t start_request_task() {
  if (sms_fota_stop_fa1_task() != 0) return -1;
  g.request_task = make_task("smsFOTA_Task1", kRequestStack, sms_fota_fa1_task);
  if (!g.request_task) {
    FOTA_DL_ERR("HW_ASC : Thread creation failed; error %d", -1);
    end_request();
    return -1;
  }
  return 0;
}

void sms_fota_update_task(uintptr_t) {
  bool rebooting = false;
  if (ymra_fota_update_package_check(g.fota, YMRA_FOTA_CHECK_SOURCE) == 1) {
    if (ymra_fota_start(g.fota) != 1) {
      uint8_t code = 0;
      ymra_fota_result_get(g.fota, &code);
      FOTA_DL_ERR("ymra_fota_start ERROR = %d", (int)code);
    } else {
      end_request();
      if (fota_common_send_urc(YMRA_FOTA_EV_REBOOT, nullptr, 1) != 1) FOTA_DL_INFO("Failed to send URC");
      YMRA_POWER_HANDLE *p = nullptr;
      if (ymra_power_init(&p, nullptr, 0) != 1 || !p) {
        FOTA_DL_ERR("Error ymra_power_init");
      } else if (ymra_power_reboot(p) != 1) {
        FOTA_DL_ERR("Error ymra_power_reboot");
        if (ymra_power_deinit(p) != 1) FOTA_DL_ERR("Error ymra_power_deinit");
      } else {
        rebooting = true;
      }
    }
  }
  if (!rebooting) {
    sms_fota_stop_fa1_task();
    end_request();
  }
}

void start_update_task() {
  if (g.update_task) {
    // A task of an earlier request: ended before the next one.
    for (uint32_t i = 0; i < kStopTries && ymra_os_taskTerminate(g.update_task) != 0; i++) {
      FOTA_DL_ERR("Error: task %X required to stop, but status is %d!", 0, -1);
      ymra_os_taskSleep(ymra_os_ms2ticks(fota_download::kRetryMs));
    }
    if (ymra_os_taskDelete(g.update_task) != 0) FOTA_DL_ERR("Error deleting task %X!", 0);
    g.update_task = nullptr;
  }
  g.update_task = make_task("FotUpd_Task1", kUpdateStack, sms_fota_update_task);
  if (!g.update_task) {
    FOTA_DL_ERR("FOTA Update: Thread creation failed; error %d", -1);
    FOTA_DL_ERR("FOTA Update failed. Task not created. Free info");
    sms_fota_stop_fa1_task();
    end_request();
  }
}

// The download's end, on the FTP download task.
void sms_fota_download_cb(void *handle, uint32_t event, uint32_t, void *response, uintptr_t) {
  if (event != YMRA_FOTA_EVENT_DOWNLOAD || !response) return;
  const uint8_t result = *static_cast<const uint8_t *>(response);
  if (result == YMRA_FOTA_FTP_OK) {
    if (handle != g.fota) {
      sms_fota_stop_fa1_task();
      g.active.store(0);
      return;
    }
    start_update_task();
    return;
  }
  if (carrier_is("VZW") || carrier_is("ATT")) {
    sms_fota_stop_fa1_task();
    end_request();
    return;
  }
  if (result >= 1 && result <= 8 && g.cid < SMS_FOTA_CID_LAST) {
    g.cid++;
    FOTA_DL_INFO("FA1: download failed (%d), again on context %d", (int)result, (int)g.cid);
    start_request_task();
    return;
  }
  sms_fota_stop_fa1_task();
  const bool last = g.cid >= SMS_FOTA_CID_LAST;
  end_request();
  if (last && fota_common_send_urc(4, nullptr, 1) != 1) FOTA_DL_INFO("Failed to send URC");
}

}  // namespace

extern "C" {

void sms_fota_set_active(uint8_t active) { g.active.store(active ? 1 : 0); }
uint8_t sms_fota_get_active(void) { return g.active.load(); }
uint8_t sms_fota_cid(void) { return g.cid; }

void sms_fota_build_ftp_params(ymra_fota_ftp_params *p, const char *host, const char *user, const char *password,
                               const char *path, uint8_t cid) {
  if (!p) return;
  p->cid = cid;
  uint8_t state = 0;
  p->cid_active = g.pdp && ymra_pdp_request_op(g.pdp, cid, &state) == 1 && state == 1 ? 1 : 0;
  const char *h = host ? host : "", *f = path ? path : "";
  if (std::strstr(h, "ftp://")) std::snprintf(p->url, sizeof p->url, "%s/%s", h, f);
  else std::snprintf(p->url, sizeof p->url, "ftp://%s/%s", h, f);
  std::snprintf(p->user, sizeof p->user, "%s", user ? user : "");
  std::snprintf(p->password, sizeof p->password, "%s", password ? password : "");
  p->passive = 1;
  p->value100 = 100;
  p->ip_ignore = 0;
  p->flags[0] = p->flags[1] = 1;
  p->values[0] = 300;
  p->values[1] = 90;
  p->values[2] = 600;
  p->values[3] = 50;
  p->last = 0;
}

int32_t sms_fota_request(const char *host, const char *user, const char *password, const char *path,
                         const char *fifth) {
  if (!g.active.load()) {
    FOTA_DL_ERR("FA1: no verified request, refused");
    return 0;
  }
  if (g.request || g.params) {
    FOTA_DL_ERR("FA1: a request runs, refused");
    return 0;
  }
  if (!g.pdp && ymra_pdp_init(&g.pdp, nullptr, nullptr) != 1) g.pdp = nullptr;
  sms_fota_read_carrier();
  g.cid = carrier_is("VZW") ? 3 : 1;
  g.request = static_cast<Request *>(ymra_os_calloc(sizeof(Request)));
  g.params = static_cast<ymra_fota_ftp_params *>(ymra_os_calloc(sizeof(ymra_fota_ftp_params)));
  if (!g.request || !g.params) {
    end_request();
    return 0;
  }
  const char *in[5] = {host, user, password, path, fifth};
  for (int i = 0; i < 5; i++)
    if (in[i]) std::strncpy(g.request->field[i], in[i], SMS_FOTA_FIELD_BYTES - 1);
  if (!g.fota && ymra_fota_init(&g.fota, sms_fota_download_cb, 0) != 1) {
    g.fota = nullptr;
    end_request();
    return 0;
  }
  return start_request_task() == 0 ? 1 : 0;
}

}  // extern "C"
