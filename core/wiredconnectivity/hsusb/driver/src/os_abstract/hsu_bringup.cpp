// The controller and PHY bring-up. All waits are busy waits on the 19.2 MHz
// counter: the sequence runs before the stack's threads exist.
//
// Order on silicon: the clocks are pulsed on and left off, the controller
// block reset is pulsed and released before the PHY reset is pulsed, and
// only then do the clocks come back and the PHY registers get written, so
// both resets act on an unclocked block.
#include "hsu_bringup.h"

#include "hsusb_shared.h"
#include "hw/hw.h"
#include "timetick.h"

namespace {

constexpr uint32_t kCore = 0;
// Clock controller block resets (bit 0 asserts).
constexpr uint32_t kUsbBlockReset = 0x01841000u, kUsbPhyReset = 0x0184103Cu;
// Controller registers.
constexpr uint32_t kGctl = 0x01A0C110u, kGusb2PhyCfg = 0x01A0C200u, kGusb3PipeCtl = 0x01A0C2C0u,
                   kDctl = 0x01A0C704u;
constexpr uint32_t kDctlCoreSoftReset = 1u << 30, kGctlCoreSoftReset = 1u << 11;
// Wrapper registers.
constexpr uint32_t kWrapPwrEvtStatus = 0x01AF8858u, kWrapPwrEvtMask = 0x01AF885Cu;
// Emulation PHY registers.
constexpr uint32_t kEmuPhyCtl = 0x01A0CD04u, kEmuPhyA = 0x01A0CD20u, kEmuPhyB = 0x01A0CD3Cu,
                   kEmuPhyUtmiKhz = 0x01A0CD10u, kEmuPhyGo = 0x01A0CD14u;
constexpr uint32_t kUtmiMinKhz = 60000, kUtmiMaxKhz = 61000, kEmuAttempts = 5;
constexpr uint32_t kResetPulseUs = 100, kEmuPulseUs = 1000;
constexpr uint32_t kSoftResetPolls = 1000;  // one per ms: a controller that never clears it gives up after 1 s

hsu_bringup_clock_ops_t g_clock{};

template <typename Fn, typename... Args>
void clock_step(Fn fn, Args... args) {
  if (fn) fn(args...);
}

void set(uint32_t pa, uint32_t bits) { hw_write32(pa, hw_read32(pa) | bits); }
void clear(uint32_t pa, uint32_t bits) { hw_write32(pa, hw_read32(pa) & ~bits); }

void pulse(uint32_t reset, uint32_t us) {
  set(reset, 1);
  busywait_us(us);
  clear(reset, 1);
}

void emulation_reset(uint8_t kind) {
  if (kind == HSU_PLATFORM_EMU) {
    pulse(kUsbPhyReset, kEmuPulseUs);
    busywait_us(kEmuPulseUs);
  }
  if (kind == HSU_PLATFORM_EMU_PHY) {
    hsu_conf_sel_usb_rumi_bu_init();
    return;
  }
  set(kGctl, kGctlCoreSoftReset);
  clear(kGusb2PhyCfg, 1u << 14 | 1u << 16 | 1u << 25);
  set(kGusb2PhyCfg, 1u << 31);
  busywait_us(kResetPulseUs);
  clear(kGusb2PhyCfg, 1u << 14 | 1u << 16 | 1u << 25 | 1u << 31);
  busywait_us(kResetPulseUs);
  clear(kGusb3PipeCtl, 1u << 18 | 1u << 22);
  clear(kGctl, kGctlCoreSoftReset);
  busywait_us(kResetPulseUs);
}

}  // namespace

extern "C" {

uint32_t hsu_conf_sel_usb_rumi_bu_init(void) {
  static constexpr struct {
    uint32_t reg, value;
  } kWrites[] = {
      {kEmuPhyCtl, 0xFFF0}, {kEmuPhyCtl, 0xFFF3}, {kEmuPhyCtl, 0xFFF0}, {kEmuPhyA, 0x100000}, {kEmuPhyA, 0},
      {kEmuPhyA, 0x1A0},    {kEmuPhyB, 0x100000}, {kEmuPhyB, 0},        {kEmuPhyB, 4},        {kEmuPhyCtl, 0},
      {kEmuPhyGo, 9},
  };
  for (uint32_t attempt = 1; attempt <= kEmuAttempts; attempt++) {
    for (const auto &w : kWrites) {
      hw_write32(w.reg, w.value);
      busywait_us(kResetPulseUs);
    }
    const uint32_t khz = hw_read32(kEmuPhyUtmiKhz);
    hsu_ulog_2(HSU_LOG_SNPS, "%s, utmi_clk_at_pad_khz, %u", __func__, khz);
    if (khz >= kUtmiMinKhz && khz < kUtmiMaxKhz) return attempt;
  }
  hsu_ulog_2(HSU_LOG_ERR, "%s, rumi_phy_init_failed_after_attempt, %u", __func__, kEmuAttempts);
  return 0;
}

void hsu_bringup_set_clock_ops(const hsu_bringup_clock_ops_t *ops) { g_clock = ops ? *ops : hsu_bringup_clock_ops_t{}; }

void hsu_init_snps_usb(uint8_t kind) {
  hsu_ulog_1(HSU_LOG_SNPS, "%s, entry", __func__);
  hsu_ulog_1(HSU_LOG_BUS, "%s, entry", __func__);
  if (kind == HSU_PLATFORM_EMU_PHY || kind == HSU_PLATFORM_EMU) {
    hw_write32(kGctl, (hw_read32(kGctl) & ~(3u << 12)) | 2u << 12);
    set(kDctl, kDctlCoreSoftReset);
    for (uint32_t i = 0; i < kSoftResetPolls && (hw_read32(kDctl) & kDctlCoreSoftReset); i++) busywait_us(1000);
    return;
  }
  clock_step(g_clock.clocks_on, kCore);
  busywait_us(kResetPulseUs);
  clock_step(g_clock.clocks_off, kCore);
  pulse(kUsbBlockReset, kResetPulseUs);
  pulse(kUsbPhyReset, kResetPulseUs);
  busywait_us(kResetPulseUs);
  clock_step(g_clock.clocks_second_on, kCore);
  clock_step(g_clock.clocks_on, kCore);
  clock_step(g_clock.select_utmi_clk);
  clock_step(g_clock.phy_init);  // the table, then its 20 us
  // SuperSpeed is disabled on this system: GUSB3PIPECTL stays as it is.
  busywait_us(kResetPulseUs);
  clock_step(g_clock.set_hs_phy_suspend_l2, 0);
  hw_write32(kWrapPwrEvtStatus, hw_read32(kWrapPwrEvtStatus));
  hw_write32(kWrapPwrEvtMask, 0);
  set(kWrapPwrEvtMask, 1u << 4);
  set(kWrapPwrEvtMask, 1u << 5);
}

void hsu_usb_bringup_start(uint8_t kind, void (*controller_init_hook)(void)) {
  if (controller_init_hook) controller_init_hook();
  if (kind == HSU_PLATFORM_EMU_PHY || kind == HSU_PLATFORM_EMU) emulation_reset(kind);
  hsu_init_snps_usb(kind);
}

}  // extern "C"
