// The LAN's DNS proxy: listeners on UDP port 53 over IPv4 and IPv6, the
// request queue to "dns_proxy", answers from the local host table (names
// LAN hosts announced in their DHCP requests) or from the DNS client over
// the data call.
//
// Ownership: a request record and its copy of the querier's address are
// allocated by the upcall on "netmain" and freed by "dns_proxy" after the
// answer. Locks: lock 8 guards the queue and the local host table, taken
// alone or after lock 4 (the upcall runs inside UDP input); "dns_proxy"
// holds none of its locks while it resolves.
//
// Queue bound: kQueueMax requests; a query arriving while it is full is
// dropped (counted), so a flood of queries costs no more memory than that.
// Only queries that arrive on the LAN interface are taken: the module
// offers no resolver on its data calls.
#include <cstring>

#include "dhcp_server.h"
#include "dns_internal.h"
#include "dns_proxy.h"
#include "ipstack_internal.h"
#include "net_sockcall.h"
#include "net_udp.h"
#include "net_utils.h"

namespace net {
namespace {

constexpr intptr_t kUpcallArg = -473;
constexpr int32_t kQueueMax = 16;
constexpr uint32_t kAnswerTtlS = 271;
constexpr int kLocalNames = 5;

struct dns_proxy_req {
  dns_proxy_req *link;  // net_queue link: first word
  char name[DNS_NAME_BYTES];
  uint16_t id;
  uint16_t type;
  uint8_t *from;  // heap copy of the datagram source record
};

struct LocalName {
  char name[DNS_NAME_BYTES];
  uint32_t v4;  // network order
  uint8_t v6[16];
  uint16_t in_use;
};

struct Proxy {
  uint8_t a_on, aaaa_on;
  udp_conn *l4, *l6;
  net_queue queue;  // lock 8
  LocalName names[kLocalNames];  // lock 8
  char domain[DNS_NAME_BYTES];   // lock 8
  dns_proxy_stats stats;
} g_proxy;

struct Lock8 {
  Lock8() { net_res_lock(NET_RES_DNSPROXY, NET_WAIT_FOREVER); }
  ~Lock8() { net_res_unlock(NET_RES_DNSPROXY); }
  Lock8(const Lock8 &) = delete;
  Lock8 &operator=(const Lock8 &) = delete;
};

bool name_eq(const char *a, const char *b, size_t n) { return strncasecmp_ascii(a, b, n) == 0; }

// A recorded single-label name matches itself, or itself followed by "."
// and the local domain.
bool local_match(const LocalName &e, const char *q) {
  if (strcasecmp_ascii(e.name, q) == 0) return true;
  const size_t n = std::strlen(e.name);
  return g_proxy.domain[0] && name_eq(e.name, q, n) && q[n] == '.' &&
         strcasecmp_ascii(q + n + 1, g_proxy.domain) == 0;
}

int send_reply(const char *name, uint16_t id, const uint8_t *address, uint16_t type,
               const uint8_t *from) {
  uint8_t msg[kDnsHeaderBytes + 255 + 4 + 12 + 16];
  std::memset(msg, 0, kDnsHeaderBytes);
  wr16(msg, id);
  wr16(msg + 2, 0x8100);
  wr16(msg + 4, 1);
  wr16(msg + 6, 1);
  const uint32_t n = dns_name_encode(name, msg + kDnsHeaderBytes, 255);
  if (n == 0) return -22;
  uint8_t *q = msg + kDnsHeaderBytes + n;
  wr16(q, type);
  wr16(q + 2, 1);
  uint8_t *a = q + 4;
  wr16(a, 0xC00C);
  wr16(a + 2, type);
  wr16(a + 4, 1);
  wr16(a + 6, 0);
  wr16(a + 8, kAnswerTtlS);
  const uint16_t alen = type == DNS_TYPE_A ? 4 : 16;
  wr16(a + 10, alen);
  std::memcpy(a + 12, address, alen);
  const uint32_t len = static_cast<uint32_t>(a + 12 + alen - msg);
  pkt_buf *p = pk_chain_alloc(len, max_hdr_len + 12 + 48);
  if (!p) return -21;
  if (pk_copy_in(p, 0, msg, len) != static_cast<int>(len)) {
    pk_free(p);
    return -21;
  }
  uint16_t fam;
  std::memcpy(&fam, from, 2);
  const uint16_t dport = rd16(from + 2);
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  p->net = slots[NET_IF_SLOT_ECM];
  int rc;
  if (fam == 2) {
    p->peer = rd32n(from + 4);
    rc = udp_send(dport, kDnsPort, p);
  } else {
    uint32_t scope;
    std::memcpy(&scope, from + 24, 4);
    rc = udp6_send(from + 8, scope, dport, kDnsPort, p);
  }
  net_res_unlock(NET_RES_NET);
  return rc;
}

}  // namespace

int dns_proxy_upcall(pkt_buf *p, void *arg, const uint8_t *from) {
  if (reinterpret_cast<intptr_t>(arg) != kUpcallArg) return -11;
  auto drop = [&] {
    ++g_proxy.stats.dropped;
    pk_free(p);
    return 0;
  };
  if (!p->net || p->net != slots[NET_IF_SLOT_ECM]) return drop();
  uint8_t msg[kDnsHeaderBytes + 256 + 4];
  const uint32_t len = p->total_len < sizeof msg ? p->total_len : static_cast<uint32_t>(sizeof msg);
  if (len < kDnsHeaderBytes || pk_copy_out(p, 0, msg, len) != static_cast<int>(len)) return drop();
  const uint16_t flags = rd16(msg + 2);
  const uint32_t counts = uint32_t(rd16(msg + 4)) + rd16(msg + 6) + rd16(msg + 8) + rd16(msg + 10);
  if ((flags & 0x8000) || ((flags >> 11) & 0x0F) || counts > 1 || rd16(msg + 4) != 1) return drop();
  char name[DNS_NAME_BYTES];
  const int32_t end = dns_name_decode(msg + kDnsHeaderBytes, name, len - kDnsHeaderBytes);
  if (end < 0) return drop();
  const uint32_t at = kDnsHeaderBytes + static_cast<uint32_t>(end);
  if (at + 4 > len) return drop();
  const uint16_t type = rd16(msg + at), cls = rd16(msg + at + 2);
  if (cls != 1 || (type != DNS_TYPE_A && type != DNS_TYPE_AAAA)) return drop();
  pk_free(p);
  if ((type == DNS_TYPE_A && !__atomic_load_n(&g_proxy.a_on, __ATOMIC_RELAXED)) ||
      (type == DNS_TYPE_AAAA && !__atomic_load_n(&g_proxy.aaaa_on, __ATOMIC_RELAXED))) {
    ++g_proxy.stats.dropped;
    return 0;
  }
  uint16_t fam;
  std::memcpy(&fam, from, 2);
  const uint32_t from_len = fam == 3 ? SOCKADDR6_LEN : SOCKADDR4_LEN;
  {
    Lock8 lock;
    if (g_proxy.queue.count >= kQueueMax) {
      ++g_proxy.stats.dropped;
      return 0;
    }
  }
  auto *r = static_cast<dns_proxy_req *>(NP_ALLOC(sizeof(dns_proxy_req)));
  auto *f = static_cast<uint8_t *>(NP_ALLOC(from_len));
  if (!r || !f) {
    if (r) NP_FREE(r);
    if (f) NP_FREE(f);
    ++g_proxy.stats.dropped;
    return 0;
  }
  std::memcpy(r->name, name, sizeof r->name);
  r->id = rd16(msg);
  r->type = type;
  std::memcpy(f, from, from_len);
  r->from = f;
  {
    Lock8 lock;
    net_q_put(&g_proxy.queue, r);
    ++g_proxy.stats.queued;
  }
  wake_dns_proxy();
  return 0;
}

int32_t dns_name_decode(const uint8_t *encoded, char *out, uint32_t length) {
  std::memset(out, 0, DNS_NAME_BYTES);
  uint32_t pos = 0, o = 0;
  for (;;) {
    if (pos >= length) return -1;
    const uint8_t b = encoded[pos];
    if (b & 0xC0) return -1;  // compression pointers and reserved forms
    if (b == 0) {
      out[o] = 0;
      return static_cast<int32_t>(pos + 1);
    }
    if (pos + 1 + b > length) return -1;
    if (o + (o ? 1u : 0u) + b > 255) return -1;
    if (o) out[o++] = '.';
    std::memcpy(out + o, encoded + pos + 1, b);
    o += b;
    pos += 1u + b;
  }
}

int local_name_lookup(const char *name, uint8_t *address, int type) {
  dhcps_expire();  // names go with their leases
  Lock8 lock;
  for (const LocalName &e : g_proxy.names) {
    if (!e.in_use || !local_match(e, name)) continue;
    if (type == DNS_TYPE_A) {
      std::memcpy(address, &e.v4, 4);
      return 0;
    }
    // Entries come from DHCP and carry no IPv6 address: an all-zero one is
    // no answer.
    static const uint8_t kAny[16] = {};
    if (std::memcmp(e.v6, kAny, 16) == 0) return -1;
    std::memcpy(address, e.v6, 16);
    return 0;
  }
  return -1;
}

int dns_proxy_resolve(const char *name, uint8_t *address, int type) {
  // Each type asks its own record: an AAAA query resolved as "A first,
  // AAAA only when that fails" would never be answered for a name that
  // has both.
  if (type == DNS_TYPE_A) {
    uint32_t v4 = 0;
    if (in46_resolve(name, &v4, nullptr, 0) != 0 || v4 == 0) return -1;
    std::memcpy(address, &v4, 4);
    return 0;
  }
  uint8_t v6[16] = {};
  static const uint8_t kAny[16] = {};
  if (in46_resolve(name, nullptr, v6, 0) != 0 || std::memcmp(v6, kAny, 16) == 0) return -1;
  std::memcpy(address, v6, 16);
  return 0;
}

int dns_proxy_reply(const char *name, uint16_t id, const uint8_t *address, int type,
                    const uint8_t *from) {
  const int rc = send_reply(name, id, address, static_cast<uint16_t>(type), from);
  if (rc >= 0) ++g_proxy.stats.answered;
  return rc;
}

void dns_proxy_answer(const char *name, uint16_t id, const uint8_t *from, int type) {
  uint8_t address[16] = {};
  if (local_name_lookup(name, address, type) != 0 && dns_proxy_resolve(name, address, type) != 0) {
    ++g_proxy.stats.unanswered;
    return;
  }
  (void)dns_proxy_reply(name, id, address, type, from);
}

void _DnsServerProcessRequest() {
  for (;;) {
    dns_proxy_req *r;
    {
      Lock8 lock;
      if (g_proxy.queue.count == 0) return;
      r = static_cast<dns_proxy_req *>(net_q_get(&g_proxy.queue));
    }
    if (!r) net_panic("_DnsServerProcessRequest: got null  dns request");
    dns_proxy_answer(r->name, r->id, r->from, r->type);
    NP_FREE(r->from);
    NP_FREE(r);
  }
}

void dns_proxy_task(zelt_signal_t *wake) {
  for (;;) {
    net_signal_wait(wake, NET_WAIT_FOREVER);
    _DnsServerProcessRequest();
  }
}

}  // namespace net

using namespace net;

extern "C" {

int dns_proxy_start(void) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  int rc = 0;
  if (!g_proxy.l4) g_proxy.l4 = udp_open(0, 0, kDnsPort, dns_proxy_upcall, reinterpret_cast<void *>(kUpcallArg));
  if (!g_proxy.l4) rc = -22;
  if (rc == 0 && !g_proxy.l6)
    g_proxy.l6 = udp6_open(nullptr, 0, kDnsPort, dns_proxy_upcall, reinterpret_cast<void *>(kUpcallArg));
  if (rc == 0 && !g_proxy.l6) rc = -22;
  net_res_unlock(NET_RES_NET);
  return rc;
}

void dns_proxy_a_set(int flag) { __atomic_store_n(&g_proxy.a_on, flag ? 1 : 0, __ATOMIC_RELAXED); }
void dns_proxy_aaaa_set(int flag) {
  __atomic_store_n(&g_proxy.aaaa_on, flag ? 1 : 0, __ATOMIC_RELAXED);
}
int dns_proxy_a_enabled(void) { return __atomic_load_n(&g_proxy.a_on, __ATOMIC_RELAXED); }
int dns_proxy_aaaa_enabled(void) { return __atomic_load_n(&g_proxy.aaaa_on, __ATOMIC_RELAXED); }

int local_name_blocked(const char *name, uint32_t length) {
  static const char *const kBlocked[] = {"wpad", "isatap", "autodiscover", "autoconf"};
  for (const char *b : kBlocked) {
    const size_t n = std::strlen(b);
    if (length >= n && strncasecmp_ascii(name, b, n) == 0) return 1;
  }
  return 0;
}

void local_name_add(const char *name, uint32_t length, uint32_t address_host) {
  if (!name || length == 0 || length >= DNS_NAME_BYTES) return;
  // A name with "." would let a LAN host answer for any real domain.
  if (std::memchr(name, '.', length)) return;
  const uint32_t v4 = ntohl32(address_host);
  Lock8 lock;
  for (LocalName &e : g_proxy.names) {
    if (!e.in_use) continue;
    if ((std::strlen(e.name) == length && name_eq(e.name, name, length)) || e.v4 == v4) {
      e.v4 = v4;
      return;
    }
  }
  for (LocalName &e : g_proxy.names) {
    if (e.in_use) continue;
    std::memset(e.name, 0, sizeof e.name);
    std::memcpy(e.name, name, length);
    e.in_use = 1;
    e.v4 = v4;
    return;
  }
}

void local_name_remove_addr(uint32_t address_net) {
  Lock8 lock;
  for (LocalName &e : g_proxy.names)
    if (e.in_use && e.v4 == address_net) std::memset(&e, 0, sizeof e);
}

void dns_proxy_local_domain_set(const char *domain) {
  Lock8 lock;
  std::memset(g_proxy.domain, 0, sizeof g_proxy.domain);
  if (domain) std::strncpy(g_proxy.domain, domain, sizeof g_proxy.domain - 1);
}

void dns_proxy_local_domain_get(char *out) {
  Lock8 lock;
  std::memcpy(out, g_proxy.domain, sizeof g_proxy.domain);
}

int local_name_get(int index, char *name, uint32_t *address_net) {
  Lock8 lock;
  if (index < 0 || index >= kLocalNames || !g_proxy.names[index].in_use) return -1;
  if (name) std::memcpy(name, g_proxy.names[index].name, DNS_NAME_BYTES);
  if (address_net) *address_net = g_proxy.names[index].v4;
  return 0;
}

uint32_t dns_proxy_drops_peek(void) { return __atomic_load_n(&g_proxy.stats.dropped, __ATOMIC_RELAXED); }

void dns_proxy_stats_get(dns_proxy_stats *out) {
  if (!out) return;
  Lock8 lock;
  *out = g_proxy.stats;
  out->waiting = static_cast<uint32_t>(g_proxy.queue.count);
}

}  // extern "C"
