/*
 * The MQTT module API: client instances over the protocol core
 * (mqtt_client.h), for the AT MQTT commands and application modules.
 *
 * An instance (`ymra_mqtt_client`) is made by ymra_mqtt_init, configured
 * with ymra_mqtt_conf (taking effect at the next connect), connected with
 * ymra_mqtt_connect and destroyed by ymra_mqtt_deinit. While connected a
 * receive task "MQTT_Async" (one per instance) reads the broker's packets
 * and delivers messages through the instance's callbacks; a one-shot
 * keep-alive timer, restarted by every packet written, posts the instance
 * to "ping_queue", whose task "MQTT_Ping" (one for all instances) sends the
 * PINGREQ. One missing PINGRESP drops the connection.
 *
 * Status byte: 0 not connected, 1 connected, 2 connection lost (receive
 * task), 3 keep-alive failed (ping task), 8 disconnecting. A connection
 * that ends without the caller asking for it reports event 0 with the
 * reason (the last error) once the status is back at 0, so a host that
 * reconnects on the event is not refused. The event runs on the receive
 * or ping task under "mqtt_conn_sem": it must not call back into the
 * instance.
 *
 * Ownership and locks: the instance owns its strings, buffers, will record
 * and tasks. "mqtt_conn_sem" serialises connect and disconnect of one
 * instance; the instance list's mutex is a leaf taken only for list
 * operations; the core's locks come after "mqtt_conn_sem". The ping task
 * and each exchange enter the instance (a use count under the list's
 * mutex, taken only while it is connected); the disconnect deletes the
 * core's locks, and the deinit frees the instance, only once no other
 * task is inside. One disconnect runs per connection: a second caller
 * is refused (-1) at once.
 *
 * Decisions:
 *  - The receive task is made at each successful connect and ended at the
 *    disconnect: a disconnect the caller asks for closes the socket, which
 *    wakes the task out of its wait, and waits (bounded) for it to end,
 *    instead of terminating it wherever it stands (it may hold the core's
 *    locks or the heap's).
 *    The task state a connect traces is the kernel's state of the previous
 *    connection's task as the connect found it (1 ended, 2 ended by force,
 *    3 none yet); making the new task is the restart of states 1 and 2.
 *  - Besides the network error (-8), a malformed packet from the broker
 *    (-2, -3, -4) ends the receive task: the stream cannot be trusted past
 *    it. The connection drops and event 0 reports the code.
 *  - QoS above 2 is refused (-1) for publish, subscribe and will, before
 *    anything is sent.
 *  - Instances are found in the list by identity, not by content.
 *  - The password (option 8) is never traced.
 */
#ifndef YMRA_MQTT_H
#define YMRA_MQTT_H

#include <stdint.h>

#include "mqtt_client.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "ymra_ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_MQTT_BUFFER_BYTES 1024u
#define YMRA_MQTT_DEFAULT_TIMEOUT_MS 10000u
#define YMRA_MQTT_DEFAULT_KEEPALIVE_S 20u
#define YMRA_MQTT_ASYNC_WAIT_MS 3600000
#define YMRA_MQTT_MAX_INSTANCES 8u

enum {
  YMRA_MQTT_STATUS_DISCONNECTED = 0,
  YMRA_MQTT_STATUS_CONNECTED = 1,
  YMRA_MQTT_STATUS_LOST = 2,
  YMRA_MQTT_STATUS_PING_FAILED = 3,
  YMRA_MQTT_STATUS_DISCONNECTING = 8,
};

/* ymra_mqtt_conf options. */
enum {
  YMRA_MQTT_OPT_CLIENT_ID = 0,
  YMRA_MQTT_OPT_CMD_TIMEOUT = 1,
  YMRA_MQTT_OPT_SSL = 2,
  YMRA_MQTT_OPT_KEEPALIVE = 3,
  YMRA_MQTT_OPT_CLEAN_SESSION = 4,
  YMRA_MQTT_OPT_PROTOCOL = 5,
  YMRA_MQTT_OPT_WILL = 6,
  YMRA_MQTT_OPT_USERNAME = 7,
  YMRA_MQTT_OPT_PASSWORD = 8,
  YMRA_MQTT_OPT_PDP_CID = 9,
  YMRA_MQTT_OPT_GET_CLIENT_ID = 10,
  YMRA_MQTT_OPT_GET_CMD_TIMEOUT = 11,
  YMRA_MQTT_OPT_GET_KEEPALIVE = 12,
  YMRA_MQTT_OPT_GET_CLEAN_SESSION = 13,
  YMRA_MQTT_OPT_NONE = 14,
  YMRA_MQTT_OPT_GET_WILL = 15,
  YMRA_MQTT_OPT_GET_PDP_CID = 16,
  YMRA_MQTT_OPT_PDP_HANDLE = 17,
};

#define YMRA_MQTT_EVENT_DISCONNECT 0u
#define YMRA_MQTT_EVENT_MESSAGE 1u

typedef struct ymra_mqtt_client *ymra_mqtt_handle;

/* Event 0: data points to the 32-bit reason; event 1: to a
 * ymra_mqtt_msg_ind (size 20), valid during the call only. */
typedef void (*ymra_mqtt_event_cb)(ymra_mqtt_handle h, uint32_t event, uint32_t size, void *data, void *user);
/* Replaces event 1 when set: one call per received piece. */
typedef void (*ymra_mqtt_generic_msg_cb)(ymra_mqtt_handle h, void *ctx, const char *topic, uint16_t topic_len,
                                         const uint8_t *payload, uint32_t payload_len, uint8_t more);

typedef struct ymra_mqtt_msg_ind {
  const char *topic;
  uint16_t topic_len;
  const uint8_t *payload;
  uint32_t payload_len;
  uint8_t more;
} ymra_mqtt_msg_ind;

/* A topic entry: filter, QoS in the low byte of the second word, two words
 * not read. */
typedef struct ymra_mqtt_topic {
  const char *topic;
  uint32_t qos;
  uintptr_t reserved1;
  uintptr_t reserved2;
} ymra_mqtt_topic;

typedef struct ymra_mqtt_client {
  MqttClient core; /* first: the instance is also the core's client */
  MqttNet net;
  /* configuration */
  uint8_t reserved;
  char *username;
  char *password;
  char *client_id;
  uint32_t tls;
  uint8_t will_flag, will_qos, will_retain;
  char *will_topic;
  char *will_message;
  uint8_t pdp_cid;
  ymra_pdp_handle pdp;
  uint8_t protocol_version;
  uint32_t cmd_timeout_ms;
  uint16_t keep_alive_sec;
  uint8_t clean_session;
  ymra_ssl_config_handle tls_config;
  ymra_ssl_ctxt_handle tls_ctxt;
  uint8_t *tx_buf;
  uint8_t *rx_buf;
  void *user;
  ymra_mqtt_event_cb event_cb;
  MqttPublish *will;
  volatile uint8_t status;
  int32_t last_error;
  YMRA_OS_TASK_HANDLE async_task;
  YMRA_OS_SEM_HANDLE async_done; /* given by the receive task as it ends */
  uint8_t missed_pings;
  YMRA_OS_SEM_HANDLE conn_sem;
  char *topic;
  uint16_t topic_len;
  ymra_mqtt_generic_msg_cb generic_cb;
  void *generic_ctx;
  ymra_mqtt_msg_ind ind;
  YMRA_OS_TMR_HANDLE keepalive;
} ymra_mqtt_client;

int32_t ymra_mqtt_init(ymra_mqtt_handle *out, ymra_mqtt_event_cb cb, void *user);
int32_t ymra_mqtt_conf(ymra_mqtt_handle h, uint32_t nargs, uint32_t option, ...);
int32_t ymra_mqtt_connect(ymra_mqtt_handle h, const char *host, uint16_t port);
int32_t ymra_mqtt_publish(ymra_mqtt_handle h, uint8_t qos, uint8_t retain, uint16_t packet_id, const char *topic,
                          const uint8_t *payload, uint32_t len);
int32_t ymra_mqtt_subscribe(ymra_mqtt_handle h, uint16_t packet_id, int32_t count, const ymra_mqtt_topic *topics);
int32_t ymra_mqtt_unsubscribe(ymra_mqtt_handle h, uint16_t packet_id, int32_t count, const ymra_mqtt_topic *topics);
int32_t ymra_mqtt_ping(ymra_mqtt_handle h);
int32_t ymra_mqtt_disconnect(ymra_mqtt_handle h);
int32_t ymra_mqtt_deinit(ymra_mqtt_handle h);
int32_t ymra_mqtt_getClientStatus(ymra_mqtt_handle h, uint8_t *status);
int32_t ymra_mqtt_setClientStatus(ymra_mqtt_handle h, uint8_t status);
int32_t ymra_mqtt_setGenericMsgCb(ymra_mqtt_handle h, void *reserved1, void *reserved2, ymra_mqtt_generic_msg_cb cb,
                                  void *ctx);
/* Instances in the list now. */
uint32_t ymra_mqtt_instance_count(void);
/* The compare callback of a module-API list of client records: 0 when
 * the two records are equal byte for byte over the whole record, -1 when
 * not or for a null pointer. */
int ymra_mqtt_handle_compare(void *a, void *b);
/* Router module 30 for application modules (ymra_mqtt_api.h): 0, or -1. */
int32_t ymra_mqtt_api_register(void);

#ifdef __cplusplus
}
#endif

#endif /* YMRA_MQTT_H */
