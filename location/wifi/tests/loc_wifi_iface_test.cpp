// LocationWifiInterface over a recording driver: the chip is switched on
// for the MAC address and for scans, a known MAC answers without the
// driver, a second scan is ignored, driver failures reach the callback as
// status 3, and the scan timer answers 6 when the driver never does.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "loc_wifi_iface.h"
#include "time_harness.h"

namespace {

std::vector<std::string> g_calls;
std::vector<WifiScanResult> g_results;

const BrennaDriver kFake = {
    [](BrennaPowerCb, BrennaScanCb) -> uint32_t { return 0; },
    [](uint32_t req, uint32_t on) -> uint32_t {
      g_calls.push_back("power " + std::to_string(req) + " " + std::to_string(on));
      return 0;
    },
    [](uint32_t req, uint32_t ms) -> uint32_t {
      g_calls.push_back("scan " + std::to_string(req) + " " + std::to_string(ms));
      return 0;
    },
};

void record(const WifiScanResult &r) { g_results.push_back(r); }

TEST(LocWifiIface, PowerScansMacAndFailures) {
  EXPECT_EQ(ttest::run([] {
              loc_wifi_set_driver(&kFake);
              LocationWifiInterface *w = LocationWifiInterface::get();
              w->reset();
              w->registerCallback(record);
              const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};

              w->requestMacAddress(7);
              EXPECT_EQ(g_calls, std::vector<std::string>{"power 7 1"});
              w->onPowerEvent(7, 0, 1, mac);
              ASSERT_EQ(g_results.size(), 1u);
              EXPECT_EQ(g_results[0].kind, WIFI_KIND_MAC);
              EXPECT_EQ(g_results[0].count, 0xFF);
              EXPECT_EQ(g_results[0].mac[5], 6);
              w->requestMacAddress(8);  // known: answered at once, the driver untouched
              ASSERT_EQ(g_results.size(), 2u);
              EXPECT_EQ(g_results[1].requester, 8u);
              EXPECT_EQ(g_calls.size(), 1u);

              // On already: the scan goes straight out; a second is ignored.
              EXPECT_EQ(w->requestScan(9), 0u);
              EXPECT_EQ(w->requestScan(10), 0u);
              EXPECT_EQ(g_calls.back(), "scan 9 5000");
              EXPECT_EQ(g_calls.size(), 2u);
              uint8_t records[2 * WIFI_AP_RECORD_BYTES] = {};
              records[0] = 6;
              records[1] = (uint8_t)-45;
              records[WIFI_AP_RECORD_BYTES] = 11;
              w->onScanEvent(9, 0, 2, records);
              ASSERT_EQ(g_results.size(), 3u);
              EXPECT_EQ(g_results[2].status, WIFI_RESULT_OK);
              ASSERT_EQ(g_results[2].aps.size(), 2u);
              EXPECT_EQ(g_results[2].aps[0].rssi, -45);
              EXPECT_EQ(g_results[2].aps[1].channel, 11u);

              w->requestScan(11);
              w->onScanEvent(11, 1, 0, nullptr);
              EXPECT_EQ(g_results.back().status, WIFI_RESULT_FAILED);
              EXPECT_TRUE(g_results.back().aps.empty());

              // The chip went off with a failure: a driver error.
              w->onPowerEvent(12, 1, 0, nullptr);
              EXPECT_EQ(g_results.back().status, WIFI_RESULT_FAILED);
              EXPECT_EQ(g_results.back().kind, WIFI_KIND_DRIVER_ERROR);

              // Off: the scan powers the chip first; without any answer the
              // scan timer reports 6 after 5.001 s.
              g_calls.clear();
              w->requestScan(13);
              EXPECT_EQ(g_calls, std::vector<std::string>{"power 13 1"});
              w->onPowerEvent(13, 0, 1, nullptr);
              EXPECT_EQ(g_calls.back(), "scan 13 5000");
              const size_t before = g_results.size();
              ttest::sleep_ms(4900);
              EXPECT_EQ(g_results.size(), before);
              for (int i = 0; i < 100 && g_results.size() == before; i++) ttest::sleep_ms(20);
              ASSERT_EQ(g_results.size(), before + 1);
              EXPECT_EQ(g_results.back().status, WIFI_RESULT_TIMEOUT);
              EXPECT_EQ(g_results.back().requester, 13u);
              w->reset();
              loc_wifi_set_driver(nullptr);
            }),
            0);
}

}  // namespace
