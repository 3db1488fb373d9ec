// The system monitor from outside: the modem's watchdog bite, the
// diagnostic mode and final-step commands, and the hibernation time check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <string>

#include "diag_tool.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

using testsupport::ImageProcess;

namespace {

constexpr int kExitMs = 60000;
constexpr int kFatalExitCode = 70;
constexpr int kResetExitCode = 3;
constexpr int kDownloadExitCode = 76;

bool has(const std::string &s, const std::string &text) { return s.find(text) != std::string::npos; }

std::string port_of(ImageProcess &img) { return testsupport::diag_port(img); }

// A state folder whose board has an external host processor.
struct ExternalHostBoard {
  testsupport::TempDir dir{"sysm_host_"};
  ExternalHostBoard() { std::ofstream(dir.path() + "/board.ini") << "# the host\nexternal_host=1\n"; }
  // The image's console file is this folder's: the diagnostic port's
  // announcement is read there.
  std::string diag_port() const {
    const std::string key = "hw: diag port tcp ";
    for (int i = 0; i < 200; i++) {
      std::ifstream in(dir.path() + "/console.log");
      for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
};

// The host's serial port: the third UART, the model's port 4.
constexpr const char *kHostUart = "uart 4 info";
constexpr int kAnswerMs = 10000;

// The host's end of its UART. The board makes the pty when the firmware
// first enables the core, which the monitor may do just after the start-up
// groups report done.
std::string host_uart_path(ImageProcess &img) {
  std::string path;
  for (int i = 0; i < kAnswerMs / 20; i++) {
    path = testsupport::json_string(img.command(kHostUart), "host");
    if (!path.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return path;
}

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

// A hibernation of 10 s first tells the modem (subsystem control 0x24)
// and the clients of "system:hibernation", then runs the shutdown sequence
// (0x21 to the modem) and ends with the power processor's request: resource
// "pcm" 0, key "time" with 10 s of 19.2 MHz ticks (192,000,000 =
// 0x0B71B000), before the power goes; the board boots again 10 s later.
TEST(SystemMonitor, AHibernationAboveTheAckTimeoutReachesThePowerProcessor) {
  ImageProcess img({"--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kExitMs));
  testsupport::diag_tool(port_of(img), "--linger 0 raw 4b250e10" "0a");
  std::string r;
  for (int waited = 0; waited < kExitMs && testsupport::json_number(r, "cycles") < 1; waited += 50) {
    r = img.command("psm");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ("hibernation", testsupport::json_string(r, "wake")) << r;
  EXPECT_EQ(10000, testsupport::json_number(r, "last_sleep_ms")) << r;
  // The power key counts once the image that booted again is up.
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kExitMs));
  EXPECT_TRUE(has(img.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(0, img.wait_exit(kExitMs)) << img.console_log();
  const std::string log = img.console_log();
  EXPECT_TRUE(has(log, "Hibernation: Sending command to RPM.")) << log;
  EXPECT_TRUE(has(log, "sys_m_hibernation: Success.")) << log;
  EXPECT_TRUE(has(log, "sys_m: the power processor took the hibernation (pcm 0, time 0x000000000b71b000)")) << log;
  const size_t notice = log.find("modem: ssctl request 0x24"), clients = log.find("Hibernation: Notify clients end."),
               shutdown = log.find("modem: ssctl request 0x21");
  EXPECT_TRUE(notice != std::string::npos && clients != std::string::npos && shutdown != std::string::npos &&
              notice < clients && clients < shutdown)
      << log;
}

// With an external host the module answers the host's text commands on the
// third UART and drives its lines A (pin 55) low and B (57) high. The
// diagnostic mode command only echoes, the power key changes nothing, and
// "system:reset" is acknowledged and resets the module, whose final step
// acknowledges once more.
TEST(SystemMonitor, AnExternalHostDrivesTheModuleOverItsUartAndLines) {
  ExternalHostBoard board;
  ImageProcess img({"--state", board.dir.path()});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kExitMs));
  EXPECT_TRUE(has(img.command("gpio 55"), "\"level\":0,\"output\":true"));
  EXPECT_TRUE(has(img.command("gpio 57"), "\"level\":1,\"output\":true"));
  testsupport::HostPty host(host_uart_path(img));
  ASSERT_TRUE(host.ok());
  struct Case {
    const char *line;
    std::string answer;
  };
  const Case cases[] = {
      {"info:version\r", std::string("info:version:0:1", 17)},
      {"ssr:what\n", std::string("ssr:unknown", 12)},
      {"info", std::string("info:unknown", 13)},  // ended by the NUL below
      {"hello:world\n", std::string("err:unknown", 12)},
      {"ssr:retrieve:sfr\n", "ssr:return:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    host.clear();
    host.send(std::string(c.line, std::strlen(c.line) + 1));
    EXPECT_TRUE(host.read_until(c.answer, kAnswerMs)) << host.got();
  }
  // Neither the reset mode nor the power key stops the module: the host decides.
  EXPECT_FALSE(testsupport::diag_line(testsupport::diag_tool(board.diag_port(), "raw 290200"), "\"data\": \"290200\"")
                   .empty());
  img.command("shutdown");  // the power key
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(has(img.command("status"), "\"ok\":true"));
  host.clear();
  host.send("system:reset\n");
  EXPECT_TRUE(host.read_until(std::string("system:ack", 11), kAnswerMs)) << host.got();
  EXPECT_TRUE(host.read_until(std::string("ssr:ack", 8), kExitMs)) << host.got();
  EXPECT_EQ(kResetExitCode, img.wait_exit(kExitMs)) << img.console_log();
}

// A second "ssr:shutdown" while the sequence runs (here in the 3 s final
// delay of 0x100B) gets its own "ssr:ack" at once; the module still runs
// until the final step, which acknowledges once more.
TEST(SystemMonitor, ASecondShutdownDuringTheSequenceIsAcknowledged) {
  ExternalHostBoard board;
  ImageProcess img({"--state", board.dir.path()});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kExitMs));
  testsupport::HostPty host(host_uart_path(img));
  ASSERT_TRUE(host.ok());
  testsupport::diag_tool(board.diag_port(), "raw 4b250b10" "03");
  host.send("system:reset\n");
  ASSERT_TRUE(host.read_until(std::string("system:ack", 11), kAnswerMs)) << host.got();
  auto console = [&] {
    std::ifstream in(board.dir.path() + "/console.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (int i = 0; i < kExitMs / 20 && !has(console(), "sys_m: final step in 3 s"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(has(console(), "sys_m: final step in 3 s")) << console();
  host.clear();
  host.send("ssr:shutdown\n");
  EXPECT_TRUE(host.read_until(std::string("ssr:ack", 8), kAnswerMs)) << host.got();
  EXPECT_TRUE(has(img.command("status"), "\"ok\":true"));  // not the final step's: still running
  host.clear();
  EXPECT_TRUE(host.read_until(std::string("ssr:ack", 8), kExitMs)) << host.got();
  EXPECT_EQ(kResetExitCode, img.wait_exit(kExitMs)) << img.console_log();
}

// Lines C and D tell that the host went down: a rise of C (pin 54, held
// high) or a fall of D (pin 56, held low) stops the module at once.
TEST(SystemMonitor, TheHostsLinesStopTheModuleWhenTheHostGoesDown) {
  struct Case {
    int pin;
    const char *first, *second;
  };
  for (const Case &c : {Case{54, "0", "1"}, Case{56, "1", "0"}}) {
    SCOPED_TRACE(c.pin);
    ExternalHostBoard board;
    ImageProcess img({"--state", board.dir.path()});
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kExitMs));
    img.command("gpio " + std::to_string(c.pin) + " " + c.first);
    EXPECT_TRUE(has(img.command("status"), "\"ok\":true"));
    img.command("gpio " + std::to_string(c.pin) + " " + c.second);
    EXPECT_EQ(kFatalExitCode, img.wait_exit(kExitMs)) << img.console_log();
    // A module with an external host ends every fatal error in download
    // mode, whatever its setting: the next boot stops in the boot loader.
    ImageProcess next({"--state", board.dir.path()});
    EXPECT_EQ(kDownloadExitCode, next.wait_exit(kExitMs));
  }
}
