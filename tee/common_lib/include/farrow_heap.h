/*
 * The TA's heap: one region the TA image reserves (ta_heapAddr,
 * ta_heapSize), a control block and a slot record in the TA image, run by
 * Farrow. Built for finding corruption rather than for speed: every block
 * header carries a 16-bit checksum keyed with a random value, the control
 * block a random canary that must equal the copy in its slot, every walk
 * keeps to the region, and any inconsistency ends the TA (vesk_err_fatal);
 * nothing is repaired.
 *
 * Blocks are multiples of 16 bytes, back to back from the first block to
 * the region's end, each with a 16-byte header (little-endian, at the
 * block's address; the user's pointer is 16 bytes on):
 *   0  u16 checksum: xor of the header's 16-bit words 1-7 (free) or 1-5
 *         (used) and the free or used magic
 *   2  u8  slack: used blocks, block size - 16 - requested size (0-15)
 *   3  u8  flags: bits 0-3 region, 4 first of region, 5 free, 6 the free
 *         link points backwards, 7 last of region
 *   4  u32 block size, header included
 *   8  u32 distance back to the previous block (0 for the first)
 *   12 u32 free blocks: distance to the next block of the same free list
 *         (0 at its end); used blocks give these bytes to the user
 * Heaps of 20,480 bytes or more keep sixteen size-class free lists, each
 * sorted by size, smallest first (best fit); smaller ones use next fit
 * over the block chain. The control block's address fields are
 * pointer-sized; sizes and distances stay 32-bit (a heap is below 4 GiB).
 *
 * One thread per TA: no locks. The enter and leave hooks run around
 * allocation, free and statistics.
 */
#ifndef FARROW_HEAP_H
#define FARROW_HEAP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef FARROW_API
#define FARROW_API __attribute__((visibility("default")))
#endif

#define FARROW_HEAP_SLOTS 5u
#define FARROW_HEAP_CLASSES 16u
#define FARROW_HEAP_REGIONS 4u
#define FARROW_HEAP_HEADER_BYTES 16u
#define FARROW_HEAP_RESERVED_BYTES 128u
#define FARROW_HEAP_SIZE_CLASS_MIN 20480u /* from this size on, the size-class lists */
#define FARROW_HEAP_MODE_NEXT_FIT 0u
#define FARROW_HEAP_MODE_CLASSES 2u

typedef struct FarrowHeap FarrowHeap;
typedef int (*FarrowHeapHook)(FarrowHeap *heap);

typedef struct FarrowHeapBin {
  uint8_t *first; /* smallest free block of the class */
  uint8_t *last;  /* largest */
  uint16_t lowest; /* lowest class at or above this one whose list is not empty */
  uint32_t count;
} FarrowHeapBin;

typedef struct FarrowHeapRegion {
  uint8_t *first;
  uint32_t size;
  uint8_t *last;
} FarrowHeapRegion;

/* The control block: the TA image reserves it, the library owns its content. */
struct FarrowHeap {
  uint32_t canary;
  uint8_t *first;
  uint8_t *next_fit;
  uint32_t block_count;
  uint32_t total_size;       /* bytes covered by blocks, headers included */
  uint32_t used_bytes;       /* sum of the requested sizes of live allocations */
  uint32_t high_water;
  uint32_t largest_request;
  FarrowHeapHook enter;
  FarrowHeapHook leave;
  FarrowHeapBin bins[FARROW_HEAP_CLASSES];
  uint32_t mode;
  uint8_t *reserved;
  uint16_t free_magic;
  uint16_t used_magic;
  uint16_t slot;
  FarrowHeapRegion regions[FARROW_HEAP_REGIONS];
  uint16_t region_count;
};

/* In the TA image: five canaries of all ones, free slot numbers 0-4, 0 in use. */
typedef struct FarrowHeapSlots {
  uint32_t *canaries;
  uint16_t *free_slots;
  uint16_t used;
} FarrowHeapSlots;

/* What FarrowHeap_stats fills, in this order. */
typedef struct FarrowHeapStats {
  uint32_t total;       /* header + used + free + slack bytes */
  uint32_t blocks;
  uint32_t used_blocks;
  uint32_t header_bytes;
  uint32_t used_bytes;
  uint32_t free_bytes;
  uint32_t slack_bytes;
  uint32_t largest_free_run;
  uint32_t high_water;
  uint32_t largest_request;
} FarrowHeapStats;

/* Each returns 1 (or a block); broken invariants end the TA. */
FARROW_API int FarrowHeap_init(FarrowHeap *heap, FarrowHeapSlots *slots, void *region, uint32_t size);
FARROW_API void *FarrowHeap_alloc(FarrowHeap *heap, FarrowHeapSlots *slots, uint32_t size);
FARROW_API int FarrowHeap_free(FarrowHeap *heap, FarrowHeapSlots *slots, void *p);
FARROW_API void *FarrowHeap_realloc(FarrowHeap *heap, FarrowHeapSlots *slots, void *p, uint32_t size);
FARROW_API uint32_t FarrowHeap_block_size(const void *p);
FARROW_API int FarrowHeap_stats(FarrowHeap *heap, FarrowHeapSlots *slots, FarrowHeapStats *out);
FARROW_API int FarrowHeap_release(FarrowHeap *heap, FarrowHeapSlots *slots);

#ifdef __cplusplus
}
#endif
#endif
