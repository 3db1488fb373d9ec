// The named logs read from outside: appsimage's diagnostic port, the host
// tool's "ulog" commands (subsystem 77), and bad requests answered with
// errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag_tool.h"
#include "image_process.h"

namespace {

using testsupport::diag_line;
using testsupport::diag_tool;

class UlogDiag : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::diag_port(img_);
    ASSERT_FALSE(port_.empty()) << img_.console_log();
  }
  std::vector<std::string> tool(const std::string &args) { return diag_tool(port_, args); }
  testsupport::ImageProcess img_;
  std::string port_;
};

TEST_F(UlogDiag, ListOpenAndReadTheGlinkLogAsTextAndRecords) {
  EXPECT_NE("", diag_line(tool("ulog version"), "\"version\": 1"));
  const std::string names = diag_line(tool("ulog names"), "\"cmd\": \"names\"");
  EXPECT_NE(std::string::npos, names.find("\"G-LINK ULOG\"")) << names;
  EXPECT_NE(std::string::npos, names.find("\"result\": 0")) << names;
  // Open by name, then text lines from the oldest kept message on, until a
  // read brings nothing more. The log is written all the time: a full buffer
  // can wrap between the open and the first read, which the read reports as
  // text with loss (2) rather than text (0).
  const auto text = tool("ulog text 'G-LINK ULOG'");
  EXPECT_NE("", diag_line(text, "\"cmd\": \"open\", \"index\": 1, \"status\": 0"));
  const std::string first = diag_line(text, "\"cmd\": \"read\"");
  EXPECT_TRUE(first.find("\"status\": 0") != std::string::npos || first.find("\"status\": 2") != std::string::npos)
      << first;
  EXPECT_NE(std::string::npos, first.find(": [GLINK_EVENT_")) << first;
  EXPECT_NE("", diag_line(text, "\"length\": 0")) << "the last read is empty";
  // The same log's records, after a fresh session: status 1 (3 after a
  // wrap), the write state's word and whole records.
  const auto bin = tool("ulog text 'G-LINK ULOG' binary");
  const std::string rec = diag_line(bin, "\"cmd\": \"read\"");
  EXPECT_TRUE(rec.find("\"status\": 1") != std::string::npos || rec.find("\"status\": 3") != std::string::npos) << rec;
  EXPECT_NE(std::string::npos, rec.find("\"records\": \"")) << rec;
  // A name no log has.
  EXPECT_NE("", diag_line(tool("ulog open nosuchlog"), "\"index\": 0, \"status\": 13"));
}

TEST_F(UlogDiag, ListEveryNameAndReadALogByName) {
  EXPECT_NE("", diag_line(tool("ulog list"), "\"G-LINK ULOG\""));
  const std::string by_name = diag_line(tool("ulog read 'G-LINK ULOG'"), "\"cmd\": \"read\"");
  EXPECT_NE(std::string::npos, by_name.find(": [GLINK_EVENT_")) << by_name;
}

TEST_F(UlogDiag, BadRequestsGetErrors) {
  struct Case {
    const char *request;
    const char *answer;
  };
  const Case cases[] = {
      {"raw 4b4d0501", "\"code\": 21, \"error\": \"bad length\", \"echo\": \"4b4d0501\""},  // read without fields
      {"raw 4b4d050163000000 00000000", "\"code\": 20, \"error\": \"bad parameters\""},       // index 99: no log
      {"raw 4b4d0801", "\"code\": 20, \"error\": \"bad parameters\""},                        // 0x108
      {"raw 4b4d0d0101000000 01100000", "\"result\": 15"},                                   // client data over 2048
      {"raw 4b4d0c0101000000 00000000", "\"result\": 5"},                                    // no such client
  };
  for (const Case &c : cases) EXPECT_NE("", diag_line(tool(c.request), c.answer)) << c.request;
  // The port still answers.
  EXPECT_NE("", diag_line(tool("ulog version"), "\"version\": 1"));
}

}  // namespace
