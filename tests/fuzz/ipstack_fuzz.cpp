// The IP stack's receive path in the booted image: each input is one
// datagram or frame handed to the link receive entry. The first octet
// chooses the interface (even: rmnet_data0, configured 10.64.0.2/30 and
// 2001:db8::2; odd:
// the USB Ethernet interface ecm5, which takes whole Ethernet frames); the
// rest is the packet as it stands. Whatever the stack sends goes to a sink
// link driver. After each input the stack gets time to answer and to run
// its reassembly and ARP timers, after which no packet buffer may be held.
#include <cstring>

#include "fuzz_kernel.h"
#include "net_if.h"
#include "net_link.h"
#include "pkt_buf.h"

namespace {

int sink(pkt_buf *p) {
  pk_free(p);
  return 0;
}
int ok() { return 0; }
void mac(uint8_t out[6]) {
  const uint8_t m[6] = {0x02, 0, 0, 0, 0, 0x10};
  std::memcpy(out, m, 6);
}
constexpr int kAllPoolBytes = 82048;
const net_link_driver kSink = {ok, sink, ok, mac, sink, nullptr};

}  // namespace

void fuzz_setup() {
  // The sink replaces the image's link drivers once it runs; the LAN
  // interface, down without a host side of its own, is brought up by hand.
  net_link_drivers_set(&kSink);
  net_if *lan = net_if_at(NET_IF_SLOT_ECM);
  lan->mib.ifAdminStatus = lan->mib.ifOperStatus = 1;
  net_if_addr_record r{};
  r.family = NET_FAMILY_IPV4;
  const uint8_t addr[4] = {10, 64, 0, 2}, gw[4] = {10, 64, 0, 1}, mask[4] = {255, 255, 255, 252};
  std::memcpy(r.addr, addr, 4);
  std::memcpy(r.gateway, gw, 4);
  std::memcpy(r.mask, mask, 4);
  net_if_set_addresses("rmnet_data0", &r, 1500);
  net_if_addr_record r6{};
  r6.family = NET_FAMILY_IPV6;
  const uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  uint8_t g6[16];
  std::memcpy(g6, a6, 16);
  g6[15] = 1;
  std::memcpy(r6.addr, a6, 16);
  std::memcpy(r6.gateway, g6, 16);
  net_if_set_addresses("rmnet_data0", &r6, 1500);
  fuzz_settle(10);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  net_link_receive((data[0] & 1) ? NET_IF_SLOT_ECM : 0, data + 1, static_cast<uint32_t>(size - 1));
  // Past every timer that may hold a packet (reassembly 0.1 s and 0.5 s,
  // three ARP requests or neighbour solicitations a second apart, served by
  // a once-a-second pass): then every buffer is back in its pool.
  fuzz_settle(5000);
  if (pk_free_bytes(-1) != kAllPoolBytes) __builtin_trap();
  return 0;
}
