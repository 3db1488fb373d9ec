// The system reset driver's device and the crypto engine's clocks on it
// (sys_reset_dal.h). One device context, no client state. The clocks'
// state is a set of atomics: votes change it from kernel threads, the
// control socket reads it from its own.
#include "sys_reset_dal.h"

#include <array>
#include <atomic>
#include <cstring>

#include "sys_reset.h"

namespace {

constexpr const char *kClockNames[CLOCK_CRYPTO_CLOCKS] = {"gcc_crypto_ahb_clk", "gcc_crypto_axi_clk",
                                                          "gcc_crypto_clk"};
constexpr uint32_t kResetDeassert = 0, kResetAssert = 1, kResetPulse = 2;

struct Clock {
  std::atomic<uint32_t> on{0}, enables{0}, disables{0}, resets{0};
};
Clock g_clocks[CLOCK_CRYPTO_CLOCKS];

std::array<DalDeviceContext, 1> g_devices;
DalDriverContext g_driver{nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_devices.data()};

Clock *clock_of(uintptr_t id) { return id >= 1 && id <= CLOCK_CRYPTO_CLOCKS ? &g_clocks[id - 1] : nullptr; }

int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(SYS_RESET_INTERFACE_VERSION, rec, len);
}
int32_t op_reset(uintptr_t, uintptr_t, uintptr_t, uintptr_t) { sys_reset_reset(); }

int32_t op_clock_id(uintptr_t, uintptr_t name, uintptr_t out, uintptr_t) {
  const char *n = reinterpret_cast<const char *>(name);
  if (!n || !out) return DAL_ERROR;
  for (uint32_t i = 0; i < CLOCK_CRYPTO_CLOCKS; i++)
    if (std::strcmp(n, kClockNames[i]) == 0) {
      *reinterpret_cast<uint32_t *>(out) = i + 1;
      return DAL_SUCCESS;
    }
  return DAL_ERROR;
}

int32_t switch_clock(uintptr_t id, bool on) {
  Clock *c = clock_of(id);
  if (!c) return DAL_ERROR;
  (on ? c->enables : c->disables)++;
  c->on = on ? 1 : 0;
  return DAL_SUCCESS;
}
int32_t op_clock_enable(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) { return switch_clock(id, true); }
int32_t op_clock_disable(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) { return switch_clock(id, false); }

int32_t op_clock_reset(uintptr_t, uintptr_t id, uintptr_t value, uintptr_t) {
  Clock *c = clock_of(id);
  if (!c || (value != kResetDeassert && value != kResetAssert && value != kResetPulse)) return DAL_ERROR;
  c->resets++;
  return DAL_SUCCESS;
}

constexpr DalSlotOp kOps[] = {{SYS_RESET_SLOT_RESET, op_reset},
                              {SYS_RESET_SLOT_CLOCK_ID, op_clock_id},
                              {SYS_RESET_SLOT_CLOCK_ENABLE, op_clock_enable},
                              {SYS_RESET_SLOT_CLOCK_DISABLE, op_clock_disable},
                              {SYS_RESET_SLOT_CLOCK_RESET, op_clock_reset}};
constexpr auto kTable = dal_driver_table<SYS_RESET_SLOT_COUNT>(DalStandard_Zero, op_info, kOps);

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), 0, nullptr, nullptr);
}

constexpr uint32_t kIds[] = {SYS_RESET_DEVICE_ID};

int32_t call(DalDeviceHandle *h, uint32_t slot, uintptr_t a, uintptr_t b) {
  if (!h || !h->table) return DAL_ERROR;
  return h->table[slot](reinterpret_cast<uintptr_t>(h), a, b, 0);
}

}  // namespace

extern "C" {

const DalDriverRecord sys_reset_dal_driver = {attach, 1, kIds};

int32_t clock_get_id(DalDeviceHandle *h, const char *name, uint32_t *id) {
  return call(h, SYS_RESET_SLOT_CLOCK_ID, reinterpret_cast<uintptr_t>(name), reinterpret_cast<uintptr_t>(id));
}
int32_t clock_enable(DalDeviceHandle *h, uint32_t id) { return call(h, SYS_RESET_SLOT_CLOCK_ENABLE, id, 0); }
int32_t clock_disable(DalDeviceHandle *h, uint32_t id) { return call(h, SYS_RESET_SLOT_CLOCK_DISABLE, id, 0); }
int32_t clock_reset(DalDeviceHandle *h, uint32_t id, uint32_t value) {
  return call(h, SYS_RESET_SLOT_CLOCK_RESET, id, value);
}

void clock_crypto_state_get(clock_crypto_state out[CLOCK_CRYPTO_CLOCKS]) {
  for (uint32_t i = 0; i < CLOCK_CRYPTO_CLOCKS; i++)
    out[i] = clock_crypto_state{kClockNames[i], g_clocks[i].on.load(), g_clocks[i].enables.load(),
                                g_clocks[i].disables.load(), g_clocks[i].resets.load()};
}

}  // extern "C"
