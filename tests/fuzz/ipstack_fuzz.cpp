// The IP stack's receive path in the booted image: each input is one
// datagram or frame handed to the link receive entry. The first octet
// chooses the interface (even: rmnet_data0, configured 10.64.0.2/30 and
// 2001:db8::2; odd:
// the USB Ethernet interface ecm5, which takes whole Ethernet frames); the
// rest is the packet as it stands. Whatever the stack sends goes to a sink
// link driver. After each input the stack gets time to answer and to run
// its reassembly and ARP timers, after which no packet buffer may be held.
#include "fuzz_kernel.h"
#include "fuzz_net.h"

void fuzz_setup() {
  fuzz_net::links_up();
  fuzz_settle(10);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  net_link_receive((data[0] & 1) ? NET_IF_SLOT_ECM : 0, data + 1, static_cast<uint32_t>(size - 1));
  // Past every timer that may hold a packet (reassembly 0.1 s and 0.5 s,
  // three ARP requests or neighbour solicitations a second apart, served by
  // a once-a-second pass): then every buffer is back in its pool.
  fuzz_settle(5000);
  fuzz_net::expect_pools_whole();
  return 0;
}
