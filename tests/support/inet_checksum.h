// The Internet checksum (RFC 1071) of a byte range, for tests that build
// IPv4 and ICMP packets by hand: the one's complement of the one's
// complement sum of the big-endian 16-bit words (a last odd byte padded
// with zero). Over a range holding a correct checksum it gives 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testsupport {

inline uint16_t inet_checksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace testsupport
