/*
 * Translation tables of the application processor (short-descriptor
 * format): one first-level table per address space (0 the kernel, 1 to 8
 * the application modules), a pool of second-level tables, and the mapping
 * of single pages of 4 KiB, 64 KiB, 1 MiB and 16 MiB.
 *
 * The tables live in simulated physical memory inside the image's data:
 * nine 16 KiB first-level tables from PGT_TABLES_BASE, then 256 second-level
 * tables of 1 KiB. Every mapping is not-global and in domain 0.
 *
 * Results: 0; -4 bad argument; -13 an entry already exists (map) or the
 * mapping does not exist (remap); -14 no such mapping; -3 no second-level
 * table or an inconsistent entry; -7 a different entry type is present.
 */
#ifndef ZELT_PAGE_TABLE_H
#define ZELT_PAGE_TABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PGT_ASID_COUNT 9u
#define PGT_TABLES_BASE 0x81300000u
#define PGT_L1_ENTRIES 4096u
#define PGT_L1_BYTES 0x4000u
#define PGT_L2_ENTRIES 256u
#define PGT_L2_BYTES 0x400u
#define PGT_L2_TABLES 256u
#define PGT_L2_POOL_BASE (PGT_TABLES_BASE + PGT_ASID_COUNT * PGT_L1_BYTES)
#define PGT_TABLES_END (PGT_L2_POOL_BASE + PGT_L2_TABLES * PGT_L2_BYTES)

#define PGT_SIZE_4K 0x1000u
#define PGT_SIZE_64K 0x10000u
#define PGT_SIZE_1M 0x100000u
#define PGT_SIZE_16M 0x1000000u

#define PGT_EEXISTS (-13)
#define PGT_ENOMAPPING (-14)

typedef struct pgt_walk_result {
  uint32_t pa;         /* physical address of the page */
  uint32_t size;       /* page size */
  uint32_t cache_attr; /* S | B << 1 | C << 2 | TEX << 3 */
  uint32_t perm_code;  /* XN | AP[1:0] << 1 | AP[2] << 3 */
} pgt_walk_result;

int pgt_map_page(uint32_t va, uint32_t pa, uint32_t size, uint32_t cache_attr, uint32_t perm,
                 uint32_t asid);
int pgt_unmap_page(uint32_t va, uint32_t size, uint32_t asid);
int pgt_remap_page(uint32_t va, uint32_t pa, uint32_t size, uint32_t cache_attr, uint32_t perm,
                   uint32_t asid);
int pgt_walk(uint32_t va, uint32_t asid, pgt_walk_result *out);
void pgt_invalidate_tlb_page(uint32_t va, uint32_t asid);
/* The walk and the address space that maps va: modules' spaces 8 down to 1
 * where they map it user read-write-execute, otherwise the kernel's. */
int pgt_find_mapping(uint32_t va, pgt_walk_result *out, uint32_t *asid);

/* A range of whole 4 KiB pages, each page as large as the remaining size
 * and both addresses' alignment allow. A failure unmaps what the call had
 * mapped and returns the error; a size that is not whole pages is fatal. */
int pgt_map_range(uint32_t va, uint32_t pa, uint32_t size, uint32_t cache_attr, uint32_t perm,
                  uint32_t asid);
int pgt_unmap_range(uint32_t va, uint32_t pa, uint32_t size, uint32_t asid);

/* Permission code of a permission set in an address space, or -1. */
int pgt_perm_code(uint32_t perm, uint32_t asid);
int pgt_cache_attr_valid(uint32_t cache_attr);

/* Physical base of an address space's first-level table. */
uint32_t pgt_l1_base(uint32_t asid);
/* Clears every table and forgets the second-level pool (cold start). */
void pgt_reset(void);
uint32_t pgt_l2_free_count(void);

/* Address spaces in use: bit n for id n; bit 0 is always set. */
uint32_t zelt_asid_mask(void);
void zelt_asid_mask_set(uint32_t mask);
int zelt_asid_in_use(uint32_t id);

#ifdef __cplusplus
}
#endif
#endif
