// Interface configuration and statistics calls (net_if_api.h): reads and
// writes of an interface's IPv4 configuration, IPv4 routes, the IPv6
// addresses, interface numbers and the per-slot counter blocks. The
// interface table and the counters are read and changed under lock 4.
//
// Decisions:
//  - The TCP block here has no table word (its words are the MIB-II group
//    with input errors and resets sent from word 12): a reset keeps the
//    first four words and clears every counter after them.
//  - The IPv6 prefix lengths are 64 for each address the interface has (the
//    link-local and the stateless or configured globals are all /64), 0 for
//    an address it lacks and for the router.
#include "net_if_api.h"

#include <cstring>

#include "ip6.h"
#include "ip6_internal.h"
#include "ipstack_internal.h"
#include "net_mbuf.h"
#include "net_udp.h"
#include "plix.h"

namespace net {
namespace {

constexpr int kIpv4Routes = 16;  // the entries ipv4_route_info_get reads

bool valid_host(uint32_t a_net) {
  const uint8_t first = reinterpret_cast<const uint8_t *>(&a_net)[0];
  return a_net != 0 && a_net != 0xFFFFFFFFu && first != 127 && first < 224;
}

net_if *find_named(const char *name) { return name ? net_if_find(name) : nullptr; }

struct Lock {
  Lock() { net_res_lock(NET_RES_NET, NET_WAIT_FOREVER); }
  ~Lock() { net_res_unlock(NET_RES_NET); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
};

void wr32le(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool is_zero16(const uint8_t *a) {
  for (int i = 0; i < 16; ++i)
    if (a[i]) return false;
  return true;
}

// The counter block of a kind in one slot, with its size in words.
uint32_t *block_of(int kind, int slot, uint32_t *words) {
  switch (kind) {
    case 1: *words = IP_MIB_WORDS; return ip_mib[slot];
    case 2: *words = IP6_MIB_WORDS; return slots[slot] ? slots[slot]->ip6_mib : nullptr;
    case 3: *words = TCP_MIB_WORDS; return tcp_mib[slot];
    case 4: *words = UDP_MIB_WORDS; return udp_mib[slot];
    case 5: *words = ICMP_MIB_WORDS; return icmp_mib[slot];
    case 6: *words = ICMP6_MIB_WORDS; return icmp6_mib[slot];
    default: return nullptr;
  }
}

void reset_block(int kind, uint32_t *b, uint32_t words) {
  if (kind == 1) {
    const uint32_t fwd = b[ipForwarding], ttl = b[ipDefaultTTL], reasm = b[ipReasmTimeout];
    std::memset(b, 0, words * 4);
    b[ipForwarding] = fwd;
    b[ipDefaultTTL] = ttl;
    b[ipReasmTimeout] = reasm;
  } else if (kind == 3) {
    std::memset(b + tcpActiveOpens, 0, (words - tcpActiveOpens) * 4);
  } else {
    std::memset(b, 0, words * 4);
  }
}

}  // namespace
}  // namespace net

using namespace net;

extern "C" {

int plix_Net_IPv4_Config(const char *name, int command, uint32_t *address, uint32_t *mask, uint32_t *gateway) {
  Lock lock;
  net_if *n = find_named(name);
  if (!n || (command != 0 && command != 1)) return 1;
  if (command == 0) {
    if (address && n->ip_addr) *address = n->ip_addr;
    if (mask && n->netmask) *mask = n->netmask;
    if (gateway && n->gateway) *gateway = n->gateway;
    return 0;
  }
  if (!address || !mask) return NET_ERR_INVALID_ADDR;
  const uint32_t gw = gateway ? *gateway : 0;
  if (!valid_host(*address) || *address == gw || (gw && !valid_host(gw))) return NET_ERR_INVALID_ADDR;
  if (n->ip_addr) n->ip_addr = *address;
  if (n->netmask) n->netmask = *mask;
  if (n->gateway && gw) n->gateway = gw;
  if_addresses_changed(n);
  return 0;
}

int plix_Net_IPv4_Route(const char *name, int command, const uint32_t *dest, const uint32_t *mask,
                        const uint32_t *gateway, uint8_t *list, uint32_t list_len) {
  if (command < 0 || command > 2 || !name || !dest || !mask || !gateway || !list) return 1;
  int index;
  if (net_if_number(name, &index) != 0) return 1;
  if (command == 0) return ipv4_route_add(*dest, *mask, *gateway, index, 2) == 0 ? 0 : 1;
  if (command == 1) return ipv4_route_delete(*dest, *mask, index) > 0 ? 0 : 1;
  if (list_len < 4) return 1;
  uint32_t count = 0;
  ipv4_route_info r;
  for (int i = 0; i < kIpv4Routes; ++i) {
    if (ipv4_route_info_get(i, &r) != 0 || !r.if_name[0] || !r.dest) continue;
    const uint32_t at = 4 + NET_ROUTE_RECORD_BYTES * count;
    if (at + NET_ROUTE_RECORD_BYTES > list_len) break;
    std::memset(list + at, 0, NET_ROUTE_RECORD_BYTES);
    std::memcpy(list + at + 4, &r.dest, 4);
    std::memcpy(list + at + 8, &r.mask, 4);
    std::memcpy(list + at + 12, &r.next_hop, 4);
    std::memcpy(list + at + 24, r.if_name, 20);
    ++count;
  }
  wr32le(list, count);
  return 0;
}

int plix_Net_IPv6_Config(const char *name, uint8_t global1[16], uint8_t link_local[16], uint8_t router[16],
                         uint8_t global2[16], uint32_t prefix_len[4]) {
  int slot;
  {
    Lock lock;
    net_if *n = find_named(name);
    if (!n || !(n->flags & NET_IF_F_IPV6)) return 1;
    slot = net_if_slot(n);
  }
  ip6_if_info info;
  if (slot < 0 || ip6_if_info_get(slot, &info) != 0) return 1;
  uint8_t *outs[4] = {global1, link_local, router, global2};
  const uint8_t *ins[4] = {info.global[0], info.link_local, info.router, info.global[1]};
  for (int i = 0; i < 4; ++i) {
    const bool has = !is_zero16(ins[i]);
    if (outs[i] && has) std::memcpy(outs[i], ins[i], 16);
    if (prefix_len) prefix_len[i] = has && i != 2 ? 64 : 0;
  }
  return 0;
}

int net_if_number(const char *name, int *number) {
  Lock lock;
  net_if *n = find_named(name);
  if (!n) return -2;
  if (number) *number = if_index_of(n);
  return 0;
}

int net_if_stats(const char *name, int kind, int reset, void *out, uint32_t out_len) {
  Lock lock;
  net_if *n = find_named(name);
  const int slot = n ? net_if_slot(n) : -1;
  if (slot < 0 || slot >= NET_IF_SLOTS || !out) return -1;
  uint32_t words = 0;
  uint32_t *b = block_of(kind, slot, &words);
  if (!b || out_len < words * 4) return -1;
  if (reset) reset_block(kind, b, words);
  std::memcpy(out, b, words * 4);
  return static_cast<int>(words * 4);
}

}  // extern "C"
