/*
 * Messaging service side: services hosted on this processor register on
 * every service transport, and their task answers requests after
 * bxp_csi_handle_event. Responses and indications may be sent from any
 * thread; requests, connects, disconnects and resume callbacks run in the
 * thread that calls bxp_csi_handle_event.
 */
#ifndef BXP_CSI_H
#define BXP_CSI_H

#include <stdint.h>

#include "bxp_client.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t bxp_csi_error;
#define BXP_CSI_NO_ERR 0
#define BXP_CSI_CONN_REFUSED 1
#define BXP_CSI_CONN_BUSY 2
#define BXP_CSI_INVALID_HANDLE 3
#define BXP_CSI_INVALID_ARGS 4
#define BXP_CSI_ENCODE_ERR 5
#define BXP_CSI_DECODE_ERR 6
#define BXP_CSI_NO_MEM 7
#define BXP_CSI_INTERNAL_ERR 8
#define BXP_CSI_OPTIONS_NOT_SUPPORTED 9
#define BXP_CSI_DEFERRED 10

typedef int32_t bxp_csi_cb_error;
#define BXP_CSI_CB_NO_ERR 0
#define BXP_CSI_CB_CONN_REFUSED 1
#define BXP_CSI_CB_NO_MEM 2
#define BXP_CSI_CB_INTERNAL_ERR 3
#define BXP_CSI_CB_UNSUPPORTED_ERR 4
#define BXP_CSI_CB_REQ_HANDLED 5

#define BXP_CSI_DEFAULT_MAX_OUTSTANDING_INDS 30u

typedef uint32_t bxp_csi_service_handle;
typedef uint32_t bxp_client_handle_type; /* a connected client of a service */
typedef uint32_t bxp_req_handle;

typedef bxp_csi_cb_error (*bxp_csi_connect)(bxp_client_handle_type client, void *service_cookie,
                                            void **connection_handle);
typedef void (*bxp_csi_disconnect)(void *connection_handle, void *service_cookie);
typedef bxp_csi_cb_error (*bxp_csi_process_req)(void *connection_handle, bxp_req_handle req, uint32_t msg_id,
                                                void *req_c_struct, uint32_t req_c_struct_len,
                                                void *service_cookie);
typedef bxp_csi_cb_error (*bxp_csi_pre_req)(void *connection_handle, bxp_req_handle req, uint32_t msg_id,
                                            const void *raw, uint32_t raw_len, void *service_cookie);
typedef void (*bxp_csi_resume_ind)(bxp_client_handle_type client, void *connection_handle, void *service_cookie);
typedef void (*bxp_csi_log_msg)(const bxp_idl_service_object *svc, uint32_t msg_type, uint32_t msg_id,
                                const void *body, uint32_t len, uint32_t txn_id);

typedef struct bxp_csi_msg_handler_tbl_type {
  uint16_t msg_id;
  uint8_t decode; /* 0: the handler gets the undecoded TLV bytes */
  bxp_csi_process_req handler;
} bxp_csi_msg_handler_tbl_type;

#define BXP_CSI_OPT_INSTANCE 0x1u
#define BXP_CSI_OPT_MAX_OUTSTANDING_INDS 0x2u
#define BXP_CSI_OPT_SCOPE 0x4u
#define BXP_CSI_OPT_UNSUPPORTED 0x8u
#define BXP_CSI_OPT_PRE_REQUEST 0x10u
#define BXP_CSI_OPT_RESUME_IND 0x20u
#define BXP_CSI_OPT_MSG_HANDLERS 0x40u
#define BXP_CSI_OPT_LOG_MSG 0x80u
#define BXP_CSI_OPT_DEFERRED_CONNECT 0x100u

typedef struct bxp_csi_options {
  uint32_t options_set;
  uint8_t instance_id;
  uint32_t max_outstanding_inds;
  uint32_t scope[2];
  bxp_csi_pre_req pre_request_cb;
  bxp_csi_resume_ind resume_ind_cb;
  const bxp_csi_msg_handler_tbl_type *msg_handlers;
  uint32_t msg_handler_count;
  bxp_csi_log_msg log_msg_cb;
} bxp_csi_options;

bxp_csi_error bxp_csi_register_with_options(const bxp_idl_service_object *svc, bxp_csi_connect connect_cb,
                                            bxp_csi_disconnect disconnect_cb, bxp_csi_process_req process_cb,
                                            void *service_cookie, bxp_client_os_params *os_params,
                                            const bxp_csi_options *options, bxp_csi_service_handle *out);
bxp_csi_error bxp_csi_register(const bxp_idl_service_object *svc, bxp_csi_connect connect_cb,
                               bxp_csi_disconnect disconnect_cb, bxp_csi_process_req process_cb,
                               void *service_cookie, bxp_client_os_params *os_params, bxp_csi_service_handle *out);
bxp_csi_error bxp_csi_handle_event(bxp_csi_service_handle h, bxp_client_os_params *os_params);
bxp_csi_error bxp_csi_send_resp(bxp_req_handle req, uint32_t msg_id, const void *resp, uint32_t resp_len);
bxp_csi_error bxp_csi_send_ind(bxp_client_handle_type client, uint32_t msg_id, const void *ind, uint32_t ind_len);
bxp_csi_error bxp_csi_send_broadcast_ind(bxp_csi_service_handle h, uint32_t msg_id, const void *ind,
                                         uint32_t ind_len);
/* Deregisters the service on every transport and closes them; the record
 * goes once the transports report their ports closed. */
bxp_csi_error bxp_csi_unregister(bxp_csi_service_handle h);

/* The transport address of a connected client (the router transport's is
 * {u32 node, u32 port}, little-endian); its length, 0 for an unknown
 * client. */
uint32_t bxp_csi_get_client_addr(bxp_client_handle_type client, uint8_t addr[BXP_CLIENT_ADDR_LEN]);

/* ---- service transports (at most 10) ------------------------------------- */
struct bxp_csi_xport_struct;
/* A service's transport options, kept by the framework for as long as the
 * service's transports are open: the limit of pending indications per
 * client (30 unless the service's options give another) and the two router
 * words (the service's scope), given when router_words_valid is set. */
typedef struct bxp_csi_xport_options {
  uint32_t max_pending;
  uint32_t router_words[2];
  uint32_t router_words_valid;
} bxp_csi_xport_options;
/* Ten slots; the framework opens through slot 1 (open) when it is filled,
 * else slot 8 (open_with_options), and sends through slot 4 (send) when it
 * is filled, else slot 9 (send_with_flags). */
typedef struct bxp_csi_xport_ops_type {
  void *(*open)(void *xport_data, struct bxp_csi_xport_struct *xp, uint32_t max_rx_len,
                bxp_client_os_params *os_params);
  int (*reg)(void *handle, uint32_t service_id, uint32_t instance);
  int (*unreg)(void *handle, uint32_t service_id, uint32_t instance);
  int (*send)(void *handle, const void *addr, const uint8_t *buf, uint32_t len);
  int (*handle_event)(void *handle, bxp_client_os_params *os_params);
  void (*close)(void *handle);
  uint32_t (*addr_len)(void);
  void *(*open_with_options)(void *xport_data, struct bxp_csi_xport_struct *xp, uint32_t max_rx_len,
                             bxp_client_os_params *os_params, const bxp_csi_xport_options *options);
  int (*send_with_flags)(void *handle, const void *addr, const uint8_t *buf, uint32_t len, uint32_t flags,
                         void *client_data);
  /* The message the transport holds back because bxp_csi_xport_recv
   * answered BXP_CSI_DEFERRED: with retry set it is delivered again, whole,
   * on the service's next pass; else its client is refused through
   * bxp_csi_xport_reject and the messages behind it go on. Nothing happens
   * when none is held back. Required of every transport by a service with
   * BXP_CSI_OPT_DEFERRED_CONNECT. */
  void (*deferred)(void *handle, int retry);
} bxp_csi_xport_ops_type;
#define BXP_CSI_SEND_FLAG_IND 0x1u

/* The service transport table: at most 10 entries, filled at start-up.
 * Locks of the service core, once (run by the first registration too). */
void bxp_fw_client_xport_locks_init(void);
/* Appends (ops, data) unless the table is full or the record has neither
 * open (slot 1) nor open_with_options (slot 8), or neither send (slot 4)
 * nor send_with_flags (slot 9). No duplicate check. */
void bxp_fw_client_xport_register(const bxp_csi_xport_ops_type *ops, void *xport_data);

/* The framework's own service: its registry and the handlers of message
 * ids below 32 that every service falls back on when it has no entry of
 * its own. The first node of an id wins; a handler returning non-zero
 * lets the request go on to the service. */
void bxp_fw_registry_init(void);
/* 0; BXP_CSI_INTERNAL_ERR (8) for a null handler or an id of 32 or more;
 * BXP_CSI_NO_MEM (7) when the node cannot be allocated. Start-up only. */
int bxp_fw_msg_handler_add(uint32_t msg_id, bxp_csi_process_req handler);
typedef struct bxp_fw_msg_handler_entry {
  uint32_t msg_id;
  bxp_csi_process_req handler;
} bxp_fw_msg_handler_entry;
#define BXP_FW_MSG_HANDLERS 2u
/* Ids 30 and 31. */
extern const bxp_fw_msg_handler_entry bxp_fw_msg_handlers[BXP_FW_MSG_HANDLERS];

/* Entry points of a service transport into the service core. */
bxp_csi_error bxp_csi_xport_recv(struct bxp_csi_xport_struct *xp, const void *addr, const uint8_t *buf,
                                 uint32_t len);
void bxp_csi_xport_disconnect(struct bxp_csi_xport_struct *xp, const void *addr);
void bxp_csi_xport_resume_client(struct bxp_csi_xport_struct *xp, const void *addr);
void bxp_csi_xport_closed(struct bxp_csi_xport_struct *xp);
/* A transport refuses a held-back request (its deferred slot without
 * retry): the client at addr gets an error response (error 3) to the
 * request whose header (len at least 7) is given. reason says why (1: the
 * held-back connection was refused). */
void bxp_csi_xport_reject(struct bxp_csi_xport_struct *xp, const void *addr, const uint8_t *header, uint32_t len,
                          uint32_t reason);

/* The service transport over the IPC router (bxp_xport_ipc.cpp). */
extern const bxp_csi_xport_ops_type bxp_ipc_service_xport;

/* Start-up entries "bxp_fw" (runs once: the registry, the client locks, the
 * module requests, the service and client transports over the IPC router,
 * the framework's own handlers) and "bxp_fw_service". */
void bxp_fw(void);
void bxp_fw_service_init(void);

#ifdef __cplusplus
}
#endif
#endif
