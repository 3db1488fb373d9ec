// Boot paths seen from outside: the whole image boots in this process on
// virtual time, and each scenario runs on a kernel thread once start-up is
// complete.
#include <gtest/gtest.h>


#include <atomic>

#include "dog.h"
#include "hw/hw.h"
#include "in_process_image.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_mem.h"
#include "zelt_page_table.h"
#include "zelt_report.h"
#include "zelt_tick.h"

using testsupport::run_in_process_image;

TEST(Boot, ColdStartProgramsTheCpuAndStartsTheFirstThreads) {
  static uint32_t cold_before;
  cold_before = zelt_cold_start_count();
  int code = run_in_process_image([] {
    EXPECT_EQ(zelt_cold_start_count(), cold_before + 1);
    EXPECT_EQ(zelt_warm_start_count(), 0u);
    EXPECT_EQ((int)zelt_page_tables_build_count(), 1);
    EXPECT_TRUE(zelt_running());
    EXPECT_TRUE(hw_sysreg_read(HW_SCTLR) & HW_SCTLR_MMU);
    EXPECT_TRUE(hw_sysreg_read(HW_SCTLR) & HW_SCTLR_ICACHE);
    EXPECT_TRUE(hw_sysreg_read(HW_SCTLR) & HW_SCTLR_DCACHE);
    EXPECT_EQ(hw_sysreg_read(HW_TTBR0), pgt_l1_base(ZELT_ASID_KERNEL) | 9u);
    EXPECT_EQ(hw_sysreg_read(HW_DACR), 0x55555555u);
    EXPECT_EQ(hw_sysreg_read(HW_FPEXC), 0x40000000u);
    EXPECT_NE(hw_sysreg_read(HW_VBAR), 0u);
    ASSERT_NE(zelt_idle_thread(), nullptr);
    EXPECT_EQ(zelt_idle_thread()->priority, 255u);
    EXPECT_STREQ(zelt_idle_thread()->name, "Idle");
    ASSERT_NE(zelt_kernel_root_thread(), nullptr);
    EXPECT_EQ(zelt_kernel_root_thread()->priority, 1u);
    EXPECT_TRUE(rtos_trace_enabled());
  });
  EXPECT_EQ(code, 0);
}

TEST(Boot, PowerCollapseResumesThroughTheWarmStart) {
  static uint32_t cold_before;
  cold_before = zelt_cold_start_count();
  int code = run_in_process_image([] {
    const uintptr_t resume_sp = 0x8123450u;
    int r = zelt_power_collapse_enter(1, resume_sp, 1);
    EXPECT_NE(r, 0);  // second return, through the warm start
    EXPECT_EQ(zelt_warm_start_count(), 1u);
    EXPECT_EQ(zelt_cold_start_count(), cold_before + 1);
    EXPECT_EQ((int)zelt_page_tables_build_count(), 1);  // the warm start does not rebuild tables
    EXPECT_EQ(zelt_collapse_state_get()->in_collapse, 0u);
    EXPECT_EQ(zelt_collapse_state_get()->collapse_mode1, 1u);
    EXPECT_EQ(hw_cpu_get_sp(0x1F), resume_sp);
    EXPECT_TRUE(hw_sysreg_read(HW_SCTLR) & HW_SCTLR_MMU);

    r = zelt_power_collapse_enter(0, resume_sp + 16, 0);
    EXPECT_NE(r, 0);
    EXPECT_EQ(zelt_warm_start_count(), 2u);
    EXPECT_EQ(zelt_collapse_state_get()->collapse_mode1, 0u);
  });
  EXPECT_EQ(code, 0);
}

TEST(Boot, FaultOfAKernelThreadEndsInErrorFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hw_console_set_echo(1);
        run_in_process_image([] {
          zelt_exception_raise(rtos_thread_identify(), 1, 0xDEAD0000u, 0x1234u, 0);
        });
      },
              testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "Exception detected");
}

TEST(Boot, FaultOfAModuleThreadStopsOnlyThatThread) {
  static std::atomic<int> after_fault{0};
  static uint32_t instance[4] = {ZELT_MODULE_MARKER};
  int code = run_in_process_image([] {
    zelt_thread_attr_t a;
    zelt_thread_attr_init(&a);
    zelt_thread_attr_set_name(&a, "module_thread");
    zelt_thread_attr_set_priority(&a, 100);
    zelt_thread_attr_set_stack_size(&a, 4096);
    zelt_thread_t t;
    ASSERT_EQ(zelt_thread_create(&t, &a,
                                 [](void *) {
                                   rtos_thread *self = rtos_thread_identify();
                                   self->module_instance = instance;
                                   zelt_exception_raise(self, 1, 0x10, 0x20, 0);
                                   after_fault = 1;  // never reached: the module is stopped
                                 },
                                 nullptr),
              0);
    zelt_sleep(5);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(after_fault.load(), 0);
}

// Sleep cases seen by the tick resynchronisation: a sleep hook on Idle puts
// the clock where the sleep ends and resynchronises once.
struct SleepCase {
  uint64_t lag_before;  // pending time left from earlier
  uint64_t sleep_end;   // counter ticks after the last tick
  uint32_t catch_up;
  uint64_t pending_after;
};

class TickResync : public testing::TestWithParam<SleepCase> {};

namespace {
SleepCase g_case;
std::atomic<int> g_hook_runs{0};
zelt_tick_state g_seen;

void one_sleep(uint64_t, uint32_t) {
  zelt_set_sleep_hook(nullptr);
  zelt_tick_state *ts = zelt_tick_state_get();
  // Idle added the time since the last tick when it entered; start from the
  // case's own lag instead, measured from the last tick.
  ts->pending_time = g_case.lag_before;
  ts->last_idle_entry_time = ts->last_tick_time;
  hw_clock_advance_to(ts->last_tick_time + g_case.sleep_end);
  zelt_sleep_resync_tick();
  g_seen = *ts;
  g_hook_runs++;
}
}  // namespace

TEST_P(TickResync, TurnsTheTimeSleptIntoWholeTicks) {
  g_case = GetParam();
  g_hook_runs = 0;
  int code = run_in_process_image([] {
    zelt_set_sleep_hook(one_sleep);
    zelt_sleep(1);  // let Idle run
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(g_hook_runs.load(), 1);
  EXPECT_EQ(g_seen.catch_up_ticks, GetParam().catch_up);
  EXPECT_EQ(g_seen.pending_time, GetParam().pending_after);
}

INSTANTIATE_TEST_SUITE_P(SleepEnds, TickResync,
                         testing::Values(SleepCase{0, 96000, 0, 96000},       // 5 ms
                                         SleepCase{96000, 115200, 1, 19200},  // 6 ms after 5 ms lag
                                         SleepCase{0, 672000, 3, 96000},      // 35 ms
                                         SleepCase{0, 192000, 1, 0}));        // exactly one tick

TEST(Boot, ResyncFromAThreadOtherThanIdleIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hw_console_set_echo(1);
        run_in_process_image([] { zelt_sleep_resync_tick(); });
      },
              testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "zelt_system:205");
}

TEST(Boot, IdleScansTheTimerWheelForTheNextWakeUp) {
  static std::atomic<uint64_t> seen{0};
  static zelt_signal_t fired;
  int code = run_in_process_image([] {
    zelt_signal_init(&fired);
    // The watchdog's pet timer rests, so the probe is the only timer armed.
    dog_hw_set_paused(1);
    static rtos_timer t;
    ASSERT_EQ(rtos_timer_create(&t, "probe", [](uintptr_t) { zelt_signal_set(&fired, 1); }, 0, 40,
                                0, RTOS_AUTO_ACTIVATE),
              RTOS_SUCCESS);
    zelt_set_sleep_hook([](uint64_t d, uint32_t) {
      zelt_set_sleep_hook(nullptr);
      seen = d;
      rtos_interrupt_control(RTOS_INT_ENABLE);
    });
    // Block without a timeout of our own, so the probe is the earliest timer.
    zelt_signal_wait(&fired, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    rtos_timer_delete(&t);
    dog_hw_set_paused(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen.load(), 40 * hw::kCounterTicksPerKernelTick);
}

// With the image's sleep driver the tick stops while the core sleeps: a long
// sleep takes its time on the clock and in kernel ticks, but the kernel
// timer's line is raised only at the wake-ups Idle programmed, not every
// 10 ms.
TEST(Boot, IdleStopsTheTickAndTimersStillFireOnTime) {
  static uint32_t ticks_slept, tick_irqs;
  static uint64_t counter_slept;
  int code = run_in_process_image([] {
    const uint32_t irqs0 = hw_intc_raise_count(ZELT_TICK_IRQ);
    const uint32_t t0 = rtos_time_get();
    const uint64_t c0 = hw_clock_now();
    zelt_sleep(200);
    counter_slept = hw_clock_now() - c0;
    ticks_slept = rtos_time_get() - t0;
    tick_irqs = hw_intc_raise_count(ZELT_TICK_IRQ) - irqs0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_GE(ticks_slept, 200u);
  EXPECT_LE(ticks_slept, 201u);
  EXPECT_GE(counter_slept, 199 * hw::kCounterTicksPerKernelTick);
  EXPECT_LE(counter_slept, 201 * hw::kCounterTicksPerKernelTick);
  EXPECT_LT(tick_irqs, 20u);  // a running 10 ms tick would have raised it 200 times
}
