// The fatal action, the boot-mode register and the debug-tool crash
// commands from outside: the setting "err_fatal_action" put through the
// diagnostic file commands, crashes asked for on the diagnostic port, and
// the boot loader that stops at the next boot when the register asks for a
// download mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "diag_tool.h"
#include "image_process.h"

using testsupport::ImageProcess;

namespace {

constexpr int kExitMs = 30000;
constexpr int kFatalExitCode = 70;
constexpr int kDownloadExitCode = 76;

bool has(const std::string &s, const std::string &text) { return s.find(text) != std::string::npos; }

std::vector<std::string> same_state(const ImageProcess &first) { return {"--state", first.state_dir()}; }

size_t count(const std::vector<std::string> &lines, const std::string &text) {
  size_t n = 0;
  for (const auto &l : lines) n += has(l, text);
  return n;
}

std::vector<std::string> tool(const std::string &port, const std::string &args) {
  return testsupport::diag_tool(port, args);
}

}  // namespace

// With the setting at '1' the start-up leaves 0x10 in the boot-mode
// register, so even a bite without a fatal error ends in download mode: the
// next boot stops with the boot loader's code, and the boot after it shows
// the mode with the last crash.
TEST(SystemDownload, FatalActionOneTurnsAPlainBiteIntoDownloadMode) {
  ImageProcess first;
  ASSERT_TRUE(first.wait_status("\"all_groups_done\":true", kExitMs));
  const std::string port = testsupport::diag_port(first);
  ASSERT_FALSE(port.empty()) << first.console_log();
  // The start-up wrote the default '0'; the tool replaces it with '1'.
  const std::string local = first.state_dir() + "/action.txt";
  FILE *f = std::fopen(local.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("1", f);
  std::fclose(f);
  EXPECT_EQ(count(tool(port, "fs put " + local + " /nv/item_files/dnt/err/err_fatal_action"), "\"result\": 0"), 1u);
  EXPECT_TRUE(has(first.command("shutdown"), "\"ok\":true"));
  ASSERT_EQ(0, first.wait_exit(kExitMs));

  ImageProcess second(same_state(first));
  ASSERT_TRUE(second.wait_status("\"all_groups_done\":true", kExitMs));
  second.command("inject bite");
  EXPECT_EQ(kFatalExitCode, second.wait_exit(kExitMs));

  ImageProcess third(same_state(first));
  EXPECT_EQ(kDownloadExitCode, third.wait_exit(kExitMs));
  EXPECT_TRUE(has(first.console_log(), "boot: download mode (boot-mode register 0x10)")) << first.console_log();

  // The mode was taken: this boot starts the image and shows it.
  ImageProcess fourth(same_state(first));
  ASSERT_TRUE(fourth.wait_status("\"all_groups_done\":true", kExitMs));
  const std::string crash = fourth.command("crash");
  EXPECT_TRUE(has(crash, "\"kind\":\"bite\"") && has(crash, "\"boot_mode\":\"download\"")) << crash;
  EXPECT_TRUE(has(fourth.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(0, fourth.wait_exit(kExitMs));
}

// Crashes asked for with the debug-tool commands, each on its own image,
// and what the next boot finds.
TEST(SystemDownload, DebugToolCrashCommandsEndTheRunAsAsked) {
  struct Case {
    const char *request;    // hex, after the subsystem header
    const char *console;    // what the crashing run's console shows ("" nothing)
    int next_exit;          // the next boot's exit code, -1: it runs
    const char *next_crash; // in the next boot's "crash" reply
  };
  const Case cases[] = {
      // Emergency download with a delay of 0 ms: at once.
      {"4b650110" "00", "", kDownloadExitCode, ""},
      // Crash type 1 (bite) without delay: at once, no fatal error.
      {"4b250310" "0100", "", -1, "\"kind\":\"bite\""},
      // The header alone: a fatal error one second later.
      {"4b250310", "ERR_FATAL err_inject_crash:107", -1, "\"line\":107"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    ImageProcess img;
    const std::string port = testsupport::diag_port(img);
    ASSERT_FALSE(port.empty()) << img.console_log();
    tool(port, std::string("--linger 0 raw ") + c.request);
    EXPECT_EQ(kFatalExitCode, img.wait_exit(kExitMs));
    EXPECT_TRUE(has(img.console_log(), c.console)) << img.console_log();
    ImageProcess next(same_state(img));
    if (c.next_exit >= 0) {
      EXPECT_EQ(c.next_exit, next.wait_exit(kExitMs));
      // The console file is the state folder's, which the first image named.
      EXPECT_TRUE(has(img.console_log(), "boot: emergency download mode (boot-mode register 0x1)"))
          << img.console_log();
      continue;
    }
    ASSERT_TRUE(next.wait_status("\"all_groups_done\":true", kExitMs));
    const std::string crash = next.command("crash");
    EXPECT_TRUE(has(crash, c.next_crash) && has(crash, "\"boot_mode\":\"normal\"")) << crash;
    EXPECT_TRUE(has(next.command("shutdown"), "\"ok\":true"));
    EXPECT_EQ(0, next.wait_exit(kExitMs));
  }
}

// The download-mode restart (0x3A): the tool has its one-byte answer
// before the module goes down, and the next boot stops in download mode.
TEST(SystemDownload, DownloadRestartAnswersThenTheNextBootEntersDownloadMode) {
  ImageProcess img;
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kExitMs));
  const std::string port = testsupport::diag_port(img);
  ASSERT_FALSE(port.empty()) << img.console_log();
  EXPECT_EQ(count(tool(port, "raw 3a"), "\"code\": 58, \"data\": \"3a\""), 1u);
  EXPECT_EQ(kFatalExitCode, img.wait_exit(kExitMs));
  ImageProcess next(same_state(img));
  EXPECT_EQ(kDownloadExitCode, next.wait_exit(kExitMs));
  EXPECT_TRUE(has(img.console_log(), "boot: download mode (boot-mode register 0x10)")) << img.console_log();
}

// Requests the commands refuse are answered with their header and change
// nothing: a six-byte emergency download, a power-processor abort of an
// unknown type, a second crash request while one is pending.
TEST(SystemDownload, RefusedRequestsAreAnsweredAndTheImageRunsOn) {
  ImageProcess img;
  const std::string port = testsupport::diag_port(img);
  ASSERT_FALSE(port.empty()) << img.console_log();
  EXPECT_EQ(count(tool(port, "raw 4b650110" "0102"), "\"cmd\": 4097"), 1u);
  EXPECT_EQ(count(tool(port, "raw 4b250d10" "01"), "\"cmd\": 4109"), 1u);
  EXPECT_EQ(count(tool(port, "raw 4b250d10" "0000"), "\"cmd\": 4109"), 1u);
  // Type 2 reads through the null word and returns: the next request is
  // taken again.
  EXPECT_EQ(count(tool(port, "raw 4b250310" "0200"), "\"cmd\": 4099"), 1u);
  EXPECT_TRUE(has(img.command("status"), "\"ok\":true"));
  // A valid abort at once reaches the power processor as its "misc" request
  // with the key "abrt" and the value it checks ("ABRT").
  EXPECT_EQ(count(tool(port, "raw 4b250d10" "0000"), "\"cmd\": 4109"), 1u);
  std::string rpm;
  for (int i = 0; i < 50 && !has(rpm, "\"type\":\"misc\""); i++) {
    rpm = img.command("rpm show");
    if (!has(rpm, "\"type\":\"misc\"")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(has(rpm, "\"type\":\"misc\",\"id\":0,\"set\":0,") && has(rpm, "616272740400000041425254\"}"))
      << rpm;
  EXPECT_TRUE(has(img.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(0, img.wait_exit(kExitMs));
}
