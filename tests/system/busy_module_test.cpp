// A module that never stops computing leaves the host's AT ports alone:
// with examples/spin running (it asks for priority 150, more urgent than
// the AT path), the kernel holds its threads at the module ceiling, says so
// once on the console, and UART1 and the USB modem port answer AT, both
// the engine's own commands and those it forwards to the modem.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_console.h"
#include "host_pty.h"
#include "image_process.h"
#include "pty_answers.h"
#include "temp_dir.h"
#include "usb_modem_port.h"

namespace {

using testsupport::ImageProcess;
using testsupport::json_string;

constexpr int kBootMs = 30000;
constexpr int kAnswerMs = 5000;
constexpr const char *kClamp = "module spin.bin: thread Module Callback Request Thread asked for priority 150, runs at 240";

size_t count_of(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

// Each line answered on the port while the module spins; the median and
// the slowest answer are printed (host-clock figures, not bounds of the
// test).
void expect_answers(testsupport::HostPty &pty, const char *port) {
  SCOPED_TRACE(port);
  std::vector<double> ms;
  for (int round = 0; round < 5; round++)
    for (const char *line : {"AT\r", "AT+CGMI\r", "AT+CEREG?\r"}) {
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_TRUE(testsupport::answers(pty, line, "OK", kAnswerMs));
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  std::sort(ms.begin(), ms.end());
  std::printf("%s: answers in %.1f ms (median), %.1f ms (slowest) while the module spins\n", port,
              ms[ms.size() / 2], ms.back());
}

TEST(SystemBusyModule, AtAnswersOnUartAndUsbWhileAModuleSpins) {
  testsupport::TempDir tmp("busy_module_");
  const std::string state = tmp.path() + "/state";
  const auto put = testsupport::install_app(FSPUT_PATH, tmp.path(), state, SPIN_MODULE_SIGNED_IMAGE, "spin.bin");
  ASSERT_EQ(0, put.code) << put.err;
  ImageProcess img({"--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  const testsupport::AppConsole console(state, "MODULE spin.bin: ");
  ASSERT_TRUE(console.wait_line("spin: started", kBootMs)) << img.console_log();
  // Let it spin a while before the host comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  testsupport::HostPty uart(json_string(img.command("uart 1 info"), "host"));
  ASSERT_TRUE(uart.ok());
  expect_answers(uart, "UART1");
  const std::string usb_path = testsupport::usb_modem_pty(img, kBootMs);
  ASSERT_FALSE(usb_path.empty()) << img.command("usb info");
  testsupport::HostPty usb(usb_path);
  ASSERT_TRUE(usb.ok());
  expect_answers(usb, "USB modem port");

  // Still spinning: the module slowed itself, it was not stopped.
  EXPECT_TRUE(console.wait_line("spin: 2 s", kBootMs)) << img.console_log();
  EXPECT_EQ(1u, count_of(img.console_log(), kClamp)) << img.console_log();
  EXPECT_TRUE(img.command("shutdown").find("\"ok\":true") != std::string::npos);
  EXPECT_EQ(0, img.wait_exit(kBootMs));
}

}  // namespace
