// examples/devinfo in "/mod/appcfg.ini" of appsimage: the items the module
// reads are the modem stand-in's profile (and what +CGSN, +CIMI and +CCID
// answer on UART1), network changes made on the control socket reach its
// callback, and its card requests run against the stand-in's SIM.
#include <gtest/gtest.h>

#include <string>

#include "app_console.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::ImageProcess;
using testsupport::TempDir;

constexpr int kBootMs = 30000;
constexpr int kAnswerMs = 5000;

class DevInfoModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    state_ = tmp_.path() + "/state";
    const auto r = testsupport::install_app(FSPUT_PATH, tmp_.path(), state_, DEVINFO_MODULE_SIGNED_IMAGE, "devinfo.bin");
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::string console() const { return app_.text(); }
  std::string wait_line(const std::string &step) const { return app_.rest(step, kBootMs); }
  TempDir tmp_{"devinfo_test_"};
  std::string state_;
  testsupport::AppConsole app_{tmp_.path() + "/state", "MODULE devinfo.bin: devinfo: "};
};

// The text after "<prefix>" on the UART's answer line.
std::string at_answer(testsupport::HostPty &pty, const std::string &cmd, const std::string &prefix) {
  pty.clear();
  pty.send(cmd + "\r");
  if (!pty.read_until("OK\r\n", kAnswerMs)) return "";
  const std::string got = pty.got();
  const size_t p = got.find(prefix);
  if (p == std::string::npos) return "";
  const size_t from = p + prefix.size();
  return got.substr(from, got.find('\r', from) - from);
}

TEST_F(DevInfoModule, ReadsTheProfileHearsTheNetworkAndRunsCardRequests) {
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
  ASSERT_TRUE(app_.wait_line("callbacks set", kBootMs)) << console();
  const struct {
    const char *item, *want;
  } items[] = {{"item 0 ", "YM-L1.01.002.B03"}, {"item 1 ", "356938035643809"}, {"item 2 ", "001010123456789"},
               {"item 4 ", "Ymra"},             {"item 5 ", "YM-L1"},           {"item 9 ", "89882806660004909182"},
               {"item 12 ", "001"},             {"item 13 ", "01"},             {"item 14 ", "1"},
               {"item 16 ", "6699"},            {"item 17 ", "27440068"}};
  for (const auto &c : items) EXPECT_EQ(wait_line(c.item), c.want) << c.item;
  testsupport::HostPty pty(testsupport::json_string(img.command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok());
  EXPECT_EQ(at_answer(pty, "AT+CGSN", "\r\n"), "356938035643809");
  EXPECT_EQ(at_answer(pty, "AT+CIMI", "\r\n"), "001010123456789");
  EXPECT_EQ(at_answer(pty, "AT+CCID", "+CCID: "), "89882806660004909182");

  // Registration lost and back: item 29, then the operator and cell.
  EXPECT_NE(img.command("modem creg 0").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(wait_line("got 29 "), "0") << console();
  EXPECT_NE(img.command("modem creg 1").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(wait_line("got 12 "), "001") << console();
  EXPECT_EQ(wait_line("got 17 "), "27440068") << console();

  EXPECT_EQ(wait_line("pin wrong "), "status 1 retries 2 10") << console();
  EXPECT_EQ(wait_line("pin right "), "status 0 retries 3 10") << console();
  EXPECT_EQ(wait_line("apdu "), "10 900") << console();
  EXPECT_EQ(wait_line("plmn "), "entries 4 used 2 first 0 act 4") << console();
  EXPECT_EQ(wait_line("list "), "2") << console();
  EXPECT_EQ(wait_line("scan "), "648 2") << console();
  EXPECT_TRUE(app_.wait_line("done", kBootMs)) << console();
  // The APDU's data (a PIN in a VERIFY) never reaches the log; the header does.
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0) << console();
}

}  // namespace
