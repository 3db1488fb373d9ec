// A modem restart while the module runs on ("modem restart"): the modem
// announces its shutdown, drops its G-Link side, its channel halves and its
// state word and comes back. The image keeps running (no crash record, the
// uptime goes on), a forwarded command sent while the modem is away ends
// with ERROR, and afterwards the forwarding, the loopback channel and the
// subsystem-control server answer again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "host_pty.h"
#include "image_process.h"

using testsupport::ImageProcess;
using testsupport::json_number;
using testsupport::json_string;

namespace {

constexpr int kBootMs = 30000;
constexpr int kAnswerMs = 10000;

bool ok(const std::string &reply) { return reply.find("\"ok\":true") != std::string::npos; }

bool console_shows(const ImageProcess &img, const std::string &line) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
  while (img.console_log().find(line) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void expect_modem_answers(ImageProcess &img, testsupport::HostPty &pty, const char *when) {
  pty.clear();
  pty.send("AT+CGMI\r");
  EXPECT_TRUE(pty.read_until("\r\nOK\r\n", kAnswerMs)) << when << " got: " << pty.got();
  EXPECT_EQ(std::string::npos, pty.got().find("ERROR")) << when << " got: " << pty.got();
  const std::string r = img.command("modem smd loopback 1000");
  EXPECT_TRUE(ok(r)) << when << ": " << r;
  EXPECT_EQ(1000, json_number(r, "echoed")) << when << ": " << r;
  EXPECT_NE(r.find("\"in_order\":true"), std::string::npos) << when << ": " << r;
}

TEST(SystemModemRestart, TheModuleRunsOnAndTheModemAnswersAgain) {
  ImageProcess img;
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  testsupport::HostPty pty(json_string(img.command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok());
  expect_modem_answers(img, pty, "before");
  const long long up_before = json_number(img.command("status"), "uptime_ms");

  // While the modem is down (3 s) a forwarded command ends with ERROR.
  std::string reply;
  std::thread restart([&] { reply = img.command("modem restart 3000"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  pty.clear();
  pty.send("AT+CGMI\r");
  EXPECT_TRUE(pty.read_until("\r\nERROR\r\n", kAnswerMs)) << " got: " << pty.got();
  restart.join();
  ASSERT_TRUE(ok(reply)) << reply;
  EXPECT_NE(reply.find("\"powerup\":true"), std::string::npos) << reply;  // subsystem control reached again
  // ... and the image's client of the modem's subsystem control found the
  // modem's service again: after_powerup went back to it.
  EXPECT_TRUE(console_shows(img, "modem: ssctl request 0x23 modem 1")) << img.console_log();

  expect_modem_answers(img, pty, "after");
  // A second restart finds everything as the first did.
  reply = img.command("modem restart 200");
  EXPECT_NE(reply.find("\"powerup\":true"), std::string::npos) << reply;
  expect_modem_answers(img, pty, "after the second");

  EXPECT_GT(json_number(img.command("status"), "uptime_ms"), up_before);
  const std::string crash = img.command("crash");
  EXPECT_EQ(crash.find("\"crash\":true"), std::string::npos) << crash;
  for (const char *bad : {"modem restart x", "modem restart -1", "modem restart 1 2"})
    EXPECT_FALSE(ok(img.command(bad))) << bad;
  // The state bits still carry a power-off from the modem: "slave-kernel"
  // bit 5 ends the run in order.
  EXPECT_TRUE(ok(img.command("modem smp2p 32")));
  EXPECT_EQ(0, img.wait_exit(kBootMs)) << img.console_log();
}

}  // namespace
