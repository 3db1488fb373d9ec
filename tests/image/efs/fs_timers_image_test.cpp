// The file system's timers in the booted image (they need the timer
// service): the fs task's heartbeat, over a NAND image file kept across two
// runs (without "/fs_heartbeat" no heartbeat timer runs; with a period of
// 1,000 ms in it the task wakes once a second from the next start on), and
// the OS layer's sleep on a timer, with its misuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "efs.h"
#include "efs_internal.h"
#include "kernel_harness.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "image_child.h"
#include "temp_dir.h"
#include "zelt_tick.h"
#include "zelt.h"

namespace {

constexpr uint32_t kPeriodMs = 1000;
constexpr uint64_t kWatchMs = 3500;

// Heartbeats served while the scenario waits kWatchMs of (virtual) time.
uint32_t beats_while_waiting() {
  const uint32_t before = efs_heartbeat_count();
  zelt_sleep_timetick(hw::ms_to_ticks(kWatchMs));
  return efs_heartbeat_count() - before;
}

TEST(EfsHeartbeatImage, ThePeriodInTheFileWakesTheTaskFromTheNextStartOn) {
  testsupport::TempDir tmp("efs_heartbeat_");
  const std::string flash = tmp.path() + "/nand.img";
  auto open = [&] { return hw_nand_open(flash.c_str(), nullptr) == 0; };
  ASSERT_EQ(testsupport::run_image_in_child(open,
                                            [] {
                                              EXPECT_EQ(beats_while_waiting(), 0u) << "no file, no heartbeat";
                                              const uint8_t period[4] = {kPeriodMs & 0xFF, kPeriodMs >> 8, 0, 0};
                                              ASSERT_EQ(efs_write_file("/fs_heartbeat", period, 4), 0);
                                            }),
            0);
  EXPECT_EQ(testsupport::run_image_in_child(open,
                                            [] {
                                              const uint32_t beats = beats_while_waiting();
                                              EXPECT_GE(beats, kWatchMs / kPeriodMs);
                                              EXPECT_LE(beats, kWatchMs / kPeriodMs + 1);
                                            }),
            0);
}

// The sleep waits for its own timer and leaves its mask clear; another
// bit of the same signal object neither ends it nor is taken.
TEST(EfsOsLayerImage, SleepWaitsForItsTimer) {
  EXPECT_EQ(testsupport::run_in_process_image([] {
              zelt_signal_t sig;
              ASSERT_EQ(zelt_signal_init(&sig), 0);
              timer_type t{};
              fs_osal_timer_define(&t, &sig, 0x4);
              zelt_signal_set(&sig, 0x1);
              const uint64_t start = zelt_timetick_get();
              fs_osal_sleep(&t, 200, &sig, 0x4);
              EXPECT_GE(zelt_timetick_get() - start, hw::ms_to_ticks(200));
              EXPECT_EQ(zelt_signal_get(&sig), 0x1u);
              // Both live on this frame: left defined, the kernel's list of
              // signal objects would lead into it once the frame is gone,
              // and a start-up task still making its own would walk there.
              timer_undef(&t);
              zelt_signal_destroy(&sig);
            }),
            0);
}

TEST(EfsOsLayerImageDeathTest, ANullHandleOrAnEmptyMaskStopsTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *what;
    void (*call)();
  };
  static zelt_signal_t sig;
  static timer_type t;
  const Case cases[] = {
      {"timer without a signal object", [] { fs_osal_timer_define(&t, nullptr, 1); }},
      {"timer with an empty mask", [] { fs_osal_timer_define(&t, &sig, 0); }},
      {"sleep without a timer", [] { fs_osal_sleep(nullptr, 10, &sig, 1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          ktest::echo_console();
          testsupport::run_in_process_image([&] { c.call(); });
          std::exit(0);
        },
        ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL fs_osal:");
  }
}

}  // namespace
