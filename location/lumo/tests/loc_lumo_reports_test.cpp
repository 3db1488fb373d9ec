// The service client's reports without a service: indications handed to
// handleIndication become the engine's records on the worker task, and
// the adapter list's fan-out (every adapter, or the first that handles).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel_harness.h"
#include "loc_lumo_api.h"
#include "loc_service_v02.h"
#include "zelt.h"

namespace {

// A client that is never opened: adapters go straight into its list.
struct Api : LumoApiV02 {
  // The base class gets the task on which reports run. `adapters_` is reached directly because
  // this subclass can see it, so no service connection is needed.
  explicit Api(MsgTask *t) : LumoApiV02(t, 0, nullptr) {}
  // Fills the first empty slot, so the order of the calls is the order in which adapters are
  // offered a report. With no empty slot the adapter is left out without a sign.
  void put(LocEngineAdapter *a) {
    for (auto &slot : adapters_)
      if (slot == nullptr) {
        slot = a;
        return;
      }
  }
};

struct Recorder : LocEngineAdapter {
  // `handles` is the answer given to satellite, NMEA and geofence reports: false lets the report
  // go on to the next adapter. Position and ZPP reports answer true whatever it says.
  explicit Recorder(bool handles = true) : LocEngineAdapter(0, nullptr, nullptr, nullptr), handles(handles) {}
  bool reportPosition(const Location &l, const LocationInfo &i, uint32_t s) override {
    positions.push_back({l, i, s});
    return true;
  }
  bool reportSv(const GnssSvNotification &s) override {
    // Keeps its own heap copy, because the test looks at the record only after the worker task has
    // finished with it. A later report replaces the copy.
    sv = std::make_unique<GnssSvNotification>(s);
    svCount++;
    return handles;
  }
  bool reportNmea(const char *s, size_t n, uint8_t source) override {
    // Takes the sentence by its length n, not up to a terminator, so a wrong length would show up
    // in the comparison.
    nmea.emplace_back(s, n);
    nmeaSource = source;
    return handles;
  }
  bool reportGeofenceBreach(uint32_t id, const Location &l, uint8_t type, uint64_t) override {
    breachId = id;
    breach = l;
    breachType = type;
    return handles;
  }
  bool reportGeofenceAlert(uint8_t code) override {
    alerts.push_back(code);
    return handles;
  }
  bool reportZppFix(const Location &l, uint32_t status) override {
    zpp = l;
    zppStatus.push_back(status);
    return true;
  }
  void handleEngineUpEvent() override { ups++; }
  struct Pos {
    Location l;
    LocationInfo i;
    uint32_t status;
  };
  bool handles;
  std::vector<Pos> positions;
  std::unique_ptr<GnssSvNotification> sv;
  int svCount = 0;
  std::vector<std::string> nmea;
  uint8_t nmeaSource = 0;
  uint32_t breachId = 0;
  Location breach{};
  // Stays 0xFF until a first breach report arrives.
  uint8_t breachType = 0xFF;
  std::vector<uint8_t> alerts;
  Location zpp{};
  std::vector<uint32_t> zppStatus;
  int ups = 0;
};

// Waits until the task has run what was posted before.
struct Marker : LocEngineMsg {
  // The flag belongs to the caller's stack. That is sound only because `drain` does not return
  // before `proc` has set it, and `proc` touches nothing afterwards.
  explicit Marker(std::atomic<bool> *d) : done(d) {}
  void proc() const override { done->store(true); }
  std::atomic<bool> *done;
};
// The task runs messages one at a time in posting order, so once the marker has run, everything
// posted before it has run too. The marker is heap-allocated because the task deletes each message
// after `proc`. On a task that has been stopped or never started, the marker would be dropped and
// this loop would not end.
void drain(MsgTask &t) {
  std::atomic<bool> done{false};
  t.post(new Marker(&done));
  while (!done.load()) zelt_sleep(1);
}

// Runs a test body inside the kernel harness with a fresh task and client. The task is declared
// first so that it outlives the client. A body has to drain before it returns: its recorders are
// locals, while the client's slots still point at them.
template <typename F>
void with_api(F body) {
  ASSERT_EQ(ktest::run_in_kernel([&] {
              MsgTask task("LumoReportTest", true);
              Api api(&task);
              body(task, api);
              drain(task);
            }),
            0);
}

// Builds a zeroed report in which only status, latitude and longitude are set, so each optional
// value is absent until a test sets its valid flag. The caller owns the result.
loc_position_report_ind_msg_v02 *position(uint32_t status) {
  auto *r = new loc_position_report_ind_msg_v02{};
  r->status = status;
  r->latitude_valid = r->longitude_valid = 1;
  r->latitude = 45.4642;
  r->longitude = 9.19;
  return r;
}

TEST(LumoReports, PositionReportStatusesAndConversions) {
  with_api([](MsgTask &task, Api &api) {
    Recorder a, b;
    api.put(&a);
    api.put(&b);
    // Final with the full set of values; intermediate; without a position
    // (3, 8, 2); status 5 and a final report without a longitude: nothing.
    std::unique_ptr<loc_position_report_ind_msg_v02> full(position(0));
    // The accuracy expected below comes from these two: 100 m at a confidence of 39 is reported as
    // 100 x 1.072 = 107.2 m.
    full->uncertainty_valid = full->confidence_valid = 1;
    full->uncertainty = 100.0f;
    full->confidence = 39;
    full->altitude_ell_valid = full->altitude_valid = 1;
    full->altitude_ell = 170.0f;
    full->altitude = 122.0f;
    full->reliability_valid = full->vreliability_valid = 1;
    full->reliability = 3;
    full->vreliability = 9;
    full->sats_valid = 1;
    full->sats_len = 5;
    // Satellite numbers select a constellation and a bit: 1 and 32 give GPS bits 0 and 31
    // (0x80000001), 65 gives GLONASS bit 0 and 301 Galileo bit 0. 400 must set no bit in any of
    // these three masks.
    const uint16_t sats[] = {1, 32, 65, 301, 400};
    std::memcpy(full->sats, sats, sizeof sats);
    full->solution_valid = full->technology_valid = 1;
    // Both masks carry one bit more than the engine keeps: 0x1F comes out as 0xF, and 0x1FF as
    // 0xFF.
    full->solution = 0x1F;
    full->technology = 0x1FF;
    api.handleIndication(nullptr, LOC_POSITION_REPORT_IND_V02, full.get());
    std::unique_ptr<loc_position_report_ind_msg_v02> inter(position(1));
    // No uncertainty is given here, so the accuracy has to come from the ellipse: the root of 3² +
    // 4² is 5 m.
    inter->semi_minor_valid = inter->semi_major_valid = 1;
    inter->semi_minor = 3.0f;
    inter->semi_major = 4.0f;
    api.handleIndication(nullptr, LOC_POSITION_REPORT_IND_V02, inter.get());
    // Taken as a base so that only the reports from here on are counted.
    const uint32_t dropped = api.droppedReports();
    for (uint32_t s : {3u, 8u, 2u, 5u}) {
      // This report is freed at the end of each pass, before the drain, so `handleIndication` must
      // have taken what it needs by the time it returns.
      std::unique_ptr<loc_position_report_ind_msg_v02> r(position(s));
      api.handleIndication(nullptr, LOC_POSITION_REPORT_IND_V02, r.get());
    }
    std::unique_ptr<loc_position_report_ind_msg_v02> half(position(0));
    // A final report lacking half of its position reaches no adapter, yet it does not add to the
    // dropped count, which rises by 1 for status 5 alone.
    half->longitude_valid = 0;
    api.handleIndication(nullptr, LOC_POSITION_REPORT_IND_V02, half.get());
    drain(task);
    EXPECT_EQ(api.droppedReports() - dropped, 1u) << "status 5";

    // Five records: the full one, the intermediate one, and those for statuses 3, 8 and 2.
    ASSERT_EQ(a.positions.size(), 5u);
    EXPECT_EQ(b.positions.size(), 5u) << "a position goes to every adapter";
    const Recorder::Pos &f = a.positions[0];
    EXPECT_EQ(f.status, 0u);
    EXPECT_EQ(f.l.size, 80u);
    EXPECT_EQ(f.l.flags,
              LOCATION_HAS_LAT_LONG | LOCATION_HAS_ACCURACY | LOCATION_HAS_ALTITUDE | LOCATION_HAS_ALTITUDE_MSL);
    EXPECT_NEAR(f.l.accuracy, 107.2, 1e-3) << "39 % read as 63 %: x 1.072";
    EXPECT_EQ(f.l.altitude, 170.0);
    EXPECT_EQ(f.l.altitudeMeanSeaLevel, 122.0);
    EXPECT_EQ(f.i.size, 128u);
    EXPECT_EQ(f.i.horizontalReliability, 3u);
    EXPECT_EQ(f.i.verticalReliability, 0u) << "outside 0 to 4";
    EXPECT_EQ(f.i.svUsed[LOC_SV_GPS], 0x80000001ull);
    EXPECT_EQ(f.i.svUsed[LOC_SV_GLONASS], 0x1ull);
    EXPECT_EQ(f.i.svUsed[LOC_SV_GALILEO], 0x1ull);
    EXPECT_EQ(f.i.solutionMask, 0xFu);
    EXPECT_EQ(f.i.technologyMask, 0xFFu);
    EXPECT_EQ(a.positions[1].status, 1u);
    EXPECT_FLOAT_EQ(a.positions[1].l.accuracy, 5.0f) << "from the ellipse";
    // Service status 8 becomes engine status 4, while 3 and 2 keep their values. The flags are 0
    // although these messages carried a valid latitude and longitude.
    const uint32_t statuses[] = {3, 4, 2};
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(a.positions[2 + i].status, statuses[i]);
      EXPECT_EQ(a.positions[2 + i].l.flags, 0u);
    }

    // A confidence of 68 % leaves the accuracy.
    full->confidence = 68;
    api.handleIndication(nullptr, LOC_POSITION_REPORT_IND_V02, full.get());
    drain(task);
    EXPECT_FLOAT_EQ(a.positions.back().l.accuracy, 100.0f);
  });
}

TEST(LumoReports, SatellitesNmeaAndGeofenceEventsGoToTheFirstThatHandles) {
  with_api([](MsgTask &task, Api &api) {
    // `skip` is put first and declines, so each event must pass it and end at `take`.
    Recorder skip(false), take;
    api.put(&skip);
    api.put(&take);
    std::unique_ptr<loc_satellite_ind_msg_v02> sv(new loc_satellite_ind_msg_v02{});
    sv->satellites_valid = 1;
    const uint32_t dropped = api.droppedReports();
    // 79 is the largest count accepted. The list of 80 is dropped whole, not cut to 79, which is
    // why each recorder sees one report.
    for (uint32_t n : {80u, 79u}) {
      sv->satellites_len = n;
      for (uint32_t i = 0; i < n; i++) {
        loc_satellite_v02 &s = sv->satellites[i];
        s.constellation = i % 9;  // 8 is not a constellation
        s.number = (uint16_t)(i + 1);
        s.info_bits = 0x1E5;
        s.cn0 = 40.0f;
        // The carrier frequency follows the single signal bit, not the constellation: entry 2 is
        // Galileo and still gets the frequency of bit 0x10. With two bits set, as in entry 1, both
        // signal type and frequency become 0.
        s.signal_type = i == 1 ? 0x3 : i == 2 ? 0x10 : 0x4;
      }
      api.handleIndication(nullptr, LOC_SATELLITE_IND_V02, sv.get());
    }
    drain(task);
    EXPECT_EQ(api.droppedReports() - dropped, 1u) << "80 satellites";
    EXPECT_EQ(skip.svCount, 1);
    ASSERT_EQ(take.svCount, 1);
    const GnssSvNotification &n = *take.sv;
    EXPECT_EQ(n.size, 2892u);
    EXPECT_EQ(n.count, 79u);
    // Indexed by the service's constellation number. Numbers 4 and 6 both map to BeiDou; 0 and 8
    // map to 0.
    const uint8_t engine[] = {0,
                              LOC_CONSTELLATION_GPS,
                              LOC_CONSTELLATION_GALILEO,
                              LOC_CONSTELLATION_SBAS,
                              LOC_CONSTELLATION_BEIDOU,
                              LOC_CONSTELLATION_GLONASS,
                              LOC_CONSTELLATION_BEIDOU,
                              LOC_CONSTELLATION_QZSS,
                              0};
    for (int i = 0; i < 9; i++) EXPECT_EQ(n.sv[i].constellation, engine[i]) << i;
    EXPECT_EQ(n.sv[0].infoFlags, 0xE5u);
    EXPECT_EQ(n.sv[0].size, 36u);
    EXPECT_EQ(n.sv[0].carrierFrequency, 1227600000.0f);
    EXPECT_EQ(n.sv[1].signalType, 0u) << "two bits";
    EXPECT_EQ(n.sv[1].carrierFrequency, 0.0f);
    EXPECT_EQ(n.sv[2].carrierFrequency, 1602000000.0f) << "no channel offset";
    // Service number 1 is GPS, and i % 9 equals 1 for i = 1, 10, up to 73, which makes nine
    // satellites.
    EXPECT_FALSE(loc_sv_is_weak(n)) << "9 GPS satellites at 40 dB-Hz";

    // NMEA: the expanded sentence when flagged; an empty one is not sent.
    std::unique_ptr<loc_nmea_ind_msg_v02> nmea(new loc_nmea_ind_msg_v02{});
    std::strcpy(nmea->nmea, "$GPGGA,basic*00");
    api.handleIndication(nullptr, LOC_NMEA_IND_V02, nmea.get());
    // The basic sentence is still in the message, so this shows that the expanded one replaces it
    // and is not sent in addition.
    nmea->expanded_valid = 1;
    std::strcpy(nmea->expanded, "$PZRN1,expanded*00");
    api.handleIndication(nullptr, LOC_NMEA_IND_V02, nmea.get());
    std::memset(nmea.get(), 0, sizeof *nmea);
    api.handleIndication(nullptr, LOC_NMEA_IND_V02, nmea.get());
    drain(task);
    EXPECT_EQ(take.nmea, (std::vector<std::string>{"$GPGGA,basic*00", "$PZRN1,expanded*00"}));
    EXPECT_EQ(take.nmeaSource, 4);

    // A breach whose position is in 180/2^25 degree units; breach types.
    loc_geofence_breach_ind_msg_v02 breach{};
    breach.geofence_id = 7;
    breach.breach_type = 2;
    breach.position_valid = 1;
    // 4194304 is 2^22, and 2^22 x 180 / 2^25 = 22.5 degrees; 2097152 is half of that, 11.25.
    breach.position.latitude = 4194304.0;
    breach.position.longitude = 2097152.0;
    breach.position.semi_minor = 3.0f;
    breach.position.semi_major = 4.0f;
    api.handleIndication(nullptr, LOC_GEOFENCE_BREACH_IND_V02, &breach);
    drain(task);
    EXPECT_EQ(take.breachId, 7u);
    EXPECT_EQ(take.breachType, LOC_BREACH_EXIT);
    EXPECT_NEAR(take.breach.latitude, 22.5, 1e-6);
    EXPECT_NEAR(take.breach.longitude, 11.25, 1e-6);
    EXPECT_FLOAT_EQ(take.breach.accuracy, 5.0f);
    breach.breach_type = 9;
    // The coordinates stay filled in, so the empty flags checked below come from the valid flag
    // alone.
    breach.position_valid = 0;
    api.handleIndication(nullptr, LOC_GEOFENCE_BREACH_IND_V02, &breach);
    // Alert code 5 passes through unchanged, while 6 is reported as 0.
    for (uint32_t code : {5u, 6u}) {
      const loc_u32_msg_v02 alert{code};
      api.handleIndication(nullptr, LOC_GEOFENCE_ALERT_IND_V02, &alert);
    }
    drain(task);
    EXPECT_EQ(take.breachType, LOC_BREACH_UNKNOWN);
    EXPECT_EQ(take.breach.flags, 0u) << "no position";
    EXPECT_EQ(take.alerts, (std::vector<uint8_t>{5, 0}));
  });
}

TEST(LumoReports, ZppAnswers) {
  with_api([](MsgTask &task, Api &api) {
    Recorder a;
    api.put(&a);
    std::unique_ptr<loc_zpp_ind_msg_v02> z(new loc_zpp_ind_msg_v02{});
    z->latitude_valid = z->longitude_valid = z->uncertainty_valid = z->confidence_valid = 1;
    z->latitude = 45.0;
    z->longitude = 9.0;
    z->uncertainty = 1000.0f;
    z->confidence = 50;
    api.handleAnswer(nullptr, LOC_ZPP_REQ_V02, z.get());
    // Without an uncertainty the answer is reported as status 1 even though its own status is 0.
    z->uncertainty_valid = 0;
    api.handleAnswer(nullptr, LOC_ZPP_REQ_V02, z.get());
    // Becomes 11 although the uncertainty is still missing, so the answer's status takes
    // precedence over that check. Status 7 falls back to 1.
    z->status = 2;
    api.handleAnswer(nullptr, LOC_ZPP_REQ_V02, z.get());
    z->status = 7;
    api.handleAnswer(nullptr, LOC_ZPP_REQ_V02, z.get());
    drain(task);
    EXPECT_EQ(a.zppStatus, (std::vector<uint32_t>{0, 1, 11, 1}));
  });
}

TEST(LumoAdapters, AListOfTenPackedAndTheServiceMask) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              // There is no task here; the list operations and the engine-up event act before the
              // call returns, so no drain is needed.
              LumoApiBase api(nullptr, 0, nullptr);
              std::vector<std::unique_ptr<Recorder>> r;
              for (int i = 0; i < 11; i++) {
                r.push_back(std::make_unique<Recorder>());
                api.addAdapter(r.back().get());
              }
              api.addAdapter(r[0].get());
              EXPECT_EQ(api.adapterCount(), 10u) << "the eleventh and a second add change nothing";
              api.removeAdapter(r[2].get());
              EXPECT_EQ(api.adapterCount(), 9u);
              EXPECT_EQ(api.adapterAt(2), r[9].get()) << "the last moved into the gap";
              api.handleEngineUpEvent();
              // Neither the removed adapter nor the refused eleventh is told. The moved one hears
              // the event once, so its old slot was cleared.
              EXPECT_EQ(r[2]->ups + r[10]->ups, 0);
              EXPECT_EQ(r[9]->ups, 1);
            }),
            0);
  // One engine bit may ask for several service bits, as 0x20 does with 0x38. A combined mask gives
  // the union of its bits' rows: 0x180D is 0x1, 0x4, 0x8, 0x800 and 0x1000. An engine bit without
  // a counterpart, 0x40000, gives 0.
  struct Row {
    uint32_t engine;
    uint64_t service;
  } const rows[] = {
      {0x1, 0x1 | 0x100 | 0x1000},
      {0x2, 0x2 | 0x200},
      {0x4, 0x4 | 0x1000},
      {0x8, 0x4 | 0x100 | 0x200 | 0x1000},
      {0x20, 0x38},
      {0x100, 0x40},
      {0x800, 0x400},
      {0x1000, 0x800},
      {0x80000, 0x10000},
      {0x180D, 0x1 | 0x4 | 0x100 | 0x200 | 0x1000 | 0x400 | 0x800},
      {0x40000, 0},
  };
  for (const Row &row : rows) EXPECT_EQ(loc_lumo_service_mask(row.engine), row.service) << std::hex << row.engine;
  // Of the combined mask, the bits 0x1 and 0x4 fall outside the no-session set.
  EXPECT_EQ(loc_lumo_service_mask(0x180D) & kLocServiceNoSessionMask, 0x100u | 0x200 | 0x1000 | 0x400 | 0x800);
}

}  // namespace
