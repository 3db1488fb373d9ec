// The table of module objects: what firmware services created for an
// application module, found again by (id, type) when the module names it.
//
// The table is a list on a three-word list head with its last node and a
// count (list_find_match and list_remove_match find and unlink nodes), made
// by the IP stack's start-up; until then nothing can be registered and
// every look-up finds nothing. Ownership: the table allocates each entry at
// registration and frees it at removal, at the owner's stop (after the
// stop hooks of the services, which forget their own records first) or
// when the table is made again at a new boot.
//
// Lock: one kernel mutex, a leaf, held for the list operations only (the
// services call in with their own locks held). Look-ups hand out a copy, so
// an entry removed meanwhile is never read after it was freed.
#include <cstring>

#include "dlist.h"
#include "memheap.h"
#include "plix.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_report.h"

namespace {

constexpr uint16_t kMsgSsid = 7;

struct Table {
  list_link_t *head;
  list_link_t *tail;  // the head while the list is empty
  uint32_t count;
};

Table *g_table;
zelt_lazy_pimutex g_lock;
// The table comes from the boot's heap: the next boot starts with none.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_table = nullptr; });

struct Key {
  uint32_t id, type;
  const rtos_module_instance *owner;  // null: any owner
};

int match(const void *key, void *data) {
  const auto *k = static_cast<const Key *>(key);
  const auto *o = static_cast<const plix_module_object *>(data);
  return o->id == k->id && o->type == k->type && (!k->owner || o->instance == k->owner) ? 0 : 1;
}

int match_owner(const void *key, void *data) {
  return static_cast<const plix_module_object *>(data)->instance == key ? 0 : 1;
}

void free_node(list_link_t *n) {
  zelt_free(n->data);
  zelt_free(n);
}

void free_all(Table *t) {
  for (list_link_t *n = t->head->next; n;) {
    list_link_t *next = n->next;
    free_node(n);
    n = next;
  }
  zelt_free(t->head);
  zelt_free(t);
}

// The module on whose behalf the current thread runs, null for a
// firmware thread.
const rtos_module_instance *calling_module() { return rtos_module_of_thread(rtos_thread_identify()); }

bool valid_owner(const rtos_module_instance *m) {
  return m && m != ZELT_KERNEL_MODULE && m->id == RTOS_MODULE_ID;
}

}  // namespace

extern "C" {

int plix_module_handle_table_init(void) {
  auto *t = static_cast<Table *>(zelt_calloc(1, sizeof(Table)));
  list_link_t *head = t ? list_head_new(nullptr) : nullptr;
  if (!head) {
    zelt_free(t);
    return -1;
  }
  t->head = t->tail = head;
  Table *old = nullptr;
  {
    zelt_pimutex_guard l(g_lock.get());
    old = g_table;
    g_table = t;
  }
  if (old) free_all(old);
  return 0;
}

int plix_module_handle_add(uint32_t id, uint32_t type, rtos_module_instance *owner, void *object,
                           uintptr_t memory_context) {
  if (id == 0 || !valid_owner(owner)) return -4;
  // A module's request registers objects for that module only.
  const rtos_module_instance *caller = calling_module();
  if (caller && caller != owner) return -4;
  auto *o = static_cast<plix_module_object *>(zelt_calloc(1, sizeof(plix_module_object)));
  auto *n = o ? static_cast<list_link_t *>(zelt_calloc(1, sizeof(list_link_t))) : nullptr;
  if (!n) {
    zelt_free(o);
    return -3;
  }
  *o = plix_module_object{id, owner, type, object, memory_context};
  n->data = o;
  zelt_pimutex_guard l(g_lock.get());
  const Key key{id, type, nullptr};
  int rc = 0;
  if (!g_table)
    rc = -7;
  else if (list_find_match(g_table->head, &key, match))
    rc = -1;  // one object per (id, type)
  if (rc != 0) {
    l.unlock();
    free_node(n);
    return rc;
  }
  n->back = g_table->tail;
  g_table->tail->next = n;
  g_table->tail = n;
  g_table->count++;
  return 0;
}

int plix_module_handle_lookup(uint32_t id, uint32_t type, plix_module_object *out) {
  if (!out) return -1;
  // A module finds its own objects only; a firmware thread any.
  const Key key{id, type, calling_module()};
  zelt_pimutex_guard l(g_lock.get());
  const list_link_t *n = g_table ? list_find_match(g_table->head, &key, match) : nullptr;
  if (!n) return -1;
  *out = *static_cast<const plix_module_object *>(n->data);
  return 0;
}

int plix_module_handle_remove(uint32_t id, uint32_t type) {
  list_link_t *n = nullptr;
  {
    const Key key{id, type, calling_module()};
    zelt_pimutex_guard l(g_lock.get());
    if (g_table && (n = list_remove_match(&g_table->head, &g_table->tail, &key, match))) g_table->count--;
  }
  if (!n) {
    ZELT_MSG(kMsgSsid, MSG_LEGACY_ERROR, "module handle 0x%x of type %u not registered", (unsigned)id,
             (unsigned)type);
    return -2;
  }
  free_node(n);
  return 0;
}

void plix_module_handle_release_module(const rtos_module_instance *owner) {
  if (!owner) return;
  for (;;) {
    list_link_t *n = nullptr;
    {
      zelt_pimutex_guard l(g_lock.get());
      if (g_table && (n = list_remove_match(&g_table->head, &g_table->tail, owner, match_owner)))
        g_table->count--;
    }
    if (!n) return;
    free_node(n);
  }
}

uint32_t plix_module_handle_count(void) {
  zelt_pimutex_guard l(g_lock.get());
  return g_table ? g_table->count : 0;
}

uintptr_t netif_lookup_attr(uint32_t id, uint32_t type) {
  const Key key{id, type, nullptr};
  zelt_pimutex_guard l(g_lock.get());
  const list_link_t *n = g_table ? list_find_match(g_table->head, &key, match) : nullptr;
  return n ? static_cast<const plix_module_object *>(n->data)->memory_context : 0;
}

}  // extern "C"
