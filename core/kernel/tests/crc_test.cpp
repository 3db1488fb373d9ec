// Shared checksums, MD5 and the bounded copy, checked against published
// check values (computed independently, bit by bit, off the target).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "kernel_harness.h"
#include "zelt.h"
#include "zelt_report.h"

namespace {

const uint8_t kDigits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
constexpr uint32_t kDigitBits = sizeof kDigits * 8;

TEST(Crc16, CheckValueOfTheNineDigits) {
  EXPECT_EQ(crc_16_l_calc(kDigits, kDigitBits), 0x906E);
}

TEST(Crc16, ChainedStepsGiveTheSameValueAsOneCall) {
  const uint16_t empty = crc_16_l_calc(kDigits, 0);
  EXPECT_EQ(empty, 0x0000);
  const uint16_t first = crc_16_l_step(empty, kDigits, 5);
  EXPECT_EQ(first, 0xBB40);
  EXPECT_EQ(crc_16_l_step(first, kDigits + 5, 4), 0x906E);
  // Any split point gives the one-call value.
  for (uint32_t split = 0; split <= sizeof kDigits; ++split) {
    const uint16_t a = crc_16_l_step(empty, kDigits, split);
    EXPECT_EQ(crc_16_l_step(a, kDigits + split, sizeof kDigits - split), 0x906E) << split;
  }
}

TEST(Crc30, CheckValueAndEmptyInput) {
  EXPECT_EQ(crc_30_calc(kDigits, kDigitBits), 0x04C34ABFu);
  EXPECT_EQ(crc_30_calc(kDigits, 0), 0u);
}

TEST(Crc32, SeededCheckValueEmptyInputAndChaining) {
  // MSB-first, polynomial 0x04C11DB7, seed all-ones, no final complement.
  EXPECT_EQ(crc_32_calc(kDigits, kDigitBits, 0xFFFFFFFFu), 0x0376E6E7u);
  EXPECT_EQ(crc_32_calc(kDigits, 0, 0x12345678u), 0x12345678u);
  const uint32_t head = crc_32_calc(kDigits, 4 * 8, 0xFFFFFFFFu);
  EXPECT_EQ(crc_32_calc(kDigits + 4, 5 * 8, head), 0x0376E6E7u);
}

TEST(Crc, NullDataIsFatalWithTheRoutinesLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    void (*call)();
    const char *where;
  };
  const Case cases[] = {
      {[] { crc_16_l_calc(nullptr, 8); }, "crc:432"},
      {[] { crc_30_calc(nullptr, 8); }, "crc:507"},
      {[] { crc_16_l_step(0, nullptr, 1); }, "crc:743"},
      {[] { crc_32_calc(nullptr, 8, 0); }, "crc:799"},
  };
  for (const Case &c : cases) {
    EXPECT_EXIT(
        {
          ktest::echo_console();
          c.call();
        },
        testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), c.where);
  }
}

TEST(Memscpy, CopiesTheSmallerSize) {
  uint8_t dst[8];
  uint8_t src[20];
  for (int i = 0; i < 20; ++i) src[i] = static_cast<uint8_t>(i + 1);
  std::memset(dst, 0xEE, sizeof dst);
  EXPECT_EQ(memscpy(dst, sizeof dst, src, sizeof src), 8u);
  EXPECT_EQ(std::memcmp(dst, src, 8), 0);

  std::memset(dst, 0xEE, sizeof dst);
  EXPECT_EQ(memscpy(dst, sizeof dst, src, 0), 0u);
  EXPECT_EQ(dst[0], 0xEE);

  uint8_t big[32];
  std::memset(big, 0xEE, sizeof big);
  EXPECT_EQ(memscpy(big, sizeof big, src, 5), 5u);
  EXPECT_EQ(big[4], 5);
  EXPECT_EQ(big[5], 0xEE);
}

// A single set byte anywhere (first, inside, last of a chunk, in a short
// tail, at an odd start, pages away from the start), with the last byte set
// too, is cleared, and nothing outside the range is.
TEST(MemClear, ClearsEveryByteOfTheRangeAndNothingBeyond) {
  const struct {
    size_t start, len, set;
  } cases[] = {{0, 1024, 0},      {0, 1024, 255},         {0, 1024, 256},   {0, 1024, 1023},
               {3, 700, 3 + 699}, {5, 7, 9},              {8, 513, 8 + 512}, {1, 0, 0},
               {100, 9000, 100},  {100, 9000, 100 + 8999}, {2, 12000, 6000}, {7, 12000, 4100}};
  for (const auto &c : cases) {
    std::vector<uint8_t> b(12100, 0);
    b[c.set] = 0xA5;
    if (c.len) b[c.start + c.len - 1] = 0x5A;  // and the last byte
    b[c.start + c.len] = 0x77;                 // just beyond the range
    if (c.start > 0) b[c.start - 1] = 0x66;
    zelt_mem_clear(b.data() + c.start, c.len);
    for (size_t i = c.start; i < c.start + c.len; i++) ASSERT_EQ(b[i], 0) << c.start << "+" << c.len << " @" << i;
    EXPECT_EQ(b[c.start + c.len], 0x77) << c.start << "+" << c.len;
    if (c.start > 0) {
      EXPECT_EQ(b[c.start - 1], 0x66) << c.start << "+" << c.len;
    }
  }
}

// Host to network order and back: both bytes move, none is lost or
// sign-extended, and two swaps give the value back.
TEST(SmallRoutines, Swap16) {
  const struct {
    uint16_t in, out;
  } cases[] = {{0x1234, 0x3412}, {0x00FF, 0xFF00}, {0xFF00, 0x00FF}, {0x8001, 0x0180}, {0x0000, 0x0000},
               {0xFFFF, 0xFFFF}};
  for (const auto &c : cases) {
    EXPECT_EQ(swap16(c.in), c.out) << std::hex << c.in;
    EXPECT_EQ(swap16(swap16(c.in)), c.in) << std::hex << c.in;
  }
}

// The stub is installed where a callback of type int (*)(void) is required
// and nothing is to be done: the declaration installers see keeps that
// type, and a call through such a slot answers success.
TEST(SmallRoutines, ZeroStubFitsAnIntVoidCallbackSlot) {
  static_assert(std::is_same_v<decltype(&return_zero_stub), int (*)(void)>);
  int (*volatile slot)(void) = return_zero_stub;
  EXPECT_EQ(slot(), 0);
}

std::string md5_hex(const std::string &msg, size_t chunk) {
  md5_ctx c;
  md5_init(&c);
  for (size_t off = 0; off < msg.size(); off += chunk) {
    md5_update(&c, msg.data() + off, std::min(chunk, msg.size() - off));
  }
  uint8_t d[16];
  md5_final(d, &c);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

TEST(Md5, Rfc1321TestSuiteInOneCallAndInPieces) {
  const std::pair<std::string, const char *> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &[msg, hex] : vectors) {
    EXPECT_EQ(md5_hex(msg, msg.size() ? msg.size() : 1), hex) << msg;
    for (size_t chunk : {1u, 3u, 63u, 64u, 65u}) EXPECT_EQ(md5_hex(msg, chunk), hex) << msg;
  }
}

TEST(Md5, FinalClearsTheContext) {
  md5_ctx c;
  md5_init(&c);
  md5_update(&c, "secret", 6);
  uint8_t d[16];
  md5_final(d, &c);
  const md5_ctx zero{};
  EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
}

}  // namespace
