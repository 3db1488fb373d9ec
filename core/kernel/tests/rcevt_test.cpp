// Named events: counting, registrants, waiting for a count, the pools, and
// callback rounds with their time limit.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "rcevt.h"
#include "rcevt_internal.h"
#include "zelt.h"
#include "zelt_report.h"

using ktest::run_in_kernel;
using ktest::spawn;

namespace {

// Each case stands for a fresh boot.
using Rcecb = ktest::BootTest;
using RcecbDeath = ktest::BootTest;
using Rcevt = ktest::BootTest;

// Shows which calls create an event, with signal and create doing so and the queries not, and that
// a wait whose target is already met returns without blocking.
TEST_F(Rcevt, SignalWithoutRegistrantsCountsAndAReachedCountIsNotWaitedFor) {
  EXPECT_EQ(run_in_kernel([] {
              EXPECT_EQ(rcevt_search_name("evt"), nullptr);
              EXPECT_EQ(rcevt_getcount_name("evt"), 0u);
              EXPECT_EQ(rcevt_search_name("evt"), nullptr);  // queries never create
              // The first signal to an unknown name both creates the event and counts, so with the
              // signal by handle below the count is 2.
              RCEVT_HANDLE h = rcevt_signal_name("evt");
              ASSERT_NE(h, nullptr);
              EXPECT_EQ(rcevt_signal_handle(h), h);
              EXPECT_EQ(rcevt_getcount_name("evt"), 2u);
              EXPECT_EQ(rcevt_search_name("evt"), h);
              EXPECT_EQ(rcevt_create_name("evt"), h);
              // The count already equals the target of 2. An unchanged clock shows that the wait
              // did not sleep; nobody else here would signal to end it.
              const uint32_t before = rtos_time_get();
              EXPECT_EQ(rcevt_wait_count_name("evt", 2), h);
              EXPECT_EQ(rtos_time_get(), before);
              // One added last character is another event.
              EXPECT_NE(rcevt_create_name("evt2"), h);
              EXPECT_EQ(rcevt_getcount_name("evt2"), 0u);
              // A callback event of the same name is the same record.
              EXPECT_EQ(rcecb_search_name("evt"), h);
              // Null handles do nothing.
              EXPECT_EQ(rcevt_signal_handle(nullptr), nullptr);
              EXPECT_EQ(rcevt_getcount_handle(nullptr), 0u);
              // A null handle must come back at once, not wait for a count that can never arrive.
              EXPECT_EQ(rcevt_wait_count_handle(nullptr, 5), nullptr);
              EXPECT_EQ(rcevt_create_name(nullptr), nullptr);
            }),
            0);
}

TEST_F(Rcevt, RegistrantsGetTheirMaskOnEverySignal) {
  EXPECT_EQ(run_in_kernel([] {
              zelt_signal_t sig{};
              zelt_signal_init(&sig);
              // Both descriptors point at the same signal object and differ only in their masks.
              rcevt_sigex_zelt first{&sig, 0x1};
              rcevt_sigex_zelt again{&sig, 0x6};
              RCEVT_HANDLE h = rcevt_register_sigex_name("reg", RCEVT_SIGEX_TYPE_SIGZELT, &first);
              ASSERT_NE(h, nullptr);
              // The same signal object again updates the mask: one registrant.
              EXPECT_EQ(rcevt_register_sigex_name("reg", RCEVT_SIGEX_TYPE_SIGZELT, &again), h);
              EXPECT_EQ(rcevt_getregistrants_name("reg"), 1u);
              rcevt_signal_name("reg");
              // 0x6 and not 0x7: the second registration replaces the first mask instead of adding
              // to it.
              EXPECT_EQ(zelt_signal_get(&sig), 0x6u);
              // Cleared so that the next read shows only what the second signal sets. A
              // registration therefore outlasts the signal it answered.
              zelt_signal_clear(&sig, ~0u);
              rcevt_signal_name("reg");
              EXPECT_EQ(zelt_signal_get(&sig), 0x6u);
              zelt_signal_clear(&sig, ~0u);
              // Only the signal kind registers.
              EXPECT_EQ(rcevt_register_sigex_name("reg", 0x11, &first), nullptr);
              EXPECT_EQ(rcevt_register_sigex_name("reg", RCEVT_SIGEX_TYPE_SIGZELT, nullptr), nullptr);
              // The match goes by signal object, not by mask: this descriptor carries 0x1 while
              // 0x6 is registered. A second attempt finds nothing and returns null.
              EXPECT_EQ(rcevt_unregister_sigex_name("reg", RCEVT_SIGEX_TYPE_SIGZELT, &first), h);
              EXPECT_EQ(rcevt_getregistrants_name("reg"), 0u);
              EXPECT_EQ(rcevt_unregister_sigex_name("reg", RCEVT_SIGEX_TYPE_SIGZELT, &first), nullptr);
              rcevt_signal_name("reg");
              EXPECT_EQ(zelt_signal_get(&sig), 0u);
              // Unregistering gives the node back, so the count of nodes in use returns to zero.
              EXPECT_EQ(rcevt_stats().nodes_in_use, 0u);
              zelt_signal_destroy(&sig);
            }),
            0);
}

TEST_F(Rcevt, WaiterIsReleasedWhenTheCountIsReached) {
  EXPECT_EQ(run_in_kernel([] {
              bool released = false;
              // The waiter creates the event by waiting on it, with the count at 0 and a target of
              // 3. It refers to this scope's variables and has to end before the scope does.
              std::function<void()> waiter = [&] {
                rcevt_wait_count_name("cnt", 3);
                released = true;
              };
              spawn("waiter", 50, &waiter);  // runs at once and blocks
              // A blocked waiter counts as a registrant until it is released, which is why the
              // number falls back to 0 at the end.
              EXPECT_EQ(rcevt_getregistrants_name("cnt"), 1u);
              rcevt_signal_name("cnt");
              rcevt_signal_name("cnt");
              EXPECT_FALSE(released);
              rcevt_signal_name("cnt");
              // The flag is already set when the third signal returns, so the waiter ran before
              // the signalling thread went on.
              EXPECT_TRUE(released);
              EXPECT_EQ(rcevt_getregistrants_name("cnt"), 0u);
            }),
            0);
}

TEST_F(Rcevt, SeventeenthEventAndRegistrantComeFromASecondPool) {
  EXPECT_EQ(run_in_kernel([] {
              std::vector<std::string> names;
              for (int i = 0; i < 17; i++) names.push_back("pool_evt_" + std::to_string(i));
              for (int i = 0; i < 16; i++) ASSERT_NE(rcevt_create_name(names[i].c_str()), nullptr);
              // Sixteen records fill the first pool exactly, and the next create has to add
              // another. These totals hold only when no earlier event is left over.
              EXPECT_EQ(rcevt_stats().record_pools, 1u);
              EXPECT_EQ(rcevt_stats().records_in_use, 16u);
              ASSERT_NE(rcevt_create_name(names[16].c_str()), nullptr);
              EXPECT_EQ(rcevt_stats().record_pools, 2u);
              // All 17 stay distinct and findable.
              for (int i = 0; i < 17; i++) {
                // Each name is signalled once. If two names shared a record, the later one would
                // read 2.
                rcevt_signal_name(names[i].c_str());
                EXPECT_EQ(rcevt_getcount_name(names[i].c_str()), 1u);
              }

              zelt_signal_t sigs[17];
              for (auto &s : sigs) {
                zelt_signal_init(&s);
                // This descriptor ends with the loop pass, yet the signal below must still reach
                // its object. Registration may therefore not keep a pointer to the descriptor
                // itself.
                rcevt_sigex_zelt sx{&s, 1};
                rcevt_register_sigex_name("pool_reg", RCEVT_SIGEX_TYPE_SIGZELT, &sx);
              }
              EXPECT_EQ(rcevt_stats().node_pools, 2u);
              EXPECT_EQ(rcevt_getregistrants_name("pool_reg"), 17u);
              // One signal has to reach registrants from both node pools.
              rcevt_signal_name("pool_reg");
              for (auto &s : sigs) EXPECT_EQ(zelt_signal_get(&s), 1u);
              for (auto &s : sigs) {
                rcevt_sigex_zelt sx{&s, 1};
                // Unregister comes before destroy, so that the event never holds a destroyed
                // signal object. The rebuilt descriptor works because it names the same object.
                rcevt_unregister_sigex_name("pool_reg", RCEVT_SIGEX_TYPE_SIGZELT, &sx);
                zelt_signal_destroy(&s);
              }
            }),
            0);
}

// Callbacks take no argument, so they report through this global. Nothing clears it, and the exact
// comparison below relies on a single round of cb1 to cb3.
std::vector<int> g_order;
void cb1() { g_order.push_back(1); }
void cb2() { g_order.push_back(2); }
void cb3() { g_order.push_back(3); }
// The sleep counts units of 10 ms: 300 of them use up 3000 ms of the limit in the test below.
void cb_three_seconds() { zelt_sleep(300); }
void cb_one_second() { zelt_sleep(100); }

TEST_F(Rcecb, CallbacksRunNewestFirstAndOnceEach) {
  EXPECT_EQ(run_in_kernel([] {
              EXPECT_EQ(rcecb_signal_name("cbs", nullptr), nullptr);  // none registered
              RCECB_HANDLE h = rcecb_register_name("cbs", cb1);
              ASSERT_NE(h, nullptr);
              EXPECT_EQ(rcecb_register_name("cbs", cb2), h);
              // Registering cb1 again keeps its old place too. Had it moved to the front, the
              // round would run 3, 1, 2 instead of 3, 2, 1.
              EXPECT_EQ(rcecb_register_name("cbs", cb1), h);  // again: nothing added
              EXPECT_EQ(rcecb_register_name("cbs", cb3), h);
              EXPECT_EQ(rcecb_register_name("cbs", nullptr), nullptr);
              EXPECT_EQ(rcecb_getcontexts_name("cbs"), 3u);
              // The callbacks have finished when the signal returns, so the order can be read
              // directly afterwards.
              EXPECT_EQ(rcecb_signal_name("cbs", nullptr), h);
              EXPECT_EQ(g_order, (std::vector<int>{3, 2, 1}));
              // Callback rounds do not count as signals.
              EXPECT_EQ(rcevt_getcount_name("cbs"), 0u);
            }),
            0);
}

TEST_F(Rcecb, TimeLeftOfTheLimitIsReturned) {
  EXPECT_EQ(run_in_kernel([] {
              rcecb_register_name("slow", cb_three_seconds);
              // The limit goes in and comes out through the same field: 10000 ms on entry, about
              // 3000 used by the callback, about 7000 left. The tolerance of 20 ms is two sleep
              // units.
              rcecb_timeout limit{10000};
              EXPECT_NE(rcecb_signal_name("slow", &limit), nullptr);
              EXPECT_NEAR(limit.ms, 7000u, 20u);
              // The timed form creates its event and survives a 3 s round.
              EXPECT_EQ(rcecb_signal_name_timed("fresh"), nullptr);
              // The null result above meant that no callback was registered, not that the event
              // was missing: the record now exists.
              EXPECT_NE(rcecb_search_name("fresh"), nullptr);
              EXPECT_NE(rcecb_signal_name_timed("slow"), nullptr);
            }),
            0);
}

TEST_F(RcecbDeath, RoundOverrunningItsLimitIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_kernel([] {
                // EXPECT_EXIT matches its pattern against the child's standard error, so the
                // console text has to be echoed for the reported location to be seen.
                ktest::echo_console();
                rcecb_register_name("overrun", cb_one_second);
                // The callback sleeps about 1000 ms against a limit of 100 ms. An overrun ends the
                // whole process with the fatal exit code; the caller gets no error to handle.
                rcecb_timeout limit{100};
                rcecb_signal_name("overrun", &limit);
              }),
              testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "rcecb:1012");
}

}  // namespace
