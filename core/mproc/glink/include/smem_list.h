/*
 * Intrusive singly linked list shared by G-Link and the shared-memory
 * components: a node's first word is its link to the next node. No locking:
 * every list belongs to a mutex of its owner.
 */
#ifndef SMEM_LIST_H
#define SMEM_LIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct smem_list_link {
  struct smem_list_link *next;
} smem_list_link_type;

typedef struct smem_list {
  smem_list_link_type *first;
  smem_list_link_type *last;
  uint32_t count;
} smem_list_type;

void smem_list_init(smem_list_type *list);
void smem_list_append(smem_list_type *list, void *node);
void *smem_list_first(smem_list_type *list);
void *smem_list_next(void *node);
int32_t smem_list_remove(smem_list_type *list, void *node);
uint32_t smem_list_count(smem_list_type *list);
/* Inserts before the first listed node for which precedes(node, listed) is
 * true, else appends. */
void smem_list_insert_sorted(smem_list_type *list, void *node,
                             int (*precedes)(void *node, void *listed));
/* Moves every node of src to the end of dst. */
void smem_list_concat(smem_list_type *src, smem_list_type *dst);

#ifdef __cplusplus
}
#endif
#endif
