// Runs a test body in a fresh kernel on virtual time with the timer service
// and the module-API pool up, as the main task has them at start-up.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "dsr.h"
#include "kernel_harness.h"
#include "timer.h"
#include "timetick.h"
#include "ymra_os.h"

namespace timer_svc {
void set_startup_handshake(bool on);
}

namespace ostest {

inline int run(std::function<void()> fn) {
  return ktest::run_in_kernel([&fn] {
    dsr_init();
    timer_svc::set_startup_handshake(false);
    timer_init();
    timer_slave1();
    timer_task();
    ASSERT_EQ(ymra_os_memInit(0), 0u);
    fn();
  });
}

inline uint64_t now_us() { return timetick_get() / hw::kCounterTicksPerMs * 1000 + (timetick_get() % hw::kCounterTicksPerMs) * 1000 / hw::kCounterTicksPerMs; }

}  // namespace ostest
