// The calibration partition "ico" laid by the board: a new NAND gets the
// factory record and the calibration records; a state folder made before
// "ico" moved keeps its factory record (taken over from the old block); a
// partition that holds anything in its working area is left alone, also
// when only its first block reads erased (a power cut inside the update's
// rewrite, which the update puts back).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "board_internal.h"
#include "hw/nand.h"

namespace {

constexpr uint32_t kRecord = 992, kSettings = 992, kSlots = 1024;

std::vector<uint8_t> table() {
  std::vector<uint8_t> t(HW_NAND_PTABLE_MAX_BYTES);
  t.resize(hw_nand_boot_ptable(t.data(), (uint32_t)t.size(), 0));
  return t;
}

std::vector<uint8_t> ico(uint64_t at, uint32_t len) {
  const std::vector<uint8_t> t = table();
  std::vector<uint8_t> b(len);
  EXPECT_EQ(0, hw_nand_partition_read(t.data(), (uint32_t)t.size(), "ico", at, b.data(), len));
  return b;
}

uint32_t get32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

bool erased(const std::vector<uint8_t> &b) {
  for (uint8_t x : b)
    if (x != HW_NAND_ERASED) return false;
  return true;
}

TEST(CalibrationLay, NewOldAndHalfRewrittenPartitions) {
  // A new NAND: the default record, the settings and slots records.
  ASSERT_EQ(0, hw_nand_open(nullptr, nullptr));
  ASSERT_TRUE(board_internal::lay_calibration(nullptr));
  std::vector<uint8_t> now = ico(0, 2048);
  EXPECT_EQ(0xFEDCu, (uint32_t)(now[0] | now[1] << 8));
  EXPECT_EQ(11, now[2]);
  EXPECT_EQ(0, std::memcmp(&now[107], "YM0000000001", 12));
  EXPECT_EQ(0xDEADBEEFu, get32(now, kSettings));
  EXPECT_EQ(0xBACCBEEFu, get32(now, kSlots));
  EXPECT_EQ(1u, get32(now, kSlots + 4));
  EXPECT_EQ(0u, get32(now, kSlots + 8));  // slot 0's mark: cleared
  EXPECT_EQ(0xCEF5BEEFu, get32(ico(0x40000, 2048), 0));  // the large item's head
  hw_nand_close();

  // A folder made before the move: its record in the old block is taken over.
  ASSERT_EQ(0, hw_nand_open(nullptr, nullptr));
  const hw_nand_chip *chip = hw_nand_chip_info();
  std::vector<uint8_t> old(kRecord, 0);
  old[0] = 0xDC, old[1] = 0xFE, old[2] = 11;
  std::memcpy(&old[107], "OLDSERIAL42", 11);
  ASSERT_EQ(0, hw_nand_program_ecc_page(HW_NAND_ICO_BLOCK * chip->pages_per_block, old.data(), kRecord));
  ASSERT_TRUE(board_internal::lay_calibration(nullptr));
  now = ico(0, 2048);
  EXPECT_EQ(0, std::memcmp(now.data(), old.data(), kRecord));
  EXPECT_EQ(0xDEADBEEFu, get32(now, kSettings));

  // Its first block erased while the second holds an update's bytes: left
  // alone. The whole working area erased: laid again.
  const std::vector<uint8_t> t = table();
  uint32_t first = 0;
  ASSERT_EQ(0, hw_nand_partition_find(t.data(), (uint32_t)t.size(), "ico", &first, nullptr));
  const uint32_t block = chip->page_size * chip->pages_per_block;
  const std::vector<uint8_t> zeros(chip->page_size, 0);
  ASSERT_EQ(0, hw_nand_partition_program(t.data(), (uint32_t)t.size(), "ico", block, zeros.data(),
                                         (uint32_t)zeros.size()));
  ASSERT_EQ(0, hw_nand_raw_erase(first));
  ASSERT_TRUE(board_internal::lay_calibration(nullptr));
  EXPECT_TRUE(erased(ico(0, chip->page_size))) << "the update's erased first block is not written over";
  ASSERT_EQ(0, hw_nand_raw_erase(first + 1));
  ASSERT_EQ(0, hw_nand_raw_erase(first + 2));
  ASSERT_TRUE(board_internal::lay_calibration(nullptr));
  EXPECT_EQ(0, std::memcmp(ico(0, kRecord).data(), old.data(), kRecord));
  hw_nand_close();
}

}  // namespace
