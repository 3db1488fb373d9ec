/*
 * The agent's OS glue: event groups, and the module API's asynchronous
 * services (system, power saving, SMS) answered synchronously for the
 * agent tasks, the power-on reason, the millisecond clock over "/dev/rtc0"
 * and the opening of a task's services at activation.
 *
 * The pattern: a request goes out on the calling task's service handle,
 * the service's callback stores the answer in the common details of the
 * task table (ostrel_lwm2m_init.h) and sets the service's bit in the
 * task's event group for that service; the requester waits for the bit
 * (no time limit: every request of these services is answered, and a
 * refused one is never waited for) and reads the stored answer.
 *
 *   service        handle kind  group kind  bit
 *   network        1            2           0x01  (ostrel_lwm2m_net.h)
 *   SMS            10           11          0x08
 *   system         12           13          0x04
 *   power saving   15           16          0x10
 *
 * Last results written by the callbacks: -1 while pending or failed, -2
 * for the service's refusal code 0xFF, 0 on success.
 *
 * SMS: the module API's SMS service is not in this image yet; opening its
 * family answers the failure ("ymra_sms_init failed", -1), so the
 * service-centre calls fail (-1) until it is.
 *
 * Clock: one "/dev/rtc0" handle for the whole agent, -1 while closed,
 * counted by its users, under the init mutex ("myMtxInitEvents"); a
 * timestamp taken with no user opens and closes it around the request.
 *
 * Results: 0, -1 failure, -2 bad argument.
 */
#ifndef OSTREL_LWM2M_OS_H
#define OSTREL_LWM2M_OS_H

#include <stdint.h>

#include "ostrel_lwm2m_init.h"
#include "ymra_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_SIGNAL_MASK_NET 0x01u
#define LWM2M_SIGNAL_MASK_SYS 0x04u
#define LWM2M_SIGNAL_MASK_SMS 0x08u
#define LWM2M_SIGNAL_MASK_PSM 0x10u
/* Bit of a task's own NV event group (kind 4). */
#define LWM2M_SIGNAL_MASK_NV 0x02u
#define LWM2M_SCA_MAX_TEXT 22u

/* ---- event groups ------------------------------------------------------------------ */
int32_t ostrel_lwm2m_utils_os_ev_init(YMRA_OS_EV_HANDLE *handle);
int32_t ostrel_lwm2m_utils_os_ev_deinit(YMRA_OS_EV_HANDLE handle);
int32_t ostrel_lwm2m_utils_os_ev_set(YMRA_OS_EV_HANDLE group, uint32_t bits);
/* Waits without time limit for any of the bits; the bits got are cleared. */
int32_t ostrel_lwm2m_utils_os_ev_wait(YMRA_OS_EV_HANDLE group, uint32_t bits, uint32_t *got);

/* ---- service families of the calling task ------------------------------------------- */
int32_t ostrel_lwm2m_utils_sys_init(void);
int32_t ostrel_lwm2m_utils_psm_init(void);
int32_t ostrel_lwm2m_utils_psm_deinit(void);
int32_t ostrel_lwm2m_utils_psm_is_init(void);
int32_t ostrel_lwm2m_utils_sms_init(void);
int32_t ostrel_lwm2m_utils_sms_deinit(void);
int32_t ostrel_lwm2m_utils_sms_is_init(void);
void ostrel_lwm2m_utils_sys_event_cb(void *handle, uint32_t event, uint32_t size, void *response, uintptr_t user);
void ostrel_lwm2m_utils_psm_event_cb(void *handle, uint32_t event, uint32_t size, void *response, uintptr_t user);
void ostrel_lwm2m_utils_sms_event_cb(void *handle, uint32_t event, uint32_t size, void *response, uintptr_t user);

/* ---- power saving ----------------------------------------------------------------------- */
int32_t ostrel_lwm2m_utils_psm_get_psm_enabled(uint32_t *out);
int32_t ostrel_lwm2m_utils_psm_get_active_timer(uint32_t *out);
int32_t ostrel_lwm2m_utils_psm_get_periodic_timer(uint32_t *out);
int32_t ostrel_lwm2m_utils_psm_set_psm_enabled(uint32_t value);
int32_t ostrel_lwm2m_utils_psm_set_active_timer(uint32_t value);
int32_t ostrel_lwm2m_utils_psm_set_periodic_timer(uint32_t value);

/* ---- SMS centre ------------------------------------------------------------------------- */
/* buffer: at least 22 bytes. */
int32_t ostrel_lwm2m_utils_sms_get_sca(char *buffer);
int32_t ostrel_lwm2m_utils_sms_set_sca(const char *text);

/* ---- operating mode (the system family) ---------------------------------------------------- */

int32_t getOperatingMode(uintptr_t task, Lwm2mOperatingMode *out);
int32_t setOperatingMode(uintptr_t task, Lwm2mOperatingMode mode);
/* -1 for a mode of 5 or more or a flag of 1 with a mode other than 1;
 * else the request's answer (1 sent, 0 not). */
int32_t ymra_sys_set_operating_mode(void *system_handle, uint32_t mode, uint32_t flag);

/* A copy of a zero-terminated text from the module API's allocator (free
 * it with ymra_os_free); null for a null text or when memory is short. */
char *ostrel_lwm2m_utils_strdup(const char *text);

/* ---- clock -------------------------------------------------------------------------------- */
/* mode 0: seconds since 1970 and milliseconds; other modes: seconds of the
 * time zone. */
int32_t ostrel_lwm2m_utils_os_get_timestamp(uint32_t *seconds, uint32_t *subseconds, uint32_t mode);
int32_t ostrel_lwm2m_utils_os_get_ms_timestamp(uint64_t *out);
/* out: the module API's calendar record (ymra_rtc_time). */
int32_t ostrel_lwm2m_utils_os_get_calendar_time(void *out);
int32_t ostrel_lwm2m_utils_rtc_open(void);
int32_t ostrel_lwm2m_utils_rtc_close(void);
/* The clock handle's users now (tests and diagnostics). */
uint32_t ostrel_lwm2m_utils_rtc_users(void);

/* ---- power-on reason -------------------------------------------------------------------- */
int32_t ostrel_lwm2m_utils_get_pon_reason_rtc(uint8_t *flag);
int32_t ostrel_lwm2m_utils_sys_get_pon_reason(void *system_handle, uint8_t flags[4]);
/* Flag 0 the clock (bit 2), 1 bit 6, 2 bit 0, 3 any of bits 1, 3, 4, 5. */
int32_t ostrel_lwm2m_utils_get_pon_flags(void *system_handle, uint8_t flags[4]);

/* ---- activation ------------------------------------------------------------------------- */
/* Information, network, NV, system, PDP, the task's own event group and
 * its SMS-push slot, in that order; a failure does not stop the others. */
void ostrel_lwm2m_utils_services_init(void);

/* Mode codes (no user inside the agent). */
int32_t ostrel_lwm2m_utils_os_mode_to_index(uint8_t *code);
int32_t ostrel_lwm2m_utils_os_index_to_mode(uint8_t *code);

#ifdef __cplusplus
}
#endif
#endif
