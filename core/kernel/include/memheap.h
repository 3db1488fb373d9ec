/*
 * Guarded heaps: variable-sized blocks carved from an area the owner
 * supplies, with 16-byte granularity and a guarded 12-byte header per block.
 *
 * Every header carries a guard keyed by per-heap random values, every heap a
 * random magic word, every free block a footer; any inconsistency stops the
 * system through err_fatal. Running out of memory is not an error: the
 * allocation returns null.
 *
 * The default heap
 * ----------------
 * The firmware's default heap stands behind its malloc family. The image is
 * one host process, and the host's own malloc serves the C++ runtime and the
 * sanitizers, so the firmware's default-heap entry points carry their own
 * names:
 *
 *     zelt_malloc(n)        instead of malloc(n)
 *     zelt_calloc(c, n)     instead of calloc(c, n)
 *     zelt_realloc(p, n)    instead of realloc(p, n)
 *     zelt_free(p)          instead of free(p)
 *
 * Firmware code (core/...) allocates through these; a block from one family
 * must never be released by the other. The default heap is created at the
 * first zelt_malloc over the area that the memory map publishes with
 * mem_heap_default_area_publish; `mem_default_heap` gives its record for the
 * statistics calls.
 *
 * Host layout notes: record fields that hold a pointer are pointer-sized
 * here (the chip keeps them in 32-bit words), the heap's mutex is larger
 * than the chip's 64 bytes, and blocks start 4 bytes past a 16-byte
 * boundary so that the caller's pointer (header + 12) is 16-byte aligned, as
 * host code expects of an allocator.
 */
#ifndef MEMHEAP_H
#define MEMHEAP_H

#include <stddef.h>
#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MEM_HEAP_GRANULARITY 16u
#define MEM_HEAP_MAX_HEAPS 31u
#define MEM_HEAP_BIN_COUNT 32u
#define MEM_HEAP_BIN_MIN_AREA 0x20000u /* areas this large use the size-class bins */
#define MEM_HEAP_FLAG_BINS 0x02u

/* Block header, 12 bytes at the start of every block. */
typedef struct mem_block_header {
  uint16_t guard;
  uint8_t slack;  /* block size - 12 - requested size (used blocks) */
  uint8_t flags;  /* low nibble 1 = free; high nibble 1 = last block */
  uint32_t size;  /* whole block, header included; multiple of 16 */
  /* Free block: next free block of its bin, as an offset from the heap's
   * first block plus 1 (0 = none); a pointer does not fit 32 bits here.
   * Used block: the low 32 bits of the caller's return address, or in the
   * default heap the index of the block's tracking entry. */
  uint32_t link;
} mem_block_header;

#define MEM_BLOCK_HEADER_BYTES 12u

/* Size-class bin; first and last are pointer-sized (32-bit on the chip). */
typedef struct mem_heap_bin {
  mem_block_header *first;
  mem_block_header *last;
  uint16_t next_nonempty; /* lowest non-empty bin at or above this one */
  uint32_t count;
} mem_heap_bin;

typedef struct mem_heap_state mem_heap_state;
typedef void (*mem_heap_fail_fn)(mem_heap_state *heap, size_t size);
typedef void (*mem_heap_lock_fn)(mem_heap_state *heap);

struct mem_heap_state {
  uint32_t magic;
  mem_block_header *first;
  mem_block_header *rover;
  uint32_t block_count;
  uint32_t area_bytes;
  uint32_t requested_bytes;
  uint32_t block_bytes;
  uint32_t peak_requested;
  uint32_t largest_request;
  mem_heap_fail_fn on_fail;
  mem_heap_lock_fn lock_fn;
  mem_heap_lock_fn unlock_fn;
  zelt_mutex_t *lock;
  mem_heap_bin bins[MEM_HEAP_BIN_COUNT];
  uint8_t flags;
  uint16_t free_key;
  uint16_t used_key;
  uint16_t slot;
  uint32_t skipped;
  /* private to the heap code */
  uint32_t isr_posture;   /* interrupt posture saved by the interrupt-safe lock */
  uint8_t isr_mutex_held; /* the interrupt-safe lock also took the mutex */
  uint8_t tracked;        /* the default heap: link words index the tracking table */
};

typedef struct mem_heap_stats {
  uint32_t total_bytes;
  uint32_t blocks;
  uint32_t used_blocks;
  uint32_t header_bytes;
  uint32_t used_bytes;
  uint32_t free_bytes;
  uint32_t slack_bytes;
  uint32_t largest_free;
  uint32_t peak_requested;
  uint32_t largest_request;
} mem_heap_stats;

void mem_heap_init(mem_heap_state *heap, void *start, size_t size, mem_heap_fail_fn on_fail);
void *mem_malloc(mem_heap_state *heap, size_t size);
void *mem_calloc(mem_heap_state *heap, size_t count, size_t size);
void *mem_realloc(mem_heap_state *heap, void *p, size_t size);
void mem_free(mem_heap_state *heap, void *p);
int mem_heap_use_isr_lock(mem_heap_state *heap);
uint32_t mem_heap_granularity(const mem_heap_state *heap);
void mem_heap_stats_get(mem_heap_state *heap, mem_heap_stats *stats);
void mem_heap_largest_free_runs(mem_heap_state *heap, uint32_t n, uint32_t *runs);
size_t mem_bounded_copy(void *dst, size_t dst_size, const void *src, size_t src_size);

/* ---- the default heap ------------------------------------------------- */
/* The memory map publishes the default heap's area at start-up (before the
 * first zelt_malloc); the area should lie in simulated RAM so that blocks
 * have physical addresses. Until something is published the query answers
 * the memory map's own range [0x81400000, 0x81B6D000) when the board backs
 * it; publishing a null area withdraws it. */
void mem_heap_default_area_publish(void *start, size_t size);
/* 0 and the area, else -1. */
int mem_heap_default_area_get(void **start, size_t *size);

void *zelt_malloc(size_t size);
void *zelt_calloc(size_t count, size_t size);
void *zelt_realloc(void *p, size_t size);
void zelt_free(void *p);
void mem_track_set_caller(void *p, uintptr_t caller, size_t size);
/* The default heap's record (created on first use). */
mem_heap_state *mem_default_heap(void);

/* Allocation tracking of the default heap (diagnostics and tests). */
#define MEM_TRACK_ENTRIES 16384u
#define MEM_TRACK_UNTRACKED 16383u /* link word of a block that got no entry */
typedef struct mem_track_entry {
  uintptr_t reserved;
  uintptr_t caller;
  uintptr_t thread;
  uintptr_t size;
  uintptr_t block;
} mem_track_entry;
/* The entry of a live default-heap block, or null. */
const mem_track_entry *mem_track_lookup(const void *p);

/* Failures of the default heap that the recorder saw. */
#define MEM_FAIL_RECORDS 2u
#define MEM_FAIL_RUNS 64u
typedef struct mem_fail_record {
  mem_heap_state *heap;
  uint32_t size;
  mem_heap_stats stats;
  uint32_t runs[MEM_FAIL_RUNS];
} mem_fail_record;
uint32_t mem_heap_default_fail_count(void);
const mem_fail_record *mem_heap_default_fail_record(uint32_t index);

/* Random bytes for heap keys from the secure world's random-number service;
 * a null buffer or a failing call is fatal. */
void mem_heap_random_fill(void *buf, uint32_t len);

#ifdef __cplusplus
}
#endif
#endif
