/*
 * The maker's object registry: per client context a record with one entry
 * per object id its object code defined (instance records, the resources
 * of objects defined at run time, the maximum instances, the state: 1
 * built in, 2 defined from a description, the ready state of such
 * objects), and the agent's own object definitions: APN Connection Profile
 * (11) and Portfolio (16), each defined once per client (Cell Based
 * Location, 33209: ostrel_ids_object.h).
 *
 * Every list changes only under the registry mutex ("myMtxAgentObjInit");
 * records live until reset. A null client means the calling task's.
 */
#ifndef OSTREL_LWM2M_STATIC_H
#define OSTREL_LWM2M_STATIC_H

#include <stdint.h>

#include "ostrel_lwm2m_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LwM2MClientRecord {
  Lwm2mList link;
  Lwm2mList objects; /* LwM2MObjectEntry */
  void *context;
} LwM2MClientRecord;

typedef struct LwM2MObjectEntry {
  Lwm2mList link;
  Lwm2mList instances; /* LwM2MInstanceRecord */
  Lwm2mList resources; /* LwM2MResourceRecord */
  uint32_t objectId;
  uint32_t maximumInstances;
  uint8_t state;
} LwM2MObjectEntry;

/* released: 255 once the object's release callback ran for it; data: the
 * object's instance data, owned by the record. */
typedef struct LwM2MInstanceRecord {
  Lwm2mList link;
  uint32_t instanceId;
  uint8_t released;
  void *data;
} LwM2MInstanceRecord;

typedef struct LwM2MResourceRecord {
  Lwm2mList link;
  uint32_t resourceId;
  uint32_t maximumInstances;
  uint32_t type;
  uint32_t operations;
} LwM2MResourceRecord;

LwM2MClientRecord *ostrel_lwm2m_static_get_client_record(void *client, uint8_t create);
/* maximum may be null; a non-zero state is kept when the entry has none. */
LwM2MObjectEntry *ostrel_lwm2m_static_get_object_entry(void *client, uint32_t objectId, uint8_t create,
                                                       const uint32_t *maximum, uint8_t state);
LwM2MResourceRecord *ostrel_lwm2m_static_get_resource_entry(void *client, uint32_t objectId,
                                                            const LwM2MResourceRecord *given, uint8_t create);
LwM2MInstanceRecord *ostrel_lwm2m_static_get_instance(void *client, uint32_t objectId, uint32_t instanceId,
                                                      uint32_t *count, uint8_t create);
/* 0 when the object's entry is in state 2, else -1. */
int32_t ostrel_lwm2m_static_is_object_ready(void *client, uint32_t objectId);
/* Frees the record's generic value and zeroes the record (size bytes). */
int32_t ostrel_lwm2m_static_reset_operation(void *record, uint32_t size, LwM2MGenericData *value);

void ostrel_apn_conn_profile_object_define(void *client);
void ostrel_apn_conn_profile_object_init(void *client);
void ostrel_portfolio_object_define(void *client);
void ostrel_portfolio_object_init(void *client);

#ifdef __cplusplus
}

#include "ostrel_lwm2m_init.h"

/* Holds the registry mutex for a scope (taken alone; the kernel's mutexes
 * let one task take it again inside). */
class LwM2MRegistryLock : public Lwm2mMutexGuard {
 public:
  explicit LwM2MRegistryLock(uint32_t line, const char *source = "ostrel_lwm2m_static")
      : Lwm2mMutexGuard(source, line, ostrel_lwm2m_static_get_mutex()) {}
};
#endif
#endif
