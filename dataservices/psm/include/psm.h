/*
 * The power-saving-mode daemon and its client library.
 *
 * Every component that must stay awake for a while is a client: it
 * registers, votes with the time it still needs to be active and the span
 * of time it is willing to sleep, and gets status messages. When every vote
 * is complete the daemon tells the modem the largest active time, runs the
 * active timer, asks the modem to enter PSM with the common PSM time and,
 * when the modem reports PSM entry, records in "/ril/psm/modem_flag"
 * whether the modem is needed at wake-up and shuts the module down (or
 * hibernates it, for PSM times up to "HIBERNATION_THRESHOLD").
 *
 * Results of the library: 0, 1 not permitted, 2 no resources (table or
 * queue full, the calling module unknown), 3 invalid client id, 4 invalid
 * argument, 6 active time not representable, 7 invalid time window; given
 * to application modules as -(180000 + n). The records, status values and
 * results are the modules' too (sdk/include/ymra_psm_api.h).
 *
 * Threads: the library runs on the caller's thread and only posts; status
 * messages reach a task client on the thread "psm_client_cb".
 */
#ifndef PSM_H
#define PSM_H

#include <stdint.h>

/* The records, status values and results shared with application modules. */
#include "ymra_psm_api.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  PSM_REQ_REGISTER = 1,
  PSM_REQ_VOTE = 2,
  PSM_REQ_WITHDRAW = 3,
  PSM_REQ_UNREGISTER = 4,
  PSM_REQ_MODEM_QUERY = 5,
  PSM_REQ_HC_ACK = 6,
  PSM_REQ_OOS_VOTE = 7,
};

/* The message from the library to the daemon (24 bytes). */
typedef struct psm_request {
  int32_t client_id;
  uint8_t kind;
  uint8_t pad[3];
  uint32_t modem_required;
  int32_t active_time;
  int32_t lower;
  int32_t upper;
} psm_request;

int32_t psm_client_register(int32_t *id, psm_client_cb_t cb);
/* event_buffer: 12 bytes the message is copied into before the call. */
int32_t psm_client_register_ex(int32_t *id, psm_client_cb_t cb, psm_cb_msg *event_buffer);
int32_t psm_client_unregister(int32_t id);
int32_t psm_client_vote_time(int32_t id, const psm_vote_time_req *req);
int32_t psm_client_vote_window(int32_t id, psm_vote_window_req *req);
int32_t psm_client_withdraw_vote(int32_t id);
int32_t psm_client_ack_health_check(int32_t id);
int32_t psm_client_modem_query(int32_t id);
int32_t psm_client_oos_vote(int32_t id);
int32_t psm_client_merge_windows(psm_window_list *list, psm_window *out);
/* 1 when the active time has a GPRS timer 2 encoding (TS 24.008). */
int psm_active_time_representable(int32_t seconds);

/* What the daemon did in this power-on, for the board's control socket
 * (read from any thread; each figure is kept on its own). */
typedef struct psm_cycle_info {
  int32_t status;          /* PSM status 0-4 */
  int32_t votes;           /* records in the vote list (the daemon's own included) */
  int32_t active_sent;     /* the last active time sent to the modem, -1 none */
  int32_t psm_time_sent;   /* the PSM time of the last ready request, -1 none */
  int32_t t;               /* the time the module went down for, seconds; -1 not yet */
  int32_t hibernate;       /* 1 hibernation, 0 shutdown (with t) */
  int32_t modem_flag;      /* what "/ril/psm/modem_flag" got (0 or 1), -1 not written */
} psm_cycle_info;
void psm_cycle_info_get(psm_cycle_info *out);

/* Start-up tasks. */
void psmd_task(uintptr_t);
void psm_event_task_main(uintptr_t);
void psm_client_cb_task(uintptr_t);
void psm_test_app_task(uintptr_t);
void psm_data_test_task_main(uintptr_t);

#ifdef __cplusplus
}
#endif
#endif
