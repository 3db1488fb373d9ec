// The PSM daemon's side towards the modem: one client of the modem's
// device-management service (0x02), through which it reads the modem's
// PSM configuration and capability, sets the active time, asks to enter
// PSM (or refuses) and hears the PSM indications; and the backup of the
// configuration in "/ril/psm/psm_nv_backup.txt", so the values are known
// before the modem answers after a boot.
//
// Threads: the indication callback runs on the messaging framework's
// thread and only copies and posts event 8; everything else runs on
// "psm_event_task" (or "psmd" during its start), so the record takes no
// lock.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "bxp_client.h"
#include "dlist.h"
#include "dms_service_v01.h"
#include "efs.h"
#include "hw/hw.h"
#include "kvfile.h"
#include "psm_internal.h"
#include "sys_m.h"
#include "time_genoff.h"
#include "zelt.h"

namespace psm {

int fetch_configuration();

namespace {

constexpr uint32_t kTimeoutMs = 1000;
constexpr uint32_t kConnectTries = 101;
constexpr const char *kBackup = "/ril/psm/psm_nv_backup.txt";
constexpr int32_t kEventIndication = 8, kEventAutoReady = 9;

struct Value {
  bool valid;
  int32_t v;
};
struct Record {
  Value enabled, threshold, oos, randomization, tau, tau_rcvd, active, bootup, cap_version;
} g_cfg;

bxp_client_handle g_client = 0;
int32_t g_relayed = 0;  // 0, 8 or 9: the last relayed modem status

// The payload of event 8: the raw indication.
struct Indication {
  uint32_t msg_id;
  uint32_t len;
  uintptr_t data;  // 1: the daemon's client
  uint8_t bytes[DMS_V01_MAX_MSG_LEN];
};

void on_indication(bxp_client_handle, uint32_t msg_id, const void *buf, uint32_t len, void *data) {
  if (len > DMS_V01_MAX_MSG_LEN) return;
  auto *ind = static_cast<Indication *>(std::calloc(1, sizeof(Indication)));
  if (!ind) return;
  ind->msg_id = msg_id;
  ind->len = len;
  ind->data = reinterpret_cast<uintptr_t>(data);
  if (len) std::memcpy(ind->bytes, buf, len);
  post_event(kEventIndication, -1, ind, sizeof *ind);
  std::free(ind);
}

template <typename Req, typename Resp>
int send(uint32_t id, const Req &req, Resp &resp, int *result = nullptr) {
  if (!g_client) return -1;
  const int e = bxp_client_send_msg_sync(g_client, id, &req, sizeof req, &resp, sizeof resp, kTimeoutMs);
  if (result) *result = resp.resp.result;
  return e;
}

int psm_bxp_client_init() {
  psm_log("BXP %s: Client connecting to BXP FW start", __func__);
  uint32_t attempts = 0;
  bxp_client_handle c = 0;
  for (; attempts < kConnectTries; attempts++) {
    if (bxp_client_init_wait(dms_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, on_indication,
                             reinterpret_cast<void *>(uintptr_t{1}), nullptr, 4 * 1000, &c) == BXP_NO_ERR)
      break;
    zelt_sleep(10);
  }
  psm_log("BXP %s: Client connecting to BXP FW completed: Attempts: %d", __func__, (int)attempts + 1);
  if (attempts == kConnectTries) return -1;
  g_client = c;
  // Registering for the indications, then the configuration.
  dms_indication_register_req_msg_v01 req{};
  req.report_psm_status_valid = req.report_psm_status = 1;
  req.report_psm_cfg_change_valid = req.report_psm_cfg_change = 1;
  dms_result_resp_msg_v01 resp{};
  int result = 0;
  const int e = send(DMS_INDICATION_REGISTER_REQ_V01, req, resp, &result);
  if (e < 0) {
    psm_log("BXP %s: Failed to send sync bxp msg, error - %d", "psm_bxp_dms_client_init", e);
    return 0;
  }
  psm_log("BXP %s: DMS Ind register  - result: %d, error: %d", "psm_bxp_dms_client_init", result, (int)resp.resp.error);
  if (result != 0) return 0;
  psm_log("BXP %s: DMS Client Registered", "psm_bxp_dms_client_init");
  fetch_configuration();
  if (bxp_is_psm_supported()) {
    host_gpio(true);
    psm_log("BXP %s: Successfully configured GPIO to High since DMS Init complete", "psm_bxp_dms_client_init");
  }
  return 0;
}

int psm_bxp_broadcast_and_bxp_init() {
  psm_vote_broadcast(PSM_ST_MODEM_UP, 0);
  if (psm_bxp_client_init() != 0) {
    psm_log("BXP %s: Failed to initialize bxp clients - ", __func__);
    return -1;
  }
  set_modem_state(kModemUp);
  return 0;
}

void status_indication(const dms_psm_status_ind_msg_v01 &m) {
  if (!bxp_is_psm_supported()) return;
  const int32_t reason = m.reject_reason_valid && m.reject_reason <= 3 ? static_cast<int32_t>(m.reject_reason) : 0;
  psm_log("BXP %s: psm status DMS indication rcvd: %d", "psm_bxp_handle_dms_psm_status_ind", (int)m.psm_status);
  switch (m.psm_status) {
    case 0: {
      const bool t_valid = m.periodic_update_timer_valid == 1, mo_valid = m.timer_12_valid == 1;
      set_psm_status(4);
      if (m.reject_reason_valid) {
        psm_log("BXP %s: Debug Usecase is set: %d", "psm_bxp_handle_dms_psm_status_ind", (int)m.reject_reason);
        if (config().pon_suppress == 1) pon_suppress(false);
        if (m.reject_reason == 3) sys_m_shutdown();
      }
      check_if_ready_for_shutdown(t_valid, m.periodic_update_timer, mo_valid, m.timer_12);
      break;
    }
    case 1:
      psm_vote_set_auto(0);
      psm_vote_broadcast(PSM_ST_REJECT, reason);
      break;
    case 2:
    case 5:
      set_psm_status(1);
      post_event(kEventAutoReady, -1, nullptr, 0);
      break;
    case 3:
    case 4:
      g_relayed = m.psm_status == 3 ? PSM_ST_MODEM_STATE_3 : PSM_ST_MODEM_STATE_4;
      psm_vote_broadcast(g_relayed, reason);
      if (psm_vote_count(false) == 0) {
        stop_inactivity_timer();
        psm_vote_set_default(bxp_oos_duration(), 1);
        set_psm_ready();
      }
      break;
    default: break;
  }
}

void config_change(const dms_psm_config_msg_v01 &m) {
  if (!m.psm_enabled_valid || !g_cfg.enabled.valid) return;
  if (g_cfg.enabled.v == 0 && m.psm_enabled == 1) {
    psm_vote_broadcast(PSM_ST_PSM_ENABLED, 0);
      fetch_configuration();
  } else if (g_cfg.enabled.v == 1 && m.psm_enabled == 0) {
    psm_vote_broadcast(PSM_ST_PSM_DISABLED, 0);
    psm_vote_reset_all();
      fetch_configuration();
  }
}

}  // namespace

int fetch_configuration() {
  dms_empty_req_msg_v01 req{};
  auto *r = static_cast<dms_get_psm_config_resp_msg_v01 *>(std::calloc(1, sizeof(dms_get_psm_config_resp_msg_v01)));
  int result = 0;
  if (r && send(DMS_GET_PSM_CONFIG_REQ_V01, req, *r, &result) >= 0 && result == 0) {
    auto keep = [](Value &v, uint8_t valid, uint32_t x, const char *what) {
      if (!valid) return;
      v = {true, static_cast<int32_t>(x)};
      psm_log("BXP %s: %s - %d", "psm_bxp_fetch_psm_configuration", what, v.v);
    };
    keep(g_cfg.enabled, r->psm_enabled_valid, r->psm_enabled, "psm enabled");
    keep(g_cfg.threshold, r->duration_threshold_valid, r->duration_threshold, "psm threshold");
    keep(g_cfg.randomization, r->randomization_window_valid, r->randomization_window, "randomization window");
    keep(g_cfg.bootup, r->early_wakeup_time_valid, r->early_wakeup_time, "Bootup Adjustment");
    const uint32_t twice = 2u * static_cast<uint32_t>(g_cfg.threshold.v);
    if (!r->duration_due_to_oos_valid || r->duration_due_to_oos < twice) {
      g_cfg.oos = {true, static_cast<int32_t>(twice)};
      psm_log("BXP %s: Update duration due to OOS to - %d", "psm_bxp_fetch_psm_configuration", g_cfg.oos.v);
    } else {
      g_cfg.oos = {true, static_cast<int32_t>(r->duration_due_to_oos)};
      psm_log("BXP %s: Duration due to OOS - %d", "psm_bxp_fetch_psm_configuration", g_cfg.oos.v);
    }
  }
  std::free(r);
  int rc = 0;
  dms_get_capability_req_msg_v01 creq{1, 2};
  dms_get_capability_resp_msg_v01 cresp{};
  const int e = send(DMS_GET_CAPABILITY_REQ_V01, creq, cresp, &result);
  if (e < 0) {
    psm_log("BXP %s: Failed to send sync bxp msg, error - %d", "psm_bxp_fetch_psm_configuration", e);
    rc = -1;
  } else {
    psm_log("BXP %s: DMS Get capabilityresp - result: %d, error: %d", "psm_bxp_fetch_psm_configuration", result,
            (int)cresp.resp.error);
    if (result != 0) {
      rc = -1;
    } else if (cresp.version_valid) {
      g_cfg.cap_version = {true, static_cast<int32_t>(cresp.version)};
      psm_log("BXP %s: Modem PSM Version capability: %d", "psm_bxp_fetch_psm_configuration", g_cfg.cap_version.v);
      // The modem brings its own window: PSM waits for it.
      if (cresp.version == 2) psm_vote_add(kAutoVote);
    }
  }
  psm_bxp_write_backup();
  return rc;
}

void bxp_reset() {
  g_cfg = {};
  g_client = 0;
  g_relayed = 0;
}

int bxp_init() {
  psm_bxp_read_backup();
  psm_log("BXP %s: Modem loaded as part of bootup", "psm_bxp_init");
  const int rc = psm_bxp_broadcast_and_bxp_init();
  psm_log("BXP %s: bxp Init completed", "psm_bxp_init");
  return rc;
}

int bxp_is_psm_supported() {
  if (!g_cfg.enabled.valid) fetch_configuration();
  const int on = g_cfg.enabled.valid ? g_cfg.enabled.v : 0;
  psm_log("BXP %s: PSM Supported: %d", "psm_bxp_is_psm_supported", on);
  return on;
}

int bxp_set_active_time(uint32_t a) {
  if (g_cfg.active.valid && static_cast<uint32_t>(g_cfg.active.v) == a) return 0;
  dms_psm_config_msg_v01 req{};
  req.active_timer_valid = 1;
  req.active_timer = a;
  dms_result_resp_msg_v01 resp{};
  int result = -1;
  const int e = send(DMS_SET_PSM_CONFIG_REQ_V01, req, resp, &result);
  psm_log("BXP %s: transport err - %d result - %d error - %d", "psm_bxp_set_psm_active_time", e, result,
          (int)resp.resp.error);
  if (e < 0) return 0;
  if (result != 0) return -1;
  info_set(kInfoActiveSent, static_cast<int32_t>(a));
  g_cfg.active = {true, static_cast<int32_t>(a)};
  psm_bxp_write_backup();
  return 0;
}

int bxp_set_ready(uint32_t p, uint8_t status) {
  psm_log("BXP %s: Posting Enter PSM with status: %d", "psm_bxp_set_psm_ready", status);
  dms_set_psm_ready_req_msg_v01 req{};
  req.psm_time_valid = status == 1;
  req.psm_time = status == 1 ? p : 0;
  req.status_valid = 1;
  req.status = status;
  dms_result_resp_msg_v01 resp{};
  int result = -1;
  const int e = send(DMS_SET_PSM_READY_REQ_V01, req, resp, &result);
  psm_log("BXP %s: Enter PSM for - %u secs transport err - %d result - %d error - %d", "psm_bxp_set_psm_ready", p, e,
          result, (int)resp.resp.error);
  if (e >= 0 && result == 0 && status == 1) info_set(kInfoPsmTimeSent, static_cast<int32_t>(p));
  return e >= 0 && result == 0 ? 0 : -1;
}

// The word the modem's loader leaves in the chip's control block: 0 while
// no modem image is loaded.
constexpr uint32_t kModemLoadedWord = 0x0193D010u;

void psm_bxp_detect_modem() {
  if (hw_read32(kModemLoadedWord) == 0) {
    set_modem_state(kModemNotLoaded);
    return;
  }
  psm_bxp_broadcast_and_bxp_init();
}

void bxp_handle_indication(const void *payload, uint32_t len) {
  if (len < sizeof(Indication)) return;
  const auto *ind = static_cast<const Indication *>(payload);
  if (ind->data != 1 || !g_client) return;
  // Decodes the indication into its record and hands it on; one that does
  // not decode is dropped with a line.
  auto decoded = [ind](auto &m, auto then) {
    if (bxp_msg_decode(g_client, BXP_IDL_IND, ind->msg_id, ind->bytes, ind->len, &m, sizeof m) ==
        BXP_NO_ERR)
      then(m);
    else
      psm_log("BXP %s: indication 0x%x does not decode", "psm_bxp_process_ind", (unsigned)ind->msg_id);
  };
  if (ind->msg_id == DMS_EVENT_REPORT_IND_V01) {
    dms_event_report_ind_msg_v01 m{};
    decoded(m, [](const auto &r) { psm_log("BXP %s: Modem oprt mode - %d", "psm_bxp_process_ind", (int)r.event); });
  } else if (ind->msg_id == DMS_PSM_STATUS_IND_V01) {
    dms_psm_status_ind_msg_v01 m{};
    decoded(m, [](const auto &r) { status_indication(r); });
  } else if (ind->msg_id == DMS_PSM_CFG_CHANGE_IND_V01) {
    dms_psm_config_msg_v01 m{};
    decoded(m, [](const auto &r) { config_change(r); });
  }
}

int32_t bxp_relayed_status() { return g_relayed; }
uint32_t bxp_oos_duration() { return g_cfg.oos.valid ? static_cast<uint32_t>(g_cfg.oos.v) : 0; }
uint32_t bxp_randomization_window() {
  return g_cfg.randomization.valid ? static_cast<uint32_t>(g_cfg.randomization.v) : 0;
}
bool bxp_bootup_adjustment(int32_t *out) {
  if (!g_cfg.bootup.valid || g_cfg.bootup.v < 0) return false;
  *out = g_cfg.bootup.v;
  return true;
}

void bxp_store_tau(int32_t tau) {
  g_cfg.tau = {true, tau};
  g_cfg.tau_rcvd = {true, static_cast<int32_t>(time_get_secs())};
  psm_bxp_write_backup();
}

void psm_bxp_write_backup() {
  efs_unlink(kBackup);
  const int fd = efs_open(kBackup, EFS_O_WRONLY | EFS_O_CREAT, 0644);
  if (fd < 0) return;
  const struct {
    const char *key;
    const Value &v;
    int32_t absent;
  } lines[] = {
      {"PSM_ENABLED", g_cfg.enabled, 0},
      {"PSM_THRESHOLD", g_cfg.threshold, 0},
      {"PSM_OOS_DURATION", g_cfg.oos, g_cfg.oos.v},
      {"PSM_RANDOMIZATION_WINDOW", g_cfg.randomization, 0},
      {"PSM_PERIODIC_TAU_TIMER", g_cfg.tau, 0},
      {"PSM_PERIODIC_TAU_RCVD_TIME", g_cfg.tau_rcvd, 0},
      {"PSM_APP_ACTIVE_TIME", g_cfg.active, 0},
      {"PSM_BOOTUP_DELAY", g_cfg.bootup, -1},
      {"PSM_MODEM_CAP_VERSION", g_cfg.cap_version, -1},
  };
  char text[512];
  size_t n = 0;
  for (const auto &l : lines) {
    int32_t v = l.v.valid ? l.v.v : l.absent;
    if (&l.v == &g_cfg.tau && v < 1) v = 0;
    const int w = std::snprintf(text + n, sizeof text - n, "%s=%d\n", l.key, (int)v);
    if (w < 0 || static_cast<size_t>(w) >= sizeof text - n) break;
    n += static_cast<size_t>(w);
  }
  efs_write(fd, text, static_cast<uint32_t>(n));
  efs_close(fd);
}

void psm_bxp_read_backup() {
  dlist_t *kv = kv_file_load(kBackup);
  if (!kv) return;
  auto get = [kv](const char *key, int32_t *out) { return kv_int(kv, key, out); };
  const struct {
    const char *key;
    Value &v;
  } plain[] = {{"PSM_ENABLED", g_cfg.enabled},
               {"PSM_THRESHOLD", g_cfg.threshold},
               {"PSM_OOS_DURATION", g_cfg.oos},
               {"PSM_RANDOMIZATION_WINDOW", g_cfg.randomization},
               {"PSM_PERIODIC_TAU_TIMER", g_cfg.tau},
               {"PSM_PERIODIC_TAU_RCVD_TIME", g_cfg.tau_rcvd},
               {"PSM_APP_ACTIVE_TIME", g_cfg.active}};
  for (const auto &p : plain) {
    int32_t v = 0;
    get(p.key, &v);
    p.v = {true, v};
  }
  if (g_cfg.oos.v == 0) g_cfg.oos.v = 2 * g_cfg.threshold.v;
  for (const auto &p : {std::pair<const char *, Value *>{"PSM_BOOTUP_DELAY", &g_cfg.bootup},
                        std::pair<const char *, Value *>{"PSM_MODEM_CAP_VERSION", &g_cfg.cap_version}}) {
    int32_t v = 0;
    if (get(p.first, &v) && v >= 0) *p.second = {true, v};
  }
  dlist_release(kv);
}

}  // namespace psm
