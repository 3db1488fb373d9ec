// Interrupt controller: pending and enable bits of HW_IRQ_LINES lines.
//
// Device models raise lines from any host thread; the kernel takes them on
// the simulated CPU (hw_intc_take_pending, lowest line first). The kernel's
// wake function is called after a raise, outside g_lock, so the kernel may
// take its own locks in it. Lock order: g_lock is a leaf.
#include <array>
#include <atomic>
#include <mutex>

#include "hw/hw.h"
#include "hw_internal.h"

namespace {

constexpr uint32_t kWordBits = 64;
constexpr uint32_t kWords = HW_IRQ_LINES / kWordBits;

std::mutex g_lock;
std::array<uint64_t, kWords> g_pending{};
std::array<uint64_t, kWords> g_enabled = [] {
  std::array<uint64_t, kWords> a{};
  a.fill(~0ull);
  return a;
}();
std::array<uint32_t, HW_IRQ_LINES> g_raise_count{};
// Nonzero while some line is pending and enabled: the kernel polls this at
// every scheduling point, so the common "nothing pending" case takes no lock.
std::atomic<bool> g_any{false};
std::atomic<void (*)(void)> g_wake{nullptr};

// Caller holds g_lock.
void update_any() {
  bool any = false;
  for (uint32_t w = 0; w < kWords; w++) any |= (g_pending[w] & g_enabled[w]) != 0;
  g_any.store(any, std::memory_order_release);
}

void call_wake() {
  if (auto wake = g_wake.load(std::memory_order_acquire)) wake();
}

}  // namespace

namespace hw_internal {
void intc_power_on() {
  std::lock_guard<std::mutex> g(g_lock);
  g_pending.fill(0);
  g_enabled.fill(~0ull);
  g_raise_count.fill(0);
  update_any();
}
}  // namespace hw_internal

extern "C" {

void hw_intc_raise(uint32_t line) {
  if (line >= HW_IRQ_LINES) return;
  bool deliverable;
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_pending[line / kWordBits] |= 1ull << (line % kWordBits);
    g_raise_count[line]++;
    deliverable = (g_enabled[line / kWordBits] >> (line % kWordBits)) & 1;
    update_any();
  }
  if (deliverable) call_wake();
}

void hw_intc_clear(uint32_t line) {
  if (line >= HW_IRQ_LINES) return;
  std::lock_guard<std::mutex> g(g_lock);
  g_pending[line / kWordBits] &= ~(1ull << (line % kWordBits));
  update_any();
}

void hw_intc_enable(uint32_t line, int on) {
  if (line >= HW_IRQ_LINES) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(g_lock);
    uint64_t bit = 1ull << (line % kWordBits);
    if (on) {
      g_enabled[line / kWordBits] |= bit;
      wake = (g_pending[line / kWordBits] & bit) != 0;
    } else {
      g_enabled[line / kWordBits] &= ~bit;
    }
    update_any();
  }
  if (wake) call_wake();
}

int hw_intc_take_pending(void) {
  if (!g_any.load(std::memory_order_acquire)) return -1;
  std::lock_guard<std::mutex> g(g_lock);
  for (uint32_t w = 0; w < kWords; w++) {
    uint64_t ready = g_pending[w] & g_enabled[w];
    if (ready) {
      uint32_t bit = (uint32_t)__builtin_ctzll(ready);
      g_pending[w] &= ~(1ull << bit);
      update_any();
      return (int)(w * kWordBits + bit);
    }
  }
  return -1;
}

int hw_intc_any_pending(void) { return g_any.load(std::memory_order_acquire) ? 1 : 0; }

void hw_intc_set_wake(void (*wake)(void)) { g_wake.store(wake, std::memory_order_release); }

uint32_t hw_intc_raise_count(uint32_t line) {
  if (line >= HW_IRQ_LINES) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  return g_raise_count[line];
}

}  // extern "C"
