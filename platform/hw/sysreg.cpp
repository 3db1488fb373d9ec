// CPU system registers, banked stack pointers and cache maintenance of the
// simulated core.
//
// Registers are plain values with write counters; the last writes are kept
// in a small log so tests can check the order the boot code used. Cache and
// barrier operations change nothing (the host keeps memory coherent) and are
// only counted. Only the running kernel thread writes these, but tests read
// them from other host threads, hence atomics and a lock around the log.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "hw/hw.h"
#include "hw_internal.h"

namespace {

constexpr uint32_t kModeUsr = 0x10, kModeSys = 0x1F;
constexpr uint32_t kModeBanks = 16;

// Each register is stored XORed with its power-on value, so the zeroed
// static storage reads as the power-on state before any initialiser runs.
std::array<std::atomic<uint32_t>, HW_SYSREG_COUNT> g_regs;
std::array<std::atomic<uint32_t>, HW_SYSREG_COUNT> g_reg_writes;
std::array<std::atomic<uintptr_t>, kModeBanks> g_sp;
std::array<std::atomic<uint32_t>, HW_CACHE_OP_COUNT> g_cache_ops;

std::mutex g_log_lock;
std::array<hw_sysreg_write_rec, HW_SYSREG_LOG_SIZE> g_log;
uint32_t g_log_next = 0;   // slot of the next record
uint32_t g_log_count = 0;  // records held (at most the log size)

uint32_t power_on_value(hw_sysreg r) {
  switch (r) {
    case HW_SCTLR: return HW_SCTLR_POWER_ON;
    case HW_CPSR: return HW_CPSR_POWER_ON;
    default: return 0;
  }
}

// User and System mode share one stack pointer, as on the chip.
int bank_of(uint32_t mode) {
  if (mode < kModeUsr || mode > kModeSys) return -1;
  return mode == kModeSys ? 0 : (int)(mode - kModeUsr);
}

}  // namespace

namespace hw_internal {

void sysreg_power_on() {
  for (int r = 0; r < HW_SYSREG_COUNT; r++) {
    g_regs[r] = 0;
    g_reg_writes[r] = 0;
  }
  for (auto &sp : g_sp) sp = 0;
  for (auto &c : g_cache_ops) c = 0;
  std::lock_guard<std::mutex> g(g_log_lock);
  g_log_next = g_log_count = 0;
}

}  // namespace hw_internal

extern "C" {

uint32_t hw_sysreg_read(hw_sysreg r) {
  if ((unsigned)r >= HW_SYSREG_COUNT) return 0;
  return g_regs[r].load(std::memory_order_relaxed) ^ power_on_value(r);
}

void hw_sysreg_write(hw_sysreg r, uint32_t v) {
  if ((unsigned)r >= HW_SYSREG_COUNT) return;
  g_regs[r].store(v ^ power_on_value(r), std::memory_order_relaxed);
  g_reg_writes[r].fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(g_log_lock);
  g_log[g_log_next] = hw_sysreg_write_rec{(uint32_t)r, v};
  g_log_next = (g_log_next + 1) % HW_SYSREG_LOG_SIZE;
  if (g_log_count < HW_SYSREG_LOG_SIZE) g_log_count++;
}

uint32_t hw_sysreg_write_count(hw_sysreg r) {
  if ((unsigned)r >= HW_SYSREG_COUNT) return 0;
  return g_reg_writes[r].load(std::memory_order_relaxed);
}

uint32_t hw_sysreg_log(hw_sysreg_write_rec *out, uint32_t max) {
  std::lock_guard<std::mutex> g(g_log_lock);
  uint32_t n = g_log_count < max ? g_log_count : max;
  if (!out) return g_log_count;
  // The newest n records, oldest first.
  uint32_t first = (g_log_next + HW_SYSREG_LOG_SIZE - n) % HW_SYSREG_LOG_SIZE;
  for (uint32_t i = 0; i < n; i++) out[i] = g_log[(first + i) % HW_SYSREG_LOG_SIZE];
  return n;
}

void hw_sysreg_log_clear(void) {
  std::lock_guard<std::mutex> g(g_log_lock);
  g_log_next = g_log_count = 0;
}

void hw_cpu_set_sp(uint32_t mode, uintptr_t sp) {
  int b = bank_of(mode);
  if (b >= 0) g_sp[b].store(sp, std::memory_order_relaxed);
}

uintptr_t hw_cpu_get_sp(uint32_t mode) {
  int b = bank_of(mode);
  return b >= 0 ? g_sp[b].load(std::memory_order_relaxed) : 0;
}

void hw_cache(hw_cache_op op, uint32_t arg) {
  (void)arg;
  if ((unsigned)op < HW_CACHE_OP_COUNT) g_cache_ops[op].fetch_add(1, std::memory_order_relaxed);
}

void hw_cache_lines(hw_cache_op op, uint32_t first, uint32_t count) {
  (void)first;
  if ((unsigned)op < HW_CACHE_OP_COUNT) g_cache_ops[op].fetch_add(count, std::memory_order_relaxed);
}

uint32_t hw_cache_count(hw_cache_op op) {
  return (unsigned)op < HW_CACHE_OP_COUNT ? g_cache_ops[op].load(std::memory_order_relaxed) : 0;
}

}  // extern "C"
