/*
 * Records shared by every part of the LWM2M client core: the circular
 * list, result codes, network addresses, the definitions of objects and
 * resources, the handler forms they carry and the value tree that payloads
 * and reads pass through.
 *
 * Results. Core operations answer CoAP-style numbers (class x 100 +
 * detail): 200 internal success, 201 created, 202 deleted, 204 changed,
 * 205 content, 400, 401, 404, 405, 500, and 999 for out of memory; the
 * definition registry adds 1000 (already defined, identical), 1001
 * (definition mismatch) and 1002 (already exists). One process-wide
 * 16-bit last result (Lwm2mResult_SetLast) is meaningful only right after
 * the call that set it, in the calling task.
 *
 * Ids are signed 32-bit words with -1 for a level that is not given.
 */
#ifndef LWM2M_TYPES_H
#define LWM2M_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results ----------------------------------------------------------------- */
#define LWM2M_RESULT_SUCCESS 200
#define LWM2M_RESULT_CREATED 201
#define LWM2M_RESULT_DELETED 202
#define LWM2M_RESULT_CHANGED 204
#define LWM2M_RESULT_CONTENT 205
#define LWM2M_RESULT_BAD_REQUEST 400
#define LWM2M_RESULT_UNAUTHORIZED 401
#define LWM2M_RESULT_NOT_FOUND 404
#define LWM2M_RESULT_NOT_ALLOWED 405
#define LWM2M_RESULT_INTERNAL 500
#define LWM2M_RESULT_NO_MEMORY 999
#define LWM2M_RESULT_DEFINED_SAME 1000
#define LWM2M_RESULT_DEFINED_DIFFERENT 1001
#define LWM2M_RESULT_EXISTS 1002
/* Response code that tells the CoAP layer to send nothing. */
#define LWM2M_RESPONSE_NONE (-2)

void Lwm2mResult_SetLast(int16_t code);
int16_t Lwm2mResult_GetLast(void);
/* The same value under the name the object store's callers use. */
int16_t Lwm2mCore_GetLastError(void);
/* True for 200 to 299. */
bool Lwm2mResult_IsSuccess(int32_t code);

/* ---- requester kinds and content formats ------------------------------------- */
#define LWM2M_REQUESTER_CLIENT 0
#define LWM2M_REQUESTER_SERVER 1
#define LWM2M_REQUESTER_BOOTSTRAP 2

#define LWM2M_CT_PLAIN_TEXT 0
#define LWM2M_CT_LINK_FORMAT 40
#define LWM2M_CT_OPAQUE 42
#define LWM2M_CT_JSON_50 50
#define LWM2M_CT_PLAIN_TEXT_OLD 1541
#define LWM2M_CT_TLV_OLD 1542
#define LWM2M_CT_JSON_OLD 1543
#define LWM2M_CT_OPAQUE_OLD 1544
#define LWM2M_CT_TLV 11542
#define LWM2M_CT_JSON 11543
#define LWM2M_CT_NONE (-1)

#define LWM2M_ID_NONE (-1)
#define LWM2M_MAX_ID 65535

/* ---- lists ------------------------------------------------------------------- */
/* Circular doubly linked list: the same record is the head of a list and the
 * link embedded first in each element. An empty list, and a node in no
 * list, point to themselves. */
typedef struct Lwm2mList {
  struct Lwm2mList *prev;
  struct Lwm2mList *next;
} Lwm2mList;

void Lwm2mList_Init(Lwm2mList *node);
void Lwm2mList_AddTail(Lwm2mList *node, Lwm2mList *head);
/* Inserts node right behind after (the same place as the tail when the
 * list holds at most one element). */
void Lwm2mList_InsertAfter(Lwm2mList *node, Lwm2mList *after);
void Lwm2mList_Remove(Lwm2mList *node);
int32_t Lwm2mList_Count(const Lwm2mList *head);
bool Lwm2mList_IsEmpty(const Lwm2mList *head);

/* ---- network addresses ------------------------------------------------------- */
#define LWM2M_AF_INET 2
#define LWM2M_AF_INET6 10
/* A resolved server address: family, port in host order, 4 or 16 bytes. */
typedef struct Lwm2mAddress {
  uint16_t family;
  uint16_t port;
  uint8_t addr[16];
} Lwm2mAddress;

/* ---- definitions ------------------------------------------------------------- */
typedef enum KiriResourceType {
  KiriResourceType_Invalid = 0,
  KiriResourceType_None = 1,
  KiriResourceType_String = 2,
  KiriResourceType_Integer = 3,
  KiriResourceType_Float = 4,
  KiriResourceType_Boolean = 5,
  KiriResourceType_Opaque = 6,
  KiriResourceType_Time = 7,
  KiriResourceType_ObjectLink = 8,
  KiriResourceType_StringArray = 9,
  KiriResourceType_IntegerArray = 10,
  KiriResourceType_FloatArray = 11,
  KiriResourceType_BooleanArray = 12,
  KiriResourceType_OpaqueArray = 13,
  KiriResourceType_TimeArray = 14,
  KiriResourceType_ObjectLinkArray = 15,
} KiriResourceType;

/* Operations mask of a resource. */
#define LWM2M_OP_NONE 0u
#define LWM2M_OP_READ 1u
#define LWM2M_OP_WRITE 2u
#define LWM2M_OP_READ_WRITE 3u
#define LWM2M_OP_EXECUTE 4u

/* Operation codes of static-client (operation) handlers and what each
 * expects back. */
#define KIRI_OP_CREATE_INSTANCE 0 /* 201 */
#define KIRI_OP_DELETE_INSTANCE 1 /* 202 */
#define KIRI_OP_READ 2            /* 205 */
#define KIRI_OP_WRITE 3           /* 204 */
#define KIRI_OP_EXECUTE 4         /* 200 */
#define KIRI_OP_CREATE_RESOURCE 5 /* 201 */
#define KIRI_OP_DELETE_RESOURCE 6 /* 202 */

typedef struct Lwm2mContext Lwm2mContext;
typedef struct Lwm2mTreeNode Lwm2mTreeNode;

/* Direct object handlers: delete (a result of 0 or 202 is success) and
 * create instance (the id to use, negative on failure). */
typedef int32_t (*Lwm2mObjectDeleteHandler)(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                            int32_t resourceId, int32_t resourceInstanceId);
typedef int32_t (*Lwm2mObjectCreateHandler)(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
typedef struct Lwm2mObjectHandlers {
  Lwm2mObjectDeleteHandler deleteInstance;
  Lwm2mObjectCreateHandler createInstance;
} Lwm2mObjectHandlers;

/* Direct resource handlers. write: 0 or more on success, sets *changed;
 * read: non-negative on success with the value in *value / *length
 * (the pointer stays the handler's: valid until the value changes);
 * execute: its own result, passed on; create: 0 on success. */
typedef int32_t (*Lwm2mResourceWriteHandler)(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                             int32_t resourceId, int32_t resourceInstanceId,
                                             const uint8_t *value, int32_t length, bool *changed);
typedef int32_t (*Lwm2mResourceReadHandler)(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                            int32_t resourceId, int32_t resourceInstanceId,
                                            const uint8_t **value, int32_t *length);
typedef int32_t (*Lwm2mResourceExecuteHandler)(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                               int32_t resourceId, const uint8_t *args, int32_t argsLength);
typedef int32_t (*Lwm2mResourceCreateHandler)(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                              int32_t resourceId);
typedef struct Lwm2mResourceHandlers {
  Lwm2mResourceWriteHandler write;
  Lwm2mResourceReadHandler read;
  Lwm2mResourceExecuteHandler execute;
  Lwm2mResourceCreateHandler create;
} Lwm2mResourceHandlers;

/* The single handler through which the static-client interface serves an
 * object or a resource: (application context, operation, ids, in/out value
 * pointer, in/out length, changed flag out) -> CoAP-style code. */
typedef int32_t (*KiriOperationHandler)(void *appContext, int32_t operation, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                        int32_t *length, bool *changed);

typedef struct Lwm2mObjectDefinition {
  Lwm2mList link;
  char *name;
  uint32_t objectId;
  uint16_t maximumInstances;
  uint16_t minimumInstances;
  Lwm2mList resources; /* Lwm2mResourceDefinition, in definition order */
  Lwm2mObjectHandlers handlers;
  KiriOperationHandler staticHandler;
} Lwm2mObjectDefinition;

typedef struct Lwm2mResourceDefinition {
  Lwm2mList link;
  char *name;
  uint32_t resourceId;
  uint16_t type; /* KiriResourceType */
  uint16_t maximumInstances;
  uint16_t minimumInstances;
  uint8_t operations;
  Lwm2mResourceHandlers handlers;
  KiriOperationHandler staticHandler;
  uintptr_t handlerWords[4]; /* the four words stored with a bound handler */
  Lwm2mTreeNode *defaultValues; /* owned resource node, or null */
  /* data area of the static client */
  uint8_t *dataBase;
  uint8_t dataPointerTable;
  uint32_t dataElementSize;
  uint32_t dataStep;
  uint8_t persistenceMode; /* 0 stored, 1 not stored, 2 stored but not restored */
} Lwm2mResourceDefinition;

typedef struct Lwm2mDefinitionRegistry {
  Lwm2mList objects;
} Lwm2mDefinitionRegistry;

/* ---- value tree -------------------------------------------------------------- */
#define LWM2M_NODE_RESOURCE_INSTANCE 0
#define LWM2M_NODE_RESOURCE 1
#define LWM2M_NODE_OBJECT_INSTANCE 2
#define LWM2M_NODE_OBJECT 3
#define LWM2M_NODE_ROOT 4
#define LWM2M_NODE_NONE 5

/* Node of a value tree. Owned by whoever created its root, freed with
 * Lwm2mTreeNode_Delete on the root. definition is an object definition
 * for object and object-instance nodes and a resource definition for
 * resource and resource-instance nodes. */
struct Lwm2mTreeNode {
  Lwm2mTreeNode *parent;
  Lwm2mList sibling;
  Lwm2mList children; /* ascending id order */
  uint8_t type;
  const void *definition;
  int32_t id;
  uint8_t *value;
  uint16_t valueLength;
  uint8_t create;
  uint8_t replace;
};

#ifdef __cplusplus
}
#endif

#endif
