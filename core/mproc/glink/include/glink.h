/*
 * G-Link client interface: named, bidirectional channels to the other
 * processors, receiver-driven (a sender sends only into a receive intent
 * that the far side announced).
 *
 * The channel handle stays valid from a successful glink_open until the
 * close completes (notify_state GLINK_LOCAL_DISCONNECTED). Callbacks run in
 * the transport's receive context or the transmit thread, never with a
 * G-Link lock held; they may call back into G-Link.
 */
#ifndef GLINK_H
#define GLINK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t glink_err_type;
#define GLINK_STATUS_SUCCESS 0
#define GLINK_STATUS_INVALID_PARAM (-1)
#define GLINK_STATUS_OUT_OF_RESOURCES (-3)
#define GLINK_STATUS_NO_TRANSPORT (-4)
#define GLINK_STATUS_NO_REMOTE_INTENT_FOUND (-5)
#define GLINK_STATUS_CH_NOT_FULLY_OPENED (-6)
#define GLINK_STATUS_CH_ALREADY_CLOSED (-7)
#define GLINK_STATUS_API_NOT_SUPPORTED (-8)
#define GLINK_STATUS_TX_CMD_FAILURE (-10)
#define GLINK_STATUS_CH_ALREADY_OPEN (-11)
#define GLINK_STATUS_TIMEOUT (-12)

typedef enum glink_channel_event_type {
  GLINK_CONNECTED = 0,
  GLINK_LOCAL_DISCONNECTED = 1,
  GLINK_REMOTE_DISCONNECTED = 2,
} glink_channel_event_type;

#define GLINK_OPT_INITIAL_XPORT 0x1u   /* the channel may migrate */
#define GLINK_OPT_OPTION_WORDS 0x2u    /* the two option words are given */
#define GLINK_TX_REQ_INTENT 0x1u       /* glink_tx: ask for an intent and wait */

typedef struct glink_channel_ctx *glink_handle_type;

typedef void *(*glink_buffer_provider_fn)(void *iovec, size_t offset, size_t *size);

typedef void (*glink_rx_notification_cb)(glink_handle_type h, const void *priv,
                                         const void *pkt_priv, const void *ptr, size_t size,
                                         size_t intent_used);
typedef void (*glink_rx_tracer_pkt_notification_cb)(glink_handle_type h, const void *priv,
                                                    const void *pkt_priv, const void *ptr,
                                                    size_t size);
typedef void (*glink_rxv_notification_cb)(glink_handle_type h, const void *priv,
                                          const void *pkt_priv, void *iovec, size_t size,
                                          size_t intent_used, glink_buffer_provider_fn vprovider,
                                          glink_buffer_provider_fn pprovider);
typedef void (*glink_tx_notification_cb)(glink_handle_type h, const void *priv,
                                         const void *pkt_priv, const void *ptr, size_t size);
typedef void (*glink_state_notification_cb)(glink_handle_type h, const void *priv,
                                            glink_channel_event_type event);
typedef int (*glink_notify_rx_intent_req_cb)(glink_handle_type h, const void *priv,
                                             size_t req_size);
typedef void (*glink_notify_remote_rx_intent_cb)(glink_handle_type h, const void *priv,
                                                 size_t size);
typedef void (*glink_notify_rx_sigs_cb)(glink_handle_type h, const void *priv, uint32_t prev,
                                        uint32_t curr);
typedef void (*glink_notify_rx_abort_cb)(glink_handle_type h, const void *priv,
                                         const void *pkt_priv);
typedef void (*glink_notify_tx_abort_cb)(glink_handle_type h, const void *priv,
                                         const void *pkt_priv);

typedef struct glink_open_config {
  const char *transport; /* NULL: any */
  const char *remote_ss;
  const char *name;
  uint32_t options;
  const void *priv;
  glink_rx_notification_cb notify_rx;
  glink_rx_tracer_pkt_notification_cb notify_rx_tracer_pkt;
  glink_rxv_notification_cb notify_rxv;
  glink_tx_notification_cb notify_tx_done;
  glink_state_notification_cb notify_state;
  glink_notify_rx_intent_req_cb notify_rx_intent_req;
  glink_notify_remote_rx_intent_cb notify_remote_rx_intent;
  glink_notify_rx_sigs_cb notify_rx_sigs;
  glink_notify_rx_abort_cb notify_rx_abort;
  glink_notify_tx_abort_cb notify_tx_abort;
  uint32_t rx_intent_req_timeout_ms;
  uint32_t option_words[2];
} glink_open_config;

typedef enum glink_link_state_type { GLINK_LINK_STATE_UP = 0, GLINK_LINK_STATE_DOWN = 1 } glink_link_state_type;

typedef struct glink_link_info {
  const char *xport;
  const char *remote_ss;
  glink_link_state_type link_state;
} glink_link_info;

typedef void (*glink_link_state_notif_cb)(glink_link_info *info, void *priv);
typedef struct glink_link_notif *glink_link_handle_type;

typedef struct glink_link_id {
  uint32_t version; /* GLINK_LINK_ID_VER */
  const char *xport;
  const char *remote_ss;
  glink_link_state_notif_cb link_notifier;
  glink_link_handle_type handle;
} glink_link_id;
#define GLINK_LINK_ID_VER 1u

glink_err_type glink_open(glink_open_config *cfg, glink_handle_type *handle);
glink_err_type glink_close(glink_handle_type handle);
glink_err_type glink_tx(glink_handle_type handle, const void *pkt_priv, const void *data,
                        size_t size, uint32_t options);
glink_err_type glink_txv(glink_handle_type handle, const void *pkt_priv, void *iovec, size_t size,
                         glink_buffer_provider_fn vprovider, glink_buffer_provider_fn pprovider,
                         uint32_t options);
glink_err_type glink_queue_rx_intent(glink_handle_type handle, const void *pkt_priv, size_t size);
/* Gives a delivered packet back. A packet whose channel went while the
 * client held it (a remote restart) is found by its buffer alone, whatever
 * the handle: its buffer goes back to the transport, with 0, or -6 when a
 * reuse was asked (the intent cannot be queued again without its channel;
 * the client forgets it as on a closed channel). */
glink_err_type glink_rx_done(glink_handle_type handle, const void *ptr, int reuse);
glink_err_type glink_sigs_set(glink_handle_type handle, uint32_t sigs);
glink_err_type glink_sigs_local_get(glink_handle_type handle, uint32_t *sigs);
glink_err_type glink_sigs_remote_get(glink_handle_type handle, uint32_t *sigs);
glink_err_type glink_register_link_state_cb(glink_link_id *link_id, void *priv);
glink_err_type glink_deregister_link_state_cb(glink_link_handle_type handle);
glink_err_type glink_rx_poll(glink_handle_type handle);

/* Address providers. */
void *glink_single_buffer_vprovider(void *iovec, size_t offset, size_t *size);
void *glink_iovec_vprovider(void *iovec, size_t offset, size_t *size);
void *glink_iovec_pprovider(void *iovec, size_t offset, size_t *size);

/* Start-up entries. */
void glink_init(void);
/* The start-up table's entry "glink": the transport's two logs, then its
 * locks and lists (glink_init does both, once). */
void glink_startup_init(void);
void xport_smem_init(void);
/* Channel records on the modem's shared-memory transport (diagnostics). */
uint32_t xport_smem_channel_count(void);

/* The two logs as text lines (tests and the debug tools): which 0 is
 * "G-LINK ULOG", 1 "G-LINK ERROR ULOG". Returns the length copied. */
size_t glink_log_snapshot(int which, char *out, size_t size);

/* The log filter of "G-LINK ULOG", for debugging. With a channel name,
 * channel events are logged only for the channel of that name on that
 * host, recorded when it is added and forgotten when it is freed (nothing
 * matches afterwards until the filter is set again); a null name turns the
 * filter off. xport_mask selects the transport-internal events: bit 0
 * "RPM", bit 1 "SMEM" (GLINK_LOG_FILTER_XPORT_DEFAULT logs the latter
 * only). 0, or -1 for an unknown host or a name of 32 characters or more. */
#define GLINK_LOG_FILTER_XPORT_DEFAULT 0xFFFFFFFEu
int glink_log_filter_set(const char *channel, const char *remote_ss, uint32_t xport_mask);

#ifdef __cplusplus
}
#endif
#endif
