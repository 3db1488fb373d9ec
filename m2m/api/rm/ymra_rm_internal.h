// Private interfaces between the router's files.
#ifndef YMRA_RM_INTERNAL_H
#define YMRA_RM_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "rtos/rtos.h"
#include "ymra_rm.h"

namespace ymra_rm {

struct SizeRange {
  uint32_t first;
  uint32_t count;
};
struct Shape {
  const SizeRange *ranges = nullptr;
  size_t count = 0;
};
Shape shape_of(uint32_t module_id);

// The handle-table lock (created once, on first use).
rtos_mutex *table_lock();
class TableGuard {
 public:
  TableGuard() { rtos_mutex_get(table_lock(), RTOS_WAIT_FOREVER); }
  ~TableGuard() { rtos_mutex_put(table_lock()); }
  TableGuard(const TableGuard &) = delete;
  TableGuard &operator=(const TableGuard &) = delete;
};

// Slots attached to a module: a singly linked chain kept in the module's
// caller record, changed under the table lock.
struct SlotLink {
  ymra_rm_slot *slot;
  SlotLink *next;
};
// Under the table lock: attach a slot to the caller record of instance
// (1 / 0) and detach it from whichever record holds it.
int attach_slot_locked(rtos_module_instance *instance, ymra_rm_slot *slot);
void detach_slot_locked(ymra_rm_slot *slot);
// Teardown of the slots still bound to a module (table lock held): they
// forget their module, so an event still queued there is dropped.
void forget_module_slots_locked(rtos_module_instance *instance, SlotLink *chain);

}  // namespace ymra_rm

#endif
