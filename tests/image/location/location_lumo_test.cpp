// The engine's client of the modem's location service (LumoApiV02) in the
// booted image against the modem stand-in, with one recording adapter on
// a worker task: open and engine-up, a tracking session's positions,
// satellites and sentences, a single fix, distance tracking, batching read
// back oldest first, geofences with a refused add and a breach, the
// queries and injections, the modem's asks, bad indications dropped, and
// the service going away and coming back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host_wait.h"
#include "loc_elements.h"
#include "loc_lumo_api.h"
#include "loc_service_v02.h"
#include "services_fixture.h"

namespace {

using svctest::control;

bool shows(const std::string &what) { return control("modem gnss show").find(what) != std::string::npos; }

// Every bit an adapter can ask for.
constexpr uint32_t kAllBits = LOC_API_ADAPTER_BIT_POSITION | LOC_API_ADAPTER_BIT_SATELLITE | LOC_API_ADAPTER_BIT_NMEA |
                              LOC_API_ADAPTER_BIT_PRAVO | LOC_API_ADAPTER_BIT_OBSERVED |
                              LOC_API_ADAPTER_BIT_BATCH_FULL | LOC_API_ADAPTER_BIT_DISTANCE |
                              LOC_API_ADAPTER_BIT_GEOFENCE;

// What reached the adapter, on the worker task. It registers once it is
// whole: a registration from the base's constructor would let the worker's
// open call the engine-up of an adapter whose counters are not made yet
// (the up lost, or counted and then zeroed by their initialisers).
struct Recorder : LocEngineAdapter {
  Recorder(LumoApiBase *api, MsgTask *task) : LocEngineAdapter(kAllBits, nullptr, nullptr, task), lumo(api) {
    lumo->addAdapter(this);
  }
  ~Recorder() override { lumo->removeAdapter(this); }

  bool reportPosition(const Location &l, const LocationInfo &, uint32_t status) override {
    std::lock_guard<std::mutex> g(m);
    positions.push_back(l);
    statuses.push_back(status);
    return true;
  }
  bool reportSv(const GnssSvNotification &sv) override {
    std::lock_guard<std::mutex> g(m);
    svCount = sv.count;
    svReports++;
    return true;
  }
  bool reportNmea(const char *s, size_t n, uint8_t) override {
    std::lock_guard<std::mutex> g(m);
    nmea.emplace_back(s, n);
    return true;
  }
  bool reportBatchedLocations(const Location *l, size_t n) override {
    std::lock_guard<std::mutex> g(m);
    batches.emplace_back(l, l + n);
    return true;
  }
  bool reportGeofenceBreach(uint32_t id, const Location &l, uint8_t type, uint64_t) override {
    std::lock_guard<std::mutex> g(m);
    breaches.push_back({id, type, l.latitude});
    return true;
  }
  bool reportGeofenceAlert(uint8_t code) override {
    std::lock_guard<std::mutex> g(m);
    alerts.push_back(code);
    return true;
  }
  bool reportZppFix(const Location &l, uint32_t status) override {
    std::lock_guard<std::mutex> g(m);
    zpp.push_back({status, l.latitude});
    return true;
  }
  void handleEngineUpEvent() override { ups++; }
  void handleEngineDownEvent() override { downs++; }
  void reportFixSessionStarted(const uint32_t record[4], uint8_t single) override {
    std::lock_guard<std::mutex> g(m);
    started.push_back({record[1], single});
  }
  void reportFixSessionStopped() override { stopped++; }
  void reportBatchingStopped() override { batchingStopped++; }
  bool reportPravoServers(const char *s1, const char *, const char *) override {
    std::lock_guard<std::mutex> g(m);
    servers.push_back(s1);
    return true;
  }
  bool requestPravoData() override { return ++pravoAsks, true; }
  bool requestTime() override { return ++timeAsks, true; }
  bool requestBsObservedData(const LocBsObsDataRequest &) override { return ++observedAsks, true; }
  bool reportPravoInfo(uint32_t status, uint32_t arg, uint32_t mask, const void *) override {
    std::lock_guard<std::mutex> g(m);
    pravoInfo.push_back({status, arg, mask});
    return true;
  }

  template <typename T>
  size_t size(const std::vector<T> &v) {
    std::lock_guard<std::mutex> g(m);
    return v.size();
  }

  struct Breach {
    uint32_t id;
    uint8_t type;
    double lat;
  };
  struct Zpp {
    uint32_t status;
    double lat;
  };
  struct Started {
    uint32_t interval;
    uint8_t single;
  };
  struct Info {
    uint32_t status, arg, mask;
  };
  std::mutex m;
  std::vector<Location> positions;
  std::vector<uint32_t> statuses;
  uint32_t svCount = 0;
  int svReports = 0;
  std::vector<std::string> nmea;
  std::vector<std::vector<Location>> batches;
  std::vector<Breach> breaches;
  std::vector<uint8_t> alerts;
  std::vector<Zpp> zpp;
  std::vector<Started> started;
  std::vector<std::string> servers;
  std::vector<Info> pravoInfo;
  std::atomic<int> ups{0}, downs{0}, stopped{0}, batchingStopped{0};
  std::atomic<int> pravoAsks{0}, timeAsks{0}, observedAsks{0};
  LumoApiBase *lumo;
};

// The engine's pieces for one test: the worker, the client, one adapter
// (its registration opens the client on the worker).
struct Engine {
  Engine() : task("LumoTestWorker", true), api(&task, 0, nullptr), rec(&api, &task) {}
  ~Engine() { task.stop(); }
  bool up() {
    return svctest::host_wait([this] { return rec.ups.load() >= 1 && api.isOpen(); });
  }
  MsgTask task;
  LumoApiV02 api;
  Recorder rec;
};

using loctest::hex;
using loctest::Tlv;

std::string raw(uint16_t id, const Tlv &t) { return control("modem gnss raw " + std::to_string(id) + " " + hex(t.b)); }

TEST(LocationLumo, TrackingSingleFixAndDistanceSessionsReachTheAdapter) {
  svctest::in_image([] {
    control("modem gnss fix 45.4642 9.19 122 10 87.5 8");
    Engine e;
    ASSERT_TRUE(e.up());
    EXPECT_EQ(e.rec.ups.load(), 1);
    ASSERT_NE(loc_lumo_supported_messages(nullptr), nullptr) << "the supported list stored at the first open";
    // Registered without the session bits while no session runs.
    EXPECT_EQ(locClientEventMask(e.api.handle()), loc_lumo_service_mask(kAllBits) & kLocServiceNoSessionMask);
    EXPECT_EQ(e.api.open(kAllBits), 0u) << "no new bit: nothing sent";

    control("modem gnss pzrn1 1,2,3");
    const LocTrackingOptions track{16, 1000, 0, 0, 0, {}};
    ASSERT_EQ(e.api.startTracking(track, 2), 0u);
    EXPECT_TRUE(e.api.fixSessionActive());
    EXPECT_EQ(locClientEventMask(e.api.handle()), loc_lumo_service_mask(kAllBits));
    EXPECT_TRUE(shows("\"interval\":1000}")) << control("modem gnss show");
    ASSERT_TRUE(svctest::host_wait([&] {
      std::lock_guard<std::mutex> g(e.rec.m);
      return !e.rec.positions.empty() && e.rec.svReports > 0 &&
             std::any_of(e.rec.nmea.begin(), e.rec.nmea.end(), [](const std::string &s) { return s[1] == 'P'; });
    }));
    {
      std::lock_guard<std::mutex> g(e.rec.m);
      const Location &l = e.rec.positions[0];
      EXPECT_EQ(e.rec.statuses[0], 0u);
      EXPECT_LT(std::fabs(l.latitude - 45.4642), 1e-6);
      EXPECT_LT(std::fabs(l.longitude - 9.19), 1e-6);
      EXPECT_EQ(l.altitude, 122.0);
      EXPECT_NEAR(l.speed, 10.0, 1e-4);
      EXPECT_NE(l.timestamp, 0u);
      EXPECT_EQ(e.rec.svCount, 8u);
      EXPECT_TRUE(std::any_of(e.rec.nmea.begin(), e.rec.nmea.end(),
                              [](const std::string &s) { return s.rfind("$PZRN1,1,2,3*", 0) == 0; }));
      ASSERT_EQ(e.rec.started.size(), 1u);
      EXPECT_EQ(e.rec.started[0].interval, 1000u);
      EXPECT_EQ(e.rec.started[0].single, 0);
    }
    ASSERT_EQ(e.api.stopFix(), 0u);
    EXPECT_FALSE(e.api.fixSessionActive());
    EXPECT_EQ(locClientEventMask(e.api.handle()), loc_lumo_service_mask(kAllBits) & kLocServiceNoSessionMask);
    EXPECT_TRUE(shows("\"sessions\":[]"));
    ASSERT_TRUE(svctest::host_wait([&] { return e.rec.stopped.load() == 1; }));

    // A single fix: one report, then the modem ends the session itself.
    const size_t before = e.rec.size(e.rec.positions);
    const LocSingleShotRequest shot{28, 10000, 0, 3, {}};
    ASSERT_EQ(e.api.startSingleFix(shot), 0u);
    ASSERT_TRUE(svctest::host_wait([&] { return e.rec.size(e.rec.positions) > before; }));
    EXPECT_TRUE(svctest::host_wait([] { return shows("\"sessions\":[]"); }));
    EXPECT_EQ(e.api.stopFix(), 0u);

    // Distance tracking: the first fix, then one that moved far enough;
    // its accuracy is the ellipse's (5 m and 5 m).
    const size_t at = e.rec.size(e.rec.positions);
    const LocTrackingOptions far{16, 2000, 100, 0, 0, {}};
    ASSERT_EQ(e.api.startDistanceTracking(4, far), 0u);
    EXPECT_TRUE(e.api.distanceTrackingActive());
    control("modem gnss fix 45.4652 9.19 122 10 87.5 8");
    ASSERT_TRUE(svctest::host_wait([&] { return e.rec.size(e.rec.positions) >= at + 1; }));
    {
      std::lock_guard<std::mutex> g(e.rec.m);
      EXPECT_NEAR(e.rec.positions[at].accuracy, std::sqrt(50.0), 1e-4);
      EXPECT_EQ(e.rec.positions[at].flags & (LOCATION_HAS_LAT_LONG | LOCATION_HAS_ALTITUDE),
                LOCATION_HAS_LAT_LONG | LOCATION_HAS_ALTITUDE);
    }
    ASSERT_EQ(e.api.stopDistanceTracking(4), 0u);
    EXPECT_TRUE(shows("\"distance\":0"));
  });
}

TEST(LocationLumo, BatchingReadsTwelveFixesOldestFirstAndGeofencesBreach) {
  svctest::in_image([] {
    control("modem gnss fix 45.0 9.0 100 0 0 8");
    Engine e;
    ASSERT_TRUE(e.up());

    // Nothing granted yet: a read reports (null, 0).
    EXPECT_EQ(e.api.getBatchedLocations(12), 0u);
    EXPECT_EQ(e.api.releaseBatch(), 1u) << "no batch to release";
    e.api.setBatchSize(12);
    const LocBatchingOptions opts{16, 100, 0xFFFFFFFFu, {}};
    ASSERT_EQ(e.api.startBatching(7, opts, 0, 0, 0), 0u);
    EXPECT_EQ(e.api.grantedBatchSize(), 12u);
    EXPECT_TRUE(e.api.batchingActive());
    // Batch full: the worker reads the twelve, five a request.
    ASSERT_TRUE(svctest::host_wait([&] { return e.rec.size(e.rec.batches) >= 2; }));
    {
      std::lock_guard<std::mutex> g(e.rec.m);
      EXPECT_TRUE(e.rec.batches[0].empty());
      const std::vector<Location> &b = e.rec.batches[1];
      ASSERT_EQ(b.size(), 12u);
      for (size_t i = 0; i < b.size(); i++) {
        EXPECT_EQ(b[i].flags & LOCATION_HAS_LAT_LONG, LOCATION_HAS_LAT_LONG) << i;
        EXPECT_NEAR(b[i].latitude, 45.0, 1e-9);
        if (i > 0) {
          EXPECT_GT(b[i].timestamp, b[i - 1].timestamp) << "oldest first, " << i;
        }
      }
    }
    ASSERT_EQ(e.api.stopBatching(7), 0u);
    EXPECT_FALSE(e.api.batchingActive());
    ASSERT_EQ(e.api.releaseBatch(), 0u);
    EXPECT_EQ(e.api.grantedBatchSize(), 0u);
    EXPECT_TRUE(svctest::host_wait([&] { return e.rec.batchingStopped.load() == 1; }));

    // Three geofences, the second refused; entering the first breaches it.
    control("modem gnss fault geofence 2");
    const LocGeofenceCircle circles[] = {{32, 0, 45.5, 9.5, 1000}, {32, 0, 46.0, 9.0, 1000}, {32, 0, 45.0, 9.0, 500}};
    const LocGeofenceOption options[] = {{16, LOC_GEOFENCE_BREACH_ENTER | LOC_GEOFENCE_BREACH_EXIT, 0, 30000, 0},
                                         {16, LOC_GEOFENCE_BREACH_ENTER, 0, 500, 0},
                                         {16, LOC_GEOFENCE_BREACH_EXIT, 0, 0, 10}};
    uint32_t ids[3] = {};
    const uint32_t results[] = {0, 1, 0};
    for (int i = 0; i < 3; i++) EXPECT_EQ(e.api.addGeofence(&ids[i], 20 + i, options[i], circles[i], 3), results[i]);
    EXPECT_EQ(ids[1], 0u);
    control("modem gnss fix 45.5005 9.5 100 0 0 8");
    ASSERT_TRUE(svctest::host_wait([&] { return e.rec.size(e.rec.breaches) >= 2; }));
    {
      std::lock_guard<std::mutex> g(e.rec.m);
      for (const auto &b : e.rec.breaches) {
        if (b.id == ids[0]) {
          EXPECT_EQ(b.type, LOC_BREACH_ENTER);
          EXPECT_NEAR(b.lat, 45.5005, 1e-6);
        } else {
          EXPECT_EQ(b.id, ids[2]);
          EXPECT_EQ(b.type, LOC_BREACH_EXIT);
        }
      }
    }
    control("modem gnss alert 5");
    control("modem gnss alert 9");
    ASSERT_TRUE(svctest::host_wait([&] { return e.rec.size(e.rec.alerts) == 2; }));
    EXPECT_EQ(e.rec.alerts, (std::vector<uint8_t>{5, 0}));
    EXPECT_EQ(e.api.removeGeofence(ids[0], 30), 0u);
    EXPECT_EQ(e.api.removeGeofence(ids[0], 31), 1u) << "gone already";
    control("modem gnss fault off");
  });
}

TEST(LocationLumo, QueriesInjectionsAndTheModemsAsks) {
  svctest::in_image([] {
    control("modem gnss fix 45.4642 9.19 122 10 87.5 8");
    Engine e;
    ASSERT_TRUE(e.up());

    Location best{};
    ASSERT_EQ(e.api.getBestAvailablePosition(&best), 0u);
    EXPECT_EQ(best.size, 80u);
    EXPECT_EQ(best.flags & (LOCATION_HAS_LAT_LONG | LOCATION_HAS_ACCURACY),
              LOCATION_HAS_LAT_LONG | LOCATION_HAS_ACCURACY);
    EXPECT_LT(std::fabs(best.latitude - 45.4642), 1e-6);
    EXPECT_NE(best.timestamp, 0u);
    ASSERT_EQ(e.api.requestZppFix(0), 0u);
    control("modem gnss nofix");
    EXPECT_EQ(e.api.getBestAvailablePosition(&best), 1u);
    EXPECT_EQ(best.flags, 0u);
    ASSERT_EQ(e.api.requestZppFix(1), 0u);
    ASSERT_TRUE(svctest::host_wait([&] { return e.rec.size(e.rec.zpp) == 2; }));
    EXPECT_EQ(e.rec.zpp[0].status, 0u);
    EXPECT_NEAR(e.rec.zpp[0].lat, 45.4642, 1e-6);
    EXPECT_EQ(e.rec.zpp[1].status, 11u) << "no fix";
    EXPECT_TRUE(shows("\"zpp\":2"));

    // Injections, each recorded by the modem.
    EXPECT_EQ(e.api.injectTime(0, 0, 0), 0u);
    EXPECT_EQ(e.api.injectPosition(45.0, 9.0, 50.0f), 0u);
    EXPECT_EQ(e.api.injectPravoPcid(0), 2u);
    EXPECT_EQ(e.api.injectPravoPcid(0x1234), 0u);
    EXPECT_EQ(e.api.setMode(4), 2u);
    EXPECT_EQ(e.api.setMode(2), 0u);
    EXPECT_EQ(e.api.enableCodedMode(), 0u);
    EXPECT_TRUE(shows("\"injections\":{\"time\":1,\"position\":1,\"steps\":5,\"client_id\":1"))
        << control("modem gnss show");
    EXPECT_TRUE(shows("\"version_mode\":2"));
    // Pravo data of 2,049 bytes: three parts; null or empty data is refused.
    std::vector<uint8_t> data(2049);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7);
    EXPECT_EQ(e.api.injectPravoData(nullptr, 5), 2u);
    EXPECT_EQ(e.api.injectPravoData(data.data(), 0), 2u);
    ASSERT_EQ(e.api.injectPravoData(data.data(), (uint32_t)data.size()), 0u);
    EXPECT_TRUE(shows("\"parts\":3,\"injections\":1,\"injected\":2049")) << control("modem gnss show");
    LocDeleteAidingRecord all{};
    all.deleteAll = 1;
    EXPECT_EQ(e.api.deleteAidingData(all), 0u);
    EXPECT_TRUE(shows("\"deletions\":1"));

    // Queries answered from the modem's record.
    LocSystemInfo info{40, 0, {}, 0, 0, 0, {}};
    EXPECT_EQ(e.api.getBackoffTime(&info), 0u);
    EXPECT_EQ(e.api.queryEnergyConsumed(&info), 0u);
    EXPECT_EQ(info.flags, 0xFu);
    LocEngineInfo engine{};
    ASSERT_EQ(e.api.queryEngineInfo(&engine), 0u);
    EXPECT_GT(engine.week, 2000u);
    EXPECT_EQ(engine.uncertaintyValid, 1u);
    LocBsObservedData observed{};
    EXPECT_EQ(e.api.getBsObservedData(&observed), 0u);
    EXPECT_EQ(observed.count, 0u);
    EXPECT_EQ(e.api.requestFdclList(), 0u);
    EXPECT_EQ(e.api.requestWwanScanList(1, 2, 3), 0u);
    ASSERT_EQ(e.api.getPravoServers(), 0u);
    ASSERT_EQ(e.api.queryPravoInfo(1, 9), 0u);
    {
      std::lock_guard<std::mutex> g(e.rec.m);
      ASSERT_EQ(e.rec.servers.size(), 1u);
      EXPECT_EQ(e.rec.servers[0], "http://127.0.0.1/pravo.bin");
      ASSERT_EQ(e.rec.pravoInfo.size(), 1u);
      EXPECT_EQ(e.rec.pravoInfo[0].status, 0u);
      EXPECT_EQ(e.rec.pravoInfo[0].arg, 9u);
      EXPECT_EQ(e.rec.pravoInfo[0].mask, 1u);
    }

    // The modem asks for time, Pravo data (with its servers) and observed data.
    for (const char *what : {"time", "pravo", "observed"}) control(std::string("modem gnss request ") + what);
    ASSERT_TRUE(svctest::host_wait(
        [&] { return e.rec.timeAsks.load() == 1 && e.rec.pravoAsks.load() == 1 && e.rec.observedAsks.load() == 1; }));
    EXPECT_EQ(e.rec.size(e.rec.servers), 2u);
  });
}

TEST(LocationLumo, BadIndicationsAreDroppedAndTheServiceComesBack) {
  svctest::in_image([] {
    control("modem gnss fix 45.4642 9.19 122 10 87.5 8");
    Engine e;
    ASSERT_TRUE(e.up());

    // Refused before the engine: a truncated element and a 201-character
    // sentence. Refused by the engine: 80 satellites, a position status 5.
    const uint32_t client = locClientDroppedIndications(), engine = e.api.droppedReports();
    control("modem gnss raw " + std::to_string(LOC_POSITION_REPORT_IND_V02) + " 01040000");  // 4 bytes said, 1 held
    raw(LOC_NMEA_IND_V02, Tlv().el(0x01, std::vector<uint8_t>(201, 'A')));
    std::vector<uint8_t> sats{80, 0};
    for (int i = 0; i < 80; i++) {
      std::vector<uint8_t> entry(47, 0);
      entry[8] = 1;  // GPS
      entry[12] = (uint8_t)(i + 1);
      sats.insert(sats.end(), entry.begin(), entry.end());
    }
    raw(LOC_SATELLITE_IND_V02, Tlv().num<uint8_t>(0x01, 0).el(0x10, sats));
    raw(LOC_POSITION_REPORT_IND_V02, Tlv().num<uint32_t>(0x01, 5).num<uint8_t>(0x02, 1));
    // Still served: a status-8 report without a position arrives as 4.
    raw(LOC_POSITION_REPORT_IND_V02, Tlv().num<uint32_t>(0x01, 8).num<uint8_t>(0x02, 1));
    ASSERT_TRUE(svctest::host_wait([&] { return e.rec.size(e.rec.statuses) >= 1; }));
    EXPECT_EQ(e.rec.statuses[0], 4u);
    EXPECT_EQ(e.rec.positions[0].flags, 0u);
    EXPECT_EQ(locClientDroppedIndications() - client, 2u);
    EXPECT_EQ(e.api.droppedReports() - engine, 2u);
    EXPECT_EQ(e.rec.svReports, 0);

    // The service goes away: the adapter hears it at once; when it is back
    // the client reopens and the adapter gets one engine-up.
    control("modem gnss fault gone");
    ASSERT_TRUE(svctest::host_wait([&] { return e.rec.downs.load() == 1; }));
    control("modem gnss fault off");
    ASSERT_TRUE(svctest::host_wait([&] { return e.rec.ups.load() == 2 && e.api.isOpen(); }, 20000));
    EXPECT_EQ(e.api.openCount(), 2u) << "the reopen is what tells adapters of a restart";
    Location best{};
    EXPECT_EQ(e.api.getBestAvailablePosition(&best), 0u);
    const LocTrackingOptions track{16, 1000, 0, 0, 0, {}};
    ASSERT_EQ(e.api.startTracking(track, 0), 0u);
    EXPECT_TRUE(shows("\"interval\":1000}"));
    EXPECT_EQ(e.api.stopFix(), 0u);
    EXPECT_EQ(e.rec.ups.load(), 2);
  });
}

}  // namespace
