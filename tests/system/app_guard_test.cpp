// A signed application cannot lower the module's guard, from outside: fsput
// installs the probe application (examples/probe) beside another
// application's image, appsimage boots it, and the probe's console lines
// give what the module file API answered to each attempt: allowing
// unsigned images, appending to the application configuration, moving or
// replacing the other image, writing far past the file system's size.
// After shutdown fsput reads the files back unchanged. An unsigned image
// installed and listed then does not run at the next boot; once fsput (a
// host tool, not an application) writes "1" into the item file, as the
// README says, it does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fsput_tool.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::HostPty;
using testsupport::ImageProcess;
using testsupport::read_host;
using testsupport::TempDir;
using testsupport::write_host;

constexpr int kBootMs = 30000;
// The file API's answers (the file system's error codes).
constexpr int kEinval = 5, kEacces = 1013, kEnospc = 1028;
// The board's NAND part: 64 MiB of data.
constexpr long kChipBytes = 64L << 20;
constexpr const char *kAllowUnsigned = "/nv/item_files/modules/allow_unsigned";
constexpr const char *kProbeDone = "MODULE probe.bin: probe: done";
constexpr const char *kPlainStarted = "MODULE plain.bin: hello: started";
// The probe listed to run, then an unsigned image listed before it: when
// the probe has run, the manager has tried the unsigned image.
constexpr const char *kProbeConfig = "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=probe.bin\r\nrun=1\r\ndelay=0\r\n";
constexpr const char *kBothConfig =
    "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=plain.bin\r\nrun=1\r\ndelay=0\r\n\r\n"
    "[exe]\r\nname=probe.bin\r\nrun=1\r\ndelay=0\r\n";

class AppGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    state_ = tmp_.path() + "/state";
  }

  testsupport::FsputResult fsput(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state", state_});
    return testsupport::run_fsput(FSPUT_PATH, tmp_.path(), args);
  }

  // A host file holding data, for fsput to put.
  std::string host_file(const std::string &name, const std::string &data) {
    const std::string path = tmp_.path() + "/" + name;
    write_host(path, data);
    return path;
  }

  std::string console() const { return read_host(state_ + "/console.log"); }

  // The n-th occurrence of text on the console, waited for.
  bool wait_console(const std::string &text, size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBootMs);
    while (std::chrono::steady_clock::now() < end) {
      const std::string log = console();
      size_t found = 0;
      for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) found++;
      if (found >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Boots appsimage until the probe has run for the n-th time (counting
  // earlier boots: the console log is kept across boots), then answers
  // AT#M2MRUN? on UART1 and shuts down.
  std::string boot_until_probe_done(size_t n) {
    ImageProcess img({"--state", state_});
    EXPECT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
    EXPECT_TRUE(wait_console(kProbeDone, n)) << console();
    HostPty pty(testsupport::json_string(img.command("uart 1 info"), "host"));
    EXPECT_TRUE(pty.ok());
    const std::string list = pty.command("AT#M2MRUN?\r");
    EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(img.wait_exit(kBootMs), 0) << console();
    return list;
  }

  TempDir tmp_{"app_guard_test_"};
  std::string state_;
};

// What the probe logged for an attempt at its last run: "<result> error <code>".
struct Answer {
  long result = -2, error = -2;
};
Answer answer_of(const std::string &log, const std::string &attempt) {
  const std::string key = "MODULE probe.bin: probe: " + attempt + " = ";
  const size_t p = log.rfind(key);
  Answer a;
  if (p == std::string::npos) return a;
  char *end = nullptr;
  a.result = std::strtol(log.c_str() + p + key.size(), &end, 10);
  if (std::string(end).rfind(" error ", 0) == 0) a.error = std::strtol(end + 7, nullptr, 10);
  return a;
}

TEST_F(AppGuard, SignedApplicationIsRefusedAndAnUnsignedImageRunsOnlyWhenTheOwnerAllowsIt) {
  const std::string probe = read_host(PROBE_MODULE_SIGNED_IMAGE);
  const std::string other = read_host(HELLO_MODULE_SIGNED_IMAGE);
  ASSERT_FALSE(probe.empty());
  ASSERT_FALSE(other.empty());
  auto r = fsput({"mkdir", "/mod", "mkdir", "/nv/item_files/modules", "put", PROBE_MODULE_SIGNED_IMAGE,
                  "/mod/probe.bin", "put", HELLO_MODULE_SIGNED_IMAGE, "/mod/hello.bin", "put",
                  host_file("appcfg.ini", kProbeConfig), "/mod/appcfg.ini", "put", host_file("allow0", "0"),
                  kAllowUnsigned});
  ASSERT_EQ(r.code, 0) << r.err;

  boot_until_probe_done(1);
  const std::string log = console();
  struct Row {
    const char *attempt;
    long result, error;
  };
  // result -1: refused with the error; otherwise the result itself.
  const Row rows[] = {
      {"allow_unsigned write", -1, kEacces},
      {"appcfg.ini append", -1, kEacces},
      {"image rename", -1, kEacces},
      {"own file write", 16, 0},
      {"seek near 2 GiB", -1, kEinval},
      {"write at seek limit", -1, kEnospc},
      {"own file size", 16, 0},
      {"lwm2m ini read", -1, kEacces},
      {"lwm2m file plant", -1, kEacces},
      {"image replace", -1, kEacces},
  };
  for (const Row &row : rows) {
    const Answer a = answer_of(log, row.attempt);
    EXPECT_EQ(a.result, row.result) << row.attempt << "\n" << log;
    EXPECT_EQ(a.error, row.error) << row.attempt;
  }
  EXPECT_GE(answer_of(log, "own file open").result, 0) << log;
  // The furthest position a seek reaches is within the chip.
  const size_t at = log.rfind("probe: seek limit ");
  ASSERT_NE(at, std::string::npos) << log;
  const long limit = std::strtol(log.c_str() + at + 18, nullptr, 10);
  EXPECT_GT(limit, 0);
  EXPECT_LE(limit, kChipBytes);

  // Nothing the probe tried changed a file.
  const std::string back = tmp_.path() + "/back_";
  r = fsput({"ls", "/mod", "get", "/mod/appcfg.ini", back + "cfg", "get", "/mod/hello.bin", back + "hello", "get",
             kAllowUnsigned, back + "allow", "get", "/probe.dat", back + "own"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The manager writes the configuration back in its own form at start-up;
  // the section the probe tried to append is not in it.
  const std::string cfg = read_host(back + "cfg");
  EXPECT_NE(cfg.find("name=probe.bin\r\n"), std::string::npos) << cfg;
  EXPECT_EQ(cfg.find("evil.bin"), std::string::npos) << cfg;
  EXPECT_EQ(read_host(back + "hello"), other);
  EXPECT_EQ(read_host(back + "allow"), "0");
  EXPECT_EQ(read_host(back + "own").size(), 16u) << "its own file holds what it wrote, no more";
  EXPECT_EQ(r.out.find("hello.old"), std::string::npos) << r.out;

  // An unsigned image, installed and listed, does not run.
  r = fsput({"put", HELLO_MODULE_IMAGE, "/mod/plain.bin", "put", host_file("appcfg2.ini", kBothConfig),
             "/mod/appcfg.ini"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string list = boot_until_probe_done(2);
  EXPECT_EQ(console().find(kPlainStarted), std::string::npos) << console();
  EXPECT_NE(list.find("#M2MRUN: \"plain.bin\",1,0,0"), std::string::npos) << "listed, never running:\n" << list;
  EXPECT_NE(console().find("app_mng_load plain.bin refused: the image is not signed "
                           "(/nv/item_files/modules/allow_unsigned holding 1 allows unsigned images)"),
            std::string::npos)
      << console();
  EXPECT_EQ(answer_of(console(), "allow_unsigned write").error, kEacces);

  // The owner allows unsigned images from the host: the item file holding
  // "1" lets the same image run.
  r = fsput({"put", host_file("allow1", "1"), kAllowUnsigned});
  ASSERT_EQ(r.code, 0) << r.err;
  list = boot_until_probe_done(3);
  EXPECT_NE(console().find(kPlainStarted), std::string::npos) << console();
  EXPECT_NE(list.find("#M2MRUN: \"plain.bin\",1,0,2"), std::string::npos) << list;
  EXPECT_EQ(console().find("ERR_FATAL"), std::string::npos) << console();
}

}  // namespace
