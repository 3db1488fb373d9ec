// The modem's thermal-mitigation service as the engine's remote devices
// see it (devices_manager.h): each service's table of remote devices with
// the level last asked, the registration thread that finds the service,
// checks which devices it has and sends the recorded levels, and the
// re-registration after the service goes away (a modem restart).
//
// The MODEM service's thread "mdmTMDBxp" stays for the whole run: it
// registers, then sleeps until the client reports an error, and registers
// again. The ADSP service never registers; its levels stay recorded.
#include <cstring>
#include <mutex>

#include "bxp_client.h"
#include "devices_manager.h"
#include "hw/hw.h"
#include "therm_lock.h"
#include "thermal_log.h"
#include "tmd_service_v01.h"
#include "zelt.h"

namespace {

// A level sent to a modem that does not answer would hold the monitor (and
// every device behind the manager's lock) for good: the wait is bounded.
constexpr uint32_t kSendTimeoutMs = 2000;
constexpr uint32_t kLostBit = 1u, kNewServiceSig = 1u, kTimerSig = 2u;
constexpr int kNoDevices = -2;
// A registration that failed on the way (the service went away between
// the lookup and the first answer) is tried again after this long.
constexpr uint64_t kRetryMs = 1000;

struct RemoteDev {
  const char *id, *display;
  bool supported;
  int32_t level;
};

struct Service {
  const char *name;
  uint32_t instance;
  ThermLock lock;  // held across messages to the service
  bxp_client_handle client = 0;
  RemoteDev devs[6];
  uint32_t ndevs;
  zelt_signal_t lost;
  zelt_thread_t thread = nullptr;
};

Service g_modem{"MODEM",
                0,
                {},
                0,
                {{"pa", "Modem", false, 0},
                 {"cx_vdd_limit", "Modem_cx", false, 0},
                 {"cpuv_restriction_cold", "Vdd_restriction", false, 0},
                 {"cpr_cold", "Cpr_cold", false, 0},
                 {"modem", "Modem_proc", false, 0},
                 {"modem_current", "Modem_proc_current", false, 0}},
                6,
                {},
                nullptr};
Service g_adsp{"ADSP", 1, {}, 0, {{"cpuv_restriction_cold", "Vdd_restriction", false, 0}}, 1, {}, nullptr};
const bxp_idl_service_object *g_svc = nullptr;

RemoteDev *find(Service &s, const char *id) {
  for (uint32_t i = 0; i < s.ndevs; i++)
    if (std::strncmp(s.devs[i].id, id, 32) == 0) return &s.devs[i];
  return nullptr;
}

// Message 32: marks the table's devices the service lists. 0 when the
// message succeeded and at least one matched, kNoDevices when none did, -1
// when the message failed.
int verify_tmd_device(Service &s, bxp_client_handle c) {
  auto *resp = new tmd_get_device_list_resp_msg_v01{};
  tmd_get_device_list_req_msg_v01 req{};
  const int e = bxp_client_send_msg_sync(c, TMD_GET_MITIGATION_DEVICE_LIST_REQ_V01, &req, sizeof req, resp,
                                         sizeof *resp, kSendTimeoutMs);
  int matched = 0;
  if (e != BXP_NO_ERR) {
    thermal_log_printf(THERM_LOG_ERR, 3, "%s: BXP send_msg_sync to %s failed with error %d", __func__, s.name, e);
  } else if (resp->resp.result == 0) {
    std::lock_guard<ThermLock> l(s.lock);
    for (uint32_t i = 0; i < resp->list_len && i < TMD_DEVICE_LIST_MAX_V01; i++) {
      resp->list[i].id.device[TMD_DEVICE_ID_MAX_V01] = '\0';
      if (RemoteDev *d = find(s, resp->list[i].id.device)) {
        d->supported = true;
        matched++;
      }
    }
  }
  delete resp;
  if (e != BXP_NO_ERR) return -1;
  return matched > 0 ? 0 : kNoDevices;
}

void clnt_error_cb(bxp_client_handle, bxp_client_error error, void *data) {
  auto *s = static_cast<Service *>(data);
  if (!s) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid argument.", "bxp_clnt_error_cb");
    return;
  }
  thermal_log_printf(THERM_LOG_ERR, 3, "%s: with error %d called for clnt %s", "bxp_clnt_error_cb", error, s->name);
  zelt_signal_set(&s->lost, kLostBit);
}

// One registration: waits for the service, checks its devices and sends
// every supported device's recorded level. 0 once registered.
int bxp_register(Service &s) {
  bxp_client_handle old = 0;
  {
    std::lock_guard<ThermLock> l(s.lock);
    old = s.client;
    s.client = 0;
    for (uint32_t i = 0; i < s.ndevs; i++) s.devs[i].supported = false;
  }
  if (old) bxp_client_release(old);
  bxp_client_os_params os{};
  os.sig = kNewServiceSig;
  os.timer_sig = kTimerSig;
  bxp_client_handle notifier = 0;
  if (bxp_client_notifier_init(g_svc, &os, &notifier) != BXP_NO_ERR) {
    thermal_log_printf(THERM_LOG_ERR, 0, "bxp: bxp_client_notifier_init failed.");
    return -1;
  }
  bxp_service_info info{};
  for (;;) {
    bxp_client_os_signal_clear(&os);
    if (bxp_client_get_any_service(g_svc, s.instance, &info) == BXP_NO_ERR) break;
    bxp_client_os_signal_wait(&os, 0);
  }
  bxp_client_handle c = 0;
  int r = -1;
  if (bxp_client_init(&info, g_svc, nullptr, nullptr, nullptr, &c) != BXP_NO_ERR) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s thermal mitigation not available.", s.name);
  } else if ((r = verify_tmd_device(s, c)) != 0) {
    bxp_client_release(c);
  } else {
    zelt_signal_clear(&s.lost, kLostBit);
    bxp_client_register_error_cb(c, clnt_error_cb, &s);
    std::lock_guard<ThermLock> l(s.lock);
    s.client = c;
    thermal_log_printf(THERM_LOG_INFO, 1, "%s thermal mitigation available.", s.name);
    for (uint32_t i = 0; i < s.ndevs; i++) {
      const RemoteDev &d = s.devs[i];
      if (!d.supported) {
        thermal_log_printf(THERM_LOG_INFO, 3, "%s: %s not supported for clnt %s", __func__, d.id, s.name);
        continue;
      }
      const int e = tmd_set_mitigation_level(c, d.id, (uint8_t)d.level);
      if (e == 0)
        thermal_log_printf(THERM_LOG_INFO, 3, "ACTION: %s - Pending request: %s mitigation succeeded for level %d.",
                           s.name, d.display, d.level);
      else
        thermal_log_printf(THERM_LOG_ERR, 4, "(%s) %s mitigation failed with %d for level %d", s.name, d.display, e,
                           d.level);
    }
    r = 0;
  }
  bxp_client_release(notifier);
  return r;
}

void registration_thread(void *arg) {
  Service &s = *static_cast<Service *>(arg);
  for (;;) {
    const int r = bxp_register(s);
    if (r == kNoDevices) return;  // the service lacks our devices: nothing to do
    if (r == 0) {
      zelt_signal_wait(&s.lost, kLostBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
      continue;
    }
    uint32_t bits = 0;
    zelt_signal_wait_timed(&s.lost, kLostBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, hw::ms_to_ticks(kRetryMs));
  }
}

int send_or_record(Service &s, const char *id, int32_t level, const char *display) {
  std::lock_guard<ThermLock> l(s.lock);
  RemoteDev *d = find(s, id);
  if (!d) {
    thermal_log_printf(THERM_LOG_ERR, 2, "%s: Invalid device %s", "set_req_lvl", id);
    return -1;
  }
  int r = 0;
  if (!s.client) {
    thermal_log_printf(THERM_LOG_INFO, 4, "%s: %s req level(%d) is recorded and waiting for completing BXP registration",
                       display, s.name, level);
  } else if ((r = tmd_set_mitigation_level(s.client, id, (uint8_t)level)) == 0) {
    thermal_log_printf(THERM_LOG_INFO, 3, "ACTION: %s - %s mitigation succeeded for level %d.", s.name, display, level);
  } else {
    thermal_log_printf(THERM_LOG_ERR, 4, "(%s) %s mitigation failed with %d for level %d", s.name, display, r, level);
  }
  d->level = level;
  return r;
}

}  // namespace

extern "C" {

int tmd_service_init(void) {
  if (g_svc) return 0;
  g_svc = tmd_get_service_object(TMD_V01_IDL_MAJOR_VERS, TMD_V01_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION);
  if (!g_svc) {
    thermal_log_printf(THERM_LOG_ERR, 0, "bxp: tmd_get_service_object failed.");
    return -1;
  }
  zelt_signal_init(&g_modem.lost);
  zelt_signal_init(&g_adsp.lost);
  zelt_thread_attr_t attr;
  thermal_thread_attr_init(&attr, "mdmTMDBxp");
  if (zelt_thread_create(&g_modem.thread, &attr, registration_thread, &g_modem) != 0) thermal_fatal("mdmTMDBxp");
  return 0;
}

void tmd_service_release(void) {
  for (Service *s : {&g_modem, &g_adsp}) {
    bxp_client_handle c = 0;
    {
      std::lock_guard<ThermLock> l(s->lock);
      c = s->client;
      s->client = 0;
    }
    if (c && bxp_client_release(c) != BXP_NO_ERR)
      thermal_log_printf(THERM_LOG_ERR, 0, s == &g_modem ? "bxp: bxp_client_release modem clnt failed."
                                                         : "bxp: bxp_client_release adsp clnt failed.");
  }
}

int tmd_service_request(const char *remote_id, int32_t level, const char *display) {
  if (!remote_id) return -1;
  const int r = send_or_record(g_modem, remote_id, level, display);
  // Only the VDD restriction has a device on the second service.
  if (std::strcmp(remote_id, "cpuv_restriction_cold") == 0) return send_or_record(g_adsp, remote_id, level, display);
  return r;
}

int tmd_set_mitigation_level(uint32_t client, const char *identifier, uint8_t level) {
  if (!client || !identifier) return -1;
  tmd_set_level_req_msg_v01 req{};
  std::strncpy(req.id.device, identifier, TMD_DEVICE_ID_CHARS_V01);
  req.level = level;
  tmd_set_level_resp_msg_v01 resp{};
  const int e = bxp_client_send_msg_sync(client, TMD_SET_MITIGATION_LEVEL_REQ_V01, &req, sizeof req, &resp,
                                         sizeof resp, kSendTimeoutMs);
  if (e != BXP_NO_ERR) return e;
  return resp.resp.result == 0 ? 0 : -(int)resp.resp.error;
}

}  // extern "C"
