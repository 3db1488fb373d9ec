/*
 * The entry points both AT MQTT families name over their instance table
 * and their received-message store, declared once for a family's prefix P
 * (mqtt_at, mqttsn_at), its record type REC and its message slot type
 * MSG; ATMQ_STORE_API (atmq_store.h) defines them.
 *
 * Instance table (two entries, instances 1 and 2): the entry operations
 * answer 1, or 0 for another instance.
 *  P_getClientHandle(n, &rec)  the entry, possibly empty
 *  P_setClientHandle(n, rec), P_clearClientHandle(n)
 *  P_clientIsAvailable(n)      1 while the entry is empty
 *  P_getInstanceCount()        2; P_getEnabledCount() the records held
 *  P_clientInit(n)             a record and its client into the empty
 *                              entry: 1, or 0 with nothing left behind
 *  P_clientDeinit(n)           the client destroyed (0 when the module API
 *                              refuses), then the entry, the instance's
 *                              messages and the record: 1; -1 no record
 * Received-message store (thirty slots; an id is a slot's position + 1,
 * the lowest free one first):
 *  P_MsgQInit()                the semaphore made once, every slot freed:
 *                              1, or 0 without a semaphore
 *  P_MsgQGetFreeId()           the lowest free id, -1 when full
 *  P_MsgQGetItem(id)           the stored message, or null
 *  P_MsgQFreeMsg(slot)         1 when freed
 *  P_MsgQGetUnreadCount(n)     the instance's messages, -1 on a failure
 *  P_MsgQFreeInstance(n)       every message of the instance freed
 */
#ifndef ATMQ_STORE_API_H
#define ATMQ_STORE_API_H

#include <stdint.h>

#define ATMQ_STORE_DECLS(P, REC, MSG)                             \
  int32_t P##_getClientHandle(uint8_t instance, REC **out);       \
  int32_t P##_setClientHandle(uint8_t instance, REC *rec);        \
  int32_t P##_clearClientHandle(uint8_t instance);                \
  int32_t P##_clientIsAvailable(uint8_t instance);                \
  int32_t P##_getInstanceCount(void);                             \
  int32_t P##_getEnabledCount(void);                              \
  int32_t P##_clientInit(uint8_t instance);                       \
  int32_t P##_clientDeinit(uint8_t instance);                     \
  int32_t P##_MsgQInit(void);                                     \
  int32_t P##_MsgQGetFreeId(void);                                \
  MSG *P##_MsgQGetItem(int32_t id);                               \
  int32_t P##_MsgQFreeMsg(MSG *slot);                             \
  int32_t P##_MsgQGetUnreadCount(int32_t instance);               \
  void P##_MsgQFreeInstance(int32_t instance);

#endif /* ATMQ_STORE_API_H */
