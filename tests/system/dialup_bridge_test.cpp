// The serial data bridge on the dial-up port of the booted image: port
// configuration 13 laid into the state folder before the boot gives the
// second serial port (the third UART core's pins, `uart 3`) to the bridge,
// which joins it to the modem's data port "DS" (0x0401). A data call with
// the modem's line test (it echoes) carries the host's data back whole and
// in order; the host's DTR reaches the modem. On the file
// programming boot the bridge stays off the port, which carries the
// programming log instead, and the port map is not kept waiting.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fsput_tool.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::HostPty;
using testsupport::ImageProcess;
using testsupport::json_string;

constexpr int kBootMs = 60000;
constexpr int kWaitMs = 30000;

class DialupBridge : public ::testing::Test {
 protected:
  // Port configuration 13 (as read and as last used), and the programming
  // flag's mode when given; then the boot.
  void boot(const std::string &xfp_mode = "") {
    ASSERT_FALSE(tmp.path().empty());
    const std::string host = tmp.path() + "/portcfg";
    testsupport::write_host(host, std::string("\x0D\x0D", 2));
    const testsupport::FsputResult r = testsupport::run_fsput(
        FSPUT_PATH, tmp.path(),
        {"--state", state, "mkdir", "/nv/item_files/ostrel", "put", host, "/nv/item_files/ostrel/portcfg"});
    ASSERT_EQ(r.code, 0) << r.err;
    if (!xfp_mode.empty()) testsupport::write_host(state + "/boot_xfp", xfp_mode + "\n");
    // The programming boot parks its main task on the host's clock.
    std::vector<std::string> args{"--state", state};
    if (xfp_mode.empty()) args.push_back("--virtual-time");
    img = std::make_unique<ImageProcess>(args);
    ASSERT_TRUE(img->wait_status("\"all_groups_done\":true", kBootMs)) << img->console_log();
    // The port's host side appears when the firmware enables its core,
    // which the programming boot does after the start-up groups.
    ASSERT_TRUE(img->wait_reply("uart 3 info", "\"host\":\"/", kWaitMs)) << img->command("uart 3 info");
    const std::string info = img->command("uart 3 info");
    pty = std::make_unique<HostPty>(json_string(info, "host"));
    ASSERT_TRUE(pty->ok()) << info << " " << strerror(errno);
  }
  void TearDown() override {
    if (img) {
      EXPECT_NE(img->command("status").find("\"ok\":true"), std::string::npos);
    }
  }

  // Plain "AT" answered OK by the modem; the bridge may still be opening
  // the port at first, so the host retries as it would.
  bool plain_at_answers() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end)
      if (pty->command("AT\r", "OK", 1000).find("\r\nOK\r\n") != std::string::npos) return true;
    return false;
  }

  // Waits (host-bounded) until the image's clock has moved on by ms,
  // collecting what the port sends meanwhile.
  bool image_time_passes(long ms) {
    const long t0 = testsupport::json_number(img->command("status"), "uptime_ms");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (testsupport::json_number(img->command("status"), "uptime_ms") < t0 + ms) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pty->drain(10);
    }
    return true;
  }

  testsupport::TempDir tmp{"dialup_bridge_test_"};
  std::string state = tmp.path() + "/state";
  std::unique_ptr<ImageProcess> img;
  std::unique_ptr<HostPty> pty;
};

TEST_F(DialupBridge, OnlineDataComesBackWholeAndTheHostsDtrReachesTheModem) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_TRUE(plain_at_answers()) << pty->got();
  ASSERT_NE(img->command("modem loopback 1").find("\"ok\":true"), std::string::npos);
  pty->clear();
  ASSERT_NE(pty->command("ATD*99#\r", "CONNECT", kWaitMs).find("CONNECT"), std::string::npos) << pty->got();
  pty->drain(50);
  pty->clear();
  // The port has no flow control (its far end has DTR alone): the host
  // sends a receive FIFO's worth at a time and waits for its echo, as a
  // host without flow control must not outrun the module.
  constexpr size_t kChunk = 64;
  std::string block(8 * 1024, '\0');
  uint32_t seed = 7;
  for (char &b : block) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<char>('a' + (seed >> 16) % 26);  // no escape character
  }
  for (size_t at = 0; at < block.size(); at += kChunk) {
    ASSERT_TRUE(pty->send(block.substr(at, kChunk)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (pty->got().size() < at + kChunk && std::chrono::steady_clock::now() < end) pty->drain(5);
    ASSERT_EQ(at + kChunk, pty->got().size()) << img->command("uart 3 info");
  }
  EXPECT_TRUE(pty->got() == block) << "the echo differs from what was sent";
  // The host drops DTR: the modem takes the call from online data to online
  // command state and says so.
  pty->clear();
  ASSERT_NE(img->command("uart 3 dtr 0").find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(pty->read_until("\r\nOK\r\n", kWaitMs)) << pty->got();
  ASSERT_NE(img->command("uart 3 dtr 1").find("\"ok\":true"), std::string::npos);
  EXPECT_NE(pty->command("ATH\r", "OK", kWaitMs).find("OK"), std::string::npos) << pty->got();
  EXPECT_TRUE(plain_at_answers()) << pty->got();
}

TEST_F(DialupBridge, TheProgrammingBootKeepsTheBridgeOffTheDialupPort) {
  // Mode 0x10: the UART log of the programming boot, on this same port.
  ASSERT_NO_FATAL_FAILURE(boot("10"));
  ASSERT_TRUE(pty->read_until("XFPlog", kWaitMs)) << pty->got();
  // Nothing typed there reaches the modem: the log port does not read, and
  // the bridge never opened the port. Two seconds give the modem many
  // times what it takes to answer.
  pty->clear();
  ASSERT_TRUE(pty->send("AT\r"));
  ASSERT_TRUE(image_time_passes(2000));
  EXPECT_EQ(pty->got().find("OK"), std::string::npos) << pty->got();
}

}  // namespace
