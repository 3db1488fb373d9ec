// The crash-dump table as the boot loader finds it through the cookie.
#include <gtest/gtest.h>

#include "crash_dump.h"
#include "err.h"
#include "hw/hw.h"
#include "kernel_harness.h"
#include "product_dump.h"

namespace {

uint32_t rd32(const uint8_t *b) {
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
const uint8_t *phys(uint32_t pa, uint32_t len) {
  return static_cast<const uint8_t *>(hw_phys_ptr(pa, len));
}

void lay_out_imem() {
  if (!hw_phys_ptr(BOOT_IMEM_BASE, BOOT_IMEM_SIZE)) hw_phys_add_ram(BOOT_IMEM_BASE, BOOT_IMEM_SIZE);
}

// Each case's kernel stands for a boot: the last case's table is gone.
class ProductDump : public ktest::BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    lay_out_imem();
  }
};

TEST_F(ProductDump, WithoutTheCookieOnlyTheCookieIsSetThenTheNextBootBuildsTheTable) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    hw_write32(BOOT_DUMP_COOKIE_PA, 0);
    product_buffer_init();
    EXPECT_EQ(nullptr, dump_table());
    EXPECT_EQ(BOOT_DUMP_COOKIE_SYDB, hw_read32(BOOT_DUMP_COOKIE_PA));

    product_buffer_init();  // the next boot: the cookie is there now
    ASSERT_NE(nullptr, dump_table());
    const uint32_t top_pa = hw_read32(BOOT_DUMP_COOKIE_PA);
    EXPECT_EQ(dump_top_level_pa(), top_pa);

    // Top level: one table entry pointing at the second-level table.
    const uint8_t *top = phys(top_pa, BOOT_DUMP_TABLE_BYTES);
    ASSERT_NE(nullptr, top);
    EXPECT_EQ(BOOT_DUMP_TABLE_VERSION, rd32(top));
    EXPECT_EQ(1u, rd32(top + 4));
    EXPECT_EQ(BOOT_DUMP_TYPE_TABLE, rd32(top + 8 + BOOT_DUMP_ENTRY_TYPE));
    const uint8_t *tbl = phys(rd32(top + 8 + BOOT_DUMP_ENTRY_ADDR), BOOT_DUMP_TABLE_BYTES);
    ASSERT_EQ(dump_table(), tbl);

    // Second level: the product buffer (768 bytes) and the crash record.
    ASSERT_EQ(2u, rd32(tbl + 4));
    struct Want { uint32_t id; uint32_t pa; uint32_t size; } want[] = {
        {BOOT_DUMP_ID_PRODUCT_BUFFER, hw_phys_addr(product_buffer()), PRODUCT_BUFFER_BYTES},
        {BOOT_DUMP_ID_CRASH_RECORD, BOOT_CRASH_RECORD_PA, ERR_CRASH_RECORD_SIZE}};
    for (uint32_t i = 0; i < 2; i++) {
      const uint8_t *e = tbl + 8 + i * BOOT_DUMP_ENTRY_BYTES;
      EXPECT_EQ(want[i].id, rd32(e));
      EXPECT_EQ(BOOT_DUMP_TYPE_REGION, rd32(e + BOOT_DUMP_ENTRY_TYPE));
      const uint8_t *d = phys(rd32(e + BOOT_DUMP_ENTRY_ADDR), BOOT_DUMP_DESC_BYTES);
      ASSERT_NE(nullptr, d);
      EXPECT_EQ(want[i].pa, rd32(d + BOOT_DUMP_DESC_ADDR));
      EXPECT_EQ(want[i].size, rd32(d + BOOT_DUMP_DESC_SIZE));
      EXPECT_EQ(0u, rd32(d + BOOT_DUMP_DESC_ADDR + 4));
    }
  }));
}

TEST_F(ProductDump, AddCopiesFourWordsAndRefusesThe33rdEntry) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    hw_write32(BOOT_DUMP_COOKIE_PA, BOOT_DUMP_COOKIE_SYDB);  // as the boot loader leaves it
    uint32_t e[12];
    for (uint32_t w = 0; w < 12; w++) e[w] = 0xA0 + w;
    EXPECT_EQ(0, dump_table_add(e));  // no table yet
    product_buffer_init();
    ASSERT_NE(nullptr, dump_table());
    EXPECT_EQ(0, dump_table_add(nullptr));
    uint32_t n = rd32(dump_table() + 4);
    for (; n < BOOT_DUMP_TABLE_MAX_ENTRIES; n++) ASSERT_EQ(1, dump_table_add(e));
    EXPECT_EQ(0, dump_table_add(e));
    EXPECT_EQ(BOOT_DUMP_TABLE_MAX_ENTRIES, rd32(dump_table() + 4));
    const uint8_t *last = dump_table() + 8 + 31 * BOOT_DUMP_ENTRY_BYTES;
    for (uint32_t w = 0; w < 12; w++) {
      const bool copied = w == 0 || w >= 9;
      EXPECT_EQ(copied ? 0xA0 + w : 0u, rd32(last + 4 * w)) << "word " << w;
    }
  }));
}

}  // namespace
