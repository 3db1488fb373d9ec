// Flash partition access over the NAND models and the flash driver: shared
// clients, the slot limit, refused parameters, the bad-block reserve, and
// the relocation of a block whose program fails.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "flash.h"
#include "flash_partition.h"
#include "hw/nand.h"
#include "kernel_harness.h"
#include "nand_board_fixture.h"
#include "modem/modem.h"
#include "smem.h"

namespace {

constexpr uint32_t kPage = 2048, kPpb = 64;

int run(const std::function<void()> &body) {
  return ktest::run_in_kernel([&] {
    ktest::echo_console();
    nandboard::up();
    if (::testing::Test::HasFatalFailure()) return;
    body();
    nandboard::down();
  });
}

// The bad-block mark: the first spare octet of page 0 cleared.
void mark_bad(uint32_t block) {
  std::vector<uint8_t> raw(kPage + 64, 0xFF);
  raw[kPage] = 0x00;
  ASSERT_EQ(0, hw_nand_raw_program(block * kPpb, raw.data()));
}

uint32_t first_block(const char *name) {
  uint8_t t[HW_NAND_PTABLE_MAX_BYTES];
  const uint32_t n = hw_nand_boot_ptable(t, sizeof t, 0);
  uint32_t first = 0;
  EXPECT_EQ(0, hw_nand_partition_find(t, n, name, &first, nullptr));
  return first;
}

TEST(FlashPartition, UsableBlocksKeepAOneIn33ReserveAndOne) {
  struct Case {
    uint32_t physical, usable;
  };
  for (const Case &c : {Case{1024, 991}, Case{208, 200}, Case{142, 136}, Case{46, 43}, Case{4, 2}, Case{3, 1}, Case{1, 0}})
    EXPECT_EQ(c.usable, flash_partition_usable_blocks(c.physical)) << c.physical;
}

TEST(FlashPartition, ClientsAreSharedByNameAndLimitedToThree) {
  EXPECT_EQ(0, run([] {
    flash_partition_handle a = nullptr, b = nullptr, c = nullptr, d = nullptr, e = nullptr;
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_open(&a, "scrub"));
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_open(&b, "scrub"));
    EXPECT_EQ(a, b);
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_open(&c, "apps"));
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_open(&d, "t_fota_stat"));
    EXPECT_EQ(FLASH_PARTITION_FAIL, flash_partition_open(&e, "rpm"));
    // A name of 32 characters, and an empty one.
    EXPECT_EQ(FLASH_PARTITION_BAD_PARAM, flash_partition_open(&e, "abcdefghijabcdefghijabcdefghij12"));
    EXPECT_EQ(FLASH_PARTITION_BAD_PARAM, flash_partition_open(&e, ""));
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_close(&a));
    EXPECT_EQ(nullptr, a);
    flash_partition_info info{};
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_get_info(b, &info));
    EXPECT_EQ(200u, info.usable_blocks);  // "scrub": 208 blocks less the reserve
    EXPECT_EQ(128u, info.block_kib);
    EXPECT_EQ(2u, info.page_kib);
    EXPECT_EQ(200u * kPpb, info.usable_pages);
    // A count past the usable pages from a valid first page.
    std::vector<uint8_t> buf(2 * kPage);
    EXPECT_EQ(FLASH_PARTITION_BAD_PARAM, flash_partition_read_pages(b, info.usable_pages - 1, 2, buf.data()));
    EXPECT_EQ(FLASH_PARTITION_BAD_PARAM, flash_partition_read_pages(b, 0, 0, buf.data()));
    EXPECT_EQ(FLASH_PARTITION_BAD_PARAM, flash_partition_erase_blocks(b, info.usable_blocks, 1));
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_close(&b));
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_close(&c));
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_close(&d));
    flash_partition_handle gone = d;
    EXPECT_EQ(FLASH_PARTITION_NOT_INIT, flash_partition_close(&gone));
  }));
}

// 1024 blocks keep 33 in reserve: 33 bad ones still open with 991 usable
// blocks, 34 do not.
TEST(FlashPartition, MoreBadBlocksThanTheReserveRefuseTheOpen) {
  EXPECT_EQ(0, run([] {
    for (uint32_t b = 0; b < 33; b++) mark_bad(1000 - b);
    flash_partition_handle h = nullptr;
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_open(&h, "all"));
    flash_partition_info info{};
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_get_info(h, &info));
    EXPECT_EQ(991u, info.usable_blocks);
    flash_partition_close(&h);
    mark_bad(900);
    EXPECT_EQ(FLASH_PARTITION_NO_BLOCK, flash_partition_open(&h, "all"));
  }));
}

// A program that fails moves the block's pages written so far to the next
// good block, marks the failed one bad, and the data reads back whole; an
// erase that fails marks its block bad and erases the next.
TEST(FlashPartition, FailedProgramRelocatesTheBlockAndFailedEraseSkipsIt) {
  EXPECT_EQ(0, run([] {
    const uint32_t base = first_block("scrub");
    flash_partition_handle h = nullptr;
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_open(&h, "scrub"));
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_erase_blocks(h, 0, 3));
    std::vector<uint8_t> data(3 * kPage);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 31 + 7);
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_write_pages(h, 5, 2, data.data()));
    hw_nand_fail_program(base, 1);
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_write_pages(h, 7, 1, data.data() + 2 * kPage));
    std::vector<uint8_t> back(data.size(), 0);
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_read_pages(h, 5, 3, back.data()));
    EXPECT_EQ(data, back);
    std::vector<uint8_t> raw(kPage + 64);
    ASSERT_EQ(0, hw_nand_raw_read(base * kPpb, raw.data()));
    EXPECT_NE(0xFF, raw[kPage]) << "the failed block carries the bad mark";
    hw_nand_fail_erase(base + 2, 1);
    ASSERT_EQ(FLASH_PARTITION_OK, flash_partition_erase_blocks(h, 1, 1));
    ASSERT_EQ(0, hw_nand_raw_read((base + 2) * kPpb, raw.data()));
    EXPECT_NE(0xFF, raw[kPage]);
    flash_partition_close(&h);
  }));
}

TEST(FlashPartition, TransferBufferIsOneAtATimeAndBounded) {
  EXPECT_EQ(0, run([] {
    void *p = nullptr;
    EXPECT_EQ(FLASH_PARTITION_BAD_PARAM, fota_dma_buffer_alloc(FOTA_DMA_BUFFER_MAX + 1, &p));
    EXPECT_EQ(FLASH_PARTITION_BAD_PARAM, fota_dma_buffer_alloc(0, &p));
    ASSERT_EQ(FLASH_PARTITION_OK, fota_dma_buffer_alloc(FOTA_DMA_BUFFER_MAX, &p));
    ASSERT_NE(nullptr, p);
    std::memset(p, 0xA5, FOTA_DMA_BUFFER_MAX);
    void *q = p;
    EXPECT_EQ(FLASH_PARTITION_BAD_PARAM, fota_dma_buffer_alloc(16, &q));
    int x = 0;
    EXPECT_EQ(FLASH_PARTITION_BAD_PARAM, fota_dma_buffer_free(&x));
    EXPECT_EQ(FLASH_PARTITION_OK, fota_dma_buffer_free(p));
    void *r = nullptr;
    ASSERT_EQ(FLASH_PARTITION_OK, fota_dma_buffer_alloc(64, &r));
    EXPECT_EQ(FLASH_PARTITION_OK, fota_dma_buffer_free(r));
  }));
}

}  // namespace
