// End to end: the real appsimage process, driven through its diagnostic
// port by the host tool (tools/diag/diag_tool.py --json).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "image_process.h"

namespace {

// Waits for the port's console line and returns "127.0.0.1:<port>" (or the
// pty path with key "hw: diag port pty ").
std::string diag_port(testsupport::ImageProcess &img, const std::string &key = "hw: diag port tcp ") {
  for (int i = 0; i < 200; i++) {
    const std::string log = img.console_log();
    const size_t at = log.find(key);
    if (at != std::string::npos) {
      const size_t end = log.find('\n', at);
      return log.substr(at + key.size(), end - at - key.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// Runs the tool and returns its JSON lines.
std::vector<std::string> tool(const std::string &port, const std::string &args) {
  const std::string cmd = std::string(DIAG_PYTHON) + " " + DIAG_TOOL_PATH + " --json --timeout 5 --db " +
                          DIAG_MSGDB_PATH + " --port " + port + " " + args;
  std::vector<std::string> lines;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return lines;
  // Lines can be long (a 6 KB log is 12 KB of hex): join the chunks.
  char buf[8192];
  std::string cur;
  while (std::fgets(buf, sizeof buf, p)) {
    cur += buf;
    if (!cur.empty() && cur.back() == '\n') {
      lines.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  pclose(p);
  return lines;
}

size_t count(const std::vector<std::string> &lines, const std::string &text) {
  size_t n = 0;
  for (const auto &l : lines) n += l.find(text) != std::string::npos;
  return n;
}

class DiagSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = diag_port(img_);
    ASSERT_FALSE(port_.empty()) << img_.console_log();
  }
  testsupport::ImageProcess img_;
  std::string port_;
};

TEST_F(DiagSystem, VersionEchoAndBadCommand) {
  auto v = tool(port_, "version");
  EXPECT_EQ(count(v, "\"kind\": \"version\""), 1u);
  EXPECT_EQ(count(v, "APPSIMG"), 1u);
  // The service's own echo command (subsystem 18, code 40).
  auto e = tool(port_, "subsys 18 40 a1b2c3");
  ASSERT_EQ(count(e, "\"kind\": \"subsys\""), 1u);
  EXPECT_EQ(count(e, "a1b2c300\""), 1u);  // the echoed bytes and the closing 0
  // Unknown command: error 19 echoing the request.
  auto b = tool(port_, "raw f1020304");
  EXPECT_EQ(count(b, "\"code\": 19, \"error\": \"bad command\", \"echo\": \"f1020304\""), 1u);
}

TEST_F(DiagSystem, MasksStartAndStopTheStress) {
  // With every mask off the stress test answers but its messages stay home.
  auto quiet = tool(port_, "--msg-mask 0 stress 1 20 1 0.5");
  EXPECT_EQ(count(quiet, "\"kind\": \"subsys\""), 1u);
  EXPECT_EQ(count(quiet, "\"form\": \"hashed\""), 0u);
  // Masks on: every message arrives, resolved through the database.
  auto loud = tool(port_, "--msg-mask 0x1f stress 1 20 1 1.0");
  EXPECT_EQ(count(loud, "\"text\": \"stress: iter "), 20u);
  EXPECT_EQ(count(loud, "\"file\": \"diagdiag.cpp\""), 20u);
  EXPECT_EQ(count(loud, "db_mismatch"), 0u);
  // Masks do not outlive the tool's connection: a new tool starts quiet.
  auto off = tool(port_, "stress 1 20 1 0.5");
  EXPECT_EQ(count(off, "\"form\": \"hashed\""), 0u);
}

TEST_F(DiagSystem, HeaderFramingAndRegistrationReport) {
  // After the HDLC-disable command both directions use header frames; the
  // echo carries the two bytes HDLC would have escaped.
  auto h = tool(port_, "--no-hdlc subsys 18 40 7e7d");
  ASSERT_EQ(count(h, "\"cmd\": 536, \"data\": \"0100\""), 1u);
  EXPECT_EQ(count(h, "7e7d00\""), 1u);
  // The registration report of the local tables: an immediate answer with
  // the set, the table count and a delayed-response id, then the report
  // under the same id with response count 1.
  auto r = tool(port_, "--linger 0.5 raw 8012060201");
  ASSERT_EQ(count(r, "\"kind\": \"subsys_v2\""), 2u);
  EXPECT_EQ(count(r, "\"rsp_cnt\": 0, \"data\": \"01"), 1u);
  EXPECT_EQ(count(r, "\"rsp_cnt\": 1"), 1u);
  // Its own row (0x206, 0x206) is in the report.
  EXPECT_EQ(count(r, "0602060"), 1u);
  // Another set value is a bad command, another length a bad length.
  EXPECT_EQ(count(tool(port_, "raw 8012060202"), "\"code\": 19"), 1u);
  EXPECT_EQ(count(tool(port_, "raw 80120602"), "\"code\": 21"), 1u);
}

// Lines holding every one of the texts.
size_t count_all(const std::vector<std::string> &lines, std::initializer_list<std::string> texts) {
  size_t n = 0;
  for (const auto &l : lines) {
    bool all = true;
    for (const auto &t : texts) all = all && l.find(t) != std::string::npos;
    n += all;
  }
  return n;
}

TEST_F(DiagSystem, EventMasksFilterById) {
  // Reporting on, then a mask of 488 ids with only 487 set: event 486 stays
  // home, 487 goes out, and ids above the mask's length keep their bits
  // (the stress tasks' completion event 0x6D8).
  auto e = tool(port_, "--pre 'events on' --pre 'events mask 487' stress 17,18 3 1 1.0");
  EXPECT_EQ(count(e, "\"kind\": \"event\", \"id\": 487,"), 3u);
  EXPECT_EQ(count(e, "\"id\": 486,"), 0u);
  EXPECT_EQ(count(e, "\"id\": 1752,"), 2u);
  // The event mask as the device holds it: with reporting off every bit is
  // 0, so only the two set ones show.
  auto g = tool(port_, "--pre 'events off' --pre 'events mask 5 9' events get");
  EXPECT_EQ(count(g, "\"code\": 129, \"id_count\": 3235, \"bytes\": 405, \"enabled\": 2, \"ids\": [5, 9]"), 1u);
  // By preset (subsystem 18 command 0x60): get answers the stored id and
  // byte counts and the stored bytes.
  auto p = tool(port_, "--pre 'events off' --pre 'events mask 5 9' subsys 18 0x60 020101");
  EXPECT_EQ(count(p, "\"cmd\": 96, \"data\": \"02010100a30c2002"), 1u);
  // Set all off by preset 1 switches reporting off: no stress event at all.
  auto off = tool(port_, "--pre 'events on' --pre 'subsys 18 0x60 02030100' stress 17 3 1 0.5");
  EXPECT_EQ(count(off, "\"cmd\": 96, \"data\": \"0203010000\""), 1u);
  EXPECT_EQ(count(off, "\"kind\": \"event\""), 0u);
  // Selector 3 is a bad parameter, a set without mask bytes a bad length.
  EXPECT_EQ(count(tool(port_, "subsys 18 0x60 030101"), "\"code\": 20"), 1u);
  EXPECT_EQ(count(tool(port_, "subsys 18 0x60 010201000300"), "\"code\": 21"), 1u);
}

TEST_F(DiagSystem, ExtendedStressTypes) {
  const std::string on = "--msg-mask 0x1f --pre 'events on' --pre 'logs on 1 352' ";
  // Extended hashed messages and extended logs: one task per type.
  auto a = tool(port_, on + "stress 47,48,49,50,51,52,53,54,55,56,57,58,64,65 1 1 2.0");
  EXPECT_EQ(count_all(a, {"\"form\": \"hashed\"", "\"ext_id\": 10"}), 6u);
  EXPECT_EQ(count(a, "\"text\": \"stress ext: no args\""), 1u);
  EXPECT_EQ(count(a, "\"text\": \"stress ext: 1 5 1 1 5 6 7 8 9\""), 1u);  // nine arguments
  EXPECT_EQ(count_all(a, {"\"kind\": \"log\"", "\"code\": \"0x115f\"", "\"ext_id\": 10"}), 8u);
  EXPECT_EQ(count_all(a, {"\"length\": 6156", "\"ext_id\": 10"}), 1u);
  EXPECT_EQ(count(a, "<unknown key"), 0u);
  // Extended formatted messages and events, the field-built logs, and type
  // 14, whose message now resolves through the database.
  auto b = tool(port_, on + "stress 66,67,68,69,70,72,73,14 1 1 2.0");
  EXPECT_EQ(count_all(b, {"\"text\": \"MSG_SPRINTF_6_EXT Iter 1 uid 0 num_iter 1 4 5 \"", "\"ext_id\": 10"}), 1u);
  EXPECT_EQ(count_all(b, {"MSG_SPRINTF_8_EXT Iter 1 uid 2", "\"ext_id\": 10"}), 1u);
  EXPECT_EQ(count_all(b, {"\"id\": 486,", "\"ext_id\": 10"}), 1u);
  EXPECT_EQ(count_all(b, {"\"id\": 487, \"payload\": \"010000000400000001000000\"", "\"ext_id\": 10"}), 1u);
  EXPECT_EQ(count_all(b, {"\"length\": 76", "\"ext_id\": 10"}), 1u);
  EXPECT_EQ(count(b, "\"length\": 76"), 2u);
  EXPECT_EQ(count_all(b, {"\"text\": \"stress ret: iter 1 uid 7 num_iter 1\"", "\"file\": \"diagdiag.cpp\""}), 1u);
}

// The port's host side as a pseudo-terminal: the same tool, opened by path.
TEST(DiagSystemPty, VersionOverPty) {
  setenv("APPSIMAGE_DIAG_PORT", "pty", 1);
  testsupport::ImageProcess img;
  const std::string path = diag_port(img, "hw: diag port pty ");
  ASSERT_FALSE(path.empty()) << img.console_log();
  auto v = tool(path, "version");
  EXPECT_EQ(count(v, "\"kind\": \"version\""), 1u);
  // A second opener after the first went away is served too.
  auto e = tool(path, "subsys 18 40 0102");
  EXPECT_EQ(count(e, "010200\""), 1u);
}

}  // namespace
