// Runs a test body on a kernel thread of a freshly started kernel.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "rtos/rtos.h"

namespace rtos_test {

constexpr uint32_t kMainPriority = 10;

struct Body {
  std::function<void()> fn;
  rtos_thread thread{};
  uint32_t priority = kMainPriority;
};

inline void body_entry(uintptr_t arg) {
  auto *b = reinterpret_cast<Body *>(arg);
  b->fn();
  rtos_kernel_stop(0);
}

// Boots a kernel (virtual time and the built-in tick by default), runs fn on
// a thread "test main" of the given priority and returns when fn is done.
inline int run(std::function<void()> fn, uint32_t priority = kMainPriority, rtos_config cfg = {1, 1}) {
  // The thread stays parked in rtos_kernel_stop for the rest of the process.
  auto *b = new Body;
  b->fn = std::move(fn);
  b->priority = priority;
  return rtos_kernel_run(
      &cfg,
      [](void *arg) {
        auto *bb = static_cast<Body *>(arg);
        ASSERT_EQ(rtos_thread_create(&bb->thread, "test main", body_entry, reinterpret_cast<uintptr_t>(bb),
                                     nullptr, 0, bb->priority, bb->priority, 0, RTOS_AUTO_START),
                  RTOS_SUCCESS);
      },
      b);
}

// An ordered log of what the threads did.
struct Log {
  std::vector<std::string> items;
  void add(const std::string &s) { items.push_back(s); }
  std::string str() const {
    std::string r;
    for (const auto &s : items) r += (r.empty() ? "" : " ") + s;
    return r;
  }
};

// A kernel thread running a std::function (control block and closure kept
// together so tests can create threads in one line).
struct Thread {
  rtos_thread t{};
  std::function<void()> fn;
  static void entry(uintptr_t arg) { reinterpret_cast<Thread *>(arg)->fn(); }
  rtos_status start(const char *name, uint32_t priority, std::function<void()> f,
                    uint32_t auto_start = RTOS_AUTO_START) {
    fn = std::move(f);
    return rtos_thread_create(&t, name, entry, reinterpret_cast<uintptr_t>(this), nullptr, 0, priority, priority, 0,
                              auto_start);
  }
};

}  // namespace rtos_test
