/*
 * Intrusive first-in-first-out queues.
 *
 * Every element begins with a q_link_entry. The list is circular through the
 * queue record: the last element's next pointer is the queue itself, and an
 * empty queue has head and tail pointing at itself, so the end is found by
 * comparing with the queue's address. An element that is in no queue has a
 * null next pointer.
 *
 * Each queue guards itself with its own priority-inheritance mutex; every
 * operation takes it except q_cnt and q_link. The queue does not own its
 * elements: whoever takes an element out owns it again.
 *
 * Lock order: a caller holding another lock (a watermark queue's) takes it
 * before the queue's mutex, never after.
 */
#ifndef QUEUE_H
#define QUEUE_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Two words on the chip; the next pointer is pointer-sized here, so the
 * entry is 16 bytes on a 64-bit host. */
typedef struct q_link_entry {
  struct q_link_entry *next_ptr; /* 0 while in no queue; the queue itself in the last element */
  uintptr_t reserved;
} q_link_entry;
typedef q_link_entry q_link_type;

/* 80 bytes on the chip; head and tail are pointer-sized and the kernel
 * mutex is larger on a 64-bit host. */
typedef struct q_type {
  q_link_entry *head; /* the queue's own address when empty */
  q_link_entry *tail; /* the queue's own address when empty */
  int32_t count;
  uint32_t reserved;
  zelt_mutex_t mutex;
} q_type;

/* Compare function of q_search: non-zero when the element matches. */
typedef int (*q_compare_func_type)(void *element, void *param);

q_type *q_init(q_type *q);
q_link_entry *q_link(void *element, q_link_entry *link);
void q_put(q_type *q, q_link_entry *link);
void *q_get(q_type *q);
void *q_check(q_type *q);
void *q_last(q_type *q);
void *q_next(q_type *q, q_link_entry *link);
void q_insert_before(q_type *q, q_link_entry *new_link, q_link_entry *before_link);
void q_delete(q_type *q, q_link_entry *link);
void *q_search(q_type *q, q_compare_func_type compare, void *param);
int q_cnt(q_type *q);
void q_destroy(q_type *q);

#ifdef __cplusplus
}
#endif
#endif
