// The USB controller's clocks, bus-bandwidth votes and oscillator vote, the
// high-speed PHY's L2 transition and register table, and the bus-mode
// notifier. Everything that touches hardware does nothing on platform kind
// 4 (no USB hardware).
//
// State: one clock-manager record and one notifier record, changed on the
// stack thread and the adaptation-layer task under the stack lock (the
// callers hold it); init runs once from power init at stack start.
#include <cstring>

#include "DDIClock.h"
#include "err.h"
#include "hsu_conf_sel.h"
#include "hsu_power.h"
#include "hw/hw.h"
#include "npa.h"
#include "timetick.h"
#include "zelt_boot.h"

namespace {

// Turns requests to start, stop or slow the USB core into clock-driver calls, NPA requests and
// register writes. hsu_clkmgr_init fills g with the clock ids and bus clients that the on and off
// calls use, so it has to run before them; hsu_xo_init does the same for the oscillator client.
// Flags in g remember what is held, so a repeated on call returns early. The PHY and block-reset
// functions keep no state and work on the registers directly. The bus-mode functions store the
// last mode and pass each report to the registered callbacks in the caller's own context.
constexpr uint32_t kSystemClkMhz = 133;
// Match modes for DalClock_SetClockFrequency, both taking the rate in MHz, while the bus levels
// below are in kHz. hsu_clkmgr_clocks_on tries the first and falls back to the second.
constexpr uint32_t kMatchMhzAtLeast = 0x20, kMatchMhzAtMost = 0x21;
constexpr uint32_t kPcnocFastKhz = 100000, kPcnocSlowKhz = 50000;
constexpr uint32_t kBimcFastKhz = 240000, kBimcSlowKhz = 19200;
constexpr uint32_t kXoOn = 2, kXoOff = 0;

constexpr uint32_t kGusb2PhyCfg = 0x01A0C200u;
constexpr uint32_t kSuspendUsb20 = 1u << 6, kEnblSlpm = 1u << 8;
constexpr uint32_t kPhyCfgAlwaysClear = (1u << 14) | (1u << 16) | (1u << 25);
constexpr uint32_t kDsts = 0x01A0C70Cu;
constexpr uint32_t kClkSelect = 0x01AF8808u;
constexpr uint32_t kBlockReset[2] = {0x01841000u, 0x0184103Cu};
constexpr uint32_t kPhyTableEntries = 32;
// Has to differ from 0, which ends the walk in hsu_dci_phy_reg_array_process instead of skipping
// one entry.
constexpr uint32_t kPhySkip = 0xFFFFFFFFu;

// The order has to match kClockNames, since init looks up name i and stores the result in ids[i].
enum Clk { kPhyCfgAhb, kSystem, kInactivityTimers, kPcnocUsb, kPhySleep, kClkCount };
constexpr const char *kClockNames[kClkCount] = {
    "gcc_usb_hs_phy_cfg_ahb_clk", "gcc_usb_hs_system_clk", "gcc_usb_hs_inactivity_timers_clk",
    "gcc_pcnoc_usb_clk", "gcc_usb2a_phy_sleep_clk"};

// The initialisers are the state before init, and the boot reset assigns a fresh ClkMgr, so a new
// field needs an initialiser that is right at the start of a boot.
struct ClkMgr {
  bool inited = false;
  bool clocks_on = false;
  bool bus_votes_on = false;
  bool fast_bus = true;
  // Set by the first clocks_on and left set by clocks_off: the PHY sleep clock stays enabled while
  // the others go off and on.
  bool phy_sleep_clk_on = false;
  // Null means no vote is wanted or possible, and the request wrappers skip it. cpu_vdd stays null
  // unless the configuration disables sleep voting.
  npa_client_handle pcnoc = nullptr, bimc = nullptr, cpu_vdd = nullptr, xo = nullptr;
  bool cpu_vdd_held = false, xo_held = false;
  DalDeviceHandle *clock = nullptr;
  ClockIdType ids[kClkCount] = {};
  // The speed and connected fields just pick the event number recorded when the clocks go on or
  // off.
  uint8_t speed = SPEED_HIGH;
  bool connected = true;
};
ClkMgr g;

// A null cb marks a free slot.
struct BusModeReg {
  hsu_bus_mode_cb_t cb;
  void *arg;
};
uint8_t g_bus_mode = HSU_BUS_MODE_DISCONNECTED;
BusModeReg g_bus_regs[10];
// The votes, clients and handles belong to one boot, and so do the bus-mode
// listeners: the adaptation layers register at every boot's stack start,
// and the last boots' entries filled the table until a later boot's
// registration failed.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  // Clearing inited along with the handles is what lets hsu_clkmgr_init attach and create its
  // clients again.
  g = ClkMgr{};
  g_bus_mode = HSU_BUS_MODE_DISCONNECTED;
  for (BusModeReg &r : g_bus_regs) r = BusModeReg{};
});

// Index, address and value of the PHY's initialisation table (32 entries;
// entries not listed are skipped, entry 31 ends it).
struct PhyEntry {
  uint32_t index, addr;
  uint8_t value;
};
// The index decides the write order, which matters because some addresses come up more than once:
// 0x0006C090 gets 0x60 at 13, 0xE0 at 26 and 0x60 at 30, so bit 7 goes up and down again. An index
// must be below 31, the end marker.
constexpr PhyEntry kPhyInit[] = {
    {4, 0x0006C0C4, 0x05},  {5, 0x0006C074, 0x12},  {6, 0x0006C0E8, 0x0D},  {8, 0x0006C078, 0x88},
    {9, 0x0006C07C, 0xDB},  {12, 0x0006C08C, 0x23}, {13, 0x0006C090, 0x60}, {16, 0x0006C098, 0x63},
    {17, 0x0006C09C, 0x03}, {18, 0x0006C0A0, 0x1D}, {19, 0x0006C0A4, 0x03}, {21, 0x0006C080, 0x61},
    {22, 0x0006C074, 0x12}, {23, 0x0006C0B0, 0x00}, {24, 0x0006C078, 0x89}, {25, 0x0006C0AC, 0x00},
    {26, 0x0006C090, 0xE0}, {27, 0x0006C060, 0x02}, {29, 0x0006C074, 0x10}, {30, 0x0006C090, 0x60},
};

// A null platform record counts as hardware being present.
bool no_hw() {
  const hsu_platform_info_t *p = hsu_platform_get_info();
  return p != nullptr && p->kind == HSU_PLATFORM_NO_HW;
}

// The line reported is this one for every caller, so what tells the calls apart: 10 to 14 are the
// clock-id lookups, 30 to 35 the on path, 40 to 44 the off path.
void check(int32_t rc, uint32_t what) {
  if (rc != 0) ERR_FATAL_AT("hsu_clkmgr", __LINE__, what, static_cast<uint32_t>(rc), 0);
}

void core0_only(uint32_t core) {
  if (core != 0) ERR_FATAL_AT("hsu_clkmgr", __LINE__, core, 0, 0);
}

// Byte write into a 32-bit register word.
void write_byte(uint32_t addr, uint8_t v) {
  // Keeps the other three bytes of the word. Address 0x0006C0C6, for example, gives word
  // 0x0006C0C4 and shift 16.
  const uint32_t word = addr & ~3u, shift = 8 * (addr & 3u);
  hw_write32(word, (hw_read32(word) & ~(0xFFu << shift)) | static_cast<uint32_t>(v) << shift);
}

// Read-modify-write of GUSB2PHYCFG; bits 14, 16 and 25 are always cleared.
void phy_cfg_update(uint32_t set, uint32_t clear) {
  // Clear is applied after set, so a bit given in both ends up 0.
  hw_write32(kGusb2PhyCfg, ((hw_read32(kGusb2PhyCfg) | set) & ~clear) & ~kPhyCfgAlwaysClear);
}

}  // namespace

extern "C" {

// Returns null without USB hardware; the issue and complete wrappers accept that, so their callers
// need no platform test.
npa_client_handle hsu_npa_create_client(const char *resource, const char *name, uint32_t type) {
  if (no_hw()) return nullptr;
  return npa_create_sync_client(resource, name, type);
}

void hsu_npa_issue_required_request(npa_client_handle client, uint32_t state) {
  hsu_ulog_2(HSU_LOG_BUS, "%s, start, client 0x%08X", "hsu_npa_issue_required_request",
             reinterpret_cast<uintptr_t>(client));
  if (client != nullptr) npa_issue_required_request(client, state);
  hsu_ulog_2(HSU_LOG_BUS, "%s, end, state %u", "hsu_npa_issue_required_request", state);
}

void hsu_npa_complete_request(npa_client_handle client) {
  hsu_ulog_2(HSU_LOG_BUS, "%s, start, client 0x%08X", "hsu_npa_complete_request",
             reinterpret_cast<uintptr_t>(client));
  if (client != nullptr) npa_complete_request(client);
  hsu_ulog_1(HSU_LOG_BUS, "%s, end", "hsu_npa_complete_request");
}

void hsu_clkmgr_init(void) {
  if (g.inited) return;
  g.fast_bus = hsu_conf_sel_performance_settings() != 0;
  if (!no_hw()) {
    check(DAL_DeviceAttachEx(nullptr, DALDEVICEID_CLOCK, CLOCK_INTERFACE_VERSION, &g.clock), 0);
    for (uint32_t i = 0; i < kClkCount; ++i) {
      // The code 10 + i names the clock that failed, 12 being the inactivity timers clock.
      check(DalClock_GetClockId(g.clock, kClockNames[i], &g.ids[i]), 10 + i);
    }
    g.pcnoc = hsu_npa_create_client("/clk/pcnoc", "hsusb_pcnoc_bus_client", NPA_CLIENT_REQUIRED);
    g.bimc = hsu_npa_create_client("/clk/bimc", "hsusb_bimc_bus_client", NPA_CLIENT_REQUIRED);
    // Stops here because the wrappers skip a null client, and the bus votes would otherwise be
    // dropped without a sign.
    if (g.pcnoc == nullptr || g.bimc == nullptr) check(-1, 20);
    if (hsu_conf_sel_disable_sleep_voting()) {
      g.cpu_vdd = hsu_npa_create_client("/core/cpu/vdd", "hsu_clkmgr_cpu_vdd", NPA_CLIENT_REQUIRED);
    }
  }
  g.inited = true;
}

void hsu_clkmgr_set_link(uint8_t speed, int connected) {
  g.speed = speed;
  g.connected = connected != 0;
}

void hsu_clkmgr_clocks_on(uint32_t core) {
  core0_only(core);
  // Without USB hardware the flag stays false, so hsu_clkmgr_clocks_are_on keeps answering 0.
  if (g.clocks_on || no_hw()) return;
  // Speeds above 4 use the last entry, and 9 stands for not connected. Each off event is the
  // matching on event plus one: speed 1 records 5 here and 6 in clocks_off.
  static constexpr uint8_t kOnEvent[] = {7, 5, 3, 1, 7};  // by speed
  hsu_event_record(g.connected ? kOnEvent[g.speed < 5 ? g.speed : 4] : 9, 0);
  // Same client and level as in hsu_clkmgr_bus_votes_on. clocks_off leaves this request standing;
  // hsu_clkmgr_bus_votes_off completes it.
  hsu_npa_issue_required_request(g.pcnoc, g.fast_bus ? kPcnocFastKhz : kPcnocSlowKhz);
  check(DalClock_EnableClock(g.clock, g.ids[kPhyCfgAhb]), 30);
  uint32_t result = 0;
  // A board whose plan for the system clock stops below 133 MHz refuses
  // "at least": the clock then runs at the fastest it offers (logged below)
  // rather than stopping the system at every start.
  int32_t rc = DalClock_SetClockFrequency(g.clock, g.ids[kSystem], kSystemClkMhz, kMatchMhzAtLeast,
                                          &result);
  if (rc != 0) {
    rc = DalClock_SetClockFrequency(g.clock, g.ids[kSystem], kSystemClkMhz, kMatchMhzAtMost, &result);
  }
  // Fatal only when both match modes were refused. A rate below 133 MHz is just logged.
  check(rc, 31);
  if (result < kSystemClkMhz) {
    hsu_ulog_2(HSU_LOG_BUS, "%s, error, resultFreq %u", "hsu_clkmgr_clocks_on", result);
  }
  check(DalClock_EnableClock(g.clock, g.ids[kSystem]), 32);
  check(DalClock_EnableClock(g.clock, g.ids[kInactivityTimers]), 33);
  check(DalClock_EnableClock(g.clock, g.ids[kPcnocUsb]), 34);
  if (!g.phy_sleep_clk_on) {
    check(DalClock_EnableClock(g.clock, g.ids[kPhySleep]), 35);
    g.phy_sleep_clk_on = true;
  }
  g.clocks_on = true;
}

void hsu_clkmgr_clocks_off(uint32_t core) {
  core0_only(core);
  const bool was_on = g.clocks_on;
  g.clocks_on = false;
  // The disables below run only after a matching on call, which keeps the enables and disables
  // paired.
  if (!was_on || no_hw()) return;
  static constexpr uint8_t kOffEvent[] = {8, 6, 4, 2, 8};
  hsu_event_record(g.connected ? kOffEvent[g.speed < 5 ? g.speed : 4] : 10, 0);
  uint32_t on = 0;
  check(DalClock_IsClockOn(g.clock, g.ids[kSystem], &on), 40);
  if (on) check(DalClock_DisableClock(g.clock, g.ids[kSystem]), 41);
  check(DalClock_DisableClock(g.clock, g.ids[kPhyCfgAhb]), 42);
  check(DalClock_DisableClock(g.clock, g.ids[kInactivityTimers]), 43);
  check(DalClock_DisableClock(g.clock, g.ids[kPcnocUsb]), 44);
  // This vote is taken in hsu_clkmgr_bus_votes_on but given back here, so dropping the bus votes
  // alone leaves it held.
  if (g.cpu_vdd_held) {
    hsu_npa_complete_request(g.cpu_vdd);
    g.cpu_vdd_held = false;
  }
  hsu_ulog_enum2(HSU_LOG_BUS, "%s, %s is_system_clk_on %u", 0, HSU_NAME_CLK, 0, HSU_NAME_CORE, 1,
                 on);
}

int hsu_clkmgr_clocks_are_on(void) { return g.clocks_on; }
int hsu_clkmgr_bus_votes_are_on(void) { return g.bus_votes_on; }

void hsu_clkmgr_bus_votes_on(uint32_t core) {
  core0_only(core);
  if (g.bus_votes_on) return;
  // The held flag keeps the vote from being requested twice when the bus votes went off and on
  // with the clocks left running.
  if (g.cpu_vdd != nullptr && !g.cpu_vdd_held) {
    hsu_npa_issue_required_request(g.cpu_vdd, 1);
    g.cpu_vdd_held = true;
  }
  hsu_npa_issue_required_request(g.pcnoc, g.fast_bus ? kPcnocFastKhz : kPcnocSlowKhz);
  hsu_npa_issue_required_request(g.bimc, g.fast_bus ? kBimcFastKhz : kBimcSlowKhz);
  g.bus_votes_on = true;
  hsu_ulog_enum2(HSU_LOG_BUS, "%s, %s ", 3, HSU_NAME_CLK, 0, HSU_NAME_CORE, 0, 0);
}

void hsu_clkmgr_bus_votes_off(uint32_t core) {
  core0_only(core);
  // Unlike the on call, this does not look at bus_votes_on: each call passes the completions on.
  hsu_npa_complete_request(g.pcnoc);
  hsu_npa_complete_request(g.bimc);
  g.bus_votes_on = false;
  hsu_ulog_enum2(HSU_LOG_BUS, "%s, %s ", 2, HSU_NAME_CLK, 0, HSU_NAME_CORE, 0, 0);
}

// The bring-up's step between the resets and the on step: the clock
// manager keeps no clock of its own for it (the on step that follows
// brings the core's clocks up); it is logged so the sequence shows.
void hsu_clkmgr_clocks_second_on(uint32_t core) {
  core0_only(core);
  hsu_ulog_1(HSU_LOG_BUS, "%s, entry", "hsu_clkmgr_clocks_second_on");
}

void hsu_clkmgr_select_utmi_clk(void) {
  const auto step = [](uint32_t set, uint32_t clear) {
    hw_write32(kClkSelect, (hw_read32(kClkSelect) | set) & ~clear);
  };
  // Bits 0 and 3 change while bit 8 is set, with 100 us after each step, and bit 8 is cleared
  // last. Starting from 0 the register goes 0x100, 0x101, 0x109, 0x009.
  step(1u << 8, 0);
  busywait_us(100);
  step(1u << 0, 0);
  busywait_us(100);
  step(1u << 3, 0);
  busywait_us(100);
  step(0, 1u << 8);
}

void hsu_clkmgr_block_reset(uint32_t value, uint32_t block) {
  if (block > 1) ERR_FATAL_AT("hsu_clkmgr", __LINE__, block, 0, 0);
  const uint32_t r = hw_read32(kBlockReset[block]);
  // A nonzero value sets bit 0 and leaves it set; the caller has to call again with 0 to clear it.
  hw_write32(kBlockReset[block], value != 0 ? (r | 1u) : (r & ~1u));
}

void hsu_xo_init(void) {
  // Calls NPA directly: hsu_npa_create_client returns null without USB hardware, which the next
  // line would make fatal.
  g.xo = npa_create_sync_client("/xo/cxo", "hsusb_xo", NPA_CLIENT_REQUIRED);
  if (g.xo == nullptr) ERR_FATAL_AT("hsu_clkmgr", __LINE__, 0, 0, 0);
  hsu_xo_vote(1);
}

void hsu_xo_vote(int on) {
  // Any nonzero on counts as 1, and a vote equal to the held one is not sent again.
  if (g.xo == nullptr || (on != 0) == g.xo_held) return;
  hsu_npa_issue_required_request(g.xo, on ? kXoOn : kXoOff);
  g.xo_held = on != 0;
}

int hsu_xo_vote_held(void) { return g.xo_held; }

void hsu_lpm_snps_set_hs_phy_suspend_L2_transition(int enable) {
  if (no_hw()) return;
  const char *const fn = "hsu_lpm_snps_set_hs_phy_suspend_L2_transition";
  if (enable) {
    // Each bit is read first, so a write and a log line happen only on a real change.
    if (!(hw_read32(kGusb2PhyCfg) & kSuspendUsb20)) {
      phy_cfg_update(kSuspendUsb20, 0);
      hsu_ulog_1(HSU_LOG_SNPS, "%s, enable_L2_transition, suspendusb20 1", fn);
    }
    if (!(hw_read32(kGusb2PhyCfg) & kEnblSlpm)) {
      phy_cfg_update(kEnblSlpm, 0);
      hsu_ulog_1(HSU_LOG_SNPS, "%s, enable_L2_transition, enblslpm 1", fn);
    }
    return;
  }
  // Undoes the enable steps in reverse, so in both directions the state between the two writes is
  // suspendusb20 set and enblslpm clear.
  if (hw_read32(kGusb2PhyCfg) & kEnblSlpm) {
    phy_cfg_update(0, kEnblSlpm);
    hsu_ulog_1(HSU_LOG_SNPS, "%s, disable_L2_transition, enblslpm 0", fn);
  }
  if (hw_read32(kGusb2PhyCfg) & kSuspendUsb20) {
    phy_cfg_update(0, kSuspendUsb20);
    hsu_ulog_1(HSU_LOG_SNPS, "%s, disable_L2_transition, suspendusb20 0", fn);
  }
}

uint8_t hsu_lpm_snps_get_curr_speed_from_hw(void) {
  // The low three bits hold the speed code; 5 to 7 have no case and give SPEED_UNKNOWN.
  const uint32_t s = hw_read32(kDsts) & 7u;
  switch (s) {
    case 0: return SPEED_HIGH;
    case 1:
    case 3: return SPEED_FULL;
    case 2: return SPEED_LOW;
    case 4: return SPEED_SUPER;
    default:
      hsu_ulog_2(HSU_LOG_SNPS, "%s, DCD, connection_speed_is_out_of_bound %u",
                 "hsu_lpm_snps_get_curr_speed_from_hw", s);
      return SPEED_UNKNOWN;
  }
}

int hsu_is_ss_disabled(void) { return 1; }

void hsu_dci_phy_reg_array_process(const uint32_t *addr, const uint8_t *value, uint32_t start,
                                   uint32_t end) {
  const char *const fn = "hsu_dci_phy_reg_array_process";
  if (addr == nullptr || value == nullptr || end == 0) {
    hsu_ulog_2(HSU_LOG_SNPS, "%s, fail, address_array 0x%08X", fn,
               reinterpret_cast<uintptr_t>(addr));
    return;
  }
  uint32_t i = start;
  for (; i < end; ++i) {
    // Address 0 ends the walk early, and end itself is exclusive. The index reached goes into the
    // log, 31 for the table of hsu_phy_init.
    if (addr[i] == 0) break;
    if (addr[i] == kPhySkip) continue;
    write_byte(addr[i], value[i]);
  }
  hsu_ulog_3(HSU_LOG_SNPS, "%s, start %u, end %u", fn, start, i);
}

void hsu_phy_init(void) {
  uint32_t addr[kPhyTableEntries];
  uint8_t value[kPhyTableEntries] = {};
  // Filled before the table is copied in, because a zero in an unlisted entry would end the walk
  // there.
  for (uint32_t &a : addr) a = kPhySkip;
  addr[kPhyTableEntries - 1] = 0;
  for (const PhyEntry &e : kPhyInit) {
    addr[e.index] = e.addr;
    value[e.index] = e.value;
  }
  hsu_dci_phy_reg_array_process(addr, value, 0, kPhyTableEntries);
  busywait_us(20);
}

uint8_t hsu_bus_mode_get(uint32_t core) {
  core0_only(core);
  return g_bus_mode;
}

// Takes the first free slot and returns 0 when all ten are in use. The same pair registered twice
// holds two slots and is called twice.
int hsu_bus_mode_register(hsu_bus_mode_cb_t cb, void *arg) {
  for (BusModeReg &r : g_bus_regs) {
    if (r.cb == nullptr) {
      r = BusModeReg{cb, arg};
      return 1;
    }
  }
  return 0;
}

void hsu_bus_mode_unregister(uint32_t core, hsu_bus_mode_cb_t cb, void *arg) {
  core0_only(core);
  for (BusModeReg &r : g_bus_regs) {
    // Both callback and argument must match, and one call frees one slot.
    if (r.cb == cb && r.arg == arg) {
      r = BusModeReg{};
      return;
    }
  }
}

void hsu_bus_mode_changed(uint32_t core, uint8_t mode) {
  core0_only(core);
  // Stored before the callbacks run, so hsu_bus_mode_get called from one of them already returns
  // the new mode.
  g_bus_mode = mode;
  for (const BusModeReg &r : g_bus_regs) {
    if (r.cb != nullptr) r.cb(mode, r.arg);
  }
}

}  // extern "C"
