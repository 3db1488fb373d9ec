/*
 * Memory regions: a physical range taken from a named physical pool, with
 * one cache attribute and one permission.
 *
 * This is the least form of the region layer: regions of whole 4 KiB pages
 * from the physical pools, contiguous, read back through their attributes.
 * On this host the virtual address of a region is the host address of its
 * simulated RAM, so `virtaddr` is pointer-sized where the chip has 32 bits.
 * Calls return 0 or the kernel-layer codes (-4 bad argument, -3 no memory,
 * -2 not found).
 */
#ifndef ZELT_MEM_H
#define ZELT_MEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELT_MEM_PAGE_SIZE 4096u
#define ZELT_MEM_NO_ADDR 0xFFFFFFFFu

/* mapping */
#define ZELT_MEM_MAP_ANY_PAGES 0u
#define ZELT_MEM_MAP_CONTIGUOUS 1u
#define ZELT_MEM_MAP_IDENTITY 2u
#define ZELT_MEM_MAP_VIRTUAL_ONLY 4u
/* cache_mode */
#define ZELT_MEM_CACHE_DEVICE 0u
#define ZELT_MEM_CACHE_SHARED_DEVICE 1u
#define ZELT_MEM_CACHE_STRONGLY_ORDERED 2u
#define ZELT_MEM_CACHE_USE_ATTR 3u
#define ZELT_MEM_CACHE_MODE_OTHER 10u /* read back for an attribute of no mode */
/* cache_attr values used by the image */
#define ZELT_MEM_ATTR_STRONGLY_ORDERED 0u
#define ZELT_MEM_ATTR_SHARED_DEVICE 2u
#define ZELT_MEM_ATTR_NONCACHEABLE 8u
#define ZELT_MEM_ATTR_WRITEBACK 14u
#define ZELT_MEM_ATTR_DEVICE 16u
#define ZELT_MEM_ATTR_INVALID 63u
/* perm */
#define ZELT_MEM_PERM_X 1u
#define ZELT_MEM_PERM_W 2u
#define ZELT_MEM_PERM_R 4u
#define ZELT_MEM_PERM_RW 6u
#define ZELT_MEM_PERM_RWX 7u

typedef struct zelt_mem_region_attr_t {
  uint8_t mapping;
  uint8_t cache_mode;
  uint8_t cache_attr;
  uint8_t perm;
  uint32_t physaddr;
  uintptr_t virtaddr; /* host address of the region (32 bits on the chip) */
  uint32_t size;
  uint32_t asid;
} zelt_mem_region_attr_t;

typedef struct zelt_mem_region *zelt_mem_region_t;
typedef struct zelt_mem_pool *zelt_mem_pool_t;

#define ZELT_MEM_DEFAULT_POOL "DEFAULT_PHYSPOOL"

void zelt_mem_region_attr_init(zelt_mem_region_attr_t *attr);
int zelt_mem_region_create(zelt_mem_region_t *region, uint32_t size, zelt_mem_pool_t pool,
                           const zelt_mem_region_attr_t *attr);
int zelt_mem_region_delete(zelt_mem_region_t region);
int zelt_mem_region_attr_get(zelt_mem_region_t region, zelt_mem_region_attr_t *attr);
/* A name that no pool carries is fatal. */
int zelt_mem_pool_attach(const char *name, zelt_mem_pool_t *pool);

/* Physical address of a region's virtual address; 0 when it is in none. */
uint32_t zelt_lookup_physaddr(uintptr_t vaddr);

/* Cache maintenance over a range (cache type 1 data, 0 instruction;
 * operations 0 clean, 1 invalidate, 2 clean and invalidate, 3 clean all,
 * 4 clean and invalidate all, 5 TLB); -4 for another cache type. */
#define ZELT_MEM_CACHE_LINE 64u
int zelt_mem_cache_clean(uintptr_t addr, uint32_t size, uint32_t op, uint32_t cache_type);

/* Regions in use (tests). */
uint32_t zelt_mem_region_count(void);

#ifdef __cplusplus
}
#endif
#endif
