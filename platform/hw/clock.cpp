// The 19.2 MHz system counter, the one clock of the simulated system.
//
// Host time: the counter follows std::chrono::steady_clock from the first
// use in the process. Virtual time: the counter stands still until the kernel
// advances it (hw_clock_advance_to), which it does only when every thread is
// blocked. Switching between the two never moves the counter backwards: each
// switch rebases the other mode on the current value. A new run in virtual
// time starts at the host's time when the counter is behind it.
//
// Readers take no lock: the mode flag and the virtual value are atomics, and
// the host-mode base is only changed by hw_clock_set_virtual, under g_lock.
#include <atomic>
#include <chrono>
#include <mutex>

#include "hw/hw.h"

namespace {

using Steady = std::chrono::steady_clock;

// Counter ticks per nanosecond = 19.2e6 / 1e9 = 12 / 625.
constexpr uint64_t kTicksPerNsNum = 12;
constexpr uint64_t kTicksPerNsDen = 625;

const Steady::time_point g_process_start = Steady::now();

std::mutex g_lock;
std::atomic<bool> g_virtual{false};
std::atomic<uint64_t> g_virtual_now{0};
// Host mode: counter = g_host_offset + ticks since g_host_base_ns (ns after
// process start).
std::atomic<uint64_t> g_host_offset{0};
std::atomic<int64_t> g_host_base_ns{0};

int64_t ns_since_start() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - g_process_start).count();
}

uint64_t host_now() {
  int64_t ns = ns_since_start() - g_host_base_ns.load(std::memory_order_acquire);
  if (ns < 0) ns = 0;
  return g_host_offset.load(std::memory_order_acquire) + (uint64_t)ns * kTicksPerNsNum / kTicksPerNsDen;
}

}  // namespace

extern "C" {

uint64_t hw_clock_now(void) {
  if (g_virtual.load(std::memory_order_acquire)) return g_virtual_now.load(std::memory_order_acquire);
  return host_now();
}

void hw_clock_set_virtual(int on) {
  std::lock_guard<std::mutex> g(g_lock);
  bool want = on != 0;
  if (want && g_virtual.load()) {
    // A new run in virtual time (a later boot in the process) starts no
    // earlier than the host's time, as the first run did: the counter
    // stood still through the host time the last runs took, and a clock
    // that follows it (the power chip's real-time clock) fell behind the
    // host by that much at every boot.
    const uint64_t now = host_now();
    uint64_t cur = g_virtual_now.load();
    while (now > cur && !g_virtual_now.compare_exchange_weak(cur, now)) {
    }
    return;
  }
  if (want == g_virtual.load()) return;
  if (want) {
    uint64_t now = host_now();
    if (now > g_virtual_now.load()) g_virtual_now.store(now);
    g_virtual.store(true, std::memory_order_release);
  } else {
    g_host_base_ns.store(ns_since_start());
    g_host_offset.store(g_virtual_now.load());
    g_virtual.store(false, std::memory_order_release);
  }
}

int hw_clock_is_virtual(void) { return g_virtual.load() ? 1 : 0; }

void hw_clock_advance_to(uint64_t t) {
  if (!g_virtual.load(std::memory_order_acquire)) return;
  uint64_t cur = g_virtual_now.load();
  while (t > cur && !g_virtual_now.compare_exchange_weak(cur, t)) {
  }
}

}  // extern "C"

namespace {
std::atomic<void (*)(int)> g_busy_sink{nullptr};
}  // namespace

void hw_set_device_busy_sink(void (*sink)(int delta)) { g_busy_sink.store(sink, std::memory_order_release); }

void hw_device_busy(int delta) {
  if (auto sink = g_busy_sink.load(std::memory_order_acquire)) sink(delta);
}
