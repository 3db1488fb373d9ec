// Interrupt controller: the distributor's and CPU interface's registers
// over HW_IRQ_LINES lines (pending, enable, priority, trigger kind, target).
//
// Device models raise lines from any host thread; the kernel takes them on
// the simulated CPU through hw_intc_take_pending (the CPU interface's
// acknowledge), most urgent priority first. The kernel's wake function is
// called after a raise, outside g_lock, so the kernel may take its own
// locks in it. Lock order: g_lock is a leaf.
//
// Trigger kinds are stored and read back only: a model raises a line as an
// event, whatever the kind, and the acknowledge clears it. A model whose
// line is a level also tells whether it is still asserted
// (hw_intc_set_level): such a line cannot be cleared while it is asserted,
// and it is pending again when it is enabled, as a distributor sees a line
// that stays high. Handlers that clear pending and re-enable a line while
// its device still holds it (a handler registered again) so get it.
#include <array>
#include <atomic>
#include <mutex>

#include "hw/hw.h"
#include "hw_internal.h"

namespace {

constexpr uint32_t kWordBits = 64;
constexpr uint32_t kWords = HW_IRQ_LINES / kWordBits;
constexpr uint32_t kRegWords = HW_IRQ_LINES / 32;  // 32-line register words
constexpr uint32_t kSgiLines = 16;
constexpr uint32_t kCtlrEnables = 0x3u;
constexpr uint32_t kSgirFilterShift = 24;
constexpr uint32_t kSgirTargetsShift = 16;
constexpr uint32_t kThisCpuTarget = 0x1u;

struct State {
  std::array<uint64_t, kWords> pending{};
  std::array<uint64_t, kWords> enabled{};
  std::array<uint64_t, kWords> level{};  // level lines their device still asserts
  std::array<uint8_t, HW_IRQ_LINES> priority{};
  std::array<uint8_t, HW_IRQ_LINES> target{};
  std::array<uint32_t, HW_IRQ_LINES / 16> cfg{};
  std::array<uint32_t, HW_IRQ_LINES> raise_count{};
  uint32_t dist_ctlr = 0;
  uint32_t cpu_ctlr = 0;
  uint32_t pmr = 0;
};

State power_on_state() {
  State s;
  s.enabled.fill(~0ull);
  s.target.fill(kThisCpuTarget);
  s.dist_ctlr = 1;
  s.cpu_ctlr = 1;
  s.pmr = 0xFF;
  return s;
}

std::mutex g_lock;
State g = power_on_state();
// Nonzero while some line reaches the CPU: the kernel polls this at every
// scheduling point, so the common "nothing pending" case takes no lock.
std::atomic<bool> g_any{false};
std::atomic<void (*)(void)> g_wake{nullptr};

bool bit_of(const std::array<uint64_t, kWords> &a, uint32_t line) {
  return (a[line / kWordBits] >> (line % kWordBits)) & 1;
}

// The line the CPU would take next; -1 when none. With honour_mask false,
// the highest pending enabled line whatever the mask (the HPPIR view).
// Caller holds g_lock.
int best_line(bool honour_mask) {
  if (honour_mask && (!(g.dist_ctlr & kCtlrEnables) || !(g.cpu_ctlr & kCtlrEnables))) return -1;
  int best = -1;
  uint32_t best_prio = 0x100;
  for (uint32_t w = 0; w < kWords; w++) {
    uint64_t ready = g.pending[w] & g.enabled[w];
    while (ready) {
      const uint32_t line = w * kWordBits + (uint32_t)__builtin_ctzll(ready);
      ready &= ready - 1;
      const uint32_t prio = g.priority[line];
      if (honour_mask && prio >= g.pmr) continue;
      if (prio < best_prio) best_prio = prio, best = (int)line;
    }
  }
  return best;
}

void set_line_bit(std::array<uint64_t, kWords> &a, uint32_t line, bool on) {
  const uint64_t bit = 1ull << (line % kWordBits);
  if (on)
    a[line / kWordBits] |= bit;
  else
    a[line / kWordBits] &= ~bit;
}

// An asserted level line is pending whatever was cleared; caller holds g_lock.
void pend_levels() {
  for (uint32_t w = 0; w < kWords; w++) g.pending[w] |= g.level[w];
}

// Caller holds g_lock; true when some line now reaches the CPU.
bool update_any() {
  const bool any = best_line(true) >= 0;
  g_any.store(any, std::memory_order_release);
  return any;
}

void call_wake() {
  if (auto wake = g_wake.load(std::memory_order_acquire)) wake();
}

// Writes of 1 bits to a set/clear register word; caller holds g_lock.
void write_bits(std::array<uint64_t, kWords> &a, uint32_t word, uint32_t value, bool set) {
  if (word >= kRegWords) return;
  const uint64_t bits = (uint64_t)value << (32 * (word % 2));
  if (set)
    a[word / 2] |= bits;
  else
    a[word / 2] &= ~bits;
}

uint32_t read_bits(const std::array<uint64_t, kWords> &a, uint32_t word) {
  return word < kRegWords ? (uint32_t)(a[word / 2] >> (32 * (word % 2))) : 0;
}

uint32_t read_bytes(const std::array<uint8_t, HW_IRQ_LINES> &a, uint32_t off) {
  const uint32_t id = off & ~3u;
  if (id + 3 >= HW_IRQ_LINES) return 0;
  return (uint32_t)a[id] | (uint32_t)a[id + 1] << 8 | (uint32_t)a[id + 2] << 16 | (uint32_t)a[id + 3] << 24;
}

void write_bytes(std::array<uint8_t, HW_IRQ_LINES> &a, uint32_t off, uint32_t v) {
  const uint32_t id = off & ~3u;
  if (id + 3 >= HW_IRQ_LINES) return;
  for (uint32_t i = 0; i < 4; i++) a[id + i] = (uint8_t)(v >> (8 * i));
}

// A software interrupt reaches this processor when its filter names it
// (target list holding processor 0, or "this processor"); "all but this
// processor" reaches no one on a single core. Caller holds g_lock.
void software_interrupt(uint32_t v) {
  const uint32_t id = v & 0xF;
  const uint32_t filter = (v >> kSgirFilterShift) & 3;
  const uint32_t targets = (v >> kSgirTargetsShift) & 0xFF;
  const bool here = filter == 2 || (filter == 0 && (targets & kThisCpuTarget));
  if (!here || id >= kSgiLines) return;
  g.pending[0] |= 1ull << id;
  g.raise_count[id]++;
}

uint32_t dist_read(void *, uint32_t off) {
  std::lock_guard<std::mutex> l(g_lock);
  if (off == HW_GICD_CTLR) return g.dist_ctlr;
  if (off == HW_GICD_TYPER) return HW_IRQ_LINES / 32 - 1;
  if (off >= HW_GICD_ISENABLER && off < HW_GICD_ISPENDR) return read_bits(g.enabled, (off % 0x80) / 4);
  if (off >= HW_GICD_ISPENDR && off < 0x300) return read_bits(g.pending, (off % 0x80) / 4);
  if (off >= HW_GICD_IPRIORITYR && off < HW_GICD_IPRIORITYR + HW_IRQ_LINES)
    return read_bytes(g.priority, off - HW_GICD_IPRIORITYR);
  if (off >= HW_GICD_ITARGETSR && off < HW_GICD_ITARGETSR + HW_IRQ_LINES)
    return read_bytes(g.target, off - HW_GICD_ITARGETSR);
  if (off >= HW_GICD_ICFGR && off < HW_GICD_ICFGR + 4 * g.cfg.size()) return g.cfg[(off - HW_GICD_ICFGR) / 4];
  return 0;
}

void dist_write(void *, uint32_t off, uint32_t v) {
  bool wake;
  {
    std::lock_guard<std::mutex> l(g_lock);
    if (off == HW_GICD_CTLR) {
      g.dist_ctlr = v & kCtlrEnables;
    } else if (off >= HW_GICD_ISENABLER && off < HW_GICD_ISPENDR) {
      write_bits(g.enabled, (off % 0x80) / 4, v, off < HW_GICD_ICENABLER);
    } else if (off >= HW_GICD_ISPENDR && off < 0x300) {
      write_bits(g.pending, (off % 0x80) / 4, v, off < HW_GICD_ICPENDR);
    } else if (off >= HW_GICD_IPRIORITYR && off < HW_GICD_IPRIORITYR + HW_IRQ_LINES) {
      write_bytes(g.priority, off - HW_GICD_IPRIORITYR, v);
    } else if (off >= HW_GICD_ITARGETSR && off < HW_GICD_ITARGETSR + HW_IRQ_LINES) {
      write_bytes(g.target, off - HW_GICD_ITARGETSR, v);
    } else if (off >= HW_GICD_ICFGR && off < HW_GICD_ICFGR + 4 * g.cfg.size()) {
      g.cfg[(off - HW_GICD_ICFGR) / 4] = v;
    } else if (off == HW_GICD_SGIR) {
      software_interrupt(v);
    }
    pend_levels();
    wake = update_any();
  }
  if (wake) call_wake();
}

uint32_t cpu_read(void *, uint32_t off) {
  if (off == HW_GICC_IAR) {
    const int line = hw_intc_take_pending();
    return line < 0 ? HW_GIC_SPURIOUS : (uint32_t)line;
  }
  std::lock_guard<std::mutex> l(g_lock);
  switch (off) {
    case HW_GICC_CTLR: return g.cpu_ctlr;
    case HW_GICC_PMR: return g.pmr;
    case HW_GICC_HPPIR: {
      const int line = best_line(false);
      return line < 0 ? HW_GIC_SPURIOUS : (uint32_t)line;
    }
    default: return 0;
  }
}

void cpu_write(void *, uint32_t off, uint32_t v) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> l(g_lock);
    if (off == HW_GICC_CTLR)
      g.cpu_ctlr = v & 0x1F;
    else if (off == HW_GICC_PMR)
      g.pmr = v & 0xFF;
    else
      return;
    wake = update_any();
  }
  if (wake) call_wake();
}

}  // namespace

namespace hw_internal {
void intc_power_on() {
  std::lock_guard<std::mutex> l(g_lock);
  g = power_on_state();
  update_any();
}
}  // namespace hw_internal

extern "C" {

void hw_intc_model_add(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    hw_mmio_add(HW_GICD_BASE, HW_GIC_WINDOW_BYTES, dist_read, dist_write, nullptr);
    hw_mmio_add(HW_GICC_BASE, HW_GIC_WINDOW_BYTES, cpu_read, cpu_write, nullptr);
  });
}

void hw_intc_raise(uint32_t line) {
  if (line >= HW_IRQ_LINES) return;
  bool deliverable;
  {
    std::lock_guard<std::mutex> l(g_lock);
    g.pending[line / kWordBits] |= 1ull << (line % kWordBits);
    g.raise_count[line]++;
    deliverable = update_any();
  }
  if (deliverable) call_wake();
}

void hw_intc_clear(uint32_t line) {
  if (line >= HW_IRQ_LINES) return;
  std::lock_guard<std::mutex> l(g_lock);
  g.pending[line / kWordBits] &= ~(1ull << (line % kWordBits));
  pend_levels();
  update_any();
}

void hw_intc_set_level(uint32_t line, int asserted) {
  if (line >= HW_IRQ_LINES) return;
  std::lock_guard<std::mutex> l(g_lock);
  set_line_bit(g.level, line, asserted != 0);
}

void hw_intc_enable(uint32_t line, int on) {
  if (line >= HW_IRQ_LINES) return;
  bool wake;
  {
    std::lock_guard<std::mutex> l(g_lock);
    set_line_bit(g.enabled, line, on != 0);
    pend_levels();
    wake = update_any() && on;
  }
  if (wake) call_wake();
}

int hw_intc_take_pending(void) {
  if (!g_any.load(std::memory_order_acquire)) return -1;
  std::lock_guard<std::mutex> l(g_lock);
  const int line = best_line(true);
  if (line >= 0) g.pending[(uint32_t)line / kWordBits] &= ~(1ull << ((uint32_t)line % kWordBits));
  update_any();
  return line;
}

int hw_intc_any_pending(void) { return g_any.load(std::memory_order_acquire) ? 1 : 0; }

void hw_intc_set_wake(void (*wake)(void)) { g_wake.store(wake, std::memory_order_release); }

uint32_t hw_intc_raise_count(uint32_t line) {
  if (line >= HW_IRQ_LINES) return 0;
  std::lock_guard<std::mutex> l(g_lock);
  return g.raise_count[line];
}

uint32_t hw_intc_priority(uint32_t line) {
  if (line >= HW_IRQ_LINES) return 0;
  std::lock_guard<std::mutex> l(g_lock);
  return g.priority[line];
}

int hw_intc_is_enabled(uint32_t line) {
  if (line >= HW_IRQ_LINES) return 0;
  std::lock_guard<std::mutex> l(g_lock);
  return bit_of(g.enabled, line) ? 1 : 0;
}

int hw_intc_is_pending(uint32_t line) {
  if (line >= HW_IRQ_LINES) return 0;
  std::lock_guard<std::mutex> l(g_lock);
  return bit_of(g.pending, line) ? 1 : 0;
}

}  // extern "C"
