// The system power driver's interface table and attach (sys_power_dal.h),
// and the power-key service. One device context, no client state: every
// client's handle leads to the same reset and power-off.
#include "sys_power_dal.h"

#include <array>

#include "hw/hw.h"
#include "memheap.h"
#include "pm_pon.h"
#include "smsm.h"
#include "smsm_wire.h"
#include "zelt.h"
#include "hw/power.h"
#include "rtos/rtos.h"
#include "sys_reset.h"

namespace {

std::array<DalDeviceContext, 1> g_devices;
DalDriverContext g_driver{nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_devices.data()};

int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(SYS_POWER_INTERFACE_VERSION, rec, len);
}
// Chip power's power-event callbacks: each is told once, and taken off the
// list as it is called (under the list's mutex).
struct PowerEvent {
  PowerEvent *next;
  sys_power_event_cb cb;
  void *context;
};
PowerEvent *g_events = nullptr;
zelt_lazy_pimutex g_events_lock;

void tell_clients(uint32_t event) {
  zelt_pimutex_guard g(g_events_lock.get());
  while (PowerEvent *e = g_events) {
    g_events = e->next;
    e->cb(e->context, event, 0);
    zelt_free(e);
  }
}

int32_t op_reset(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  tell_clients(SYS_POWER_EVENT_RESET);
  // The other processors see this one go down for a reset.
  smsm_state_set(SMSM_APPS_STATE, SYS_POWER_SMSM_RESET_BIT);
  sys_reset_reset();
}
int32_t op_off(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  tell_clients(SYS_POWER_EVENT_OFF);
  sys_reset_power_off();
}
int32_t op_register(uintptr_t, uintptr_t cb, uintptr_t context, uintptr_t) {
  if (!cb) return -1;
  auto *e = static_cast<PowerEvent *>(zelt_malloc(sizeof(PowerEvent)));
  if (!e) return -1;
  zelt_pimutex_guard g(g_events_lock.get());
  *e = {g_events, reinterpret_cast<sys_power_event_cb>(cb), reinterpret_cast<void *>(context)};
  g_events = e;
  return 0;
}

constexpr DalSlotOp kOps[] = {{SYS_POWER_SLOT_RESET, op_reset},
                              {SYS_POWER_SLOT_OFF, op_off},
                              {SYS_POWER_SLOT_REGISTER_EVENT, op_register}};
constexpr auto kTable = dal_driver_table<SYS_POWER_SLOT_COUNT>(DalStandard_Zero, op_info, kOps);

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), 0, nullptr, nullptr);
}

constexpr uint32_t kIds[] = {DALDEVICEID_SYS_POWER};

power_key_cb g_key_cb = nullptr;

void power_key_isr(uintptr_t) {
  if (power_key_cb cb = g_key_cb) cb();
}

}  // namespace

extern "C" {

const DalDriverRecord sys_power_dal_driver = {attach, 1, kIds};

void sys_power_reset(DalDeviceHandle *h) {
  if (h && h->table) h->table[SYS_POWER_SLOT_RESET](reinterpret_cast<uintptr_t>(h), 0, 0, 0);
  sys_reset_reset();
}

void sys_power_off(DalDeviceHandle *h) {
  if (h && h->table) h->table[SYS_POWER_SLOT_OFF](reinterpret_cast<uintptr_t>(h), 0, 0, 0);
  sys_reset_power_off();
}

int power_key_register(power_key_cb cb) {
  if (!cb) return -1;
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  // The same function again (the next boot of an in-process image) is
  // installed anew on the kernel's fresh line table.
  const bool taken = g_key_cb != nullptr && g_key_cb != cb;
  if (!taken) g_key_cb = cb;
  rtos_interrupt_control(prev);
  if (taken) return -1;
  // The key is the power chip's: PON interrupt 0, over SPMI.
  return pm_pon_pwrkey_init([] { power_key_isr(0); }) == 0 ? 0 : -1;
}

}  // extern "C"
