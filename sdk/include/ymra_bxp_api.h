/*
 * Messaging for application modules: clients of the modem's messaging
 * services (and notifiers that watch for a service) through module
 * requests 0x10032 to 0x10059.
 *
 * A module creates a context first, runs the context's event loop on a
 * thread of its own (ymra_bxp_event_loop), then creates clients. Every
 * callback of its clients (notify, indication, error, release, asynchronous
 * response, trace) comes back as an event on the context's queue (16
 * events; an event the queue cannot take within 10 kernel ticks is lost)
 * and runs on that thread, never on a firmware thread. Destroying the
 * context releases every client it still has and ends the loop (event
 * kind 8).
 *
 * Contexts, clients and asynchronous transactions are numbers valid only
 * for the module that received them. Every pointer passed must point into
 * the module's memory; the firmware copies what it reads (requests,
 * service information, the service descriptor with all its tables) and
 * writes only into the module's memory. A descriptor's value checks
 * (p_ranges) are module code the firmware does not run: an element that
 * asks for one fails to encode.
 *
 * The service descriptor and its tables have the layout of the framework's
 * own (ymra_bxp_service_object below); words that carry a pointer are
 * pointer-sized on this host.
 *
 * Results: 0 success, the messaging client's codes (-1 internal, -2
 * service error, -3 timeout, -14 unknown transaction, -15 no memory, -16
 * transport, -17 bad argument (a null out pointer, or a pointer outside
 * the module's memory), -18 unknown client), 1 for an unknown context
 * (wait) or an unknown payload (fetch), -1 for an unused request number.
 */
#ifndef YMRA_BXP_API_H
#define YMRA_BXP_API_H

#include <stdint.h>

#include "zelt_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- requests -------------------------------------------------------------- */
#define YMRA_BXP_REQ_FIRST 0x10032u
#define YMRA_BXP_REQ_COUNT 40u
#define YMRA_BXP_NOTIFIER_INIT 0x10032u   /* ctx, svc, notification, out client */
#define YMRA_BXP_CLIENT_INIT 0x10033u     /* ctx, service info, svc, ind cb, data, notification, out client */
#define YMRA_BXP_SEND_RAW_ASYNC 0x10034u  /* ctx, client, msg, req, len, resp, size, cb, data, out txn */
#define YMRA_BXP_SEND_ASYNC 0x10035u      /* ctx, client, msg, req, len, resp, size, cb, data, out txn */
#define YMRA_BXP_DELETE_TXN 0x10036u      /* ctx, client, txn */
#define YMRA_BXP_SEND_RAW_SYNC 0x10037u   /* ctx, client, msg, req, len, resp, size, out len, timeout ms */
#define YMRA_BXP_SEND_SYNC 0x10038u       /* ctx, client, msg, req, len, resp, size, timeout ms */
#define YMRA_BXP_RELEASE_ASYNC 0x10039u   /* ctx, client, release cb, data */
#define YMRA_BXP_RELEASE 0x1003Au         /* ctx, client */
#define YMRA_BXP_ENCODE 0x1003Bu          /* ctx, client, kind, msg, c struct, len, out buf, size, out len */
#define YMRA_BXP_DECODE 0x1003Cu          /* ctx, client, kind, msg, buf, len, out c struct, size */
#define YMRA_BXP_SERVICE_LIST 0x1003Du    /* ctx, svc, out list, in/out count, out all */
#define YMRA_BXP_ANY_SERVICE 0x1003Eu     /* ctx, svc, instance, out service info */
#define YMRA_BXP_INSTANCE_ID 0x1003Fu     /* ctx, service info, out instance */
#define YMRA_BXP_ERROR_CB 0x10040u        /* ctx, client, cb, data */
#define YMRA_BXP_NOTIFY_CB 0x10041u       /* ctx, client, cb, data */
#define YMRA_BXP_TRACE_CB 0x10042u        /* ctx, client, cb, data */
#define YMRA_BXP_CLIENT_INIT_WAIT 0x10043u /* ctx, svc, instance, ind cb, data, notification, timeout ms, out client */
#define YMRA_BXP_CONTEXT_CREATE 0x1004Bu  /* out ctx */
#define YMRA_BXP_CONTEXT_DESTROY 0x1004Cu /* in/out ctx (cleared) */
#define YMRA_BXP_WAIT_EVENT 0x1004Du      /* ctx, out event */
#define YMRA_BXP_FETCH 0x1004Eu           /* ctx, client, key, length, out buffer, size */

#define YMRA_BXP_INSTANCE_ANY 0xFFFFu
#define YMRA_BXP_MSG_REQ 0u
#define YMRA_BXP_MSG_RESP 1u
#define YMRA_BXP_MSG_IND 2u
#define YMRA_BXP_SERVICE_NEW 0u
#define YMRA_BXP_SERVICE_LEFT 1u

/* ---- service descriptors (the framework's layout) --------------------------- */
typedef struct ymra_bxp_type_table_entry {
  uint32_t c_struct_sz;
  const uint8_t *p_encoded_type_data;
} ymra_bxp_type_table_entry;
typedef struct ymra_bxp_message_table_entry {
  uint32_t c_struct_sz;
  const uint8_t *p_encoded_tlv_data;
} ymra_bxp_message_table_entry;
typedef struct ymra_bxp_type_table_object {
  uint16_t n_types;
  uint16_t n_messages;
  uint8_t n_referenced_tables;
  const ymra_bxp_type_table_entry *p_types;
  const ymra_bxp_message_table_entry *p_messages;
  const struct ymra_bxp_type_table_object *const *p_referenced_tables;
  const void *p_ranges; /* must be null: the firmware runs no module code */
} ymra_bxp_type_table_object;
typedef struct ymra_bxp_service_message_table_entry {
  uint16_t message_id;
  uint16_t message_table_message_id; /* (referenced table << 12) | message index */
  uint16_t max_msg_len;
} ymra_bxp_service_message_table_entry;
typedef struct ymra_bxp_service_object {
  uint32_t library_version;
  uint32_t idl_version;
  uint32_t service_id;
  uint32_t max_msg_len;
  uint16_t n_msgs[3];
  const ymra_bxp_service_message_table_entry *msgid_to_msg[3];
  const ymra_bxp_type_table_object *p_type_table;
  uint32_t idl_minor_version;
  const struct ymra_bxp_service_object *parent_service_obj;
} ymra_bxp_service_object;
typedef struct ymra_bxp_service_info {
  uint8_t xport, version, instance, reserved;
  uint8_t addr[16];
} ymra_bxp_service_info;

/* Element-descriptor bytes (the framework's codec). */
#define YMRA_BXP_IDL_LIB_VERSION 6u
#define YMRA_BXP_1_BYTE 0x00u
#define YMRA_BXP_2_BYTE 0x01u
#define YMRA_BXP_4_BYTE 0x02u
#define YMRA_BXP_STRING 0x06u
#define YMRA_BXP_AGGREGATE 0x07u
#define YMRA_BXP_FLAGS_VARIABLE_LEN 0x10u
#define YMRA_BXP_FLAGS_IS_ARRAY 0x40u
#define YMRA_BXP_AGGREGATE_END 0x20u
#define YMRA_BXP_TLV_LAST 0x80u
#define YMRA_BXP_TLV_OPTIONAL 0x40u

/* A notification record: a wake-up function the loop calls (event kind 0)
 * with its data whenever the client's service appears or leaves. */
typedef struct ymra_bxp_notification {
  uintptr_t wake_fn; /* void fn(uintptr_t data) */
  uintptr_t data;
} ymra_bxp_notification;

/* ---- events ----------------------------------------------------------------- */
#define YMRA_BXP_EV_WAKE 0u
#define YMRA_BXP_EV_NOTIFY 1u
#define YMRA_BXP_EV_TRACE 2u
#define YMRA_BXP_EV_IND 3u
#define YMRA_BXP_EV_ERROR 4u
#define YMRA_BXP_EV_RELEASE 5u
#define YMRA_BXP_EV_RAW_RESP 6u
#define YMRA_BXP_EV_RESP 7u
#define YMRA_BXP_EV_END 8u

/* One event: the module function to run, the kind (low byte), the client
 * and the arguments of the kind:
 *   0 wake:     fn(data)                                   args {data}
 *   1 notify:   fn(client, svc, event, data)               args {svc, event, data}
 *   2 trace:    fn(client, dir, msg, txn, bytes, len, err, data)
 *                                                          args {dir, msg, txn, key, len, err, data}
 *   3 ind:      fn(client, msg, bytes, len, data)          args {msg, key, len, data}
 *   4 error:    fn(client, err, data)                      args {err, data}
 *   5 release:  fn(data)                                   args {data}
 *   6, 7 resp:  fn(client, msg, resp, len, data, result)   args {msg, resp, len, data, result}
 *   8 end of the loop.
 * Kinds 2 and 3 carry a key and a length: the loop fetches the bytes with
 * YMRA_BXP_FETCH before it calls the function (key 0: no bytes). */
typedef struct ymra_bxp_event {
  uintptr_t fn;
  uintptr_t kind;
  uintptr_t client;
  uintptr_t args[9];
} ymra_bxp_event;

typedef void (*ymra_bxp_wake_fn)(uintptr_t data);
typedef void (*ymra_bxp_notify_fn)(uint32_t client, uintptr_t svc, uint32_t event, uintptr_t data);
typedef void (*ymra_bxp_trace_fn)(uint32_t client, uint32_t dir, uint32_t msg, uint32_t txn, const void *bytes,
                                  uint32_t len, int32_t err, uintptr_t data);
typedef void (*ymra_bxp_ind_fn)(uint32_t client, uint32_t msg, const void *bytes, uint32_t len, uintptr_t data);
typedef void (*ymra_bxp_error_fn)(uint32_t client, int32_t err, uintptr_t data);
typedef void (*ymra_bxp_release_fn)(uintptr_t data);
typedef void (*ymra_bxp_resp_fn)(uint32_t client, uint32_t msg, void *resp, uint32_t len, uintptr_t data,
                                 int32_t result);

/* ---- calls ------------------------------------------------------------------ */
static inline int32_t ymra_bxp_req(uint32_t request, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                   uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8, uintptr_t a9,
                                   uintptr_t a10) {
  uintptr_t args[ZM_ARG_WORDS] = {a3, a4, a5, a6, a7, a8, a9, a10, 0, 0};
  return zm_request(request, a1, a2, args);
}

static inline int32_t ymra_bxp_context_create(uint32_t *ctx) {
  return ymra_bxp_req(YMRA_BXP_CONTEXT_CREATE, (uintptr_t)ctx, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}
static inline int32_t ymra_bxp_context_destroy(uint32_t *ctx) {
  return ymra_bxp_req(YMRA_BXP_CONTEXT_DESTROY, (uintptr_t)ctx, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}
static inline int32_t ymra_bxp_notifier_init(uint32_t ctx, const ymra_bxp_service_object *svc,
                                             const ymra_bxp_notification *note, uint32_t *client) {
  return ymra_bxp_req(YMRA_BXP_NOTIFIER_INIT, ctx, (uintptr_t)svc, (uintptr_t)note, (uintptr_t)client, 0, 0, 0, 0,
                      0, 0);
}
static inline int32_t ymra_bxp_client_init_wait(uint32_t ctx, const ymra_bxp_service_object *svc, uint32_t instance,
                                                ymra_bxp_ind_fn ind, uintptr_t data,
                                                const ymra_bxp_notification *note, uint32_t timeout_ms,
                                                uint32_t *client) {
  return ymra_bxp_req(YMRA_BXP_CLIENT_INIT_WAIT, ctx, (uintptr_t)svc, instance, (uintptr_t)ind, data,
                      (uintptr_t)note, timeout_ms, (uintptr_t)client, 0, 0);
}
static inline int32_t ymra_bxp_send_sync(uint32_t ctx, uint32_t client, uint32_t msg, const void *req,
                                         uint32_t req_len, void *resp, uint32_t resp_len, uint32_t timeout_ms) {
  return ymra_bxp_req(YMRA_BXP_SEND_SYNC, ctx, client, msg, (uintptr_t)req, req_len, (uintptr_t)resp, resp_len,
                      timeout_ms, 0, 0);
}
static inline int32_t ymra_bxp_send_raw_sync(uint32_t ctx, uint32_t client, uint32_t msg, const void *req,
                                             uint32_t req_len, void *resp, uint32_t resp_size, uint32_t *resp_len,
                                             uint32_t timeout_ms) {
  return ymra_bxp_req(YMRA_BXP_SEND_RAW_SYNC, ctx, client, msg, (uintptr_t)req, req_len, (uintptr_t)resp,
                      resp_size, (uintptr_t)resp_len, timeout_ms, 0);
}
static inline int32_t ymra_bxp_send_async(uint32_t ctx, uint32_t client, uint32_t msg, const void *req,
                                          uint32_t req_len, void *resp, uint32_t resp_len, ymra_bxp_resp_fn cb,
                                          uintptr_t data, uint32_t *txn) {
  return ymra_bxp_req(YMRA_BXP_SEND_ASYNC, ctx, client, msg, (uintptr_t)req, req_len, (uintptr_t)resp, resp_len,
                      (uintptr_t)cb, data, (uintptr_t)txn);
}
static inline int32_t ymra_bxp_release(uint32_t ctx, uint32_t client) {
  return ymra_bxp_req(YMRA_BXP_RELEASE, ctx, client, 0, 0, 0, 0, 0, 0, 0, 0);
}
static inline int32_t ymra_bxp_notify_cb(uint32_t ctx, uint32_t client, ymra_bxp_notify_fn cb, uintptr_t data) {
  return ymra_bxp_req(YMRA_BXP_NOTIFY_CB, ctx, client, (uintptr_t)cb, data, 0, 0, 0, 0, 0, 0);
}

/* The context's event loop: waits for each event and runs its function on
 * the calling thread; returns 0 at the end event (kind 8), or the wait's
 * error. buf (size bytes) takes the bytes of kinds 2 and 3. */
static inline int32_t ymra_bxp_event_loop(uint32_t ctx, uint8_t *buf, uint32_t size) {
  for (;;) {
    ymra_bxp_event ev;
    const int32_t rc = ymra_bxp_req(YMRA_BXP_WAIT_EVENT, ctx, (uintptr_t)&ev, 0, 0, 0, 0, 0, 0, 0, 0);
    if (rc != 0) return rc;
    const uint32_t client = (uint32_t)ev.client;
    const uintptr_t *a = ev.args;
    switch ((uint8_t)ev.kind) {
      case YMRA_BXP_EV_WAKE:
        if (ev.fn) ((ymra_bxp_wake_fn)ev.fn)(a[0]);
        break;
      case YMRA_BXP_EV_NOTIFY:
        if (ev.fn) ((ymra_bxp_notify_fn)ev.fn)(client, a[0], (uint32_t)a[1], a[2]);
        break;
      case YMRA_BXP_EV_TRACE:
      case YMRA_BXP_EV_IND: {
        const int trace = (uint8_t)ev.kind == YMRA_BXP_EV_TRACE;
        const uintptr_t key = trace ? a[3] : a[1];
        uint32_t len = (uint32_t)(trace ? a[4] : a[2]);
        if (!key || len > size ||
            ymra_bxp_req(YMRA_BXP_FETCH, ctx, client, key, len, (uintptr_t)buf, size, 0, 0, 0, 0) != 0)
          len = 0;
        if (!ev.fn) break;
        if (trace)
          ((ymra_bxp_trace_fn)ev.fn)(client, (uint32_t)a[0], (uint32_t)a[1], (uint32_t)a[2], buf, len, (int32_t)a[5],
                                     a[6]);
        else
          ((ymra_bxp_ind_fn)ev.fn)(client, (uint32_t)a[0], buf, len, a[3]);
        break;
      }
      case YMRA_BXP_EV_ERROR:
        if (ev.fn) ((ymra_bxp_error_fn)ev.fn)(client, (int32_t)a[0], a[1]);
        break;
      case YMRA_BXP_EV_RELEASE:
        if (ev.fn) ((ymra_bxp_release_fn)ev.fn)(a[0]);
        break;
      case YMRA_BXP_EV_RAW_RESP:
      case YMRA_BXP_EV_RESP:
        if (ev.fn) ((ymra_bxp_resp_fn)ev.fn)(client, (uint32_t)a[0], (void *)a[1], (uint32_t)a[2], a[3], (int32_t)a[4]);
        break;
      case YMRA_BXP_EV_END:
        return 0;
      default:
        break;
    }
  }
}

#ifdef __cplusplus
}
#endif
#endif
