// Range allocator: takes by size and by address, give back, merging, and
// the lookup across address spaces.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "hw/hw.h"
#include "zelt_mem.h"
#include "zelt_page_table.h"
#include "zelt_range.h"

namespace {

using Range = std::pair<uint32_t, uint32_t>;  // start, end

class RangeAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    mem_caches_init();
  }
  // Free ranges in address order.
  std::vector<Range> free_ranges() {
    std::vector<Range> v;
    for (auto &l : a.free_lists)
      for (mem_range *r = l.head; r; r = r->free_next) v.push_back({r->start, r->start + r->size});
    std::sort(v.begin(), v.end());
    return v;
  }
  static Range of(const mem_range *r) { return {r->start, r->start + r->size}; }
  mem_range_alloc a{};
};

TEST_F(RangeAlloc, TakeAtAddressSplitsTheFreeRange) {
  ASSERT_EQ(0, mem_range_add(&a, 0x1000, 0x8000));
  mem_range *r = mem_range_take_at(&a, 0x2000, 0x3000);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(Range(0x3000, 0x5000), of(r));
  EXPECT_EQ(1u, r->taken);
  EXPECT_EQ((std::vector<Range>{{0x1000, 0x3000}, {0x5000, 0x9000}}), free_ranges());
  EXPECT_EQ(nullptr, mem_range_take_at(&a, 0x1000, 0x4000));  // taken
  EXPECT_EQ(nullptr, mem_range_take_at(&a, 0x1000, 0x9000));  // outside
  // Giving it back joins the neighbours it was cut from.
  mem_range_give(&a, r);
  EXPECT_EQ((std::vector<Range>{{0x1000, 0x9000}}), free_ranges());
  // One byte takes a page; size 0 is refused.
  r = mem_range_take(&a, 1);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0x1000u, r->size);
  EXPECT_EQ(nullptr, mem_range_take(&a, 0));
}

TEST_F(RangeAlloc, TakeBySizeAlignsToItsClassOrEndsAtTheRangeEnd) {
  struct Case {
    uint32_t size;
    Range want;
  } cases[] = {{0x10000, {0x20000, 0x30000}}, {0x28000, {0x18000, 0x40000}}, {0x2000, {0x11000, 0x13000}}};
  for (const Case &c : cases) {
    mem_range_alloc fresh{};
    a = fresh;
    ASSERT_EQ(0, mem_range_add(&a, 0x11000, 0x2F000));
    mem_range *r = mem_range_take(&a, c.size);
    ASSERT_NE(nullptr, r) << std::hex << c.size;
    EXPECT_EQ(c.want, of(r)) << std::hex << c.size;
  }
  EXPECT_EQ(nullptr, mem_range_take(&a, 0x100000));
}

TEST_F(RangeAlloc, SeparatelyAddedNeighboursMeetInTheMergePass) {
  ASSERT_EQ(0, mem_range_add(&a, 0x10000, 0x4000));
  ASSERT_EQ(0, mem_range_add(&a, 0x14000, 0x4000));
  EXPECT_EQ(0u, a.merged);
  mem_range *r = mem_range_take_at(&a, 0x6000, 0x12000);  // spans both
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(Range(0x12000, 0x18000), of(r));
  EXPECT_EQ((std::vector<Range>{{0x10000, 0x12000}}), free_ranges());
  mem_range_give(&a, r);
  EXPECT_EQ((std::vector<Range>{{0x10000, 0x18000}}), free_ranges());
}

TEST_F(RangeAlloc, FailingSearchMergesOnceUntilAGiveBack) {
  ASSERT_EQ(0, mem_range_add(&a, 0x10000, 0x4000));
  ASSERT_EQ(0, mem_range_add(&a, 0x14000, 0x4000));
  const uint32_t records = mem_range_records_in_use();
  EXPECT_EQ(nullptr, mem_range_take(&a, 0x100000));
  EXPECT_EQ(1u, a.merged);
  EXPECT_EQ(records - 1, mem_range_records_in_use());  // one record absorbed
  EXPECT_EQ((std::vector<Range>{{0x10000, 0x18000}}), free_ranges());
  // Another range that would join now is added, but the next failing
  // search does not merge again ...
  ASSERT_EQ(0, mem_range_add(&a, 0x18000, 0x1000));
  a.merged = 1;  // (adding is a give back; pretend it happened before the merge)
  EXPECT_EQ(nullptr, mem_range_take_at(&a, 0x9000, 0x10000));
  EXPECT_EQ(2u, free_ranges().size());
  // ... until a give back clears the flag.
  mem_range *r = mem_range_take(&a, 0x1000);
  ASSERT_NE(nullptr, r);
  mem_range_give(&a, r);
  EXPECT_EQ(0u, a.merged);
  r = mem_range_take_at(&a, 0x9000, 0x10000);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(Range(0x10000, 0x19000), of(r));
}

TEST_F(RangeAlloc, FreeListsStaySortedBySizeWithinTheirClass) {
  // Three class-0 ranges given in the order 0x3000, 0x1000, 0x2000.
  ASSERT_EQ(0, mem_range_add(&a, 0x100000, 0x3000));
  ASSERT_EQ(0, mem_range_add(&a, 0x200000, 0x1000));
  ASSERT_EQ(0, mem_range_add(&a, 0x300000, 0x2000));
  std::vector<uint32_t> sizes;
  for (mem_range *r = a.free_lists[0].head; r; r = r->free_next) sizes.push_back(r->size);
  EXPECT_EQ((std::vector<uint32_t>{0x1000, 0x2000, 0x3000}), sizes);
  // The smallest that fits is taken.
  mem_range *r = mem_range_take(&a, 0x2000);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0x300000u, r->start);
  EXPECT_EQ(0u, mem_range_class(0x1000));
  EXPECT_EQ(1u, mem_range_class(0x10000));
  EXPECT_EQ(2u, mem_range_class(0x100000));
  EXPECT_EQ(3u, mem_range_class(0x1000000));
  EXPECT_EQ(4u, mem_range_class(0x10000000));
}

TEST(RangeLookup, PermissionCodesAndAddressSpaces) {
  struct {
    uint32_t code;
    int perm;
  } codes[] = {{0, 0}, {2, 7}, {6, 7}, {3, 6}, {7, 6}, {10, 1}, {14, 1}, {11, 4}, {15, 4}, {5, -1}, {1, -1}};
  for (auto c : codes) EXPECT_EQ(c.perm, pgt_perm_from_code(c.code)) << c.code;

  hw_board_init();
  zelt_page_tables_build();
  zelt_asid_mask_set(1u | 1u << 9);
  EXPECT_EQ(0, zelt_asid_in_use(9));
  EXPECT_EQ(1, zelt_asid_in_use(0));
  zelt_asid_mask_set(1u);

  // A module page is found in its own space; a kernel page as space 0 even
  // where a module space maps it too.
  ASSERT_EQ(1, zelt_asid_alloc());
  ASSERT_EQ(2, zelt_asid_alloc());
  ASSERT_EQ(0, zelt_asid_table_init(2));
  ASSERT_EQ(0, pgt_map_page(0x70000000, 0x81C00000, PGT_SIZE_4K, 14, ZELT_MEM_PERM_RW, 2));
  uint32_t pa = 0, size = 0, attr = 0, perm = 0, asid = 99;
  ASSERT_EQ(0, zelt_mem_lookup(0x70000000, &pa, &size, &attr, &perm, &asid));
  EXPECT_EQ(0x81C00000u, pa);
  EXPECT_EQ(2u, asid);
  EXPECT_EQ(6u, perm);
  ASSERT_EQ(0, zelt_mem_lookup(ZELT_IMAGE_DATA, &pa, &size, &attr, &perm, &asid));
  EXPECT_EQ(0u, asid);
  EXPECT_EQ(6u, perm);
  EXPECT_EQ(14u, attr);
  EXPECT_NE(0, zelt_mem_lookup(0x50000000, nullptr, nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
