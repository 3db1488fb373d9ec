// The IP stack's side of the kernel's network request families
// (plix_net.h): its platform socket, interface and DNS calls in the
// kernel's table, which the composition root installs. The kernel copies
// a module's records; the records it hands on have this stack's layouts,
// checked below.
#include <cstddef>

#include "dns.h"
#include "ipstack.h"
#include "net_filter.h"
#include "net_if.h"
#include "net_if_api.h"
#include "net_ping.h"
#include "net_utils.h"
#include "pkt_buf.h"
#include "plix_net.h"
#include "plix_socket.h"
#include "port/ipstack_internal.h"

namespace {

// The sets pass through the kernel's table as untyped pointers, so only these checks tie both
// sides to one size; a change on one side alone stops the build.
static_assert(sizeof(plix_fd_set_t) == PLIX_NET_FD_SET_BYTES);
static_assert(sizeof(plix_ws_set_t) == PLIX_NET_WS_SET_BYTES);
static_assert(sizeof(plix_ip_addr) == PLIX_NET_ADDR_REC_BYTES);
static_assert(sizeof(plix_dns_server_list) == PLIX_NET_SERVER_LIST_BYTES);
static_assert(DNS_NAME_BYTES == PLIX_NET_DNS_NAME_BYTES && DNS_MAX_ADDRS == PLIX_NET_DNS_MAX_ADDRS);
// Equal sizes alone would not show two fields swapped, so the offsets of the address type and the
// address list are compared too.
static_assert(sizeof(dns_hostent) == sizeof(plix_net_hostent) &&
              offsetof(dns_hostent, h_addrtype) == offsetof(plix_net_hostent, h_addrtype) &&
              offsetof(dns_hostent, h_addr_list) == offsetof(plix_net_hostent, h_addr_list));

static_assert(NET_IF_NAME_MAX == PLIX_NET_IF_NAME_BYTES && NET_ERR_INVALID_ADDR == PLIX_NET_ERR_INVALID_ADDR);
// ping4_ext() receives both records as void pointers and casts them, which holds only while the
// sizes agree.
static_assert(sizeof(ping4_params) == PLIX_NET_PING_PARAMS_BYTES && sizeof(ping_outcome) == PLIX_NET_PING_OUTCOME_BYTES);
static_assert(FILTER_RECORD_BYTES == PLIX_NET_FILTER_RECORD_BYTES && FILTER_REQ_ADD == PLIX_NET_FILTER_ADD &&
              FILTER_REQ_REMOVE == PLIX_NET_FILTER_REMOVE);
// The pool limit also bounds what buffer_profile() writes: 8 bytes for each pool.
static_assert(PK_MAX_POOLS == PLIX_NET_POOLS_MAX && NET_AF_INET == PLIX_NET_FAMILY_INET &&
              NET_AF_INET6 == PLIX_NET_FAMILY_INET6);

// A set kind's calls over its own record type.
template <typename Set, int32_t (*Select)(Set *, Set *, Set *, int32_t), int32_t (*Zero)(Set *),
          int32_t (*Clr)(int32_t, Set *), int32_t (*Put)(int32_t, Set *), int32_t (*IsSet)(int32_t, Set *)>
constexpr plix_net_set_calls set_calls() {
  // The functions are template arguments, so the lambdas capture nothing and turn into plain
  // function pointers. Their order must follow the members of plix_net_set_calls; clear, put and
  // is-set have the same signature, so the compiler would not notice a swap.
  return {
      [](void *r, void *w, void *e, int32_t t) {
        return Select(static_cast<Set *>(r), static_cast<Set *>(w), static_cast<Set *>(e), t);
      },
      [](void *s) { return Zero(static_cast<Set *>(s)); },
      [](int32_t h, void *s) { return Clr(h, static_cast<Set *>(s)); },
      [](int32_t h, void *s) { return Put(h, static_cast<Set *>(s)); },
      [](int32_t h, void *s) { return IsSet(h, static_cast<Set *>(s)); },
  };
}

// Family 2 asks for IPv4 and any other value for IPv6. addrs needs room for DNS_MAX_ADDRS
// addresses of 4 or 16 bytes. The count is 0 on failure and may also be 0 when the resolver
// returns 0 without an address.
int32_t lookup(const char *name, int32_t family, uint8_t *addrs, uint32_t *count) {
  *count = 0;
  // inet_pton() returns 0 for success here. An IPv4 address given as text is answered at once,
  // with no query; IPv6 text goes on to the resolver.
  if (family == 2 && inet_pton(NET_AF_INET, name, addrs) == 0) {
    *count = 1;
    return 0;
  }
  auto *e = static_cast<dns_query_entry *>(NP_ALLOC(sizeof(dns_query_entry)));
  if (!e) return -1;
  const int rc = in46_reshost(name, family == 2 ? DNS_TYPE_A : DNS_TYPE_AAAA, e, 0);
  uint32_t n = family == 2 ? e->n_ipv4 : e->n_ipv6;
  // Bounds the copy below to what the caller's array holds.
  if (n > DNS_MAX_ADDRS) n = DNS_MAX_ADDRS;
  if (rc == 0 && n) {
    // The addresses are packed one after another: three IPv6 addresses take 48 bytes, three IPv4
    // addresses 12.
    std::memcpy(addrs, family == 2 ? static_cast<const void *>(e->ipv4) : static_cast<const void *>(e->ipv6),
                n * (family == 2 ? 4 : 16));
    *count = n;
  }
  // Both outcomes of the query pass here, so the entry is freed whether or not it succeeded.
  NP_FREE(e);
  return rc;
}

// rec is 80 bytes: four 16-byte addresses at 0, 16, 32 and 48, then four 32-bit prefix lengths
// from 64.
int32_t ipv6_config(const char *name, uint8_t *rec) {
  uint32_t plen[4] = {};
  const int rc = plix_Net_IPv6_Config(name, rec, rec + 16, rec + 32, rec + 48, plen);
  // The lengths go through a local array because a byte record need not be aligned for 32-bit
  // words. They are copied on failure too.
  std::memcpy(rec + 64, plen, sizeof plen);
  return rc;
}

// Writes 8 bytes for each pool: its count, then its size, both with the lowest byte first.
void buffer_profile(uint8_t *pairs, int32_t *entries_out, int32_t *profile_out) {
  const pk_pool_entry *table = nullptr;
  int entries = 0, profile = 0;
  pk_profile_get(&table, &entries, &profile);
  // pairs has room for PK_MAX_POOLS pools, so a longer table is cut and the cut number is what the
  // caller gets.
  if (entries > static_cast<int>(PK_MAX_POOLS)) entries = PK_MAX_POOLS;
  for (int i = 0; table && i < entries; ++i) {
    for (int b = 0; b < 4; ++b) {
      // A count of 0x0102 is stored as 02 01 00 00, whatever the byte order of the processor.
      pairs[8 * i + b] = static_cast<uint8_t>(table[i].count >> (8 * b));
      pairs[8 * i + 4 + b] = static_cast<uint8_t>(table[i].size >> (8 * b));
    }
  }
  *entries_out = entries;
  *profile_out = profile;
}

// Filled by position, so the entries must stay in the member order of plix_net_if_calls.
constexpr plix_net_if_calls kInterfaceCalls = {
    [](const char *name, int32_t command, uint32_t *address, uint32_t *mask, uint32_t *gateway) {
      return static_cast<int32_t>(plix_Net_IPv4_Config(name, command, address, mask, gateway));
    },
    ipv6_config,
    [](const char *name, int32_t *index) {
      // A null index is passed on as null. Otherwise the result goes through a local int that
      // starts at 0, and *index is written even when the call fails.
      int n = 0;
      const int rc = net_if_number(name, index ? &n : nullptr);
      if (index) *index = n;
      return static_cast<int32_t>(rc);
    },
    [](const char *name, int32_t kind, int32_t reset, void *out, uint32_t out_len) {
      return static_cast<int32_t>(net_if_stats(name, kind, reset, out, out_len));
    },
    [](uint32_t address, uint32_t size) { return static_cast<int32_t>(ping4(address, size)); },
    [](const void *params, void *outcome) {
      return static_cast<int32_t>(
          ping4_ext(static_cast<const ping4_params *>(params), static_cast<ping_outcome *>(outcome)));
    },
    [](uint32_t request, const uint8_t *record, uint32_t length) {
      return static_cast<int32_t>(filter_record_apply(request, record, length));
    },
    [](int32_t family, const char *text, void *out) { return static_cast<int32_t>(inet_pton(family, text, out)); },
    [](int32_t family, const void *address, char *text, uint32_t size) {
      // inet_ntop() returns a pointer; the table's call reports 0 for success and -1 for null.
      return inet_ntop(family, address, text, size) ? 0 : -1;
    },
    ipv4_addr_from_text,
    buffer_profile,
};

// Also filled by position. plix_bind and plix_connect have the same signature, as do
// plix_getsockname and plix_getpeername, so swapping such a pair would still compile and send
// calls to the wrong function.
const plix_net_calls kCalls = {
    plix_socket,
    plix_bind,
    plix_listen,
    plix_accept,
    plix_connect,
    plix_setsockopt,
    plix_getsockopt,
    plix_socketclose,
    plix_errno,
    plix_recvfrom,
    plix_recv,
    plix_sendto,
    plix_send,
    plix_getsockname,
    plix_getpeername,
    plix_shutdown,
    set_calls<plix_fd_set_t, plix_select, plix_fd_zero, plix_fd_clr, plix_fd_set, plix_fd_isset>(),
    set_calls<plix_ws_set_t, plix_select_ws, plix_ws_zero, plix_ws_clr, plix_ws_set, plix_ws_isset>(),
    [] { return static_cast<int32_t>(plix_Net_DNSc_Is_Started()); },
    [](int32_t command) { return static_cast<int32_t>(plix_Net_DNSc_Command(command)); },
    [](const char *name, void *rec, const char *if_name) {
      // The cast relies on the size check for plix_ip_addr at the top.
      return static_cast<int32_t>(plix_Net_DNSc_Reshost(name, static_cast<plix_ip_addr *>(rec), if_name));
    },
    [](void *list, int32_t family) {
      return static_cast<int32_t>(plix_Net_DNSc_Get_Server_List(static_cast<plix_dns_server_list *>(list), family));
    },
    [](const char *text, uint32_t slot, const char *if_name) {
      return static_cast<int32_t>(plix_Net_DNSc_Add_Server(text, slot, if_name));
    },
    [](uint32_t slot, const char *if_name) { return static_cast<int32_t>(plix_Net_DNSc_Del_Server(slot, if_name)); },
    [](const char *text, uint32_t *slot, const char *if_name) {
      return static_cast<int32_t>(plix_Net_DNSc_Get_Server_Index(text, slot, if_name));
    },
    [](uint32_t ms) { return static_cast<int32_t>(plix_Net_DNSc_Set_Client_timeout(ms)); },
    lookup,
    kInterfaceCalls,
};

}  // namespace

// The table is constant and static: the pointer stays valid and is not to be freed.
extern "C" const plix_net_calls *net_plix_calls(void) { return &kCalls; }
