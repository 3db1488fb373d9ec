// Per-task answer queues of the router ("QsuppDyn<n>"): a module-API task
// that waits for answers gets a queue of its own, made on its first
// ymra_dynq_get and kept until its record is dropped.
//
// Shape: one list of entries (one entry per owner: 0 the firmware, else an
// application's caller token), each entry a handle list of task records.
// Entry and record lists are module-API handle lists from the module-API
// pool, like the queues themselves.
//
// Ownership and locks: records belong to their entry's list, which
// destroys them (queue deleted, record freed) when they are deleted;
// entries belong to the entry list and are freed when their last record
// goes. Order: the entry-list lock, then an entry's own lock. Each entry
// has a callbacks record of its own, so the compare slot that the search
// for the calling task puts in is never seen by a search of another entry.
#include <cstdio>

#include "ymra_list.h"
#include "ymra_os.h"
#include "ymra_rm.h"
#include "ymra_rm_internal.h"
#include "zelt_boot.h"

struct ymra_dynq_entry {
  uint32_t owner;
  YMRA_LIST_CALLBACKS callbacks;
  YMRA_HANDLE_LIST *records;
};

namespace {

constexpr uint32_t kMaxIndex = 32768;
constexpr uint32_t kDepthMessages = 2;
constexpr uint32_t kWordBytes = 4;
constexpr size_t kNameBytes = 13;  // "QsuppDyn" and the number: at most 12 characters

YMRA_HANDLE_LIST *g_entries;
uint32_t g_next_number;

// The list lives in the boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_entries = nullptr;
  g_next_number = 0;
});

void destroy_record(void *item) {
  auto *r = static_cast<ymra_dynq_record *>(item);
  if (r->queue) ymra_os_q_deinit(r->queue);
  ymra_os_free(r);
}

int same_task(void *key, void *item) { return static_cast<ymra_dynq_record *>(item)->task == key ? 0 : 1; }

// Under the entry's lock with the task comparison in place for this one
// search; the entry's callbacks are restored afterwards.
ymra_dynq_record *find_task(ymra_dynq_entry *e, void *task) {
  if (!e || !task) return nullptr;
  ymra_LockList(e->records);
  const YMRA_LIST_CALLBACKS saved = e->callbacks;
  e->callbacks.compare = same_task;
  void *item = nullptr;
  ymra_rm_find_and_get(e->records, task, &item);
  e->callbacks = saved;
  ymra_UnlockList(e->records);
  return static_cast<ymra_dynq_record *>(item);
}

int index_of_task(ymra_dynq_entry *e, void *task) {
  ymra_LockList(e->records);
  const YMRA_LIST_CALLBACKS saved = e->callbacks;
  e->callbacks.compare = same_task;
  const int index = ymra_list_find(e->records, task);
  e->callbacks = saved;
  ymra_UnlockList(e->records);
  return index;
}

// Entry-list lock held.
void drop_entry_locked(ymra_dynq_entry *e) {
  const int at = ymra_FindHandleInList(g_entries, e);
  if (at >= 0) ymra_DeleteItemFromList(g_entries, at);
  ymra_FreeList(&e->records);
  ymra_os_free(e);
}

ymra_dynq_entry *entry_of_locked(uint32_t owner) {
  const uint16_t n = ymra_GetListCount(g_entries);
  for (uint16_t i = 0; i < n; i++) {
    auto *e = static_cast<ymra_dynq_entry *>(ymra_GetItemFromList(g_entries, i));
    if (e && e->owner == owner) return e;
  }
  return nullptr;
}

bool entries_exist() {
  if (g_entries) return true;
  // Made once; the table lock keeps two first users from both making it.
  zelt_rtos_mutex_guard g(ymra_rm::table_lock());
  if (!g_entries) g_entries = ymra_createList(0, nullptr);
  return g_entries != nullptr;
}

}  // namespace

extern "C" {

uint32_t ymra_dynq_list_count(void) { return g_entries ? ymra_GetListCount(g_entries) : 0; }

ymra_dynq_entry *ymra_dynq_list_get(uint32_t index) {
  if (!g_entries || index >= kMaxIndex) return nullptr;
  return static_cast<ymra_dynq_entry *>(ymra_GetItemFromList(g_entries, (int)index));
}

void ymra_dynq_list_lock(void) {
  if (g_entries) ymra_LockList(g_entries);
}

void ymra_dynq_list_unlock(void) {
  if (g_entries) ymra_UnlockList(g_entries);
}

ymra_dynq_record *ymra_dynq_find_own(ymra_dynq_entry *entry) { return find_task(entry, ymra_os_taskGetId()); }

int ymra_dynq_attach(uint32_t owner, void *task) {
  if (!task || !entries_exist()) return 0;
  ymra_dynq_list_lock();
  int added = 0;
  for (uint32_t i = 0; i < ymra_dynq_list_count(); i++)
    if (find_task(ymra_dynq_list_get(i), task)) goto out;
  {
    ymra_dynq_entry *e = entry_of_locked(owner);
    bool fresh = false;
    if (!e) {
      e = static_cast<ymra_dynq_entry *>(ymra_os_calloc(sizeof(ymra_dynq_entry)));
      if (!e) goto out;
      e->owner = owner;
      e->callbacks = {nullptr, destroy_record};
      e->records = ymra_createList(YMRA_LIST_FLAG_DESTROY, &e->callbacks);
      if (!e->records || ymra_AddItemIntoList(g_entries, e) < 0) {
        ymra_FreeList(&e->records);
        ymra_os_free(e);
        goto out;
      }
      fresh = true;
    }
    auto *r = static_cast<ymra_dynq_record *>(ymra_os_calloc(sizeof(ymra_dynq_record)));
    if (r) {
      *r = {task, owner, g_next_number++, nullptr};
      if (ymra_AddItemIntoList(e->records, r) >= 0) {
        added = 1;
      } else {
        ymra_os_free(r);
      }
    }
    if (!added && fresh) drop_entry_locked(e);
  }
out:
  ymra_dynq_list_unlock();
  return added;
}

int ymra_dynq_detach(void *task) {
  if (!task || !g_entries) return 0;
  ymra_dynq_list_lock();
  int removed = 0;
  for (uint32_t i = 0; i < ymra_dynq_list_count() && !removed; i++) {
    ymra_dynq_entry *e = ymra_dynq_list_get(i);
    const int at = e ? index_of_task(e, task) : -1;
    if (at < 0) continue;
    ymra_DeleteItemFromList(e->records, at);
    removed = 1;
    if (ymra_GetListCount(e->records) == 0) drop_entry_locked(e);
  }
  ymra_dynq_list_unlock();
  return removed;
}

uint32_t ymra_dynq_release_owner(uint32_t owner) {
  if (!g_entries) return 0;
  ymra_dynq_list_lock();
  ymra_dynq_entry *e = entry_of_locked(owner);
  const uint32_t n = e ? ymra_GetListCount(e->records) : 0;
  if (e) drop_entry_locked(e);
  ymra_dynq_list_unlock();
  return n;
}

void *ymra_dynq_get(uint32_t msg_bytes) {
  if (!g_entries || !ymra_os_taskGetId()) return nullptr;
  ymra_dynq_list_lock();
  ymra_dynq_record *r = nullptr;
  for (uint32_t i = 0; i < ymra_dynq_list_count() && !r; i++) r = ymra_dynq_find_own(ymra_dynq_list_get(i));
  void *queue = r ? r->queue : nullptr;
  if (r && !queue) {
    char name[kNameBytes];
    std::snprintf(name, sizeof name, "QsuppDyn%u", (unsigned)r->number);
    const uint32_t words = (msg_bytes + kWordBytes - 1) / kWordBytes;
    void *attr = nullptr;
    if (ymra_os_q_setAttrItem(&attr, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_Q_ATTR_MSG_WORDS,
                              YMRA_OS_Q_ATTR_AREA_SIZE, YMRA_OS_V(0), YMRA_OS_V(name), YMRA_OS_V(words),
                              YMRA_OS_V(words * kWordBytes * kDepthMessages)) != YMRA_OS_SUCCESS ||
        ymra_os_q_init(&queue, &attr) != YMRA_OS_SUCCESS) {
      ymra_os_q_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
      queue = nullptr;
    }
    r->queue = queue;
  }
  ymra_dynq_list_unlock();
  return queue;
}

}  // extern "C"
