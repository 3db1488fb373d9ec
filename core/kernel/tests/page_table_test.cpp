// Translation tables built by the cold start, checked through the simulated
// MMU's table walker, and the single-page and range operations. The booted
// image on these tables: tests/image/kernel/page_table_boot_test.cpp.
#include <gtest/gtest.h>

#include "hw/hw.h"
#include "hw/mmu.h"
#include "zelt.h"
#include "zelt_mem.h"
#include "zelt_page_table.h"

namespace {

class PageTable : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_power_on_reset();
    base = zelt_page_tables_build();
    // What the boot does with the table base.
    hw_sysreg_write(HW_TTBR0, base | 9);
    hw_sysreg_write(HW_TTBCR, 0);
    hw_sysreg_write(HW_DACR, 0x55555555);
    hw_sysreg_write(HW_SCTLR, hw_sysreg_read(HW_SCTLR) | HW_SCTLR_MMU);
  }
  static int tr(uint32_t va, uint32_t access, hw_mmu_result *r = nullptr) {
    hw_mmu_result tmp;
    return hw_mmu_translate(va, access, r ? r : &tmp);
  }
  uint32_t base = 0;
};

TEST_F(PageTable, KernelMemoryMapAsTheWalkerSeesIt) {
  EXPECT_EQ(PGT_TABLES_BASE, base);
  EXPECT_EQ(0u, base & 0x3FFF);
  // The map reserves and maps the default heap as it is built, since the
  // heap may come up before the kernel's memory initialisation.
  EXPECT_EQ(0, tr(0x81500000, HW_MMU_READ));
  ASSERT_EQ(0, zelt_regions_init());
  struct Case {
    uint32_t va;
    uint32_t attr;
    int read, write, exec;
  } cases[] = {
      {ZELT_IMAGE_LOAD + 0x100, 14, 1, 0, 1},      // code: execute (privileged read-only)
      {ZELT_IMAGE_DATA + 0x40, 14, 1, 1, 0},       // data: read-write, never executed
      {ZELT_IMAGE_DATA_END + 0x10, 14, 1, 0, 0},   // the rest of the image: read
      {0x81500000, 14, 1, 1, 0},                   // default heap
      {HW_KERNEL_TIMER_FRAME, 2, 1, 1, 0},         // device: shared device
      {0x22000, 2, 1, 1, 0},
      {0x2000000 + 0x1BFFFFC, 2, 1, 1, 0},
  };
  for (const Case &c : cases) {
    hw_mmu_result r;
    EXPECT_EQ(c.read ? HW_MMU_OK : HW_MMU_FAULT_PERMISSION, tr(c.va, HW_MMU_READ, &r)) << std::hex << c.va;
    EXPECT_EQ(c.va, r.pa) << std::hex << c.va;  // identity
    EXPECT_EQ(c.attr, r.cache_attr) << std::hex << c.va;
    EXPECT_EQ(1, r.not_global);
    EXPECT_EQ(c.write ? HW_MMU_OK : HW_MMU_FAULT_PERMISSION, tr(c.va, HW_MMU_WRITE)) << std::hex << c.va;
    EXPECT_EQ(c.exec ? HW_MMU_OK : HW_MMU_FAULT_PERMISSION, tr(c.va, HW_MMU_EXEC)) << std::hex << c.va;
    // Address space 0 is privileged only.
    EXPECT_EQ(HW_MMU_FAULT_PERMISSION, tr(c.va, HW_MMU_READ | HW_MMU_USER)) << std::hex << c.va;
  }
  // The big device block is one supersection and sections.
  hw_mmu_result r;
  tr(0x2000000, HW_MMU_READ, &r);
  EXPECT_EQ(PGT_SIZE_16M, r.page_size);
  for (uint32_t va : {0x0u, 0x21000u, 0x23000u, 0x40000000u, 0x60000000u, 0xFF800000u})
    EXPECT_EQ(HW_MMU_FAULT_TRANSLATION, tr(va, HW_MMU_READ)) << std::hex << va;
}

TEST_F(PageTable, SinglePageErrors) {
  // 4 KiB into a megabyte that holds a section.
  EXPECT_EQ(0, pgt_map_page(0x70000000, 0x81C00000, PGT_SIZE_1M, 14, ZELT_MEM_PERM_RW, 0));
  EXPECT_EQ(PGT_EEXISTS, pgt_map_page(0x70001000, 0x81C01000, PGT_SIZE_4K, 14, ZELT_MEM_PERM_RW, 0));
  EXPECT_EQ(PGT_EEXISTS, pgt_map_page(0x70000000, 0x81C00000, PGT_SIZE_1M, 14, ZELT_MEM_PERM_RW, 0));
  EXPECT_EQ(ZELT_EFATAL, pgt_unmap_page(0x70001000, PGT_SIZE_4K, 0));  // other mapping there
  EXPECT_EQ(0, pgt_unmap_page(0x70000000, PGT_SIZE_1M, 0));
  EXPECT_EQ(PGT_ENOMAPPING, pgt_unmap_page(0x70000000, PGT_SIZE_1M, 0));
  // Permission 5 (read and execute) in every address space; bad sizes,
  // alignments, attributes and spaces.
  for (uint32_t asid = 0; asid < PGT_ASID_COUNT; asid++)
    EXPECT_EQ(ZELT_EINVALID, pgt_map_page(0x70000000, 0x81C00000, PGT_SIZE_4K, 14, 5, asid));
  EXPECT_EQ(ZELT_EINVALID, pgt_map_page(0x70000000, 0x81C00000, 0x2000, 14, 6, 0));
  EXPECT_EQ(ZELT_EINVALID, pgt_map_page(0x70010000, 0x81C01000, PGT_SIZE_64K, 14, 6, 0));
  EXPECT_EQ(ZELT_EINVALID, pgt_map_page(0x71000000, 0x81800000, PGT_SIZE_16M, 14, 6, 0));
  EXPECT_EQ(ZELT_EINVALID, pgt_map_page(0x70000000, 0x81C00000, PGT_SIZE_4K, 3, 6, 0));
  EXPECT_EQ(ZELT_EINVALID, pgt_map_page(0x70000000, 0x81C00000, PGT_SIZE_4K, 14, 6, 9));
  pgt_walk_result w;
  EXPECT_EQ(ZELT_EINVALID, pgt_walk(0x70000000, 9, &w));
  // Remap needs an existing mapping and rewrites it.
  EXPECT_EQ(PGT_EEXISTS, pgt_remap_page(0x70000000, 0x81C00000, PGT_SIZE_4K, 8, 6, 0));
  ASSERT_EQ(0, pgt_map_page(0x70000000, 0x81C00000, PGT_SIZE_4K, 14, ZELT_MEM_PERM_RW, 0));
  ASSERT_EQ(0, pgt_remap_page(0x70000000, 0x81C05000, PGT_SIZE_4K, 8, ZELT_MEM_PERM_R, 0));
  ASSERT_EQ(0, pgt_walk(0x70000000, 0, &w));
  EXPECT_EQ(0x81C05000u, w.pa);
  EXPECT_EQ(8u, w.cache_attr);
  EXPECT_EQ(11u, w.perm_code);
}

TEST_F(PageTable, LastSmallPageReturnsItsTableToThePool) {
  const uint32_t free0 = pgt_l2_free_count();
  ASSERT_EQ(0, pgt_map_page(0x70000000, 0x81C00000, PGT_SIZE_4K, 14, 6, 0));
  ASSERT_EQ(0, pgt_map_page(0x70010000, 0x81C10000, PGT_SIZE_64K, 14, 6, 0));
  EXPECT_EQ(free0 - 1, pgt_l2_free_count());
  hw_mmu_result r;
  EXPECT_EQ(HW_MMU_OK, tr(0x7001FFFC, HW_MMU_WRITE, &r));
  EXPECT_EQ(0x81C1FFFCu, r.pa);
  EXPECT_EQ(PGT_SIZE_64K, r.page_size);
  EXPECT_EQ(0, pgt_unmap_page(0x70010000, PGT_SIZE_64K, 0));
  EXPECT_EQ(free0 - 1, pgt_l2_free_count());
  EXPECT_EQ(0, pgt_unmap_page(0x70000000, PGT_SIZE_4K, 0));
  EXPECT_EQ(free0, pgt_l2_free_count());
  EXPECT_EQ(HW_MMU_FAULT_TRANSLATION, tr(0x70000000, HW_MMU_READ, &r));
  EXPECT_EQ(1u, r.fault_level);
  ASSERT_EQ(0, pgt_map_page(0x70000000, 0x81C00000, PGT_SIZE_4K, 14, 6, 0));
  EXPECT_EQ(free0 - 1, pgt_l2_free_count());
}

TEST_F(PageTable, RangesUseTheLargestPagesAndUndoOnFailure) {
  // 16 MiB aligned on both sides: one supersection; otherwise sections.
  ASSERT_EQ(0, pgt_map_range(0x90000000, 0x80000000, PGT_SIZE_16M, 14, 6, 0));
  pgt_walk_result w;
  ASSERT_EQ(0, pgt_walk(0x90FFF000, 0, &w));
  EXPECT_EQ(PGT_SIZE_16M, w.size);
  ASSERT_EQ(0, pgt_map_range(0xA0000000, 0x80100000, PGT_SIZE_16M, 14, 6, 0));
  ASSERT_EQ(0, pgt_walk(0xA0000000, 0, &w));
  EXPECT_EQ(PGT_SIZE_1M, w.size);

  // The twentieth page collides with an existing one: the nineteen go again.
  ASSERT_EQ(0, pgt_map_page(0x70013000, 0x81C13000, PGT_SIZE_4K, 14, 6, 0));
  const uint32_t free0 = pgt_l2_free_count();
  EXPECT_EQ(PGT_EEXISTS, pgt_map_range(0x70000000, 0x81D01000, 20 * 0x1000, 14, 6, 0));
  for (uint32_t i = 0; i < 19; i++)
    EXPECT_NE(0, pgt_walk(0x70000000 + 0x1000 * i, 0, &w)) << i;
  EXPECT_EQ(0, pgt_walk(0x70013000, 0, &w));
  EXPECT_EQ(free0, pgt_l2_free_count());
}

TEST_F(PageTable, KernelMappingsReachModuleSpacesPrivilegedOnly) {
  ASSERT_EQ(1, zelt_asid_alloc());
  ASSERT_EQ(2, zelt_asid_alloc());
  ASSERT_EQ(3, zelt_asid_alloc());
  ASSERT_EQ(0, zelt_asid_table_init(3));
  pgt_walk_result w;
  EXPECT_EQ(0, pgt_walk(ZELT_IMAGE_DATA, 3, &w));  // copied from the kernel
  ASSERT_EQ(0, pgt_map_page(0x70000000, 0x81C00000, PGT_SIZE_4K, 14, ZELT_MEM_PERM_RW, 0));
  ASSERT_EQ(0, pgt_walk(0x70000000, 3, &w));
  EXPECT_EQ(3u, w.perm_code);  // privileged read-write: no user access to kernel memory
  // A module's own page stays out of the kernel's tables.
  ASSERT_EQ(0, pgt_map_page(0x70001000, 0x81C01000, PGT_SIZE_4K, 14, ZELT_MEM_PERM_RWX, 3));
  EXPECT_NE(0, pgt_walk(0x70001000, 0, &w));
  uint32_t asid = 99;
  ASSERT_EQ(0, pgt_find_mapping(0x70001000, &w, &asid));
  EXPECT_EQ(3u, asid);
  EXPECT_EQ(6u, w.perm_code);
  // Unmapping in the kernel's space removes the copy too.
  ASSERT_EQ(0, pgt_unmap_page(0x70000000, PGT_SIZE_4K, 0));
  EXPECT_NE(0, pgt_walk(0x70000000, 3, &w));
  // Address-space ids: one above the highest in use.
  EXPECT_EQ(0, zelt_asid_remove(2));
  EXPECT_EQ(4, zelt_asid_alloc());
  EXPECT_EQ(ZELT_EFATAL, zelt_asid_remove(2));
  EXPECT_EQ(ZELT_EFATAL, zelt_asid_remove(0));
  EXPECT_EQ(ZELT_EFATAL, zelt_asid_remove(9));
  const uint32_t free_before = pgt_l2_free_count();
  EXPECT_EQ(0, zelt_asid_table_clear(3));
  EXPECT_GT(pgt_l2_free_count(), free_before);  // the space's own tables come back
  EXPECT_NE(0, pgt_walk(ZELT_IMAGE_DATA, 3, &w));
  EXPECT_EQ(ZELT_EINVALID, zelt_asid_table_init(2));
  for (int id = 5; id <= 8; id++) EXPECT_EQ(id, zelt_asid_alloc());
  EXPECT_EQ(ZELT_EFATAL, zelt_asid_alloc());
}

}  // namespace
