// The hardware trace blocks (hw/trace.h): register windows with the
// CoreSight lock and claim registers, and the STM's stream carried by the
// ETF ring or the ETR's buffer in simulated memory.
//
// One state record under one lock; the model raises no interrupt and runs
// no thread: everything happens inside the firmware's register access.
// The ETR writes simulated RAM under the lock (plain memory, no callback);
// its USB path hands records to the trace BAM's producer pipe, whose
// model and whose peer's sink (the controller model's DBM) lock after this
// one (neither calls back here), and the SD card is a host file written
// under the lock.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

#include "hw/bam.h"
#include "hw/hw.h"
#include "hw/trace.h"
#include "hw_internal.h"

namespace {

constexpr uint32_t kBlockBases[] = {HW_CSR_BASE,     HW_STM_BASE,     HW_TPDA_BASE,    HW_TPDM_BASE,
                                    HW_HWEVENT_BASE, HW_CTI0_BASE,    HW_CTI1_BASE,    HW_FUNNEL0_BASE,
                                    HW_FUNNEL1_BASE, HW_FUNNEL2_BASE, HW_REPLICATOR_BASE, HW_ETF_BASE,
                                    HW_ETR_BASE,     HW_ETM_BASE};
constexpr size_t kBlocks = sizeof kBlockBases / sizeof kBlockBases[0];
constexpr uint32_t kWords = HW_TRACE_WINDOW_BYTES / 4;
constexpr uint32_t kClaimBits = 0xFu;
constexpr uint32_t kLockedBit = 0x2u;
constexpr uint32_t kStmEnable = 0x1u;
constexpr uint32_t kCaptureOn = 0x1u;
constexpr uint32_t kModeCircular = 0, kModeHwFifo = 2;
constexpr uint32_t kRingRecords = HW_ETF_RING_BYTES / HW_TRACE_RECORD_BYTES;
constexpr uint32_t kTraceBamPipe = 0;

struct Block {
  uint32_t base = 0;
  std::array<uint32_t, kWords> regs{};
  bool locked = true;
  uint32_t claim = 0;
};

struct Trace {
  std::array<Block, kBlocks> blocks;
  // ETF ring of records, read out word by word.
  std::array<std::array<uint8_t, HW_TRACE_RECORD_BYTES>, kRingRecords> ring{};
  uint32_t ring_head = 0, ring_count = 0, read_word = 0;
  uint32_t etr_pos = 0;  // bytes into the ETR buffer
  uint32_t sd_ctl = 0, sd_cfg = 0;  // the SD controller's trace registers
  int sd_fd = -1;                   // the card; survives power cycles
  std::array<hw_trace_write_rec, HW_TRACE_LOG_SIZE> log{};
  uint32_t log_next = 0, log_count = 0;
  hw_trace_counters counters{};
};

std::mutex g_lock;
Trace g_t;

Block *block_at(uint32_t pa) {
  for (Block &b : g_t.blocks)
    if (pa >= b.base && pa - b.base < HW_TRACE_WINDOW_BYTES) return &b;
  return nullptr;
}
Block &block(uint32_t base) { return *block_at(base); }
uint32_t reg(uint32_t base, uint32_t off) { return block(base).regs[off / 4]; }

// Field by field: the record is too big for a temporary on a small stack.
void reset_locked() {
  for (size_t i = 0; i < kBlocks; i++) {
    g_t.blocks[i].base = kBlockBases[i];
    g_t.blocks[i].regs.fill(0);
    g_t.blocks[i].locked = true;
    g_t.blocks[i].claim = 0;
  }
  g_t.ring_head = g_t.ring_count = g_t.read_word = g_t.etr_pos = 0;
  g_t.sd_ctl = g_t.sd_cfg = 0;
  g_t.log_next = g_t.log_count = 0;
  g_t.counters = hw_trace_counters{};
  block(HW_STM_BASE).regs[HW_STM_FEATURES / 4] = HW_STM_FEATURES_VALUE;
  block(HW_ETF_BASE).regs[HW_TMC_STS / 4] = HW_TMC_STS_READY;
  block(HW_ETR_BASE).regs[HW_TMC_STS / 4] = HW_TMC_STS_READY;
  block(HW_ETM_BASE).regs[HW_ETM_STATUS / 4] = HW_ETM_STATUS_IDLE;
}

bool capturing(uint32_t base) { return (reg(base, HW_TMC_CTL) & kCaptureOn) != 0; }

void set_ready(Block &b) {
  uint32_t &sts = b.regs[HW_TMC_STS / 4];
  sts = (b.regs[HW_TMC_CTL / 4] & kCaptureOn) ? (sts & ~HW_TMC_STS_READY) : (sts | HW_TMC_STS_READY);
}

void put_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = (uint8_t)(v >> (8 * i));
}

void etr_put_locked(const uint8_t *rec) {
  const uint64_t base = (uint64_t)reg(HW_ETR_BASE, HW_TMC_DBAHI) << 32 | reg(HW_ETR_BASE, HW_TMC_DBALO);
  const uint32_t size = reg(HW_ETR_BASE, HW_TMC_RSZ) * 4u;
  if (size < HW_TRACE_RECORD_BYTES || base > 0xFFFFFFFFull) {
    g_t.counters.dropped++;
    return;
  }
  if (g_t.etr_pos + HW_TRACE_RECORD_BYTES > size) g_t.etr_pos = 0;
  auto *p = static_cast<uint8_t *>(hw_phys_ptr((uint32_t)base + g_t.etr_pos, HW_TRACE_RECORD_BYTES));
  if (p == nullptr) {
    g_t.counters.dropped++;
    return;
  }
  std::memcpy(p, rec, HW_TRACE_RECORD_BYTES);
  g_t.etr_pos += HW_TRACE_RECORD_BYTES;
  g_t.counters.etr_bytes += HW_TRACE_RECORD_BYTES;
}

// Trace port over USB: while the pipe is open the ETR's records go to the
// trace BAM's pipe 0, a BAM-to-BAM producer whose peer (the USB BAM's
// consumer pipe) feeds the controller's DBM endpoint. A record that cannot
// move (a pipe or BAM not enabled, a full DBM FIFO) is dropped.
void usb_put_locked(const uint8_t *rec) {
  if (!(reg(HW_CSR_BASE, HW_CSR_USB_PIPE) & 1u) ||
      hw_bam_b2b_produce(HW_BAM_TRACE_BASE, kTraceBamPipe, rec, HW_TRACE_RECORD_BYTES) != HW_TRACE_RECORD_BYTES) {
    g_t.counters.dropped++;
    return;
  }
  g_t.counters.usb_bytes += HW_TRACE_RECORD_BYTES;
}

bool sd_path_locked() {
  return reg(HW_REPLICATOR_BASE, HW_REPLICATOR_FILTER) == 0 && g_t.sd_ctl == HW_SD_TRACE_CTL_VALUE &&
         g_t.sd_cfg == HW_SD_TRACE_CFG_VALUE;
}

void sd_put_locked(const uint8_t *rec) {
  if (g_t.sd_fd < 0 || ::write(g_t.sd_fd, rec, HW_TRACE_RECORD_BYTES) != (ssize_t)HW_TRACE_RECORD_BYTES) {
    g_t.counters.dropped++;
    return;
  }
  g_t.counters.sd_bytes += HW_TRACE_RECORD_BYTES;
}

void record_locked(uint32_t port, uint32_t offset, uint32_t size, uint32_t value) {
  uint8_t rec[HW_TRACE_RECORD_BYTES];
  put_le(rec, port, 2);
  rec[2] = (uint8_t)offset;
  rec[3] = (uint8_t)size;
  put_le(rec + 4, value, 4);
  put_le(rec + 8, hw_clock_now(), 8);
  g_t.counters.records++;
  if (capturing(HW_ETF_BASE) && reg(HW_ETF_BASE, HW_TMC_MODE) == kModeCircular) {
    const uint32_t slot = (g_t.ring_head + g_t.ring_count) % kRingRecords;
    std::memcpy(g_t.ring[slot].data(), rec, sizeof rec);
    if (g_t.ring_count < kRingRecords) {
      g_t.ring_count++;
    } else {
      g_t.ring_head = (g_t.ring_head + 1) % kRingRecords;
      g_t.read_word = 0;
    }
    return;
  }
  if (capturing(HW_ETF_BASE) && reg(HW_ETF_BASE, HW_TMC_MODE) == kModeHwFifo) {
    if (sd_path_locked()) {
      sd_put_locked(rec);
      return;
    }
    if (capturing(HW_ETR_BASE)) {
      const uint32_t route = reg(HW_CSR_BASE, HW_CSR_ROUTE);
      if ((route & HW_CSR_ROUTE_ON) && (route & HW_CSR_ROUTE_USB))
        usb_put_locked(rec);
      else
        etr_put_locked(rec);
      return;
    }
  }
  g_t.counters.dropped++;
}

uint32_t etf_read_locked() {
  if (g_t.ring_count == 0) return HW_TMC_EMPTY_WORD;
  const uint8_t *r = g_t.ring[g_t.ring_head].data() + 4 * g_t.read_word;
  const uint32_t w = (uint32_t)r[0] | (uint32_t)r[1] << 8 | (uint32_t)r[2] << 16 | (uint32_t)r[3] << 24;
  if (++g_t.read_word == HW_TRACE_RECORD_BYTES / 4) {
    g_t.read_word = 0;
    g_t.ring_head = (g_t.ring_head + 1) % kRingRecords;
    g_t.ring_count--;
  }
  return w;
}

// The ETM's switch: its status follows at once, and the stream gets one
// record when its funnel port lets its trace through.
void etm_switch_locked(Block &b, bool on) {
  const bool was = (b.regs[HW_ETM_PRGCTL / 4] & 1u) != 0;
  b.regs[HW_ETM_PRGCTL / 4] = on ? 1u : 0u;
  b.regs[HW_ETM_STATUS / 4] = on ? 0u : HW_ETM_STATUS_IDLE;
  if (was == on || !(reg(HW_ETM_FUNNEL_BASE, 0) & (1u << HW_ETM_FUNNEL_PORT))) return;
  record_locked(HW_TRACE_ETM_PORT, 0, 4, (b.regs[HW_ETM_TRACE_ID / 4] & 0x7Fu) << 8 | (on ? 1u : 0u));
}

bool is_cti(uint32_t base) { return base == HW_CTI0_BASE || base == HW_CTI1_BASE; }

// The application trigger registers act on the channel state instead of
// holding what was written; true when the write was one of them.
bool cti_write_locked(Block &b, uint32_t off, uint32_t v) {
  constexpr uint32_t kChannels = (1u << HW_CTI_CHANNELS) - 1u;
  uint32_t &raised = b.regs[HW_CTI_APPSET / 4];
  switch (off) {
    case HW_CTI_APPSET: raised |= v & kChannels; return true;
    case HW_CTI_APPCLEAR: raised &= ~(v & kChannels); return true;
    case HW_CTI_APPPULSE:
      if ((b.regs[HW_CTI_CONTROL / 4] & 1u) && (v & kChannels)) g_t.counters.cti_pulses++;
      return true;
    case HW_CTI_CHOUTSTATUS: return true;  // read-only
    default: return false;
  }
}

uint32_t block_read(void *ctx, uint32_t off) {
  const uint32_t base = (uint32_t)reinterpret_cast<uintptr_t>(ctx);
  std::lock_guard<std::mutex> g(g_lock);
  Block &b = block(base);
  switch (off) {
    case HW_TRACE_LOCK_STATUS: return b.locked ? kLockedBit : 0;
    case HW_TRACE_CLAIM_SET:
    case HW_TRACE_CLAIM_CLR: return b.claim;
    case HW_TMC_RRD:
      if (base == HW_ETF_BASE) return etf_read_locked();
      break;
    default: break;
  }
  if (base == HW_ETR_BASE && off == HW_TMC_RWP) return reg(HW_ETR_BASE, HW_TMC_DBALO) + g_t.etr_pos;
  if (is_cti(base)) {
    if (off == HW_CTI_APPCLEAR || off == HW_CTI_APPPULSE) return 0;  // write-only actions
    if (off == HW_CTI_CHOUTSTATUS) return (b.regs[HW_CTI_CONTROL / 4] & 1u) ? b.regs[HW_CTI_APPSET / 4] : 0u;
  }
  return b.regs[off / 4];
}

void log_locked(uint32_t pa, uint32_t v) {
  g_t.log[g_t.log_next] = hw_trace_write_rec{pa, v};
  g_t.log_next = (g_t.log_next + 1) % HW_TRACE_LOG_SIZE;
  if (g_t.log_count < HW_TRACE_LOG_SIZE) g_t.log_count++;
}

void block_write(void *ctx, uint32_t off, uint32_t v) {
  const uint32_t base = (uint32_t)reinterpret_cast<uintptr_t>(ctx);
  std::lock_guard<std::mutex> g(g_lock);
  Block &b = block(base);
  if (off == HW_TRACE_LOCK_ACCESS) {
    b.locked = v != HW_TRACE_UNLOCK_KEY;
    log_locked(base + off, v);
    return;
  }
  if (b.locked) {
    g_t.counters.locked_writes++;
    return;
  }
  log_locked(base + off, v);
  switch (off) {
    case HW_TRACE_CLAIM_SET: b.claim |= v & kClaimBits; return;
    case HW_TRACE_CLAIM_CLR: b.claim &= ~(v & kClaimBits); return;
    case HW_TRACE_LOCK_STATUS:
    case HW_STM_FEATURES: return;  // read-only
    default: break;
  }
  if (is_cti(base) && cti_write_locked(b, off, v)) return;
  if (base == HW_ETM_BASE && off == HW_ETM_STATUS) return;  // read-only
  if (base == HW_ETM_BASE && off == HW_ETM_PRGCTL) {
    etm_switch_locked(b, (v & 1u) != 0);
    return;
  }
  b.regs[off / 4] = v;
  if (base != HW_ETF_BASE && base != HW_ETR_BASE) return;
  if (off == HW_TMC_CTL) {
    if (base == HW_ETR_BASE && (v & kCaptureOn)) g_t.etr_pos = 0;
    set_ready(b);
  } else if (off == HW_TMC_FFCR && (v & HW_TMC_FFCR_FLUSH) && (v & HW_TMC_FFCR_STOP_ON_FLUSH)) {
    b.regs[HW_TMC_CTL / 4] &= ~kCaptureOn;
    b.regs[HW_TMC_FFCR / 4] &= ~HW_TMC_FFCR_FLUSH;
    set_ready(b);
  } else if (off == HW_TMC_FFCR) {
    b.regs[HW_TMC_FFCR / 4] &= ~HW_TMC_FFCR_FLUSH;  // a flush completes at once
  }
}

void stimulus_locked(uint32_t pa, uint32_t value, uint32_t bytes) {
  const uint32_t rel = pa - HW_STM_STIM_BASE;
  const uint32_t port = rel / HW_STM_PORT_BYTES;
  if (!(reg(HW_STM_BASE, HW_STM_CONTROL) & kStmEnable)) return;
  if (!(reg(HW_STM_BASE, HW_STM_PORT_ENABLE) & (1u << (port % 32)))) return;
  if (!(reg(HW_STM_FUNNEL_BASE, 0) & (1u << HW_STM_FUNNEL_PORT))) return;  // the funnel holds it back
  const uint32_t mask = bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1u;
  record_locked(port, rel % HW_STM_PORT_BYTES, bytes, value & mask);
}

void stim_write(void *, uint32_t off, uint32_t v) {
  std::lock_guard<std::mutex> g(g_lock);
  stimulus_locked(HW_STM_STIM_BASE + off, v, 4);
}

// The SD controller's two trace registers, each in its own page.
uint32_t sd_read(void *ctx, uint32_t off) {
  std::lock_guard<std::mutex> g(g_lock);
  if (off != 0) return 0;
  return ctx ? g_t.sd_cfg : g_t.sd_ctl;
}
void sd_write(void *ctx, uint32_t off, uint32_t v) {
  std::lock_guard<std::mutex> g(g_lock);
  if (off == 0) (ctx ? g_t.sd_cfg : g_t.sd_ctl) = v;
}

void power_on() {
  std::lock_guard<std::mutex> g(g_lock);
  reset_locked();
}

[[maybe_unused]] const bool g_added = [] {
  {
    std::lock_guard<std::mutex> g(g_lock);
    reset_locked();
  }
  for (uint32_t base : kBlockBases)
    hw_mmio_add(base, HW_TRACE_WINDOW_BYTES, block_read, block_write, reinterpret_cast<void *>(uintptr_t{base}));
  hw_mmio_add(HW_STM_STIM_BASE, HW_STM_PORTS * HW_STM_PORT_BYTES, nullptr, stim_write, nullptr);
  hw_mmio_add(HW_SD_TRACE_CTL, HW_TRACE_WINDOW_BYTES, sd_read, sd_write, nullptr);
  hw_mmio_add(HW_SD_TRACE_CFG, HW_TRACE_WINDOW_BYTES, sd_read, sd_write, reinterpret_cast<void *>(uintptr_t{1}));
  hw_power_on_hook_add(power_on);
  return true;
}();

}  // namespace

extern "C" {

int hw_trace_is_block_register(uint32_t pa) {
  for (uint32_t base : kBlockBases)
    if (pa >= base && pa - base <= HW_TRACE_WINDOW_BYTES - 4) return 1;
  return 0;
}

void hw_stm_stimulus_write(uint32_t pa, uint32_t value, uint32_t bytes) {
  if (pa < HW_STM_STIM_BASE || pa - HW_STM_STIM_BASE >= HW_STM_PORTS * HW_STM_PORT_BYTES) return;
  if (bytes != 1 && bytes != 2 && bytes != 4) return;
  std::lock_guard<std::mutex> g(g_lock);
  stimulus_locked(pa, value, bytes);
}

int hw_trace_sd_attach(const char *path) {
  if (!path) return -1;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> g(g_lock);
  if (g_t.sd_fd >= 0) ::close(g_t.sd_fd);
  g_t.sd_fd = fd;
  return 0;
}

void hw_trace_sd_detach(void) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_t.sd_fd >= 0) ::close(g_t.sd_fd);
  g_t.sd_fd = -1;
}

uint32_t hw_trace_log(hw_trace_write_rec *out, uint32_t max) {
  std::lock_guard<std::mutex> g(g_lock);
  if (out == nullptr) return g_t.log_count;
  const uint32_t n = max < g_t.log_count ? max : g_t.log_count;
  for (uint32_t i = 0; i < n; i++)
    out[i] = g_t.log[(g_t.log_next + HW_TRACE_LOG_SIZE - n + i) % HW_TRACE_LOG_SIZE];
  return n;
}

void hw_trace_log_clear(void) {
  std::lock_guard<std::mutex> g(g_lock);
  g_t.log_count = 0;
  g_t.log_next = 0;
}

void hw_trace_counters_get(hw_trace_counters *out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> g(g_lock);
  *out = g_t.counters;
}

}  // extern "C"
