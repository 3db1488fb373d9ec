// The PSM daemon in appsimage, driven by its built-in test client
// ("/ril/psm/enable_auto_test"): the client registers, waits for full
// service, votes; the daemon sends the active time, runs the active timer,
// asks the modem to enter PSM and, at the modem's PSM indication, writes
// "/ril/psm/modem_flag" and powers the module off. The modem has set the
// board clock's alarm for the wake-up, and the board boots again then (or
// at the end of a hibernation, or when the host raises DTR), in the same
// process, and the next cycle begins; `psm` on the control socket shows
// the cycle. With the modem's PSM off nothing sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "app_console.h"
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

// `psm` once `done` holds for it (bounded wait; the last answer either way).
template <typename Done>
std::string psm_when(ImageProcess &img, Done done, int timeout_ms) {
  std::string r;
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    r = img.command("psm");
    if (done(r)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return r;
}

// `psm` once the board has gone through `cycles` sleeps.
std::string after_cycles(ImageProcess &img, long cycles, int timeout_ms) {
  const std::string r = psm_when(
      img, [cycles](const std::string &j) { return testsupport::json_number(j, "cycles") >= cycles; }, timeout_ms);
  EXPECT_GE(testsupport::json_number(r, "cycles"), cycles) << r;
  return r;
}

// The figures of the last power-on before the sleep.
std::string last(const std::string &psm) {
  const size_t p = psm.find("\"last\":");
  return p == std::string::npos ? std::string() : psm.substr(p);
}

// The vote of 120 s, 2 s of it active, less the 13 s boot-up delay: the
// module goes down for 105 s and the modem's alarm is set for the same
// wake-up; the board boots at the alarm and the next cycle votes again.
TEST(PsmSystem, TheModuleSleepsUntilTheModemsAlarmAndBootsForTheNextCycle) {
  PsmRun run;
  ASSERT_TRUE(run.prepare("psm.enabled=1\npsm.threshold=60\n", {{"/ril/psm/enable_auto_test", kAutoTest}})) << run.why;
  ImageProcess img({"--state", run.state, "--virtual-time"});
  const std::string first = after_cycles(img, 1, 60000);
  const std::string prev = last(first);
  EXPECT_EQ("rtc", testsupport::json_string(first, "wake")) << first;
  EXPECT_EQ("shutdown", testsupport::json_string(prev, "down")) << first;
  EXPECT_EQ(1, testsupport::json_number(prev, "modem_flag")) << first;
  const long t = testsupport::json_number(prev, "t");
  EXPECT_GE(t, 103) << first;
  EXPECT_LE(t, 106) << first;
  EXPECT_EQ(t, testsupport::json_number(prev, "alarm_ahead")) << first;
  EXPECT_EQ(t * 1000, testsupport::json_number(first, "last_sleep_ms")) << first;
  // The next power-on runs the next cycle to its own sleep.
  const std::string second = after_cycles(img, 2, 60000);
  EXPECT_EQ("rtc", testsupport::json_string(second, "wake")) << second;
  // The power key counts once the image that booted again is up.
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 60000));
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(30000), 0) << img.console_log();
  EXPECT_EQ(run.cat("/ril/psm/modem_flag"), std::string("1", 1) + '\0');
}

// A PSM time within "HIBERNATION_THRESHOLD": the module hibernates for it
// (120 s voted, less the 2 s of active time and the 13 s boot-up delay),
// and the power processor's timer boots it again.
TEST(PsmSystem, WithinTheThresholdTheModuleHibernatesAndWakesAtItsEnd) {
  PsmRun run;
  ASSERT_TRUE(run.prepare("psm.enabled=1\n", {{"/ril/psm/enable_auto_test", kAutoTest},
                                              {"/ril/psm/server_config", "HIBERNATION_THRESHOLD=600\n"}}))
      << run.why;
  ImageProcess img({"--state", run.state, "--virtual-time"});
  const std::string r = after_cycles(img, 1, 60000);
  EXPECT_EQ("hibernation", testsupport::json_string(r, "wake")) << r;
  EXPECT_EQ("hibernation", testsupport::json_string(last(r), "down")) << r;
  EXPECT_GE(testsupport::json_number(r, "last_sleep_ms"), 103000) << r;
  EXPECT_LE(testsupport::json_number(r, "last_sleep_ms"), 106000) << r;
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 60000));
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(30000), 0) << img.console_log();
}

// On the host's clock: DTR raised on UART1 while the module sleeps boots
// it long before its alarm, on the same pty.
TEST(PsmSystem, DtrRaisedDuringTheSleepBootsTheModuleEarly) {
  PsmRun run;
  ASSERT_TRUE(run.prepare("psm.enabled=1\npsm.threshold=60\n", {{"/ril/psm/enable_auto_test", kAutoTest}})) << run.why;
  ImageProcess img({"--state", run.state});
  const std::string pty = testsupport::json_string(img.command("uart 1 info"), "host");
  std::string r = psm_when(
      img, [](const std::string &j) { return testsupport::json_string(j, "power") == "off"; }, 90000);
  ASSERT_EQ("off", testsupport::json_string(r, "power")) << r << img.console_log();
  // The daemon cleared the power chip's power-on suppression on its way down.
  EXPECT_EQ(0, testsupport::json_number(r, "pon_suppress")) << r;
  EXPECT_NE(img.command("uart 1 dtr 1").find("\"ok\":true"), std::string::npos);
  r = after_cycles(img, 1, 30000);
  EXPECT_EQ("host", testsupport::json_string(r, "wake")) << r;
  EXPECT_LT(testsupport::json_number(r, "last_sleep_ms"), 60000) << r;
  EXPECT_EQ(pty, testsupport::json_string(img.command("uart 1 info"), "host"));
  EXPECT_TRUE(img.wait_status("\"all_groups_done\":true", 60000));
  // With PSM supported the daemon sets it again at start-up.
  r = psm_when(img, [](const std::string &j) { return testsupport::json_number(j, "pon_suppress") == 1; }, 30000);
  EXPECT_EQ(1, testsupport::json_number(r, "pon_suppress")) << r;
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(30000), 0) << img.console_log();
}

TEST(PsmSystem, WithPsmOffTheModuleStaysUp) {
  PsmRun run;
  ASSERT_TRUE(run.prepare("", {{"/ril/psm/enable_auto_test", kAutoTest}})) << run.why;
  ImageProcess img({"--state", run.state, "--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000));
  EXPECT_EQ(img.wait_exit(3000), -1) << "the module powered off: " << img.console_log();
}

// examples/psmapp, a module of the SDK's PSM records: it registers and
// hears the modem is up, gets the refusals its bad votes must get, merges
// two windows, votes 2 s of activity and 120 s of PSM; that vote takes the
// module down for a cycle like the built-in client's.
TEST(PsmSystem, AModuleVotesThroughTheModuleRequests) {
  PsmRun run;
  ASSERT_TRUE(run.prepare("psm.enabled=1\npsm.threshold=60\n", {})) << run.why;
  const auto r = testsupport::install_app(FSPUT_PATH, run.tmp.path(), run.state, PSMAPP_MODULE_SIGNED_IMAGE, "psmapp.bin");
  ASSERT_EQ(r.code, 0) << r.err;
  testsupport::AppConsole app(run.state, "MODULE psmapp.bin: psmapp: ");
  ImageProcess img({"--state", run.state, "--virtual-time"});
  const std::string first = after_cycles(img, 1, 60000);
  EXPECT_EQ("shutdown", testsupport::json_string(last(first), "down")) << first;
  const long t = testsupport::json_number(last(first), "t");
  EXPECT_GE(t, 103) << first;
  EXPECT_LE(t, 106) << first;
  EXPECT_EQ(app.rest("registered ", 1000), "0") << app.text();
  EXPECT_EQ(app.rest("status 6 ", 1000), "reason 0") << app.text();  // the modem is up
  // Active time 3 s has no encoding, a window ends before it begins, the
  // other id is no client.
  EXPECT_EQ(app.rest("refused ", 1000), "-180006 -180007 -180003") << app.text();
  EXPECT_EQ(app.rest("merged ", 1000), "300 600 1") << app.text();
  EXPECT_EQ(app.rest("voted ", 1000), "0") << app.text();
  EXPECT_EQ(app.rest("status 2 ", 1000), "reason 0") << app.text();  // ready
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 60000));
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(30000), 0) << img.console_log();
}

// A board whose modem image is not loaded: the loaded word reads 0 and no
// messaging service comes up. PSM is known from the backup of an earlier
// run; once the daemon has given up binding the modem, the module's vote
// takes it straight to the shutdown through the power-off driver, without
// a word to the modem (no active time, no PSM time sent). The run ends,
// as no alarm is set to wake the board.
TEST(PsmSystem, WithoutAModemTheVotePowersTheBoardOffDirectly) {
  PsmRun run;
  ASSERT_TRUE(run.prepare("psm.loaded=0\n", {{"/ril/psm/psm_nv_backup.txt", "PSM_ENABLED=1\n"}})) << run.why;
  const auto r = testsupport::install_app(FSPUT_PATH, run.tmp.path(), run.state, PSMAPP_MODULE_SIGNED_IMAGE, "psmapp.bin");
  ASSERT_EQ(r.code, 0) << r.err;
  testsupport::AppConsole app(run.state, "MODULE psmapp.bin: psmapp: ");
  ImageProcess img({"--state", run.state, "--virtual-time"});
  EXPECT_EQ(img.wait_exit(120000), 0) << img.console_log();
  // The modem never came up; the power-off came before the daemon's later
  // messages reached the module.
  EXPECT_EQ(app.count("MODULE psmapp.bin: psmapp: status 6 "), 0u) << app.text();
  EXPECT_EQ(app.rest("voted ", 1000), "0") << app.text();
  EXPECT_EQ(run.cat("/ril/psm/modem_flag"), std::string("1", 1) + '\0');
  // 120 s voted, less the 13 s boot-up delay, and nothing sent to the modem.
  const std::string line = app.text();
  const size_t at = line.find("appsimage: PSM shutdown for ");
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_NE(line.find(", active time sent -1, PSM time sent -1, modem flag 1", at), std::string::npos)
      << line.substr(at, 120);
}

}  // namespace
