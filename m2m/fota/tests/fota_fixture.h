// A kernel with the timer service, the module-API pool and the board's
// NAND with its partition table in shared memory: the FOTA API and the
// update partitions over it, as the main task has them at start-up.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "flash.h"
#include "hw/nand.h"
#include "modem/modem.h"
#include "nand_board_fixture.h"
#include "os_harness.h"
#include "secure/secure_pkgsig.h"
#include "smem.h"

namespace fotatest {

inline int run(const std::function<void()> &body) {
  return ostest::run([&] {
    ktest::echo_console();
    // The secure world checks packages with the tests' key, as the board's does.
    secure_pkgsig_start(nullptr);
    nandboard::up();
    if (::testing::Test::HasFatalFailure()) return;
    body();
    nandboard::down();
  });
}

// Programs bytes into a partition at a block offset, as production would.
inline void program(const char *name, uint64_t offset, const std::vector<uint8_t> &bytes) {
  uint8_t t[HW_NAND_PTABLE_MAX_BYTES];
  const uint32_t n = hw_nand_boot_ptable(t, sizeof t, 0);
  ASSERT_EQ(0, hw_nand_partition_program(t, n, name, offset, bytes.data(), (uint32_t)bytes.size()));
}

}  // namespace fotatest
