// The quoted-parameter and hexadecimal utilities, case by case.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils_text.h"

namespace {

TEST(UtilsText, QuotedStrings) {
  // The default of 7 cannot be mistaken for the answers 1 and 0, so it shows which inputs fall
  // back: null, and text with no quote at all.
  EXPECT_EQ(utils_is_quoted_string(nullptr, 7), 7);
  EXPECT_EQ(utils_is_quoted_string("plain", 7), 7);
  EXPECT_EQ(utils_is_quoted_string("\"", 7), 0);
  EXPECT_EQ(utils_is_quoted_string("\"\"", 7), 1);
  // The outer quotes are in place, but the inner one brings the count to 3, and exactly 2 are
  // required.
  EXPECT_EQ(utils_is_quoted_string("\"a\"b\"", 7), 0);
  EXPECT_EQ(utils_is_quoted_string("a\"b\"", 7), 0);
  EXPECT_EQ(utils_count_char("a\"b\"", '"'), 2);
}

TEST(UtilsText, UnquotingAndEscapes) {
  const struct {
    const char *src;
    int decode, mode;
    const char *want;  // null: refused
  } cases[] = {
      {"\"\\41\"", 1, 0, "A"},
      {"\"a\\41b\"", 2, 0, "aAb"},
      {"\"plain\"", 0, 0, "plain"},
      {"plain", 0, 0, "plain"},
      {"plain", 1, 0, nullptr},      // decoding 1 wants quotes
      {"a\\41", 2, 0, nullptr},      // an escape outside quotes
      {"\"\\7F\"", 1, 1, nullptr},   // mode 1: no 0x7F
      {"\"\\1F\"", 1, 1, nullptr},   // mode 1: nothing below 0x20
      {"\"\\A0\"", 1, 1, "\xA0"},
      {"\"\\80\"", 1, 0, nullptr},   // mode 0: 0x00..0x7F only
      {"\"\\FF\"", 1, 2, "\xFF"},    // mode 2: every byte
      {"\"\\00\"", 1, 3, "\xFF"},    // mode 3 writes 0 as 0xFF
      {"\"\\1b\\65\"", 1, 3, "\x1B\x65"},
      {"\"\\zz\"", 1, 2, nullptr},
  };
  for (const auto &c : cases) {
    char out[32];
    const char *got = utils_unquote_string(out, c.src, c.decode, c.mode);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.src << " mode " << c.mode;
    } else {
      ASSERT_NE(got, nullptr) << c.src << " mode " << c.mode;
      EXPECT_EQ(std::string(got), c.want) << c.src << " mode " << c.mode;
    }
  }
  uint8_t b[2] = {};
  // A null output makes the decoder only count: one for a single escape, two for the 1b introducer
  // with the escape after it.
  EXPECT_EQ(utils_decode_escape("\\41", nullptr, 1, 0), 1);
  EXPECT_EQ(utils_decode_escape("\\1b\\41", nullptr, 1, 3), 2);
  // The introducer decodes alone when no valid escape follows, so one byte is written and b[1] is
  // not touched.
  EXPECT_EQ(utils_decode_escape("\\1bxx", b, 1, 3), 1);
  EXPECT_EQ(b[0], 0x1B);
  EXPECT_EQ(utils_decode_escape("\\41", b, 0, 0), 0) << "no decoding asked";
  EXPECT_EQ(utils_hex_char_value('f'), 15);
  EXPECT_EQ(utils_hex_char_value('7'), 7);
}

TEST(UtilsText, HexHasNoTerminator) {
  const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  char out[8];
  // The fill character makes a missing terminator visible: three bytes give six digits, and the
  // seventh position must still be x.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(utils_bin_to_hex(bytes, 3, out), 1);
  EXPECT_EQ(std::string(out, 7), "00ABFFx");
  EXPECT_EQ(utils_bin_to_hex(nullptr, 3, out), 0);
}

}  // namespace
