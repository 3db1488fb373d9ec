// Wi-Fi positioning end to end, with appsimage booted in a network
// namespace (the far end of rmnet_data0 a TUN device, Linux 10.64.0.1) and
// the Wi-Fi chip model on the UART behind platform UART port 2
// (--uart4 wifi; the board's default WIFI_UART_PORT, 2, as port 1 is its
// AT UART: the settings file leaves it out).
// tests/system/wifiapp asks for single shots of power level 2;
// tests/support/wifi_kit_server.py speaks the positioning kit's format.
// The first shot is answered by the server, which saw the five access
// points and the serving cell; the second, to a silent server, is answered
// "time-out" by the request timer after 20 s (engine status 16); a serving
// cell in a regulated area is answered "not supported" at once, asking no
// server. The engine's codes 9 and 8 reach a module as the platform API's
// 10 and 9 (PLIX_LOC_ERR_NO_ENGINE).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_console.h"
#include "held_data_call.h"
#include "net_image.h"
#include "own_netns.h"

namespace {

using testsupport::NetImage;

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

// The image with the chip model, the kit server (mode "answer") and five
// access points; the test module asks once go(1) raises its go-ahead pin
// (chip GPIO 28, "/dev/GPIO1"), and asks again once go(0) lowers it.
class WifiPosTest : public ::testing::Test {
 protected:
  // profile: the modem's profile lines, set by a restart after the boot.
  void boot(const std::string &settings = "", const std::string &profile = "") {
    const std::string key = "00112233445566778899aabbccddeeff";
    std::vector<std::pair<std::string, std::string>> files = {
        {"/location/location.conf",
         "WIFI_POSITIONING_ENABLED = 1\nLKV_MCS_POSITIONING_ENABLED = 0\nPARTNER_ID = 77\n"
         "AES_KEY_ID = 1\nAES_KEY = " + key + "\nSERVER_URL = 10.64.0.1\nPORT = 9000\nPRAVO_TEST_ENABLED = 0\n" +
             settings},
        {"/location/dss.conf", "APN = internet\n"},
        {"/mod/wifiapp.bin", testsupport::read_host(WIFIAPP_MODULE_SIGNED_IMAGE)},
        {"/mod/appcfg.ini", std::string(testsupport::kHeldCallAppConfig) +
                                "\r\n[exe]\r\nname=wifiapp.bin\r\nrun=1\r\ndelay=0\r\n"}};
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0", "--uart4", "wifi"}, files);
    ASSERT_TRUE(net_->ok()) << net_->why();
    if (!profile.empty()) {
      testsupport::write_host(net_->state() + "/modem_profile.ini", profile);
      ASSERT_TRUE(net_->restart()) << net_->why();
    }
    ASSERT_TRUE(net_->wait_address(0, "10.64.0.2")) << net_->nettest("interface 0");
    dir_ = net_->dir() + "/kit";
    ASSERT_EQ(0, net_->ns().run("mkdir -p " + dir_));
    mode("answer");
    server_ = net_->ns().spawn("/usr/bin/python3 " WIFI_KIT_SERVER_PY " 10.64.0.1 9000 " + dir_ + "/mode " + dir_ +
                                   "/requests.log",
                               dir_ + "/server.log");
    for (int i = 0; i < 100 && !has(testsupport::read_host(dir_ + "/server.log"), "ready"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 5; i++)
      ASSERT_TRUE(has(net_->img().command("wifi ap add 10:20:30:40:50:6" + std::to_string(i) + " -4" +
                                          std::to_string(i) + " 6 ap" + std::to_string(i)),
                      "\"ok\":true"));
    app_ = std::make_unique<testsupport::AppConsole>(net_->state(), "MODULE wifiapp.bin: wifiapp: ");
    ASSERT_TRUE(app_->wait_line("client", 60000)) << logs();
    EXPECT_FALSE(has(app_->text(), "wifiapp: first")) << "asked before the go-ahead: " << logs();
    go(1);
  }
  // The module's go-ahead pin.
  void go(int level) {
    const std::string r = net_->img().command("gpio 28 " + std::to_string(level));
    ASSERT_TRUE(has(r, "\"ok\":true")) << r;
  }
  void TearDown() override {
    if (server_ > 0) testsupport::NetNamespace::stop(server_);
  }
  void mode(const std::string &m) { testsupport::write_host(dir_ + "/mode", m + "\n"); }
  std::string requests() { return testsupport::read_host(dir_ + "/requests.log"); }
  std::string logs() {
    return app_->text() + "\n" + requests() + testsupport::read_host(dir_ + "/server.log") +
           net_->img().command("wifi show");
  }

  std::unique_ptr<NetImage> net_;
  std::unique_ptr<testsupport::AppConsole> app_;
  std::string dir_;
  pid_t server_ = -1;
};

TEST_F(WifiPosTest, SingleShotFromTheKitServerAndASilentServerTimesOut) {
  // With the motion client: no motion report says the device is still, so
  // every request scans.
  boot("WIFI_SENSOR_OPTIMIZATION = ENABLED\n");
  ASSERT_TRUE(app_->wait_line("first", 60000)) << logs();
  ASSERT_TRUE(app_->wait_line("single 0 48.85 2.35", 60000)) << logs();
  const std::string req = requests();
  for (int i = 0; i < 5; i++) EXPECT_TRUE(has(req, "10:20:30:40:50:6" + std::to_string(i))) << req;
  EXPECT_TRUE(has(req, "\"cells\": [{")) << req;
  EXPECT_TRUE(has(req, "\"partner\": 77")) << req;
  // The engine's status of the answered request comes just after the answer.
  EXPECT_TRUE(app_->wait_line("status 15", 10000)) << logs();

  // Other access points (no cached answer), a silent server: the request
  // timer answers "time-out" (status 16) about 20 s after the request.
  ASSERT_TRUE(app_->wait_line("next", 60000)) << logs();
  net_->img().command("wifi ap clear");
  for (int i = 0; i < 3; i++) net_->img().command("wifi ap add 10:20:30:40:51:6" + std::to_string(i) + " -60 11 b");
  mode("silent");
  go(0);
  const size_t failed_before = app_->count("wifiapp: status 16");
  ASSERT_TRUE(app_->wait_line("status 14", 60000, 2)) << logs();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_->wait_line("single 10 0.00 0.00", 60000)) << logs();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(18)) << logs();
  ASSERT_TRUE(app_->wait_line("status 16", 10000, failed_before + 1)) << logs();
  EXPECT_TRUE(has(requests(), "\"mode\": \"silent\"")) << logs();
  EXPECT_TRUE(has(net_->img().command("modem gnss show"), "\"ok\":true"));
}

// Regulated areas answer "not supported" at once and the server hears nothing: a serving
// MCC of 460 (in the built-in list), and the stand-in's 001 named by a
// scrambled embargo list ("~1~460").
TEST_F(WifiPosTest, RegulatedAreaAnswersNotSupportedAskingNoServer) {
  struct Case {
    const char *what, *settings, *profile;
  };
  for (const Case &c : {Case{"MCC 460, built-in list", "", "operator_numeric=46000\n"},
                        Case{"MCC 001, scrambled list", "EMBARGOED_MCC_LIST = 24F2674A128168D50F934CE732A8711D\n", ""}}) {
    SCOPED_TRACE(c.what);
    boot(c.settings, c.profile);
    ASSERT_TRUE(app_->wait_line("first", 60000)) << logs();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(app_->wait_line("single 9 0.00 0.00", 60000)) << logs();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << logs();
    EXPECT_TRUE(app_->wait_line("status 16", 10000)) << logs();
    EXPECT_EQ(requests(), "") << logs();
    TearDown();
    server_ = -1;
    app_.reset();
    net_.reset();
  }
}

}  // namespace
