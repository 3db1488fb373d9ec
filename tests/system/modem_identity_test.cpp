// The modem's identity as the host sees it on the first UART: the AT
// engine forwards AT+CGMI/+CGMM/+CGMR/+CGSN to the modem, which answers
// from the profile in the image's state folder. A changed profile is the
// modem's identity after the next boot. (The identity messaging service
// answers from the same record: core/mproc/bxp/tests/bxp_modem_test.cpp.)
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

using testsupport::ImageProcess;
using testsupport::json_string;

namespace {

constexpr int kBootMs = 30000;
constexpr int kAnswerMs = 10000;

struct Identity {
  const char *manufacturer, *model, *revision, *imei;
};

void write_profile(const std::string &dir, const Identity &id) {
  std::ofstream f(dir + "/modem_profile.ini", std::ios::trunc);
  f << "# written by the test\nmanufacturer=" << id.manufacturer << "\nmodel = " << id.model
    << "\nrevision=" << id.revision << "\nimei=" << id.imei << "\n";
}

// Boots the image on dir and checks each identity command's answer.
void expect_identity(const std::string &dir, const Identity &id) {
  ImageProcess img({"--state", dir});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  testsupport::HostPty pty(json_string(img.command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok());
  const std::pair<const char *, const char *> cases[] = {
      {"AT+CGMI\r", id.manufacturer}, {"AT+CGMM\r", id.model}, {"AT+CGMR\r", id.revision}, {"AT+CGSN\r", id.imei}};
  for (const auto &c : cases) {
    const std::string want = std::string("\r\n") + c.second + "\r\n\r\nOK\r\n";
    pty.clear();
    pty.send(c.first);
    EXPECT_TRUE(pty.read_until(want, kAnswerMs)) << c.first << " got: " << pty.got();
  }
}

}  // namespace

TEST(SystemModemIdentity, AnswersFromTheProfileAndFollowsItAcrossABoot) {
  const testsupport::TempDir state("modem_identity_");
  ASSERT_FALSE(state.path().empty());
  write_profile(state.path(), {"Acme Modems", "AC-M2", "AC-M2.07.001", "490154203237518"});
  expect_identity(state.path(), {"Acme Modems", "AC-M2", "AC-M2.07.001", "490154203237518"});
  write_profile(state.path(), {"Other Radio Works", "ORW-9", "ORW-9.00.100", "353456789012348"});
  expect_identity(state.path(), {"Other Radio Works", "ORW-9", "ORW-9.00.100", "353456789012348"});
}

// Without a profile the modem answers with its defaults; a file with bad
// lines boots all the same and keeps the defaults of those lines.
TEST(SystemModemIdentity, MissingOrBadProfileGivesTheDefaults) {
  const testsupport::TempDir state("modem_identity_");
  ASSERT_FALSE(state.path().empty());
  expect_identity(state.path(), {"Ymra", "YM-L1", "YM-L1.01.002", "356938035643809"});
  {
    std::ofstream f(state.path() + "/modem_profile.ini");
    f << "model=\nno equals sign\nimei=\"quoted\"\nunknown=1\nmanufacturer=Acme Modems\n";
  }
  expect_identity(state.path(), {"Acme Modems", "YM-L1", "YM-L1.01.002", "356938035643809"});
}
