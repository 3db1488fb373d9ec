// Low power of appsimage driven from outside: the modem's functionality
// mode on the control socket ("modem cfun", as AT+CFUN) powers UART 1 down
// after its idle period and up again, as "uart 1 info" shows; the AT port
// answers again afterwards, and a power-off while in low power is orderly
// and not held up by the main task's suspension.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "host_pty.h"
#include "image_process.h"

namespace {

using testsupport::ImageProcess;

constexpr int kBootMs = 30000;

bool has(const std::string &s, const char *text) { return s.find(text) != std::string::npos; }

// Polls "uart 1 info" (host time) until it shows text.
bool uart_shows(ImageProcess &img, const char *text, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (has(img.command("uart 1 info"), text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(SystemLowPower, FunctionalityModeMovesTheUartAndPowerOffInLowPowerIsOrderly) {
  ImageProcess img;
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  ASSERT_TRUE(uart_shows(img, "\"dsr\":\"high\"")) << img.command("uart 1 info");
  EXPECT_TRUE(has(img.command("uart 1 info"), "\"power\":\"on\""));

  EXPECT_TRUE(has(img.command("modem cfun 0"), "\"cfun\":0"));
  EXPECT_TRUE(uart_shows(img, "\"power\":\"off\"")) << img.command("uart 1 info");
  EXPECT_TRUE(has(img.command("uart 1 info"), "\"dsr\":\"low\""));

  EXPECT_TRUE(has(img.command("modem cfun 1"), "\"cfun\":1"));
  EXPECT_TRUE(uart_shows(img, "\"power\":\"on\"")) << img.command("uart 1 info");
  EXPECT_TRUE(has(img.command("uart 1 info"), "\"dsr\":\"high\""));
  const std::string path = testsupport::json_string(img.command("uart 1 info"), "host");
  testsupport::HostPty pty(path);
  ASSERT_TRUE(pty.ok()) << path;
  EXPECT_TRUE(has(pty.command("AT\r"), "OK"));

  // In low power again, with the main task asleep through it: the power-off
  // terminates every group without waiting out the termination's limit.
  img.command("modem cfun 0");
  EXPECT_TRUE(uart_shows(img, "\"power\":\"off\"")) << img.command("uart 1 info");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(has(img.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  const std::string log = img.console_log();
  EXPECT_TRUE(has(log, "terminate end group 0")) << log;
  EXPECT_FALSE(has(log, "bailout timer expire")) << log;
}

}  // namespace
