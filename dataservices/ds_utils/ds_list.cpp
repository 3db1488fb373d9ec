// The node list and the logged heap helpers, over the default heap.
#include "memheap.h"
#include <cstring>

#include "ds_utils.h"
#include "msg.h"

extern "C" {

ds_list_t *ds_list_create(ds_list_t *node) {
  if (node == nullptr) node = static_cast<ds_list_t *>(zelt_malloc(sizeof(ds_list_t)));
  if (node != nullptr) std::memset(node, 0, sizeof *node);
  return node;
}

ds_list_t *ds_list_append(ds_list_t *list, ds_list_t *node, void *data) {
  if (list == nullptr) return nullptr;
  if (node == nullptr && (node = ds_list_create(nullptr)) == nullptr) return nullptr;
  ds_list_t *last = list;
  while (last->next) last = last->next;
  node->next = nullptr;
  node->prev = last;
  node->data = data;
  last->next = node;
  return node;
}

ds_list_t *ds_list_remove_first(ds_list_t *head, ds_list_t **tail, void **data) {
  if (head == nullptr || head->next == nullptr) return nullptr;
  ds_list_t *n = head->next;
  head->next = n->next;
  if (n->next) n->next->prev = head;
  else if (tail) *tail = head;
  if (data) *data = n->data;
  n->next = n->prev = nullptr;
  n->data = nullptr;
  return n;
}

void *ds_malloc(size_t size, int tag) {
  void *p = zelt_calloc(1, size);
  if (p == nullptr) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ds_malloc(%u) failed at %d", (unsigned)size, tag);
  else MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "ds_malloc(%u) at %d", (unsigned)size, tag);
  return p;
}

void ds_free(void *block, int tag) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "ds_free at %d", tag);
  // Callers pass on event data that may be absent; null frees nothing.
  if (block) zelt_free(block);
}

void ds_memset(void *block, int, size_t size) {
  if (block == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ds_memset on a null block");
    return;
  }
  std::memset(block, 0, size);
}

void ds_memcpy(void *dst, const void *src, size_t size) {
  if (dst == nullptr || src == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ds_memcpy with a null pointer");
    return;
  }
  std::memcpy(dst, src, size);
}

}  // extern "C"
