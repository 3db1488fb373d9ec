// The idle core and the timer service's deferrable timers, seen in the
// whole image booted in this process on virtual time: a timer of the
// default group does not wake the core nor move the clock; it fires at the
// next wake-up something else causes (an interrupt, a non-deferrable
// timer). Non-deferrable timers still bound the sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hw/hw.h"
#include "in_process_image.h"
#include "npa.h"
#include "rtos/rtos.h"
#include "timer.h"
#include "zelt.h"

using testsupport::run_in_process_image;

namespace {

constexpr uint32_t kSpareLine = 250;  // wired to nothing in the image
constexpr uint32_t kDeferBit = 1u << 0, kNonDeferBit = 1u << 1, kIsrBit = 1u << 2;
constexpr uint64_t kTicksPerMs = hw::kCounterTicksPerMs;

zelt_signal_t g_sig;

void spare_isr(uintptr_t) { zelt_signal_set(&g_sig, kIsrBit); }

npa_resource_state cpu_level() {
  npa_query_result r{};
  return npa_query_by_name("/core/cpu", NPA_QUERY_CURRENT_STATE, &r) == NPA_QUERY_SUCCESS ? r.data.state : 0;
}

// The boot's data-path handshake arms a non-deferrable timer: the modem
// opens the data channel, and the link idles down 500 ms later. CPU scaling
// samples on non-deferrable timers too until an idle CPU is at its lowest
// level (403 MHz). The tests start once both are over, when only the timers
// they arm are left.
void wait_data_path_idle() {
  time_sleep_ms(700);
  for (int i = 0; i < 300 && cpu_level() != 403; i++) time_sleep_ms(10);
  ASSERT_EQ(403u, cpu_level()) << "an idle CPU scales down to its lowest level";
}

}  // namespace

// Only deferrable timers armed and every thread blocked: the image waits
// for host input with the clock standing still, and the deferrable timer
// that came due is expired once an interrupt wakes the core.
TEST(IdleDefer, DeferrableTimersNeitherWakeTheCoreNorMoveTheClock) {
  static std::atomic<uint64_t> clock_while_idle{0};
  static uint64_t c0, c_wake;
  static uint32_t bits_at_wake, bits_after;
  const int code = run_in_process_image([] {
    wait_data_path_idle();
    zelt_signal_init(&g_sig);
    rtos_isr_install(kSpareLine, spare_isr, 0);
    hw_intc_enable(kSpareLine, 1);
    static timer_type d;
    timer_def_osal(&d, nullptr, TIMER_NOTIFY_SIGNAL, &g_sig, kDeferBit);
    timer_set_64(&d, 1000, 0, TIME_UNIT_MSEC);
    c0 = hw_clock_now();
    std::thread host([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      clock_while_idle = hw_clock_now();
      hw_intc_raise(kSpareLine);
    });
    bits_at_wake = zelt_signal_wait(&g_sig, kDeferBit | kIsrBit, ZELT_SIGNAL_ANY);
    c_wake = hw_clock_now();
    host.join();
    timer_set_64(&d, 0, 0, TIME_UNIT_MSEC);  // due now: the next pass expires it
    bits_after = zelt_signal_wait(&g_sig, kDeferBit, ZELT_SIGNAL_ANY);
    zelt_signal_destroy(&g_sig);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(clock_while_idle.load(), c0);  // no deadline: the clock did not run
  EXPECT_EQ(bits_at_wake, kIsrBit);        // the timer's second never came
  EXPECT_EQ(c_wake, c0);
  EXPECT_TRUE(bits_after & kDeferBit);
}

// A non-deferrable timer bounds the sleep: the clock jumps to it, and the
// deferrable timer that came due on the way is expired at that wake-up, not
// at its own time.
TEST(IdleDefer, ANonDeferrableTimerWakesTheCoreAndTheDeferredOnesFireThen) {
  static uint64_t c0, c_wake;
  static uint32_t bits;
  const int code = run_in_process_image([] {
    wait_data_path_idle();
    zelt_signal_init(&g_sig);
    static timer_type d, nd;
    timer_def_osal(&d, &timer_default_group, TIMER_NOTIFY_SIGNAL, &g_sig, kDeferBit);
    timer_def_osal(&nd, &timer_non_defer_group, TIMER_NOTIFY_SIGNAL, &g_sig, kNonDeferBit);
    c0 = hw_clock_now();
    timer_set_64(&d, 1, 0, TIME_UNIT_SEC);
    timer_set_64(&nd, 5, 0, TIME_UNIT_SEC);
    zelt_signal_wait(&g_sig, kDeferBit, ZELT_SIGNAL_ANY);
    c_wake = hw_clock_now();
    bits = zelt_signal_wait(&g_sig, kDeferBit | kNonDeferBit, ZELT_SIGNAL_ALL);
    zelt_signal_destroy(&g_sig);
  });
  EXPECT_EQ(code, 0);
  EXPECT_GE(c_wake, c0 + 5000 * kTicksPerMs);  // the deferrable second waited for the wake-up
  EXPECT_LT(c_wake, c0 + 5100 * kTicksPerMs);
  EXPECT_EQ(bits, kDeferBit | kNonDeferBit);
}
