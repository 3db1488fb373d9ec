// IPv4 output: header building, route selection over the interface list
// and the 16-entry routing table, loopback, fragmentation and the link
// send (point-to-point links directly, Ethernet through ARP).
//
// Called with lock 4 held (the main task, the ping task); every path
// consumes the packet.
#include <algorithm>

#include "ipstack_internal.h"
#include "zelt_boot.h"

namespace net {
namespace {

// Picks an interface and next hop for each outgoing IPv4 packet, then passes it to the receive
// queue, the link or the fragmenter. ipv4_send builds a header and ipv4_send_header finishes one
// already built; both end in ipv4_route_and_send, which uses route_select for unicast and
// ipv4_link_send for delivery. Routes sit in g_routes, and g_cache points at the slot last chosen,
// so code that clears slots must drop g_cache too. ip_startup has to run before unicast lookups,
// since route_select finds nothing without the table.
struct ipv4_route_entry {
  uint32_t dest = 0;
  int if_index = 0;
  int32_t metric1 = 0;
  uint32_t next_hop = 0;  // 0: free
  uint32_t type = 0;
  uint32_t proto = 0;
  // Holds the net_now() time of the last use or update, not an elapsed time.
  uint32_t age = 0;
  uint32_t mask = 0;
  net_if *net = nullptr;
};

constexpr int kRoutes = 16;
ipv4_route_entry *g_routes;
ipv4_route_entry *g_cache;
uint16_t g_ip_id = 1;
bool g_started = false;
// The routes live in the boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_routes = g_cache = nullptr;
  g_ip_id = 1;
  g_started = false;
});

// Ranks routes for eviction when the table is full; only the order of the values matters. Routes
// learned by route_select use proto 1 (0xF0), so they can displace proto 4 (0xCA) but not proto 2
// (0xFF). An unlisted proto ranks 0 and goes first.
uint32_t proto_priority(uint32_t proto) {
  switch (proto) {
    case 1: case 3: return 0xF0;
    case 2: case 13: return 0xFF;
    case 4: return 0xCA;
    case 5: return 0xA0;
    case 6: case 7: return 0x80;
    case 8: return 0xB0;
    case 12: return 0x01;
    default: return 0;
  }
}

// The netmask must be non-zero because a zero mask would make the subnet test in route_select
// match every destination.
bool usable(const net_if *n) { return n && n->mib.ifOperStatus != 2 && n->ip_addr && n->netmask; }

// Longest prefix wins: a matching mask with 24 bits set beats one with 16. Counting bits gives the
// prefix length whatever the byte order of the mask.
ipv4_route_entry *ipv4_route_find(uint32_t dst) {
  if (!g_routes) return nullptr;
  ipv4_route_entry *best = nullptr;
  for (int i = 0; i < kRoutes; ++i) {
    ipv4_route_entry &r = g_routes[i];
    if (!r.next_hop || !r.net || r.net->mib.ifOperStatus == 2) continue;
    if ((dst & r.mask) != (r.dest & r.mask)) continue;
    if (!best || __builtin_popcount(r.mask) > __builtin_popcount(best->mask)) best = &r;
    // No mask can be longer than a full host match, so the search ends here.
    if (r.mask == 0xFFFFFFFFu) break;
  }
  if (best) best->age = net_now();
  return best;
}

ipv4_route_entry *route_add(uint32_t dest, uint32_t mask, uint32_t next_hop, net_if *n, uint32_t proto) {
  if (!g_routes || !n || !dest || !mask) {
    NET_DBG("ipv4_route_add: bad route %x/%x", dest, mask);
    return nullptr;
  }
  ipv4_route_entry *victim = nullptr;
  // An existing route is matched by dest alone, so adding the same dest with another mask
  // overwrites it instead of taking a second slot.
  for (int i = 0; i < kRoutes; ++i)
    if (g_routes[i].next_hop && g_routes[i].dest == dest) victim = &g_routes[i];
  if (!victim) {
    for (int i = 0; i < kRoutes && !victim; ++i)
      if (!g_routes[i].next_hop) victim = &g_routes[i];
  }
  if (!victim) {
    const uint32_t mine = proto_priority(proto);
    for (int i = 0; i < kRoutes; ++i) {
      ipv4_route_entry &r = g_routes[i];
      const uint32_t pr = proto_priority(r.proto);
      // A route that ranks above the new one is not evicted. If all 16 do, victim stays null and
      // the add fails.
      if (pr > mine) continue;
      if (!victim || pr < proto_priority(victim->proto) ||
          (pr == proto_priority(victim->proto) && static_cast<int32_t>(r.age - victim->age) > 0))
        victim = &r;
    }
  }
  if (!victim) return nullptr;
  const int slot = net_if_slot(n);
  victim->dest = dest;
  victim->mask = mask;
  victim->next_hop = next_hop;
  victim->net = n;
  victim->if_index = if_index_of(n);
  victim->metric1 = slot >= 0 ? static_cast<int32_t>(ip_mib[slot][ipDefaultTTL]) : 64;
  victim->proto = proto;
  victim->type = (dest & n->netmask) == (next_hop & n->netmask) ? 3 : 4;
  victim->age = net_now();
  return victim;
}

// Tries in turn the cached route, the table, a directly attached subnet, the interface owning the
// source address, and last any interface with a gateway. The order matters, as the later steps are
// broader guesses. It may change the table, so even a plain lookup needs the lock.
net_if *route_select(uint32_t dst, const uint32_t *src, uint32_t *next_hop) {
  if (!dst || !g_routes) return nullptr;
  // The dest comparison keeps a reused slot from giving a stale answer. A network route left in
  // g_cache misses here unless dst equals its dest field, and the table is then searched again.
  if (g_cache && g_cache->next_hop && g_cache->dest == dst) {
    g_cache->age = net_now();
    *next_hop = g_cache->next_hop;
    return g_cache->net;
  }
  if (ipv4_route_entry *r = ipv4_route_find(dst)) {
    g_cache = r;
    *next_hop = r->next_hop;
    return r->net;
  }
  for (auto *n = static_cast<net_if *>(if_list.head); n; n = n->q_next) {
    if (!usable(n)) continue;
    if ((dst & n->netmask) == (n->ip_addr & n->netmask)) {
      // Stores a host route so that the next packet to dst hits the cache. A full table only loses
      // this shortcut: the interface is still returned.
      if (ipv4_route_entry *r = route_add(dst, 0xFFFFFFFFu, dst, n, 1)) g_cache = r;
      *next_hop = dst;
      return n;
    }
  }
  if (src) {
    for (auto *n = static_cast<net_if *>(if_list.head); n; n = n->q_next)
      if (n->ip_addr && n->ip_addr == *src && n->mib.ifOperStatus != 2) {
        *next_hop = n->gateway ? n->gateway : dst;
        return n;
      }
  }
  for (auto *n = static_cast<net_if *>(if_list.head); n; n = n->q_next)
    if (n->gateway && n->mib.ifOperStatus != 2) {
      *next_hop = n->gateway;
      return n;
    }
  // No interface can reach it: sending to the first interface would only
  // hand the packet to a link that has no address; report no route.
  return nullptr;
}

// Consumes p on every path. The caller's packet is only read; each piece is a new buffer with its
// own copy of the header, lengths, flags and checksum.
int ipv4_fragment(pkt_buf *p, uint32_t next_hop) {
  net_if *n = p->net;
  const int slot = net_if_slot(n);
  // 60 bytes is the longest IPv4 header: the length nibble is at most 15, counted in 4-byte words.
  uint8_t hdr[60];
  const uint32_t hlen = (p->data[0] & 0x0F) * 4u;
  if (pk_copy_out(p, 0, hdr, hlen) != static_cast<int>(hlen)) {
    pk_free(p);
    ip_count(slot, ipFragFails);
    return -37;
  }
  // The don't-fragment bit is set: the sender is told by ICMP, the failure is counted, and 0 is
  // returned although nothing was sent.
  if (rd16(hdr + 6) & 0x4000) {
    icmp_send_unreach(4, p, n);
    ip_count(slot, ipFragFails);
    pk_free(p);
    return 0;
  }
  const uint32_t total = rd16(hdr + 2);
  if (n->hdr_len + total <= n->mtu) {
    pk_free(p);
    return -11;
  }
  // The header must not claim more bytes than the packet holds, or the copies below would run out
  // of data.
  if (p->total_len < total) {
    ip_count(slot, ipFragFails);
    pk_free(p);
    return -10;
  }
  const uint32_t payload = total - hlen;
  // Offsets travel in units of 8 bytes, so each piece but the last must be a multiple of 8. With
  // mtu 1500, hdr_len 14 and a 20-byte header, 1466 rounds down to 1464; a payload of 3000 becomes
  // 1464, 1464 and 72, with offset fields 0, 183 and 366.
  const uint32_t per = ((n->mtu - n->hdr_len - hlen) / 8) * 8;
  const uint16_t orig = rd16(hdr + 6);
  // The packet may itself be a fragment. Its own offset is added to each piece, and its
  // more-fragments bit is kept even on the last piece, since the datagram goes on after it.
  const uint32_t base_off = (orig & 0x1FFF) * 8u;
  const bool orig_mf = (orig & 0x2000) != 0;
  int rc = 0;
  for (uint32_t off = 0; off < payload; off += per) {
    const uint32_t len = std::min(per, payload - off);
    const bool last = off + len >= payload;
    pkt_buf *f = pk_alloc(max_hdr_len + 12 + hlen + len, 1);
    if (!f) {
      rc = -21;
      break;
    }
    // Leaves space in front for the link header.
    f->data = f->buffer + max_hdr_len + 12;
    std::memcpy(f->data, hdr, hlen);
    if (pk_copy_out(p, static_cast<int32_t>(hlen + off), f->data + hlen, len) != static_cast<int>(len)) {
      pk_free(f);
      rc = -36;
      break;
    }
    f->len = f->total_len = hlen + len;
    f->net = n;
    f->type = p->type;
    wr16(f->data + 2, static_cast<uint16_t>(hlen + len));
    wr16(f->data + 6, static_cast<uint16_t>((orig & 0x4000) | ((!last || orig_mf) ? 0x2000 : 0) |
                                            ((base_off + off) / 8)));
    // The checksum field must be zero while the sum is taken, and the length and flag fields must
    // already be final.
    wr16(f->data + 10, 0);
    wr16(f->data + 10, static_cast<uint16_t>(~ip_header_sum(f->data, hlen)));
    ip_count(slot, ipFragCreates);
    // f belongs to ipv4_link_send from here, so a failure needs no pk_free(f). Pieces already sent
    // are not recalled.
    const int s = ipv4_link_send(f, next_hop);
    if (s < 0) {
      rc = s;
      break;
    }
  }
  pk_free(p);
  if (rc < 0) {
    ip_count(slot, ipFragFails);
    return rc;
  }
  ip_count(slot, ipFragOKs);
  return 0;
}

}  // namespace

// Takes the length in bytes and sums 16-bit words, so 20 becomes 10. The result is not
// complemented; the senders apply ~ themselves.
uint16_t ip_header_sum(const uint8_t *hdr, uint32_t hlen) { return ip_sum16(hdr, hlen / 2); }

// Empties the table but keeps its memory, so routes can be added again without ip_startup.
void ip_routes_reset() {
  if (!g_routes) return;
  for (int i = 0; i < kRoutes; ++i) g_routes[i] = ipv4_route_entry{};
  g_cache = nullptr;
}

int ip_startup() {
  if (g_started) return 1;
  for (int s = 0; s < NET_IF_SLOTS; ++s) ip_mib_reset(s);
  g_routes = static_cast<ipv4_route_entry *>(NP_ALLOC(sizeof(ipv4_route_entry) * kRoutes));
  if (!g_routes) return -20;
  // The allocator returns raw memory, so each entry is constructed in place; next_hop 0 marks it
  // free.
  for (int i = 0; i < kRoutes; ++i) new (&g_routes[i]) ipv4_route_entry{};
  g_started = true;
  return net_proto_register(htons16(NET_TYPE_IPV4)) == 0 ? 0 : -20;
}

net_if *ipv4_route_lookup(uint32_t dst, uint32_t *next_hop) { return route_select(dst, nullptr, next_hop); }
net_if *ipv4_route_for_packet(uint32_t dst, uint32_t src, uint32_t *next_hop) {
  return route_select(dst, &src, next_hop);
}
// Gives the local address that traffic to dst would leave from, or 0 without a route.
uint32_t ipv4_route_if_addr(uint32_t dst) {
  uint32_t nh;
  net_if *n = ipv4_route_lookup(dst, &nh);
  return n ? n->ip_addr : 0;
}

int ipv4_link_send(pkt_buf *p, uint32_t next_hop) {
  net_if *n = p->net;
  const int slot = net_if_slot(n);
  NET_DBG("ipv4_link_send id %x len %u", rd16(p->data + 4), p->total_len);
  if (!n || n->mib.ifAdminStatus == 2) {
    ip_count(slot, ipOutNoRoutes);
    pk_free(p);
    return -33;
  }
  // This interface cannot take a chained packet, so it is gathered into one buffer.
  if (!(n->flags & NET_IF_F_CHAIN_OK)) {
    // A received packet has no room in front; the copy that makes some
    // may find no buffer, and then the packet itself is released here.
    pkt_buf *g = pk_gather(p, 12);
    pkt_buf *q = g ? pk_ensure_headroom(g, 12) : nullptr;
    if (!q) {
      ip_count(slot, ipOutDiscards);
      pk_free(g ? g : p);
      return -21;
    }
    p = q;
  }
  const uint32_t t = n->mib.ifType;
  // These link types bypass ARP.
  if (t == 23 || t == 28 || t == NET_IFTYPE_DATA_LINK) {
    ++n->mib.ifOutUcastPkts;
    n->mib.ifOutOctets += p->total_len;
    // pkt_send takes the packet over, while after raw_send it is still ours and is freed below.
    if (n->pkt_send) return n->pkt_send(p) < 0 ? -1 : 0;
    if (n->raw_send) n->raw_send(n, p->data, p->len);
    pk_free(p);
    return 0;
  }
  // An interface without an address may send only to the broadcast next hop.
  if (!n->ip_addr && next_hop != 0xFFFFFFFFu) {
    pk_free(p);
    return -30;
  }
  return arp_send(p, next_hop);
}

int ipv4_route_and_send(pkt_buf *p) {
  uint8_t *h = p->data;
  const uint32_t dst = rd32n(h + 16), src = rd32n(h + 12);
  // Multicast and broadcast keep dst as the next hop; only the unicast lookup replaces it.
  uint32_t next_hop = dst;
  net_if *n = nullptr;
  if (net_ip4_is_multicast(dst)) {
    for (int i = 0; i < NET_IF_SLOTS && !n; ++i)
      if (slots[i] && (slots[i]->flags & NET_IF_F_MCAST) && slots[i]->mib.ifOperStatus == 1) n = slots[i];
    if (!n) {
      ip_count(get_index_from_pkt(p), ipOutNoRoutes);
      pk_free(p);
      return -33;
    }
  } else if (dst == 0xFFFFFFFFu) {
    n = p->net ? p->net : slots[0];
  } else {
    n = ipv4_route_for_packet(dst, src, &next_hop);
    if (!n) {
      ip_count(get_index_from_pkt(p), ipOutNoRoutes);
      NET_DBG("IP:No ipv4_route_entry Found dropping the packet dest %u.%u.%u.%u", h[16], h[17], h[18], h[19]);
      pk_free(p);
      return -33;
    }
  }
  p->net = n;
  const int slot = net_if_slot(n);
  ip_count(slot, ipOutRequests);
  // Loopback: to our own address, or on the loopback interface itself.
  if (n == loopback_if || (dst == n->ip_addr && (reinterpret_cast<const uint8_t *>(&dst)[0]) == 127) ||
      (dst == n->ip_addr && n->ip_addr)) {
    pkt_buf *g = pk_gather(p, max_hdr_len);
    if (!g) {
      pk_free(p);
      return -21;
    }
    p = g;
    p->type = htons16(NET_TYPE_IPV4);
    rx_queue_put(p);
    return 0;
  }
  // The link header counts against mtu, as in ipv4_fragment.
  if (n->hdr_len + p->total_len <= n->mtu) return ipv4_link_send(p, next_hop);
  return ipv4_fragment(p, next_hop);
}

int ipv4_send(uint8_t protocol, pkt_buf *p, uint32_t src, uint32_t dst, uint8_t ttl, net_if *out) {
  if (!p) return -21;
  constexpr uint32_t kHdr = 20;
  if (p->data - p->buffer < static_cast<ptrdiff_t>(kHdr)) {
    // A buffer of its own for the header, with room for the link header.
    pkt_buf *f = pk_prepend(p, max_hdr_len + 12 + kHdr);
    if (!f) return -21;
    // data starts at the end of the new buffer's space, so stepping back 20 bytes below leaves
    // max_hdr_len + 12 free in front.
    f->data = f->buffer + max_hdr_len + 12 + kHdr;
    p = f;
  }
  p->data -= kHdr;
  p->len += kHdr;
  p->total_len += kHdr;
  uint8_t *h = p->data;
  // Version 4 and a length of 5 words, that is 20 bytes without options.
  h[0] = 0x45;
  h[1] = 0;
  wr16(h + 2, static_cast<uint16_t>(p->total_len));
  wr16(h + 4, g_ip_id++);
  wr16(h + 6, 0);
  h[8] = ttl ? ttl : 64;
  h[9] = protocol;
  wr16(h + 10, 0);
  // The source must be settled before the checksum, which covers it. Passing 0 as the packet's
  // source matches no interface address, so that step of route_select is skipped.
  if (!src) {
    uint32_t nh;
    net_if *n = out ? out : ipv4_route_for_packet(dst, 0, &nh);
    src = n ? n->ip_addr : 0;
  }
  wr32n(h + 12, src);
  wr32n(h + 16, dst);
  wr16(h + 10, static_cast<uint16_t>(~ip_header_sum(h, 20)));
  // This choice survives only for a broadcast to 0xFFFFFFFF; for other destinations
  // ipv4_route_and_send sets p->net from its own selection.
  if (out) p->net = out;
  return ipv4_route_and_send(p);
}

// For a header the caller has built: the total length must already be right, an id is filled in
// only if it is 0, and the checksum is always redone.
int ipv4_send_header(pkt_buf *p) {
  uint8_t *h = p->data;
  const uint32_t hlen = (h[0] & 0x0F) * 4u;
  if (rd16(h + 4) == 0) wr16(h + 4, g_ip_id++);
  wr16(h + 10, 0);
  wr16(h + 10, static_cast<uint16_t>(~ip_header_sum(h, hlen)));
  return ipv4_route_and_send(p);
}

}  // namespace net

using namespace net;

extern "C" {

int ipv4_route_info_get(int index, ipv4_route_info *out) {
  if (!g_routes || index < 0 || index >= kRoutes || !out || !g_routes[index].next_hop) return -1;
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  const ipv4_route_entry &r = g_routes[index];
  std::memset(out, 0, sizeof *out);
  out->dest = r.dest;
  out->mask = r.mask;
  out->next_hop = r.next_hop;
  out->if_index = static_cast<uint32_t>(r.if_index);
  out->type = r.type;
  out->proto = r.proto;
  out->age = r.age;
  if (r.net) std::memcpy(out->if_name, r.net->name, sizeof out->if_name);
  net_res_unlock(NET_RES_NET);
  return 0;
}

int ipv4_route_add(uint32_t dest, uint32_t mask, uint32_t next_hop, int if_index, int proto) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  const int rc = route_add(dest, mask, next_hop, if_by_index(if_index), static_cast<uint32_t>(proto))
                     ? 0
                     : -1;
  net_res_unlock(NET_RES_NET);
  return rc;
}

// Returns how many routes were removed. Both sides are masked with the caller's mask, so mask 0
// matches every route; if_index -1 means any interface, and an unknown index removes nothing.
int ipv4_route_delete(uint32_t dest, uint32_t mask, int if_index) {
  if (!g_routes) return 0;
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  net_if *n = if_index == -1 ? nullptr : if_by_index(if_index);
  int count = 0;
  if (if_index == -1 || n) {
    for (int i = 0; i < kRoutes; ++i) {
      ipv4_route_entry &r = g_routes[i];
      if (!r.next_hop || (n && r.net != n) || (r.dest & mask) != (dest & mask)) continue;
      // The slot is about to be cleared, so the cache must not keep pointing at it.
      if (g_cache == &r) g_cache = nullptr;
      r = ipv4_route_entry{};
      ++count;
    }
  }
  net_res_unlock(NET_RES_NET);
  return count;
}

}  // extern "C"
