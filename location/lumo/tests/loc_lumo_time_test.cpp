// The device clock set from location times: a position's time at most once
// in 30 minutes, an injected time always, nothing when the setting says
// no or the time is before the GPS epoch.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "efs_api_harness.h"
#include "loc_lumo_api.h"
#include "time_genoff.h"

namespace {

constexpr uint64_t kGpsEpochUnixMs = 315964800000ull;

// The device clock counts from the GPS epoch, so the offset turns it into the Unix milliseconds in
// which location times are given.
uint64_t clock_utc_ms() { return time_get_ms() + kGpsEpochUnixMs; }

// The old file is removed first because the write does not ask for truncation. The result of
// `efs_mkdir` is ignored, as the directory exists on the second call.
void conf(const std::string &text) {
  efs_mkdir("/location", 0755);
  efs_unlink("/location/location.conf");
  ASSERT_EQ(efs_put("/location/location.conf", text.data(), text.size(), EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0);
}

TEST(LumoTime, PositionTimesAreThrottledInjectionsAreNotAndTheSettingStopsBoth) {
  efsapi::run([] {
    time_init();
    time_init_conf();
    constexpr uint64_t kT = 1767000000000ull;  // December 2025
    constexpr uint64_t kMinute = 60000, kHalfHour = 30 * kMinute;
    // The steps share one clock and depend on their order: a refused step expects the value left
    // by the one before. They run without waiting, so the 30 minutes lie between the times handed
    // in.
    struct Step {
      const char *what;
      uint64_t time;
      uint32_t source;
      uint64_t expect;  // the clock after the step
    } const steps[] = {
        {"a first position time is taken", kT, LOC_TIME_SOURCE_POSITION, kT},
        {"a position 29 minutes on is not", kT + 29 * kMinute, LOC_TIME_SOURCE_POSITION, kT},
        {"an injection a minute on is", kT + kMinute, LOC_TIME_SOURCE_INJECTION, kT + kMinute},
        {"a position 30 minutes after that is", kT + kMinute + kHalfHour, LOC_TIME_SOURCE_POSITION,
         kT + kMinute + kHalfHour},
        {"a time before the GPS epoch is not", 1000, LOC_TIME_SOURCE_INJECTION, kT + kMinute + kHalfHour},
    };
    for (const Step &s : steps) {
      time_set_from_location(s.time, s.source);
      // The clock runs on during the test, hence the 2 s tolerance.
      EXPECT_NEAR((double)clock_utc_ms(), (double)s.expect, 2000.0) << s.what;
    }
    EXPECT_TRUE(loc_time_is_known());
    EXPECT_NEAR((double)loc_time_utc_ms(), (double)clock_utc_ms(), 2000.0);
    loc_time_of_day now{};
    ASSERT_EQ(time_get_of_day(&now), 0);
    EXPECT_NEAR((double)now.seconds, (double)(clock_utc_ms() / 1000), 2.0);
    EXPECT_EQ(time_get_of_day(nullptr), -1);

    // No initialisation follows the rewrite, so the new setting must take effect at the next call.
    conf("TIME_INJECTION_ENABLED = 0\n");
    const uint64_t before = clock_utc_ms();
    time_set_from_location(kT + 10 * kHalfHour, LOC_TIME_SOURCE_INJECTION);
    EXPECT_NEAR((double)clock_utc_ms(), (double)before, 2000.0) << "disabled";
    conf("TIME_INJECTION_ENABLED = 1\n");
    // The same time as the refused one, so only the setting can explain the different outcome.
    time_set_from_location(kT + 10 * kHalfHour, LOC_TIME_SOURCE_INJECTION);
    EXPECT_NEAR((double)clock_utc_ms(), (double)(kT + 10 * kHalfHour), 2000.0);
  });
}

}  // namespace
