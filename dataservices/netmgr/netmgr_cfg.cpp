// Configuring a link's family when the modem reports it connected, doing
// it again on a connected status for a family already up, and tearing it
// down on a disconnected status. Runs on the command thread with the
// data-call mutex held, and the link slot's mutex for the whole operation;
// the IP stack's interface lock only inside its calls.
#include <cstring>
#include <initializer_list>

#include "net_if.h"
#include "netmgr_internal.h"

namespace {

netmgr_global_t &G() { return *netmgr_global(); }

constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr uint8_t kSelectorA = 2, kSelectorB = 0;

int family_of(const netmgr_link *rec, bxp_client_handle c) {
  const int f = netmgr_client_family(rec, c);
  if (f < 0) return -1;
  if (f == NETMGR_FAM_NIPD && !rec->nonip) return -1;
  return f;
}

net_if_addr_record address_record(const netmgr_link *rec, int fam) {
  net_if_addr_record r{};
  const dss_addr_info_t &a = rec->addr[fam];
  if (fam == NETMGR_FAM_V4) {
    r.family = NET_FAMILY_IPV4;
    std::memcpy(r.addr, a.iface_addr, 4);
    std::memcpy(r.gateway, a.gtwy_addr, 4);
    std::memcpy(r.mask, &a.iface_mask, 4);
  } else {
    r.family = NET_FAMILY_IPV6;
    std::memcpy(r.addr, a.iface_addr, 16);
    std::memcpy(r.gateway, a.gtwy_addr, 16);
  }
  return r;
}

int netmgr_internal_ipv6_setup(netmgr_link *rec) {
  uint8_t v[16];
  if (netmgr_ipv6_request(rec->iip6, (uint8_t)(rec->link + 1), v) != 0) return -1;
  return net_if_set_ip6(rec->data_dev, v) == 0 ? 0 : -1;
}

// Tells the callers bound to the link of a configure's or re-configure's
// outcome.
void notify_configured(netmgr_link *rec, int fam, int event, bool reconfigure) {
  const int other = fam == NETMGR_FAM_V4 ? NETMGR_FAM_V6 : NETMGR_FAM_V4;
  for (netmgr_slot &s : G().slots) {
    if (!s.in_use || s.link != rec->link || s.call == nullptr || s.link_rec == nullptr) continue;
    netmgr_call *call = s.call;
    const uint32_t F = call->family;
    int ev = event;
    if (event == DSS_EVT_NET_NO_NET) {
      if (!netmgr_family_uses(F, fam)) continue;
      s.link_rec->started &= (uint8_t)~netmgr_family_bit(fam);
      if (F != 10 || !(s.link_rec->started & netmgr_family_bit(other))) s.link = NETMGR_UNBOUND;
    } else {
      if (fam != NETMGR_FAM_NIPD && !netmgr_family_uses(F, fam)) continue;
      if (!reconfigure && F == 10 && fam != NETMGR_FAM_NIPD && rec->fstate[other] == NETMGR_FS_CONNECTED)
        ev = DSS_EVT_NET_FAMILY_UP;
      netmgr_link *o = s.link_rec;
      if (o != rec) {
        o->fstate[fam] = NETMGR_FS_CONNECTED;
        o->mtu[fam] = rec->mtu[fam];
        o->tech = rec->tech;
        if (fam != NETMGR_FAM_NIPD) o->addr[fam] = rec->addr[fam];
      }
    }
    netmgr_notify_client(ev, call->ctx, nullptr, 0);
  }
}

// The link has no started family left: its record goes.
void release_if_idle(netmgr_link *rec) {
  if (rec->started != 0) return;
  const uint8_t link = rec->link;
  if (netmgr_link_release(link, rec) == 0) {
    netmgr_link_free(rec);
    G().links[link].in_use = 0;
  }
}

int32_t configure(bxp_client_handle c, netmgr_link *rec, bool again) {
  const int fam = family_of(rec, c);
  netmgr_link_slot *ls;
  if (fam < 0 || !netmgr_link_slot_of(rec, &ls)) {
    NETMGR_LOG(NETMGR_ERR, "netmgr: configure of no family");
    return NETMGR_STATE_INITED;
  }
  zelt_pimutex_guard g(ls->mutex);
  bool ok = true;
  net_if_addr_record r{};
  const char *what = again ? "Re-configure link[%d] to bring-up %s data call" : "Configure link[%d] to bring-up %s data call";
  NETMGR_LOG(NETMGR_MED, what, (int)rec->link, fam == NETMGR_FAM_V4 ? "IPv4" : fam == NETMGR_FAM_V6 ? "IPv6" : "Non IP");
  uint16_t start = 0, count = 0;
  const bool ports = !again && netmgr_get_apps_emb_port_filter(&start, &count) == 0;
  if (fam == NETMGR_FAM_V4) {
    r = address_record(rec, fam);
    rec->fstate[fam] = NETMGR_FS_IDLE;
    if (ports && netmgr_add_port_filters(rec, rec->dfs[0], 4) != 0)
      NETMGR_LOG(NETMGR_ERR, "netmgr: port filters of link %d not added", (int)rec->link);
  } else if (fam == NETMGR_FAM_V6) {
    if (G().internal_ipv6) {
      if (again && net_if_clear_ip6(rec->data_dev) != 0) ok = false;
      if (ok && netmgr_internal_ipv6_setup(rec) != 0) ok = false;
    }
    if (ok && ports && netmgr_add_port_filters(rec, rec->dfs[1], 6) != 0)
      NETMGR_LOG(NETMGR_ERR, "netmgr: port filters of link %d not added", (int)rec->link);
    r = address_record(rec, fam);
    rec->fstate[fam] = NETMGR_FS_IDLE;
  } else {
    rec->fstate[fam] = NETMGR_FS_IDLE;
  }
  if (ok && !rec->nonip) {
    if (again && net_if_cfg_down(rec->data_dev, fam == NETMGR_FAM_V4 ? NET_FAMILY_IPV4 : NET_FAMILY_IPV6) != 0)
      ok = false;
    const int rc = ok ? net_if_set_addresses(rec->data_dev, &r, rec->mtu[fam]) : -1;
    if (rc != 0) {
      NETMGR_LOG(NETMGR_ERR, "netmgr: addresses of %s refused (%d)", rec->data_dev, rc);
      ok = false;
    }
  }
  if (ok) rec->fstate[fam] = NETMGR_FS_CONNECTED;
  const int event = !ok ? DSS_EVT_NET_NO_NET : again ? DSS_EVT_NET_RECONFIG : DSS_EVT_NET_CONN;
  if (rec->started) notify_configured(rec, fam, event, again);
  g.unlock();
  if (!ok) release_if_idle(rec);
  return ok ? NETMGR_STATE_UP : NETMGR_STATE_INITED;
}

}  // namespace

int netmgr_add_port_filters(netmgr_link *rec, bxp_client_handle filter_client, int family) {
  uint16_t start = 0, count = 0;
  if (netmgr_get_apps_emb_port_filter(&start, &count) != 0) return -1;
  int accepted = 0;
  for (uint8_t proto : {kProtoTcp, kProtoUdp}) {
    uint8_t rule[DFS_RULE_BYTES_V01] = {};
    rule[0] = (uint8_t)family;
    rule[1] = proto;
    rule[2] = kSelectorA;
    rule[3] = kSelectorB;
    rule[4] = (uint8_t)start;
    rule[5] = (uint8_t)(start >> 8);
    rule[6] = (uint8_t)count;
    rule[7] = (uint8_t)(count >> 8);
    uint32_t handle = 0;
    if (netmgr_filter_add_pdn_sharing(filter_client, rule, &handle) == 0) accepted++;
  }
  (void)rec;
  return accepted ? 0 : -1;
}

int32_t netmgr_link_configure(bxp_client_handle c, netmgr_link *rec) { return configure(c, rec, false); }

int32_t netmgr_link_reconfigure(bxp_client_handle c, netmgr_link *rec) {
  if (rec == nullptr || rec->link >= NETMGR_LINKS || c == 0) {
    NETMGR_LOG(NETMGR_ERR, "netmgr: re-configure refused");
    return NETMGR_STATE_INITED;
  }
  return configure(c, rec, true);
}

int32_t netmgr_link_teardown(bxp_client_handle c, netmgr_link *rec, int remove_addresses) {
  const int fam = family_of(rec, c);
  netmgr_link_slot *ls;
  if (fam < 0 || !netmgr_link_slot_of(rec, &ls)) return NETMGR_STATE_INITED;
  const int other = fam == NETMGR_FAM_V4 ? NETMGR_FAM_V6 : NETMGR_FAM_V4;
  {
    zelt_pimutex_guard g(ls->mutex);
    bool skip_iface = false;
    if (fam == NETMGR_FAM_V6 && G().internal_ipv6 && remove_addresses && net_if_clear_ip6(rec->data_dev) != 0)
      skip_iface = true;
    rec->fstate[fam] = NETMGR_FS_IDLE;
    if (!skip_iface && !rec->nonip && remove_addresses &&
        net_if_cfg_down(rec->data_dev, fam == NETMGR_FAM_V4 ? NET_FAMILY_IPV4 : NET_FAMILY_IPV6) != 0)
      NETMGR_LOG(NETMGR_ERR, "netmgr: addresses of %s not removed", rec->data_dev);
    if (rec->started) {
      for (netmgr_slot &s : G().slots) {
        if (!s.in_use || s.link_rec != rec || s.call == nullptr) continue;
        netmgr_call *call = s.call;
        const uint32_t F = call->family;
        if (!netmgr_family_uses(F, fam)) continue;
        int ev = DSS_EVT_NET_NO_NET;
        if (F == 10 && fam != NETMGR_FAM_NIPD && rec->fstate[other] != NETMGR_FS_IDLE) ev = DSS_EVT_NET_FAMILY_DOWN;
        rec->started &= (uint8_t)~netmgr_family_bit(fam);
        if (F != 10 || !(rec->started & netmgr_family_bit(other))) s.link = NETMGR_UNBOUND;
        if (!call->release_pending) {
          netmgr_notify_client(ev, call->ctx, nullptr, 0);
        } else if (rec->started == 0) {
          // The handle was released while the call was up: it goes now.
          const uint8_t link = rec->link;
          netmgr_event_data_drop(call->handle);
          ds_free(call->ctx, __LINE__);
          ds_free(call, __LINE__);
          s = {0, NETMGR_UNBOUND, nullptr, nullptr};
          netmgr_link_release_clients(rec);
          g.unlock();
          netmgr_link_free(rec);
          G().links[link].in_use = 0;
          return NETMGR_STATE_INITED;
        }
      }
    }
  }
  release_if_idle(rec);
  return NETMGR_STATE_INITED;
}
