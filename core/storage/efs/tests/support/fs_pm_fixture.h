/*
 * Page fixture: a simple page manager behind the page-manager operation
 * table (fs_pm_ops.h), keeping logical pages in the simulated page store
 * (platform/hw page_store.h). A test fixture only (library
 * efs_page_fixture): the storage tests mount it directly below the buffer
 * cache, and a test that runs the whole file system on it selects it with
 * efs_use_page_fixture() before the file system starts; the firmware runs
 * on the flash partition.
 *
 * Owner: the storage half of the flash file system.
 *
 * Layout in the store: pages 0 and 1 hold two copies of a header (magic,
 * sequence number, the 32 counters, CRC); logical page n lives in store
 * page n + 2. A counter change is written when the transaction ends, into
 * the older header copy, so a torn header write leaves the previous copy.
 * Pages are written in place: unlike the real page manager, a power cut in
 * the middle of a transaction can leave it half applied.
 *
 * The instance is a plain structure the caller owns (usually static); the
 * store must be open (hw_page_store_open) before fs_pm_fixture_init.
 */
#ifndef FS_PM_FIXTURE_H
#define FS_PM_FIXTURE_H

#include <stdint.h>

#include "fs_pm_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Store pages the fixture keeps for its header copies. */
#define FS_PM_FIXTURE_HEADER_PAGES 2u
/* Largest page the fixture serves. */
#define FS_PM_FIXTURE_MAX_PAGE 65536u

typedef struct fs_pm_fixture {
  fs_pm_base base; /* first: the instance is reached as fs_pm_base * */
  uint32_t page_size;
  uint32_t page_count;  /* logical pages: store pages minus the header */
  uint32_t sequence;    /* of the newest header copy */
  uint32_t counters[FS_PM_COUNTER_COUNT];
  uint32_t counters_changed; /* a counter changed since the last header write */
  uint32_t transaction_open;
  uint32_t transactions;     /* ended since init (statistics) */
  uint32_t fresh;            /* init found no header and formatted */
  fs_pm_in_use_fn in_use;
  void *in_use_ctx;
  fs_pm_reserved_fn reserved;
  void *reserved_ctx;
  uint8_t *page_buf; /* one page, from the firmware heap, for the header */
} fs_pm_fixture;

/* Mounts the fixture on the open page store: reads the newest valid header
 * copy, or formats (all counters all ones, "unset") when there is none.
 * -> the instance as fs_pm_base *, or null when the store is closed or its
 * page size is below 512. */
fs_pm_base *fs_pm_fixture_init(fs_pm_fixture *fx);
/* Releases the fixture's page buffer (the store stays open). */
void fs_pm_fixture_close(fs_pm_fixture *fx);

/* 1 when the fixture found no header and formatted. */
int fs_pm_fixture_was_fresh(const fs_pm_fixture *fx);

/* Runs the file system's next mounts on the page fixture over the open page
 * store (a RAM store of 4096 pages of 2048 octets when none is open), in
 * place of the flash partition. */
void efs_use_page_fixture(void);

#ifdef __cplusplus
}
#endif
#endif
