/*
 * Page-manager operation table: how the buffer cache reaches the store of
 * logical pages below it.
 *
 * Owner: the storage half of the flash file system (buffer cache, database,
 * page manager and its test fixture). The node layer above never calls this
 * table directly: it goes through the buffer cache's pass-through slots.
 *
 * Every page-manager instance begins with a pointer to its operation table
 * (`fs_pm_base`), so the buffer cache can hold any implementation behind
 * one pointer: the real page manager over the flash device, or the page
 * fixture of fs_pm_fixture.h. Calls arrive under the file system's global
 * lock; the table has no lock of its own.
 */
#ifndef FS_PM_OPS_H
#define FS_PM_OPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Number of slots in the table. */
#define FS_PM_OPS_SLOTS 25u
/* The 32 persistent counters that the page manager keeps for the layers
 * above (in the superblock). */
#define FS_PM_COUNTER_COUNT 32u
/* Result of the requests this page manager does not support. */
#define FS_PM_ENOTSUPP (-1001)

typedef struct fs_pm_ops fs_pm_ops;

/* Common head of every page-manager instance. */
typedef struct fs_pm_base {
  const fs_pm_ops *ops;
} fs_pm_base;

/* Callback: nonzero while the logical page is still in use above. */
typedef int (*fs_pm_in_use_fn)(void *ctx, uint32_t page);
/* Callback: pages the layer above holds reserved. */
typedef uint32_t (*fs_pm_reserved_fn)(void *ctx);

/* Slots 13 to 24: synchronisation, image and golden-copy requests, passed
 * through unchanged from the node operations. Arguments by slot:
 *   13 sync start (-> 1), 14 sync wait (-> 0), 15 sync end (-> 0): none;
 *   16 sync start without waiting: a0 = uint32_t *token out (-> 1);
 *   17 sync status: a0 = token, a1 = uint8_t *done out (-> 0);
 *   21 two-word query: a0, a1 = uint32_t * out (both 0, -> -6);
 *   18-20, 22: -> -1001 (not supported);
 *   23 golden-copy storage query: a0 = void ** buffer, a1 = uint32_t *
 *      size, a2 = uint32_t * offset, out; 24 golden-copy store: a0 = the
 *      image in that buffer, a1 = its length. The page manager serves them
 *      from the golden-copy store (fs_golden_store.h); the fixed answers
 *      below, and the page fixture, give -1001. */
typedef int (*fs_pm_request_fn)(fs_pm_base *pm, uintptr_t a0, uintptr_t a1, uintptr_t a2);

struct fs_pm_ops {
  /* 0 */ void (*page_write)(fs_pm_base *pm, uint32_t page, const void *buf, uint8_t tag);
  /* 1 */ int (*page_read)(fs_pm_base *pm, uint32_t page, void *buf); /* 0, or -EFS_EIO: the buffer
                                                                         then holds erased octets */
  /* 2 */ void (*store_info)(fs_pm_base *pm, uint32_t index, uint32_t value);
  /* 3 */ uint32_t (*get_info)(fs_pm_base *pm, uint32_t index);
  /* 4 */ int (*begin_transaction)(fs_pm_base *pm);
  /* 5 */ void (*end_transaction)(fs_pm_base *pm);
  /* 6 */ uint32_t (*space_limit)(fs_pm_base *pm);
  /* 7 */ void (*register_in_use_query)(fs_pm_base *pm, fs_pm_in_use_fn fn, void *ctx);
  /* 8 */ void (*register_reserved_query)(fs_pm_base *pm, fs_pm_reserved_fn fn, void *ctx);
  /* 9 */ int (*full_gc_step)(fs_pm_base *pm);
  /* 10 */ int (*sync_step)(fs_pm_base *pm);
  /* 11, 12: empty */
  void *unused11;
  void *unused12;
  /* 13 to 24, in order (see fs_pm_request_fn). */
  fs_pm_request_fn request[12];
};

/* Index of a request slot inside `request`: slot - FS_PM_REQUEST_FIRST. */
#define FS_PM_REQUEST_FIRST 13u
#define FS_PM_REQUEST_COUNT 12u

/* Fixed answers of slots 13 to 24 for a page manager whose transactions
 * are on flash when they end (shared by the real page manager and the
 * fixture). `slot` is 13 to 24. */
int fs_pm_fixed_request(unsigned slot, uintptr_t a0, uintptr_t a1, uintptr_t a2);

/* Where the file system's pages live. The file system runs on the flash
 * device's file-system partition, which the flash driver finds in the
 * partition table the boot chain publishes; a test puts another page
 * manager in its place (the page fixture's test-support library does) before
 * the file system starts. */
typedef struct efs_device_source {
  /* Opens the device for a mount (called again at each remount): -> its
   * page manager and its page size in *page_bytes, or null. */
  fs_pm_base *(*open)(uint32_t *page_bytes);
  /* Erases what the next mount looks for first, so it formats afresh. */
  void (*erase_log_region)(void);
} efs_device_source;

/* Replaces the device for the mounts that follow; null: the flash
 * partition. The source must outlive the file system's use of it. */
void efs_set_device_source(const efs_device_source *source);

#ifdef __cplusplus
}
#endif
#endif
