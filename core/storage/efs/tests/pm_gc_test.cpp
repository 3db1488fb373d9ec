// Garbage collection and space reserves of the page manager over the NAND
// model: a rewrite-heavy load many times the device's size, pages freed
// above being dropped rather than copied, the full-collection and sync
// passes, cuts in the middle of collection, and the reserve arithmetic.
#include <gtest/gtest.h>

#include <unistd.h>

#include "pm_core_harness.h"

namespace {

using pmcore::kPpb;
using pmcore::Pm;

constexpr uint32_t kGroups = 16;
constexpr uint32_t kGroupPages = 16;
constexpr uint32_t kStaticFirst = 5000;

// Transaction k rewrites group k % 16 (16 pages, tags alternating) with
// the fill (k / 16) % 250 + 1.
uint8_t fill_of(uint32_t k) { return uint8_t((k / kGroups) % 250 + 1); }
void load_txn(Pm &p, uint32_t k) {
  const uint32_t g = k % kGroups;
  p.begin();
  for (uint32_t i = 0; i < kGroupPages; ++i) p.write(g * kGroupPages + i, fill_of(k), uint8_t(i & 1));
  p.end();
}
// The fill of group g after transactions 0 to k - 1 (0xFF: never written).
int group_fill_after(uint32_t k, uint32_t g) { return k > g ? fill_of(g + (k - 1 - g) / kGroups * kGroups) : 0xFF; }

TEST(PmGc, RewriteHeavyLoadIsCollectedAndFullyLiveBlocksStayPut) {
  const std::string path = pmcore::image_path();
  unlink(path.c_str());
  EXPECT_EQ(0, pmcore::run_on_nand(path, [](efs_device_t d) {
    Pm p;
    p.mount(d);
    const uint32_t data_pages = p.pm.data_end - p.pm.data_start;
    // One block of pages that stay live: never collected outside a sync.
    p.commit(kStaticFirst, kPpb, 0x5A);
    std::vector<uint32_t> where;
    for (uint32_t i = 0; i < kPpb; ++i) where.push_back(fs_pm_pt_lookup(&p.pm, kStaticFirst + i));
    EXPECT_EQ(where.front() / kPpb, where.back() / kPpb);

    const uint32_t txns = 5 * data_pages / kGroupPages;
    for (uint32_t k = 0; k < txns; ++k) {
      load_txn(p, k);
      if (k % 64 == 0) pmcore::expect_queue_sound(p.pm);
      ASSERT_GT(p.pm.free_count, 0u);
    }
    EXPECT_GE(fs_counters_get()->per_kind[FS_OP_ERASE][FS_KIND_DATA], 4 * data_pages / kPpb);
    for (uint32_t i = 0; i < kPpb; ++i) EXPECT_EQ(where[i], fs_pm_pt_lookup(&p.pm, kStaticFirst + i)) << i;
    auto check = [&] {
      for (uint32_t g = 0; g < kGroups; ++g)
        for (uint32_t i = 0; i < kGroupPages; ++i)
          ASSERT_EQ(group_fill_after(txns, g), p.read(g * kGroupPages + i)) << g << "/" << i;
      for (uint32_t i = 0; i < kPpb; ++i) ASSERT_EQ(0x5A, p.read(kStaticFirst + i)) << i;
    };
    check();
    p.mount(d);
    check();
    load_txn(p, txns);
    EXPECT_EQ(fill_of(txns), p.read((txns % kGroups) * kGroupPages));
  }));
  unlink(path.c_str());
}

TEST(PmGc, FreedPagesAreDroppedAndAFullPassVisitsEveryBlockOnce) {
  EXPECT_EQ(0, pmcore::run_on_nand(pmcore::image_path(), [](efs_device_t d) {
    Pm p;
    p.mount(d);
    p.commit(0, 4 * kPpb, 0x21);
    // The layer above frees all but every eighth page.
    for (uint32_t lp = 0; lp < 4 * kPpb; ++lp) p.freed[lp] = lp % 8 != 0;
    const uint32_t copies = fs_counters_get()->per_kind[FS_OP_WRITE][FS_KIND_GC_COPY];
    const uint32_t blocks = (p.pm.data_end - p.pm.data_start) / kPpb;
    uint32_t steps = 0;
    while (p.ops()->full_gc_step(p.base()) == 1) ASSERT_LT(++steps, 4 * blocks * kPpb);
    EXPECT_GE(steps, blocks);
    EXPECT_GE(fs_counters_get()->gc_pages_dropped, 4 * kPpb * 7 / 8);
    EXPECT_LE(fs_counters_get()->per_kind[FS_OP_WRITE][FS_KIND_GC_COPY] - copies, 4 * kPpb / 8);
    for (uint32_t lp = 0; lp < 4 * kPpb; ++lp) {
      if (lp % 8 == 0) {
        ASSERT_EQ(0x21, p.read(lp)) << lp;
      }
      else
        ASSERT_EQ(FS_PM_NONE, fs_pm_pt_lookup(&p.pm, lp)) << lp;
    }
    // A second pass on the idle file system ends too.
    steps = 0;
    while (p.ops()->full_gc_step(p.base()) == 1) ASSERT_LT(++steps, 4 * blocks * kPpb);
    p.commit(1, 1, 0x22);
    EXPECT_EQ(0x22, p.read(1));
  }));
  unlink(pmcore::image_path().c_str());
}

TEST(PmGc, SyncPassEndsAndLeavesEveryPageReadable) {
  const std::string path = pmcore::image_path();
  unlink(path.c_str());
  EXPECT_EQ(0, pmcore::run_on_nand(path, [](efs_device_t d) {
    Pm p;
    p.mount(d);
    for (uint32_t k = 0; k < 200; ++k) load_txn(p, k);
    const uint32_t blocks = (p.pm.data_end - p.pm.data_start) / kPpb;
    uint32_t steps = 0;
    while (p.ops()->sync_step(p.base()) == 1) ASSERT_LT(++steps, 8 * blocks * kPpb);
    EXPECT_EQ(0, p.pm.sync_active);
    p.mount(d);
    for (uint32_t g = 0; g < kGroups; ++g)
      for (uint32_t i = 0; i < kGroupPages; ++i) ASSERT_EQ(group_fill_after(200, g), p.read(g * kGroupPages + i));
  }));
  unlink(path.c_str());
}

TEST(PmGc, ReservesAndThresholds) {
  struct Case {
    uint32_t pages, ppb, reserve;
  };
  for (const Case &c : {Case{10000, 64, 448}, Case{2000, 64, 192}, Case{3072, 64, 192}, Case{100000, 64, 4032}})
    EXPECT_EQ(c.reserve, fs_pm_bad_block_reserve(c.pages, c.ppb)) << c.pages;
  EXPECT_EQ(0, pmcore::run_on_nand(pmcore::image_path(), [](efs_device_t d) {
    Pm p;
    p.mount(d);
    // 48 data blocks of 64 pages: 3072 * 243 / 256 - 5 * 64 - 192.
    ASSERT_EQ(3072u, p.pm.data_end - p.pm.data_start);
    EXPECT_EQ(2404u, p.ops()->space_limit(p.base()));
    EXPECT_EQ(3u, p.pm.bad_limit);
    EXPECT_EQ(192u, p.pm.low_free);
    EXPECT_EQ(192u + 142u, p.pm.free_threshold);
    EXPECT_GE(p.pm.free_count, p.pm.free_threshold);
  }));
  unlink(pmcore::image_path().c_str());
}

// ---- cuts in the middle of collection ----

void exit_at_cut() { _exit(HW_NAND_POWER_CUT_EXIT_CODE); }

class PmGcCutTest : public ::testing::TestWithParam<uint32_t> {};

// The load runs until the cut; the mount afterwards must show every group
// whole, as of one prefix of the committed transactions.
TEST_P(PmGcCutTest, CutDuringTheLoadKeepsEveryTransactionWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = pmcore::image_path();
  unlink(path.c_str());
  const uint32_t ops = GetParam();
  EXPECT_EXIT(pmcore::run_on_nand(path, [&](efs_device_t d) {
    Pm p;
    p.mount(d);
    hw_nand_set_power_cut_handler(exit_at_cut);
    hw_nand_cut_power_after(ops, 1000);
    for (uint32_t k = 0;; ++k) load_txn(p, k);
  }), ::testing::ExitedWithCode(HW_NAND_POWER_CUT_EXIT_CODE), "");
  EXPECT_EQ(0, pmcore::run_on_nand(path, [&](efs_device_t d) {
    Pm p;
    EXPECT_EQ(1, p.mount(d));
    std::vector<int> fills(kGroups);
    for (uint32_t g = 0; g < kGroups; ++g) {
      fills[g] = p.read(g * kGroupPages);
      for (uint32_t i = 1; i < kGroupPages; ++i) ASSERT_EQ(fills[g], p.read(g * kGroupPages + i)) << g << "/" << i;
    }
    bool prefix = false;
    for (uint32_t k = 0; k < 8 * ops && !prefix; ++k) {
      prefix = true;
      for (uint32_t g = 0; g < kGroups; ++g) prefix = prefix && fills[g] == group_fill_after(k, g);
    }
    EXPECT_TRUE(prefix);
    // And it goes on working.
    for (uint32_t k = 0; k < 100; ++k) load_txn(p, k);
    p.mount(d);
    for (uint32_t g = 0; g < kGroups; ++g) ASSERT_EQ(group_fill_after(100, g), p.read(g * kGroupPages + 3));
  }));
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(CutPoints, PmGcCutTest, ::testing::Values(3001u, 5003u, 7919u, 9973u),
                         [](const ::testing::TestParamInfo<uint32_t> &i) { return "op" + std::to_string(i.param); });

}  // namespace
