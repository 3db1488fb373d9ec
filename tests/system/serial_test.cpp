// Drives the first UART of the real image from its pseudo-terminal and the
// control socket: the host's DTR line and bad input from the host side
// (bursts past the receive FIFO, breaks in mid-frame, bytes while the port
// is powered down for a break). The AT engine is the service on UART1.
// The port map's file across boots is driven in port_map_test.cpp.
#include <fcntl.h>
#include <memory>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host_pty.h"
#include "image_process.h"

using testsupport::ImageProcess;
using testsupport::json_number;
using testsupport::json_string;

namespace {

constexpr int kBootMs = 30000;

using Pty = testsupport::HostPty;

// Sends an AT command line and waits for its final answer.
::testing::AssertionResult answers(Pty &pty, const std::string &line, const std::string &want,
                                   int timeout_ms = 5000) {
  pty.clear();
  pty.send(line);
  if (pty.read_until(want, timeout_ms)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no \"" << want << "\" after \"" << line
                                       << "\"; got: " << pty.got();
}

struct Booted {
  explicit Booted(std::vector<std::string> args = {}) : img(std::move(args)) {}
  bool up() {
    if (!img.wait_status("\"all_groups_done\":true", kBootMs)) return false;
    info = img.command("uart 1 info");
    pty = std::make_unique<Pty>(json_string(info, "host"));
    return pty->ok();
  }
  ImageProcess img;
  std::string info;
  std::unique_ptr<Pty> pty;
};

void expect_alive(ImageProcess &img) {
  EXPECT_NE(img.command("status").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.console_log().find("ERR_FATAL"), std::string::npos) << img.console_log();
}

}  // namespace

// The host's DTR wire reaches the DTR pin of the first UART (active low),
// a glitch and steady toggles leave the port working, and with no DTR
// monitor switched on by a client the transmitter is not gated: the AT
// engine answers with DTR dropped as well as raised.
TEST(SystemSerial, DtrFromControlSocketReachesTheFirstUart) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log();
  Pty &pty = *b.pty;
  ASSERT_TRUE(answers(pty, "AT\r", "OK"));

  struct Case {
    int asserted;
    long pin_level;
  };
  for (const Case &c : {Case{1, 0}, Case{0, 1}, Case{1, 0}}) {
    const std::string r = b.img.command("uart 1 dtr " + std::to_string(c.asserted));
    EXPECT_EQ(json_number(r, "dtr"), c.asserted) << r;
    const std::string pin = b.img.command("gpio 49");
    EXPECT_EQ(json_number(pin, "level"), c.pin_level) << pin;
    EXPECT_NE(pin.find("\"output\":false"), std::string::npos) << pin;  // an input of the module
    EXPECT_TRUE(answers(pty, "AT\r", "OK"));
  }
  // A burst of edges shorter than the debounce, ending deasserted.
  for (int i = 0; i < 20; i++) b.img.command(std::string("uart 1 dtr ") + (i % 2 ? "0" : "1"));
  EXPECT_EQ(json_number(b.img.command("uart 1 info"), "dtr"), 0);
  EXPECT_TRUE(answers(pty, "AT\r", "OK"));
  EXPECT_TRUE(b.img.command("uart 1 dtr 2").find("\"ok\":false") != std::string::npos);
  expect_alive(b.img);
}

// Bad input from the host: a burst far past the 64-byte receive FIFO, a
// break in the middle of a command line, bytes sent while the line is
// held in break (the port is powered down for it), short breaks. The
// image never stops and the AT engine answers afterwards.
TEST(SystemSerial, HostSideBadInputNeverStopsTheImage) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log();
  Pty &pty = *b.pty;
  ASSERT_TRUE(answers(pty, "ATE0\r", "OK"));

  // 4 KiB without a line end, then a line end and a command.
  std::string burst;
  for (int i = 0; i < 4096; i++) burst += (char)('A' + i % 26);
  pty.send(burst);
  EXPECT_TRUE(answers(pty, "\rAT\r", "OK", 15000));
  // 4 KiB of any byte values, line ends among them.
  burst.clear();
  for (int i = 0; i < 4096; i++) burst += (char)((i * 37) & 0xFF);
  pty.send(burst);
  pty.drain(500);
  EXPECT_TRUE(answers(pty, "\rAT\r", "OK", 15000));
  expect_alive(b.img);

  // A break in mid-frame with bytes sent while the line is held down.
  pty.send("AT+CG");
  pty.drain(100);
  std::string r = b.img.command("uart 1 break 1");
  EXPECT_EQ(json_number(r, "break"), 1) << r;
  pty.send("garbage while in break\r");
  pty.drain(300);
  expect_alive(b.img);
  r = b.img.command("uart 1 break 0");
  EXPECT_EQ(json_number(r, "break"), 0) << r;
  EXPECT_TRUE(answers(pty, "\rAT\r", "OK", 10000));

  // Short breaks, back to back, between and inside lines.
  for (int i = 0; i < 5; i++) {
    pty.send("AT");
    EXPECT_NE(b.img.command("uart 1 break").find("\"ok\":true"), std::string::npos);
  }
  EXPECT_TRUE(answers(pty, "\rAT\r", "OK", 10000));
  expect_alive(b.img);
  EXPECT_NE(b.img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(b.img.wait_exit(kBootMs), 0);
}
