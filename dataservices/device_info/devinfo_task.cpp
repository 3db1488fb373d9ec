// The device-information start-up task: binds the modem clients in a fixed
// order, raises the service's ready flag and ends. A failure in any step is
// only logged; the task always runs to the end.
//
// Clients A to E (services 0x49, 0x53, 0x2A, 0x4F, 0x09) are started from
// the table below; a service without a descriptor of the client's version
// in this image stays unbound with a message. Client B (the sensor
// service) reads the state words behind items 47 and 48.
#include <cstring>

#include "devinfo_internal.h"
#include "devinfo_module.h"
#include "devinfo_task.h"
#include "hw/hw.h"
#include "rcinit.h"
#include "snsr_service_v01.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace {

struct SideClient {
  const char *name;
  uint32_t service, major, minor;
  const bxp_idl_service_object *(*descriptor)(uint32_t major, uint32_t minor, uint32_t library);
  devinfo::Client c;
};

// The sensor service's descriptor, only for its own version.
const bxp_idl_service_object *sensor_service(uint32_t major, uint32_t minor, uint32_t library) {
  return major == SNSR_V01_IDL_MAJOR_VERS && minor == SNSR_V01_IDL_MINOR_VERS && library == BXP_IDL_LIB_VERSION
             ? snsr_get_service_object_v01()
             : nullptr;
}

// No descriptor of the other services is built into this image yet.
SideClient g_side[] = {
    {"A", 0x49, 1, 9, nullptr, {}},  {"B", 0x53, 1, 2, sensor_service, {}},   {"C", 0x2A, 1, 23, nullptr, {}},
    {"D", 0x4F, 1, 2, nullptr, {}},  {"E", 0x09, 2, 104, nullptr, {}},
};

void side_start(SideClient &s) {
  const bxp_idl_service_object *svc = s.descriptor ? s.descriptor(s.major, s.minor, BXP_IDL_LIB_VERSION) : nullptr;
  if (!svc && !s.c.handle) {
    s.c.users++;
    DEVINFO_LOG(DEVINFO_MED, "device info: client %s: no service 0x%x of version %u.%u", s.name,
                (unsigned)s.service, (unsigned)s.major, (unsigned)s.minor);
    return;
  }
  devinfo::client_start(s.c, svc, nullptr, s.name);
}

SideClient &side(char name) { return g_side[name - 'A']; }

}  // namespace

extern "C" {

void svc_wait_notify(bxp_client_handle, const bxp_idl_service_object *, uint32_t event, void *data) {
  DEVINFO_LOG(DEVINFO_LOW, "device info: service event");
  auto *w = static_cast<svc_wait_t *>(data);
  if (!w) {
    DEVINFO_LOG(DEVINFO_ERR, "device info: service event without a wait record");
    return;
  }
  DEVINFO_LOG(DEVINFO_LOW, "device info: service event %u", (unsigned)event);
  if (w->done) {
    DEVINFO_LOG(DEVINFO_LOW, "device info: wait already complete");
    return;
  }
  if (event != BXP_CLIENT_SERVICE_NEW) {
    DEVINFO_LOG(DEVINFO_MED, "device info: service event %u ignored", (unsigned)event);
    return;
  }
  const bool self = zelt_thread_get_id() == w->waiter;
  w->done = 1;
  if (!self) zelt_signal_set(&w->signal, 1);
}

void init_device_info_services_task(uintptr_t) {
  rcinit_handshake_startup();
  if (zelt_module_stopped_hook_add(devinfo_module_stopped) != 0)
    DEVINFO_LOG(DEVINFO_ERR, "device info: no module-stop hook: a stopped module's handles stay");
  devinfo::nas_connect();
  devinfo::dms_connect();
  devinfo::card_connect();
  devinfo::apn_connect();
  side_start(side('C'));
  devinfo::sms_connect();
  side_start(side('B'));
  side_start(side('A'));
  devinfo::set_ready();
  DEVINFO_LOG(DEVINFO_HIGH, "device info: service ready");
  side_start(side('D'));
  side_start(side('E'));
  zelt_thread_exit();
}

}  // extern "C"

namespace devinfo {

bool client_start(Client &c, const bxp_idl_service_object *svc, bxp_client_ind_cb ind, const char *name) {
  c.users++;
  if (c.handle) return true;
  const int e = bxp_client_init_wait(svc, BXP_CLIENT_INSTANCE_ANY, ind, nullptr, nullptr, kTimeoutMs, &c.handle);
  if (e != BXP_NO_ERR) {
    DEVINFO_LOG(DEVINFO_ERR, "device info: %s client not bound (%d)", name, e);
    c.handle = 0;
    return false;
  }
  return true;
}

int side_state_word(uint32_t word, int64_t &out) {
  const bxp_client_handle h = side('B').c.handle;
  if (!h || word >= SNSR_STATE_WORDS_V01) return DEVINFO_FAILED;
  snsr_empty_req_msg_v01 req{};
  snsr_get_state_resp_msg_v01 r{};
  const int e = bxp_client_send_msg_sync(h, SNSR_GET_STATE_REQ_V01, &req, sizeof req, &r, sizeof r, kTimeoutMs);
  if (e != BXP_NO_ERR || r.resp.result != 0 || !r.words_valid) {
    DEVINFO_LOG(DEVINFO_ERR, "device info: client B state failed (%d, %u, %u)", e, r.resp.result, r.resp.error);
    return DEVINFO_FAILED;
  }
  const uint8_t *b = r.words + 4 * word;
  out = (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
  return DEVINFO_OK;
}

bool wait_for_service(const bxp_idl_service_object *svc) {
  svc_wait_t w{};
  w.waiter = zelt_thread_get_id();
  zelt_signal_init(&w.signal);
  bxp_client_handle n = 0;
  bool ok = false;
  if (bxp_client_notifier_init(svc, nullptr, &n) == BXP_NO_ERR &&
      bxp_client_register_notify_cb(n, svc_wait_notify, &w) == BXP_NO_ERR) {
    uint32_t bits = 0;
    for (int i = 0; !w.done && i < 50; i++)
      zelt_signal_wait_timed(&w.signal, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, hw::ms_to_ticks(1000));
    ok = w.done != 0;
  }
  if (n) bxp_client_release(n);
  zelt_signal_destroy(&w.signal);
  return ok;
}

}  // namespace devinfo
