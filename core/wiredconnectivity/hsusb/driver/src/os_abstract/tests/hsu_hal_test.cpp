// The wrapper access layer on the controller model's register window.
#include <gtest/gtest.h>

#include "hsu_hal.h"
#include "hw/hw.h"
#include "hw/usb_dcd.h"
#include "kernel_harness.h"

namespace {

uint32_t R(uint32_t off) { return hw_read32(HSU_HAL_CORE0_BASE + off); }
void W(uint32_t off, uint32_t v) { hw_write32(HSU_HAL_CORE0_BASE + off, v); }

// Each case stands for a boot: the boot resets run before it.
class HsuHal : public ktest::BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    hw_board_init();
    hw_power_on_reset();
    hsu_hal_init();
  }
};

TEST_F(HsuHal, TableVersionAndUnsupportedSlots) {
  EXPECT_EQ(hsu_hal_version(), HSU_HAL_VERSION);
  EXPECT_EQ(hsu_hal_status(0), HSU_HAL_OK);
  EXPECT_EQ(hsu_hal_status(1), HSU_HAL_NOT_SUPPORTED);
  for (uint32_t slot : {12u, 13u, 46u, 60u, 71u}) {
    hsu_hal_init();  // once only: the status is not reset
    EXPECT_EQ(hsu_hal_op(slot, 0, 1, 0, 0), 0u) << slot;
    EXPECT_EQ(hsu_hal_status(0), HSU_HAL_NOT_SUPPORTED) << slot;
  }
}

// Slot 43, the BAM path's switch, changes bit 13 of 0x9C and nothing else;
// a sample of the other field rows reads and writes its own field.
TEST_F(HsuHal, FieldRowsTouchOnlyTheirField) {
  W(0x9C, 0xFFFF0000u);
  hsu_hal_op(HSU_HAL_SLOT_BAM_DISABLE, 0, 1, 0, 0);
  EXPECT_EQ(R(0x9C), 0xFFFF2000u);
  EXPECT_EQ(hsu_hal_op(42, 0, 0, 0, 0), 1u);
  hsu_hal_op(HSU_HAL_SLOT_BAM_DISABLE, 0, 0, 0, 0);
  EXPECT_EQ(R(0x9C), 0xFFFF0000u);

  struct Case {
    uint32_t read_slot, write_slot, reg, value, expect_reg;
  } cases[] = {
      {16, 17, 0x98, 3, 0xC},        // bits 3-2, shifted
      {4, 5, 0x90, 5, 5},            // bits 2-0
      {24, 25, 0x9C, 0x1A, 0x400A},  // bits 3-0 and bit 4 as bit 14
      {92, 93, 0x254, 0x1F, 0xF},    // OR, masked to four bits
      {20, 21, 0x98, 1, 0x80000000u},
  };
  for (const Case &c : cases) {
    W(c.reg, 0);
    hsu_hal_op(c.write_slot, 0, c.value, 0, 0);
    EXPECT_EQ(R(c.reg), c.expect_reg) << c.write_slot;
    EXPECT_EQ(hsu_hal_op(c.read_slot, 0, 0, 0, 0), c.write_slot == 93 ? 0xFu : c.value) << c.read_slot;
  }
  EXPECT_EQ(hsu_hal_status(0), HSU_HAL_OK);
}

TEST_F(HsuHal, RangeChecksSetStatusAndWriteNothing) {
  W(0x25C, 0);
  hsu_hal_op(98, 0, 55, 0, 0);
  EXPECT_EQ(R(0x25C), 5u << 9);
  EXPECT_EQ(hsu_hal_op(97, 0, 0, 0, 0), 55u);
  for (uint32_t bad : {49u, 66u}) {
    W(0x25C, 0);
    hsu_hal_op(98, 0, bad, 0, 0);
    EXPECT_EQ(R(0x25C), 0u) << bad;
    EXPECT_EQ(hsu_hal_status(0), HSU_HAL_NOT_SUPPORTED) << bad;
  }
  EXPECT_EQ(hsu_hal_op(44, 0, 16, 0, 0), 0x1Fu);
  hsu_hal_op(45, 0, 3, 9, 1);
  EXPECT_EQ(R(0x1FC + 12), 9u << 16);
  EXPECT_EQ(hsu_hal_op(44, 0, 3, 1, 0), 9u);
  W(0x250, 0);
  hsu_hal_op(73, 0, 2, 1, 0);
  EXPECT_EQ(R(0x250), 1u << 18);
  EXPECT_EQ(hsu_hal_op(72, 0, 2, 0, 0), 1u);
}

TEST_F(HsuHal, UlpiThroughTheViewport) {
  EXPECT_EQ(hsu_hal_op(3, 0, 0, 0x16, 0xA5), 0u);
  uint8_t v = 0;
  EXPECT_EQ(hsu_hal_op(2, 0, 0, 0x16, reinterpret_cast<uintptr_t>(&v)), 0u);
  EXPECT_EQ(v, 0xA5);
  // Port 1 does not exist: status 2 and no viewport access.
  W(HW_USB_ULPI_VIEWPORT, 0);
  EXPECT_EQ(hsu_hal_op(2, 0, 1, 0x16, reinterpret_cast<uintptr_t>(&v)), (uint32_t)HSU_HAL_BAD_PORT);
  EXPECT_EQ(hsu_hal_status(0), HSU_HAL_BAD_PORT);
  EXPECT_EQ(R(HW_USB_ULPI_VIEWPORT), 0u);
  // A viewport that stays busy: status 4 after the polls.
  hw_usb_dcd_fault_commands_stuck(1);
  EXPECT_EQ(hsu_hal_op(3, 0, 0, 0x16, 1), (uint32_t)HSU_HAL_TIMEOUT);
  EXPECT_EQ(hsu_hal_status(0), HSU_HAL_TIMEOUT);
  hw_usb_dcd_fault_commands_stuck(0);
}

}  // namespace
