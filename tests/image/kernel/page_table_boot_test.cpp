// The booted image runs on the translation tables the cold start built.
#include <gtest/gtest.h>

#include "hw/hw.h"
#include "hw/mmu.h"
#include "in_process_image.h"
#include "zelt.h"
#include "zelt_mem.h"
#include "zelt_page_table.h"

namespace {

// Boots the in-process image and, from code running inside it, checks that the translation base
// and the MMU enable are live, that the image's load address can be executed but not written, and
// that 0x50000000 translates to nothing.
TEST(PageTableBoot, BootedImageRunsOnTheBuiltTables) {
  hw_board_init();
  int rc = testsupport::run_in_process_image([] {
    EXPECT_EQ(PGT_TABLES_BASE | 9, hw_sysreg_read(HW_TTBR0));
    EXPECT_TRUE(hw_sysreg_read(HW_SCTLR) & HW_SCTLR_MMU);
    hw_mmu_result r;
    EXPECT_EQ(HW_MMU_OK, hw_mmu_translate(ZELT_IMAGE_LOAD, HW_MMU_EXEC, &r));
    EXPECT_EQ(HW_MMU_FAULT_PERMISSION, hw_mmu_translate(ZELT_IMAGE_LOAD, HW_MMU_WRITE, &r));
    EXPECT_EQ(HW_MMU_FAULT_TRANSLATION, hw_mmu_translate(0x50000000, HW_MMU_READ, &r));
  });
  EXPECT_EQ(0, rc);
}

}  // namespace
