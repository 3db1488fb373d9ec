// Table walker over hand-built short descriptors in simulated RAM.
#include "hw/mmu.h"

#include <gtest/gtest.h>

#include "hw/hw.h"

namespace {

constexpr uint32_t kL1 = 0x80100000;  // 16 KiB aligned
constexpr uint32_t kL2 = 0x80104000;  // 1 KiB aligned
constexpr uint32_t kL1Alt = 0x80108000;

class Mmu : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_power_on_reset();
    hw_sysreg_write(HW_TTBCR, 0);
    hw_sysreg_write(HW_TTBR0, kL1 | 9);
    hw_sysreg_write(HW_DACR, 0x55555555);
    hw_sysreg_write(HW_SCTLR, hw_sysreg_read(HW_SCTLR) | HW_SCTLR_MMU);
  }
  static void l1(uint32_t mb, uint32_t d) { hw_write32(kL1 + mb * 4, d); }
  static void l2(uint32_t idx, uint32_t d) { hw_write32(kL2 + idx * 4, d); }
  static hw_mmu_result walk(uint32_t va, uint32_t access, int expect) {
    hw_mmu_result r{};
    EXPECT_EQ(expect, hw_mmu_translate(va, access, &r)) << std::hex << va;
    return r;
  }
};

// Section: AP[1:0]=01 (privileged RW), write-back write-allocate (TEX 1, C, B), XN.
TEST_F(Mmu, SectionTranslatesWithPermissionsAndType) {
  l1(0x812, 0x81200000u | 1u << 17 | 1u << 12 | 1u << 10 | 1u << 4 | 0xC | 0x2);
  hw_mmu_result r = walk(0x81234567, HW_MMU_READ, HW_MMU_OK);
  EXPECT_EQ(0x81234567u, r.pa);
  EXPECT_EQ(0x100000u, r.page_size);
  EXPECT_EQ(1, r.priv_read);
  EXPECT_EQ(1, r.priv_write);
  EXPECT_EQ(0, r.user_read);
  EXPECT_EQ(1, r.xn);
  EXPECT_EQ(1, r.not_global);
  EXPECT_EQ(HW_MMU_NORMAL, r.memtype);
  EXPECT_EQ(HW_MMU_POLICY_WB_WA, r.inner_policy);
  EXPECT_EQ(14u, r.cache_attr);
  walk(0x81234567, HW_MMU_WRITE, HW_MMU_OK);
  walk(0x81234567, HW_MMU_EXEC, HW_MMU_FAULT_PERMISSION);
  walk(0x81234567, HW_MMU_READ | HW_MMU_USER, HW_MMU_FAULT_PERMISSION);
  r = walk(0x81300000, HW_MMU_READ, HW_MMU_FAULT_TRANSLATION);
  EXPECT_EQ(1u, r.fault_level);
}

TEST_F(Mmu, SupersectionAndSecondLevelPages) {
  // Supersection at 0x82000000..0x83000000 -> 0x80000000, shared device (B), user RW.
  const uint32_t ss = 0x80000000u | 1u << 18 | 3u << 10 | 0x4 | 0x2;
  for (uint32_t i = 0; i < 16; i++) l1(0x820 + i, ss);
  hw_mmu_result r = walk(0x82ABCDEF, HW_MMU_WRITE | HW_MMU_USER, HW_MMU_OK);
  EXPECT_EQ(0x80ABCDEFu, r.pa);
  EXPECT_EQ(0x1000000u, r.page_size);
  EXPECT_EQ(HW_MMU_DEVICE, r.memtype);
  EXPECT_EQ(2u, r.cache_attr);

  // Second-level table for 0x90000000: small page 0x90001000 (read-only,
  // executable, strongly ordered) and a large page at 0x90010000.
  l1(0x900, kL2 | 0x1);
  l2(1, 0x80005000u | 1u << 9 | 1u << 4 | 0x2);  // AP2:AP=101 privileged read-only
  const uint32_t large = 0x80020000u | 1u << 15 | 3u << 4 | 1u << 12 | 0x1;  // XN, full, TEX 1 NC
  for (uint32_t i = 16; i < 32; i++) l2(i, large);
  r = walk(0x90001234, HW_MMU_EXEC, HW_MMU_OK);
  EXPECT_EQ(0x80005234u, r.pa);
  EXPECT_EQ(4096u, r.page_size);
  EXPECT_EQ(HW_MMU_STRONGLY_ORDERED, r.memtype);
  walk(0x90001234, HW_MMU_WRITE, HW_MMU_FAULT_PERMISSION);
  r = walk(0x9001F00C, HW_MMU_WRITE | HW_MMU_USER, HW_MMU_OK);
  EXPECT_EQ(0x8002F00Cu, r.pa);
  EXPECT_EQ(0x10000u, r.page_size);
  EXPECT_EQ(HW_MMU_POLICY_NONCACHEABLE, r.inner_policy);
  EXPECT_EQ(8u, r.cache_attr);
  walk(0x9001F00C, HW_MMU_EXEC | HW_MMU_USER, HW_MMU_FAULT_PERMISSION);
  r = walk(0x90002000, HW_MMU_READ, HW_MMU_FAULT_TRANSLATION);
  EXPECT_EQ(2u, r.fault_level);
}

TEST_F(Mmu, DomainsMmuOffAndTableSplit) {
  l1(0x100, 0x10000000u | 3u << 5 | 0x2);  // domain 3, AP 00: no access for clients
  hw_sysreg_write(HW_DACR, 0x55555555u & ~(3u << 6));  // domain 3 no access
  walk(0x10000000, HW_MMU_READ, HW_MMU_FAULT_DOMAIN);
  hw_sysreg_write(HW_DACR, 0x55555555u);  // client: AP 00 refuses
  walk(0x10000000, HW_MMU_READ, HW_MMU_FAULT_PERMISSION);
  hw_sysreg_write(HW_DACR, 0x55555555u | 3u << 6);  // manager: no checks
  walk(0x10000000, HW_MMU_WRITE | HW_MMU_USER, HW_MMU_OK);

  // TTBCR.N = 1: the top half walks TTBR1's table.
  hw_write32(kL1Alt + 0x900 * 4, 0x90000000u | 1u << 10 | 0x2);
  hw_sysreg_write(HW_TTBR1, kL1Alt);
  hw_sysreg_write(HW_TTBCR, 1);
  walk(0x90000010, HW_MMU_READ, HW_MMU_OK);
  hw_sysreg_write(HW_TTBCR, 0);
  walk(0x90000010, HW_MMU_READ, HW_MMU_FAULT_TRANSLATION);

  hw_sysreg_write(HW_SCTLR, hw_sysreg_read(HW_SCTLR) & ~HW_SCTLR_MMU);
  hw_mmu_result r = walk(0x12345678, HW_MMU_EXEC | HW_MMU_USER, HW_MMU_OK);
  EXPECT_EQ(0x12345678u, r.pa);
}

}  // namespace
