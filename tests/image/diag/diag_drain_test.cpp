// Long drains of the outbound ring in the booted image on virtual time: the
// diagnostic task, a watchdog client, keeps reporting inside one and is
// named when stuck outside its wait; a drain pauses after every threshold
// of bytes so that the tasks below it get their turn.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diag.h"
#include "dog.h"
#include "err.h"
#include "in_process_image.h"
#include "msg.h"
#include "rtos/rtos.h"
#include "timetick.h"
#include "zelt.h"

namespace {

// A slow port: every frame it takes holds the diagnostic task for 80 ms of
// virtual time, in 10 ms steps with a scheduling point after each so that
// the dog task (above it) still pets the hardware and checks its clients.
// While slow it watches the task's watchdog countdown: a countdown that
// goes up again was reloaded by a report made in the middle of the drain.
std::atomic<diagcomm_rx_cb> g_rx{nullptr};
std::atomic<uint32_t> g_frames{0};
std::atomic<uint32_t> g_slow{0};  // frames still to take slowly
int32_t g_last_countdown = -1;
uint32_t g_decrements = 0, g_reloads = 0;

int32_t diag_countdown() {
  for (uint32_t i = 0; i < DOG_MAX_CLIENTS; i++) {
    dog_client_view v{};
    if (dog_client_get(i, &v) && std::strcmp(v.name, "diag") == 0 && v.timeout == 60) return v.countdown;
  }
  return -1;
}

int slow_open(diagcomm_rx_cb rx) {
  g_rx = rx;
  return 0;
}
uint32_t slow_tx(const uint8_t *, uint32_t n) {
  if (g_slow) {
    g_slow--;
    for (int i = 0; i < 8; i++) {
      busywait_us(10000);
      rtos_thread_relinquish();
    }
    const int32_t c = diag_countdown();
    if (g_last_countdown >= 0 && c < g_last_countdown) g_decrements++;
    if (g_last_countdown >= 0 && c > g_last_countdown) g_reloads++;
    g_last_countdown = c;
  }
  g_frames++;
  return n;
}
uint32_t slow_room() { return 1u << 20; }
int slow_connected() { return 1; }
void slow_close() {}
const diagcomm_port_ops kSlow = {slow_open, slow_tx, slow_room, slow_connected, slow_close, nullptr, nullptr};

struct InstallPort {
  InstallPort() { diagcomm_port_set(&kSlow); }
} const g_install;

// Records held in the ring before the tool's first request: all fit (a
// text message takes about 190 bytes of the 64 KiB).
constexpr int kRecords = 300;

void send(const std::vector<uint8_t> &req) {
  for (int i = 0; i < 1000 && !g_rx.load(); i++) zelt_sleep(1);
  std::vector<uint8_t> f(diag_hdlc_bound((uint32_t)req.size()));
  f.resize(diag_hdlc_encode(req.data(), (uint32_t)req.size(), f.data(), (uint32_t)f.size()));
  g_rx.load()(f.data(), (uint32_t)f.size());
}

// 300 messages wait in the ring (nothing drains before the tool's first
// request); the drain command then flushes them in one drain that no signal
// interrupts and no wait of the task breaks, for about 22 s of virtual time:
// the watchdog counts the task down meanwhile, and only the report timer's
// signal, taken inside the drain, reloads the countdown.
TEST(DiagDrain, ALongDrainKeepsTheTaskReporting) {
  ASSERT_EQ(0, testsupport::run_in_process_image([] {
    ASSERT_GE(diag_countdown(), 0) << "the diagnostic task is no watchdog client";
    msg_set_all_masks(0x1F, 1, 1);
    for (int i = 0; i < kRecords; i++) MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_HIGH, "drain record %d", i);
    const uint32_t before = g_frames;
    // Slow for the response and the first 280 records, all inside the flush.
    g_slow = 281;
    send({0x4B, DIAG_SUBSYS_DIAG_SERV, 0x5D, 0x00});
    for (int s = 0; s < 100 && g_frames - before < kRecords; s++) zelt_sleep(1000);
    EXPECT_GE(g_frames - before, (uint32_t)kRecords);
    EXPECT_GE(g_decrements, 5u);  // the drain lasted several of the dog's checks
    EXPECT_GE(g_reloads, 2u);     // and the task reported within it
  }));
}

// A task below "diag" that wakes every kernel tick and notes whether it
// ever ran while the drain was under way (some frames out, not all).
std::atomic<bool> g_low_done{false}, g_low_saw_drain{false};
std::atomic<uint32_t> g_drain_from{0}, g_drain_to{0};

void low_task(void *) {
  while (!g_low_done) {
    const uint32_t f = g_frames;
    if (g_drain_to && f > g_drain_from && f < g_drain_to) g_low_saw_drain = true;
    zelt_sleep(10);
  }
}

// The drain command's flush of 300 held records (about 57 KiB) from a port
// that takes everything at once: without the pauses the drain would hold
// the CPU from its first record to its last.
TEST(DiagDrain, ALongDrainLetsTheTasksBelowRun) {
  ASSERT_EQ(0, testsupport::run_in_process_image([] {
    msg_set_all_masks(0x1F, 1, 1);
    for (int i = 0; i < kRecords; i++) MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_HIGH, "drain record %d", i);
    zelt_thread_attr_t a;
    zelt_thread_attr_init(&a);
    zelt_thread_attr_set_name(&a, "below_diag");
    zelt_thread_attr_set_priority(&a, 240);
    zelt_thread_attr_set_stack_size(&a, 4096);
    zelt_thread_t t = nullptr;
    ASSERT_EQ(zelt_thread_create(&t, &a, low_task, nullptr), 0);
    g_drain_from = g_frames.load() + 1;  // the response, then the records
    g_drain_to = g_drain_from + kRecords;
    send({0x4B, DIAG_SUBSYS_DIAG_SERV, 0x5D, 0x00});
    for (int s = 0; s < 100 && g_frames < g_drain_to; s++) zelt_sleep(100);
    EXPECT_GE(g_frames.load(), g_drain_to.load());
    EXPECT_TRUE(g_low_saw_drain);
    g_low_done = true;
    zelt_sleep(50);
  }));
}

void *stuck(void *, uint16_t) {
  zelt_sleep(70000);  // outside the task's wait: no report for 70 s
  return nullptr;
}
const diagpkt_user_table_entry_type kStuckRows[] = {{0x77, 0x77, stuck, 0}};
diagpkt_user_table_type g_stuck_tbl = {0, 0xFF, 250, 1, 1, -1, kStuckRows};

TEST(DiagDrain, ATaskStuckOutsideItsWaitIsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hw_console_set_echo(1);
        testsupport::run_in_process_image([] {
          diagpkt_tbl_register(&g_stuck_tbl);
          send({0x4B, 250, 0x77, 0x00});
          zelt_sleep(90000);
          std::fprintf(stderr, "still running\n");
        });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL dog:103 Watchdog detects starvation of task diag,");
}

}  // namespace
