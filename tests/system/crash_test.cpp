// A crash from outside: the simulated world presses a crash button, the
// image goes down through the error-fatal path (exit code 70), and the next
// boot on the same state folder reports the crash record the boot loader
// kept: on its console and through the control command "crash".
#include <gtest/gtest.h>

#include <string>

#include "image_process.h"

using testsupport::ImageProcess;

namespace {

constexpr int kBootMs = 30000;
constexpr int kExitMs = 30000;
constexpr int kFatalExitCode = 70;

bool has(const std::string &s, const std::string &text) { return s.find(text) != std::string::npos; }

// The button's interrupt may reset the image before the control socket's
// answer is written: no answer at all is as good as "ok" here.
bool pressed(const std::string &reply) { return reply.empty() || has(reply, "\"ok\":true"); }

// Boots a second image on the state folder of a first one.
std::vector<std::string> same_state(const ImageProcess &first) { return {"--state", first.state_dir()}; }

}  // namespace

TEST(SystemCrash, InjectedFatalErrorIsReportedByTheNextBoot) {
  ImageProcess first;
  ASSERT_TRUE(first.wait_status("\"all_groups_done\":true", kBootMs)) << first.console_log();
  EXPECT_TRUE(has(first.command("crash"), "\"present\":false"));
  EXPECT_TRUE(pressed(first.command("inject fatal")));
  EXPECT_EQ(kFatalExitCode, first.wait_exit(kExitMs));
  EXPECT_TRUE(has(first.console_log(), "ERR_FATAL err_inject_crash:107 Error Fatal, parameters: 0 0 0"))
      << first.console_log();

  ImageProcess second(same_state(first));
  ASSERT_TRUE(second.wait_status("\"all_groups_done\":true", kBootMs));
  const std::string crash = second.command("crash");
  for (const char *want :
       {"\"ok\":true", "\"present\":true", "\"kind\":\"fatal\"", "\"this_boot\":true",
        "\"reset_code\":70", "\"file\":\"err_inject_crash\"", "\"line\":107",
        "\"message\":\"Error Fatal, parameters: 0 0 0\"", "\"params\":[0,0,0]", "\"regions\":2",
        "\"failure_reason\":\"err_inject_crash:107:Error Fatal, parameters: 0 0 0\""})
    EXPECT_TRUE(has(crash, want)) << want << " missing in " << crash;
  EXPECT_TRUE(has(second.command("console 4000"),
                  "boot: crash record: err_inject_crash:107 Error Fatal, parameters: 0 0 0"));

  // Reported once: the boot after an orderly shutdown still answers the
  // last crash, but not as one of its own.
  EXPECT_TRUE(has(second.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(0, second.wait_exit(kExitMs));
  ImageProcess third(same_state(first));
  ASSERT_TRUE(third.wait_status("\"all_groups_done\":true", kBootMs));
  const std::string again = third.command("crash");
  EXPECT_TRUE(has(again, "\"present\":true") && has(again, "\"this_boot\":false")) << again;
}

TEST(SystemCrash, WatchdogBiteWithoutFatalErrorIsReportedAsAWatchdogReset) {
  ImageProcess first;
  ASSERT_TRUE(first.wait_status("\"all_groups_done\":true", kBootMs)) << first.console_log();
  EXPECT_TRUE(pressed(first.command("inject bite")));
  EXPECT_EQ(kFatalExitCode, first.wait_exit(kExitMs));

  ImageProcess second(same_state(first));
  ASSERT_TRUE(second.wait_status("\"all_groups_done\":true", kBootMs));
  const std::string crash = second.command("crash");
  EXPECT_TRUE(has(crash, "\"kind\":\"bite\"") && has(crash, "\"this_boot\":true")) << crash;
  EXPECT_TRUE(has(crash, "\"failure_reason\":\"SFR Init: wdog or kernel error suspected.\"")) << crash;
}

TEST(SystemCrash, BadInjectRequestIsRefusedAndTheImageRunsOn) {
  ImageProcess img;
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs));
  EXPECT_TRUE(has(img.command("inject"), "\"ok\":false"));
  EXPECT_TRUE(has(img.command("inject meltdown"), "\"ok\":false"));
  EXPECT_TRUE(has(img.command("status"), "\"ok\":true"));
}
