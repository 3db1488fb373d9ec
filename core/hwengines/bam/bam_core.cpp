// What the BAM driver knows of the hardware: register access, the version
// and enable check, the instance's initialisation and disable, pipe
// programming and the interrupt-enable plumbing, and the driver log.
//
// No locking here: the driver calls these under its device or pipe
// mutexes. The pipe reset pulse and the doorbell are separated by barriers.
#include <cstdio>

#include "bam_internal.h"
#include "hw/hw.h"
#include "ULogFront.h"
#include "zelt_boot.h"

namespace {

using namespace bamreg;

constexpr uint32_t kCtrlReset = 0x1, kCtrlEnable = 0x2, kCtrlBits1718Mask = 0x60000,
                   kCtrlBits1718Shift = 17;
constexpr uint32_t kPCtrlEnable = 0x2, kPCtrlDirShift = 3, kPCtrlBit4Shift = 4,
                   kPCtrlModeShift = 5, kPCtrlLockMask = 0x1F0000, kPCtrlLockShift = 16;
constexpr uint32_t kPIrqAlwaysOn = 0xC0;

// Three separate ranges are accepted, so 11 and 19 pass while 12 to 18 are refused.
bool version_valid(uint32_t v) { return (v >= 6 && v <= 11) || (v >= 19 && v <= 25) || (v >= 32 && v <= 39); }
// The upper part of each accepted range. Version 22 takes its enable state from the per-EE
// register, while 21 is valid but falls back to the enable bit in kCtrl.
bool version_has_ee_enable(uint32_t v) { return (v >= 9 && v <= 11) || (v >= 22 && v <= 25) || (v >= 35 && v <= 39); }

ULogHandle g_log;  // "BAM", 4096 bytes
// The log is one boot's, as the logs it lives among.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_log = nullptr; });
constexpr uint32_t kLogBytes = 4096;

}  // namespace

extern "C" {

uint32_t bam_hal_reg_read(uint32_t base, uint32_t off) { return hw_read32(base + off); }
// The field comes back shifted down to bit 0, so a one-bit mask gives 0 or 1.
uint32_t bam_hal_reg_read_field(uint32_t base, uint32_t off, uint32_t mask, uint32_t shift) {
  return (hw_read32(base + off) & mask) >> shift;
}
void bam_hal_reg_write(uint32_t base, uint32_t off, uint32_t v) {
  hw_write32(base + off, v);
  // Trace level is dropped by bam_drv_log before any formatting, so register writes cost only the
  // call.
  bam_drv_log(kBamLogTrace, "data.set 0x%x %%LONG 0x%x\n", off, v);
}
// Read-modify-write in two bus accesses, so two writers of one register must be serialised by the
// caller. Bits of v that do not fit the mask are dropped: with 0x2 in the register, mask 0x1F0000,
// shift 16 and v 0x25, the result is 0x50002.
void bam_hal_reg_write_field(uint32_t base, uint32_t off, uint32_t mask, uint32_t shift, uint32_t v) {
  const uint32_t nv = (hw_read32(base + off) & ~mask) | ((v << shift) & mask);
  hw_write32(base + off, nv);
  bam_drv_log(kBamLogTrace, "data.set 0x%x %%LONG 0x%x\n", off, nv);
}

// Returns 0 only for a known version that is also enabled. An unknown version leaves info
// untouched, but a disabled BAM has info filled in by the time 1 is returned, so the return value
// must be checked separately from the contents.
uint32_t bamcore_check(uint32_t base, bam_core_info *info, uint8_t ee_idx) {
  if (info == nullptr) return 1;
  const uint32_t rev = bam_hal_reg_read(base, kRevision);
  const uint32_t version = rev & 0xFF;
  if (!version_valid(version)) {
    bam_drv_log(kBamLogError, "bamcore_check:Invalid BAM Version version:0X%x, bam_base:0X%x\n", version, base);
    return 1;
  }
  // One register gives both the pipe count and the address-extension field: 0x401F means 31 pipes
  // and addr_ext 1.
  const uint32_t np = bam_hal_reg_read(base, kNumPipes);
  info->num_pipes = np & 0xFF;
  info->version = version;
  info->rev_bits_8_11 = (rev >> 8) & 0xF;
  info->rev_bit16 = (rev >> 16) & 1;
  info->rev_bits_24_31 = rev >> 24;
  info->rev_bit19 = (rev >> 19) & 1;
  info->rev_bit18 = (rev >> 18) & 1;
  info->rev_bit17 = (rev >> 17) & 1;
  info->rev_bit23 = (rev >> 23) & 1;
  info->rev_bit20 = (rev >> 20) & 1;
  info->rev_bits_21_22 = (rev >> 21) & 3;
  info->rev_bit15 = (rev >> 15) & 1;
  info->rev_bit14 = (rev >> 14) & 1;
  info->rev_bits_12_13 = (rev >> 12) & 3;
  info->addr_ext = (np >> 14) & 3;
  bool enabled;
  // Without an EE index there is no per-EE register to address, so kBamNoEe uses the global enable
  // bit even on versions that have the per-EE one.
  if (version_has_ee_enable(version) && ee_idx != kBamNoEe)
    enabled = (bam_hal_reg_read(base, ee(kEeEnabled, ee_idx)) & 0x80000000u) != 0;
  else
    enabled = (bam_hal_reg_read(base, kCtrl) & kCtrlEnable) != 0;
  if (!enabled) {
    bam_drv_log(kBamLogError, "bamcore_check:BAM not enable bam_base:0X%x\n", base);
    return 1;
  }
  return 0;
}

// Resets the whole instance, so pipes have to be programmed after this call and not before it.
void bamcore_init(uint32_t base, uint32_t irq, uint32_t irq_mask, uint32_t sum_thresh,
                  const bam_target_config_type *tgt) {
  bam_hal_reg_write_field(base, kCtrl, kCtrlReset, 0, 1);
  // Keeps the set and the clear of the reset bit apart and in order, so that the hardware sees a
  // pulse.
  bam_osal_mem_barrier();
  bam_hal_reg_write_field(base, kCtrl, kCtrlReset, 0, 0);
  // The two-bit field at bits 17-18 gets 1, that is 0x20000 in the register, unless the target
  // option asks for 0.
  bam_hal_reg_write_field(base, kCtrl, kCtrlBits1718Mask, kCtrlBits1718Shift,
                (tgt->options & kBamTgtOptCtrlBitsZero) ? 0 : 1);
  bam_hal_reg_write_field(base, kCtrl, kCtrlEnable, 1, 1);
  bam_hal_reg_write(base, kDescCntTrshld, sum_thresh);
  bam_hal_reg_write(base, kCnfgBits, tgt->cfg_bits);
  // An irq of 0 means no interrupt line, and the BAM-level sources are then left unprogrammed.
  // kBamNoEe is mapped to index 0 because 255 would be multiplied into a register offset far
  // outside the EE block.
  if (irq != 0) bamcore_setirqmode(base, tgt->ee == kBamNoEe ? 0 : tgt->ee, 1, irq_mask);
}

// The reset bit is left set here; the pulse in bamcore_init is what clears it again.
void bamcore_disable(uint32_t base) {
  bam_hal_reg_write_field(base, kCtrl, kCtrlReset, 0, 1);
  bam_hal_reg_write_field(base, kCtrl, kCtrlEnable, 1, 0);
}

// Bit 31 of the EE source mask gates the BAM-level interrupt, while the lower bits belong to the
// pipes. Disabling closes only that gate and leaves kIrqEnable as it was.
void bamcore_setirqmode(uint32_t base, uint8_t ee_idx, uint32_t enable, uint32_t irq_mask) {
  if (enable) {
    bam_hal_reg_write_field(base, ee(kEeSrcsMsk, ee_idx), 0x80000000u, 31, 1);
    // Stale causes are cleared before they are enabled, so an old event does not raise an
    // interrupt at once.
    bam_hal_reg_write(base, kIrqClear, irq_mask);
    bam_hal_reg_write(base, kIrqEnable, irq_mask);
  } else {
    bam_hal_reg_write_field(base, ee(kEeSrcsMsk, ee_idx), 0x80000000u, 31, 0);
  }
}

// Bits 6 and 7 are on whatever the client asked for, and option bits above 5 never reach the
// register: options 0x401 gives 0xC1.
uint32_t bamcore_pipe_irq_enables(uint32_t options) { return (options & 0x3F) | kPIrqAlwaysOn; }

// Enabling opens the EE gate first and the pipe's own enables last; disabling runs in the reverse
// order. Bit p of the EE mask stands for pipe p, so p must stay below 31, as bit 31 is the
// BAM-level source.
void bamcore_pipe_setirqmode(uint32_t base, uint32_t p, uint8_t ee_idx, uint32_t enable, uint32_t options) {
  if (enable) {
    bam_hal_reg_write_field(base, ee(kEeSrcsMsk, ee_idx), 1u << p, p, 1);
    bam_hal_reg_write(base, pipe(kPIrqEn, p), bamcore_pipe_irq_enables(options));
  } else {
    bam_hal_reg_write(base, pipe(kPIrqEn, p), 0);
    bam_hal_reg_write_field(base, ee(kEeSrcsMsk, ee_idx), 1u << p, p, 0);
  }
}

// Programs the pipe while its enable bit is clear and sets that bit last, so the hardware never
// runs on half-written FIFO addresses or sizes. Returns 1 when the enable bit does not read back
// as set.
uint32_t bamcore_pipe_init(uint32_t base, uint32_t p, const bam_pipe_config_type *cfg, uint32_t irq_en,
                           uint8_t ee_idx, uint32_t addr_ext) {
  bam_hal_reg_write(base, pipe(kPRst, p), 1);
  bam_osal_mem_barrier();
  bam_hal_reg_write(base, pipe(kPRst, p), 0);
  if (irq_en) bamcore_pipe_setirqmode(base, p, ee_idx, 1, cfg->options);
  // A full write, which also leaves the enable bit and the lock group at 0. With dir 1, mode 1 and
  // the bit 4 option the word is 0x38, and it becomes 0x3A once the pipe is enabled with lock
  // group 0.
  const uint32_t ctrl = (uint32_t)(cfg->dir & 1) << kPCtrlDirShift | (uint32_t)(cfg->mode & 1) << kPCtrlModeShift |
                        ((cfg->options & BAM_O_PIPE_CTRL_BIT4) ? 1u << kPCtrlBit4Shift : 0u);
  bam_hal_reg_write(base, pipe(kPCtrl, p), ctrl);
  bam_hal_reg_write(base, pipe(kPEvntGenTrshld, p), cfg->evt_thresh);
  bam_hal_reg_write(base, pipe(kPDescFifoAddr, p), cfg->desc_base_pa);
  // Addresses in the configuration are 32 bits wide, so the upper word is zeroed where the
  // hardware has one.
  if (addr_ext == 1) bam_hal_reg_write(base, pipe(kPDescFifoAddrMsb, p), 0);
  // Both FIFO sizes share this register, descriptor in the low half and data in the high half,
  // hence the field writes. Sizes 0x800 and 0x4000 give 0x40000800. Each must fit in 16 bits.
  bam_hal_reg_write_field(base, pipe(kPFifoSizes, p), 0xFFFF, 0, cfg->desc_size);
  if (cfg->mode == BAM_MODE_BAM2BAM) {
    bam_hal_reg_write(base, pipe(kPDataFifoAddr, p), cfg->data_base_pa);
    if (addr_ext == 1) bam_hal_reg_write(base, pipe(kPDataFifoAddrMsb, p), 0);
    bam_hal_reg_write_field(base, pipe(kPFifoSizes, p), 0xFFFF0000u, 16, cfg->data_size);
    // Events go to the peer pipe's event register, addressed physically: for peer pipe 3 that is
    // the peer base plus 0x16818.
    bam_hal_reg_write(base, pipe(kPEvntDestAddr, p), cfg->peer_base_pa + bamreg::kPEvntReg + cfg->peer_pipe_num * 0x1000u);
    if (addr_ext == 1) bam_hal_reg_write(base, pipe(kPEvntDestAddrMsb, p), 0);
  }
  bamcore_pipe_setctrlfield(base, p, cfg->lock_group);
  bam_hal_reg_write_field(base, pipe(kPCtrl, p), kPCtrlEnable, 1, 1);
  if (!bamcore_pipe_isenabled(base, p)) {
    bam_drv_log(kBamLogError, "bamcore_pipe_init:BAM Pipe successfully not enable bam_base:0X%x\n", base);
    return 1;
  }
  return 0;
}

// With with_irq set, the interrupt is silenced before the pipe stops, so stopping it raises
// nothing towards this EE.
void bamcore_pipe_disable(uint32_t base, uint32_t p, uint32_t with_irq, uint8_t ee_idx) {
  if (with_irq) {
    bam_hal_reg_write(base, pipe(kPIrqEn, p), 0);
    bam_hal_reg_write_field(base, ee(kEeSrcsMsk, ee_idx), 1u << p, p, 0);
  }
  bam_hal_reg_write_field(base, pipe(kPCtrl, p), kPCtrlEnable, 1, 0);
}

// Only five bits are kept, so groups run from 0 to 31. The other control bits, the enable bit
// among them, are preserved.
void bamcore_pipe_setctrlfield(uint32_t base, uint32_t p, uint32_t group) {
  bam_hal_reg_write_field(base, pipe(kPCtrl, p), kPCtrlLockMask, kPCtrlLockShift, group);
}

uint32_t bamcore_pipe_isenabled(uint32_t base, uint32_t p) {
  return bam_hal_reg_read_field(base, pipe(kPCtrl, p), kPCtrlEnable, 1);
}

// Every cause that was read is acknowledged, including those outside mask, which the caller does
// not get to see. A second call returns only what has been raised since.
uint32_t bamcore_get_irq_status(uint32_t base, uint32_t mask) {
  const uint32_t s = bam_hal_reg_read(base, kIrqSrcStatus);
  if (s != 0) bam_hal_reg_write(base, kIrqClear, s);
  return s & mask;
}

uint32_t bamcore_get_ee_irq_sources(uint32_t base, uint8_t ee_idx, uint32_t mask) {
  return bam_hal_reg_read(base, ee(kEeSrcs, ee_idx)) & mask;
}

void bamcore_get_error_words(uint32_t base, uint32_t *bus_ctrl, uint32_t *addr, uint32_t *data) {
  *bus_ctrl = bam_hal_reg_read(base, kErrBusCtrl);
  *addr = bam_hal_reg_read(base, kErrAddr);
  *data = bam_hal_reg_read(base, kErrData);
}

// Writes back exactly the bits it read, so a cause raised between the two accesses is not
// acknowledged unseen. The caller must act on the returned word, since the causes are already
// cleared.
uint32_t bamcore_pipe_get_irq_status(uint32_t base, uint32_t p) {
  const uint32_t s = bam_hal_reg_read(base, pipe(kPIrqStts, p));
  bam_hal_reg_write(base, pipe(kPIrqClr, p), s);
  return s;
}

void bamcore_pipe_clear_irq(uint32_t base, uint32_t p, uint32_t bits) { bam_hal_reg_write(base, pipe(kPIrqClr, p), bits); }

uint32_t bamcore_pipe_get_irq_enable(uint32_t base, uint32_t p) { return bam_hal_reg_read(base, pipe(kPIrqEn, p)); }
void bamcore_pipe_set_irq_enable(uint32_t base, uint32_t p, uint32_t v) { bam_hal_reg_write(base, pipe(kPIrqEn, p), v); }

uint32_t bamcore_pipe_get_hw_offset(uint32_t base, uint32_t p) {
  return bam_hal_reg_read(base, pipe(kPSwOfst, p)) & 0xFFFF;
}

// Returns 1 while bit 17 of the timer control register is clear, and 0 once it is set.
uint32_t bamcore_pipe_poll_status(uint32_t base, uint32_t p) {
  return ((bam_hal_reg_read(base, pipe(kPTimerCtrl, p)) >> 16) & 0x2) == 0 ? 1u : 0u;
}

// offset fills the low half and upper the high half: 0x40 and 1 give 0x10040. No barrier is issued
// here, so the descriptors must be ordered before the call.
void bamcore_pipe_setwriteoffset(uint32_t base, uint32_t p, uint32_t offset, uint32_t upper) {
  // The doorbell is the hot path: written without the trace line.
  hw_write32(base + pipe(kPEvntReg, p), (offset & 0xFFFF) | upper << 16);
}

void bam_drv_log_create(void) {
  // Repeated calls keep the existing log; the boot reset clears the handle so that the next boot
  // creates a new one.
  if (g_log == nullptr) ULogFront_RealTimeInit(&g_log, "BAM", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
}

void bam_drv_log(uint32_t level, const char *fmt, ...) {
  if (level <= kBamLogLow) return;
  // Longer messages are cut at 255 characters; vsnprintf terminates the line in either case.
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (g_log == nullptr) {
    hw_console_write(line);  // before the log exists: the debug output
    return;
  }
  ULogFront_RealTimeText(g_log, line);
}

}  // extern "C"
