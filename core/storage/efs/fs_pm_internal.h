/*
 * Page-manager instance and the functions its three sources share
 * (fs_pm.cpp: writes, reads, allocation, transactions, housekeeping and
 * superblock commits; fs_pm_gc.cpp: the data-region collector and the space
 * reserves; fs_pm_mount.cpp: mount, replay, recovery and the two passes).
 *
 * Physical pages: block number << page shift, plus the page index in the
 * block. The device holds the data region (blocks 0 to the data-block
 * count), the page-table region and the log region, in that order.
 * Logical pages are 24 bits wide and carry a 6-bit tag; tag 0 pages and
 * tagged pages fill separate blocks (two write streams).
 */
#ifndef FS_PM_INTERNAL_H
#define FS_PM_INTERNAL_H

#include <stdint.h>

#include "fs_device.h"
#include "fs_pm.h"
#include "fs_pm_gc.h"
#include "fs_pm_log.h"
#include "fs_pm_ops.h"
#include "fs_pm_super.h"

#ifdef __cplusplus
extern "C" {
#endif

struct fs_pm_ptable_nand;

#define FS_PM_NONE 0xFFFFFFFFu

/* Reverse-map states of a physical page (signed). */
#define FS_PM_STATE_UNKNOWN (-1)
#define FS_PM_STATE_RESERVED (-7)
#define FS_PM_STATE_LOG (-8)
#define FS_PM_STATE_SUPER (-9)
#define FS_PM_STATE_GARBAGE (-12)
#define FS_PM_STATE_BAD (-14)
#define FS_PM_STATE_FREE (-15)

#define FS_PM_LOGICAL_MASK 0x00FFFFFFu
#define FS_PM_TAG_SHIFT 24u
#define FS_PM_TAG_MASK 0x3Fu

/* Free-block queue: erased data blocks ready to become a stream's block. */
#define FS_PM_FREE_QUEUE 16u
typedef struct fs_pm_free_queue {
  uint32_t block[FS_PM_FREE_QUEUE]; /* first page of each block */
  uint16_t head;
  uint16_t tail;
  uint16_t count;
} fs_pm_free_queue;

/* Log pages kept reserved ahead of the writer. */
#define FS_PM_LOG_RESERVE 8u

/* The page-manager instance, fields in order. */
struct fs_pm {
  fs_pm_base base; /* operation table; first, so the instance is a fs_pm_base */
  struct fs_pm_ptable_nand *pt;
  efs_device_t dev;
  fs_pm_log log;
  uint8_t fresh;
  uint32_t tagged_ptr;   /* next page of the tagged stream; all ones: no block */
  uint32_t untagged_ptr; /* next page of the untagged stream */
  uint32_t sb_tagged_ptr;
  uint32_t sb_untagged_ptr;
  uint32_t gc_ptr;
  uint32_t free_count;
  uint32_t gc_moves;
  uint32_t prev_gc_ptr;
  uint16_t bad_stat;
  uint16_t bad_sweep;
  uint16_t bad_limit;
  uint16_t low_free;
  uint16_t free_threshold;
  uint8_t gc_state;
  uint32_t sb_slot;
  fs_pm_in_use_fn in_use;
  void *in_use_ctx;
  fs_pm_reserved_fn reserved;
  void *reserved_ctx;
  uint8_t *copy_buf;
  uint8_t txn_open;
  uint32_t data_start;
  uint32_t data_end;
  fs_logr logr;
  /* Full-collection pass. */
  uint8_t full_active;
  uint32_t full_stop;    /* all ones once the collector came back */
  /* Sync pass. */
  uint8_t sync_active;
  uint32_t sync_log_head;
  uint32_t sync_next_log;
  uint32_t sync_gc_block;
  uint8_t sync_came_back;
  uint8_t sync_swept;
  uint8_t sync_pt_done;
  uint8_t sync_space_ok;
  uint32_t free_target;
  uint8_t first_commit_pending;
  uint32_t wait_object; /* timed waits of the file-system OS layer (unused here) */
  /* Geometry and bookkeeping. */
  uint32_t page_size;
  uint32_t page_shift;
  uint32_t ppb;
  uint32_t sb_nesting;   /* superblock commits in progress */
  uint32_t write_failures; /* consecutive failed programs of one page write */
};

/* ---- fs_pm.cpp ---- */
fs_pm_super *fs_pm_sb(fs_pm *pm);
fs_pm_gc_ctx *fs_pm_region_gc(fs_pm *pm);
/* Page-table access. */
uint32_t fs_pm_pt_lookup(fs_pm *pm, uint32_t logical);
int32_t fs_pm_pt_reverse(fs_pm *pm, uint32_t page, uint8_t *tag);
void fs_pm_pt_set_forward(fs_pm *pm, uint32_t logical, uint32_t page);
void fs_pm_pt_set_reverse(fs_pm *pm, uint32_t page, int32_t value, uint8_t tag);
void fs_pm_pt_block_erased(fs_pm *pm, uint32_t block_page);
/* -> page from the stream its tag selects (nonzero: tagged). */
uint32_t fs_pm_alloc_page(fs_pm *pm, int tagged);
/* A program of `page` failed. */
void fs_pm_write_failed(fs_pm *pm, uint32_t page, int tagged);
/* Free-block queue. */
void fs_pm_queue_clear(void);
void fs_pm_queue_offer(fs_pm *pm, uint32_t block_page);
uint32_t fs_pm_queue_take(fs_pm *pm);
void fs_pm_queue_refill(fs_pm *pm, uint32_t from_block_page);
const fs_pm_free_queue *fs_pm_queue(void);
/* Log pages: keeps 8 reserved ahead of the writer. -> pages reserved. */
uint32_t fs_pm_reserve_log(fs_pm *pm);
void fs_pm_housekeeping(fs_pm *pm, int allow_gc);
void fs_pm_write_superblock(fs_pm *pm, int record_log_head);
void fs_pm_log1(fs_pm *pm, uint8_t op, uint32_t a);
/* The log writer's page-write routine (context: the instance). */
void fs_pm_log_page_write(void *ctx, fs_pm_log *log);
void fs_pm_fill_ops(fs_pm *pm);
uint32_t fs_pm_block_of(const fs_pm *pm, uint32_t page);
uint32_t fs_pm_next_block(const fs_pm *pm, uint32_t page);
int fs_pm_is_stream_block(const fs_pm *pm, uint32_t block_page);

/* ---- fs_pm_gc.cpp ---- */
/* One step of the data-region collector. -> 1 when it did any work. */
int fs_pm_collect_step(fs_pm *pm, int stream_hint);
int fs_pm_need_gc(fs_pm *pm);
void fs_pm_compute_thresholds(fs_pm *pm);
uint32_t fs_pm_space_limit(fs_pm_base *base);
uint32_t fs_pm_bad_block_reserve(uint32_t pages, uint32_t pages_per_block);

/* ---- fs_pm_mount.cpp ---- */
void fs_pm_mount_completion(fs_pm *pm);
int fs_pm_full_gc_step(fs_pm_base *base);
int fs_pm_sync_step(fs_pm_base *base);
/* A superblock copy was written: a running sync pass re-checks its log
 * head condition. */
void fs_pm_sync_note_superblock(fs_pm *pm);

#ifdef __cplusplus
}
#endif
#endif
