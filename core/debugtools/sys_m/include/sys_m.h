/*
 * System monitor: carries out restart and shutdown requests in order (the
 * sequence is written at the top of sys_m/sys_m.cpp), and speaks subsystem
 * control with the modem: it hosts the service (instance 16) the modem
 * asks to restart or shut this processor down through, and is a client of
 * the modem's (subsystem 18, instance 34) and of subsystem 20's
 * (instance 36).
 *
 * Any thread (or an interrupt handler) asks with sys_m_reset /
 * sys_m_shutdown or the module API's sys_m_request_restart /
 * sys_m_request_shutdown; all return at once.
 */
#ifndef SYS_M_H
#define SYS_M_H

#include <stddef.h>
#include <stdint.h>

#include "hw/power.h"
#include "ssctl_v02.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SYS_M_EVT_SHUTDOWN_REQ 0x1000u /* shutdown requested */
#define SYS_M_EVT_SHUTDOWN_GO 0x100u   /* the modem acknowledged */
/* Event bit of "sys_m_bxp"'s signal for the subsystem-control service. */
#define SYS_M_BXP_EVT 0x100000u

void sys_m_reset(void);
void sys_m_shutdown(void);
/* The restart flag (restart only) and SYS_M_EVT_SHUTDOWN_REQ on the
 * monitor's signal. */
void sys_m_request_restart(void);
void sys_m_request_shutdown(void);
/* Task mains of the start-up entries "sys_m", "sys_m_bxp" and
 * "sys_m_smp2p". */
void sys_m_task(uintptr_t arg);
void sys_m_bxp_task(uintptr_t arg);
void sys_m_smp2p_task(uintptr_t arg);
/* 1 once the first request is being handled. */
int sys_m_request_taken(void);
/* The modem acknowledged the shutdown request (its state bit 7); the
 * state-bit watcher calls it, and says with sys_m_set_ack_watch whether it
 * listens (the sequence waits for the acknowledgement only then). */
void sys_m_modem_ack(void);
void sys_m_set_ack_watch(int on);
/* The firmware update's record, which the sequence consults before it
 * waits for the modem: `idle` answers 1 when no update is pending or in
 * progress. The image composition installs it (the monitor sits below the
 * update's code); without one the module counts as idle. */
void sys_m_set_update_idle_query(int (*idle)(void));
/* Final step: the completion indication of a pending subsystem-control
 * command, then reset (restart) or power off. Does not return. */
void sys_m_final(int restart) __attribute__((noreturn));

/* Start-up init "sys_m_init" (group 1): the modem's watchdog interrupt
 * (56, sys_m_modem_wdog_isr: "ssr:return:modem:Wdog bite", then err_fatal)
 * and the diagnostic commands: 0x29 (mode 2 reset, 6 power-off, 50 ms
 * later), 0x100B (the final step's delay in seconds) and 0x100E
 * (hibernation for the fifth byte's seconds). */
void sys_m_init(void);
/* sys_m_init's last step: command 0x29 and subsystem 37 commands 11, 14. */
void sys_m_diag_init(void);
/* The power key (power_key_register): a power-off through the sequence. */
void sys_m_power_key_cb(void);
void sys_m_modem_wdog_isr(uintptr_t arg);
/* The 90-byte failure-reason buffer in shared memory (BOOT_SFR_PA), null
 * while shared memory is not laid out. */
char *sys_m_sfr_buffer(void);
/* Hibernation for ms: 0 accepted, 1 refused. A time not above the
 * acknowledgement timeout (9500 ms) is refused. An accepted one sends the
 * hibernation notice (the modem's command 36, the local clients of
 * "system:hibernation", whose "system:hibernation_ack"s are waited for at
 * most 9500 ms), then runs the shutdown sequence, whose final step sends
 * the hibernation to the power processor (sys_m_hibernate_rpm) before the
 * power goes; the caller is not held. */
int sys_m_hibernate(uint32_t ms);
/* Resource "pcm" 0, key "time" (ms in system-timer ticks, 8 bytes), active
 * set, then waits for the power processor's acknowledgement. */
void sys_m_hibernate_rpm(uint32_t ms);

/* Subsystem-restart events: looks the name up (at most 50 characters)
 * among the fourteen "ssr:<subsystem>:<event>" names; on a match it becomes
 * the current event. 0 on a match, -1 otherwise. */
int sys_m_ssr_event_lookup(const char *name);

/* ---- the external host's text commands ----------------------------------
 * A platform with an external host processor sends short text commands to
 * the monitor. sys_m_host_command classifies one (at most
 * SYS_M_HOST_CMD_MAX characters; an event name of the subsystem-restart
 * table becomes the current event) and writes its answer:
 *   an event name        SYS_M_HOST_EVENT      "ssr:ack" (after the step)
 *   "ssr:shutdown"       SYS_M_HOST_RESET      "ssr:ack"
 *   "system:reset"       SYS_M_HOST_RESET      "system:ack"
 *   "ssr:poweroff"       SYS_M_HOST_POWER_OFF  "ssr:ack"
 *   "system:shutdown"    SYS_M_HOST_POWER_OFF  "system:ack"
 *   "ssr:retrieve:sfr"   SYS_M_HOST_SEND_SFR   "" (the answer is the reason)
 *   other text containing "info:version": "info:version:0:1"
 *   any other: "<first token>:unknown" for the tokens "ssr" and "info",
 *   else "err:unknown". */
#define SYS_M_HOST_CMD_MAX 50u
typedef enum sys_m_host_action {
  SYS_M_HOST_NONE = 0,
  SYS_M_HOST_EVENT,
  SYS_M_HOST_RESET,
  SYS_M_HOST_POWER_OFF,
  SYS_M_HOST_SEND_SFR,
} sys_m_host_action;
sys_m_host_action sys_m_host_command(const char *text, char *answer, size_t answer_size);

/* On a platform with an external host (platform_has_external_host):
 * "sys_m_gpio_init" (start-up group 0) sets the host's four lines up from
 * the pin rows of "tms_sys_m" (any failure is fatal, as is a change of
 * lines C or D afterwards); sys_m_host_send queues text (NUL-terminated,
 * bounded by the item) on the host port, sys_m_host_ack drives pin D's
 * line 0 first, sys_m_host_send_sfr sends the failure reason. Without an
 * external host they do nothing. */
void sys_m_gpio_init(void);
void sys_m_host_send(const char *text, size_t len);
void sys_m_host_ack(const char *text);
void sys_m_host_send_sfr(void);

/* ---- subsystem control ---------------------------------------------------- */
#define SSCTL_SUBSYS_MODEM 18u
#define SSCTL_SUBSYS_OTHER 20u
#define SSCTL_SERVICE_INSTANCE 16u
/* Sends the indication of the pending command (0x20 or 0x21) to the
 * connected client and clears it; 1 when one was sent. */
int ssctl_v02_send_completion_ind(void);
/* A command to subsystem 18 or 20: 0x20, 0x21, 0x24 (empty requests) or
 * 0x23 (arg: its request). 0 success, 1 failure, 2 busy (a command is
 * outstanding: until the subsystem's indication or 9000 ms). */
int ssctl_v02_client_cmd(uint32_t subsys, uint32_t cmd, const ssctl_subsys_event_req_msg_v02 *arg);
/* Forwards a subsystem event to subsystem 18: req, or the current event
 * when req is null (then "ssr:ack" is signalled afterwards). */
void ssctl_v02_forward_ssr_event(const ssctl_subsys_event_req_msg_v02 *req);

/* Exit code of a run that ended in a restart request: the power hold's
 * reset (the system reset driver, sys_reset.h). */
#define SYS_M_RESTART_EXIT_CODE HW_PSHOLD_RESET_EXIT_CODE

#ifdef __cplusplus
}
#endif
#endif
