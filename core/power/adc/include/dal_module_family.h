// The pieces the ADC and temperature-sensor module families share: a
// family's start-up (its row, its mutex, its module hooks) and the detach
// of every framework handle a stopped module left in its table.
#ifndef DAL_MODULE_FAMILY_H
#define DAL_MODULE_FAMILY_H

#include <cstddef>

#include "DALSys.h"
#include "bus_module_slots.h"
#include "plix.h"
#include "zelt_txm.h"

namespace dalfam {

// A family's table of framework handles.
template <uint32_t N>
using Slots = bus::ModuleSlots<DalDeviceHandle *, N>;

// One row of a family's result translation; a result not in the map is -1.
struct CodeMap {
  int32_t device, module;
};
template <size_t N>
int32_t translate(const CodeMap (&map)[N], int32_t r) {
  for (const CodeMap &m : map)
    if (m.device == r) return m.module;
  return -1;
}

// With the family unlocked: every slot of m detached and freed.
template <typename Table>
void detach_owned(Table &t, rtos_module_instance *m) {
  if (!t.ready) return;
  typename Table::Guard l(t);
  for (auto &s : t.slots)
    if (s.owner == m) {
      (void)DAL_DeviceDetach(s.h);
      s = typename Table::Slot{};
    }
}

// Once: the table's mutex, the family's row, the stop and unload hooks.
template <typename Table>
void start(Table &t, uint32_t first, plix_handler_t handler, zelt_module_hook_t stopped) {
  if (t.ready || !t.init()) return;
  (void)plix_family_register(first, handler);
  (void)zelt_module_stopped_hook_add(stopped);
  (void)zelt_module_unloaded_hook_add(stopped);
}

}  // namespace dalfam

#endif
