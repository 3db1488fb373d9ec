/*
 * Page manager: the store of logical pages over the NAND flash device.
 *
 * Every page write goes to a fresh physical page; the old copy becomes
 * garbage and the new mapping is logged and later folded into the page
 * table. Writes are grouped into transactions; a transaction is on flash
 * once the log page holding its end record is programmed. The buffer
 * cache reaches an instance through its operation table (fs_pm_ops.h).
 *
 * One instance per mounted file system (the free-block queue and the page
 * table are single static objects). Calls arrive under the file system's
 * global lock; the page manager has no lock of its own.
 */
#ifndef FS_PM_H
#define FS_PM_H

#include <stdint.h>

#include "fs_device.h"
#include "fs_pm_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The instance (fields in fs_pm_internal.h). */
typedef struct fs_pm fs_pm;

/* Alignment the collector's copy buffer must have. */
#define FS_PM_BUFFER_ALIGN 128u

/* Mounts the page manager on the flash device: fills the operation table,
 * mounts or formats the superblock, replays the log of an existing file
 * system, or formats a fresh one. copy_buf: one page, 128-byte aligned
 * (otherwise fatal), owned by the caller for the life of the instance.
 * A device kind other than NAND-class is fatal (fs_pm_start refuses it).
 * -> 1 after the mount of an existing file system, 0 after a fresh format. */
int fs_pm_init(fs_pm *pm, efs_device_t dev, void *copy_buf);

/* Mounts the one static instance of the image on the device (its copy
 * buffer comes from the start-up pool, which must be open). -> the
 * instance as the buffer cache holds it; null without a device. Starting
 * again runs fs_pm_init again on the same object. */
fs_pm_base *fs_pm_start(efs_device_t dev);

/* Erases the log region of the image's page manager (every superblock copy
 * and log page), so the next mount formats. -> 0, or -1 when the page
 * manager was never started. */
int fs_pm_erase_log_region(void);

/* 1 for the NAND-class device kinds (0 and 1) the page manager serves;
 * NOR-class devices have no page table in this system. */
int fs_pm_device_supported(efs_device_t dev);

/* The instance as the buffer cache holds it. */
fs_pm_base *fs_pm_base_of(fs_pm *pm);
/* 1 when the last mount found no superblock and formatted. */
int fs_pm_was_fresh(const fs_pm *pm);

/* ---- device layer (fs_device_layer.cpp) ---- */
/* A flash device by kind and index: kinds 0, 1, 2 and 7 open the flash
 * device layer's device of that index (null when it cannot be opened);
 * kinds 3 to 6 and 8 are known but not provided (null); any other kind, or
 * a device reporting a kind of 9 or more, stops the system. */
efs_device_t fs_device_open(uint32_t kind, uint32_t index);
/* The file system's flash device (kind 0, index 0) with its kind byte in
 * *kind, FS_DEVICE_KIND_NONE when there is none (the result is then null). */
efs_device_t fs_device_open_root(uint8_t *kind);

/* Counted and timed device transfers (kinds of fs_counters.h). The buffer
 * must be 128-byte aligned, else the system stops. -> the device result:
 * 0, or a negative code (-5 a read of an erased page). A read with
 * FS_DEVICE_STOP_ON_ERROR stops the system, with the page, when it fails;
 * a write is followed by the device's post-write operation. */
#define FS_DEVICE_RETURN_ERRORS 0
#define FS_DEVICE_STOP_ON_ERROR 1
int fs_device_read_page(efs_device_t dev, uint32_t page, void *buf, uint32_t kind, int stop_on_error);
int fs_device_write_page(efs_device_t dev, uint32_t page, const void *buf, uint32_t kind);
/* The device's check that the page reads erased: -> its nonzero answer; a
 * zero answer stops the system. */
int fs_device_check_page(efs_device_t dev, uint32_t page, uint32_t kind);
/* Counted and timed block erase. */
int fs_pm_dev_erase(efs_device_t dev, uint32_t block, uint32_t kind);
/* A buffer of `size` octets on the 128-octet boundary from the firmware
 * heap, for a transfer that needs one for a while; null when the heap has
 * none. Given back with fs_device_page_free (null is ignored). */
uint8_t *fs_device_page_alloc(uint32_t size);
void fs_device_page_free(uint8_t *page);

/* Factory-image adoption, offered to the superblock mount for a device
 * without a superblock copy: -> the page of the superblock built from a
 * factory image, or all ones when none is present. The page manager's
 * weak default finds no image; the factory-image code replaces it.
 * sb: the superblock context being mounted. */
struct fs_pm_super;
uint32_t fs_factory_adopt(struct fs_pm_super *sb, efs_device_t dev);

#ifdef __cplusplus
}
#endif
#endif
