// The I2C platform layer (i2c_plat.h): the bus's configuration properties,
// its clocks and its register block.
#include "i2c_plat.h"

#include "DALProp.h"
#include "DDIClock.h"
#include "DalHWIO.h"

namespace i2c {
namespace {

// The peripheral region is mapped once, for the first bus initialised;
// the clock and mapping handles are shared by all buses. Both are set up
// under the framework's mutex (attach runs the driver's init there).
DalDeviceHandle *g_clock = nullptr;
DalDeviceHandle *g_hwio = nullptr;
uintptr_t g_periph_base = 0;

bool prop_u32(const DALSYSPropertyHandle &h, const char *name, uint32_t &out) {
  DALSYSPropertyVar v{};
  if (DALSYS_GetPropertyValue(&h, name, 0, &v) != 0 || v.type != DALPROP_ATTR_TYPE_UINT32) return false;
  out = (uint32_t)v.value;
  return true;
}

bool prop_str(const DALSYSPropertyHandle &h, const char *name, const char *&out) {
  DALSYSPropertyVar v{};
  if (DALSYS_GetPropertyValue(&h, name, 0, &v) != 0 || v.type != DALPROP_ATTR_TYPE_STRING_PTR) return false;
  out = reinterpret_cast<const char *>(v.value);
  return true;
}

uint32_t read_config(uint32_t device_id, PlatConfig &c) {
  DALSYSPropertyHandle h{};
  if (DALSYS_GetDALPropertyHandle(device_id, &h) != 0) return I2CPLAT_ERR_NO_PROPS;
  uint32_t polling = 1;
  if (!prop_u32(h, "SW_USE_POLLING_MODE", polling) || !prop_str(h, "CHIP_APP_CLK_NAME", c.app_clk_name) ||
      !prop_u32(h, "CHIP_APP_CLK_FREQ_KHZ", c.app_clk_khz) || !prop_u32(h, "CHIP_BLOCK_OFFSET", c.block_offset))
    return I2CPLAT_ERR_NO_PROP;
  c.interrupt_mode = polling != 1;
  prop_u32(h, "SW_DISABLE_PM", c.disable_pm);
  // The bus interface clock is optional: this board feeds the cores' bus
  // interface from an always-on clock with no switch of its own.
  if (!prop_str(h, "CHIP_HCLK_NAME", c.bus_clk_name)) c.bus_clk_name = nullptr;
  uint32_t bam = 0;
  prop_u32(h, "SW_USE_BAM", bam);
  c.dma = bam == 1;
  if (c.dma && !prop_u32(h, "SW_BAM_THRESHOLD", c.dma_threshold)) return I2CPLAT_ERR_NO_PROP;
  if (!g_periph_base && !prop_str(h, "CHIP_PERIPH_SS_BASE_NAME", c.periph_name)) return I2CPLAT_ERR_NO_PROP;
  return 0;
}

}  // namespace

uint32_t I2CPLAT_InitTarget(uint32_t device_id, PlatRecord &p) {
  p = PlatRecord{};
  p.device_id = device_id;
  uint32_t r = read_config(device_id, p.cfg);
  if (!r && !g_clock && DAL_DeviceAttach(nullptr, DALDEVICEID_CLOCK, &g_clock) != 0) {
    g_clock = nullptr;
    r = I2CPLAT_ERR_CLOCK_ATTACH;
  }
  if (!r && DalClock_GetClockId(g_clock, p.cfg.app_clk_name, &p.app_clk) != 0) r = I2CPLAT_ERR_APP_CLK_ID;
  uint32_t hz = 0;
  if (!r && DalClock_SetClockFrequency(g_clock, p.app_clk, p.cfg.app_clk_khz * 1000u, CLOCK_FREQUENCY_HZ_EXACT,
                                       &hz) != 0)
    r = I2CPLAT_ERR_APP_CLK_FREQ;
  if (!r && p.cfg.bus_clk_name && DalClock_GetClockId(g_clock, p.cfg.bus_clk_name, &p.bus_clk) != 0)
    r = I2CPLAT_ERR_BUS_CLK_ID;
  if (!r && !g_periph_base) {
    if (!g_hwio && DAL_DeviceAttach(nullptr, DALDEVICEID_HWIO, &g_hwio) != 0) {
      g_hwio = nullptr;
      r = I2CPLAT_ERR_MAP_ATTACH;
    } else if (DalHWIO_MapRegion(g_hwio, p.cfg.periph_name, &g_periph_base) != 0) {
      g_periph_base = 0;
      r = I2CPLAT_ERR_MAP;
    }
  }
  if (r) return r;
  p.core_base = (uint32_t)g_periph_base + p.cfg.block_offset;
  return 0;
}

uint32_t I2CPLAT_SetPowerState(PlatRecord &p, uint32_t state) {
  uint32_t r = 0;
  if (state == 0 || state == 1) {
    if (DalClock_DisableClock(g_clock, p.app_clk) != 0) r = I2CPLAT_ERR_APP_CLK_OFF;
    if (!r && p.cfg.bus_clk_name && DalClock_DisableClock(g_clock, p.bus_clk) != 0) r = I2CPLAT_ERR_BUS_CLK_OFF;
  } else if (state == 2) {
    if (DalClock_EnableClock(g_clock, p.app_clk) != 0) r = I2CPLAT_ERR_APP_CLK_ON;
    if (!r && p.cfg.bus_clk_name && DalClock_EnableClock(g_clock, p.bus_clk) != 0) r = I2CPLAT_ERR_BUS_CLK_ON;
  } else {
    r = I2CPLAT_ERR_POWER_STATE;
  }
  if (!r) p.power_state = state;
  return r;
}

}  // namespace i2c
