// The Wi-Fi chip driver's timer starts on the timer service (virtual
// time): the switch-on and switch-off delays end in their completion
// routines, and only one timer of the link is pending at a time.
#include <gtest/gtest.h>

#include <vector>

#include "hosted.h"
#include "rtos/rtos.h"
#include "time_harness.h"

namespace {

struct Event {
  uint32_t error, on;
  uint64_t at_ms;
};
std::vector<Event> g_events;
uint64_t g_start_ms;

uint64_t now_ms() { return (uint64_t)rtos_time_get() * 10; }

void on_event(uintptr_t, uint32_t error, uint32_t on, const uint8_t *) {
  g_events.push_back({error, on, now_ms() - g_start_ms});
}
void on_scan(uintptr_t, uint32_t error, const uint8_t *, uint32_t, const uint8_t *) {
  g_events.push_back({error, 2, now_ms() - g_start_ms});
}
const wifi_pos_callbacks kCallbacks = {on_event, on_scan};

void reset_link() {
  g_events.clear();
  wifi_pos_link = {};
  wifi_pos_link.cb = &kCallbacks;
  wifi_pos_link.power_off = [] {};
}

TEST(WifiPowerTimer, DelaysEndInTheirCompletionRoutines) {
  struct Case {
    uint32_t request;  // only the low byte counts
    uint8_t state_at_end;
    uint32_t error, on;
    uint64_t delay_ms;
  } cases[] = {
      {0x101, WIFI_POS_SWITCHING, 1, 0, WIFI_POWER_ON_DELAY_MS},  // no address frame in time
      {0x100, WIFI_POS_OFF, 0, 0, WIFI_POWER_OFF_DELAY_MS},
  };
  EXPECT_EQ(0, ttest::run([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.request);
      reset_link();
      wifi_pos_link.state = c.state_at_end;
      g_start_ms = now_ms();
      ASSERT_EQ(0, wifi_power_timer_start(c.request));
      ttest::sleep_ms((uint32_t)c.delay_ms - 10);
      EXPECT_TRUE(g_events.empty()) << "not before its delay";
      ttest::sleep_ms(40);
      ASSERT_EQ(1u, g_events.size());
      EXPECT_EQ(c.error, g_events[0].error);
      EXPECT_EQ(c.on, g_events[0].on);
      EXPECT_NEAR((double)g_events[0].at_ms, (double)c.delay_ms, 10.0);
      EXPECT_EQ(nullptr, wifi_pos_link.timer) << "the routine emptied the field";
    }
  }));
}

TEST(WifiPowerTimer, OneTimerOfTheLinkAtATime) {
  EXPECT_EQ(0, ttest::run([] {
    reset_link();
    g_start_ms = now_ms();
    ASSERT_EQ(0, wifi_power_timer_start(1));
    zelt_timer_t first = wifi_pos_link.timer;
    EXPECT_EQ(1, wifi_power_timer_start(1));
    EXPECT_EQ(1, wifi_power_timer_start(0));
    EXPECT_EQ(1, wifi_scan_timer_start(500));
    EXPECT_EQ(first, wifi_pos_link.timer) << "nothing started";
    wifi_pos_link.state = WIFI_POS_ON;  // the address came: the expiry reports nothing
    ttest::sleep_ms(WIFI_POWER_ON_DELAY_MS + 20);
    EXPECT_TRUE(g_events.empty());
    // The field is free again: the scan time-out shares it.
    wifi_pos_link.scan_pending = 1;
    g_start_ms = now_ms();
    ASSERT_EQ(0, wifi_scan_timer_start(500));
    ttest::sleep_ms(520);
    ASSERT_EQ(1u, g_events.size());
    EXPECT_EQ(2u, g_events[0].on);
    EXPECT_EQ(1u, g_events[0].error);
  }));
}

}  // namespace
