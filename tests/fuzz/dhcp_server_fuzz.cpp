// The LAN's DHCP server in the booted image: each input is one client
// message (BOOTP fields, cookie and options) sent from 0.0.0.0:68 to
// 255.255.255.255:67 in an Ethernet frame on ecm5, where the server is
// switched on. Its answers go to a sink link driver; the lease table is
// cleared before each input, and no packet buffer may be held at the end.
#include "dhcp_server.h"
#include "fuzz_kernel.h"
#include "fuzz_net.h"

namespace {

constexpr uint32_t kLan = 0xC0A8E101u, kMask = 0xFFFFFF00u;  // 192.168.225.1/24, host order

}  // namespace

void fuzz_setup() {
  fuzz_net::links_up();
  dhcps_enable();
  fuzz_settle(10);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1400) return 0;
  dhcps_config(kLan, kMask, kLan + 19, kLan + 59, 3600);
  const uint8_t any[4] = {0, 0, 0, 0}, all[4] = {255, 255, 255, 255};
  const fuzz_net::Bytes d = fuzz_net::ipv4_udp(any, all, 68, 67, data, size);
  fuzz_net::Bytes frame(14);
  std::memset(frame.data(), 0xFF, 6);
  const uint8_t host[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(&frame[6], host, 6);
  frame[12] = 0x08;
  frame.insert(frame.end(), d.begin(), d.end());
  net_link_receive(NET_IF_SLOT_ECM, frame.data(), static_cast<uint32_t>(frame.size()));
  fuzz_settle(20);
  fuzz_net::expect_pools_whole();
  return 0;
}
