/*
 * The flash device as a table of operations: what a client that wants a
 * partition of the NAND by name needs of the driver, and no more.
 *
 * flash_device_attach(FLASH_DEVICE_ID, &dev) attaches and initialises a
 * driver handle; dev->ops then reach the driver: open a partition by name,
 * its geometry (blocks, pages per block, page octets), erase blocks, a
 * block's state (FLASH_BLOCK_OK, FLASH_BLOCK_BAD) read and set, main pages
 * written and read (read: 0 or FLASH_DEVICE_FAIL_PAGE_ERASED when the data
 * were delivered, an erased page reading 0xFF), close (releases the
 * partition, not the handle). Blocks and pages are numbered within the
 * open partition. Results are the driver's FLASH_DEVICE_* codes.
 */
#ifndef FLASH_DEVICE_H
#define FLASH_DEVICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct flash_device flash_device;

typedef struct flash_device_ops {
  int (*close)(flash_device *d);
  int (*open_partition)(flash_device *d, const char *name);
  int (*geometry)(flash_device *d, uint32_t *blocks, uint32_t *pages_per_block, uint32_t *page_bytes);
  int (*erase_blocks)(flash_device *d, uint32_t first, uint32_t count);
  int (*block_state_get)(flash_device *d, uint32_t block, uint32_t *state);
  int (*block_state_set)(flash_device *d, uint32_t block, uint32_t state);
  int (*write_pages)(flash_device *d, uint32_t first, uint32_t count, const void *data);
  int (*read_pages)(flash_device *d, uint32_t first, uint32_t count, void *data);
} flash_device_ops;

struct flash_device {
  const flash_device_ops *ops;
  void *driver; /* the driver's handle */
};

/* 0 and a device, or -1 (unknown id, no memory, the driver did not
 * initialise). */
int flash_device_attach(uint32_t device_id, flash_device **out);
int flash_device_detach(flash_device *d);

#ifdef __cplusplus
}
#endif
#endif
