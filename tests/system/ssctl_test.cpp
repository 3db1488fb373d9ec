// Subsystem control between the modem and this processor, from outside:
// the modem asks this processor to restart or shut down through its
// service (instance 16); the system monitor asks the modem's service
// (instance 34) in turn, sends its completion indication and then resets
// (exit code 3) or powers off (exit code 0). One modem client at a time.
// The modem's state bits restart, power off and crash the image.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "image_process.h"

using testsupport::ImageProcess;
using testsupport::json_number;
using testsupport::json_string;

namespace {

constexpr int kBootMs = 30000;
constexpr int kExitMs = 30000;
constexpr int kResetExitCode = 3;
constexpr int kFatalExitCode = 70;

bool ok(const std::string &r) { return r.find("\"ok\":true") != std::string::npos; }

// The order in which the console shows the given lines; npos for a missing one.
std::vector<size_t> positions(const std::string &log, const std::vector<std::string> &lines) {
  std::vector<size_t> out;
  for (const auto &l : lines) out.push_back(log.find(l));
  return out;
}

bool console_shows(const ImageProcess &img, const std::string &line, int timeout_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (img.console_log().find(line) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(SystemSsctl, ModemRestartsAndShutsThisProcessorDown) {
  struct Case {
    const char *command;
    int exit_code;
    const char *image_request;  // what the system monitor asks the modem
    const char *completion;     // the indication the modem's client gets
  };
  const Case cases[] = {
      {"modem ssctl restart", kResetExitCode, "modem: ssctl request 0x20", "modem: ssctl indication 0x20"},
      {"modem ssctl shutdown", 0, "modem: ssctl request 0x21", "modem: ssctl indication 0x21"},
  };
  for (const Case &c : cases) {
    ImageProcess img;
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
    const std::string r = img.command(c.command);
    ASSERT_TRUE(ok(r)) << c.command << ": " << r;
    EXPECT_EQ(0, json_number(r, "result")) << r;
    EXPECT_EQ(c.exit_code, img.wait_exit(kExitMs)) << c.command << img.console_log();
    const std::string log = img.console_log();
    const auto at = positions(log, {c.image_request, c.completion});
    ASSERT_NE(std::string::npos, at[0]) << log;
    ASSERT_NE(std::string::npos, at[1]) << log;
    EXPECT_LT(at[0], at[1]) << log;
    // The state folder boots again after the reset.
    if (c.exit_code == kResetExitCode) {
      ImageProcess again({"--state", img.state_dir()});
      EXPECT_TRUE(again.wait_status("\"all_groups_done\":true", kBootMs)) << again.console_log();
    }
  }
}

TEST(SystemSsctl, OneModemClientAtATimeAndTheFailureReason) {
  ImageProcess img;
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  std::string r = img.command("modem ssctl sfr");
  ASSERT_TRUE(ok(r)) << r;
  EXPECT_EQ(0, json_number(r, "result")) << r;
  EXPECT_NE(std::string::npos, r.find("\"sfr\":\"")) << r;
  r = img.command("modem ssctl other sfr");
  ASSERT_TRUE(ok(r)) << r;
  EXPECT_EQ(1, json_number(r, "result")) << r;
  EXPECT_EQ(2, json_number(r, "error")) << r;
  // The refused client asks nothing of this processor: still running.
  EXPECT_TRUE(ok(img.command("modem ssctl sfr")));
  // A subsystem event: answered, forwarded back to the modem's service
  // (subsystem 18) and indicated to the client. (Not before_shutdown: that
  // one takes the modem's link down until the modem comes back.)
  r = img.command("modem ssctl event modem 1");
  ASSERT_TRUE(ok(r)) << r;
  EXPECT_EQ(0, json_number(r, "result")) << r;
  EXPECT_TRUE(console_shows(img, "modem: ssctl request 0x23 modem 1")) << img.console_log();
  EXPECT_TRUE(console_shows(img, "modem: ssctl indication 0x23")) << img.console_log();
  EXPECT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(kExitMs)) << img.console_log();
}

// The modem's "slave-kernel" state bits as it sets them: bit 4 asks for a
// restart and bit 5 for a power-off (both through the same sequence, the
// modem asked first), bit 0 is the modem's fatal error, which stops this
// processor with a crash record carrying the modem's own reason.
TEST(SystemSsctl, ModemStateBitsRestartPowerOffAndCrashTheImage) {
  struct Case {
    const char *command;
    int exit_code;
    const char *console;
  };
  const Case cases[] = {
      {"modem smp2p 16", kResetExitCode, "modem: ssctl request 0x20"},
      {"modem smp2p 32", 0, "modem: ssctl request 0x21"},
      {"modem crash modem_main.c:77:out of buffers", kFatalExitCode, "ERR_FATAL sys_m_smp2p"},
  };
  for (const Case &c : cases) {
    ImageProcess img;
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
    ASSERT_TRUE(ok(img.command(c.command))) << c.command;
    EXPECT_EQ(c.exit_code, img.wait_exit(kExitMs)) << c.command << img.console_log();
    EXPECT_NE(std::string::npos, img.console_log().find(c.console)) << c.command << img.console_log();
    if (c.exit_code != kFatalExitCode) continue;
    ImageProcess again({"--state", img.state_dir()});
    ASSERT_TRUE(again.wait_status("\"all_groups_done\":true", kBootMs)) << again.console_log();
    const std::string crash = again.command("crash");
    EXPECT_NE(std::string::npos,
              crash.find("\"failure_reason\":\"ssr:return:modem:modem_main.c:77:out of buffers\""))
        << crash;
  }
}

// The power key: the modem is asked to shut down (command 33) and
// acknowledges on its state bit 7, the local clients of "ssr:shutdown"
// acknowledge, then the module powers off.
TEST(SystemSsctl, ThePowerKeyAsksTheModemThenTheClientsThenPowersOff) {
  ImageProcess img;
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  ASSERT_TRUE(ok(img.command("shutdown")));  // presses the power key
  EXPECT_EQ(0, img.wait_exit(kExitMs)) << img.console_log();
  const std::string log = img.console_log();
  const auto at = positions(log, {"sys_m: power key", "modem: ssctl request 0x21", "sys_m: modem acknowledged",
                                  "from the", "sys_m: powering off"});
  for (size_t i = 0; i < at.size(); i++) {
    ASSERT_NE(std::string::npos, at[i]) << i << log;
    if (i) {
      EXPECT_LT(at[i - 1], at[i]) << i << log;
    }
  }
  EXPECT_NE(std::string::npos, log.find("clients of \"ssr:shutdown\"", at[3])) << log;
}

// A modem that never acknowledges holds a shutdown for the 9500 ms guard
// only: the image powers off after it.
TEST(SystemSsctl, ASilentModemHoldsAShutdownOnlyForTheGuardTime) {
  ImageProcess img;
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  ASSERT_TRUE(ok(img.command("modem ssctl silent on")));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(kExitMs)) << img.console_log();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(9500));
  EXPECT_NE(std::string::npos, img.console_log().find("sys_m: no modem ack")) << img.console_log();
}

}  // namespace
