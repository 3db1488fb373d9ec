/*
 * The RPM client's intrusive containers: a queue linked through a word at
 * a fixed offset inside each element, and an AVL map keyed by a u32 at a
 * fixed offset inside each node. Neither allocates or frees its elements;
 * neither locks (the client's mutex guards them).
 */
#ifndef RPM_CONTAINERS_H
#define RPM_CONTAINERS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct inq {
  uint32_t link_offset;
  uint32_t count;
  void *head;
  void *tail;
} inq_t;

typedef struct inq_iterator {
  inq_t *q;
  void *prev;
  void *cur;
} inq_iterator_t;

inq_t *inq_create(uint32_t link_offset);
void inq_init(inq_t *q, uint32_t link_offset);
void inq_append(inq_t *q, void *e);
void *inq_pop(inq_t *q);
void *inq_head(const inq_t *q);
uint32_t inq_size(const inq_t *q);
void inq_iterator_init(inq_t *q, inq_iterator_t *it);
void *inq_iterator_current(const inq_iterator_t *it);
void inq_iterator_next(inq_iterator_t *it);
void *inq_iterator_remove(inq_iterator_t *it);
void inq_iterator_insert(inq_iterator_t *it, void *e);

/* A map node starts with these three words; its key is the u32 at the
 * map's key offset from the node's start. */
typedef struct inmap_node {
  uintptr_t left;
  uintptr_t right;
  uint32_t height;
} inmap_node_t;

typedef struct inmap {
  uintptr_t base;
  uint32_t key_offset;
  uint32_t count;
  uintptr_t root;
} inmap_t;

typedef struct inmap_result {
  int inserted;
  void *node;
} inmap_result_t;

inmap_t *inmap_create(uintptr_t base, uint32_t key_offset);
inmap_result_t inmap_insert(inmap_t *m, void *node);
void *inmap_find(const inmap_t *m, uint32_t key);

#ifdef __cplusplus
}
#endif
#endif
