// A base moved in one boot of the image is back at the next: two boots
// over one flash file, each in a child process of its own. They have a
// binary of their own, as no boot may have run in the process that forks
// them (image_child.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "hw/nand.h"
#include "image_child.h"
#include "temp_dir.h"
#include "time_genoff.h"
#include "time_ipc_waits.h"

namespace {

TEST(TimeIpcImage, AMovedBaseIsBackAfterARestart) {
  testsupport::TempDir tmp{"time_ipc_restart_"};
  const std::string flash = tmp.path() + "/nand.img";
  auto open = [&] { return hw_nand_open(flash.c_str(), nullptr) == 0; };
  ASSERT_EQ(0, testsupport::run_image_in_child(open, [&] {
              const time_ipc_stats s0 = stats();
              uint64_t now = 0;
              ASSERT_EQ(0, time_genoff_get(5, &now, TIME_FMT_MSEC));
              const uint64_t later = now + 3600000;
              ASSERT_EQ(0, time_genoff_set(5, &later, TIME_FMT_MSEC));
              ASSERT_TRUE(wait_for([&] { return stats().writes > s0.writes; }));
              const int64_t moved = time_genoff_offset(5);
              std::FILE *f = std::fopen((flash + ".offset").c_str(), "w");
              if (f) {
                std::fprintf(f, "%lld", (long long)moved);
                std::fclose(f);
              }
            }));
  long long first = 0;
  std::FILE *f = std::fopen((flash + ".offset").c_str(), "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fscanf(f, "%lld", &first), 1);
  std::fclose(f);
  EXPECT_NE(first, 0);
  EXPECT_EQ(0, testsupport::run_image_in_child(open, [&] { EXPECT_EQ(time_genoff_offset(5), first); }));
}

}  // namespace
