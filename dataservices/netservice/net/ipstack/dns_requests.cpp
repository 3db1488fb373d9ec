// The DNS family of module requests (0x102C7 to 0x102D3; the rest of the
// range answers -1): the platform calls of dns.h for application modules.
// Texts and records are copied from and to the calling module's own memory
// with the checked copies; a refused copy answers -1. Resolutions block the
// module's calling thread until the resolver gives its answer.
#include <cstring>

#include "dns.h"
#include "ipstack_internal.h"
#include "plix.h"

namespace net {
namespace {

constexpr size_t kNameMax = DNS_NAME_BYTES;
constexpr size_t kShortMax = 64;  // address texts and interface names

bool to_module(uintptr_t dst, const void *src, size_t n) {
  return dst && zelt_copy_to_user(reinterpret_cast<void *>(dst), n, src, n) == 0;
}

int32_t reshost(uintptr_t name_at, uintptr_t rec_at, const char *if_name) {
  char name[kNameMax];
  plix_ip_addr rec{};
  if (!net_copy_text_in(name, name_at, sizeof name) || !rec_at ||
      zelt_copy_from_user(&rec, sizeof rec, reinterpret_cast<const void *>(rec_at), sizeof rec) != 0)
    return -1;
  const int rc = plix_Net_DNSc_Reshost(name, &rec, if_name);
  return to_module(rec_at, &rec, sizeof rec) ? rc : -1;
}

}  // namespace

int32_t dns_module_requests(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t,
                            uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                            uintptr_t) {
  char text[kShortMax], if_name[kShortMax];
  switch (request) {
    case 0x102C7:
      return plix_Net_DNSc_Is_Started();
    case 0x102C8:
      return plix_Net_DNSc_Command(static_cast<uint8_t>(p0));
    case 0x102C9:
      return reshost(p0, p1, nullptr);
    case 0x102CA:
      if (!net_copy_text_in(if_name, a0, sizeof if_name)) return -1;
      return reshost(p0, p1, if_name);
    case 0x102CB: {
      plix_dns_server_list list{};
      const int rc = plix_Net_DNSc_Get_Server_List(&list, static_cast<uint8_t>(p1));
      return rc == 0 && !to_module(p0, &list, sizeof list) ? -1 : rc;
    }
    case 0x102CC:
      if (!net_copy_text_in(text, p0, sizeof text)) return -1;
      return plix_Net_DNSc_Add_Server(text, static_cast<uint32_t>(p1), nullptr);
    case 0x102CD:
      if (!net_copy_text_in(text, p0, sizeof text) || !net_copy_text_in(if_name, a0, sizeof if_name)) return -1;
      return plix_Net_DNSc_Add_Server(text, static_cast<uint32_t>(p1), if_name);
    case 0x102CE:
      return plix_Net_DNSc_Del_Server(static_cast<uint32_t>(p0), nullptr);
    case 0x102CF:
      if (!net_copy_text_in(if_name, p1, sizeof if_name)) return -1;
      return plix_Net_DNSc_Del_Server(static_cast<uint32_t>(p0), if_name);
    case 0x102D2: {
      // The slot of a server's address on an interface: text p0, interface
      // name p1, the slot out to a0.
      uint32_t slot = 0;
      if (!net_copy_text_in(text, p0, sizeof text) || !net_copy_text_in(if_name, p1, sizeof if_name)) return -1;
      const int rc = plix_Net_DNSc_Get_Server_Index(text, &slot, if_name);
      return rc == 0 && !to_module(a0, &slot, sizeof slot) ? -1 : rc;
    }
    case 0x102D3:
      return plix_Net_DNSc_Set_Client_timeout(static_cast<uint32_t>(p0));
    default:
      // 0x102D0 is not served; the host lookup of 0x102D1, whose answer is
      // four separately allocated parts in the module, is not built yet.
      return -1;
  }
}

}  // namespace net
