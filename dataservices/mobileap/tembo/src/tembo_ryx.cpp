// The access point's service logic on "tembo_task": the client slots and
// their answers, enable and disable, the WWAN calls of both IP families
// (bring-up and bring-down, the data-call events, auto-connect, roaming,
// the back-off), the network-access service's client, the LAN side that
// follows the calls (NAT, DNS proxy, IPv6 bridge, the Ethernet function's
// connection notification) and the USB Ethernet port's DTR.
#include <cstdio>
#include <cstring>

#include "bxp_client.h"
#include "dns.h"
#include "dns_proxy.h"
#include "dss.h"
#include "err.h"
#include "hsu_al_ecm.h"
#include "ip6.h"
#include "msg.h"
#include "nas_service_v01.h"
#include "net_if.h"
#include "net_nat.h"
#include "net_utils.h"
#include "sio.h"
#include "sio_ioctl.h"
#include "dhcp_server.h"
#include "tembo_internal.h"
#include "zelt.h"
#include "zelt_timer.h"

namespace {

// Runs an IPv4 and an IPv6 uplink call as two small state machines in the global g, driven by
// queued commands. Callbacks from the timers, data calls, network-access client and USB port
// change no state themselves: they post a command, and tembo_cmd_handle acts on it. A call goes
// from tembo_connect through call_event to service_event, which adjusts the LAN side and then
// tells the enabled clients through answer. After a failed or lost call, rearm lets the back-off
// timer or a serving-system indication start it again. tembo_service_init must come first, because
// it clears g and makes the locks; tembo_service_start then creates the timers.
constexpr uint32_t kNasTimeoutMs = 15000;
// Timer durations are given in ticks at this rate: a back-off of 4 seconds is 76,800,000 ticks.
constexpr uint64_t kTicksPerSecond = 19200000ull;
// Doubling stops once the interval is no longer below this many seconds. The steps are powers of
// two from 1, so 64 is still doubled and the interval then stays at 128.
constexpr int kRetryCap = 120;
constexpr const char *kDefaultWan = "rmnet_data0";
constexpr uint32_t kNoStream = 0xFFFFu;

// Service events given to the event path.
enum Event : int {
  kEvEnabled = 0, kEvV4Failed = 2, kEvV6Failed = 3, kEvV4Up = 4, kEvV6Up = 5, kEvV4Down = 6,
  kEvV6Down = 7, kEvV4Other = 8, kEvV6Other = 9, kEvDisabled = 10,
};
// The numeric order matters: code tests "<= kIdle" for a family with no call and ">= kConnecting"
// for one that is starting, stopping or up. A new state has to keep both comparisons true.
enum State : uint8_t { kNotEnabled = 0, kIdle = 1, kConnecting = 2, kDisconnecting = 3, kConnected = 4 };

struct Family {
  uint8_t state;
  // Stays set after the call has ended, so that end_reason can still query it; the next connect,
  // enable or finished disable releases it.
  dss_hndl hndl;
  char ifname[15];
  uint8_t retry_pending;
  // Seconds that the next backoff_arm will use, not those of the timer already running, since
  // arming doubles it afterwards.
  int32_t retry_interval;
  zelt_timer_t retry_timer;
  uint32_t starts, start_failures;
};

struct Client {
  tembo_client_cb cb;
  void *data;
  uint8_t enabled;
  uint8_t pending;      // a result is pending
  uint32_t pending_msg; // 34 bring-up, 35 bring-down
  // Holds the request's family number, 1 for IPv4 and 2 for IPv6, not the 0 or 1 that indexes fam.
  int pending_family;
};

struct Ctx {
  uint8_t autoconnect;
  zelt_mutex_t lock;  // guards disabling
  uint8_t disabling;
  uint8_t enabled;
  // Outlives "enabled" during a disable: lower_disable clears that flag at once, while this stays
  // valid for tembo_disconnect until the disable completes.
  uint32_t handle;
  Client clients[TEMBO_CLIENTS];
  // Number of slots with "enabled" set. The service itself is brought up when the first slot
  // enables and taken down when the last one disables.
  uint8_t enable_count;
  uint32_t ecm_stream;
  uint8_t ecm_dtr;
  uint32_t dmz_host;
  // The permission to connect while roaming. The next field is the condition last seen by usable,
  // and query_usable refuses a call when roaming_now is set and this is not.
  uint8_t roaming;
  uint8_t roaming_now;
  uint8_t ecm_up;
  uint8_t cfg_loaded;
  int own_slot;
  Family fam[2];  // 0 IPv4, 1 IPv6
  bxp_client_handle nas;
  bxp_client_handle nas_notifier;
  bool started;
  bool dns_ref;  // the access point holds a reference on the DNS client
};
Ctx g;
tembo_start_fn g_start = dss_start_data_call;
// Kept outside g, as is the flag below, so that the memset in tembo_service_init does not touch
// them. The flag lets registration fail cleanly before the lock exists.
zelt_mutex_t g_clients_lock;  // the callback slots, which other tasks register
bool g_clients_lock_made = false;

[[noreturn]] void fatal(uint32_t line) { ERR_FATAL_AT("tembo_ryx", line, 0, 0, 0); }

// Maps the request numbering, 1 and 2, to the array index. Anything other than 2 becomes IPv4, so
// callers check the family first where a wrong one matters.
int fam_index(int family) { return family == 2 ? 1 : 0; }
const char *fam_name(int i) { return i == 0 ? "IPv4" : "IPv6"; }

// ---- answers and reports --------------------------------------------------------

void answer(int slot, uint32_t msg, const tembo_resp &r) {
  if (slot < 0 || slot >= static_cast<int>(TEMBO_CLIENTS)) return;
  zelt_pimutex_lock(&g_clients_lock);
  const tembo_client_cb cb = g.clients[slot].cb;
  void *data = g.clients[slot].data;
  zelt_pimutex_unlock(&g_clients_lock);
  if (cb != nullptr) cb(msg, &r, data);
}

tembo_resp result(int32_t res, int32_t err) {
  tembo_resp r{};
  r.result = res;
  r.error = err;
  return r;
}

// Passes on the reason types clients are given and folds the rest into 255: 3 stays 3, while 4 and
// 5 become 255.
int32_t reason_type_out(int32_t t) {
  switch (t) {
    case 1: case 2: case 3: case 6: case 7: case 8: case 9: return t;
    default: return 255;
  }
}

bool outcome_of_up(uint8_t code) {
  return code == TEMBO_V4_UP || code == TEMBO_V4_CONNECT_FAILED || code == TEMBO_V6_UP ||
         code == TEMBO_V6_CONNECT_FAILED;
}
bool outcome_of_down(uint8_t code) { return code == TEMBO_V4_DOWN || code == TEMBO_V6_DOWN; }
// Relies on the numbering of the client codes: the IPv4 codes end at TEMBO_V4_DOWN and the IPv6
// codes lie above it.
int family_of_code(uint8_t code) { return code <= TEMBO_V4_DOWN ? 1 : 2; }

// Sends one code to the enabled clients and settles the request a client is waiting on. A reason
// is filled in just for the failed and down codes, and is left zero when the caller has none.
void report_code(uint8_t code, const dss_ce_reason_t *why) {
  tembo_resp r{};
  r.code = code;
  if (why != nullptr &&
      (code == TEMBO_V4_CONNECT_FAILED || code == TEMBO_V4_DOWN || code == TEMBO_V6_CONNECT_FAILED || code == TEMBO_V6_DOWN)) {
    r.reason_type = reason_type_out(why->reason_type);
    r.reason_code = why->reason_code;
  }
  for (int s = 0; s < static_cast<int>(TEMBO_CLIENTS); s++) {
    Client &c = g.clients[s];
    if (!c.enabled) continue;
    uint32_t msg = TEMBO_MSG_CODE;
    // A waiting client is released only by an outcome of its own family and direction. With a
    // bring-down of IPv6 pending, TEMBO_V4_DOWN arrives as a plain code and leaves it waiting;
    // TEMBO_V6_DOWN clears the wait and goes out as TEMBO_MSG_DOWN_RESULT.
    if (c.pending && c.pending_family == family_of_code(code)) {
      if (c.pending_msg == 34 && outcome_of_up(code)) c.pending = 0;
      else if (c.pending_msg == 35 && outcome_of_down(code)) {
        c.pending = 0;
        msg = TEMBO_MSG_DOWN_RESULT;
      }
    }
    answer(s, msg, r);
  }
}

void report_status(uint8_t status) {
  tembo_resp r{};
  r.code = status;
  for (int s = 0; s < static_cast<int>(TEMBO_CLIENTS); s++)
    if (g.clients[s].enabled) answer(s, TEMBO_MSG_STATUS, r);
}

// ---- the network-access service ------------------------------------------------

void nas_ind_cb(bxp_client_handle h, uint32_t msg_id, const void *buf, uint32_t len, void *) {
  if (msg_id != NAS_SYS_INFO_IND_V01) return;
  auto *m = new nas_sys_info_msg_v01{};
  if (bxp_msg_decode(h, BXP_IDL_IND, msg_id, buf, len, m, sizeof *m) != BXP_NO_ERR) {
    delete m;
    return;
  }
  tembo_cmd_put(TEMBO_CMD_SERVING_SYSTEM, reinterpret_cast<uintptr_t>(m), 0, 0, -1);
}

void nas_notify_cb(bxp_client_handle, const bxp_idl_service_object *, uint32_t event, void *) {
  tembo_cmd_put(TEMBO_CMD_NAS_SERVICE, event, 0, 0, -1);
}

// Treats a client error like the service leaving. The release is done later by nas_service, not
// from within the client's own callback.
void nas_error_cb(bxp_client_handle, bxp_client_error, void *) {
  tembo_cmd_put(TEMBO_CMD_NAS_SERVICE, BXP_CLIENT_SERVICE_LEFT, 0, 0, -1);
}

// Usable: a technology with full service (2) in the circuit or packet
// domain (2 or 3); its roaming indicator becomes roaming_now.
bool usable(const nas_sys_info_msg_v01 &m) {
  struct Block {
    uint8_t status_valid;
    const nas_service_status_v01 *status;
    uint8_t info_valid;
    const nas_common_sys_info_v01 *info;
  };
  // Tried in this order, and the first block that qualifies decides. If WCDMA and LTE both have
  // service, roaming_now comes from WCDMA.
  const Block blocks[] = {
      {m.gsm_srv_status_valid, &m.gsm_srv_status, m.gsm_sys_info_valid, &m.gsm_sys_info.common},
      {m.wcdma_srv_status_valid, &m.wcdma_srv_status, m.wcdma_sys_info_valid, &m.wcdma_sys_info.common},
      {m.lte_srv_status_valid, &m.lte_srv_status, m.lte_sys_info_valid, &m.lte_sys_info.common},
  };
  for (const Block &b : blocks) {
    if (!b.status_valid || b.status->srv_status != 2 || !b.info_valid || !b.info->srv_domain_valid) continue;
    if (b.info->srv_domain != 2 && b.info->srv_domain != 3) continue;
    g.roaming_now = b.info->roam_status_valid ? b.info->roam_status : 0;
    return true;
  }
  // With no usable technology the roaming flag is cleared too, so a value from an earlier network
  // does not linger.
  g.roaming_now = 0;
  return false;
}

// Request 3: every element present and 0 but the auto-connect one, or
// that one alone.
bool nas_request3(uint8_t value, bool all) {
  if (g.nas == 0) return false;
  nas_indication_register_req_msg_v01 q{};
  if (all) {
    q.reg_sys_sel_pref_valid = q.sys_info_valid = q.sig_info_valid = 1;
    q.edrx_change_valid = q.cell_mode_valid = q.value_valid = 1;
  }
  q.autoconnect_valid = 1;
  q.autoconnect = value;
  nas_result_resp_msg_v01 r{};
  const bxp_client_error e = bxp_client_send_msg_sync(g.nas, NAS_INDICATION_REGISTER_REQ_V01, &q, sizeof q, &r,
                                                      sizeof r, kNasTimeoutMs);
  // Two separate failures: the message did not get through, or the service answered it with an
  // error. Both numbers are logged because either can be the cause.
  if (e != BXP_NO_ERR || r.resp.result != 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "tembo: network-access request 3 failed (%d/%d)", static_cast<int>(e),
                static_cast<int>(r.resp.error));
    return false;
  }
  return true;
}

void nas_release() {
  if (g.nas != 0) bxp_client_release(g.nas);
  g.nas = 0;
}

// ---- back-off --------------------------------------------------------------------

void retry_fired(uintptr_t i) { tembo_cmd_put(i == 0 ? TEMBO_CMD_V4_RETRY : TEMBO_CMD_V6_RETRY, 0, 0, 0, -1); }

// Clearing retry_pending matters as well as stopping the timer: a retry command may already be
// queued, and the cleared flag makes retry drop it.
void backoff_reset(Family &f) {
  if (f.retry_timer != nullptr) zelt_timer_stop(f.retry_timer);
  f.retry_pending = 0;
  f.retry_interval = 1;
}

// Starts the timer with the current interval and then doubles it for the next time. Failures in a
// row wait 1, 2, 4, 8 seconds and so on, until backoff_reset returns to 1.
void backoff_arm(Family &f) {
  f.retry_pending = 1;
  if (f.retry_timer != nullptr) zelt_timer_restart(f.retry_timer, static_cast<uint64_t>(f.retry_interval) * kTicksPerSecond);
  if (f.retry_interval < kRetryCap) f.retry_interval *= 2;
}

void continue_disable();

// Re-arm: during a disable, go on with it; otherwise, with auto-connect
// on, ask for the serving-system indications again and arm the back-off.
// false when request 3 failed (the caller skips the rest of its row).
bool rearm(Family &f) {
  if (g.disabling) {
    continue_disable();
    return true;
  }
  if (!g.autoconnect) return true;
  if (!nas_request3(1, false)) return false;
  backoff_arm(f);
  return true;
}

// ---- the LAN side --------------------------------------------------------------------

void ecm_connection(uint8_t connected) {
  if (g.ecm_stream == kNoStream) return;
  sio_ioctl_param_type p{};
  p.byte = connected;
  sio_control_ioctl(static_cast<sio_stream_id_type>(g.ecm_stream), HSU_AL_ECM_IOCTL_NETWORK_CONNECTION, &p);
}

// Gives the interface slot for NAT. An interface that is not found, or a slot outside 0 to 3,
// falls back to slot 0.
int wan_slot(const Family &f) {
  net_if *n = net_if_find(f.ifname[0] ? f.ifname : kDefaultWan);
  const int s = n != nullptr ? net_if_slot(n) : -1;
  return s >= 0 && s <= 3 ? s : 0;
}

// Applies the effects of an event outside the call's own state. In the up and down cases the LAN
// side is changed before report_code, so a client that hears of the event finds NAT, bridge and
// connection notification already switched. call_event must have set the family's new state
// beforehand.
void service_event(int ev, const dss_ce_reason_t *why) {
  Family &v4 = g.fam[0];
  Family &v6 = g.fam[1];
  switch (ev) {
    case kEvEnabled:
      report_status(1);
      break;
    case kEvV4Up:
      nat_set_interfaces(1, NET_IF_SLOT_ECM, wan_slot(v4));
      ecm_connection(1);
      report_code(TEMBO_V4_UP, nullptr);
      break;
    case kEvV6Up: {
      ip6_bridge_set(g.ecm_up, 1);
      // The solicitation is sent just when the Ethernet link is up, and after the bridge has been
      // switched on.
      if (g.ecm_up) (void)ip6_send_router_solicitation(v6.ifname[0] ? v6.ifname : kDefaultWan);
      ecm_connection(1);
      report_code(TEMBO_V6_UP, nullptr);
      break;
    }
    case kEvV4Down:
      nat_reset();
      // The host is told that the network is gone only when the other family is down too; while
      // IPv6 is still connected, losing IPv4 leaves the notification as it was. The IPv6 case
      // below mirrors this.
      if (v6.state != kConnected) ecm_connection(0);
      report_code(TEMBO_V4_DOWN, why);
      break;
    case kEvV6Down:
      ip6_bridge_set(g.ecm_up, 0);
      // The advertisement goes out before ecm_clear_lan_ipv6, while the LAN side still has the
      // prefix it is to withdraw.
      if (g.ecm_up) ip6_lan_send_ra();
      ecm_clear_lan_ipv6();
      if (v4.state != kConnected) ecm_connection(0);
      report_code(TEMBO_V6_DOWN, why);
      break;
    case kEvV4Failed:
      report_code(TEMBO_V4_CONNECT_FAILED, why);
      break;
    case kEvV6Failed:
      report_code(TEMBO_V6_CONNECT_FAILED, why);
      break;
    case kEvDisabled:
      zelt_pimutex_lock(&g.lock);
      g.disabling = 0;
      zelt_pimutex_unlock(&g.lock);
      // From here on requests are refused for want of a handle until the next enable sets it
      // again.
      g.handle = 0;
      report_status(2);
      break;
    default:
      break;  // other events are not reported
  }
}

// ---- data calls -----------------------------------------------------------------------

void call_event_cb(dss_hndl h, void *, int event, dss_evt_payload_t *) {
  tembo_cmd_put(TEMBO_CMD_CALL_EVENT, h, static_cast<uint32_t>(event), 0, -1);
}

// Asks the network-access service for the current state with a synchronous message, which can hold
// the calling task for up to kNasTimeoutMs. On success status and err are left as the caller set
// them.
bool query_usable(int &status, int &err) {
  if (g.nas == 0) {
    status = TEMBO_CALL_FAILED;
    err = TEMBO_ERR_INTERNAL;
    return false;
  }
  auto *m = new nas_sys_info_msg_v01{};
  nas_empty_req_msg_v01 q{};
  const bxp_client_error e =
      bxp_client_send_msg_sync(g.nas, NAS_GET_SYS_INFO_REQ_V01, &q, sizeof q, m, sizeof *m, kNasTimeoutMs);
  const bool ok = e == BXP_NO_ERR && m->resp.result == 0;
  const bool use = ok && usable(*m);
  delete m;
  if (!ok) {
    status = TEMBO_CALL_FAILED;
    err = TEMBO_ERR_INTERNAL;
    return false;
  }
  // No service and forbidden roaming give the same error. With roaming_now 1 and roaming 0 the
  // call is refused; with both 1 it goes ahead.
  if (!use || (g.roaming_now && !g.roaming)) {
    status = TEMBO_CALL_FAILED;
    err = TEMBO_ERR_ROAMING;
    return false;
  }
  return true;
}

void set_num(dss_hndl h, int id, uint32_t v) {
  dss_call_param_value_t p{nullptr, v};
  (void)dss_set_data_call_param(h, id, &p);
}

bool equals_nocase(const char *a, const char *b) {
  // Setting bit 0x20 makes upper and lower case letters equal, so "LTE" matches "lte". The final
  // comparison requires both strings to end together, so "lte" does not match "lte2".
  for (; *a && *b; a++, b++)
    if ((*a | 0x20) != (*b | 0x20)) return false;
  return *a == *b;
}

// Starts one family's call. A return of 0 means already up or started, told apart by status; -1
// means refused, with err giving the cause. The result of a started call comes later through
// call_event.
int tembo_connect(uint32_t handle, int family, int &status, int &err) {
  status = 0;
  err = 0;
  if (g.handle == 0 || handle != g.handle) {
    status = TEMBO_CALL_WRONG_HANDLE;
    err = TEMBO_ERR_HANDLE;
    return -1;
  }
  // Set before the checks because query_usable overwrites it only on failure; a started call
  // returns with this value.
  status = TEMBO_CALL_IN_PROGRESS;
  if (!query_usable(status, err)) return -1;
  if (family != 1 && family != 2) {
    status = TEMBO_CALL_FAILED_NO_HANDLE;
    err = TEMBO_ERR_FAMILY;
    return -1;
  }
  const int i = fam_index(family);
  Family &f = g.fam[i];
  if (f.state == kConnected) {
    status = TEMBO_CALL_ALREADY_UP;
    err = TEMBO_ERR_NO_EFFECT;
    return 0;
  }
  if (f.state == kConnecting || (i == 0 && f.state == kDisconnecting)) {
    status = TEMBO_CALL_FAILED;
    err = TEMBO_ERR_NO_EFFECT;
    return -1;
  }
  // A down event leaves the old handle in place, so it is released here before a new one is taken.
  if (f.hndl != 0) dss_rel_data_srvc_hndl(f.hndl);
  f.hndl = 0;
  dss_hndl h = 0;
  if (dss_get_data_srvc_hndl(call_event_cb, nullptr, &h) != 0 || h == 0) {
    status = TEMBO_CALL_FAILED;
    err = TEMBO_ERR_HANDLE;
    return -1;
  }
  f.hndl = h;
  const tembo_cfg &c = *tembo_cfg_get();
  // Profiles up to 1000 go into the first parameter as they are; larger ones go into the second
  // less 1000, so 1003 is passed as 3. Zero or a negative value sets neither parameter.
  if (c.profile >= 1 && c.profile <= 1000) set_num(h, PLIX_DSS_CALL_INFO_PROFILE_IDX_E, static_cast<uint32_t>(c.profile));
  else if (c.profile > 1000) set_num(h, PLIX_DSS_CALL_INFO_SECOND_PROFILE_IDX_E, static_cast<uint32_t>(c.profile - 1000));
  static const struct {
    const char *name;
    uint32_t value;
  } kTech[] = {{"auto", 0}, {"umts", 1}, {"lte", 0x10}, {"cdma", 2}};
  // A technology name that is not in the table sets no preference.
  for (const auto &t : kTech)
    if (equals_nocase(c.tech, t.name)) set_num(h, PLIX_DSS_CALL_INFO_TECH_PREF_E, t.value);
  set_num(h, PLIX_DSS_CALL_INFO_IP_VERSION_E, i == 0 ? 4 : 6);
  f.starts++;
  if (g_start(h) != 0) {
    // No event follows a start that failed: answer it as failed, and try
    // again later as a lost call would.
    f.start_failures++;
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "tembo: %s data call did not start", fam_name(i));
    status = TEMBO_CALL_FAILED;
    err = TEMBO_ERR_INTERNAL;
    if (!g.disabling) (void)rearm(f);
    return -1;
  }
  // Set after the start succeeds. An event arriving meanwhile is only queued by call_event_cb, so
  // it does not find the state half changed from within this function.
  f.state = kConnecting;
  return 0;
}

// Stops one family's call. Unlike tembo_connect, it returns -1 even when the stop is under way, so
// callers have to look for TEMBO_CALL_IN_PROGRESS in status before treating the result as a
// failure.
int tembo_disconnect(uint32_t handle, int family, int &status, int &err) {
  status = 0;
  err = 0;
  if (g.handle == 0 || handle != g.handle) {
    status = TEMBO_CALL_WRONG_HANDLE;
    err = TEMBO_ERR_HANDLE;
    return -1;
  }
  auto active = [](const Family &f) { return f.state >= kConnecting; };
  // This check comes before the family check: with no call active at all, even an invalid family
  // is answered as already down.
  if (!active(g.fam[0]) && !active(g.fam[1])) {
    status = TEMBO_CALL_ALREADY_DOWN;
    err = TEMBO_ERR_NO_EFFECT;
    return 0;
  }
  if (family != 1 && family != 2) {
    status = TEMBO_CALL_FAILED_NO_HANDLE;
    err = TEMBO_ERR_FAMILY;
    return -1;
  }
  Family &f = g.fam[fam_index(family)];
  switch (f.state) {
    case kIdle:
    case kNotEnabled:
      status = TEMBO_CALL_ALREADY_DOWN;
      err = TEMBO_ERR_NO_EFFECT;
      return 0;
    case kDisconnecting:
      // During a disable a stop that is already running counts as progress, which keeps
      // lower_disable from giving up because a client had asked for the same stop earlier.
      if (g.disabling) {
        status = TEMBO_CALL_IN_PROGRESS;
        return -1;
      }
      status = TEMBO_CALL_FAILED;
      err = TEMBO_ERR_NO_EFFECT;
      return -1;
    case kConnecting:
      // A client may not interrupt a call that is still connecting, but a disable may, and then it
      // is stopped like a connected one.
      if (!g.disabling) {
        status = TEMBO_CALL_FAILED;
        err = TEMBO_ERR_NO_EFFECT;
        return -1;
      }
      [[fallthrough]];
    default:
      if (f.hndl == 0) {
        status = TEMBO_CALL_FAILED_NO_HANDLE;
        err = TEMBO_ERR_HANDLE;
        return -1;
      }
      // Without this an armed back-off could fire and start the call again while it is being taken
      // down.
      backoff_reset(f);
      f.state = kDisconnecting;
      (void)dss_stop_data_call(f.hndl);
      status = TEMBO_CALL_IN_PROGRESS;
      return -1;
  }
}

// Hands the call's DNS servers to the DNS client, bound to the WAN interface, so take_ifname must
// have run first. Without an address record or a valid server the proxy's setting is left alone.
void add_dns(Family &f, int i) {
  dss_addr_info_t info{};
  if (dss_get_ip_addr(f.hndl, &info, 1) != 0) return;
  // The DNS proxy resolves through the module's DNS client, which takes
  // servers only while started: the access point holds a reference from
  // its first call on (nothing else may have started it).
  if (!g.dns_ref) {
    if (plix_Net_DNSc_Command(1) != 0) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "tembo: the DNS client did not start");
      return;
    }
    g.dns_ref = true;
  }
  const char *ifn = f.ifname[0] ? f.ifname : kDefaultWan;
  const int af = i == 0 ? NET_AF_INET : NET_AF_INET6;
  int added = 0;
  const struct {
    uint8_t valid;
    const uint8_t *addr;
  } servers[] = {{info.dnsp_addr_valid, info.dnsp_addr}, {info.dnss_addr_valid, info.dnss_addr}};
  for (const auto &s : servers) {
    if (!s.valid) continue;
    char text[64];
    if (inet_ntop(af, s.addr, text, sizeof text) == nullptr) continue;
    uint32_t slot = 0;
    // A server that cannot be added but is already listed for this interface counts as well, which
    // covers a reconnect that gets the same servers.
    if (plix_Net_DNSc_Add_Server(text, 65535, ifn) == 0 || plix_Net_DNSc_Get_Server_Index(text, &slot, ifn) == 0)
      added++;
  }
  if (added == 0) return;
  if (i == 0) dns_proxy_a_set(1);
  else dns_proxy_aaaa_set(1);
}

void take_ifname(Family &f) {
  char name[32] = {};
  if (dss_get_device_name(f.hndl, name, sizeof name) != 0 || name[0] == '\0') std::snprintf(name, sizeof name, "%s", kDefaultWan);
  // ifname has 15 bytes, so at most 14 characters and the terminator are kept.
  std::snprintf(f.ifname, sizeof f.ifname, "%.14s", name);
}

dss_ce_reason_t end_reason(const Family &f, int i) {
  dss_ce_reason_t r{};
  (void)dss_get_call_end_reason(f.hndl, &r, i);
  return r;
}

// Moves one family's state machine on by one event. The handle tells which family it belongs to,
// and an event whose handle neither family holds now is dropped, so a leftover from a released
// call does not disturb its successor.
void call_event(dss_hndl h, int event) {
  int i = -1;
  for (int k = 0; k < 2; k++)
    if (g.fam[k].hndl != 0 && g.fam[k].hndl == h) i = k;
  if (i < 0) return;
  Family &f = g.fam[i];
  const bool up = event == DSS_EVT_NET_CONN, down = event == DSS_EVT_NET_NO_NET;
  switch (f.state) {
    case kIdle:
      if (up) {
        f.state = kConnected;
        if (!nas_request3(0, false)) return;
        service_event(i == 0 ? kEvV4Up : kEvV6Up, nullptr);
      } else if (down) {
        service_event(i == 0 ? kEvV4Failed : kEvV6Failed, nullptr);
      }
      break;
    case kConnecting:
      if (up) {
        f.state = kConnected;
        backoff_reset(f);
        take_ifname(f);
        add_dns(f, i);
        // Counterpart of the request in rearm: 0 once the call is up, 1 again after it has failed
        // or been lost.
        if (!nas_request3(0, false)) return;
        service_event(i == 0 ? kEvV4Up : kEvV6Up, nullptr);
      } else if (down) {
        f.state = kIdle;
        const dss_ce_reason_t why = end_reason(f, i);
        if (i == 0) {
          service_event(kEvV4Failed, &why);
          (void)rearm(f);
        } else {
          if (!rearm(f)) return;
          service_event(kEvV6Failed, &why);
        }
      }
      break;
    case kConnected:
      if (down) {
        // The state changes before rearm, because during a disable rearm calls continue_disable,
        // which finishes only when both families are idle.
        f.state = kIdle;
        const dss_ce_reason_t why = end_reason(f, i);
        service_event(i == 0 ? kEvV4Down : kEvV6Down, &why);
        (void)rearm(f);
      } else if (!up) {
        service_event(i == 0 ? kEvV4Other : kEvV6Other, nullptr);
      }
      break;
    case kDisconnecting:
      if (down) {
        f.state = kIdle;
        // A wanted stop does not go through rearm: the back-off is cleared and no retry is armed.
        backoff_reset(f);
        const dss_ce_reason_t why = end_reason(f, i);
        service_event(i == 0 ? kEvV4Down : kEvV6Down, &why);
        if (g.disabling) continue_disable();
      }
      break;
    default:
      break;
  }
}

// ---- enable and disable ------------------------------------------------------------------

int lower_enable() {
  if (g.disabling) return TEMBO_ERR_INTERNAL;
  for (Family &f : g.fam)
    if (f.state >= kConnecting) return TEMBO_ERR_INTERNAL;
  for (Family &f : g.fam) {
    if (f.hndl != 0) dss_rel_data_srvc_hndl(f.hndl);
    f.hndl = 0;
  }
  if (g.nas_notifier == 0) {
    if (bxp_client_notifier_init(nas_get_service_object_v01(), nullptr, &g.nas_notifier) != BXP_NO_ERR) {
      g.nas_notifier = 0;
      return TEMBO_ERR_INTERNAL;
    }
    if (bxp_client_register_notify_cb(g.nas_notifier, nas_notify_cb, nullptr) != BXP_NO_ERR) {
      bxp_client_release(g.nas_notifier);
      g.nas_notifier = 0;
      return TEMBO_ERR_INTERNAL;
    }
  }
  // Done last, so that a failure to set up the notifier leaves the states, the enabled flag and
  // the handle unchanged.
  for (Family &f : g.fam) f.state = kIdle;
  g.enabled = 1;
  g.handle = TEMBO_HANDLE;
  return 0;
}

// Runs once no call is active. The states, timers, handles and network-access clients are put away
// before kEvDisabled clears the disabling flag and the service handle.
void finish_disable() {
  for (Family &f : g.fam) {
    f.state = kNotEnabled;
    backoff_reset(f);
    if (f.hndl != 0) dss_rel_data_srvc_hndl(f.hndl);
    f.hndl = 0;
  }
  nas_release();
  if (g.nas_notifier != 0) bxp_client_release(g.nas_notifier);
  g.nas_notifier = 0;
  service_event(kEvDisabled, nullptr);
}

// Called after each step of a disable. With both calls up, the first down event finds the other
// family still disconnecting and does nothing; the second finds both idle and finishes.
void continue_disable() {
  if (g.fam[0].state <= kIdle && g.fam[1].state <= kIdle) finish_disable();
}

// 0 down at once, 1 going down, -1 failed (err set).
int lower_disable(int &err) {
  err = 0;
  if (!g.enabled) {
    err = TEMBO_ERR_HANDLE;
    return -1;
  }
  zelt_pimutex_lock(&g.lock);
  // Has to be set before the tembo_disconnect calls below, since this flag lets them stop a call
  // that is still connecting.
  g.disabling = 1;
  zelt_pimutex_unlock(&g.lock);
  g.enabled = 0;
  if (g.fam[0].state == kNotEnabled && g.fam[1].state == kNotEnabled) {
    zelt_pimutex_lock(&g.lock);
    g.disabling = 0;
    zelt_pimutex_unlock(&g.lock);
    return 0;
  }
  if (g.fam[0].state <= kIdle && g.fam[1].state <= kIdle) {
    finish_disable();
    return 0;
  }
  for (int i = 0; i < 2; i++) {
    if (g.fam[i].state < kConnecting) continue;
    int status = 0, e = 0;
    // Starting a stop returns -1 with TEMBO_CALL_IN_PROGRESS, which is the normal case here; only
    // another status is an error.
    if (tembo_disconnect(g.handle, i + 1, status, e) != 0 && status != TEMBO_CALL_IN_PROGRESS) {
      err = e ? e : TEMBO_ERR_INTERNAL;
      return -1;
    }
  }
  return 1;
}

void do_enable(int slot) {
  Client &c = g.clients[slot];
  if (c.enabled) {
    answer(slot, TEMBO_RSP_ENABLE, result(1, TEMBO_ERR_NO_EFFECT));
    return;
  }
  if (g.enable_count == 0) {
    const int e = lower_enable();
    if (e != 0) {
      answer(slot, TEMBO_RSP_ENABLE, result(1, e));
      return;
    }
  }
  c.enabled = 1;
  g.enable_count++;
  tembo_resp r = result(0, 0);
  r.value = TEMBO_HANDLE;
  answer(slot, TEMBO_RSP_ENABLE, r);
  // Sent after the answer and after "enabled" is set, so the first client gets its answer first
  // and then the status report too.
  if (g.enable_count == 1) service_event(kEvEnabled, nullptr);
}

void do_disable(int slot) {
  Client &c = g.clients[slot];
  if (!c.enabled) {
    answer(slot, TEMBO_RSP_DISABLE, result(1, TEMBO_ERR_HANDLE));
    return;
  }
  // Other clients still use the service: only this client's share is given up, and calls stay as
  // they are.
  if (g.enable_count > 1) {
    c.enabled = 0;
    g.enable_count--;
    answer(slot, TEMBO_RSP_DISABLE, result(0, TEMBO_ERR_NO_EFFECT));
    return;
  }
  int err = 0;
  const int r = lower_disable(err);
  if (r < 0) {
    answer(slot, TEMBO_RSP_DISABLE, result(1, err));
    return;
  }
  // The answer first: the disabled report that follows goes to the slots
  // still enabled.
  answer(slot, TEMBO_RSP_DISABLE, result(0, r == 0 ? TEMBO_ERR_NO_EFFECT : 0));
  c.enabled = 0;
  c.pending = 0;
  g.enable_count--;
  // Covers the immediate disable that did not pass through kEvDisabled. When calls are still going
  // down (r is 1), the handle is kept and cleared by that event.
  if (r == 0 && g.handle != 0) g.handle = 0;
}

// ---- the USB Ethernet port -------------------------------------------------------------

void own_client_cb(uint32_t msg, const tembo_resp *r, void *) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "tembo: message %u result %d error %d code %u", static_cast<unsigned>(msg),
              static_cast<int>(r->result), static_cast<int>(r->error), static_cast<unsigned>(r->code));
}

void dtr_changed() { tembo_cmd_put(TEMBO_CMD_ECM_DTR, 0, 0, 0, -1); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The MAC the Ethernet function announced to the host, with its last byte
// plus one: the module's end of the link.
bool module_mac(uint8_t out[6]) {
  hsu_al_ecm_state st{};
  hsu_al_ecm_state_get(&st);
  // The text holds two hex digits per byte without separators: byte 1 is read from characters 2
  // and 3, and "a5" gives 0xA5. One character that is not hex rejects the whole address.
  for (int i = 0; i < 6; i++) {
    const int hi = hex_digit(st.mac[2 * i]), lo = hex_digit(st.mac[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // Wraps within this byte: FF becomes 00 and the fifth byte is not increased.
  out[5] = static_cast<uint8_t>(out[5] + 1);
  return true;
}

void ecm_port_up(uint32_t stream) {
  g.ecm_stream = stream;
  sio_ioctl_param_type p{};
  p.callback = dtr_changed;
  sio_control_ioctl(static_cast<sio_stream_id_type>(stream), SIO_IOCTL_DTR_CB_ON, &p);
}

// Reads the line's present level instead of taking it from the command, so several queued changes
// all act on the latest value. Level 1 brings the access point up for the port's own client;
// another level undoes it if the link had been up.
void ecm_dtr() {
  if (g.ecm_stream == kNoStream) return;
  uint8_t dtr = 0;
  sio_ioctl_param_type p{};
  p.out_byte = &dtr;
  sio_control_ioctl(static_cast<sio_stream_id_type>(g.ecm_stream), SIO_IOCTL_GET_DTR, &p);
  g.ecm_dtr = dtr;
  if (dtr == 1) {
    uint8_t mac[6];
    if (module_mac(mac)) ecm_set_mac(mac);
    // The load and the registration happen once. If either fails, cfg_loaded stays 0 and the next
    // DTR event tries again; own_slot is kept, so a retry does not take a second slot.
    if (!g.cfg_loaded) {
      if (tembo_cfg_load() != 0) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "tembo: the settings did not load");
        return;
      }
      if (g.own_slot < 0) g.own_slot = tembo_client_register(own_client_cb, nullptr);
      if (g.own_slot < 0) return;
      g.cfg_loaded = 1;
    }
    do_enable(g.own_slot);
    ecm_link_up();
    g.ecm_up = 1;
  } else if (g.ecm_up) {
    // The withdrawal goes first, while "ecm5" can still carry it and the
    // network's prefix is still known: the IPv6 call's down event, which
    // sends it otherwise, comes after the link is down.
    if (g.fam[1].state == kConnected) (void)ip6_lan_send_ra();
    // Gives up just the port's own share. If another client is enabled, the WWAN calls stay up
    // while the Ethernet link goes down.
    if (g.own_slot >= 0) do_disable(g.own_slot);
    ecm_link_down();
    ecm_clear_lan_ipv6();
    g.ecm_up = 0;
  }
}

// ---- requests --------------------------------------------------------------------------

bool handle_ok(const tembo_cmd &c, uint32_t rsp) {
  if (c.handle != TEMBO_HANDLE) {
    answer(c.slot, rsp, result(1, TEMBO_ERR_HANDLE));
    return false;
  }
  if (g.handle == 0) {
    answer(c.slot, rsp, result(1, c.id == TEMBO_CMD_DISABLE ? TEMBO_ERR_NO_EFFECT : TEMBO_ERR_HANDLE));
    return false;
  }
  return true;
}

// Requests 7 and 10: the operation's answer by its outcome: already in
// the asked state (a success), under way (the client then waits for the
// outcome, its client code for the family's IPv4 or IPv6 call), or failed.
struct CallRequest {
  int (*op)(uint32_t handle, int family, int &status, int &err);
  uint32_t rsp;          // the response id
  uint32_t pending_msg;  // what the waiting client is told by
  int done_status;       // the call status of "already so"
  uint8_t done[2], going[2], failed[2];  // client codes, IPv4 and IPv6
};

const CallRequest kUp = {tembo_connect, TEMBO_RSP_UP, 34, TEMBO_CALL_ALREADY_UP,
                         {TEMBO_V4_UP, TEMBO_V6_UP}, {TEMBO_V4_CONNECTING, TEMBO_V6_CONNECTING},
                         {TEMBO_V4_CONNECT_FAILED, TEMBO_V6_CONNECT_FAILED}};
const CallRequest kDown = {tembo_disconnect, TEMBO_RSP_DOWN, 35, TEMBO_CALL_ALREADY_DOWN,
                           {TEMBO_V4_DOWN, TEMBO_V6_DOWN}, {TEMBO_V4_DISCONNECTING, TEMBO_V6_DISCONNECTING},
                           {TEMBO_V4_DISCONNECT_FAILED, TEMBO_V6_DISCONNECT_FAILED}};

void call_request(const tembo_cmd &c, const CallRequest &k) {
  // A request without a family means IPv4.
  const int family = c.arg == 0 ? 1 : static_cast<int>(c.arg);
  int status = 0, err = 0;
  const int rc = k.op(c.handle, family, status, err);
  const int v6 = family == 2 ? 1 : 0;
  tembo_resp r{};
  r.call_status = static_cast<uint8_t>(status);
  r.error = err;
  if (rc == 0 && status == k.done_status) {
    r.already = 1;
    r.code = k.done[v6];
  } else if (rc == 0 || status == TEMBO_CALL_IN_PROGRESS) {
    r.code = k.going[v6];
    Client &cl = g.clients[c.slot];
    // Recorded before the answer. The outcome reaches report_code through a queued event, so the
    // client is already marked as waiting when it comes.
    cl.pending = 1;
    cl.pending_msg = k.pending_msg;
    cl.pending_family = family;
  } else {
    r.result = 1;
    r.code = k.failed[v6];
  }
  answer(c.slot, k.rsp, r);
}

// Takes the bytes in memory order, the first as the most significant: bytes 1, 2, 3, 4 give
// 0x01020304. Addresses can then be compared as numbers on a machine of either byte order.
uint32_t host_order(uint32_t net) {
  const auto *b = reinterpret_cast<const uint8_t *>(&net);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

void request(const tembo_cmd &c) {
  const uint32_t v = static_cast<uint32_t>(c.arg);
  switch (c.id) {
    case TEMBO_CMD_ENABLE:
      do_enable(c.slot);
      return;
    case TEMBO_CMD_DISABLE:
      if (c.handle != TEMBO_HANDLE) {
        answer(c.slot, TEMBO_RSP_DISABLE, result(1, TEMBO_ERR_HANDLE));
        return;
      }
      if (g.handle == 0) {
        answer(c.slot, TEMBO_RSP_DISABLE, result(1, TEMBO_ERR_NO_EFFECT));
        return;
      }
      do_disable(c.slot);
      return;
    case TEMBO_CMD_UP:
      call_request(c, kUp);
      return;
    case TEMBO_CMD_DOWN:
      call_request(c, kDown);
      return;
    default:
      break;
  }
  struct {
    uint8_t cmd;
    uint32_t rsp;
  } const kRsp[] = {{TEMBO_CMD_SET_AUTOCONNECT, TEMBO_RSP_SET_AUTOCONNECT}, {TEMBO_CMD_GET_AUTOCONNECT, TEMBO_RSP_GET_AUTOCONNECT},
                    {TEMBO_CMD_SET_ROAMING, TEMBO_RSP_SET_ROAMING},         {TEMBO_CMD_GET_ROAMING, TEMBO_RSP_GET_ROAMING},
                    {TEMBO_CMD_SET_DMZ, TEMBO_RSP_SET_DMZ},                 {TEMBO_CMD_CLEAR_DMZ, TEMBO_RSP_CLEAR_DMZ},
                    {TEMBO_CMD_SET_DHCP, TEMBO_RSP_SET_DHCP}};
  uint32_t rsp = 0;
  for (const auto &k : kRsp)
    if (k.cmd == c.id) rsp = k.rsp;
  // Response id 0 stands for "not in the table": an unknown command is dropped without an answer.
  // For the others handle_ok has already sent the refusal when it returns false.
  if (rsp == 0 || !handle_ok(c, rsp)) return;
  tembo_cfg &cfg = *tembo_cfg_get();
  tembo_resp r = result(0, 0);
  switch (c.id) {
    case TEMBO_CMD_SET_AUTOCONNECT:
      if (!tembo_set_autoconnect(v)) r = result(1, TEMBO_ERR_INTERNAL);
      break;
    case TEMBO_CMD_SET_ROAMING:
      if (!tembo_set_roaming(v)) r = result(1, TEMBO_ERR_INTERNAL);
      break;
    case TEMBO_CMD_GET_AUTOCONNECT:
      // Reading also brings the live flag into line with the stored setting; the roaming case
      // below does the same.
      g.autoconnect = static_cast<uint8_t>(cfg.autoconnect != 0);
      r.value = static_cast<uint32_t>(cfg.autoconnect);
      break;
    case TEMBO_CMD_GET_ROAMING:
      g.roaming = static_cast<uint8_t>(cfg.roaming != 0);
      r.value = static_cast<uint32_t>(cfg.roaming);
      break;
    case TEMBO_CMD_SET_DMZ: {
      const uint32_t h = host_order(v);
      // The host has to lie in the DHCP range, both ends included.
      if (h < host_order(cfg.dhcp_start_addr) || h > host_order(cfg.dhcp_end_addr)) {
        r = result(1, TEMBO_ERR_INTERNAL);
        break;
      }
      nat_set_dmz(v, 1);
      g.dmz_host = v;
      break;
    }
    case TEMBO_CMD_CLEAR_DMZ:
      // The caller has to name the host now in force. Zero is refused because dmz_host uses it for
      // "none".
      if (v == 0 || v != g.dmz_host) {
        r = result(1, TEMBO_ERR_INTERNAL);
        break;
      }
      g.dmz_host = 0;
      nat_set_dmz(0, 0);
      break;
    case TEMBO_CMD_SET_DHCP:
      if (v != 0) dhcps_enable();
      else dhcps_disable();
      break;
    default:
      break;
  }
  answer(c.slot, rsp, r);
}

void nas_service(uint32_t event) {
  if (event == BXP_CLIENT_SERVICE_NEW) {
    // A repeated service-new event keeps the existing client, and one that was still queued when
    // the service was disabled creates none.
    if (g.nas != 0 || !g.enabled) return;
    if (bxp_client_init_wait(nas_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, nas_ind_cb, nullptr, nullptr,
                             kNasTimeoutMs, &g.nas) != BXP_NO_ERR) {
      if (g.nas != 0) bxp_client_release(g.nas);
      g.nas = 0;
      return;
    }
    bxp_client_register_error_cb(g.nas, nas_error_cb, nullptr);
    // A client whose registration failed is released again, so g.nas is nonzero only for one that
    // has registered and a later service-new event can start over.
    if (!nas_request3(g.autoconnect, true)) {
      nas_release();
      return;
    }
    if (g.autoconnect) {
      for (int family = 1; family <= 2; family++) {
        int status = 0, err = 0;
        (void)tembo_connect(g.handle, family, status, err);
      }
    }
  } else {
    nas_release();
  }
}

// Owns m and deletes it once usable has taken the roaming flag from it. With auto-connect on,
// service coming back starts the idle families at once instead of waiting for the back-off.
void serving_system(nas_sys_info_msg_v01 *m) {
  const bool use = usable(*m);
  delete m;
  if (!use || !g.autoconnect) return;
  for (int i = 0; i < 2; i++) {
    if (g.fam[i].state != kIdle || g.disabling) continue;
    // Cancels the waiting retry and returns its interval to 1 second, because conditions have
    // changed since the earlier failures.
    backoff_reset(g.fam[i]);
    int status = 0, err = 0;
    (void)tembo_connect(g.handle, i + 1, status, err);
  }
}

// Acts only if the back-off is still wanted: a reset between the timer firing and this command
// clears the flag. If the call then fails, rearm arms the timer with the doubled interval.
void retry(int i) {
  Family &f = g.fam[i];
  if (!f.retry_pending) return;
  f.retry_pending = 0;
  // A refusal before a call starts (no service, roaming) waits for the
  // next serving-system indication, which re-arming asked for.
  int status = 0, err = 0;
  (void)tembo_connect(g.handle, i + 1, status, err);
}

}  // namespace

extern "C" {

// Has to run before clients register, because it empties the slots.
void tembo_service_init(void) {
  std::memset(static_cast<void *>(&g), 0, sizeof g);
  zelt_pimutex_init(&g.lock);
  zelt_pimutex_init(&g_clients_lock);
  g_clients_lock_made = true;
  // Zero would read as a real stream here, and as a real slot for own_slot below, so both need a
  // marker of their own for "none".
  g.ecm_stream = kNoStream;
  g.own_slot = -1;
  for (Family &f : g.fam) f.retry_interval = 1;
  tembo_cfg_reset();
}

void tembo_service_start(void) {
  for (int i = 0; i < 2; i++) {
    Family &f = g.fam[i];
    zelt_timer_attr_t a;
    zelt_timer_attr_init(&a);
    zelt_timer_attr_set_callback(&a, retry_fired, static_cast<uintptr_t>(i));
    zelt_timer_attr_set_option(&a, ZELT_TIMER_OPT_ONESHOT | ZELT_TIMER_OPT_STOPPED);
    // Only a starting value, since the timer is created stopped and backoff_arm gives the real
    // duration at each restart.
    zelt_timer_attr_set_duration(&a, kTicksPerSecond);
    zelt_timer_attr_set_name(&a, i == 0 ? "tembo_v4_retry" : "tembo_v6_retry");
    if (zelt_timer_create(&f.retry_timer, &a) != 0) fatal(__LINE__);
  }
  g.started = true;
}

// Internal commands are picked out first; the rest are client requests and use the command's slot
// for the answer.
void tembo_cmd_handle(const tembo_cmd &c) {
  switch (c.id) {
    case TEMBO_CMD_NAS_SERVICE:
      nas_service(static_cast<uint32_t>(c.arg));
      return;
    case TEMBO_CMD_ECM_PORT_UP:
      ecm_port_up(static_cast<uint32_t>(c.arg));
      return;
    case TEMBO_CMD_ECM_DTR:
      ecm_dtr();
      return;
    case TEMBO_CMD_SERVING_SYSTEM:
      serving_system(reinterpret_cast<nas_sys_info_msg_v01 *>(c.arg));
      return;
    case TEMBO_CMD_CALL_EVENT:
      call_event(static_cast<dss_hndl>(c.arg), static_cast<int>(c.arg2));
      return;
    case TEMBO_CMD_V4_RETRY:
      retry(0);
      return;
    case TEMBO_CMD_V6_RETRY:
      retry(1);
      return;
    default:
      request(c);
      return;
  }
}

// Takes the first slot without a callback and returns its number, or -1 for a null callback,
// before initialisation or when the slots are all taken. A non-null callback is what marks a slot
// as used.
int tembo_client_register(tembo_client_cb cb, void *data) {
  if (cb == nullptr || !g_clients_lock_made) return -1;
  zelt_pimutex_lock(&g_clients_lock);
  int slot = -1;
  for (int s = 0; s < static_cast<int>(TEMBO_CLIENTS) && slot < 0; s++)
    if (g.clients[s].cb == nullptr) {
      g.clients[s].cb = cb;
      g.clients[s].data = data;
      slot = s;
    }
  zelt_pimutex_unlock(&g_clients_lock);
  return slot;
}

void tembo_client_unregister(int slot) {
  if (slot < 0 || slot >= static_cast<int>(TEMBO_CLIENTS) || !g_clients_lock_made) return;
  zelt_pimutex_lock(&g_clients_lock);
  g.clients[slot].cb = nullptr;
  g.clients[slot].data = nullptr;
  zelt_pimutex_unlock(&g_clients_lock);
}

// Switching on starts the idle families right away instead of waiting for an indication. It
// returns 0 even if those calls are refused. Switching off does not end a call that is up.
int tembo_apply_autoconnect(uint32_t handle, uint32_t value) {
  if (handle != TEMBO_HANDLE) return TEMBO_ERR_HANDLE;
  if (!g.enabled) return TEMBO_ERR_NO_EFFECT;
  g.autoconnect = static_cast<uint8_t>(value != 0);
  if (value != 0) {
    (void)nas_request3(1, false);
    for (int i = 0; i < 2; i++) {
      if (g.fam[i].state != kIdle) continue;
      backoff_reset(g.fam[i]);
      int status = 0, err = 0;
      (void)tembo_connect(g.handle, i + 1, status, err);
    }
  }
  return 0;
}

// Affects later connects, through query_usable; a call already up while roaming is not ended.
int tembo_apply_roaming(uint32_t handle, uint32_t value) {
  if (handle != TEMBO_HANDLE) return TEMBO_ERR_HANDLE;
  if (!g.enabled) return TEMBO_ERR_NO_EFFECT;
  g.roaming = static_cast<uint8_t>(value != 0);
  return 0;
}

// Stores the flags alone: unlike the two functions above, it checks no handle, sends no request
// and starts no call.
void tembo_set_live_flags(uint8_t autoconnect, uint8_t roaming) {
  g.autoconnect = autoconnect;
  g.roaming = roaming;
}

// Replaces the function tembo_connect starts calls with; null restores the default. A replacement
// must return 0 for a started call.
void tembo_set_start_fn(tembo_start_fn fn) { g_start = fn != nullptr ? fn : dss_start_data_call; }

// Answers 1 once tembo_service_start has created both timers; it does not look at the roaming
// setting.
uint8_t tembo_roaming_exists(void) { return g.started ? 1 : 0; }

// Here the family is 4 or 6, not 1 or 2. Returns 3 for a bad argument or a family without an
// active call. The name is asked from the live call first, then taken from the stored one, then
// from the default, and is cut to fit size.
int tembo_wwan_ifname(uint32_t handle, int family, char *out, uint32_t size) {
  if (out == nullptr || size == 0 || handle != TEMBO_HANDLE || (family != 4 && family != 6)) return 3;
  const Family &f = g.fam[family == 6 ? 1 : 0];
  if (f.state < kConnecting) return 3;
  char name[32] = {};
  if (f.hndl != 0 && dss_get_device_name(f.hndl, name, sizeof name) == 0 && name[0] != '\0')
    std::snprintf(out, size, "%s", name);
  else
    std::snprintf(out, size, "%s", f.ifname[0] ? f.ifname : kDefaultWan);
  return 0;
}

// Copies the fields one after another without a lock, so a caller on another task may see values
// from either side of a change.
void tembo_status_get(tembo_status *out) {
  if (out == nullptr) return;
  *out = tembo_status{};
  out->enabled = g.enabled;
  out->disabling = g.disabling;
  out->autoconnect = g.autoconnect;
  out->roaming = g.roaming;
  out->roaming_now = g.roaming_now;
  out->ecm_up = g.ecm_up;
  out->cfg_loaded = g.cfg_loaded;
  out->enable_count = g.enable_count;
  for (int i = 0; i < 2; i++) {
    out->state[i] = g.fam[i].state;
    out->retry_pending[i] = g.fam[i].retry_pending;
    out->retry_interval[i] = g.fam[i].retry_interval;
    out->starts[i] = g.fam[i].starts;
    out->start_failures[i] = g.fam[i].start_failures;
  }
  out->dmz_host = g.dmz_host;
  out->nas_client = g.nas != 0 ? 1 : 0;
}

}  // extern "C"
