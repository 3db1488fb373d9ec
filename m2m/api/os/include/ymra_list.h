/*
 * Handle lists of the module API (YMRA_HANDLE_LIST): a doubly linked list
 * of item pointers guarded by its own OS-layer mutex "ymraList" (priority
 * inheritance, re-entrant for its owner), with optional compare and destroy
 * callbacks. Services keep the handles they hand out in one and refuse
 * handles that are not listed.
 *
 * List records and nodes come from the module-API pool; a list pointer is
 * accepted only when it lies inside that pool, anything else counts as "no
 * list" and gets the invalid-list result of the call. The status byte tells
 * the outcome of the last operation.
 *
 * The callbacks record may be shared between lists; a caller may rewrite
 * its compare slot before an operation, under the lock of the list it
 * searches (ymra_LockList).
 */
#ifndef YMRA_LIST_H
#define YMRA_LIST_H

#include <stdint.h>

#include "ymra_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_LIST_FLAG_DESTROY 0x01u  /* deleting an item destroys it */
#define YMRA_LIST_FLAG_SORTED 0x02u   /* sorted insertion */
#define YMRA_LIST_FLAG_UNIQUE 0x08u   /* refuse an item already listed */
#define YMRA_LIST_FLAG_NO_LOCK 0x10u  /* no mutex, no locking */
#define YMRA_LIST_FLAGS_HANDLES 0x09u /* service handle lists */

#define YMRA_LIST_OK 0u
#define YMRA_LIST_NO_INDEX 1u
#define YMRA_LIST_NOT_FOUND 2u
#define YMRA_LIST_DUPLICATE 3u
#define YMRA_LIST_NO_MEMORY 5u

#define YMRA_LIST_MUTEX_NAME "ymraList"

/* compare(key, item): 0 when the item matches the key; negative when a new
 * item (key) sorts before the existing one. */
typedef struct YMRA_LIST_CALLBACKS {
  int (*compare)(void *key, void *item);
  void (*destroy)(void *item);
} YMRA_LIST_CALLBACKS;

typedef struct YMRA_LIST_NODE {
  struct YMRA_LIST_NODE *next;
  struct YMRA_LIST_NODE *prev;
  void *item;
  uint8_t reserved;
} YMRA_LIST_NODE;

typedef struct YMRA_HANDLE_LIST {
  YMRA_LIST_NODE *first;
  YMRA_LIST_NODE *last;
  uint16_t flags;
  YMRA_LIST_CALLBACKS *callbacks;
  YMRA_OS_MTX_HANDLE mutex;
  uint8_t status;
} YMRA_HANDLE_LIST;

int ymra_initHandleList(YMRA_HANDLE_LIST **list, YMRA_LIST_CALLBACKS *callbacks);
// Creates the mutex "ymraList" that guards the list; the attribute call's
// result when that fails, otherwise the creation's.
int ymra_list_mutex_create(YMRA_HANDLE_LIST *l);
YMRA_HANDLE_LIST *ymra_createList(uint16_t flags, YMRA_LIST_CALLBACKS *callbacks);
int ymra_AddItemIntoList(YMRA_HANDLE_LIST *list, void *item);
int ymra_AddHandleIntoList(YMRA_HANDLE_LIST **list, YMRA_LIST_CALLBACKS *callbacks, void *item);
int ymra_FindItemInList(YMRA_HANDLE_LIST *list, void *key);
/* Find by pointer identity, whatever the compare slot says. */
int ymra_FindHandleInList(YMRA_HANDLE_LIST *list, void *item);
void *ymra_GetItemFromList(YMRA_HANDLE_LIST *list, int index);
int ymra_DeleteItemFromList(YMRA_HANDLE_LIST *list, int index);
/* The item at index, unlinked without being destroyed; null when none. */
void *ymra_PullItemFromList(YMRA_HANDLE_LIST *list, int index);
uint16_t ymra_GetListCount(YMRA_HANDLE_LIST *list);
/* Deletes every item (as ymra_DeleteItemFromList does); -5 for no list. */
int ymra_ClearList(YMRA_HANDLE_LIST *list);
void ymra_FreeList(YMRA_HANDLE_LIST **list);
int ymra_DeinitList(YMRA_HANDLE_LIST **list);
int ymra_LockList(YMRA_HANDLE_LIST *list);
int ymra_UnlockList(YMRA_HANDLE_LIST *list);
/* Status byte of the last operation (0xFF for no list). */
uint8_t ymra_ListStatus(YMRA_HANDLE_LIST *list);

/* Inserts the item before the node at the index (at the tail when the
 * index equals the count): the index with the status 0; -1 for a negative
 * index or one beyond the count (status 1, nothing inserted) and for no
 * memory (status 5). ymra_list_insert_at does it under the list's lock
 * and answers -5 for no list; the other takes no lock. */
int ymra_list_insert_at(YMRA_HANDLE_LIST *list, void *item, int index);
int ymra_list_insert_at_unlocked(YMRA_HANDLE_LIST *list, void *item, int index);
/* The add of ymra_AddItemIntoList: a unique list refuses an item it finds
 * (-2, status 3); a sorted list puts it before the first item the compare
 * ranks after it (without a compare, the first of a greater value); any
 * other list at the tail. The index, or -1 as the insertion answers. */
int ymra_list_add_sorted(YMRA_HANDLE_LIST *list, void *item);
/* The search of ymra_FindItemInList: the index of the first item the
 * compare finds equal (without one, the same item), status 0; -1 with
 * the status 2 when none; -5 for no list. */
int ymra_list_find_index(YMRA_HANDLE_LIST *list, void *item);

/* Primitives without locking, for callers that hold the list lock. */
int ymra_list_add(YMRA_HANDLE_LIST *list, void *item);
int ymra_list_insertAt(YMRA_HANDLE_LIST *list, int index, void *item);
int ymra_list_find(YMRA_HANDLE_LIST *list, void *key);
void *ymra_list_getAt(YMRA_HANDLE_LIST *list, int index);
int ymra_list_deleteAt(YMRA_HANDLE_LIST *list, int index);
uint16_t ymra_list_count(YMRA_HANDLE_LIST *list);
void ymra_list_clear(YMRA_HANDLE_LIST *list);
void ymra_list_free(YMRA_HANDLE_LIST *list);

#ifdef __cplusplus
}
#endif
#endif
