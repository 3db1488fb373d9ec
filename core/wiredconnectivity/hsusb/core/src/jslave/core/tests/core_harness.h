// A started USB stack on a test double of the controller driver
// (core_double.h), for the core's gtest tests.
#ifndef CORE_HARNESS_H
#define CORE_HARNESS_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "core_double.h"
#include "kernel_harness.h"

namespace usbtest {

// Starts the stack on the given controller-driver registrations; returns
// holding the stack lock.
inline void start_stack_with(const jdriver_register_fn *registrations,
                             std::function<void(device_params_t &)> tweak = {},
                             std::function<void(jstart_options_t &)> tweak_opts = {}) {
  ASSERT_EQ(start_on(registrations, tweak, tweak_opts), 0);
}

// The same on the double; the core is enabled.
inline void start_stack(std::function<void(device_params_t &)> tweak = {}) {
  g_dcd = Dcd{};
  start_stack_with(kRegistrations, tweak);
  ASSERT_NE(g_dcd.core, nullptr);
  ASSERT_EQ(g_dcd.enables, 1);
}

inline void in_stack(const std::function<void()> &body,
                     std::function<void(device_params_t &)> tweak = {}) {
  ASSERT_EQ(ktest::run_in_kernel([&] {
              start_stack(tweak);
              body();
            }),
            0);
}

}  // namespace usbtest

#endif
