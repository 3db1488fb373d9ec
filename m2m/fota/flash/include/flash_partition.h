/*
 * Flash partition access: raw NAND partitions opened by name, read,
 * written and erased in pages and blocks, with the bad blocks hidden.
 *
 * A partition is seen as its usable blocks numbered from 0; logical block
 * n is the (n+1)-th good physical block. About 1/33 of the blocks, plus
 * one, stay in reserve for blocks that go bad: usable = (physical / 1.03125
 * + 1.0 - 2.0) in single precision, truncated (1024 give 991). A program
 * that fails moves the block: the pages written before the failing one are
 * copied to the block that now follows (erased first), the failed block is
 * marked bad in the flash and the write goes on from the failing page.
 *
 * Clients: at most three partition names open at a time; opening a name
 * that is open shares its client (a reference count). The first open makes
 * the layer's mutex; the last close removes it. Every page and block
 * operation runs under that mutex, so the update code, the backup items
 * and the flash log may share a partition.
 *
 * Results: 0 success, -1 failure (no free client slot, driver failure),
 * -170000 not initialised, -2 bad parameter, -3 out of memory, -170001 no
 * usable block (too many bad blocks, or a range that ran out of them),
 * -170002 anything else.
 *
 * The update transfer buffer: one uncached region of at most 0x9000 bytes
 * from "OEM_POOL" at a time, owned from fota_dma_buffer_alloc to
 * fota_dma_buffer_free through the mutex "MtxFota" (made on first use by
 * fota_dma_lock).
 */
#ifndef FLASH_PARTITION_H
#define FLASH_PARTITION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FLASH_PARTITION_OK 0
#define FLASH_PARTITION_FAIL (-1)
#define FLASH_PARTITION_BAD_PARAM (-2)
#define FLASH_PARTITION_NO_MEM (-3)
#define FLASH_PARTITION_NOT_INIT (-170000)
#define FLASH_PARTITION_NO_BLOCK (-170001)
#define FLASH_PARTITION_OTHER (-170002)

#define FLASH_PARTITION_CLIENTS 3u
#define FLASH_PARTITION_NAME_MAX 31u
#define FOTA_DMA_BUFFER_MAX 0x9000u

typedef struct flash_partition_client *flash_partition_handle;

typedef struct flash_partition_info {
  char name[FLASH_PARTITION_NAME_MAX + 1];
  uint32_t physical_blocks; /* the driver's words: the partition's blocks */
  uint32_t pages_per_block; /* and pages per block */
  uint32_t usable_pages;
  uint32_t page_kib;
  uint32_t usable_blocks;
  uint32_t block_kib;
} flash_partition_info;

int flash_partition_open(flash_partition_handle *out, const char *name);
int flash_partition_get_info(flash_partition_handle h, flash_partition_info *info);
/* Clears *h. */
int flash_partition_close(flash_partition_handle *h);
int flash_partition_read_pages(flash_partition_handle h, uint32_t first_page, uint32_t count, void *buf);
int flash_partition_write_pages(flash_partition_handle h, uint32_t first_page, uint32_t count, const void *buf);
int flash_partition_erase_blocks(flash_partition_handle h, uint32_t first_block, uint32_t count);

/* The usable blocks of a partition of `physical` blocks. */
uint32_t flash_partition_usable_blocks(uint32_t physical);

/* Takes "MtxFota" (made on first use); fota_dma_unlock releases it. */
void fota_dma_lock(void);
void fota_dma_unlock(void);
/* Takes the mutex and makes the buffer: 0 and *out (which must be null on
 * entry) its address, the mutex then held until fota_dma_buffer_free; -2
 * for a size of 0 or above FOTA_DMA_BUFFER_MAX or a non-null *out, -3 when
 * the region cannot be made (the mutex is released on every failure). */
int fota_dma_buffer_alloc(uint32_t size, void **out);
/* Deletes the buffer and releases the mutex: 0, or -2 for an address that
 * is not the buffer. */
int fota_dma_buffer_free(void *addr);

#ifdef __cplusplus
}
#endif
#endif
