// What the IP stack's fuzz targets share: a sink link driver in place of
// the image's (whatever the stack sends is freed), rmnet_data0 configured
// 10.64.0.2/30 with gateway 10.64.0.1 and 2001:db8::2, the LAN interface
// ecm5 up, IPv4 and UDP framing for an input, and the end-of-input check
// that every packet buffer is back in its pool.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "inet_checksum.h"
#include "net_if.h"
#include "net_link.h"
#include "pkt_buf.h"

namespace fuzz_net {

using Bytes = std::vector<uint8_t>;

constexpr int kAllPoolBytes = 82048;
inline const uint8_t kModule[4] = {10, 64, 0, 2}, kPeer[4] = {10, 64, 0, 1};

inline int sink(pkt_buf *p) {
  pk_free(p);
  return 0;
}
inline int ok() { return 0; }
inline void mac(uint8_t out[6]) {
  const uint8_t m[6] = {0x02, 0, 0, 0, 0, 0x10};
  std::memcpy(out, m, 6);
}
inline const net_link_driver kSink = {ok, sink, ok, mac, sink, nullptr};

// Runs once in fuzz_setup: the sink replaces the image's link drivers and
// the LAN interface, down without a host side of its own, is brought up by
// hand.
inline void links_up() {
  net_link_drivers_set(&kSink);
  net_if *lan = net_if_at(NET_IF_SLOT_ECM);
  lan->mib.ifAdminStatus = lan->mib.ifOperStatus = 1;
  net_if_addr_record r{};
  r.family = NET_FAMILY_IPV4;
  const uint8_t mask[4] = {255, 255, 255, 252};
  std::memcpy(r.addr, kModule, 4);
  std::memcpy(r.gateway, kPeer, 4);
  std::memcpy(r.mask, mask, 4);
  net_if_set_addresses("rmnet_data0", &r, 1500);
  net_if_addr_record r6{};
  r6.family = NET_FAMILY_IPV6;
  const uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  std::memcpy(r6.addr, a6, 16);
  std::memcpy(r6.gateway, a6, 16);
  r6.gateway[15] = 1;
  net_if_set_addresses("rmnet_data0", &r6, 1500);
}

// An IPv4 datagram of UDP from src:sport to dst:dport around payload (UDP
// checksum 0: none).
inline Bytes ipv4_udp(const uint8_t src[4], const uint8_t dst[4], uint16_t sport, uint16_t dport,
                      const uint8_t *payload, size_t n) {
  Bytes b(28 + n);
  b[0] = 0x45;
  b[2] = static_cast<uint8_t>(b.size() >> 8);
  b[3] = static_cast<uint8_t>(b.size());
  b[8] = 64;
  b[9] = 17;
  std::memcpy(&b[12], src, 4);
  std::memcpy(&b[16], dst, 4);
  const uint16_t c = testsupport::inet_checksum(b.data(), 20);
  b[10] = static_cast<uint8_t>(c >> 8);
  b[11] = static_cast<uint8_t>(c);
  b[20] = static_cast<uint8_t>(sport >> 8);
  b[21] = static_cast<uint8_t>(sport);
  b[22] = static_cast<uint8_t>(dport >> 8);
  b[23] = static_cast<uint8_t>(dport);
  b[24] = static_cast<uint8_t>((8 + n) >> 8);
  b[25] = static_cast<uint8_t>(8 + n);
  if (n) std::memcpy(&b[28], payload, n);
  return b;
}

// After an input has had its time: a buffer still out of its pool is a
// leak, which the fuzzer keeps as a crash.
inline void expect_pools_whole() {
  if (pk_free_bytes(-1) != kAllPoolBytes) __builtin_trap();
}

}  // namespace fuzz_net
