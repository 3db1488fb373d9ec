/*
 * The power-saving-mode client library for application modules: module
 * requests 0x1041A to 0x1042D of the PSM daemon.
 *
 * A module registers as a client, votes with the time it still needs to
 * be active and how long it is willing to sleep (a time, or a window), and
 * hears status messages on its callback thread: the daemon's message is
 * copied into the module's event buffer, then the callback runs with it.
 * A client id is the module's own: any other module's gets result 1, and
 * the clients of a stopped module are unregistered. Every record must lie
 * in the module's memory (else result 4).
 *
 * Results: 0, or -(180000 + n) with n: 1 not permitted, 2 no resources
 * (20 clients at most, or the daemon's queue full), 3 invalid client id,
 * 4 invalid argument, 6 active time not representable (TS 24.008's GPRS
 * timer 2: 0-62 s even, 120-1860 s whole minutes, 2160-11160 s in steps
 * of 6 minutes), 7 invalid time window.
 *
 * Request map (p0 client id or its out address, then p1 and the argument words):
 *   0x1041B register        out id, callback, event buffer, data word
 *   0x1041C unregister      id
 *   0x1041D vote with time  id, psm_vote_time_req
 *   0x1041E out-of-service vote   id
 *   0x1041F withdraw vote   id
 *   0x10420 modem query     id
 *   0x10421 health-check acknowledgement   id
 *   0x10422 merge windows   id, psm_window_list, out psm_window
 *   0x10423 vote with window   id, psm_vote_window_req (calendar bounds written back as seconds)
 *   every other id of the range answers 0.
 *
 * The records are the firmware's too (its psm.h includes this file).
 */
#ifndef YMRA_PSM_API_H
#define YMRA_PSM_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PSM_REQ_FIRST 0x1041Au
#define PSM_REQ_COUNT 20u
#define PSM_MREQ_REGISTER 0x1041Bu
#define PSM_MREQ_UNREGISTER 0x1041Cu
#define PSM_MREQ_VOTE_TIME 0x1041Du
#define PSM_MREQ_OOS_VOTE 0x1041Eu
#define PSM_MREQ_WITHDRAW 0x1041Fu
#define PSM_MREQ_MODEM_QUERY 0x10420u
#define PSM_MREQ_HC_ACK 0x10421u
#define PSM_MREQ_MERGE_WINDOWS 0x10422u
#define PSM_MREQ_VOTE_WINDOW 0x10423u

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

/* Status values of a message to a client. */
enum {
  PSM_ST_REJECT = 1,
  PSM_ST_READY = 2,
  PSM_ST_NOT_READY = 3,
  PSM_ST_COMPLETE = 4,
  PSM_ST_MODEM_UP = 6,
  PSM_ST_MODEM_DOWN = 7,
  PSM_ST_MODEM_STATE_3 = 8,
  PSM_ST_MODEM_STATE_4 = 9,
  PSM_ST_HEALTH_CHECK = 10, /* answer with the acknowledgement */
  PSM_ST_PSM_ENABLED = 11,
  PSM_ST_PSM_DISABLED = 12,
};

/* Reasons of PSM_ST_REJECT. */
#define PSM_REJECT_NOT_SUPPORTED 1
#define PSM_REJECT_WINDOW 3
#define PSM_REJECT_ALREADY_VOTED 4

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
  int32_t count; /* 1 to 64 for a module */
  psm_window *windows;
} psm_window_list;

#ifndef YMRA_FIRMWARE_SIDE
/* ---- module side ------------------------------------------------------------ */
#include "zelt_module.h"

/* The module's callback for every client it registers (one per module):
 * the dispatcher below hands it the event buffer the daemon filled. */
static psm_client_cb_t psm_module_cb;

static void psm_module_dispatch(uintptr_t msg, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                                uintptr_t w6, uintptr_t w7) {
  (void)w1, (void)w2, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  if (psm_module_cb && msg) psm_module_cb((psm_cb_msg *)msg);
}

static inline int32_t psm_req(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1) {
  uintptr_t args[ZM_ARG_WORDS] = {a0, a1, 0, 0, 0, 0, 0, 0, 0, 0};
  return zm_request(request, p0, p1, args);
}

/* event_buffer: 12 bytes of the module's memory that stay valid while the
 * client is registered; each message is copied there before cb runs. */
static inline int32_t psm_client_register(int32_t *id, psm_client_cb_t cb, psm_cb_msg *event_buffer) {
  psm_module_cb = cb;
  return psm_req(PSM_MREQ_REGISTER, (uintptr_t)id, (uintptr_t)psm_module_dispatch, (uintptr_t)event_buffer, 0);
}
static inline int32_t psm_client_unregister(int32_t id) { return psm_req(PSM_MREQ_UNREGISTER, (uint32_t)id, 0, 0, 0); }
static inline int32_t psm_client_vote_time(int32_t id, const psm_vote_time_req *r) {
  return psm_req(PSM_MREQ_VOTE_TIME, (uint32_t)id, (uintptr_t)r, 0, 0);
}
static inline int32_t psm_client_vote_window(int32_t id, psm_vote_window_req *r) {
  return psm_req(PSM_MREQ_VOTE_WINDOW, (uint32_t)id, (uintptr_t)r, 0, 0);
}
static inline int32_t psm_client_oos_vote(int32_t id) { return psm_req(PSM_MREQ_OOS_VOTE, (uint32_t)id, 0, 0, 0); }
static inline int32_t psm_client_withdraw_vote(int32_t id) {
  return psm_req(PSM_MREQ_WITHDRAW, (uint32_t)id, 0, 0, 0);
}
static inline int32_t psm_client_modem_query(int32_t id) {
  return psm_req(PSM_MREQ_MODEM_QUERY, (uint32_t)id, 0, 0, 0);
}
static inline int32_t psm_client_ack_health_check(int32_t id) {
  return psm_req(PSM_MREQ_HC_ACK, (uint32_t)id, 0, 0, 0);
}
/* The common part of the windows (the list is sorted and its calendar
 * bounds turned into seconds in place); id: one of the module's clients. */
static inline int32_t psm_client_merge_windows(int32_t id, psm_window_list *list, psm_window *out) {
  return psm_req(PSM_MREQ_MERGE_WINDOWS, (uint32_t)id, (uintptr_t)list, (uintptr_t)out, 0);
}
#endif

#ifdef __cplusplus
}
#endif
#endif
