// The DNS client's reply parser in the booted image: each input is the
// answer to a query the client has just sent for "fuzz.test" to 10.64.0.1
// over rmnet_data0. The first octet chooses the query's type (A, AAAA,
// PTR, TXT); the rest is the DNS message after its identifier, which the
// harness puts in front (the query's own), so that every input passes the
// identifier and port checks and reaches the question and record parsing.
// The message goes in from 10.64.0.1:53 to the query's port through the
// link receive entry, then the caller's copy of the entry is read; the
// client is started afresh for each input, and no packet buffer may be
// held at the end.
#include "dns.h"
#include "fuzz_kernel.h"
#include "fuzz_net.h"
#include "net_port.h"

namespace {

constexpr const char *kName = "fuzz.test";
constexpr int kTypes[4] = {DNS_TYPE_A, DNS_TYPE_AAAA, DNS_TYPE_PTR, DNS_TYPE_TXT};

void client_afresh() {
  while (plix_Net_DNSc_Is_Started()) plix_Net_DNSc_Command(2);
  plix_Net_DNSc_Command(1);
  plix_Net_DNSc_Add_Server("10.64.0.1", 0xFFFF, nullptr);
}

}  // namespace

void fuzz_setup() {
  fuzz_net::links_up();
  fuzz_settle(10);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1400) return 0;
  client_afresh();
  const int type = kTypes[data[0] & 3];
  uint16_t id = 0, port = 0;
  net_res_lock(NET_RES_DNS, NET_WAIT_FOREVER);
  dns_query_entry *e = nullptr;
  if (dns_query_type(kName, type, &e, 0) == 1 && e) {
    id = e->id;
    port = e->lport;
  }
  net_res_unlock(NET_RES_DNS);
  if (!port) __builtin_trap();  // the query must exist for the input to mean anything
  fuzz_settle(20);  // "dnstick" sends the request
  fuzz_net::Bytes msg(2 + size - 1);
  msg[0] = static_cast<uint8_t>(id >> 8);
  msg[1] = static_cast<uint8_t>(id);
  if (size > 1) std::memcpy(&msg[2], data + 1, size - 1);
  const fuzz_net::Bytes d = fuzz_net::ipv4_udp(fuzz_net::kPeer, fuzz_net::kModule, 53, port, msg.data(), msg.size());
  net_link_receive(0, d.data(), static_cast<uint32_t>(d.size()));
  fuzz_settle(20);
  dns_query_entry copy;
  (void)dns_query(kName, &copy, type, 0);
  fuzz_settle(100);
  fuzz_net::expect_pools_whole();
  return 0;
}
