// Private interfaces between the router's files.
#ifndef YMRA_RM_INTERNAL_H
#define YMRA_RM_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "rtos/rtos.h"
#include "zelt.h"
#include "ymra_rm.h"

namespace ymra_rm {

// Little-endian fields of the records the router shares with applications.
inline uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t rd32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
inline void wr16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
inline void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
inline void wr64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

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

// Slots attached to a module: a singly linked chain kept in the module's
// caller record, changed under the table lock.
struct SlotLink {
  ymra_rm_slot *slot;
  SlotLink *next;
};
// Under the table lock: attach a slot to the caller record of instance
// (1 / 0) and detach it from whichever record holds it.
int ymra_rm_attach_slot(rtos_module_instance *instance, ymra_rm_slot *slot);
void detach_slot_locked(ymra_rm_slot *slot);
// Teardown of the slots still bound to a module (table lock held): they
// forget their module, so an event still queued there is dropped.
void forget_module_slots_locked(rtos_module_instance *instance, SlotLink *chain);

// Under the table lock: the instance behind a caller token (null when the
// token names no loaded application).
rtos_module_instance *instance_of_locked(uint32_t caller);

// Hands an event to a callback slot: true when it was posted (the slot's
// task may still drop it when the application stops meanwhile).
bool deliver_event(const ymra_rm_event *event);

// Teardown steps of a stopping application, each called once with the
// table lock not held: the service handles of the handle table are
// released, the indication handlers forgotten.
void release_tracked_handles(uint32_t caller);
void forget_indication_targets(uint32_t caller);

}  // namespace ymra_rm

#endif
