// Neighbour discovery: the neighbour cache (32 entries) with its
// reachability states, routers and the default-router choice, prefixes
// learned from router advertisements (with stateless autoconfiguration),
// duplicate address detection, router solicitations, redirects, neighbour
// resolution for sending on Ethernet, and the periodic pass.
//
// Entries are a fixed array; a full cache recycles the oldest entry not
// being resolved, else the oldest one, and frees the packets it held. An
// entry owns its queue of packets waiting for resolution: at most 3, the
// oldest dropped (and counted) beyond that. Under lock 4; the periodic
// pass runs on the "arp_nat tick" task once a second while there is work.
//
// Decisions:
//  - A router advertisement's reachable time sets the base reachable time
//    (and recomputes the randomised one) and its retransmission timer the
//    retransmission interval, as RFC 4861 6.3.4 has it.
//  - The autonomous flag alone starts autoconfiguration (RFC 4862 5.5.3);
//    the on-link flag marks the prefix on-link.
//  - Advertisements that arrive on the LAN interface are ignored, as is an
//    MTU option below 1280 or above the link MTU.
//  - The next hop (the destination or its router) is chosen by IPv6
//    output, and resolution here is of that next hop, unless a redirect
//    gave the destination a first hop of its own: the destination's entry
//    then carries the target's address (itself when the target is the
//    destination, which is then on the link), and resolution is of that.
//    The entry lives like any unresolved one (80 s after its last use), a
//    recycled entry falls back to the route, and an entry that is no
//    longer a router, or stops answering, is no one's first hop any more.
//    Kept in the cache rather than as a host route, so ND input needs no
//    route-table lock and a redirect never outlives the neighbour state.
#include <algorithm>

#include "ip6_internal.h"
#include "zelt_boot.h"

namespace net {
namespace {

constexpr int kEntries = 32;
constexpr int kQueued = 3;
// Times are in stack units, 19200 to the second: 80 * 19200 = 1536000. Ages and deadlines are
// compared as signed differences, so an interval must stay below 2^31 units, about 31 hours.
constexpr uint32_t kStaleUnits = 1536000;    // 80 s
constexpr uint32_t kDelayUnits = 96000;      // 5 s
constexpr uint32_t kRsIntervalUnits = 76800; // 4 s
constexpr uint8_t kRsMax = 3;
constexpr uint32_t kReachRecalcUnits = 2304000;  // 120 s
constexpr uint32_t kTwoHoursUnits = 138240000;
constexpr uint8_t kMaxProbes = 3;
constexpr uint32_t kEth = 14;

// kNew is zero, the state of a cleared entry. Resolution goes kIncomplete to kReachable, or to
// kStale when the answer was unsolicited. kReachable decays to kStale, a send from kStale moves to
// kDelay, and kDelay becomes kProbe after 5 s without confirmation. An entry that uses up its
// solicitations in kIncomplete or kProbe is freed.
enum State : uint8_t { kNew, kIncomplete, kReachable, kStale, kDelay, kProbe };

// One neighbour on one interface, keyed by `addr` and `net`. The same record can also carry a
// redirect for that address as a destination, so an entry may exist without ever being resolved
// itself.
struct nd_entry {
  bool used;
  uint8_t addr[16];
  net_if *net;
  uint8_t lladdr[6];
  // `ll_known` is separate from `state`: a router advertisement without a link address option
  // leaves an entry in kStale whose `lladdr` is not filled yet.
  bool ll_known, is_router, default_router;
  State state;
  // Start of the interval the present state is measured from. nd_timer takes the age from it and
  // nd_entry_create picks the oldest entry by it, so refreshing it postpones both.
  uint32_t stamp;
  // Solicitations made in the present resolution or probing. It must go back to 0 when either
  // begins, or the limit of kMaxProbes is reached early.
  uint8_t probes;
  uint32_t router_expiry;
  uint32_t mtu;
  // The raw two-bit preference from the advertisement's flags. It isn't ordered by value;
  // nd_default_router ranks it.
  uint8_t pref;
  bool redirected;  // `via` is this destination's first hop
  uint8_t via[16];
  // Slots 0 to nq - 1 are owned by this entry, oldest first. Clearing the entry without flush
  // would leak them.
  pkt_buf *queue[kQueued];
  int nq;
};

nd_entry g_nd[kEntries];
uint32_t g_queue_drops;
// The neighbours (their queued packets in the boot's pools) belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (nd_entry &e : g_nd) e = nd_entry{};
  g_queue_drops = 0;
});

void flush(nd_entry &e) {
  for (int i = 0; i < e.nq; ++i) pk_free(e.queue[i]);
  e.nq = 0;
}

// The flush must come first, since assigning a fresh nd_entry overwrites the queue pointers and
// their count.
void entry_free(nd_entry &e) {
  flush(e);
  e = nd_entry{};
}

nd_entry *nd_entry_find(const uint8_t a[16], const net_if *net) {
  for (nd_entry &e : g_nd)
    if (e.used && e.net == net && ip6_eq(e.addr, a)) return &e;
  return nullptr;
}

// Null for a multicast address and also for one already in the cache, so callers look it up first.
// A new entry may take over the record of another neighbour, so pointers to other entries, or to
// addresses inside them, must not be relied on across this call.
nd_entry *nd_entry_create(net_if *net, const uint8_t a[16]) {
  if (ip6_is_mcast(a) || nd_entry_find(a, net)) return nullptr;
  nd_entry *v = nullptr;
  for (nd_entry &e : g_nd)
    if (!e.used) {
      v = &e;
      break;
    }
  // The signed difference keeps the order right when the clock wraps: a stamp of 0xFFFFFF00 counts
  // as older than one of 0x00000010, which is 0x110 units later.
  auto older = [](const nd_entry *x, const nd_entry &y) { return !x || static_cast<int32_t>(y.stamp - x->stamp) < 0; };
  // The first choice spares default routers as well as entries in resolution. Only when no other
  // entry is left does the second pass take the oldest of all.
  if (!v)
    for (nd_entry &e : g_nd)
      if (e.state != kIncomplete && !e.default_router && older(v, e)) v = &e;
  if (!v)
    for (nd_entry &e : g_nd)
      if (older(v, e)) v = &e;
  if (!v) return nullptr;
  entry_free(*v);
  v->used = true;
  std::memcpy(v->addr, a, 16);
  v->net = net;
  v->stamp = net_now();
  v->mtu = net->ip6_mtu;
  return v;
}

// The option of `type` in the options area of an ND message; null when
// absent. Options were checked for length already.
const uint8_t *option(const uint8_t *opts, uint32_t len, uint8_t type) {
  // A zero length byte ends the walk, because it would never advance. Lengths count 8-byte units,
  // so a link address option with length 1 moves `at` by 8.
  for (uint32_t at = 0; at + 2 <= len && opts[at + 1];) {
    if (opts[at] == type) return opts + at;
    at += opts[at + 1] * 8u;
  }
  return nullptr;
}

bool has_lladdr(const net_if *n) { return n->ll_addr_len == 6; }

uint8_t *put_lladdr_option(uint8_t *at, uint8_t type, const net_if *n) { return nd_opt_lladdr(at, type, n->mac); }

// Null until the link-local address has passed duplicate detection. Until then no ordinary
// solicitation leaves the interface.
const uint8_t *own_source(const net_if *n) {
  const If6 *s = if6_of(n);
  if (s && s->ll && (s->ll->flags & IP6_ADDR_USABLE)) return s->ll->addr;
  return nullptr;
}

// Takes over p on each path: it goes to the driver or is freed. The Ethernet header is written in
// front of the datagram, so a chained packet is first joined into one buffer with room for it.
int frame_send(pkt_buf *p, const uint8_t mac[6]) {
  net_if *n = p->net;
  if (p->chain_next) {
    pkt_buf *g = pk_gather(p, max_hdr_len + 12);
    if (!g) {
      NET_DBG("nd: cannot join a chain for %s", n->name);
      ip6_count(n, ip6OutDiscards);
      pk_free(p);
      return -21;
    }
    p = g;
  }
  pkt_buf *q = pk_ensure_headroom(p, kEth);
  if (!q) {
    NET_DBG("nd: no room for the link header on %s", n->name);
    ip6_count(n, ip6OutDiscards);
    pk_free(p);
    return -20;
  }
  p = q;
  p->data -= kEth;
  p->len += kEth;
  p->total_len += kEth;
  std::memcpy(p->data, mac, 6);
  std::memcpy(p->data + 6, n->mac, 6);
  wr16(p->data + 12, NET_TYPE_IPV6);
  // wr16 takes the type in host order for the frame, while the packet's own `type` field is kept
  // in network order.
  p->type = htons16(NET_TYPE_IPV6);
  n->mib.ifOutOctets += p->total_len;
  if (mac[0] & 1) ++n->mib.ifOutNUcastPkts;
  else ++n->mib.ifOutUcastPkts;
  if (n->pkt_send) return n->pkt_send(p);
  pk_free(p);
  return -11;
}

// The queue is copied out and emptied before the first send, as frame_send takes over the packets
// and the entry must no longer refer to them.
void send_queue(nd_entry &e) {
  const int nq = e.nq;
  pkt_buf *q[kQueued];
  std::copy(e.queue, e.queue + nq, q);
  e.nq = 0;
  for (int i = 0; i < nq; ++i) frame_send(q[i], e.lladdr);
}

void solicit(nd_entry &e) {
  // The attempt is counted and stamped before sending, so one that cannot go out, for want of a
  // source address or a buffer, still brings the entry nearer to its limit rather than leaving it
  // waiting for good.
  ++e.probes;
  e.stamp = net_now();
  // Probing asks the known neighbour directly by unicast. Resolution passes no destination, which
  // selects the target's solicited-node multicast group.
  if (e.state == kProbe) nd_send_solicitation(e.net, e.addr, e.addr, false);
  else nd_send_solicitation(e.net, e.addr, nullptr, false);
}

void router_gone(nd_entry &e) {
  // The flag has to be cleared before the scan, or this entry would count as a remaining router.
  // The interface's router record is freed once no default router is left on it.
  e.default_router = false;
  If6 *s = if6_of(e.net);
  if (!s) return;
  bool any = false;
  for (const nd_entry &o : g_nd)
    if (o.used && o.net == e.net && o.default_router) any = true;
  s->has_router = any;
  if (!any && s->router) {
    NP_FREE(s->router);
    s->router = nullptr;
  }
}

void conflict(If6 &s, ip6_addr_rec *rec) { ip6_addr_duplicate(s, rec); }

// `hop` is no longer anyone's first hop: destinations redirected to it go
// back to their route.
void forget_hop(const nd_entry &hop) {
  // The hop's own entry is left out: after an on-link redirect its `via` is its own address.
  for (nd_entry &e : g_nd)
    if (e.used && e.redirected && e.net == hop.net && ip6_eq(e.via, hop.addr) && &e != &hop) e.redirected = false;
}

// The first hop towards `dest` on `n` as things stand: a redirect's
// target, else what the routes choose.
const uint8_t *first_hop(const uint8_t dest[16], const net_if *n) {
  if (const nd_entry *d = nd_entry_find(dest, n); d && d->redirected) return d->via;
  return ip6_route_first_hop(dest, n);
}

// ---- router advertisement ----
void prefix_option(If6 &s, const uint8_t *o) {
  const uint32_t len = o[2];
  const uint8_t flags = o[3];
  const uint32_t valid = rd32be(o + 4), preferred = rd32be(o + 8);
  const uint8_t *prefix = o + 16;
  // The option is ignored as a whole for a link-local prefix, an impossible length or a preferred
  // lifetime longer than the valid one.
  if (ip6_is_ll(prefix) || len > 128 || preferred > valid) return;
  const uint32_t now = net_now();
  nd_prefix *known = nullptr, *free_entry = nullptr;
  // The scan doesn't stop at a free slot, since the prefix may be known further on and would
  // otherwise be stored twice.
  for (nd_prefix &p : s.prefixes) {
    if (p.used && p.len == len && ip6_prefix_match(p.prefix, prefix, len)) known = &p;
    if (!p.used && !free_entry) free_entry = &p;
  }
  const uint32_t valid_u = s_to_units(valid);
  if (!known) {
    // A lifetime of zero for an unknown prefix leaves nothing to withdraw. With no free slot the
    // new prefix is ignored, and no address is formed from it.
    if (valid == 0 || !free_entry) return;
    nd_prefix &p = *free_entry;
    p = nd_prefix{};
    p.used = true;
    std::memset(p.prefix, 0, 16);
    // Rounds up to whole bytes: a length of 64 copies 8 bytes, a length of 61 also 8. The rest
    // stays zero.
    std::memcpy(p.prefix, prefix, (len + 7) / 8);
    p.len = len;
    p.flags = (flags & 0x80) ? kPrefixOnLink : 0;
    p.pmtu = s.net->ip6_mtu;
    // kInfinite is stored as it is, because adding the clock would turn it into an ordinary
    // deadline.
    p.valid_expiry = valid_u == kInfinite ? kInfinite : now + valid_u;
    p.preferred_expiry = s_to_units(preferred) == kInfinite ? kInfinite : now + s_to_units(preferred);
    if (flags & 0x40) ip6_autoconf(s.net, prefix, len, valid, preferred);
    return;
  }
  if (valid == 0) {
    // The call reads the prefix out of the record, so the record is cleared after it.
    ip6_addr_drop_prefix(s, known->prefix, known->len);
    *known = nd_prefix{};
    return;
  }
  known->preferred_expiry = s_to_units(preferred) == kInfinite ? kInfinite : now + s_to_units(preferred);
  // The two-hour rule (RFC 4862 5.5.3 e) keeps a forged advertisement from
  // cutting a prefix short.
  const uint32_t remaining =
      known->valid_expiry == kInfinite ? kInfinite : static_cast<uint32_t>(std::max<int32_t>(0, static_cast<int32_t>(known->valid_expiry - now)));
  // `v_new` is the valid lifetime in seconds that autoconfiguration gets. With 3 hours left and 10
  // minutes advertised, the prefix is cut to 2 hours and v_new is 7200. With 1 hour left and 10
  // minutes advertised, the deadline stays and v_new is 3600. With 1 hour left and 90 minutes
  // advertised, the advertised value is taken.
  uint32_t v_new = valid;
  if (valid_u == kInfinite || valid_u > kTwoHoursUnits || valid_u > remaining) {
    known->valid_expiry = valid_u == kInfinite ? kInfinite : now + valid_u;
  } else if (remaining > kTwoHoursUnits) {
    known->valid_expiry = now + kTwoHoursUnits;
    v_new = kTwoHoursUnits / NET_STACK_TIME_PER_S;
  } else {
    v_new = remaining / NET_STACK_TIME_PER_S;
  }
  if (flags & 0x80) known->flags |= kPrefixOnLink;
  // The preferred lifetime is capped, so that it never exceeds the valid lifetime passed with it.
  if (flags & 0x40) ip6_autoconf(s.net, prefix, len, v_new, std::min(preferred, v_new));
}

void router_advert(pkt_buf *p, const uint8_t *h, const uint8_t *m, uint32_t mlen) {
  net_if *n = p->net;
  If6 *s = if6_of(n);
  if (!s || net_if_slot(n) == NET_IF_SLOT_ECM) return;
  // Source, code and length are checked here; the hop limit and the option lengths were checked by
  // nd_input.
  if (!ip6_is_ll(h + 8) || m[1] != 0 || mlen < 16) {
    icmp6_count(n, icmp6InErrors);
    return;
  }
  nd_entry *e = nd_entry_find(h + 8, n);
  if (!e) e = nd_entry_create(n, h + 8);
  if (!e) return;
  if (e->state == kNew || e->state == kIncomplete) e->state = kStale;
  e->is_router = true;
  const uint8_t hop = m[4], fl = m[5];
  const uint32_t lifetime = rd16(m + 6);
  const uint32_t reach_ms = rd32be(m + 8), retrans_ms = rd32be(m + 12);
  s->managed = (fl & 0x80) ? 1 : 0;
  s->other = (fl & 0x40) ? 1 : 0;
  // Bits 3 and 4 of the flags: 0x08 gives 1 (high), 0x18 gives 3 (low), and neither bit gives 0
  // (medium).
  e->pref = (fl >> 3) & 3;
  const uint8_t *opts = m + 16;
  const uint32_t olen = mlen - 16;
  // The step can't be zero, as nd_input has rejected options of length 0. Options of unknown type
  // or unexpected length are stepped over.
  for (uint32_t at = 0; at + 8 <= olen; at += opts[at + 1] * 8u) {
    const uint8_t *o = opts + at;
    if (o[0] == 3 && o[1] == 4) {
      prefix_option(*s, o);
      std::memcpy(ip6_net_prefix, o + 16, 8);
    } else if (o[0] == 5 && o[1] == 1) {
      const uint32_t mtu = rd32be(o + 4);
      if (mtu >= kIp6MinMtu && mtu <= n->mtu) {
        e->mtu = mtu;
        n->ip6_mtu = mtu;
        ip6_path_mtu = mtu;
      }
    } else if (o[0] == 1 && o[1] == 1 && has_lladdr(n)) {
      std::memcpy(e->lladdr, o + 2, 6);
      e->ll_known = true;
      e->state = kStale;
    }
  }
  // Zero in the reachable time, the retransmission timer or the hop limit means unspecified and
  // leaves the present value.
  if (reach_ms) {
    s->reachable = ip6_reachable_time(reach_ms);
    s->reachable_at = net_now();
  }
  // Milliseconds become whole seconds, at least one: 2500 gives 2 s, and 200 gives 1 s instead of
  // an interval of zero.
  if (retrans_ms) s->retrans = std::max<uint32_t>(retrans_ms / 1000, 1) * NET_STACK_TIME_PER_S;
  if (hop) ip6_hop_limit = hop;
  // Lifetime zero ends only the role of default router. The prefixes and parameters above have
  // been applied, and the neighbour entry stays.
  if (lifetime == 0) {
    if (e->default_router) router_gone(*e);
    e->router_expiry = 0;
    return;
  }
  e->default_router = true;
  // The lifetime is a 16-bit count of seconds, so at most 65535 * 19200 = 1258272000 units, which
  // still fits a signed difference.
  e->router_expiry = net_now() + lifetime * NET_STACK_TIME_PER_S;
  s->has_router = true;
  s->rs_wanted = false;
  if (!s->router || !ip6_eq(s->router->addr, e->addr)) ip6_if_addr_add(n, IP6_KIND_ROUTER, e->addr);
  nd_wake();
}

void nd_send_advertisement(net_if *n, const uint8_t target[16], const uint8_t dst[16], bool solicited) {
  const uint8_t *src = own_source(n);
  const ip6_addr_rec *t = ip6_local_addr(target, n);
  // An advertisement for one of our global addresses is sent from that address, which works even
  // without a usable link-local one. Otherwise the link-local address is the source, and without
  // it nothing is sent.
  if (t && ip6_is_global(target)) src = target;
  if (!src) return;
  const uint32_t len = 24 + (has_lladdr(n) ? 8 : 0);
  pkt_buf *p = icmp6_alloc(len);
  if (!p) return;
  uint8_t *m = p->data + kIp6Hdr;
  m[0] = 136;
  // Router, solicited and override flags. A host's answer to an ordinary solicitation carries
  // 0x60; in router mode it is 0xE0.
  m[4] = static_cast<uint8_t>((ip6_router_mode ? 0x80 : 0) | (solicited ? 0x40 : 0) | 0x20);
  std::memcpy(m + 8, target, 16);
  if (has_lladdr(n)) put_lladdr_option(m + 24, 2, n);
  p->net = n;
  uint8_t a[16], b[16];
  std::memcpy(a, src, 16);
  std::memcpy(b, dst, 16);
  icmp6_output(p, a, b, 0);
}

void neighbour_solicit(pkt_buf *p, const uint8_t *h, const uint8_t *m, uint32_t mlen) {
  net_if *n = p->net;
  If6 *s = if6_of(n);
  const uint8_t *target = m + 8;
  if (!s || m[1] != 0 || mlen < 24 || ip6_is_mcast(target)) {
    icmp6_count(n, icmp6InErrors);
    return;
  }
  const uint8_t *slla = option(m + 24, mlen - 24, 1);
  // An unspecified source marks a duplicate address probe. It must be sent to the target's
  // solicited-node group and carry no link address option, or it is ignored.
  const bool dad = ip6_is_unspec(h + 8);
  if (dad) {
    uint8_t sn[16];
    solicited_node(target, sn);
    if (!ip6_eq(h + 24, sn) || slla) return;
  } else if (slla && has_lladdr(n)) {
    nd_entry *e = nd_entry_find(h + 8, n);
    if (!e) e = nd_entry_create(n, h + 8);
    // An address equal to the cached one changes nothing, so a reachable neighbour isn't set back
    // to kStale by its own solicitations.
    if (e && (!e->ll_known || std::memcmp(e->lladdr, slla + 2, 6) != 0)) {
      std::memcpy(e->lladdr, slla + 2, 6);
      e->ll_known = true;
      e->state = kStale;
      e->stamp = net_now();
      // The sender's address is now known, so packets waiting for it leave without an
      // advertisement.
      if (e->nq) send_queue(*e);
    }
  }
  // A tentative address is not answered for. Another node's probe for it counts as a conflict once
  // `dad_allowed` is reached, which nd_dad_start sets to 1, so the first one decides.
  if (ip6_addr_rec *t = ip6_tentative(target, n)) {
    if (dad && ++t->dad_received >= t->dad_allowed) conflict(*s, t);
    return;
  }
  if (!ip6_local_addr(target, n)) return;
  // A node probing for duplicates has no address to reply to, so the answer goes to all nodes with
  // the solicited flag clear.
  nd_send_advertisement(n, target, dad ? kAllNodes : h + 8, !dad);
}

void neighbour_advert(pkt_buf *p, const uint8_t *h, const uint8_t *m, uint32_t mlen) {
  net_if *n = p->net;
  If6 *s = if6_of(n);
  const uint8_t *target = m + 8;
  const bool router = (m[4] & 0x80) != 0, solicited = (m[4] & 0x40) != 0, override = (m[4] & 0x20) != 0;
  if (!s || m[1] != 0 || mlen < 24 || ip6_is_mcast(target) || (solicited && ip6_is_mcast(h + 24))) {
    icmp6_count(n, icmp6InErrors);
    return;
  }
  // Any advertisement for an address still under test means that another node holds it, so no
  // count is needed here.
  if (ip6_addr_rec *t = ip6_tentative(target, n)) {
    conflict(*s, t);
    return;
  }
  nd_entry *e = nd_entry_find(target, n);
  // No entry is made for an unknown target: nothing here is waiting to send to it.
  if (!e) return;
  const uint8_t *tlla = option(m + 24, mlen - 24, 2);
  const uint32_t now = net_now();
  if (e->state == kIncomplete || e->state == kNew) {
    // Without a link address the waiting packets can't be sent, so the entry goes on resolving.
    if (!tlla) return;
    std::memcpy(e->lladdr, tlla + 2, 6);
    e->ll_known = true;
    e->state = solicited ? kReachable : kStale;
    e->stamp = now;
    e->probes = 0;
    send_queue(*e);
  } else {
    const bool differs = tlla && std::memcmp(e->lladdr, tlla + 2, 6) != 0;
    // Without the override flag a different address must not replace the cached one. A reachable
    // entry only loses its confirmation, and the rest of the message, its router flag included,
    // has no effect.
    if (differs && !override) {
      if (e->state == kReachable) e->state = kStale;
      return;
    }
    if (differs) {
      std::memcpy(e->lladdr, tlla + 2, 6);
      e->state = kStale;
    }
    // Runs after the address change so that a solicited answer wins: a new address with both flags
    // set ends as kReachable, an unsolicited one as kStale.
    if (solicited) {
      e->state = kReachable;
      e->probes = 0;
    }
    e->stamp = now;
  }
  // Compares with the flag from before this message, so it must precede the assignment below. A
  // node that stops being a router leaves the default routers and is dropped as a redirect target.
  if (e->is_router && !router) {
    if (e->default_router) router_gone(*e);
    forget_hop(*e);
  }
  e->is_router = router;
}

void redirect(pkt_buf *p, const uint8_t *h, const uint8_t *m, uint32_t mlen) {
  net_if *n = p->net;
  const uint8_t *target = m + 8, *dest = m + 24;
  // The target is either a router, named by its link-local address, or the destination itself,
  // which is then on the link.
  if (!ip6_is_ll(h + 8) || m[1] != 0 || mlen < 40 || ip6_is_mcast(dest) ||
      !(ip6_is_ll(target) || ip6_eq(target, dest))) {
    icmp6_count(n, icmp6InErrors);
    return;
  }
  // Only the current first hop of the destination may redirect it.
  const uint8_t *hop = first_hop(dest, n);
  if (!hop || !ip6_eq(hop, h + 8)) return;
  const bool on_link = ip6_eq(target, dest);
  nd_entry *t = nd_entry_find(target, n);
  if (!t) t = nd_entry_create(n, target);
  if (!t) return;
  // A target other than the destination is a router (RFC 4861 8.1).
  t->is_router = !on_link;
  const uint8_t *tlla = option(m + 40, mlen - 40, 2);
  if (tlla && has_lladdr(n) && (!t->ll_known || std::memcmp(t->lladdr, tlla + 2, 6) != 0)) {
    std::memcpy(t->lladdr, tlla + 2, 6);
    t->ll_known = true;
    t->state = kStale;
    t->stamp = net_now();
    if (t->nq) send_queue(*t);
  }
  // For an on-link destination a single entry is both neighbour and destination, and its `via` is
  // its own address.
  nd_entry *d = on_link ? t : nd_entry_find(dest, n);
  if (!d) d = nd_entry_create(n, dest);
  if (!d) return;
  d->redirected = true;
  // Copied from the message and not from `t`, whose record may have been recycled to make `d`.
  std::memcpy(d->via, target, 16);
  // A separate destination entry lives by its last use. When both are the same entry, the stamp
  // belongs to its neighbour state and is left alone.
  if (d != t) d->stamp = net_now();
  nd_wake();
}

}  // namespace

uint8_t *nd_opt_lladdr(uint8_t *at, uint8_t type, const uint8_t mac[6]) {
  at[0] = type;
  at[1] = 1;
  std::memcpy(at + 2, mac, 6);
  return at + 8;
}

uint8_t *nd_opt_mtu(uint8_t *at, uint32_t mtu) {
  at[0] = 5;
  at[1] = 1;
  at[2] = at[3] = 0;
  wr32be(at + 4, mtu);
  return at + 8;
}

// Writes 32 bytes at `at` and returns the place after them. `prefix_bytes` may be at most 16; the
// bytes of the prefix not given stay zero.
uint8_t *nd_opt_prefix(uint8_t *at, const uint8_t *prefix, uint32_t prefix_bytes, uint8_t len, uint8_t flags,
                       uint32_t valid_s, uint32_t preferred_s) {
  std::memset(at, 0, 32);
  at[0] = 3;
  at[1] = 4;
  at[2] = len;
  at[3] = flags;
  wr32be(at + 4, valid_s);
  wr32be(at + 8, preferred_s);
  std::memcpy(at + 16, prefix, prefix_bytes);
  return at + 32;
}

uint32_t rd32be(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void nd_wake() { wake_arp_tick(); }

// The result points into the cache and holds until that entry is freed or recycled. Expiry is
// tested here as well because the periodic pass may not have come round yet.
const uint8_t *nd_default_router(const net_if *net) {
  const nd_entry *best = nullptr;
  const uint32_t now = net_now();
  // Orders the preferences high (1), medium (0), low (3) as 2, 1, 0, with the reserved value 2
  // taken as medium. On a tie the earlier entry in the table stays.
  auto rank = [](uint8_t pref) { return pref == 1 ? 2 : pref == 0 ? 1 : pref == 3 ? 0 : 1; };
  for (const nd_entry &e : g_nd)
    if (e.used && e.net == net && e.default_router && !expired(e.router_expiry, now) &&
        (!best || rank(e.pref) > rank(best->pref)))
      best = &e;
  return best ? best->addr : nullptr;
}

bool nd_has_entry(const uint8_t addr[16], const net_if *net) { return nd_entry_find(addr, net) != nullptr; }

void nd_touch(const uint8_t addr[16], const net_if *net) {
  // An entry in resolution is left out: outside kIncomplete, neighbour_advert would take its other
  // branch and not send the waiting queue.
  if (nd_entry *e = nd_entry_find(addr, net); e && e->state != kIncomplete) {
    e->state = kReachable;
    e->stamp = net_now();
  }
}

// *ok is false if the source has no entry and none can be made, as for a multicast address. A
// fresh entry is moved to kIncomplete so that nd_timer starts soliciting it.
void nd_routing_header_source(const uint8_t src[16], net_if *net, bool *ok) {
  *ok = nd_entry_find(src, net) || nd_entry_create(net, src);
  if (nd_entry *e = nd_entry_find(src, net); e && e->state == kNew) e->state = kIncomplete;
}

// Entries refer to their interface by plain pointer, so they have to go before the interface does.
// Packets they hold are freed with them.
void nd_if_teardown(net_if *net) {
  for (nd_entry &e : g_nd)
    if (e.used && e.net == net) entry_free(e);
}

void nd_reset() {
  for (nd_entry &e : g_nd)
    if (e.used) entry_free(e);
  g_queue_drops = 0;
}

NdStats nd_stats() {
  NdStats st{0, g_queue_drops};
  for (const nd_entry &e : g_nd) st.entries += e.used;
  return st;
}

// A null `dst` selects the target's solicited-node group. With `dad` set the source stays
// unspecified and no link address option is added, the form neighbour_solicit recognises as a
// duplicate probe.
void nd_send_solicitation(net_if *n, const uint8_t target[16], const uint8_t *dst, bool dad) {
  const uint8_t *src = dad ? nullptr : own_source(n);
  if (!dad && !src) return;
  const bool with_ll = !dad && has_lladdr(n);
  pkt_buf *p = icmp6_alloc(24 + (with_ll ? 8 : 0));
  if (!p) return;
  uint8_t *m = p->data + kIp6Hdr;
  m[0] = 135;
  std::memcpy(m + 8, target, 16);
  if (with_ll) put_lladdr_option(m + 24, 1, n);
  uint8_t to[16], from[16] = {};
  if (dst) std::memcpy(to, dst, 16);
  else solicited_node(target, to);
  if (src) std::memcpy(from, src, 16);
  p->net = n;
  icmp6_output(p, from, to, 0);
}

void nd_send_router_solicitation(net_if *n) {
  If6 *s = if6_of(n);
  if (!s || !s->rs_wanted || s->rs_sent >= kRsMax) return;
  // Without a usable link-local address the solicitation still goes out, from the unspecified
  // address and without the link address option.
  const uint8_t *src = own_source(n);
  const bool with_ll = src && has_lladdr(n);
  pkt_buf *p = icmp6_alloc(8 + (with_ll ? 8 : 0));
  if (!p) return;
  uint8_t *m = p->data + kIp6Hdr;
  m[0] = 133;
  if (with_ll) put_lladdr_option(m + 8, 1, n);
  uint8_t from[16] = {}, to[16];
  if (src) std::memcpy(from, src, 16);
  std::memcpy(to, kAllRouters, 16);
  p->net = n;
  // Counted only once a buffer is there: after a failed allocation rs_next is unchanged and the
  // next periodic pass tries again.
  ++s->rs_sent;
  s->rs_next = net_now() + kRsIntervalUnits;
  icmp6_output(p, from, to, 0);
}

void nd_dad_start(If6 &s) {
  for (ip6_addr_rec *r : {s.ll, s.global[0], s.global[1]})
    if (r && (r->flags & IP6_ADDR_TENTATIVE)) {
      r->dad_received = 0;
      r->dad_allowed = 1;
      r->created = 0;  // solicitations sent so far
    }
  // Zero in dad_next means that no detection is running, so the lowest bit is set to keep the
  // deadline from being zero. The first probes are thus due practically at once.
  s.dad_next = net_now() | 1;
  nd_wake();
}

// Duplicate detection of one interface: a solicitation per retransmission
// interval for each tentative address, dad_transmits of them; one interval
// after the last without an answer the address is usable.
void dad_step(If6 &s, uint32_t now) {
  if (!s.dad_next || static_cast<int32_t>(s.dad_next - now) > 0 || s.state != 1) return;
  bool pending = false;
  for (ip6_addr_rec *r : {s.ll, s.global[0], s.global[1]}) {
    if (!r || !(r->flags & IP6_ADDR_TENTATIVE)) continue;
    // With dad_transmits 1, the first pass sends a probe and raises `created` to 1; the pass one
    // interval later finds 1 >= 1 and makes the address usable. With 0 the address is usable on
    // the first pass.
    if (r->created >= s.dad_transmits) {
      r->flags = (r->flags & ~IP6_ADDR_TENTATIVE) | IP6_ADDR_USABLE;
      // The link-local address has just become a valid source, so the router solicitation can
      // carry it.
      if (r == s.ll) nd_send_router_solicitation(s.net);
      continue;
    }
    ++r->created;
    nd_send_solicitation(s.net, r->addr, nullptr, true);
    pending = true;
  }
  s.dad_next = pending ? (now + s.retrans) | 1 : 0;
}

// Consumes p on each path. The handlers only read it, so it is freed once, after the switch. `at`
// is the offset of the ICMPv6 header in the datagram.
int nd_input(pkt_buf *p, uint32_t at) {
  net_if *n = p->net;
  uint8_t h[40];
  pk_copy_out(p, 0, h, 40);
  const uint32_t mlen = p->total_len - at;
  static constexpr uint32_t kFixed[] = {8, 16, 24, 24, 40};
  static uint8_t m[1280];  // under lock 4, one message at a time
  // A hop limit of 255 shows that no router forwarded the message, so it comes from this link.
  // Anything else, or a message larger than the buffer, is dropped without counting an error.
  if (n == loopback_if || h[7] != 255 || mlen > sizeof m || pk_copy_out(p, static_cast<int32_t>(at), m, mlen) != static_cast<int>(mlen)) {
    pk_free(p);
    return 0;
  }
  // The fixed part by type, 133 to 137; the type must lie in that range. A neighbour solicitation,
  // 135, takes index 2 and needs 24 bytes.
  const uint32_t fixed = kFixed[m[0] - 133];
  if (mlen < fixed) {
    icmp6_count(n, icmp6InErrors);
    pk_free(p);
    return -32;
  }
  // Options must fill the rest of the message exactly, each at least 8 bytes long. option() and
  // the handlers rely on this for their steps and for reading link addresses.
  for (uint32_t o = fixed; o < mlen;) {
    if (mlen - o < 8 || m[o + 1] == 0 || o + m[o + 1] * 8u > mlen) {
      icmp6_count(n, icmp6InErrors);
      pk_free(p);
      return -32;
    }
    o += m[o + 1] * 8u;
  }
  switch (m[0]) {
    case 133:
      if (ip6_router_mode && m[1] == 0) {
        const uint8_t *slla = option(m + 8, mlen - 8, 1);
        if (!ip6_is_unspec(h + 8) && slla && has_lladdr(n)) {
          nd_entry *e = nd_entry_find(h + 8, n);
          if (!e) e = nd_entry_create(n, h + 8);
          if (e) {
            std::memcpy(e->lladdr, slla + 2, 6);
            e->ll_known = true;
            e->state = kStale;
            e->is_router = false;
          }
        }
        ra_solicited(n);
      }
      break;
    case 134: router_advert(p, h, m, mlen); break;
    case 135: neighbour_solicit(p, h, m, mlen); break;
    case 136: neighbour_advert(p, h, m, mlen); break;
    case 137: redirect(p, h, m, mlen); break;
  }
  pk_free(p);
  return 0;
}

// Takes over p, whose data must begin with the IPv6 header. Returns 1 when the packet waits for
// resolution, -20 when no entry can be made, otherwise the result of sending or 0 for local
// delivery.
int nd_resolve_send(pkt_buf *p, const uint8_t next_hop[16]) {
  net_if *n = p->net;
  const uint8_t *dst = p->data + 24;
  static const uint8_t kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (p->proto_word3 & kMarkBcast) return frame_send(p, kBcast);
  if (ip6_is_mcast(dst) || ip6_is_unspec(dst)) {
    // The multicast mapping is 33:33 followed by the last four address bytes: ff02::1 goes to
    // 33:33:00:00:00:01.
    const uint8_t mac[6] = {0x33, 0x33, dst[12], dst[13], dst[14], dst[15]};
    return frame_send(p, mac);
  }
  if (ip6_local_addr(dst, nullptr)) {
    p->type = htons16(NET_TYPE_IPV6);
    net_rx_enqueue(p);
    return 0;
  }
  uint8_t via[16];  // a copy: resolving it may recycle the destination's entry
  if (nd_entry *d = nd_entry_find(dst, n); d && d->redirected) {
    // Use keeps the redirect alive for another 80 s. For an on-link destination the stamp times
    // the neighbour state, and refreshing it on each packet would put off its ageing and probing.
    if (!ip6_eq(d->via, d->addr)) d->stamp = net_now();
    std::memcpy(via, d->via, 16);
    next_hop = via;
  }
  nd_entry *e = nd_entry_find(next_hop, n);
  if (!e) {
    e = nd_entry_create(n, next_hop);
    if (!e) {
      ip6_count(n, ip6OutDiscards);
      pk_free(p);
      return -20;
    }
    e->state = kIncomplete;
    e->probes = 0;
  }
  if (e->ll_known && e->state != kIncomplete && e->state != kNew) {
    // The packet still goes to the old link address at once. If nothing confirms the neighbour
    // within the delay, nd_timer starts probing it.
    if (e->state == kStale) {
      e->state = kDelay;
      e->stamp = net_now();
      nd_wake();
    }
    return frame_send(p, e->lladdr);
  }
  // Newer packets are preferred: with A, B, C waiting, D frees A and leaves B, C, D.
  if (e->nq == kQueued) {
    pk_free(e->queue[0]);
    std::move(e->queue + 1, e->queue + kQueued, e->queue);
    --e->nq;
    ++g_queue_drops;
    ip6_count(n, ip6OutDiscards);
  }
  e->queue[e->nq++] = p;
  // Whatever the state, an entry without a link address is being
  // resolved: only then does the answer deliver what waits.
  if (e->state != kIncomplete) {
    e->state = kIncomplete;
    e->probes = 0;
  }
  // Only the first packet triggers a solicitation. Later ones just join the queue, and nd_timer
  // does the repeats.
  if (e->probes == 0) solicit(*e);
  nd_wake();
  return 1;
}

// Units until the earliest deadline, or 0 when there is none. An overdue deadline is reported as
// 1, so that it isn't mistaken for having no work.
uint32_t nd_next_units() {
  const uint32_t now = net_now();
  uint32_t best = 0;
  auto at = [&](uint32_t deadline) {
    if (deadline == kInfinite) return;
    const int32_t d = static_cast<int32_t>(deadline - now);
    const uint32_t u = d <= 0 ? 1u : static_cast<uint32_t>(d);
    if (!best || u < best) best = u;
  };
  for (const nd_entry &e : g_nd) {
    if (!e.used) continue;
    if (e.default_router) at(e.router_expiry);
    const If6 *s = if6_of(e.net);
    switch (e.state) {
      case kNew:
      case kStale:
        if (!e.default_router) at(e.stamp + kStaleUnits);
        break;
      case kReachable: at(e.stamp + (s ? s->reachable : 0)); break;
      case kDelay: at(e.stamp + kDelayUnits); break;
      default: at(e.stamp + (s ? s->retrans : NET_STACK_TIME_PER_S)); break;
    }
  }
  for (int i = 0; i < NET_IF_SLOTS; ++i)
    if (const If6 *s = if6_at(i)) {
      if (s->dad_next) at(s->dad_next);
      if (s->rs_wanted && !s->has_router && s->rs_sent < kRsMax) at(s->rs_next);
      for (const nd_prefix &p : s->prefixes)
        if (p.used) at(p.valid_expiry);
      for (const ip6_addr_rec *r : {s->global[0], s->global[1]})
        if (r && (r->flags & IP6_ADDR_AUTOCONF)) at(r->valid_expiry);
    }
  // This one is an interval, not a deadline, so the clock is added before it is compared with the
  // others.
  if (const uint32_t ra = ra_next_units()) at(now + ra);
  return best;
}

void nd_timer() {
  const uint32_t now = net_now();
  for (nd_entry &e : g_nd) {
    if (!e.used) continue;
    if (e.default_router && expired(e.router_expiry, now)) {
      router_gone(e);
      e.is_router = false;
    }
    const int32_t age = static_cast<int32_t>(now - e.stamp);
    const If6 *s = if6_of(e.net);
    const uint32_t retrans = s ? s->retrans : NET_STACK_TIME_PER_S;
    switch (e.state) {
      case kNew:
      case kStale:
        // An entry with packets waiting, or one serving as default router, is kept beyond its age.
        if (age >= static_cast<int32_t>(kStaleUnits) && !e.default_router && !e.nq) entry_free(e);
        break;
      case kReachable:
        if (s && age >= static_cast<int32_t>(s->reachable)) e.state = kStale;
        break;
      case kDelay:
        if (age >= static_cast<int32_t>(kDelayUnits)) {
          e.state = kProbe;
          e.probes = 0;
          solicit(e);
        }
        break;
      case kIncomplete:
      case kProbe:
        if (age >= static_cast<int32_t>(retrans)) {
          // The first solicitation leaves probes at 1 and two repeats bring it to 3. One interval
          // after the third the neighbour is given up, so with a retransmission interval of 1 s
          // that is about 3 s after the start.
          if (e.probes >= kMaxProbes) {
            if (e.default_router) router_gone(e);
            // Both steps need the entry's address and interface, so they come before entry_free
            // clears them. Packets still queued are freed there too.
            forget_hop(e);
            entry_free(e);
          } else {
            solicit(e);
          }
        }
        break;
    }
  }
  for (int i = 0; i < NET_IF_SLOTS; ++i) {
    If6 *s = if6_at(i);
    if (!s) continue;
    bool dropped = false;
    for (nd_prefix &p : s->prefixes)
      if (p.used && expired(p.valid_expiry, now)) {
        dropped |= ip6_addr_drop_prefix(*s, p.prefix, p.len);
        p = nd_prefix{};
      }
    for (auto &g : s->global)
      if (g && (g->flags & IP6_ADDR_AUTOCONF) && expired(g->valid_expiry, now)) {
        uint8_t pf[16];
        // The address is copied so that the call doesn't read from the record it may remove. The
        // length of 128 restricts the match to this one address.
        std::memcpy(pf, g->addr, 16);
        dropped |= ip6_addr_drop_prefix(*s, pf, 128);
      }
    (void)dropped;
    dad_step(*s, now);
    if (s->rs_wanted && !s->has_router && s->rs_sent < kRsMax && static_cast<int32_t>(now - s->rs_next) >= 0)
      nd_send_router_solicitation(s->net);
    if (static_cast<int32_t>(now - s->reachable_at) >= static_cast<int32_t>(kReachRecalcUnits) &&
        s->net != loopback_if) {
      s->reachable = ip6_reachable_time(30000);
      s->reachable_at = now;
    }
  }
  ra_timer();
}

}  // namespace net
