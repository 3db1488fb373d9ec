// Runs a test body on a thread of the kernel layer inside a freshly started
// simulated kernel (virtual time with the built-in tick, so timeouts cost no
// host time), then stops the kernel. Each test case runs in its own process,
// so every case gets a fresh kernel. (The libraries' boot state is not put
// back between two starts in one process: several subsystems still keep
// pointers into the last start's heap, and cases that start the kernel more
// than once rely on what the first start made.)
#ifndef TESTS_SUPPORT_KERNEL_HARNESS_H
#define TESTS_SUPPORT_KERNEL_HARNESS_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "hw/hw.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_report.h"

namespace ktest {

constexpr uint32_t kBodyPriority = 100;
constexpr uint32_t kStackBytes = 4096;

struct Body {
  std::function<void()> fn;
  uint32_t priority;
};

inline void body_entry(void *arg) {
  static_cast<Body *>(arg)->fn();
  rtos_kernel_stop(0);
}

inline void define_body(void *arg) {
  auto *b = static_cast<Body *>(arg);
  zelt_thread_layer_init();
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "test_body");
  zelt_thread_attr_set_priority(&a, b->priority);
  zelt_thread_attr_set_stack_size(&a, kStackBytes);
  zelt_thread_t t = nullptr;
  if (zelt_thread_create(&t, &a, body_entry, b) != ZELT_EOK) rtos_kernel_stop(1);
}

// Returns the kernel's exit code: 0 when the body ran to its end. The board
// is laid out first, so the firmware heap and simulated memory are there.
inline int run_in_kernel(std::function<void()> fn, uint32_t priority = kBodyPriority) {
  hw_board_init();
  Body b{std::move(fn), priority};
  rtos_config cfg{};
  cfg.virtual_time = 1;
  cfg.builtin_tick = 1;
  return rtos_kernel_run(&cfg, define_body, &b);
}

// A fixture whose case stands for a fresh boot: the boot resets run before
// it, so the state the last case's kernels left (in this process, when the
// binary runs whole) is put back as a cold start would.
class BootTest : public ::testing::Test {
 protected:
  void SetUp() override { zelt_boot_reset_run(); }
};

// Creates a thread of the kernel layer running fn (which must outlive it).
inline zelt_thread_t spawn(const char *name, uint32_t priority, std::function<void()> *fn) {
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, name);
  zelt_thread_attr_set_priority(&a, priority);
  zelt_thread_attr_set_stack_size(&a, kStackBytes);
  zelt_thread_t t = nullptr;
  const int rc = zelt_thread_create(
      &t, &a, [](void *p) { (*static_cast<std::function<void()> *>(p))(); }, fn);
  EXPECT_EQ(rc, ZELT_EOK);
  return t;
}

// Death tests: the child copies console lines (the fatal record) to stderr.
inline void echo_console() { hw_console_set_echo(1); }

// Each case of a table of {name, body} (body takes no argument), run in a
// fresh kernel, stops the system through the fatal-error path.
template <typename Cases>
void expect_each_fatal_in_kernel(const Cases &cases) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          echo_console();
          run_in_kernel([&] { c.body(); });
          std::exit(0);
        },
        ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL");
  }
}

}  // namespace ktest

// The statement, run in the death test's child, stops the system through
// the fatal-error path: its exit code and the "ERR_FATAL" console line.
#define KTEST_EXPECT_FATAL(stmt)                                   \
  EXPECT_EXIT(                                                     \
      {                                                            \
        ktest::echo_console();                                     \
        stmt;                                                      \
        std::exit(0);                                              \
      },                                                           \
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL")

// KTEST_EXPECT_FATAL_AT(where, body...): the body runs in a fresh kernel
// inside the death-test child, which echoes the console so the fatal line
// ("ERR_FATAL <file>:<line>") is matched.
#define KTEST_EXPECT_FATAL_AT(where, ...)                                     \
  EXPECT_EXIT(                                                                \
      {                                                                       \
        ktest::echo_console();                                                \
        ktest::run_in_kernel([&] { __VA_ARGS__; });                           \
      },                                                                      \
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), std::string("ERR_FATAL ") + (where))

#endif
