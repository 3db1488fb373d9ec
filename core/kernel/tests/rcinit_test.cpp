// The start-up group walk over a small table of the test's own: init
// functions, handshakes, release together, spawning from group 0, and the
// fatal paths of a broken table. The image's own table is tested with the
// image (tests/image/kernel/rcinit_image_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <string>

#include "kernel_harness.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_harness.h"
#include "rcinit_hash.h"
#include "rcinit_tables.h"
#include "zelt.h"
#include "zelt_report.h"

using ktest::run_in_kernel;
using ktest::spawn;
using rctest::at;
using rctest::console_at;
using rctest::console_count;
using rctest::note;

namespace {

// Each case stands for a fresh boot.
using RcinitWalk = rctest::BootCase;
using RcinitWalkDeath = rctest::BootCase;

constexpr uint32_t kRcinitPriority = 71;
constexpr int kWaitTicks = 100000;

// ---- the group walk over a test table -------------------------------------------

zelt_signal_t g_park;  // never set: tasks that are done stay blocked on it

[[noreturn]] void park() {
  for (;;) zelt_signal_wait(&g_park, 1u << 31, ZELT_SIGNAL_ANY);
}

rcinit_status g_status_in_init_a;

void init_a() {
  note("init_a");
  g_status_in_init_a = rcinit_status_get();
}
void init_b() { note("init_b"); }
void init_g2() { note("init_g2"); }
void init_g6() { note("init_g6"); }

void spawned_main(uintptr_t) {
  note("spawned:begin");
  rcinit_handshake_startup();
  note("spawned:after");
  park();
}
void spawner() {
  rcinit_initfn_spawn_task(rcinit_lookup("t_spawned"), spawned_main);
  note("spawner:returned");
}

// More urgent than RCINIT: runs inside its own creation and hand-shakes first.
void hi_main(uintptr_t arg) {
  EXPECT_EQ(arg, 0u);
  note("hi:begin");
  rcinit_handshake_startup();
  note("hi:released");
  park();
}
// Less urgent than RCINIT: runs once RCINIT waits for the handshakes.
void lo_main(uintptr_t) {
  note("lo:begin");
  note("lo:handshake");
  rcinit_handshake_startup();
  note("lo:released");
  park();
}
void g7_main(uintptr_t) {
  note("g7:begin");
  rcinit_handshake_startup();
  park();
}
// Returns: the trampoline reports the end of the task.
void short_main(uintptr_t) {
  rcinit_handshake_startup();
  note("short:done");
}

std::function<void()> g_rcinit_fn = [] { rcinit_main(); };

// Starts RCINIT over the current tables and waits until every group is done.
void boot_and_wait_running() {
  zelt_signal_init(&g_park);
  spawn("RCINIT", kRcinitPriority, &g_rcinit_fn);
  for (int i = 0; i < kWaitTicks && rcinit_status_get().state != RCINIT_STATE_RUNNING; i++)
    zelt_sleep(1);
  ASSERT_EQ(rcinit_status_get().state, RCINIT_STATE_RUNNING);
}

void shutdown_and_wait() {
  rcevt_signal_name("ssr:shutdown");
  rcevt_wait_count_name("ssr:ack", 1);
  for (int i = 0; i < kWaitTicks && rcinit_status_get().state != RCINIT_STATE_FINISHED; i++)
    zelt_sleep(1);
  EXPECT_EQ(rcinit_status_get().state, RCINIT_STATE_FINISHED);
}

TEST_F(RcinitWalk, InitFunctionsFirstThenTasksReleasedTogether) {
  EXPECT_EQ(run_in_kernel([] {
              rctest::TestTable t;
              t.init(0, "t_init_a", init_a);
              t.task(0, "t_hi", 50, 4096, hi_main);
              t.init(0, "t_spawner", spawner);
              t.owner(0, "t_spawned", 130, 4096);
              t.task(0, "t_lo", 120, 4096, lo_main);
              t.owner(0, "t_owner_idle", 60, 4096);
              t.init(0, "t_init_b", init_b);
              t.init(2, "t_init_g2", init_g2);  // init functions only
              t.task(3, "t_short", 90, 4096, short_main);
              t.init(6, "t_init_g6", init_g6);  // after the empty groups 4 and 5
              t.task(7, "t_g7", 150, 4096, g7_main);
              rcinit_tables_select(t.build());

              boot_and_wait_running();
              rcinit_status st = rcinit_status_get();
              EXPECT_EQ(st.group, RCINIT_GROUP_NONE);
              EXPECT_EQ(st.all_groups_done, 1u);
              EXPECT_EQ(g_status_in_init_a.group, 0u);
              EXPECT_EQ(g_status_in_init_a.state, RCINIT_STATE_INITFN);

              // Init functions in list order, all before the group's tasks.
              EXPECT_LT(at("init_a"), at("spawner:returned"));
              EXPECT_LT(at("spawner:returned"), at("init_b"));
              EXPECT_LT(at("init_b"), at("hi:begin"));
              // The spawner waited for the spawned task's handshake.
              EXPECT_LT(at("spawned:begin"), at("spawner:returned"));
              EXPECT_EQ(console_count("handshake group 0 task_hash"), 3u);
              // The first task to hand-shake stays blocked until the last has.
              EXPECT_LT(at("hi:begin"), at("lo:begin"));
              EXPECT_LT(at("lo:handshake"), at("hi:released"));
              EXPECT_NE(at("lo:released"), -1);
              // Later groups, including the empty ones, went through; a
              // released task less urgent than RCINIT runs beside them.
              EXPECT_LT(at("hi:released"), at("init_g2"));
              EXPECT_NE(at("short:done"), -1);
              EXPECT_LT(at("init_g2"), at("init_g6"));
              EXPECT_LT(at("init_g6"), at("g7:begin"));
              EXPECT_NE(console_at("initialization begins group 5"), std::string::npos);
              EXPECT_NE(console_at("function enter group 0 func_hash"), std::string::npos);
              EXPECT_NE(console_at("function exit group 6 func_hash"), std::string::npos);
              // A task whose main returned is reported, never restarted.
              EXPECT_EQ(console_count("task exit group 3 task_hash"), 1u);
              EXPECT_EQ(console_count("task exception restart group 3"), 1u);
              // Owner entries are not started by the walker.
              EXPECT_EQ(t.block("t_owner_idle")->thread, nullptr);
              EXPECT_NE(t.block("t_spawned")->thread, nullptr);
              EXPECT_EQ(rcevt_getcount_name("rci:defack"), 3u);  // groups 0, 3 and 7

              EXPECT_EQ(rcevt_getcount_name("initgroups"), 1u);
              shutdown_and_wait();
              EXPECT_EQ(rcevt_getcount_name("termgroups"), 1u);
              EXPECT_NE(console_at("termination ends 0"), std::string::npos);
              rcinit_tables_select(nullptr);
            }),
            0);
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}
std::string traced(uint32_t event, uint32_t a0, uint32_t a1) {
  return "trace:" + std::to_string(event) + ":" + hex(a0) + ":" + hex(a1);
}
std::string traced_fn(uint32_t event, uint32_t group, rcinit_initfn_t fn) {
  return traced(event, group, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn)));
}
uint32_t g_ack_count_at_read;

// The software trace events of the walk land in the log beside what the
// entries did, and the hardware-configuration byte is read once, with
// index 1, after "ssr:ack".
TEST_F(RcinitWalk, TraceEventsMarkGroupsInitFunctionsAndHandshakes) {
  EXPECT_EQ(run_in_kernel([] {
              rctest::TestTable t;
              t.init(0, "t_init_a", init_a);
              t.task(0, "t_lo", 120, 4096, lo_main);
              t.init(6, "t_init_g6", init_g6);
              rcinit_tables_select(t.build());
              rcinit_trace_set([](uint32_t event, uint32_t nargs, uint32_t a0, uint32_t a1) {
                note(nargs ? traced(event, a0, a1) : "trace:" + std::to_string(event));
              });
              rcinit_hw_config_reader_set([](uint32_t index) -> uint8_t {
                note("hw_config:" + std::to_string(index));
                g_ack_count_at_read = rcevt_getcount_name("ssr:ack");
                return 0;
              });
              boot_and_wait_running();
              // Where an entry is in the log; a missing one fails here.
              auto must = [](const std::string &e) {
                const int i = at(e);
                EXPECT_NE(i, -1) << e;
                return i;
              };
              for (uint32_t g = 1; g < RCINIT_GROUP_MAX; g++)
                EXPECT_LT(must("trace:" + std::to_string(45 + g)), must("trace:" + std::to_string(46 + g))) << g;
              EXPECT_LT(must("trace:46"), must(traced_fn(57, 0, init_a)));
              EXPECT_LT(must(traced_fn(57, 0, init_a)), must("init_a"));
              EXPECT_LT(must("init_a"), must(traced_fn(58, 0, init_a)));
              EXPECT_LT(must("lo:handshake"), must(traced(66, 0, rcinit_elf_hash("t_lo"))));
              EXPECT_LT(must("trace:52"), must(traced_fn(57, 6, init_g6)));
              EXPECT_LT(must(traced_fn(58, 6, init_g6)), must("trace:53"));
              EXPECT_EQ(at("hw_config:1"), -1);
              shutdown_and_wait();
              EXPECT_EQ(std::count(rctest::log().begin(), rctest::log().end(), "hw_config:1"), 1);
              EXPECT_EQ(g_ack_count_at_read, 1u);
              rcinit_trace_set(nullptr);
              rcinit_hw_config_reader_set(nullptr);
              rcinit_tables_select(nullptr);
            }),
            0);
}

void twice_main(uintptr_t) {
  rcinit_handshake_startup();
  rcinit_handshake_startup();  // repeated: must not count for a later group
  note("twice:done");
  park();
}
void late_main(uintptr_t) {
  note("late:begin");
  rcinit_handshake_startup();
  note("late:released");
  park();
}

TEST_F(RcinitWalk, RepeatedHandshakeDoesNotReleaseTheNextGroupEarly) {
  EXPECT_EQ(run_in_kernel([] {
              rctest::TestTable t;
              // t_twice is released in group 1 but runs its second handshake
              // only while RCINIT waits for group 2's task.
              t.task(1, "t_twice", 200, 4096, twice_main);
              t.task(2, "t_late", 250, 4096, late_main);
              rcinit_tables_select(t.build());
              boot_and_wait_running();
              EXPECT_EQ(console_count("handshake repeated group 2"), 1u);
              EXPECT_LT(at("twice:done"), at("late:begin"));
              EXPECT_LT(at("late:begin"), at("late:released"));
              EXPECT_EQ(rcevt_getcount_name("rci:define"), 2u);
              rcinit_tables_select(nullptr);
            }),
            0);
}

TEST_F(RcinitWalk, HandshakeFromAThreadNotStartedByTheSequencerIsOnlyReported) {
  EXPECT_EQ(run_in_kernel([] {
              rcinit_handshake_startup();
              EXPECT_EQ(console_count("TASK NOT IN RCINIT FRAMEWORK MAY NOT HANDSHAKE"), 1u);
              EXPECT_NE(console_at("task_name test_body"), std::string::npos);
            }),
            0);
}

TEST_F(RcinitWalk, PowerOnGateSetsItsThreeBits) {
  EXPECT_EQ(run_in_kernel([] {
              rcinit_power_on_gate_set();
              EXPECT_EQ(zelt_signal_get(rcinit_get_signal()), RCINIT_POWER_ON_GATE_BITS);
            }),
            0);
}

TEST_F(RcinitWalkDeath, SpawnOutsideGroupZerosInitFunctionsIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_kernel([] {
                ktest::echo_console();
                rcinit_initfn_spawn_task(rcinit_lookup("glink_sio_task"), spawned_main);
              }),
              testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "rcinit_zelt:398");
}

TEST_F(RcinitWalkDeath, MissingDefaultPolicyIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_kernel([] {
                ktest::echo_console();
                static const rcinit_lookup_slot lookup[] = {{nullptr, nullptr}};
                static const rcinit_policy_slot policies[] = {{nullptr, nullptr}};
                static const rcinit_tables empty = {lookup, 1, policies, 1};
                rcinit_tables_select(&empty);
                rcinit_main();
              }),
              testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "rcinit_init:903");
}

}  // namespace
