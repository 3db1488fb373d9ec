// Handle lists of the module API.
//
// A list record and its nodes are allocated from the module-API pool by
// the list's operations and freed by them; items belong to their service
// unless the list destroys them (flag 0x01). Every locked operation holds
// the list's own mutex for its whole length and lists never lock one
// another; the mutex may be taken again by its owner (add runs find). The
// lifetime lock (g_life) comes before any list's own.
#include "ymra_list.h"

#include <new>

#include "ymra_os.h"
#include "zelt.h"

namespace {

constexpr uint8_t kNoListStatus = 0xFF;

// A service's list is made with its first handle and freed with its last,
// from any task. Making it (ymra_AddHandleIntoList) and freeing it
// (ymra_DeinitList) go under this one lock, taken before the list's own:
// otherwise two first handles each make a list (one is lost with its
// handle), or a handle is added between the last one's count check and the
// free, and goes with the freed list.
zelt_lazy_pimutex g_life;

bool valid(const YMRA_HANDLE_LIST *l) { return l && ymra_os_memPoolCheckAddr(nullptr, l) == YMRA_OS_SUCCESS; }

// RAII hold of a list's mutex (no-op for lists without one).
class Hold {
 public:
  explicit Hold(YMRA_HANDLE_LIST *l) : l_(l) {
    if (!(l_->flags & YMRA_LIST_FLAG_NO_LOCK)) ymra_os_mtx_get(l_->mutex, YMRA_OS_WAIT_FOREVER);
  }
  ~Hold() {
    if (!(l_->flags & YMRA_LIST_FLAG_NO_LOCK)) ymra_os_mtx_put(l_->mutex);
  }
  Hold(const Hold &) = delete;
  Hold &operator=(const Hold &) = delete;

 private:
  YMRA_HANDLE_LIST *l_;
};

YMRA_LIST_NODE *node_at(YMRA_HANDLE_LIST *l, int index) {
  if (index < 0) return nullptr;
  YMRA_LIST_NODE *n = l->first;
  for (int i = 0; n && i < index; i++) n = n->next;
  return n;
}

bool matches(const YMRA_HANDLE_LIST *l, void *key, void *item) {
  if (l->callbacks && l->callbacks->compare) return l->callbacks->compare(key, item) == 0;
  return item == key;
}

bool sorts_before(const YMRA_HANDLE_LIST *l, void *item, void *existing) {
  if (l->callbacks && l->callbacks->compare) return l->callbacks->compare(item, existing) < 0;
  return reinterpret_cast<uintptr_t>(existing) > reinterpret_cast<uintptr_t>(item);
}

void unlink(YMRA_HANDLE_LIST *l, YMRA_LIST_NODE *n) {
  if (n->prev) n->prev->next = n->next; else l->first = n->next;
  if (n->next) n->next->prev = n->prev; else l->last = n->prev;
}

int insert_before(YMRA_HANDLE_LIST *l, YMRA_LIST_NODE *at, int index, void *item) {
  auto *n = static_cast<YMRA_LIST_NODE *>(ymra_os_calloc(sizeof(YMRA_LIST_NODE)));
  if (!n) {
    l->status = YMRA_LIST_NO_MEMORY;
    return -1;
  }
  n->item = item;
  if (at) {
    n->next = at;
    n->prev = at->prev;
    if (at->prev) at->prev->next = n; else l->first = n;
    at->prev = n;
  } else {
    n->prev = l->last;
    if (l->last) l->last->next = n; else l->first = n;
    l->last = n;
  }
  l->status = YMRA_LIST_OK;
  return index;
}

}  // namespace

extern "C" {

/* ---- primitives (caller holds the lock) ---- */
int ymra_list_find(YMRA_HANDLE_LIST *l, void *key) {
  uint16_t i = 0;
  for (YMRA_LIST_NODE *n = l->first; n; n = n->next, i++) {
    if (matches(l, key, n->item)) {
      l->status = YMRA_LIST_OK;
      return i;
    }
  }
  l->status = YMRA_LIST_NOT_FOUND;
  return -1;
}

int ymra_list_add(YMRA_HANDLE_LIST *l, void *item) {
  if ((l->flags & YMRA_LIST_FLAG_UNIQUE) && ymra_list_find(l, item) >= 0) {
    l->status = YMRA_LIST_DUPLICATE;
    return -2;
  }
  int index = 0;
  YMRA_LIST_NODE *at = nullptr;
  if (l->flags & YMRA_LIST_FLAG_SORTED) {
    for (at = l->first; at && !sorts_before(l, item, at->item); at = at->next) index++;
  } else {
    index = ymra_list_count(l);
  }
  return insert_before(l, at, index, item);
}

// An index beyond the count is refused without inserting: a caller told
// -1 frees its item, which must then not be left linked at the tail.
int ymra_list_insert_at_unlocked(YMRA_HANDLE_LIST *l, void *item, int index) {
  const int count = ymra_list_count(l);
  if (index < 0 || index > count) {
    l->status = YMRA_LIST_NO_INDEX;
    return -1;
  }
  return insert_before(l, node_at(l, index), index, item);
}

int ymra_list_insertAt(YMRA_HANDLE_LIST *l, int index, void *item) { return ymra_list_insert_at_unlocked(l, item, index); }

void *ymra_list_getAt(YMRA_HANDLE_LIST *l, int index) {
  YMRA_LIST_NODE *n = node_at(l, index);
  l->status = n ? YMRA_LIST_OK : YMRA_LIST_NO_INDEX;
  return n ? n->item : nullptr;
}

int ymra_list_deleteAt(YMRA_HANDLE_LIST *l, int index) {
  YMRA_LIST_NODE *n = node_at(l, index);
  if (!n) {
    l->status = YMRA_LIST_NO_INDEX;
    return -1;
  }
  unlink(l, n);
  if (n->item && (l->flags & YMRA_LIST_FLAG_DESTROY)) {
    if (l->callbacks && l->callbacks->destroy) l->callbacks->destroy(n->item);
    else ymra_os_free(n->item);
  }
  ymra_os_free(n);
  l->status = YMRA_LIST_OK;
  return ymra_list_count(l);
}

uint16_t ymra_list_count(YMRA_HANDLE_LIST *l) {
  uint16_t c = 0;
  for (YMRA_LIST_NODE *n = l->first; n; n = n->next) c++;
  return c;
}

void ymra_list_clear(YMRA_HANDLE_LIST *l) {
  while (l->first) ymra_list_deleteAt(l, 0);
}

void ymra_list_free(YMRA_HANDLE_LIST *l) {
  ymra_list_clear(l);
  ymra_os_free(l);
}

/* ---- locked operations ---- */
int ymra_list_mutex_create(YMRA_HANDLE_LIST *l) {
  void *attr = nullptr;
  int rc = ymra_os_mtx_setAttrItem(&attr, 3, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_MTX_ATTR_INHERIT,
                                   YMRA_OS_V(0), YMRA_OS_V(YMRA_LIST_MUTEX_NAME), YMRA_OS_V(1));
  if (rc == YMRA_OS_SUCCESS) rc = ymra_os_mtx_init(&l->mutex, &attr);
  if (rc != YMRA_OS_SUCCESS) ymra_os_mtx_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
  return rc;
}

YMRA_HANDLE_LIST *ymra_createList(uint16_t flags, YMRA_LIST_CALLBACKS *callbacks) {
  auto *l = static_cast<YMRA_HANDLE_LIST *>(ymra_os_calloc(sizeof(YMRA_HANDLE_LIST)));
  if (!l) return nullptr;
  l->flags = flags;
  l->callbacks = callbacks;
  if (!(flags & YMRA_LIST_FLAG_NO_LOCK) && ymra_list_mutex_create(l) != YMRA_OS_SUCCESS) {
    ymra_os_free(l);
    return nullptr;
  }
  l->status = YMRA_LIST_OK;
  return l;
}

int ymra_initHandleList(YMRA_HANDLE_LIST **pp, YMRA_LIST_CALLBACKS *callbacks) {
  if (!pp || *pp) return 0;
  *pp = ymra_createList(YMRA_LIST_FLAGS_HANDLES, callbacks);
  return *pp ? 1 : 0;
}

int ymra_list_insert_at(YMRA_HANDLE_LIST *l, void *item, int index) {
  if (!valid(l)) return -5;
  Hold h(l);
  return ymra_list_insert_at_unlocked(l, item, index);
}

int ymra_list_add_sorted(YMRA_HANDLE_LIST *l, void *item) {
  if (!valid(l)) return -5;
  Hold h(l);
  return ymra_list_add(l, item);
}

int ymra_list_find_index(YMRA_HANDLE_LIST *l, void *item) {
  if (!valid(l)) return -5;
  Hold h(l);
  return ymra_list_find(l, item);
}

int ymra_AddItemIntoList(YMRA_HANDLE_LIST *l, void *item) { return ymra_list_add_sorted(l, item); }

int ymra_AddHandleIntoList(YMRA_HANDLE_LIST **pp, YMRA_LIST_CALLBACKS *callbacks, void *item) {
  if (!pp) return 0;
  zelt_pimutex_guard life(g_life.get());
  if (!*pp) ymra_initHandleList(pp, callbacks);
  if (!valid(*pp)) return 0;
  Hold h(*pp);
  return ymra_list_add(*pp, item) >= 0 && (*pp)->status == YMRA_LIST_OK ? 1 : 0;
}

int ymra_FindItemInList(YMRA_HANDLE_LIST *l, void *key) { return ymra_list_find_index(l, key); }

int ymra_FindHandleInList(YMRA_HANDLE_LIST *l, void *item) {
  if (!valid(l)) return -1;
  Hold h(l);
  YMRA_LIST_CALLBACKS *cb = l->callbacks;
  YMRA_LIST_CALLBACKS saved{};
  if (cb) {
    saved = *cb;
    cb->compare = nullptr;
  }
  const int rc = ymra_list_find(l, item);
  if (cb) *cb = saved;
  return rc;
}

void *ymra_GetItemFromList(YMRA_HANDLE_LIST *l, int index) {
  if (!valid(l)) return nullptr;
  Hold h(l);
  return ymra_list_getAt(l, index);
}

int ymra_DeleteItemFromList(YMRA_HANDLE_LIST *l, int index) {
  if (!valid(l)) return -5;
  Hold h(l);
  return ymra_list_deleteAt(l, index);
}

void *ymra_PullItemFromList(YMRA_HANDLE_LIST *l, int index) {
  if (!valid(l)) return nullptr;
  Hold h(l);
  YMRA_LIST_NODE *n = node_at(l, index);
  if (!n) {
    l->status = YMRA_LIST_NO_INDEX;
    return nullptr;
  }
  unlink(l, n);
  void *item = n->item;
  ymra_os_free(n);
  l->status = YMRA_LIST_OK;
  return item;
}

uint16_t ymra_GetListCount(YMRA_HANDLE_LIST *l) {
  if (!valid(l)) return 0;
  Hold h(l);
  return ymra_list_count(l);
}

int ymra_ClearList(YMRA_HANDLE_LIST *l) {
  if (!valid(l)) return -5;
  Hold h(l);
  ymra_list_clear(l);
  return 0;
}

void ymra_FreeList(YMRA_HANDLE_LIST **pp) {
  if (!pp || !valid(*pp)) return;
  YMRA_HANDLE_LIST *l = *pp;
  const bool locked = !(l->flags & YMRA_LIST_FLAG_NO_LOCK);
  if (locked) ymra_os_mtx_get(l->mutex, YMRA_OS_WAIT_FOREVER);
  ymra_list_clear(l);
  if (locked) {
    ymra_os_mtx_put(l->mutex);
    ymra_os_mtx_deinit(l->mutex);
  }
  ymra_os_free(l);
  *pp = nullptr;
}

int ymra_DeinitList(YMRA_HANDLE_LIST **pp) {
  if (!pp) return -3;
  zelt_pimutex_guard life(g_life.get());
  if (!valid(*pp)) return -2;
  {
    Hold h(*pp);
    if (ymra_list_count(*pp) != 0) return -1;
  }
  ymra_FreeList(pp);
  return 0;
}

int ymra_LockList(YMRA_HANDLE_LIST *l) {
  if (!valid(l)) return -3;
  if (l->flags & YMRA_LIST_FLAG_NO_LOCK) return -1;
  return ymra_os_mtx_get(l->mutex, YMRA_OS_WAIT_FOREVER) == YMRA_OS_SUCCESS ? 0 : -2;
}

int ymra_UnlockList(YMRA_HANDLE_LIST *l) {
  if (!valid(l)) return -3;
  if (l->flags & YMRA_LIST_FLAG_NO_LOCK) return -1;
  return ymra_os_mtx_put(l->mutex) == YMRA_OS_SUCCESS ? 0 : -2;
}

uint8_t ymra_ListStatus(YMRA_HANDLE_LIST *l) { return valid(l) ? l->status : kNoListStatus; }

}  // extern "C"
