// The clock controller model (hw/clock_ctrl.h): registers kept as words,
// the status bits, locks and counts computed from them on every read.
//
// One lock guards the whole model; it is a leaf (nothing is called while it
// is held).
#include "hw/clock_ctrl.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hw/hw.h"
#include "hw_internal.h"
#include "run/control.h"

namespace {

// Two blocks of registers are kept as plain words, and clock rates and status bits are worked out
// from them on demand. A register access takes the model lock and goes through read_reg or
// write_reg; a command write with the update bit copies a domain's settings into its Domain
// record, and rates are then followed from branch to domain to source to PLL. The block number
// also indexes the maps and the PLL records. The register and rate helpers expect the caller to
// hold the lock, which is not recursive.
enum Block : uint32_t { kGcc = 0, kApcs = 1 };

// The chip's clocks: name, branch control, block reset (0: none), vote
// mask in 0x45004 (0: none), debug selection (bits 16-19 the multiplexer),
// and the command register of the domain that feeds it.
struct Branch {
  const char *name;
  uint32_t cbcr, bcr, vote, debug, domain;
};
// The row number is the clock's index in the fault array and in hw_clock_name. The last column
// also decides which offsets of the global block behave as command registers, because power_on
// creates the domains from it. Several rows may name the same domain, as the AHB clocks do with
// 0x27000.
constexpr Branch kBranches[] = {
    {"gcc_blsp1_qup1_i2c_apps_clk", 0x2008, 0x2000, 0, 0x1008B, 0x0200C},
    {"gcc_blsp1_qup1_spi_apps_clk", 0x2004, 0x2000, 0, 0x1008A, 0x02024},
    {"gcc_blsp1_qup2_i2c_apps_clk", 0x3010, 0x3008, 0, 0x10090, 0x03000},
    {"gcc_blsp1_qup2_spi_apps_clk", 0x300C, 0x3008, 0, 0x1008E, 0x03014},
    {"gcc_blsp1_qup3_i2c_apps_clk", 0x4020, 0x4018, 0, 0x10094, 0x04000},
    {"gcc_blsp1_qup3_spi_apps_clk", 0x401C, 0x4018, 0, 0x10093, 0x04024},
    {"gcc_blsp1_qup4_i2c_apps_clk", 0x5020, 0x5018, 0, 0x10099, 0x05000},
    {"gcc_blsp1_qup4_spi_apps_clk", 0x501C, 0x5018, 0, 0x10098, 0x05024},
    {"gcc_blsp1_qup5_i2c_apps_clk", 0x60008, 0x60000, 0, 0x101A0, 0x6000C},
    {"gcc_blsp1_qup6_i2c_apps_clk", 0x61008, 0x61000, 0, 0x101A1, 0x6100C},
    {"gcc_blsp1_qup7_i2c_apps_clk", 0x62008, 0x62000, 0, 0x101A2, 0x6200C},
    {"gcc_blsp1_qup8_i2c_apps_clk", 0x63008, 0x63000, 0, 0x101A3, 0x6300C},
    {"gcc_blsp1_qup9_i2c_apps_clk", 0x64008, 0x64000, 0, 0x101A4, 0x6400C},
    {"gcc_blsp1_qup10_i2c_apps_clk", 0x65008, 0x65000, 0, 0x101A5, 0x6500C},
    {"gcc_blsp1_qup11_i2c_apps_clk", 0x66008, 0x66000, 0, 0x101A6, 0x6600C},
    {"gcc_blsp1_qup12_i2c_apps_clk", 0x67008, 0x67000, 0, 0x101A7, 0x6700C},
    {"gcc_blsp1_qup13_i2c_apps_clk", 0x68008, 0x68000, 0, 0x101A8, 0x6800C},
    {"gcc_blsp1_qup14_spi_apps_clk", 0x69004, 0x69000, 0, 0x101A9, 0x69024},
    {"gcc_blsp1_qup15_spi_apps_clk", 0x6A004, 0x6A000, 0, 0x101AA, 0x6A024},
    {"gcc_blsp1_qup16_spi_apps_clk", 0x6B004, 0x6B000, 0, 0x101AB, 0x6B024},
    {"gcc_blsp1_qup17_spi_apps_clk", 0x6C004, 0x6C000, 0, 0x101AC, 0x6C024},
    {"gcc_blsp1_qup18_spi_apps_clk", 0x6D004, 0x6D000, 0, 0x101AD, 0x6D024},
    {"gcc_blsp1_uart1_apps_clk", 0x203C, 0x2038, 0, 0x1008C, 0x02044},
    {"gcc_blsp1_uart2_apps_clk", 0x302C, 0x3028, 0, 0x10091, 0x03034},
    {"gcc_blsp1_uart3_apps_clk", 0x403C, 0x4038, 0, 0x10095, 0x04044},
    {"gcc_blsp1_uart4_apps_clk", 0x503C, 0x5038, 0, 0x1009A, 0x05044},
    {"gcc_crypto_clk", 0x1601C, 0x16000, 0x4, 0x10138, 0x16004},
    {"gcc_ecc_core_clk", 0x5100C, 0x51000, 0, 0x10051, 0x51004},
    {"gcc_blsp1_sleep_clk", 0x1004, 0x1000, 0x200, 0x10089, 0x30000},
    {"gcc_usb2a_phy_sleep_clk", 0x4102C, 0x41028, 0, 0x10063, 0x30000},
    {"gcc_usb_hs_inactivity_timers_clk", 0x4100C, 0x41000, 0, 0x10062, 0x30000},
    {"gcc_dcc_xo_clk", 0x52008, 0x52000, 0, 0x10058, 0x30018},
    {"gcc_pdm_xo4_clk", 0x44008, 0x44000, 0, 0x100D1, 0x30018},
    {"gcc_pwm0_xo512_clk", 0x44018, 0x44000, 0, 0x100D3, 0x30018},
    {"gcc_xo_div4_clk", 0x30034, 0, 0, 0x1014A, 0x30018},
    {"gcc_gp1_clk", 0x8000, 0, 0, 0x10010, 0x08004},
    {"gcc_gp2_clk", 0x9000, 0, 0, 0x10011, 0x09004},
    {"gcc_gp3_clk", 0xA000, 0, 0, 0x10012, 0x0A004},
    {"gcc_blsp1_ahb_clk", 0x1008, 0x1000, 0x400, 0x10088, 0x27000},
    {"gcc_crypto_ahb_clk", 0x16024, 0x16000, 0, 0x1013A, 0x27000},
    {"gcc_crypto_axi_clk", 0x16020, 0x16000, 0x2, 0x10139, 0x27000},
    {"gcc_dcc_clk", 0x52004, 0x52000, 0, 0x10059, 0x27000},
    {"gcc_ecc_clk", 0x51010, 0x51000, 0, 0x10050, 0x27000},
    {"gcc_pdm_ahb_clk", 0x44004, 0x44000, 0, 0x100D0, 0x27000},
    {"gcc_usb_hs_phy_cfg_ahb_clk", 0x41030, 0x41028, 0, 0x10064, 0x27000},
    {"gcc_pdm2_clk", 0x4400C, 0x44000, 0, 0x100D2, 0x44010},
    {"gcc_prng_ahb_clk", 0x13004, 0x13000, 0x100, 0x100D8, 0x13020},
    {"gcc_spmi_ahb_clk", 0x2E03C, 0x2E000, 0, 0x1012A, 0x2E024},
    {"gcc_spmi_ser_clk", 0x2E01C, 0x2E000, 0, 0x10128, 0x2E004},
    {"gcc_pcnoc_usb_clk", 0x27034, 0x27018, 0, 0x1000F, 0x41010},
    {"gcc_usb_hs_system_clk", 0x41004, 0x41000, 0, 0x10060, 0x41010},
};
constexpr uint32_t kBranchCount = sizeof kBranches / sizeof kBranches[0];

constexpr uint32_t kClockVotes = 0x45004, kPllVotes = 0x45000, kGpll0 = 0x21000;
constexpr uint32_t kApcsPll = 0x8018, kCpuDomain = 0x10008, kApcsDebug = 0x1101C;
constexpr uint32_t kDebugSel = 0x74000, kDebugCtl = 0x74004, kDebugStatus = 0x74008, kCounterClock = 0x30034;
constexpr uint32_t kDebugCpuSel = 0x16A;
// The CPU block's modelled windows (the rest of the block is other devices':
// the page at 0x11000 is the interprocessor interrupt register's, so the
// CPU block's debug selection there is not modelled and reads as 0, the CPU
// clock).
constexpr uint32_t kApcsWindows[] = {0x8000, 0x10000};
constexpr uint32_t kApcsWindowBytes = 0x1000;

constexpr uint32_t kCbcrEnable = 0x1, kCbcrOffStatus = 0x80000000u, kCbcrStatusMask = 0xF0000000u;
constexpr uint32_t kCmdUpdate = 0x1, kCmdRootOff = 0x80000000u;
constexpr uint32_t kModeOutput = 0x1, kModeBypassOff = 0x2, kModeResetOff = 0x4, kModeVoting = 1u << 20,
                   kModeUpdate = 1u << 22, kModeAck = 1u << 30, kModeLock = 1u << 31;
constexpr uint32_t kModeRun = kModeOutput | kModeBypassOff | kModeResetOff;
constexpr uint32_t kUserMainOut = 0x1;
// The first mode read after the PLL is released takes the count from 2 to 1 and shows no lock; the
// second takes it to 0 and shows the lock in that same read.
constexpr uint32_t kLockReads = 2;

// The settings in force, apart from the register words: a new configuration written by firmware
// changes no rate until the update bit is written to the command register.
struct Domain {
  uint32_t cfg = 0, m = 0, n = 0, d = 0;  // the setting taken
  // While set, updates are not taken and the update bit stays readable as 1, so a caller polling
  // it sees the update pending.
  bool update_stuck = false;
};

struct Pll {
  uint32_t settle = 0;  // mode reads left before the lock bit shows
};

struct Model {
  std::mutex lock;
  std::unordered_map<uint32_t, uint32_t> regs[2];
  std::unordered_map<uint32_t, Domain> domains[2];  // by command register
  Pll plls[2];                                       // global, CPU
  // Indexed by row of kBranches.
  std::array<hw_clock_fault_kind, kBranchCount> faults{};
  hw_internal::WriteLog<hw_clock_write_rec, HW_CLOCK_LOG> log;
  uint32_t debug_count = 0;
  bool debug_done = false;
  // Keeps the PLL running for rate purposes, but does not show in the lock and acknowledge bits
  // that read_reg returns.
  bool other_votes = false;  // the other processors' votes for the global PLL
};
// Made on first use: the board may install the model from another file's
// static initialiser, before this file's objects are built.
Model &model() {
  // Never deleted, so an access during process exit still finds a live object.
  static Model *m = new Model;
  return *m;
}

// An offset that was never written reads 0, and the lookup adds no entry.
uint32_t reg(Block b, uint32_t off) {
  auto it = model().regs[b].find(off);
  return it == model().regs[b].end() ? 0 : it->second;
}
void set(Block b, uint32_t off, uint32_t v) { model().regs[b][off] = v; }

// Membership in the map is the test, so using operator[] on domains with any other offset would
// turn that offset into a command register.
bool is_domain(Block b, uint32_t cmd) { return model().domains[b].count(cmd) != 0; }

// ---- rates -----------------------------------------------------------------

bool pll_runs(Block b, uint32_t mode_off) {
  const uint32_t mode = reg(b, mode_off);
  // A vote counts only for the global PLL and stands in for its mode bits; the CPU PLL depends on
  // its mode register and settle count alone.
  const bool voted = b == kGcc && ((reg(kGcc, kPllVotes) & 0x1) || model().other_votes);
  const bool on = voted || ((mode & kModeRun) == kModeRun && model().plls[b].settle == 0);
  // Even a voted PLL gives no rate unless its main output is enabled in the word 16 bytes after
  // the mode register.
  return on && (reg(b, mode_off + 16) & kUserMainOut);
}

// The rate is the crystal times (L + alpha / 2^40), divided by the two output dividers. The
// power-on words give L = 41 and alpha = 0xAAAAAAAAAA, about two thirds, with both dividers 1; a
// 19.2 MHz crystal times 41.667 is 800 MHz.
uint32_t pll_hz(Block b, uint32_t mode_off) {
  if (!pll_runs(b, mode_off)) return 0;
  const uint64_t l = reg(b, mode_off + 4);
  const uint64_t alpha = (uint64_t)(reg(b, mode_off + 12) & 0xFF) << 32 | reg(b, mode_off + 8);
  const uint32_t user = reg(b, mode_off + 16);
  // Both divider fields hold the divider minus one, so a zero field divides by 1.
  const uint64_t pre = ((user >> 12) & 7) + 1, post = ((user >> 8) & 0xF) + 1;
  // The product needs 128 bits: L = 41 shifted by 40 and multiplied by a rate of some 19 million
  // already exceeds 64.
  const unsigned __int128 num = (unsigned __int128)HW_XO_HZ * ((l << 40) | alpha);
  const unsigned __int128 den = (unsigned __int128)pre * post << 40;
  // Adding half the denominator rounds to the nearest hertz instead of down.
  return (uint32_t)((num + den / 2) / den);
}

// The same selector can mean different things per block: 5 is the CPU PLL only in the CPU block,
// and 6 the sleep clock only in the global block. An unknown selector gives 0, which makes the
// domain, and the branches it feeds, count as stopped.
uint32_t source_hz(Block b, uint32_t sel) {
  switch (sel) {
    case 0: return HW_XO_HZ;
    case 1: return pll_hz(kGcc, kGpll0);
    case 5: return b == kApcs ? pll_hz(kApcs, kApcsPll) : 0;
    case 6: return b == kGcc ? HW_SLEEP_CLK_HZ : 0;
    default: return 0;
  }
}

// Works from the settings taken at the last update, not from the register words, so a half-written
// configuration does not show.
uint32_t domain_hz(Block b, uint32_t cmd) {
  auto it = model().domains[b].find(cmd);
  if (it == model().domains[b].end()) return 0;
  const Domain &d = it->second;
  uint64_t hz = source_hz(b, (d.cfg >> 8) & 7);
  const uint32_t div = d.cfg & 0x1F;
  // The field holds twice the divider minus one, which allows half steps: 31 gives 2/32, so 800
  // MHz becomes 50 MHz, and 3 gives 2/4, so it becomes 400 MHz. Zero means no division.
  if (div) hz = hz * 2 / (div + 1);
  if (d.cfg & (3u << 12)) {
    // The N register holds the inverted difference of n and m. For a quarter rate, m = 1 and the
    // register is ~3, so n = 1 + 3 = 4. A sum of 0 gives rate 0 rather than a division by zero.
    const uint32_t m = d.m, n = m + ~d.n;
    hz = n ? hz * m / n : 0;
  }
  return (uint32_t)hz;
}

// The clock's own enable bit or its vote is enough, so clearing only one of them may leave the
// clock enabled.
bool branch_enabled(const Branch &br) {
  return (reg(kGcc, br.cbcr) & kCbcrEnable) || (br.vote && (reg(kGcc, kClockVotes) & br.vote));
}

// A stuck fault overrides everything else. Without one, an enabled branch still counts as off
// while its domain has no rate.
bool branch_on(uint32_t i) {
  switch (model().faults[i]) {
    case HW_CLOCK_FAULT_STUCK_ON: return true;
    case HW_CLOCK_FAULT_STUCK_OFF: return false;
    default: return branch_enabled(kBranches[i]) && domain_hz(kGcc, kBranches[i].domain) != 0;
  }
}

uint32_t branch_hz(uint32_t i) {
  if (!branch_on(i)) return 0;
  // Bits 16 to 24 hold the divider minus one: a control word of 0x30001 has 3 there and divides by
  // 4.
  const uint32_t div = ((reg(kGcc, kBranches[i].cbcr) >> 16) & 0x1FF) + 1;
  const uint32_t hz = domain_hz(kGcc, kBranches[i].domain);
  return hz ? hz / div : HW_XO_HZ / div;  // a clock held on by a fault runs at the crystal's rate
}

int branch_index(const char *name) {
  for (uint32_t i = 0; i < kBranchCount; i++)
    if (std::strcmp(kBranches[i].name, name) == 0) return (int)i;
  return -1;
}

// The clock the debug multiplexers select, as a rate.
uint32_t debug_hz() {
  const uint32_t sel = reg(kGcc, kDebugSel) & 0x1FF;
  // The CPU clock is reached through a second multiplexer in the CPU block, where only selection 0
  // yields a rate.
  if (sel == kDebugCpuSel) return ((reg(kApcs, kApcsDebug) >> 3) & 7) == 0 ? domain_hz(kApcs, kCpuDomain) : 0;
  // A row matches when its multiplexer number is 1 and its low 9 bits equal the selection: 0x1008B
  // is found by selecting 0x8B.
  for (uint32_t i = 0; i < kBranchCount; i++)
    if ((kBranches[i].debug >> 16) == 1 && (kBranches[i].debug & 0x1FF) == sel) return branch_hz(i);
  return 0;
}

// The count whose reading maps back to the nearest multiple of 4 kHz.
uint32_t count_for(uint32_t hz) {
  // Rounds to units of 4 kHz, so a rate under 2 kHz counts 0. At 50 MHz, q = 12500, num = 12500 *
  // 65543 - 47171 = 819240329, and dividing by 9600 rounded up gives a count of 85338.
  const uint64_t q = (hz + 2000u) / 4000u;
  if (q == 0) return 0;
  const int64_t num = (int64_t)(q * 65543u) - 47171;
  return num <= 0 ? 0 : (uint32_t)((num + 9599) / 9600);
}

// ---- registers ---------------------------------------------------------------

void log_write(Block b, uint32_t off, uint32_t v) { model().log.push(hw_clock_write_rec{b, off, v}); }

// The CPU domain has no rows in the branch table and is judged by its rate. A global domain is on
// only while at least one branch it feeds is on, whatever its own setting.
bool domain_root_on(Block b, uint32_t cmd) {
  if (b == kApcs) return domain_hz(b, cmd) != 0;
  for (uint32_t i = 0; i < kBranchCount; i++)
    if (kBranches[i].domain == cmd && branch_on(i)) return true;
  return false;
}

// The index is meaningful only on true; on false i is left at kBranchCount, one past the table.
bool branch_at(uint32_t off, uint32_t &i) {
  for (i = 0; i < kBranchCount; i++)
    if (kBranches[i].cbcr == off) return true;
  return false;
}

// Status bits are merged in here and masked out of stored words by write_reg, so they cannot go
// stale when a source, vote or fault changes elsewhere.
uint32_t read_reg(Block b, uint32_t off) {
  uint32_t i = 0;
  if (is_domain(b, off)) {
    const uint32_t v = reg(b, off) & ~kCmdRootOff;
    return v | (domain_root_on(b, off) ? 0 : kCmdRootOff);
  }
  if (b == kGcc && branch_at(off, i))
    return (reg(b, off) & ~kCbcrStatusMask) | (branch_on(i) ? 0 : kCbcrOffStatus);
  if ((b == kGcc && off == kGpll0) || (b == kApcs && off == kApcsPll)) {
    Pll &p = model().plls[b];
    const uint32_t mode = reg(b, off);
    // Reading the mode register has an effect: it counts the settle time down, and only while both
    // release bits are set. Code that polls for the lock is what brings the PLL up, and pll_runs
    // gives an unvoted PLL no rate until then.
    if (p.settle && (mode & (kModeBypassOff | kModeResetOff)) == (kModeBypassOff | kModeResetOff)) p.settle--;
    // Only this processor's vote is looked at, so with that vote gone the lock bit follows the
    // mode bits even though the other votes keep the PLL running.
    const bool voted = b == kGcc && (reg(kGcc, kPllVotes) & 0x1);
    const bool locked = voted || ((mode & kModeResetOff) && p.settle == 0);
    return (mode & ~(kModeLock | kModeAck)) | (locked ? kModeLock : 0) | (voted ? kModeAck : 0);
  }
  // Bit 25 says the measurement is finished and the 25 bits below it hold the count; before that
  // the whole word reads 0.
  if (b == kGcc && off == kDebugStatus) return model().debug_done ? (1u << 25) | (model().debug_count & 0x1FFFFFF) : 0;
  return reg(b, off);
}

// The configuration, M, N and D words follow the command register at 4-byte steps.
void take_domain(Block b, uint32_t cmd) {
  Domain &d = model().domains[b][cmd];
  d.cfg = reg(b, cmd + 4);
  d.m = reg(b, cmd + 8);
  d.n = reg(b, cmd + 12);
  d.d = reg(b, cmd + 16);
}

void write_reg(Block b, uint32_t off, uint32_t v) {
  // The value is logged as the firmware wrote it, before the status and update bits are masked
  // off.
  log_write(b, off, v);
  uint32_t i = 0;
  if (is_domain(b, off)) {
    const bool stuck = model().domains[b][off].update_stuck;
    if ((v & kCmdUpdate) && !stuck) {
      take_domain(b, off);
      // A taken update clears its bit at once, so the first poll already sees it done.
      v &= ~kCmdUpdate;
    }
    set(b, off, v & ~kCmdRootOff);
    return;
  }
  if (b == kGcc && branch_at(off, i)) {
    set(b, off, v & ~kCbcrStatusMask);
    return;
  }
  if ((b == kGcc && off == kGpll0) || (b == kApcs && off == kApcsPll)) {
    const uint32_t was = reg(b, off);
    const uint32_t ready = kModeBypassOff | kModeResetOff;
    // Settling starts when the two release bits become set together. Writing the mode again with
    // both still set, such as 0x6 and then 0x7, does not restart it.
    if ((v & ready) == ready && (was & ready) != ready) model().plls[b].settle = kLockReads;
    // Putting the PLL back in reset drops the lock, and the next release has to settle again.
    if (!(v & kModeResetOff)) model().plls[b].settle = kLockReads;
    set(b, off, v & ~(kModeUpdate | kModeLock | kModeAck));  // an update is taken at once
    return;
  }
  if (b == kGcc && off == kDebugCtl) {
    set(b, off, v);
    // Any write to the control register discards the old result first, so a count from an earlier
    // request cannot pass for the new one.
    model().debug_done = false;
    const bool counter_runs = (reg(kGcc, kCounterClock) & kCbcrEnable) != 0;
    const bool debug_on = (reg(kGcc, kDebugSel) & (1u << 16)) != 0;
    // The count is made within the write itself, but only with the start bit set, the counter's
    // clock enabled and the debug output on. If one is missing, the status stays 0 and a caller
    // waiting for it times out.
    if ((v & (1u << 20)) && counter_runs && debug_on) {
      model().debug_count = count_for(debug_hz());
      model().debug_done = true;
    }
    return;
  }
  set(b, off, v);
}

uint32_t gcc_read(void *, uint32_t off) {
  std::lock_guard<std::mutex> l(model().lock);
  return read_reg(kGcc, off);
}
std::atomic<void (*)(uint32_t, uint32_t)> g_write_hook{nullptr};

void gcc_write(void *, uint32_t off, uint32_t v) {
  {
    std::lock_guard<std::mutex> l(model().lock);
    write_reg(kGcc, off, v);
  }
  // Called after the lock is released, so the hook may call back into the model, for example
  // hw_clock_get, without deadlock. The value passed is the raw one, and writes to the CPU block
  // do not come here.
  if (auto *hook = g_write_hook.load()) hook(off, v);
}
uint32_t apcs_read(void *ctx, uint32_t off) {
  std::lock_guard<std::mutex> l(model().lock);
  // The context is the window's offset within the CPU block; offset 8 in the window at 0x10000
  // becomes 0x10008, the CPU domain's command register.
  return read_reg(kApcs, (uint32_t)reinterpret_cast<uintptr_t>(ctx) + off);
}
void apcs_write(void *ctx, uint32_t off, uint32_t v) {
  std::lock_guard<std::mutex> l(model().lock);
  write_reg(kApcs, (uint32_t)reinterpret_cast<uintptr_t>(ctx) + off, v);
}

// Sets a domain without an update write or a log entry. Selector 1 with divider bits 31 stores the
// configuration 0x11F.
void set_domain(Block b, uint32_t cmd, uint32_t sel, uint32_t div_bits) {
  set(b, cmd + 4, sel << 8 | div_bits);
  take_domain(b, cmd);
}

// What the boot chain leaves: the global PLL at 800 MHz, voted on (by this
// processor and by the power processor, which keeps it for the buses); the CPU
// PLL off; the CPU at 400 MHz from the global PLL; switchable domains on the
// crystal; the bus domains at 50 MHz, crypto at 100 MHz; the voted clocks,
// the power bus's clocks and the crypto engine's AHB clock (read-only to
// this processor, kept on for the engine by its owner) running.
void power_on() {
  std::lock_guard<std::mutex> l(model().lock);
  for (auto &r : model().regs) r.clear();
  for (auto &d : model().domains) d.clear();
  model().plls[0] = model().plls[1] = Pll{};
  model().faults.fill(HW_CLOCK_FAULT_OFF);
  model().log.clear();
  model().debug_count = 0;
  model().debug_done = false;
  // With this set, the global PLL, and the CPU clock fed from it, keeps running when firmware
  // withdraws its own vote.
  model().other_votes = true;
  for (const Branch &br : kBranches) {
    // Naming the entry creates it, which is what makes is_domain true for this offset.
    model().domains[kGcc][br.domain];
    set(kGcc, br.cbcr, 0);
  }
  // Puts the domains on the crystal first; the calls after it override single ones, so they must
  // stay below this loop.
  for (const Branch &br : kBranches) set_domain(kGcc, br.domain, 0, 0);
  set_domain(kGcc, 0x27000, 1, 31);
  set_domain(kGcc, 0x13020, 1, 31);
  set_domain(kGcc, 0x2E024, 1, 31);
  // Divider bits 15 give 2/16, which takes 800 MHz to 100 MHz.
  set_domain(kGcc, 0x16004, 1, 15);
  set_domain(kGcc, 0x30000, 6, 0);
  set(kGcc, kGpll0, kModeVoting);
  set(kGcc, kGpll0 + 4, 41);
  set(kGcc, kGpll0 + 8, 0xAAAAAAAAu);
  set(kGcc, kGpll0 + 12, 0xAA);
  set(kGcc, kGpll0 + 16, kUserMainOut | 1u << 24);
  set(kGcc, kPllVotes, 0x1);
  set(kGcc, kClockVotes, 0x400 | 0x200 | 0x100 | 0x4 | 0x2);
  set(kGcc, 0x16024, kCbcrEnable);
  set(kGcc, 0x2E03C, kCbcrEnable);
  set(kGcc, 0x2E01C, kCbcrEnable);
  model().domains[kApcs][kCpuDomain];
  set_domain(kApcs, kCpuDomain, 1, 3);
}

// Returns the fields without braces, so that the caller can put a name in front of them.
std::string state_json(const hw_clock_state &s) {
  return std::string("\"on\":") + (s.on ? "true" : "false") + ",\"hz\":" + std::to_string(s.hz);
}

std::string clock_command(const std::vector<std::string> &args, std::string &error) {
  hw_clock_state s{};
  if (args.empty()) {
    std::string list;
    for (uint32_t i = 0; i < kBranchCount; i++) {
      // The lock is taken anew for each clock, so firmware running meanwhile can change a shared
      // source between two rows of the list.
      hw_clock_get(kBranches[i].name, &s);
      list += std::string(i ? "," : "") + "{\"name\":\"" + kBranches[i].name + "\"," + state_json(s) + "}";
    }
    return "\"clocks\":[" + list + "]";
  }
  if (args[0] == "fault" && args.size() == 3) {
    const std::string &k = args[2];
    // An unknown word becomes -1, which is checked below before the value can reach the fault
    // array.
    const hw_clock_fault_kind kind = k == "stuck-on"    ? HW_CLOCK_FAULT_STUCK_ON
                                     : k == "stuck-off" ? HW_CLOCK_FAULT_STUCK_OFF
                                     : k == "off"       ? HW_CLOCK_FAULT_OFF
                                                        : (hw_clock_fault_kind)-1;
    if (kind == (hw_clock_fault_kind)-1) error = "a fault is stuck-on, stuck-off or off";
    else if (hw_clock_fault(args[1].c_str(), kind) != 0) error = "no such clock: " + args[1];
    return "";
  }
  if (args.size() == 1 && hw_clock_get(args[0].c_str(), &s) == 0) return state_json(s);
  error = args.size() == 1 ? "no such clock: " + args[0]
                           : "usage: clock | clock <name> | clock cpu | clock fault <name> stuck-on|stuck-off|off";
  return "";
}

}  // namespace

extern "C" {

// The board's power-off: the controller back at its power-on state.
void hw_clock_ctrl_power_off(void) { power_on(); }

void hw_clock_ctrl_install(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    // The registers and domains must be filled before the windows are added, or an early access
    // would find no command registers.
    power_on();
    hw_mmio_add(HW_GCC_BASE, HW_GCC_SIZE, gcc_read, gcc_write, nullptr);
    for (uint32_t w : kApcsWindows)
      hw_mmio_add(HW_APCS_BASE + w, kApcsWindowBytes, apcs_read, apcs_write, reinterpret_cast<void *>(uintptr_t{w}));
    hw_power_on_hook_add(power_on);
  });
}

// Returns -1 for a null argument or an unknown name and leaves out untouched. The CPU name is
// handled first because that clock has no row in the table.
int hw_clock_get(const char *name, hw_clock_state *out) {
  if (!name || !out) return -1;
  std::lock_guard<std::mutex> l(model().lock);
  if (std::strcmp(name, HW_CLOCK_CPU_NAME) == 0) {
    out->hz = domain_hz(kApcs, kCpuDomain);
    out->on = out->hz != 0;
    return 0;
  }
  const int i = branch_index(name);
  if (i < 0) return -1;
  out->on = branch_on((uint32_t)i);
  out->hz = branch_hz((uint32_t)i);
  return 0;
}

uint32_t hw_clock_count(void) { return kBranchCount; }

const char *hw_clock_name(uint32_t i) { return i < kBranchCount ? kBranches[i].name : nullptr; }

int hw_clock_fault(const char *name, hw_clock_fault_kind kind) {
  if (!name) return -1;
  std::lock_guard<std::mutex> l(model().lock);
  const int i = branch_index(name);
  if (i < 0) return -1;
  if (kind == HW_CLOCK_FAULT_STUCK_UPDATE) {
    // The mark goes on the domain, so naming gcc_dcc_clk also blocks updates for the other clocks
    // fed by 0x27000. A stuck-on or stuck-off fault already set on the clock stays in place.
    model().domains[kGcc][kBranches[i].domain].update_stuck = true;
    return 0;
  }
  model().faults[(uint32_t)i] = kind;
  // Turning the fault off also frees the domain's updates, even if they were blocked through
  // another clock that shares it.
  if (kind == HW_CLOCK_FAULT_OFF) model().domains[kGcc][kBranches[i].domain].update_stuck = false;
  return 0;
}

uint32_t hw_clock_write_log(hw_clock_write_rec *out, uint32_t max) {
  std::lock_guard<std::mutex> l(model().lock);
  return model().log.copy(out, max);
}

// A null function removes the hook. The pointer is atomic because register writes load it outside
// the model lock.
void hw_clock_ctrl_set_write_hook(void (*fn)(uint32_t offset, uint32_t value)) { g_write_hook = fn; }

void hw_clock_register_control_commands(void) {
  control::register_command("clock", "clock controller: clock [<name>|cpu] | clock fault <name> stuck-on|stuck-off|off",
                            clock_command);
}

}  // extern "C"
