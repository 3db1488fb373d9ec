// CPU scaling in the booted image: the Classic thresholds, the MIPS table's
// levels, the start-up floor and the idle image scaling down, the
// required floor and the isochronous count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ULogCore.h"
#include "ULogFront.h"
#include "dcvs.h"
#include "hw/clock_ctrl.h"
#include "in_process_image.h"
#include "npa.h"
#include "timer.h"
#include "timetick.h"
#include "usb_idle.h"
#include "zelt.h"

using testsupport::run_in_process_image;

namespace {

// What "/core/cpu" asks of "/clk/cpu".
npa_resource_state cpu_khz_request() {
  for (npa_client *c = npa_find_resource("/clk/cpu")->clients; c; c = c->next)
    if (std::string(c->name) == "/node/core/cpu") return NPA_ACTIVE_REQUEST(c).state;
  ADD_FAILURE() << "no client of /node/core/cpu";
  return 0;
}

uint32_t cpu_hz() {
  hw_clock_state s{};
  EXPECT_EQ(0, hw_clock_get(HW_CLOCK_CPU_NAME, &s));
  return s.hz;
}

npa_resource_state state_of(const char *resource) {
  npa_query_result r{};
  EXPECT_EQ(NPA_QUERY_SUCCESS, npa_query_by_name(resource, NPA_QUERY_CURRENT_STATE, &r)) << resource;
  return r.data.state;
}

TEST(DcvsImage, ClassicThresholdsAndLevels) {
  struct Plan {
    std::vector<uint32_t> mips, lower, upper;
  } const plans[] = {
      {{403, 499, 806}, {0, 3542, 4191}, {3627, 4491, 7254}},  // the target's table
      {{100, 200, 400}, {0, 800, 1600}, {900, 1800, 3600}},
  };
  for (const Plan &p : plans) {
    std::vector<uint32_t> lo(p.mips.size()), up(p.mips.size());
    dcvs_classic_build_thresholds(p.mips.data(), (uint32_t)p.mips.size(), lo.data(), up.data());
    EXPECT_EQ(p.lower, lo) << p.mips[0];
    EXPECT_EQ(p.upper, up) << p.mips[0];
  }
  struct {
    uint32_t mips, level;
  } const levels[] = {{0, 0}, {403, 0}, {404, 1}, {450, 1}, {499, 1}, {500, 2}, {900, 2}};
  for (const auto &l : levels) EXPECT_EQ(l.level, dcvs_core_level_for_mips(l.mips)) << l.mips;
  struct {
    const char *text, *algorithm;
  } const names[] = {{"FIXED", "Fixed"},       {"Class", "Classic"}, {"classic", "Classic"}, {"reque", "Requests"},
                     {"abc", "Disabled"},      {"", "Disabled"},     {"Fix", "Disabled"},    {"Disab", "Disabled"}};
  for (const auto &n : names) EXPECT_STREQ(n.algorithm, dcvs_algorithm_for(n.text)) << n.text;
}

// A clock change inside a 50 ms Classic sample: it goes on while more
// than a sixteenth of the period (3 ms) is left, and ends at once after.
TEST(DcvsImage, AClockChangeLateInASampleEndsIt) {
  struct {
    uint32_t period_ms, elapsed_ms;
    int continues;
  } const cases[] = {{50, 0, 1}, {50, 10, 1}, {50, 46, 1}, {50, 47, 0}, {50, 48, 0}, {50, 50, 0}, {50, 60, 0},
                     {16, 14, 1}, {16, 15, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(c.continues, dcvs_classic_sample_continues(c.period_ms, c.elapsed_ms))
        << c.elapsed_ms << " ms into " << c.period_ms;
}

// The CPU's level, what "/core/cpu" asks of the clock, the clock's rate and
// the level's bus bandwidth, read together; a wanted 0 is not compared.
struct CpuLevel {
  npa_resource_state mips, khz_request;
  uint32_t hz;
  npa_resource_state bus;
  bool matches(const CpuLevel &want) const {
    return (!want.mips || mips == want.mips) && (!want.khz_request || khz_request == want.khz_request) &&
           (!want.hz || hz == want.hz) && (!want.bus || bus == want.bus);
  }
};

CpuLevel cpu_level() { return {state_of("/core/cpu"), cpu_khz_request(), cpu_hz(), state_of("/core/cpu/bus")}; }

std::string describe(const CpuLevel &l) {
  return std::to_string(l.mips) + " MIPS, " + std::to_string(l.khz_request) + " kHz asked, " + std::to_string(l.hz) +
         " Hz, bus " + std::to_string(l.bus);
}

// Waits, bounded on the host clock, until the CPU is at `want`. The load the
// algorithm measures is the image's busy time, and on a loaded host a
// thread kept off the CPU counts as busy, so a sample can take the level up
// for a while; a wrong vote or table never reaches `want` at all.
::testing::AssertionResult reaches(const CpuLevel &want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  CpuLevel now = cpu_level();
  while (!now.matches(want)) {
    if (std::chrono::steady_clock::now() > end)
      return ::testing::AssertionFailure() << "at " << describe(now) << ", not " << describe(want);
    zelt_sleep(10);
    now = cpu_level();
  }
  return ::testing::AssertionSuccess();
}

TEST(DcvsImage, IdleImageScalesDownAfterTheStartupFloor) {
  EXPECT_EQ(0, run_in_process_image([] {
    dcvs_state s{};
    dcvs_get_state(&s);
    EXPECT_STREQ("Classic", s.algorithm) << "the target's override";
    // Wait for the USB stack's rail vote to go (until its low-power entry
    // it keeps the clock a level up), then for the 1,000 ms floor and the
    // samples after it.
    ASSERT_TRUE(wait_for_usb_low_power());
    EXPECT_TRUE(reaches({403, 403200u, 403200000u, 672u})) << "the bottom level and its bandwidth";
    dcvs_get_state(&s);
    EXPECT_EQ(1u, s.reserved) << "the algorithm's decisions came through the reserved client";
    EXPECT_GE(s.reserved_priority, 0) << "its thread's priority is kept for the clock-change subscribers";
    char buf[8192] = {};
    ulog_text_snapshot(ULogCore_FindLog("CPUDyn0"), buf, sizeof buf);
    EXPECT_NE(std::string::npos, std::string(buf).find("CLASSIC_ALGO")) << buf;
    ulog_text_snapshot(ULogCore_FindLog("CPUMon0"), buf, sizeof buf);
    EXPECT_NE(std::string::npos, std::string(buf).find("CPU_MONITOR (sysStartTick: ")) << buf;

    // Required requests add up, each clipped to the top MIPS.
    npa_client_handle a = npa_create_sync_client("/core/cpu", "a", NPA_CLIENT_REQUIRED);
    npa_client_handle b = npa_create_sync_client("/core/cpu", "b", NPA_CLIENT_REQUIRED);
    ASSERT_TRUE(a && b);
    npa_issue_required_request(a, 300);
    npa_issue_required_request(b, 900);
    dcvs_get_state(&s);
    EXPECT_EQ(300u + 806u, s.active_floor);
    EXPECT_EQ(806400u, cpu_khz_request());
    npa_complete_request(b);
    npa_issue_required_request(a, 450);
    // The floor of 450 MIPS takes the middle level (a busy sample may add
    // to it for a while, as above).
    EXPECT_TRUE(reaches({0, 499200u, 0, 1344u}));
    npa_complete_request(a);
    npa_destroy_client(a);
    npa_destroy_client(b);

    // Zero isochronous requests do not drive the count below zero.
    npa_client_handle iso = npa_create_sync_client("/core/cpu", "iso", NPA_CLIENT_ISOCHRONOUS);
    ASSERT_NE(nullptr, iso);
    npa_issue_required_request(iso, 0);
    npa_issue_required_request(iso, 0);
    dcvs_get_state(&s);
    EXPECT_EQ(0u, s.isochronous);
    npa_issue_required_request(iso, 100);
    dcvs_get_state(&s);
    EXPECT_EQ(1u, s.isochronous);
    EXPECT_EQ(806400u, cpu_khz_request()) << "an isochronous client holds the top";
    EXPECT_EQ(806400000u, cpu_hz());
    EXPECT_EQ(1532u, state_of("/core/cpu/bus"));
    npa_destroy_client(iso);
  }));
}

void ms_sleep() { timer_sleep(1, TIME_UNIT_MSEC, 1); }

// The SysTime of the last Classic sample logged (0: none yet).
unsigned long long last_sample_end(std::string *text = nullptr) {
  static char buf[1 << 17];  // the whole log's text, its latest lines at the end
  ulog_text_snapshot(ULogCore_FindLog("CPUDyn0"), buf, sizeof buf);
  const std::string log = buf;
  if (text) *text = log;
  const size_t p = log.rfind("CLASSIC_ALGO (AvgMipsWPrec: ");
  if (p == std::string::npos) return 0;
  const size_t q = log.find("(SysTime: ", p);
  return q == std::string::npos ? 0 : std::strtoull(log.c_str() + q + 10, nullptr, 10);
}

// The CPU clock changed by another client 10 ms into a Classic sample: the
// time so far is counted at the old rate and the rest is measured from
// the change, so the sample that ends next began at the change, still
// within the period of the one it continues (without the notification it
// began 10 ms before the change, at the old rate).
TEST(DcvsImage, AClockChangeMidSampleContinuesItFromTheChange) {
  EXPECT_EQ(0, run_in_process_image([] {
    npa_client_handle c = npa_create_sync_client("/clk/cpu", "clock_change_test", NPA_CLIENT_REQUIRED);
    ASSERT_NE(nullptr, c);
    // A sample just begun at the bottom level, the core kept awake (1 ms
    // non-deferrable sleeps; the kernel's own sleep counts 10 ms ticks) so
    // that the deferrable sample ends on time; start-up's busy stretches
    // raise the level for a while.
    unsigned long long began = 0;
    for (int tries = 0; tries < 200 && !began; tries++) {
      const unsigned long long before = last_sample_end();
      for (int i = 0; i < 100 && last_sample_end() == before; i++) ms_sleep();
      const unsigned long long end = last_sample_end();
      for (int i = 0; i < 10; i++) ms_sleep();
      if (cpu_hz() == 403200000u && last_sample_end() == end) began = end;
    }
    ASSERT_NE(0u, began);
    const uint64_t changed_at = timetick_get();
    ASSERT_LT(changed_at - began, 40ull * 19200) << "well inside the 50 ms sample";
    npa_issue_required_request(c, 806400);
    ASSERT_EQ(806400000u, cpu_hz());
    for (int i = 0; i < 100 && last_sample_end() == began; i++) ms_sleep();
    std::string log;
    const unsigned long long next_end = last_sample_end(&log);
    const size_t p = log.rfind("CLASSIC_ALGO (AvgMipsWPrec: ");
    ASSERT_NE(std::string::npos, p);
    int delta = 0;
    ASSERT_EQ(1, std::sscanf(log.c_str() + log.find("(DeltaTime: ", p), "(DeltaTime: %d)", &delta)) << log.substr(p, 200);
    EXPECT_GE(next_end - (unsigned long long)delta, changed_at) << "measured from the change: " << log.substr(p, 200);
    EXPECT_LE(next_end - began, 50ull * 19200 + 19200) << "within the period of the sample it continues";
    npa_complete_request(c);
    npa_destroy_client(c);
  }));
}

}  // namespace
