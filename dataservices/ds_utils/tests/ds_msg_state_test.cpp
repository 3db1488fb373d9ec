// The messaging handlers' state record: kept when given, and a null one
// refused without losing the record kept so far.
#include <gtest/gtest.h>

#include "ds_utils.h"
#include "kernel_harness.h"

namespace {

TEST(DsMsgState, KeepsARecordAndRefusesNull) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              int first = 1, second = 2;
              EXPECT_EQ(dsvc_msg_state_get(), nullptr);
              dsvc_msg_state_set(nullptr);
              EXPECT_EQ(dsvc_msg_state_get(), nullptr);
              dsvc_msg_state_set(&first);
              EXPECT_EQ(dsvc_msg_state_get(), &first);
              dsvc_msg_state_set(nullptr);
              EXPECT_EQ(dsvc_msg_state_get(), &first);
              dsvc_msg_state_set(&second);
              EXPECT_EQ(dsvc_msg_state_get(), &second);
            }),
            0);
}

}  // namespace
