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
 * to application modules as -(180000 + n).
 *
 * Threads: the library runs on the caller's thread and only posts; status
 * messages reach a task client on the thread "psm_client_cb".
 */
#ifndef PSM_H
#define PSM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PSM_MAX_CLIENTS 20

enum {
  PSM_ERR_NONE = 0,
  PSM_ERR_NOT_PERMITTED = 1,
  PSM_ERR_NO_RESOURCES = 2,
  PSM_ERR_INVALID_ID = 3,
  PSM_ERR_INVALID_ARG = 4,
  PSM_ERR_ACTIVE_TIME = 6,
  PSM_ERR_WINDOW = 7,
};
#define PSM_MODULE_ERR(n) ((n) ? -(180000 + (int32_t)(n)) : 0)

enum {
  PSM_REQ_REGISTER = 1,
  PSM_REQ_VOTE = 2,
  PSM_REQ_WITHDRAW = 3,
  PSM_REQ_UNREGISTER = 4,
  PSM_REQ_MODEM_QUERY = 5,
  PSM_REQ_HC_ACK = 6,
  PSM_REQ_OOS_VOTE = 7,
};

enum {
  PSM_ST_REJECT = 1,
  PSM_ST_READY = 2,
  PSM_ST_NOT_READY = 3,
  PSM_ST_COMPLETE = 4,
  PSM_ST_MODEM_UP = 6,
  PSM_ST_MODEM_DOWN = 7,
  PSM_ST_MODEM_STATE_3 = 8,
  PSM_ST_MODEM_STATE_4 = 9,
  PSM_ST_HEALTH_CHECK = 10,
  PSM_ST_PSM_ENABLED = 11,
  PSM_ST_PSM_DISABLED = 12,
};

/* Reasons of PSM_ST_REJECT. */
#define PSM_REJECT_NOT_SUPPORTED 1
#define PSM_REJECT_WINDOW 3
#define PSM_REJECT_ALREADY_VOTED 4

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

/* A status message to a client (12 bytes). */
typedef struct psm_cb_msg {
  int32_t client_id;
  int32_t status;
  int32_t reason;
} psm_cb_msg;

typedef void (*psm_client_cb_t)(psm_cb_msg *msg);

/* A time: seconds from now (format 1) or a calendar time (format 0). */
typedef struct psm_time_info {
  uint8_t format;
  uint8_t pad;
  uint16_t calendar[7]; /* year, month, day, hour, minute, second, unused */
  uint32_t seconds;
} psm_time_info;

typedef struct psm_window {
  psm_time_info lower;
  psm_time_info upper;
  uint8_t modem_required;
  uint8_t pad[3];
} psm_window;

typedef struct psm_vote_time_req {
  int32_t active_time;
  uint8_t modem_required;
  uint8_t pad[3];
  psm_time_info time_in_psm;
} psm_vote_time_req;

typedef struct psm_vote_window_req {
  int32_t active_time;
  psm_window window;
} psm_vote_window_req;

typedef struct psm_window_list {
  int32_t count;
  psm_window *windows;
} psm_window_list;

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
