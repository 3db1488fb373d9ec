// The location engine frame and its adapters on the real worker task, with
// a recording stand-in for the modem's location-service client: clients and
// their adapters, tracking combination, batching, single shots and their
// supervision, report fan-out with built NMEA, geofences, the control entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efs_api_harness.h"
#include "time_genoff.h"
#include "time_harness.h"
#include "fake_lumo_api.h"
#include "flp_adapter.h"
#include "geofence_adapter.h"
#include "hw/page_store.h"
#include "loc_db.h"
#include "loc_engine_context.h"
#include "location_api.h"
#include "location_frame.h"
#include "zelt_boot.h"

namespace {

using Calls = std::vector<std::string>;

struct Response {
  LocationAPI *client;
  uint32_t error;
  uint32_t id;
  bool operator==(const Response &o) const { return client == o.client && error == o.error && id == o.id; }
};

struct Recorded {
  std::vector<Response> responses;
  std::vector<std::vector<uint8_t>> collective;
  std::vector<LocationAPI *> tracking;
  std::vector<std::pair<Location, uint32_t>> shots;
  std::vector<std::pair<LocationAPI *, uint8_t>> statuses;
  std::vector<std::pair<std::string, uint8_t>> nmea;
  std::vector<std::pair<LocationAPI *, uint32_t>> breaches;
  std::vector<uint32_t> control;
} rec;

void on_caps(LocationAPI *, uint32_t) {}
void on_response(LocationAPI *c, uint32_t e, uint32_t id) { rec.responses.push_back({c, e, id}); }
void on_collective(LocationAPI *, size_t n, const uint8_t *errors, const uint32_t *) {
  rec.collective.emplace_back(errors, errors + n);
}
void on_tracking(LocationAPI *c, Location) { rec.tracking.push_back(c); }
void on_batching(LocationAPI *, size_t, const Location *) {}
void on_breach(LocationAPI *c, GeofenceBreachNotification b) { rec.breaches.push_back({c, b.ids[0]}); }
void on_shot(LocationAPI *, Location l, uint32_t e) { rec.shots.push_back({l, e}); }
void on_sysinfo(LocationAPI *c, LocationSystemInfo i) { rec.statuses.push_back({c, i.engineStatus}); }
void on_nmea(LocationAPI *, LocationNmeaRecord n) { rec.nmea.push_back({std::string(n.text, n.length), n.source}); }
void on_control(uint32_t e) { rec.control.push_back(e); }

LocationClientCallbacks mandatory() {
  LocationClientCallbacks cb{};
  cb.size = LOCATION_CLIENT_CALLBACKS_SIZE;
  cb.capabilitiesCb = on_caps;
  cb.responseCb = on_response;
  cb.collectiveResponseCb = on_collective;
  return cb;
}

LocationClientCallbacks full() {
  LocationClientCallbacks cb = mandatory();
  cb.trackingCb = on_tracking;
  cb.batchingCb = on_batching;
  cb.geofenceBreachCb = on_breach;
  cb.singleShotCb = on_shot;
  cb.systemInfoCb = on_sysinfo;
  cb.nmeaCb = on_nmea;
  return cb;
}

MsgTask *worker() { return LocEngineContext::existing()->msgTask(); }
void settle() { loc_task_barrier(worker()); }
FlpLocationAdapter *flp() { return location_api_control()->flp; }
GeofenceAdapter *geofence() { return location_api_control()->geofence; }

// Runs `fn` on the worker task (adapter work and reports run there).
template <typename Fn>
void on_worker(Fn fn) {
  struct M : LocEngineMsg {
    explicit M(Fn f) : f(f) {}
    void proc() const override { f(); }
    Fn f;
  };
  worker()->post(new M(fn));
  settle();
}

// The body with a fresh engine over the stand-in, the file system up and
// the given settings file.
void run(const std::string &conf, std::function<void()> body) {
  // Each run stands for the first boot of a device of its own: the boot
  // resets run and the flash starts erased.
  zelt_boot_reset_run();
  if (hw_page_store_is_open()) hw_page_store_close(0);
  efsapi::run([&] {
    // Timers run on the timer service, as the start-up table starts it.
    dsr_init();
    timer_svc::set_startup_handshake(false);
    timer_init();
    timer_slave1();
    timer_task();
    time_init_conf();
    rec = Recorded{};
    if (!conf.empty()) {
      efs_mkdir("/location", 0755);
      ASSERT_EQ(efsapi::put_file(LOC_CONF_PATH, conf), 0);
    }
    LocEngineContext::setApiFactory(FakeLumoApi::factory);
    body();
  });
}

FakeLumoApi &fake() { return *FakeLumoApi::instance; }

LocTrackingOptions tracking(uint32_t interval, uint32_t distance = 0) {
  LocTrackingOptions o{};
  o.size = sizeof(o);
  o.minInterval = interval;
  o.minDistance = distance;
  return o;
}

Location fix(double lat, double lon, float accuracy) {
  Location l{};
  l.size = sizeof(l);
  l.flags = LOCATION_HAS_LAT_LONG | LOCATION_HAS_ACCURACY;
  l.timestamp = 1700000000000ull;
  l.latitude = lat;
  l.longitude = lon;
  l.accuracy = accuracy;
  return l;
}

LocationInfo info() {
  LocationInfo i{};
  i.size = sizeof(i);
  return i;
}

// Drops the open and batch-size requests every new adapter makes.
void drain() {
  settle();
  fake().take();
}

TEST(LocationFrame, ClientsGetTheAdaptersTheirCallbacksNeed) {
  run("", [] {
    LocationClientCallbacks bad = mandatory();
    bad.collectiveResponseCb = nullptr;
    EXPECT_EQ(location_api_create(bad), nullptr);

    // Only the three mandatory callbacks: a client, no adapter.
    LocationAPI *plain = location_api_create(mandatory());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(flp(), nullptr);
    EXPECT_EQ(geofence(), nullptr);

    // A single-shot callback alone makes the fused-location adapter on the
    // "LocHalWorker" task; a breach callback the geofence adapter.
    LocationClientCallbacks shot = mandatory();
    shot.singleShotCb = on_shot;
    LocationAPI *a = location_api_create(shot);
    ASSERT_NE(flp(), nullptr);
    EXPECT_EQ(geofence(), nullptr);
    EXPECT_STREQ(LocEngineContext::existing()->taskName(), "LocHalWorker");
    LocationClientCallbacks fence = mandatory();
    fence.geofenceBreachCb = on_breach;
    LocationAPI *b = location_api_create(fence);
    ASSERT_NE(geofence(), nullptr);
    settle();
    EXPECT_EQ(flp()->clientCount(), 1u);
    EXPECT_EQ(geofence()->clientCount(), 1u);

    // The last client takes both adapters with it; a second destroy of it
    // changes nothing; a new client makes them again on the same context.
    location_api_destroy(a);
    location_api_destroy(b);
    EXPECT_NE(flp(), nullptr);
    location_api_destroy(plain);
    EXPECT_EQ(flp(), nullptr);
    EXPECT_EQ(geofence(), nullptr);
    location_api_destroy(plain);
    EXPECT_EQ(location_api_control()->clients.size(), 0u);
    LocationAPI *again = location_api_create(shot);
    EXPECT_NE(flp(), nullptr);
    location_api_destroy(again);
    delete a;
    delete b;
    delete plain;
    delete again;
  });
}

TEST(LocationFrame, DisabledEngineRereadsItsSettings) {
  run("LOCATION_ENABLED = 0\nMAX_EFS_LOG_COUNT = 3\n", [] {
    EXPECT_EQ(location_api_create(full()), nullptr);
    EXPECT_EQ(location_api_control(), nullptr);
    EXPECT_EQ(location_control_flag(0), 0);
    ASSERT_EQ(efsapi::put_file(LOC_CONF_PATH, "LOCATION_ENABLED = 1\nMAX_EFS_LOG_COUNT = 3\n"), 0);
    LocationAPI *api = location_api_create(full());
    ASSERT_NE(api, nullptr);
    // No control object yet: flags read 1.
    EXPECT_EQ(location_control_flag(0), 1);
    location_api_destroy(api);
    delete api;
    // The ring log keeps three lines.
    std::string line;
    EXPECT_EQ(LocDBIface::get("/location/efs_log_file.txt", "2", &line), 0);
    EXPECT_NE(LocDBIface::get("/location/efs_log_file.txt", "3", &line), 0);
  });
}

TEST(LocationFrame, LkvNeedsBothIdentities) {
  run("LKV_MCS_POSITIONING_ENABLED = 1\nOEM_ID = maker\n", [] {
    location_read_general_config();
    EXPECT_EQ(location_general_config().LKV_MCS_POSITIONING_ENABLED, 0u);
    ASSERT_EQ(efsapi::put_file(LOC_CONF_PATH, "LKV_MCS_POSITIONING_ENABLED = 1\nOEM_ID = maker\nMODEL_ID = m1\n"), 0);
    location_read_general_config();
    EXPECT_EQ(location_general_config().LKV_MCS_POSITIONING_ENABLED, 1u);
  });
}

TEST(FlpAdapter, TrackingSessionsShareOneModemSession) {
  run("", [] {
    LocationAPI *a = location_api_create(full());
    drain();
    const uint32_t fast = a->beginTracking(tracking(1000));
    const uint32_t slow = a->beginTracking(tracking(5000));
    settle();
    EXPECT_EQ(fake().take(), Calls({"startTracking 1000 0 3"}));
    // Stopping the fast one sends the slow one's interval; the last stop ends the session.
    a->endTracking(fast);
    settle();
    EXPECT_EQ(fake().take(), Calls({"startTracking 5000 0 3"}));
    a->endTracking(slow);
    a->endTracking(slow);
    settle();
    EXPECT_EQ(fake().take(), Calls({"stopFix"}));
    EXPECT_EQ(rec.responses.back(), (Response{a, LOCATION_ERROR_ID_UNKNOWN, slow}));

    // A distance-based start the modem refuses is answered with its result
    // and stays listed: its stop reaches the modem.
    fake().distanceResult = 7;
    const uint32_t far = a->beginTracking(tracking(1000, 50));
    settle();
    EXPECT_EQ(rec.responses.back(), (Response{a, 7, far}));
    EXPECT_EQ(flp()->distanceCount(), 1u);
    a->endTracking(far);
    settle();
    EXPECT_EQ(fake().take(), Calls({"startDistanceTracking " + std::to_string(far) + " 50",
                                    "stopDistanceTracking " + std::to_string(far)}));

    // Bad requests: size 0, a client without the tracking callback.
    LocTrackingOptions none{};
    const uint32_t zero = a->beginTracking(none);
    LocationClientCallbacks noTrack = full();
    noTrack.trackingCb = nullptr;
    LocationAPI *b = location_api_create(noTrack);
    const uint32_t missing = b->beginTracking(tracking(1000));
    const uint32_t motion = a->startMotionTracking(tracking(1000));
    settle();
    EXPECT_EQ(fake().take(), Calls());
    const size_t n = rec.responses.size();
    EXPECT_EQ(rec.responses[n - 3], (Response{a, LOCATION_ERROR_INVALID_PARAMETER, zero}));
    EXPECT_EQ(rec.responses[n - 2], (Response{b, LOCATION_ERROR_CALLBACK_MISSING, missing}));
    EXPECT_EQ(rec.responses[n - 1], (Response{a, LOCATION_ERROR_NOT_SUPPORTED, motion}));
    location_api_destroy(b);
    location_api_destroy(a);
    delete a;
    delete b;
  });
}

TEST(FlpAdapter, ClientLeavingAndEngineRestart) {
  run("", [] {
    LocationAPI *a = location_api_create(full());
    LocationAPI *b = location_api_create(full());
    drain();
    a->beginTracking(tracking(1000));
    b->beginTracking(tracking(5000));
    const uint32_t batch = b->startBatching(LocBatchingOptions{16, 1000, 0, {}});
    settle();
    fake().take();
    // The engine-up of the client's first open restarts nothing; one of a
    // reopen (the modem's service came back) restarts every session.
    fake().setOpens(1);
    on_worker([] { flp()->engineUp(); });
    EXPECT_EQ(fake().take(), Calls());
    fake().setOpens(2);
    on_worker([] { flp()->engineUp(); });
    EXPECT_EQ(fake().take(), Calls({"resetState", "startTracking 1000 0 3",
                                    "startBatching " + std::to_string(batch) + " 1000"}));
    // A client leaving stops its sessions; the other's interval is sent.
    location_api_destroy(a);
    settle();
    EXPECT_EQ(fake().take(), Calls({"startTracking 5000 0 3"}));
    // The last one: its sessions stop, then the clean-up.
    location_api_destroy(b);
    EXPECT_EQ(fake().take(), Calls({"stopFix", "stopBatching " + std::to_string(batch), "releaseBatch"}));
    delete a;
    delete b;
  });
}

// An adapter that never heard the first open's engine-up (made after it,
// or still being built when it went out) still restarts its sessions at
// the first reopen.
TEST(FlpAdapter, RestartReachesAnAdapterThatMissedTheFirstEngineUp) {
  run("", [] {
    LocationAPI *a = location_api_create(full());
    drain();
    a->beginTracking(tracking(5000));
    settle();
    fake().take();
    fake().setOpens(2);
    on_worker([] { flp()->engineUp(); });
    EXPECT_EQ(fake().take(), Calls({"resetState", "startTracking 5000 0 3"}));
    location_api_destroy(a);
    fake().take();
    delete a;
  });
}

TEST(FlpAdapter, BatchingUnknownIdsReachNothing) {
  run("", [] {
    LocationAPI *a = location_api_create(full());
    drain();
    a->stopBatching(77);
    a->updateBatchingOptions(78, LocBatchingOptions{16, 1000, 0, {}});
    a->getBatchedLocations(79, 5);
    settle();
    EXPECT_EQ(fake().take(), Calls());
    EXPECT_EQ(rec.responses, (std::vector<Response>{{a, 5, 77}, {a, 5, 78}, {a, 5, 79}}));
    location_api_destroy(a);
    delete a;
  });
}

TEST(FlpAdapter, AccuracyChecks) {
  LocGeneralConf conf = loc_general_conf_defaults();
  conf.WWAN_ACCURACY_THRESHOLD = 200;
  conf.LOW_ACCURACY_THRESHOLD = 1000;
  conf.MED_ACCURACY_THRESHOLD = 500;
  conf.HIGH_ACCURACY_THRESHOLD = 100;
  struct Case {
    float accuracy;
    uint8_t level, power;
    bool pass;
  } cases[] = {
      {49.9f, 0, 0, true},  {50.0f, 0, 0, false},   {0.0f, 0, 0, false},    {-1.0f, 3, 0, false},
      {199.f, 0, 1, true},  {200.f, 0, 1, false},   {99.9f, 0, 2, true},    {100.f, 0, 2, false},
      {10.f, 0, 3, false},  {999.f, 1, 0, true},    {499.f, 2, 2, true},    {500.f, 2, 2, false},
      {99.f, 3, 1, true},   {100.f, 3, 1, false},   {1.f, 4, 0, false},     {__builtin_nanf(""), 1, 0, false},
  };
  EXPECT_EQ(ktest::run_in_kernel([&] {
              FlpLocationAdapter a(conf, nullptr, nullptr, nullptr);
              for (const auto &c : cases) {
                EXPECT_EQ(a.accuracyCheck(fix(1, 1, c.accuracy), c.level, c.power), c.pass)
                    << c.accuracy << " level " << int(c.level) << " power " << int(c.power);
              }
              // WWAN threshold 0: any positive accuracy passes power 1.
              LocGeneralConf open = conf;
              open.WWAN_ACCURACY_THRESHOLD = 0;
              FlpLocationAdapter b(open, nullptr, nullptr, nullptr);
              EXPECT_TRUE(b.accuracyCheck(fix(1, 1, 5000.f), 0, 1));
            }),
            0);
}

TEST(FlpAdapter, TechnologyChoice) {
  struct Case {
    uint8_t power, accuracy;
    uint32_t lkv, wifi;
    uint8_t tech;
  } cases[] = {
      {0, 3, 1, 1, FLP_TECH_GNSS},        {1, 2, 1, 0, FLP_TECH_TERRESTRIAL}, {1, 1, 1, 0, FLP_TECH_BEST_AVAILABLE},
      {1, 2, 0, 1, FLP_TECH_BEST_AVAILABLE}, {2, 3, 1, 1, FLP_TECH_WIFI},  {2, 2, 1, 1, FLP_TECH_TERRESTRIAL},
      {2, 3, 1, 0, FLP_TECH_TERRESTRIAL}, {2, 0, 0, 1, FLP_TECH_WIFI},        {2, 0, 0, 0, FLP_TECH_BEST_AVAILABLE},
      {3, 0, 1, 1, FLP_TECH_NONE},
  };
  EXPECT_EQ(ktest::run_in_kernel([&] {
              for (const auto &c : cases) {
                LocGeneralConf conf = loc_general_conf_defaults();
                conf.LKV_MCS_POSITIONING_ENABLED = c.lkv;
                conf.WIFI_POSITIONING_ENABLED = c.wifi;
                FlpLocationAdapter a(conf, nullptr, nullptr, nullptr);
                LocSingleShotRequest r{};
                r.power = c.power;
                r.accuracy = c.accuracy;
                EXPECT_EQ(a.chooseTechnology(r), c.tech) << int(c.power) << "/" << int(c.accuracy);
              }
            }),
            0);
}

TEST(FlpAdapter, SingleShots) {
  run("SINGLESHOT_TIMEOUT = 10000\nLKV_MCS_POSITIONING_ENABLED = 1\nOEM_ID = o\nMODEL_ID = m\n", [] {
    LocationAPI *a = location_api_create(full());
    drain();
    // A GNSS shot reaches the modem with 500 ms more; the fix answers it
    // and the client's tracking callback stays silent (no session).
    LocSingleShotRequest r{};
    r.size = sizeof(r);
    const uint32_t id = a->requestSingleFix(r);
    settle();
    EXPECT_EQ(fake().take(), Calls({"startSingleFix 10500 3"}));
    EXPECT_EQ(rec.responses.back(), (Response{a, 0, id}));
    EXPECT_TRUE(flp()->supervisionRunning());
    on_worker([] { flp()->reportPosition(fix(45.46, 9.19, 10.f), info(), 0); });
    ASSERT_EQ(rec.shots.size(), 1u);
    EXPECT_EQ(rec.shots[0].second, 0u);
    EXPECT_DOUBLE_EQ(rec.shots[0].first.latitude, 45.46);
    EXPECT_TRUE(rec.tracking.empty());
    EXPECT_EQ(flp()->singleShotCount(), 0u);
    EXPECT_FALSE(flp()->supervisionRunning());
    EXPECT_EQ(fake().take(), Calls());

    // Terrestrial time-outs are sent in whole seconds, at most 255.
    for (auto [ms, sent] : {std::pair{300000u, 255u}, {255999u, 255u}, {30000u, 30u}}) {
      LocSingleShotRequest t{};
      t.size = sizeof(t);
      t.power = 1;
      t.accuracy = 2;
      t.timeout = ms;
      const uint32_t tid = a->requestSingleFix(t);
      settle();
      EXPECT_EQ(fake().take(), Calls({"requestZppFix " + std::to_string(sent)}));
      a->cancelSingleShot(tid);
      settle();
      fake().take();
    }
    // A terrestrial back-off time in the future: error 14, nothing sent.
    efs_mkdir("/location/readonly", 0755);
    ASSERT_EQ(efsapi::put_file("/location/readonly/lkvwwan_nv_items.db", "blacklisttime=99999999999\n"), 0);
    LocSingleShotRequest t{};
    t.size = sizeof(t);
    t.power = 1;
    t.accuracy = 2;
    t.timeout = 1000;
    const uint32_t blocked = a->requestSingleFix(t);
    settle();
    EXPECT_EQ(fake().take(), Calls());
    EXPECT_EQ(rec.responses.back(), (Response{a, LOCATION_ERROR_TERRESTRIAL_BACKED_OFF, blocked}));
    EXPECT_EQ(flp()->singleShotCount(), 0u);
    location_api_destroy(a);
    delete a;
  });
}

TEST(FlpAdapter, SingleShotTimeOuts) {
  run("SINGLESHOT_TIMEOUT = 10000\n", [] {
    LocationAPI *a = location_api_create(full());
    drain();
    LocSingleShotRequest r{};
    r.size = sizeof(r);
    a->requestSingleFix(r);
    // A second request with the same levels only joins the running one.
    a->requestSingleFix(r);
    settle();
    EXPECT_EQ(fake().take(), Calls({"startSingleFix 10500 3"}));
    // No position: error 9 at the supervision after the time-out, and the
    // modem's fix session ends.
    zelt_sleep(1600);
    settle();
    ASSERT_EQ(rec.shots.size(), 2u);
    EXPECT_EQ(rec.shots[0].second, LOCATION_ERROR_TIMEOUT);
    EXPECT_EQ(rec.shots[1].second, LOCATION_ERROR_TIMEOUT);
    EXPECT_FALSE(flp()->supervisionRunning());
    Calls calls = fake().take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "stopFix");

    // A position that fails the check raises status 21 and answers 13 at
    // the time-out.
    rec.shots.clear();
    rec.statuses.clear();
    a->requestSingleFix(r);
    settle();
    on_worker([] { flp()->reportPosition(fix(1, 2, 80.f), info(), 0); });
    EXPECT_TRUE(rec.shots.empty());
    bool sawCheckFailed = false;
    for (auto &[c, s] : rec.statuses) sawCheckFailed = sawCheckFailed || s == FLP_STATUS_POS_ACC_CHECK_FAILED;
    EXPECT_TRUE(sawCheckFailed);
    zelt_sleep(1600);
    settle();
    ASSERT_EQ(rec.shots.size(), 1u);
    EXPECT_EQ(rec.shots[0].second, LOCATION_ERROR_ACCURACY_CHECK_FAILED);
    EXPECT_DOUBLE_EQ(rec.shots[0].first.longitude, 2);
    location_api_destroy(a);
    delete a;
  });
}

TEST(FlpAdapter, InternalRequestersAndBadShots) {
  run("", [] {
    LocationAPI *a = location_api_create(full());
    drain();
    // Another adapter's GNSS request runs without a client; other
    // technologies are not taken.
    static int requester;
    LocSingleShotRequest r{};
    r.size = sizeof(r);
    uint32_t taken = 0, refused = 1;
    on_worker([&] {
      taken = flp()->requestSingleShot(&r, FLP_TECH_GNSS, &requester);
      refused = flp()->requestSingleShot(&r, FLP_TECH_WIFI, &requester);
    });
    settle();
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(fake().take(), Calls({"startSingleFix 60500 3"}));
    EXPECT_EQ(flp()->singleShotCount(), 1u);
    // Both a client and a requester: 3, no record; a time-out of 0: 3.
    r.timeout = 1000;
    uint32_t both = 0, zero = 0;
    on_worker([&] { both = flp()->singleShotCommand(a, &requester, r, 0); });
    r.timeout = 0;
    on_worker([&] { zero = flp()->singleShotCommand(a, nullptr, r, 0); });
    settle();
    const size_t n = rec.responses.size();
    EXPECT_EQ(rec.responses[n - 2], (Response{a, LOCATION_ERROR_INVALID_PARAMETER, both}));
    EXPECT_EQ(rec.responses[n - 1], (Response{a, LOCATION_ERROR_INVALID_PARAMETER, zero}));
    EXPECT_EQ(flp()->singleShotCount(), 1u);
    location_api_destroy(a);
    delete a;
  });
}

TEST(FlpAdapter, StartHeldBackOnceWhileTheModemEngineIsNotReady) {
  run("", [] {
    static int asked = 0;
    LocAdapterGateHooks hooks;
    hooks.enginePendingDelay = [] {
      asked++;
      return 2u;
    };
    loc_adapter_set_gate_hooks(hooks);
    LocationAPI *a = location_api_create(full());
    drain();
    const uint32_t id = a->beginTracking(tracking(1000));
    settle();
    EXPECT_EQ(fake().take(), Calls());
    EXPECT_TRUE(rec.responses.empty());
    // The copy runs after the retry timer without asking the gate again.
    const int before = asked;
    zelt_sleep(300);
    settle();
    EXPECT_EQ(fake().take(), Calls({"startTracking 1000 0 3"}));
    EXPECT_EQ(rec.responses, (std::vector<Response>{{a, 0, id}}));
    EXPECT_EQ(asked, before);
    loc_adapter_set_gate_hooks(LocAdapterGateHooks{});
    location_api_destroy(a);
    delete a;
  });
}

TEST(FlpAdapter, LastClientGoesWithShotsPending) {
  run("SINGLESHOT_TIMEOUT = 5000\n", [] {
    LocationAPI *a = location_api_create(full());
    drain();
    LocSingleShotRequest r{};
    r.size = sizeof(r);
    a->requestSingleFix(r);
    settle();
    // The supervision timer runs; the adapter goes while expiries may be
    // due: it is deleted behind them, and none runs on it afterwards.
    zelt_sleep(450);
    location_api_destroy(a);
    EXPECT_EQ(flp(), nullptr);
    Calls calls = fake().take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "releaseBatch");
    zelt_sleep(1200);
    EXPECT_EQ(fake().take(), Calls());
    delete a;
  });
}

TEST(FlpAdapter, BestAvailablePositionCarriesTimeAndFlag) {
  run("", [] {
    LocationAPI *a = location_api_create(full());
    drain();
    fake().best = fix(3, 4, 20.f);
    fake().best.timestamp = 0;
    fake().bestResult = 0;
    const uint32_t id = a->getBestAvailablePosition();
    settle();
    EXPECT_EQ(rec.responses.back(), (Response{a, 0, id}));
    ASSERT_EQ(rec.shots.size(), 1u);
    EXPECT_EQ(rec.shots[0].second, 0u);
    EXPECT_TRUE(rec.shots[0].first.flags & LOCATION_IS_BEST_AVAILABLE);
    EXPECT_EQ(rec.shots[0].first.timestamp, loc_time_utc_ms());
    // None: the response passes the modem's result on, the callback gets 12.
    fake().bestResult = 12;
    a->getBestAvailablePosition();
    settle();
    EXPECT_EQ(rec.shots.back().second, LOCATION_ERROR_NO_BEST_POSITION);
    location_api_destroy(a);
    delete a;
  });
}

TEST(FlpAdapter, PositionFanOutAndBuiltNmea) {
  run("NMEA_PROVIDER = 0\n", [] {
    LocationAPI *tracker = location_api_create(full());
    LocationAPI *idle = location_api_create(full());
    drain();
    tracker->beginTracking(tracking(1000));
    settle();
    Location l = fix(45.4642, 9.19, 10.f);
    l.flags |= LOCATION_HAS_ALTITUDE | LOCATION_HAS_SPEED;
    l.altitude = 122;
    l.speed = 10;
    on_worker([l] { flp()->reportPosition(l, info(), 0); });
    EXPECT_EQ(rec.tracking, std::vector<LocationAPI *>({tracker}));
    // Every NMEA client gets the built sentences in one text, source 1.
    ASSERT_EQ(rec.nmea.size(), 2u);
    EXPECT_EQ(rec.nmea[0].second, 1);
    for (const char *s : {"GGA,", "RMC,", "VTG,", "GNS,", "GSA,"}) {
      EXPECT_NE(rec.nmea[0].first.find(s), std::string::npos) << s;
    }
    // Sentences from the modem go on as source 4.
    rec.nmea.clear();
    on_worker([] { flp()->reportNmea("$GPGGA,x*00\r\n", 13, 4); });
    ASSERT_EQ(rec.nmea.size(), 2u);
    EXPECT_EQ(rec.nmea[0].second, 4);
    location_api_destroy(idle);
    location_api_destroy(tracker);
    delete idle;
    delete tracker;
  });
}

TEST(FlpAdapter, PravoUrlsSetTheNmeaMask) {
  struct Case {
    const char *url;
    uint32_t mask;
  } cases[] = {
      {"https://srv/pravo3gerjcbi.dat", 0x3F}, {"http://srv/pravo3GR.dat", 0x05}, {"http://srv/pravo3.dat", 0},
      {"http://srv/pravo3gr", 0},              {"http://srv/other.dat", 0},        {"http://a.b/pravo3e.x.dat", 0x02},
  };
  EXPECT_EQ(ktest::run_in_kernel([&] {
              for (const auto &c : cases) EXPECT_EQ(FlpLocationAdapter::pravoUrlMask(c.url), c.mask) << c.url;
              FlpLocationAdapter a(loc_general_conf_defaults(), nullptr, nullptr, nullptr);
              EXPECT_EQ(a.nmeaMask(), 0xFFFFFFFFu);
              a.setPravoUrls("x", "http://s/other.dat", "");
              EXPECT_EQ(a.nmeaMask(), 0xFFFFFFFFu);
              a.setPravoUrls("http://s/pravo3g.dat", "http://s/pravo3c.dat", nullptr);
              EXPECT_EQ(a.nmeaMask(), 0x11u);
            }),
            0);
}

TEST(LocationFrame, AssistanceDataAskWithoutServersStartsNothing) {
  run("", [] {
    LocationAPI *a = location_api_create(full());
    drain();
    // The modem asks for assistance data (on the messaging thread) without
    // naming a server: no download starts, so no status reaches a client.
    fake().requestPravoData();
    settle();
    drain();
    EXPECT_TRUE(rec.statuses.empty());
    location_api_destroy(a);
    delete a;
  });
}

TEST(LocationFrame, NetworkTimeAnsweredThroughTheResponseCallback) {
  run("", [] {
    LocationAPI *a = location_api_create(full());
    drain();
    // The first request starts a query; the second, while it runs, is busy.
    const uint32_t first = a->requestNetworkTime();
    const uint32_t second = a->requestNetworkTime();
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, first);
    drain();
    ASSERT_GE(rec.responses.size(), 2u);
    EXPECT_EQ(rec.responses[0], (Response{a, 0, first}));
    EXPECT_EQ(rec.responses[1], (Response{a, 6, second}));
    location_api_destroy(a);
    delete a;
  });
}

TEST(GeofenceAdapter, AddRemoveBreachAndAlert) {
  run("", [] {
    LocationAPI *a = location_api_create(full());
    LocationAPI *b = location_api_create(full());
    drain();
    LocGeofenceOption o[3];
    LocGeofenceCircle c[3];
    for (int i = 0; i < 3; i++) {
      o[i] = LocGeofenceOption{16, 0x1, 0, 1000, 0};
      c[i] = LocGeofenceCircle{32, 0, 45.0 + i, 9.0, 100.0};
    }
    fake().geofenceResults = {0, 4, 0};
    const std::vector<uint32_t> ids = a->addGeofences(3, o, c);
    ASSERT_EQ(ids.size(), 3u);
    settle();
    ASSERT_EQ(rec.collective.size(), 1u);
    EXPECT_EQ(rec.collective[0], (std::vector<uint8_t>{0, 4, 0}));
    EXPECT_EQ(geofence()->geofenceCount(), 2u);
    // Missing arrays: 3 each; a count of 0 posts nothing.
    EXPECT_EQ(b->addGeofences(2, nullptr, c).size(), 2u);
    EXPECT_TRUE(b->addGeofences(0, o, c).empty());
    settle();
    EXPECT_EQ(rec.collective.back(), (std::vector<uint8_t>{3, 3}));
    fake().take();

    // The breach of a's first geofence (modem id 100) reaches a alone.
    on_worker([] { geofence()->reportGeofenceBreach(100, fix(45, 9, 5), 0, 1); });
    EXPECT_EQ(rec.breaches, (std::vector<std::pair<LocationAPI *, uint32_t>>{{a, ids[0]}}));
    // Alert 5: engine status 18 to every client with word 9; alert 4: nobody.
    on_worker([] { geofence()->reportGeofenceAlert(4); });
    EXPECT_TRUE(rec.statuses.empty());
    on_worker([] { geofence()->reportGeofenceAlert(5); });
    EXPECT_EQ(rec.statuses.size(), 2u);

    // Removing: an id b never added answers 5 without the modem.
    b->removeGeofences(1, &ids[0]);
    settle();
    EXPECT_EQ(rec.collective.back(), (std::vector<uint8_t>{5}));
    EXPECT_EQ(fake().take(), Calls());
    a->removeGeofences(1, &ids[2]);
    settle();
    EXPECT_EQ(rec.collective.back(), (std::vector<uint8_t>{0}));
    EXPECT_EQ(fake().take(), Calls({"removeGeofence 101 " + std::to_string(ids[2])}));

    // After a modem restart the rest is added again under new modem ids.
    on_worker([] { geofence()->engineUp(); });
    EXPECT_EQ(fake().take(), Calls({"addGeofence " + std::to_string(ids[0]) + " 3"}));
    location_api_destroy(b);
    location_api_destroy(a);
    delete a;
    delete b;
  });
}

TEST(LocationControl, CreateOnceAndDeleteAidingData) {
  run("", [] {
    EXPECT_EQ(flp_control_delete_all(), 4u);
    LocationControlCallbacks cb{8, on_control};
    LocationControlCallbacks none{8, nullptr};
    EXPECT_EQ(flp_control_create(&none), nullptr);
    void *control = flp_control_create(&cb);
    EXPECT_NE(control, nullptr);
    EXPECT_EQ(location_control_flag(0), 1);
    EXPECT_EQ(location_control_flag(1), 0);
    // A second create makes nothing new.
    EXPECT_EQ(flp_control_create(&cb), nullptr);
    drain();
    EXPECT_EQ(flp_control_delete_all(), 0u);
    EXPECT_EQ(flp_control_delete_selected(), 0u);
    settle();
    EXPECT_EQ(fake().take(), Calls({"deleteAidingData 1 0 0 0", "deleteAidingData 0 1 65535 0"}));
    EXPECT_EQ(rec.control, (std::vector<uint32_t>{0, 0}));
  });
}

}  // namespace
