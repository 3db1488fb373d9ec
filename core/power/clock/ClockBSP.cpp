// The board's clock tables: the properties of the clock device (sources,
// one frequency plan per switchable domain named after its first clock,
// init flags, log defaults, the apps image record). Data only.
//
// Every plan entry is a rate the frequency counter can confirm within the
// self-test's tolerance (it counts in 4 kHz steps).
#include <cstring>

#include "DDIClock.h"

namespace {

constexpr ClockHWVersionRange kAny{};

// ---- sources -----------------------------------------------------------------

const ClockSourceFreqConfig kXoConfigs[] = {
    {19200000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, kAny},
    {0, {}, 0, kAny},
};
const ClockSourceFreqConfig kSleepConfigs[] = {
    {32768, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, kAny},
    {0, {}, 0, kAny},
};
// 19.2 MHz x (41 + 2/3) = 800 MHz.
const ClockSourceFreqConfig kGpll0Configs[] = {
    {800000000, {HAL_CLK_SOURCE_XO, 0, 1, 1, 41, 0, 0, 0, 0xAAAAAAAAu, 0xAA}, 3, kAny},
    {0, {}, 0, kAny},
};
// The CPU subsystem's PLL: 42 x 19.2 and 26 x 19.2 MHz; it calibrates at
// its first rate. It feeds the CPU alone, and the CPU's voltage goes
// through its own rail client at the level of the plan entry in use, so
// the PLL adds no level of its own to the driver's vote tables: at
// 403.2 MHz (806.4 MHz halved) the rail falls with the CPU's vote.
const ClockSourceFreqConfig kApcsConfigs[] = {
    {806400000, {HAL_CLK_SOURCE_XO, 0, 1, 1, 42, 0, 0, 0, 0, 0}, 0, kAny},
    {499200000, {HAL_CLK_SOURCE_XO, 0, 1, 1, 26, 0, 0, 0, 0, 0}, 0, kAny},
    {0, {}, 0, kAny},
};

const ClockSourceBSP kSources[] = {
    {HAL_CLK_SOURCE_XO, "XO", 0, kXoConfigs, nullptr, 0},
    {HAL_CLK_SOURCE_GPLL0, "GPLL0", CLOCK_BSP_SOURCE_VOTED, kGpll0Configs, nullptr, 0},
    {HAL_CLK_SOURCE_APCSPLL0, "APCSPLL0", 0, kApcsConfigs, kApcsConfigs, 0},
    {HAL_CLK_SOURCE_SLEEPCLK, "SLEEPCLK", 0, kSleepConfigs, nullptr, 0},
    {0, nullptr, 0, nullptr, nullptr, 0},
};

// ---- frequency plans ------------------------------------------------------------
// {Hz, {source, divider x 2, M, N, 2D}, voltage level}

constexpr uint32_t kXo = HAL_CLK_SOURCE_XO, kPll = HAL_CLK_SOURCE_GPLL0;

const ClockFreqPlanEntry kUartPlan[] = {
    {1843200, {kXo, 2, 12, 125, 125}, 3, kAny, nullptr},
    {7372800, {kXo, 2, 48, 125, 125}, 3, kAny, nullptr},
    {16000000, {kPll, 2, 1, 50, 50}, 5, kAny, nullptr},
    {19200000, {kXo, 2, 0, 0, 0}, 3, kAny, nullptr},
    {24000000, {kPll, 2, 3, 100, 100}, 5, kAny, nullptr},
    {32000000, {kPll, 2, 1, 25, 25}, 5, kAny, nullptr},
    {40000000, {kPll, 2, 1, 20, 20}, 5, kAny, nullptr},
    {48000000, {kPll, 2, 3, 50, 50}, 5, kAny, nullptr},
    {51200000, {kPll, 2, 8, 125, 125}, 5, kAny, nullptr},
    {56000000, {kPll, 2, 7, 100, 100}, 5, kAny, nullptr},
    {64000000, {kPll, 2, 2, 25, 25}, 5, kAny, nullptr},
    {0, {}, 0, kAny, nullptr},
};

const ClockFreqPlanEntry kI2cPlan[] = {
    {19200000, {kXo, 2, 0, 0, 0}, 3, kAny, nullptr},
    {50000000, {kPll, 32, 0, 0, 0}, 5, kAny, nullptr},
    {0, {}, 0, kAny, nullptr},
};

const ClockFreqPlanEntry kSpiPlan[] = {
    {960000, {kXo, 20, 1, 2, 2}, 3, kAny, nullptr},
    {4800000, {kXo, 8, 0, 0, 0}, 3, kAny, nullptr},
    {9600000, {kXo, 4, 0, 0, 0}, 3, kAny, nullptr},
    {16000000, {kPll, 2, 1, 50, 50}, 5, kAny, nullptr},
    {19200000, {kXo, 2, 0, 0, 0}, 3, kAny, nullptr},
    {25000000, {kPll, 32, 1, 2, 2}, 5, kAny, nullptr},
    {50000000, {kPll, 32, 0, 0, 0}, 5, kAny, nullptr},
    {0, {}, 0, kAny, nullptr},
};

const ClockFreqPlanEntry kEccPlan[] = {
    {100000000, {kPll, 16, 0, 0, 0}, 5, kAny, nullptr},
    {200000000, {kPll, 8, 0, 0, 0}, 7, kAny, nullptr},
    {0, {}, 0, kAny, nullptr},
};

const ClockFreqPlanEntry kGpPlan[] = {
    {19200000, {kXo, 2, 0, 0, 0}, 3, kAny, nullptr},
    {100000000, {kPll, 16, 0, 0, 0}, 5, kAny, nullptr},
    {200000000, {kPll, 8, 0, 0, 0}, 7, kAny, nullptr},
    {0, {}, 0, kAny, nullptr},
};

const ClockFreqPlanEntry kPdm2Plan[] = {
    {19200000, {kXo, 2, 0, 0, 0}, 3, kAny, nullptr},
    {64000000, {kPll, 25, 0, 0, 0}, 5, kAny, nullptr},
    {0, {}, 0, kAny, nullptr},
};

const ClockFreqPlanEntry kUsbPlan[] = {
    {19200000, {kXo, 2, 0, 0, 0}, 3, kAny, nullptr},
    {80000000, {kPll, 20, 0, 0, 0}, 5, kAny, nullptr},
    {100000000, {kPll, 16, 0, 0, 0}, 5, kAny, nullptr},
    {0, {}, 0, kAny, nullptr},
};

// The CPU: 400 MHz from the global PLL (the boot level), then the CPU PLL at
// 806.4 MHz halved, at 499.2 MHz and at 806.4 MHz.
const ClockFreqPlanEntry kCpuPlan[] = {
    {400000000, {kPll, 4, 0, 0, 0}, 5, kAny, nullptr},
    {403200000, {HAL_CLK_SOURCE_APCSPLL0, 4, 0, 0, 0}, 5, kAny, &kApcsConfigs[0]},
    {499200000, {HAL_CLK_SOURCE_APCSPLL0, 2, 0, 0, 0}, 7, kAny, &kApcsConfigs[1]},
    {806400000, {HAL_CLK_SOURCE_APCSPLL0, 2, 0, 0, 0}, 9, kAny, &kApcsConfigs[0]},
    {0, {}, 0, kAny, nullptr},
};
const uint32_t kCpuLevels[] = {0, 1, 2, 3};
const ClockCPUPerfConfig kCpuPerf[] = {{kAny, 1, 3, kCpuLevels, 0}};
// The CPU follows its requests (first byte 1): CPU scaling's "/core/cpu"
// moves it between the performance levels.
const ClockImageBSP kImage = {1, kCpuPlan, kCpuPerf, 1, 0x0100, "/vdd/cx", 1, 0, 3};

// ---- flags and log ----------------------------------------------------------------

// The CPU PLL calibrates on its first switch-on (so it may be reprogrammed
// while it runs); the sleep clock is not this processor's to switch; the
// CPU's domain votes its voltage through its own rail client. The UARTs'
// core clocks, and the serial block's bus-interface clock the UARTs manage,
// vote their sources as suppressible: an open port keeps the crystal and
// the bus running while this processor runs, not through its deep sleep
// (a byte on the line wakes the core through the port's interrupt).
const ClockInitFlag kInitFlags[] = {
    {CLOCK_FLAG_NODE_SOURCE, "APCSPLL0", 1u << 15},
    {CLOCK_FLAG_NODE_SOURCE, "SLEEPCLK", 1u << 18},
    {CLOCK_FLAG_NODE_DOMAIN, "dunmore_clk_internal", 1u << 10},
    {CLOCK_FLAG_NODE_CLOCK, "gcc_blsp1_uart1_apps_clk", 1u << 9},
    {CLOCK_FLAG_NODE_CLOCK, "gcc_blsp1_uart2_apps_clk", 1u << 9},
    {CLOCK_FLAG_NODE_CLOCK, "gcc_blsp1_uart3_apps_clk", 1u << 9},
    {CLOCK_FLAG_NODE_CLOCK, "gcc_blsp1_uart4_apps_clk", 1u << 9},
    {CLOCK_FLAG_NODE_CLOCK, "gcc_blsp1_ahb_clk", 1u << 9},
    {0, nullptr, 0},
};
const ClockLogDefaults kLogDefaults = {0x2000, 0};
const uint32_t kBistEnable = 0;  // the self-test at start-up (off)

struct Property {
  const char *name;
  const void *value;
};
const Property kProperties[] = {
    {"ClockSources", kSources},
    {"ClockInitFlags", kInitFlags},
    {"ClockLogDefaults", &kLogDefaults},
    {"ClockBISTEnable", &kBistEnable},
    {"ClockNPABISTEnable", &kBistEnable},
    {"ClockImageBSP", &kImage},
    {"UARTClockConfig", kUartPlan},
    {"gcc_blsp1_uart1_apps_clk", kUartPlan},
    {"gcc_blsp1_uart2_apps_clk", kUartPlan},
    {"gcc_blsp1_uart3_apps_clk", kUartPlan},
    {"gcc_blsp1_uart4_apps_clk", kUartPlan},
    {"gcc_blsp1_qup1_i2c_apps_clk", kI2cPlan},
    {"gcc_blsp1_qup2_i2c_apps_clk", kI2cPlan},
    {"gcc_blsp1_qup3_i2c_apps_clk", kI2cPlan},
    {"gcc_blsp1_qup4_i2c_apps_clk", kI2cPlan},
    {"gcc_blsp1_qup1_spi_apps_clk", kSpiPlan},
    {"gcc_blsp1_qup2_spi_apps_clk", kSpiPlan},
    {"gcc_blsp1_qup3_spi_apps_clk", kSpiPlan},
    {"gcc_blsp1_qup4_spi_apps_clk", kSpiPlan},
    {"gcc_blsp1_qup5_i2c_apps_clk", kI2cPlan},
    {"gcc_blsp1_qup6_i2c_apps_clk", kI2cPlan},
    {"gcc_blsp1_qup7_i2c_apps_clk", kI2cPlan},
    {"gcc_blsp1_qup8_i2c_apps_clk", kI2cPlan},
    {"gcc_blsp1_qup9_i2c_apps_clk", kI2cPlan},
    {"gcc_blsp1_qup10_i2c_apps_clk", kI2cPlan},
    {"gcc_blsp1_qup11_i2c_apps_clk", kI2cPlan},
    {"gcc_blsp1_qup12_i2c_apps_clk", kI2cPlan},
    {"gcc_blsp1_qup13_i2c_apps_clk", kI2cPlan},
    {"gcc_blsp1_qup14_spi_apps_clk", kSpiPlan},
    {"gcc_blsp1_qup15_spi_apps_clk", kSpiPlan},
    {"gcc_blsp1_qup16_spi_apps_clk", kSpiPlan},
    {"gcc_blsp1_qup17_spi_apps_clk", kSpiPlan},
    {"gcc_blsp1_qup18_spi_apps_clk", kSpiPlan},
    {"gcc_ecc_core_clk", kEccPlan},
    {"gcc_gp1_clk", kGpPlan},
    {"gcc_gp2_clk", kGpPlan},
    {"gcc_gp3_clk", kGpPlan},
    {"gcc_pdm2_clk", kPdm2Plan},
    {"gcc_usb_hs_system_clk", kUsbPlan},
};

}  // namespace

const void *ClockBSP_GetProperty(const char *name) {
  if (!name) return nullptr;
  for (const Property &p : kProperties)
    if (std::strcmp(p.name, name) == 0) return p.value;
  return nullptr;
}
