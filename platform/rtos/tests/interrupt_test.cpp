// Interrupts: lines raised from outside host threads reach their handlers at
// the next scheduling point or at once when the CPU is idle; the posture and
// the controller's enable bits hold them back; handlers run in interrupt
// context; WFI, device-busy and stop from outside.
#include <atomic>
#include <chrono>
#include <thread>

#include "rtos_harness.h"

namespace {

using rtos_test::Log;
using rtos_test::Thread;

constexpr uint32_t kLine = 100;
constexpr rtos_config kHostTime{0, 0};

struct IsrSeen {
  std::atomic<int> count{0};
  uint32_t nesting = 0;
  uint32_t state = 0;
  rtos_thread *identify = reinterpret_cast<rtos_thread *>(1);
  rtos_thread *interrupted = reinterpret_cast<rtos_thread *>(1);
  rtos_status blocking = 0;
  rtos_semaphore *sem = nullptr;
  Log *log = nullptr;
};

void isr(uintptr_t arg) {
  auto *s = reinterpret_cast<IsrSeen *>(arg);
  s->nesting = rtos_interrupt_nesting();
  s->state = rtos_system_state();
  s->identify = rtos_thread_identify();
  s->interrupted = rtos_thread_interrupted();
  if (s->sem) {
    s->blocking = rtos_semaphore_get(s->sem, 10);
    rtos_semaphore_put(s->sem);
  }
  if (s->log) s->log->add("isr-end");
  s->count++;
}

TEST(Interrupt, OutsideRaiseRunsAtNextSchedulingPoint) {
  IsrSeen seen;
  rtos_semaphore s;
  seen.sem = &s;
  rtos_thread *main_thread = nullptr;
  rtos_test::run([&] {
    main_thread = rtos_thread_identify();
    EXPECT_EQ(rtos_thread_interrupted(), nullptr);  // not in a handler
    rtos_semaphore_create(&s, "s", 0);
    rtos_isr_install(kLine, isr, reinterpret_cast<uintptr_t>(&seen));
    std::thread dev([] { hw_intc_raise(kLine); });
    // Busy in kernel calls: the handler runs inside one of them.
    while (seen.count.load() == 0) rtos_thread_relinquish();
    dev.join();
    EXPECT_EQ(rtos_semaphore_get(&s, RTOS_NO_WAIT), RTOS_SUCCESS);
  }, rtos_test::kMainPriority, kHostTime);
  EXPECT_EQ(seen.nesting, 1u);
  EXPECT_EQ(seen.state, 1u);
  EXPECT_EQ(seen.identify, nullptr);
  EXPECT_EQ(seen.interrupted, main_thread);  // the thread whose kernel call took it
  EXPECT_EQ(seen.blocking, RTOS_WAIT_ERROR);
}

TEST(Interrupt, IdleCpuTakesItAtOnceAndHandlerReadiesAThread) {
  IsrSeen seen;
  rtos_semaphore s;
  Log log;
  seen.sem = &s;
  seen.log = &log;
  rtos_test::run([&] {
    rtos_semaphore_create(&s, "s", 0);
    rtos_isr_install(kLine, isr, reinterpret_cast<uintptr_t>(&seen));
    std::thread dev([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      hw_intc_raise(kLine);
    });
    // Every thread blocked, no deadline: only the raise can end this wait.
    EXPECT_EQ(rtos_semaphore_get(&s, RTOS_WAIT_FOREVER), RTOS_SUCCESS);
    log.add("woken");
    dev.join();
  }, rtos_test::kMainPriority, kHostTime);
  EXPECT_EQ(log.str(), "isr-end woken");
  EXPECT_EQ(seen.interrupted, nullptr);  // taken from the idle core
}

TEST(Interrupt, DisabledPostureAndMaskedLineHoldDelivery) {
  IsrSeen seen;
  rtos_test::run([&] {
    rtos_isr_install(kLine, isr, reinterpret_cast<uintptr_t>(&seen));
    EXPECT_EQ(rtos_interrupt_control(RTOS_INT_DISABLE), (uint32_t)RTOS_INT_ENABLE);
    hw_intc_raise(kLine);
    for (int i = 0; i < 5; i++) rtos_thread_relinquish();
    EXPECT_EQ(seen.count.load(), 0);
    EXPECT_EQ(rtos_interrupt_control(RTOS_INT_ENABLE), (uint32_t)RTOS_INT_DISABLE);
    EXPECT_EQ(seen.count.load(), 1);  // taken inside the enabling call

    hw_intc_enable(kLine, 0);
    hw_intc_raise(kLine);
    for (int i = 0; i < 5; i++) rtos_thread_relinquish();
    EXPECT_EQ(seen.count.load(), 1);
    hw_intc_enable(kLine, 1);
    rtos_thread_relinquish();
    EXPECT_EQ(seen.count.load(), 2);
  });
}

// Lines pending together are taken most urgent priority first, and a line
// whose priority the CPU interface's mask holds back waits for the mask.
TEST(Interrupt, PriorityOrderAndMaskOfTheController) {
  Log log;
  struct Line {
    uint32_t id;
    uint8_t prio;
    const char *name;
    Log *log;
  } lines[] = {{110, 0xA0, "110", &log}, {111, 0x20, "111", &log}, {112, 0xC0, "112", &log}};
  auto named = [](uintptr_t a) {
    auto *l = reinterpret_cast<Line *>(a);
    l->log->add(l->name);
  };
  hw_board_init();
  rtos_test::run([&] {
    rtos_interrupt_control(RTOS_INT_DISABLE);
    for (Line &l : lines) {
      const uint32_t reg = HW_GICD_BASE + HW_GICD_IPRIORITYR + (l.id & ~3u);
      const uint32_t shift = 8 * (l.id % 4);
      hw_write32(reg, (hw_read32(reg) & ~(0xFFu << shift)) | (uint32_t)l.prio << shift);
      rtos_isr_install(l.id, named, reinterpret_cast<uintptr_t>(&l));
      hw_intc_raise(l.id);
    }
    hw_write32(HW_GICC_BASE + HW_GICC_PMR, 0xC0);
    rtos_interrupt_control(RTOS_INT_ENABLE);
    EXPECT_EQ(log.str(), "111 110");
    hw_write32(HW_GICC_BASE + HW_GICC_PMR, 0xFF);
    rtos_thread_relinquish();
    EXPECT_EQ(log.str(), "111 110 112");
  });
  hw_power_on_reset();
}

// The posture is part of each thread's context: a thread that blocks with
// interrupts disabled does not keep them from the others.
TEST(Interrupt, PostureIsPerThread) {
  IsrSeen seen;
  Thread other;
  rtos_test::run([&] {
    rtos_isr_install(kLine, isr, reinterpret_cast<uintptr_t>(&seen));
    other.start("other", 20, [&] {
      hw_intc_raise(kLine);
      rtos_thread_relinquish();
    });
    rtos_interrupt_control(RTOS_INT_DISABLE);
    rtos_thread_sleep(1);  // other runs with its own (enabled) posture
    EXPECT_EQ(seen.count.load(), 1);
    EXPECT_EQ(rtos_interrupt_control(RTOS_INT_ENABLE), (uint32_t)RTOS_INT_DISABLE);
  });
}

TEST(Interrupt, ThreadReadiedByHandlerRunsWhenHandlerReturns) {
  IsrSeen seen;
  rtos_semaphore s;
  Log log;
  Thread urgent;
  seen.sem = &s;
  seen.log = &log;
  rtos_test::run([&] {
    rtos_semaphore_create(&s, "s", 0);
    urgent.start("urgent", 3, [&] {
      rtos_semaphore_get(&s, RTOS_WAIT_FOREVER);
      log.add("urgent");
    });
    rtos_isr_install(kLine, isr, reinterpret_cast<uintptr_t>(&seen));
    hw_intc_raise(kLine);
    rtos_thread_relinquish();
    log.add("main");
  });
  EXPECT_EQ(log.str(), "isr-end urgent main");
}

TEST(Interrupt, WaitForInterruptBlocksUntilOneIsTaken) {
  Thread waiter;
  Log log;
  rtos_test::run([&] {
    waiter.start("wfi", 5, [&] {
      rtos_cpu_wait_for_interrupt();
      log.add("woken@" + std::to_string(rtos_time_get()));
    });
    EXPECT_EQ(waiter.t.state, (uint32_t)RTOS_WFI_SUSP);
    log.add("main");
    rtos_thread_sleep(3);  // the built-in tick at 1 is the first interrupt
  });
  EXPECT_EQ(log.str(), "main woken@1");
}

// The kernel layer's Idle sleeps this way: interrupts masked, no deadline
// armed, waiting for host input. The clock stands still, the raised line
// ends the wait without being taken, and its handler runs at the unmask.
TEST(Interrupt, MaskedWaitForInterruptWakesWithoutTakingIt) {
  IsrSeen seen;
  std::atomic<uint64_t> clock_while_waiting{0};
  uint64_t c0 = 0;
  int count_at_wake = -1;
  std::thread host;
  rtos_test::run([&] {
    rtos_isr_install(kLine, isr, reinterpret_cast<uintptr_t>(&seen));
    uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
    c0 = hw_clock_now();
    host = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      clock_while_waiting = hw_clock_now();
      hw_intc_raise(kLine);
    });
    rtos_cpu_wait_for_interrupt();
    count_at_wake = seen.count.load();
    rtos_interrupt_control(posture);
  }, rtos_test::kMainPriority, rtos_config{1, 0});
  host.join();
  EXPECT_EQ(clock_while_waiting.load(), c0);
  EXPECT_EQ(count_at_wake, 0);
  EXPECT_EQ(seen.count.load(), 1);
  EXPECT_EQ(seen.nesting, 1u);
}

// On host time with no other thread ready, the masked wait stays in the
// waiting thread: the CPU never leaves it for the idle context (a
// hand-over there and back for every idle spell of a transfer), and the
// line raised from outside still ends the wait untaken.
std::atomic<int> g_switches_out_of_waiter{0};
rtos_thread *g_waiter = nullptr;

TEST(Interrupt, MaskedWaitOnHostTimeKeepsTheCpu) {
  IsrSeen seen;
  int count_at_wake = -1;
  std::thread host;
  g_switches_out_of_waiter = 0;
  rtos_test::run([&] {
    rtos_isr_install(kLine, isr, reinterpret_cast<uintptr_t>(&seen));
    g_waiter = rtos_thread_identify();
    rtos_thread_switch_hook_set([](rtos_thread *out, rtos_thread *) {
      if (out == g_waiter) g_switches_out_of_waiter++;
    });
    uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
    host = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      hw_intc_raise(kLine);
    });
    rtos_cpu_wait_for_interrupt();
    count_at_wake = seen.count.load();
    rtos_thread_switch_hook_set(nullptr);
    rtos_interrupt_control(posture);
  }, rtos_test::kMainPriority, rtos_config{0, 0});
  host.join();
  EXPECT_EQ(g_switches_out_of_waiter.load(), 0);
  EXPECT_EQ(count_at_wake, 0);
  EXPECT_EQ(seen.count.load(), 1);
}

TEST(Interrupt, VirtualTimeWaitsForBusyDevices) {
  std::atomic<bool> released{false};
  bool released_before_wake = false;
  rtos_device_busy(1);
  std::thread dev([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    released = true;
    rtos_device_busy(-1);
  });
  rtos_test::run([&] {
    rtos_thread_sleep(1);
    released_before_wake = released.load();
  });
  dev.join();
  EXPECT_TRUE(released_before_wake);
}

// A busy-wait charges its time to the clock at once; a device that owes
// work gets its turn first (a second's spin gives it up to a second of host
// time), so its work is not seen a second late.
TEST(Interrupt, VirtualTimeSpinWaitsForBusyDevices) {
  std::atomic<uint64_t> clock_at_release{0};
  uint64_t c0 = 0, c1 = 0;
  rtos_device_busy(1);
  std::thread dev([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock_at_release = hw_clock_now();
    rtos_device_busy(-1);
  });
  rtos_test::run([&] {
    c0 = hw_clock_now();
    rtos_spin_ticks(1000 * hw::kCounterTicksPerKernelTick / 10);  // 1 s
    c1 = hw_clock_now();
  });
  dev.join();
  EXPECT_EQ(clock_at_release.load(), c0);
  EXPECT_EQ(c1 - c0, 1000 * hw::kCounterTicksPerKernelTick / 10);
}

TEST(Interrupt, StopFromOutsideHostThread) {
  rtos_semaphore s;
  std::thread stopper;
  int code = rtos_test::run([&] {
    rtos_semaphore_create(&s, "s", 0);
    stopper = std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      rtos_kernel_stop(7);
    });
    rtos_semaphore_get(&s, RTOS_WAIT_FOREVER);  // parked for good
    ADD_FAILURE() << "the stopped kernel must not wake this thread";
  }, rtos_test::kMainPriority, kHostTime);
  stopper.join();
  EXPECT_EQ(code, 7);
}

TEST(Interrupt, BuiltinTickFollowsHostTime) {
  uint64_t c0 = 0, c1 = 0;
  rtos_test::run([&] {
    c0 = hw_clock_now();
    rtos_thread_sleep(3);
    c1 = hw_clock_now();
  }, rtos_test::kMainPriority, rtos_config{0, 1});
  EXPECT_GE(c1 - c0, 2 * hw::kCounterTicksPerKernelTick);
}

TEST(Interrupt, OutsideCallersAreRefused) {
  rtos_semaphore s;
  rtos_status from_outside = 0;
  rtos_test::run([&] {
    rtos_semaphore_create(&s, "s", 0);
    std::thread t([&] { from_outside = rtos_semaphore_put(&s); });
    t.join();
  });
  EXPECT_EQ(from_outside, RTOS_CALLER_ERROR);
}

}  // namespace
