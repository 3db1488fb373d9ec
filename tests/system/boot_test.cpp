// Boots the whole image as a process and drives it through its control
// socket: the start-up groups, status, orderly shutdown by command and by
// signal, bad control input, and the modes of a fresh state folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "image_process.h"
#include "temp_dir.h"

using testsupport::ImageProcess;

namespace {

size_t find_in(const std::string &log, const std::string &text) {
  size_t p = log.find(text);
  EXPECT_NE(p, std::string::npos) << "missing in console: " << text;
  return p;
}

// The termination runs group 7 first and group 0 last.
void expect_reverse_termination(const std::string &log) {
  size_t prev = 0;
  for (int g = 7; g >= 0; g--) {
    size_t p = find_in(log, "terminate end group " + std::to_string(g));
    if (p == std::string::npos) return;
    EXPECT_GE(p, prev) << "group " << g << " ended out of order";
    prev = p;
  }
}

}  // namespace

TEST(SystemBoot, BootsThroughAllGroupsAndShutsDownInReverseOrder) {
  ImageProcess img;
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  std::string st = img.command("status");
  EXPECT_NE(st.find("\"ok\":true"), std::string::npos) << st;
  EXPECT_NE(st.find("\"group\":8"), std::string::npos) << st;

  std::string log = img.console_log();
  size_t prev = 0;
  for (int g = 0; g < 8; g++) {
    size_t p = find_in(log, "initialization begins group " + std::to_string(g));
    if (p != std::string::npos) {
      EXPECT_GE(p, prev);
    }
    prev = p == std::string::npos ? prev : p;
  }

  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(30000), 0);
  log = img.console_log();
  find_in(log, "termination begins");
  expect_reverse_termination(log);
  find_in(log, "termination ends");
  // Freeing null is allowed but noted by the heap; no start-up or
  // shutdown path should lean on it.
  EXPECT_EQ(log.find("mem_free of null"), std::string::npos) << log;
}

TEST(SystemBoot, SigtermShutsDownInOrder) {
  ImageProcess img({"--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  img.send_signal(SIGTERM);
  EXPECT_EQ(img.wait_exit(30000), 0);
  expect_reverse_termination(img.console_log());
}

TEST(SystemBoot, ControlSocketRefusesBadInput) {
  ImageProcess img;
  struct Case {
    std::string line, expect;
  } cases[] = {
      {"no_such_command", "\"error\":\"unknown command: no_such_command\""},
      {"   ", "\"error\":\"empty command\""},
      {"console 0", "\"error\":\"bad line count\""},
      {"console abc", "\"error\":\"bad line count\""},
      {"help", "\"name\":\"status\""},
  };
  for (const auto &c : cases) {
    std::string reply = img.command(c.line);
    EXPECT_NE(reply.find(c.expect), std::string::npos) << c.line << " -> " << reply;
  }
  // The image is still up and answers.
  EXPECT_NE(img.command("status").find("\"ok\":true"), std::string::npos);
}

// The state folder holds the module's secrets (the flash image with its
// keys, the console log): one the image makes is its owner's only, and so
// is everything in it, folders and files alike.
TEST(SystemBoot, FreshStateFolderIsTheOwnersOnly) {
  const testsupport::TempDir tmp("fresh_state_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/fresh";
  ImageProcess img({"--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  ASSERT_EQ(img.wait_exit(30000), 0);
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << state;
  int files = 0;
  for (const auto &e : std::filesystem::recursive_directory_iterator(state)) {
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
    } else if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
      files++;
    }
  }
  for (const char *name : {"nand.img", "console.log", "rtc"})
    EXPECT_TRUE(std::filesystem::exists(state + "/" + name)) << name;
  EXPECT_GE(files, 3);
}
