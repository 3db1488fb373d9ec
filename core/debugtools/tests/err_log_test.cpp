// The error-log table and the transport-status map.
#include <gtest/gtest.h>

#include <string>

#include "err.h"
#include "kernel_harness.h"

namespace {

// Takes one table from empty to full in a single kernel run, so order matters: the first place put
// lands in slot 0, the second in slot 1, and later steps count on both being taken.
TEST(ErrLog, CountsByPlaceUntilTheTableIsFull) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    err_log_init();
    err_log_entry e{};
    for (uint32_t i = 0; i < ERR_LOG_SLOTS; i++) {
      ASSERT_TRUE(err_log_get(i, &e));
      EXPECT_EQ(e.index, i);
      EXPECT_EQ(e.count, 0);
    }
    EXPECT_FALSE(err_log_get(ERR_LOG_SLOTS, &e));

    // The same place counts in one slot, whatever folder names it; the
    // base name is cut to eight characters.
    EXPECT_TRUE(err_log_put("core/x/verylongname.cpp", 7));
    EXPECT_TRUE(err_log_put("other/verylongname.cpp", 7));
    ASSERT_TRUE(err_log_get(0, &e));
    EXPECT_EQ(std::string(e.file), "verylong");
    EXPECT_EQ(e.line, 7u);
    EXPECT_EQ(e.count, 2);
    // 300 puts overrun the limit of 255; a count wrapping at 256 would read 44 instead.
    for (int i = 0; i < 300; i++) err_log_put("a.c", 1);
    ASSERT_TRUE(err_log_get(1, &e));
    EXPECT_EQ(e.count, 255) << "the count stops";

    // Two slots are in use, so ERR_LOG_SLOTS - 2 new lines of the same file fill the rest exactly.
    for (uint32_t line = 100; line < 100 + ERR_LOG_SLOTS - 2; line++) EXPECT_TRUE(err_log_put("a.c", line));
    EXPECT_FALSE(err_log_put("a.c", 999)) << "a full table drops a new place";
    EXPECT_TRUE(err_log_put("a.c", 100)) << "and still counts a known one";

    err_log_init();
    ASSERT_TRUE(err_log_get(0, &e));
    EXPECT_EQ(e.count, 0);
  }));
}

TEST(ErrLog, TransportStatusesBecomeErrorNumbers) {
  // Pairs of status and expected error number; 1, -1 and 12 all give -4.
  const int32_t cases[][2] = {{0, 0}, {5, -9}, {8, -12}, {11, -2}, {1, -4}, {-1, -4}, {12, -4}};
  for (const auto &c : cases) EXPECT_EQ(err_status_to_errno(c[0]), c[1]) << c[0];
}

}  // namespace
