// TCP's wire pieces on their own: the option parser against a table of
// well-formed and hostile option areas, the builder's layouts, sequence
// comparisons across the wrap, and the keyed hash of the initial sequence
// numbers against the published SipHash-2-4 vector.
#include <gtest/gtest.h>

#include <vector>

#include "tcp_wire.h"

namespace {

using net::tcp::Options;
using net::tcp::tcp_parse_options;
using Bytes = std::vector<uint8_t>;

// Each table row goes in as a raw option area, so the size of the vector is the area length the
// parser must stay within.
Options parse(const Bytes &b) { return tcp_parse_options(b.data(), b.size()); }

// Each row is one option area with the flags and values expected from it. The rows on broken
// lengths place a well-formed MSS option behind the broken one: it must not be found, which shows
// that parsing stopped there.
TEST(TcpWire, OptionTable) {
  struct Case {
    const char *what;
    Bytes area;
    bool mss, ws, sackok, ts, malformed;
    uint16_t mss_value;
    uint8_t ws_value;
    int sack_blocks;
  };
  // An MSS value is the two bytes after kind and length, high byte first: 5, 0xB4 is 5 x 256 + 180
  // = 1460. Where a flag is false, the value beside it is a filler 0.
  const Case cases[] = {
      {"full SYN", {2, 4, 5, 0xB4, 4, 2, 3, 3, 7, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0}, true, true, true, true, false, 1460, 7, 0},
      {"MSS 0 counts as 64", {2, 4, 0, 0}, true, false, false, false, false, 64, 0, 0},
      {"MSS 1 counts as 64", {2, 4, 0, 1}, true, false, false, false, false, 64, 0, 0},
      {"MSS length 3", {2, 3, 5, 1, 1, 1}, false, false, false, false, true, 0, 0, 0},
      {"window scale 200 counts as 14", {3, 3, 200, 0}, false, true, false, false, false, 0, 14, 0},
      {"length 0 ends", {1, 9, 0, 2, 4, 5, 0xB4}, false, false, false, false, true, 0, 0, 0},
      {"length 1 ends", {9, 1, 2, 4, 5, 0xB4}, false, false, false, false, true, 0, 0, 0},
      {"past the area", {1, 1, 2, 4, 5}, false, false, false, false, true, 0, 0, 0},
      {"kind alone at the end", {1, 1, 1, 2}, false, false, false, false, true, 0, 0, 0},
      {"end option stops", {0, 2, 4, 5, 0xB4}, false, false, false, false, false, 0, 0, 0},
      {"unknown kind skipped", {30, 4, 9, 9, 2, 4, 2, 0}, true, false, false, false, false, 512, 0, 0},
      {"SACK one block", {5, 10, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0}, false, false, false, false, false, 0, 0, 1},
      {"SACK length 11", {5, 11, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0}, false, false, false, false, true, 0, 0, 0},
      {"timestamps length 8", {8, 8, 0, 0, 0, 1, 0, 0}, false, false, false, false, true, 0, 0, 0},
      {"SACK permitted length 3", {4, 3, 0, 0}, false, false, false, false, true, 0, 0, 0},
  };
  for (const Case &c : cases) {
    const Options o = parse(c.area);
    EXPECT_EQ(o.has_mss, c.mss) << c.what;
    EXPECT_EQ(o.has_wscale, c.ws) << c.what;
    EXPECT_EQ(o.sack_permitted, c.sackok) << c.what;
    EXPECT_EQ(o.has_ts, c.ts) << c.what;
    EXPECT_EQ(o.malformed, c.malformed) << c.what;
    // Values are compared only where the row expects the option, so the table claims nothing about
    // mss or wscale when the option is absent or malformed.
    if (c.mss) {
      EXPECT_EQ(o.mss, c.mss_value) << c.what;
    }
    if (c.ws) {
      EXPECT_EQ(o.wscale, c.ws_value) << c.what;
    }
    EXPECT_EQ(o.sack_blocks, c.sack_blocks) << c.what;
  }
  Bytes five(42, 0);  // 2 + 5 x 8: more blocks than an option area holds
  five[0] = 5;
  five[1] = 42;
  EXPECT_TRUE(parse(five).malformed);
  EXPECT_EQ(parse(five).sack_blocks, 0);
  // Two no-ops come first, then length 18 = 2 + 2 x 8, so two blocks. The second runs from
  // 0xFFFFFFF0 to 4: its right edge is numerically smaller because the block crosses the wrap, and
  // the parser must keep it.
  const Options s = parse({1, 1, 5, 18, 0, 0, 0, 1, 0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 4});
  ASSERT_EQ(s.sack_blocks, 2);
  EXPECT_EQ(s.sack[1][0], 0xFFFFFFF0u);
  EXPECT_EQ(s.sack[1][1], 4u);
}

// The builder's output is fed back to the parser, so a layout error on either side shows up as a
// lost flag or value.
TEST(TcpWire, BuiltOptionsRoundTrip) {
  net::tcp::OutOptions o;
  o.mss = true;
  o.mss_value = 1460;
  o.sack_permitted = true;
  o.wscale = o.wscale_nop = true;
  o.wscale_value = 3;
  o.ts = true;
  o.ts_val = 77;
  uint8_t area[40];
  // MSS 4 + SACK permitted 2 + window scale and no-op 4 + timestamps 10.
  EXPECT_EQ(net::tcp::tcp_build_options(o, area), 20u);
  const Options p = tcp_parse_options(area, 20);
  EXPECT_TRUE(p.has_mss && p.sack_permitted && p.has_wscale && p.has_ts && !p.malformed);
  EXPECT_EQ(p.mss, 1460);
  EXPECT_EQ(p.wscale, 3);
  EXPECT_EQ(p.ts_val, 77u);
  net::tcp::OutOptions a;
  a.ts = true;
  // Three blocks take 12 + 2 + 24 = 38 bytes, which padding to a multiple of four brings to 40,
  // the size of area.
  a.sack_blocks = 4;  // 12 + 34 does not fit 40: three blocks go
  for (int b = 0; b < 4; ++b) a.sack[b][0] = 100u * b, a.sack[b][1] = 100u * b + 50;
  const size_t n = net::tcp::tcp_build_options(a, area);
  EXPECT_LE(n, 40u);
  EXPECT_EQ(n % 4, 0u);
  EXPECT_EQ(tcp_parse_options(area, n).sack_blocks, 3);
}

TEST(TcpWire, SequenceComparisonsWrap) {
  using namespace net::tcp;
  // From 0xFFFFFFF0 to 0x10 is 32 steps forward modulo 2^32, so the numerically larger number is
  // the earlier one.
  EXPECT_TRUE(seq_lt(0xFFFFFFF0u, 0x10u));
  EXPECT_TRUE(seq_gt(0x10u, 0xFFFFFFF0u));
  EXPECT_TRUE(seq_leq(5, 5) && seq_geq(5, 5) && !seq_lt(5, 5));
  // Number 2 lies three steps after 0xFFFFFFFF; a plain maximum would pick the wrong one.
  EXPECT_EQ(seq_max(0xFFFFFFFFu, 2u), 2u);
}

TEST(TcpWire, SipHashVectorAndKeyedNumbers) {
  uint8_t key[16], msg[15];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(net::tcp::siphash24(key, msg, 15), 0xa129ca6149be45e5ull);
  // With length 0 no message byte counts; only the key and the length decide the result.
  EXPECT_EQ(net::tcp::siphash24(key, msg, 0), 0x726fdb47dd0e0e31ull);
  // The secret must be in place before both calls below, as their results are compared with each
  // other.
  net::tcp::isn_set_secret(key);
  const uint32_t a = net::tcp::isn_for(1, 2, 3, 4, 0), b = net::tcp::isn_for(1, 2, 3, 5, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(net::tcp::isn_for(1, 2, 3, 4, 250000), a + 250000);  // one second of the 4 us clock
}

}  // namespace
