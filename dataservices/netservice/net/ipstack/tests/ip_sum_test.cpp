// The stack's one ones-complement sum: words in network byte order, the
// carries folded back, the result not complemented (the callers do that).
#include <gtest/gtest.h>

#include <vector>

#include "pkt_buf.h"

namespace {

TEST(IpSum16, Table) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint16_t want;
  };
  for (const Case &c : {Case{{}, 0x0000},
                        Case{{0xFF, 0xFF, 0x00, 0x01}, 0x0001},  // 0x10000 folds to 1
                        Case{{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF},
                        // The worked example of the Internet checksum's description.
                        Case{{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0xDDF2}}) {
    EXPECT_EQ(ip_sum16(c.bytes.data(), (uint32_t)(c.bytes.size() / 2)), c.want) << c.bytes.size() << " bytes";
  }
  // Many carries (a full 64 KiB of 0xFF) still fold to 0xFFFF, and a buffer at
  // an odd address sums the same.
  std::vector<uint8_t> big(65536 + 1, 0xFF);
  EXPECT_EQ(ip_sum16(big.data() + 1, 32768), 0xFFFF);
}

}  // namespace
