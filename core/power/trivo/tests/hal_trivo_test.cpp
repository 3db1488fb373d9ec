// The serial-engine access layer against plain memory (register values as
// written) and against the core model (the state machine it drives).
#include <gtest/gtest.h>

#include "HALtrivo.h"
#include "hw/hw.h"
#include "hw/serial_engine.h"

namespace {

constexpr uint32_t kRam = HW_RAM_BASE + 0x01F00000u;  // a plain register page

class HalTrivo : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_power_on_reset();
  }
  uint32_t at(uint32_t off) { return hw_read32(kRam + off); }
  void set(uint32_t off, uint32_t v) { hw_write32(kRam + off, v); }
};

TEST_F(HalTrivo, FieldPrimitivesAndShiftBound) {
  set(TRIVO_CONFIG, 0xFFFFFFFFu);
  HAL_TRIVO_WriteField(kRam, TRIVO_CONFIG, 0x3FFFFu, 0xF00u, 8, 0x12);  // value wider than the field
  EXPECT_EQ(at(TRIVO_CONFIG), 0x3F2FFu);
  EXPECT_EQ(HAL_TRIVO_ReadField(kRam, TRIVO_CONFIG, 0xF00u, 8), 2u);
  EXPECT_EQ(HAL_TRIVO_ReadField(kRam, TRIVO_CONFIG, 0xFFFFFFFFu, 32), 0u);
  set(TRIVO_STATE, 1);
  EXPECT_EQ(HAL_TRIVO_GetState(kRam), HAL_TRIVO_STATE_INVALID);
  EXPECT_EQ(HAL_TRIVO_IsStateValid(kRam), 0u);
  EXPECT_EQ(HAL_TRIVO_SetState(kRam, 2), HAL_TRIVO_ERR_ARG);
}

TEST_F(HalTrivo, StateRequestsDriveTheCore) {
  const uint32_t core = HW_SE_BASE(1);
  EXPECT_EQ(HAL_TRIVO_SetState(core, HAL_TRIVO_RUN_STATE), HAL_TRIVO_OK);
  EXPECT_EQ(HAL_TRIVO_GetState(core), (uint32_t)HAL_TRIVO_RUN_STATE);
  HAL_TRIVO_SetState(core, HAL_TRIVO_PAUSE_STATE);
  // From pause one reset encoding only leaves pause: the request writes it twice.
  EXPECT_EQ(HAL_TRIVO_SetState(core, HAL_TRIVO_RESET_STATE), HAL_TRIVO_OK);
  EXPECT_EQ(HAL_TRIVO_GetState(core), (uint32_t)HAL_TRIVO_RESET_STATE);
  HAL_TRIVO_SetStateDirect(core, HAL_TRIVO_PAUSE_STATE);
  HAL_TRIVO_SetStateDirect(core, HAL_TRIVO_RESET_STATE);
  EXPECT_EQ(HAL_TRIVO_GetState(core), (uint32_t)HAL_TRIVO_PAUSE_STATE);
  const char *text = nullptr;
  HAL_TRIVO_GetHwInfo(core, &text);
  EXPECT_STREQ(text, "HAL_TRIVOE_V_2.0");
  EXPECT_EQ(HAL_TRIVO_GetState(core), (uint32_t)HAL_TRIVO_RESET_STATE);
  HAL_trivo_FifoInfo fi;
  HAL_TRIVO_GetFifoInfo(core, &fi);
  EXPECT_EQ(fi.input_fifo_words, HW_SE_FIFO_WORDS);
  EXPECT_EQ(fi.output_fifo_words, HW_SE_FIFO_WORDS);
  EXPECT_EQ(fi.output_block_words, 4u);
  EXPECT_EQ(fi.hw_version, HW_SE_HW_VERSION);
}

TEST_F(HalTrivo, FifoDescriptionDecodesSizes) {
  set(TRIVO_IO_MODES, 3u | 2u << 2 | 2u << 5 | 0u << 7);
  HAL_trivo_FifoInfo fi;
  HAL_TRIVO_GetFifoInfo(kRam, &fi);
  EXPECT_EQ(fi.output_block_words, 0u);  // block size field 3
  EXPECT_EQ(fi.output_fifo_blocks, 8u);
  EXPECT_EQ(fi.input_block_words, 8u);
  EXPECT_EQ(fi.input_fifo_blocks, 2u);
  EXPECT_EQ(fi.input_fifo_words, 16u);
  EXPECT_EQ(fi.output_fifo_words, 0u);
}

TEST_F(HalTrivo, CountsAndFlagMasks) {
  EXPECT_EQ(HAL_TRIVO_SetOutputCount(kRam, HAL_TRIVO_FIFO_MODE, 65535, 1), HAL_TRIVO_OK);
  EXPECT_EQ(at(TRIVO_MX_WRITE_COUNT), 65535u);
  EXPECT_EQ(HAL_TRIVO_SetOutputCount(kRam, HAL_TRIVO_BLOCK_MODE, 65536, 0), HAL_TRIVO_ERR_ARG);
  EXPECT_EQ(HAL_TRIVO_SetInputCount(kRam, HAL_TRIVO_BLOCK_MODE, 7, 1), HAL_TRIVO_OK);
  EXPECT_EQ(at(TRIVO_MX_INPUT_COUNT), 7u | 1u << 31);
  HAL_TRIVO_SetIoModes(kRam, HAL_TRIVO_DMA_MODE, HAL_TRIVO_BLOCK_MODE, 0, 1, 1);
  EXPECT_EQ(at(TRIVO_IO_MODES), 3u << 10 | 1u << 12 | 1u << 14 | 1u << 15);
  EXPECT_EQ(at(TRIVO_MX_WRITE_COUNT), 0u);  // the DMA direction's counts cleared
  EXPECT_EQ(at(TRIVO_MX_INPUT_COUNT), 7u | 1u << 31);

  set(TRIVO_MX_WRITE_CNT_CURRENT, 10);
  set(TRIVO_MX_OUTPUT_CNT_CURRENT, 4);
  EXPECT_EQ(HAL_TRIVO_GetOutputCount(kRam, HAL_TRIVO_FIFO_MODE, 30), 20u);
  EXPECT_EQ(HAL_TRIVO_GetOutputCount(kRam, HAL_TRIVO_BLOCK_MODE, 30), 26u);
  EXPECT_EQ(HAL_TRIVO_GetOutputCount(kRam, HAL_TRIVO_DMA_MODE, 30), 4u);

  EXPECT_EQ(HAL_TRIVO_ClearErrorFlags(kRam, 0x80), HAL_TRIVO_OK);
  EXPECT_EQ(HAL_TRIVO_ClearErrorFlags(kRam, 0x02), HAL_TRIVO_ERR_ARG);
  EXPECT_EQ(HAL_TRIVO_ClearOperational(kRam, 0x1000), HAL_TRIVO_ERR_ARG);
  set(TRIVO_ERROR_FLAGS, 0xFF);
  EXPECT_EQ(HAL_TRIVO_GetErrorFlags(kRam), 0x3Cu);
  EXPECT_EQ(HAL_TRIVO_PopInputWord(kRam, nullptr), HAL_TRIVO_ERR_ARG);
  set(0xB140, 0xFFF);
  HAL_TRIVO_SetSubsystemBit(kRam, 0x0F0, 5);
  EXPECT_EQ(at(0xB140), 0xF2Fu);
}

TEST_F(HalTrivo, I2cClockDivider) {
  const struct {
    uint32_t input_khz, bus_khz, result, clk_ctl;
  } cases[] = {
      {19200, 100, 0, 93},             // 19200 / 200 - 3
      {19200, 400, 0, 21},
      {19200, 1000, 0, 6},             // the top of fast mode
      {19200, 1001, 0, 21 + (5 << 8)}, // high speed: 6 - 1, fast part at 400 kHz
      {19200, 1700, 0, 21 + (3 << 8)}, // 3 - 1, rounded up on a large remainder
      {76800, 3400, 0, 93 + (7 << 8)}, // the top of high speed
      {96000, 3400, 6, 0},             // divider 8
      {9600, 1600, 6, 0},              // divider 1
      {19200, 3401, 7, 0},
      {1000, 100, 5, 0},               // 1000 / 200 = 5 < 6
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bus_khz);
    set(I2C_MASTER_CLK_CTL, 0);
    EXPECT_EQ(HAL_TRIVO_I2cSetClock(kRam, c.input_khz, c.bus_khz, 0, 0), c.result);
    EXPECT_EQ(at(I2C_MASTER_CLK_CTL), c.clk_ctl);
  }
  HAL_TRIVO_I2cSetClock(kRam, 19200, 1001, 1, 2);
  EXPECT_EQ(at(I2C_MASTER_CLK_CTL), 21u + (5u << 8) + (1u << 26 | 2u << 24));
}

TEST_F(HalTrivo, I2cStatusViews) {
  set(I2C_MASTER_STATUS, 0x80000000u | 5u << 13 | 4u << 16 | 1u << 8);
  EXPECT_EQ(HAL_TRIVO_I2cIsClockForcedLowOrIdle(kRam), 1u);  // forced low though active
  EXPECT_EQ(HAL_TRIVO_I2cGetRawStatus(kRam), 5u << 13 | 4u << 16 | 1u << 8);
  set(I2C_MASTER_STATUS, 1u << 8 | 2u << 10);
  EXPECT_EQ(HAL_TRIVO_I2cIsClockForcedLowOrIdle(kRam), 0u);
  EXPECT_EQ(HAL_TRIVO_I2cGetClockState(kRam), 2u);
  set(I2C_MASTER_STATUS, 1u << 27 | 1u << 8 | 3u << 13 | 0xFu << 16 | 4u << 20);
  set(TRIVO_OPERATIONAL, 1u << 4 | 1u << 11);
  set(TRIVO_STATE, 0x5);
  EXPECT_EQ(HAL_TRIVO_I2cGetComposedStatus(kRam),
            1u | 1u << 2 | 3u << 7 | 0xFu << 10 | 4u << 13 | 1u << 16 | 1u << 21 | 1u << 22 | 1u << 24 | 1u << 27);
}

TEST_F(HalTrivo, SpiParametersInRegistersAndCommandElements) {
  HAL_trivo_SpiDeviceParams d{};
  d.clock_idle_high = 1;
  d.cs_kept_asserted = 1;
  d.cs_active_high = 1;
  d.cs_index = 2;
  d.deassert_wait = 64;
  d.loopback = 1;
  d.input_packing = 1;
  d.high_speed = 1;
  set(SPI_IO_CONTROL, 0xF000u | 1u << 4 | 1u << 9);  // chip select 0 active high stays; bit 9 cleared
  EXPECT_EQ(HAL_TRIVO_SpiSetDeviceParameters(kRam, &d), HAL_TRIVO_OK);
  EXPECT_EQ(at(SPI_CONFIG), 1u << 10 | 1u << 9 | 1u << 8 | 1u << 5);
  EXPECT_EQ(at(SPI_IO_CONTROL), 1u << 10 | 1u << 8 | 1u << 6 | 1u << 4 | 2u << 2);
  EXPECT_EQ(at(SPI_DEASSERT_WAIT), 63u);

  HAL_trivo_CmdElement el[8] = {};
  HAL_trivo_CmdList list{el, 0, 0};
  EXPECT_EQ(HAL_TRIVO_SpiAddDeviceParameterCmds(kRam, 0x078B5000u, &d, &list), HAL_TRIVO_OK);
  ASSERT_EQ(list.count, 4u);
  EXPECT_EQ(list.size_bytes, 64u);
  EXPECT_EQ(el[0].addr_cmd, 0x8B5300u);  // 24-bit address, command 0
  EXPECT_EQ(el[0].value, 1u << 9 | 1u << 8 | 1u << 5);
  EXPECT_EQ(el[0].mask, 0x320u);
  EXPECT_EQ(el[1].value, 1u << 10 | 1u << 8 | 1u << 6 | 1u << 4 | 2u << 2);
  EXPECT_EQ(el[1].mask, 0x7FCu);
  EXPECT_EQ(el[3].value, 0x300u);

  HAL_trivo_SpiTransferParams t{8, 1, 1, 0, 16, 16, HAL_TRIVO_SPI_BIDIRECTIONAL, HAL_TRIVO_DMA_MODE};
  set(TRIVO_CONFIG, 0x3FFFFu);
  HAL_TRIVO_SpiSetTransferParameters(kRam, &t);
  EXPECT_EQ(at(TRIVO_CONFIG), 0x3FF20u | 7u);
  EXPECT_EQ(at(TRIVO_OPERATIONAL_MASK), 0x300u);
  EXPECT_EQ(at(TRIVO_MX_INPUT_COUNT), 0u);  // equal counts in DMA mode
  t.direction = HAL_TRIVO_SPI_INPUT_ONLY;
  t.mode = HAL_TRIVO_BLOCK_MODE;
  t.output_words = 0;
  HAL_TRIVO_SpiSetTransferParameters(kRam, &t);
  EXPECT_EQ(at(TRIVO_CONFIG), 0x3FF20u | 0x40u | 7u);
  EXPECT_EQ(at(TRIVO_MX_INPUT_COUNT), 16u);
  EXPECT_EQ(at(TRIVO_OPERATIONAL_MASK), 0u);
  EXPECT_EQ(HAL_TRIVO_SpiAddTransferParameterCmds(0x078B5000u, &t, &list), HAL_TRIVO_OK);
  EXPECT_EQ(list.count, 8u);
  EXPECT_EQ(el[4].mask, 0xDFu);
  EXPECT_EQ(el[7].value, 16u);
  EXPECT_EQ(HAL_TRIVO_SpiAddTransferParameterCmds(0, nullptr, &list), HAL_TRIVO_ERR_ARG);
  list.count = 0;
  HAL_TRIVO_AddStateCmd(0x078B5000u, HAL_TRIVO_RUN_STATE, &list);
  HAL_TRIVO_AddMiniCoreCmd(0x078B5000u, HAL_TRIVO_MINI_CORE_SPI, &list);
  EXPECT_EQ(el[0].addr_cmd, 0x8B5004u);
  EXPECT_EQ(el[0].mask, 3u);
  EXPECT_EQ(el[1].value, 0x100u);
  EXPECT_EQ(el[1].mask, 0xF00u);
}

}  // namespace
