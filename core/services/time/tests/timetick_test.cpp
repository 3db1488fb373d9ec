// Conversions between counter ticks and time units, with their rounding.
#include <gtest/gtest.h>

#include <string>

#include "hw/hw.h"
#include "timetick.h"

namespace {

struct Case {
  uint64_t in;
  uint32_t unit;
  uint64_t out;
};

TEST(Timetick, ToTicks) {
  const Case cases[] = {
      {1, TIME_UNIT_MSEC, 19200},        {1, TIME_UNIT_USEC, 19},
      {1000, TIME_UNIT_USEC, 19200},     {2, TIME_UNIT_SEC, 38400000},
      {1, TIME_UNIT_MIN, 1152000000},    {7, TIME_UNIT_TICK, 7},
  };
  for (const Case &c : cases) {
    uint32_t r32 = 0;
    uint64_t r64 = 0;
    Timetick_CvtToTimetick32(nullptr, (uint32_t)c.in, c.unit, &r32);
    Timetick_CvtToTimetick64(nullptr, c.in, c.unit, &r64);
    EXPECT_EQ(r32, (uint32_t)c.out) << c.in << " unit " << c.unit;
    EXPECT_EQ(r64, c.out) << c.in << " unit " << c.unit;
  }
  // An hour does not fit 32 bits of ticks; the 64-bit form keeps it.
  uint64_t h = 0;
  Timetick_CvtToTimetick64(nullptr, 1, TIME_UNIT_HOUR, &h);
  EXPECT_EQ(h, 69120000000ull);
}

TEST(Timetick, FromTicksRounding) {
  const Case cases32[] = {
      {19200, TIME_UNIT_USEC, 1000}, {19199, TIME_UNIT_USEC, 1000},  // 100 µs steps, nearest
      {1919, TIME_UNIT_USEC, 100},   {959, TIME_UNIT_USEC, 0},
      {28799, TIME_UNIT_MSEC, 1},    {28800, TIME_UNIT_MSEC, 2},
      {38399999, TIME_UNIT_SEC, 1},  {19200000u * 120, TIME_UNIT_MIN, 2},
  };
  for (const Case &c : cases32) {
    uint32_t r = 0;
    Timetick_CvtFromTimetick32(nullptr, (uint32_t)c.in, c.unit, &r);
    EXPECT_EQ(r, c.out) << c.in << " unit " << c.unit;
  }
  const Case cases64[] = {
      {28799, TIME_UNIT_MSEC, 1}, {28800, TIME_UNIT_MSEC, 2},
      {19199, TIME_UNIT_USEC, 999},  // truncated in the 64-bit form
      // Large counts (expected values from exact integer arithmetic in Python):
      // nothing may overflow, though x 1,000,000 of the count would.
      {0x00FFFFFF00000000ull, TIME_UNIT_USEC, 3752999465779200ull},
      {0x00FFFFFF00000000ull + 9600, TIME_UNIT_MSEC, 3752999465780ull},
      {19200000ull * 3600 * 5, TIME_UNIT_HOUR, 5},
  };
  for (const Case &c : cases64) {
    uint64_t r = 0;
    Timetick_CvtFromTimetick64(nullptr, c.in, c.unit, &r);
    EXPECT_EQ(r, c.out) << c.in << " unit " << c.unit;
  }
}

TEST(Timetick, MicrosecondForms) {
  uint32_t v = 0;
  Timetick_CvtFromUsec(nullptr, 1000, TIME_UNIT_TICK, &v);
  EXPECT_EQ(v, 19200u);
  Timetick_CvtFromUsec(nullptr, 7200000000ull, TIME_UNIT_HOUR, &v);
  EXPECT_EQ(v, 2u);
  uint64_t us = 0;
  Timetick_CvtToUsec(nullptr, 19200, TIME_UNIT_TICK, &us);
  EXPECT_EQ(us, 1000u);
  Timetick_CvtToUsec(nullptr, 3, TIME_UNIT_MIN, &us);
  EXPECT_EQ(us, 180000000u);
}

TEST(Timetick, InvalidUnitPassesValueThroughAndLogs) {
  hw_console_clear();
  uint32_t r = 0;
  Timetick_CvtToTimetick32(nullptr, 5, 6, &r);
  EXPECT_EQ(r, 5u);
  uint64_t r64 = 0;
  Timetick_CvtFromTimetick64(nullptr, 9, 7, &r64);
  EXPECT_EQ(r64, 9u);
  Timetick_CvtFromUsec(nullptr, 9, 6, &r);
  EXPECT_EQ(r, 0u);
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  hw_console_snapshot(s.data(), s.size());
  EXPECT_NE(s.find("Timetick_CvtToTimetick32: Invalid timetick conversion 6"), std::string::npos);
  EXPECT_NE(s.find("Timetick_CvtFromTimetick64: Invalid timetick conversion 7"), std::string::npos);
}

TEST(Timetick, TimeToTicksAndCounterReads) {
  EXPECT_EQ(zelt_time_to_ticks(5, TIME_UNIT_MIN), ~0ull);
  EXPECT_EQ(zelt_time_to_ticks(3, TIME_UNIT_SEC), 57600000ull);
  EXPECT_EQ(zelt_time_to_ticks(3, TIME_UNIT_TICK), 3ull);
  EXPECT_EQ(zelt_time_to_ticks(2, TIME_UNIT_USEC), 38ull);
  // And back, by the device's conversion.
  EXPECT_EQ(timetick_to_unit(19200000, TIME_UNIT_MSEC), 1000ull);
  EXPECT_EQ(timetick_to_unit(19200000, TIME_UNIT_TICK), 19200000ull);
  EXPECT_EQ(timetick_to_unit(19200000, TIME_UNIT_MIN), ~0ull);
  // Not attached yet: the count reads all-ones.
  EXPECT_EQ(timetick_get(), ~0ull);
  // The sleep-clock read attaches the device.
  hw_clock_set_virtual(1);
  hw_clock_advance_to(hw_clock_now() + 586 * 1000);
  EXPECT_GE(timetick_get_sclk(), 1000u);
  EXPECT_NE(timetick_get(), ~0ull);
  EXPECT_EQ(timetick_get() / 586, timetick_get_sclk());
}

}  // namespace
