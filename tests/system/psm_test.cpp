// The PSM daemon in appsimage on virtual time, driven by its built-in test
// client ("/ril/psm/enable_auto_test"): the client registers, waits for
// full service, votes; the daemon sends the active time, runs the active
// timer, asks the modem to enter PSM and, at the modem's PSM indication,
// writes "/ril/psm/modem_flag" and powers the module off (the run ends
// in order). With the modem's PSM off nothing sleeps.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fsput_tool.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::ImageProcess;

struct PsmRun {
  testsupport::TempDir tmp{"psm_sys_"};
  std::string state = tmp.path() + "/state";
  std::string why;

  // The files of the test client and the daemon, and the modem's profile.
  bool prepare(const std::string &profile, const std::vector<std::pair<std::string, std::string>> &files) {
    std::vector<std::string> ops = {"--state", state, "mkdir", "/ril", "mkdir", "/ril/psm"};
    for (size_t i = 0; i < files.size(); i++) {
      const std::string host = tmp.path() + "/f" + std::to_string(i);
      testsupport::write_host(host, files[i].second);
      for (const std::string &op : {std::string("put"), host, files[i].first}) ops.push_back(op);
    }
    const auto r = testsupport::run_fsput(FSPUT_PATH, tmp.path(), ops);
    if (r.code != 0) {
      why = "fsput: " + r.err;
      return false;
    }
    testsupport::write_host(state + "/modem_profile.ini", profile);
    return true;
  }
  std::string cat(const std::string &path) {
    const auto r = testsupport::run_fsput(FSPUT_PATH, tmp.path(), {"--state", state, "cat", path});
    return r.code == 0 ? r.out : "(no file: " + r.err + ")";
  }
};

constexpr const char *kAutoTest = "ACTIVE_TIMER=2\nTIME_IN_PSM=120\n";

TEST(PsmSystem, AutoTestVotesAndTheModulePowersOff) {
  PsmRun run;
  ASSERT_TRUE(run.prepare("psm.enabled=1\npsm.threshold=60\n", {{"/ril/psm/enable_auto_test", kAutoTest}})) << run.why;
  ImageProcess img({"--state", run.state, "--virtual-time"});
  // 2 s of active time, then the modem's indication and the power-off.
  const int code = img.wait_exit(120000);
  EXPECT_EQ(code, 0) << img.console_log();
  EXPECT_EQ(run.cat("/ril/psm/modem_flag"), std::string("1", 1) + '\0');
}

TEST(PsmSystem, WithPsmOffTheModuleStaysUp) {
  PsmRun run;
  ASSERT_TRUE(run.prepare("", {{"/ril/psm/enable_auto_test", kAutoTest}})) << run.why;
  ImageProcess img({"--state", run.state, "--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000));
  EXPECT_EQ(img.wait_exit(3000), -1) << "the module powered off: " << img.console_log();
}

}  // namespace
