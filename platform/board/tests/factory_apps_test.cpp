// The factory application image goes into a blank "apps" only: an "apps"
// whose first block alone reads erased (a power cut between an update's
// erase and its program) keeps the half-applied image the update resumes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board_internal.h"
#include "boot/apps_image.h"
#include "hw/nand.h"

namespace {

std::vector<uint8_t> table() {
  std::vector<uint8_t> t(HW_NAND_PTABLE_MAX_BYTES);
  t.resize(hw_nand_boot_ptable(t.data(), (uint32_t)t.size(), 0));
  return t;
}

bool first_page_erased(const std::vector<uint8_t> &t) {
  std::vector<uint8_t> page(hw_nand_chip_info()->page_size);
  EXPECT_EQ(0, hw_nand_partition_read(t.data(), (uint32_t)t.size(), "apps", 0, page.data(), (uint32_t)page.size()));
  for (uint8_t b : page)
    if (b != HW_NAND_ERASED) return false;
  return true;
}

TEST(FactoryApps, OnlyAPartitionBlankWhereTheImageGoesGetsIt) {
  ASSERT_EQ(0, hw_nand_open(nullptr, nullptr));  // cells in RAM, all erased
  const std::vector<uint8_t> t = table();
  uint32_t first = 0;
  ASSERT_EQ(0, hw_nand_partition_find(t.data(), (uint32_t)t.size(), "apps", &first, nullptr));
  const hw_nand_chip *chip = hw_nand_chip_info();
  const uint32_t block = chip->page_size * chip->pages_per_block;
  const uint32_t blocks = (BOOT_APPS_HEADER_BYTES + BOOT_FACTORY_BODY_BYTES + block - 1) / block;
  ASSERT_GT(blocks, 1u);

  board_internal::program_factory_apps();
  EXPECT_FALSE(first_page_erased(t)) << "a blank partition gets the image";

  // The first block erased, the rest as it was: left alone.
  ASSERT_EQ(0, hw_nand_raw_erase(first));
  board_internal::program_factory_apps();
  EXPECT_TRUE(first_page_erased(t)) << "an update's erased first block is not written over";

  // Every block the image takes erased: blank again, programmed.
  for (uint32_t b = 1; b < blocks; b++) ASSERT_EQ(0, hw_nand_raw_erase(first + b));
  board_internal::program_factory_apps();
  EXPECT_FALSE(first_page_erased(t));
  hw_nand_close();
}

}  // namespace
