// The flash log's host tool against appsimage: with "/datatx/plume_config"
// holding "1" the service listens on its USB function (serial port
// 0x021C). tools/flog/flog_tool.py pushes a file into "/datatx/", reads it
// back byte-exact and deletes it; names leading out of "/datatx/" are
// refused; examples/flogapp's handle log fills
// "/datatx/applog/applog.log" and every line is echoed to the tool; a
// signed module loads through code 30 and stops through 31, an unsigned
// one (nobody allowed it) and "../x" are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app_console.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::AppConsole;
using testsupport::ImageProcess;

constexpr int kBootMs = 30000;

std::string run_tool(const std::string &port, const std::string &args) {
  const std::string cmd = std::string(FLOG_PYTHON) + " " + FLOG_TOOL_PATH + " --port " + port + " " + args;
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class Flog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    std::filesystem::create_directories(state_);
    testsupport::write_host(tmp_.path() + "/plume_config", "1");
    const auto r = testsupport::install_app(FSPUT_PATH, tmp_.path(), state_, FLOGAPP_MODULE_SIGNED_IMAGE, "flogapp.bin");
    ASSERT_EQ(r.code, 0) << r.err;
    const auto p = testsupport::run_fsput(FSPUT_PATH, tmp_.path(),
                                          {"--state", state_, "mkdir", "/datatx", "put", tmp_.path() + "/plume_config",
                                           "/datatx/plume_config", "put", HELLO_MODULE_SIGNED_IMAGE,
                                           "/datatx/hello.elf", "put", HELLO_MODULE_IMAGE, "/datatx/hello.bin"});
    ASSERT_EQ(p.code, 0) << p.err;
  }
  std::string local(const std::string &name) const { return tmp_.path() + "/" + name; }
  // "127.0.0.1:<port>" of the flash log's function, from the console.
  std::string flog_port() const {
    const std::string key = "hw: flog port tcp ";
    for (int i = 0; i < 200; i++) {
      const std::string log = app_.text();
      const size_t at = log.find(key);
      if (at != std::string::npos) return log.substr(at + key.size(), log.find('\n', at) - at - key.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  testsupport::TempDir tmp_{"flog_test_"};
  std::string state_ = tmp_.path() + "/state";
  AppConsole app_{state_, "MODULE flogapp.bin: flogapp: "};
};

TEST_F(Flog, FilesLogHandlesAndModulesOverTheLink) {
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  const std::string port = flog_port();
  ASSERT_FALSE(port.empty()) << app_.text();
  ASSERT_TRUE(app_.wait_line("opened", kBootMs)) << app_.text();

  // Every line the module logs, echoed while the tool listens.
  const std::string echo = run_tool(port, "echo 7");
  EXPECT_NE(echo.find("applog line 1 of flogapp"), std::string::npos) << echo;
  EXPECT_NE(echo.find("applog line 12 of flogapp"), std::string::npos) << echo;
  ASSERT_TRUE(app_.wait_line("done", kBootMs)) << app_.text();
  // The log file: ten lines flushed by the tenth, the last two by the
  // request for the file.
  EXPECT_NE(run_tool(port, "log applog " + local("applog.log")).find("\"ok\": true"), std::string::npos);
  const std::string log = read_file(local("applog.log"));
  std::string want;
  for (int n = 1; n <= 12; n++) want += "applog line " + std::to_string(n) + " of flogapp\x03";
  EXPECT_EQ(want, log);

  // A file in and out, byte-exact, then gone.
  std::string blob(1234, '\0');
  std::mt19937 rng(7);
  for (char &c : blob) c = (char)(rng() & 0xFF);
  testsupport::write_host(local("blob.bin"), blob);
  EXPECT_NE(run_tool(port, "push " + local("blob.bin") + " blob.bin").find("\"ok\": true"), std::string::npos);
  EXPECT_NE(run_tool(port, "get blob.bin " + local("back.bin")).find("\"bytes\": 1234"), std::string::npos);
  EXPECT_EQ(blob, read_file(local("back.bin")));
  EXPECT_NE(run_tool(port, "delete blob.bin").find("\"ok\": true"), std::string::npos);
  EXPECT_NE(run_tool(port, "get blob.bin " + local("gone.bin")).find("\"ok\": false"), std::string::npos);
  // Names that leave "/datatx/".
  for (const char *bad : {"push BLOB ../x", "get ../datatx/../nv/x OUT", "delete ../plume_config", "load ../x"}) {
    std::string args = bad;
    if (args.find("BLOB") != std::string::npos) args.replace(args.find("BLOB"), 4, local("blob.bin"));
    if (args.find("OUT") != std::string::npos) args.replace(args.find("OUT"), 3, local("out.bin"));
    EXPECT_NE(run_tool(port, args).find("\"ok\": false"), std::string::npos) << bad;
  }
  // Modules: the signed image runs and stops; the unsigned one is refused.
  EXPECT_NE(run_tool(port, "load hello.bin").find("\"ok\": false"), std::string::npos);
  EXPECT_NE(run_tool(port, "load hello.elf").find("\"ok\": true"), std::string::npos);
  EXPECT_NE(run_tool(port, "stop hello.elf").find("\"ok\": true"), std::string::npos);

  EXPECT_EQ(img.command("crash").find("\"crash\":true"), std::string::npos);
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
}

}  // namespace
