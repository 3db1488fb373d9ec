// Test set-up shared by the heap, DSR, list and key-value file tests: the
// board (simulated RAM, which the secure world's random service writes
// into) and the default heap's area published in simulated RAM, then the
// body on a kernel thread.
#ifndef KERNEL_TESTS_HEAP_HARNESS_H
#define KERNEL_TESTS_HEAP_HARNESS_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <utility>

#include "hw/hw.h"
#include "kernel_harness.h"
#include "memheap.h"
#include "zelt_report.h"

namespace htest {

// Simulated RAM below the default physical pool, clear of it.
constexpr uint32_t kDefaultHeapPa = 0x81400000u;
constexpr uint32_t kDefaultHeapBytes = 0x100000u;

inline void board_and_default_heap() {
  hw_board_init();
  mem_heap_default_area_publish(hw_phys_ptr(kDefaultHeapPa, kDefaultHeapBytes), kDefaultHeapBytes);
}

// Runs the body in a fresh kernel with the board and the default heap's
// area in place; fails the test when the body did not finish.
inline void run(std::function<void()> body, uint32_t priority = ktest::kBodyPriority) {
  const int code = ktest::run_in_kernel(
      [&] {
        board_and_default_heap();
        body();
      },
      priority);
  ASSERT_EQ(0, code);
}

// Death test of a fatal path: the body must end in err_fatal naming `where`
// ("memheap:1843").
#define EXPECT_FATAL_AT(body, where)                                                     \
  do {                                                                                  \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                      \
    EXPECT_EXIT(                                                                        \
        {                                                                               \
          ktest::echo_console();                                                        \
          ktest::run_in_kernel([&] {                                                    \
            htest::board_and_default_heap();                                            \
            body();                                                                     \
          });                                                                           \
          std::exit(0);                                                                 \
        },                                                                              \
        ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL " where);            \
  } while (0)

}  // namespace htest

#endif
