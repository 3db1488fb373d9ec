/*
 * The AT MQTT-SN commands: the sixteen #MQSN commands on two instances (1
 * and 2), each over one client of the MQTT-SN module API (ymra_mqttsn.h),
 * served by one table-driven dispatch on the family's own AT task; and
 * what reaches the host without a command: "#MQSNRING" for a stored
 * message and "#MQSNCONN: <n>,DISCONNECT" for a connection that ended by
 * itself.
 *
 * State: the instance table (two entries, a record each while enabled) and
 * the received-message store, thirty slots shared by both instances under
 * "mqttsn_QSem"; message ids are slot positions + 1, the lowest free slot
 * first. At the bound (thirty unread messages) a new arrival is announced
 * as "#MQRING: 0" and dropped. Nothing is stored in non-volatile memory.
 *
 * Threads: the commands run on the family's AT task, one at a time; the
 * indication callback runs on the module API's tasks and touches only the
 * store (under its semaphore) and the reassembly fields of its record.
 *
 * Decisions:
 *  - The instance table is read by the callback under the table's mutex
 *    (a leaf), so a disable cannot free a record under a callback.
 *  - AT#MQSNSTATE=<n>,2 keeps the client asleep (status 6) and the record
 *    remembers the wake-up: AT#MQSNSTATE? shows the instance as 2 (awake)
 *    and AT#MQSNSTATE=<n>,0 still returns it to active.
 *  - The test replies keep their advertised limits; the set forms enforce
 *    only the checks listed with each command.
 */
#ifndef ATMQTTSN_H
#define ATMQTTSN_H

#include <stdint.h>

#include "ymra_atp.h"
#include "ymra_mqttsn.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MQTTSN_AT_INSTANCES 2
#define MQTTSN_AT_STORE_SLOTS 30

typedef struct mqttsn_at_instance {
  ymra_mqttsn_handle client;
  char *host;
  uint16_t port;
  uint32_t sleep_duration;
  uint8_t *reasm;
  uint32_t reasm_len;
  uint8_t socket;
  uint8_t awake; /* a wake-up asked while asleep */
} mqttsn_at_instance;

typedef struct mqttsn_at_msg {
  uint8_t free;
  int8_t instance;
  uint8_t id;
  uint8_t topic_type;
  char *topic;
  uint8_t *payload;
  uint32_t payload_len;
} mqttsn_at_msg;

/* The feature init: the AT task, the sixteen commands, the store. */
void app_init_MQTTSN(ymra_atp_handle_t h);

/* The instance table and the received-message store, described in
 * atmq_store.h and defined by ATMQ_STORE_API; and the storing of a
 * message (1 on success). */
int32_t mqttsn_at_getClientHandle(uint8_t instance, mqttsn_at_instance **out);
int32_t mqttsn_at_setClientHandle(uint8_t instance, mqttsn_at_instance *rec);
int32_t mqttsn_at_clearClientHandle(uint8_t instance);
int32_t mqttsn_at_clientIsAvailable(uint8_t instance);
int32_t mqttsn_at_getInstanceCount(void);
int32_t mqttsn_at_getEnabledCount(void);
int32_t mqttsn_at_clientInit(uint8_t instance);
int32_t mqttsn_at_clientDeinit(uint8_t instance);
int32_t mqttsn_at_MsgQInit(void);
int32_t mqttsn_at_MsgQGetFreeId(void);
mqttsn_at_msg *mqttsn_at_MsgQGetItem(int32_t id);
int32_t mqttsn_at_MsgQFreeMsg(mqttsn_at_msg *slot);
int32_t mqttsn_at_MsgQGetUnreadCount(int32_t instance);
void mqttsn_at_MsgQFreeInstance(int32_t instance);
int32_t mqttsn_at_MsgQPutItem(int32_t id, int32_t instance, uint8_t topic_type, const char *topic, uint16_t topic_len,
                              const uint8_t *payload, uint32_t payload_len);

/* A whole received message of the client: stored and announced with
 * "#MQSNRING: <instance>,<id>,<topic type>,<topic>,<length>" ("#MQRING: 0"
 * when the store is full); a message without topic or payload is dropped
 * silently. */
void mqttsn_at_ringNotify(ymra_mqttsn_handle h, uint8_t type, const char *topic, uint16_t topic_len,
                          const uint8_t *payload, uint32_t len);

/* The callback given to the module API. */
void ymra_mqttsn_ind_cb(ymra_mqttsn_handle h, uint32_t event, uint32_t size, void *data, void *user);

#ifdef __cplusplus
}
#endif

#endif /* ATMQTTSN_H */
