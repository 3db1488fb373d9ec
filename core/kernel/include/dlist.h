/*
 * Linked lists of caller data.
 *
 * dlist: a doubly linked list with an optional lock (flag 4), a
 * caller-chosen insertion rule and a caller-supplied release function.
 * Only lists created with flag 4 are safe between threads: insert, find and
 * destroy hold the list's mutex for the whole operation, including the calls
 * of the position and match functions; dlist_remove relies on the caller
 * holding the list. Nodes are allocated zero-filled from the default heap by
 * dlist_insert and freed by dlist_remove.
 *
 * List head: a three-word record that services use as the sentinel of
 * lists of their own (appending is the user's code); nodes have the same
 * three words. The user keeps a tail pointer naming the last node, or the
 * head when the list is empty. The words are pointer-sized here (32-bit on
 * the chip).
 */
#ifndef DLIST_H
#define DLIST_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DLIST_NAME_SIZE 128u
#define DLIST_FLAG_ALLOCATED 0x1ull /* record allocated by dlist_create, freed by dlist_destroy */
#define DLIST_FLAG_LOCKED 0x4ull    /* insert, find and destroy take the list's mutex */
#define DLIST_FLAG_SIGNAL 0x8ull    /* the list's sync object also gets a signal */
#define DLIST_SYNC_SIGNAL 0x1ull    /* sync object flag: the signal exists */

#define DLIST_OK 0
#define DLIST_ERROR 5

typedef struct dlist_sync_t {
  zelt_mutex_t mutex;
  zelt_signal_t signal; /* initialised only with DLIST_SYNC_SIGNAL */
  uint64_t flags;
} dlist_sync_t;

typedef struct dlist_node_t {
  dlist_sync_t sync; /* not set up for nodes: node flags have no effect */
  uint64_t flags;
  void *data;
  struct dlist_node_t *prev;
  struct dlist_node_t *next;
} dlist_node_t;

/* The new node goes in front of the first node for which this returns
 * non-zero (after the tail when none does). */
typedef int (*dlist_position_fn)(dlist_node_t *new_node, dlist_node_t *node);
typedef void (*dlist_free_fn)(dlist_node_t *node);
typedef int (*dlist_match_fn)(dlist_node_t *node, const void *param);

typedef struct dlist_t {
  char name[DLIST_NAME_SIZE];
  dlist_sync_t sync;
  dlist_node_t *head;
  dlist_node_t *tail;
  dlist_position_fn position_fn;
  dlist_free_fn free_fn;
  uint64_t flags;
  uint32_t count;
} dlist_t;

dlist_t *dlist_create(dlist_t *list, dlist_position_fn position_fn, dlist_free_fn free_fn,
                      uint64_t flags);
int dlist_insert(dlist_t *list, void *data, dlist_position_fn position_fn, uint64_t node_flags);
void dlist_remove(dlist_t *list, dlist_node_t *node, int release, dlist_free_fn free_fn);
dlist_node_t *dlist_find(dlist_t *list, dlist_match_fn match, const void *param);
void dlist_destroy(dlist_t *list, dlist_free_fn free_fn);
void dlist_release(dlist_t *list);

/* Flag words: all bits of mask present (any_bit 0) or any of them (1). */
int dlist_flags_test(uint64_t word, uint64_t mask, int any_bit);
void dlist_flags_set(uint64_t *word, uint64_t mask);

/* ---- list heads ---------------------------------------------------------- */
typedef struct list_link_t {
  struct list_link_t *next; /* the head's `first` */
  struct list_link_t *back; /* previous node, the head for the first; null in the head */
  void *data;               /* caller's data; unused in the head */
} list_link_t;

/* Returns 0 when the node's data matches the key. */
typedef int (*list_compare_fn)(const void *key, void *data);

list_link_t *list_head_new(list_link_t *head);
list_link_t *list_pop_first(list_link_t *node_or_head, list_link_t **tail, void **data);
list_link_t *list_remove_match(list_link_t **head, list_link_t **tail, const void *key,
                               list_compare_fn compare);
list_link_t *list_find_match(list_link_t *head, const void *key, list_compare_fn compare);

#ifdef __cplusplus
}
#endif
#endif
