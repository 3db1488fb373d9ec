// Subsystem control as the system monitor speaks it: the service this
// processor hosts (instance 16, served by the task "sys_m_bxp"), the
// clients towards subsystems 18 (the modem, instance 34) and 20
// (instance 36), and the subsystem-restart events.
//
// Service state: one connected client at a time, and the pending command
// (0x20 or 0x21) until the system monitor's final step sends its
// completion indication. Only the modem's router node may connect: the
// service restarts and shuts the module down for whoever asks.
// Client state per subsystem: the messaging client (made on first use) and
// a busy flag with its 9000 ms guard, kept as a deadline on the counter.
// These are plain words touched by the monitor's tasks and the router's
// thread (indications), as flags between them.
#include <cstdio>
#include <cstring>

#include "bxp_client.h"
#include "bxp_csi.h"
#include "bxp_hosted.h"
#include "err.h"
#include "hw/hw.h"
#include "msg.h"
#include "rcevt.h"
#include "rcinit.h"
#include "sys_m.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kGuardMs = 9000;
constexpr uint32_t kClientWaitMs = 1000;  // for the remote service to be found on first use
constexpr uint16_t kErrInvalidId = 57;
constexpr size_t kEventNameMax = 50;

const bxp_idl_service_object *svc() {
  return ssctl_get_service_object_v02(SSCTL_V02_IDL_MAJOR_VERS, SSCTL_V02_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION);
}

// ---- subsystem-restart events --------------------------------------------

struct SsrEvent {
  const char *name;
  const char *subsys;
  uint32_t event;
};
constexpr SsrEvent kEvents[] = {
    {"ssr:modem:before_shutdown", "modem", SSCTL_EVENT_BEFORE_SHUTDOWN_V02},
    {"ssr:wcnss:before_shutdown", "wcnss", SSCTL_EVENT_BEFORE_SHUTDOWN_V02},
    {"ssr:dsps:before_shutdown", "dsps", SSCTL_EVENT_BEFORE_SHUTDOWN_V02},
    {"ssr:gnss:before_shutdown", "gnss", SSCTL_EVENT_BEFORE_SHUTDOWN_V02},
    {"ssr:ext_modem:before_shutdown", "ext_modem", SSCTL_EVENT_BEFORE_SHUTDOWN_V02},
    {"ssr:lpass:before_shutdown", "lpass", SSCTL_EVENT_BEFORE_SHUTDOWN_V02},
    {"ssr:adsp:before_shutdown", "adsp", SSCTL_EVENT_BEFORE_SHUTDOWN_V02},
    {"ssr:modem:after_powerup", "modem", SSCTL_EVENT_AFTER_POWERUP_V02},
    {"ssr:wcnss:after_powerup", "wcnss", SSCTL_EVENT_AFTER_POWERUP_V02},
    {"ssr:dsps:after_powerup", "dsps", SSCTL_EVENT_AFTER_POWERUP_V02},
    {"ssr:gnss:after_powerup", "gnss", SSCTL_EVENT_AFTER_POWERUP_V02},
    {"ssr:ext_modem:after_powerup", "ext_modem", SSCTL_EVENT_AFTER_POWERUP_V02},
    {"ssr:lpass:after_powerup", "lpass", SSCTL_EVENT_AFTER_POWERUP_V02},
    {"ssr:adsp:after_powerup", "adsp", SSCTL_EVENT_AFTER_POWERUP_V02},
};
volatile int g_current_event = -1;

// ---- clients towards the other subsystems ----------------------------------

struct Remote {
  uint32_t subsys;
  bxp_client_handle handle;
  volatile int busy;
  volatile uint64_t busy_until;  // counter ticks
};
Remote g_remote[] = {{SSCTL_SUBSYS_MODEM, 0, 0, 0}, {SSCTL_SUBSYS_OTHER, 0, 0, 0}};

Remote *remote(uint32_t subsys) {
  for (Remote &r : g_remote)
    if (r.subsys == subsys) return &r;
  return nullptr;
}

void ssctl_v02_mpss_ind_cb(bxp_client_handle, uint32_t msg_id, const void *, uint32_t, void *data) {
  auto *r = static_cast<Remote *>(data);
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "APSS:%s:%d:ssctl_v02_mpss_ind_cb, cmd = %d", "sys_m_ssctl", __LINE__,
              (int)msg_id);
  if (msg_id != SSCTL_RESTART_V02 && msg_id != SSCTL_SHUTDOWN_V02 && msg_id != SSCTL_SUBSYS_EVENT_V02 &&
      msg_id != SSCTL_HIBERNATION_V02)
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH,
                "APSS:%s:%d:SSCTL client unhandled ssctl_cmd = %d to send indication", "sys_m_ssctl", __LINE__,
                (int)msg_id);
  r->busy = 0;
}

// ---- the service (instance 16) -----------------------------------------------

struct Service {
  bxp_client_handle_type client;
  volatile int connected;
  volatile uint32_t pending;
};
Service g_svc{0, 0, 0};

// The messaging clients, the busy guards (deadlines on this boot's counter),
// the connected client and the pending command belong to one boot: a client
// handle of the previous boot names a record its router no longer has, so
// the shutdown command sent through it failed.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (Remote &r : g_remote) r = Remote{r.subsys, 0, 0, 0};
  g_svc = Service{0, 0, 0};
  g_current_event = -1;
});

bxp_csi_cb_error connect_cb(bxp_client_handle_type client, void *, void **conn) {
  if (!bxp_hosted_client_is_modem(client)) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "ssctl: client %u is not the modem, refused", (unsigned)client);
    return BXP_CSI_CB_CONN_REFUSED;
  }
  if (g_svc.connected) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "ssctl: a client is connected, client %u refused", (unsigned)client);
    return BXP_CSI_CB_NO_MEM;  // answered with error number 2
  }
  g_svc.client = client;
  g_svc.connected = 1;
  *conn = &g_svc;
  return BXP_CSI_CB_NO_ERR;
}

void disconnect_cb(void *conn, void *) {
  if (conn == &g_svc && g_svc.connected) g_svc.connected = 0;
  else MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "ssctl: disconnect of an unknown connection");
}

bxp_csi_cb_error answer(bxp_req_handle req, uint32_t msg_id, int32_t result, int32_t error) {
  ssctl_result_resp_msg_v02 resp{};
  resp.resp.result = result;
  resp.resp.error = error;
  return bxp_csi_send_resp(req, msg_id, &resp, sizeof resp) == BXP_CSI_NO_ERR ? BXP_CSI_CB_NO_ERR
                                                                               : BXP_CSI_CB_INTERNAL_ERR;
}

bxp_csi_cb_error failure_reason(bxp_req_handle req, uint32_t msg_id) {
  ssctl_get_failure_reason_resp_msg_v02 resp{};
  err_state_view v{};
  err_state_get(&v);
  const char *text = v.sfr_buffer ? v.sfr_buffer : "";
  const size_t n = strnlen(text, SSCTL_ERROR_REASON_MAX_V02);
  resp.error_message_valid = 1;
  resp.error_message_len = (uint32_t)n;
  std::memcpy(resp.error_message, text, n);
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "APSS:sys_m_sfr_buffer = %.90s", text);
  return bxp_csi_send_resp(req, msg_id, &resp, sizeof resp) == BXP_CSI_NO_ERR ? BXP_CSI_CB_NO_ERR
                                                                               : BXP_CSI_CB_INTERNAL_ERR;
}

// Request 0x23: "ssr:<subsystem>:<event>", looked up, signalled as a named
// event for this processor's clients (the event step), forwarded to the
// modem and indicated back to the client.
bxp_csi_cb_error subsys_event(bxp_req_handle req, uint32_t msg_id, const ssctl_subsys_event_req_msg_v02 *r) {
  const bxp_csi_cb_error rc = answer(req, msg_id, 0, 0);
  char name[41];
  const uint32_t len = r->subsys_name_len < SSCTL_SUBSYS_NAME_MAX_V02 ? r->subsys_name_len : SSCTL_SUBSYS_NAME_MAX_V02;
  const char *ev = ssctl_event_name_v02(r->event);
  std::snprintf(name, sizeof name, "ssr:%.*s:%s", (int)len, r->subsys_name, ev ? ev : "");
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "APSS:ssctl_v02:: SSUBSYS_EVENT = %s", name);
  if (sys_m_ssr_event_lookup(name) == 0) rcevt_signal_name(name);
  ssctl_v02_forward_ssr_event(r);
  bxp_csi_send_ind(g_svc.client, SSCTL_SUBSYS_EVENT_V02, nullptr, 0);
  return rc;
}

bxp_csi_cb_error process_cb(void *conn, bxp_req_handle req, uint32_t msg_id, void *req_c, uint32_t, void *) {
  if (conn != &g_svc || g_svc.pending != 0) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "ssctl: request 0x%x refused (pending 0x%x)", (unsigned)msg_id,
                (unsigned)g_svc.pending);
    return answer(req, msg_id, 1, kErrInvalidId);
  }
  switch (msg_id) {
    case SSCTL_RESTART_V02: {
      const bxp_csi_cb_error rc = answer(req, msg_id, 0, 0);
      g_svc.pending = SSCTL_RESTART_V02;
      sys_m_request_restart();
      return rc;
    }
    case SSCTL_SHUTDOWN_V02: {
      const bxp_csi_cb_error rc = answer(req, msg_id, 0, 0);
      g_svc.pending = SSCTL_SHUTDOWN_V02;
      sys_m_request_shutdown();
      return rc;
    }
    case SSCTL_GET_FAILURE_REASON_V02:
      return failure_reason(req, msg_id);
    case SSCTL_SUBSYS_EVENT_V02:
      return subsys_event(req, msg_id, static_cast<const ssctl_subsys_event_req_msg_v02 *>(req_c));
    default:
      MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "ssctl: unhandled request 0x%x", (unsigned)msg_id);
      return answer(req, msg_id, 1, kErrInvalidId);
  }
}

}  // namespace

extern "C" {

int sys_m_ssr_event_lookup(const char *name) {
  if (!name) return -1;
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_LOW, "sys_m: event %.50s", name);
  for (size_t i = 0; i < sizeof kEvents / sizeof kEvents[0]; i++)
    if (std::strncmp(kEvents[i].name, name, kEventNameMax) == 0) {
      g_current_event = (int)i;
      MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: current event %d", (int)i);
      return 0;
    }
  return -1;
}

int ssctl_v02_send_completion_ind(void) {
  const uint32_t cmd = g_svc.pending;
  int sent = 0;
  if (cmd == SSCTL_RESTART_V02 || cmd == SSCTL_SHUTDOWN_V02)
    sent = bxp_csi_send_ind(g_svc.client, cmd, nullptr, 0) == BXP_CSI_NO_ERR;
  else MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_LOW, "ssctl: no command pending for a completion");
  g_svc.pending = 0;
  return sent;
}

int ssctl_v02_client_cmd(uint32_t subsys, uint32_t cmd, const ssctl_subsys_event_req_msg_v02 *arg) {
  Remote *r = remote(subsys);
  if (!r) return 1;
  const uint64_t now = hw_clock_now();
  if (r->busy && now < r->busy_until) return 2;
  if (cmd != SSCTL_RESTART_V02 && cmd != SSCTL_SHUTDOWN_V02 && cmd != SSCTL_SUBSYS_EVENT_V02 &&
      cmd != SSCTL_HIBERNATION_V02) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "APSS:%s:%d:SSCTL v02 client unhandled cmd = %d",
                "bxp_ssctl_v02_client", __LINE__, (int)cmd);
    return 1;
  }
  r->busy_until = now + (uint64_t)kGuardMs * hw::kCounterTicksPerMs;
  r->busy = 1;
  ssctl_result_resp_msg_v02 resp{};
  ssctl_subsys_event_req_msg_v02 ev{};
  if (cmd == SSCTL_SUBSYS_EVENT_V02 && arg) ev = *arg;
  bxp_client_error rc = BXP_SERVICE_ERR;
  // A client whose server left (the subsystem restarted) stays
  // disconnected: it is released and the service looked up again, once.
  for (int attempt = 0; attempt < 2 && rc == BXP_SERVICE_ERR; attempt++) {
    if (!r->handle && bxp_client_init_wait(svc(), subsys + SSCTL_SERVICE_INSTANCE, ssctl_v02_mpss_ind_cb, r, nullptr,
                                           kClientWaitMs, &r->handle) != BXP_NO_ERR) {
      MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "ssctl: no client of subsystem %u", (unsigned)subsys);
      r->handle = 0;
      r->busy = 0;
      return 1;
    }
    rc = bxp_client_send_msg_sync(r->handle, cmd, cmd == SSCTL_SUBSYS_EVENT_V02 ? &ev : nullptr,
                                  cmd == SSCTL_SUBSYS_EVENT_V02 ? sizeof ev : 0, &resp, sizeof resp, kGuardMs);
    if (rc == BXP_SERVICE_ERR) {
      bxp_client_release(r->handle);
      r->handle = 0;
    }
  }
  if (rc == BXP_NO_ERR && resp.resp.result == 0) return 0;
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "ssctl: command 0x%x to subsystem %u failed %d/%d", (unsigned)cmd,
              (unsigned)subsys, (int)rc, (int)resp.resp.error);
  r->busy = 0;
  return 1;
}

void ssctl_v02_forward_ssr_event(const ssctl_subsys_event_req_msg_v02 *req) {
  if (req) {
    ssctl_v02_client_cmd(SSCTL_SUBSYS_MODEM, SSCTL_SUBSYS_EVENT_V02, req);
    return;
  }
  const int cur = g_current_event;
  if (cur < 0) return;
  ssctl_subsys_event_req_msg_v02 ev{};
  const size_t n = strnlen(kEvents[cur].subsys, SSCTL_SUBSYS_NAME_MAX_V02);
  std::memcpy(ev.subsys_name, kEvents[cur].subsys, n);
  ev.subsys_name_len = (uint32_t)n;
  ev.event = kEvents[cur].event;
  ssctl_v02_client_cmd(SSCTL_SUBSYS_MODEM, SSCTL_SUBSYS_EVENT_V02, &ev);
  rcevt_signal_name("ssr:ack");
}

// Registers the service as instance 16 with the task's wait block; the
// handle, or 0 when the registration failed.
bxp_csi_service_handle ssctl_v02_ser_init(bxp_client_os_params *os) {
  bxp_csi_options opt{};
  opt.options_set = BXP_CSI_OPT_INSTANCE;
  opt.instance_id = SSCTL_SERVICE_INSTANCE;
  bxp_csi_service_handle h = 0;
  const bxp_csi_error rc =
      bxp_csi_register_with_options(svc(), connect_cb, disconnect_cb, process_cb, nullptr, os, &opt, &h);
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "ssctl: service registration %s (%d)", rc ? "failed" : "done", (int)rc);
  return rc == BXP_CSI_NO_ERR ? h : 0;
}

// "sys_m_bxp": registers the service and serves its events for ever.
void sys_m_bxp_task(uintptr_t) {
  static zelt_signal_t sig;
  zelt_signal_init(&sig);
  static bxp_client_os_params os{};
  os.ext_signal = &sig;
  os.sig = SYS_M_BXP_EVT;
  bxp_client_os_params_init(&os);
  const bxp_csi_service_handle h = ssctl_v02_ser_init(&os);
  rcinit_handshake_startup();
  for (;;) {
    zelt_signal_wait(&sig, SYS_M_BXP_EVT, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    if (h) bxp_csi_handle_event(h, &os);
  }
}

}  // extern "C"
