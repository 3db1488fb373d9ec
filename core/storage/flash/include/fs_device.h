/*
 * Flash devices of the file system: a device object over a partition of
 * the NAND driver, index 0 over "0:EFS2APPS" (the file system's own,
 * reached by the page manager) and index 1 over the golden-copy partition
 * (reached by the golden-copy store), each through the table of 40
 * operations, and the flash client under it.
 *
 * Pages are device pages (at least 512 octets: a smaller flash page is
 * shown as `ratio` flash pages per device page); blocks are flash blocks of
 * the partition. Results: 0, the driver's negative codes (-5 an erased
 * page, -6 out of range), -1 for the client's own checks and unsupported
 * operations, -12 for a bad block.
 *
 * The device holds no lock: the NAND driver serialises its operations, and
 * the file system calls the device from its task under the file-system
 * lock. The device and its client are opened once and never released.
 */
#ifndef FS_DEVICE_H
#define FS_DEVICE_H

#include <stdint.h>

#include "flash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_DEVICE_OPS_SLOTS 40u
#define FS_DEVICE_BAD_BLOCK (-12)
#define FS_DEVICE_MIN_PAGE 512u

/* Device kinds. */
#define FS_DEVICE_KIND_NAND 0u
#define FS_DEVICE_KIND_NAND_ALT 1u
#define FS_DEVICE_KIND_NOR 2u
#define FS_DEVICE_KIND_NOR_PAGED 7u
#define FS_DEVICE_KIND_NONE 9u

typedef struct fs_device_data fs_device_data;
typedef fs_device_data *efs_device_t;
typedef struct fs_flash_client fs_flash_client;

/* Operation table, in slot order. */
typedef struct fs_device_ops {
  /* 0 */ const char *(*device_name)(efs_device_t dev);
  /* 1 */ int (*device_maker_id)(efs_device_t dev);
  /* 2 */ int (*device_id)(efs_device_t dev);
  /* 3 */ uint32_t (*block_count)(efs_device_t dev);
  /* 4 */ uint32_t (*block_size)(efs_device_t dev); /* pages per block */
  /* 5 */ uint32_t (*page_size)(efs_device_t dev);
  /* 6 */ uint32_t (*total_page_size)(efs_device_t dev);
  /* 7 */ uint32_t (*device_type)(efs_device_t dev);
  /* 8 */ int (*bad_block_check)(efs_device_t dev, uint32_t block);
  /* 9 */ int (*mark_block_bad)(efs_device_t dev, uint32_t block);
  /* 10 */ int (*write_page)(efs_device_t dev, uint32_t page, const void *data);
  /* 11 */ int (*erase_block)(efs_device_t dev, uint32_t block);
  /* 12 */ int (*post_write)(efs_device_t dev); /* after every page write; nothing to do on NAND */
  /* 13 */ int (*read_page)(efs_device_t dev, uint32_t page, void *data);
  /* 14 */ int (*is_erased)(efs_device_t dev, uint32_t page);
  /* 15 */ int (*partial_write)(efs_device_t dev, uint32_t page, const void *data, uint32_t offset, uint32_t len);
  /* 16 */ int (*begin_erase_block)(efs_device_t dev, uint32_t block);
  /* 17 */ int (*suspend_erase)(efs_device_t dev);
  /* 18 */ int (*resume_erase)(efs_device_t dev);
  /* 19 */ int (*erase_status)(efs_device_t dev);
  /* 20 */ int (*is_block_erased)(efs_device_t dev, uint32_t block);
  /* 21 */ int (*read_spare_bytes)(efs_device_t dev, uint32_t page, void *spare);
  /* 22 */ int (*read_mpages)(efs_device_t dev, uint32_t page, uint32_t count, void *data);
  /* 23 */ int (*copy_page)(efs_device_t dev, uint32_t src, uint32_t dst);
  /* 24 */ int (*lock_ops)(efs_device_t dev);
  /* 25 */ uint32_t (*spare_user_bytes)(efs_device_t dev);
  /* 26 */ int (*write_page_and_spare)(efs_device_t dev, uint32_t page, const void *data, const void *spare);
  /* 27 */ int (*read_spare_len)(efs_device_t dev, uint32_t page, void *spare, uint32_t len);
  /* 28 */ int (*read_page_and_spare)(efs_device_t dev, uint32_t page, void *data, void *spare);
  /* 29, 30: not provided */
  int (*slot29)(efs_device_t dev);
  uintptr_t (*slot30)(efs_device_t dev, uintptr_t arg);
  /* 31 */ int (*page_write_mode)(efs_device_t dev);
  /* 32 to 34: empty */
  void *slot32, *slot33, *slot34;
  /* 35 to 39: the generic device code's defaults (6, 2, 6, 6, -1) */
  int (*slot35)(efs_device_t dev);
  int (*slot36)(efs_device_t dev);
  int (*slot37)(efs_device_t dev);
  int (*slot38)(efs_device_t dev);
  int (*slot39)(efs_device_t dev);
} fs_device_ops;

struct fs_device_data {
  fs_device_ops ops;
  uint8_t kind;              /* FS_DEVICE_KIND_* */
  fs_flash_client *client;
  uint32_t ratio;            /* flash pages per device page */
  uint32_t flash_page_size;
};

#define FS_DEVICE_INDEX_FS 0u     /* the file system's partition */
#define FS_DEVICE_INDEX_GOLDEN 1u /* the golden-copy partition */
#define FS_DEVICE_INDEXES 2u

/* A flash device of the file system by index (another index is fatal).
 * Null when its partition cannot be opened. */
efs_device_t fs_device_efs_flash_open(uint32_t index);

/* ---- flash client: one partition of the NAND driver ---- */
#define FS_FLASH_CLIENTS 3u
/* Opens a partition by name; null when three clients are taken or the
 * driver cannot attach or open it. */
fs_flash_client *flash_open(const char *partition);
const flash_info *fs_flash_info(const fs_flash_client *c);

#ifdef __cplusplus
}
#endif
#endif
