/*
 * The shared event log (a ring of 20-byte records that every processor
 * writes into) and this processor's row of the image version table.
 */
#ifndef SMEM_LOG_H
#define SMEM_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SMEM_LOG_ENTRIES 2000u
#define SMEM_LOG_ENTRY_SIZE 20u
#define SMEM_LOG_ITEM_EVENTS 79u
#define SMEM_LOG_ITEM_INDEX 78u
#define SMEM_LOG_ITEM_WRAP 417u
#define SMEM_LOG_EVENT_BIT 0x80000000u

#define SMEM_IMAGE_VERSION_TABLE 469u
#define SMEM_IMAGE_VERSION_TABLE_SIZE 4096u
#define SMEM_IMAGE_VERSION_ROW_SIZE 128u
#define SMEM_IMAGE_VERSION_ROWS 32u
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

#ifdef __cplusplus
}
#endif
#endif
