/*
 * Factory image (`fs_factory`): a mounted file system's content as a stream
 * of 512-octet sectors that a flash programmer writes onto a blank device,
 * and its adoption by the first mount that finds no superblock.
 *
 * Stream: the header sector; zero sectors up to the end of the first page
 * when a page holds more than one sector; then, for each cluster from 1 up
 * that the free-cluster bitmap shows in use, the sectors of that cluster's
 * page. On the device the header page sits in the first page of the first
 * good block and the cluster pages follow in order, skipping bad blocks.
 *
 * Header sector (little-endian): 0 magic 0x34856787, 4 magic 0x92347759,
 * 8 format version 4 (u16), 10 superblock version of the source (u16, at
 * most 45), 12 pages per block, 16 page size, 20 block count, 24 cluster
 * count, 28 the 32 superblock counters, zero to the end.
 *
 * Adoption builds the page table for the clusters exactly where the
 * programmer put them (nothing is copied) and writes a superblock. Its
 * scratch buffers are taken from the firmware heap for the adoption only.
 * Everything runs under the file system's global lock (or in the mount,
 * before any file call).
 */
#ifndef FS_FACTORY_H
#define FS_FACTORY_H

#include <stdint.h>

#include "fs_buffer.h"
#include "fs_device.h"
#include "fs_pm_super.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_FACTORY_SECTOR_BYTES 512u
#define FS_FACTORY_MAGIC1 0x34856787u
#define FS_FACTORY_MAGIC2 0x92347759u
#define FS_FACTORY_FORMAT_VERSION 4u
#define FS_FACTORY_MAX_SB_VERSION 45u
#define FS_FACTORY_NONE 0xFFFFFFFFu
#define FS_FACTORY_MAX_OPEN 12u
/* Result of a read with a cursor in an impossible state. */
#define FS_FACTORY_EBADSTATE (-5)

/* Header fields. */
enum {
  FS_FACTORY_OFF_MAGIC1 = 0,
  FS_FACTORY_OFF_MAGIC2 = 4,
  FS_FACTORY_OFF_FORMAT = 8,     /* u16 */
  FS_FACTORY_OFF_SB_VERSION = 10, /* u16 */
  FS_FACTORY_OFF_PAGES_PER_BLOCK = 12,
  FS_FACTORY_OFF_PAGE_SIZE = 16,
  FS_FACTORY_OFF_BLOCK_COUNT = 20,
  FS_FACTORY_OFF_CLUSTERS = 24,
  FS_FACTORY_OFF_COUNTERS = 28,
};

/* Cursor states. */
#define FS_FACTORY_HEADER 0u
#define FS_FACTORY_PADDING 1u
#define FS_FACTORY_CLUSTERS 2u

/* Stream cursor: state and sector counter, then the source's superblock
 * version and geometry (set by fs_factory_cursor_init). */
typedef struct fs_factory_cursor {
  uint8_t state;
  uint32_t sector;
  uint32_t sb_version;
  uint32_t pages_per_block;
  uint32_t page_size;
  uint32_t block_count;
  uint32_t loaded_cluster; /* cluster whose page is in the factory page buffer */
} fs_factory_cursor;

/* Starts a stream of the file system whose superblock has this version
 * and geometry (page_size: the cluster size, 512 to 8192). */
void fs_factory_cursor_init(fs_factory_cursor *c, uint32_t sb_version, uint32_t pages_per_block,
                            uint32_t page_size, uint32_t block_count);
/* Produces the next sector into `sector` (512 octets) from the buffer
 * layer's clusters and counters. -> 512 when a sector was produced, 0 after
 * the last one (the cursor is back at the header), -5 with a debug message
 * for a cursor in an impossible state. */
int fs_factory_read_sector(fs_factory_cursor *c, uint8_t *sector, fs_buffer *b);
/* Up to len / 512 sectors into buf. -> octets produced (0 at the end), or
 * -5. */
int fs_factory_read_chunk(fs_factory_cursor *c, void *buf, uint32_t len, fs_buffer *b);

/* -> the page of the image header (a valid header for this device is left
 * in `header`, one device page), or all ones. */
uint32_t fs_factory_find(efs_device_t dev, uint8_t *header);

/* Adoption by a mount that found no superblock on a NAND-class device:
 * -> the page of the new superblock, or all ones when no usable image is
 * present. `sb` is the superblock context being mounted;
 * its buffer is rewritten. Program and erase failures are fatal. */
uint32_t fs_factory_adopt(fs_pm_super *sb, efs_device_t dev);

/* The image's free-cluster bitmap, read page by page during adoption:
 * clusters must be asked strictly one after another from 1 (otherwise
 * fatal). -> 1 when the cluster is free. */
int fs_factory_cluster_present(uint32_t cluster);

/* Bulk page-table builder of the adoption: keys arrive in increasing order
 * per table and level. */
void fs_factory_set_entry(uint32_t key, uint32_t value, uint32_t table, uint32_t level);
void fs_factory_finish(void);

#ifdef __cplusplus
}
#endif
#endif
