/*
 * The AT MQTT commands: #MQEN, #MQCFG, #MQCFG2, #MQWCFG, #MQTCFG, #MQCONN,
 * #MQDISC, #MQSUB, #MQUNS, #MQPUBS and #MQREAD on two instances (1 and 2),
 * each over one client of the MQTT module API (ymra_mqtt.h), and what
 * reaches the host without a command: "#MQRING" for a stored message and
 * "#MQCONN: <n>,DISCONNECT" for a connection that ended by itself.
 *
 * State: the instance table (two entries, a record each while enabled) and
 * the received-message store, thirty slots shared by both instances. The
 * store is guarded by "mqtt_QSem"; message ids are slot positions + 1, the
 * lowest free slot first. At the bound (thirty unread messages) a new
 * arrival is announced as "#MQRING: 0" and dropped. Nothing is stored in
 * non-volatile memory.
 *
 * Threads: the commands run on the family's own AT task, one at a time;
 * the callbacks run on the module API's tasks and touch only the store
 * (under its semaphore) and the reassembly fields of their own record.
 *
 * Decisions:
 *  - The instance table is read by the callbacks under the table's mutex
 *    (a leaf), so a disable cannot free a record under a callback.
 *  - TLS uses SSL ID 1 of the secure-socket AT layer with its settings, so
 *    the broker is verified as that layer's defaults say.
 *  - The test replies keep their advertised limits; the set forms enforce
 *    only the checks listed with each command.
 */
#ifndef ATMQTT_H
#define ATMQTT_H

#include <stdint.h>

#include "ymra_atp.h"
#include "ymra_mqtt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MQTT_AT_INSTANCES 2
#define MQTT_AT_STORE_SLOTS 30
#define MQTT_AT_SSL_ID 1u
#define MQTT_AT_SSL_OWNER 3u

typedef struct mqtt_at_instance {
  uint8_t ssl;
  ymra_mqtt_handle client;
  char *host;
  uint16_t port;
  ymra_ssl_config_handle ssl_config;
  ymra_ssl_ctxt_handle ssl_ctxt;
  uint8_t *reasm;
  uint32_t reasm_len;
} mqtt_at_instance;

typedef struct mqtt_at_msg {
  uint8_t free;
  int8_t instance;
  uint8_t id;
  char *topic;
  uint8_t *payload;
  uint32_t payload_len;
} mqtt_at_msg;

/* The feature init: the AT task, the eleven commands, the store. */
void app_init_MQTT(ymra_atp_handle_t h);

/* The instance table and the received-message store, described in
 * atmq_store.h and defined by ATMQ_STORE_API; and the storing of a
 * message (1 on success). */
int32_t mqtt_at_getClientHandle(uint8_t instance, mqtt_at_instance **out);
int32_t mqtt_at_setClientHandle(uint8_t instance, mqtt_at_instance *rec);
int32_t mqtt_at_clearClientHandle(uint8_t instance);
int32_t mqtt_at_clientIsAvailable(uint8_t instance);
int32_t mqtt_at_getInstanceCount(void);
int32_t mqtt_at_getEnabledCount(void);
int32_t mqtt_at_clientInit(uint8_t instance);
int32_t mqtt_at_clientDeinit(uint8_t instance);
int32_t mqtt_at_MsgQInit(void);
int32_t mqtt_at_MsgQGetFreeId(void);
mqtt_at_msg *mqtt_at_MsgQGetItem(int32_t id);
int32_t mqtt_at_MsgQFreeMsg(mqtt_at_msg *slot);
int32_t mqtt_at_MsgQGetUnreadCount(int32_t instance);
void mqtt_at_MsgQFreeInstance(int32_t instance);
int32_t mqtt_at_MsgQPutItem(int32_t id, int32_t instance, const char *topic, uint16_t topic_len,
                            const uint8_t *payload, uint32_t payload_len);

/* A whole received message of the client: stored and announced with
 * "#MQRING: <instance>,<id>,<topic>,<length>" ("#MQRING: 0" when the store
 * is full); a message without topic or payload is dropped silently. */
void mqtt_at_ringNotify(ymra_mqtt_handle h, const char *topic, uint16_t topic_len, const uint8_t *payload,
                        uint32_t len);
/* "#MQCONN: <instance>,DISCONNECT" for the instance of the record. */
void mqtt_at_disconnectNotify(const mqtt_at_instance *rec);

/* The callbacks given to the module API. */
void mqtt_at_eventCallback(ymra_mqtt_handle h, uint32_t event, uint32_t size, void *data, void *user);
void mqtt_at_messageCallback(ymra_mqtt_handle h, void *user, const char *topic, uint16_t topic_len,
                             const uint8_t *payload, uint32_t payload_len, uint8_t more);

#ifdef __cplusplus
}
#endif

#endif /* ATMQTT_H */
