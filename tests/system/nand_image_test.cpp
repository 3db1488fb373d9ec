// A state folder whose nand.img was damaged between two runs: the image
// boots, says what it found on the console, and answers `status` and `AT`.
// A damaged file is refused and left as it is (the run uses an erased NAND
// in RAM); a flip table naming cells that do not exist is cut down to the
// entries that do, and the image keeps its flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "host_pty.h"
#include "image_process.h"

using testsupport::ImageProcess;
using testsupport::json_string;

namespace {

// The trailer of the NAND model's image file: its last 8192 octets.
constexpr size_t kTrailer = 8192, kTrFlipCount = 36, kTrFlips = 64, kMaxFlips = (kTrailer - kTrFlips) / 8;
constexpr uint32_t kPagesPerBlock = 64, kEfsFirstBlock = 160;

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

struct Case {
  const char *what;
  std::function<void(std::vector<uint8_t> &)> damage;
  const char *console;  // the line the run must write
  bool refused;         // the file is left exactly as damaged
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class NandImage : public ::testing::TestWithParam<Case> {};

TEST_P(NandImage, DamagedImageIsReportedAndTheImageServes) {
  const Case &c = GetParam();
  ImageProcess first({"--virtual-time"});
  ASSERT_TRUE(first.wait_status("\"all_groups_done\":true", 30000)) << first.console_log();
  ASSERT_NE(first.command("shutdown").find("\"ok\":true"), std::string::npos);
  ASSERT_EQ(first.wait_exit(30000), 0);
  const std::string img = first.state_dir() + "/nand.img";
  std::vector<uint8_t> b = testsupport::read_file_bytes(img);
  ASSERT_GT(b.size(), kTrailer);
  c.damage(b);
  ASSERT_TRUE(testsupport::write_file_bytes(img, b));

  ImageProcess second({"--state", first.state_dir()});
  ASSERT_TRUE(second.wait_status("\"all_groups_done\":true", 30000)) << first.console_log();
  EXPECT_NE(first.console_log().find(c.console), std::string::npos) << first.console_log();
  testsupport::HostPty pty(json_string(second.command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok());
  EXPECT_NE(pty.command("AT\r").find("OK"), std::string::npos) << pty.got();
  EXPECT_NE(second.command("status").find("\"ok\":true"), std::string::npos);
  EXPECT_NE(second.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(second.wait_exit(30000), 0);
  if (c.refused) {
    EXPECT_TRUE(testsupport::read_file_bytes(img) == b) << "the damaged file was changed";
  }
}

// Flip entries on the file system's first pages, each naming a bit far
// beyond its page.
void bad_flip_bits(std::vector<uint8_t> &b) {
  const size_t t = b.size() - kTrailer;
  for (size_t i = 0; i < kMaxFlips; i++) {
    put32(b, t + kTrFlips + 8 * i, kEfsFirstBlock * kPagesPerBlock + (uint32_t)i);
    put32(b, t + kTrFlips + 8 * i + 4, 0xFFFFFFF0u - (uint32_t)i);
  }
  put32(b, t + kTrFlipCount, (uint32_t)kMaxFlips);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NandImage,
    ::testing::Values(
        Case{"flip table with bad bit positions", bad_flip_bits, "flip table damaged", false},
        Case{"flip count beyond the table",
             [](std::vector<uint8_t> &b) { put32(b, b.size() - kTrailer + kTrFlipCount, 0xFFFFFFFFu); },
             "flip table damaged", false},
        Case{"trailer overwritten",
             [](std::vector<uint8_t> &b) { std::fill(b.end() - kTrailer, b.end(), 0xA5); },
             "damaged image refused", true},
        Case{"file cut short", [](std::vector<uint8_t> &b) { b.resize(b.size() / 2); },
             "damaged image refused", true}),
    [](const ::testing::TestParamInfo<Case> &i) {
      std::string n;
      for (const char *p = i.param.what; *p; p++)
        if (std::isalnum((unsigned char)*p)) n += *p;
      return n;
    });

}  // namespace
