/*
 * Small helpers the data services share: a doubly linked list of small
 * nodes addressed by a zeroed dummy head, and logged wrappers of the
 * default heap. Nodes come from the default heap; whoever unlinks a node
 * frees it.
 */
#ifndef DS_UTILS_H
#define DS_UTILS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ds_list_s {
  struct ds_list_s *next;
  struct ds_list_s *prev;
  void *data;
} ds_list_t;

/* A zeroed dummy node (allocated when node is null; null when that fails). */
ds_list_t *ds_list_create(ds_list_t *node);
/* Appends data behind the last node reached from any node of the list (a
 * node is allocated when node is null); the appended node or null. */
ds_list_t *ds_list_append(ds_list_t *list, ds_list_t *node, void *data);
/* Unlinks the first node after the dummy head, clears its links and stores
 * its data in *data; when the list became empty *tail becomes the head.
 * The node, or null when empty. */
ds_list_t *ds_list_remove_first(ds_list_t *head, ds_list_t **tail, void **data);

/* Logged heap helpers; tag is the caller's line. */
void *ds_malloc(size_t size, int tag);
void ds_free(void *block, int tag);
void ds_memset(void *block, int value, size_t size); /* zero-fills: value is not used */
void ds_memcpy(void *dst, const void *src, size_t size);

/* The state record of the data-service messaging handlers, which read it
 * with dsvc_msg_state_get (null until one is set). dsvc_msg_state_set
 * keeps the record (the caller owns it and keeps it alive) and logs the
 * change; a null record is refused with a second message and the record
 * kept so far stays. No start-up step sets one in this system. */
void dsvc_msg_state_set(void *state);
void *dsvc_msg_state_get(void);

#ifdef __cplusplus
}
#endif
#endif
