/*
 * Messaging client: a conversation with one service (usually on the modem
 * processor) through the framework's transport (the IPC router). Clients
 * are named by u32 handles; notifiers are handles that only watch for a
 * service to appear or leave.
 *
 * Callbacks (indication, error, notify, response, release) run in the
 * transport's receive thread (the router link's worker) or in the thread
 * whose call caused them, never with a framework lock held.
 */
#ifndef BXP_CLIENT_H
#define BXP_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "bxp_idl.h"
#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t bxp_client_error;
#define BXP_NO_ERR 0
#define BXP_INTERNAL_ERR (-1)
#define BXP_SERVICE_ERR (-2)
#define BXP_TIMEOUT_ERR (-3)
#define BXP_INVALID_TXN (-14)
#define BXP_CLIENT_ALLOC_FAILURE (-15)
#define BXP_CLIENT_TRANSPORT_ERR (-16)
#define BXP_CLIENT_PARAM_ERR (-17)
#define BXP_CLIENT_INVALID_CLNT (-18)
#define BXP_CLIENT_FW_NOT_UP (-19)
#define BXP_CLIENT_INVALID_SIG (-20)
#define BXP_XPORT_BUSY_ERR (-21)

#define BXP_CLIENT_INSTANCE_ANY 0xFFFFu
#define BXP_CLIENT_ADDR_LEN 16u

typedef uint32_t bxp_client_handle;
typedef void *bxp_txn_handle;

typedef struct bxp_service_info {
  uint8_t xport;
  uint8_t version;
  uint8_t instance;
  uint8_t reserved;
  uint8_t addr[BXP_CLIENT_ADDR_LEN];
} bxp_service_info;

/* Wait block. The timeout is kept by a timed wait on the signal (the
 * timer mask is set on the signal when it runs out). */
typedef struct bxp_client_os_params {
  zelt_signal_t *ext_signal;
  uint32_t sig;
  uint32_t timer_sig;
  zelt_signal_t signal;
  uint8_t timer_avail;
  uint8_t timed_out;
  uint8_t inited;
} bxp_client_os_params;

int bxp_client_os_params_init(bxp_client_os_params *p);
void bxp_client_os_params_deinit(bxp_client_os_params *p);
void bxp_client_os_signal_set(bxp_client_os_params *p);
void bxp_client_os_signal_clear(bxp_client_os_params *p);
void bxp_client_os_signal_wait(bxp_client_os_params *p, uint32_t timeout_ms);
zelt_signal_t *bxp_client_os_signal_obj(bxp_client_os_params *p);

typedef void (*bxp_client_ind_cb)(bxp_client_handle h, uint32_t msg_id, const void *ind_buf, uint32_t ind_len,
                                  void *data);
typedef void (*bxp_client_error_cb)(bxp_client_handle h, bxp_client_error err, void *data);
#define BXP_CLIENT_SERVICE_NEW 0u
#define BXP_CLIENT_SERVICE_LEFT 1u
typedef void (*bxp_client_notify_cb)(bxp_client_handle h, const bxp_idl_service_object *svc, uint32_t event,
                                     void *data);
typedef void (*bxp_client_release_cb)(void *data);
typedef void (*bxp_client_recv_msg_async_cb)(bxp_client_handle h, uint32_t msg_id, void *resp, uint32_t resp_len,
                                             void *data, bxp_client_error err);
typedef void (*bxp_client_log_cb)(bxp_client_handle h, uint32_t direction, uint32_t msg_id, uint32_t txn_id,
                                  const void *body, uint32_t len, bxp_client_error err, void *data);

/* ---- client transports (the transport table of at most 4) -------------------- */
struct bxp_client_struct;
typedef struct bxp_client_xport_ops_type {
  void *(*open)(void *xport_data, struct bxp_client_struct *clnt, uint32_t service_id, uint32_t version,
                void *addr, uint32_t max_rx_len);
  int (*send)(void *handle, const void *addr, const uint8_t *buf, uint32_t len);
  void (*close)(void *handle);
  uint32_t (*lookup)(void *xport_data, uint8_t xport_num, uint32_t service_id, uint32_t version,
                     uint32_t *num_entries, bxp_service_info *service_info);
  uint32_t (*addr_len)(void);
} bxp_client_xport_ops_type;

/* The client-handle table lock and the transport-table lock, once. */
void bxp_fw_client_locks_init(void);
/* The transport table: at most 4 entries, each with an 8-bit id unique in
 * the table, taken from a running id. Nothing happens for null ops, before
 * bxp_fw_client_locks_init, for a pair already registered or a full table.
 * Every client is connected through every registered transport. */
void bxp_fw_xport_register(const bxp_client_xport_ops_type *ops, void *xport_data);

/* Entry points of a client transport into the client core. */
void bxp_cci_xport_event_new_server(struct bxp_client_struct *clnt, const void *addr);
void bxp_cci_xport_event_remove_server(struct bxp_client_struct *clnt, const void *addr);
void bxp_cci_xport_recv(struct bxp_client_struct *clnt, const void *addr, const uint8_t *buf, uint32_t len);
void bxp_cci_xport_resume(struct bxp_client_struct *clnt);
void bxp_cci_xport_closed(struct bxp_client_struct *clnt);

/* ---- clients --------------------------------------------------------------- */
bxp_client_error bxp_client_get_service_list(const bxp_idl_service_object *svc, bxp_service_info *info,
                                             uint32_t *num_entries, uint32_t *num_services);
bxp_client_error bxp_client_get_any_service(const bxp_idl_service_object *svc, uint32_t instance,
                                            bxp_service_info *info);
bxp_client_error bxp_client_init(const bxp_service_info *info, const bxp_idl_service_object *svc,
                                 bxp_client_ind_cb ind_cb, void *ind_data, bxp_client_os_params *os_params,
                                 bxp_client_handle *out);
bxp_client_error bxp_client_init_wait(const bxp_idl_service_object *svc, uint32_t instance, bxp_client_ind_cb ind_cb,
                                      void *ind_data, bxp_client_os_params *os_params, uint32_t timeout_ms,
                                      bxp_client_handle *out);
bxp_client_error bxp_client_notifier_init(const bxp_idl_service_object *svc, bxp_client_os_params *os_params,
                                          bxp_client_handle *out);
bxp_client_error bxp_client_register_notify_cb(bxp_client_handle h, bxp_client_notify_cb cb, void *data);
bxp_client_error bxp_client_register_error_cb(bxp_client_handle h, bxp_client_error_cb cb, void *data);
bxp_client_error bxp_client_release_async(bxp_client_handle h, bxp_client_release_cb cb, void *data);
bxp_client_error bxp_client_release(bxp_client_handle h);
bxp_client_error bxp_client_get_instance_id(const bxp_service_info *info, uint32_t *instance);
bxp_client_error bxp_client_message_encode(bxp_client_handle h, uint32_t msg_type, uint32_t msg_id,
                                           const void *c_struct, uint32_t c_len, void *buf, uint32_t buf_len,
                                           uint32_t *enc_len);
bxp_client_error bxp_msg_decode(bxp_client_handle h, uint32_t msg_type, uint32_t msg_id, const void *buf,
                                uint32_t buf_len, void *c_struct, uint32_t c_len);

/* ---- transactions ---------------------------------------------------------- */
bxp_client_error bxp_client_send_msg_sync(bxp_client_handle h, uint32_t msg_id, const void *req, uint32_t req_len,
                                          void *resp, uint32_t resp_len, uint32_t timeout_ms);
bxp_client_error bxp_client_send_msg_async(bxp_client_handle h, uint32_t msg_id, const void *req, uint32_t req_len,
                                           void *resp, uint32_t resp_len, bxp_client_recv_msg_async_cb cb, void *data,
                                           bxp_txn_handle *txn);
bxp_client_error bxp_client_send_raw_msg_sync(bxp_client_handle h, uint32_t msg_id, const void *req, uint32_t req_len,
                                              void *resp, uint32_t resp_len, uint32_t *resp_out_len,
                                              uint32_t timeout_ms);
bxp_client_error bxp_client_send_raw_msg_async(bxp_client_handle h, uint32_t msg_id, const void *req, uint32_t req_len,
                                               void *resp, uint32_t resp_len, bxp_client_recv_msg_async_cb cb,
                                               void *data, bxp_txn_handle *txn);
bxp_client_error bxp_client_delete_async_txn(bxp_client_handle h, bxp_txn_handle txn);
bxp_client_error bxp_client_register_log_cb(bxp_client_handle h, bxp_client_log_cb cb, void *data);

/* ---- the client transport over the IPC router -------------------------------- */
extern const bxp_client_xport_ops_type bxp_ipc_client_xport;

#ifdef __cplusplus
}
#endif
#endif
