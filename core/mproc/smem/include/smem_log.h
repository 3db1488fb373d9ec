/*
 * The shared event log (a ring of 20-byte records that every processor
 * writes into) and this processor's row of the image version table.
 */
#ifndef SMEM_LOG_H
#define SMEM_LOG_H

#include <stdint.h>

#include "smem_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SMEM_LOG_ENTRIES 2000u
#define SMEM_LOG_ENTRY_SIZE 20u
#define SMEM_LOG_ITEM_EVENTS 79u
#define SMEM_LOG_ITEM_INDEX 78u
#define SMEM_LOG_ITEM_WRAP 417u
#define SMEM_LOG_EVENT_BIT 0x80000000u

/* The image-version table (item SMEM_IMAGE_VERSION_TABLE, smem_layout.h):
 * this processor's row. */
#define SMEM_IMAGE_VERSION_APPS_ROW 10u

/* smem_image_version_set results. */
#define SMEM_IMAGE_VERSION_OK 0u
#define SMEM_IMAGE_VERSION_NO_TABLE 3u
#define SMEM_IMAGE_VERSION_BAD_SIZE 4u
#define SMEM_IMAGE_VERSION_BAD_ROW 5u

void smem_log_init(void);
void smem_log_event(uint32_t log, uint32_t event_id, uint32_t d1, uint32_t d2, uint32_t d3);
/* The six-word form: two consecutive records. */
void smem_log_event6(uint32_t log, uint32_t event_id, uint32_t d1, uint32_t d2, uint32_t d3,
                     uint32_t d4, uint32_t d5, uint32_t d6);
/* The same with the caller's choice of lock: use_callback_lock nonzero
 * takes the lock functions registered below (the spinlock when none are);
 * reserved is ignored. A log of 2 or more, or one not mapped, is ignored. */
void smem_event_log_write(uint32_t log, uint32_t event_id, uint32_t reserved, uint32_t a1, uint32_t a2,
                          uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t use_callback_lock);
typedef void (*smem_log_lock_fn)(uint32_t spinlock);
void smem_log_lock_callbacks_set(smem_log_lock_fn lock, smem_log_lock_fn unlock);
uint32_t smem_image_version_set(uint32_t row);
void image_vers_init(void);
/* Start-up "version_diagpkt": with the image-version table in shared
 * memory, its diagnostic command (subsystem 99 code 0, a 5-byte request
 * whose byte 4 is 0) answers {header, u16 0x800, the table's first 2,048
 * bytes}. */
void version_diagpkt(void);

#ifdef __cplusplus
}
#endif
#endif
