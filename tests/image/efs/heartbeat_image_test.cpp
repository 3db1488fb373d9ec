// The fs task's heartbeat in the booted image, over a NAND image file
// kept across two runs: without "/fs_heartbeat" no heartbeat timer runs;
// with a period of 1,000 ms in it the task wakes once a second from the
// next start on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "efs.h"
#include "efs_internal.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "image_child.h"
#include "temp_dir.h"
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

}  // namespace
