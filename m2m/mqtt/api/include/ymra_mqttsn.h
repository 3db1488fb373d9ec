/*
 * The MQTT-SN module API: client instances over UDP on the protocol core
 * (mqttsn_client.h), for the AT MQTT-SN commands and application modules.
 *
 * An instance (`ymra_mqttsn_client`) is made by ymra_mqttsn_init and
 * configured with ymra_mqttsn_conf; ymra_mqttsn_socket opens the UDP
 * socket to the gateway (status 1), ymra_mqttsn_connect connects (2).
 * While connected a receive task "MQTTSN_Async" (one per instance) reads
 * the gateway's messages; when nothing arrives for the keep-alive time
 * (the sleep duration while asleep) it posts the instance to
 * "ping_queue", whose task "MQTTSN_Ping" (one for all instances) sends the
 * PINGREQ; one missing PINGRESP drops the connection. Exchanges that time
 * out are tried five times in all.
 *
 * Status: 0 not connected, 1 socket open, 2 connected, 3 connection lost
 * (receive task), 4 keep-alive failed (ping task), 6 asleep, 10
 * disconnecting. A connection that ends without the caller asking for it
 * reports event 0 with the reason once the status is back at 0; the event
 * runs on the receive or ping task under "mqttsn_conn_sem" and must not
 * call back into the instance.
 *
 * Ownership and locks: the instance owns its strings, buffers and tasks.
 * "mqttsn_conn_sem" serialises connect and disconnect, "mqttsn_packetid_sem"
 * the message-id counter; the instance list's mutex is a leaf; the core's
 * locks come after "mqttsn_conn_sem". The ping task and each exchange
 * enter the instance (a use count under the list's mutex, taken only in a
 * status that allows it); the disconnect deletes the core's locks, and the
 * deinit frees the instance, only once no other task is inside. One
 * disconnect runs per connection: a second caller is refused (-1) at once.
 *
 * Decisions:
 *  - The receive task is made at each connect from status 1 and ended by
 *    the disconnect, which closes the socket and waits (bounded) for it,
 *    rather than terminating it wherever it stands.
 *  - A gateway's non-zero CONNACK return code gives result 0 and the code
 *    out, but leaves the status where it was (1), so the instance is not
 *    taken for connected.
 *  - The DISCONNECT that confirms a sleep request ends that request with
 *    0 and leaves the session in place, whichever task reads it.
 *  - After ymra_mqttsn_awake the status stays 6; ymra_mqttsn_connect
 *    returns the instance to 2.
 *  - A successful will-topic update keeps the will flag set.
 *  - The gateway is resolved for IPv4 only; the PDP handle (option 13) is
 *    stored but not used by the socket.
 *  - QoS above 2 is refused (-1) for subscribe and the will, and above 3
 *    (QoS -1) for publish, before anything is sent.
 *  - Instances are found in the list by identity, not by content.
 *  - A sleep duration of 0 while asleep waits the keep-alive time.
 */
#ifndef YMRA_MQTTSN_H
#define YMRA_MQTTSN_H

#include <stdint.h>

#include "mqttsn_client.h"
#include "ymra_os.h"
#include "ymra_pdp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_MQTTSN_BUFFER_BYTES 1024u
#define YMRA_MQTTSN_DEFAULT_TIMEOUT_MS 10000u
#define YMRA_MQTTSN_DEFAULT_KEEPALIVE_S 20u
#define YMRA_MQTTSN_MAX_INSTANCES 8u
#define YMRA_MQTTSN_ATTEMPTS 5
#define YMRA_MQTTSN_TOPIC_TEXT_BYTES 16u

enum {
  YMRA_MQTTSN_STATUS_DISCONNECTED = 0,
  YMRA_MQTTSN_STATUS_SOCKET = 1,
  YMRA_MQTTSN_STATUS_CONNECTED = 2,
  YMRA_MQTTSN_STATUS_LOST = 3,
  YMRA_MQTTSN_STATUS_PING_FAILED = 4,
  YMRA_MQTTSN_STATUS_ASLEEP = 6,
  YMRA_MQTTSN_STATUS_DISCONNECTING = 10,
};

/* ymra_mqttsn_conf options. */
enum {
  YMRA_MQTTSN_OPT_CLIENT_ID = 0,
  YMRA_MQTTSN_OPT_CMD_TIMEOUT = 1,
  YMRA_MQTTSN_OPT_SSL = 2,
  YMRA_MQTTSN_OPT_KEEPALIVE = 3,
  YMRA_MQTTSN_OPT_CLEAN_SESSION = 4,
  YMRA_MQTTSN_OPT_WILL = 5,
  YMRA_MQTTSN_OPT_PDP_CID = 6,
  YMRA_MQTTSN_OPT_GET_CLIENT_ID = 7,
  YMRA_MQTTSN_OPT_GET_CMD_TIMEOUT = 8,
  YMRA_MQTTSN_OPT_GET_KEEPALIVE = 9,
  YMRA_MQTTSN_OPT_GET_CLEAN_SESSION = 10,
  YMRA_MQTTSN_OPT_GET_WILL = 11,
  YMRA_MQTTSN_OPT_GET_PDP_CID = 12,
  YMRA_MQTTSN_OPT_PDP_HANDLE = 13,
};

#define YMRA_MQTTSN_EVENT_DISCONNECT 0u
#define YMRA_MQTTSN_EVENT_MESSAGE 1u

/* The will of option 5 and of the will-topic update. */
typedef struct ymra_mqttsn_will {
  uint32_t flag;
  int32_t qos;
  uint32_t retain;
  const char *topic;
  const char *message;
  uint32_t length;
} ymra_mqttsn_will;

/* Event 1's record, valid during the call only. The topic text is the
 * short name (type 2) or the topic id in decimal (types 0 and 1). */
typedef struct ymra_mqttsn_msg_ind {
  uint8_t topic_type;
  const char *topic;
  uint16_t topic_len;
  const uint8_t *payload;
  uint32_t payload_len;
  uint32_t more;
} ymra_mqttsn_msg_ind;

typedef struct ymra_mqttsn_client *ymra_mqttsn_handle;

/* Event 0: data points to the 32-bit reason; event 1: to a
 * ymra_mqttsn_msg_ind. */
typedef void (*ymra_mqttsn_event_cb)(ymra_mqttsn_handle h, uint32_t event, uint32_t size, void *data, void *user);

typedef struct ymra_mqttsn_client {
  SN_Client core; /* first: the instance is also the core's client */
  MqttNet net;
  /* configuration */
  uintptr_t reserved0;
  uint8_t reserved1;
  char *client_id;
  uintptr_t reserved2;
  uint8_t will_flag;
  int32_t will_qos;
  uint8_t will_retain;
  char *will_topic;
  char *will_message;
  uint16_t will_len;
  uint8_t pdp_cid;
  ymra_pdp_handle pdp;
  uintptr_t reserved3;
  uint32_t cmd_timeout_ms;
  uint16_t keep_alive_sec;
  uint8_t clean_session;
  uint8_t *tx_buf;
  uint8_t *rx_buf;
  uintptr_t reserved4;
  ymra_mqttsn_event_cb event_cb;
  void *user;
  volatile uint32_t status;
  int32_t last_error;
  YMRA_OS_TASK_HANDLE async_task;
  YMRA_OS_SEM_HANDLE async_done; /* given by the receive task as it ends */
  uint8_t missed_pings;
  uint16_t packet_id;
  YMRA_OS_SEM_HANDLE packetid_sem;
  YMRA_OS_SEM_HANDLE conn_sem;
  ymra_mqttsn_msg_ind ind;
  char *topic;
  uint16_t topic_len;
  uint16_t sleep_duration;
  volatile uint8_t closing; /* a disconnect closes the socket */
} ymra_mqttsn_client;

int32_t ymra_mqttsn_init(ymra_mqttsn_handle *out, ymra_mqttsn_event_cb cb, void *user);
int32_t ymra_mqttsn_conf(ymra_mqttsn_handle h, uint32_t nargs, uint32_t option, void *value);
int32_t ymra_mqttsn_socket(ymra_mqttsn_handle h, const char *host, uint16_t port);
int32_t ymra_mqttsn_connect(ymra_mqttsn_handle h, uint8_t *return_code);
int32_t ymra_mqttsn_register(ymra_mqttsn_handle h, const char *topic, uint16_t *topic_id, uint8_t *return_code);
/* qos 0 to 2, or 3 for QoS -1; topic_type 0 and 1 use topic_id, 2 the
 * two characters of short_name. */
int32_t ymra_mqttsn_publish(ymra_mqttsn_handle h, uint8_t qos, uint8_t retain, uint8_t topic_type, uint16_t topic_id,
                            const char *short_name, const char *payload, uint32_t reserved, uint8_t *return_code);
int32_t ymra_mqttsn_subscribe(ymra_mqttsn_handle h, uint8_t qos, uint8_t topic_type, const char *topic,
                              uint16_t topic_id, uint16_t *topic_id_out, uint8_t *return_code);
int32_t ymra_mqttsn_unsubscribe(ymra_mqttsn_handle h, uint8_t topic_type, const char *topic, uint16_t topic_id);
int32_t ymra_mqttsn_willTopicUpdate(ymra_mqttsn_handle h, const ymra_mqttsn_will *will, uint8_t *return_code);
int32_t ymra_mqttsn_willMsgUpdate(ymra_mqttsn_handle h, const char *message, uint16_t length, uint8_t *return_code);
int32_t ymra_mqttsn_ping(ymra_mqttsn_handle h);
int32_t ymra_mqttsn_sleep(ymra_mqttsn_handle h, uint16_t duration_s);
int32_t ymra_mqttsn_awake(ymra_mqttsn_handle h);
int32_t ymra_mqttsn_disconnect(ymra_mqttsn_handle h);
int32_t ymra_mqttsn_deinit(ymra_mqttsn_handle h);
int32_t ymra_mqttsn_getClientStatus(ymra_mqttsn_handle h, uint8_t *status);
/* The next message id: 1 to 65535, then 1 again; -14 when the semaphore fails. */
int32_t ymra_mqttsn_next_packet_id(ymra_mqttsn_handle h);
/* Instances in the list now. */
uint32_t ymra_mqttsn_instance_count(void);
/* Router module 33 for application modules (ymra_mqttsn_api.h): 0, or -1. */
int32_t ymra_mqttsn_api_register(void);

#ifdef __cplusplus
}
#endif

#endif /* YMRA_MQTTSN_H */
