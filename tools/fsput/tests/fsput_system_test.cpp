// fsput from outside: the program on a state folder, then a real appsimage
// on the same folder. The sample application installed with fsput (image
// and "/mod/appcfg.ini") starts at the next boot and works through its
// steps; what it wrote is there for fsput after the image shut down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image_process.h"
#include "temp_dir.h"

namespace {

constexpr int kBootMs = 30000;
constexpr int kExitFailed = 1, kExitUsage = 2, kExitBusy = 3;
constexpr const char *kAppConfig =
    "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=m2mapp.bin\r\nrun=1\r\ndelay=0\r\n";
constexpr const char *kFirstStep = "MODULE m2mapp.bin: m2mapp: started";
constexpr const char *kHolding = "MODULE m2mapp.bin: m2mapp: holding its handles";
// What the application writes once it runs.
constexpr const char *kAppOutput = "m2mapp.txt";

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary) << data;
}

using testsupport::TempDir;

struct Result {
  int code;
  std::string out, err;
};

// Runs fsput with the arguments; its output is collected in files of `dir`.
Result fsput(const std::string &dir, const std::vector<std::string> &args) {
  std::string cmd = FSPUT_PATH;
  for (const std::string &a : args) cmd += " '" + a + "'";
  const std::string out = dir + "/fsput.out", err = dir + "/fsput.err";
  cmd += " >'" + out + "' 2>'" + err + "'";
  const int st = std::system(cmd.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(out), read_file(err)};
}

bool wait_log(const std::string &state, const std::string &text, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (read_file(state + "/console.log").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

constexpr size_t kAnySize = ~size_t{0};

// The "ls" line of an entry: "<kind> <size> <name>".
bool lists(const std::string &ls, char kind, size_t size, const std::string &name) {
  std::istringstream in(ls);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string k, n;
    size_t s = 0;
    if (l >> k >> s >> n && k.size() == 1 && k[0] == kind && (size == kAnySize || s == size) && n == name) return true;
  }
  return false;
}

TEST(Fsput, InstalledApplicationRunsInAppsimageAndItsFilesAreThereAfterShutdown) {
  TempDir tmp("fsput_test_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/state", cfg = tmp.path() + "/appcfg.ini";
  const std::string image = read_file(M2MAPP_MODULE_SIGNED_IMAGE);
  ASSERT_FALSE(image.empty());
  write_file(cfg, kAppConfig);

  // A fresh folder: created, with its flash, by the first run.
  Result r = fsput(tmp.path(), {"--state", state, "mkdir", "/mod", "put", M2MAPP_MODULE_SIGNED_IMAGE,
                                "/mod/m2mapp.bin", "put", cfg, "/mod/appcfg.ini", "cat", "/mod/appcfg.ini"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kAppConfig);
  // A later run sees what the first one left, and the application it lists
  // did not run inside fsput.
  r = fsput(tmp.path(), {"--state", state, "ls", "/mod", "ls", "/"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(lists(r.out, '-', image.size(), "m2mapp.bin")) << r.out;
  EXPECT_TRUE(lists(r.out, '-', std::string(kAppConfig).size(), "appcfg.ini")) << r.out;
  EXPECT_EQ(r.out.find(kAppOutput), std::string::npos) << r.out;

  {
    testsupport::ImageProcess img({"--state", state});
    ASSERT_TRUE(wait_log(state, kHolding, kBootMs)) << read_file(state + "/console.log");
    const std::string log = read_file(state + "/console.log");
    EXPECT_LT(log.find(kFirstStep), log.find(kHolding));
    EXPECT_EQ(log.find("m2mapp: FAILED"), std::string::npos) << log;

    // Never beside a running image: refused, and the image is untouched.
    r = fsput(tmp.path(), {"--state", state, "rm", "/mod/m2mapp.bin"});
    EXPECT_EQ(r.code, kExitBusy);
    EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;

    EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(img.wait_exit(kBootMs), 0);
  }

  r = fsput(tmp.path(), {"--state", state, "ls", "/mod", "ls", "/", "get", "/mod/m2mapp.bin", tmp.path() + "/back.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(lists(r.out, '-', image.size(), "m2mapp.bin")) << r.out;
  EXPECT_TRUE(lists(r.out, 'd', kAnySize, "mod")) << r.out;
  EXPECT_TRUE(lists(r.out, '-', kAnySize, kAppOutput)) << "written by the application:\n" << r.out;
  EXPECT_EQ(read_file(tmp.path() + "/back.bin"), image);
}

// One data page of a file damaged in nand.img beyond what the ECC corrects:
// get fails with the file system's I/O error instead of handing out erased
// octets, and the image's log names the file and the page.
TEST(Fsput, AFileWithAnUnreadablePageIsAFailedGetNotErasedData) {
  TempDir tmp("fsput_test_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/state", host = tmp.path() + "/data.bin";
  std::string data;
  for (int i = 0; i < 3 * 2048; i++) data += static_cast<char>('A' + (i * 7 + i / 2048) % 26);
  write_file(host, data);
  Result r = fsput(tmp.path(), {"--state", state, "put", host, "/victim"});
  ASSERT_EQ(r.code, 0) << r.err;

  // The cells are stored inverted: find the file's second page by its
  // first octets and overwrite half of it with noise.
  std::string img = read_file(state + "/nand.img");
  std::string needle = data.substr(2048, 64);
  for (char &c : needle) c = static_cast<char>(~c);
  const size_t at = img.find(needle);
  ASSERT_NE(at, std::string::npos) << "the file's page is not in nand.img";
  uint32_t x = 12345;
  for (size_t i = 0; i < 1024; i++) img[at + i] = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  write_file(state + "/nand.img", img);

  r = fsput(tmp.path(), {"--state", state, "--verbose", "get", "/victim", tmp.path() + "/out.bin"});
  EXPECT_EQ(r.code, kExitFailed) << r.err;
  EXPECT_NE(r.err.find("read /victim: unreadable page (I/O error) (efs error 1005)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("are unreadable"), std::string::npos) << r.err;
  EXPECT_NE(access((tmp.path() + "/out.bin").c_str(), F_OK), 0) << "a failed get writes no host file";
}

TEST(Fsput, FirstFailingOperationEndsTheRunAndWhatCameBeforeIsKept) {
  TempDir tmp("fsput_test_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/state", host = tmp.path() + "/data.txt";
  write_file(host, "first");
  Result r = fsput(tmp.path(), {"--state", state, "mkdir", "/a/b", "put", host, "/a/b/f", "put", host, "/a/g"});
  ASSERT_EQ(r.code, 0) << r.err;

  write_file(host, "second, longer");
  struct Case {
    std::vector<std::string> ops;
    const char *error;
  } cases[] = {
      {{"rm", "/nope"}, "rm /nope: no such file or folder"},
      {{"rm", "/a/b"}, "rm /a/b: folder not empty"},
      {{"put", host, "/a/b"}, "put /a/b: is a folder"},
      {{"put", host, "/none/f"}, "put /none/f: no such file or folder"},
      {{"cat", "/a"}, "read /a: is a folder"},
      {{"ls", "/a/g"}, "ls /a/g"},
      {{"mkdir", "/a/g"}, "mkdir /a/g"},
  };
  for (const Case &c : cases) {
    // Done before the failing operation: kept; after it: never run.
    std::vector<std::string> args = {"--state", state, "put", host, "/a/g"};
    args.insert(args.end(), c.ops.begin(), c.ops.end());
    args.insert(args.end(), {"rm", "/a/b/f"});
    r = fsput(tmp.path(), args);
    EXPECT_EQ(r.code, kExitFailed) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    r = fsput(tmp.path(), {"--state", state, "cat", "/a/g", "cat", "/a/b/f"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "second, longerfirst") << c.error;
  }

  // The folder is emptied and removed; removing is then reported.
  r = fsput(tmp.path(), {"--state", state, "rm", "/a/b/f", "rm", "/a/b", "ls", "/a"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(lists(r.out, '-', 14, "g")) << r.out;
  EXPECT_EQ(r.out.find(" b\n"), std::string::npos) << r.out;
}

TEST(Fsput, BadUsageIsRefusedBeforeTheImageBoots) {
  TempDir tmp("fsput_test_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/state";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", "/x"},
      {"cat"},
      {"put", tmp.path() + "/missing.bin", "/x"},
      {"ls", "relative/path"},
      {"get", "/x"},
      {"--bogus", "ls", "/"},
      {"cat", "/" + std::string(300, 'n')},
  };
  for (const auto &ops : cases) {
    std::vector<std::string> args = {"--state", state};
    args.insert(args.end(), ops.begin(), ops.end());
    const Result r = fsput(tmp.path(), args);
    std::string shown;
    for (const auto &o : ops) shown += o + " ";
    EXPECT_EQ(r.code, kExitUsage) << shown << r.err;
    EXPECT_NE(r.err.find("usage: fsput"), std::string::npos) << shown << r.err;
    EXPECT_NE(access((state + "/nand.img").c_str(), F_OK), 0) << "nothing booted for: " << shown;
  }
}

}  // namespace
