/*
 * System monitor: carries out restart and shutdown requests in order.
 * Any thread (or an interrupt handler) asks with sys_m_reset or
 * sys_m_shutdown; the system monitor's task signals "ssr:shutdown", waits
 * for the start-up sequencer's "ssr:ack" after the termination groups have
 * run, and then powers off or restarts.
 */
#ifndef SYS_M_H
#define SYS_M_H

#include <stdint.h>

#include "hw/power.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SYS_M_EVT_SHUTDOWN_REQ 0x1000u

void sys_m_reset(void);
void sys_m_shutdown(void);
/* The module API's restart and shutdown requests: the restart flag (restart
 * only) and SYS_M_EVT_SHUTDOWN_REQ on the monitor's signal; both return at
 * once. */
void sys_m_request_restart(void);
void sys_m_request_shutdown(void);
/* Task main of the start-up entry "sys_m". */
void sys_m_task(uintptr_t arg);
/* 1 once the first request is being handled. */
int sys_m_request_taken(void);

/* Exit code of a run that ended in a restart request: the power hold's
 * reset (the system reset driver, sys_reset.h). */
#define SYS_M_RESTART_EXIT_CODE HW_PSHOLD_RESET_EXIT_CODE

#ifdef __cplusplus
}
#endif
#endif
