// The DNS client's platform calls (start and stop with a reference count,
// servers per interface, resolution, the time-out) and the blocking
// resolutions under them (in46_reshost, in46_resolve, host entries).
//
// The start reference is allocated by the first start and kept for the
// image's life; the client state exists while its started flag is set.
// Everything here takes lock 7 alone; resolving calls wait for the answer
// on the DNS waiters' signal without it.
#include <cstring>

#include "dns_internal.h"
#include "ipstack_internal.h"
#include "net_utils.h"
#include "zelt_boot.h"

namespace net {
namespace {

// refs counts starts not yet matched by a stop and has meaning just while started is set.
struct StartRef {
  uint8_t started;
  uint32_t refs;
};
StartRef *g_start;  // lock 7
// The reference lives in the boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_start = nullptr; });

bool started_locked() { return g_start && g_start->started; }

// The DNS interface index of a platform call's interface name (null:
// "rmnet_data0"), -1 for any other.
int if_of(const char *if_name) { return if_name ? dns_if_index(if_name) : 0; }

// Parses server text: IPv4 first, then IPv6 with an optional "%ifname".
// 0 with the server filled (scope 0 when none was given), -20021 when the
// text is no address, -20022 for a scope naming no interface.
int parse_server(const char *text, dns_server *out, bool *scoped) {
  // Clearing first leaves scope at 0 and the unused address bytes zero, whichever family is found.
  std::memset(out, 0, sizeof *out);
  *scoped = false;
  uint8_t a[16];
  // This inet_pton reports success with 0.
  if (inet_pton(NET_AF_INET, text, a) == 0) {
    out->family = 2;
    std::memcpy(&out->v4, a, 4);
    return 0;
  }
  char buf[64];
  // Up to 63 characters fit beside the terminator, which is what makes the strcpy below fit.
  if (std::strlen(text) >= sizeof buf) return PLIX_DNS_ERR_BAD_ADDR;
  std::strcpy(buf, text);
  char *pct = std::strchr(buf, '%');
  if (pct) *pct = 0;
  if (inet_pton(NET_AF_INET6, buf, a) != 0) return PLIX_DNS_ERR_BAD_ADDR;
  out->family = 3;
  std::memcpy(out->v6, a, 16);
  if (pct) {
    // The slot's own name is compared as well, so the text after the percent sign must be the
    // interface's full name.
    const int slot = if_slot_from_name(pct + 1);
    if (slot < 0 || !slots[slot] || std::strcmp(slots[slot]->name, pct + 1) != 0)
      return PLIX_DNS_ERR_SCOPE;
    // Scopes are slot numbers plus one, which keeps 0 free to mean that none was given: slot 2
    // becomes scope 3.
    out->scope = static_cast<uint32_t>(slot + 1);
    *scoped = true;
  }
  return 0;
}

// Matches the ten-bit prefix, so the second byte may run from 0x80 to 0xBF.
bool link_local6(const uint8_t *a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }

// The scope is left out, so one IPv6 address with two different scopes counts as the same server.
// Empty slots have family 0 and cannot equal a parsed server, whose family is 2 or 3.
bool same_server(const dns_server &a, const dns_server &b) {
  if (a.family != b.family) return false;
  return a.family == 2 ? a.v4 == b.v4 : std::memcmp(a.v6, b.v6, 16) == 0;
}

}  // namespace
}  // namespace net

using namespace net;

extern "C" {

// Returns 1 for an address that can belong to a single host. For IPv4 the mask test refuses first
// bytes 224 to 239: 239 is 0xEF and masks to 0xE0, while 240 masks to 0xF0 and passes.
int ip_addr_is_valid_unicast(int family, const void *address) {
  if (!address) return 0;
  const auto *a = static_cast<const uint8_t *>(address);
  if (family == 2) {
    uint32_t v;
    std::memcpy(&v, a, 4);
    return v != 0 && v != 0xFFFFFFFFu && (a[0] & 0xF0) != 0xE0;
  }
  if (family == 3) {
    bool zeros = true, ones = true;
    for (int i = 0; i < 16; ++i) {
      zeros = zeros && a[i] == 0;
      ones = ones && a[i] == 0xFF;
    }
    return a[0] != 0xFF && !zeros && !ones;
  }
  return 0;
}

// Command 1 starts and 2 stops. Starts are counted: after two starts the first stop leaves the
// client running and the second frees it. A stop without a start returns 0 and changes nothing.
int plix_Net_DNSc_Command(int command) {
  Lock7 lock;
  if (command == 1) {
    if (!g_start) {
      g_start = static_cast<StartRef *>(NP_ALLOC(sizeof(StartRef)));
      if (!g_start) return -1;
    }
    // The flag of a new block is read before it is written here, so this depends on NP_ALLOC
    // returning zeroed memory.
    if (!g_start->started) {
      // dns_client_init takes lock 7 while this call holds it, as dns_client_free does below, so
      // the lock has to nest. If it fails, started stays 0 and the next start tries again.
      if (dns_client_init() != 0) return -1;
      g_start->started = 1;
      g_start->refs = 1;
    } else {
      ++g_start->refs;
    }
    return 0;
  }
  if (command == 2) {
    if (started_locked() && --g_start->refs == 0) {
      g_start->started = 0;
      NET_DBG("plix_Net_DNSc_Command: DNS client stopped");
      dns_client_free();
    }
    return 0;
  }
  if (command != 0) NET_DBG("plix_Net_DNSc_Command: unknown command %d", command);
  return -1;
}

int plix_Net_DNSc_Is_Started(void) {
  Lock7 lock;
  return started_locked() ? 1 : 0;
}

// Checks run in a fixed order that decides which error a caller sees: slot, text, duplicate (-12),
// unicast, missing scope, then family full.
int plix_Net_DNSc_Add_Server(const char *addr_text, uint32_t slot, const char *if_name) {
  const int ifx = if_of(if_name);
  if (!addr_text || ifx < 0) {
    NET_DBG("plix_Net_DNSc_Add_Server: bad arguments");
    return -1;
  }
  Lock7 lock;
  dns_server *sv = dns_servers_locked(ifx);
  uint32_t *count = dns_server_count_locked(ifx);
  // count is null exactly when sv is, so the test of sv also covers reading *count.
  if (!started_locked() || !sv || *count >= DNS_SERVERS_PER_IF) {
    NET_DBG("plix_Net_DNSc_Add_Server: not started or no free slot");
    return -1;
  }
  // Slot 0xFFFF asks for the first free slot. If the search finds none it ends at
  // DNS_SERVERS_PER_IF, which the next test refuses.
  if (slot == 0xFFFF) {
    slot = 0;
    while (slot < DNS_SERVERS_PER_IF && sv[slot].family != 0) ++slot;
  }
  if (slot >= DNS_SERVERS_PER_IF || sv[slot].family != 0) {
    NET_DBG("plix_Net_DNSc_Add_Server: slot %u not free", slot);
    return -1;
  }
  dns_server s;
  bool scoped;
  const int rc = parse_server(addr_text, &s, &scoped);
  if (rc != 0) return rc;
  int same_family = 0;
  for (int i = 0; i < DNS_SERVERS_PER_IF; ++i) {
    if (same_server(sv[i], s)) return -12;
    if (sv[i].family == s.family) ++same_family;
  }
  if (!ip_addr_is_valid_unicast(s.family, s.family == 2 ? static_cast<const void *>(&s.v4) : s.v6))
    return PLIX_DNS_ERR_BAD_ADDR;
  // A link-local address exists on every link, so it says nothing about where to send without an
  // interface.
  if (s.family == 3 && link_local6(s.v6) && !scoped) return PLIX_DNS_ERR_SCOPE;
  // At most two servers of one family per interface; a third is refused even when a slot is free.
  if (same_family >= 2) return PLIX_DNS_ERR_FAMILY_FULL;
  sv[slot] = s;
  ++*count;
  return 0;
}

// Deleting an empty slot succeeds and leaves the count alone. The other servers keep their slots,
// so gaps are normal, and nth_server skips them.
int plix_Net_DNSc_Del_Server(uint32_t slot, const char *if_name) {
  const int ifx = if_of(if_name);
  if (slot >= DNS_SERVERS_PER_IF || ifx < 0) {
    NET_DBG("plix_Net_DNSc_Del_Server: bad arguments");
    return -1;
  }
  Lock7 lock;
  dns_server *sv = dns_servers_locked(ifx);
  if (!sv) {
    NET_DBG("plix_Net_DNSc_Del_Server: no client");
    return -1;
  }
  if (sv[slot].family != 0) {
    std::memset(&sv[slot], 0, sizeof sv[slot]);
    --*dns_server_count_locked(ifx);
  }
  return 0;
}

// Entries stay at their slot numbers, and an empty slot is reported with family 0.
int plix_Net_DNSc_Get_Server_List(plix_dns_server_list *list, int dns_if) {
  if (!list || dns_if < 0 || dns_if >= DNS_IF_COUNT) return -1;
  Lock7 lock;
  const dns_server *sv = dns_servers_locked(dns_if);
  if (!sv) return -1;
  std::memset(list, 0, sizeof *list);
  for (int i = 0; i < DNS_SERVERS_PER_IF; ++i) {
    list->server[i].family = static_cast<uint16_t>(sv[i].family);
    if (sv[i].family == 2) list->server[i].addr.v4 = sv[i].v4;
    if (sv[i].family == 3) std::memcpy(list->server[i].addr.v6, sv[i].v6, 16);
  }
  return 0;
}

int plix_Net_DNSc_Get_Server_Index(const char *addr_text, uint32_t *slot, const char *if_name) {
  const int ifx = if_of(if_name);
  if (!addr_text || !slot || ifx < 0) return -2;
  dns_server s;
  bool scoped;
  // Just the bad-address error ends the call. On a scope error the family and address are already
  // filled in, and the search needs no more than those.
  if (parse_server(addr_text, &s, &scoped) == PLIX_DNS_ERR_BAD_ADDR) return PLIX_DNS_ERR_BAD_ADDR;
  Lock7 lock;
  const dns_server *sv = dns_servers_locked(ifx);
  if (!sv) return -1;
  for (uint32_t i = 0; i < DNS_SERVERS_PER_IF; ++i)
    if (same_server(sv[i], s)) {
      *slot = i;
      return 0;
    }
  return -1;
}

int plix_Net_DNSc_Set_Client_timeout(uint32_t ms) {
  Lock7 lock;
  // Serves as the test that the client exists; the time-out itself is shared by all interfaces.
  if (!dns_servers_locked(0)) return -1;
  if (ms < 500 || ms > 65535) {
    NET_DBG("plix_Net_DNSc_Set_Client_timeout: %u ms out of range", ms);
    return -1;
  }
  dns_timeout_set_locked(ms);
  NET_DBG("plix_Net_DNSc_Set_Client_timeout: %u ms", ms);
  return 0;
}

// Blocks until dns_query stops answering 1 (pending). The loop ends with an answer, a final
// refusal (-43), a time-out after the last server (-24), or -27 if the client is stopped
// meanwhile. result is filled on 0.
int in46_reshost(const char *name, int type, dns_query_entry *result, int dns_if) {
  if (!name || !result) return -10;
  {
    // The lock is released before the wait, since the replies that end it are entered under lock
    // 7.
    Lock7 lock;
    const uint32_t *count = dns_server_count_locked(dns_if);
    if (!count || *count == 0) {
      NET_DBG("in46_reshost : no DNS server on interface %d", dns_if);
      return -10;
    }
  }
  NET_DBG("in46_reshost : Resolving DNS for %s", name);
  const size_t len = std::strlen(name);
  auto *copy = static_cast<char *>(NP_ALLOC(static_cast<uint32_t>(len + 1)));
  if (!copy) return -20;
  std::memcpy(copy, name, len + 1);
  // One trailing dot is dropped, so "host." and "host" share a cache entry. A lone dot becomes
  // empty and is refused by the name check in dns_query.
  if (len > 0 && copy[len - 1] == '.') copy[len - 1] = 0;
  int rc;
  for (;;) {
    rc = dns_query(copy, result, type, dns_if);
    if (rc != 1) break;
    // The wait is bounded and its outcome ignored; the query is simply repeated to see the entry's
    // state.
    net_signal_wait(dns_waiters_signal(), 5 * NET_TICKS_10MS);
  }
  if (rc == 0) NET_DBG("in46_reshost : DNS Resolution successfull for %s", copy);
  NP_FREE(copy);
  return rc;
}

// With both outputs given, IPv6 is asked after IPv4 has failed, so one address at most is written.
// A lookup that succeeds without an address becomes -43.
int in46_resolve(const char *name, uint32_t *v4, uint8_t *v6, int) {
  if (!name) return -10;
  if (v4 && *v4 != 0) {
    uint8_t a[4];
    if (inet_pton(NET_AF_INET, name, a) == 0) {
      std::memcpy(v4, a, 4);
      return 0;
    }
  }
  if (!dns_client_exists()) return -10;
  auto *e = static_cast<dns_query_entry *>(NP_ALLOC(sizeof(dns_query_entry)));
  if (!e) return -20;
  int rc = -10;
  if (v4) {
    rc = in46_reshost(name, DNS_TYPE_A, e, 0);
    if (rc == 0 && e->n_ipv4 > 0) *v4 = e->ipv4[0];
    else if (rc == 0) rc = -43;
  }
  if (v6 && (!v4 || rc != 0)) {
    rc = in46_reshost(name, DNS_TYPE_AAAA, e, 0);
    if (rc == 0 && e->n_ipv6 > 0) std::memcpy(v6, e->ipv6[0], 16);
    else if (rc == 0) rc = -43;
  }
  NP_FREE(e);
  return rc;
}

// rec->family is an input that selects the record type. The first address is returned, and one
// that is not unicast is reported as a bad address.
int plix_Net_DNSc_Reshost(const char *name, plix_ip_addr *rec, const char *if_name) {
  const int ifx = if_of(if_name);
  if (!name || !name[0] || !rec || ifx < 0) {
    NET_DBG("plix_Net_DNSc_Reshost: bad arguments");
    return -1;
  }
  const int type = rec->family == 2 ? DNS_TYPE_A : rec->family == 3 ? DNS_TYPE_AAAA : 0;
  if (!type) return -1;
  if (!plix_Net_DNSc_Is_Started()) {
    NET_DBG("plix_Net_DNSc_Reshost: DNS client not started");
    return -1;
  }
  auto *e = static_cast<dns_query_entry *>(NP_ALLOC(sizeof(dns_query_entry)));
  if (!e) return -1;
  int rc = in46_reshost(name, type, e, ifx);
  if (rc == 0) {
    const void *first = type == DNS_TYPE_A ? static_cast<const void *>(&e->ipv4[0]) : e->ipv6[0];
    const uint32_t n = type == DNS_TYPE_A ? e->n_ipv4 : e->n_ipv6;
    if (n == 0 || !ip_addr_is_valid_unicast(rec->family, first)) {
      rc = PLIX_DNS_ERR_BAD_ADDR;
    } else {
      // Clearing the whole field first leaves no old bytes behind a 4-byte IPv4 result.
      std::memset(&rec->addr, 0, sizeof rec->addr);
      std::memcpy(&rec->addr, first, type == DNS_TYPE_A ? 4 : 16);
    }
  }
  NP_FREE(e);
  return rc;
}

namespace {
// The host entry of dns_gethostbyname*: one caller at a time.
dns_query_entry g_host_view;
// Storage for names that are IPv4 literals, answered without a lookup.
char g_quad_name[32];
uint32_t g_quad_addr;
char *g_quad_addrs[2];
char *g_quad_aliases[1];
dns_hostent g_quad;
}  // namespace

// The returned entry lives in static storage, and a later call overwrites it. Callers must finish
// with it, or copy it, before the next one.
dns_hostent *dns_gethostbyname2(const char *name, int family) {
  if (!name || (family != 2 && family != 3)) return nullptr;
  uint8_t a[4];
  if (family == 2 && inet_pton(NET_AF_INET, name, a) == 0) {
    // The last byte of the zero-initialised buffer is not written, so the text stays terminated.
    std::strncpy(g_quad_name, name, sizeof g_quad_name - 1);
    std::memcpy(&g_quad_addr, a, 4);
    g_quad_addrs[0] = reinterpret_cast<char *>(&g_quad_addr);
    g_quad_addrs[1] = nullptr;
    g_quad_aliases[0] = nullptr;
    g_quad = {g_quad_name, g_quad_aliases, 2, 4, g_quad_addrs};
    return &g_quad;
  }
  const int rc = in46_reshost(name, family == 2 ? DNS_TYPE_A : DNS_TYPE_AAAA, &g_host_view, 0);
  if (rc != 0 || (family == 2 ? g_host_view.n_ipv4 : g_host_view.n_ipv6) == 0) return nullptr;
  // dns_query has pointed the view's names and addresses into g_host_view itself, so it does not
  // depend on the cached entry.
  return &g_host_view.he;
}

dns_hostent *dns_gethostbyname(const char *name) { return dns_gethostbyname2(name, 2); }

// Each out->addr[i] must be null or have room for 16 characters for IPv4, 48 for IPv6.
int plix_Net_DNSc_Get_Host_By_Name_Text(const char *name, int family, plix_dns_host_text *out) {
  if (!name || !out || (family != 2 && family != 3)) return -2;
  if (!plix_Net_DNSc_Is_Started()) return -13;
  auto *e = static_cast<dns_query_entry *>(NP_ALLOC(sizeof(dns_query_entry)));
  if (!e) return -1;
  const int rc = in46_reshost(name, family == 2 ? DNS_TYPE_A : DNS_TYPE_AAAA, e, 0);
  const uint32_t n = family == 2 ? e->n_ipv4 : e->n_ipv6;
  if (rc != 0 || n == 0) {
    NP_FREE(e);
    return -1;
  }
  if (out->name && out->name_len) {
    std::strncpy(out->name, name, out->name_len - 1);
    out->name[out->name_len - 1] = 0;
  }
  out->family = family;
  out->length = family == 2 ? 4 : 16;
  out->count = 0;
  for (uint32_t i = 0; i < n && i < DNS_MAX_ADDRS; ++i) {
    // Null outputs are skipped and not counted: with slots 0 and 2 given and three addresses
    // found, count is 2 though slot 2 is in use.
    if (!out->addr[i]) continue;
    if (family == 2) {
      inet_ntop(NET_AF_INET, &e->ipv4[i], out->addr[i], 16);
      NET_DBG("i: %d, h_addr_list: in: %x, out: %s", static_cast<int>(i), e->ipv4[i], out->addr[i]);
    } else {
      inet_ntop(NET_AF_INET6, e->ipv6[i], out->addr[i], 48);
      NET_DBG("i: %d, ipaddr->h_addr_list: %s", static_cast<int>(i), out->addr[i]);
    }
    ++out->count;
  }
  NP_FREE(e);
  return 0;
}

}  // extern "C"
