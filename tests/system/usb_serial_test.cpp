// The booted image on USB: the host model enumerates the device stack on
// the controller model and puts the modem port on a pty, where the AT
// engine answers (AT port 4). Driven from that pty and the control
// socket's `usb` commands: commands, dial-up data with the escape back to
// command state, the host's DTR as the pty is opened and closed, and a
// re-enumeration after an unplug, a suspend with its low power and the
// resume, by the host or by the device's remote wake-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

// The modem port's entry of `usb info` ("serial_ports", port 0x0201).
std::string modem_port(const std::string &info) {
  const size_t p = info.find("\"port\":\"0x0201\"");
  if (p == std::string::npos) return {};
  return info.substr(p, info.find('}', p) - p);
}

// Waits until the modem port's entry shows `field` at `value`.
bool port_reaches(ImageProcess &img, const std::string &field, long value, int timeout_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (json_number(modem_port(img.command("usb info")), field) == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits until `usb info` holds the text (a member as it is written there).
bool info_shows(ImageProcess &img, const std::string &text, int timeout_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (img.command("usb info").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Booted {
  bool up() {
    if (!img.wait_status("\"all_groups_done\":true", kBootMs)) return false;
    // The host model has enumerated the device when the modem port has
    // its pty.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBootMs);
    while (std::chrono::steady_clock::now() < end) {
      info = img.command("usb info");
      path = json_string(info, "pty");
      if (!path.empty() && info.find("\"configured\":true") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (path.empty()) return false;
    pty = std::make_unique<Pty>(path);
    return pty->ok() && port_reaches(img, "open", 1, kBootMs);
  }
  ImageProcess img;
  std::string info;
  std::string path;
  std::unique_ptr<Pty> pty;
};

void expect_alive(ImageProcess &img) {
  EXPECT_NE(img.command("status").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.console_log().find("ERR_FATAL"), std::string::npos) << img.console_log();
}

// The composition of the default item, the three functions the host binds
// by name, and commands answered on the modem port while the host holds it
// open (DTR and RTS up).
TEST(SystemUsbSerial, ModemPortAnswersAtWithTheDefaultComposition) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log() << b.info;
  EXPECT_NE(b.info.find("\"composition\":\"0x3D\""), std::string::npos) << b.info;
  EXPECT_NE(b.info.find("\"product\":\"0x110A\""), std::string::npos) << b.info;
  EXPECT_NE(b.info.find("\"speed\":\"high\""), std::string::npos) << b.info;
  for (const char *fn : {"\"name\":\"DIAG\"", "\"name\":\"MODEM\"", "\"name\":\"CSVT\""})
    EXPECT_NE(b.info.find(fn), std::string::npos) << fn << " in " << b.info;
  Pty &pty = *b.pty;
  EXPECT_TRUE(port_reaches(b.img, "dtr", 1));
  EXPECT_TRUE(port_reaches(b.img, "rts", 1));
  EXPECT_TRUE(answers(pty, "AT\r", "OK"));
  EXPECT_TRUE(answers(pty, "AT+CGMI\r", "OK"));
  EXPECT_NE(pty.got().find("Ymra"), std::string::npos) << pty.got();
  // A line longer than one bulk packet and than one receive buffer arrives
  // whole: one answer (the engine refuses a line that long), then the next
  // command is answered.
  const std::string longline = "AT" + std::string(3000, ' ') + "\r";
  EXPECT_TRUE(answers(pty, longline, "ERROR", 10000));
  EXPECT_TRUE(answers(pty, "AT\r", "OK"));
  expect_alive(b.img);
}

// ATD*99# gives CONNECT and raises DCD towards the host; the far end of
// the call, on its line test, returns 64 KiB in order; after a second of silence "+++" gives
// OK (the DCD stays up in online command state) and ATH ends the call.
TEST(SystemUsbSerial, DialUpDataEchoesAndEscapes) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log() << b.info;
  Pty &pty = *b.pty;
  b.img.command("modem loopback 1");
  ASSERT_TRUE(answers(pty, "ATD*99#\r", "CONNECT", 10000));
  EXPECT_TRUE(port_reaches(b.img, "dcd", 1)) << b.img.command("usb info");
  pty.drain(200);
  const int fd = testsupport::open_raw_pty(b.path.c_str(), O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const std::string data = testsupport::stream_bytes(64 * 1024);
  const std::string back = testsupport::pump(fd, data, true, 10000);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(answers(pty, "+++", "OK", 5000));
  EXPECT_TRUE(answers(pty, "ATH\r", "OK", 5000));
  EXPECT_TRUE(answers(pty, "AT\r", "OK"));
  expect_alive(b.img);
}

// In online data the port's driver watches for the escape: exactly three
// '+' framed by its guard time of silence, whether in one packet or in
// three 300 ms apart. A fourth '+' is data (the far end, on its line test,
// returns it) and the
// call stays online.
TEST(SystemUsbSerial, TheEscapeIsThreePlusesFramedBySilence) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log() << b.info;
  Pty &pty = *b.pty;
  b.img.command("modem loopback 1");
  ASSERT_TRUE(answers(pty, "ATD*99#\r", "CONNECT", 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  pty.clear();
  pty.send("++++");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  pty.drain(100);
  EXPECT_EQ(pty.got(), "++++");  // echoed as data, no OK
  pty.clear();
  for (int i = 0; i < 3; i++) {
    pty.send("+");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(pty.read_until("OK", 5000)) << pty.got();
  EXPECT_TRUE(answers(pty, "ATH\r", "OK", 5000));
  expect_alive(b.img);
}

// Closing the pty (its last holder) drops DTR at the port; opening it
// again raises it, and the port answers.
TEST(SystemUsbSerial, ClosingThePtyDropsDtr) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log() << b.info;
  ASSERT_TRUE(port_reaches(b.img, "dtr", 1));
  b.pty.reset();
  EXPECT_TRUE(port_reaches(b.img, "dtr", 0)) << b.img.command("usb info");
  EXPECT_TRUE(port_reaches(b.img, "rts", 0));
  b.pty = std::make_unique<Pty>(b.path);
  ASSERT_TRUE(b.pty->ok());
  EXPECT_TRUE(port_reaches(b.img, "dtr", 1));
  EXPECT_TRUE(answers(*b.pty, "AT\r", "OK"));
  expect_alive(b.img);
}

// DSR is up from the start, as on UART1, and DCD follows &C (&C0: always
// on; &C1, the default: only with a call). Under &D2 (the default) the host
// closing its tty in online data (DTR down) ends the call: DCD down, the
// modem's call and its PPP peer gone, and once the host opens the port
// again the next AT answers at once; under &D1 the call is kept in online
// command state (ATO goes back), and under &D0 nothing happens.
TEST(SystemUsbSerial, DtrDropActsByAmpD) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log() << b.info;
  EXPECT_TRUE(port_reaches(b.img, "dsr", 1)) << b.img.command("usb info");
  EXPECT_TRUE(port_reaches(b.img, "dcd", 0));
  ASSERT_TRUE(answers(*b.pty, "AT&C0\r", "OK"));
  EXPECT_TRUE(port_reaches(b.img, "dcd", 1));
  ASSERT_TRUE(answers(*b.pty, "AT&C1\r", "OK"));
  EXPECT_TRUE(port_reaches(b.img, "dcd", 0));
  const auto reopen = [&] {
    b.pty.reset();
    EXPECT_TRUE(port_reaches(b.img, "dtr", 0)) << b.img.command("usb info");
    b.pty = std::make_unique<Pty>(b.path);
    ASSERT_TRUE(b.pty->ok());
    ASSERT_TRUE(port_reaches(b.img, "dtr", 1));
  };
  ASSERT_TRUE(answers(*b.pty, "ATD*99#\r", "CONNECT", 10000));
  EXPECT_TRUE(port_reaches(b.img, "dcd", 1));
  EXPECT_NE(b.img.command("modem ppp").find("\"channel\""), std::string::npos);
  reopen();
  EXPECT_TRUE(port_reaches(b.img, "dcd", 0)) << b.img.command("usb info");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(answers(*b.pty, "AT\r", "OK", 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(b.img.command("modem ppp").find("\"channel\""), std::string::npos) << b.img.command("modem ppp");
  EXPECT_TRUE(answers(*b.pty, "ATO\r", "ERROR", 10000));  // no call left to go back to

  ASSERT_TRUE(answers(*b.pty, "AT&D1\r", "OK"));
  b.img.command("modem loopback 1");
  ASSERT_TRUE(answers(*b.pty, "ATD*99#\r", "CONNECT", 10000));
  reopen();
  EXPECT_TRUE(answers(*b.pty, "AT\r", "OK", 5000));
  EXPECT_TRUE(port_reaches(b.img, "dcd", 1));  // the call is still up
  ASSERT_TRUE(answers(*b.pty, "ATO\r", "CONNECT", 10000));
  b.pty->clear();
  b.pty->send("still here");
  EXPECT_TRUE(b.pty->read_until("still here", 5000)) << b.pty->got();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(answers(*b.pty, "+++", "OK", 5000));
  ASSERT_TRUE(answers(*b.pty, "ATH\r", "OK", 5000));

  ASSERT_TRUE(answers(*b.pty, "AT&D0\r", "OK"));
  ASSERT_TRUE(answers(*b.pty, "ATD*99#\r", "CONNECT", 10000));
  reopen();
  b.pty->clear();
  b.pty->send("online");
  EXPECT_TRUE(b.pty->read_until("online", 5000)) << b.pty->got();
  EXPECT_TRUE(port_reaches(b.img, "dcd", 1));
  expect_alive(b.img);
}

// An unplug disables the functions (the host gone: DTR drops); a plug
// restarts the core (its controller driver attached afresh), enumerates
// again on the same pty and the port answers as before: twice from a
// running bus, once from a bus suspended into low power.
TEST(SystemUsbSerial, UnplugAndPlugReenumerate) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log() << b.info;
  ASSERT_TRUE(answers(*b.pty, "AT\r", "OK"));
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    if (round == 2) {
      // With the host's wake-up policy off nothing the device still sends
      // ends the suspend early.
      b.img.command("usb wakeup off");
      b.img.command("usb suspend");
      ASSERT_TRUE(info_shows(b.img, "\"low_power\":true", 10000))
          << b.img.command("usb info") << b.img.command("usb log");
    }
    b.img.command("usb unplug");
    EXPECT_TRUE(port_reaches(b.img, "enabled", 0)) << b.img.command("usb info");
    EXPECT_TRUE(port_reaches(b.img, "dtr", 0));
    b.img.command("usb plug");
    EXPECT_TRUE(port_reaches(b.img, "enabled", 1, 10000)) << b.img.command("usb info");
    EXPECT_TRUE(port_reaches(b.img, "dtr", 1));
    EXPECT_EQ(json_string(b.img.command("usb info"), "pty"), b.path);
    EXPECT_TRUE(answers(*b.pty, "AT\r", "OK"));
  }
  expect_alive(b.img);
}

// A suspend: the stack sees it at once (bus mode suspended), enters low
// power a second later (clocks off, the PHY in L2 on both sides); a
// resume leaves it and the port answers again. A second round shows the
// exit left nothing behind. The host's wake-up policy is off, so only the
// host ends each suspend.
TEST(SystemUsbSerial, SuspendEntersLowPowerAndResumeLeavesIt) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log() << b.info;
  b.img.command("usb wakeup off");
  ASSERT_TRUE(answers(*b.pty, "AT\r", "OK"));
  EXPECT_NE(b.img.command("usb info").find("\"low_power\":false,\"clocks_on\":true"), std::string::npos);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    b.img.command("usb suspend");
    EXPECT_TRUE(info_shows(b.img, "\"bus_mode\":\"suspended\"")) << b.img.command("usb info");
    EXPECT_TRUE(info_shows(b.img, "\"low_power\":true,\"clocks_on\":false,\"l2_vote\":true", 10000))
        << b.img.command("usb info");
    EXPECT_TRUE(info_shows(b.img, "\"phy_l2\":true")) << b.img.command("usb info");
    b.img.command("usb resume");
    EXPECT_TRUE(info_shows(b.img, "\"low_power\":false,\"clocks_on\":true"))
        << b.img.command("usb info");
    EXPECT_TRUE(info_shows(b.img, "\"phy_l2\":false"));
    EXPECT_TRUE(answers(*b.pty, "AT\r", "OK"));
  }
  expect_alive(b.img);
}

// An answer due while the host has the bus suspended (an unsolicited code
// from the modem, in low power): with the host's wake-up policy on, the
// device signals remote wake-up, the host resumes the bus and the answer
// arrives; with it off, the answer waits for the host's own resume.
TEST(SystemUsbSerial, AnswerWhileSuspendedWakesTheHostOnlyWhenAllowed) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log() << b.info;
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "remote wake-up allowed" : "remote wake-up not allowed");
    b.img.command(std::string("usb wakeup ") + (allowed ? "on" : "off"));
    ASSERT_TRUE(answers(*b.pty, "AT\r", "OK"));
    b.img.command("usb suspend");
    ASSERT_TRUE(info_shows(b.img, "\"low_power\":true", 10000)) << b.img.command("usb info");
    EXPECT_NE(b.img.command("usb info").find(std::string("\"remote_wakeup_armed\":") + (allowed ? "true" : "false")),
              std::string::npos);
    b.pty->clear();
    const std::string urc = allowed ? "+CREG: 5" : "+CREG: 1";
    ASSERT_NE(b.img.command("modem urc " + urc).find("\"ok\":true"), std::string::npos);
    if (allowed) {
      EXPECT_TRUE(b.pty->read_until(urc + "\r\n", 10000)) << b.pty->got() << b.img.command("usb log");
      EXPECT_TRUE(info_shows(b.img, "\"suspended\":false")) << b.img.command("usb info");
      EXPECT_NE(b.img.command("usb log").find("remote wake-up"), std::string::npos);
    } else {
      // Nothing moves on a suspended bus: the answer is not there yet.
      EXPECT_FALSE(b.pty->read_until(urc, 1500)) << b.pty->got();
      EXPECT_NE(b.img.command("usb info").find("\"suspended\":true"), std::string::npos);
      b.img.command("usb resume");
      EXPECT_TRUE(b.pty->read_until(urc + "\r\n", 10000)) << b.pty->got() << b.img.command("usb log");
    }
    EXPECT_TRUE(info_shows(b.img, "\"low_power\":false,\"clocks_on\":true")) << b.img.command("usb info");
    EXPECT_TRUE(answers(*b.pty, "AT\r", "OK"));
  }
  expect_alive(b.img);
}

// A write of the host to the port of a suspended device (in low power, the
// device's wake-up not allowed): the host resumes the bus first, as a PC's
// driver does, and the command is answered.
TEST(SystemUsbSerial, HostWriteWhileSuspendedResumesTheBus) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log() << b.info;
  b.img.command("usb wakeup off");
  ASSERT_TRUE(answers(*b.pty, "AT\r", "OK"));
  b.img.command("usb suspend");
  ASSERT_TRUE(info_shows(b.img, "\"low_power\":true", 10000)) << b.img.command("usb info");
  EXPECT_TRUE(answers(*b.pty, "AT+CGMI\r", "OK")) << b.img.command("usb log");
  EXPECT_TRUE(info_shows(b.img, "\"suspended\":false")) << b.img.command("usb info");
  EXPECT_NE(b.img.command("usb log").find("resume: the host has data for the device"), std::string::npos);
  EXPECT_TRUE(info_shows(b.img, "\"low_power\":false,\"clocks_on\":true")) << b.img.command("usb info");
  expect_alive(b.img);
}

}  // namespace
