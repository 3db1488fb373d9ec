/* USB health diagnostics: diagnostic subsystem 75.
 *
 *   2258  inject a BAM flow event   u32 event        -> header + status
 *   2260  acknowledge               -                -> header + status 0
 *   2261  debug dump                u8 sub-command   -> header + status 0
 *   2262  statistics                -                -> header + six u32
 *
 * Statistics, in order: bus suspends (event 21), bus resumes (22), bus
 * resets (23), event 14, oscillator shutdowns without and with VDD
 * minimisation. Requests of the wrong length answer "bad length" (0x15).
 *
 * Decisions:
 * - An injected event goes to the BAM flow state machine through the post
 *   hook below, which the machine fills when it starts. The hook says at
 *   once whether the machine takes the event (0) or refuses it (it then
 *   logs why); the command answers status HSU_HEALTH_EVT_REFUSED, or
 *   HSU_HEALTH_EVT_NO_MACHINE while no machine has registered. A value
 *   equal to the last one taken is not posted again and answers 0; a
 *   refused value is not remembered, so it can be retried.
 * - A response that cannot be allocated answers the "bad parameters"
 *   error packet when that still fits, and nothing otherwise; it never
 *   stops the system. */
#ifndef HSU_HEALTH_DIAG_H
#define HSU_HEALTH_DIAG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_HEALTH_DIAG_SUBSYS_ID 75u
#define HSU_HEALTH_CMD_EVENT 2258u
#define HSU_HEALTH_CMD_ACK 2260u
#define HSU_HEALTH_CMD_DUMP 2261u
#define HSU_HEALTH_CMD_STATS 2262u

enum { HSU_HEALTH_OK = 0, HSU_HEALTH_EVT_REFUSED = 1, HSU_HEALTH_EVT_NO_MACHINE = 2 };

/* The flow machine's post: 0 when the event is queued for the machine's
 * transition on "hsu_al_task" (hsu_al_task_enqueue_cmd_ex with the lock
 * flag), non-zero when the machine cannot take it (it logs why). Called on
 * the diagnostic task; it must not block. Null removes the hook. */
typedef int (*hsu_health_bam_sm_post_fn)(uint32_t event);
void hsu_health_diag_set_bam_sm_post(hsu_health_bam_sm_post_fn fn);

/* Registers the table once (the stack start calls it); later calls do
 * nothing. */
void hsu_health_diag_init(void);

#ifdef __cplusplus
}
#endif

#endif
