/*
 * NAND page table (`fs_pm_ptable_nand`): the page manager's forward map
 * (logical page -> physical page) and reverse map (physical page ->
 * logical page with its tag, a page state, or a page-table page id).
 *
 * Both maps are trees of page-table pages in their own flash region, with
 * their root tables in the superblock. Level 0 is the root table (R entries
 * in the superblock), levels 1 to L-1 are page-table pages of E = page size
 * / 4 little-endian words, and the entries of level L-1 are the map entries.
 * Updates never go into a page-table page one by one: each one is inserted
 * into the pending-update tree, tagged with the low byte of the log page
 * that records it, and lookups consult that tree before the flash. When
 * the log needs its oldest page back, `fs_pm_ptable_flush` folds every
 * update recorded in it into new copies of the page-table pages it touches,
 * logs the rewrite (0x8A) and the move (0xC6), and retires the log page
 * (0x43).
 *
 * Page-table page id (the reverse state of a physical page that holds a
 * page-table page, and the first word of record 0xC6): bit 31 set, bit 30
 * clear, bit 29 the table, bits 26-28 the level, bits 0-25 the first key
 * the page covers >> 6.
 *
 * Ownership: one static object, embedded in the page-manager instance,
 * which also owns the log writer it points to. The superblock page, the six
 * cache pages, the copy buffer and the pending tree's arrays come from the
 * storage core's start-up pool (fs_malloc) at init and are never freed.
 * Calls arrive under the file system's global lock; no lock here.
 */
#ifndef FS_PM_PTABLE_NAND_H
#define FS_PM_PTABLE_NAND_H

#include <stdint.h>

#include "fs_device.h"
#include "fs_pm_gc.h"
#include "fs_pm_log.h"
#include "fs_pm_pending.h"
#include "fs_pm_super.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_PM_PTABLE_OPS_SLOTS 14u
#define FS_PM_PTABLE_MAX_LEVELS 5u
#define FS_PM_PTABLE_CACHE_PAGES 6u
#define FS_PM_PTABLE_NONE 0xFFFFFFFFu /* unmapped forward entry, unknown reverse entry */
#define FS_PM_PTABLE_FORWARD 0u      /* table numbers */
#define FS_PM_PTABLE_REVERSE 1u
/* Pending-tree sizes: 512-byte pages, and every other page size. */
#define FS_PM_PTABLE_PENDING_SMALL 1024u
#define FS_PM_PTABLE_PENDING_LARGE 2048u
/* A flush is due once this many log pages are written and not retired. */
#define FS_PM_PTABLE_FLUSH_LOG_PAGES 21u

typedef struct fs_pm_ptable_nand fs_pm_ptable_nand;

/* Operation table, in slot order. */
typedef struct fs_pm_ptable_ops {
  /* 0 */ uint32_t (*lookup)(fs_pm_ptable_nand *pt, uint32_t lpage);
  /* 1 */ int32_t (*reverse)(fs_pm_ptable_nand *pt, uint32_t ppage, uint8_t *tag);
  /* 2 */ void (*set_forward)(fs_pm_ptable_nand *pt, uint32_t lpage, uint32_t ppage);
  /* 3 */ void (*set_reverse)(fs_pm_ptable_nand *pt, uint32_t ppage, int32_t value, uint8_t tag);
  /* 4 */ uint32_t (*block_erased)(fs_pm_ptable_nand *pt, uint32_t block_page);
  /* 5 */ uint32_t (*identity)(fs_pm_ptable_nand *pt, uint32_t arg);
  /* 6 */ void (*page_taken)(fs_pm_ptable_nand *pt, uint32_t page);
  /* 7 */ void (*flush_log)(fs_pm_ptable_nand *pt);
  /* 8 */ int (*flush)(fs_pm_ptable_nand *pt);
  /* 9 */ int (*region_sync_step)(fs_pm_ptable_nand *pt);
  /* 10 */ void (*nor_replay)(fs_pm_ptable_nand *pt); /* not supported: fatal */
  /* 11 */ void *empty11;
  /* 12 */ int (*start)(fs_pm_ptable_nand *pt);
  /* 13 */ void (*store_pointers)(fs_pm_ptable_nand *pt);
} fs_pm_ptable_ops;

/* Page-table object, fields in order. */
struct fs_pm_ptable_nand {
  const fs_pm_ptable_ops *ops;
  fs_pm_super super;
  efs_device_t dev;
  fs_pm_log *log;
  fs_journal pending;
  uint32_t leaf_level;                            /* L - 1 */
  uint8_t shift[FS_PM_PTABLE_MAX_LEVELS];         /* bits */
  uint32_t index_mask[FS_PM_PTABLE_MAX_LEVELS];
  uint32_t range_mask[FS_PM_PTABLE_MAX_LEVELS];
  fs_pm_gc_ctx gc;                                /* the page-table-region collector */
  uint32_t region_write_ptr;                      /* copies stored into the superblock */
  uint32_t region_gc_ptr;
  uint8_t *cache[FS_PM_PTABLE_CACHE_PAGES];
  uint32_t cache_page[FS_PM_PTABLE_CACHE_PAGES];  /* all ones when empty */
  uint16_t cache_rr;
  int16_t cache_pinned;                           /* -1 when none */
  uint32_t pinned_written;                        /* page last written from the pinned slot */
  uint8_t *copy_buf;                              /* the region collector's */
  uint8_t logging;                                /* record 0xC6 is written only when set */
  /* Where replayed updates are tagged from (the log-region allocator, whose
   * position is the page being replayed); null: the log's read page. */
  const fs_logr *logr;
};

/* Initialises the page table: clears the object, allocates its buffers,
 * mounts (or formats) the superblock and, on a NAND-class device, fills the
 * operation table, sets the per-level masks, creates the pending tree and
 * sets up the region collector (pointers from the superblock unless the
 * superblock was formatted). *fresh is set to 1 when the superblock was
 * formatted, else 0 (its value on entry is ignored). The logging flag is
 * set only for a fresh format. log: the page manager's writer, already
 * initialised. -> 0. */
int fs_pm_ptable_init(fs_pm_ptable_nand *pt, efs_device_t dev, fs_pm_log *log, int *fresh);

/* The log-region allocator that replay runs on (so replayed updates are
 * tagged with the page being replayed). May be bound any time before the
 * replay. */
void fs_pm_ptable_set_log_reader(fs_pm_ptable_nand *pt, const fs_logr *logr);

/* Applies one record replayed at mount (args: its words). Called for every
 * record before the region collector's replay; the page manager calls
 * fs_pm_gc_replay(&pt->gc, ...) itself afterwards. A call while the logging
 * flag is set, or an unknown opcode, is fatal. */
void fs_pm_ptable_replay(fs_pm_ptable_nand *pt, uint8_t opcode, const uint32_t *args);

/* The operations of the table, callable directly. */
/* Forward entry of a logical page: the physical page, or all ones. */
uint32_t fs_pm_ptable_lookup(fs_pm_ptable_nand *pt, uint32_t lpage);
/* Reverse entry of a physical page: a logical page (bits 0-23; its tag
 * through *tag when tag is not null) or a negative state / page id. */
int32_t fs_pm_ptable_reverse(fs_pm_ptable_nand *pt, uint32_t ppage, uint8_t *tag);
void fs_pm_ptable_set_forward(fs_pm_ptable_nand *pt, uint32_t lpage, uint32_t ppage);
/* A negative value is stored unchanged, else value with the tag in bits
 * 24-29. */
void fs_pm_ptable_set_reverse(fs_pm_ptable_nand *pt, uint32_t ppage, int32_t value, uint8_t tag);
/* block_page: the first page of the erased block; marks it free (-15).
 * -> pages per block. */
uint32_t fs_pm_ptable_block_erased(fs_pm_ptable_nand *pt, uint32_t block_page);
/* A page was allocated: the next page is set free unless it starts a new
 * block. */
void fs_pm_ptable_page_taken(fs_pm_ptable_nand *pt, uint32_t page);
/* Folds the oldest written log page into page-table pages when needed:
 * -> 1 when it folded one, 0 when not needed. */
int fs_pm_ptable_flush(fs_pm_ptable_nand *pt);
/* At the first transaction after a mount: recounts the region and turns on
 * logging. -> 1. */
int fs_pm_ptable_start(fs_pm_ptable_nand *pt);
/* Writes the region write pointer and GC pointer into the superblock
 * buffer (offsets 36 and 52). */
void fs_pm_ptable_store_pointers(fs_pm_ptable_nand *pt);

/* Cache slot holding a page-table page (pin: keep it until unpinned;
 * pinning while another slot is pinned is fatal). ppage all ones gives a
 * slot of all ones. -> the slot's page buffer. */
uint8_t *fs_pm_ptable_cache_get(fs_pm_ptable_nand *pt, uint32_t ppage, int pin);

/* Page-table page id of (table, level, first key covered). */
uint32_t fs_pm_ptable_page_id(uint32_t table, uint32_t level, uint32_t first_key);

#ifdef __cplusplus
}
#endif
#endif
