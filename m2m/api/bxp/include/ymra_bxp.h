/*
 * Messaging clients of the module API.
 *
 * The module maker's services (information, NV, configuration packages,
 * system, power saving, ...) each talk to one service of the modem. They
 * ask ymra_bxp_init_client for a client of a numbered kind; the kind fixes
 * the service, the interface version expected of it and whether the client
 * is shared:
 *
 *   kind  service  IDL    largest  users
 *    1    0x02     1.75   12311    information handle
 *    2    0x50     2.8     4467    GNSS handle
 *    3    0x05     1.25   46422    SMS handle
 *    4    0x03     1.317  36643    network handles: one shared client
 *    5    0x32     1.5     8204    SIM handle
 *    6    0xEB     1.0     2048    NV handles
 *    7    0x0B     1.58    8204    information handle (SIM files)
 *    8    0x02     1.75   12311    system handle (event reports)
 *    9    0x02     1.75   12311    power-saving handle
 *   10    0x24     1.9    32920    configuration-package handles
 *
 * A service whose descriptor this image lacks, or whose descriptor does
 * not match the row exactly, gives no client.
 *
 * Ownership: a client returned here belongs to the caller until it gives it
 * back with ymra_bxp_release_client; the shared kind-4 client is counted
 * per holder. Creation and release run under one module-wide OS-layer
 * mutex, created on first use and never destroyed.
 *
 * The module-wide client of service 0xEB (ymra_bxp_svc_eb_ready) is opened
 * once, kept for the run, and carries the internal AT channel
 * (at_internal_init / at_internal_cmd_exec).
 *
 * Callbacks given here run in the messaging client's receive context (the
 * router link's worker) and must not block on another answer of the same
 * client.
 */
#ifndef YMRA_BXP_H
#define YMRA_BXP_H

#include <stddef.h>
#include <stdint.h>

#include "bxp_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_BXP_KIND_DMS 1u
#define YMRA_BXP_KIND_GNSS 2u
#define YMRA_BXP_KIND_SMS 3u
#define YMRA_BXP_KIND_NAS 4u
#define YMRA_BXP_KIND_SIM 5u
#define YMRA_BXP_KIND_MKR 6u
#define YMRA_BXP_KIND_UIM 7u
#define YMRA_BXP_KIND_SYS 8u
#define YMRA_BXP_KIND_PSM 9u
#define YMRA_BXP_KIND_PDC 10u
#define YMRA_BXP_KIND_MAX 10u

/* Client handle of the module API's services; 0 is none. */
typedef bxp_client_handle ymra_bxp_client_t;

/* The descriptor of a kind, null for kind 0, above 10 or one whose service
 * this image lacks or whose versions differ from the table. */
const bxp_idl_service_object *ymra_bxp_kind_service(uint32_t kind);

/* A new client of the kind (the shared client for kind 4), 0 on failure. */
ymra_bxp_client_t ymra_bxp_init_client(uint32_t kind, bxp_client_ind_cb ind_cb, void *ind_data);
/* A client of the service: waits at most 2000 ms for it to appear. 0 on
 * failure (traced). */
ymra_bxp_client_t ymra_bxp_init(const bxp_idl_service_object *svc, bxp_client_ind_cb ind_cb, void *ind_data);
/* 1 released (or one holder of the shared client counted down), 0 on
 * failure. */
int ymra_bxp_release_client(ymra_bxp_client_t client);

/* The module-wide client of service 0xEB: ymra_bxp_svc_eb_ready waits at
 * most 10000 ms for the service and opens the client (1 ready, 0 not);
 * ymra_bxp_svc_eb_open opens it (0, or negative). */
int ymra_bxp_svc_eb_ready(void);
int ymra_bxp_svc_eb_open(void);
/* The module-wide 0xEB client once open, else 0. */
ymra_bxp_client_t ymra_bxp_svc_eb_client(void);

/* Decodes an encoded message of the client's service (msg_type
 * BXP_IDL_IND for an indication) into out: 0, or the decoder's error (an
 * unknown client among them). */
int32_t ymra_bxp_decode_msg(ymra_bxp_client_t client, uint32_t msg_type, uint32_t msg_id, const void *buf,
                            uint32_t len, void *out, uint32_t out_len);

/* Sends counting one request in flight in *pending: the synchronous send
 * counts it back itself only when it fails; the asynchronous send's answer
 * callback counts it back. The result is the messaging client's. */
int32_t ymra_bxp_send_sync_counted(ymra_bxp_client_t client, uint32_t msg_id, const void *req, uint32_t req_len,
                                   void *resp, uint32_t resp_len, uint32_t timeout_ms, uint8_t *pending);
int32_t ymra_bxp_send_async_counted(ymra_bxp_client_t client, uint32_t msg_id, const void *req, uint32_t req_len,
                                    void *resp, uint32_t resp_len, bxp_client_recv_msg_async_cb cb, void *cb_data,
                                    bxp_txn_handle *txn, uint8_t *pending);

/* ---- the internal AT channel over service 0xEB ------------------------------- */
/* Until it has succeeded once: waits at most 10000 ms for the service and
 * opens the channel (message 0 with 8). Non-zero when the channel is up. */
int at_internal_init(void);
/* Runs one command line ("at..." without terminator) on the modem and
 * copies its answer (lines joined by "\r\n", the final result last) into
 * answer (NUL terminated, cut to size). 0 when the command ran and ended
 * with OK; non-zero otherwise, also for a line the channel does not accept,
 * when the channel is down or the modem leaves. One line at a time: callers
 * are serialised here. */
int at_internal_cmd_exec(const char *line, char *answer, size_t size);

#ifdef __cplusplus
}
#endif
#endif
