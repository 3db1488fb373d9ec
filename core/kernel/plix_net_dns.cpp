// The DNS family, requests 0x102C7 to 0x102D3 (plix_net.h; the rest of the
// range answers -1): the DNS client's platform calls for application
// modules and kernel callers.
//
// Texts and records are copied from and to the calling module's own memory
// with the checked copies; a refused copy answers -1. Resolutions block the
// module's calling thread until the resolver gives its answer.
//
// Host lookup (0x102D1: p0 name, p1 family 2 or 3, a0 the module's buffer,
// a1 its size in bytes): the firmware allocates nothing in the module. The
// module hands one buffer and the host entry is laid into it whole, every
// pointer an address inside that buffer: the entry (plix_net_hostent),
// the empty alias list, the null-terminated address list, the addresses
// (4 or 16 bytes each, up to five) and the name. The entry is built here
// and copied out in one checked copy, so a buffer not wholly the caller's,
// or too small for the entry, answers -1 and nothing is written. A dotted
// quad of family 2 is answered without a query; a failed resolution passes
// the resolver's result on (-10, -24, -43), an answer without an address
// of the family gives -1.
#include <cstddef>
#include <cstring>

#include "plix_net_internal.h"

namespace plix_net {
namespace {

constexpr size_t kNameMax = PLIX_NET_DNS_NAME_BYTES;
constexpr size_t kMaxAddrs = PLIX_NET_DNS_MAX_ADDRS;
constexpr size_t kShortMax = 64;  // address texts and interface names

bool to_module(uintptr_t dst, const void *src, size_t n) {
  return dst && zelt_copy_to_user(reinterpret_cast<void *>(dst), n, src, n) == 0;
}

int32_t reshost(const plix_net_calls &c, uintptr_t name_at, uintptr_t rec_at, const char *if_name) {
  char name[kNameMax];
  alignas(4) uint8_t rec[PLIX_NET_ADDR_REC_BYTES] = {};
  if (!copy_text_in(name, name_at, sizeof name) || !rec_at || !copy_in(rec, sizeof rec, rec_at)) return -1;
  const int32_t rc = c.dns_reshost(name, rec, if_name);
  return to_module(rec_at, rec, sizeof rec) ? rc : -1;
}

// The host entry of one lookup as it lands in the module's buffer.
struct HostImage {
  uint8_t bytes[sizeof(plix_net_hostent) + (2 + kMaxAddrs) * sizeof(char *) + kMaxAddrs * 16 + kNameMax];
  size_t used = 0;
};

// Lays the entry out for a buffer at module address `base`.
void lay_out(HostImage &img, uintptr_t base, const char *name, int family, const uint8_t *addrs, uint32_t count) {
  const size_t alen = family == 2 ? 4 : 16;
  std::memset(img.bytes, 0, sizeof img.bytes);
  size_t at = sizeof(plix_net_hostent);
  const size_t aliases = at;
  at += sizeof(char *);
  const size_t list = at;
  at += (count + 1) * sizeof(char *);
  const size_t addr0 = at;
  at += count * alen;
  const size_t name_at = at;
  const size_t name_len = std::strlen(name) + 1;
  std::memcpy(img.bytes + name_at, name, name_len);
  img.used = name_at + name_len;
  std::memcpy(img.bytes + addr0, addrs, count * alen);
  for (uint32_t i = 0; i < count; i++) {
    const uintptr_t a = base + addr0 + i * alen;
    std::memcpy(img.bytes + list + i * sizeof(char *), &a, sizeof a);
  }
  plix_net_hostent he{};
  he.h_name = reinterpret_cast<char *>(base + name_at);
  he.h_aliases = reinterpret_cast<char **>(base + aliases);
  he.h_addrtype = family;
  he.h_length = static_cast<int32_t>(alen);
  he.h_addr_list = reinterpret_cast<char **>(base + list);
  std::memcpy(img.bytes, &he, sizeof he);
}

int32_t host_lookup(const plix_net_calls &c, uintptr_t name_at, uintptr_t family_word, uintptr_t buf_at,
                    uintptr_t buf_len) {
  char name[kNameMax];
  const auto family = static_cast<int32_t>(family_word);
  if ((family != 2 && family != 3) || !buf_at || !copy_text_in(name, name_at, sizeof name) || !name[0]) return -1;
  uint8_t addrs[kMaxAddrs * 16];
  uint32_t count = 0;
  const int32_t rc = c.dns_lookup(name, family, addrs, &count);
  if (rc != 0) return rc;
  if (!count) return -1;
  if (count > kMaxAddrs) count = kMaxAddrs;
  HostImage img;
  lay_out(img, buf_at, name, family, addrs, count);
  if (buf_len < img.used) return -1;
  return to_module(buf_at, img.bytes, img.used) ? 0 : -1;
}

}  // namespace

int32_t dns_requests(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t,
                     uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  const plix_net_calls *calls_now = calls();
  if (!calls_now) return -1;
  const plix_net_calls &c = *calls_now;
  char text[kShortMax], if_name[kShortMax];
  switch (request) {
    case 0x102C7:
      return c.dns_is_started();
    case 0x102C8:
      return c.dns_command(static_cast<uint8_t>(p0));
    case 0x102C9:
      return reshost(c, p0, p1, nullptr);
    case 0x102CA:
      if (!copy_text_in(if_name, a0, sizeof if_name)) return -1;
      return reshost(c, p0, p1, if_name);
    case 0x102CB: {
      alignas(4) uint8_t list[PLIX_NET_SERVER_LIST_BYTES] = {};
      const int32_t rc = c.dns_server_list(list, static_cast<uint8_t>(p1));
      return rc == 0 && !to_module(p0, list, sizeof list) ? -1 : rc;
    }
    case 0x102CC:
      if (!copy_text_in(text, p0, sizeof text)) return -1;
      return c.dns_add_server(text, static_cast<uint32_t>(p1), nullptr);
    case 0x102CD:
      if (!copy_text_in(text, p0, sizeof text) || !copy_text_in(if_name, a0, sizeof if_name)) return -1;
      return c.dns_add_server(text, static_cast<uint32_t>(p1), if_name);
    case 0x102CE:
      return c.dns_del_server(static_cast<uint32_t>(p0), nullptr);
    case 0x102CF:
      if (!copy_text_in(if_name, p1, sizeof if_name)) return -1;
      return c.dns_del_server(static_cast<uint32_t>(p0), if_name);
    case 0x102D2: {
      // The slot of a server's address on an interface: text p0, interface
      // name p1, the slot out to a0.
      uint32_t slot = 0;
      if (!copy_text_in(text, p0, sizeof text) || !copy_text_in(if_name, p1, sizeof if_name)) return -1;
      const int32_t rc = c.dns_server_index(text, &slot, if_name);
      return rc == 0 && !to_module(a0, &slot, sizeof slot) ? -1 : rc;
    }
    case 0x102D1:
      return host_lookup(c, p0, p1, a0, a1);
    case 0x102D3:
      return c.dns_set_timeout(static_cast<uint32_t>(p0));
    default:
      // 0x102D0 is not served.
      return -1;
  }
}

}  // namespace plix_net
