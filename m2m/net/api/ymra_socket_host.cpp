// Host texts to socket addresses and name queries over one PDP context:
// host and port splitting, literal classification, the custom DNS file and
// the DNS servers a context's interface gets for a query.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "dss.h"
#include "efs.h"
#include "net_utils.h"
#include "dns.h"
#include "ymra_fs.h"
#include "ymra_net.h"
#include "ymra_pdp.h"
#include "ymra_socket.h"
#include "ymra_trace.h"
#include "zelt.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define TRACE_INFO(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

constexpr uint32_t kHostMax = 256;
constexpr const char *kDefaultIf = "rmnet_data0";

constexpr uint32_t kFirstFreeSlot = 0xFFFF;

// One query at a time per interface: a query adds its servers, resolves
// and removes only what it added, so two queries on one interface never
// pull the servers from under each other.
zelt_lazy_pimutex g_if_lock[4];  // made again at each boot

struct IfLock {
  explicit IfLock(int index) : m(index >= 0 && index < 4 ? g_if_lock[index].get() : nullptr) {
    if (m) zelt_pimutex_lock(m);
  }
  ~IfLock() {
    if (m) zelt_pimutex_unlock(m);
  }
  zelt_mutex_t *m;
};

int if_index(const char *name) {
  if (std::strncmp(name, "rmnet_data", 10) == 0 && name[10] >= '0' && name[10] <= '3' && name[11] == 0)
    return name[10] - '0';
  return -1;
}

bool all_digits(const char *s, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; i++)
    if (!std::isdigit((unsigned char)s[i])) return false;
  return true;
}

// Port text (all digits): the value, or -1 when not a number, -2 when 65536
// or more.
long port_of(const char *s, size_t n) {
  if (!all_digits(s, n)) return -1;
  long v = 0;
  for (size_t i = 0; i < n; i++) {
    v = v * 10 + (s[i] - '0');
    if (v >= 65536) return -2;
  }
  return v;
}

// Servers added to one interface by this query (slot indexes 0..3).
struct Added {
  const char *ifname;
  bool slot[DNS_SERVERS_PER_IF] = {};
};

// Adds one server at the interface's first free slot; records which slot
// it took by comparing the server list before and after.
bool add_server(Added &a, const char *text) {
  plix_dns_server_list before{}, after{};
  const int idx = if_index(a.ifname);
  if (idx >= 0) plix_Net_DNSc_Get_Server_List(&before, idx);
  if (plix_Net_DNSc_Add_Server(text, kFirstFreeSlot, a.ifname) != 0) return false;
  if (idx >= 0 && plix_Net_DNSc_Get_Server_List(&after, idx) == 0) {
    for (int i = 0; i < DNS_SERVERS_PER_IF; i++)
      if (before.server[i].family == 0 && after.server[i].family != 0) {
        a.slot[i] = true;
        break;
      }
  }
  return true;
}

void remove_added(const Added &a) {
  for (int i = 0; i < DNS_SERVERS_PER_IF; i++)
    if (a.slot[i]) plix_Net_DNSc_Del_Server((uint32_t)i, a.ifname);
}

// Removes every server slot (0..3) of the interface.
int32_t _ymra_vx_dns_remove(const char *ifname) {
  if (ifname == nullptr) {
    TRACE_ERR("_ymra_vx_dns_remove invalid input");
    return 0;
  }
  for (uint32_t i = 0; i < DNS_SERVERS_PER_IF; i++) plix_Net_DNSc_Del_Server(i, ifname);
  return 1;
}

bool text_of(const uint8_t *addr, bool v6, char *out, size_t size) {
  return inet_ntop(v6 ? NET_AF_INET6 : NET_AF_INET, addr, out, size) != nullptr;
}

// The context's DNS pair of one family as texts; false when none.
bool context_dns(uint8_t cid, uint32_t type, char *p, char *s, size_t size) {
  uint8_t a[16] = {}, b[16] = {};
  if (ymra_pdp_get_DNS(nullptr, cid, type, a, b) != 1) return false;
  const uint8_t zero[16] = {};
  const size_t n = type == 0 ? 4 : 16;
  p[0] = s[0] = 0;
  if (std::memcmp(a, zero, n) != 0) text_of(a, type == 1, p, size);
  if (std::memcmp(b, zero, n) != 0) text_of(b, type == 1, s, size);
  return p[0] != 0 || s[0] != 0;
}

void dns_set(uint8_t cid, Added &a, const YMRA_SOCKET_CUSTOM_DNS *custom) {
  if (custom != nullptr) {
    TRACE_INFO(" _ymra_vx_dns_set use custom DNS len %d", (int)std::strlen(custom->primary));
    const char *p = custom->primary;
    if (custom->family == 0 && std::strcmp(p, "0.0.0.0") == 0) {
      TRACE_INFO("prim DNS IPv4 is zero");
    } else if (custom->family == 1 && (std::strcmp(p, "::") == 0 || std::strcmp(p, "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0") == 0)) {
      TRACE_INFO("prim DNS IPv6 is zero");
    } else if (p[0] == 0) {
      TRACE_INFO("cust DNS exist but primDNS empty");
    } else {
      char prim[64];
      std::snprintf(prim, sizeof prim, "%.63s", p);
      TRACE_INFO("dns prim: %s", prim);
      if (add_server(a, prim)) {
        if (custom->secondary[0]) {
          char sec[64];
          std::snprintf(sec, sizeof sec, "%.63s", custom->secondary);
          add_server(a, sec);
        }
        return;
      }
    }
  }
  for (uint32_t type = 0; type <= 1; type++) {
    char p[48], s[48];
    if (!context_dns(cid, type, p, s, sizeof p)) continue;
    TRACE_INFO("Get prim DNS, address: %s", p);
    if (p[0] && add_server(a, p) && s[0]) add_server(a, s);
  }
}

bool zero_addr(const uint8_t *a, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i]) return false;
  return true;
}

// Room the host entry takes in the caller's buffer for a name.
size_t hostent_bytes(size_t name_len, bool v6) {
  return alignof(char *) - 1 + 3 * sizeof(char *) + (v6 ? 16 : 4) + name_len + 1;
}

// Fills the BSD host entry in the caller's buffer: from the first pointer-
// aligned byte the address list {address pointer, 0}, the empty alias list
// {0}, the address, the name.
void fill_hostent(YMRA_SOCKET_BSD_HOSTENT *ret, char *buf, const char *name, const uint8_t *addr, bool v6) {
  const size_t alen = v6 ? 16 : 4;
  const uintptr_t at = ((uintptr_t)buf + alignof(char *) - 1) & ~(uintptr_t)(alignof(char *) - 1);
  char **words = reinterpret_cast<char **>(at);
  char *a = reinterpret_cast<char *>(words + 3);
  std::memcpy(a, addr, alen);
  char *n = a + alen;
  std::strcpy(n, name);
  words[0] = a;
  words[1] = nullptr;
  words[2] = nullptr;
  ret->h_name = n;
  ret->h_aliases = words + 2;
  ret->h_addrtype = v6 ? YMRA_AF_INET6 : YMRA_AF_INET;
  ret->h_length = (int32_t)alen;
  ret->h_addr_list = words;
}

void set_err(int32_t *err, int32_t code) {
  if (err) *err = code;
}

}  // namespace

extern "C" {

int32_t ymra_socket_parse_addr_and_port(const char *text, uint32_t len, char *host, uint32_t *host_len,
                                        uint16_t *port, uint8_t *port_given, uint8_t *bracket) {
  static const char *const fn = "ymra_socket_parse_addr_and_port";
  if (text == nullptr || host == nullptr || host_len == nullptr || port == nullptr || len == 0) {
    TRACE_ERR("[%s] NULL pointer", fn);
    return -1;
  }
  if (len > 255) {
    TRACE_ERR("[%s] ERROR addr too long", fn);
    return -1;
  }
  if (port_given) *port_given = 0;
  if (bracket) *bracket = 0;
  // Work on a terminated copy: the caller's text is never changed.
  char t[kHostMax];
  std::memcpy(t, text, len);
  t[len] = 0;
  len = (uint32_t)std::strlen(t);
  if (t[0] != '[') {
    const char *colon = std::strchr(t, ':');
    if (std::strchr(t, '.') == nullptr) {
      std::memcpy(host, t, len + 1);
      *host_len = len;
      return 1;
    }
    if (colon == nullptr) {
      std::memcpy(host, t, len + 1);
      *host_len = len;
      if (const char *slash = std::strchr(t, '/')) {
        *host_len = (uint32_t)(slash - t);
        host[*host_len] = 0;
      }
      return 1;
    }
    const size_t at = (size_t)(colon - t);
    const long p = port_of(colon + 1, len - at - 1);
    if (p == -1) {
      TRACE_ERR("[%s] port not a number", fn);
      return 0;
    }
    if (p < 0) return 0;
    std::memcpy(host, t, at);
    host[at] = 0;
    *host_len = (uint32_t)at;
    *port = (uint16_t)p;
    if (port_given) *port_given = 1;
    return 1;
  }
  const char *close = std::strchr(t, ']');
  if (close == nullptr) {
    TRACE_ERR("[%s] close bracket not found", fn);
    *host_len = 0;
    *port = 0;
    host[0] = 0;
    return 0;
  }
  size_t hl = (size_t)(close - t - 1);
  std::memcpy(host, t + 1, hl);
  host[hl] = 0;
  if (char *slash = std::strchr(host, '/')) {
    hl = (size_t)(slash - host);
    *slash = 0;
  }
  *host_len = (uint32_t)hl;
  if (bracket) *bracket = 1;
  if (close[1] == ':') {
    const long p = port_of(close + 2, std::strlen(close + 2));
    if (p == -1) {
      TRACE_ERR("[%s] port not a number", fn);
      return 0;
    }
    if (p < 0) {
      TRACE_ERR("[%s] port out of range", fn);
      return 0;
    }
    *port = (uint16_t)p;
    if (port_given) *port_given = 1;
  }
  return 1;
}

int32_t ymra_socket_check_ip_or_domain(const char *text, uint32_t len, YMRA_SOCKET_HOST_ADDR *out, int32_t pdp_type) {
  static const char *const fn = "ymra_socket_check_ip_or_domain";
  if (text == nullptr || out == nullptr || len == 0 || len >= 256) {
    TRACE_ERR("[%s] ERROR wrong parameter(s)", fn);
    return 4;
  }
  char t[kHostMax];
  std::memcpy(t, text, len);
  t[len] = 0;
  len = (uint32_t)std::strlen(t);
  if (std::strchr(t, '.') == nullptr) {
    if (pdp_type != YMRA_PDP_TYPE_IPV6 && pdp_type != YMRA_PDP_TYPE_IPV4V6) {
      TRACE_ERR("[%s] wrong pdp type: %d", fn, (int)pdp_type);
      return 3;
    }
    out->family = YMRA_AF_INET6;
    out->addr.family = YMRA_AF_INET6;
    if (ymra_socket_bsd_inet_pton(YMRA_AF_INET6, t, out->addr.u.v6.addr) == 1) return 0;
    TRACE_INFO("[%s] HEX v6 addr conversion failed", fn);
    return 1;
  }
  for (uint32_t i = 0; i < len; i++)
    if (!std::isdigit((unsigned char)t[i]) && t[i] != '.') return 1;
  long nums[16];
  int count = 0;
  const char *p = t;
  bool too_many = false;
  while (*p) {
    if (count == 16) {
      too_many = true;
      break;
    }
    long v = 0;
    int digits = 0;
    while (std::isdigit((unsigned char)*p)) {
      if (v < 100000) v = v * 10 + (*p - '0');
      p++;
      digits++;
    }
    if (digits == 0) {
      too_many = true;  // an empty number: malformed
      break;
    }
    nums[count++] = v;
    if (*p == '.') {
      p++;
      if (*p == 0) {
        TRACE_ERR("[%s] dot at the end, invalid", fn);
        return 3;
      }
    }
  }
  if (too_many || (count != 4 && count != 16)) {
    TRACE_ERR("[%s] dot decimal wrong length", fn);
    return 3;
  }
  if (pdp_type == YMRA_PDP_TYPE_IPV4V6) pdp_type = count == 4 ? YMRA_PDP_TYPE_IPV4 : YMRA_PDP_TYPE_IPV6;
  if (pdp_type == YMRA_PDP_TYPE_IPV4) {
    if (count != 4) return 3;
    uint8_t b[4];
    for (int i = 0; i < 4; i++) {
      if (nums[i] > 255) {
        TRACE_ERR("[%s] dot v4 address out of range", fn);
        out->addr.u.v4.addr = 0;
        return 2;
      }
      b[i] = (uint8_t)nums[i];
    }
    out->family = YMRA_AF_INET;
    out->addr.family = YMRA_AF_INET;
    std::memcpy(&out->addr.u.v4.addr, b, 4);
    return 0;
  }
  if (pdp_type == YMRA_PDP_TYPE_IPV6) {
    if (count != 16) return 3;
    uint8_t b[16];
    for (int i = 0; i < 16; i++) {
      if (nums[i] > 255) {
        TRACE_ERR("[%s] dot v6 address out of range", fn);
        std::memset(out->addr.u.v6.addr, 0, 16);
        return 2;
      }
      b[i] = (uint8_t)nums[i];
    }
    out->family = YMRA_AF_INET6;
    out->addr.family = YMRA_AF_INET6;
    std::memcpy(out->addr.u.v6.addr, b, 16);
    return 0;
  }
  TRACE_ERR("[%s] wrong pdp type: %d or address: %d", fn, (int)pdp_type, count);
  return 3;
}

int32_t ymra_socket_host_to_sockaddr(const char *host, uint32_t len, uint8_t cid, uint16_t port, int32_t *pdp_type,
                                     YMRA_SOCKET_HOST_ADDR *out) {
  static const char *const fn = "ymra_socket_host_to_sockaddr";
  if (host == nullptr || out == nullptr || pdp_type == nullptr) {
    TRACE_ERR("[%s] ERROR NULL pointer", fn);
    return 255;
  }
  std::memset(out, 0, sizeof *out);
  int32_t rc = ymra_socket_check_ip_or_domain(host, len, out, *pdp_type);
  if (rc >= 2) {
    TRACE_ERR("[%s] Invalid or incompatible IP version", fn);
    return 2;
  }
  bool resolved = false;
  if (rc == 1) {
    char name[kHostMax];
    std::memcpy(name, host, len);
    name[len] = 0;
    char text[64] = {};
    int32_t type = *pdp_type;
    // One query of a family: the answer's address as text.
    const auto query = [&](bool v6) {
      YMRA_SOCKET_BSD_HOSTENT he{}, *res = nullptr;
      char buf[128];
      int32_t err = 0;
      const int32_t fam = v6 ? YMRA_AF_INET6 : YMRA_AF_INET;
      return ymra_socket_bsd_get_host_by_name_2_r_cid(name, fam, &he, buf, sizeof buf, &res, &err, cid) == 0 && res &&
             he.h_addrtype == fam && text_of((const uint8_t *)he.h_addr_list[0], v6, text, sizeof text);
    };
    bool got = false;
    if ((type == YMRA_PDP_TYPE_IPV6 || type == YMRA_PDP_TYPE_IPV4V6) && query(true)) {
      type = YMRA_PDP_TYPE_IPV6;
      got = true;
    }
    if (!got && type != YMRA_PDP_TYPE_IPV6 && query(false)) {
      type = YMRA_PDP_TYPE_IPV4;
      got = true;
    }
    if (!got) {
      TRACE_ERR("[%s] ERROR - failed to resolve hostname over IPv4 & IPv6", fn);
      return 3;
    }
    std::memset(out, 0, sizeof *out);
    if (ymra_socket_check_ip_or_domain(text, (uint32_t)std::strlen(text), out, type) != 0) {
      TRACE_ERR("[%s] INVALID or INCOMPATIBLE IP address", fn);
      return 3;
    }
    *pdp_type = type;
    resolved = true;
  }
  if (out->family == YMRA_AF_INET6 && (*pdp_type == YMRA_PDP_TYPE_IPV6 || *pdp_type == YMRA_PDP_TYPE_IPV4V6)) {
    *pdp_type = YMRA_PDP_TYPE_IPV6;
    out->addr.port = byte_swap16(port);
    TRACE_INFO("[%s] IPV6 Server addr, port: %d", fn, (int)port);
    return 0;
  }
  if (out->family == YMRA_AF_INET && (*pdp_type == YMRA_PDP_TYPE_IPV4 || *pdp_type == YMRA_PDP_TYPE_IPV4V6)) {
    *pdp_type = YMRA_PDP_TYPE_IPV4;
    out->addr.port = byte_swap16(port);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&out->addr.u.v4.addr);
    TRACE_INFO(resolved ? "[%s] Resolved IPv4 Server Addr: %d.%d.%d.%d, port: %d"
                        : "[%s] IPv4 Server Addr: %d.%d.%d.%d, port: %d",
               fn, b[0], b[1], b[2], b[3], (int)port);
    return 0;
  }
  if (resolved) {
    TRACE_ERR("[%s] ERROR, Incompatible IP / PDP version", fn);
    return 3;
  }
  TRACE_ERR("[%s] ERROR, incompatible IP version", fn);
  return 2;
}

uint32_t ymra_socket_dns_timeout_ms(void) {
  YMRA_NET_REG_STATUS_INFO st{};
  if (ymra_net_utils_get_reg_status(&st) != 1) {
    TRACE_ERR("Failed to get reg status info");
    return 7000;
  }
  return st.rat == 9 ? 7000 : 2000;
}

int32_t ymra_socket_bsd_get_host_by_name_2_r_cid(const char *name, int32_t family, YMRA_SOCKET_BSD_HOSTENT *ret,
                                                 char *buf, uint32_t buflen, YMRA_SOCKET_BSD_HOSTENT **result,
                                                 int32_t *err, uint8_t cid) {
  TRACE_INFO("ymra_socket_bsd_get_host_by_name_2_r_cid cid %u", (unsigned)cid);
  YMRA_SOCKET_CUSTOM_DNS custom{};
  const bool has_custom = ymra_socket_get_custom_DNS(cid, &custom) == 1;
  if (result == nullptr || name == nullptr || ret == nullptr || buf == nullptr) {
    set_err(err, YMRA_DNS_ERR_ARGS);
    return -1;
  }
  *result = nullptr;
  const size_t nl = std::strlen(name);
  if (nl >= kHostMax || buflen < hostent_bytes(nl, family != YMRA_AF_INET)) {
    set_err(err, YMRA_DNS_ERR_BUFFER);
    return -1;
  }
  uint8_t lit[16];
  if (inet_pton(NET_AF_INET, name, lit) == 0 || inet_pton(NET_AF_INET6, name, lit) == 0) {
    const bool v6 = inet_pton(NET_AF_INET, name, lit) != 0;
    if ((family == YMRA_AF_INET) == v6) {
      TRACE_ERR("wrong IP family");
      set_err(err, YMRA_DNS_ERR_ARGS);
      return -1;
    }
    if (v6) inet_pton(NET_AF_INET6, name, lit);
    fill_hostent(ret, buf, name, lit, v6);
    *result = ret;
    set_err(err, 0);
    return 0;
  }
  char ifname[64];
  if (ymra_socket_cid_ifname(cid, ifname, sizeof ifname) < 0) {
    set_err(err, YMRA_DNS_ERR_NO_IFACE);
    return -1;
  }
  IfLock serial(if_index(ifname));
  if (!plix_Net_DNSc_Is_Started()) plix_Net_DNSc_Command(1);
  Added added{ifname};
  dns_set(cid, added, has_custom ? &custom : nullptr);
  const uint32_t to = ymra_socket_dns_timeout_ms();
  TRACE_INFO("DNS timeout: %d", (int)to);
  if (const int r = plix_Net_DNSc_Set_Client_timeout(to)) TRACE_ERR("plix_Net_DNSc_Set_Client_timeout ERROR %d", r);
  plix_ip_addr a{};
  a.family = family == YMRA_AF_INET ? NET_AF_INET : NET_AF_INET6;
  const int32_t r = plix_Net_DNSc_Reshost(name, &a, ifname);
  remove_added(added);
  const bool v6 = family != YMRA_AF_INET;
  const uint8_t *got = v6 ? a.addr.v6 : reinterpret_cast<const uint8_t *>(&a.addr.v4);
  if (r != 0 || zero_addr(got, v6 ? 16 : 4)) {
    set_err(err, YMRA_DNS_ERR_NOT_RESOLVED);
    return -1;
  }
  fill_hostent(ret, buf, name, got, v6);
  char text[64] = {};
  text_of(got, v6, text, sizeof text);
  TRACE_INFO("DNSc_Reshost: %.*s %s", 64, name, text);
  *result = ret;
  set_err(err, 0);
  return 0;
}

int32_t ymra_socket_fs_read_file(const char *path, uint32_t size, void *buffer) {
  static const char *const fn = "ymra_socket_fs_read_file";
  if (path == nullptr || buffer == nullptr) return -1;
  struct efs_stat st {};
  if (ymra_fs_stat(path, &st) != 0) {
    TRACE_ERR("[%s] file not exist", fn);
    return -2;
  }
  if (st.st_size != size) {
    TRACE_ERR("[%s] Wrong size! expected: %d, actual: %d", fn, (int)size, (int)st.st_size);
    return 0;
  }
  const int fd = ymra_fs_open(path, 0, 0);
  if (fd < 0) {
    TRACE_ERR("[%s] file open failed", fn);
    return 0;
  }
  const int32_t n = ymra_fs_read(fd, buffer, size);
  ymra_fs_close(fd);
  if (n != (int32_t)size) {
    TRACE_ERR("[%s] read size missmatch", fn);
    return 0;
  }
  return 1;
}

int32_t ymra_socket_get_custom_DNS(uint8_t cid, YMRA_SOCKET_CUSTOM_DNS *out) {
  TRACE_INFO("ymra_socket_get_custom_DNS entry");
  if (out == nullptr) {
    TRACE_ERR("ymra_socket_get_custom_DNS NULL pointer");
    return -1;
  }
  // The file holds cids 1..6 only: any other cid has no custom servers.
  if (cid < 1 || cid > YMRA_SOCKET_CUSTOM_DNS_CIDS) return 0;
  static YMRA_SOCKET_CUSTOM_DNS all[YMRA_SOCKET_CUSTOM_DNS_CIDS];
  static zelt_lazy_pimutex m;  // made again at each boot
  zelt_pimutex_guard g(m.get());
  if (ymra_socket_fs_read_file(YMRA_SOCKET_CUSTOM_DNS_FILE, YMRA_SOCKET_CUSTOM_DNS_BYTES, all) != 1) {
    TRACE_ERR("[%s] read fail - restore default val", "ymra_socket_get_custom_DNS");
    return -2;
  }
  const YMRA_SOCKET_CUSTOM_DNS &r = all[cid - 1];
  if (r.primary[0] == 0) {
    TRACE_INFO("ymra_socket_get_custom_DNS NO DNS cid%d", (int)cid);
    return 0;
  }
  std::memset(out, 0, sizeof *out);
  out->family = r.family;
  std::memcpy(out->primary, r.primary, YMRA_SOCKET_DNS_TEXT - 1);
  std::memcpy(out->secondary, r.secondary, YMRA_SOCKET_DNS_TEXT - 1);
  TRACE_INFO("ymra_socket_get pDNS %s", out->primary);
  TRACE_INFO("ymra_socket_get sDNS %s", out->secondary);
  return 1;
}

int32_t ymra_socket_cust_DNS_delete_file(void) {
  struct efs_stat st {};
  if (ymra_fs_stat(YMRA_SOCKET_CUSTOM_DNS_FILE, &st) != 0) return 1;
  if (ymra_fs_unlink(YMRA_SOCKET_CUSTOM_DNS_FILE) != 0) {
    TRACE_ERR("[%s] delete failed, file: %.*s", "ymra_socket_cust_DNS_delete_file", 64, YMRA_SOCKET_CUSTOM_DNS_FILE);
    return 0;
  }
  return 1;
}

int32_t ymra_socket_cid_ifname(uint8_t cid, char *name, uint32_t size) {
  if (cid < 1 || cid > YMRA_PDP_CID_MAX || name == nullptr) return -1;
  const uint32_t h = _ymra_pdp_get_dss(cid);
  if (h == 0 || dss_get_device_name(h, name, size) != 0) return -1;
  return (int32_t)std::strlen(name);
}

int32_t ymra_socket_cid_dns_add(uint8_t cid) {
  char ifname[64];
  if (ymra_socket_cid_ifname(cid, ifname, sizeof ifname) < 0) {
    TRACE_ERR("ymra_socket_cid_dns_add ERROR");
    return 0;
  }
  Added a{ifname};
  dns_set(cid, a, nullptr);
  return 1;
}

int32_t ymra_socket_cid_dns_clean(uint8_t cid) {
  char ifname[64];
  if (ymra_socket_cid_ifname(cid, ifname, sizeof ifname) < 0) {
    TRACE_ERR("ymra_socket_cid_dns_clean ERROR");
    return 0;
  }
  return _ymra_vx_dns_remove(ifname);
}

int32_t ymra_socket_find_dns_cid(uint8_t *cid) {
  if (cid == nullptr) return 0;
  for (uint8_t c = 1; c <= 6; c++) {
    bool found = false;
    if (ymra_socket_cid_dns_add(c) == 1) {
      plix_dns_server_list list{};
      if (plix_Net_DNSc_Get_Server_List(&list, 0) == 0)
        for (const plix_ip_addr &e : list.server) found |= e.family != 0;
      ymra_socket_cid_dns_clean(c);
    }
    if (found) {
      *cid = c;
      return 1;
    }
  }
  return 0;
}

int32_t ymra_socket_default_dns_add(uint8_t cid) {
  int added = 0;
  for (uint32_t type = 0; type <= 1; type++) {
    char p[48], s[48];
    if (!context_dns(cid, type, p, s, sizeof p)) {
      TRACE_ERR(type == 0 ? "Failed to get IPV4 DNS from cid %d" : "Failed to get IPV6 DNS from cid %d", (int)cid);
      continue;
    }
    const uint32_t first = type == 0 ? 0 : 2;
    const bool prim = p[0] && plix_Net_DNSc_Add_Server(p, first, kDefaultIf) == 0;
    added += prim;
    if (s[0]) added += plix_Net_DNSc_Add_Server(s, prim ? first + 1 : first, kDefaultIf) == 0;
  }
  if (added == 0) {
    TRACE_ERR("Failed to add one or more DNS servers to plix_Net_DNSc");
    return 0;
  }
  return 1;
}

int32_t ymra_socket_default_dns_clean(void) {
  bool ok = true;
  for (uint32_t i = 0; ok && i < DNS_SERVERS_PER_IF; i++) ok = plix_Net_DNSc_Del_Server(i, kDefaultIf) == 0;
  if (!ok) {
    TRACE_ERR("Failed to remove one or more DNS servers from plix_Net_DNSc");
    return 0;
  }
  return 1;
}

}  // extern "C"
