// NAND driver, controller layer and flash device over the NAND models:
// identification, partitions from the boot partition table, page transfers
// with ECC, erased pages, bad blocks and injected faults.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "flash.h"
#include "flash_hal.h"
#include "flash_nand_internal.h"
#include "fs_device.h"
#include "hw/nand.h"
#include "kernel_harness.h"
#include "modem/modem.h"
#include "smem.h"
#include "zelt_boot.h"

namespace {

// rw sizes each transfer from this constant, not from flash_info, so the helper fits parts with
// 2048-octet pages; a part with another page size needs its own lengths.
constexpr uint32_t kPage = 2048;

// Boots a kernel with shared memory laid out and the boot partition table
// published in item 9, over the given chip (null: the board's part).
int run(const hw_nand_chip *chip, const std::function<void()> &body, uint32_t efs_blocks = 64,
        bool table = true) {
  zelt_boot_reset_run();  // each run stands for a boot
  // A failed ASSERT leaves just the lambda it stands in. One inside body therefore still reaches
  // hw_nand_close, while a failed modem start or item allocation skips body altogether.
  return ktest::run_in_kernel([&] {
    ktest::echo_console();
    EXPECT_EQ(0, hw_nand_open(nullptr, chip));
    modem_config c;
    modem_config_default(&c);
    c.glink = 0;
    ASSERT_EQ(0, modem_start(&c));
    smem_init();
    // The table must be in item 9 before body runs, because flash_dal_device_init reads the
    // partitions from there. With table false the item stays absent, which is the case of a boot
    // without partitions.
    if (table) {
      uint8_t t[HW_NAND_PTABLE_MAX_BYTES];
      const uint32_t n = hw_nand_boot_ptable(t, sizeof t, efs_blocks);
      void *item = smem_alloc(FLASH_PTABLE_ITEM, n);
      ASSERT_NE(nullptr, item);
      std::memcpy(item, t, n);
    }
    body();
    hw_nand_close();
  });
}

// The order is fixed: attach gives the handle, init probes the chip and reads the partition table,
// and only then can a name be looked up. Each call makes a handle of its own, so one test can hold
// two partitions open. The steps use EXPECT, so a handle comes back even when one of them failed.
flash_handle *open_part(const char *name) {
  flash_handle *h = nullptr;
  EXPECT_EQ(0, flash_dal_attach(FLASH_DEVICE_ID, &h));
  EXPECT_EQ(0, flash_dal_device_init(h));
  EXPECT_EQ(0, flash_nand_open_partition(h, name));
  return h;
}

int rw(flash_handle *h, bool write, uint32_t kind, uint32_t page, uint32_t count, void *main, void *spare,
       uint32_t spare_bytes = 16) {
  // The request carries sizes per page while the vector carries totals: count 2 with 16 spare
  // octets gives main_len 4096 and spare_len 32. The lengths are filled in even for a null buffer;
  // kind says which side is transferred.
  flash_page_iovec iov{page, count, kPage, spare_bytes};
  flash_mem_desc_buf b{main, count * kPage, count, spare, count * spare_bytes, count};
  return write ? flash_write_pages(h, kind, &b, &iov) : flash_read_pages(h, kind, &b, &iov);
}

std::vector<uint8_t> pattern(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The values step by 13 modulo 256, so seed 1 starts 1, 14, 27. A full codeword takes 516 user
  // octets, 4 more than a multiple of 256, so neighbouring codewords start 52 apart and swapped
  // ones show up in a comparison.
  for (uint32_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 13 + seed);
  return v;
}

// The hw_nand_* page calls count pages from the start of the device, the driver from the start of
// the partition. phys(1, 2) is the cell page behind partition page 66.
uint32_t phys(uint32_t block, uint32_t page = 0) { return (HW_NAND_EFS2APPS_START + block) * 64 + page; }

// The board's part and the earlier one (state folders made before the
// board had the update's partitions), by their id bytes. The driver probes
// once per process: one part a test.
struct Part {
  void (*chip)(hw_nand_chip *);
  const char *name;
  uint32_t blocks;
};

void identifies_and_opens(const Part &p) {
  {
    hw_nand_chip chip;
    p.chip(&chip);
    EXPECT_EQ(0, run(&chip, [&] {
      flash_handle *h = open_part("0:EFS2APPS");
      flash_info fi;
      ASSERT_EQ(0, flash_get_info(h, &fi));
      EXPECT_STREQ(p.name, fi.device_name);
      EXPECT_EQ(0xEFu, fi.maker_id);
      EXPECT_EQ(0xBAu, fi.device_id);
      EXPECT_EQ(FLASH_TYPE_NAND, fi.type);
      EXPECT_EQ(p.blocks, fi.block_count);
      EXPECT_EQ(HW_NAND_EFS2APPS_START, fi.partition_start_block);
      // This is the efs_blocks default of run, written into the table entry, and not a property of
      // the chip.
      EXPECT_EQ(64u, fi.partition_block_count);
      EXPECT_EQ(64u, fi.pages_per_block);
      EXPECT_EQ(2048u, fi.page_size_bytes);
      EXPECT_EQ(2112u, fi.total_page_size_bytes);
      EXPECT_EQ(16u, fi.max_spare_udata_bytes);
      EXPECT_EQ(FLASH_ECC_MAIN_SPARE, fi.ecc_state);

      // A second handle opens while the first still holds its partition. The name "all" covers the
      // whole device, so block numbers on it are device block numbers.
      flash_handle *all = open_part("all");
      ASSERT_EQ(0, flash_get_info(all, &fi));
      EXPECT_EQ(0u, fi.partition_start_block);
      EXPECT_EQ(p.blocks, fi.partition_block_count);
      // A failed open leaves the handle usable: the loop below opens other partitions on it, with
      // no close in between.
      EXPECT_EQ(-1, flash_nand_open_partition(all, "0:NOSUCH"));
      EXPECT_EQ(FLASH_PTABLE_STATE_EFS2, flash_boot_ptable_state());
      // A name answers with or without "0:" and whatever its case.
      for (const char *name : {"apps", "0:apps", "APPS", "0:APPS"}) {
        ASSERT_EQ(0, flash_nand_open_partition(all, name)) << name;
        ASSERT_EQ(0, flash_get_info(all, &fi));
        EXPECT_EQ(HW_NAND_APPS_START, fi.partition_start_block) << name;
      }
      // This partition exists on the board's part alone, so the same call has to fail on the
      // earlier one.
      EXPECT_EQ(p.blocks == HW_NAND_BOARD_BLOCKS ? 0 : -1, flash_nand_open_partition(all, "0:T_FOTA_STAT"));
    }));
  }
}

TEST(FlashNand, IdentifiesTheBoardPartAndOpensPartitionsByName) {
  identifies_and_opens(Part{hw_nand_chip_default, "SIMNAND1G", HW_NAND_BOARD_BLOCKS});
}

TEST(FlashNand, IdentifiesTheEarlierPartAndOpensPartitionsByName) {
  identifies_and_opens(Part{hw_nand_chip_earlier, "W25N512GW", HW_NAND_EARLIER_BLOCKS});
}

// Without a length the file system runs to the end of the earlier part and
// keeps that size on the board's part.
TEST(FlashNand, FileSystemPartitionKeepsTheEarlierPartsSize) {
  EXPECT_EQ(0, run(nullptr, [] {
    flash_handle *h = open_part("0:EFS2APPS");
    flash_info fi;
    ASSERT_EQ(0, flash_get_info(h, &fi));
    // The chip here is the board's larger part, yet the expected end is that of the earlier part.
    EXPECT_EQ(HW_NAND_EARLIER_BLOCKS - HW_NAND_EFS2APPS_START, fi.partition_block_count);
  }, 0));
}

TEST(FlashNand, IdentifiesAnOnfiPartAndTakesTheFirstGoodParameterCopy) {
  hw_nand_chip chip;
  hw_nand_chip_onfi(&chip, 256);
  // With one damaged copy of the parameter page, identification succeeds only if the driver
  // rejects that copy and goes on to another.
  chip.onfi_bad_copies = 1;
  EXPECT_EQ(0, run(&chip, [] {
    flash_handle *h = open_part("all");
    flash_info fi;
    ASSERT_EQ(0, flash_get_info(h, &fi));
    EXPECT_STREQ("SIM1G08ONFI", fi.device_name);
    EXPECT_EQ(256u, fi.block_count);
    EXPECT_EQ(2048u, fi.page_size_bytes);
    EXPECT_EQ(4u, fi.ecc_flags);
  }));
}

TEST(FlashNand, WithoutAPartitionTableNothingOpens) {
  EXPECT_EQ(0, run(nullptr, [] {
    // The table state can be asked for without a handle, before anything is attached.
    EXPECT_EQ(FLASH_PTABLE_STATE_NO_EFS2, flash_boot_ptable_state());
    flash_handle *h = nullptr;
    ASSERT_EQ(0, flash_dal_attach(FLASH_DEVICE_ID, &h));
    // Attaching needs no table, so the lack of one first shows at init. The handle still belongs
    // to the caller after the failure and is detached below.
    EXPECT_EQ(-1, flash_dal_device_init(h));
    EXPECT_EQ(nullptr, flash_open("0:EFS2APPS"));
    flash_dal_detach(h);
  }, 64, false));
}

TEST(FlashNand, PagesRoundTripThroughTheControllerWithSpare) {
  EXPECT_EQ(0, run(nullptr, [] {
    flash_handle *h = open_part("0:EFS2APPS");
    auto data = pattern(2 * kPage, 1), spare = pattern(32, 7);
    ASSERT_EQ(0, rw(h, true, FLASH_MAIN_SPARE, 10, 2, data.data(), spare.data()));
    std::vector<uint8_t> got(2 * kPage), gspare(32);
    ASSERT_EQ(0, rw(h, false, FLASH_MAIN_SPARE, 10, 2, got.data(), gspare.data()));
    EXPECT_EQ(data, got);
    EXPECT_EQ(spare, gspare);
    std::vector<uint8_t> only(16);
    ASSERT_EQ(0, rw(h, false, FLASH_SPARE, 11, 1, nullptr, only.data()));
    // Page 11 is the second page written, so its spare is the second group of 16 octets in the
    // buffer.
    EXPECT_EQ(0, std::memcmp(spare.data() + 16, only.data(), 16));
    // The cells carry the data at the partition's physical page.
    std::vector<uint8_t> raw(2112);
    ASSERT_EQ(0, hw_nand_raw_read(phys(0, 10), raw.data()));
    // The comparison stops at 516 because that is where codeword 0's user octets end. Codewords
    // are 528 octets apart in the cells, and what follows the user octets belongs to the
    // controller.
    EXPECT_EQ(0, std::memcmp(raw.data(), data.data(), 516));
    // Column 2048 lies 464 octets into the fourth codeword (2048 - 3 * 528). With codewords simply
    // laid end to end it would hold user octet 2012, here 0x2D, and the block would look marked;
    // the data must be stored around it.
    EXPECT_EQ(0xFF, raw[2048]);  // never a bad-block mark

    // Erased pages read -5 with all ones; erasing brings a page back.
    EXPECT_EQ(FLASH_DEVICE_FAIL_PAGE_ERASED, rw(h, false, FLASH_MAIN, 12, 1, got.data(), nullptr));
    // The buffer still held the page read before, whose first octet is 1, so 0xFF shows that the
    // data are delivered along with the -5.
    EXPECT_EQ(0xFF, got[0]);
    // The 7 is no driver result, so finding 0 afterwards proves that the entry was written.
    int results[1] = {7};
    flash_block_vector v{0, 1, results};
    ASSERT_EQ(0, flash_nand_erase_blocks(h, &v, 1));
    EXPECT_EQ(0, results[0]);
    EXPECT_EQ(FLASH_DEVICE_FAIL_PAGE_ERASED, rw(h, false, FLASH_MAIN, 10, 1, got.data(), nullptr));
  }));
}

TEST(FlashNand, RangeChecksGiveMinusSix) {
  EXPECT_EQ(0, run(nullptr, [] {
    flash_handle *h = open_part("0:EFS2APPS");
    std::vector<uint8_t> buf(2 * kPage);
    // Pages 63 and 64 both lie in the partition; the request is refused because it spans blocks 0
    // and 1. Callers must split transfers at multiples of 64 pages.
    EXPECT_EQ(FLASH_DEVICE_INVALID_PARAMETER, rw(h, false, FLASH_MAIN, 63, 2, buf.data(), nullptr));  // crosses a block
    // The partition has 64 blocks of 64 pages, so 4095 is the last page and 4096 the first one
    // outside.
    EXPECT_EQ(FLASH_DEVICE_INVALID_PARAMETER, rw(h, false, FLASH_MAIN, 64 * 64, 1, buf.data(), nullptr));
    EXPECT_EQ(FLASH_DEVICE_INVALID_PARAMETER, rw(h, true, FLASH_MAIN, 64 * 64, 1, buf.data(), nullptr));
    // Block 63 is valid and 64 is not: the end of the range is checked as well as its start.
    flash_block_vector v{63, 2, nullptr};
    EXPECT_EQ(FLASH_DEVICE_INVALID_PARAMETER, flash_nand_erase_blocks(h, &v, 1));
    flash_copy_iovec c{0, 64 * 64, 1};
    EXPECT_EQ(FLASH_DEVICE_INVALID_PARAMETER, flash_nand_copy_pages(h, &c, 1));
  }));
}

TEST(FlashNand, CorrectableFlipsReadCleanAndUncorrectableOnesFail) {
  EXPECT_EQ(0, run(nullptr, [] {
    flash_handle *h = open_part("0:EFS2APPS");
    auto data = pattern(kPage, 3);
    ASSERT_EQ(0, rw(h, true, FLASH_MAIN, 5, 1, data.data(), nullptr));
    ASSERT_EQ(0, rw(h, true, FLASH_MAIN, 6, 1, data.data(), nullptr));
    // Columns 100 to 103 fall in codeword 0 and put four wrong bits there, exactly what the ECC
    // corrects per codeword.
    for (uint32_t i = 0; i < 4; i++) ASSERT_EQ(0, hw_nand_inject_bitflip(phys(0, 5), 100 + i, 3));
    // Columns 600 to 604 fall in codeword 1, which starts at 528. Five wrong bits are one more
    // than the ECC can correct.
    for (uint32_t i = 0; i < 5; i++) ASSERT_EQ(0, hw_nand_inject_bitflip(phys(0, 6), 600 + i, 3));
    std::vector<uint8_t> got(kPage);
    // A corrected read gives plain 0; the result does not tell the caller that bits were repaired.
    EXPECT_EQ(0, rw(h, false, FLASH_MAIN, 5, 1, got.data(), nullptr));
    EXPECT_EQ(data, got);
    EXPECT_EQ(FLASH_DEVICE_FAIL, rw(h, false, FLASH_MAIN, 6, 1, got.data(), nullptr));
    hw_nand_stats st;
    hw_nand_get_stats(&st);
    // The four are page 5's; the failed read of page 6 adds nothing to the count.
    EXPECT_EQ(4u, st.corrected_bits);
  }));
}

TEST(FlashNand, ErasedPageWithAFewFlippedParityBitsReadsErased) {
  EXPECT_EQ(0, run(nullptr, [] {
    flash_handle *h = open_part("0:EFS2APPS");
    // Two zero bits in codeword 0's parity, one in the last codeword's.
    ASSERT_EQ(0, hw_nand_inject_bitflip(phys(1, 2), 517, 0));
    ASSERT_EQ(0, hw_nand_inject_bitflip(phys(1, 2), 518, 5));
    // Column 3 * 528 + 519 is 2103. The flips are judged per codeword, so two in one and one in
    // another both stay within the limit of four.
    ASSERT_EQ(0, hw_nand_inject_bitflip(phys(1, 2), 3 * 528 + 519, 1));
    // The buffer starts as zeros, so the ones expected below must come from the driver.
    std::vector<uint8_t> got(kPage, 0);
    EXPECT_EQ(FLASH_DEVICE_FAIL_PAGE_ERASED, rw(h, false, FLASH_MAIN, 64 + 2, 1, got.data(), nullptr));
    EXPECT_EQ(std::vector<uint8_t>(kPage, 0xFF), got);
    // Five zero bits in one codeword's parity: not an erased page.
    for (uint32_t i = 0; i < 5; i++) ASSERT_EQ(0, hw_nand_inject_bitflip(phys(1, 3), 517 + i, 2));
    EXPECT_EQ(FLASH_DEVICE_FAIL, rw(h, false, FLASH_MAIN, 64 + 3, 1, got.data(), nullptr));
  }));
}

TEST(FlashNand, BadBlocksFromTheFactoryFromMarkingAndFromEitherMarkerPage) {
  hw_nand_chip chip;
  hw_nand_chip_default(&chip);
  // The chip model takes device block numbers; this one is block 3 of the partition.
  chip.factory_bad[0] = HW_NAND_EFS2APPS_START + 3;
  chip.factory_bad_count = 1;
  EXPECT_EQ(0, run(&chip, [] {
    flash_handle *h = open_part("0:EFS2APPS");
    uint32_t st = 0;
    ASSERT_EQ(0, flash_nand_get_block_state(h, 3, &st));
    EXPECT_EQ(FLASH_BLOCK_BAD, st);
    ASSERT_EQ(0, flash_nand_get_block_state(h, 4, &st));
    EXPECT_EQ(FLASH_BLOCK_OK, st);
    // Page 1's marker alone makes the block bad.
    std::vector<uint8_t> raw(2112, 0xFF);
    // Column 2048 is the first spare octet, where the marker sits. The rest of the raw page is
    // 0xFF, which leaves those cells as they were, and page 0 keeps a good marker.
    raw[2048] = 0x00;
    ASSERT_EQ(0, hw_nand_raw_program(phys(5, 1), raw.data()));
    ASSERT_EQ(0, flash_nand_get_block_state(h, 5, &st));
    EXPECT_EQ(FLASH_BLOCK_BAD, st);
    // Marking bad, then good again (which erases the block).
    ASSERT_EQ(0, flash_block_set_state(h, 6, FLASH_BLOCK_BAD));
    ASSERT_EQ(0, flash_nand_get_block_state(h, 6, &st));
    EXPECT_EQ(FLASH_BLOCK_BAD, st);
    // Setting a block good costs its contents, since the marker can only be cleared by an erase.
    ASSERT_EQ(0, flash_block_set_state(h, 6, FLASH_BLOCK_OK));
    ASSERT_EQ(0, flash_nand_get_block_state(h, 6, &st));
    EXPECT_EQ(FLASH_BLOCK_OK, st);
    // A state that is neither OK nor BAD gives -1, not the -6 of the range checks.
    EXPECT_EQ(-1, flash_block_set_state(h, 6, 3));
  }));
}

TEST(FlashNand, FailedProgramsAndErasesAreReportedAndEveryBlockIsTried) {
  EXPECT_EQ(0, run(nullptr, [] {
    flash_handle *h = open_part("0:EFS2APPS");
    auto data = pattern(kPage, 9);
    // The 1 is how many programs fail: the first write below is refused and the same write
    // repeated succeeds.
    hw_nand_fail_program(HW_NAND_EFS2APPS_START + 2, 1);
    EXPECT_EQ(FLASH_DEVICE_FAIL, rw(h, true, FLASH_MAIN, 2 * 64, 1, data.data(), nullptr));
    EXPECT_EQ(0, rw(h, true, FLASH_MAIN, 2 * 64, 1, data.data(), nullptr));
    hw_nand_wear_out(HW_NAND_EFS2APPS_START + 8);
    int results[3] = {9, 9, 9};
    flash_block_vector v{7, 3, results};
    // Blocks 7, 8 and 9 are erased and the worn one is in the middle. The call as a whole reports
    // failure, so a caller has to look at the result vector to learn which blocks are usable.
    EXPECT_EQ(FLASH_DEVICE_FAIL, flash_nand_erase_blocks(h, &v, 1));
    EXPECT_EQ(0, results[0]);
    EXPECT_EQ(FLASH_DEVICE_FAIL, results[1]);
    EXPECT_EQ(0, results[2]);
    // A power cut: the cut program fails and leaves a torn page behind.
    hw_nand_cut_power_after(0, 700);
    EXPECT_EQ(FLASH_DEVICE_FAIL, rw(h, true, FLASH_MAIN, 20, 1, data.data(), nullptr));
    // Power must be back before the page can be read; the failure expected below then comes from
    // the torn contents.
    hw_nand_power_restore();
    std::vector<uint8_t> got(kPage);
    EXPECT_EQ(FLASH_DEVICE_FAIL, rw(h, false, FLASH_MAIN, 20, 1, got.data(), nullptr));
  }));
}

TEST(FlashNand, CopyMovesPagesRawWithTheirSpare) {
  EXPECT_EQ(0, run(nullptr, [] {
    flash_handle *h = open_part("0:EFS2APPS");
    auto data = pattern(kPage, 4), spare = pattern(16, 2);
    ASSERT_EQ(0, rw(h, true, FLASH_MAIN_SPARE, 1, 1, data.data(), spare.data()));
    // The copy goes from page 1 in block 0 to page 73 in block 1. The codewords move together with
    // their parity, so the normal read below passes ECC at the new place.
    flash_copy_iovec c{1, 64 + 9, 1};
    ASSERT_EQ(0, flash_nand_copy_pages(h, &c, 1));
    std::vector<uint8_t> got(kPage), gs(16);
    ASSERT_EQ(0, rw(h, false, FLASH_MAIN_SPARE, 64 + 9, 1, got.data(), gs.data()));
    EXPECT_EQ(data, got);
    EXPECT_EQ(spare, gs);
  }));
}

TEST(FlashDevice, OperationTableOverThePartition) {
  EXPECT_EQ(0, run(nullptr, [] {
    efs_device_t d = fs_device_efs_flash_open(0);
    ASSERT_NE(nullptr, d);
    const fs_device_ops &o = d->ops;
    EXPECT_EQ(FS_DEVICE_KIND_NAND, o.device_type(d));
    // The ratio is 1 because a 2048-octet flash page already meets the 512-octet minimum, so
    // device pages and flash pages have the same numbers here.
    EXPECT_EQ(1u, d->ratio);
    EXPECT_EQ(2048u, o.page_size(d));
    EXPECT_EQ(64u, o.block_size(d));
    EXPECT_EQ(64u, o.block_count(d));
    EXPECT_EQ(2112u, o.total_page_size(d));
    EXPECT_EQ(16u, o.spare_user_bytes(d));
    EXPECT_EQ(1, o.page_write_mode(d));
    EXPECT_EQ(6, o.slot35(d));
    EXPECT_EQ(2, o.slot36(d));
    EXPECT_EQ(-1, o.slot39(d));
    // An operation that is not provided is a null pointer, so callers must test this slot before
    // calling it.
    EXPECT_EQ(nullptr, o.slot29);

    auto data = pattern(kPage, 5);
    EXPECT_EQ(1, o.is_erased(d, 3));
    ASSERT_EQ(0, o.write_page(d, 3, data.data()));
    EXPECT_EQ(0, o.is_erased(d, 3));
    std::vector<uint8_t> got(kPage);
    ASSERT_EQ(0, o.read_page(d, 3, got.data()));
    EXPECT_EQ(data, got);
    // The driver's -5 passes through the table unchanged, so a reader has to tell an erased page
    // from a real failure.
    EXPECT_EQ(FLASH_DEVICE_FAIL_PAGE_ERASED, o.read_page(d, 4, got.data()));
    EXPECT_EQ(0, o.is_block_erased(d, 0));
    EXPECT_EQ(1, o.is_block_erased(d, 1));
    // Blocks run from 0 to 63. An out-of-range block answers 0, "not erased", and not a negative
    // code.
    EXPECT_EQ(0, o.is_block_erased(d, 64));

    hw_nand_stats before, after;
    hw_nand_get_stats(&before);
    // Copying a page onto itself succeeds without touching the chip. The out-of-range copy gives
    // the client's own -1 instead of the driver's -6. The unchanged read count shows that neither
    // got as far as reading a page.
    EXPECT_EQ(0, o.copy_page(d, 3, 3));
    EXPECT_EQ(-1, o.copy_page(d, 3, 64 * 64));
    hw_nand_get_stats(&after);
    EXPECT_EQ(before.page_reads, after.page_reads);

    EXPECT_EQ(0, o.bad_block_check(d, 2));
    ASSERT_EQ(0, o.mark_block_bad(d, 2));
    EXPECT_EQ(FS_DEVICE_BAD_BLOCK, o.bad_block_check(d, 2));
    ASSERT_EQ(0, o.erase_block(d, 0));
    EXPECT_EQ(1, o.is_erased(d, 3));
    // Opening the index again gives the same object, so its state is shared by everyone who opens
    // it.
    EXPECT_EQ(d, fs_device_efs_flash_open(0));
  }));
}

// The file system programs only pages it finds erased: a page torn by a
// power cut is never one, wherever the cut fell (inside codeword 0's user
// octets with its parity still erased, inside codeword 1's, past codeword
// 0's parity), though the driver's read reports the first two erased. An
// erased page with a few flipped bits still is.
TEST(FlashDevice, APageTornByACutIsNeverTakenForErased) {
  EXPECT_EQ(0, run(nullptr, [] {
    efs_device_t d = fs_device_efs_flash_open(0);
    ASSERT_NE(nullptr, d);
    const fs_device_ops &o = d->ops;
    auto data = pattern(kPage, 6);
    // Page 192 is the first of block 3. Each cut takes the next page, so every round starts from
    // an erased one.
    uint32_t page = 64 * 3;
    for (uint32_t torn : {512u, 528u + 100u, 700u}) {
      ASSERT_EQ(1, o.is_erased(d, page));
      hw_nand_cut_power_after(0, torn);
      // Which failure code the cut write gives does not matter here, just that it is not 0.
      EXPECT_NE(0, o.write_page(d, page, data.data())) << torn;
      hw_nand_power_restore();
      EXPECT_EQ(0, o.is_erased(d, page)) << torn;
      page++;
    }
    EXPECT_EQ(0, o.is_block_erased(d, 3));
    // Columns 10, 110, 210 and 310 all lie in codeword 0, so this one codeword has four zero bits,
    // the most an erased page may show; five on the next page are too many.
    for (uint32_t i = 0; i < 4; i++) ASSERT_EQ(0, hw_nand_inject_bitflip(phys(4, 0), 10 + 100 * i, 1));
    EXPECT_EQ(1, o.is_erased(d, 64 * 4));
    for (uint32_t i = 0; i < 5; i++) ASSERT_EQ(0, hw_nand_inject_bitflip(phys(4, 1), 10 + i, 1));
    EXPECT_EQ(0, o.is_erased(d, 64 * 4 + 1));
  }));
}

TEST(FlashDevice, AFourthClientIsRefused) {
  EXPECT_EQ(0, run(nullptr, [] {
    EXPECT_NE(nullptr, flash_open("0:EFS2APPS"));
    EXPECT_NE(nullptr, flash_open("all"));
    EXPECT_NE(nullptr, flash_open("0:EFS2"));
    // The refusal is about the count and not the name: the same partition opened when slots were
    // free, and each successful open above took one of the three.
    EXPECT_EQ(nullptr, flash_open("0:EFS2APPS"));
  }));
}

// The decoders work on plain buffers, so these tests need neither a kernel nor a chip model.
TEST(FlashNandHelpers, ToshibaIdDecoding) {
  flash_nand_params p;
  const uint8_t id[4] = {0x98, 0xDA, 0x90, 0x15};
  ASSERT_TRUE(flash_nand_decode_toshiba_id(id, &p));
  EXPECT_EQ(2048u, p.page_size);
  EXPECT_EQ(64u, p.spare_size);
  EXPECT_EQ(64u, p.pages_per_block);
  EXPECT_EQ(2048u, p.block_count);
  EXPECT_EQ(8u, p.bus_width);
  EXPECT_EQ(1u, p.markers[0].length);
  const uint8_t small[4] = {0x98, 0x36, 0, 0};
  EXPECT_FALSE(flash_nand_decode_toshiba_id(small, &p));
  // Against the first id only bit 3 of the last octet changes, which turns the field in bits 2 and
  // 3 from 1 into 3.
  const uint8_t no_ecc[4] = {0x98, 0xDA, 0x90, 0x1D};  // spare code 3: no ECC need
  EXPECT_FALSE(flash_nand_decode_toshiba_id(no_ecc, &p));
}

TEST(FlashNandHelpers, OnfiCrcMatchesTheChipsAndUuidCopiesAreFound) {
  const uint8_t sample[4] = {'O', 'N', 'F', 'I'};
  // The chip model and the driver each have their own CRC routine; they must agree, or the driver
  // would reject good parameter pages.
  EXPECT_EQ(hw_nand_onfi_crc16(sample, 4), flash_onfi_crc16(sample, 4));
  std::vector<uint8_t> buf(128, 0xFF), out(16);
  // A copy is 16 id octets followed by their complement. All ones cannot satisfy that, so an
  // erased buffer yields no id and the result is 0.
  EXPECT_EQ(0u, flash_nand_uuid_validate(buf.data(), 128, out.data(), 16));
  for (uint32_t i = 0; i < 16; i++) {
    buf[32 + i] = (uint8_t)(i + 1);
    buf[48 + i] = (uint8_t)~(i + 1);
  }
  buf[0] = 0x12;  // a broken first copy
  // The search passes the broken copy at 0 and takes the one at 32. The result is the number of
  // octets delivered, cut to the 8 asked for.
  EXPECT_EQ(8u, flash_nand_uuid_validate(buf.data(), 128, out.data(), 8));
  EXPECT_EQ(1, out[0]);
  EXPECT_EQ(8, out[7]);
}

TEST(FlashNandHelpers, ControllerLayoutAndMemoryNeed) {
  zelt_boot_reset_run();  // a boot of its own: the controller is not left open by an earlier one
  ktest::run_in_kernel([] {
    flash_hal_dev *d = nullptr;
    ASSERT_EQ(FLASH_HAL_SUCCESS, flash_hal_open(3, 0, &d));
    // Page size and ECC strength must be set first, because the layout is computed from them.
    flash_hal_set_page_size(d, 2048);
    flash_hal_set_ecc_strength(d, 4);
    flash_hal_layout l;
    flash_hal_spare_layout(d, &l);
    ASSERT_EQ(2u, l.parts);
    // The user octets add up to the page: 3 * 516 + 500 = 2048. The last codeword gives its
    // remaining 16 octets to the spare.
    EXPECT_EQ(3u, l.part[0].count);
    EXPECT_EQ(516u, l.part[0].data);
    EXPECT_EQ(500u, l.part[1].data);
    EXPECT_EQ(16u, l.part[1].spare);
    EXPECT_EQ(0x142Cu, flash_hal_mem_need(d, 4));
    EXPECT_EQ(2048u, flash_hal_mem_need(d, 1));
    flash_hal_set_ecc_mode(d, kHalEccOff);
    // The layout is a snapshot, so it is fetched again after the mode change. Without ECC the
    // whole page is passed through: 4 * 528 = 2112.
    flash_hal_spare_layout(d, &l);
    EXPECT_EQ(1u, l.parts);
    EXPECT_EQ(4u, l.part[0].count);
    EXPECT_EQ(528u, l.part[0].data);
    flash_hal_close(d);
  });
}

}  // namespace
