// Profiling samples of the file API with the switches as this system has
// them (all off): a call is counted and nothing else moves; a sample used
// out of turn stops the system.
#include <gtest/gtest.h>

#include "efs_api_harness.h"
#include "fs_profile.h"

namespace {

TEST(FsProfile, ThreeOpensCountThreeAndNothingElseMoves) {
  efsapi::run([] {
    const fs_profile_config *c = fs_profile_get_config();
    EXPECT_EQ(c->timing | c->flash_counters | c->trace | c->trace_task_name, 0);
    EXPECT_EQ(c->trace_buffers, 5);
    EXPECT_EQ(c->path_tail, 50);
    ASSERT_EQ(efs_put("/p", "x", 1, EFS_O_CREAT, 0666), 0);
    uint32_t before[FS_PROFILE_COUNTED];
    for (uint32_t i = 0; i < FS_PROFILE_COUNTED; i++) before[i] = fs_profile_call_count(i);
    for (int i = 0; i < 3; i++) {
      const int fd = efs_open("/p", EFS_O_RDONLY, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(efs_close(fd), 0);
    }
    EXPECT_EQ(fs_profile_call_count(FS_PROFILE_OPEN), before[FS_PROFILE_OPEN] + 3);
    EXPECT_EQ(fs_profile_call_count(FS_PROFILE_CLOSE), before[FS_PROFILE_CLOSE] + 3);
    for (uint32_t i = 0; i < FS_PROFILE_COUNTED; i++) {
      if (i != FS_PROFILE_OPEN && i != FS_PROFILE_CLOSE) {
        EXPECT_EQ(fs_profile_call_count(i), before[i]) << i;
      }
      const fs_profile_stats *s = fs_profile_api_stats(i);
      EXPECT_EQ(s->total_us, 0u);
      for (uint32_t k = 0; k < FS_PROFILE_FLASH_COUNTERS; k++) EXPECT_EQ(s->flash_delta[k], 0u);
    }
    EXPECT_EQ(fs_profile_call_count(129), 0u) << "other ids are not counted";
  });
}

// Each misuse ends in the fatal-error path with the profiling code's own
// record, not in some other failure on the way.
TEST(FsProfileDeathTest, EndingASampleTwiceOrStartingNoneStopsTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char *kRecord = "ERR_FATAL fs_profile:[0-9]+";
  fs_profile_sample s;
  fs_profile_api_begin(&s, FS_PROFILE_READ);
  fs_profile_api_end(&s);
  EXPECT_EXIT(
      {
        ktest::echo_console();
        fs_profile_api_end(&s);
      },
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), kRecord);
  EXPECT_EXIT(
      {
        ktest::echo_console();
        fs_profile_api_start(nullptr);
      },
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), kRecord);
}

}  // namespace
