// Small routines: hex conversions, power-of-two round-up, configuration key
// order and the byte reader's end.
#include <gtest/gtest.h>

#include <cstring>

#include "module_small_routines.h"

TEST(SmallRoutines, HexConversions) {
  EXPECT_EQ(hex_pair_to_byte("4g"), 0x40);
  EXPECT_EQ(hex_pair_to_byte("a5"), 0xA5);
  EXPECT_EQ(hex_pair_to_byte(nullptr), 0);
  uint8_t out[4] = {0x11, 0x11, 0x11, 0x11};
  EXPECT_EQ(hex_text_to_bytes(out, "0aFF0", 5), nullptr);
  EXPECT_EQ(out[0], 0x11);  // nothing written
  EXPECT_EQ(hex_text_to_bytes(out, "0aFF", 4), out);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0x00);
  EXPECT_EQ(hex_text_check("12G4", 4), 0);
  EXPECT_EQ(hex_text_check("12G4", 2), 1);
  EXPECT_EQ(hex_text_check("12", 0), 0);
}

TEST(SmallRoutines, PowerOfTwoRoundUp) {
  const uint32_t cases[][2] = {{0, 0}, {1, 1}, {5, 8}, {4096, 4096}, {0x80000001u, 0}, {0x40000001u, 0x80000000u}};
  for (const auto &c : cases) EXPECT_EQ(pow2_round_up(c[0]), c[1]) << c[0];
}

TEST(SmallRoutines, EventCodesBecomeControlCommands) {
  const uint32_t rows[][2] = {{1, 4}, {2, 5}, {3, 6}, {0, 0}, {4, 0}, {0xFFFFFFFFu, 0}};
  for (const auto &r : rows) EXPECT_EQ(ipc_event_to_ctrl_cmd(r[0]), r[1]) << r[0];
}

TEST(SmallRoutines, ConfigKeyCompareAndByteReader) {
  char ka[] = "alpha", kb[] = "beta";
  cfg_map_entry a{ka, nullptr}, b{kb, nullptr};
  EXPECT_EQ(cfg_key_compare(nullptr, &a), -1);
  EXPECT_EQ(cfg_key_compare(nullptr, nullptr), -1);
  EXPECT_EQ(cfg_key_compare(&a, &b), -1);
  EXPECT_EQ(cfg_key_compare(&b, &a), 1);
  EXPECT_EQ(cfg_key_compare(&a, &a), 0);

  static const uint8_t data[] = {255, 7};
  struct Src : byte_refill_source {
    int calls = 0;
  } src;
  src.refill = [](byte_refill_source *s, byte_reader *r, uint32_t *count) {
    auto *me = static_cast<Src *>(s);
    *count = me->calls++ == 0 ? sizeof data : 0;
    r->pos = data;
    return 0;
  };
  byte_reader r{};
  r.source = &src;
  EXPECT_EQ(byte_reader_next(&r), 255);  // a data byte of 255...
  EXPECT_EQ(r.at_end, 0u);
  EXPECT_EQ(byte_reader_next(&r), 7);
  EXPECT_EQ(byte_reader_next(&r), 255);  // ...and the end: only the flag tells them apart
  EXPECT_EQ(r.at_end, 1u);
}
