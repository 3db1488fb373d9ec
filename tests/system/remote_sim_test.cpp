// The remote-SIM and virtual-SIM controls of the modem in the running
// image: the modem's own card stays in use while no remote card is
// connected, an over-long command APDU, a request with no card and a bad
// virtual-SIM request get their errors, and the module keeps answering.
#include <gtest/gtest.h>

#include <string>

#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

using testsupport::ImageProcess;
using testsupport::json_string;

namespace {

constexpr int kBootMs = 30000;
constexpr int kAnswerMs = 10000;

}  // namespace

TEST(SystemRemoteSim, ControlErrorsLeaveTheModuleAnswering) {
  const testsupport::TempDir state("remote_sim_");
  ASSERT_FALSE(state.path().empty());
  ImageProcess img({"--state", state.path()});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  testsupport::HostPty pty(json_string(img.command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok());

  EXPECT_NE(std::string::npos, img.command("modem rsim show").find("\"connected\":false"));
  const struct {
    std::string line, reply_part;
  } cases[] = {
      {"modem rsim apdu " + std::string(301 * 2, '0'), "a command APDU holds 4 to 300 bytes, not 301"},
      {"modem rsim apdu 80F2000C00", "no remote card is connected"},
      {"modem rsim reset", "no remote card is connected"},
      // The image's virtual SIM client registers while the ports come up,
      // so whether one is there at this point is timing; a bad request is
      // refused either way.
      {"modem vsim select 2", "usage: modem vsim select"},
  };
  for (const auto &c : cases) {
    const std::string r = img.command(c.line);
    EXPECT_NE(std::string::npos, r.find(c.reply_part)) << c.line.substr(0, 40) << ": " << r;
  }
  pty.send("AT+CIMI\r");
  EXPECT_TRUE(pty.read_until("\r\n001010123456789\r\n\r\nOK\r\n", kAnswerMs)) << pty.got();
}
