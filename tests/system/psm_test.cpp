// The PSM daemon in appsimage on virtual time, driven by its built-in test
// client ("/ril/psm/enable_auto_test"): the client registers, waits for
// full service, votes; the daemon sends the active time, runs the active
// timer, asks the modem to enter PSM and, at the modem's PSM indication,
// writes "/ril/psm/modem_flag" and powers the module off (the run ends
// in order). With the modem's PSM off nothing sleeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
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

// A PSM time within "HIBERNATION_THRESHOLD": the module hibernates for it
// (120 s voted, less the 2 s of active time and the 13 s boot-up delay).
TEST(PsmSystem, WithinTheThresholdTheModuleHibernates) {
  PsmRun run;
  ASSERT_TRUE(run.prepare("psm.enabled=1\n", {{"/ril/psm/enable_auto_test", kAutoTest},
                                              {"/ril/psm/server_config", "HIBERNATION_THRESHOLD=600\n"}}))
      << run.why;
  // The image's messages go to its standard error (--verbose): a file here.
  const std::string err = run.tmp.path() + "/stderr";
  const int saved = dup(2), fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  int code = -1;
  {
    ImageProcess img({"--state", run.state, "--virtual-time", "--verbose"});
    dup2(saved, 2);
    code = img.wait_exit(120000);
  }
  close(fd);
  close(saved);
  EXPECT_EQ(code, 0);
  const std::string log = testsupport::read_host(err);
  // The power processor gets the time in 19.2 MHz counter ticks.
  const std::string key = "the power processor took the hibernation (pcm 0, time 0x";
  const size_t p = log.find(key);
  ASSERT_NE(p, std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  const long ms = static_cast<long>(std::strtoull(log.c_str() + p + key.size(), nullptr, 16) / 19200u);
  EXPECT_GE(ms, 103000);
  EXPECT_LE(ms, 105000);
}

TEST(PsmSystem, WithPsmOffTheModuleStaysUp) {
  PsmRun run;
  ASSERT_TRUE(run.prepare("", {{"/ril/psm/enable_auto_test", kAutoTest}})) << run.why;
  ImageProcess img({"--state", run.state, "--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000));
  EXPECT_EQ(img.wait_exit(3000), -1) << "the module powered off: " << img.console_log();
}

}  // namespace
