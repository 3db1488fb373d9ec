/*
 * The agents' firmware-update glue (ostrel_lwm2m_utils_fota.cpp): per agent
 * a mode saying which steps of a server's firmware update need the host's
 * acknowledgement (0 none, 1 downloads, 2 updates, 3 both, 4 no firmware
 * update at all) and a time-out action for an acknowledgement that does
 * not come within seven days (1 go ahead, else reset). Both live in
 * "/lwm2m/<code>/config/fotaMode" and "fotaTact" (a raw 32-bit word each)
 * and in the task's LwM2MFotaDetails, loaded at client setup.
 *
 * ostrel_lwm2m_fota_event_cb is what the Firmware Update object asks
 * before a download (event 1) or an update (event 2), or when it resets
 * (event 0): the decision is 0 wait, 1 go ahead, 2 reset. A step needing
 * acknowledgement rings "#LWM2MFOTARING: <agent>,\"DOWNLOAD\"" (or
 * "UPDATE") and waits for ostrel_lwm2m_fota_ack.
 *
 * Results: 0, -1 failure, -2 bad arguments, -102 no memory. The task
 * arguments are task handles (0 the calling task).
 */
#ifndef OSTREL_LWM2M_FOTA_H
#define OSTREL_LWM2M_FOTA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_FOTA_ACK_WINDOW_MS 604800000ull

int32_t ostrel_lwm2m_fota_event_cb(uintptr_t task, uint32_t event, uint32_t *decision);
int32_t ostrel_lwm2m_fota_ack(void);
/* The two files of an agent: an absent or empty file reads 0. */
int32_t ostrel_lwm2m_fota_get_config(uint32_t agent, uint32_t *mode, uint32_t *toutAction);
/* record: {not read, mode, time-out action}; refused (-1) while a request
 * waits for its acknowledgement. */
int32_t ostrel_lwm2m_fota_store_config(const uint32_t record[3]);
int32_t ostrel_lwm2m_fota_load_config(void);
/* Status 0 idle, 2/6 waiting (with the seconds left of the window), 3/7
 * allowed, 8 firmware update not allowed. */
int32_t ostrel_lwm2m_fota_get_status(uint32_t *status, uint64_t *remaining);
int32_t ostrel_lwm2m_fota_get_ext_status_current(uint32_t *out);
int32_t ostrel_lwm2m_fota_is_allowed(uint8_t *flag);
int32_t ostrel_lwm2m_fota_reset_int_status(uintptr_t task);
int32_t ostrel_lwm2m_fota_set_int_status(uintptr_t task, uint32_t value);
int32_t ostrel_lwm2m_fota_set_ext_status(uintptr_t task, uint32_t value);
int32_t ostrel_lwm2m_fota_send_urc(uint32_t event);
/* The fields of a task's details: -2 for a null out, -1 when the task has
 * no details. */
int32_t ostrel_lwm2m_fota_get_mode(uintptr_t task, uint32_t *mode);
int32_t ostrel_lwm2m_fota_set_mode(uintptr_t task, uint32_t mode);
int32_t ostrel_lwm2m_fota_get_op_time(uintptr_t task, uint64_t *ms);
int32_t ostrel_lwm2m_fota_set_op_time(uintptr_t task, uint64_t ms);
int32_t ostrel_lwm2m_fota_get_ack(uintptr_t task, uint8_t *acked);
int32_t ostrel_lwm2m_fota_set_ack(uintptr_t task, uint8_t acked);
int32_t ostrel_lwm2m_fota_get_sm_status(uintptr_t task, uint8_t *status);
int32_t ostrel_lwm2m_fota_set_sm_status(uintptr_t task, uint8_t status);
int32_t ostrel_lwm2m_fota_get_tout_action(uintptr_t task, uint32_t *action);
int32_t ostrel_lwm2m_fota_set_tout_action(uintptr_t task, uint32_t action);
int32_t ostrel_lwm2m_fota_get_int_status(uintptr_t task, uint32_t *status);
int32_t ostrel_lwm2m_fota_get_ext_status(uintptr_t task, uint32_t *status);
/* Clears the operation time, the acknowledgement and the state machine. */
int32_t ostrel_lwm2m_fota_reset_details(uintptr_t task);
/* The milliseconds between the operation time and now. */
int32_t ostrel_lwm2m_fota_elapsed_time(uintptr_t task, uint64_t *ms);
/* The client setup's read of the mode (loads both files into the task). */
int32_t ostrel_lwm2m_fota_mode_get(uint32_t *mode);

#ifdef __cplusplus
}
#endif
#endif
