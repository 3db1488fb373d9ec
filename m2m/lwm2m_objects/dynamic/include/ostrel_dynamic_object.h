/*
 * Objects a customer describes in an XML object description, served as
 * real objects of a client with one generic handler: it stores values,
 * bridges read-only and write-only resources to the application through
 * the agent's whitelist store, and hands executes to the agent.
 *
 * Ownership. The object's registry entry (state 2, "ready") and its
 * resource list live in the agent's object registry (ostrel_lwm2m_static.h)
 * for the life of the client. Each instance record's data is a
 * DynamicInstance with one DynamicResourceValue per resource, made when the
 * instance is created and freed with the instance. Every record is touched
 * only under the registry mutex ("myMtxAgentObjInit"), re-entrant for its
 * owner; the handler runs in the agent task that owns the client.
 *
 * Results: 0 success, -1 bad input (or a failed registry entry), -2 a
 * resource already defined with another type, -3 object skipped (hidden
 * range).
 */
#ifndef OSTREL_DYNAMIC_OBJECT_H
#define OSTREL_DYNAMIC_OBJECT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSTREL_DYNAMIC_NAME_BYTES 50
#define OSTREL_DYNAMIC_MAX_INSTANCES 100
#define OSTREL_DYNAMIC_MAX_RESOURCE_INSTANCES 10
/* The maker's own objects; descriptions in it are skipped while the
 * client's hide-object-range setting is on. */
#define OSTREL_HIDDEN_FIRST_OBJECT 33205
#define OSTREL_HIDDEN_LAST_OBJECT 33254
/* The execute message's kind in an INFO_IND primitive. */
#define OSTREL_DYNAMIC_EXECUTE_KIND 2

/* An object as its description gives it. */
typedef struct Ostrel_DynamicObjectDesc {
  uint16_t objectId;
  char name[OSTREL_DYNAMIC_NAME_BYTES];
  uint16_t minimumInstances;
  uint32_t maximumInstances;
} Ostrel_DynamicObjectDesc;

/* A resource as its description gives it, in the client core's codes. */
typedef struct Ostrel_DynamicResourceDesc {
  uint16_t objectId;
  uint16_t resourceId;
  uint32_t type;       /* 1 none (executable) to 8 object link */
  uint32_t operations; /* 0 none, 1 read, 2 write, 3 read and write, 4 execute */
  char name[OSTREL_DYNAMIC_NAME_BYTES];
  uint16_t minimumInstances;
  uint16_t maximumInstances;
} Ostrel_DynamicResourceDesc;

/* The execute handed to the agent (20 bytes). */
typedef struct Ostrel_DynamicExecuteMsg {
  uint8_t kind;
  uint8_t reserved[3];
  uint32_t objectId, instanceId, resourceId, resourceInstanceId;
} Ostrel_DynamicExecuteMsg;

/* Defines the object (registry entry in state 2, definition, handler);
 * 0 also when the object is already defined. */
int32_t Ostrel_DynamicObject_Define(void *client, const Ostrel_DynamicObjectDesc *description);
/* Defines one resource of a dynamic object; 0 also when already defined
 * with the same type. */
int32_t ostrel_lwm2m_define_dynamic_resource(void *client, const Ostrel_DynamicResourceDesc *description);
/* An instance with its resource records and access control; 0, -1 (ids or
 * failure), -2 (the object is not a ready dynamic object). */
int32_t Ostrel_DynamicObject_CreateInstance(void *client, uint16_t objectId, uint16_t instanceId);
/* The instance's resource records, the instance created first when create
 * is set; count receives the number of records. 0 or -1. */
int32_t Ostrel_DynamicObject_CreateResources(void *client, uint16_t objectId, uint16_t instanceId, uint32_t *count,
                                             uint8_t create);
/* The handler bound to every dynamic object (the client handler contract). */
int32_t Ostrel_DynamicObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *length,
                                     bool *changed);
/* The instance created, then saved with the object list when the client
 * keeps its configuration in files. */
int32_t ostrel_lwm2m_static_create_dynamic_instance(void *client, uint16_t objectId, uint16_t instanceId);

#ifdef __cplusplus
}
#endif
#endif
