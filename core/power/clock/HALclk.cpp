// The clock hardware layer's install, accessors, dispatch and register
// sequences (HALclk.h). The tree itself is HALclkTree.cpp.
#include "HALclk.h"

#include <cstddef>

#include "hw/hw.h"

namespace {

// ---- state -------------------------------------------------------------------

HAL_clk_PlatformType g_platform{};
// Mapped base per block, filled by HAL_clk_SetBase. Zero means not mapped, and base_of then falls
// back to the block's physical address. HAL_clk_Init does not clear this table, so bases set
// before it stay in force.
uint32_t g_base[HAL_CLK_BLOCK_COUNT] = {};
// Head of one linked list that joins the CPU and GCC domains. It is null until HAL_clk_Init has
// run, so enumeration finds nothing before that.
HAL_clk_ClockDomainDesc *g_domains = nullptr;
uint32_t g_domain_count = 0, g_clock_count = 0;

// One entry per source number. An entry with null pointers is a source without hardware control:
// pll() returns null for it and the source dispatch macros skip the call.
struct SourceSlot {
  const HAL_clk_SourceDesc *desc;
  const HAL_clk_SourceControl *ops;
};
SourceSlot g_sources[HAL_CLK_NUM_SOURCES] = {};

// An out-of-range block yields 0, so rd and wr would then access the bare offset as an address;
// callers must pass a valid block number.
uint32_t base_of(uint32_t block) {
  if (block >= HAL_CLK_BLOCK_COUNT) return 0;
  return g_base[block] != 0 ? g_base[block] : HAL_clk_Blocks[block].phys;
}

uint32_t rd(uint32_t block, uint32_t off) { return hw_read32(base_of(block) + off); }
void wr(uint32_t block, uint32_t off, uint32_t v) { hw_write32(base_of(block) + off, v); }
// The read and the write are two separate accesses, so two updates of the same register must not
// overlap, or one of them loses its bits. The same holds for clear_bits, pset and pclr.
void set_bits(uint32_t block, uint32_t off, uint32_t bits) { wr(block, off, rd(block, off) | bits); }
void clear_bits(uint32_t block, uint32_t off, uint32_t bits) { wr(block, off, rd(block, off) & ~bits); }

// The domain pointer is filled in by HAL_clk_InstallClockDomains. A clock that belongs to no
// domain is taken to have its registers in the GCC block.
uint32_t block_of(const HAL_clk_ClockDesc *c) { return c->domain ? c->domain->block : (uint32_t)HAL_CLK_BLOCK_GCC; }

// Polls until test() holds, at most HAL_CLK_POLL_MAX times 1 us apart.
template <typename Test>
bool wait_for(Test test) {
  for (uint32_t i = 0; i < HAL_CLK_POLL_MAX; i++) {
    if (test()) return true;
    HAL_clk_BusyWait(1);
  }
  // One last test after the final delay, so a condition that comes true during that delay still
  // counts as success rather than a timeout.
  return test();
}

// ---- clocks --------------------------------------------------------------------

constexpr uint32_t kCbcrEnable = 0x1, kBcrAssert = 0x1;
constexpr uint32_t kDivShift = 16, kDivMask = 0x1FFu << kDivShift;

// A clock with a vote register is switched through its vote bits and its own cbcr is left alone;
// otherwise bit 0 of cbcr is the switch. clk_disable and clk_is_enabled make the same choice, so
// all three act on the same bits. Nothing here waits for the clock to start; clk_is_on reports
// that.
void clk_enable(HAL_clk_ClockDesc *c) {
  if (c->vote_reg) set_bits(block_of(c), c->vote_reg, c->vote_mask);
  else set_bits(block_of(c), c->cbcr, kCbcrEnable);
}
void clk_disable(HAL_clk_ClockDesc *c) {
  if (c->vote_reg) clear_bits(block_of(c), c->vote_reg, c->vote_mask);
  else clear_bits(block_of(c), c->cbcr, kCbcrEnable);
}
int clk_is_enabled(HAL_clk_ClockDesc *c) {
  if (c->vote_reg) return (rd(block_of(c), c->vote_reg) & c->vote_mask) != 0;
  return (rd(block_of(c), c->cbcr) & kCbcrEnable) != 0;
}
// Reports the running state from the top four bits of cbcr, not the request that clk_is_enabled
// reads. Values 0 and 2 count as on, so a register reading 0x20000001 is on and 0x80000000 is off.
int clk_is_on(HAL_clk_ClockDesc *c) {
  const uint32_t status = rd(block_of(c), c->cbcr) >> 28;
  return status == 0 || status == 2;
}
// Asserting and releasing are separate calls: the block stays in reset until this is called again
// with assert at 0. A zero bcr means the clock has no reset, and clk_is_reset then returns 0.
void clk_reset(HAL_clk_ClockDesc *c, int assert) {
  if (!c->bcr) return;
  if (assert) set_bits(block_of(c), c->bcr, kBcrAssert);
  else clear_bits(block_of(c), c->bcr, kBcrAssert);
}
int clk_is_reset(HAL_clk_ClockDesc *c) { return c->bcr && (rd(block_of(c), c->bcr) & kBcrAssert) != 0; }
// The field holds the divider minus one in bits 16 to 24, so 4 is written as 0x30000 and reads
// back through clk_get_divider as 4. Both 0 and 1 mean undivided. The nine bits hold dividers up
// to 512. The other bits of cbcr, the enable bit among them, are preserved.
void clk_set_divider(HAL_clk_ClockDesc *c, uint32_t div) {
  const uint32_t field = div > 1 ? div - 1 : 0;
  const uint32_t v = rd(block_of(c), c->cbcr);
  wr(block_of(c), c->cbcr, (v & ~kDivMask) | ((field << kDivShift) & kDivMask));
}
uint32_t clk_get_divider(HAL_clk_ClockDesc *c) {
  // Without a cbcr there is no divider field to read, so the clock counts as undivided.
  if (!c->cbcr) return 1;
  return ((rd(block_of(c), c->cbcr) & kDivMask) >> kDivShift) + 1;
}
// Kinds come in set and clear pairs: 0 and 1 for bit 14, 2 and 3 for bit 13. Kind 4 only sets bit
// 12, and other values change nothing.
void clk_mem_retention(HAL_clk_ClockDesc *c, uint32_t kind) {
  switch (kind) {
    case 0: set_bits(block_of(c), c->cbcr, 1u << 14); break;
    case 1: clear_bits(block_of(c), c->cbcr, 1u << 14); break;
    case 2: set_bits(block_of(c), c->cbcr, 1u << 13); break;
    case 3: clear_bits(block_of(c), c->cbcr, 1u << 13); break;
    case 4: set_bits(block_of(c), c->cbcr, 1u << 12); break;
    default: break;
  }
}

// ---- domains -------------------------------------------------------------------

constexpr uint32_t kCmdUpdate = 0x1, kCmdRootOff = 0x80000000u;
constexpr uint32_t kCfgDivMask = 0x1F, kCfgSelShift = 8, kCfgSelMask = 0x7u << kCfgSelShift;
constexpr uint32_t kCfgModeMask = 0x3u << 12, kCfgCounterMode = 0x2u << 12;

// Programs the domain's root from registers laid out after cmd: configuration at +4, then M, N and
// D at +8, +12 and +16. The new values are staged first and taken over together when the update
// bit is set.
int dom_config_mux(HAL_clk_ClockDomainDesc *d, const HAL_clk_ClockMuxConfigType *cfg) {
  const int32_t sel = HAL_clk_MapSource(d->ops->mux_map, cfg->source);
  if (sel < 0) return 0;
  uint32_t v = rd(d->block, d->cmd + 4);
  v &= ~(kCfgDivMask | kCfgSelMask | kCfgModeMask);
  // The divider is stored as div2x - 1, so 5 is written as 4 and dom_detect_mux returns 5 again.
  // Both 0 and 1 store 0, which reads back as 1.
  v |= (cfg->div2x ? (cfg->div2x - 1) & kCfgDivMask : 0) | ((uint32_t)sel << kCfgSelShift);
  // The fractional counter is used only for 0 < m < n. Otherwise the mode bits stay cleared, and
  // whatever M, N and D still hold has no part in the configuration that dom_detect_mux reports.
  if (cfg->m > 0 && cfg->m < cfg->n) {
    wr(d->block, d->cmd + 8, cfg->m);
    // N is stored as the complement of n - m. For m = 1 and n = 4 this writes ~3, and
    // dom_detect_mux recovers n as 1 + 3 = 4.
    wr(d->block, d->cmd + 12, ~(cfg->n - cfg->m));
    wr(d->block, d->cmd + 16, ~cfg->n2d);
    v |= kCfgCounterMode;
  }
  wr(d->block, d->cmd + 4, v);
  // The update bit must come after all the other writes, since it makes the hardware take them
  // over. The hardware clears it when the switch is done, which is what the wait below looks for.
  set_bits(d->block, d->cmd, kCmdUpdate);
  return wait_for([d] { return (rd(d->block, d->cmd) & kCmdUpdate) == 0; }) ? 0 : HAL_CLK_TIMEOUT;
}

// Reverses dom_config_mux by reading the registers back. A selector missing from the domain's map
// gives source 0, and m, n and n2d stay 0 unless a counter mode is set.
void dom_detect_mux(HAL_clk_ClockDomainDesc *d, HAL_clk_ClockMuxConfigType *cfg) {
  const uint32_t v = rd(d->block, d->cmd + 4);
  *cfg = HAL_clk_ClockMuxConfigType{};
  cfg->source = HAL_clk_MapSelection(d->ops->mux_map, (v & kCfgSelMask) >> kCfgSelShift);
  cfg->div2x = (v & kCfgDivMask) + 1;
  if (v & kCfgModeMask) {
    cfg->m = rd(d->block, d->cmd + 8);
    cfg->n = cfg->m + ~rd(d->block, d->cmd + 12);
    cfg->n2d = ~rd(d->block, d->cmd + 16);
  }
}

// The root-off flag is a status with inverted sense: a clear bit means the root is running.
int dom_is_on(HAL_clk_ClockDomainDesc *d) { return (rd(d->block, d->cmd) & kCmdRootOff) == 0; }

// ---- PLLs ----------------------------------------------------------------------

constexpr uint32_t kModeOutput = 0x1, kModeBypassOff = 0x2, kModeResetOff = 0x4, kModeVoting = 1u << 20,
                   kModeUpdate = 1u << 22, kModeAck = 1u << 30, kModeLock = 1u << 31;
constexpr uint32_t kL = 4, kAlpha = 8, kAlphaU = 12, kUser = 16, kCtl = 20, kCtl2 = 32, kStatus = 36, kFreqCtl = 40;

// Gives null both for a source number out of range and for a source that was never installed.
// Every PLL operation goes through this check before it touches a register.
const HAL_clk_SourceDesc *pll(uint32_t src) { return src < HAL_CLK_NUM_SOURCES ? g_sources[src].desc : nullptr; }

// Offsets are relative to the PLL's mode register, so offset 0 is the mode register itself.
uint32_t prd(const HAL_clk_SourceDesc *p, uint32_t off) { return rd(p->block, p->mode + off); }
void pwr(const HAL_clk_SourceDesc *p, uint32_t off, uint32_t v) { wr(p->block, p->mode + off, v); }
void pset(const HAL_clk_SourceDesc *p, uint32_t off, uint32_t bits) { pwr(p, off, prd(p, off) | bits); }
void pclr(const HAL_clk_SourceDesc *p, uint32_t off, uint32_t bits) { pwr(p, off, prd(p, off) & ~bits); }

bool wait_lock(const HAL_clk_SourceDesc *p) {
  return wait_for([p] { return (prd(p, 0) & kModeLock) != 0; });
}
bool wait_update(const HAL_clk_SourceDesc *p) {
  return wait_for([p] { return (prd(p, 0) & kModeUpdate) == 0; });
}

// Needs output, bypass-off and reset-off all set. This is the state the enable sequences request;
// the lock bit is not looked at, nor is any vote.
int pll_is_enabled(uint32_t src) {
  const HAL_clk_SourceDesc *p = pll(src);
  return p && (prd(p, 0) & (kModeOutput | kModeBypassOff | kModeResetOff)) == (kModeOutput | kModeBypassOff | kModeResetOff);
}

// Returns 1 once the PLL is locked with its output on, and 0 for an unknown source, an unknown
// mode or a timeout. Each mode undoes what pll_disable did under the same number, so the two calls
// must use matching modes. In every mode the output is opened only after lock, so that consumers
// never see the clock while it is still settling.
int pll_enable(uint32_t src, uint32_t mode, uint32_t *saved) {
  const HAL_clk_SourceDesc *p = pll(src);
  if (!p) return 0;
  switch (mode) {
    // Full start: leave bypass, wait 5 us, leave reset, wait for lock. A PLL that already has all
    // three bits set is left untouched.
    case 0:
      if (pll_is_enabled(src)) return 1;
      pset(p, kCtl, 1u << 2);
      pset(p, 0, kModeBypassOff);
      HAL_clk_BusyWait(5);
      pset(p, 0, kModeResetOff);
      if (!wait_lock(p)) return 0;
      pset(p, 0, kModeOutput);
      return 1;
    // Bypass-off is not touched here, because pll_disable in mode 1 leaves it set and only puts
    // the PLL back in reset.
    case 1:
      pset(p, kCtl, 0x7u << 3);
      pset(p, 0, kModeResetOff);
      if (!wait_lock(p)) return 0;
      pset(p, 0, kModeOutput);
      pclr(p, kCtl, 0x7u << 3);
      return 1;
    // Restart from a saved value: saved must hold the status word that pll_disable stored in mode
    // 2. It is written to kFreqCtl and latched by an update before the PLL leaves reset; a second
    // update goes out together with the reset release. Control bits 3 to 6 are set for the
    // sequence, bit 6 being dropped between the two updates and the rest after lock.
    case 2:
      if (!saved) return 0;
      pset(p, 0, kModeBypassOff);
      HAL_clk_BusyWait(5);
      pwr(p, kFreqCtl, *saved);
      pset(p, kCtl, 0xFu << 3);
      pset(p, 0, kModeUpdate);
      if (!wait_update(p)) return 0;
      pclr(p, kCtl, 1u << 6);
      pset(p, 0, kModeUpdate | kModeResetOff);
      if (!wait_lock(p)) return 0;
      pset(p, 0, kModeOutput);
      pclr(p, kCtl, 0xFu << 3);
      return 1;
    // The PLL was never put in bypass or reset by the matching disable, so clearing control bit 1
    // is enough to let it run again. Bit 0 of kCtl2 is held only for the lock wait.
    case 3:
      pset(p, kCtl2, 0x1);
      pclr(p, kCtl, 1u << 1);
      if (!wait_lock(p)) return 0;
      pclr(p, kCtl2, 0x1);
      pset(p, 0, kModeOutput);
      return 1;
    default: return 0;
  }
}

void pll_disable(uint32_t src, uint32_t mode, uint32_t *saved) {
  const HAL_clk_SourceDesc *p = pll(src);
  if (!p) return;
  // The output is gated first in every mode, even an unknown one, so that consumers are cut off
  // before the PLL itself is disturbed.
  pclr(p, 0, kModeOutput);
  switch (mode) {
    case 0:
      HAL_clk_BusyWait(1);
      pclr(p, 0, kModeOutput | kModeBypassOff | kModeResetOff);
      break;
    case 1:
      HAL_clk_BusyWait(1);
      pclr(p, 0, kModeOutput | kModeResetOff);
      break;
    case 2:
      HAL_clk_BusyWait(1);
      pwr(p, kCtl, (prd(p, kCtl) & ~(0x7u << 8)) | (1u << 1));
      // The status has to be read before the reset below, while the PLL still holds its operating
      // point. With a null saved nothing is stored, and pll_enable in mode 2 needs that value.
      if (saved) *saved = prd(p, kStatus);
      pclr(p, 0, kModeOutput | kModeBypassOff | kModeResetOff);
      pclr(p, kCtl, (1u << 1) | (0x7u << 8));
      break;
    case 3:
      HAL_clk_BusyWait(5);
      pset(p, kCtl, 1u << 1);
      break;
    default: break;
  }
}

// Output requests map to bits 0 to 3 of the user register: main is bit 0, outputs 1 to 3 are bits
// 1 to 3. Vote mode lives in the mode register instead. Requests not listed are ignored.
void pll_config(uint32_t src, uint32_t request) {
  const HAL_clk_SourceDesc *p = pll(src);
  if (!p) return;
  switch (request) {
    case HAL_CLK_CONFIG_SOURCE_VOTE_MODE_ENABLE: pset(p, 0, kModeVoting); break;
    case HAL_CLK_CONFIG_SOURCE_VOTE_MODE_DISABLE: pclr(p, 0, kModeVoting); break;
    case HAL_CLK_CONFIG_SOURCE_OUT1_DISABLE: pclr(p, kUser, 1u << 1); break;
    case HAL_CLK_CONFIG_SOURCE_OUT1_ENABLE: pset(p, kUser, 1u << 1); break;
    case HAL_CLK_CONFIG_SOURCE_OUT2_DISABLE: pclr(p, kUser, 1u << 2); break;
    case HAL_CLK_CONFIG_SOURCE_OUT2_ENABLE: pset(p, kUser, 1u << 2); break;
    case HAL_CLK_CONFIG_SOURCE_OUT3_DISABLE: pclr(p, kUser, 1u << 3); break;
    case HAL_CLK_CONFIG_SOURCE_OUT3_ENABLE: pset(p, kUser, 1u << 3); break;
    case HAL_CLK_CONFIG_SOURCE_MAIN_DISABLE: pclr(p, kUser, 1u << 0); break;
    case HAL_CLK_CONFIG_SOURCE_MAIN_ENABLE: pset(p, kUser, 1u << 0); break;
    default: break;
  }
}

// Post-dividers 2, 4, 8 and 16 (and 1) are written as the divider - 1.
bool post_div_ok(uint32_t d) { return d == 0 || d == 1 || d == 2 || d == 4 || d == 8 || d == 16; }

// Merges the configuration into the current user register value. Only the fields cleared here are
// replaced, so the output enables set by pll_config survive. For vco 1, pre_div 2, post_div 4 and
// a nonzero alpha the fields come to 0x01101300. A pre_div or post_div of 0 leaves its field at 0,
// which means divide by one.
uint32_t user_bits(const HAL_clk_PLLConfigType *cfg, uint32_t user) {
  user &= ~((0x3u << 20) | (0x7u << 12) | (0xFu << 8) | (1u << 24));
  if (cfg->vco == 1) user |= 1u << 20;
  if (cfg->vco == 2) user |= 1u << 21;
  if (cfg->pre_div >= 1 && cfg->pre_div <= 8) user |= (cfg->pre_div - 1) << 12;
  if (cfg->post_div > 1) user |= (cfg->post_div - 1) << 8;
  if (cfg->alpha || cfg->alpha_u) user |= 1u << 24;
  return user;
}

// Mode 0 stops the PLL and rewrites the whole configuration; modes 1 and 2 change a PLL in place.
// The in-place modes write only L and alpha, plus the post-divider when apcs is set, and ignore
// vco and pre_div. The result is 1 for done and 0 for refused or timed out.
int pll_config_pll_common(uint32_t src, const HAL_clk_PLLConfigType *cfg, uint32_t mode, bool apcs) {
  const HAL_clk_SourceDesc *p = pll(src);
  if (!p || !cfg || !post_div_ok(cfg->post_div)) return 0;
  if (mode == 0) {
    const bool ran = pll_is_enabled(src) != 0;
    if (ran) pll_disable(src, 0, nullptr);
    // Vote mode is switched off while the registers are rewritten and restored afterwards, so its
    // earlier state has to be remembered here.
    const bool voting = (prd(p, 0) & kModeVoting) != 0;
    if (voting) pclr(p, 0, kModeVoting);
    pwr(p, kL, cfg->l);
    pwr(p, kAlpha, cfg->alpha);
    pwr(p, kAlphaU, cfg->alpha_u);
    pwr(p, kUser, user_bits(cfg, prd(p, kUser)));
    // Restores vote mode. Bits 8 to 19 are replaced by bit 14 alone while bit 21 is held high,
    // then bit 21 is dropped with the vote bit still set. This branch comes before the restart
    // below: a PLL in vote mode is not re-enabled directly, its votes decide whether it runs.
    if (voting) {
      pset(p, 0, 1u << 21);
      pwr(p, 0, (prd(p, 0) & ~(0xFFFu << 8)) | (1u << 14) | (1u << 20) | (1u << 21));
      pwr(p, 0, (prd(p, 0) & ~((0xFFFu << 8) | (1u << 21))) | (1u << 14) | (1u << 20));
    } else if (ran) {
      pll_enable(src, 0, nullptr);
    }
    return 1;
  }
  if (mode != 1 && mode != 2) return 0;
  const uint32_t user = prd(p, kUser);
  const uint32_t old_post = ((user >> 8) & 0xF) + 1, new_post = cfg->post_div ? cfg->post_div : 1;
  // Refused before anything is written, because the in-place path for this PLL handles only
  // post-dividers 1 and 2.
  if (apcs && new_post > 2) return 0;
  auto set_post = [&] { pwr(p, kUser, (prd(p, kUser) & ~(0xFu << 8)) | ((new_post - 1) << 8)); };
  // A larger divider goes in before the new L and a smaller one after it, so the output does not
  // overshoot. Going from L 40 undivided to L 60 halved passes 40, 20, 30 times the reference;
  // changing L first would pass 60. On the way back L drops first, giving 30, 20, 40.
  if (apcs && old_post == 1 && new_post == 2) set_post();
  pwr(p, kL, cfg->l);
  pwr(p, kAlpha, cfg->alpha);
  pwr(p, kAlphaU, cfg->alpha_u);
  // Mode 1 latches the new values with an update and waits until they are taken and the PLL is
  // locked. Mode 2 only writes the registers and returns without an update or a wait.
  if (mode == 1) {
    pset(p, 0, kModeUpdate);
    if (!wait_update(p) || !wait_lock(p)) return 0;
  }
  if (apcs && old_post == 2 && new_post == 1) set_post();
  return 1;
}

int pll_config_pll(uint32_t src, const HAL_clk_PLLConfigType *cfg, uint32_t mode) {
  return pll_config_pll_common(src, cfg, mode, false);
}
int apcs_config_pll(uint32_t src, const HAL_clk_PLLConfigType *cfg, uint32_t mode) {
  return pll_config_pll_common(src, cfg, mode, true);
}

void pll_detect(uint32_t src, HAL_clk_PLLConfigType *cfg) {
  const HAL_clk_SourceDesc *p = pll(src);
  *cfg = HAL_clk_PLLConfigType{};
  if (!p) return;
  const uint32_t user = prd(p, kUser);
  cfg->source = HAL_CLK_SOURCE_XO;
  cfg->l = prd(p, kL);
  cfg->alpha = prd(p, kAlpha);
  cfg->alpha_u = prd(p, kAlphaU);
  cfg->vco = (user >> 20) & 0x3;
  cfg->pre_div = ((user >> 12) & 0x7) + 1;
  cfg->post_div = ((user >> 8) & 0x3) + 1;
}

// Sets this processor's vote bits and waits for the acknowledge bit in the mode register. A source
// without a vote register returns 0. Withdrawing the vote does not wait, since other voters may
// keep the PLL running.
int pll_enable_vote(uint32_t src) {
  const HAL_clk_SourceDesc *p = pll(src);
  if (!p || !p->vote_reg) return 0;
  set_bits(p->block, p->vote_reg, p->vote_mask);
  return wait_for([p] { return (prd(p, 0) & kModeAck) != 0; }) ? 1 : 0;
}
void pll_disable_vote(uint32_t src) {
  const HAL_clk_SourceDesc *p = pll(src);
  if (p && p->vote_reg) clear_bits(p->block, p->vote_reg, p->vote_mask);
}
// Tells whether the vote bits are set, not whether the PLL runs.
int pll_is_vote_enabled(uint32_t src) {
  const HAL_clk_SourceDesc *p = pll(src);
  return p && p->vote_reg && (rd(p->block, p->vote_reg) & p->vote_mask) != 0;
}

// ---- measurement ---------------------------------------------------------------

constexpr uint32_t kDebugSel = 0x74000, kDebugCtl = 0x74004, kDebugStatus = 0x74008, kCounterClock = 0x30034;
constexpr uint32_t kApcsDebug = 0x1101C, kDebugCpuSel = 0x16A;
constexpr uint32_t kDebugEnable = 1u << 16, kDebugDiv4 = 3u << 12, kCountStart = 1u << 20, kCountDone = 1u << 25;
constexpr uint32_t kWindow = 0x8000;

// Enters a PLL in the source table: only type-2 PLLs have hardware
// operations (their registers are reached through the mapped block bases).
void HAL_clk_InstallPLL(uint32_t source, const HAL_clk_SourceDesc &desc, const HAL_clk_SourceControl &ops) {
  if (desc.type == 2) g_sources[source] = {&desc, &ops};
}

// Appends n domains at tail, which must point at the null link ending the list. Each clock gets
// its domain pointer here, and block_of depends on it. Clearing next on every entry keeps links
// from an earlier install from leaking into the new list.
void HAL_clk_InstallClockDomains(HAL_clk_ClockDomainDesc *list, uint32_t n, HAL_clk_ClockDomainDesc **tail) {
  for (uint32_t i = 0; i < n; i++) {
    HAL_clk_ClockDomainDesc *d = &list[i];
    for (uint32_t k = 0; k < d->clock_count; k++) d->clocks[k].domain = d;
    d->next = nullptr;
    *tail = d;
    tail = &d->next;
    g_domain_count++;
    g_clock_count += d->clock_count;
  }
}

}  // namespace

extern "C" {

const HAL_clk_ClockControl HAL_clk_GenericClockControl = {
    clk_enable, clk_disable, clk_is_enabled, clk_is_on, clk_reset, clk_is_reset, nullptr, nullptr,
    clk_set_divider, clk_get_divider, clk_mem_retention, nullptr};
// State and divider can be read, but the slots that would change the clock are null.
// HAL_clk_IsClockSupported then answers 0 for them and the dispatch calls do nothing.
const HAL_clk_ClockControl HAL_clk_ReadOnlyClockControl = {
    nullptr, nullptr, clk_is_enabled, clk_is_on, nullptr, clk_is_reset, nullptr, nullptr,
    nullptr, clk_get_divider, nullptr, nullptr};
const HAL_clk_ClockDomainControl HAL_clk_SwitchableDomainControl = {dom_config_mux, dom_detect_mux, dom_is_on,
                                                                    HAL_clk_GccMuxMap};
// Without config_mux the mux can be read but not switched, and HAL_clk_IsClockDomainSupported
// returns 0.
const HAL_clk_ClockDomainControl HAL_clk_FixedDomainControl = {nullptr, dom_detect_mux, dom_is_on, HAL_clk_GccMuxMap};
const HAL_clk_ClockDomainControl HAL_clk_CpuDomainControl = {dom_config_mux, dom_detect_mux, dom_is_on,
                                                             HAL_clk_CpuMuxMap};
const HAL_clk_SourceControl HAL_clk_PllControl = {pll_enable,     pll_disable, pll_is_enabled,
                                                  pll_config,     pll_config_pll, pll_detect,
                                                  pll_enable_vote, pll_disable_vote, pll_is_vote_enabled};
// Differs from HAL_clk_PllControl only in config_pll, which adds the ordered post-divider change.
const HAL_clk_SourceControl HAL_clk_ApcsPllControl = {pll_enable,     pll_disable, pll_is_enabled,
                                                      pll_config,     apcs_config_pll, pll_detect,
                                                      pll_enable_vote, pll_disable_vote, pll_is_vote_enabled};

const HAL_clk_BlockType *HAL_clk_GetBlocks(uint32_t *count) {
  if (count) *count = HAL_CLK_BLOCK_COUNT;
  return HAL_clk_Blocks;
}

void HAL_clk_SetBase(uint32_t block, uint32_t mapped) {
  if (block < HAL_CLK_BLOCK_COUNT) g_base[block] = mapped;
}

// May be called again: sources, list and counts are rebuilt from nothing. The platform must be
// stored by value here first, since busy waits use it; a null platform leaves every wait without a
// delay.
void HAL_clk_Init(const HAL_clk_PlatformType *platform) {
  g_platform = platform ? *platform : HAL_clk_PlatformType{};
  for (auto &s : g_sources) s = SourceSlot{};
  HAL_clk_InstallPLL(HAL_CLK_SOURCE_GPLL0, HAL_clk_Gpll0Desc, HAL_clk_PllControl);
  HAL_clk_InstallPLL(HAL_CLK_SOURCE_APCSPLL0, HAL_clk_ApcsPll0Desc, HAL_clk_ApcsPllControl);
  g_domains = nullptr;
  g_domain_count = g_clock_count = 0;
  HAL_clk_ClockDomainDesc **tail = &g_domains;
  // CPU domains come first in enumeration order. The callee advances only its own copy of tail, so
  // the loop after this call walks to the end of the list before the GCC domains are added.
  HAL_clk_InstallClockDomains(HAL_clk_CpuDomains, HAL_clk_CpuDomainCount, tail);
  while (*tail) tail = &(*tail)->next;
  HAL_clk_InstallClockDomains(HAL_clk_GccDomains, HAL_clk_GccDomainCount, tail);
}

void HAL_clk_BusyWait(uint32_t us) {
  if (g_platform.busy_wait) g_platform.busy_wait(us);
}

uint32_t HAL_clk_GetChipVersion(void) { return g_platform.chip_version; }
uint32_t HAL_clk_GetChipId(void) { return g_platform.chip_id; }
uint32_t HAL_clk_GetChipFamily(void) { return g_platform.chip_family; }

uint32_t HAL_clk_GetNumberOfClockDomains(void) { return g_domain_count; }
uint32_t HAL_clk_GetNumberOfClocks(void) { return g_clock_count; }
uint32_t HAL_clk_GetNumberOfPowerDomains(void) { return 0; }  // this chip installs none

// Pass null to get the first domain, then the previous result; null marks the end.
HAL_clk_ClockDomainDesc *HAL_clk_GetNextClockDomain(HAL_clk_ClockDomainDesc *prev) {
  return prev ? prev->next : g_domains;
}
HAL_clk_PowerDomainDesc *HAL_clk_GetNextPowerDomain(HAL_clk_PowerDomainDesc *prev) {
  return prev ? prev->next : nullptr;
}
HAL_clk_ClockDesc *HAL_clk_GetNextClockInDomain(HAL_clk_ClockDomainDesc *d, uint32_t index) {
  return d && index < d->clock_count ? &d->clocks[index] : nullptr;
}
const char *HAL_clk_GetClockName(const HAL_clk_ClockDesc *c) { return c ? c->name : nullptr; }
uint32_t HAL_clk_GetClockDebugId(const HAL_clk_ClockDesc *c) { return c ? c->debug_id : 0; }

int HAL_clk_IsClockSupported(const HAL_clk_ClockDesc *c, uint32_t capability) {
  if (!c) return 0;
  // Checked before ops, because measuring needs only a debug id. A clock without any operations
  // can still be measured.
  if (capability == HAL_CLK_CLOCK_API_CALCFREQ) return c->debug_id != 0;
  const HAL_clk_ClockControl *o = c->ops;
  if (!o) return 0;
  switch (capability) {
    case HAL_CLK_CLOCK_API_ENABLE: return o->enable != nullptr;
    case HAL_CLK_CLOCK_API_DISABLE: return o->disable != nullptr;
    case HAL_CLK_CLOCK_API_RESET: return o->reset != nullptr;
    case HAL_CLK_CLOCK_API_INVERT: return o->invert != nullptr;
    case HAL_CLK_CLOCK_API_ISON: return o->is_on != nullptr;
    case HAL_CLK_CLOCK_API_ISENABLED: return o->is_enabled != nullptr;
    case HAL_CLK_CLOCK_API_CONFIG: return o->config != nullptr;
    case HAL_CLK_CLOCK_API_DIVIDER: return o->set_divider != nullptr;
    default: return 0;
  }
}

// The macro evaluates c several times, so pass a plain variable. A null clock, null ops or null
// slot makes the call do nothing, and HAL_CLOCK_ASK then yields 0.
#define HAL_CLOCK_CALL(c, slot, ...) \
  do {                                \
    if ((c) && (c)->ops && (c)->ops->slot) (c)->ops->slot(__VA_ARGS__); \
  } while (0)
#define HAL_CLOCK_ASK(c, slot, ...) (((c) && (c)->ops && (c)->ops->slot) ? (c)->ops->slot(__VA_ARGS__) : 0)

void HAL_clk_EnableClock(HAL_clk_ClockDesc *c) { HAL_CLOCK_CALL(c, enable, c); }
void HAL_clk_DisableClock(HAL_clk_ClockDesc *c) { HAL_CLOCK_CALL(c, disable, c); }
int HAL_clk_IsClockEnabled(HAL_clk_ClockDesc *c) { return HAL_CLOCK_ASK(c, is_enabled, c); }
int HAL_clk_IsClockOn(HAL_clk_ClockDesc *c) { return HAL_CLOCK_ASK(c, is_on, c); }
void HAL_clk_ResetClock(HAL_clk_ClockDesc *c, int assert) { HAL_CLOCK_CALL(c, reset, c, assert); }
int HAL_clk_IsClockReset(HAL_clk_ClockDesc *c) { return HAL_CLOCK_ASK(c, is_reset, c); }
void HAL_clk_ConfigClock(HAL_clk_ClockDesc *c, uint32_t value) { HAL_CLOCK_CALL(c, config, c, value); }
void HAL_clk_SetClockDivider(HAL_clk_ClockDesc *c, uint32_t div) { HAL_CLOCK_CALL(c, set_divider, c, div); }
// A result of 0 means there is no divider operation, as clk_get_divider itself never returns less
// than 1.
uint32_t HAL_clk_GetClockDivider(HAL_clk_ClockDesc *c) { return HAL_CLOCK_ASK(c, get_divider, c); }
void HAL_clk_ConfigClockMemRetention(HAL_clk_ClockDesc *c, uint32_t kind) {
  HAL_CLOCK_CALL(c, mem_retention, c, kind);
}
void HAL_clk_InvertClock(HAL_clk_ClockDesc *c, int invert) { HAL_CLOCK_CALL(c, invert, c, invert); }

// Measures the clock by routing it to a debug counter for a fixed window. Returns -1 for a null hz
// and HAL_CLK_TIMEOUT if the count never completes. A clock that is off, or whose debug id names
// no known mux, gives 0 with *hz at 0. The counter and its mux are shared, so measurements must
// not overlap.
int HAL_clk_CalcClockFreq(HAL_clk_ClockDesc *c, uint32_t *hz) {
  if (!hz) return -1;
  *hz = 0;
  if (!c) return 0;
  if (HAL_clk_IsClockSupported(c, HAL_CLK_CLOCK_API_ISON) && !HAL_clk_IsClockOn(c)) return 0;
  // The debug id packs the mux in bits 16 to 19 and the selector in the low nine bits. For example
  // 0x20003 is mux 2, selector 3: it writes 24 to the APCS debug register and then routes that mux
  // through GCC input 0x16A.
  const uint32_t mux = (c->debug_id >> 16) & 0xF, sel = c->debug_id & 0x1FF;
  const uint32_t gcc = HAL_CLK_BLOCK_GCC;
  uint32_t gcc_sel;
  if (mux == 1) {
    gcc_sel = sel;
  } else if (mux == 2) {
    wr(HAL_CLK_BLOCK_APCS, kApcsDebug, (sel & 7) * 8);
    gcc_sel = kDebugCpuSel;
  } else {
    return 0;
  }
  const uint32_t saved_sel = rd(gcc, kDebugSel), saved_counter = rd(gcc, kCounterClock);
  wr(gcc, kDebugSel, (saved_sel & ~0x1FFu) | gcc_sel);
  set_bits(gcc, kDebugSel, kDebugEnable | kDebugDiv4);
  set_bits(gcc, kCounterClock, kCbcrEnable);
  // The window is written with the start bit clear first, so that the next write gives a clean
  // start.
  wr(gcc, kDebugCtl, kWindow);
  wr(gcc, kDebugCtl, kWindow | kCountStart);
  HAL_clk_BusyWait(5);
  const bool done = wait_for([] { return (rd(HAL_CLK_BLOCK_GCC, kDebugStatus) & kCountDone) != 0; });
  const uint32_t count = rd(gcc, kDebugStatus) & 0x1FFFFFF;
  // The counter is stopped and both registers are put back before the timeout check, so a failed
  // measurement leaves them as a good one does.
  wr(gcc, kDebugCtl, kWindow);
  wr(gcc, kDebugSel, saved_sel);
  wr(gcc, kCounterClock, saved_counter);
  // The scaling works in steps of 4000 Hz: a count of 32768 gives 4800 steps, or 19200000 Hz. The
  // product needs 64 bits, since a count above 447392 times 9600 no longer fits in 32.
  if (!done) return HAL_CLK_TIMEOUT;
  *hz = (uint32_t)((((uint64_t)count * 9600u + 47171u) / 65543u) * 4000u);
  return 0;
}

int HAL_clk_ConfigClockMux(HAL_clk_ClockDomainDesc *d, const HAL_clk_ClockMuxConfigType *cfg) {
  if (!d || !cfg || !d->ops || !d->ops->config_mux) return 0;
  return d->ops->config_mux(d, cfg);
}
void HAL_clk_DetectClockMuxConfig(HAL_clk_ClockDomainDesc *d, HAL_clk_ClockMuxConfigType *cfg) {
  if (!cfg) return;
  *cfg = HAL_clk_ClockMuxConfigType{};
  if (d && d->ops && d->ops->detect_mux) d->ops->detect_mux(d, cfg);
}
// Capability 0, switching the mux, is the only one known for domains.
int HAL_clk_IsClockDomainSupported(const HAL_clk_ClockDomainDesc *d, uint32_t capability) {
  return d && d->ops && capability == 0 && d->ops->config_mux != nullptr;
}
int HAL_clk_IsClockDomainOn(HAL_clk_ClockDomainDesc *d) {
  return d && d->ops && d->ops->is_on ? d->ops->is_on(d) : 0;
}

// Null for a number out of range as well as for an empty slot, so the wrappers below accept any
// source number.
#define HAL_SOURCE_OPS(src) ((src) < HAL_CLK_NUM_SOURCES ? g_sources[src].ops : nullptr)
#define HAL_SOURCE_ASK(src, slot, ...) \
  (HAL_SOURCE_OPS(src) && HAL_SOURCE_OPS(src)->slot ? HAL_SOURCE_OPS(src)->slot(__VA_ARGS__) : 0)
#define HAL_SOURCE_CALL(src, slot, ...) \
  do {                                   \
    if (HAL_SOURCE_OPS(src) && HAL_SOURCE_OPS(src)->slot) HAL_SOURCE_OPS(src)->slot(__VA_ARGS__); \
  } while (0)

// A result of 0 covers both a source without operations and a PLL that failed to lock.
int HAL_clk_EnableSource(uint32_t src, uint32_t mode, uint32_t *saved) {
  return HAL_SOURCE_ASK(src, enable, src, mode, saved);
}
void HAL_clk_DisableSource(uint32_t src, uint32_t mode, uint32_t *saved) {
  HAL_SOURCE_CALL(src, disable, src, mode, saved);
}
int HAL_clk_IsSourceEnabled(uint32_t src) { return HAL_SOURCE_ASK(src, is_enabled, src); }
void HAL_clk_ConfigSource(uint32_t src, uint32_t request) { HAL_SOURCE_CALL(src, config, src, request); }
int HAL_clk_ConfigPLL(uint32_t src, const HAL_clk_PLLConfigType *cfg, uint32_t mode) {
  return HAL_SOURCE_ASK(src, config_pll, src, cfg, mode);
}
void HAL_clk_DetectPLLConfig(uint32_t src, HAL_clk_PLLConfigType *cfg) {
  if (!cfg) return;
  *cfg = HAL_clk_PLLConfigType{};
  HAL_SOURCE_CALL(src, detect_pll, src, cfg);
}
int HAL_clk_EnableSourceVote(uint32_t src) { return HAL_SOURCE_ASK(src, enable_vote, src); }
void HAL_clk_DisableSourceVote(uint32_t src) { HAL_SOURCE_CALL(src, disable_vote, src); }
int HAL_clk_IsSourceVoteEnabled(uint32_t src) { return HAL_SOURCE_ASK(src, is_vote_enabled, src); }

// The map is a flat list of source and selector pairs, ended by a selector of -1. With pairs {0,
// 0}, {5, 1} and the end mark, source 5 gives 1 and source 7 gives -1. The first match wins, and a
// null map matches nothing.
int32_t HAL_clk_MapSource(const int32_t *map, uint32_t source) {
  for (const int32_t *e = map; e && e[1] != -1; e += 2)
    if ((uint32_t)e[0] == source) return e[1];
  return -1;
}

// The reverse lookup returns 0 when nothing matches, which is also what a match on source 0
// returns.
uint32_t HAL_clk_MapSelection(const int32_t *map, uint32_t sel) {
  for (const int32_t *e = map; e && e[1] != -1; e += 2)
    if ((uint32_t)e[1] == sel) return (uint32_t)e[0];
  return 0;
}

}  // extern "C"
