// Low-power entry and exit of the USB core: on a suspend the PHY goes into
// L2 and the clocks, bus votes and oscillator vote are released; on a
// disconnect the regulator goes off too and the controller's interrupts are
// unregistered. Exit undoes it in the opposite order.
//
// State: one record for core 0 under its own core mutex (taken by enter
// and exit, which run on the stack thread and the adaptation-layer task);
// the bus layer's pieces (interrupt registration, the cable, the bus mode)
// come through hsu_lpm_ops_t.
#include "DALSys.h"
#include "err.h"
#include "hsu_conf_sel.h"
#include "hsu_lpm.h"
#include "hsu_power.h"
#include "hsu_vbus.h"
#include "hw/hw.h"
#include "intc_dal.h"
#include "timetick.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kIrqPowerEvent = 0xA8, kIrqController = 0x4A;
constexpr uint32_t kSlotEnable = 12, kSlotDisable = 13;
constexpr uint32_t kDsts = 0x01A0C70Cu;
constexpr uint32_t kLinkDebug = 0x01A0C164u;
constexpr uint32_t kPwrEvent = 0x01AF8858u, kPwrEventStatus = 0x01AF88F8u;
constexpr uint32_t kPhyWake0 = 0x0006C0D0u, kPhyWake1 = 0x0006C0D4u, kPhyWake3 = 0x0006C0DCu;
constexpr uint32_t kPhyStatus = 0x0006C03Cu, kPhyPowerDown = 0x0006C0ECu;
constexpr uint32_t kLinkU3 = 3;

struct Core {
  bool inited = false;
  zelt_mutex_t mutex{};
  hsu_lpm_status_t status{};
  uint8_t feature_active = 1;
  uint8_t l2 = 0, p3 = 0, sw_vote = 0;
  bool phy_words_written = false;
  hsu_lpm_ops_t ops{};
  DalDeviceHandle *intc = nullptr;
};
Core g;
// The low-power state and the interrupt handle belong to one boot (the
// operations installed before a boot stay).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  const hsu_lpm_ops_t ops = g.ops;
  g = Core{};
  g.ops = ops;
});

void intc_op(uint32_t slot, uint32_t irq) {
  if (g.ops.mask != nullptr) {
    g.ops.mask(irq, slot == kSlotDisable);
  } else if (g.intc != nullptr && g.intc->table != nullptr) {
    g.intc->table[slot](reinterpret_cast<uintptr_t>(g.intc), irq, 0, 0);
  }
}

void attach_intc() {
  if (g.ops.mask != nullptr) return;
  if (g.intc == nullptr && (DAL_DeviceAttach(nullptr, DALDEVICEID_INTC, &g.intc) != 0 ||
                            g.intc == nullptr)) {
    ERR_FATAL_AT("hsu_lpm", __LINE__, 0, 0, 0);
  }
}

bool connected() { return g.ops.vbus_high != nullptr && g.ops.vbus_high() != 0; }
uint8_t bus_mode() { return hsu_bus_mode_get(0); }
uint32_t link_state() { return (hw_read32(kDsts) >> 18) & 0xFu; }

void summary(const char *fmt, uint32_t event) {
  hsu_ulog_enum(HSU_LOG_SNPS, fmt, event, HSU_NAME_PWR_EVT, 3, g.sw_vote, g.l2, g.p3);
}

void bus_irqs(bool on) {
  if (on && g.ops.bus_interrupt_init) g.ops.bus_interrupt_init();
  if (!on && g.ops.bus_interrupt_uninit) g.ops.bus_interrupt_uninit();
}

}  // namespace

extern "C" {

void hsu_lpm_init(const hsu_lpm_ops_t *ops) {
  if (!g.inited) {
    zelt_pimutex_init(&g.mutex);
    g.inited = true;
  }
  g.ops = ops ? *ops : hsu_lpm_ops_t{};
  // The interrupt controller's handle is taken here, at start-up, rather
  // than at the first low-power entry, so what the stack holds for good is
  // held once start-up ends (the entry still attaches if this failed).
  if (g.ops.mask == nullptr && g.intc == nullptr && DAL_DeviceAttach(nullptr, DALDEVICEID_INTC, &g.intc) != 0)
    g.intc = nullptr;
  g.status = hsu_lpm_status_t{};
  g.status.lpm_allowed = hsu_conf_sel_nv_lpm_allowed();
  g.l2 = g.p3 = g.sw_vote = 0;
  g.phy_words_written = false;
}

const hsu_lpm_status_t *hsu_lpm_status(void) { return &g.status; }

void hsu_lpm_snps_enter(uint32_t event) {
  const char *const fn = "hsu_lpm_snps_enter";
  attach_intc();
  zelt_lock_guard<zelt_mutex_t> lock(g.mutex);
  hsu_lpm_status_t &st = g.status;
  if (!g.feature_active || !st.lpm_allowed || st.in_low_power_mode) {
    hsu_ulog_4(HSU_LOG_SNPS, "%s, filtered, lpm_feature_active %u, lpm_active %u, in_low_power_mode %u",
               fn, g.feature_active, st.lpm_allowed, st.in_low_power_mode);
    return;
  }
  intc_op(kSlotDisable, kIrqPowerEvent);
  intc_op(kSlotDisable, kIrqController);
  if (hsu_is_ss_disabled()) g.p3 = 1;
  st.connected_at_entry = connected() ? 1 : 0;
  st.flag4 = 0;

  if (!st.connected_at_entry) {
    if (event != HSU_PWR_EVNT_SW) ERR_FATAL_AT("hsu_lpm", __LINE__, event, 0, 0);
    hsu_lpm_snps_set_hs_phy_suspend_L2_transition(1);
    g.sw_vote = 1;
    busywait_us(200);
    hw_write32(kPwrEvent, hw_read32(kPwrEvent));
    g.l2 = 1;
    summary("%s, hsu_lpm_snps_enter, disconnected, lpm_vote_by_sw %u, pwr_event_L2 %u, pwr_evt_P3 %u",
            event);
    hw_write32(kPhyPowerDown & ~3u, hw_read32(kPhyPowerDown & ~3u) & ~(0xFFu << 8 * (kPhyPowerDown & 3u)));
    hsu_clkmgr_clocks_off(0);
    hsu_clkmgr_bus_votes_off(0);
    hsu_vregmgr_turn_off(0);
    st.in_low_power_mode = 1;
    bus_irqs(false);
    hsu_xo_vote(0);
    return;  // both interrupts stay masked until the exit
  }

  const uint8_t speed = hsu_lpm_snps_get_curr_speed_from_hw();
  hsu_ulog_enum(HSU_LOG_SNPS, "%s, curr_speed", speed, HSU_NAME_SPEED, 0, 0, 0, 0);
  if (hsu_conf_sel_disable_a2_pc_for_suspend()) {
    hsu_ulog_1(HSU_LOG_SNPS, "%s, suspended, filtered", fn);
  } else {
    const uint32_t link = link_state();
    if (event == HSU_PWR_EVNT_SW) {
      if (bus_mode() != HSU_BUS_MODE_SUSPENDED) {
        hsu_ulog_1(HSU_LOG_SNPS, "%s, pwr_event_sw, reject_due_to_not_in_suspend", fn);
        hsu_event_record(28, 0);
      } else if (!g.sw_vote) {
        hsu_lpm_snps_set_hs_phy_suspend_L2_transition(1);
        g.sw_vote = 1;
      }
    } else if (event == HSU_PWR_EVNT_PHY_L2) {
      if ((speed == SPEED_SUPER || link == kLinkU3) && !g.l2) {
        busywait_us(125);
        hsu_ulog_4(HSU_LOG_SNPS, "%s, LTDBLINK 0x%08x DSTS_USBLNKST 0x%08x PHY_STATUS 0x%08x", fn,
                   hw_read32(kLinkDebug), link, hw_read32(kPwrEventStatus));
        g.l2 = 1;
      } else if (speed != SPEED_SUPER && link != kLinkU3) {
        hsu_ulog_2(HSU_LOG_SNPS, "%s, suspend, not_u3, link state %u", fn, link);
      }
    } else {
      ERR_FATAL_AT("hsu_lpm", __LINE__, event, 0, 0);
    }
    summary("%s, hsu_lpm_snps_enter, suspend, lpm_vote_by_sw %u, pwr_event_L2 %u, pwr_evt_P3 %u",
            event);
    if (g.l2 && g.sw_vote && link == kLinkU3) {
      if (!g.phy_words_written) {
        hw_write32(kPhyWake0, 0);
        hw_write32(kPhyWake0, 0x01010101u);
        busywait_us(20);
        hw_write32(kPhyWake1, 0x02020202u);
        g.phy_words_written = true;
      }
      st.in_low_power_mode = 1;
      hsu_clkmgr_clocks_off(0);
      hsu_clkmgr_bus_votes_off(0);
      if (hsu_xo_vote_held()) {
        hsu_xo_vote(0);
        hsu_ulog_1(HSU_LOG_ERR, "%s, -------  Voting for XO shutdown -------", fn);
      }
    }
  }
  intc_op(kSlotEnable, kIrqController);
  intc_op(kSlotEnable, kIrqPowerEvent);
}

void hsu_lpm_snps_exit(uint32_t event) {
  const char *const fn = "hsu_lpm_snps_exit";
  attach_intc();
  zelt_lock_guard<zelt_mutex_t> lock(g.mutex);
  hsu_lpm_status_t &st = g.status;
  if (!g.feature_active || !st.lpm_allowed) {
    hsu_ulog_3(HSU_LOG_SNPS, "%s, filtered, lpm_feature_active %u, lpm_is_active %u", fn,
               g.feature_active, st.lpm_allowed);
    return;
  }
  if (!connected() && event != HSU_PWR_EVNT_SW && st.in_low_power_mode) {
    hsu_ulog_1(HSU_LOG_SNPS, "%s, discard_pwr_evt", fn);
    return;
  }
  hsu_vregmgr_turn_on(0);
  hsu_clkmgr_bus_votes_on(0);
  hsu_clkmgr_clocks_on(0);
  if (g.phy_words_written) {
    hw_write32(kPhyWake1, 0);
    hw_write32(kPhyWake3, hw_read32(kPhyStatus));
    hw_write32(kPhyWake0, 0);
    busywait_us(20);
    hw_write32(kPhyWake0, 0x01010101u);
    g.phy_words_written = false;
  }
  if (st.connected_at_entry) {
    if (hsu_conf_sel_disable_a2_pc_for_suspend()) {
      hsu_ulog_1(HSU_LOG_SNPS, "%s, suspend, filtered", fn);
    } else if (event == HSU_PWR_EVNT_SW) {
      g.sw_vote = 0;
      const bool super = hsu_lpm_snps_get_curr_speed_from_hw() == SPEED_SUPER;
      hsu_lpm_snps_set_hs_phy_suspend_L2_transition(super ? 1 : 0);
    } else if (event == HSU_PWR_EVNT_PHY_L2 || event == HSU_QUSB2_PHY_IRQ) {
      if (g.l2) {
        g.l2 = 0;
        hsu_lpm_snps_set_hs_phy_suspend_L2_transition(0);
        bus_irqs(true);
      }
    } else {
      ERR_FATAL_AT("hsu_lpm", __LINE__, event, 0, 0);
    }
    summary("%s, hsu_lpm_snps_exit, suspend, lpm_vote_by_sw %u, pwr_event_L2 %u, pwr_evt_P3 %u",
            event);
  } else {
    if (st.in_low_power_mode) {
      hsu_ulog_2(HSU_LOG_SNPS, "%s, disconnected, lpm_exit_due_remote_wakeup %u", fn,
                 st.remote_wakeup);
      g.l2 = 0;
      g.sw_vote = 0;
      summary("%s, hsu_lpm_snps_exit, disconnected, lpm_vote_by_sw %u, pwr_event_L2 %u, pwr_evt_P3 %u",
              event);
    } else {
      hsu_ulog_2(HSU_LOG_SNPS, "%s, disconnected, filtered, lpm_exit_due_remote_wakeup %u", fn,
                 st.remote_wakeup);
    }
    bus_irqs(true);
    intc_op(kSlotEnable, kIrqController);
    intc_op(kSlotEnable, kIrqPowerEvent);
  }
  st.in_low_power_mode = 0;
  hsu_xo_vote(1);
}

uint8_t hsu_lpm_cable_connected(uint32_t core) {
  if (core != 0) ERR_FATAL_AT("hsu_lpm", __LINE__, core, 0, 0);
  // In low power the controller is not watched: the state at entry holds.
  return g.status.in_low_power_mode ? g.status.connected_at_entry : pmapp_usb_vbus_level();
}

uint8_t hsu_lpm_l2(void) { return g.l2; }
uint8_t hsu_lpm_sw_vote(void) { return g.sw_vote; }

}  // extern "C"
