// The interrupt controller's interface table and attach (intc_dal.h), over
// the kernel's interrupt lines. One device context; the routines live in
// the kernel's line table, so the driver keeps no state of its own.
#include "intc_dal.h"

#include <array>

#include "hw/hw.h"
#include "rtos/rtos.h"

namespace {

std::array<DalDeviceContext, 1> g_devices;
DalDriverContext g_driver{nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_devices.data()};

bool bad_line(uintptr_t line) { return line >= HW_IRQ_LINES; }

int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(INTC_INTERFACE_VERSION, rec, len);
}
int32_t op_register(uintptr_t, uintptr_t line, uintptr_t isr, uintptr_t arg) {
  if (bad_line(line) || !isr) return -1;
  rtos_isr_install((uint32_t)line, reinterpret_cast<intc_isr_fn>(isr), arg);
  hw_intc_enable((uint32_t)line, 1);
  return 0;
}
int32_t op_deregister(uintptr_t, uintptr_t line, uintptr_t, uintptr_t) {
  if (bad_line(line)) return -1;
  hw_intc_enable((uint32_t)line, 0);
  rtos_isr_install((uint32_t)line, nullptr, 0);
  return 0;
}
int32_t op_enable(uintptr_t, uintptr_t line, uintptr_t, uintptr_t) {
  if (bad_line(line)) return -1;
  hw_intc_enable((uint32_t)line, 1);
  return 0;
}
int32_t op_disable(uintptr_t, uintptr_t line, uintptr_t, uintptr_t) {
  if (bad_line(line)) return -1;
  hw_intc_enable((uint32_t)line, 0);
  return 0;
}

constexpr DalSlotOp kOps[] = {{INTC_SLOT_REGISTER, op_register},
                              {INTC_SLOT_DEREGISTER, op_deregister},
                              {INTC_SLOT_ENABLE, op_enable},
                              {INTC_SLOT_DISABLE, op_disable}};
constexpr auto kTable = dal_driver_table<INTC_SLOT_COUNT>(DalStandard_Zero, op_info, kOps);

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), 0, nullptr, nullptr);
}

constexpr uint32_t kIds[] = {DALDEVICEID_INTC};

}  // namespace

extern "C" {

const DalDriverRecord intc_dal_driver = {attach, 1, kIds};

int32_t intc_register(DalDeviceHandle *h, uint32_t line, intc_isr_fn isr, uintptr_t arg) {
  if (!h || !h->table) return -1;
  return h->table[INTC_SLOT_REGISTER](reinterpret_cast<uintptr_t>(h), line, reinterpret_cast<uintptr_t>(isr), arg);
}

int32_t intc_deregister(DalDeviceHandle *h, uint32_t line) {
  if (!h || !h->table) return -1;
  return h->table[INTC_SLOT_DEREGISTER](reinterpret_cast<uintptr_t>(h), line, 0, 0);
}

}  // extern "C"
