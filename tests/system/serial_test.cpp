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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host_pty.h"
#include "pty_answers.h"
#include "image_process.h"

using testsupport::answers;
using testsupport::ImageProcess;
using testsupport::json_number;
using testsupport::json_string;

namespace {

constexpr int kBootMs = 30000;

using Pty = testsupport::HostPty;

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

namespace {

// Polls "uart 1 info" until key reads want.
bool info_reaches(ImageProcess &img, const std::string &key, long want, int timeout_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (json_number(img.command("uart 1 info"), key) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

using testsupport::pump;
using testsupport::stream_bytes;

int pty_fd(const std::string &path) { return testsupport::open_raw_pty(path.c_str(), O_NONBLOCK); }

}  // namespace

// AT+IPR changes the rate of the wire once its OK has left at the old
// rate; the rate in force is what the UART core runs at, from the core
// clock the clock driver set on the clock controller.
TEST(SystemSerial, IprSetsTheWireRateAfterItsOk) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log();
  Pty &pty = *b.pty;
  const auto branch_hz = [&] { return json_number(b.img.command("clock gcc_blsp1_uart1_apps_clk"), "hz"); };
  // The main task opens the AT port once start-up is done: wait for its rate.
  EXPECT_TRUE(info_reaches(b.img, "rate", 115200));
  EXPECT_EQ(branch_hz(), 7372800);
  EXPECT_EQ(json_number(b.img.command("uart 1 info"), "clock_hz"), 7372800);
  ASSERT_TRUE(answers(pty, "AT+IPR=921600\r", "OK"));
  EXPECT_TRUE(info_reaches(b.img, "rate", 921600));
  EXPECT_EQ(branch_hz(), 14745600);
  EXPECT_EQ(json_number(b.img.command("uart 1 info"), "clock_hz"), 14745600);
  EXPECT_TRUE(answers(pty, "AT\r", "OK"));
  EXPECT_TRUE(answers(pty, "AT+IPR?\r", "+IPR: 921600"));
  // A refused rate leaves the wire as it is.
  EXPECT_TRUE(answers(pty, "AT+IPR=12345\r", "ERROR"));
  EXPECT_EQ(json_number(b.img.command("uart 1 info"), "rate"), 921600);
  ASSERT_TRUE(answers(pty, "AT+IPR=115200\r", "OK"));
  EXPECT_TRUE(info_reaches(b.img, "rate", 115200));
  EXPECT_TRUE(answers(pty, "AT\r", "OK"));
}

// On a continuous stream the engine echoes a long line as it comes: the
// echo never falls a receive buffer (2,048 bytes) behind what the UART
// took in, as it would if received bytes went up only in whole buffers.
// And a megabyte line comes back byte for byte; each overlong line is
// refused and the port answers on.
TEST(SystemSerial, LongLinesEchoAsTheyComeAndByteExact) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log();
  Pty &pty = *b.pty;
  ASSERT_TRUE(answers(pty, "AT\r", "OK"));
  const int fd = pty_fd(json_string(b.info, "host"));
  ASSERT_GE(fd, 0);
  const std::string start = b.img.command("uart 1 info");
  const long rx_base = json_number(start, "rx_bytes"), tx_base = json_number(start, "tx_bytes");
  // An over-long command: text before "AT" would not be a command at all.
  const std::string line = "AT" + std::string(7998, 'B');
  size_t sent = 0, echoed = 0;
  long worst = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (echoed < line.size() && std::chrono::steady_clock::now() < end) {
    if (sent < line.size()) {
      const ssize_t n = write(fd, line.data() + sent, std::min<size_t>(line.size() - sent, 512));
      if (n > 0) sent += (size_t)n;
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5);
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) echoed += (size_t)n;
    // Both counts from one look at the UART, so the lag is the firmware's
    // alone, not this loop's or the pseudo-terminal's.
    const std::string info = b.img.command("uart 1 info");
    const long in = json_number(info, "rx_bytes") - rx_base, out = json_number(info, "tx_bytes") - tx_base;
    worst = std::max(worst, in - out);
  }
  EXPECT_EQ(echoed, line.size());
  EXPECT_LT(worst, 1536) << "the echo fell a whole buffer behind the wire";
  EXPECT_TRUE(answers(pty, "\r", "ERROR", 15000));  // the line was too long

  // A megabyte on one line goes out and comes back byte for byte at
  // 230400 bits per second, with no overrun.
  ASSERT_TRUE(answers(pty, "AT+IPR=230400\r", "OK"));
  ASSERT_TRUE(info_reaches(b.img, "rate", 230400));
  std::string mb(1 << 20, '\0');
  uint32_t x = 1;
  for (char &ch : mb) {
    x = x * 1103515245u + 12345u;
    ch = (char)('a' + (x >> 16) % 26);
  }
  mb[0] = 'A', mb[1] = 'T';
  const std::string back = pump(fd, mb, true, 20000);
  ASSERT_EQ(back.size(), mb.size());
  EXPECT_TRUE(back == mb) << "first difference at "
                          << std::mismatch(back.begin(), back.end(), mb.begin()).first - back.begin();
  EXPECT_EQ(json_number(b.img.command("uart 1 info"), "overruns"), 0);
  close(fd);
  EXPECT_TRUE(answers(pty, "\r", "ERROR", 15000));
  EXPECT_TRUE(answers(pty, "AT\r", "OK"));
}

// Data mode after ATD*99# (the far end of the call on its line test,
// returning every byte) with RTS/CTS
// flow control (&K3): the data comes back byte for byte; while the host's
// RTS is dropped (the module's CTS) and the host reads nothing, the module
// sends nothing and holds what is on its way; once RTS is up again all of
// it arrives.
TEST(SystemSerial, DataModeHoldsItsBytesWhileTheHostDropsRts) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log();
  Pty &pty = *b.pty;
  ASSERT_TRUE(answers(pty, "AT&K3\r", "OK"));
  b.img.command("modem loopback 1");
  ASSERT_TRUE(answers(pty, "ATD*99#\r", "CONNECT", 10000));
  pty.drain(200);
  const int fd = pty_fd(json_string(b.info, "host"));
  ASSERT_GE(fd, 0);
  const std::string data = stream_bytes(48 * 1024);
  const std::string first = data.substr(0, 16 * 1024);
  const std::string back = pump(fd, first, true, 10000);
  EXPECT_TRUE(back == first) << back.size();

  b.img.command("uart 1 cts 0");
  const long tx_before = json_number(b.img.command("uart 1 info"), "tx_bytes");
  const std::string held = data.substr(16 * 1024, 2048);
  ASSERT_EQ(pump(fd, held, false, 2000).size(), held.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // wire time of the echo, had it gone
  const std::string info = b.img.command("uart 1 info");
  // The byte in the shifter when RTS dropped may still finish.
  EXPECT_LE(json_number(info, "tx_bytes"), tx_before + 1) << info;
  EXPECT_EQ(json_number(info, "cts"), 0) << info;
  b.img.command("uart 1 cts 1");
  const std::string rest = data.substr(16 * 1024 + 2048);
  // pump reads as many bytes as it sends; the held ones came first, so the
  // last of the rest are read after it.
  std::string got = pump(fd, rest, true, 10000);
  while (got.size() < held.size() + rest.size()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    char buf[8192];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, (size_t)n);
  }
  EXPECT_TRUE(got == held + rest) << got.size() << " of " << held.size() + rest.size();
  EXPECT_EQ(json_number(b.img.command("uart 1 info"), "overruns"), 0);
  close(fd);
  expect_alive(b.img);
}

// A megabyte each way in data mode with RTS/CTS (&K3), at 921600 and at
// 460800 bits per second: every byte comes back in order, the UART saw no
// overrun, and neither the AT port nor anything else counted a byte
// dropped. The host reads as it writes; the road back-pressures rather
// than drops wherever a queue fills. At these rates the UART driver's
// receive buffers fill and pause, which once let an interrupt taken just
// before the pause drain the FIFO into the buffer being read (bytes out of
// order), and the engine's queue fills, which once lost the wake-up of the
// modem's data (the stream stopped at a whole number of rings).
TEST(SystemSerial, DataModeMegabyteEachWayAtHighRates) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log();
  Pty &pty = *b.pty;
  ASSERT_TRUE(answers(pty, "AT&K3\r", "OK"));
  b.img.command("modem loopback 1");  // the far end returns every byte
  const int fd = pty_fd(json_string(b.info, "host"));
  ASSERT_GE(fd, 0);
  const std::string mb = stream_bytes(1 << 20);
  for (const long rate : {921600L, 460800L}) {
    SCOPED_TRACE(rate);
    ASSERT_TRUE(answers(pty, "AT+IPR=" + std::to_string(rate) + "\r", "OK"));
    ASSERT_TRUE(info_reaches(b.img, "rate", rate));
    ASSERT_TRUE(answers(pty, "ATD*99#\r", "CONNECT", 10000));
    pty.drain(200);
    const std::string back = pump(fd, mb, true, 10000);
    EXPECT_EQ(back.size(), mb.size());
    EXPECT_TRUE(back == mb) << "first difference at "
                            << std::mismatch(back.begin(), back.end(), mb.begin()).first - back.begin();
    const std::string info = b.img.command("uart 1 info");
    EXPECT_EQ(json_number(info, "overruns"), 0) << info;
    const std::string st = b.img.command("status");
    EXPECT_EQ(json_number(st, "rx_dropped"), 0) << st;
    EXPECT_EQ(json_number(st, "tx_dropped"), 0) << st;
    // Back to command state (guard time, "+++", guard time) and hang up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(answers(pty, "+++", "OK", 5000));
    ASSERT_TRUE(answers(pty, "ATH\r", "OK", 5000));
  }
  close(fd);
  expect_alive(b.img);
}

// +CPAS answers what the modem is doing: ready, an incoming call ringing,
// a call in progress (also from online command state), ready again once
// it is hung up.
TEST(SystemSerial, CpasFollowsRingingAndCalls) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log();
  Pty &pty = *b.pty;
  ASSERT_TRUE(answers(pty, "ATE0\r", "OK"));
  EXPECT_TRUE(answers(pty, "AT+CPAS\r", "+CPAS: 0"));
  pty.clear();
  EXPECT_NE(b.img.command("modem ring").find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(pty.read_until("RING\r\n", 5000)) << pty.got();
  EXPECT_TRUE(answers(pty, "AT+CPAS\r", "+CPAS: 3"));
  ASSERT_TRUE(answers(pty, "ATA\r", "CONNECT", 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(answers(pty, "+++", "OK", 5000));
  EXPECT_TRUE(answers(pty, "AT+CPAS\r", "+CPAS: 4"));
  ASSERT_TRUE(answers(pty, "ATH\r", "OK", 5000));
  EXPECT_TRUE(answers(pty, "AT+CPAS\r", "+CPAS: 0"));
  expect_alive(b.img);
}

// ATZ gives the port back the rate and flow control AT&W stored; AT&F its
// factory setting (115200, no flow control). Each takes effect after its
// OK, like +IPR.
TEST(SystemSerial, ResetCommandsRestoreTheStoredOrFactoryPortSetting) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log();
  Pty &pty = *b.pty;
  EXPECT_TRUE(info_reaches(b.img, "rate", 115200));
  constexpr long kCtsFlow = 0x08;  // the UART core's transmitter obeys CTS
  auto flow = [&] { return (json_number(b.img.command("uart 1 info"), "ctrl") & kCtsFlow) != 0; };
  ASSERT_TRUE(answers(pty, "AT+IPR=460800;&K3;&W\r", "OK"));
  ASSERT_TRUE(info_reaches(b.img, "rate", 460800));
  EXPECT_TRUE(flow());
  ASSERT_TRUE(answers(pty, "AT+IPR=230400;&K0\r", "OK"));
  ASSERT_TRUE(info_reaches(b.img, "rate", 230400));
  EXPECT_FALSE(flow());
  ASSERT_TRUE(answers(pty, "ATZ\r", "OK"));
  EXPECT_TRUE(info_reaches(b.img, "rate", 460800));
  EXPECT_TRUE(flow());
  ASSERT_TRUE(answers(pty, "AT&F\r", "OK"));
  EXPECT_TRUE(info_reaches(b.img, "rate", 115200));
  EXPECT_FALSE(flow());
  EXPECT_TRUE(answers(pty, "AT\r", "OK"));
}
