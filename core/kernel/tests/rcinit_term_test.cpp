// Termination of the start-up groups: order of the groups' callbacks,
// acknowledgements counted against the registrants, group limits naming the
// task that did not answer, the bailout and the latency idling.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_harness.h"
#include "rcinit_internal.h"
#include "zelt.h"
#include "zelt_report.h"

using ktest::run_in_kernel;
using ktest::spawn;
using rctest::console_at;
using rctest::console_count;

namespace {

constexpr uint32_t kTicksPerSecond = 1000 / RTOS_TICK_MS;

std::vector<int> g_groups_run;

// Each case stands for a fresh boot, and no group has run yet.
class RcinitTerm : public rctest::BootCase {
 protected:
  void SetUp() override {
    BootCase::SetUp();
    g_groups_run.clear();
  }
};
using RcinitTermDeath = RcinitTerm;
template <int G>
void termfn() {
  g_groups_run.push_back(G);
}
void register_all_groups() {
  rcinit_register_termfn_group(0, termfn<0>);
  rcinit_register_termfn_group(1, termfn<1>);
  rcinit_register_termfn_group(2, termfn<2>);
  rcinit_register_termfn_group(3, termfn<3>);
  rcinit_register_termfn_group(4, termfn<4>);
  rcinit_register_termfn_group(5, termfn<5>);
  rcinit_register_termfn_group(6, termfn<6>);
  rcinit_register_termfn_group(7, termfn<7>);
  rcinit_register_termfn_group(8, termfn<7>);  // ignored
}

// A task of the given group that registers for termination and, when told,
// acknowledges after ack_ticks, or never when ack is false.
struct Registrant {
  uint32_t group;
  bool ack;
  uint32_t ack_ticks;
  zelt_signal_t sig{};
  std::function<void()> fn;
  Registrant(uint32_t g, bool a, uint32_t ticks = 0) : group(g), ack(a), ack_ticks(ticks) {
    fn = [this] {
      zelt_signal_init(&sig);
      rcevt_sigex_zelt sx{&sig, 1};
      std::string event = "rci:term:" + std::to_string(group);
      rcevt_register_sigex_name(event.c_str(), RCEVT_SIGEX_TYPE_SIGZELT, &sx);
      zelt_signal_wait(&sig, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
      if (ack_ticks) zelt_sleep(ack_ticks);
      if (ack) rcevt_signal_name("rci:trmack");
      zelt_signal_wait(&sig, 1u << 30, ZELT_SIGNAL_ANY);
    };
  }
};

void expect_termination_done() {
  rcinit_status st = rcinit_status_get();
  EXPECT_EQ(st.group, RCINIT_GROUP_NONE);
  EXPECT_EQ(st.state, RCINIT_STATE_ALL_DONE);
}

TEST_F(RcinitTerm, WithoutRegistrantsOnlyTheCallbacksRunFromGroupSevenDown) {
  EXPECT_EQ(run_in_kernel([] {
              rcinit_term_init();
              register_all_groups();
              EXPECT_EQ(console_count("register termfn not started from rcinit framework group"), 8u);
              const uint32_t start = rtos_time_get();
              rcinit_term();
              EXPECT_LE(rtos_time_get() - start, 1u);  // nothing was waited for
              EXPECT_EQ(g_groups_run, (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}));
              EXPECT_EQ(console_count("terminate begin registrants 0 group"), 8u);
              EXPECT_EQ(console_count("handshake count"), 0u);
              EXPECT_NE(console_at("termfn processing registrants 1 group 7 remaining group timeout 5000"),
                        std::string::npos);
              EXPECT_NE(console_at("bailout timer set 8500"), std::string::npos);
              EXPECT_LT(console_at("termination begins 0"), console_at("terminate end group 0"));
              EXPECT_LT(console_at("terminate end group 0"), console_at("termination ends 0"));
              expect_termination_done();
            }),
            0);
}

TEST_F(RcinitTerm, TwoRegistrantsOfGroupSevenAreCountedAndNotWaitedForLonger) {
  EXPECT_EQ(run_in_kernel([] {
              rcinit_term_init();
              Registrant a(7, true, 10), b(7, true, 20);
              spawn("term_a", 50, &a.fn);
              spawn("term_b", 50, &b.fn);
              const uint32_t start = rtos_time_get();
              rcinit_term();
              EXPECT_LT(console_at("handshake count 1/2 group 7"), console_at("handshake count 2/2 group 7"));
              EXPECT_EQ(console_count("group timer expire"), 0u);
              EXPECT_LT(rtos_time_get() - start, 30u);  // done at the second acknowledgement
              EXPECT_NE(console_at("terminate begin registrants 2 group 7"), std::string::npos);
            }),
            0);
}

TEST_F(RcinitTerm, GroupLimitExpiryNamesTheTaskThatDidNotAcknowledge) {
  EXPECT_EQ(run_in_kernel([] {
              rcinit_term_init();
              register_all_groups();
              Registrant quick(7, true), lazy(7, false), g3(3, true);
              spawn("quick_task", 50, &quick.fn);
              spawn("lazy_task", 50, &lazy.fn);
              spawn("g3_task", 50, &g3.fn);
              const uint32_t start = rtos_time_get();
              rcinit_term();
              const uint32_t waited = rtos_time_get() - start;
              EXPECT_GE(waited, 5 * kTicksPerSecond);  // group 7's limit
              EXPECT_LT(waited, 8 * kTicksPerSecond);  // no bailout
              EXPECT_NE(console_at("group timer expire missing handshake group 7 task_hash 0 task_name lazy_task"),
                        std::string::npos);
              EXPECT_NE(console_at("handshake count 1/1 group 3"), std::string::npos);
              // The termination went on with the other groups.
              EXPECT_EQ(g_groups_run, (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}));
              EXPECT_EQ(console_count("bailout timer expire"), 0u);
              rcinit_book_slot s{};
              ASSERT_TRUE(rcinit_book_slot_get(rcinit_book_table::termination, 0, &s));
              EXPECT_EQ(s.group, 7u);
              EXPECT_EQ(s.handshake, 1u);
            }),
            0);
}

TEST_F(RcinitTerm, BailoutSkipsTheRemainingGroupsButRunsGroupZerosCallbacks) {
  EXPECT_EQ(run_in_kernel([] {
              rcinit_term_init();
              register_all_groups();
              EXPECT_EQ(rcinit_term_timeout_set(300), RCINIT_TERM_TIMEOUT_DEFAULT_MS);
              // Group 6 without a limit waits for its acknowledgement or the bailout.
              EXPECT_EQ(rcinit_term_timeout_group_set(6, 0), RCINIT_TERM_TIMEOUT_GROUP_MID_MS);
              Registrant stuck(6, false);
              spawn("stuck_task", 50, &stuck.fn);
              const uint32_t start = rtos_time_get();
              rcinit_term();
              EXPECT_NEAR(rtos_time_get() - start, 30u, 2u);
              EXPECT_EQ(g_groups_run, (std::vector<int>{7, 0}));
              EXPECT_NE(console_at("bailout timer termfn processing group 0"), std::string::npos);
              EXPECT_NE(console_at("bailout timer expire group 6"), std::string::npos);
              EXPECT_EQ(console_count("terminate begin registrants 0 group 5"), 0u);
              expect_termination_done();
            }),
            0);
}

TEST_F(RcinitTerm, LatencyIdlesInHalfSecondStepsUntilTheBailout) {
  EXPECT_EQ(run_in_kernel([] {
              rcinit_term_init();
              rcinit_term_timeout_set(1200);
              EXPECT_EQ(rcinit_term_latency_enable_set(1), 0u);
              const uint32_t start = rtos_time_get();
              rcinit_term();
              EXPECT_NEAR(rtos_time_get() - start, 120u, 2u);
              EXPECT_EQ(console_count("ARTIFICIAL LATENCY BEG"), 1u);
              EXPECT_EQ(console_count("ARTIFICIAL LATENCY ACTIVE"), 2u);
              EXPECT_LT(console_at("ARTIFICIAL LATENCY END"), console_at("termination ends 0"));
            }),
            0);
}

TEST_F(RcinitTerm, NoBailoutTimeMeansNoBailoutAndNoLatency) {
  EXPECT_EQ(run_in_kernel([] {
              rcinit_term_init();
              rcinit_term_timeout_set(0);
              rcinit_term_latency_enable_set(1);
              rcinit_term_timeout_group_set(7, 0);
              Registrant slow(7, true, 20 * kTicksPerSecond);  // beyond the default bailout
              spawn("slow_task", 50, &slow.fn);
              rcinit_term();
              EXPECT_NE(console_at("handshake count 1/1 group 7"), std::string::npos);
              EXPECT_EQ(console_count("bailout timer"), 0u);
              EXPECT_EQ(console_count("ARTIFICIAL LATENCY"), 0u);
            }),
            0);
}

TEST_F(RcinitTerm, SettersReturnThePreviousValue) {
  EXPECT_EQ(rcinit_term_err_fatal_enable_set(1), 0u);
  EXPECT_EQ(rcinit_term_err_fatal_enable_set(0), 1u);
  EXPECT_EQ(rcinit_term_timeout_group_set(0, 10), RCINIT_TERM_TIMEOUT_GROUP_0_MS);
  EXPECT_EQ(rcinit_term_timeout_group_set(7, 10), RCINIT_TERM_TIMEOUT_GROUP_7_MS);
  EXPECT_EQ(rcinit_term_timeout_group_set(3, 10), RCINIT_TERM_TIMEOUT_GROUP_MID_MS);
  EXPECT_EQ(rcinit_term_timeout_group_set(8, 10), 0u);
  EXPECT_EQ(rcinit_term_timeout_group_set(0, 1), 10u);
}

// "tms_rcinit" as the device configuration gives it: a property present
// replaces the setting, an absent one (or another entry) leaves it.
TEST_F(RcinitTerm, SettingsComeFromTheDeviceConfigurationWhereGiven) {
  rcinit_devcfg_reader_set([](const char *entry, const char *property, uint32_t *value) {
    static const std::map<std::string, uint32_t> kEntry = {
        {"rcinit_term_timeout", 300}, {"rcinit_term_timeout_group_7", 0}, {"rcinit_term_timeout_group_0", 40},
        {"rcinit_term_err_fatal_enable", 1}};
    const auto it = kEntry.find(property);
    if (std::string(entry) != "tms_rcinit" || it == kEntry.end()) return 0;
    *value = it->second;
    return 1;
  });
  rcinit_term_settings_read();
  EXPECT_EQ(rcinit_term_timeout_set(0), 300u);
  EXPECT_EQ(rcinit_term_timeout_group_set(7, 0), 0u);
  EXPECT_EQ(rcinit_term_timeout_group_set(0, 0), 40u);
  EXPECT_EQ(rcinit_term_timeout_group_set(6, 0), RCINIT_TERM_TIMEOUT_GROUP_MID_MS);  // absent: the default
  EXPECT_EQ(rcinit_term_err_fatal_enable_set(0), 1u);
  EXPECT_EQ(rcinit_term_latency_enable_set(0), 0u);
  rcinit_devcfg_reader_set(nullptr);
  rcinit_term_settings_read();  // no configuration: what the setters stored stays
  EXPECT_EQ(rcinit_term_timeout_set(0), 0u);
}

TEST_F(RcinitTermDeath, BailoutIsFatalWhenEnabled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_kernel([] {
                ktest::echo_console();
                rcinit_term_init();
                rcinit_term_err_fatal_enable_set(1);
                rcinit_term_timeout_set(100);
                rcinit_term_timeout_group_set(7, 0);
                Registrant stuck(7, false);
                spawn("stuck_task", 50, &stuck.fn);
                rcinit_term();
              }),
              testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "rcinit_zelt_term:507");
}

}  // namespace
