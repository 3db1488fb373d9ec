// The LKV bit stream: writes placed most significant bit first, refusals
// that change nothing, in-place writes, and the reader reading back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lkv_bitstream.h"

namespace {

struct Put {
  uint32_t n;
  uint64_t v;
  uint32_t advance;
  uint32_t ok;
};

struct Case {
  const char *what;
  uint32_t size;
  uint32_t start_byte;
  uint8_t start_bit;
  std::vector<Put> puts;
  std::vector<uint8_t> bytes;
  uint32_t length;
};

TEST(LkvBitstream, WritesPlaceBitsAndRefusalsChangeNothing) {
  bitstream_detect_byte_order();
  const Case cases[] = {
      {"3 bits 101, 8 bits FF, 5 bits 0", 2, 0, 0, {{3, 0b101, 1, 1}, {8, 0xFF, 1, 1}, {5, 0, 1, 1}}, {0xBF, 0xE0}, 2},
      {"64 bits at offset 0", 8, 0, 0, {{64, 0x0123456789ABCDEFull, 1, 1}},
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 8},
      {"64 bits at offset 1 refused, 63 accepted", 9, 0, 0, {{1, 1, 1, 1}, {64, ~0ull, 1, 0}, {63, 0, 1, 1}},
       {0x80, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
      {"4 bits refused with 3 free", 3, 2, 5, {{4, 0xF, 1, 0}, {3, 0b111, 1, 1}}, {0, 0, 0x07}, 3},
      {"bits above the count are ignored", 1, 0, 0, {{4, 0x1F, 1, 1}}, {0xF0}, 1},
      {"an in-place write is written over", 1, 0, 0, {{4, 0xF, 0, 1}, {4, 0x5, 1, 1}}, {0x50}, 1},
      {"0 bits change nothing", 1, 0, 0, {{0, 0xFF, 1, 1}}, {0x00}, 0},
      {"a field across three bytes keeps its neighbours", 3, 0, 6, {{12, 0xFFF, 1, 1}}, {0x03, 0xFF, 0xC0}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buf(c.size, 0);
    bitstream_t s;
    ASSERT_EQ(bitstream_init_zeroed(&s, buf.data(), c.size), 1u);
    s.byte_pos = c.start_byte;
    s.bit_off = c.start_bit;
    for (const Put &p : c.puts) {
      const bitstream_t before = s;
      const std::vector<uint8_t> snapshot = buf;
      EXPECT_EQ(bitstream_put_bits(&s, p.n, p.v, p.advance), p.ok);
      if (!p.ok) {
        EXPECT_EQ(buf, snapshot);
        EXPECT_EQ(s.byte_pos, before.byte_pos);
        EXPECT_EQ(s.bit_off, before.bit_off);
      }
    }
    EXPECT_EQ(buf, c.bytes);
    uint8_t *out = nullptr;
    uint32_t len = 99;
    bitstream_get_data(&s, &out, &len);
    EXPECT_EQ(out, buf.data());
    EXPECT_EQ(len, c.length);
  }
}

TEST(LkvBitstream, InitRefusesNullsAndAlignCountsThePartialByte) {
  uint8_t buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  bitstream_t s;
  EXPECT_EQ(bitstream_init(nullptr, buf, 4), 0u);
  EXPECT_EQ(bitstream_init(&s, nullptr, 4), 0u);
  EXPECT_EQ(bitstream_init(&s, buf, 0), 0u);
  EXPECT_EQ(bitstream_put_bits(nullptr, 1, 1, 1), 0u);
  ASSERT_EQ(bitstream_init(&s, buf, 4), 1u);
  EXPECT_EQ(buf[0], 0xAA);  // the plain init keeps the bytes
  ASSERT_EQ(bitstream_init_zeroed(&s, buf, 4), 1u);
  bitstream_put_bits(&s, 3, 0b111, 1);
  uint32_t len = 0;
  bitstream_get_data(&s, nullptr, &len);
  EXPECT_EQ(len, 1u);
  bitstream_byte_align(&s);
  bitstream_get_data(&s, nullptr, &len);
  EXPECT_EQ(len, 1u);
  bitstream_put_bits(&s, 8, 0x81, 1);
  EXPECT_EQ(buf[0], 0xE0);
  EXPECT_EQ(buf[1], 0x81);
  bitstream_byte_align(nullptr);
  bitstream_get_data(nullptr, nullptr, nullptr);
}

TEST(LkvBitstream, TheReaderReadsBackWhatWasWrittenAndStopsAtTheEnd) {
  uint8_t buf[16];
  bitstream_t w;
  bitstream_init_zeroed(&w, buf, sizeof buf);
  const Put fields[] = {{3, 5, 1, 1}, {17, 0x1ABCD, 1, 1}, {60, 0xEDCBA9876543210ull, 1, 1}, {1, 1, 1, 1},
                        {24, 0xF1C71D, 1, 1}};
  for (const Put &f : fields) ASSERT_EQ(bitstream_put_bits(&w, f.n, f.v, 1), 1u);
  uint32_t used = 0;
  bitstream_get_data(&w, nullptr, &used);
  bitstream_t r;
  bitstream_init(&r, buf, used);
  for (const Put &f : fields) {
    uint64_t v = 0;
    ASSERT_EQ(bitstream_get_bits(&r, f.n, &v), 1u);
    EXPECT_EQ(v, f.v);
  }
  uint64_t v = 7;
  const uint32_t left = (uint32_t)bitstream_free_bits(&r);
  EXPECT_EQ(bitstream_get_bits(&r, left + 1, &v), 0u);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(bitstream_get_bits(&r, 0, &v), 0u);
  EXPECT_EQ(bitstream_get_bits(&r, 65, &v), 0u);
  EXPECT_EQ(bitstream_get_bits(&r, left, &v), 1u);
  EXPECT_EQ(bitstream_get_bits(&r, 1, &v), 0u);
}

}  // namespace
