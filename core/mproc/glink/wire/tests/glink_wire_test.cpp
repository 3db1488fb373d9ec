// G-Link's command words and FIFO arithmetic against fixed bytes, the
// format both processors' engines read and write.
#include <gtest/gtest.h>

#include <cstring>

#include "glink_wire.h"

namespace {

TEST(GlinkWire, CommandWordsEncodeToKnownBytesAndBack) {
  struct Case {
    glink_cmd_word w;
    uint8_t bytes[GLINK_CMD_WORD_SIZE];
  };
  const Case cases[] = {
      {{GLINK_CMD_VERSION, 1, GLINK_SMEM_FEATURES}, {0, 0, 1, 0, 3, 0, 0, 0}},
      {{GLINK_CMD_OPEN, 0x0102, 4}, {2, 0, 0x02, 0x01, 4, 0, 0, 0}},
      {{GLINK_CMD_RX_INTENT, 7, 1}, {5, 0, 7, 0, 1, 0, 0, 0}},
      {{GLINK_CMD_SIGNALS, 3, 0xC0000000u}, {15, 0, 3, 0, 0, 0, 0, 0xC0}},
      {{GLINK_CMD_TX_DATA_CONT, 0xFFFF, 0x12345678u}, {12, 0, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12}},
  };
  for (const Case &c : cases) {
    uint8_t out[GLINK_CMD_WORD_SIZE];
    glink_cmd_encode(out, c.w);
    EXPECT_EQ(0, std::memcmp(c.bytes, out, sizeof out)) << c.w.id;
    const glink_cmd_word back = glink_cmd_decode(c.bytes);
    EXPECT_EQ(c.w.id, back.id);
    EXPECT_EQ(c.w.param1, back.param1);
    EXPECT_EQ(c.w.param2, back.param2);
  }
}

// Room and fill from the two indexes; data that wraps lands at the start
// of the ring, and a published index is a little-endian word of the pair.
TEST(GlinkWire, FifoIndexesWrapAndArePublishedAsWords) {
  EXPECT_EQ(16u, glink_fifo_free(16, 0, 0));
  EXPECT_EQ(0u, glink_fifo_avail(16, 5, 5));
  EXPECT_EQ(1u, glink_fifo_free(16, 4, 3));
  EXPECT_EQ(15u, glink_fifo_avail(16, 4, 3));
  uint8_t ring[16] = {};
  uint8_t pair[GLINK_SMEM_PAIR_SIZE] = {};
  const glink_fifo f{ring, sizeof ring, pair};
  uint32_t w = 12;
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  glink_fifo_put(&f, &w, data, sizeof data);
  EXPECT_EQ(2u, w);
  const uint8_t want[16] = {5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(0, std::memcmp(want, ring, sizeof ring));
  glink_fifo_publish_write(&f, w);
  const uint8_t want_pair[GLINK_SMEM_PAIR_SIZE] = {0, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(want_pair, pair, sizeof pair));
  uint32_t r = 12;
  uint8_t back[6];
  glink_fifo_get(&f, &r, back, sizeof back);
  EXPECT_EQ(0, std::memcmp(data, back, sizeof back));
  EXPECT_EQ(2u, r);
}

}  // namespace
