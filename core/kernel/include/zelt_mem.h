/*
 * Memory regions and address spaces: a physical range from a named
 * physical pool, a virtual range from the virtual address space, and the
 * page-table mapping between them with one cache attribute and one
 * permission. Address space 0 is the kernel's; 1 to 8 belong to
 * application modules.
 *
 * Virtual addresses on this host: the page tables, the virtual address
 * space and the mapping calls work in the chip's 32-bit virtual addresses.
 * Firmware code reaches memory through host pointers, so `virtaddr` read
 * back from a region backed by simulated RAM is the host address of its
 * memory (a host pointer cannot follow a remapping, and every RAM region
 * is one physical range), and the chip's virtual address is available from
 * zelt_mem_region_vaddr. Calls that take a virtual address as uintptr_t
 * accept either form: a host address of simulated RAM, or a chip address.
 *
 * Calls return 0 or the kernel-layer codes (-4 bad argument, -7 failure,
 * -3 no memory or no match, -2 found but different).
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
  uintptr_t virtaddr; /* see above; 32 bits on the chip */
  uint32_t size;
  uint32_t asid;
} zelt_mem_region_attr_t;

typedef struct zelt_mem_region *zelt_mem_region_t;
typedef struct zelt_mem_pool *zelt_mem_pool_t;

#define ZELT_MEM_DEFAULT_POOL "DEFAULT_PHYSPOOL"
#define ZELT_MEM_VESKCOM_POOL "VESKCOM_POOL"

/* Regions of other masters the image is told of: 0 with the region's base
 * and size, -4 for an id that names none. Region 2 is the secure world's
 * application region. */
#define ZELT_MEM_REGION_TZ_APPS 2u
int zelt_getMemRegionInfo(uint32_t region_id, uint32_t *addr, uint32_t *size);

void zelt_mem_region_attr_init(zelt_mem_region_attr_t *attr);
int zelt_mem_region_create(zelt_mem_region_t *region, uint32_t size, zelt_mem_pool_t pool,
                           const zelt_mem_region_attr_t *attr);
int zelt_mem_region_delete(zelt_mem_region_t region);
int zelt_mem_region_attr_get(zelt_mem_region_t region, zelt_mem_region_attr_t *attr);
/* A name that no pool carries is fatal. */
int zelt_mem_pool_attach(const char *name, zelt_mem_pool_t *pool);
/* A non-cacheable read-write region of size bytes from the default pool,
 * for buffers another master (a DMA engine, the secure world) reads or
 * writes: its attributes (addresses, size) in *got. 0, or nonzero with no
 * region made when any step fails. */
int zelt_mem_region_create_uncached(zelt_mem_region_t *region, uint32_t size, zelt_mem_region_attr_t *got);

int zelt_mem_region_find(zelt_mem_region_t *region, uintptr_t vaddr, uint32_t paddr);
int zelt_mem_region_query(uintptr_t *vaddr, uint32_t paddr, uint32_t size, uint32_t cache_attr,
                          uint32_t perm);
/* The chip's virtual address of a region (ZELT_MEM_NO_ADDR for none). */
uint32_t zelt_mem_region_vaddr(zelt_mem_region_t region);

int zelt_mapping_create(uint32_t vaddr, uint32_t paddr, uint32_t size, uint32_t cache_attr,
                        uint32_t perm);
int zelt_mapping_create_ext(uint32_t vaddr, uint32_t paddr, uint32_t size, uint32_t cache_attr,
                            uint32_t perm, uint32_t asid);
int zelt_mapping_remove(uint32_t vaddr, uint32_t paddr, uint32_t size);
int zelt_mapping_remove_ext(uint32_t vaddr, uint32_t paddr, uint32_t size, uint32_t asid);

/* Physical address behind a virtual address; 0 when unmapped. A host
 * address resolves when a region holds its memory. */
uint32_t zelt_lookup_physaddr(uintptr_t vaddr);
/* Host pointer for [vaddr, vaddr + len) of the kernel's space when it is
 * mapped onto simulated RAM, else null. */
void *zelt_mem_host_ptr(uint32_t vaddr, uint32_t len);

/* Address spaces of application modules. */
#define ZELT_ASID_KERNEL 0u
#define ZELT_ASID_MAX 8u
int zelt_asid_alloc(void);
int zelt_asid_remove(uint32_t id);
int zelt_asid_table_init(uint32_t id);
int zelt_asid_table_clear(uint32_t id);

/* Start-up memory map. zelt_page_tables_build (cold start, MMU off) builds
 * the pools, the virtual space, the static device mappings and the kernel
 * mappings, publishes the default heap's area and returns the kernel's
 * first-level table. zelt_regions_init (kernel initialisation) creates the
 * default heap's region; 0, or -3. Region calls made before the cold start
 * (tests, tools) build the map on first use. */
uint32_t zelt_page_tables_build(void);
/* How often the tables were built since power-on. */
uint32_t zelt_page_tables_build_count(void);
int zelt_regions_init(void);

/* The image's layout in physical memory (identity-mapped). */
#define ZELT_IMAGE_LOAD 0x81240000u
#define ZELT_IMAGE_DATA 0x81300000u
#define ZELT_IMAGE_DATA_END 0x813C0000u
#define ZELT_IMAGE_END 0x81400000u
#define ZELT_HEAP_LIMIT 0x81B6D000u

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
