// Link records: opening, starting and stopping a call's families on the
// modem, the modem's answers to starts and stops, sharing of one modem call
// by several callers, the per-APN statistics list, end reasons and the
// notification of callers. Runs under the data-call mutex (API callers
// take it; the command thread takes it per command); user counts change
// under the link slot's mutex inside it.
#include <cstring>

#include "netmgr_internal.h"
#include "zelt_txm.h"
#include "zelt_boot.h"

namespace {

// Indexed by the 0-based link number, while the modem counts its links from 1: modem link 3 is
// index 2, rmnet_data2. Entry 0 is also the control device of every record.
const char *const kLinkNames[NETMGR_LINKS] = {"rmnet_data0", "rmnet_data1", "rmnet_data2", "rmnet_data3"};
constexpr uint8_t kLinkProtIp = 2;
constexpr uint32_t kAggregationProtocol = 5;

// The APN statistics list: one entry per APN seen on a link, never freed.
struct ApnEntry {
  ApnEntry *next;
  uint8_t updated;
  // NETMGR_UNBOUND once another APN has taken the link over; the counters stay, so an APN keeps
  // its totals across calls.
  uint32_t link;
  char apn[156];
  // Index 0 counts IPv4, index 1 IPv6; non-IP traffic has no place here.
  dss_data_pkt_stats_t c[2];
};
ApnEntry *g_apns = nullptr;

uint16_t g_start_seq = 0;

netmgr_global_t &G() { return *netmgr_global(); }

// Asks the modem, once per boot, for IP links with no QoS header and
// aggregation protocol 5 both ways; a refusal is tried again by the next
// link open.
int netmgr_set_data_format() {
  if (G().data_format_set) return 0;
  wda_set_data_format_req_msg_v01 q{};
  q.f.qos_format_valid = 1;
  q.f.qos_format = 0;
  q.f.link_prot_valid = 1;
  q.f.link_prot = kLinkProtIp;
  q.f.ul_data_aggregation_protocol_valid = q.f.dl_data_aggregation_protocol_valid = 1;
  q.f.ul_data_aggregation_protocol = q.f.dl_data_aggregation_protocol = kAggregationProtocol;
  wda_set_data_format_resp_msg_v01 r;
  if (netmgr_wda_set_data_format(kLinkNames[0], &q, &r) != 0) {
    NETMGR_LOG(NETMGR_ERR, "Configuring the WDA format for %s failed", kLinkNames[0]);
    return -1;
  }
  G().data_format_set = 1;
  return 0;
}

// Either preference alone makes the call non-IP, and a value counts only when its valid flag is
// set. netmgr_link_open chooses the set of clients by this answer.
bool is_nonip(const netmgr_call *call) {
  const auto &p = call->params;
  return (p.ext_technology_preference_valid && p.ext_technology_preference == WDS_EXT_TECH_NON_IP_V01) ||
         (p.ip_family_preference_valid && p.ip_family_preference == WDS_IP_FAMILY_NON_IP_V01);
}

// The call-client slot that refers to the record, or null.
netmgr_slot *slot_of(const netmgr_link *rec) {
  for (netmgr_slot &s : G().slots)
    if (s.in_use && s.link_rec == rec) return &s;
  return nullptr;
}

void add64(uint64_t &to, uint64_t v) { to += v; }

}  // namespace

// Never returns null: a number out of range gives a placeholder, so the result can go straight
// into a log line.
const char *netmgr_link_name(uint32_t link) { return link < NETMGR_LINKS ? kLinkNames[link] : "rmnet_data?"; }

// Guards the index into the link table for the user-count functions. On false, *out is left as it
// was.
bool netmgr_link_slot_of(netmgr_link *rec, netmgr_link_slot **out) {
  if (rec == nullptr || rec->link >= NETMGR_LINKS) return false;
  *out = &G().links[rec->link];
  return true;
}

// Tells how many callers share one family of the link's modem call. Non-IP calls are not counted
// and give -1. On -1 *count is not written, which is why callers here preset it to 0.
extern "C" int netmgr_link_user_count(netmgr_link *rec, int family, int32_t *count) {
  netmgr_link_slot *ls;
  if (!netmgr_link_slot_of(rec, &ls) || family > NETMGR_FAM_V6) return -1;
  zelt_pimutex_guard g(ls->mutex);
  *count = ls->users[family];
  return 0;
}

// netmgr_start_response calls this once the modem has accepted an IP family and its filter client
// is bound, so the count includes the caller just added: 2 means somebody else was there first.
int netmgr_link_user_add(netmgr_link *rec, int family) {
  netmgr_link_slot *ls;
  if (!netmgr_link_slot_of(rec, &ls) || family > NETMGR_FAM_V6) return -1;
  zelt_pimutex_guard g(ls->mutex);
  ls->users[family]++;
  return 0;
}

int netmgr_link_user_remove(netmgr_link *rec, int family) {
  netmgr_link_slot *ls;
  if (!netmgr_link_slot_of(rec, &ls) || family > NETMGR_FAM_V6) return -1;
  zelt_pimutex_guard g(ls->mutex);
  // Stops at zero, so one removal too many cannot leave a negative count that would hide the next
  // user.
  if (ls->users[family] > 0) ls->users[family]--;
  return 0;
}

// Closes the clients but leaves the record itself allocated. netmgr_link_open also calls it when
// only some of the clients came up.
void netmgr_link_release_clients(netmgr_link *rec) {
  const int l = rec->link;
  for (bxp_client_handle &h : rec->wds) netmgr_client_release(&h, l);
  for (bxp_client_handle &h : rec->dfs) netmgr_client_release(&h, l);
  netmgr_client_release(&rec->iip6, l);
  netmgr_client_release(&rec->nipd, l);
}

extern "C" {

// Frees the memory only. Clients must be released and the slot's pointer cleared before, which
// netmgr_link_release does; otherwise the slot would refer to freed memory.
void netmgr_link_free(netmgr_link *rec) { ds_free(rec, __LINE__); }

// Prepares a record without starting anything on the modem: allocates it, opens the clients its
// kind of call needs and makes sure the data format is set. On success the caller receives the
// record; on failure all is undone and *out is not written.
int netmgr_link_open(uint32_t link, netmgr_call *call, netmgr_link **out) {
  if (call == nullptr || out == nullptr || link >= NETMGR_LINKS) return -1;
  auto *rec = static_cast<netmgr_link *>(ds_malloc(sizeof(netmgr_link), __LINE__));
  if (rec == nullptr) return -1;
  // Control requests use link 0's device whatever link was asked for. The data device and link
  // number are provisional: the modem names the real link in its start answer, and
  // netmgr_start_response overwrites both.
  rec->ctrl_dev = kLinkNames[0];
  rec->data_dev = kLinkNames[link];
  rec->link = (uint8_t)link;
  rec->tech = NETMGR_TECH_NONE;
  rec->call_option = (uint8_t)call->call_option;
  rec->nonip = is_nonip(call);
  for (netmgr_start_stop &ss : rec->ss) ss.start_seq = 0;
  bool ok;
  if (!rec->nonip) {
    // The chain stops at the first client that fails, and the failure branch below then releases
    // those already opened. The separate IPv6 client is opened only when internal_ipv6 is set.
    ok = netmgr_wds_client_init(rec->ctrl_dev, 4, &rec->wds[NETMGR_FAM_V4], rec, 1) == 0 &&
         netmgr_wds_client_init(rec->ctrl_dev, 6, &rec->wds[NETMGR_FAM_V6], rec, 1) == 0 &&
         netmgr_filter_client_init(rec->ctrl_dev, 4, &rec->dfs[0], rec, 1) == 0 &&
         netmgr_filter_client_init(rec->ctrl_dev, 6, &rec->dfs[1], rec, 1) == 0 &&
         (!G().internal_ipv6 || netmgr_ipv6_client_init(rec->ctrl_dev, &rec->iip6, rec) == 0);
  } else {
    // A non-IP call has one data-service client, kept at the NIPD index though it is initialised
    // with family 4. Registering for indications is part of opening: a link without it is refused.
    ok = netmgr_wds_client_init(rec->ctrl_dev, 4, &rec->wds[NETMGR_FAM_NIPD], rec, 1) == 0 &&
         netmgr_nipd_client_init(rec->ctrl_dev, &rec->nipd, rec, 1) == 0 && netmgr_nipd_register_ind(rec->nipd) == 0;
  }
  if (ok && netmgr_set_data_format() != 0) ok = false;
  if (!ok) {
    NETMGR_LOG(NETMGR_ERR, "netmgr_link_open: link %u not opened", (unsigned)link);
    netmgr_link_release_clients(rec);
    ds_free(rec, __LINE__);
    return -1;
  }
  *out = rec;
  return 0;
}

// Sends a start request for each family the call uses and returns without waiting for the modem;
// the outcome arrives in netmgr_start_response. With first_start 0, or when the families are
// already started, nothing is sent and the result is 0.
int netmgr_link_start(netmgr_call *call, int first_start, netmgr_link *rec) {
  if (call == nullptr || rec == nullptr) return -1;
  const uint32_t F = call->family;
  int rc[3] = {1, 1, 1};  // 1: not asked
  // Sends one family's request. The parameters are shared by both families of a dual-stack call,
  // so the preference is changed around each request: for family 10 IPv4 goes out first, then
  // IPv6, and after that the field is set to IPv4v6.
  auto start = [&](int fam, bool preference, uint32_t before, uint32_t after) {
    netmgr_start_stop &ss = rec->ss[fam];
    // Clears the previous attempt's result; an old refusal left here would be taken for the answer
    // to this start.
    ss.start_status = ss.start_error = 0;
    if (preference) {
      call->params.ip_family_preference_valid = 1;
      call->params.ip_family_preference = before;
    }
    ss.start_seq = ++g_start_seq;
    const int r = netmgr_wds_start(rec->wds[fam], &call->params, rec, &ss.start_txn);
    if (preference && after) call->params.ip_family_preference = after;
    if (r == 0) {
      // The started bit means the family was asked for, not that it is up. The pending flag makes
      // netmgr_link_stop try an abort while the answer is outstanding.
      ss.start_pending = 1;
      rec->started |= (uint8_t)netmgr_family_bit(fam);
      rc[fam] = 0;
    } else {
      ss.start_pending = 0;
      ss.start_txn = nullptr;
      // The request did not go out, so there is no reason from the modem to map and a local one is
      // recorded instead.
      call->end_reason[fam] = {NETMGR_CE_LOCAL_TYPE, NETMGR_CE_LOCAL_CODE};
      if (fam == NETMGR_FAM_NIPD) rec->started &= (uint8_t)~NETMGR_STARTED_NIPD;
      rc[fam] = -1;
    }
  };
  if ((F == 4 || F == 10) && first_start && !(rec->started & NETMGR_STARTED_V4))
    start(NETMGR_FAM_V4, F == 10, WDS_IP_FAMILY_IPV4_V01, 0);
  if ((F == 6 || F == 10) && first_start && !(rec->started & NETMGR_STARTED_V6))
    start(NETMGR_FAM_V6, F == 10, WDS_IP_FAMILY_IPV6_V01, F == 10 ? WDS_IP_FAMILY_IPV4V6_V01 : 0);
  if (F == 2 && first_start && !(rec->started & NETMGR_STARTED_NIPD)) start(NETMGR_FAM_NIPD, false, 0, 0);
  const bool failed = rc[0] < 0 || rc[1] < 0 || rc[2] < 0;
  // Dual stack succeeds if at least one request went out: results 0 and -1 give 0, and the failed
  // family keeps its local end reason.
  if (F == 10 && (rc[0] == 0 || rc[1] == 0)) return 0;
  if (failed) {
    NETMGR_LOG(NETMGR_ERR, "netmgr_link_start: v4 %d v6 %d nonip %d", rc[0], rc[1], rc[2]);
    return -1;
  }
  return 0;
}

// Stops one started family in one of three ways: aborts a start still unanswered, defers the stop
// when the answer is already queued, or sends a stop request. All three return 0, so 0 does not
// mean the family is down yet.
int netmgr_link_stop(int fam, netmgr_link *rec) {
  if (rec == nullptr || fam < 0 || fam > 2 || !(rec->started & netmgr_family_bit(fam))) return -1;
  netmgr_start_stop &ss = rec->ss[fam];
  ss.stop_pending = 0;
  if (ss.start_pending) {
    int aborted = 0;
    if (netmgr_wds_abort(rec->wds[fam], ss.start_seq, &aborted) != 0) return -1;
    if (aborted) {
      // After an abort the family counts as never started; no stop request is sent for it.
      ss.start_pending = 0;
      rec->started &= (uint8_t)~netmgr_family_bit(fam);
      return 0;
    }
    // Nothing to abort: the modem has answered the start, and the answer
    // (with the packet-data handle the stop needs) waits in the command
    // queue. The stop goes out once it is handled.
    ss.stop_deferred = 1;
    return 0;
  }
  // netmgr_stop_response looks at the stop status of all three families, so a failure left from an
  // earlier attempt would block the handling of this stop.
  ss.stop_status = ss.stop_error = 0;
  // The handle comes from the stored start answer, so this path is valid only after
  // netmgr_start_response has saved it.
  if (netmgr_wds_stop(rec->wds[fam], ss.start_resp.pkt_data_handle, rec, &ss.stop_txn) != 0) return -1;
  ss.stop_pending = 1;
  return 0;
}

// Closes the record's clients and detaches it from its slot, but does not free it; the caller does
// that next. The clients are closed even when -1 reports that no slot referred to the record.
int netmgr_link_release(uint32_t, netmgr_link *rec) {
  if (rec == nullptr) return -1;
  netmgr_link_release_clients(rec);
  if (netmgr_slot *s = slot_of(rec)) {
    s->link_rec = nullptr;
    s->link = NETMGR_UNBOUND;
    return 0;
  }
  return -1;
}

}  // extern "C"

// ---- the modem's answers (command thread) --------------------------------------

namespace {

// Binds the APN's statistics entry to the link.
void apn_bind(const char *apn, uint32_t link) {
  // One pass both finds the APN's entry and unbinds whichever entry held the link, so a link
  // belongs to one APN at a time. If link 1 passes from APN a to APN b, a becomes unbound and
  // keeps its counters.
  NETMGR_LOG(NETMGR_LOW, "Search for APN name [%s], Link Id is [%d]", apn, (int)link);
  ApnEntry *found = nullptr, **tail = &g_apns;
  for (ApnEntry *e = g_apns; e; e = e->next) {
    if (e->link == link) e->link = NETMGR_UNBOUND;
    if (!found && std::strcmp(e->apn, apn) == 0) found = e;
    // Ends up at the last next pointer, or at the list head when the list is empty, so appending
    // needs no special case.
    tail = &e->next;
  }
  if (found) {
    found->link = link;
    return;
  }
  auto *e = static_cast<ApnEntry *>(ds_malloc(sizeof(ApnEntry), __LINE__));
  // Without memory the APN simply gets no statistics; the call itself goes on.
  if (e == nullptr) return;
  std::strncpy(e->apn, apn, sizeof e->apn - 1);
  e->link = link;
  *tail = e;
  NETMGR_LOG(NETMGR_LOW, "Add entry for APN name [%s], Link Id [%d]", apn, (int)link);
}

// A shared modem call: copies the connected family from the first other
// slot of the link that has it up; the slot copied from, or null.
netmgr_slot *share_from(netmgr_link *rec, int fam) {
  for (netmgr_slot &s : G().slots) {
    // The record itself is skipped, since it must not copy from itself, and only slots bound to
    // the same link can share its modem call.
    if (!s.in_use || s.link_rec == nullptr || s.link_rec == rec || s.link != rec->link) continue;
    netmgr_link *o = s.link_rec;
    if (o->fstate[fam] == NETMGR_FS_CONNECTED && (o->started & netmgr_family_bit(fam))) {
      rec->mtu[fam] = o->mtu[fam];
      rec->tech = o->tech;
      rec->addr[fam] = o->addr[fam];
      return &s;
    }
  }
  return nullptr;
}

}  // namespace

namespace {

// A stop that came while the start's answer was on its way goes out now
// that the answer gave the handle (an answer that refused the start
// leaves nothing to stop).
void deferred_stop(netmgr_link *rec, int fam) {
  netmgr_start_stop &ss = rec->ss[fam];
  if (!ss.stop_deferred) return;
  // Cleared before the stop is sent. Callers must have cleared start_pending as well, or
  // netmgr_link_stop would take the abort path again instead of sending the stop.
  ss.stop_deferred = 0;
  if (ss.start_status == 0 && netmgr_link_stop(fam, rec) != 0)
    NETMGR_LOG(NETMGR_ERR, "netmgr: the stop after the start's answer was not sent");
}

}  // namespace

// Handles the modem's answer for one family. An accepted start adopts the modem's link, then
// either joins a call already up or queues a connect command. A refused start waits for the other
// IP family's answer, then records end reasons, tells the caller and may free the record, so
// callers must not use rec afterwards.
void netmgr_start_response(netmgr_link *rec, bxp_client_handle h, int32_t status, int32_t error,
                           const wds_start_network_interface_resp_msg_v01 *resp) {
  if (rec == nullptr || resp == nullptr || h == 0) {
    NETMGR_LOG(NETMGR_ERR, "netmgr_start_response: bad arguments");
    return;
  }
  const int fam = netmgr_client_family(rec, h);
  if (fam < 0) {
    NETMGR_LOG(NETMGR_ERR, "netmgr_start_response: client of no family");
    return;
  }
  netmgr_slot *slot = slot_of(rec);
  if (status == 0) {
    // Modem links run from 1 to NETMGR_LINKS; this check keeps the subtraction below within the
    // link table.
    if (!resp->mux_id_valid || resp->mux_id < 1 || resp->mux_id > NETMGR_LINKS) {
      NETMGR_LOG(NETMGR_ERR, "netmgr_start_response: modem link %d refused", (int)resp->mux_id);
      return;
    }
    rec->link = (uint8_t)(resp->mux_id - 1);
    rec->data_dev = kLinkNames[rec->link];
    if (slot == nullptr) {
      NETMGR_LOG(NETMGR_ERR, "netmgr_start_response: no slot refers to the link");
      return;
    }
    slot->link = rec->link;
    G().links[rec->link].in_use = 1;
    if (slot->call) apn_bind(slot->call->params.apn_name, rec->link);
  }
  netmgr_start_stop &ss = rec->ss[fam];
  // Saved before any deferred stop runs, because that stop reads both the status and the
  // packet-data handle from here.
  ss.start_status = status;
  ss.start_error = error;
  ss.start_resp = *resp;
  if (status == 0 && fam != NETMGR_FAM_NIPD) {
    if (netmgr_filter_bind((uint8_t)(rec->link + 1), rec->dfs[fam], fam == NETMGR_FAM_V4 ? 4 : 6) != 0) return;
    netmgr_link_user_add(rec, fam);
    int32_t users = 0;
    netmgr_link_user_count(rec, fam, &users);
    // Another caller already has this family on the link. If its slot is connected, the address,
    // MTU and technology are copied and no connect command is queued. If it is not connected yet,
    // the start continues as for a first user.
    if (users > 1) {
      if (netmgr_slot *from = share_from(rec, fam)) {
        rec->fstate[fam] = NETMGR_FS_CONNECTED;
        ss.start_pending = 0;
        ss.start_txn = nullptr;
        // The caller normally hears of a new connection. It hears of an added family instead when
        // IPv6 joins its connected IPv4 and the slot copied from belongs to a dual-stack call.
        int event = DSS_EVT_NET_CONN;
        if (fam == NETMGR_FAM_V6 && from->call && from->call->family == 10 &&
            rec->fstate[NETMGR_FAM_V4] == NETMGR_FS_CONNECTED)
          event = DSS_EVT_NET_FAMILY_UP;
        if (slot && slot->call) netmgr_notify_client(event, slot->call->ctx, nullptr, 0);
        deferred_stop(rec, fam);
        return;
      }
    }
  }
  if (status == 0 && fam == NETMGR_FAM_NIPD && netmgr_nipd_bind((uint8_t)(rec->link + 1), rec->nipd) != 0) return;
  if (status == 0) {
    rec->fstate[fam] = NETMGR_FS_COMING_UP;
    netmgr_cmd *c = netmgr_cmd_get();
    if (c == nullptr || netmgr_cmd_post(c, NETMGR_CALL_CONNECT_CMD, rec, fam, 0, h, 0) != 0) return;
  }
  ss.start_pending = 0;
  ss.start_txn = nullptr;
  if (status == 0) deferred_stop(rec, fam);
  else ss.stop_deferred = 0;
  // A dual-stack call is judged only when both answers are in. If IPv4 is refused while IPv6 is
  // pending, the refusal waits in start_status and is dealt with when the IPv6 answer arrives.
  if (rec->ss[NETMGR_FAM_V4].start_pending || rec->ss[NETMGR_FAM_V6].start_pending) return;
  // The started bit is required too, so a stale status of a family no longer asked for does not
  // count as a refusal.
  const bool refused[3] = {(rec->started & NETMGR_STARTED_V4) && rec->ss[0].start_status != 0,
                           (rec->started & NETMGR_STARTED_V6) && rec->ss[1].start_status != 0,
                           (rec->started & NETMGR_STARTED_NIPD) && rec->ss[2].start_status != 0};
  if (!refused[0] && !refused[1] && !refused[2]) return;
  for (netmgr_slot &s : G().slots) {
    if (!s.in_use || s.link_rec != rec || s.call == nullptr) continue;
    netmgr_call *call = s.call;
    const uint32_t F = call->family;
    bool tell = false;
    if (F == 2 && refused[2]) tell = true;
    if (F == 4 && refused[0]) tell = true;
    if (F == 6 && refused[1]) tell = true;
    // One working family is enough for a dual-stack caller: if only IPv4 is refused, its end
    // reason is recorded but no loss of network is reported.
    if (F == 10 && refused[0] && refused[1]) tell = true;
    for (int f = 0; f < 3; f++)
      if (refused[f] && netmgr_family_uses(F, f)) netmgr_map_end_reason(call, f, &rec->ss[f].start_resp, nullptr);
    if (tell) {
      s.link = NETMGR_UNBOUND;
      netmgr_notify_client(DSS_EVT_NET_NO_NET, call->ctx, nullptr, 0);
    }
  }
  for (int f = 0; f < 3; f++)
    if (refused[f]) rec->started &= (uint8_t)~netmgr_family_bit(f);
  if (rec->started == 0) {
    // Kept in a local because the record is freed before the link's in_use flag is cleared.
    const uint8_t link = rec->link;
    const bool bound = status == 0 || (slot && slot->link != NETMGR_UNBOUND);
    if (netmgr_link_release(link, rec) == 0) {
      netmgr_link_free(rec);
      if (bound) G().links[link].in_use = 0;
    }
  }
}

// Handles the modem's answer to a stop. If others still use the family, only this caller leaves;
// otherwise the last outstanding answer queues the disconnect command that takes the link down.
void netmgr_stop_response(netmgr_link *rec, bxp_client_handle h, int32_t status, int32_t error,
                          const wds_result_resp_msg_v01 *resp) {
  const int fam = rec ? netmgr_client_family(rec, h) : -1;
  if (fam < 0 || resp == nullptr) {
    NETMGR_LOG(NETMGR_ERR, "netmgr_stop_response: bad arguments");
    return;
  }
  netmgr_start_stop &ss = rec->ss[fam];
  ss.stop_status = status;
  ss.stop_error = error;
  if (rec->ss[0].stop_status != 0 || rec->ss[1].stop_status != 0 || rec->ss[2].stop_status != 0) {
    NETMGR_LOG(NETMGR_ERR, "netmgr_stop_response: statuses %d %d %d", (int)rec->ss[0].stop_status,
               (int)rec->ss[1].stop_status, (int)rec->ss[2].stop_status);
    return;
  }
  if (fam != NETMGR_FAM_NIPD) {
    int32_t users = 0;
    netmgr_link_user_count(rec, fam, &users);
    if (users > 1) {
      // Only this caller leaves the shared modem call.
      ss.stop_pending = 0;
      // With two users the count falls to 1 and the modem call lives on. The tear-down gets 0 for
      // remove_addresses because the remaining callers still need them.
      netmgr_link_user_remove(rec, fam);
      netmgr_link_teardown(h, rec, 0);
      return;
    }
  }
  ss.stop_pending = 0;
  ss.stop_txn = nullptr;
  ss.stop_resp = *resp;
  // When both IP families are being stopped, the first answer returns here and the second one
  // queues the single disconnect command.
  if (rec->ss[NETMGR_FAM_V4].stop_pending || rec->ss[NETMGR_FAM_V6].stop_pending) return;
  rec->fstate[fam] = NETMGR_FS_GOING_DOWN;
  netmgr_cmd *c = netmgr_cmd_get();
  if (c == nullptr || netmgr_cmd_post(c, NETMGR_CALL_DISCONNECT_CMD, rec, fam, 0, h, 0) != 0)
    NETMGR_LOG(NETMGR_ERR, "netmgr_stop_response: disconnect not queued");
}

// Records why a family ended, from a start answer or a status indication; the answer wins if both
// carry a reason. Without a valid verbose reason the earlier entry is kept.
void netmgr_map_end_reason(netmgr_call *call, int fam, const wds_start_network_interface_resp_msg_v01 *resp,
                           const wds_pkt_srvc_status_ind_msg_v01 *ind) {
  if (call == nullptr || fam < 0 || fam > 2 || (resp == nullptr && ind == nullptr)) {
    NETMGR_LOG(NETMGR_ERR, "netmgr_map_end_reason: nothing to map");
    return;
  }
  const wds_verbose_call_end_reason_v01 *v = nullptr;
  if (resp && resp->verbose_call_end_reason_valid) v = &resp->verbose_call_end_reason;
  else if (ind && ind->verbose_call_end_reason_valid) v = &ind->verbose_call_end_reason;
  if (v == nullptr) return;
  int16_t type;
  switch (v->call_end_reason_type) {
    // Only type 0 is renumbered, and the code is copied unchanged: type 0 with code 5 is stored as
    // {255, 5}, type 6 stays 6, and type 4 writes nothing.
    case 0: type = 255; break;
    case 1: case 2: case 3: case 6: case 7: case 8: case 9: type = (int16_t)v->call_end_reason_type; break;
    default: return;  // outside the table: no entry is written
  }
  call->end_reason[fam] = {type, v->call_end_reason};
}

// ---- notification ----------------------------------------------------------------

namespace {

// Non-IP data waiting for a module's callback thread: one entry per event,
// fetched once or dropped with the handle. Bound: a module that never
// fetches holds at most kMaxWaiting; the oldest is dropped past it.
struct Waiting {
  dss_hndl handle;
  uint32_t key;
  // Owned by the entry; null marks the entry as free.
  void *data;
  uint32_t len;
};
constexpr int kMaxWaiting = 16;
// One table for all handles, so the limit is shared: a module that does not fetch can push out
// data waiting for another.
Waiting g_waiting[kMaxWaiting];
uint32_t g_next_key = 1;
uint32_t g_event_seq = 0;

// The APN records and the waiting data live in the boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  // The pointers are forgotten rather than freed, since the heap they pointed into belonged to the
  // previous boot.
  g_apns = nullptr;
  g_start_seq = 0;
  for (Waiting &w : g_waiting) w = Waiting{};
  g_next_key = 1;
  g_event_seq = 0;
});

// Takes ownership of the data and returns the key to fetch it with, never 0. The table is shared
// with the take and drop functions, which lock the data-call mutex, so the caller must hold it
// here.
uint32_t keep(dss_hndl h, void *data, uint32_t len) {
  int slot = -1;
  for (int i = 0; i < kMaxWaiting && slot < 0; i++)
    if (!g_waiting[i].data) slot = i;
  if (slot < 0) {
    slot = 0;
    // Keys are handed out in rising order, so until the counter wraps the smallest is the oldest:
    // with keys 5 to 20 waiting, key 5 is dropped and the new data gets 21.
    for (int i = 1; i < kMaxWaiting; i++)
      if (g_waiting[i].key < g_waiting[slot].key) slot = i;
    ds_free(g_waiting[slot].data, __LINE__);
  }
  uint32_t key = g_next_key++;
  // Key 0 tells the receiver that an event has no data, so the counter skips it when it wraps.
  if (key == 0) key = g_next_key++;
  g_waiting[slot] = {h, key, data, len};
  return key;
}

}  // namespace

extern "C" {

// Delivers one event, either by a direct call or through a module's queue. It takes over data on
// every path, including the failing ones, so the caller must not free or use it afterwards.
int netmgr_notify_client(int event, netmgr_client_ctx *ctx, void *data, uint32_t len) {
  if (event < DSS_EVT_NET_CONN || event > DSS_EVT_NIPD_DATA || ctx == nullptr) {
    ds_free(data, __LINE__);
    return -4;
  }
  // The data callback is chosen only for events that carry data; all others, and contexts without
  // one, use the general callback with its own user pointer.
  dss_net_cb_fcn cb = (data && len && ctx->data_cb) ? ctx->data_cb : ctx->cb;
  void *user = cb == ctx->data_cb ? ctx->data_user : ctx->user;
  if (cb == nullptr) {
    ds_free(data, __LINE__);
    return -3;
  }
  // The callback runs at once on this thread, and the data is freed when it returns, so a callback
  // that needs it longer must copy it.
  if (ctx->owner == nullptr || (cb == ctx->data_cb && ctx->data_cb_local)) {
    dss_evt_payload_t p{data, data ? len : 0};
    cb(ctx->handle, user, event, &p);
    ds_free(data, __LINE__);
    return 0;
  }
  // A module: the event goes to its callback queue, the data waits here.
  if (ctx->deliver == nullptr) {
    ds_free(data, __LINE__);
    return -6;
  }
  // The queue carries only the key and length; the module collects the bytes with
  // netmgr_event_data_take. Data with length 0 is not kept and is freed on the next line.
  const uint32_t key = data && len ? keep(ctx->handle, data, len) : 0;
  if (!key) ds_free(data, __LINE__);
  ctx->deliver(ctx->handle, (uintptr_t)cb, (uintptr_t)user, (uintptr_t)event, key, key ? len : 0, 0, ++g_event_seq);
  return 0;
}

// Handle and key must both match, so a key is of no use with another handle. Success removes the
// entry, and a second fetch with the same key fails.
int netmgr_event_data_take(dss_hndl handle, uint32_t key, void *buf, uint32_t size, uint32_t *len) {
  zelt_pimutex_guard g(netmgr_mutex());
  for (Waiting &w : g_waiting)
    if (w.data && w.handle == handle && w.key == key) {
      // A buffer that is too small leaves the entry in place, so the caller can try again with a
      // larger one.
      if (w.len > size) return -1;
      std::memcpy(buf, w.data, w.len);
      *len = w.len;
      ds_free(w.data, __LINE__);
      w = Waiting{};
      return 0;
    }
  return -1;
}

// Frees everything still waiting for a handle; without this, unfetched entries would hold their
// places until pushed out.
void netmgr_event_data_drop(dss_hndl handle) {
  zelt_pimutex_guard g(netmgr_mutex());
  for (Waiting &w : g_waiting)
    if (w.data && w.handle == handle) {
      ds_free(w.data, __LINE__);
      w = Waiting{};
    }
}

// ---- APN statistics ------------------------------------------------------------

int netmgr_apn_stats(const char *apn, int match_link, uint32_t link, dss_data_pkt_stats_t *v4,
                     dss_data_pkt_stats_t *v6, uint32_t *entry_link) {
  // With match_link 0 the name alone decides, so an APN whose entry is unbound can still be read.
  // Each output pointer may be null.
  for (ApnEntry *e = g_apns; e; e = e->next)
    if (std::strcmp(e->apn, apn) == 0 && (!match_link || e->link == link)) {
      if (v4) *v4 = e->c[0];
      if (v6) *v6 = e->c[1];
      if (entry_link) *entry_link = e->link;
      return 0;
    }
  return -1;
}

// Zeroes one family's counters (0 for IPv4, 1 for IPv6) and keeps the entry with its link, so
// counting goes on from zero.
void netmgr_apn_stats_reset(const char *apn, int family) {
  for (ApnEntry *e = g_apns; e; e = e->next)
    if (std::strcmp(e->apn, apn) == 0) {
      e->c[family] = dss_data_pkt_stats_t{};
      return;
    }
}

}  // extern "C"

// Adds a call's counters to the APN's totals, but only while its entry is bound to that link;
// otherwise they are dropped rather than credited to the wrong APN.
void netmgr_apn_stats_add(const char *apn, uint32_t link, int family, const wds_pkt_counters_v01 &c) {
  for (ApnEntry *e = g_apns; e; e = e->next)
    if (std::strcmp(e->apn, apn) == 0 && e->link == link) {
      dss_data_pkt_stats_t &s = e->c[family];
      e->updated = 1;
      // Values are added, not stored: a total of 100 and a count of 20 give 120, so passing the
      // same counters twice counts them twice. Fields the modem did not mark valid are left out.
      if (c.tx_ok_count_valid) s.pkts_tx += c.tx_ok_count;
      if (c.rx_ok_count_valid) s.pkts_rx += c.rx_ok_count;
      if (c.tx_ok_bytes_count_valid) add64(s.bytes_tx, c.tx_ok_bytes_count);
      if (c.rx_ok_bytes_count_valid) add64(s.bytes_rx, c.rx_ok_bytes_count);
      if (c.tx_dropped_count_valid) s.pkts_dropped_tx += c.tx_dropped_count;
      if (c.rx_dropped_count_valid) s.pkts_dropped_rx += c.rx_dropped_count;
      return;
    }
}
