// The GPIO interrupt controller's interface table and attach
// (gpioint_dal.h): a client context per client, Init the controller's own
// start-up (idempotent). A routine's context travels in the fourth word
// of the call, the routine in the third.
#include "gpioint_dal.h"

#include <array>

#include "gpioint.h"
#include "msg.h"

namespace {

std::array<DalDeviceContext, 2> g_devices;
DalDriverContext g_driver{nullptr, nullptr, 2, sizeof(DalDeviceContext), 0, 0, g_devices.data()};

gpioint_isr_fn routine(uintptr_t w) { return reinterpret_cast<gpioint_isr_fn>(w); }

// A client attaches once the start-up entry "gpioint" has run; a board
// whose configuration was refused has said why already.
int32_t op_init(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  if (gpioint_is_ready()) return 0;
  if (!gpioint_is_refused())
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "GPIO Interrupt Controller: Client cannot attach before GPIOInt_Init ");
  return -1;
}
int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(GPIOINT_INTERFACE_VERSION, rec, len);
}
int32_t op_set_trigger(uintptr_t, uintptr_t pin, uintptr_t trig, uintptr_t) {
  return GPIOIntr_SetTrigger((uint32_t)pin, (uint32_t)trig);
}
// (pin, trigger, routine) with the context packed by the caller: the
// table's operations take three words after the handle, so the routine
// and its context come as a two-word record {routine, context}.
int32_t op_register(uintptr_t, uintptr_t pin, uintptr_t trig, uintptr_t rec) {
  if (!rec) return -1;
  const auto *w = reinterpret_cast<const uintptr_t *>(rec);
  return GPIOIntr_RegisterIsr((uint32_t)pin, (uint32_t)trig, routine(w[0]), w[1]);
}
int32_t op_deregister(uintptr_t, uintptr_t pin, uintptr_t isr, uintptr_t) {
  return GPIOIntr_DeregisterIsr((uint32_t)pin, routine(isr));
}
int32_t op_pending(uintptr_t, uintptr_t pin, uintptr_t out, uintptr_t) {
  return GPIOIntr_IsInterruptPending((uint32_t)pin, reinterpret_cast<uint32_t *>(out));
}
int32_t op_is_set(uintptr_t, uintptr_t pin, uintptr_t out, uintptr_t) {
  return GPIOIntr_IsInterruptSet((uint32_t)pin, reinterpret_cast<uint32_t *>(out));
}
int32_t op_is_enabled(uintptr_t, uintptr_t pin, uintptr_t out, uintptr_t) {
  return GPIOIntr_IsInterruptEnabled((uint32_t)pin, reinterpret_cast<uint32_t *>(out));
}
int32_t op_map_mpm(uintptr_t, uintptr_t pin, uintptr_t line, uintptr_t) {
  return GPIOIntr_MapMPMInterrupts((uint32_t)pin, (uint32_t)line);
}
int32_t op_disable(uintptr_t, uintptr_t pin, uintptr_t, uintptr_t) { return GPIOIntr_DisableInterrupt((uint32_t)pin); }
int32_t op_enable(uintptr_t, uintptr_t pin, uintptr_t, uintptr_t) { return GPIOIntr_EnableInterrupt((uint32_t)pin); }
int32_t op_trigger(uintptr_t, uintptr_t pin, uintptr_t, uintptr_t) { return GPIOIntr_TriggerInterrupt((uint32_t)pin); }
int32_t op_clear(uintptr_t, uintptr_t pin, uintptr_t, uintptr_t) { return GPIOIntr_ClearInterrupt((uint32_t)pin); }

constexpr std::array<DalOp, GPIOINT_SLOT_COUNT> make_table() {
  auto t = dal_standard_table<GPIOINT_SLOT_COUNT>(op_init, op_info);
  t[GPIOINT_SLOT_SET_TRIGGER] = op_set_trigger;
  t[GPIOINT_SLOT_REGISTER] = op_register;
  t[GPIOINT_SLOT_DEREGISTER] = op_deregister;
  t[GPIOINT_SLOT_IS_PENDING] = op_pending;
  t[GPIOINT_SLOT_IS_ENABLED] = op_is_enabled;
  t[GPIOINT_SLOT_MAP_MPM] = op_map_mpm;
  t[GPIOINT_SLOT_NOP] = DalStandard_Zero;
  t[GPIOINT_SLOT_DISABLE] = op_disable;
  t[GPIOINT_SLOT_ENABLE] = op_enable;
  t[GPIOINT_SLOT_TRIGGER] = op_trigger;
  t[GPIOINT_SLOT_CLEAR] = op_clear;
  t[GPIOINT_SLOT_IS_SET] = op_is_set;
  t[GPIOINT_SLOT_REGISTER_EX] = op_register;
  return t;
}
constexpr std::array<DalOp, GPIOINT_SLOT_COUNT> kTable = make_table();

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), 0, nullptr, nullptr);
}

constexpr uint32_t kIds[] = {DALDEVICEID_GPIOINT, DALDEVICEID_GPIOINT_ALT};

}  // namespace

extern "C" const DalDriverRecord gpioint_dal_driver = {attach, 2, kIds};
