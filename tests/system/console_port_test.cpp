// The IP stack's debug console in the running image: appsimage boots over
// a state folder whose "/datatx/mavo_config" fsput wrote, and the
// console's UART (the last one, its pty printed at boot) is read from the
// host. "1" opens the console and the start-up's closing line arrives with
// CR LF; "0" keeps the port silent while the AT port works as ever.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fsput_tool.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::HostPty;
using testsupport::ImageProcess;
using testsupport::TempDir;
using testsupport::write_host;

constexpr int kBootMs = 30000;
constexpr int kQuietMs = 1000;
constexpr const char *kConsoleUart = "5";
constexpr const char *kDone = "RUDAVUDIDAZORAD done\r\n";

struct Case {
  const char *config;
  bool prints;
};
void PrintTo(const Case &c, std::ostream *os) { *os << '"' << c.config << '"'; }

class SystemConsolePort : public ::testing::TestWithParam<Case> {};

TEST_P(SystemConsolePort, TheSettingsFileDecidesWhetherStartUpPrints) {
  const Case c = GetParam();
  TempDir tmp("console_port_test_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/state";
  const std::string host = tmp.path() + "/mavo_config";
  write_host(host, c.config);
  const auto put = testsupport::run_fsput(FSPUT_PATH, tmp.path(),
                                          {"--state", state, "mkdir", "/datatx", "put", host, "/datatx/mavo_config"});
  ASSERT_EQ(put.code, 0) << put.err;

  ImageProcess img({"--state", state});
  // The console's pty exists before the firmware starts, so nothing it
  // prints at start-up is missed by a reader that comes later.
  const std::string path = testsupport::json_string(img.command(std::string("uart ") + kConsoleUart + " info"), "host");
  ASSERT_FALSE(path.empty());
  HostPty console(path);
  ASSERT_TRUE(console.ok()) << path;
  EXPECT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  if (c.prints) {
    EXPECT_TRUE(console.read_until(kDone, kBootMs)) << console.got();
    console.drain(kQuietMs);
    EXPECT_EQ(console.got(), kDone);
  } else {
    console.drain(kQuietMs);
    EXPECT_EQ(console.got(), "");
  }
  // The AT port is untouched by the console either way.
  HostPty at(testsupport::json_string(img.command("uart 1 info"), "host"));
  ASSERT_TRUE(at.ok());
  EXPECT_NE(at.command("AT\r").find("OK"), std::string::npos) << at.got();
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
  EXPECT_EQ(img.console_log().find("ERR_FATAL"), std::string::npos) << img.console_log();
}

INSTANTIATE_TEST_SUITE_P(Config, SystemConsolePort,
                         ::testing::Values(Case{"1", true}, Case{"0", false}),
                         [](const auto &info) { return info.param.prints ? "On" : "Off"; });

}  // namespace
