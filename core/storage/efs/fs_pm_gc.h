/*
 * Garbage collection of the page manager.
 *
 * Two collectors turn garbage back into erased blocks. The data-region
 * collector lives in the page-manager instance (fs_pm_internal.h:
 * fs_pm_collect_step and friends). The page-table-region collector below
 * serves the region that holds the page-table pages; its context is
 * embedded in the page-table object, which fills the owner fields and the
 * callbacks before fs_pm_gc_init.
 *
 * Both walk their region block by block in circular order with a GC
 * pointer and a three-state machine (0 select a block, 1 copy its live
 * pages out, 2 erase it), log every step and count the bad blocks they
 * meet against a limit. Calls arrive under the file system's global lock.
 */
#ifndef FS_PM_GC_H
#define FS_PM_GC_H

#include <stdint.h>

#include "fs_device.h"

#ifdef __cplusplus
extern "C" {
#endif

struct fs_pm_log;

/* Collector states. */
#define FS_PM_GC_SELECT 0u
#define FS_PM_GC_COPY 1u
#define FS_PM_GC_ERASE 2u
/* Answer of the "collection needed" queries (callers compare with it). */
#define FS_PM_GC_NEEDED 80

/* Callbacks into the owner (the page table). */
typedef int32_t (*fs_pm_gc_reverse_fn)(void *owner, uint32_t page);           /* -> state */
typedef void (*fs_pm_gc_set_reverse_fn)(void *owner, uint32_t page, int32_t value);
typedef uint32_t (*fs_pm_gc_block_erased_fn)(void *owner, uint32_t block_page); /* -> pages made free */
typedef void (*fs_pm_gc_page_taken_fn)(void *owner, uint32_t page);
typedef void (*fs_pm_gc_moved_fn)(void *owner, uint32_t ptable_id, uint32_t old_page, uint32_t new_page);

/* Page-table-region collector context, fields in order. Filled by the owner
 * before fs_pm_gc_init: dev, region_start, region_end, sb_buf, page_shift,
 * page_mask, log, owner, the five callbacks and copy_buf. */
typedef struct fs_pm_gc_ctx {
  efs_device_t dev;
  uint32_t region_start; /* first page of the page-table region */
  uint32_t region_end;   /* page after its last page */
  /* The superblock: its page buffer (pointers at offsets 36 and 52), page
   * shift (log2 pages per block) and page mask (~0 << shift). */
  uint8_t *sb_buf;
  uint32_t page_shift;
  uint32_t page_mask;
  struct fs_pm_log *log;
  void *owner;
  fs_pm_gc_reverse_fn reverse;
  fs_pm_gc_set_reverse_fn set_reverse;
  fs_pm_gc_block_erased_fn block_erased;
  fs_pm_gc_page_taken_fn page_taken;
  fs_pm_gc_moved_fn page_moved;
  uint32_t write_ptr;
  uint32_t gc_ptr;
  uint32_t free_count;
  uint32_t moved;         /* page-table pages moved in the current transaction */
  uint32_t prev_gc_ptr;
  uint16_t bad_count;     /* last complete sweep, raised by this sweep and failed programs */
  uint16_t bad_sweep;     /* bad blocks met in this sweep */
  uint16_t bad_limit;
  uint8_t state;          /* FS_PM_GC_* */
  uint8_t *copy_buf;      /* one page */
  uint8_t sync_state;     /* 0 idle, 1 active */
  uint32_t sync_stop_block;
  uint8_t sync_came_back;
} fs_pm_gc_ctx;

/* Sets the bad-block limit (4 % of the region's blocks, at least 3); a fresh
 * format puts both pointers at the region start and clears every count, a
 * mount takes the pointers from the superblock (offsets 36 and 52). */
void fs_pm_gc_init(fs_pm_gc_ctx *g, int fresh);
/* At the first transaction after a mount: sets the unlogged pages ahead of
 * the write pointer garbage (logged 0x4E), the state from the GC pointer,
 * and recounts the free pages. */
void fs_pm_gc_recount(fs_pm_gc_ctx *g);
/* -> the next free page of the region (its owner is told it is taken). A
 * free count of 0, or no free page anywhere, is fatal. */
uint32_t fs_pm_gc_alloc(fs_pm_gc_ctx *g);
/* -> FS_PM_GC_NEEDED when the region must be collected, else 0. */
int fs_pm_gc_need(fs_pm_gc_ctx *g);
/* One collection step. */
void fs_pm_gc_step(fs_pm_gc_ctx *g);
/* Steps while collection is needed (before every flush of page-table
 * updates). -> 1 when any step ran. */
int fs_pm_gc_run(fs_pm_gc_ctx *g);
/* One step of a sync pass over the region: -> 1 while it goes on, 0 when
 * the collector came back to where the pass started. */
int fs_pm_gc_sync_step(fs_pm_gc_ctx *g);
/* Applies one log record replayed at mount (args: the record's words). */
void fs_pm_gc_replay(fs_pm_gc_ctx *g, uint8_t opcode, const uint32_t *args);
/* A program of a region page failed: logs 0x50, sets the page bad and
 * abandons the rest of its block. */
void fs_pm_gc_write_failed(fs_pm_gc_ctx *g, uint32_t page);
/* A transaction begins: the count of pages moved in it returns to 0. */
void fs_pm_gc_begin_transaction(fs_pm_gc_ctx *g);

#ifdef __cplusplus
}
#endif
#endif
