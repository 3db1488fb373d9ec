/*
 * Intrusive singly linked list shared by G-Link and the shared-memory
 * components: each item holds a link word, the address of the next item,
 * at the list's link offset (0 unless the list was made with
 * smem_list_init_at); every operation reaches it through list_item_link.
 * No locking: every list belongs to a mutex of its owner.
 */
#ifndef SMEM_LIST_H
#define SMEM_LIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An item's link word: the next item, null at the end. */
typedef struct smem_list_link {
  void *next;
} smem_list_link_type;

typedef struct smem_list {
  uint32_t link_offset; /* where the link lies in each item */
  uint32_t count;
  void *first;          /* head item */
  void *last;           /* tail item */
} smem_list_type;

/* An empty list of items whose link is their first word. */
void smem_list_init(smem_list_type *list);
/* An empty list of items whose link lies link_offset bytes in. */
void smem_list_init_at(smem_list_type *list, uint32_t link_offset);
/* The address of the item's link word: item plus the link offset. */
smem_list_link_type *list_item_link(const smem_list_type *list, void *item);
void smem_list_append(smem_list_type *list, void *node);
void *smem_list_first(smem_list_type *list);
void *smem_list_next(const smem_list_type *list, void *node);
int32_t smem_list_remove(smem_list_type *list, void *node);
uint32_t smem_list_count(smem_list_type *list);
/* Inserts before the first listed node for which precedes(node, listed) is
 * true, else appends. */
void smem_list_insert_sorted(smem_list_type *list, void *node,
                             int (*precedes)(void *node, void *listed));
/* Moves every node of src to the end of dst (lists of one link offset). */
void smem_list_concat(smem_list_type *src, smem_list_type *dst);

#ifdef __cplusplus
}
#endif
#endif
