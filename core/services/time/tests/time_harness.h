// Runs a test body on a kernel-layer thread inside a fresh simulated kernel
// on virtual time, with the timer service (timer_init, slave, timer task)
// started the way the start-up table starts it, minus the handshake.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hw/hw.h"
#include "rtos/rtos.h"
#include "timer.h"
#include "timer_tasks_internal.h"
#include "timetick.h"
#include "zelt.h"

namespace ttest {

constexpr uint32_t kBodyPriority = 100;
constexpr uint32_t kStackBytes = 8192;
constexpr uint64_t kTicksPerMs = 19200;

struct Body {
  std::function<void()> fn;
  bool start_timers;
};

inline void body_entry(void *arg) {
  auto *b = static_cast<Body *>(arg);
  if (b->start_timers) {
    timer_svc::set_startup_handshake(false);
    timer_init();
    timer_slave1();
    timer_task();
  }
  b->fn();
  rtos_kernel_stop(0);
}

inline void define_body(void *arg) {
  zelt_thread_layer_init();
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "test_body");
  zelt_thread_attr_set_priority(&a, kBodyPriority);
  zelt_thread_attr_set_stack_size(&a, kStackBytes);
  zelt_thread_t t = nullptr;
  if (zelt_thread_create(&t, &a, body_entry, arg) != ZELT_EOK) rtos_kernel_stop(1);
}

inline int run(std::function<void()> fn, bool start_timers = true) {
  Body b{std::move(fn), start_timers};
  rtos_config cfg{};
  cfg.virtual_time = 1;
  cfg.builtin_tick = 1;
  return rtos_kernel_run(&cfg, define_body, &b);
}

// Sleeps on the kernel (not through the timer service under test).
inline void sleep_ms(uint32_t ms) { zelt_sleep_timetick((uint64_t)ms * kTicksPerMs); }

inline zelt_thread_t spawn(const char *name, uint32_t priority, std::function<void()> *fn) {
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, name);
  zelt_thread_attr_set_priority(&a, priority);
  zelt_thread_attr_set_stack_size(&a, kStackBytes);
  zelt_thread_t t = nullptr;
  EXPECT_EQ(ZELT_EOK, zelt_thread_create(
                          &t, &a, [](void *p) { (*static_cast<std::function<void()> *>(p))(); },
                          fn));
  return t;
}

inline std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  hw_console_snapshot(s.data(), s.size());
  return s;
}

}  // namespace ttest
