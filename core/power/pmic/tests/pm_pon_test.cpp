// The power-on peripheral's register sequences against a register file
// standing in for PMIC 0's first slave behind the SPMI arbiter.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>

#include "DDISpmi.h"
#include "hw/chip_id.h"
#include "hw/hw.h"
#include "hw/spmi.h"
#include "kernel_harness.h"
#include "zelt_boot.h"
#include "pm.h"
#include "pm_comm.h"
#include "pm_pon.h"
#include "run/control.h"
#include "zelt_boot.h"

namespace {

std::array<uint8_t, 0x10000> g_regs{};

const hw_spmi_slave_ops kSlave0 = {[](void *, uint8_t p) -> int { return p == 0x08; },
                                   [](void *, uint16_t a) -> uint8_t { return g_regs[a]; },
                                   [](void *, uint16_t a, uint8_t v) { g_regs[a] = v; }, nullptr};

const DalStringDevice kSpmiName[] = {
    {SPMI_DEVICE_NAME, dal_djb2(SPMI_DEVICE_NAME), 0, &spmi_dal_driver, 0, nullptr}};
const DalStringDeviceTable kSpmiDevice{1, kSpmiName};

// A PON of the given subtype, warm-reset reason bytes as given.
void in_kernel(uint8_t subtype, uint8_t warm, const std::function<void()> &body) {
  g_regs.fill(0);
  g_regs[0x804] = 0x01;
  g_regs[0x805] = subtype;
  g_regs[0x80A] = warm;
  hw_board_init();
  hw_power_on_reset();
  hw_spmi_slave_add(0, &kSlave0);
  hw_spmi_map_channels();
  zelt_boot_reset_run();  // each run stands for a boot
  ASSERT_EQ(ktest::run_in_kernel([&] {
              DALSYS_SetStringDevices(&kSpmiDevice);
              ASSERT_EQ(pm_comm_init(), 0);
              body();
            }),
            0);
}

TEST(PmPon, ResetSourceTimersTakeTheNextTableEntry) {
  in_kernel(4, 0, [] {
    const struct {
      uint32_t source, t1, t2, type;
      int rc;
      uint8_t idx1, idx2, code;
    } cases[] = {
        {0, 10256, 2000, 1, 0, 15, 7, 4}, {1, 33, 11, 0, 0, 2, 2, 1}, {2, 0, 0, 14, 0, 0, 0, 15},
        {5, 32, 10, 7, 0, 1, 1, 9},       {4, 10257, 0, 1, PM_ERR_TIMER1, 0, 0, 0},
        {4, 0, 2001, 1, PM_ERR_TIMER2, 0, 0, 0}, {4, 0, 0, 15, PM_ERR_RESET_TYPE, 0, 0, 0},
        {4, 0, 0, 6, PM_ERR_RESET_TYPE, 0, 0, 0}, {3, 0, 0, 1, PM_ERR_INDEX, 0, 0, 0},
    };
    const uint16_t first[] = {0x840, 0x844, 0x848, 0, 0x850, 0x84C};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.source * 100000 + c.t1);
      EXPECT_EQ(pm_pon_reset_source_config(0, c.source, c.t1, c.t2, c.type), c.rc);
      if (c.rc) continue;
      EXPECT_EQ(g_regs[first[c.source]], c.idx1);
      EXPECT_EQ(g_regs[first[c.source] + 1], c.idx2);
      EXPECT_EQ(g_regs[first[c.source] + 2], c.code);
    }
    // Source 0 clears and sets the trigger register's bit 7 around the timer.
    EXPECT_EQ(g_regs[0x880] & 0x80, 0x80);
    EXPECT_EQ(pm_pon_reset_source_config(1, 0, 0, 0, 1), PM_ERR_INVALID);
  });
}

TEST(PmPon, AnEnabledSourceIsEnabledAgainAfterItsConfiguration) {
  in_kernel(4, 0, [] {
    EXPECT_EQ(pm_pon_reset_source_enable(0, 1, 1), 0);
    EXPECT_EQ(g_regs[0x847], 0x80);
    g_regs[0x847] |= 0x01;  // other bits of the control register are kept
    EXPECT_EQ(pm_pon_reset_source_config(0, 1, 128, 100, 2), 0);
    EXPECT_EQ(g_regs[0x847], 0x81);
    EXPECT_EQ(g_regs[0x844], 4);
    EXPECT_EQ(pm_pon_reset_source_enable(0, 1, 0), 0);
    EXPECT_EQ(g_regs[0x847], 0x01);
    EXPECT_EQ(pm_pon_reset_source_enable(0, 3, 1), PM_ERR_INDEX);
  });
}

TEST(PmPon, HoldResetCodesAndInterruptRegisters) {
  in_kernel(4, 0, [] {
    const struct {
      uint32_t type;
      int rc;
      uint8_t code;
    } cases[] = {{0, 0, 1}, {6, 0, 8}, {8, 0, 2}, {14, 0, 15}, {9, PM_ERR_NOT_SUPPORTED, 0}, {15, PM_ERR_INDEX, 0}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.type);
      g_regs[0x85A] = 0;
      EXPECT_EQ(pm_pon_hold_reset_config(0, c.type), c.rc);
      EXPECT_EQ(g_regs[0x85A], c.code);
    }
    EXPECT_EQ(g_regs[0x85B], 0x80);
    EXPECT_EQ(pm_pon_irq_set_trigger(0, 0, PM_PON_TRIGGER_BOTH), 0);
    EXPECT_EQ(pm_pon_irq_set_trigger(0, 1, PM_PON_TRIGGER_FALLING), 0);
    EXPECT_EQ(g_regs[0x811], 0x03);
    EXPECT_EQ(g_regs[0x812], 0x01);
    EXPECT_EQ(g_regs[0x813], 0x03);
    EXPECT_EQ(pm_pon_irq_set_trigger(0, 8, 0), PM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(pm_pon_irq_enable(0, 0, 1), 0);
    EXPECT_EQ(g_regs[0x815], 0x01);
    g_regs[0x818] = 0x01;
    int set = 0;
    EXPECT_EQ(pm_pon_irq_status(0, 0, PM_PON_IRQ_STATUS_LATCHED, &set), 0);
    EXPECT_EQ(set, 1);
    EXPECT_EQ(pm_pon_irq_status(0, 0, 3, &set), PM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(pm_pon_irq_status(0, 0, 0, nullptr), PM_ERR_NULL);
    // Trigger n is bit n + 1 of 0x880; the power-saving vote's bit 4.
    EXPECT_EQ(pmic_pon_bit_write(0, 4, 1), 0);
    EXPECT_EQ(g_regs[0x880] & 0x20, 0x20);
    EXPECT_EQ(pm_pon_trigger_enable(0, 7, 1), PM_ERR_TRIGGER);
    EXPECT_EQ(pmic_pon_bit_write(0, 7, 1), PM_ERR_INVALID);
  });
}

TEST(PmPon, AWarmResetReasonSetsTheIndication) {
  in_kernel(1, 0x02, [] {
    int warm = 0;
    EXPECT_EQ(pm_pon_get_warm_reset(0, &warm), 0);
    EXPECT_EQ(warm, 1);
    uint8_t status = 0;
    g_regs[0x8C4] = 0x40;
    EXPECT_EQ(pm_pon_read_status(0, &status), 0);
    EXPECT_EQ(status, 0x40);
  });
}

}  // namespace

namespace {

std::atomic<int> g_presses{0};

// Reads are tried up to the retry count, writes once; an address of
// 0xFFFF fails without a bus command.
TEST(PmComm, ReadsAreRetriedWritesAreNot) {
  in_kernel(4, 0, [] {
    g_regs[0x8C4] = 0x5A;
    uint8_t b = 0;
    const struct {
      uint32_t tries, failing;
      bool write;
      int rc;
    } cases[] = {
        {1, 1, false, PM_ERR_BUS}, {2, 1, false, 0}, {2, 2, false, PM_ERR_BUS}, {2, 1, true, PM_ERR_BUS},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.tries * 10 + c.failing);
      pm_comm_set_retry_count(c.tries);
      hw_spmi_fail_next(HW_SPMI_STATUS_DONE | HW_SPMI_STATUS_FAILURE, c.failing);
      const int rc = c.write ? pm_comm_write_byte(0, 0x8C4, 0x11, 0) : pm_comm_read_byte(0, 0x8C4, &b, 0);
      EXPECT_EQ(rc, c.rc);
      hw_spmi_fail_next(0, 0);
      if (!c.write && rc == 0) {
        EXPECT_EQ(b, 0x5A);
      }
    }
    EXPECT_EQ(g_regs[0x8C4], 0x5A);  // the failed write changed nothing
    const std::string before = control::execute("spmi log");
    ASSERT_NE(before.find("\"addr\":\"0x08c4\""), std::string::npos) << before;
    EXPECT_EQ(pm_comm_read_byte(0, 0xFFFF, &b, 0), PM_ERR_BUS);
    EXPECT_EQ(pm_comm_write_byte(0, 0xFFFF, 1, 0), PM_ERR_BUS);
    EXPECT_EQ(control::execute("spmi log"), before);
    pm_comm_set_retry_count(1);
  });
}

// The key's service needs the target's long-press time: without it the
// registers stay as they are.
TEST(PmPon, ThePowerKeyWithoutItsLongPressTimeIsRefused) {
  in_kernel(4, 0, [] {
    g_regs[0x843] = 0x80;
    EXPECT_EQ(pm_pon_pwrkey_init(nullptr), PM_ERR_NULL);
    EXPECT_EQ(pm_pon_pwrkey_init([] { g_presses++; }), PM_ERR_NULL);
    EXPECT_EQ(g_regs[0x843], 0x80);
    EXPECT_EQ(g_regs[0x815], 0x00);
  });
}

// In boot mode 3 (the low four bits of the first boot configuration word)
// the key's reset is switched off and nothing else is set up, with or
// without its long-press time.
TEST(PmPon, BootModeThreeOnlyDisablesTheKeysReset) {
  hw_chip_set_boot_config(0x73, 0);
  in_kernel(4, 0, [] {
    g_regs[0x843] = 0x80;
    EXPECT_EQ(pm_pon_pwrkey_init([] { g_presses++; }), PM_ERR_NONE);
    EXPECT_EQ(g_regs[0x843], 0x00);
    EXPECT_EQ(g_regs[0x815], 0x00) << "the key's interrupt is not enabled";
  });
  hw_chip_set_boot_config(0, 0);
}

TEST(PmPon, BootConfigurationFields) {
  hw_chip_set_boot_config(0x73, 0);
  EXPECT_EQ(kernel_boot_mode(0), 3u);
  hw_chip_set_boot_config(0x52, 0x2);
  EXPECT_EQ(kernel_boot_mode(0), 2u);
  EXPECT_EQ(kernel_boot_mode(1), 5u);
  EXPECT_EQ(kernel_boot_mode(2), 1u);
  EXPECT_EQ(kernel_boot_mode(3), 255u);
  hw_chip_set_boot_config(0, 0);
}

}  // namespace
