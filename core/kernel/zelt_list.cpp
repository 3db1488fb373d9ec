// Linked lists: the dlist with optional lock, and the three-word list heads
// that services use as sentinels of their own lists.
//
// Ownership: dlist_insert allocates each node zero-filled from the default
// heap and dlist_remove frees it; the node's data belongs to the caller and
// is released through the free function when the remover asks for it. A
// record created with DLIST_FLAG_ALLOCATED is freed by dlist_destroy.
#include <cstring>

#include "dlist.h"
#include "memheap.h"
#include "zelt_report.h"

namespace {

// Private flag of a sync object whose mutex (and maybe signal) exists.
constexpr uint64_t kSyncCreated = 0x100;

void sync_init(dlist_sync_t *s, bool with_signal) {
  s->flags = (with_signal ? DLIST_SYNC_SIGNAL : 0) | kSyncCreated;
  zelt_pimutex_init(&s->mutex);
  if (with_signal) zelt_signal_init(&s->signal);
}

void sync_dispose(dlist_sync_t *s) {
  if (!(s->flags & kSyncCreated)) return;
  zelt_pimutex_destroy(&s->mutex);
  if (s->flags & DLIST_SYNC_SIGNAL) zelt_signal_destroy(&s->signal);
  s->flags = 0;
}

bool locked_list(const dlist_t *l) { return dlist_flags_test(l->flags, DLIST_FLAG_LOCKED, 0); }

}  // namespace

extern "C" int dlist_flags_test(uint64_t word, uint64_t mask, int any_bit) {
  return any_bit ? (word & mask) != 0 : (word & mask) == mask;
}

extern "C" void dlist_flags_set(uint64_t *word, uint64_t mask) {
  if (word) *word |= mask;
}

extern "C" dlist_t *dlist_create(dlist_t *list, dlist_position_fn position_fn, dlist_free_fn free_fn,
                                 uint64_t flags) {
  if (!list) {
    if (!dlist_flags_test(flags, DLIST_FLAG_ALLOCATED, 0)) return nullptr;
    list = static_cast<dlist_t *>(zelt_calloc(1, sizeof(dlist_t)));
    if (!list) return nullptr;
  }
  std::memset(list, 0, sizeof *list);
  sync_init(&list->sync, dlist_flags_test(flags, DLIST_FLAG_SIGNAL, 0));
  list->position_fn = position_fn;
  list->free_fn = free_fn;
  list->flags = flags;
  return list;
}

extern "C" int dlist_insert(dlist_t *list, void *data, dlist_position_fn position_fn,
                            uint64_t node_flags) {
  if (!list) return DLIST_ERROR;
  zelt_pimutex_guard lock(&list->sync.mutex, locked_list(list));
  dlist_position_fn pos = position_fn ? position_fn : list->position_fn;
  if (!pos || !data) return DLIST_ERROR;
  auto *node = static_cast<dlist_node_t *>(zelt_calloc(1, sizeof(dlist_node_t)));
  if (!node) return DLIST_ERROR;
  node->flags = node_flags;
  node->data = data;
  if (!list->head || !list->tail) {
    list->head = list->tail = node;
  } else {
    dlist_node_t *cur = list->head;
    while (cur && !pos(node, cur)) cur = cur->next;
    if (cur) {
      node->next = cur;
      node->prev = cur->prev;
      if (cur->prev) cur->prev->next = node;
      else list->head = node;
      cur->prev = node;
    } else {
      node->prev = list->tail;
      list->tail->next = node;
      list->tail = node;
    }
  }
  list->count++;
  return DLIST_OK;
}

extern "C" void dlist_remove(dlist_t *list, dlist_node_t *node, int release, dlist_free_fn free_fn) {
  if (!list || !node) return;
  if (node->prev) node->prev->next = node->next;
  else if (list->head == node) list->head = node->next;
  if (node->next) node->next->prev = node->prev;
  else if (list->tail == node) list->tail = node->prev;
  node->prev = node->next = nullptr;
  if (list->count) list->count--;
  if (release) {
    dlist_free_fn fn = free_fn ? free_fn : list->free_fn;
    if (fn) fn(node);
    node->data = nullptr;
  }
  node->flags = 0;
  sync_dispose(&node->sync);
  zelt_free(node);
}

extern "C" dlist_node_t *dlist_find(dlist_t *list, dlist_match_fn match, const void *param) {
  if (!list || !match) return nullptr;
  zelt_pimutex_guard lock(&list->sync.mutex, locked_list(list));
  for (dlist_node_t *n = list->head; n; n = n->next)
    if (match(n, param)) return n;
  return nullptr;
}

extern "C" void dlist_destroy(dlist_t *list, dlist_free_fn free_fn) {
  if (!list) return;
  {
    zelt_pimutex_guard lock(&list->sync.mutex, locked_list(list));
    dlist_free_fn fn = free_fn ? free_fn : list->free_fn;
    while (list->head) dlist_remove(list, list->head, 1, fn);
  }
  sync_dispose(&list->sync);
  if (dlist_flags_test(list->flags, DLIST_FLAG_ALLOCATED, 0)) zelt_free(list);
}

extern "C" void dlist_release(dlist_t *list) {
  if (list) dlist_destroy(list, list->free_fn);
}

// ---- list heads -----------------------------------------------------------

extern "C" list_link_t *list_head_new(list_link_t *head) {
  if (!head) head = static_cast<list_link_t *>(zelt_malloc(sizeof(list_link_t)));
  if (head) *head = list_link_t{};
  return head;
}

extern "C" list_link_t *list_pop_first(list_link_t *node_or_head, list_link_t **tail, void **data) {
  if (!node_or_head || !data) return nullptr;
  list_link_t *head = node_or_head;
  while (head->back) head = head->back;
  list_link_t *first = head->next;
  if (!first) return nullptr;
  head->next = first->next;
  if (first->next) first->next->back = head;
  else if (tail) *tail = head;
  first->next = first->back = nullptr;
  *data = first->data;
  first->data = nullptr;
  return first;
}

extern "C" list_link_t *list_remove_match(list_link_t **head, list_link_t **tail, const void *key,
                                          list_compare_fn compare) {
  if (!head || !tail || !*head || !*tail || (*tail)->next || !compare) return nullptr;
  list_link_t *prev = *head, *found = (*head)->next;
  while (found && compare(key, found->data) != 0) {
    prev = found;
    found = found->next;
  }
  if (!found) return nullptr;
  if (found == *tail) {
    if (found->next) {
      ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "list tail %p has a successor", (void *)found);
      return nullptr;
    }
    *tail = prev;
  } else if (found->next) {
    found->next->back = prev;
  }
  prev->next = found->next;
  found->next = found->back = nullptr;
  return found;
}

extern "C" list_link_t *list_find_match(list_link_t *head, const void *key, list_compare_fn compare) {
  if (!head) {
    ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "list_find_match: null list head");
    return nullptr;
  }
  if (!compare) return nullptr;
  for (list_link_t *n = head->next; n; n = n->next)
    if (compare(key, n->data) == 0) return n;
  return nullptr;
}
