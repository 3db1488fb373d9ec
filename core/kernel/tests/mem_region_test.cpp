// Memory regions over the default physical pool.
#include <gtest/gtest.h>

#include <vector>

#include "hw/hw.h"
#include "zelt.h"
#include "zelt_mem.h"
#include "zelt_page_table.h"
#include "zelt_report.h"

namespace {

// Creates regions from a board set up afresh for each test and compares their attributes with
// address lookups and page table walks. The default pool spans 0x80 pages, from 0x81B6D000 up to
// but not including 0x81BED000, and several expectations depend on these bounds. Tests change only
// the fields of attr they need, create a region, inspect it and delete it, since pages stay taken
// until then. A region has a virtual address from zelt_mem_region_vaddr and a host address in
// virtaddr through which the test touches its memory.
constexpr uint32_t kPoolBase = 0x81B6D000, kPoolPages = 0x80;

class MemRegion : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    ASSERT_EQ(0, zelt_mem_pool_attach(ZELT_MEM_DEFAULT_POOL, &pool));
    zelt_mem_region_attr_init(&attr);
  }
  // A failed query is reported without stopping the test, and the attributes then come back zeroed
  // unless the call wrote to them.
  zelt_mem_region_attr_t get(zelt_mem_region_t r) {
    zelt_mem_region_attr_t a{};
    EXPECT_EQ(0, zelt_mem_region_attr_get(r, &a));
    return a;
  }
  zelt_mem_pool_t pool = nullptr;
  zelt_mem_region_attr_t attr{};
};

TEST_F(MemRegion, SmallRegionTakesOnePageAndReadsBack) {
  attr.cache_attr = ZELT_MEM_ATTR_NONCACHEABLE;
  attr.perm = ZELT_MEM_PERM_RWX;
  zelt_mem_region_t r;
  ASSERT_EQ(0, zelt_mem_region_create(&r, 5, pool, &attr));
  zelt_mem_region_attr_t a = get(r);
  // Sizes are rounded up to whole pages, so 5 bytes take one.
  EXPECT_EQ(ZELT_MEM_PAGE_SIZE, a.size);
  EXPECT_EQ(ZELT_MEM_ATTR_NONCACHEABLE, a.cache_attr);
  EXPECT_EQ(ZELT_MEM_CACHE_USE_ATTR, a.cache_mode);
  EXPECT_EQ(ZELT_MEM_PERM_RW, a.perm);  // only the OEM pool may hold executable regions
  EXPECT_GE(a.physaddr, kPoolBase);
  EXPECT_LT(a.physaddr, kPoolBase + kPoolPages * ZELT_MEM_PAGE_SIZE);
  EXPECT_EQ(hw_phys_ptr(a.physaddr, a.size), reinterpret_cast<void *>(a.virtaddr));
  EXPECT_EQ(a.physaddr + 0x20, zelt_lookup_physaddr(a.virtaddr + 0x20));
  // One past the last byte belongs to no region, and 0 stands for no physical address.
  EXPECT_EQ(0u, zelt_lookup_physaddr(a.virtaddr + a.size));

  // The memory of a new region reads zero even after an earlier user.
  auto *p = reinterpret_cast<uint8_t *>(a.virtaddr);
  // Leaves a mark for the next owner. The pointer is a host address into the simulated physical
  // memory, so it can be read again once the same page has been handed out.
  p[0] = 0xAA;
  EXPECT_EQ(0, zelt_mem_region_delete(r));
  ASSERT_EQ(0, zelt_mem_region_create(&r, 5, pool, &attr));
  // The zero check below means something only if the new region got the very page that was marked.
  EXPECT_EQ(a.physaddr, get(r).physaddr);
  EXPECT_EQ(0, p[0]);
  EXPECT_EQ(0, zelt_mem_region_delete(r));
  EXPECT_EQ(ZELT_EINVALID, zelt_mem_region_delete(r));  // deleted already
}

TEST_F(MemRegion, UnalignedPhysicalAddressCoversItsPage) {
  attr.mapping = ZELT_MEM_MAP_CONTIGUOUS;
  // One page of bytes from offset 0x3010 runs to 0x4010 and so touches the pages at 0x3000 and
  // 0x4000. The region starts at the first and is two pages long.
  attr.physaddr = kPoolBase + 0x3010;
  zelt_mem_region_t r;
  ASSERT_EQ(0, zelt_mem_region_create(&r, ZELT_MEM_PAGE_SIZE, pool, &attr));
  zelt_mem_region_attr_t a = get(r);
  EXPECT_EQ(kPoolBase + 0x3000, a.physaddr);
  EXPECT_EQ(2 * ZELT_MEM_PAGE_SIZE, a.size);
  // The same pages cannot be had twice.
  zelt_mem_region_t r2;
  // The second page of r, taken although the request there began inside the page before it.
  attr.physaddr = kPoolBase + 0x4000;
  EXPECT_EQ(ZELT_ENOMEM, zelt_mem_region_create(&r2, 1, pool, &attr));
  attr.physaddr = 0x80000000;  // outside the pool
  EXPECT_EQ(ZELT_ENOMEM, zelt_mem_region_create(&r2, 1, pool, &attr));
  EXPECT_EQ(0, zelt_mem_region_delete(r));
}

TEST_F(MemRegion, PoolExhaustionAndBadArguments) {
  const uint32_t static_regions = zelt_mem_region_count();  // device table and heap
  zelt_mem_region_t r;
  EXPECT_EQ(ZELT_ENOMEM, zelt_mem_region_create(&r, (kPoolPages + 1) * ZELT_MEM_PAGE_SIZE, pool, &attr));
  // Rounded up to a page in 32 bits this size would wrap to 0; it has to be refused as too large,
  // not granted as an empty region.
  EXPECT_EQ(ZELT_ENOMEM, zelt_mem_region_create(&r, 0xFFFFFFFFu, pool, &attr));
  std::vector<zelt_mem_region_t> all;
  // One byte still costs a page, so 0x80 such regions use up the pool.
  for (uint32_t i = 0; i < kPoolPages; i++) {
    ASSERT_EQ(0, zelt_mem_region_create(&r, 1, pool, &attr));
    all.push_back(r);
  }
  EXPECT_EQ(ZELT_ENOMEM, zelt_mem_region_create(&r, 1, pool, &attr));
  // A failed create clears the handle, which until now held the last region made.
  EXPECT_EQ(nullptr, r);
  for (auto x : all) EXPECT_EQ(0, zelt_mem_region_delete(x));
  EXPECT_EQ(static_regions, zelt_mem_region_count());

  // Missing arguments give ZELT_EINVALID, whereas attributes that cannot be met, below, give
  // ZELT_ENOMEM.
  EXPECT_EQ(ZELT_EINVALID, zelt_mem_region_create(nullptr, 1, pool, &attr));
  EXPECT_EQ(ZELT_EINVALID, zelt_mem_region_create(&r, 1, pool, nullptr));
  EXPECT_EQ(ZELT_EINVALID, zelt_mem_region_attr_get(nullptr, &attr));
  EXPECT_EQ(ZELT_EINVALID, zelt_mem_pool_attach(nullptr, &pool));
  attr.perm = ZELT_MEM_PERM_W;  // write without read is no valid permission
  EXPECT_EQ(ZELT_ENOMEM, zelt_mem_region_create(&r, 1, pool, &attr));
  // Made valid again so that the next refusal can only come from the cache attribute.
  attr.perm = ZELT_MEM_PERM_RW;
  attr.cache_attr = 3;
  EXPECT_EQ(ZELT_ENOMEM, zelt_mem_region_create(&r, 1, pool, &attr));
  EXPECT_EQ(ZELT_EINVALID, zelt_mem_cache_clean(0x1000, 64, 0, 2));
  EXPECT_EQ(0, zelt_mem_cache_clean(0x1000, 64, 0, 1));
}

TEST_F(MemRegion, ExecutableOnlyFromTheOemPoolAndLargestPages) {
  zelt_mem_pool_t oem;
  ASSERT_EQ(0, zelt_mem_pool_attach("OEM_POOL", &oem));
  attr.mapping = ZELT_MEM_MAP_CONTIGUOUS;
  attr.perm = ZELT_MEM_PERM_RWX;
  // Both cases map 1 MB; only the alignment of the start decides which page sizes can be used.
  struct Case {
    uint32_t pa;
    std::vector<uint32_t> pages;  // page sizes in address order
  } cases[] = {
      {0x81C00000, {PGT_SIZE_1M}},
      {0x81C01000, {}},  // 15 small, 15 large, 1 small: filled below
  };
  // From 0x81C01000, 15 small pages reach the 64 KB boundary at 0x81C10000, 15 large ones reach
  // 0x81D00000, and one small page completes the megabyte: 60 + 960 + 4 = 1024 KB.
  for (uint32_t i = 0; i < 15; i++) cases[1].pages.push_back(PGT_SIZE_4K);
  for (uint32_t i = 0; i < 15; i++) cases[1].pages.push_back(PGT_SIZE_64K);
  cases[1].pages.push_back(PGT_SIZE_4K);
  for (const Case &c : cases) {
    attr.physaddr = c.pa;
    zelt_mem_region_t r;
    ASSERT_EQ(0, zelt_mem_region_create(&r, 0x100000, oem, &attr));
    EXPECT_EQ(ZELT_MEM_PERM_RWX, get(r).perm);
    EXPECT_EQ(c.pa, zelt_mem_region_vaddr(r));  // virtual at the physical address
    std::vector<uint32_t> pages;
    // Each step advances by the size of the page found, so every mapping is recorded once and in
    // address order.
    for (uint32_t va = c.pa; va < c.pa + 0x100000;) {
      pgt_walk_result w;
      ASSERT_EQ(0, pgt_walk(va, 0, &w));
      EXPECT_EQ(2u, w.perm_code);  // privileged read-write-execute
      pages.push_back(w.size);
      va += w.size;
    }
    EXPECT_EQ(c.pages, pages);
    EXPECT_EQ(0, zelt_mem_region_delete(r));
    // Deleting the region must also remove its mapping from the tables.
    pgt_walk_result w;
    EXPECT_NE(0, pgt_walk(c.pa, 0, &w));
  }
}

TEST_F(MemRegion, FindQueryAndVirtualOnly) {
  attr.cache_attr = ZELT_MEM_ATTR_NONCACHEABLE;
  zelt_mem_region_t r, found;
  ASSERT_EQ(0, zelt_mem_region_create(&r, 3 * ZELT_MEM_PAGE_SIZE, pool, &attr));
  const zelt_mem_region_attr_t a = get(r);
  const uint32_t va = zelt_mem_region_vaddr(r);
  // The last byte of three pages; a search matches any address inside the region, not just its
  // start.
  ASSERT_EQ(0, zelt_mem_region_find(&found, va + 0x2FFF, ZELT_MEM_NO_ADDR));
  EXPECT_EQ(r, found);
  ASSERT_EQ(0, zelt_mem_region_find(&found, ZELT_MEM_NO_ADDR, a.physaddr + 0x1000));
  EXPECT_EQ(r, found);
  ASSERT_EQ(0, zelt_mem_region_find(&found, a.virtaddr + 5, ZELT_MEM_NO_ADDR));  // host address
  EXPECT_EQ(r, found);
  // Exactly one of the two addresses may be given: both, or neither, is invalid.
  EXPECT_EQ(ZELT_EINVALID, zelt_mem_region_find(&found, va, a.physaddr));
  EXPECT_EQ(ZELT_EINVALID, zelt_mem_region_find(&found, ZELT_MEM_NO_ADDR, ZELT_MEM_NO_ADDR));
  EXPECT_EQ(ZELT_ENOMEM, zelt_mem_region_find(&found, 0x50000000, ZELT_MEM_NO_ADDR));
  EXPECT_EQ(a.physaddr + 0x1234, zelt_lookup_physaddr(va + 0x1234));  // through the tables
  EXPECT_EQ(0u, zelt_lookup_physaddr(0x50000000));

  uintptr_t q = 0;
  // Starts one page in and ends exactly at the region's end, 0x1000 + 0x2000 = 0x3000, so it still
  // fits.
  EXPECT_EQ(0, zelt_mem_region_query(&q, a.physaddr + 0x1000, 0x2000, ZELT_MEM_ATTR_NONCACHEABLE, ZELT_MEM_PERM_RW));
  EXPECT_EQ(a.virtaddr + 0x1000, q);
  // One page longer than the region. A failed query also overwrites q, so no earlier address is
  // left in it.
  EXPECT_EQ(-2, zelt_mem_region_query(&q, a.physaddr, 0x4000, ZELT_MEM_ATTR_NONCACHEABLE, ZELT_MEM_PERM_RW));
  EXPECT_EQ(ZELT_MEM_NO_ADDR, q);
  // The range fits, but the region is noncacheable and the attributes have to agree.
  EXPECT_EQ(-2, zelt_mem_region_query(&q, a.physaddr, 0x1000, ZELT_MEM_ATTR_WRITEBACK, ZELT_MEM_PERM_RW));
  EXPECT_EQ(ZELT_ENOMEM, zelt_mem_region_query(&q, 0x81F00000, 0x1000, 8, 6));

  // A virtual-only range: no memory, no mapping; its range comes back on delete.
  zelt_mem_region_attr_t v;
  zelt_mem_region_attr_init(&v);
  v.mapping = ZELT_MEM_MAP_VIRTUAL_ONLY;
  v.virtaddr = 0x70000000;
  zelt_mem_region_t vr;
  // No pool is needed, because the region reserves addresses without taking pages.
  ASSERT_EQ(0, zelt_mem_region_create(&vr, 0x10000, nullptr, &v));
  EXPECT_EQ(0x70000000u, zelt_mem_region_vaddr(vr));
  EXPECT_EQ(ZELT_MEM_NO_ADDR, get(vr).physaddr);
  EXPECT_EQ(0u, zelt_lookup_physaddr(0x70000000));
  ASSERT_EQ(0, zelt_mem_region_find(&found, 0x7000FFFF, ZELT_MEM_NO_ADDR));
  EXPECT_EQ(vr, found);
  zelt_mem_region_t again;
  EXPECT_EQ(ZELT_ENOMEM, zelt_mem_region_create(&again, 0x1000, nullptr, &v));  // taken
  EXPECT_EQ(0, zelt_mem_region_delete(vr));
  // The same address can be reserved again only because the delete gave the range back.
  ASSERT_EQ(0, zelt_mem_region_create(&again, 0x1000, nullptr, &v));
  EXPECT_EQ(0, zelt_mem_region_delete(again));
  EXPECT_EQ(0, zelt_mem_region_delete(r));
}

TEST_F(MemRegion, FatalMisuse) {
  // In this style the child process runs the test again from its start up to the statement under
  // check, so the console echo is switched on there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  hw_console_set_echo(1);  // the fatal line reaches stderr, where the checks read it
  EXPECT_EXIT(zelt_mem_pool_attach("NO_SUCH_POOL", &pool), ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL memory:516 ");
  EXPECT_EXIT(zelt_mem_region_delete(nullptr), ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL memory:431 ");
  attr.physaddr = kPoolBase;  // any-pages regions take no address
  zelt_mem_region_t r;
  // The earlier fatal calls ended only their child processes, so pool and attr are still usable
  // here.
  EXPECT_EXIT(zelt_mem_region_create(&r, 1, pool, &attr), ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL memory:260 ");
  hw_console_set_echo(0);
}

}  // namespace
