// The modem's diagnostic service seen from the tool: requests the module
// does not serve are answered by the modem, the modem's messages reach the
// diagnostic port, and the event mask the tool sets reaches the modem.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "diag_tool.h"
#include "image_process.h"

namespace {

using testsupport::diag_line;
using testsupport::diag_tool;

class ModemDiag : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::diag_port(img_);
    ASSERT_FALSE(port_.empty()) << img_.console_log();
  }
  std::vector<std::string> tool(const std::string &args, const std::string &extra = "") {
    return diag_tool(port_, args, extra);
  }
  // The command record opens when the modem's server is announced, a
  // moment after boot: waits until the modem answers its build identity.
  std::string wait_for_modem() {
    std::string build;
    for (int i = 0; i < 50 && build.empty(); i++) {
      build = diag_line(tool("raw 7c"), "\"kind\": \"build_id\"");
      if (build.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return build;
  }
  testsupport::ImageProcess img_;
  std::string port_;
};

TEST_F(ModemDiag, RequestsNotServedHereAreAnsweredByTheModem) {
  const std::string build = wait_for_modem();
  EXPECT_NE(std::string::npos, build.find("modem diag")) << build;
  // Anything else the modem answers "bad command", with the request.
  EXPECT_NE("", diag_line(tool("raw 4b130100"), "\"error\": \"bad command\", \"echo\": \"4b130100\""));
  // Requests served here are still answered here.
  EXPECT_NE("", diag_line(tool("raw 00"), "\"kind\": \"version\""));
}

TEST_F(ModemDiag, ModemMessagesArriveOnTheDiagnosticPort) {
  // Wait for the modem path, then listen while the modem emits.
  ASSERT_NE("", wait_for_modem());
  auto listening = std::async(std::launch::async, [&] { return tool("raw 7c", "--linger 4"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string r = img_.command("modem diag emit msg 5");
  EXPECT_NE(std::string::npos, r.find("emitted 5")) << r;
  const auto lines = listening.get();
  for (int i = 1; i <= 5; i++)
    EXPECT_NE("", diag_line(lines, "\"text\": \"modem msg " + std::to_string(i) + "\"")) << i;
}

TEST_F(ModemDiag, EventMaskTheToolSetsReachesTheModem) {
  ASSERT_NE("", wait_for_modem());
  img_.command("modem diag masks");  // the modem speaks first on the control record
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE("", diag_line(tool("events mask 486 487"), "\"kind\": \"event_mask\""));
  std::string masks;
  for (int i = 0; i < 50; i++) {
    masks = img_.command("modem diag masks");
    if (masks.find("events on 486 487") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(std::string::npos, masks.find("10 412 events on 486 487")) << masks;
}

}  // namespace
