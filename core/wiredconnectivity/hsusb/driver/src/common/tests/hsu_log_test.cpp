// The stack's ring logs and event counters.
#include <gtest/gtest.h>

#include <functional>

#include "hsusb_shared.h"
#include "kernel_harness.h"
#include "zelt.h"

namespace {

TEST(HsuLog, OpeningALogTwiceCreatesItOnce) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              const uint32_t before = hsu_ulog_total_bytes();
              hsu_ulog_open(HSU_LOG_DATA);
              hsu_ulog_open(HSU_LOG_DATA);
              // Holds only if nothing opened usb_data earlier in this boot: the first call adds
              // its 16384 bytes, the second adds none.
              EXPECT_EQ(hsu_ulog_total_bytes() - before, 16384u);
              hsu_ulog_2(HSU_LOG_DATA, "%s, value %u", "test", 7);
              hsu_ulog_enum(HSU_LOG_BUS, "%s, speed", SPEED_HIGH, HSU_NAME_SPEED, 0, 0, 0, 0);
              EXPECT_STREQ(hsu_ulog_name(static_cast<uint32_t>(HSU_NAME_SPEED) + SPEED_HIGH), "SPEED_HIGH");
              // The request group starts at 73, so request 9 is entry 82; this fails if a
              // placeholder is removed.
              EXPECT_STREQ(hsu_ulog_name(HSU_NAME_CHP9_REQ + 9), "HSU_CHP9_REQ_SET_CONFIGURATION");
              EXPECT_STREQ(hsu_ulog_name(HSU_NAME_DESC + 15), "GET_BOS_DESCRIPTOR");
              // The last of the 116 names, which shows the table is filled to its end.
              EXPECT_STREQ(hsu_ulog_name(115), "SNPS_CTRL_EVT_CORE_REQ");
            }),
            0);
}

TEST(HsuLog, EventRingKeepsTheLastEightOccurrencesOfCoreZero) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              uint32_t times[9];
              for (uint32_t i = 0; i < 9; i++) {
                hsu_event_record(21, 0);
                // Read after the record, so occurrence i is stamped no later than times[i] and
                // later than times[i - 1].
                times[i] = static_cast<uint32_t>(hsu_timestamp_get());
                // Ten milliseconds of ticks, which keeps neighbouring times apart for the strict
                // comparisons below.
                zelt_sleep_timetick(19200 * 10);
              }
              EXPECT_EQ(hsu_event_count(21, 0), 9u);
              // The ninth occurrence took the first one's place.
              EXPECT_LE(hsu_event_time(21, 0), times[8]);
              EXPECT_GT(hsu_event_time(21, 0), times[7]);
              EXPECT_LE(hsu_event_time(21, 1), times[1]);  // the second stays
              EXPECT_GT(hsu_event_time(21, 1), times[0]);
              // A valid id on core 1 is accepted but leaves no trace under either core.
              hsu_event_record(22, 1);
              EXPECT_EQ(hsu_event_count(22, 0), 0u);
              EXPECT_EQ(hsu_event_count(22, 1), 0u);
            }),
            0);
}

struct FatalCase {
  const char *name;
  std::function<void()> body;
};

// Each case sits just outside a limit: log ids end at 25 and event ids run from 1 to 64. The name
// case adds 100 to its group's base to get past entry 115.
TEST(HsuLogDeathTest, BadIdsStopTheSystem) {
  const FatalCase cases[] = {
      {"log 26", [] { hsu_ulog_1(26, "%s", "x"); }},
      {"open log 26", [] { hsu_ulog_open(26); }},
      {"null format", [] { hsu_ulog_0(HSU_LOG_ERR, nullptr); }},
      {"name past the table", [] { hsu_ulog_enum(HSU_LOG_BUS, "%s", 100, HSU_NAME_CDC_XFER, 0, 0, 0, 0); }},
      {"event 65", [] { hsu_event_record(65, 0); }},
      {"event 0", [] { hsu_event_count(0, 0); }},
  };
  ktest::expect_each_fatal_in_kernel(cases);
}

}  // namespace
