// The crypto engine's clocks through the clock driver's device
// (sys_reset_dal.h): the calls go through its handle, and what each clock
// went through is counted here. The counts are atomics: votes change them
// from kernel threads, the control socket reads them from its own.
#include "sys_reset_dal.h"

#include <atomic>
#include <cstring>

namespace {

constexpr const char *kClockNames[CLOCK_CRYPTO_CLOCKS] = {"gcc_crypto_ahb_clk", "gcc_crypto_axi_clk",
                                                          "gcc_crypto_clk"};
constexpr uint32_t kResetDeassert = 0, kResetAssert = 1, kResetPulse = 2;

struct Clock {
  std::atomic<uint32_t> on{0}, enables{0}, disables{0}, resets{0};
};
Clock g_clocks[CLOCK_CRYPTO_CLOCKS];

// The clock driver's slots (DDIClock.h) and, per crypto clock, its id
// there once looked up.
constexpr uint32_t kSlotGetClockId = 9, kSlotEnableClock = 10, kSlotDisableClock = 11, kSlotResetClock = 15;
std::atomic<uintptr_t> g_driver_ids[CLOCK_CRYPTO_CLOCKS];

Clock *clock_of(uintptr_t id) { return id >= 1 && id <= CLOCK_CRYPTO_CLOCKS ? &g_clocks[id - 1] : nullptr; }

int32_t call(DalDeviceHandle *h, uint32_t slot, uintptr_t a, uintptr_t b) {
  if (!h || !h->table) return DAL_ERROR;
  return h->table[slot](reinterpret_cast<uintptr_t>(h), a, b, 0);
}

// Enables or disables one crypto clock through the clock driver, counted.
int32_t switch_clock(DalDeviceHandle *h, uint32_t id, bool on) {
  Clock *c = clock_of(id);
  if (!c || call(h, on ? kSlotEnableClock : kSlotDisableClock, g_driver_ids[id - 1].load(), 0) != 0) return DAL_ERROR;
  (on ? c->enables : c->disables)++;
  c->on = on ? 1 : 0;
  return DAL_SUCCESS;
}

}  // namespace

extern "C" {

int32_t clock_get_id(DalDeviceHandle *h, const char *name, uint32_t *id) {
  if (!name || !id) return DAL_ERROR;
  for (uint32_t i = 0; i < CLOCK_CRYPTO_CLOCKS; i++) {
    if (std::strcmp(name, kClockNames[i]) != 0) continue;
    uintptr_t driver_id = 0;
    if (call(h, kSlotGetClockId, reinterpret_cast<uintptr_t>(name), reinterpret_cast<uintptr_t>(&driver_id)) != 0)
      return DAL_ERROR;
    g_driver_ids[i] = driver_id;
    *id = i + 1;
    return DAL_SUCCESS;
  }
  return DAL_ERROR;
}
int32_t clock_enable(DalDeviceHandle *h, uint32_t id) { return switch_clock(h, id, true); }
int32_t clock_disable(DalDeviceHandle *h, uint32_t id) { return switch_clock(h, id, false); }
int32_t clock_reset(DalDeviceHandle *h, uint32_t id, uint32_t value) {
  Clock *c = clock_of(id);
  if (!c || (value != kResetDeassert && value != kResetAssert && value != kResetPulse)) return DAL_ERROR;
  if (call(h, kSlotResetClock, g_driver_ids[id - 1].load(), value) != 0) return DAL_ERROR;
  c->resets++;
  return DAL_SUCCESS;
}

void clock_crypto_state_get(clock_crypto_state out[CLOCK_CRYPTO_CLOCKS]) {
  for (uint32_t i = 0; i < CLOCK_CRYPTO_CLOCKS; i++)
    out[i] = clock_crypto_state{kClockNames[i], g_clocks[i].on.load(), g_clocks[i].enables.load(),
                                g_clocks[i].disables.load(), g_clocks[i].resets.load()};
}

}  // extern "C"
