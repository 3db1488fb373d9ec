/*
 * Range allocator: the free and taken ranges of one physical pool or of the
 * virtual address space, in whole 4 KiB pages; and the lookup of an address
 * across every address space.
 *
 * Free ranges sit in five lists by size class (below 64 KiB, 1 MiB, 16 MiB,
 * 256 MiB, and larger), each sorted by size. Every call runs under the
 * memory mutex of the region layer (zelt_mem.h); the allocator takes no lock
 * of its own.
 */
#ifndef ZELT_RANGE_H
#define ZELT_RANGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MEM_RANGE_CLASSES 5u

/* A free or taken range. While free it is linked into its class's free
 * list; the address links join ranges cut from one another. */
typedef struct mem_range {
  uint32_t start;
  uint32_t size;
  struct mem_range *free_next, *free_prev;
  struct mem_range *addr_next, *addr_prev;
  uint32_t taken; /* 1 handed out, 0 free */
} mem_range;

typedef struct mem_range_list {
  mem_range *head, *tail;
} mem_range_list;

typedef struct mem_range_alloc {
  mem_range_list free_lists[MEM_RANGE_CLASSES];
  mem_range_list addr;
  uint32_t merged; /* 1 after a merge pass, cleared by every give back */
} mem_range_alloc;

/* Size class 0..4 of a size of at least 4 KiB, and its alignment. */
uint32_t mem_range_class(uint32_t size);
uint32_t mem_range_class_align(uint32_t cls);

/* 0, or -1 when no range record can be had (or for size 0). */
int mem_range_add(mem_range_alloc *a, uint32_t start, uint32_t size);
mem_range *mem_range_take(mem_range_alloc *a, uint32_t size);
mem_range *mem_range_take_at(mem_range_alloc *a, uint32_t size, uint32_t addr);
void mem_range_give(mem_range_alloc *a, mem_range *r);
void mem_range_merge(mem_range_alloc *a);

/* Start-up: seeds the kernel page list and the record caches, then builds
 * the virtual address space and the pools (zelt_mem.h). */
void mem_caches_init(void);

/* Records of the range cache in use, and pages the caches took (tests). */
uint32_t mem_range_records_in_use(void);
uint32_t mem_kernel_pages_left(void);

/* Lookup across address spaces 0, 1, ... 8 (those in use): 0 and the first
 * space whose walk succeeds, else the last walk's failure code. Any output
 * may be null. */
int zelt_mem_lookup(uint32_t va, uint32_t *page_pa, uint32_t *page_size, uint32_t *cache_attr,
                    uint32_t *perm, uint32_t *asid);

/* Permission set (R4 W2 X1) of a page-table permission code, or -1. */
int pgt_perm_from_code(uint32_t code);

#ifdef __cplusplus
}
#endif
#endif
