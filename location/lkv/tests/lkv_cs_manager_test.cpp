// The crowd-sourcing manager: the server's configuration opens a window, a
// good fix asks for a scan, the scan becomes a stored data set, the upload
// loads it and a successful upload deletes the store.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efs.h"
#include "efs_api_harness.h"
#include "lkv_cs_manager.h"
#include "loc_db.h"
#include "time_harness.h"
#include "time_genoff.h"
#include "zelt_boot.h"

namespace {

class RecordingApi : public LumoApiBase {
 public:
  RecordingApi() : LumoApiBase(nullptr, 0, nullptr) {}
  uint32_t requestWwanScanList(uint16_t a, uint8_t b, uint32_t c) override {
    scans.push_back({a, b, c});
    return 0;
  }
  void reportEngineStatus(uint32_t s) override { statuses.push_back(s); }
  std::vector<std::vector<uint32_t>> scans;
  std::vector<uint32_t> statuses;
};

// An adapter of the api that takes every single-shot request and records
// its technology (1 GNSS, 4 Wi-Fi).
class ShotTaker : public LocEngineAdapter {
 public:
  explicit ShotTaker(LumoApiBase *api) : LocEngineAdapter(0, nullptr, api, nullptr) {}
  uint32_t requestSingleShot(const LocSingleShotRequest *, uint32_t technology, void *) override {
    kinds.push_back(technology);
    return 1;
  }
  std::vector<uint32_t> kinds;
};

// The file system and the timer service (the schedule arms its timers).
void run(std::function<void()> body) {
  // Each run stands for a boot: what the last one left in the services goes
  // first, as at a cold start.
  hw_board_init();
  zelt_boot_reset_run();
  efsapi::run([&] {
    dsr_init();
    ttest::start_timer_service();
    time_init();
    time_init_conf();
    body();
  });
}

// The system clock starts at 0 in the test kernel; the schedule needs a time.
void fresh(const std::string &conf = "LKV_TEST_CS_PASSIVE_PERIODICITY_SEC = 3600\n") {
  time_set_from_location(1767000000000ull, LOC_TIME_SOURCE_INJECTION);
  efs_mkdir("/location", 0770);
  efs_mkdir("/location/readonly", 0770);
  efs_unlink(LKV_CS_CONFIG_PATH);
  efs_unlink(LKV_CS_DATA_PATH);
  efs_unlink("/location/location.conf");
  ASSERT_EQ(efsapi::put_file("/location/location.conf", conf), 0);
}

// A position answer's settings: passive crowd-sourcing (control 0x09), the
// given limits, 24-hour period, a primary scan type of 6 with 3 channels.
LocFdclData answer(uint8_t maxSets, uint8_t punc, uint8_t delta, uint16_t control = 0x09) {
  LocFdclData a{};
  a.settings[LKV_CS_SET_CONTROL] = (uint8_t)control;
  a.settings[LKV_CS_SET_CONTROL + 1] = (uint8_t)(control >> 8);
  uint8_t *c = a.settings + LKV_CS_SET_CONFIG_VALID;
  c[0] = 1;
  c[1] = maxSets;
  c[2] = punc;
  c[3] = delta;
  c[5] = 8 << 4;
  a.settings[LKV_CS_SET_SCAN_VALID] = 1;
  a.settings[LKV_CS_SET_SCAN_ITEM] = 6;
  a.settings[LKV_CS_SET_SCAN_ITEM + 1] = 3;
  return a;
}

Location fix(float accuracy) {
  Location l{};
  l.size = sizeof l;
  l.flags = LOCATION_HAS_LAT_LONG | LOCATION_HAS_ACCURACY;
  l.latitude = 48.85;
  l.longitude = 2.35;
  l.accuracy = accuracy;
  l.timestamp = 1234567;
  return l;
}

// The modem's scan answer: the cell half with two measurements (at offset
// 3) and the second half (at 9,711), sent in three chunks.
std::vector<uint8_t> scanAnswer() {
  std::vector<uint8_t> s(9888, 0);
  s[3] = 1;
  for (uint32_t i = 4; i < 3 + 22 + 2 * 151; i++) s[i] = (uint8_t)i;
  s[3 + 21] = 2;
  s[9711] = 1;
  s[9711 + 21] = 1;
  s[9711 + 30] = 0x5A;
  return s;
}
void sendScan(CSManager &m, const std::vector<uint8_t> &s) {
  m.scanChunk(s.data(), 4000, 1, 1, 1);
  m.scanChunk(s.data() + 4000, 4000, 1, 1, 1);
  m.scanChunk(s.data() + 8000, (uint32_t)s.size() - 8000, 0, 0, 1);
}

TEST(CSManager, WindowFixScanStoreUploadAndDelete) {
  run([] {
    fresh();
    RecordingApi api;
    CSManager m(&api);
    EXPECT_EQ(m.enabled(), 0);
    EXPECT_FALSE(m.windowOpen());
    m.serverConfiguration(answer(2, 11, 1));
    ASSERT_EQ(m.enabled(), 1);
    EXPECT_EQ(m.mode(), 2);
    ASSERT_TRUE(m.windowOpen());

    m.positionReport(fix(120), true);  // intermediate: ignored
    EXPECT_TRUE(api.scans.empty());
    m.positionReport(fix(120), false);  // within 150 m
    ASSERT_EQ(api.scans.size(), 1u);
    EXPECT_EQ(api.scans[0], (std::vector<uint32_t>{8, 1, 4}));
    EXPECT_FALSE(m.windowOpen());

    const std::vector<uint8_t> s = scanAnswer();
    std::vector<uint8_t> big(4001, 0);
    m.scanChunk(big.data(), 4001, 1, 1, 1);  // refused, fill count kept
    sendScan(m, s);
    EXPECT_EQ(api.statuses, (std::vector<uint32_t>{LKV_CS_STATUS_SCAN_REQUESTED, LKV_CS_STATUS_STORED}));
    EXPECT_GT(LocFSIface::size(LKV_CS_DATA_PATH), 0);

    ASSERT_EQ(m.loadForUpload(), 1u);
    const std::vector<uint8_t> &ds = m.uploadList()[0];
    ASSERT_EQ(ds.size(), (size_t)LKV_DATA_SET_BYTES);
    EXPECT_EQ(std::memcmp(ds.data(), s.data() + 3, 22 + 2 * 151), 0);
    EXPECT_EQ(ds[4854 + 30], 0x5A);
    double lat;
    std::memcpy(&lat, ds.data() + 5048, 8);
    EXPECT_DOUBLE_EQ(lat, 48.85);

    m.uploadResult(false);  // kept for the next request
    EXPECT_GT(LocFSIface::size(LKV_CS_DATA_PATH), 0);
    m.uploadResult(true);
    EXPECT_LT(LocFSIface::size(LKV_CS_DATA_PATH), 0);
    EXPECT_TRUE(m.uploadList().empty());
    EXPECT_EQ(m.loadForUpload(), 0u);
  });
}

TEST(CSManager, AccuracyLimitDecidesTheScan) {
  run([] {
    const struct {
      uint8_t punc;
      float accuracy;
      bool scanned;
    } cases[] = {{11, 120, true}, {10, 120, false}, {0, 5000, true}, {1, 10, true}, {15, 401, false}};
    for (const auto &c : cases) {
      fresh();
      RecordingApi api;
      CSManager m(&api);
      m.serverConfiguration(answer(2, c.punc, 1));
      m.positionReport(fix(c.accuracy), false);
      EXPECT_EQ(!api.scans.empty(), c.scanned) << (int)c.punc << " " << c.accuracy;
      EXPECT_FALSE(m.windowOpen());  // a failed fix closes the passive window too
    }
    EXPECT_EQ(CSManager::periodHours(8), 24u);
    EXPECT_EQ(CSManager::periodHours(15), 672u);
  });
}

TEST(CSManager, ThresholdFullStoreAndUploadLimit) {
  run([] {
    const std::vector<uint8_t> s = scanAnswer();
    {  // threshold 0: every completed scan ends with 25, nothing stored
      fresh();
      RecordingApi api;
      CSManager m(&api);
      m.serverConfiguration(answer(2, 0, 0));
      sendScan(m, s);
      EXPECT_EQ(api.statuses.back(), LKV_CS_STATUS_NOT_STORED);
      EXPECT_LT(LocFSIface::size(LKV_CS_DATA_PATH), 0);
    }
    {  // limit 0: one stored set fills the store and stops the schedule
      fresh();
      RecordingApi api;
      CSManager m(&api);
      m.serverConfiguration(answer(0, 0, 1));
      sendScan(m, s);
      EXPECT_EQ(api.statuses.back(), LKV_CS_STATUS_STORED);
      EXPECT_TRUE(m.storeFull());
      EXPECT_EQ(m.startCrowdSourcing(), -1);
      sendScan(m, s);
      EXPECT_EQ(api.statuses.back(), LKV_CS_STATUS_NOT_STORED);
      EXPECT_FALSE(m.windowOpen());
    }
    {  // 9 is limited to 5; a sixth stored set is not loaded
      fresh();
      RecordingApi api;
      CSManager m(&api);
      m.serverConfiguration(answer(9, 0, 1));
      EXPECT_EQ(m.maxDataSets(), 9);
      for (int i = 0; i < 5; i++) sendScan(m, s);
      EXPECT_TRUE(m.storeFull());
      const uint32_t size = (uint32_t)LocFSIface::size(LKV_CS_DATA_PATH);
      std::vector<uint8_t> file(size);
      ASSERT_EQ(LocFSIface::read(file.data(), size, size, LKV_CS_DATA_PATH), size);
      ASSERT_EQ(LocFSIface::write(file.data(), size / 5, LKV_CS_DATA_PATH, true), size / 5);
      EXPECT_EQ(m.loadForUpload(), 5u);
    }
  });
}

TEST(CSManager, StateSurvivesAndACutStoreLoadsWhatIsWhole) {
  run([] {
    fresh();
    const std::vector<uint8_t> s = scanAnswer();
    uint32_t whole = 0;
    {
      RecordingApi api;
      CSManager m(&api);
      m.serverConfiguration(answer(3, 0, 1, 0x09 | 0x40));
      sendScan(m, s);
      whole = (uint32_t)LocFSIface::size(LKV_CS_DATA_PATH);
      sendScan(m, s);
    }
    std::string v;
    ASSERT_EQ(LocDBIface::get(LKV_CS_CONFIG_PATH, "cs_config_opened", &v), 0);
    EXPECT_EQ(v, "false");
    // Cut the second set short: the loader keeps the first.
    std::vector<uint8_t> file(2 * whole);
    ASSERT_EQ(LocFSIface::read(file.data(), 2 * whole, 2 * whole, LKV_CS_DATA_PATH), 2 * whole);
    efs_unlink(LKV_CS_DATA_PATH);
    ASSERT_EQ(LocFSIface::write(file.data(), 2 * whole - 10, LKV_CS_DATA_PATH, false), 2 * whole - 10);
    RecordingApi api;
    CSManager m(&api);
    EXPECT_EQ(m.enabled(), 1);
    EXPECT_EQ(m.mode(), 2);
    EXPECT_EQ(m.maxDataSets(), 3);
    EXPECT_EQ(m.storedCount(), 2u);
    EXPECT_EQ(m.loadForUpload(), 1u);
  });
}

// Engine status 12 with the window open asks for a fix: a GNSS shot when
// GNSS is preferred, a Wi-Fi shot when Wi-Fi is (control bit 0x40). A Wi-Fi
// answer counts only while awaited; a failed one falls back to GNSS, a good
// one closes the window and asks for the scan.
TEST(CSManager, EngineEventsAskFixesAndWifiAnswersEndThem) {
  run([] {
    struct Case {
      const char *what;
      uint16_t control;
      bool wifiFails;
      std::vector<uint32_t> kinds;
      size_t scans;
    };
    for (const Case &c : {Case{"GNSS preferred", 0x09, false, {1}, 0},
                          Case{"Wi-Fi preferred, good answer", 0x49, false, {4}, 1},
                          Case{"Wi-Fi preferred, failed answer", 0x49, true, {4, 1}, 0}}) {
      SCOPED_TRACE(c.what);
      fresh();
      RecordingApi api;
      ShotTaker taker(&api);
      CSManager m(&api);
      m.reportWifiFix(fix(50));  // nothing awaited: ignored
      m.serverConfiguration(answer(2, 11, 1, c.control));
      ASSERT_TRUE(m.windowOpen());
      EXPECT_TRUE(taker.kinds.empty());
      m.engineEvent(11);  // not an event of the manager
      m.engineEvent(12);
      Location failed{};
      failed.size = sizeof failed;
      m.reportWifiFix(c.wifiFails ? failed : fix(50));
      EXPECT_EQ(taker.kinds, c.kinds);
      EXPECT_EQ(api.scans.size(), c.scans);
      EXPECT_EQ(m.windowOpen(), c.scans == 0);
    }
  });
}

}  // namespace
