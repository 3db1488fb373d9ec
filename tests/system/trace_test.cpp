// Trace from outside: the SD sink writes the card the board keeps in the
// state folder, and the host decoder reads the tracer's test packets back.
#include <gtest/gtest.h>

#include <string>

#include "diag_tool.h"
#include "image_process.h"
#include "trace_decode.h"

using testsupport::ImageProcess;

namespace {

constexpr int kExitMs = 60000;

bool has(const std::string &s, const std::string &text) { return s.find(text) != std::string::npos; }

}  // namespace

TEST(SystemTrace, TheSdSinkWritesTheCardInTheStateFolder) {
  ImageProcess img;
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kExitMs));
  const std::string port = testsupport::diag_port(img);
  struct Step {
    const char *what, *request;
  };
  const Step kSteps[] = {
      {"STM on", "4b5a030101"},
      {"sink 6, the SD card", "4b5a010106"},
      {"the tracer's event test", "4b5aff01" "03" "01" "00" "0000" "000000000000000000000000"},
  };
  for (const Step &s : kSteps) {
    const auto lines = testsupport::diag_tool(port, std::string("raw ") + s.request);
    std::string all;
    for (const auto &l : lines) all += l;
    // The answer: the status byte 0 after the header.
    EXPECT_FALSE(testsupport::diag_line(lines, "\"subsys\": 90").empty() || testsupport::diag_line(lines, "\"data\": \"00\"").empty())
        << s.what << "\n" << all;
  }
  EXPECT_TRUE(has(img.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(0, img.wait_exit(kExitMs));
  const std::string text = testsupport::trace_decode_file(img.state_dir() + "/trace_sd.bin");
  EXPECT_TRUE(has(text, "text \"Hello, World!\"")) << text;
  EXPECT_TRUE(has(text, "event 105 1174 4112\n")) << text;
}
