// The configured start-up crash injection ("tms_eic") in the booted image
// on virtual time: a delay below the floor is raised to 60 s, counted from
// the start-up, and the injected fatal error comes then, not earlier.
#include <gtest/gtest.h>

#include <cstdio>

#include "err.h"
#include "err_inject.h"
#include "hw/hw.h"
#include "in_process_image.h"
#include "zelt.h"
#include "zelt_tick.h"

namespace {

uint64_t seconds_now() { return zelt_timetick_get() / (hw::kCounterTicksPerMs * 1000); }

void sleep_until_s(uint64_t s) {
  while (seconds_now() < s) zelt_sleep(100);
}

TEST(EicImage, AStartUpInjectionComesAtTheRaisedDelay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hw_console_set_echo(1);
        eic_set_config(1, 0, 30);  // 30 s becomes 60 s
        testsupport::run_in_process_image([] {
          std::fprintf(stderr, "pending %d\n", eic_pending());
          sleep_until_s(59);
          std::fprintf(stderr, "at 59 s\n");
          sleep_until_s(62);
          std::fprintf(stderr, "still running at %u s\n", (unsigned)seconds_now());
        });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE),
      "pending 1\n(.|\n)*at 59 s\n(.|\n)*ERR_FATAL err_inject_crash:107");
}

TEST(EicImage, AConfiguredTypeOutOfRangeInjectsNothing) {
  eic_set_config(1, 4, 60);
  EXPECT_EQ(0, testsupport::run_in_process_image([] { EXPECT_EQ(eic_pending(), 0); }));
  eic_set_config(0, 0, 90);
}

}  // namespace
