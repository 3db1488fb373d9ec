// Intrusive FIFO queues (see queue.h).
//
// The list is circular through the queue record: the record's own address
// is the end marker, and the record's head field plays the part of the end
// marker's next pointer. The walks below never dereference the marker; they
// read and write its "next" through next_of / set_next_of.
//
// Every operation except q_cnt and q_link holds the queue's own mutex; the
// queue never owns its elements.
#include "queue.h"

#include "zelt_report.h"

namespace {

const char kSrc[] = "queue";

q_link_entry *marker(q_type *q) { return reinterpret_cast<q_link_entry *>(q); }

q_link_entry *next_of(q_type *q, q_link_entry *node) {
  return node == marker(q) ? q->head : node->next_ptr;
}

void set_next_of(q_type *q, q_link_entry *node, q_link_entry *next) {
  if (node == marker(q)) {
    q->head = next;
  } else {
    node->next_ptr = next;
  }
}

}  // namespace

extern "C" q_type *q_init(q_type *q) {
  if (q == nullptr) ZELT_FATAL_AT(kSrc, 341, 0, 0, 0);
  q->head = marker(q);
  q->tail = marker(q);
  q->count = 0;
  q->reserved = 0;
  zelt_pimutex_init(&q->mutex);
  return q;
}

extern "C" void q_destroy(q_type *q) {
  if (q == nullptr) ZELT_FATAL_AT(kSrc, 390, 0, 0, 0);
  zelt_pimutex_destroy(&q->mutex);
  // An emptied record is left in the empty state, not pointing at stale
  // elements.
  q->head = marker(q);
  q->tail = marker(q);
  q->count = 0;
}

extern "C" q_link_entry *q_link(void *element, q_link_entry *link) {
  (void)element;
  if (link == nullptr) ZELT_FATAL_AT(kSrc, 431, 0, 0, 0);
  link->next_ptr = nullptr;
  return link;
}

extern "C" void q_put(q_type *q, q_link_entry *link) {
  if (q == nullptr) ZELT_FATAL_AT(kSrc, 475, 0, 0, 0);
  if (link == nullptr) ZELT_FATAL_AT(kSrc, 476, 0, 0, 0);
  zelt_pimutex_guard guard(&q->mutex);
  link->next_ptr = marker(q);
  set_next_of(q, q->tail, link);
  q->tail = link;
  q->count++;
}

extern "C" void *q_get(q_type *q) {
  if (q == nullptr) ZELT_FATAL_AT(kSrc, 626, 0, 0, 0);
  zelt_pimutex_guard guard(&q->mutex);
  if (q->count <= 0) return nullptr;
  q_link_entry *first = q->head;
  q->head = first->next_ptr;
  if (q->head == marker(q)) q->tail = marker(q);
  q->count--;
  first->next_ptr = nullptr;
  return first;
}

extern "C" void *q_check(q_type *q) {
  if (q == nullptr) ZELT_FATAL_AT(kSrc, 1081, 0, 0, 0);
  zelt_pimutex_guard guard(&q->mutex);
  return q->count > 0 ? q->head : nullptr;
}

extern "C" void *q_last(q_type *q) {
  if (q == nullptr) ZELT_FATAL_AT(kSrc, 1136, 0, 0, 0);
  zelt_pimutex_guard guard(&q->mutex);
  return q->count > 0 ? q->tail : nullptr;
}

extern "C" void *q_next(q_type *q, q_link_entry *link) {
  if (link == nullptr) ZELT_FATAL_AT(kSrc, 773, 0, 0, 0);
  if (q == nullptr) return nullptr;
  zelt_pimutex_guard guard(&q->mutex);
  q_link_entry *next = link->next_ptr;
  return (next == nullptr || next == marker(q)) ? nullptr : next;
}

extern "C" void q_insert_before(q_type *q, q_link_entry *new_link, q_link_entry *before_link) {
  if (q == nullptr) ZELT_FATAL_AT(kSrc, 813, 0, 0, 0);
  if (new_link == nullptr || before_link == nullptr) ZELT_FATAL_AT(kSrc, 814, 0, 0, 0);
  zelt_pimutex_guard guard(&q->mutex);
  // Walk from the record to the predecessor of before_link. The walk is
  // bounded by the count: an element that is not in the queue would
  // otherwise send it round the circle for ever.
  q_link_entry *prev = marker(q);
  for (int32_t steps = 0;; ++steps) {
    q_link_entry *next = next_of(q, prev);
    if (next == before_link) break;
    if (next == nullptr || steps > q->count) ZELT_FATAL_AT(kSrc, 837, 0, 0, 0);
    prev = next;
  }
  new_link->next_ptr = before_link;
  set_next_of(q, prev, new_link);
  q->count++;
}

extern "C" void q_delete(q_type *q, q_link_entry *link) {
  if (q == nullptr) ZELT_FATAL_AT(kSrc, 899, 0, 0, 0);
  if (link == nullptr) ZELT_FATAL_AT(kSrc, 900, 0, 0, 0);
  zelt_pimutex_guard guard(&q->mutex);
  q_link_entry *prev = marker(q);
  for (int32_t steps = 0; steps < q->count; ++steps) {
    q_link_entry *next = next_of(q, prev);
    if (next == nullptr) ZELT_FATAL_AT(kSrc, 920, 0, 0, 0);
    if (next == link) {
      set_next_of(q, prev, link->next_ptr);
      if (q->tail == link) q->tail = prev;
      q->count--;
      link->next_ptr = nullptr;
      return;
    }
    prev = next;
  }
}

extern "C" void *q_search(q_type *q, q_compare_func_type compare, void *param) {
  if (compare == nullptr) ZELT_FATAL_AT(kSrc, 1220, 0, 0, 0);
  // Each step takes the mutex on its own, so the compare function runs
  // without the queue locked.
  for (void *e = q_check(q); e != nullptr; e = q_next(q, static_cast<q_link_entry *>(e))) {
    if (compare(e, param) != 0) return e;
  }
  return nullptr;
}

extern "C" int q_cnt(q_type *q) {
  if (q == nullptr) ZELT_FATAL_AT(kSrc, 1181, 0, 0, 0);
  return q->count;
}
