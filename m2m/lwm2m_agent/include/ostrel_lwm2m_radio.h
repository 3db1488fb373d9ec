/*
 * The disable-radio period and the client's send gate
 * (ostrel_lwm2m_utils_radio.cpp).
 *
 * A server's period (minutes) switches the module's radio off (operating
 * mode {1, 0}) for that long; a poll every 10 s on the period's own clock
 * ("/dev/rtc0") ends it once its end time is reached, and the radio is
 * switched on again ({0, 0}). One period for the whole agent, under agent
 * mutex 1 (recursive). A new period while one runs restarts it from now.
 *
 * The send gate: registration, updates, the bootstrap request and
 * notifications of an agent task ask it first; it holds them while the
 * period runs.
 *
 * States (ostrel_lwm2m_utils_disable_radio_state): 1 the period has just
 * ended, 2 inside it, 3 the clock is before its start, 4 no period, -1 the
 * clock or the mutex failed.
 */
#ifndef OSTREL_LWM2M_RADIO_H
#define OSTREL_LWM2M_RADIO_H

#include <stdint.h>

#include "ymra_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_RADIO_POLL_MS 10000u

int32_t ostrel_lwm2m_utils_disable_radio(uintptr_t task, uint16_t minutes);
int32_t ostrel_lwm2m_utils_disable_radio_state(uintptr_t task);
int32_t ostrel_lwm2m_utils_get_disable_radio_period(uint16_t *minutes);
int32_t ostrel_lwm2m_utils_disable_radio_set_period(uint16_t minutes);
int32_t ostrel_lwm2m_utils_disable_radio_timer_start(uintptr_t task);
void ostrel_lwm2m_utils_disable_radio_timer_cbk(YMRA_OS_TMR_HANDLE timer, uintptr_t argument);
int32_t ostrel_lwm2m_utils_tmr_restart(YMRA_OS_TMR_HANDLE timer);
/* The period's clock: 0 when opened now (-1 already open or failed); the
 * time {seconds since 1970, milliseconds} (-2 null out); 0 closed. */
int32_t ostrel_lwm2m_utils_radio_rtc_open(void);
int32_t ostrel_lwm2m_utils_radio_rtc_get_time(uint32_t out[2]);
int32_t ostrel_lwm2m_utils_radio_rtc_close(void);
/* The clock descriptor (-1 while closed) and the period's times, for
 * tests and diagnostics. */
int32_t ostrel_lwm2m_utils_radio_rtc_descriptor(void);
void ostrel_lwm2m_utils_disable_radio_times(uint32_t *start, uint32_t *end);

/* A one-shot timer of ms milliseconds with callback(timer, argument):
 * created and started (0), or -1; stopped and deleted (0), or -1. */
typedef void (*Lwm2mTimerCb)(YMRA_OS_TMR_HANDLE timer, uintptr_t argument);
int32_t ostrel_lwm2m_utils_tmr_start(YMRA_OS_TMR_HANDLE *out, uint32_t ms, Lwm2mTimerCb callback, uintptr_t argument);
int32_t ostrel_lwm2m_utils_tmr_stop(YMRA_OS_TMR_HANDLE timer);

/* 1 when the client may send now, 0 not; on the agent task. */
int32_t ostrel_lwm2m_utils_send_allowed(void);

#ifdef __cplusplus
}
#endif
#endif
