// The GNSS API in the booted image: session ids up to the last of 256 and
// the lowest free one taken again; what a handle refuses while one of its
// own callbacks runs; NMEA and LKV results both as event 1 (a sentence of
// its own length, the 72-byte record); LKV results to every handle that
// has asked for one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host_wait.h"
#include "services_fixture.h"
#include "ymra_gnss.h"
#include "zelt.h"

namespace {

using svctest::control;

constexpr const char *kFix = "modem gnss fix 45.4642 9.19 122 10 87.5 8";

using svctest::host_wait;

TEST(GnssApi, SessionIdsRunOutAtTheLastAndTheLowestFreeIsTakenAgain) {
  svctest::in_image([] {
    YMRA_GNSS_HANDLE h = nullptr, idle = nullptr;
    ASSERT_EQ(ymra_gnss_init(&h, nullptr, nullptr), 1);
    ASSERT_EQ(ymra_gnss_init(&idle, nullptr, nullptr), 1);
    EXPECT_EQ(ymra_gnss_start(idle), 0) << "no service enabled";
    EXPECT_EQ(ymra_gnss_start(nullptr), -1);
    ASSERT_EQ(gnss_enable_mode(h, 0), 1);
    EXPECT_EQ(gnss_enable_mode(h, 2), -1);
    for (uint32_t id = 0; id < 256; id++) {
      ASSERT_EQ(ymra_gnss_start(h), 1) << id;
      ASSERT_EQ(h->sessionId, id);
    }
    EXPECT_EQ(ymra_gnss_start(h), 0) << "every id up to 255 is in use";
    ASSERT_EQ(ymra_gnss_stop(h), 1);  // frees 255, the handle's last
    ASSERT_EQ(ymra_gnss_start(h), 1);
    EXPECT_EQ(h->sessionId, 255u);
    EXPECT_EQ(ymra_gnss_deinit(idle), 1);
    EXPECT_EQ(ymra_gnss_deinit(h), 1);
    EXPECT_EQ(ymra_gnss_deinit(h), 0) << "no longer open";
  });
}

// What the handle's own callback met when it tried to take the handle
// apart, and the first sentence and LKV record it saw.
struct Refusals {
  std::mutex m;
  int disable_pos = 99, deinit_pos = 99, disable_nmea = 99, deinit_nmea = 99;
  std::string sentence;
  uint16_t sentence_size = 0;
  std::vector<GnssLocationRecord> lkv;
  svctest::Flag pos, nmea, lkv_seen;
};
Refusals *g_r = nullptr;

void on_event(YMRA_GNSS_HANDLE h, uint32_t event, uint16_t size, void *data, void *) {
  Refusals &r = *g_r;
  if (event == YMRA_GNSS_EV_POSITION) {
    std::lock_guard<std::mutex> l(r.m);
    r.disable_pos = gnss_disable_mode(h, 0);
    r.deinit_pos = ymra_gnss_deinit(h);
    r.pos.set();
    return;
  }
  if (size == sizeof(GnssLocationRecord) && !h->nmeaBusy) {
    std::lock_guard<std::mutex> l(r.m);
    GnssLocationRecord rec;
    std::memcpy(&rec, data, sizeof rec);
    r.lkv.push_back(rec);
    r.lkv_seen.set();
    return;
  }
  std::lock_guard<std::mutex> l(r.m);
  if (!r.sentence.empty()) return;
  r.disable_nmea = gnss_disable_mode(h, 1);
  r.deinit_nmea = ymra_gnss_deinit(h);
  r.sentence.assign(static_cast<const char *>(data));
  r.sentence_size = size;
  r.nmea.set();
}

TEST(GnssApi, CallbacksCannotTakeTheirHandleApartAndEventOneCarriesBothKinds) {
  svctest::in_image([] {
    Refusals r;
    g_r = &r;
    YMRA_GNSS_HANDLE h = nullptr, other = nullptr;
    ASSERT_EQ(ymra_gnss_init(&h, on_event, nullptr), 1);
    ASSERT_EQ(ymra_gnss_init(&other, on_event, nullptr), 1);
    const uint32_t tbf = 1;
    ASSERT_EQ(ymra_gnss_set_config(h, 1, &tbf), 1);
    ASSERT_EQ(gnss_enable_mode(h, 0), 1);
    ASSERT_EQ(gnss_enable_mode(h, 1), 1);
    ASSERT_EQ(ymra_gnss_start(h), 1);
    control(kFix);
    ASSERT_TRUE(host_wait([&] { return r.pos.wait(1); }));
    ASSERT_TRUE(host_wait([&] { return r.nmea.wait(1); }));
    {
      std::lock_guard<std::mutex> l(r.m);
      EXPECT_EQ(r.disable_pos, 0) << "during its position report";
      EXPECT_EQ(r.deinit_pos, 0);
      EXPECT_EQ(r.disable_nmea, -1) << "during its sentence";
      EXPECT_EQ(r.deinit_nmea, 0);
      EXPECT_EQ(r.sentence.rfind("$", 0), 0u) << r.sentence;
      EXPECT_EQ(r.sentence_size, r.sentence.size()) << "the size is the sentence's own";
    }
    ASSERT_EQ(ymra_gnss_stop(h), 1);

    // LKV: each handle that has asked once hears every later result.
    ASSERT_EQ(ymra_gnss_EnableLKV(h, 2), -1);
    ASSERT_EQ(ymra_gnss_EnableLKV(h, 1), 1);
    ASSERT_EQ(ymra_gnss_LKV(other), 1);
    ASSERT_TRUE(host_wait([&] { return r.lkv_seen.wait(1); }));
    ASSERT_EQ(ymra_gnss_LKV(h), 1);
    host_wait([&] {
      std::lock_guard<std::mutex> l(r.m);
      return r.lkv.size() >= 3;
    });
    {
      std::lock_guard<std::mutex> l(r.m);
      ASSERT_EQ(r.lkv.size(), 3u) << "one for the first request, one to each asker for the second";
      for (const GnssLocationRecord &rec : r.lkv) {
        EXPECT_EQ(rec.error, 0);
        EXPECT_NEAR(rec.latitude, 45.4642, 1e-6);
        EXPECT_NEAR(rec.longitude, 9.19, 1e-6);
      }
    }
    EXPECT_EQ(ymra_gnss_deinit(h), 1);
    EXPECT_EQ(ymra_gnss_deinit(other), 1);
    g_r = nullptr;
  });
}

}  // namespace
