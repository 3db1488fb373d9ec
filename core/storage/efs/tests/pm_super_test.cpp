// Superblock copies on a small NAND: format, the newest valid copy at
// mount, damaged copies, older format versions and their upgrade steps,
// and the erase of the log region.
#include <gtest/gtest.h>

#include <vector>

#include "err.h"
#include "fs_buffer_bytes.h"
#include "fs_pm_super.h"
#include "pm_nand_harness.h"

namespace {

using fs_bytes::get16;
using fs_bytes::get32;
using fs_bytes::put16;
using pmtest::kLogFirstBlock;
using pmtest::kPageSize;
using pmtest::kPartitionBlocks;

uint32_t slot(uint32_t block) { return block * pmtest::kPagesPerBlock; }

// Mounts into a context whose buffer survives remounts (the test's own:
// the start-up pool is emptied at each run, so a buffer taken from it
// would not outlive the run).
int mount(fs_pm_super *s, efs_device_t d) {
  alignas(64) static uint8_t buf[kPageSize];
  *s = fs_pm_super{};
  s->buf = buf;
  int fresh = -1;
  EXPECT_EQ(0, fs_pm_super_mount(s, d, &fresh));
  return fresh;
}

// Writes a copy whose stored age becomes `age`.
void write_with_age(fs_pm_super *s, uint32_t page, uint32_t age) {
  put16(s->buf + FS_PM_SUPER_OFF_AGE, (age - 1) & 0xFFFFu);
  ASSERT_EQ(0, fs_pm_super_write(s, page));
}

TEST(PmSuper, AnEmptyDeviceFormatsForItsGeometry) {
  EXPECT_EQ(0, pmtest::run_on_nand([](efs_device_t d) {
    fs_pm_super s;
    EXPECT_EQ(1, mount(&s, d));
    const uint8_t *b = s.buf;
    EXPECT_EQ(FS_PM_SUPER_NONE, s.found_page);
    EXPECT_EQ(6u, s.page_shift);
    EXPECT_EQ(0xFFFFFFC0u, s.page_mask);
    EXPECT_EQ(8u, s.log_blocks);
    EXPECT_EQ(kPartitionBlocks * 64, s.total_pages);
    EXPECT_EQ(FS_PM_SUPER_PAGE_TYPE, get32(b));
    EXPECT_EQ(0x00, b[0]);
    EXPECT_EQ(0x53, b[3]);
    EXPECT_EQ(45u, get16(b + FS_PM_SUPER_OFF_VERSION));
    EXPECT_EQ(0, std::memcmp(b + FS_PM_SUPER_OFF_MAGIC, "ZOVOzozo", 8));
    EXPECT_EQ(64u, get32(b + FS_PM_SUPER_OFF_PAGES_PER_BLOCK));
    EXPECT_EQ(kPageSize, get32(b + FS_PM_SUPER_OFF_PAGE_SIZE));
    EXPECT_EQ(kPartitionBlocks, get32(b + FS_PM_SUPER_OFF_BLOCK_COUNT));
    EXPECT_EQ(0xFFFFFFFFu, get32(b + FS_PM_SUPER_OFF_LOG_HEAD));
    for (uint32_t i = 0; i < FS_PM_SUPER_COUNTERS; ++i) EXPECT_EQ(0xFFFFFFFFu, fs_pm_super_get_counter(&s, i));
    // 4,096 pages, 512 entries per page-table page: two levels, 8 root
    // entries used, 8 page-table pages per map.
    EXPECT_EQ(512u, get16(b + FS_PM_SUPER_OFF_PT_ENTRIES));
    EXPECT_EQ(2u, get16(b + FS_PM_SUPER_OFF_PT_LEVELS));
    EXPECT_EQ(8u, get16(b + FS_PM_SUPER_OFF_ROOT_USED));
    EXPECT_EQ(4u, get16(b + FS_PM_SUPER_OFF_PT_FIELD));
    EXPECT_EQ(56u - (6 + 2), get32(b + FS_PM_SUPER_OFF_DATA_BLOCKS));
    EXPECT_EQ(kLogFirstBlock, get32(b + FS_PM_SUPER_OFF_PTABLE_END));
    EXPECT_EQ(kLogFirstBlock, get32(b + FS_PM_SUPER_OFF_LOG_FIRST));
    EXPECT_EQ(kPartitionBlocks, get32(b + FS_PM_SUPER_OFF_LOG_END));
    // 226 entries in each root table, then zeros up to the check word.
    EXPECT_EQ(226u, fs_pm_super_root_entries(kPageSize));
    EXPECT_EQ(34u, fs_pm_super_root_entries(512));
    EXPECT_EQ(0xFFFFFFFFu, fs_pm_super_get_root(&s, 0, 0));
    EXPECT_EQ(0xFFFFFFFFu, fs_pm_super_get_root(&s, 1, 225));
    for (uint32_t o = FS_PM_SUPER_OFF_ROOTS + 8 * 226; o < kPageSize; ++o) ASSERT_EQ(0, b[o]) << o;
    // The whole log region was erased with the format's transfer kind.
    EXPECT_EQ(8u, fs_counters_get()->per_kind[FS_OP_ERASE][FS_KIND_FORMAT]);

    // Building anew gives the same page.
    std::vector<uint8_t> built(s.buf, s.buf + kPageSize);
    fs_pm_super_build_new(&s);
    EXPECT_EQ(0, std::memcmp(built.data(), s.buf, kPageSize));

    fs_pm_super_set_root(&s, 1, 3, 0x1234);
    EXPECT_EQ(0x1234u, fs_pm_super_get_root(&s, 1, 3));
    EXPECT_EQ(0xFFFFFFFFu, fs_pm_super_get_root(&s, 0, 3));
  }));
}

TEST(PmSuper, MountTakesTheNewestCopyAcrossTheAgeWrap) {
  struct Case {
    uint32_t age_low, age_high;  // copies in blocks 57 and 60
    uint32_t want_block;
  };
  const Case cases[] = {
      {5, 6, 60}, {6, 5, 57}, {65535, 3, 60}, {3, 65535, 57}, {7, 7, 57}, {20000, 30000, 60},
  };
  EXPECT_EQ(0, pmtest::run_on_nand([&](efs_device_t d) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.age_low << " / " << c.age_high);
      fs_pm_super s;
      fs_pm_super_request_format(1);
      ASSERT_EQ(1, mount(&s, d));
      fs_pm_super_set_counter(&s, 4, 1000 + c.age_low);
      write_with_age(&s, slot(57), c.age_low);
      fs_pm_super_set_counter(&s, 4, 1000 + c.age_high);
      write_with_age(&s, slot(60), c.age_high);

      fs_pm_super m;
      ASSERT_EQ(0, mount(&m, d));
      EXPECT_EQ(slot(c.want_block), m.found_page);
      const uint32_t want_age = c.want_block == 57 ? c.age_low : c.age_high;
      EXPECT_EQ(want_age, get16(m.buf + FS_PM_SUPER_OFF_AGE));
      EXPECT_EQ(1000 + want_age, fs_pm_super_get_counter(&m, 4));
    }
  }));
}

TEST(PmSuper, DamagedNewerCopiesFallBackToTheOlderOne) {
  EXPECT_EQ(0, pmtest::run_on_nand([](efs_device_t d) {
    fs_pm_super s;
    ASSERT_EQ(1, mount(&s, d));
    fs_pm_super_set_counter(&s, 0, 111);
    ASSERT_EQ(0, fs_pm_super_write(&s, slot(57)));

    // A newer copy whose contents changed after its check word was made.
    std::vector<uint8_t> page(s.buf, s.buf + kPageSize);
    put16(page.data() + FS_PM_SUPER_OFF_AGE, 50);
    page[FS_PM_SUPER_OFF_COUNTERS] ^= 0x01;
    ASSERT_EQ(0, d->ops.write_page(d, slot(58), page.data()));
    // A newer copy that claims a larger page: its check word would lie
    // beyond the page.
    page = std::vector<uint8_t>(s.buf, s.buf + kPageSize);
    put16(page.data() + FS_PM_SUPER_OFF_AGE, 60);
    fs_bytes::put32(page.data() + FS_PM_SUPER_OFF_PAGE_SIZE, 2 * kPageSize);
    fs_bytes::put32(page.data() + kPageSize - 4, fs_pm_super_check_word(page.data(), kPageSize));
    ASSERT_EQ(0, d->ops.write_page(d, slot(59), page.data()));
    // A newer copy torn by a power cut part-way through its program.
    fs_pm_super_set_counter(&s, 0, 222);
    hw_nand_cut_power_after(0, 700);
    EXPECT_NE(0, fs_pm_super_write(&s, slot(60)));
    hw_nand_power_restore();

    fs_pm_super m;
    ASSERT_EQ(0, mount(&m, d));
    EXPECT_EQ(slot(57), m.found_page);
    EXPECT_EQ(111u, fs_pm_super_get_counter(&m, 0));
  }));
}

TEST(PmSuper, AnOlderFormatStaysMarkedOldUntilItsStepsAreDone) {
  EXPECT_EQ(0, pmtest::run_on_nand([](efs_device_t d) {
    fs_pm_super s;
    ASSERT_EQ(1, mount(&s, d));
    // Make a copy of format version 43 (its step keeps the version).
    put16(s.buf + FS_PM_SUPER_OFF_VERSION, 43);
    fs_upgrade_set(FS_UPGRADE_TAGGED);
    ASSERT_EQ(0, fs_pm_super_write(&s, slot(57)));
    fs_upgrade_clear(FS_UPGRADE_TAGGED);

    fs_pm_super m;
    ASSERT_EQ(0, mount(&m, d));
    EXPECT_EQ(43u, get16(m.buf + FS_PM_SUPER_OFF_VERSION));
    EXPECT_EQ(1u << FS_UPGRADE_TAGGED, fs_upgrade_pending());
    ASSERT_EQ(0, fs_pm_super_write(&m, slot(58)));
    EXPECT_EQ(43u, get16(m.buf + FS_PM_SUPER_OFF_VERSION));
    fs_upgrade_clear(FS_UPGRADE_TAGGED);
    ASSERT_EQ(0, fs_pm_super_write(&m, slot(59)));
    EXPECT_EQ(45u, get16(m.buf + FS_PM_SUPER_OFF_VERSION));

    // The upgraded copy is mounted next, and the old copies in other
    // blocks leave no step pending.
    fs_pm_super n;
    ASSERT_EQ(0, mount(&n, d));
    EXPECT_EQ(slot(59), n.found_page);
    EXPECT_EQ(45u, get16(n.buf + FS_PM_SUPER_OFF_VERSION));
    EXPECT_EQ(0u, fs_upgrade_pending());
  }));
}

TEST(PmSuper, VersionsAndTheStepsTheyNeed) {
  struct Case {
    uint32_t version;
    int usable;
    uint32_t steps;
  };
  const uint32_t all = 1u << 1 | 1u << 2 | 1u << 3;
  const Case cases[] = {
      {35, 0, 0}, {37, 1, all}, {39, 1, all}, {41, 1, 1u << 2 | 1u << 3},
      {43, 1, 1u << 3}, {45, 1, 0}, {46, 0, 0}, {47, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    for (uint32_t st = 1; st <= 3; ++st) fs_upgrade_clear(st);
    EXPECT_EQ(c.usable, fs_pm_super_version_ok(1, c.version));
    EXPECT_EQ(c.steps, fs_upgrade_pending());
  }
  for (uint32_t st = 1; st <= 3; ++st) fs_upgrade_clear(st);
  EXPECT_EQ(1, fs_pm_super_version_ok(0, 44));
  EXPECT_EQ(1, fs_pm_super_version_ok(0, 36));
  EXPECT_EQ(all, fs_upgrade_pending());
}

TEST(PmSuper, ACopyOfANewerFormatIsNotUsed) {
  EXPECT_EQ(0, pmtest::run_on_nand([](efs_device_t d) {
    for (const uint16_t newer : {46, 47}) {
      SCOPED_TRACE(newer);
      fs_pm_super s;
      fs_pm_super_request_format(1);
      ASSERT_EQ(1, mount(&s, d));
      s.version = newer;  // as a newer firmware would write it
      ASSERT_EQ(0, fs_pm_super_write(&s, slot(57)));
      ASSERT_EQ(newer, get16(s.buf + FS_PM_SUPER_OFF_VERSION));
      fs_pm_super m;
      EXPECT_EQ(1, mount(&m, d));
      EXPECT_EQ(FS_PM_SUPER_NONE, m.found_page);
    }
  }));
}

TEST(PmSuper, ErasingTheLogRegionMakesTheNextMountFormat) {
  EXPECT_EQ(0, pmtest::run_on_nand([](efs_device_t d) {
    fs_pm_super s;
    ASSERT_EQ(1, mount(&s, d));
    ASSERT_EQ(0, fs_pm_super_write(&s, slot(57)));
    ASSERT_EQ(0, fs_pm_super_write(&s, slot(61)));
    // Block 61 no longer erases: it is retired and the rest still erased.
    hw_nand_fail_erase(pmtest::chip_block(61), 1);
    fs_pm_super_erase_region();
    EXPECT_EQ(FS_DEVICE_BAD_BLOCK, d->ops.bad_block_check(d, 61));
    EXPECT_EQ(0, d->ops.bad_block_check(d, 57));
    EXPECT_EQ(1, d->ops.is_erased(d, slot(57)));
    fs_pm_super m;
    EXPECT_EQ(1, mount(&m, d));
    EXPECT_EQ(0u, fs_upgrade_pending());
  }));
}

TEST(PmSuper, AgeOrder) {
  EXPECT_EQ(1, fs_pm_age_newer(1, 2));
  EXPECT_EQ(0, fs_pm_age_newer(2, 2));
  EXPECT_EQ(1, fs_pm_age_newer(65535, 3));
  EXPECT_EQ(0, fs_pm_age_newer(3, 65535));
  EXPECT_EQ(1, fs_pm_age_newer(16383, 49152 - 1));
  EXPECT_EQ(0, fs_pm_age_newer(16383, 49152));
}

struct FatalCase {
  const char *name;
  void (*body)();
};

const FatalCase kFatal[] = {
    {"log region erased without a mounted superblock", [] { fs_pm_super_erase_region(); }},
    {"an even version on a NAND-class device", [] { fs_pm_super_version_ok(1, 44); }},
    {"upgrade step 32", [] { fs_upgrade_set(32); }},
    {"counter 32", [] {
       static uint8_t page[kPageSize] = {};
       fs_pm_super s{};
       s.buf = page;
       fs_pm_super_get_counter(&s, 32);
     }},
};

TEST(PmSuperFatal, BrokenInvariantsStop) {
  ktest::expect_each_fatal_in_kernel(kFatal);
}

}  // namespace
