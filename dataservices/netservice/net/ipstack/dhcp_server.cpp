// The LAN's DHCP server: the listener's upcall (DISCOVER, REQUEST,
// RELEASE), the lease table, the reply builder, and the REQUEST decision
// with the host-name recording for the DNS proxy.
//
// Ownership: the configuration and the ten leases are this file's, under
// lock 4 (messages arrive inside UDP input, which holds it; configuration
// takes it). Local host names go to the DNS proxy's table (lock 8, taken
// after 4) and leave it with their lease.
#include <cstring>

#include "dhcp_server.h"
#include "dns_internal.h"
#include "dns_proxy.h"
#include "ipstack_internal.h"
#include "net_udp.h"

namespace net {
namespace {

constexpr uint16_t kServerPort = 67, kClientPort = 68;
constexpr uint32_t kFixedBytes = 240;  // BOOTP fields and the magic cookie
constexpr uint32_t kMinReplyBytes = 300;
constexpr uint32_t kMaxMessage = 1500;
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
// dhcps_start registers this value with the listener and _dhs_upcall refuses a call that carries
// another, so both must go on using the same constant.
constexpr intptr_t kUpcallArg = -474;
enum : uint8_t { kDiscover = 1, kOffer = 2, kRequest = 3, kAck = 5, kNak = 6, kRelease = 7 };
// These index g_srv.stats, which dhcps_stats_get copies out unchanged; inserting a value in the
// middle moves the words that callers read.
enum Stat { sDiscover, sOffer, sRequest, sAck, sNak, sRelease, sDropped };

// A slot is in use while state is 1. lease_add takes the first slot with state 0 and overwrites
// its fields.
struct Lease {
  uint32_t addr;  // host order
  uint8_t chaddr[16];
  uint32_t state;
  uint64_t expiry;  // stack time
};

// Addresses are kept in host order so that the range can be compared and counted. status starts at
// -1, and the upcall drops messages until dhcps_range finds the LAN interface and sets it to 0.
struct Server {
  uint32_t first, last, server, mask, bcast, lease_s, cursor;
  int32_t status;
  Lease leases[DHCPS_LEASES];
  uint8_t enabled;
  udp_conn *listener;
  uint32_t stats[DHCPS_STAT_WORDS];
} g_srv = {0, 0, 0, 0, 0, 0, 0, -1, {}, 0, nullptr, {}};

// Lock 4 for a scope. It has to allow nesting: dhcps_start and dhcps_config hold it while they
// call dhcps_range, which takes it again. Copying is deleted because a copy would unlock twice.
struct Lock4 {
  Lock4() { net_res_lock(NET_RES_NET, NET_WAIT_FOREVER); }
  ~Lock4() { net_res_unlock(NET_RES_NET); }
  Lock4(const Lock4 &) = delete;
  Lock4 &operator=(const Lock4 &) = delete;
};

// The top byte is widened to unsigned first; shifted left by 24 as an int, a byte of 128 or more
// would reach the sign bit.
uint32_t rd32h(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void wr32h(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A first address of 0 stands for no range, so nothing is in range until one is set.
bool in_range(uint32_t a) { return a >= g_srv.first && a <= g_srv.last && g_srv.first; }
// A lease whose expiry equals now has run out, the same boundary expire_locked uses.
bool live(const Lease &l, uint64_t now) { return l.state == 1 && l.expiry > now; }

// The host name is removed before the slot is zeroed, as the address that identifies it is wiped
// with the rest.
void free_lease(Lease &l) {
  if (l.addr) local_name_remove_addr(ntohl32(l.addr));
  std::memset(&l, 0, sizeof l);
}

void expire_locked() {
  const uint64_t now = net_time_ms();
  for (Lease &l : g_srv.leases)
    if (l.state == 1 && l.expiry <= now) free_lease(l);
}

// Looks at state and not at expiry, so expired leases must be swept first, as _dhs_upcall does. A
// lease that a range change left outside the range is released here, and its client is then
// treated as unknown.
int lease_find(const uint8_t *chaddr, uint32_t *address) {
  for (Lease &l : g_srv.leases) {
    if (l.state != 1 || std::memcmp(l.chaddr, chaddr, 16) != 0) continue;
    if (in_range(l.addr)) {
      *address = l.addr;
      return 0;
    }
    free_lease(l);
    return -1;
  }
  return -1;
}

Lease *lease_of(const uint8_t *chaddr) {
  for (Lease &l : g_srv.leases)
    if (l.state == 1 && std::memcmp(l.chaddr, chaddr, 16) == 0) return &l;
  return nullptr;
}

// Does not look for duplicates or check the range; offer has done both through lease_find and
// dhcps_lease_next. Returns -1 when no slot is free.
int lease_add(const uint8_t *chaddr, uint32_t address) {
  for (Lease &l : g_srv.leases)
    if (l.state == 0) {
      l.addr = address;
      std::memcpy(l.chaddr, chaddr, 16);
      l.state = 1;
      l.expiry = net_time_ms() + uint64_t(g_srv.lease_s) * NET_STACK_TIME_PER_S;
      return 0;
    }
  return -1;
}

// Scans the range once, starting at the cursor and wrapping. With 41 addresses and the cursor at
// 40, it tries offset 40, then 0, 1 and so on. The modulo also brings back a cursor left beyond a
// range that has shrunk.
int dhcps_lease_next(uint32_t *address) {
  const uint32_t size = g_srv.last - g_srv.first + 1;
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t off = (g_srv.cursor + i) % size;
    const uint32_t a = g_srv.first + off;
    bool held = false;
    for (const Lease &l : g_srv.leases) held = held || (l.state == 1 && l.addr == a);
    if (!held) {
      g_srv.cursor = off;
      *address = a;
      return 0;
    }
  }
  return -1;
}

// Builds and sends a reply of `type` for the request `q` (its fixed part)
// to dst (network order) on the ecm interface.
int send_reply(const uint8_t *q, uint8_t type, uint32_t yiaddr, uint32_t dst_net) {
  // Outside the domain, the longest option list takes 3 + 6 * 6 + 2 + 1 = 42 bytes, so the 64
  // spare bytes hold it beside a domain of up to 255.
  uint8_t m[kFixedBytes + 64 + 255];
  std::memset(m, 0, sizeof m);
  m[0] = 2;
  m[1] = 1;
  m[2] = 6;
  std::memcpy(m + 4, q + 4, 4);    // xid
  std::memcpy(m + 10, q + 10, 2);  // flags
  std::memcpy(m + 28, q + 28, 16); // chaddr
  std::memcpy(m + 236, kCookie, 4);
  uint8_t *o = m + kFixedBytes;
  auto opt_addr = [&](uint8_t code, uint32_t host) {
    *o++ = code;
    *o++ = 4;
    wr32h(o, host);
    o += 4;
  };
  *o++ = 53;
  *o++ = 1;
  *o++ = type;
  // A refusal names the server and carries no address or lease settings; yiaddr is ignored for it.
  if (type == kNak) {
    opt_addr(54, g_srv.server);
  } else {
    wr32h(m + 16, yiaddr);
    wr32h(m + 20, g_srv.server);
    opt_addr(1, g_srv.mask);
    opt_addr(54, g_srv.server);
    opt_addr(28, g_srv.bcast);
    opt_addr(3, g_srv.server);
    opt_addr(51, g_srv.lease_s);
    opt_addr(6, g_srv.server);
    char domain[DNS_NAME_BYTES];
    dns_proxy_local_domain_get(domain);
    const size_t n = std::strlen(domain);
    if (n > 0) {
      *o++ = 15;
      *o++ = static_cast<uint8_t>(n);
      std::memcpy(o, domain, n);
      o += n;
    }
  }
  *o++ = 255;
  uint32_t len = static_cast<uint32_t>(o - m);
  // Without a domain an ACK ends at 240 + 3 + 36 + 1 = 280 bytes and is padded to 300. The padding
  // is zero because the whole buffer was cleared.
  if (len < kMinReplyBytes) len = kMinReplyBytes;
  pkt_buf *p = pk_chain_alloc(len, max_hdr_len + 12 + 48);
  if (!p) return 0;
  if (pk_copy_in(p, 0, m, len) != static_cast<int>(len)) {
    pk_free(p);
    return 0;
  }
  p->peer = dst_net;
  p->net = slots[NET_IF_SLOT_ECM];
  return udp_send(kClientPort, kServerPort, p);
}

// A client that already holds a lease is offered the same address again. Otherwise the address is
// entered in the table at the offer, before the client has requested it.
void offer(const uint8_t *q) {
  const uint8_t *chaddr = q + 28;
  uint32_t a = 0;
  if (lease_find(chaddr, &a) != 0) {
    if (dhcps_lease_next(&a) != 0) {
      ++g_srv.stats[sDropped];
      return;
    }
    const uint32_t size = g_srv.last - g_srv.first + 1;
    // Moves past the address just given, so the next new client starts at the following one; in a
    // range of 41, offset 40 is followed by 0.
    g_srv.cursor = (g_srv.cursor + 1) % size;
    (void)lease_add(chaddr, a);
  }
  ++g_srv.stats[sOffer];
  send_reply(q, kOffer, a, ntohl32(g_srv.bcast));
}

}  // namespace

// The REQUEST decision (ACK when the client's lease is what it asks for and
// it sent a parameter request list) and its host name for the DNS proxy.
int dhcps_request(const uint8_t *q, const uint8_t *options, uint32_t length, int) {
  // The answer is a refusal unless ciaddr or option 50 names the address leased to this hardware
  // address.
  uint8_t type = kNak;
  const uint8_t *chaddr = q + 28;
  const uint32_t ciaddr = rd32h(q + 12);
  uint32_t lease_addr = 0;
  const bool has_lease = lease_find(chaddr, &lease_addr) == 0;
  if (ciaddr && has_lease && ciaddr == lease_addr) {
    type = kAck;
    dhcps_lease_set_state(ntohl32(lease_addr), 1);
  }
  bool prl = false;
  for (uint32_t i = 0; i < length;) {
    const uint8_t code = options[i];
    if (code == 255) break;
    // Pad and end are single bytes without a length, so they are handled before options[i + 1] is
    // read.
    if (code == 0) {
      ++i;
      continue;
    }
    // Stops at an option that overruns the message: with length 10, an option at 7 may hold one
    // byte, since 7 + 2 + 1 = 10.
    if (i + 2 > length || i + 2 + options[i + 1] > length) break;
    const uint8_t n = options[i + 1];
    const uint8_t *v = options + i + 2;
    if (code == 50 && n >= 4 && has_lease && rd32h(v) == lease_addr) {
      type = kAck;
      dhcps_lease_set_state(ntohl32(lease_addr), 1);
    } else if (code == 12 && n > 0 && has_lease && !local_name_blocked(reinterpret_cast<const char *>(v), n)) {
      local_name_add(reinterpret_cast<const char *>(v), n, lease_addr);
    } else if (code == 55) {
      prl = true;
    }
    i += 2u + n;
  }
  // Tested after the walk because option 55 may come after the option that set the ACK.
  if (!prl) type = kNak;
  if (type == kAck) {
    // The lease time starts again at each ACK, not just at the offer.
    if (Lease *l = lease_of(chaddr)) l->expiry = net_time_ms() + uint64_t(g_srv.lease_s) * NET_STACK_TIME_PER_S;
  }
  ++g_srv.stats[type == kAck ? sAck : sNak];
  return send_reply(q, type, lease_addr, 0xFFFFFFFFu);
}

// Returns 0 once the message has been consumed and p freed; the early nonzero returns leave p
// unfreed. It relies on the caller holding lock 4.
int _dhs_upcall(pkt_buf *p, void *arg, const uint8_t *) {
  if (reinterpret_cast<intptr_t>(arg) != kUpcallArg) return -11;
  if (!g_srv.enabled) {
    NET_DBG("_dhs_upcall : DHCP is disbled. Drop the packet");
    return -13;
  }
  if (!p->net || net_if_slot(p->net) < 0) return 2;
  // Only the LAN is served: a data call's side gets no leases.
  if (p->net != slots[NET_IF_SLOT_ECM] || g_srv.status < 0) {
    ++g_srv.stats[sDropped];
    pk_free(p);
    return 0;
  }
  // The message is copied whole (at most one Ethernet payload) into a
  // block of its own: the input path's stack is no place for it.
  const uint32_t len = p->total_len < kMaxMessage ? p->total_len : kMaxMessage;
  auto *m = static_cast<uint8_t *>(NP_ALLOC(kMaxMessage));
  const bool copied = m && pk_copy_out(p, 0, m, len) == static_cast<int>(len);
  pk_free(p);
  // Frees the block on each way out below, including the early return; a failed allocation leaves
  // b null and is skipped.
  struct Free {
    uint8_t *b;
    ~Free() {
      if (b) NP_FREE(b);
    }
  } hold{m};
  // The copy result is tested first, so m is not read when the allocation failed. The message type
  // must be the first option: code at 240, length at 241, value at 242, hence the minimum of 243
  // bytes.
  if (!copied || len < kFixedBytes + 3 || m[0] != 1 || std::memcmp(m + 236, kCookie, 4) != 0 ||
      m[240] != 53 || m[241] < 1 || kFixedBytes + 2 + m[241] > len) {
    ++g_srv.stats[sDropped];
    return 0;
  }
  // Must precede the dispatch, because the lookups below do not compare expiry times.
  expire_locked();
  switch (m[242]) {
    case kDiscover:
      ++g_srv.stats[sDiscover];
      offer(m);
      break;
    case kRequest:
      ++g_srv.stats[sRequest];
      (void)dhcps_request(m, m + kFixedBytes, len - kFixedBytes, NET_IF_SLOT_ECM);
      break;
    case kRelease: {
      ++g_srv.stats[sRelease];
      const uint32_t ciaddr = rd32h(m + 12);
      // Both the address and the hardware address must match, so a release naming another client's
      // address changes nothing.
      for (Lease &l : g_srv.leases)
        if (l.state == 1 && l.addr == ciaddr && std::memcmp(l.chaddr, m + 28, 16) == 0) free_lease(l);
      break;
    }
    default:
      ++g_srv.stats[sDropped];
      break;
  }
  return 0;
}

}  // namespace net

using namespace net;

extern "C" {

// Can be called again: an open listener is kept, and a range already set is applied again with its
// cursor unchanged.
int dhcps_start(void) {
  Lock4 lock;
  if (!g_srv.listener)
    g_srv.listener = udp_open(0, kClientPort, kServerPort, _dhs_upcall, reinterpret_cast<void *>(kUpcallArg));
  if (!g_srv.listener) return -22;
  net_if *e = slots[NET_IF_SLOT_ECM];
  if (e && e->ip_addr && !g_srv.first) {
    // The LAN's default range until the access point configures one.
    const uint32_t a = ntohl32(e->ip_addr);
    const uint32_t m = ntohl32(e->netmask);
    g_srv.lease_s = 43200;
    // Gives 41 addresses, host numbers 20 to 60 of the interface's subnet.
    g_srv.first = (a & m) + 20;
    g_srv.last = (a & m) + 60;
  }
  dhcps_range(g_srv.first, g_srv.last, g_srv.lease_s);
  return 0;
}

// Closes the listener but keeps range and leases, so a later start carries on with them.
void dhcps_stop(void) {
  Lock4 lock;
  if (g_srv.listener) udp_close(g_srv.listener);
  g_srv.listener = nullptr;
}

// Takes the range unchecked; dhcps_config validates it beforehand. Without a matching interface
// the stored range stays as it was and the server is marked unusable.
void dhcps_range(uint32_t first, uint32_t last, uint32_t lease_s) {
  Lock4 lock;
  net_if *e = nullptr;
  for (net_if *n : slots)
    if (n && std::strncmp(n->name, "ecm", 3) == 0) e = n;
  if (!e) {
    g_srv.status = -1;
    return;
  }
  g_srv.status = 0;
  g_srv.server = ntohl32(e->ip_addr);
  g_srv.mask = ntohl32(e->netmask);
  // A server address ending in .1 under a 24-bit mask gives the broadcast address ending in .255.
  g_srv.bcast = (g_srv.server & g_srv.mask) | ~g_srv.mask;
  if (first != g_srv.first) g_srv.cursor = 0;
  g_srv.first = first;
  g_srv.last = last;
  g_srv.lease_s = lease_s;
}

// Both ends must lie in the subnet of address, and the span limit keeps the scan in
// dhcps_lease_next to 65536 addresses at most.
int dhcps_config(uint32_t address, uint32_t netmask, uint32_t first, uint32_t last, uint32_t lease_s) {
  Lock4 lock;
  net_if *e = slots[NET_IF_SLOT_ECM];
  if (!e || first > last || (first & netmask) != (address & netmask) ||
      (last & netmask) != (address & netmask) || last - first >= 65536)
    return -1;
  e->ip_addr = ntohl32(address);
  e->netmask = ntohl32(netmask);
  e->bcast_ones = e->bcast_addr = e->ip_addr | ~e->netmask;
  e->net_addr = e->ip_addr & e->netmask;
  g_srv.first = 0;  // a new range: the cursor starts again
  dhcps_range(first, last, lease_s);
  // Leases from the previous configuration go, along with their host names.
  for (Lease &l : g_srv.leases) free_lease(l);
  return 0;
}

// Returns the new state, as dhcps_disable does. The listener stays open either way; the upcall
// checks the flag.
int dhcps_enable(void) {
  __atomic_store_n(&g_srv.enabled, 1, __ATOMIC_RELAXED);
  return 1;
}
int dhcps_disable(void) {
  __atomic_store_n(&g_srv.enabled, 0, __ATOMIC_RELAXED);
  return 0;
}
int dhcps_enabled(void) { return __atomic_load_n(&g_srv.enabled, __ATOMIC_RELAXED); }

void dhcps_lease_set_state(uint32_t address_net, uint32_t state) {
  Lock4 lock;
  for (Lease &l : g_srv.leases)
    if (l.addr == ntohl32(address_net)) l.state = state;
}

// Reports by slot, not by client. An expired lease that has not been swept yet shows state 0 and
// no time left, though its addresses are still filled in.
int dhcps_lease_get(int index, dhcps_lease_info *out) {
  if (index < 0 || index >= DHCPS_LEASES || !out) return -1;
  Lock4 lock;
  const Lease &l = g_srv.leases[index];
  const uint64_t now = net_time_ms();
  out->address = l.addr;
  std::memcpy(out->chaddr, l.chaddr, 16);
  out->state = live(l, now) ? 1 : 0;
  out->left_s = live(l, now) ? static_cast<uint32_t>((l.expiry - now) / NET_STACK_TIME_PER_S) : 0;
  return 0;
}

void dhcps_stats_get(uint32_t out[DHCPS_STAT_WORDS]) {
  Lock4 lock;
  std::memcpy(out, g_srv.stats, sizeof g_srv.stats);
}

void dhcps_expire(void) {
  Lock4 lock;
  expire_locked();
}

}  // extern "C"
