// The I2C platform layer: per bus, the configuration properties of its
// device id, its application and bus interface clocks (switched with the
// power state) and the address of its core inside the peripheral region.
//
// Decisions: the buses run in polling mode here (an interrupt-mode bus is
// configured but driven by polling as well); DMA is refused at
// initialisation, so every sequence runs through the FIFO or in blocks.
#ifndef I2C_PLAT_H
#define I2C_PLAT_H

#include <cstdint>

#include "DDIClock.h"

namespace i2c {

inline constexpr uint32_t I2CPLAT_ERR_NO_PROPS = 0xE0000001u;
inline constexpr uint32_t I2CPLAT_ERR_NO_PROP = 0xE0000002u;
inline constexpr uint32_t I2CPLAT_ERR_CLOCK_ATTACH = 0xE0000004u;
inline constexpr uint32_t I2CPLAT_ERR_MAP_ATTACH = 0xE0000006u;
inline constexpr uint32_t I2CPLAT_ERR_APP_CLK_ID = 0xE0000008u;
inline constexpr uint32_t I2CPLAT_ERR_BUS_CLK_ID = 0xE0000009u;
inline constexpr uint32_t I2CPLAT_ERR_POWER_STATE = 0xE000000Du;
inline constexpr uint32_t I2CPLAT_ERR_APP_CLK_ON = 0xE000000Fu;
inline constexpr uint32_t I2CPLAT_ERR_APP_CLK_OFF = 0xE0000010u;
inline constexpr uint32_t I2CPLAT_ERR_BUS_CLK_ON = 0xE0000011u;
inline constexpr uint32_t I2CPLAT_ERR_BUS_CLK_OFF = 0xE0000012u;
inline constexpr uint32_t I2CPLAT_ERR_MAP = 0xE0000013u;
inline constexpr uint32_t I2CPLAT_ERR_APP_CLK_FREQ = 0xE000002Au;

struct PlatConfig {
  bool interrupt_mode = false;
  uint32_t disable_pm = 0;
  const char *app_clk_name = nullptr;
  uint32_t app_clk_khz = 0;
  const char *bus_clk_name = nullptr;
  const char *periph_name = nullptr;
  uint32_t block_offset = 0;
  bool dma = false;
  uint32_t dma_threshold = 0;
};

struct PlatRecord {
  uint32_t device_id = 0;
  PlatConfig cfg;
  ClockIdType app_clk = 0, bus_clk = 0;
  uint32_t core_base = 0;
  uint32_t power_state = 0;
};

uint32_t I2CPLAT_InitTarget(uint32_t device_id, PlatRecord &p);
// 0 and 1 switch the clocks off, 2 on.
uint32_t I2CPLAT_SetPowerState(PlatRecord &p, uint32_t state);

}  // namespace i2c

#endif
