// The table of codes: bit reversal, the two reversed fields of an entry
// pair, and the order the builder puts the entries in.
#include <gtest/gtest.h>

#include <vector>

#include "kd_codetable.h"

namespace {

TEST(KdCodeTable, BitReverse) {
  const struct {
    uint32_t value, width, want;
  } cases[] = {
      {0b1, 1, 0b1},          {0b0001, 4, 0b1000},     {0b1011, 4, 0b1101},
      {0xF0F, 4, 0xF},        // bits above the width are dropped
      {0x123, 0, 0},          {0x1, 12, 0x800},         {0x80000000u, 32, 1},
      {0x1, 40, 0x80000000u},  // a width above 32 counts as 32
  };
  for (const auto &c : cases) EXPECT_EQ(bit_reverse(c.value, c.width), c.want) << c.value << "/" << c.width;
}

TEST(KdCodeTable, EntryStoreWritesBits15To26AndKeepsTheRest) {
  std::vector<uint32_t> table(6, 0xFFFFFFFFu);
  const uint32_t index = 1;
  // code >> 3 = 0x001 and code >> 15 = 0x800 (masked to 12 bits).
  const uint32_t code = (0x001u << 3) | (0x800u << 15) | 0x7u;
  delta_code_entry_store(table.data(), code, &index);
  const uint32_t field = 0xFFFu << 15;
  EXPECT_EQ(table[2] & ~field, ~field) << "other bits kept";
  EXPECT_EQ(table[3] & ~field, ~field);
  EXPECT_EQ((table[2] & field) >> 15, 0x800u);
  EXPECT_EQ((table[3] & field) >> 15, 0x001u);
  EXPECT_EQ(table[0], 0xFFFFFFFFu) << "other pairs untouched";
  EXPECT_EQ(table[5], 0xFFFFFFFFu);
}

TEST(KdCodeTable, BuildOrdersByLengthThenSymbolAndSkipsUnused) {
  const uint8_t lengths[] = {3, 0, 1, 3, 2};
  const uint32_t codes[] = {0x08, 0x10, 0x18, 0x20, 0x28};
  std::vector<uint32_t> table(2 * 5, 0xAAAAAAAAu);
  ASSERT_EQ(delta_code_table_build(table.data(), codes, lengths, 5), 4u);
  const uint32_t want_symbols[] = {2, 4, 0, 3};
  for (uint32_t i = 0; i < 4; i++) {
    const uint32_t sym = want_symbols[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(table[2 * i] & 0x7FFF, sym);
    EXPECT_EQ(table[2 * i + 1] & 0x7FFF, lengths[sym]);
    EXPECT_EQ((table[2 * i] >> 15) & 0xFFF, bit_reverse(codes[sym] >> 3, 12));
    EXPECT_EQ((table[2 * i + 1] >> 15) & 0xFFF, bit_reverse(codes[sym] >> 15, 12));
  }
  EXPECT_EQ(table[8], 0xAAAAAAAAu) << "nothing past the entries stored";
  EXPECT_EQ(delta_code_table_build(nullptr, codes, lengths, 5), 0u);
  EXPECT_EQ(delta_code_table_build(table.data(), codes, nullptr, 5), 0u);
}

}  // namespace
