// The services this processor hosts for the modem, driven by the modem
// stand-in's clients from the control socket: an AT line handed to this
// processor's engine, the alarm service's alarm and the file-access
// service's answer to a message it does not serve.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "image_process.h"

using testsupport::ImageProcess;
using testsupport::json_number;
using testsupport::json_string;

namespace {

constexpr int kBootMs = 30000;

struct Booted {
  ImageProcess img;
  bool up = img.wait_status("\"all_groups_done\":true", kBootMs);
};

bool ok(const std::string &r) { return r.find("\"ok\":true") != std::string::npos; }

TEST(SystemHostedServices, ModemRunsAtLinesOnThisProcessorsEngine) {
  Booted b;
  ASSERT_TRUE(b.up) << b.img.console_log();
  struct Case {
    const char *line;
    long result;
    const char *answer_part;
  };
  const Case cases[] = {
      {"modem at AT", 0, "\"\\r\\nOK\\r\\n\""},
      {"modem at ATE0", 0, "\"\\r\\nOK\\r\\n\""},
      {"modem at +CGMI", 0, "\"\\r\\nYmra\\r\\n\\r\\nOK\\r\\n\""},  // forwarded on to the modem's parser
      {"modem at AT+CMEE=2", 0, "\"\\r\\nOK\\r\\n\""},
      {"modem at AT+NOSUCH?", 1, "ERROR"},
  };
  for (const Case &c : cases) {
    const std::string r = b.img.command(c.line);
    ASSERT_TRUE(ok(r)) << c.line << ": " << r;
    EXPECT_EQ(c.result, json_number(r, "result")) << c.line << ": " << r;
    EXPECT_NE(std::string::npos, r.find(c.answer_part)) << c.line << ": " << r;
    EXPECT_EQ(std::string::npos, r.find(std::string(c.line + 9) + "\\r")) << "echo kept: " << r;
  }
}

TEST(SystemHostedServices, AlarmFiresOnceAndZeroSecondsIsRefused) {
  Booted b;
  ASSERT_TRUE(b.up) << b.img.console_log();
  std::string r = b.img.command("modem alarm 0");
  ASSERT_TRUE(ok(r)) << r;
  EXPECT_EQ(-1, json_number(r, "outcome")) << r;
  r = b.img.command("modem alarm 2");
  ASSERT_TRUE(ok(r)) << r;
  EXPECT_EQ(1, json_number(r, "outcome")) << r;
  EXPECT_EQ(0, json_number(b.img.command("modem alarm"), "indications"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (json_number(b.img.command("modem alarm"), "indications") < 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1, json_number(b.img.command("modem alarm"), "indications"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // three more polls
  EXPECT_EQ(1, json_number(b.img.command("modem alarm"), "indications"));
}

TEST(SystemHostedServices, FileAccessAnswersUnservedMessagesWithError94) {
  Booted b;
  ASSERT_TRUE(b.up) << b.img.console_log();
  const std::string r = b.img.command("modem fs 6");
  ASSERT_TRUE(ok(r)) << r;
  EXPECT_EQ(1, json_number(r, "result")) << r;
  EXPECT_EQ(94, json_number(r, "error")) << r;
}

}  // namespace
