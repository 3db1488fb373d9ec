// Wi-Fi positioning end to end, with appsimage booted in a network
// namespace (the far end of rmnet_data0 a TUN device, Linux 10.64.0.1) and
// the Wi-Fi chip model on the UART behind platform UART port 2
// (--uart4 wifi; WIFI_UART_PORT = 2, as port 1 is this board's AT UART).
// tests/system/wifiapp asks for single shots of power level 2;
// tests/support/wifi_kit_server.py speaks the positioning kit's format.
// The first shot is answered by the server, which saw the five access
// points and the serving cell; the second, to a silent server, ends with
// the request timer after 20 s (engine status 16).
#include <gtest/gtest.h>

#include <chrono>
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

TEST(WifiPos, SingleShotFromTheKitServerAndASilentServerTimesOut) {
  const std::string key = "00112233445566778899aabbccddeeff";
  std::vector<std::pair<std::string, std::string>> files = {
      {"/location/location.conf",
       "WIFI_POSITIONING_ENABLED = 1\nLKV_MCS_POSITIONING_ENABLED = 0\nWIFI_UART_PORT = 2\nPARTNER_ID = 77\n"
       "AES_KEY_ID = 1\nAES_KEY = " + key + "\nSERVER_URL = 10.64.0.1\nPORT = 9000\nPRAVO_TEST_ENABLED = 0\n"},
      {"/location/dss.conf", "APN = internet\n"},
      {"/mod/wifiapp.bin", testsupport::read_host(WIFIAPP_MODULE_SIGNED_IMAGE)},
      {"/mod/appcfg.ini", std::string(testsupport::kHeldCallAppConfig) +
                              "\r\n[exe]\r\nname=wifiapp.bin\r\nrun=1\r\ndelay=0\r\n"}};
  NetImage net({"--rmnet0", "tun:tun0", "--uart4", "wifi"}, files);
  ASSERT_TRUE(net.ok()) << net.why();
  ASSERT_TRUE(net.wait_address(0, "10.64.0.2")) << net.nettest("interface 0");
  const std::string dir = net.dir() + "/kit";
  ASSERT_EQ(0, net.ns().run("mkdir -p " + dir));
  testsupport::write_host(dir + "/mode", "answer\n");
  const pid_t server = net.ns().spawn("/usr/bin/python3 " WIFI_KIT_SERVER_PY " 10.64.0.1 9000 " + dir + "/mode " +
                                          dir + "/requests.log",
                                      dir + "/server.log");
  for (int i = 0; i < 100 && !has(testsupport::read_host(dir + "/server.log"), "ready"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 5; i++)
    ASSERT_TRUE(has(net.img().command("wifi ap add 10:20:30:40:50:6" + std::to_string(i) + " -4" + std::to_string(i) +
                                      " 6 ap" + std::to_string(i)),
                    "\"ok\":true"));
  testsupport::AppConsole app(net.state(), "MODULE wifiapp.bin: wifiapp: ");
  auto logs = [&] {
    return app.text() + "\n" + testsupport::read_host(dir + "/requests.log") +
           testsupport::read_host(dir + "/server.log") + net.img().command("wifi show");
  };
  ASSERT_TRUE(app.wait_line("first", 60000)) << logs();
  ASSERT_TRUE(app.wait_line("single 0 48.85 2.35", 60000)) << logs();
  const std::string req = testsupport::read_host(dir + "/requests.log");
  for (int i = 0; i < 5; i++) EXPECT_TRUE(has(req, "10:20:30:40:50:6" + std::to_string(i))) << req;
  EXPECT_TRUE(has(req, "\"cells\": [{")) << req;
  EXPECT_TRUE(has(req, "\"partner\": 77")) << req;
  EXPECT_TRUE(has(app.text(), "wifiapp: status 15")) << logs();

  // Other access points (no cached answer), a silent server: the request
  // timer ends it with status 16 about 20 s after the request.
  ASSERT_TRUE(app.wait_line("next", 60000)) << logs();
  net.img().command("wifi ap clear");
  for (int i = 0; i < 3; i++) net.img().command("wifi ap add 10:20:30:40:51:6" + std::to_string(i) + " -60 11 b");
  testsupport::write_host(dir + "/mode", "silent\n");
  const size_t failed_before = app.count("wifiapp: status 16");
  ASSERT_TRUE(app.wait_line("status 14", 60000, 2)) << logs();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.wait_line("status 16", 60000, failed_before + 1)) << logs();
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, std::chrono::seconds(18)) << logs();
  EXPECT_TRUE(has(testsupport::read_host(dir + "/requests.log"), "\"mode\": \"silent\"")) << logs();
  EXPECT_TRUE(has(net.img().command("modem gnss show"), "\"ok\":true"));
  testsupport::NetNamespace::stop(server);
}

}  // namespace
