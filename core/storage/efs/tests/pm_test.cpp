// Page manager over the NAND model: format and mount, page writes and
// reads across remounts, the log records of writes, failed programs, the
// free-block queue, and transactions cut by a power loss.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "fs_buffer.h"
#include "fs_buffer_bytes.h"
#include "pm_core_harness.h"

namespace {

using pmcore::kBlocks;
using pmcore::kPage;
using pmcore::kPpb;
using pmcore::Pm;

TEST(PmCore, FreshFormatLeavesTheLogInItsSecondBlockBehindASuperblockCopy) {
  const std::string path = pmcore::image_path();
  unlink(path.c_str());
  EXPECT_EQ(0, pmcore::run_on_nand(path, [](efs_device_t d) {
    Pm p;
    EXPECT_EQ(0, p.mount(d));
    EXPECT_EQ(1, fs_pm_was_fresh(&p.pm));
    // The log region is the last 8 blocks; the log moved into its second.
    const uint32_t log_first = fs_pm_super_get32(fs_pm_sb(&p.pm), FS_PM_SUPER_OFF_LOG_FIRST);
    const uint32_t next = fs_pm_log_next_page(&p.pm.log);
    EXPECT_EQ(log_first + 1, next / kPpb);
    std::vector<uint8_t> sb(kPage);
    ASSERT_EQ(0, d->ops.read_page(d, (log_first + 1) * kPpb, sb.data()));
    EXPECT_EQ(FS_PM_SUPER_PAGE_TYPE, fs_bytes::get32(sb.data()));
    EXPECT_EQ(0, std::memcmp(sb.data() + FS_PM_SUPER_OFF_MAGIC, "ZOVOzozo", 8));
    // Never-written pages read as erased, before and after a remount.
    EXPECT_EQ(0xFF, p.read(0));
    EXPECT_EQ(0xFF, p.read(0xFFFFFF));
    EXPECT_EQ(1, p.mount(d));
    EXPECT_EQ(0, fs_pm_was_fresh(&p.pm));
    EXPECT_EQ(0xFF, p.read(7));
    p.commit(7, 1, 0x11);
    EXPECT_EQ(0x11, p.read(7));
  }));
  unlink(path.c_str());
}

TEST(PmCore, PagesWrittenAndRewrittenSurviveRemounts) {
  const std::string path = pmcore::image_path();
  unlink(path.c_str());
  EXPECT_EQ(0, pmcore::run_on_nand(path, [](efs_device_t d) {
    Pm p;
    p.mount(d);
    // Data pages (tag 0) and metadata pages (tags 1 and 63) in one
    // transaction fill separate blocks.
    p.begin();
    for (uint32_t lp = 0; lp < 40; ++lp) p.write(lp, uint8_t(lp), lp % 3 == 0 ? 0 : (lp % 3 == 1 ? 1 : 63));
    p.end();
    EXPECT_NE(fs_pm_block_of(&p.pm, p.pm.tagged_ptr), fs_pm_block_of(&p.pm, p.pm.untagged_ptr));
    p.commit(10, 10, 0xA0);
    p.mount(d);
    for (uint32_t lp = 0; lp < 40; ++lp) EXPECT_EQ(lp >= 10 && lp < 20 ? 0xA0 : int(lp), p.read(lp)) << lp;
    // A rewrite after the remount (the first transaction repairs and
    // recounts), then another remount.
    p.commit(0, 5, 0xB0, 2);
    p.mount(d);
    for (uint32_t lp = 0; lp < 40; ++lp)
      EXPECT_EQ(lp < 5 ? 0xB0 : (lp >= 10 && lp < 20 ? 0xA0 : int(lp)), p.read(lp)) << lp;
    EXPECT_EQ(0xFF, p.read(40));
  }));
  unlink(path.c_str());
}

TEST(PmCore, FirstWriteLogsTheNewPageAndARewriteLogsBoth) {
  EXPECT_EQ(0, pmcore::run_on_nand(pmcore::image_path(), [](efs_device_t d) {
    Pm p;
    p.mount(d);
    p.begin();
    p.write(5, 1, 3);
    const uint32_t first = fs_pm_pt_lookup(&p.pm, 5);
    p.write(5, 2, 3);
    const uint32_t second = fs_pm_pt_lookup(&p.pm, 5);
    const auto recs = pmcore::pending_records(p.pm);
    ASSERT_EQ(3u, recs.size());
    EXPECT_EQ(FS_PM_LOG_BEGIN, recs[0].op);
    const uint32_t key = 5u | 3u << 24;
    EXPECT_EQ(FS_PM_LOG_WRITTEN, recs[1].op);
    EXPECT_EQ((std::vector<uint32_t>{key, first}), recs[1].args);
    EXPECT_EQ(FS_PM_LOG_REWRITTEN, recs[2].op);
    EXPECT_EQ((std::vector<uint32_t>{key, first, second}), recs[2].args);
    uint8_t tag = 0;
    EXPECT_EQ(FS_PM_STATE_GARBAGE, fs_pm_pt_reverse(&p.pm, first, nullptr));
    EXPECT_EQ(5, fs_pm_pt_reverse(&p.pm, second, &tag));
    EXPECT_EQ(3, tag);
    p.end();
  }));
  unlink(pmcore::image_path().c_str());
}

TEST(PmCore, FailedProgramOnTheLastPageOfABlockMovesTheStreamAndIsAbsorbed) {
  const std::string path = pmcore::image_path();
  unlink(path.c_str());
  EXPECT_EQ(0, pmcore::run_on_nand(path, [](efs_device_t d) {
    Pm p;
    p.mount(d);
    // Fill the untagged stream up to the last page of its block.
    uint32_t lp = 0;
    p.begin();
    while ((p.pm.untagged_ptr & (kPpb - 1)) != kPpb - 1) p.write(lp++, 0x33);
    p.end();
    const uint32_t last = p.pm.untagged_ptr;
    const uint32_t log_writes = fs_counters_get()->per_kind[FS_OP_WRITE][FS_KIND_LOG];
    hw_nand_fail_program(pmcore::chip_block(last / kPpb), 1);
    p.begin();
    const uint32_t log_writes_before = fs_counters_get()->per_kind[FS_OP_WRITE][FS_KIND_LOG];
    p.write(1000, 0x44);
    // The failure reached the log at once, before the retry.
    EXPECT_EQ(log_writes_before + 1, fs_counters_get()->per_kind[FS_OP_WRITE][FS_KIND_LOG]);
    EXPECT_GT(log_writes_before, log_writes);
    const uint32_t page = fs_pm_pt_lookup(&p.pm, 1000);
    EXPECT_NE(last / kPpb, page / kPpb);
    EXPECT_EQ(FS_PM_STATE_BAD, fs_pm_pt_reverse(&p.pm, last, nullptr));
    EXPECT_EQ(1u, fs_counters_get()->per_kind[FS_OP_WRITE][FS_KIND_RETRY_WRITE]);
    p.end();
    pmcore::expect_queue_sound(p.pm);
    EXPECT_EQ(0x44, p.read(1000));
    p.mount(d);
    EXPECT_EQ(0x44, p.read(1000));
    for (uint32_t i = 0; i < lp; ++i) ASSERT_EQ(0x33, p.read(i)) << i;
    EXPECT_EQ(FS_PM_STATE_BAD, fs_pm_pt_reverse(&p.pm, last, nullptr));
    p.commit(1001, 3, 0x55);
    EXPECT_EQ(0x55, p.read(1003));
  }));
  unlink(path.c_str());
}

TEST(PmCore, FreeBlockQueueStaysBoundedAndHoldsNoStreamBlock) {
  EXPECT_EQ(0, pmcore::run_on_nand(pmcore::image_path(), [](efs_device_t d) {
    Pm p;
    p.mount(d);
    pmcore::expect_queue_sound(p.pm);
    // Writing across many blocks takes from and refills the queue.
    for (uint32_t round = 0; round < 12; ++round) {
      p.begin();
      for (uint32_t i = 0; i < 50; ++i) p.write(round * 50 + i, uint8_t(round), uint8_t(i & 1));
      p.end();
      pmcore::expect_queue_sound(p.pm);
    }
  }));
  unlink(pmcore::image_path().c_str());
}

// A block the map calls free but whose first pages hold data (a program
// after the last logged state) is erased again before a stream can use it.
TEST(PmCore, FreeBlockWithProgrammedPagesIsErasedAgainAtTheFirstTransaction) {
  const std::string path = pmcore::image_path();
  unlink(path.c_str());
  EXPECT_EQ(0, pmcore::run_on_nand(path, [](efs_device_t d) {
    Pm p;
    p.mount(d);
    p.commit(0, 100, 0x10);
    p.mount(d);
    // The free block the collector erased last (nearest behind it).
    const uint32_t blocks = (p.pm.data_end - p.pm.data_start) / kPpb;
    uint32_t victim = pmcore::kNone;
    for (uint32_t back = 1; back <= blocks && victim == pmcore::kNone; ++back) {
      const uint32_t b = ((p.pm.gc_ptr / kPpb + blocks - back) % blocks) * kPpb;
      if (!fs_pm_is_stream_block(&p.pm, b) && fs_pm_pt_reverse(&p.pm, b, nullptr) == FS_PM_STATE_FREE) victim = b;
    }
    ASSERT_NE(pmcore::kNone, victim);
    std::vector<uint8_t> junk(kPage, 0x0F);
    ASSERT_EQ(0, d->ops.write_page(d, victim + 2, junk.data()));
    const uint32_t recoveries = fs_counters_get()->per_kind[FS_OP_ERASE][FS_KIND_RECOVERY];
    p.begin();
    EXPECT_EQ(recoveries + 1, fs_counters_get()->per_kind[FS_OP_ERASE][FS_KIND_RECOVERY]);
    EXPECT_EQ(1, d->ops.is_erased(d, victim + 2));
    p.end();
    for (uint32_t lp = 0; lp < 100; ++lp) ASSERT_EQ(0x10, p.read(lp)) << lp;
  }));
  unlink(path.c_str());
}

// The image's instance: erasing its log region (every superblock copy and
// log page) makes the next start format.
TEST(PmCore, ErasingTheLogRegionMakesTheNextStartFresh) {
  const std::string path = pmcore::image_path();
  unlink(path.c_str());
  EXPECT_EQ(0, pmcore::run_on_nand(path, [](efs_device_t d) {
    EXPECT_EQ(-1, fs_pm_erase_log_region());  // nothing started yet
    fs_malloc_init();
    fs_pm_base *b = fs_pm_start(d);
    ASSERT_NE(nullptr, b);
    testsupport::AlignedBytes page(kPage, 0x42), got(kPage);
    b->ops->begin_transaction(b);
    b->ops->page_write(b, 3, page.data(), 0);
    b->ops->end_transaction(b);
    fs_malloc_init();
    b = fs_pm_start(d);
    EXPECT_EQ(0, fs_pm_was_fresh(reinterpret_cast<fs_pm *>(b)));
    b->ops->page_read(b, 3, got.data());
    EXPECT_EQ(page, got);
    EXPECT_EQ(0, fs_pm_erase_log_region());
    fs_malloc_init();
    b = fs_pm_start(d);
    EXPECT_EQ(1, fs_pm_was_fresh(reinterpret_cast<fs_pm *>(b)));
    b->ops->page_read(b, 3, got.data());
    EXPECT_EQ(testsupport::AlignedBytes(kPage, 0xFF), got);
  }));
  unlink(path.c_str());
}

TEST(PmCoreDeathTest, WriteOutsideATransactionIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(pmcore::run_on_nand(pmcore::image_path(), [](efs_device_t d) {
    Pm p;
    p.mount(d);
    p.write(1, 1);
  }), ::testing::ExitedWithCode(70), "ERR_FATAL");
  EXPECT_EXIT(pmcore::run_on_nand(pmcore::image_path(), [](efs_device_t d) {
    Pm p;
    p.mount(d);
    p.begin();
    p.begin();
  }), ::testing::ExitedWithCode(70), "ERR_FATAL");
  unlink(pmcore::image_path().c_str());
}

// The buffer cache on top: clusters allocated and freed through its bitmap
// (which answers the collector's in-use query) over several times the
// device's size, then read back after a remount.
TEST(PmCore, BufferCacheOverThePageManagerKeepsItsClustersAcrossRemounts) {
  const std::string path = pmcore::image_path();
  unlink(path.c_str());
  EXPECT_EQ(0, pmcore::run_on_nand(path, [](efs_device_t d) {
    static fs_pm pm;
    static fs_buffer buf;
    auto up = [&] {
      fs_malloc_init();
      fs_pm_init(&pm, d, fs_malloc_aligned_or_die(kPage));
      uint8_t *data[FS_BUFFER_COUNT];
      for (auto &a : data) a = static_cast<uint8_t *>(fs_malloc_aligned_or_die(kPage));
      buf = fs_buffer{};
      fs_buffer_init(&buf, fs_pm_base_of(&pm), kPage, data, nullptr);
    };
    up();
    EXPECT_EQ(fs_pm_space_limit(fs_pm_base_of(&pm)), fs_buffer_cluster_count(&buf));
    std::map<uint32_t, uint8_t> live;  // cluster -> round
    const uint32_t data_pages = pm.data_end - pm.data_start;
    for (uint32_t round = 0; round * 24 < 4 * data_pages; ++round) {
      fs_buffer_begin(&buf);
      for (uint32_t i = 0; i < 24; ++i) {
        uint32_t c = 0;
        ASSERT_EQ(0, fs_buffer_alloc_cluster(&buf, 0, &c));
        uint8_t *p = fs_buffer_new_cluster(&buf, c, 1, FS_BUF_TAG_DATA);
        std::memset(p, uint8_t(round), kPage);
        fs_bytes::put32(p, c);
        fs_buffer_release(&buf, c);
        live[c] = uint8_t(round);
      }
      fs_buffer_end(&buf);
      // Keep about 600 clusters live: free the oldest beyond that.
      fs_buffer_begin(&buf);
      while (live.size() > 600) {
        auto it = live.begin();
        std::advance(it, round % live.size());
        fs_buffer_free_cluster(&buf, it->first, 0);
        live.erase(it);
      }
      fs_buffer_end(&buf);
    }
    EXPECT_GT(fs_counters_get()->gc_pages_dropped, 0u);
    up();
    for (const auto &[c, r] : live) {
      const uint8_t *p = fs_buffer_read_cluster(&buf, c);
      ASSERT_EQ(c, fs_bytes::get32(p)) << c;
      ASSERT_EQ(r, p[kPage - 1]) << c;
      fs_buffer_release(&buf, c);
    }
  }));
  unlink(path.c_str());
}

// ---- transactions and power loss ----

// Commits 'A' to pages 0-9, then arms a cut `ops` flash operations into a
// second transaction that writes 'B' (ended) and a third that writes 'C'.
void cut_scenario(const std::string &path, uint32_t ops, uint32_t torn) {
  pmcore::run_on_nand(path, [&](efs_device_t d) {
    Pm p;
    p.mount(d);
    p.commit(0, 10, 'A');
    p.begin();
    hw_nand_arm_power_cut_exit(ops, torn);
    for (uint32_t lp = 0; lp < 10; ++lp) p.write(lp, 'B');
    p.end();
    p.commit(0, 10, 'C');
    _exit(0);
  });
}

struct CutCase {
  uint32_t ops;
  uint32_t torn;
  int expect;
};

// One process per case: the cut runs in a death test's child before this
// process brings up any kernel, then the image is mounted again here.
class PmCoreCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(PmCoreCutTest, ATransactionSurvivesACutOnlyOnceItsEndRecordIsOnFlash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const CutCase c = GetParam();
  const std::string path = pmcore::image_path();
  unlink(path.c_str());
  EXPECT_EXIT(cut_scenario(path, c.ops, c.torn), ::testing::ExitedWithCode(HW_NAND_POWER_CUT_EXIT_CODE),
              "nand: power cut, run ended");
  EXPECT_EQ(0, pmcore::run_on_nand(path, [&](efs_device_t d) {
    Pm p;
    EXPECT_EQ(1, p.mount(d));
    for (uint32_t lp = 0; lp < 10; ++lp) EXPECT_EQ(c.expect, p.read(lp)) << "page " << lp;
    // The repaired file system goes on: new writes land on erased pages
    // and survive the next mount.
    p.commit(0, 10, 'D');
    p.commit(20, 70, 'E');
    p.mount(d);
    for (uint32_t lp = 0; lp < 10; ++lp) EXPECT_EQ('D', p.read(lp)) << "page " << lp;
    for (uint32_t lp = 20; lp < 90; ++lp) ASSERT_EQ('E', p.read(lp)) << "page " << lp;
  }));
  unlink(path.c_str());
}

// The second transaction programs 10 data pages and then its log page.
INSTANTIATE_TEST_SUITE_P(CutPoints, PmCoreCutTest,
                         ::testing::Values(CutCase{0, 0, 'A'},      // before its first page
                                           CutCase{4, 700, 'A'},    // a torn data page
                                           CutCase{10, 0, 'A'},     // its log page never starts
                                           CutCase{10, 1500, 'A'},  // its log page torn
                                           CutCase{11, 0, 'B'},     // its log page is on flash
                                           CutCase{14, 900, 'B'}),  // inside the next transaction
                         [](const ::testing::TestParamInfo<CutCase> &i) {
                           return "cut" + std::to_string(i.param.ops) + "_torn" + std::to_string(i.param.torn);
                         });

}  // namespace
