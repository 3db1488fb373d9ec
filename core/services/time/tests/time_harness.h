// Runs a test body on a kernel-layer thread inside a fresh simulated kernel
// on virtual time (the shared kernel harness), with the deferred-routine
// workers and the timer service
// (timer_init, slave, timer task) started the way the start-up table starts
// it, minus the handshake.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "dsr.h"
#include "hw/hw.h"
#include "kernel_harness.h"
#include "timer.h"
#include "timer_tasks_internal.h"
#include "timetick.h"
#include "zelt.h"

namespace ttest {

constexpr uint64_t kTicksPerMs = hw::kCounterTicksPerMs;

// The timer service as the start-up table starts it, minus the handshake,
// for bodies that run inside another harness's kernel.
inline void start_timer_service() {
  timer_svc::set_startup_handshake(false);
  timer_init();
  timer_slave1();
  timer_task();
}

inline int run(std::function<void()> fn, bool start_timers = true) {
  return ktest::run_in_kernel([&fn, start_timers] {
    dsr_init();  // kernel-layer timer callbacks run on the deferred-routine workers
    if (start_timers) start_timer_service();
    fn();
  });
}

// Sleeps on the kernel (not through the timer service under test).
inline void sleep_ms(uint32_t ms) { zelt_sleep_timetick((uint64_t)ms * kTicksPerMs); }

using ktest::spawn;

inline std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  hw_console_snapshot(s.data(), s.size());
  return s;
}

}  // namespace ttest
