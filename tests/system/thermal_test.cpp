// The thermal engine seen from outside: a cold sensor restricts the VDD
// (the modem's "cpuv_restriction_cold" level and both rail floors), a hot
// one caps the CPU, readings reach the diagnostic tool as log 0x14D8, and
// a restarted modem is told the level again. Temperatures are set on the
// TSENS model through the control socket; everything after that runs the
// engine's own road (threshold interrupt, sensor thread, monitor, devices).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "diag_tool.h"
#include "image_process.h"

using testsupport::ImageProcess;

namespace {

bool ok(const std::string &reply) { return reply.find("\"ok\":true") != std::string::npos; }

// A number after "key": in the object named group ("levels" or
// "received") of `modem tmd`, or at the top of a reply; -1 when absent.
long field(const std::string &s, const std::string &group, const std::string &key) {
  size_t at = group.empty() ? 0 : s.find("\"" + group + "\":{");
  if (at == std::string::npos) return -1;
  at = s.find("\"" + key + "\":", at);
  if (at == std::string::npos) return -1;
  return std::strtol(s.c_str() + at + key.size() + 3, nullptr, 10);
}

// Polls until pred holds (host time, bounded generously: a loaded machine
// must not turn a slow poll into a failure).
template <class F>
bool eventually(F pred, int ms = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

class Thermal : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(img_.wait_status("\"all_groups_done\":true", 30000)) << img_.console_log(); }
  void TearDown() override {
    EXPECT_TRUE(ok(img_.command("shutdown")));
    EXPECT_EQ(0, img_.wait_exit(30000));
  }
  long cold_level() { return field(img_.command("modem tmd"), "levels", "cpuv_restriction_cold"); }
  long cold_sent() { return field(img_.command("modem tmd"), "received", "cpuv_restriction_cold"); }
  long floor(int id) { return field(img_.command("rpm value ldoa " + std::to_string(id) + " 0 vfl"), "", "value"); }
  long cpu_hz() { return field(img_.command("clock cpu"), "", "hz"); }
  void set(int sensor, int milli_c) {
    const std::string r = img_.command("thermal tsens " + std::to_string(sensor) + " " + std::to_string(milli_c));
    ASSERT_TRUE(ok(r)) << r;
  }
  ImageProcess img_{std::vector<std::string>{"--virtual-time"}};
};

TEST_F(Thermal, ColdRestrictsTheVddAndARestartedModemHearsItAgain) {
  // Start-up holds the restriction until the monitor's first pass finds 30
  // degrees everywhere; then the modem has level 0 and the floors are off.
  ASSERT_TRUE(eventually([&] { return cold_sent() >= 1 && cold_level() == 0 && floor(1) != 256; }))
      << img_.command("modem tmd") << img_.command("rpm show");

  set(0, 4000);
  EXPECT_TRUE(eventually([&] { return cold_level() == 1 && floor(1) == 256 && floor(4) == 256; }))
      << img_.command("modem tmd") << img_.command("rpm value ldoa 1 0 vfl") << img_.command("rpm value ldoa 4 0 vfl");

  const long sent = cold_sent();
  const std::string restart = img_.command("modem restart 500");
  ASSERT_TRUE(ok(restart)) << restart;
  EXPECT_TRUE(eventually([&] { return cold_sent() > sent && cold_level() == 1; })) << img_.command("modem tmd");

  set(0, 11000);
  EXPECT_TRUE(eventually([&] { return cold_level() == 0 && floor(1) != 256 && floor(4) != 256; }))
      << img_.command("modem tmd") << img_.command("rpm value ldoa 1 0 vfl");
}

TEST_F(Thermal, HotCapsTheCpuAndReadingsReachTheDiagnosticTool) {
  ASSERT_TRUE(eventually([&] { return cpu_hz() > 0; }));
  const long top = cpu_hz();
  // The three CPU sections ask 1190400, 1094400 and 800000 kHz; the CPU
  // takes the highest level not above the lowest ceiling.
  set(4, 99000);
  EXPECT_TRUE(eventually([&] { return cpu_hz() == 499200000; })) << img_.command("clock cpu");
  set(4, 95000);
  EXPECT_TRUE(eventually([&] { return cpu_hz() == 806400000; })) << img_.command("clock cpu") << " top " << top;

  // A reading while the tool listens for 0x14D8 (equipment 1, item 0x4D8).
  const std::string port = testsupport::diag_port(img_);
  ASSERT_NE(port, "");
  auto listening = std::async(std::launch::async, [&] {
    return testsupport::diag_tool(port, "logs mask 1 0x4d8", "--linger 8 --until '0x14d8'");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  set(4, 99000);  // the sensor's threshold fires and the reading is logged
  const auto lines = listening.get();
  const std::string rec = testsupport::diag_line(lines, "\"code\": \"0x14d8\"");
  EXPECT_NE(rec, "") << lines.size();
}

// Bad input on the control socket: an unknown sensor and a temperature out
// of range are refused, and the engine runs on.
TEST_F(Thermal, BadSensorCommandsAreRefused) {
  for (const char *bad : {"thermal tsens 5 30000", "thermal tsens -1 30000", "thermal tsens 0 x", "thermal tsens"})
    EXPECT_FALSE(ok(img_.command(bad))) << bad;
  set(0, 4000);
  EXPECT_TRUE(eventually([&] { return cold_level() == 1; })) << img_.command("modem tmd");
}

}  // namespace
