// IPv6 interface addresses and start-up. Until IPv6 input and output land
// no interface has IPv6: every query answers "no IPv6 interface" and every
// datagram handed over is dropped.
#include "ip6.h"

#include "ipstack_internal.h"

extern "C" {

const ip6_addr_rec *ip6_local_addr(const uint8_t *, const net_if *) { return nullptr; }
const ip6_addr_rec *ip6_src_select(const uint8_t *, const net_if *) { return nullptr; }
net_if *ip6_first_if(void) { return nullptr; }

int ip6_output_opts(pkt_buf *p, uint32_t, const ip6_out_opts *) {
  pk_free(p);
  return -11;
}
int ip6_output(pkt_buf *p, uint32_t flags) { return ip6_output_opts(p, flags, nullptr); }
int ip6_send(pkt_buf *p, const uint8_t *) {
  pk_free(p);
  return -30;
}
uint8_t ip6_default_hop_limit(void) { return 255; }

int ip6_rcv(pkt_buf *p) {
  pk_free(p);
  return -10;
}
void ip6_upper_input_set(uint8_t, ip6_upper_input) {}

int ip6_startup(void) { return 0; }
int ip6_if_start(net_if *) { return -1; }
ip6_addr_rec *ip6_if_addr_add(net_if *, int, const uint8_t *) { return nullptr; }
void ip6_if_teardown(net_if *) {}

int ip6_route_command(const char *, int, const uint8_t *, uint32_t, const uint8_t *, uint8_t *) {
  return 1;
}
int ip6_prefix_command(const char *, const uint8_t *, uint32_t, uint32_t, uint32_t) { return 1; }
int ip6_if_info_get(int, ip6_if_info *) { return -1; }
int ip6_prefix_info_get(int, int, ip6_prefix_info *) { return -1; }

}  // extern "C"
