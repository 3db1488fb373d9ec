// The shared-memory layout both processors compute: fixed-item offsets from
// the table and little-endian words, checked against fixed numbers and
// bytes so that a fault in the shared header cannot hide behind both ends
// agreeing with it.
#include <gtest/gtest.h>

#include <cstring>

#include "smem_layout.h"

namespace {

TEST(SmemLayout, FixedItemsSitAtTheirKnownOffsets) {
  struct Case {
    uint32_t id, offset, size;
  };
  const Case cases[] = {{0, 0, 64}, {3, 64, 128}, {1, 192, 16}, {2, 208, 8192}, {4, 8400, 8},
                        {5, 8408, 4}, {6, 8412, 200}, {7, 8612, 32}, {8, 8644, 4}};
  for (const Case &c : cases) {
    uint32_t size = 0;
    EXPECT_EQ(c.offset, smem_fixed_item_offset(c.id, &size)) << c.id;
    EXPECT_EQ(c.size, size) << c.id;
  }
  EXPECT_EQ(0xFFFFFFFFu, smem_fixed_item_offset(9, nullptr));
}

TEST(SmemLayout, WordsAreLittleEndianBytes) {
  uint8_t b[8] = {};
  smem_put32(b, 0x87C00000u);
  smem_put16(b + 4, 0xE110u);
  const uint8_t want[8] = {0x00, 0x00, 0xC0, 0x87, 0x10, 0xE1, 0, 0};
  EXPECT_EQ(0, std::memcmp(want, b, sizeof b));
  EXPECT_EQ(0x87C00000u, smem_le32(b));
  EXPECT_EQ(0xE110u, smem_le16(b + 4));
  smem_shared_store32(b + 4, 0x01020304u);
  const uint8_t shared[4] = {4, 3, 2, 1};
  EXPECT_EQ(0, std::memcmp(shared, b + 4, 4));
  EXPECT_EQ(0x01020304u, smem_shared_load32(b + 4));
}

}  // namespace
