// The protocols behind the socket switch: each row here registers one
// (sock_proto_register), and destination-unreachables are handed to the
// protocol of the datagram they quote.
#include "ipstack_internal.h"
#include "net_socket.h"

namespace net {

namespace {

void unreach_to_protocol(const uint8_t *quoted, uint32_t length, int code) {
  if (length < 20) return;
  const protosw *pr = nullptr;
  if (quoted[9] == 6) pr = sock_proto_of_type(1);
  else if (quoted[9] == 17) pr = sock_proto_of_type(2);
  if (pr && pr->ops.ctlinput) pr->ops.ctlinput(quoted, length, code);
}

}  // namespace

void sock_protocols_init() {
  icmp_unreach_hook_set(unreach_to_protocol);
}

}  // namespace net
