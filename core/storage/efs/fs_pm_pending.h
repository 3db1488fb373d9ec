/*
 * Pending-update tree (`fs_journal`): the page-table updates that are
 * recorded in the page-manager log but not yet written into page-table
 * pages.
 *
 * An ordered map keyed by (level byte, key), both unsigned ascending, kept
 * as a red-black tree over a fixed pool of N nodes addressed by 16-bit
 * indices. Node 0 is the nil node (black, never allocated); nodes 1 to N-1
 * are the pool, chained through the left-child array while free, so at most
 * N-1 updates are held. Every field lives in its own array, allocated once
 * from the storage core's start-up pool (fs_malloc) and never freed.
 *
 * Besides insert, find and remove the tree offers two cursors that the
 * page-table flush uses at the same time: the tag cursor visits the updates
 * recorded in one log page, the range cursor the updates that fall into one
 * page-table page. Each cursor passes over the other's current node, and a
 * removal moves any cursor that was about to visit the removed node on to
 * its successor, so both stay valid while either removes as it goes.
 *
 * Owner: the NAND page table (one tree inside its object). Calls arrive
 * under the file system's global lock; the tree has no lock of its own.
 */
#ifndef FS_PM_PENDING_H
#define FS_PM_PENDING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest pool a 16-bit node index can address. */
#define FS_JOURNAL_MAX_NODES 65536u

typedef struct fs_journal {
  uint16_t *left;
  uint16_t *right;
  uint16_t *parent;
  uint32_t *keys;
  uint32_t *values;
  uint8_t *levels;
  uint8_t *tags;
  uint8_t *colour; /* (N + 7) / 8 bytes, bit set = red */
  uint16_t root;
  uint16_t free_head;
  uint32_t count;
  uint32_t capacity; /* N */
  /* Tag cursor. */
  uint16_t tag_next;
  uint16_t tag_cur;
  uint8_t tag_filter;
  /* Range cursor. */
  uint16_t range_next;
  uint16_t range_cur;
  uint8_t range_level;
  uint32_t range_first;
  uint32_t range_last;
} fs_journal;

/* Allocates the arrays for n nodes (2 to 65536, else fatal; the pool
 * exhausted is fatal), builds the free list, empties the tree and both
 * cursors. */
void fs_journal_init(fs_journal *t, uint32_t n);

/* Inserts (key, level) = value, tag. An existing update of the same key and
 * level byte gets the new value and tag and no node is used; else a node is
 * taken from the free list (none left is fatal). */
void fs_journal_insert(fs_journal *t, uint32_t key, uint8_t level, uint32_t value, uint8_t tag);

/* -> 1 and the value and tag (either out may be null) when found, else 0. */
int fs_journal_find(const fs_journal *t, uint32_t key, uint8_t level, uint32_t *value, uint8_t *tag);

/* Unlinks node (1 to N-1, in use; else fatal) and returns it to the free
 * list. */
void fs_journal_remove(fs_journal *t, uint16_t node);

/* -> N - count - 1: updates that can still be inserted. */
uint32_t fs_journal_free_count(const fs_journal *t);
/* -> N. */
uint32_t fs_journal_capacity(const fs_journal *t);
/* -> updates held. */
uint32_t fs_journal_count(const fs_journal *t);

/* Tag cursor: start puts it before the first node in order with the given
 * tag filter. next -> 1 with the next node whose tag equals the filter
 * (passing over the range cursor's current node), 0 at the end; with
 * remove_prev set the node returned before is removed first. current reads
 * the current node (any out may be null); no current node is fatal. */
void fs_journal_tag_start(fs_journal *t, uint8_t tag);
int fs_journal_tag_next(fs_journal *t, int remove_prev);
void fs_journal_tag_current(const fs_journal *t, uint32_t *key, uint8_t *level, uint32_t *value,
                            uint8_t *tag);

/* Range cursor: start puts it before the first node not below (level,
 * first). next -> 1 with the next node of that level byte whose key lies in
 * [first, last] (passing over the tag cursor's current node), 0 at the
 * first node outside; with remove_prev set the node returned before is
 * removed first. current reads the current node; none is fatal. */
void fs_journal_range_start(fs_journal *t, uint8_t level, uint32_t first, uint32_t last);
int fs_journal_range_next(fs_journal *t, int remove_prev);
void fs_journal_range_current(const fs_journal *t, uint32_t *key, uint8_t *level, uint32_t *value,
                              uint8_t *tag);

/* Removes every update of the level byte whose key lies in [first, last]
 * (used by replay of a rewritten page-table page). -> updates removed. */
uint32_t fs_journal_remove_range(fs_journal *t, uint8_t level, uint32_t first, uint32_t last);

/* In-order successor of node (0 after the last) and minimum of the subtree
 * at node (0 for an empty subtree). A node that is its own child is fatal. */
uint16_t fs_journal_successor(const fs_journal *t, uint16_t node);
uint16_t fs_journal_minimum(const fs_journal *t, uint16_t node);

/* Checks every red-black and ordering rule and the parent links; -> 1 when
 * the tree is sound (for tests and debug builds). */
int fs_journal_check(const fs_journal *t);

#ifdef __cplusplus
}
#endif
#endif
