/*
 * The BAM flow state machine: it keeps the trace port's hardware pipes
 * (the USB BAM's, their peers on the trace side, the endless transfer on
 * the trace function's bulk IN endpoint) in step with the bus. Pipes run
 * only while the host is ready and the device is configured and awake,
 * and stop before the controller drops into low power.
 *
 * An event is 32 bits: its group in the upper 16, its code in the lower
 * 16. The bus notifications produce codes 1-6 with their groups; other
 * values come only from an injection (the USB health diagnostics).
 *
 * Events run one at a time in "hsu_al_task" inside the stack lock; the
 * query calls read the state without the lock (single bytes).
 *
 * Decisions:
 * - An event the current state cannot take (no transition for its group,
 *   a code the destination does not expect, an unexpected previous state,
 *   codes without a name) is refused: logged as "%s, refused_event" and the
 *   state left as it was, so the bus events can still be taken. The bus
 *   notifications never produce such an event.
 * - `hsu_bam_sm_inject` checks the event against the current state before
 *   it queues it, so its caller can answer an error at once; the check is
 *   made again when the event runs.
 * - The pipe operations are the hardware path's (hsu_bam_sm_ops); until
 *   it registers them, or for an operation it leaves null, the machine
 *   only moves its state and votes low power.
 */
#ifndef HSU_BAM_SM_H
#define HSU_BAM_SM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  HSU_BAM_SM_NIL_EVT = 0,
  HSU_HOST_READY_RISE_EVT = 1,
  HSU_HOST_READY_FALL_EVT = 2,
  HSU_BUS_SUSPEND_EVT = 3,
  HSU_BUS_RESUME_EVT = 4,
  HSU_BUS_RESET_EVT = 5,
  HSU_BUS_CONFIGURED_EVT = 6,
  HSU_IPA_SUSPEND_COMPLETE_IND_EVT = 7,
  HSU_IPA_DATA_ACTIVITY_EVT = 8,
  HSU_TIMER_EVT = 9,
  HSU_BAM_SM_EVT_COUNT = 10,
};
#define HSU_BAM_SM_EVENT(group, code) (((uint32_t)(group) << 16) | (uint32_t)(code))
/* The event a bus notification's code makes, with its group. */
#define HSU_BAM_SM_GROUP_HOST_READY 1u
#define HSU_BAM_SM_GROUP_BUS 2u

enum {
  HSU_BAM_SM_NIL_STATE = 0,
  FLOW_ENABLED_STATE = 1,
  FLOW_DISABLING_FROM_FORCE_SHUTDOWN = 2,
  FLOW_DISABLED_FROM_FORCE_SHUTDOWN = 3,
  DATA_ACTIVITY_WHILE_IN_FORCE_SHUTDOWN = 4,
  ENUMERATION_WITH_AP = 5,
  FLOW_DISABLING_FROM_SUSPEND = 6,
  FLOW_DISABLED_FROM_SUSPEND = 7,
  DATA_ACTIVITY_WHILE_SUSPENDED = 8,
  BOOTUP_FLOW_DISABLED = 9,
  HSU_BAM_SM_STATE_COUNT = 10,
};

/* What a transition did. */
enum {
  HSU_BAM_SM_TAKEN = 0,
  HSU_BAM_SM_DISCARDED = 1, /* the state's filter drops it, as designed */
  HSU_BAM_SM_REFUSED = -22, /* the state cannot take it; nothing changed */
};

/* The hardware path's operations, called from the machine's actions. */
typedef struct hsu_bam_sm_ops {
  void (*enable_all_pipes)(void);  /* both sides */
  void (*disable_all_pipes)(void);
  void (*peer_enable)(void);       /* the trace side's pipes */
  void (*peer_disable)(void);
  void (*bam_reset)(void);
  void (*start_endless)(void);     /* the endless transfers of the trace connections */
  /* Nonzero while the Ethernet layer's instance 0 holds a flow flag. */
  int (*ecm_flow_held)(void);
} hsu_bam_sm_ops;

/* Start state FLOW_DISABLED_FROM_FORCE_SHUTDOWN (current and previous),
 * the bus notification callback registered and the machine set as the
 * USB health diagnostics' event hook (an event this machine refuses
 * answers the command's error); again: the state reset. */
void hsu_bam_sm_init(void);
/* The operations (copied; null: none). */
void hsu_bam_sm_set_ops(const hsu_bam_sm_ops *ops);
/* Set once the trace port's hardware path is set up; enables the reset
 * notification and the BAM reset on configuration after enumeration. */
void hsu_bam_sm_set_active(int active);
int hsu_bam_sm_active(void);
/* The device-ready callback (null: none) and the call of it. */
void hsu_bam_sm_set_device_ready_cb(void (*cb)(uint32_t ready));
void hsu_bam_sm_set_device_ready(uint32_t ready);

/* Runs one event now (caller: "hsu_al_task" with the stack lock). */
int hsu_bam_sm_transition(uint32_t event);
/* Queues the event's transition for "hsu_al_task". */
void hsu_bam_sm_post_event(uint32_t event);
/* The bus notification callback: the mode's event, queued (reset only
 * while active; modes 2 and 3 make none). */
void hsu_bam_sm_notify_bus_event(uint8_t mode, void *arg);

/* Query and inject, for the USB health diagnostics. */
uint8_t hsu_bam_sm_state(void);
uint8_t hsu_bam_sm_prev_state(void);
/* HSU_BAM_SM_REFUSED (logged, not queued) when the current state cannot
 * take the event; otherwise queued: HSU_BAM_SM_TAKEN, or
 * HSU_BAM_SM_DISCARDED when the filter will drop it. */
int hsu_bam_sm_inject(uint32_t event);
/* The name of a state or an event code ("" for none). */
const char *hsu_bam_sm_state_name(uint32_t state);
const char *hsu_bam_sm_event_name(uint32_t code);

#ifdef __cplusplus
}
#endif
#endif
