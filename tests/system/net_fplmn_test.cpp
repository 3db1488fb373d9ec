// The forbidden-networks cleaning setting of appsimage across a restart:
// AT#FPLMN=1,5 on UART1 is kept in its two settings files, and the next
// boot re-creates the cleaning from them (AT#FPLMN? reads 1,5 again);
// AT#FPLMN=0 is kept too, beside the last period.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::ImageProcess;

constexpr int kBootMs = 30000;

bool has(const std::string &s, const std::string &text) { return s.find(text) != std::string::npos; }

// The AT port answers once the main task has bound it after start-up.
bool at_ready(testsupport::HostPty &pty) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end)
    if (has(pty.command("AT\r", "OK", 500), "OK")) return true;
  return false;
}

// Boots appsimage on the state folder, types the lines and returns what
// the last one answered; an orderly shutdown follows.
std::string boot_and_type(const std::string &state, const std::vector<std::string> &lines) {
  ImageProcess img({"--state", state});
  EXPECT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  testsupport::HostPty pty(testsupport::json_string(img.command("uart 1 info"), "host"));
  EXPECT_TRUE(pty.ok());
  EXPECT_TRUE(at_ready(pty));
  std::string last;
  for (const std::string &l : lines) last = pty.command(l);
  EXPECT_TRUE(has(img.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
  return last;
}

TEST(SystemFplmn, TheCleaningSettingSurvivesARestart) {
  testsupport::TempDir tmp("net_fplmn_test_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/state";
  EXPECT_TRUE(has(boot_and_type(state, {"AT#FPLMN=1,5\r", "AT#FPLMN?\r"}), "#FPLMN: 1,5"));
  EXPECT_TRUE(has(boot_and_type(state, {"AT#FPLMN?\r"}), "#FPLMN: 1,5"));
  EXPECT_TRUE(has(boot_and_type(state, {"AT#FPLMN=0\r", "AT#FPLMN?\r"}), "#FPLMN: 0,5"));
  EXPECT_TRUE(has(boot_and_type(state, {"AT#FPLMN?\r"}), "#FPLMN: 0,5"));  // the period file keeps the last period
}

}  // namespace
