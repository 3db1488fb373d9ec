/*
 * Storage-core services: flash operation counters (`fs_counters`), the
 * periodic sync (`fs_sync`), the start-up buffer pool (`fs_malloc`) and
 * the time stamp source (`fs_time_ms`).
 *
 * Owner: the storage half of the flash file system.
 *
 * Counters are updated without a lock: every flash call of the file system
 * runs under its global lock. The pool hands out long-lived buffers during
 * start-up only (before fs_malloc_close) and never frees them.
 */
#ifndef FS_COUNTERS_H
#define FS_COUNTERS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Operations. */
enum {
  FS_OP_READ = 0,
  FS_OP_WRITE = 1,
  FS_OP_ERASE = 2,
  FS_OP_PARTIAL_WRITE = 3,
  FS_OP_BG_ERASE_START = 4, /* NOR-class only */
  FS_OP_BG_ERASE_STEP = 5,  /* NOR-class only */
  FS_OP_COUNT = 6,
};

/* Transfer kinds: who issued the operation. */
enum {
  FS_KIND_SUPERBLOCK = 0,
  FS_KIND_DATA = 1,
  FS_KIND_LOG = 2,
  FS_KIND_GC_COPY = 3,
  FS_KIND_RECOVERY = 4,
  FS_KIND_RETRY_WRITE = 5,
  FS_KIND_PTABLE_COPY = 6,
  FS_KIND_PTABLE = 7,
  FS_KIND_FACTORY = 8,
  FS_KIND_FORMAT = 9,
  FS_KIND_GOLDEN = 10, /* the golden-copy store */
  FS_KIND_COUNT = 11,
};

typedef struct fs_counters_timing {
  uint32_t min_us; /* all ones until the first timed call */
  uint32_t max_us;
  uint32_t total_us;
} fs_counters_timing;

typedef struct fs_counters_set {
  /* Totals, in the order write, partial write, read, erase, op 4, op 5. */
  uint32_t total_write;
  uint32_t total_partial_write;
  uint32_t total_read;
  uint32_t total_erase;
  uint32_t total_bg_erase_start;
  uint32_t total_bg_erase_step;
  uint32_t per_kind[FS_OP_COUNT][FS_KIND_COUNT]; /* indexed by FS_OP_* */
  fs_counters_timing read_time;
  fs_counters_timing write_time;
  fs_counters_timing erase_time;
  fs_counters_timing bg_erase_step_time;
  /* Counts kept for the page table and the collector; cleared with the
   * rest by fs_counters_init. */
  uint32_t ptable_cache_hits;
  uint32_t ptable_cache_misses;
  uint32_t gc_pages_dropped;
} fs_counters_set;

void fs_counters_init(void);
/* An operation of FS_OP_COUNT or more, or a kind of FS_KIND_COUNT or more,
 * stops the system. elapsed_us is recorded for read, write, erase and
 * op 5. */
void fs_counters_add(uint32_t op, uint32_t kind, uint32_t count, uint32_t elapsed_us);
const fs_counters_set *fs_counters_get(void);
/* Mutable view for the page table and the collector's own counts. */
fs_counters_set *fs_counters_mut(void);

/* The file system's timetick (for timing device calls) and its conversion
 * to microseconds, through the system timer driver "SystemTimer", which
 * fs_ticks_init opens at file-system start (fs_osal.cpp). Without the
 * driver both answer 0. */
void fs_ticks_init(void);
uint64_t fs_ticks_now(void);
uint64_t fs_ticks_to_us(uint64_t ticks);
/* Current time in milliseconds from the time service, for time stamps. */
uint64_t fs_time_ms(void);

/* Periodic sync: syncs the file system holding "/" through the bound public
 * sync call. Error numbers 1019, 1110 and 1001 are tolerated; any other
 * stops the system. Does nothing until a sync call is bound. */
typedef int (*fs_sync_fn)(const char *path); /* 0, or -1 with efs_errno set */
typedef int (*fs_errno_fn)(void);            /* the calling task's efs_errno */
void fs_sync_bind(fs_sync_fn sync, fs_errno_fn get_errno);
void fs_sync_run(void);

/* Start-up buffer pool. */
#define FS_MALLOC_POOL_BYTES 121216u
#define FS_MALLOC_BUFFER_ALIGN 128u
void fs_malloc_init(void);
void fs_malloc_close(void);
/* alignment: a power of two, 0 = none (anything else stops the system);
 * the pool not ready stops the system. -> address, or null when it does
 * not fit. */
void *fs_malloc(size_t size, size_t alignment);
void *fs_malloc_aligned_or_die(size_t size); /* 128-byte aligned */
void *fs_malloc_or_die(size_t size);
size_t fs_malloc_used(void);

#ifdef __cplusplus
}
#endif
#endif
