// The device layer over the board's NAND: devices opened by kind, page
// transfers counted by kind and timed on the system timer, and the
// misuses that stop the system (a buffer off the DMA boundary, a failed
// read that must not fail, a page check that finds data, an unknown kind).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "pm_core_harness.h"
#include "zelt_tick.h"

namespace {

using pmcore::kPage;
using testsupport::AlignedBytes;

TEST(FsDevice, KindsOpenTheFlashDeviceOrNothing) {
  const std::string path = pmcore::image_path();
  unlink(path.c_str());
  EXPECT_EQ(0, pmcore::run_on_nand(path, [](efs_device_t flash) {
    for (uint32_t kind : {0u, 1u, 2u, 7u}) EXPECT_EQ(fs_device_open(kind, 0), flash) << "kind " << kind;
    for (uint32_t kind : {3u, 4u, 5u, 6u, 8u}) EXPECT_EQ(fs_device_open(kind, 0), nullptr) << "kind " << kind;
    uint8_t kind = 0xEE;
    EXPECT_EQ(fs_device_open_root(&kind), flash);
    EXPECT_EQ(kind, FS_DEVICE_KIND_NAND);
  }));
  unlink(path.c_str());
}

TEST(FsDevice, TransfersAreCountedByKindAndTimedOnTheSystemTimer) {
  const std::string path = pmcore::image_path();
  unlink(path.c_str());
  EXPECT_EQ(0, pmcore::run_on_nand(path, [](efs_device_t d) {
    fs_ticks_init();
    EXPECT_NE(fs_ticks_now(), 0u);
    EXPECT_EQ(fs_ticks_to_us(hw::us_to_ticks(1500)), 1500u);
    fs_counters_init();
    AlignedBytes page(kPage, 0x3C), got(kPage);
    ASSERT_EQ(0, fs_pm_dev_erase(d, 1, FS_KIND_FORMAT));
    EXPECT_EQ(1, fs_device_check_page(d, pmcore::kPpb, FS_KIND_DATA));
    ASSERT_EQ(0, fs_device_write_page(d, pmcore::kPpb, page.data(), FS_KIND_LOG));
    ASSERT_EQ(0, fs_device_read_page(d, pmcore::kPpb, got.data(), FS_KIND_GC_COPY, FS_DEVICE_STOP_ON_ERROR));
    EXPECT_EQ(page, got);
    // An erased page reads as an error the caller may take.
    EXPECT_EQ(FLASH_DEVICE_FAIL_PAGE_ERASED,
              fs_device_read_page(d, pmcore::kPpb + 1, got.data(), FS_KIND_DATA, FS_DEVICE_RETURN_ERRORS));
    const fs_counters_set *c = fs_counters_get();
    EXPECT_EQ(c->per_kind[FS_OP_ERASE][FS_KIND_FORMAT], 1u);
    EXPECT_EQ(c->per_kind[FS_OP_WRITE][FS_KIND_LOG], 1u);
    EXPECT_EQ(c->per_kind[FS_OP_READ][FS_KIND_GC_COPY], 1u);
    EXPECT_EQ(c->per_kind[FS_OP_READ][FS_KIND_DATA], 1u);
    EXPECT_EQ(c->total_read, 2u);
    EXPECT_NE(c->read_time.min_us, 0xFFFFFFFFu);  // timed, however short
    // The timetick is the system counter.
    const uint64_t before = zelt_timetick_get(), now = fs_ticks_now(), after = zelt_timetick_get();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
  }));
  unlink(path.c_str());
}

struct FatalCase {
  const char *name;
  void (*body)(efs_device_t d);
};

const FatalCase kFatal[] = {
    {"a buffer off the 128-octet boundary",
     [](efs_device_t d) {
       AlignedBytes b(kPage + 128);
       fs_device_write_page(d, pmcore::kPpb, b.data() + 8, FS_KIND_DATA);
     }},
    {"a failed read that must not fail",
     [](efs_device_t d) {
       AlignedBytes b(kPage);
       fs_pm_dev_erase(d, 1, FS_KIND_FORMAT);
       fs_device_read_page(d, pmcore::kPpb, b.data(), FS_KIND_DATA, FS_DEVICE_STOP_ON_ERROR);
     }},
    {"a page check on a page with data",
     [](efs_device_t d) {
       AlignedBytes b(kPage, 1);
       fs_pm_dev_erase(d, 1, FS_KIND_FORMAT);
       fs_device_write_page(d, pmcore::kPpb, b.data(), FS_KIND_DATA);
       fs_device_check_page(d, pmcore::kPpb, FS_KIND_DATA);
     }},
    {"a device kind the layer does not know", [](efs_device_t) { fs_device_open(10, 0); }},
};

TEST(FsDeviceDeathTest, MisusesStopTheSystemWithTheDeviceLayersRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const FatalCase &fc : kFatal) {
    SCOPED_TRACE(fc.name);
    EXPECT_EXIT(pmcore::run_on_nand(pmcore::image_path(), fc.body), ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE),
                "ERR_FATAL fs_device:");
  }
  unlink(pmcore::image_path().c_str());
}

}  // namespace
