// The location engine's small routines: the throttled time injection into
// the GPS time base (with the configuration file's switch), and the scan
// time-out timer that exists once for the whole system, and the
// time-injection message.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "efs_api_harness.h"
#include "loc_cfg.h"
#include "loc_inject_time_msg.h"
#include "loc_lumo_api.h"
#include "loc_small_routines.h"
#include "time_genoff.h"
#include "time_harness.h"
#include "zelt_boot.h"

namespace {

constexpr uint64_t kMin = 60000;
constexpr uint64_t kT0 = 1700000000000ull;  // 2023-11-14, well after the GPS epoch

// The GPS base's reading in ms, and whether the last call moved it.
uint64_t gps_base_ms() {
  uint64_t ms = 0;
  time_genoff_get(LOC_TIME_BASE_GPS, &ms, TIME_FMT_MSEC);
  return ms;
}

// Each run stands for a boot: what the last one left in the services goes
// first, as at a cold start.
void run(const std::function<void()> &body) {
  hw_board_init();
  zelt_boot_reset_run();
  efsapi::run(body);
}

void conf(const std::string &text) {
  ASSERT_EQ(0, efs_put(LOC_CONF_PATH, text.data(), text.size(), EFS_O_CREAT | EFS_O_AUTODIR | EFS_O_TRUNC, 0644));
}

TEST(LocInjectTime, ThrottleWrapEpochAndSwitch) {
  run([] {
    time_init();
    time_init_conf();
    struct Step {
      const char *what;
      uint64_t t;
      uint32_t source;
      bool carried_out;  // becomes the last injection
      bool sets_base;
    } steps[] = {
        {"first", kT0, 0, true, true},
        {"29 minutes later", kT0 + 29 * kMin, 0, false, false},
        {"forced right after", kT0 + 29 * kMin, LOC_TIME_SOURCE_FORCED, true, true},
        {"30 minutes after that", kT0 + 59 * kMin, 1, true, true},
        {"earlier: wraps, carried out", kT0, 0, true, true},
        {"at the GPS epoch", LOC_GPS_EPOCH_UNIX_MS, 2, true, false},
    };
    for (const Step &s : steps) {
      SCOPED_TRACE(s.what);
      const uint64_t before_last = loc_last_injected_ms();
      const uint64_t before = gps_base_ms();
      loc_inject_time(s.t, s.source);
      EXPECT_EQ(s.carried_out ? s.t : before_last, loc_last_injected_ms());
      const uint64_t after = gps_base_ms();
      if (s.sets_base) {
        EXPECT_NEAR((double)after, (double)(s.t - LOC_GPS_EPOCH_UNIX_MS), 1000.0);
      }
      else
        EXPECT_NEAR((double)after, (double)before, 1000.0);
    }
    // Switched off in the configuration file: nothing, not even the last
    // injection, changes; switched on again (or any other value) it is.
    conf("TIME_INJECTION_ENABLED = 0\n");
    loc_inject_time(kT0 + 600 * kMin, LOC_TIME_SOURCE_FORCED);
    EXPECT_EQ(LOC_GPS_EPOCH_UNIX_MS, loc_last_injected_ms());
    conf("TIME_INJECTION_ENABLED = 1\n");
    loc_inject_time(kT0 + 600 * kMin, LOC_TIME_SOURCE_FORCED);
    EXPECT_EQ(kT0 + 600 * kMin, loc_last_injected_ms());
  });
}

// The message goes to the positioning engine when there is one (its
// result comes back) and sets the GPS base itself, forced, when there is
// none.
TEST(LocInjectTime, TheMessageGoesToTheEngineOrTheTimeBase) {
  run([] {
    time_init();
    time_init_conf();
    struct Engine : LumoApiBase {
      Engine() : LumoApiBase(nullptr, 0, nullptr) {}
      uint64_t got = 0;
      uint32_t injectTime(uint64_t utcMs, uint64_t, uint32_t) override {
        got = utcMs;
        return 2;
      }
    } engine;
    loc_inject_time(kT0, 0);
    const uint64_t t = kT0 + 5 * kMin;  // unforced, this would be throttled
    const loc_inject_time_msg to_engine(&engine, t, 1, 20);
    EXPECT_EQ(2u, loc_inject_time_msg_proc(&to_engine));
    EXPECT_EQ(t, engine.got);
    const loc_inject_time_msg to_base(nullptr, t, 1, 20);
    EXPECT_EQ(1u, loc_inject_time_msg_proc(&to_base));
    EXPECT_EQ(t, loc_last_injected_ms());
    EXPECT_NEAR((double)gps_base_ms(), (double)(t - LOC_GPS_EPOCH_UNIX_MS), 1000.0);
  });
}

std::atomic<int> g_expiries{0};
std::atomic<uintptr_t> g_arg{0};

TEST(LocScanTimer, OneTimerForTheSystem) {
  EXPECT_EQ(0, ttest::run([] {
    loc_scan_timer_set_handler([](uintptr_t arg) {
      g_arg = arg;
      g_expiries++;
    });
    ASSERT_EQ(0, loc_scan_timer_start(300));
    zelt_timer_t t = loc_scan_timer();
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(1, loc_scan_timer_start(300)) << "no second timer";
    EXPECT_EQ(t, loc_scan_timer());
    ttest::sleep_ms(350);
    EXPECT_EQ(1, g_expiries.load());
    EXPECT_EQ(1u, g_arg.load());
    EXPECT_EQ(1, loc_scan_timer_start(300)) << "the handle is never cleared here";
  }));
}

}  // namespace

namespace {

TEST(LocDataItem, SizesByItemAndUnknownIds) {
  const uint8_t payload[8] = {};
  const struct {
    uint32_t id;
    uint32_t result, size;
    bool has_payload;
  } cases[] = {{32, 1, 4, true},   {34, 1, 76, true},  {46, 1, 568, true}, {86, 1, 4648, true},
               {41, 1, 0, false},  {98, 1, 0, false},  {100, 1, 8, true},  {31, 0, 99, false},
               {36, 0, 99, false}, {101, 0, 99, false}};
  for (const auto &c : cases) {
    const void *out = reinterpret_cast<const void *>(1);
    uint32_t size = 99;
    EXPECT_EQ(c.result, loc_data_item_size(c.id, payload, &out, &size)) << c.id;
    EXPECT_EQ(c.size, size) << c.id;
    if (c.result) {
      EXPECT_EQ(c.has_payload ? static_cast<const void *>(payload) : nullptr, out) << c.id;
    }
  }
}

}  // namespace
