// Registers the processors share, as the chip has them: the hardware
// mutexes and the target-record pointer of the top-level control block, and
// this processor's outgoing interrupt register. Also the RAM behind shared
// memory and behind the power processor's message RAM.
//
// The mutex registers are taken by a write of the processor's lock value
// while free; writing 0 releases. Each bit of the interrupt register rings
// one line of another processor: the listener of that bit is called on the
// writing thread (it must only note the work and wake its own thread).
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "hw/hw.h"
#include "modem/modem.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "smem_layout.h"

namespace {

constexpr uint32_t kIpcRegPage = 0x0B011000u;
constexpr uint32_t kIpcRegOffsetInPage = 0x008u;
constexpr uint32_t kIpcRegPageSize = 0x1000u;
constexpr uint32_t kIpcBits = 32;

struct Tcsr {
  std::mutex m;
  uint32_t mutex_owner[SMEM_NUM_HW_MUTEXES] = {};
  uint32_t target_info = 0;
  // The block's other registers (the boot-mode register among them) keep
  // what is written to them.
  std::unordered_map<uint32_t, uint32_t> other;
};
Tcsr g_tcsr;

struct Listener {
  modem_ipcint_fn fn;
  void *ctx;
};
std::mutex g_ipc_lock;
Listener g_listeners[kIpcBits];
std::atomic<uint32_t> g_ipc_writes{0};
std::atomic<uint32_t> g_ipc_last{0};

uint32_t tcsr_read(void *, uint32_t off) {
  std::lock_guard<std::mutex> l(g_tcsr.m);
  if (off == SMEM_TARGET_INFO_REG_OFFSET) return g_tcsr.target_info;
  if (off >= SMEM_HW_MUTEX_REG_OFFSET && (off - SMEM_HW_MUTEX_REG_OFFSET) % SMEM_HW_MUTEX_REG_STRIDE == 0) {
    const uint32_t i = (off - SMEM_HW_MUTEX_REG_OFFSET) / SMEM_HW_MUTEX_REG_STRIDE;
    if (i < SMEM_NUM_HW_MUTEXES) return g_tcsr.mutex_owner[i];
  }
  const auto it = g_tcsr.other.find(off);
  return it == g_tcsr.other.end() ? 0 : it->second;
}

void tcsr_write(void *, uint32_t off, uint32_t v) {
  std::lock_guard<std::mutex> l(g_tcsr.m);
  if (off == SMEM_TARGET_INFO_REG_OFFSET) {
    g_tcsr.target_info = v;
    return;
  }
  if (off >= SMEM_HW_MUTEX_REG_OFFSET && (off - SMEM_HW_MUTEX_REG_OFFSET) % SMEM_HW_MUTEX_REG_STRIDE == 0) {
    const uint32_t i = (off - SMEM_HW_MUTEX_REG_OFFSET) / SMEM_HW_MUTEX_REG_STRIDE;
    if (i < SMEM_NUM_HW_MUTEXES) {
      if (v == 0) g_tcsr.mutex_owner[i] = 0;
      else if (g_tcsr.mutex_owner[i] == 0) g_tcsr.mutex_owner[i] = v & 0xFFu;
      return;
    }
  }
  g_tcsr.other[off] = v;
}

void ipc_write(void *, uint32_t off, uint32_t v) {
  if (off != kIpcRegOffsetInPage) return;
  g_ipc_writes++;
  g_ipc_last = v;
  for (uint32_t b = 0; b < kIpcBits; b++) {
    if (!(v & (1u << b))) continue;
    Listener l;
    {
      std::lock_guard<std::mutex> g(g_ipc_lock);
      l = g_listeners[b];
    }
    if (l.fn) l.fn(l.ctx);
  }
}

uint32_t ipc_read(void *, uint32_t) { return 0; }  // write-only register

}  // namespace

extern "C" {

void modem_hw_install(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    hw_board_init();
    hw_phys_add_ram(MODEM_SMEM_PHYS_BASE, MODEM_SMEM_RAM_SIZE);
    if (hw_phys_ptr(SMEM_AUX_PHYS_BASE, SMEM_AUX_SIZE) == nullptr)
      hw_phys_add_ram(SMEM_AUX_PHYS_BASE, SMEM_AUX_SIZE);
    hw_mmio_add(SMEM_CORE_TOP_CSR_BASE, SMEM_CORE_TOP_CSR_SIZE, tcsr_read, tcsr_write, nullptr);
    hw_mmio_add(kIpcRegPage, kIpcRegPageSize, ipc_read, ipc_write, nullptr);
    modem_set_loaded_word(1);
  });
}

void modem_set_loaded_word(uint32_t v) {
  std::lock_guard<std::mutex> l(g_tcsr.m);
  g_tcsr.other[MODEM_LOADED_WORD_PA - SMEM_CORE_TOP_CSR_BASE] = v;
}

uint32_t modem_ipcint_write_count(void) { return g_ipc_writes.load(); }
uint32_t modem_ipcint_last_write(void) { return g_ipc_last.load(); }

int modem_ipcint_listen(uint32_t bit, modem_ipcint_fn fn, void *ctx) {
  if (bit >= kIpcBits) return -1;
  std::lock_guard<std::mutex> g(g_ipc_lock);
  g_listeners[bit] = Listener{fn, ctx};
  return 0;
}

void modem_hw_mutex_lock(uint32_t lock) {
  const uint32_t reg = SMEM_CORE_TOP_CSR_BASE + SMEM_HW_MUTEX_REG_OFFSET + lock * SMEM_HW_MUTEX_REG_STRIDE;
  for (;;) {
    hw_write32(reg, SMEM_HW_MUTEX_VALUE_MODEM);
    if ((hw_read32(reg) & 0xFFu) == SMEM_HW_MUTEX_VALUE_MODEM) return;
    modem_internal::host_yield();
  }
}

void modem_hw_mutex_unlock(uint32_t lock) {
  hw_write32(SMEM_CORE_TOP_CSR_BASE + SMEM_HW_MUTEX_REG_OFFSET + lock * SMEM_HW_MUTEX_REG_STRIDE, 0);
}

}  // extern "C"

namespace modem_internal {
void set_target_info(uint32_t pa) { tcsr_write(nullptr, SMEM_TARGET_INFO_REG_OFFSET, pa); }
void reset_mutexes() {
  std::lock_guard<std::mutex> l(g_tcsr.m);
  for (uint32_t &o : g_tcsr.mutex_owner) o = 0;
}

// "modem hwmutex <n> hold|release": the modem takes a hardware mutex (when
// free) and keeps it until released, as a modem that sits in its critical
// section would; this processor's tries then fail.
void hwmutex_control_register() {
  modem_control::add("hwmutex", "<n> hold|release", [](const std::vector<std::string> &args, std::string &error) {
    long n = 0;
    if (args.size() != 2 || !modem_control::parse_int(args[0], 0, SMEM_NUM_HW_MUTEXES - 1, n) ||
        (args[1] != "hold" && args[1] != "release")) {
      error = "usage: modem hwmutex <0.." + std::to_string(SMEM_NUM_HW_MUTEXES - 1) + "> hold|release";
      return std::string();
    }
    std::lock_guard<std::mutex> l(g_tcsr.m);
    uint32_t &owner = g_tcsr.mutex_owner[n];
    if (args[1] == "hold") {
      if (owner != 0 && owner != SMEM_HW_MUTEX_VALUE_MODEM) {
        error = "hardware mutex " + args[0] + " is held by processor value " + std::to_string(owner);
        return std::string();
      }
      owner = SMEM_HW_MUTEX_VALUE_MODEM;
    } else if (owner == SMEM_HW_MUTEX_VALUE_MODEM) {
      owner = 0;
    }
    return std::string("\"owner\":") + std::to_string(owner);
  });
}
}  // namespace modem_internal
