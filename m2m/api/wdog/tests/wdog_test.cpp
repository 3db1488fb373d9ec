// The application watchdog's engine on the internal tick, in virtual time:
// the check period, the expiry at the (T + 1)-th check, the callback, the
// two count-down checks and the stop of the owner, a failed stop's reboot,
// kicks that clear an expiry; and the requests' refusals.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_harness.h"
#include "ymra_wdog.h"

namespace {

struct Seen {
  std::vector<uint32_t> callbacks;  // the tick of each callback
  std::vector<uint32_t> stops;
  std::vector<uint32_t> reboots;
  int stop_result = 1;
  YMRA_WDOG_CTX *h = nullptr;
} g_seen;

uint32_t ticks(YMRA_WDOG_CTX *h) {
  uint32_t v = 0;
  ymra_wdog_get_info(h, 0, 0, &v);
  return v;
}

void on_cb(YMRA_WDOG_CTX *h, uint32_t, uint32_t, uint32_t, uintptr_t) { g_seen.callbacks.push_back(ticks(h)); }
int on_stop(rtos_module_instance *) {
  g_seen.stops.push_back(ticks(g_seen.h));
  return g_seen.stop_result;
}
void on_reboot(uintptr_t) { g_seen.reboots.push_back(ticks(g_seen.h)); }

auto *const kOwner = reinterpret_cast<rtos_module_instance *>(0x1000);

// Just after tick n of the watchdog's second-long tick (from the enable).
void after_tick(uint32_t n, uint64_t enabled_at_ms) {
  const uint64_t target = enabled_at_ms + n * YMRA_WDOG_TICK_MS + YMRA_WDOG_TICK_MS / 2;
  const uint64_t now = hw_clock_now() / hw::kCounterTicksPerMs;
  if (target > now) zelt_sleep((uint32_t)((target - now) / RTOS_TICK_MS));
}

TEST(AppWatchdog, CallbackThenTwoCountdownsThenTheStop) {
  struct Case {
    int stop_result;
    uint32_t reboot_tick;  // 0: none
  };
  for (const Case c : {Case{1, 0}, Case{0, 6}}) {
    g_seen = Seen{};
    g_seen.stop_result = c.stop_result;
    EXPECT_EQ(0, ktest::run_in_kernel([c] {
      ymra_wdog_stop_set(on_stop);
      ymra_wdog_reboot_hook_set(on_reboot);
      YMRA_WDOG_CTX *h = ymra_wdog_create(on_cb, 0, kOwner);
      g_seen.h = h;
      ASSERT_NE(nullptr, h);
      ASSERT_EQ(1, ymra_wdog_add_task(h, 7, 2));  // never kicked
      ASSERT_EQ(1, ymra_wdog_add_task(h, 8, 2));  // kicked at every tick
      const uint64_t t0 = hw_clock_now() / hw::kCounterTicksPerMs;
      ASSERT_EQ(1, ymra_wdog_enable(h, 1, 3));
      EXPECT_EQ(1, ymra_wdog_running());
      EXPECT_EQ(0, ymra_wdog_enable(h, 1, 3)) << "a repeated enable answers 0";
      for (uint32_t n = 1; n <= 7; n++) {
        after_tick(n, t0);
        ymra_wdog_kick_task(h, 8);
      }
      uint32_t expired = 0;
      ymra_wdog_get_info(h, 9, 0, &expired);
      EXPECT_EQ(7u, expired);
      // The callback at the third check; ticks 4 and 5 count down; tick 6
      // stops the owner.
      EXPECT_EQ(std::vector<uint32_t>{3}, g_seen.callbacks);
      ASSERT_FALSE(g_seen.stops.empty());
      EXPECT_EQ(6u, g_seen.stops.front());
      if (c.reboot_tick) {
        ASSERT_FALSE(g_seen.reboots.empty());
        EXPECT_EQ(c.reboot_tick, g_seen.reboots.front());
      } else {
        EXPECT_TRUE(g_seen.reboots.empty());
      }
      EXPECT_EQ(1, ymra_wdog_release(h));
      EXPECT_EQ(0, ymra_wdog_running()) << "the last handle's release stops the tick";
    }));
  }
}

TEST(AppWatchdog, PeriodKicksAndRequests) {
  g_seen = Seen{};
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    ymra_wdog_stop_set(on_stop);
    ymra_wdog_reboot_hook_set(on_reboot);
    YMRA_WDOG_CTX *h = ymra_wdog_create(on_cb, 0, kOwner);
    g_seen.h = h;
    ASSERT_EQ(1, ymra_wdog_add_task(h, 1, 0));
    uint32_t v = 99;
    EXPECT_EQ(1, ymra_wdog_get_info(h, 10, 0, &v));
    EXPECT_EQ(1u, v);
    // Refusals.
    EXPECT_EQ(-1, ymra_wdog_enable(h, 0, 1));
    EXPECT_EQ(-1, ymra_wdog_enable(h, 1, 0));
    EXPECT_EQ(-1, ymra_wdog_enable(nullptr, 1, 1));
    for (const char *path : {"/dev/GPIO0", "/dev/GPIO11", "/dev/uart1", "/dev/GPIO3x"})
      EXPECT_EQ(-1, ymra_wdog_attach_gpio(h, path, 0)) << path;
    EXPECT_EQ(-1, ymra_wdog_get_info(h, 7, 42, &v)) << "no such task";
    EXPECT_EQ(0, ymra_wdog_disable(h)) << "not enabled";
    // P = 3: the first check on the third tick; time-out 0 expires there.
    const uint64_t t0 = hw_clock_now() / hw::kCounterTicksPerMs;
    ASSERT_EQ(1, ymra_wdog_enable(h, 3, 2));
    after_tick(2, t0);
    EXPECT_TRUE(g_seen.callbacks.empty());
    ymra_wdog_get_info(h, 2, 0, &v);
    EXPECT_EQ(0u, v) << "the check countdown";
    after_tick(3, t0);
    EXPECT_EQ(std::vector<uint32_t>{3}, g_seen.callbacks);
    // A kick of the expired task clears it; with time-out 0 it expires
    // again at the next check, a new callback phase.
    EXPECT_EQ(1, ymra_wdog_kick_task(h, 1));
    ymra_wdog_get_info(h, 9, 0, &v);
    EXPECT_EQ(0u, v);
    ymra_wdog_remove_task(h, 1);
    ASSERT_EQ(1, ymra_wdog_add_task(h, 1, 5));
    after_tick(9, t0);
    EXPECT_EQ(std::vector<uint32_t>{3}, g_seen.callbacks) << "kicked in time: no new callback";
    EXPECT_TRUE(g_seen.stops.empty());
    // Disabled: the ticks stop counting for this handle.
    EXPECT_EQ(1, ymra_wdog_disable(h));
    const uint32_t before = ticks(h);
    after_tick(11, t0);
    EXPECT_EQ(before, ticks(h));
    // A handle without tasks never expires.
    YMRA_WDOG_CTX *empty = ymra_wdog_create(nullptr, 0, kOwner);
    ASSERT_EQ(1, ymra_wdog_enable(empty, 1, 1));
    EXPECT_EQ(1, ymra_wdog_get_info(empty, 10, 0, &v));
    EXPECT_EQ(0u, v);
    after_tick(14, t0);
    EXPECT_TRUE(g_seen.stops.empty());
    EXPECT_EQ(1, ymra_wdog_release(h));
    EXPECT_EQ(-1, ymra_wdog_release(h));
    EXPECT_EQ(1, ymra_wdog_release(empty));
  }));
}

}  // namespace
