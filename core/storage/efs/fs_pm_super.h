/*
 * Superblock of the page manager (`fs_pm_super`) and the set of format
 * upgrades (`fs_upgrade`).
 *
 * The superblock is one flash page: the geometry the file system was built
 * for, its regions, the roots of the page table, the page manager's write
 * pointers, the log head and the 32 persistent counters. Copies go into the
 * first page of log-region blocks as the log advances; a mount takes the
 * newest copy that checks good, or formats.
 *
 * Page layout (P = page size, R = (P - 240) / 8), little-endian:
 *   0 page type 0x53000000, 4 version (u16), 6 age (u16), 8 "ZOVOzozo",
 *   16 pages per block, 20 page size, 24 block count, 28 log head,
 *   32 untagged write pointer, 36 page-table region write pointer,
 *   40 tagged write pointer, 44 zero, 48 data GC pointer,
 *   52 page-table region GC pointer, 56 zero (8), 64 32 counters,
 *   192 entries per page-table page (u16), 194 levels (u16),
 *   196 entries used per root table (u16), 198 the value 4 (u16),
 *   200 data-block count, 204 page-table region end block,
 *   208 first log block, 212 log end block, 216 log bad-block bitmap,
 *   220 zero, 224 forward root table (R words), 224 + 4R reverse root table
 *   (R words), zero up to P - 4, P - 4 check word (CRC-30 over the rest).
 *
 * Ownership: the context lives inside the page-table object; its page
 * buffer is supplied by that owner (or taken from the start-up pool by the
 * mount when left null) and lives as long as the page manager. The last
 * context mounted is remembered for fs_pm_super_erase_region. Calls arrive
 * under the file system's global lock.
 */
#ifndef FS_PM_SUPER_H
#define FS_PM_SUPER_H

#include <stdint.h>

#include "fs_device.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_PM_SUPER_PAGE_TYPE 0x53000000u
#define FS_PM_SUPER_VERSION_NAND 45u
#define FS_PM_SUPER_VERSION_NOR 44u
#define FS_PM_SUPER_VERSION_MIN 36u
#define FS_PM_SUPER_MIN_PAGE 228u
#define FS_PM_SUPER_NONE 0xFFFFFFFFu
#define FS_PM_SUPER_COUNTERS 32u
#define FS_PM_SUPER_PTABLE_FIELD 4u /* the value at offset 198 */

/* Field offsets of the superblock page. */
enum {
  FS_PM_SUPER_OFF_TYPE = 0,
  FS_PM_SUPER_OFF_VERSION = 4,      /* u16 */
  FS_PM_SUPER_OFF_AGE = 6,          /* u16 */
  FS_PM_SUPER_OFF_MAGIC = 8,        /* 8 octets */
  FS_PM_SUPER_OFF_PAGES_PER_BLOCK = 16,
  FS_PM_SUPER_OFF_PAGE_SIZE = 20,
  FS_PM_SUPER_OFF_BLOCK_COUNT = 24,
  FS_PM_SUPER_OFF_LOG_HEAD = 28,
  FS_PM_SUPER_OFF_UNTAGGED_PTR = 32,
  FS_PM_SUPER_OFF_PTABLE_PTR = 36,
  FS_PM_SUPER_OFF_TAGGED_PTR = 40,
  FS_PM_SUPER_OFF_DATA_GC_PTR = 48,
  FS_PM_SUPER_OFF_PTABLE_GC_PTR = 52,
  FS_PM_SUPER_OFF_COUNTERS = 64,    /* 32 x u32 */
  FS_PM_SUPER_OFF_PT_ENTRIES = 192, /* u16 */
  FS_PM_SUPER_OFF_PT_LEVELS = 194,  /* u16 */
  FS_PM_SUPER_OFF_ROOT_USED = 196,  /* u16 */
  FS_PM_SUPER_OFF_PT_FIELD = 198,   /* u16, always 4 */
  FS_PM_SUPER_OFF_DATA_BLOCKS = 200,
  FS_PM_SUPER_OFF_PTABLE_END = 204,
  FS_PM_SUPER_OFF_LOG_FIRST = 208,
  FS_PM_SUPER_OFF_LOG_END = 212,
  FS_PM_SUPER_OFF_LOG_BAD_MAP = 216,
  FS_PM_SUPER_OFF_ROOTS = 224,
};

/* Superblock context, fields in order. */
typedef struct fs_pm_super {
  uint8_t *buf;          /* the superblock page (one device page, 128-byte aligned) */
  efs_device_t dev;
  uint32_t page_shift;   /* log2 pages per block */
  uint32_t page_mask;    /* ~0 << page_shift */
  uint32_t log_blocks;   /* log-region size in blocks: 32 for 512-byte pages, else 8 */
  uint32_t total_pages;  /* pages per block x block count */
  uint16_t version;      /* chosen for the device class: 45 NAND, 44 NOR */
  uint32_t found_page;   /* where the mounted copy was found; all ones when formatted */
} fs_pm_super;

/* Mounts: scans the log region for the newest valid copy (or takes the
 * factory image, when one is registered, on a device without a copy) and
 * loads it; otherwise erases the log region and builds a new superblock in
 * the buffer (nothing is written). *fresh = 1 when it formatted, else 0.
 * s->buf may be set by the caller; null takes one from fs_malloc. Geometry
 * the format cannot serve is fatal. -> 0. */
int fs_pm_super_mount(fs_pm_super *s, efs_device_t dev, int *fresh);

/* Builds a new superblock in the buffer of a mounted context (the format's
 * layout for the device's geometry and class; nothing is written). Geometry
 * that leaves no data block is fatal. */
void fs_pm_super_build_new(fs_pm_super *s);

/* Writes a copy into `page` (age + 1, version made current when no upgrade
 * step is pending, check word). -> 0 or the device's error (fatal on a
 * NOR-class device). */
int fs_pm_super_write(fs_pm_super *s, uint32_t page);

/* Root-table entries: table 0 forward map, 1 reverse map; index below R
 * (else fatal). */
uint32_t fs_pm_super_get_root(const fs_pm_super *s, uint32_t table, uint32_t index);
void fs_pm_super_set_root(fs_pm_super *s, uint32_t table, uint32_t index, uint32_t value);
/* R = (page size - 240) / 8: entries in each root table. */
uint32_t fs_pm_super_root_entries(uint32_t page_size);

/* -> 1 when the page is a valid copy for a device of this class and
 * geometry. The copy's page size must equal page_size (the buffer's size),
 * so a corrupt size never makes the check word be read outside the page.
 * Has no side effect on the upgrade set. */
int fs_pm_super_check(const uint8_t *page, int nand, uint32_t block_count, uint32_t pages_per_block,
                      uint32_t page_size);

/* -> 1 when the version is usable, and sets the upgrade steps it needs;
 * 0 below 36 or above 45. A version of the other device class is fatal. */
int fs_pm_super_version_ok(int nand, uint32_t version);

/* Erases every good block of the log region of the mounted device (kind
 * 9); a failed erase marks the block bad (a failed mark is fatal). A block
 * that reads bad only because its superblock slot was damaged (its second
 * page still checks as a log page) is erased too and used again when it
 * then reads good. Without a mounted superblock it is fatal. The next
 * mount then formats. */
void fs_pm_super_erase_region(void);

/* -> 1 when age b is newer than age a (16-bit ages that wrap). */
int fs_pm_age_newer(uint32_t a, uint32_t b);

/* Field access of the superblock page. */
uint32_t fs_pm_super_get32(const fs_pm_super *s, uint32_t offset);
void fs_pm_super_set32(fs_pm_super *s, uint32_t offset, uint32_t value);
uint32_t fs_pm_super_get16(const fs_pm_super *s, uint32_t offset);
/* Counters 0 to 31 (else fatal). */
uint32_t fs_pm_super_get_counter(const fs_pm_super *s, uint32_t index);
void fs_pm_super_set_counter(fs_pm_super *s, uint32_t index, uint32_t value);

/* System-wide format request: when set, the next mount discards what it
 * finds and formats. Nothing in the page manager sets it. */
void fs_pm_super_request_format(int on);

/* Factory image source: called by a mount that found no copy on a
 * NAND-class device; -> page of the copy it built, or all ones. */
typedef uint32_t (*fs_pm_super_factory_fn)(fs_pm_super *s, efs_device_t dev);
void fs_pm_super_set_factory(fs_pm_super_factory_fn fn);

/* CRC-30 check word of a page of page_size octets (over all but the last
 * word). */
uint32_t fs_pm_super_check_word(const uint8_t *page, uint32_t page_size);

/* ---- format upgrades ---- */
#define FS_UPGRADE_NOR_LOG 1u  /* accept and rewrite log pages of the older layout */
#define FS_UPGRADE_DATABASE 2u /* database upgrade */
#define FS_UPGRADE_TAGGED 3u   /* drop the tagged write pointer at the first transaction */
/* Steps 0 to 31; 32 or more is fatal. */
void fs_upgrade_set(uint32_t step);
int fs_upgrade_test(uint32_t step);
void fs_upgrade_clear(uint32_t step);
/* -> the pending step bits. */
uint32_t fs_upgrade_pending(void);

#ifdef __cplusplus
}
#endif
#endif
