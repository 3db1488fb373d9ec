// The two-word subtraction of the time code: the borrow crosses words.
#include <gtest/gtest.h>

#include "time_ipc.h"

TEST(QwSub, BorrowCrossesFromTheLowWord) {
  struct Row {
    uint32_t a[2], b[2], want[2];
  };
  const Row rows[] = {
      {{0, 1}, {1, 0}, {0xFFFFFFFFu, 0}},
      {{5, 7}, {3, 2}, {2, 5}},
      {{0, 0}, {1, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}},
      {{0xFFFFFFFFu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {0, 0}},
  };
  for (const Row &r : rows) {
    uint32_t out[2] = {};
    qw_sub(out, r.a, r.b);
    EXPECT_EQ(out[0], r.want[0]);
    EXPECT_EQ(out[1], r.want[1]);
  }
}
