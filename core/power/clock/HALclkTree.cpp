// The chip's clock tree as data: the domains of the CPU subsystem's block
// and of the clock controller, each with its clocks, the two PLLs, the
// multiplexer maps and the register blocks. HAL_clk_Init installs it.
//
// A clock row: name, branch control, block reset, vote register and mask
// (0: none), its operations (full or read-only), its debug selection.
#include "HALclk.h"

namespace {
// Both names hold addresses of tables defined elsewhere, fixed at link time, so the static rows
// below need no run-time constructor and can be used early in start-up.
constexpr const HAL_clk_ClockControl *kFull = &HAL_clk_GenericClockControl;
// Five rows take this table: the three crypto clocks and the two SPMI clocks. The choice is made
// per clock and does not depend on the control its domain uses.
constexpr const HAL_clk_ClockControl *kReadOnly = &HAL_clk_ReadOnlyClockControl;
}  // namespace

extern "C" {

// Hardware source identifier -> selection, ended by selection -1.
const int32_t HAL_clk_GccMuxMap[] = {1, 0, 2, 1, 20, 2, 6, 3, 20, 4, 20, 5, 19, 6, 22, 7, 0, -1};
// Pairs {source, selection}: APCS PLL 12 maps to selection 5, GPLL0 2 to 1, XO 1 to 0. The end
// mark is the -1 in the selection place of the pair {0, -1}, so entries must be added in whole
// pairs before it. The two maps are not interchangeable: selection 6 is source 20 here but the
// sleep clock, 19, in the clock controller's map.
const int32_t HAL_clk_CpuMuxMap[] = {1, 0, 2, 1, 5, 2, 6, 3, 9, 4, 12, 5, 20, 6, 22, 7, 0, -1};

// Indexed by HAL_CLK_BLOCK_APCS (0) and HAL_CLK_BLOCK_GCC (1), so the order of the rows must
// follow that enum. Register offsets in this file are relative to these bases: the PRNG branch at
// 0x13004 is physical 0x01800000 + 0x13004 = 0x01813004.
const HAL_clk_BlockType HAL_clk_Blocks[HAL_CLK_BLOCK_COUNT] = {
    {"APCS", 0x0B000000u, 0x200000u},
    {"CLK_CTL", 0x01800000u, 0x100000u},
};

// The global PLL (shared, voted in 0x45000) and the CPU subsystem's PLL.
const HAL_clk_SourceDesc HAL_clk_Gpll0Desc = {0x21000, 0x45000, 0x1, 2, HAL_CLK_BLOCK_GCC};
// Vote register and mask are 0 because this PLL has no vote. Its offset counts from the APCS
// block, so the mode register is at 0x0B000000 + 0x8018 = 0x0B008018 and the registers after it
// run up to 0x802C.
const HAL_clk_SourceDesc HAL_clk_ApcsPll0Desc = {0x8018, 0, 0, 2, HAL_CLK_BLOCK_APCS};


// The CPU clock has no branch, reset, vote or operation table, so code that walks the clocks must
// expect a null ops here. It also names no debug multiplexer. Only its domain carries registers.
static HAL_clk_ClockDesc kClocks_cpu_10008[] = {
    {"dunmore_clk_internal", 0x0, 0x0, 0x0, 0x0, nullptr, 0x0, nullptr},
};
// Each array is named after its block and its domain's command register, here 0x200C, and is
// referenced once in the domain tables. The arrays are not const because installing the tree fills
// the last field, the link back to the domain. The debug value 0x1008B splits into multiplexer 1
// and selection 0x8B.
static HAL_clk_ClockDesc kClocks_gcc_0200C[] = {
    {"gcc_blsp1_qup1_i2c_apps_clk", 0x2008, 0x2000, 0x0, 0x0, kFull, 0x1008B, nullptr},
};
// The reset at 0x2000 is the one the QUP1 I2C row names too, so a reset through either clock hits
// both functions. QUP2 to QUP4 share theirs in the same way, at 0x3008, 0x4018 and 0x5018.
static HAL_clk_ClockDesc kClocks_gcc_02024[] = {
    {"gcc_blsp1_qup1_spi_apps_clk", 0x2004, 0x2000, 0x0, 0x0, kFull, 0x1008A, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_03000[] = {
    {"gcc_blsp1_qup2_i2c_apps_clk", 0x3010, 0x3008, 0x0, 0x0, kFull, 0x10090, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_03014[] = {
    {"gcc_blsp1_qup2_spi_apps_clk", 0x300C, 0x3008, 0x0, 0x0, kFull, 0x1008E, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_04000[] = {
    {"gcc_blsp1_qup3_i2c_apps_clk", 0x4020, 0x4018, 0x0, 0x0, kFull, 0x10094, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_04024[] = {
    {"gcc_blsp1_qup3_spi_apps_clk", 0x401C, 0x4018, 0x0, 0x0, kFull, 0x10093, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_05000[] = {
    {"gcc_blsp1_qup4_i2c_apps_clk", 0x5020, 0x5018, 0x0, 0x0, kFull, 0x10099, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_05024[] = {
    {"gcc_blsp1_qup4_spi_apps_clk", 0x501C, 0x5018, 0x0, 0x0, kFull, 0x10098, nullptr},
};
// From QUP5 to QUP18 the rows follow a pattern: the reset register moves by 0x1000 and the debug
// selection by 1 for each QUP. QUP7, for example, is two steps on: 0x60000 + 0x2000 = 0x62000 and
// 0x1A0 + 2 = 0x1A2. For the I2C rows the branch sits at +0x8 and the domain at +0xC.
static HAL_clk_ClockDesc kClocks_gcc_6000C[] = {
    {"gcc_blsp1_qup5_i2c_apps_clk", 0x60008, 0x60000, 0x0, 0x0, kFull, 0x101A0, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_6100C[] = {
    {"gcc_blsp1_qup6_i2c_apps_clk", 0x61008, 0x61000, 0x0, 0x0, kFull, 0x101A1, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_6200C[] = {
    {"gcc_blsp1_qup7_i2c_apps_clk", 0x62008, 0x62000, 0x0, 0x0, kFull, 0x101A2, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_6300C[] = {
    {"gcc_blsp1_qup8_i2c_apps_clk", 0x63008, 0x63000, 0x0, 0x0, kFull, 0x101A3, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_6400C[] = {
    {"gcc_blsp1_qup9_i2c_apps_clk", 0x64008, 0x64000, 0x0, 0x0, kFull, 0x101A4, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_6500C[] = {
    {"gcc_blsp1_qup10_i2c_apps_clk", 0x65008, 0x65000, 0x0, 0x0, kFull, 0x101A5, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_6600C[] = {
    {"gcc_blsp1_qup11_i2c_apps_clk", 0x66008, 0x66000, 0x0, 0x0, kFull, 0x101A6, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_6700C[] = {
    {"gcc_blsp1_qup12_i2c_apps_clk", 0x67008, 0x67000, 0x0, 0x0, kFull, 0x101A7, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_6800C[] = {
    {"gcc_blsp1_qup13_i2c_apps_clk", 0x68008, 0x68000, 0x0, 0x0, kFull, 0x101A8, nullptr},
};
// QUP14 to QUP18 have an SPI row only. The steps of 0x1000 and 1 continue, but the branch is now
// at +0x4 and the domain at +0x24, the same places as in QUP1's SPI row.
static HAL_clk_ClockDesc kClocks_gcc_69024[] = {
    {"gcc_blsp1_qup14_spi_apps_clk", 0x69004, 0x69000, 0x0, 0x0, kFull, 0x101A9, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_6A024[] = {
    {"gcc_blsp1_qup15_spi_apps_clk", 0x6A004, 0x6A000, 0x0, 0x0, kFull, 0x101AA, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_6B024[] = {
    {"gcc_blsp1_qup16_spi_apps_clk", 0x6B004, 0x6B000, 0x0, 0x0, kFull, 0x101AB, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_6C024[] = {
    {"gcc_blsp1_qup17_spi_apps_clk", 0x6C004, 0x6C000, 0x0, 0x0, kFull, 0x101AC, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_6D024[] = {
    {"gcc_blsp1_qup18_spi_apps_clk", 0x6D004, 0x6D000, 0x0, 0x0, kFull, 0x101AD, nullptr},
};
// The UARTs have reset registers of their own, apart from those of the QUPs with nearby addresses:
// 0x2038 here against 0x2000 for QUP1. In all four UART rows the branch is at reset +0x4 and the
// domain at reset +0xC.
static HAL_clk_ClockDesc kClocks_gcc_02044[] = {
    {"gcc_blsp1_uart1_apps_clk", 0x203C, 0x2038, 0x0, 0x0, kFull, 0x1008C, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_03034[] = {
    {"gcc_blsp1_uart2_apps_clk", 0x302C, 0x3028, 0x0, 0x0, kFull, 0x10091, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_04044[] = {
    {"gcc_blsp1_uart3_apps_clk", 0x403C, 0x4038, 0x0, 0x0, kFull, 0x10095, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_05044[] = {
    {"gcc_blsp1_uart4_apps_clk", 0x503C, 0x5038, 0x0, 0x0, kFull, 0x1009A, nullptr},
};
// The vote register 0x45004 is shared by five clocks, each with its own bit: crypto AXI 0x2,
// crypto core 0x4, PRNG 0x100, BLSP sleep 0x200 and BLSP AHB 0x400. A new voted row needs a bit
// not used by another, or two clocks would share one vote. The PLL's vote is in a different
// register, 0x45000.
static HAL_clk_ClockDesc kClocks_gcc_16004[] = {
    {"gcc_crypto_clk", 0x1601C, 0x16000, 0x45004, 0x4, kReadOnly, 0x10138, nullptr},
};
// The reset 0x51000 also serves gcc_ecc_clk, which belongs to domain 0x27000, so resetting this
// clock reaches across domains.
static HAL_clk_ClockDesc kClocks_gcc_51004[] = {
    {"gcc_ecc_core_clk", 0x5100C, 0x51000, 0x0, 0x0, kFull, 0x10051, nullptr},
};
// Clocks are grouped by the domain that feeds them, not by peripheral. The two USB rows therefore
// stand here, while their resets are shared with other domains: 0x41028 with
// gcc_usb_hs_phy_cfg_ahb_clk and 0x41000 with gcc_usb_hs_system_clk.
static HAL_clk_ClockDesc kClocks_gcc_30000[] = {
    {"gcc_blsp1_sleep_clk", 0x1004, 0x1000, 0x45004, 0x200, kFull, 0x10089, nullptr},
    {"gcc_usb2a_phy_sleep_clk", 0x4102C, 0x41028, 0x0, 0x0, kFull, 0x10063, nullptr},
    {"gcc_usb_hs_inactivity_timers_clk", 0x4100C, 0x41000, 0x0, 0x0, kFull, 0x10062, nullptr},
};
// The PDM and PWM rows share reset 0x44000 with gcc_pdm_ahb_clk and gcc_pdm2_clk, four clocks in
// three domains. gcc_xo_div4_clk has no block reset, hence its 0.
static HAL_clk_ClockDesc kClocks_gcc_30018[] = {
    {"gcc_dcc_xo_clk", 0x52008, 0x52000, 0x0, 0x0, kFull, 0x10058, nullptr},
    {"gcc_pdm_xo4_clk", 0x44008, 0x44000, 0x0, 0x0, kFull, 0x100D1, nullptr},
    {"gcc_pwm0_xo512_clk", 0x44018, 0x44000, 0x0, 0x0, kFull, 0x100D3, nullptr},
    {"gcc_xo_div4_clk", 0x30034, 0x0, 0x0, 0x0, kFull, 0x1014A, nullptr},
};
// The general-purpose clocks have no block reset, and their branch register lies just before the
// domain's command register: 0x8000 and 0x8004. The next two repeat this at 0x9000 and 0xA000.
static HAL_clk_ClockDesc kClocks_gcc_08004[] = {
    {"gcc_gp1_clk", 0x8000, 0x0, 0x0, 0x0, kFull, 0x10010, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_09004[] = {
    {"gcc_gp2_clk", 0x9000, 0x0, 0x0, 0x0, kFull, 0x10011, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_0A004[] = {
    {"gcc_gp3_clk", 0xA000, 0x0, 0x0, 0x0, kFull, 0x10012, nullptr},
};
// The largest group, seven clocks on one domain, so a change of this domain's rate would reach all
// of them. The three crypto clocks share reset 0x16000, but only the AXI and core clocks have a
// vote bit; the AHB clock has none.
static HAL_clk_ClockDesc kClocks_gcc_27000[] = {
    {"gcc_blsp1_ahb_clk", 0x1008, 0x1000, 0x45004, 0x400, kFull, 0x10088, nullptr},
    {"gcc_crypto_ahb_clk", 0x16024, 0x16000, 0x0, 0x0, kReadOnly, 0x1013A, nullptr},
    {"gcc_crypto_axi_clk", 0x16020, 0x16000, 0x45004, 0x2, kReadOnly, 0x10139, nullptr},
    {"gcc_dcc_clk", 0x52004, 0x52000, 0x0, 0x0, kFull, 0x10059, nullptr},
    {"gcc_ecc_clk", 0x51010, 0x51000, 0x0, 0x0, kFull, 0x10050, nullptr},
    {"gcc_pdm_ahb_clk", 0x44004, 0x44000, 0x0, 0x0, kFull, 0x100D0, nullptr},
    {"gcc_usb_hs_phy_cfg_ahb_clk", 0x41030, 0x41028, 0x0, 0x0, kFull, 0x10064, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_44010[] = {
    {"gcc_pdm2_clk", 0x4400C, 0x44000, 0x0, 0x0, kFull, 0x100D2, nullptr},
};
// Full clock operations under a fixed domain: the branch can be switched although its domain uses
// the fixed control.
static HAL_clk_ClockDesc kClocks_gcc_13020[] = {
    {"gcc_prng_ahb_clk", 0x13004, 0x13000, 0x45004, 0x100, kFull, 0x100D8, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_2E024[] = {
    {"gcc_spmi_ahb_clk", 0x2E03C, 0x2E000, 0x0, 0x0, kReadOnly, 0x1012A, nullptr},
};
static HAL_clk_ClockDesc kClocks_gcc_2E004[] = {
    {"gcc_spmi_ser_clk", 0x2E01C, 0x2E000, 0x0, 0x0, kReadOnly, 0x10128, nullptr},
};
// gcc_pcnoc_usb_clk has its registers at 0x27034 and 0x27018, near domain 0x27000, yet it belongs
// to this one. Go by the feeding domain, not by the address, when placing a row: the two clocks
// here change rate together.
static HAL_clk_ClockDesc kClocks_gcc_41010[] = {
    {"gcc_pcnoc_usb_clk", 0x27034, 0x27018, 0x0, 0x0, kFull, 0x1000F, nullptr},
    {"gcc_usb_hs_system_clk", 0x41004, 0x41000, 0x0, 0x0, kFull, 0x10060, nullptr},
};

// Not const, because installing the tree writes the next link, null until then. The block index
// makes 0x10008 an offset from the APCS base, physical 0x0B010008.
HAL_clk_ClockDomainDesc HAL_clk_CpuDomains[] = {
    {0x10008, kClocks_cpu_10008, 1, &HAL_clk_CpuDomainControl, HAL_CLK_BLOCK_APCS, nullptr},
};
// Counted here because the header declares the array without a size, so sizeof cannot be applied
// to it in other files.
const uint32_t HAL_clk_CpuDomainCount = sizeof HAL_clk_CpuDomains / sizeof HAL_clk_CpuDomains[0];

// The third field must equal the number of rows in the named array: 3, 4, 7 and 2 for domains
// 0x30000, 0x30018, 0x27000 and 0x41010, and 1 for the others. Nothing checks it at build time;
// too small a number hides clocks and too large a one reads past the array. When adding a clock,
// raise the count here as well.
HAL_clk_ClockDomainDesc HAL_clk_GccDomains[] = {
    {0x0200C, kClocks_gcc_0200C, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x02024, kClocks_gcc_02024, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x03000, kClocks_gcc_03000, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x03014, kClocks_gcc_03014, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x04000, kClocks_gcc_04000, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x04024, kClocks_gcc_04024, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x05000, kClocks_gcc_05000, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x05024, kClocks_gcc_05024, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x6000C, kClocks_gcc_6000C, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x6100C, kClocks_gcc_6100C, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x6200C, kClocks_gcc_6200C, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x6300C, kClocks_gcc_6300C, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x6400C, kClocks_gcc_6400C, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x6500C, kClocks_gcc_6500C, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x6600C, kClocks_gcc_6600C, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x6700C, kClocks_gcc_6700C, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x6800C, kClocks_gcc_6800C, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x69024, kClocks_gcc_69024, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x6A024, kClocks_gcc_6A024, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x6B024, kClocks_gcc_6B024, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x6C024, kClocks_gcc_6C024, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x6D024, kClocks_gcc_6D024, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x02044, kClocks_gcc_02044, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x03034, kClocks_gcc_03034, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x04044, kClocks_gcc_04044, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x05044, kClocks_gcc_05044, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x16004, kClocks_gcc_16004, 1, &HAL_clk_FixedDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x51004, kClocks_gcc_51004, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x30000, kClocks_gcc_30000, 3, &HAL_clk_FixedDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x30018, kClocks_gcc_30018, 4, &HAL_clk_FixedDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x08004, kClocks_gcc_08004, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x09004, kClocks_gcc_09004, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x0A004, kClocks_gcc_0A004, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x27000, kClocks_gcc_27000, 7, &HAL_clk_FixedDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x44010, kClocks_gcc_44010, 1, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x13020, kClocks_gcc_13020, 1, &HAL_clk_FixedDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x2E024, kClocks_gcc_2E024, 1, &HAL_clk_FixedDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x2E004, kClocks_gcc_2E004, 1, &HAL_clk_FixedDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
    {0x41010, kClocks_gcc_41010, 2, &HAL_clk_SwitchableDomainControl, HAL_CLK_BLOCK_GCC, nullptr},
};
// Follows the table by itself, 39 domains at present holding 51 clocks. Unlike the clock counts
// inside the rows, it needs no edit when a domain is added.
const uint32_t HAL_clk_GccDomainCount = sizeof HAL_clk_GccDomains / sizeof HAL_clk_GccDomains[0];

}  // extern "C"
