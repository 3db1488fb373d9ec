// The driver-object table (veskcom.h): 64 slots {object, in use, owner
// module}, named by handle id slot + 100. Its mutex guards the slots only:
// it is dropped before an object's invoke is called (retain and release
// run outside it), so an object may open or release other slots.
#include <cstring>

#include "msg.h"
#include "veskcom_internal.h"
#include "zelt_boot.h"

namespace {

struct Slot {
  BroltObject obj;
  uint32_t in_use;
  uint32_t owner;
};

struct Table {
  Slot slots[VESKCOM_HANDLE_SLOTS];
  zelt_mutex_t mutex;
};

Table *g_table = nullptr;
uint32_t g_users = 0;

// The table lives in the boot's heap: a later boot makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_table = nullptr;
  g_users = 0;
});

void retain(BroltObject o) { o.invoke(o.context, BROLT_OP_RETAIN, nullptr, 0); }

// The slot of an id, or null.
Slot *slot_of(int32_t id) {
  if (!g_table || id < VESKCOM_HANDLE_FIRST || id >= VESKCOM_HANDLE_FIRST + (int32_t)VESKCOM_HANDLE_SLOTS) return nullptr;
  return &g_table->slots[id - VESKCOM_HANDLE_FIRST];
}

}  // namespace

extern "C" {

int drv_obj_init(void) {
  if (g_table) {
    g_users++;
    return 0;
  }
  auto *t = static_cast<Table *>(zelt_calloc(1, sizeof(Table)));
  if (!t) return DRV_OBJ_E_NOMEM;
  if (zelt_pimutex_init(&t->mutex) != 0) {
    zelt_free(t);
    return DRV_OBJ_E_NOMEM;
  }
  g_table = t;
  g_users = 1;
  return 0;
}

int drv_obj_open(BroltObject obj, uint32_t module_id, int32_t *id) {
  if (!g_table || !obj.invoke || !id) return DRV_OBJ_E_FULL;
  zelt_pimutex_lock(&g_table->mutex);
  for (uint32_t i = 0; i < VESKCOM_HANDLE_SLOTS; i++) {
    Slot &s = g_table->slots[i];
    if (s.in_use) continue;
    s = Slot{obj, 1, module_id};
    zelt_pimutex_unlock(&g_table->mutex);
    retain(obj);
    *id = (int32_t)i + VESKCOM_HANDLE_FIRST;
    return 0;
  }
  zelt_pimutex_unlock(&g_table->mutex);
  return DRV_OBJ_E_FULL;
}

int drv_obj_get(int32_t id, BroltObject *obj, uint32_t *owner) {
  if (!g_table || !obj) return DRV_OBJ_E_UNKNOWN;
  zelt_pimutex_lock(&g_table->mutex);
  Slot *s = slot_of(id);
  if (!s || !s->in_use) {
    zelt_pimutex_unlock(&g_table->mutex);
    return DRV_OBJ_E_UNKNOWN;
  }
  *obj = s->obj;
  if (owner) *owner = s->owner;
  // Retained before the slot can be emptied by another thread.
  retain(*obj);
  zelt_pimutex_unlock(&g_table->mutex);
  return 0;
}

int drv_obj_recover(int32_t id, BroltObject *obj) { return drv_obj_get(id, obj, nullptr); }

int drv_obj_release(int32_t id, uint32_t module_id) {
  if (!g_table) return DRV_OBJ_E_UNKNOWN;
  zelt_pimutex_lock(&g_table->mutex);
  Slot *s = slot_of(id);
  if (!s || !s->in_use || s->owner != module_id) {
    zelt_pimutex_unlock(&g_table->mutex);
    return DRV_OBJ_E_UNKNOWN;
  }
  const BroltObject o = s->obj;
  *s = Slot{};
  zelt_pimutex_unlock(&g_table->mutex);
  o.invoke(o.context, BROLT_OP_RELEASE, nullptr, 0);
  return 0;
}

}  // extern "C"

namespace veskcom {

void drv_obj_reset() {
  g_table = nullptr;
  g_users = 0;
}

uint32_t drv_obj_in_use() {
  if (!g_table) return 0;
  uint32_t n = 0;
  zelt_pimutex_lock(&g_table->mutex);
  for (const Slot &s : g_table->slots) n += s.in_use ? 1 : 0;
  zelt_pimutex_unlock(&g_table->mutex);
  return n;
}

}  // namespace veskcom
