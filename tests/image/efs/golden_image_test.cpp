// The golden copy in the booted image, over one NAND image file kept
// across runs (each run a fresh process, as a restart is): an image
// request of type 2 stores the image's list 0 on the golden-copy
// partition; a start that finds the file system gone and makes it afresh
// puts the listed files back, and a start that keeps the file system
// leaves them as they were last written. A store cut short by a power loss
// and a stored copy that no longer reads leave the copy before in force.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "efs.h"
#include "efs_file_helpers.h"
#include "fs_golden.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "image_child.h"
#include "rdevmap.h"
#include "temp_dir.h"
#include "zelt.h"

namespace {

// Two of the listed files (the UART control-line items) and one that is not.
constexpr const char *kDtr = "/nv/item_files/ostrel/gpiodtrcfg";
constexpr const char *kRing = "/nv/item_files/ostrel/gpioringcfg";
constexpr const char *kUnlisted = "/golden_test/not_listed";
constexpr int kPowerCut = 9;
constexpr uint32_t kRequestWaitMs = 5000;
// The board's part: 64 pages a block; the file system's log region is its
// last 8 blocks.
constexpr uint32_t kPagesPerBlock = 64;
constexpr uint32_t kLogBlocks = 8;

void put_byte(const char *path, uint8_t v) { ASSERT_EQ(efs_put(path, &v, 1, EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0); }

int get_byte(const char *path) {
  uint8_t v = 0;
  return efs_get(path, &v, 1) == 1 ? v : -1;
}

// Asks for a golden copy of list 0 and waits for the fs task's answer:
// -> the request's result (0 when stored).
uint32_t make_golden_copy() {
  EXPECT_EQ(efs_image_request("/", EFS_IMAGE_LIST0), 0);
  uint32_t pending = 1, result = 0;
  fs_golden_copy_request_wait(kRequestWaitMs, &pending, &result);
  EXPECT_EQ(pending, 0u) << "the image request was never served";
  return result;
}

std::string host_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class GoldenImage : public ::testing::Test {
 protected:
  // One run of the image over the flash file: -> the child's exit status.
  int run(const std::function<void()> &scenario) {
    return testsupport::run_image_in_child([&] { return hw_nand_open(flash_.c_str(), nullptr) == 0; }, scenario);
  }
  // The next start finds no file system: the blocks of its log region (the
  // end of its partition), where every superblock copy lives, read erased
  // (the image is off).
  void lose_the_file_system() {
    ASSERT_EQ(0, hw_nand_open(flash_.c_str(), nullptr));
    uint8_t t[HW_NAND_PTABLE_MAX_BYTES];
    const uint32_t n = hw_nand_boot_ptable(t, sizeof t, 0);
    uint32_t first = 0, count = 0;
    ASSERT_EQ(0, hw_nand_partition_find(t, n, "efs2apps", &first, &count));
    const uint32_t end = first + count;
    for (uint32_t b = end - kLogBlocks; b < end; b++) ASSERT_EQ(0, hw_nand_raw_erase(b));
    hw_nand_close();
  }
  testsupport::TempDir tmp_{"efs_golden_"};
  const std::string flash_ = tmp_.path() + "/nand.img";
  const std::string saved_ = tmp_.path() + "/rdm_config.csv";
};

TEST_F(GoldenImage, AFreshFileSystemGetsTheListedFilesBackAndAKeptOneKeepsItsOwn) {
  const std::string saved = saved_;
  ASSERT_EQ(run([saved] {
              put_byte(kDtr, 7);
              put_byte(kRing, 9);
              ASSERT_EQ(efs_write_file(kUnlisted, "x", 1), 0);
              std::ofstream(saved, std::ios::binary) << efsapi::read_all(RDM_CONFIG_FILE);
              EXPECT_EQ(make_golden_copy(), 0u);
            }),
            0);
  ASSERT_FALSE(host_file(saved).empty());
  lose_the_file_system();
  ASSERT_EQ(run([saved] {
              EXPECT_EQ(get_byte(kDtr), 7);
              EXPECT_EQ(get_byte(kRing), 9);
              EXPECT_EQ(efsapi::read_all(RDM_CONFIG_FILE), host_file(saved));
              struct efs_stat st {};
              EXPECT_NE(efs_stat(kUnlisted, &st), 0) << "an unlisted file came back: the file system was not lost";
              put_byte(kDtr, 8);
            }),
            0);
  // Kept this time: what was written since the restore stays.
  EXPECT_EQ(run([] {
              EXPECT_EQ(get_byte(kDtr), 8);
              EXPECT_EQ(get_byte(kRing), 9);
            }),
            0);
}

TEST_F(GoldenImage, AStoreCutShortLeavesTheCopyBeforeInForce) {
  ASSERT_EQ(run([] {
              put_byte(kDtr, 1);
              EXPECT_EQ(make_golden_copy(), 0u);
              put_byte(kDtr, 2);
              ASSERT_EQ(efs_sync("/"), 0);
              // The second store's erase and its image page, not its header.
              hw_nand_set_power_cut_handler([] { _exit(kPowerCut); });
              hw_nand_cut_power_after(2, 0);
              make_golden_copy();
            }),
            kPowerCut);
  lose_the_file_system();
  EXPECT_EQ(run([] { EXPECT_EQ(get_byte(kDtr), 1); }), 0);
}

TEST_F(GoldenImage, ACopyThatNoLongerReadsIsPassedOverForTheOneBefore) {
  ASSERT_EQ(run([] {
              put_byte(kDtr, 1);
              EXPECT_EQ(make_golden_copy(), 0u);
              put_byte(kDtr, 2);
              EXPECT_EQ(make_golden_copy(), 0u);
              // The second copy went to the partition's second block: its
              // image page gets more flipped bits than the ECC corrects.
              const uint32_t image_page = (HW_NAND_GOLDEN_START + 1) * kPagesPerBlock + 1;
              for (uint32_t bit = 0; bit < 24; bit++) ASSERT_EQ(hw_nand_inject_bitflip(image_page, 40 + bit, 0), 0);
            }),
            0);
  lose_the_file_system();
  EXPECT_EQ(run([] { EXPECT_EQ(get_byte(kDtr), 1); }), 0);
}

}  // namespace
