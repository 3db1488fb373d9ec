// Time of day: calendar conversions, timestamps, and the time bases with
// their seeding, persistence thresholds and mirrors.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "err.h"
#include "hw/hw.h"
#include "time_genoff.h"
#include "time_harness.h"

namespace {

// Each case stands for a fresh boot.
using TimeBases = ktest::BootTest;
using TimeBasesDeath = ktest::BootTest;
using TimeCalendar = ktest::BootTest;

// Expected values computed with Python's datetime:
//   int((datetime(Y,M,D,h,m,s) - datetime(1980,1,6)).total_seconds()) and
//   datetime(...).weekday() (0 Monday .. 6 Sunday).
struct Cal {
  uint16_t y, mo, d, h, mi, s;
  uint32_t secs;
  uint16_t dow;
};
constexpr Cal kCalendar[] = {
    {1980, 1, 6, 0, 0, 0, 0, 6},
    {1981, 1, 1, 0, 0, 0, 31190400, 3},
    {1984, 3, 1, 6, 7, 8, 131004428, 3},
    {2000, 2, 29, 23, 59, 59, 635903999, 1},
    {2024, 12, 31, 12, 34, 56, 1419683696, 1},
    {2099, 12, 31, 23, 59, 59, 3786479999u, 3},
};

TEST_F(TimeCalendar, ToAndFromSecondsMatchIndependentValues) {
  for (const Cal &c : kCalendar) {
    time_julian_type j{c.y, c.mo, c.d, c.h, c.mi, c.s, 0};
    EXPECT_EQ(time_julian_to_secs(&j), c.secs) << c.y << "-" << c.mo << "-" << c.d;
    time_julian_type back{};
    time_julian_from_secs(c.secs, &back);
    EXPECT_EQ(back.year, c.y);
    EXPECT_EQ(back.month, c.mo);
    EXPECT_EQ(back.day, c.d);
    EXPECT_EQ(back.hour, c.h);
    EXPECT_EQ(back.minute, c.mi);
    EXPECT_EQ(back.second, c.s);
    EXPECT_EQ(back.day_of_week, c.dow) << c.secs;
  }
  // A month outside 1..13 adds nothing.
  time_julian_type bad{1981, 0, 1, 0, 0, 0, 0};
  time_julian_type jan{1981, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(time_julian_to_secs(&bad), time_julian_to_secs(&jan));
}

TEST_F(TimeCalendar, TimestampConversions) {
  // 1,000 ms = 800 units of 1.25 ms.
  EXPECT_EQ(time_ms_to_timestamp(1000), 800ull << 16);
  EXPECT_EQ(time_timestamp_to_ms(800ull << 16), 1000u);
  // 24,000 ticks are one 1.25 ms unit: the fraction carries into the upper part.
  EXPECT_EQ(time_timestamp_add_ticks(0, 24000), 1ull << 16);
  EXPECT_EQ(time_timestamp_add_ticks(0, 12000), 24576u);
  EXPECT_EQ(time_timestamp_to_ms(time_timestamp_add_ticks(0, hw::ms_to_ticks(1234))), 1234u);
}

// A fake item store and real-time clock.
std::map<std::string, std::vector<uint8_t>> g_items;
uint32_t g_rtc_secs = 0;
std::vector<uint32_t> g_persisted, g_sent;

int item_get(const char *path, void *buf, uint32_t size) {
  auto it = g_items.find(path);
  if (it == g_items.end() || it->second.size() != size) return -1;
  std::memcpy(buf, it->second.data(), size);
  return (int)size;
}
int item_put(const char *path, const void *buf, uint32_t size, uint32_t flags, uint32_t mode) {
  EXPECT_EQ(flags, 0x80040u);
  EXPECT_EQ(mode, 0777u);
  auto *p = static_cast<const uint8_t *>(buf);
  g_items[path] = std::vector<uint8_t>(p, p + size);
  return 0;
}
int rtc_read(uint32_t *s, uint32_t *ms) {
  *s = g_rtc_secs;
  *ms = 250;
  return 0;
}

int64_t stored(int base) {
  auto &v = g_items["/nvm/alpha/item_file/time/ats_" + std::to_string(base)];
  int64_t o = 0;
  for (size_t i = 0; i < v.size(); i++) o |= (int64_t)v[i] << (8 * i);
  return o;
}

void start_time_service() {
  static const time_osal_ops_type ops{rtc_read, nullptr, item_get, item_put};
  time_osal_ops_provide(&ops);
  static const time_sync_hooks_type hooks{
      [](uint32_t base, int64_t) {
        g_persisted.push_back(base);
        return 0;
      },
      [](uint32_t base, uint64_t) { g_sent.push_back(base); }};
  time_sync_hooks_set(&hooks);
  time_init();
  time_init_conf();
}

TEST_F(TimeBases, UnusableClockResetsEveryPersistentBase) {
  ASSERT_EQ(0, ttest::run([] {
    for (int b = 1; b <= 12; b++) {
      std::vector<uint8_t> v(8, 0);
      v[0] = 0x40;  // some stored offset
      g_items["/nvm/alpha/item_file/time/ats_" + std::to_string(b)] = v;
    }
    g_rtc_secs = 30;  // below one minute
    start_time_service();
    for (int b = 1; b <= 12; b++) {
      EXPECT_EQ(time_genoff_offset(b), 0) << b;
      EXPECT_EQ(stored(b), 0) << b;  // rewritten
    }
  }));
}

TEST_F(TimeBases, SeedingSettingThresholdsAndMirrors) {
  ASSERT_EQ(0, ttest::run([] {
    // 2024-12-31 12:34:56 as seconds since 6 January 1980 (see kCalendar).
    g_rtc_secs = 1419683696;
    std::vector<uint8_t> v(8, 0);
    v[0] = 0x10;
    v[1] = 0x27;  // 10,000 ms stored for base 3
    g_items["/nvm/alpha/item_file/time/ats_3"] = v;
    start_time_service();
    uint64_t ms0 = 0;
    time_genoff_get(0, &ms0, TIME_FMT_MSEC);
    EXPECT_NEAR((double)ms0, 1419683696250.0, 1.0);
    EXPECT_EQ(time_genoff_offset(3), 10000);
    uint64_t ms3 = 0;
    time_genoff_get(3, &ms3, TIME_FMT_MSEC);
    EXPECT_NEAR((double)ms3, 1419683696250.0 + 10000, 1.0);
    time_julian_type j{};
    time_genoff_get(0, &j, TIME_FMT_JULIAN);
    EXPECT_EQ(j.year, 2024);
    EXPECT_EQ(j.hour, 12);
    EXPECT_EQ(j.minute, 34);

    // A change of 5 ms is neither persisted nor sent; one of 11 ms is both.
    uint64_t now2 = 0;
    time_genoff_get(2, &now2, TIME_FMT_MSEC);
    uint64_t target = now2 + 5;
    time_genoff_set(2, &target, TIME_FMT_MSEC);
    EXPECT_TRUE(g_persisted.empty());
    EXPECT_TRUE(g_sent.empty());
    target = now2 + 5 + 11;
    time_genoff_set(2, &target, TIME_FMT_MSEC);
    EXPECT_EQ(g_persisted, (std::vector<uint32_t>{2}));
    EXPECT_EQ(g_sent, (std::vector<uint32_t>{2}));
    EXPECT_TRUE(time_genoff_is_valid(2));

    // Base 7 mirrors into base 1, which then serves the time of day.
    const uint32_t secs = 1419683696 + 3600;
    time_genoff_set(7, &secs, TIME_FMT_SECS);
    EXPECT_EQ(time_genoff_offset(1), time_genoff_offset(7));
    EXPECT_TRUE(time_genoff_is_valid(1));
    EXPECT_EQ(time_get_secs(), secs);
    EXPECT_NEAR((double)time_get_ms(), secs * 1000.0, 2.0);

    // Moving the real-time clock base moves the stacked bases.
    const int64_t before7 = time_genoff_offset(7);
    uint64_t m7 = 0;
    time_genoff_get(7, &m7, TIME_FMT_MSEC);
    uint64_t rtc = ms0 + 100000;
    time_genoff_set(0, &rtc, TIME_FMT_MSEC);
    uint64_t m7b = 0;
    time_genoff_get(7, &m7b, TIME_FMT_MSEC);
    EXPECT_EQ(time_genoff_offset(7), before7);
    EXPECT_NEAR((double)(m7b - m7), 100000.0, 2.0);

    // Shutdown saves every base, base 0 included.
    time_genoff_save_all();
    EXPECT_EQ(stored(0), time_genoff_offset(0));
    EXPECT_EQ(stored(7), time_genoff_offset(7));
  }));
}

TEST_F(TimeBasesDeath, BaseIdOutOfRangeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hw_console_set_echo(1);
        uint64_t v = 0;
        time_genoff_get(13, &v, TIME_FMT_MSEC);
      },
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL time_genoff:180 Error Fatal, parameters: 13 ");
}

}  // namespace
