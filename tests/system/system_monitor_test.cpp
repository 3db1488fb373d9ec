// The system monitor from outside: the modem's watchdog bite, the
// diagnostic mode and final-step commands, and the hibernation time check.
#include <gtest/gtest.h>

#include <string>

#include "diag_tool.h"
#include "image_process.h"

using testsupport::ImageProcess;

namespace {

constexpr int kExitMs = 60000;
constexpr int kFatalExitCode = 70;
constexpr int kResetExitCode = 3;

bool has(const std::string &s, const std::string &text) { return s.find(text) != std::string::npos; }

std::string port_of(ImageProcess &img) { return testsupport::diag_port(img); }

}  // namespace

// The modem's watchdog interrupt names the modem in the failure reason the
// next boot reports.
TEST(SystemMonitor, TheModemsWatchdogBiteEndsInItsFailureReason) {
  ImageProcess first;
  ASSERT_TRUE(first.wait_status("\"all_groups_done\":true", kExitMs));
  first.command("modem wdog");
  EXPECT_EQ(kFatalExitCode, first.wait_exit(kExitMs));
  ImageProcess next({"--state", first.state_dir()});
  // "crash" answers from the boot loader's reading, which comes with the boot.
  ASSERT_TRUE(next.wait_status("\"all_groups_done\":true", kExitMs));
  const std::string crash = next.command("crash");
  EXPECT_TRUE(has(crash, "\"failure_reason\":\"ssr:return:modem:Wdog bite\"")) << crash;
  EXPECT_TRUE(has(next.command("modem wdog please"), "\"ok\":false"));
}

// The modem's own reason fills the 90-byte failure-reason buffer in shared
// memory: "ssr:return:modem:" and 72 characters are the 89 the buffer holds
// with its terminator, and the next boot's crash record shows them whole.
TEST(SystemMonitor, AModemCrashReasonFillsTheSharedFailureReasonBuffer) {
  const std::string reason = "boom" + std::string(68, 'x');
  ImageProcess first;
  ASSERT_TRUE(first.wait_status("\"all_groups_done\":true", kExitMs));
  first.command("modem crash " + reason);
  EXPECT_EQ(kFatalExitCode, first.wait_exit(kExitMs));
  ImageProcess next({"--state", first.state_dir()});
  ASSERT_TRUE(next.wait_status("\"all_groups_done\":true", kExitMs));
  const std::string crash = next.command("crash");
  EXPECT_TRUE(has(crash, "\"failure_reason\":\"ssr:return:modem:" + reason + "\"")) << crash;
}

// Command 0x29: mode 2 restarts and mode 6 powers off, each through the
// system monitor's sequence; any other mode is not answered here (the
// modem answers mode 1) and changes nothing.
TEST(SystemMonitor, ModeCommandResetsOrPowersOff) {
  struct Case {
    const char *request;
    int exit_code;
  };
  for (const Case &c : {Case{"290200", kResetExitCode}, Case{"290600", 0}}) {
    SCOPED_TRACE(c.request);
    ImageProcess img;
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kExitMs));
    const std::string port = port_of(img);
    // Mode 3 is neither: nothing happens here.
    testsupport::diag_tool(port, "--timeout 1 raw 290300");
    EXPECT_TRUE(has(img.command("status"), "\"ok\":true"));
    const auto r = testsupport::diag_tool(port, std::string("--linger 0 raw ") + c.request);
    EXPECT_EQ(c.exit_code, img.wait_exit(kExitMs)) << img.console_log();
    EXPECT_TRUE(has(img.console_log(), "sys_m: mode ")) << img.console_log();
  }
}

// 0x100B delays the final step of the next power-off by its seconds (on
// virtual time, which the delay moves on); 0x100E refuses a hibernation of
// 9 s (not above the 9.5 s acknowledgement timeout).
TEST(SystemMonitor, FinalStepDelayAndHibernationTimeCheck) {
  ImageProcess img({"--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kExitMs));
  const std::string port = port_of(img);
  testsupport::diag_tool(port, "raw 4b250e10" "09");
  testsupport::diag_tool(port, "raw 4b250b10" "1e");
  EXPECT_TRUE(has(img.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(0, img.wait_exit(kExitMs));
  const std::string log = img.console_log();
  EXPECT_TRUE(has(log, "sys_m_hibernation: Invalid hibernation time error.")) << log;
  EXPECT_TRUE(has(log, "sys_m: final step in 30 s")) << log;
}

// A hibernation of 10 s runs the shutdown sequence and ends with the power
// processor's request: resource "pcm" 0, key "time" with 10 s of 19.2 MHz
// ticks (192,000,000 = 0x0B71B000), before the power goes.
TEST(SystemMonitor, AHibernationAboveTheAckTimeoutReachesThePowerProcessor) {
  ImageProcess img({"--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kExitMs));
  testsupport::diag_tool(port_of(img), "--linger 0 raw 4b250e10" "0a");
  EXPECT_EQ(0, img.wait_exit(kExitMs)) << img.console_log();
  const std::string log = img.console_log();
  EXPECT_TRUE(has(log, "Hibernation: Sending command to RPM.")) << log;
  EXPECT_TRUE(has(log, "sys_m_hibernation: Success.")) << log;
  EXPECT_TRUE(has(log, "sys_m: the power processor took the hibernation (pcm 0, time 0x000000000b71b000)")) << log;
}
