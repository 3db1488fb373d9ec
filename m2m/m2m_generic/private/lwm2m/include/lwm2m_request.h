/*
 * Requests of LWM2M servers to the client, the link-format texts that
 * describe the client, write attributes, and the entry that builds a
 * client with the core's own objects.
 *
 * A request enters through Lwm2mCore_HandleRequest with a request record
 * and a response record (the CoAP layer fills both, and a diagnostic test
 * service can do the same without CoAP). The answer is the response's code
 * (class x 100 + detail; LWM2M_RESPONSE_NONE sends nothing), content format
 * and payload.
 *
 * Who asks. The sender is the server whose Security instance resolves to
 * the source address: the bootstrap server when that instance is a
 * bootstrap-server account whose short server id has no registered Server,
 * else a management server with that instance's short server id. A source
 * that no Security instance resolves to (or none) is a management server
 * without a short server id: it passes the sender filter and gets what the
 * access check gives a server id of 65535.
 *
 * Decisions:
 *  - PUT on an object path answers 4.05 before its payload is decoded; PUT
 *    on the root path 4.00.
 *  - Path ids are never negative: "/-1" is not a valid path.
 *  - A path is valid only when its text is exactly its levels of 1 to 5
 *    digits: "/1/0/1/0" (a resource instance), "/1/0/123456", "/1/+0" or
 *    "/1/0/" are refused 4.00 by writes, executes and deletes (a read finds
 *    no end point: 4.04), never taken for the levels in front of them.
 *  - A replace of an object instance settles the resources the payload
 *    leaves out only where the server may write them: optional writable
 *    resources are deleted, mandatory writable ones take their default;
 *    read-only and executable resources keep their values (the Server's
 *    short server id is not zeroed, its executable resources are not
 *    "written").
 *  - Deleting a resource (or a resource instance) of a Security, Server or
 *    Access Control instance removes that resource, never the instance: the
 *    objects' delete handlers act on the level they are given.
 *  - Execute on a path that does not exist answers 4.04.
 *  - A Create that fails after its instance was made deletes that instance
 *    again, so a refused Create leaves nothing behind.
 *  - Write-Attributes from the bootstrap server is refused (4.00): it has
 *    no short server id to keep the attributes under.
 *  - Link-format texts and the response payloads are bounded by the
 *    caller's buffer; a text that does not fit answers 5.00, an encoding
 *    that does not fit 4.00.
 */
#ifndef LWM2M_REQUEST_H
#define LWM2M_REQUEST_H

#include "lwm2m_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- request and response records --------------------------------------------- */
#define LWM2M_METHOD_READ 0
#define LWM2M_METHOD_WRITE 1
#define LWM2M_METHOD_POST 2
#define LWM2M_METHOD_DELETE 3
#define LWM2M_METHOD_OBSERVE 4
#define LWM2M_METHOD_CANCEL_OBSERVE 5

typedef struct Lwm2mRequest {
  int32_t method;
  Lwm2mContext *context;
  const Lwm2mAddress *source; /* null: no Security instance */
  const char *path;
  const char *query; /* with its "?", or null */
  const uint8_t *token;
  int32_t tokenLength;
  /* The Accept of a read or observe; the Content-Format of a write or
   * post; -1 for none. */
  int32_t contentFormat;
  const uint8_t *payload;
  int32_t payloadLength;
} Lwm2mRequest;

typedef struct Lwm2mResponse {
  int32_t contentFormat; /* -1 none */
  uint8_t *buffer;
  int32_t length; /* in: capacity; out: payload length */
  int32_t code;
} Lwm2mResponse;

/* Prepares a response over a buffer as the CoAP layer does: format 0,
 * capacity, code 400. */
void Lwm2mResponse_Init(Lwm2mResponse *response, uint8_t *buffer, int32_t capacity);
int32_t Lwm2mCore_HandleRequest(const Lwm2mRequest *request, Lwm2mResponse *response);

int32_t Lwm2mCore_DispatchRequest(int32_t method, Lwm2mContext *context, const Lwm2mAddress *source,
                                  const char *path, const char *query, const uint8_t *token, int32_t tokenLength,
                                  int32_t contentFormat, const uint8_t *payload, int32_t payloadLength,
                                  int32_t *responseContentFormat, uint8_t *buffer, int32_t *length,
                                  int32_t *code);
int32_t Lwm2mCore_IsBootstrapServerAddress(Lwm2mContext *context, const Lwm2mAddress *address);
int32_t Lwm2mCore_HandleGetRequest(Lwm2mContext *context, const Lwm2mAddress *source, const char *path,
                                   const char *query, int32_t contentFormat, const uint8_t *payload,
                                   int32_t payloadLength, int32_t *responseContentFormat, uint8_t *buffer,
                                   int32_t *length, int32_t *code);
int32_t Lwm2mCore_HandlePutRequest(Lwm2mContext *context, const Lwm2mAddress *source, const char *path,
                                   const char *query, int32_t contentFormat, const uint8_t *payload,
                                   int32_t payloadLength, uint8_t *buffer, int32_t *length, int32_t *code);
int32_t Lwm2mCore_HandleBootstrapPutRequest(Lwm2mContext *context, const Lwm2mAddress *source, const char *path,
                                            const char *query, int32_t contentFormat, const uint8_t *payload,
                                            int32_t payloadLength, uint8_t *buffer, int32_t *length,
                                            int32_t *code);
int32_t Lwm2mCore_HandlePostRequest(Lwm2mContext *context, const Lwm2mAddress *source, const char *path,
                                    const char *query, int32_t contentFormat, const uint8_t *payload,
                                    int32_t payloadLength, uint8_t *buffer, int32_t *length, int32_t *code);
int32_t Lwm2mCore_HandleDeleteRequest(Lwm2mContext *context, const Lwm2mAddress *source, const char *path,
                                      const char *query, int32_t contentFormat, const uint8_t *payload,
                                      int32_t payloadLength, uint8_t *buffer, int32_t *length, int32_t *code);
int32_t HandleObserveRequest(Lwm2mContext *context, const Lwm2mAddress *source, const char *path, const char *query,
                             const uint8_t *token, int32_t tokenLength, int32_t contentFormat,
                             const uint8_t *payload, int32_t payloadLength, int32_t *responseContentFormat,
                             uint8_t *buffer, int32_t *length, int32_t *code);
int32_t Lwm2mCore_HandleCancelObserveRequest(Lwm2mContext *context, const Lwm2mAddress *source, const char *path,
                                             const char *query, int32_t contentFormat, const uint8_t *payload,
                                             int32_t payloadLength, int32_t *responseContentFormat,
                                             uint8_t *buffer, int32_t *length, int32_t *code);
int32_t Lwm2mCore_HandleWriteAttributesRequest(Lwm2mContext *context, const Lwm2mAddress *source,
                                               const char *path, const char *query, int32_t contentFormat,
                                               const uint8_t *payload, int32_t payloadLength, uint8_t *buffer,
                                               int32_t *length, int32_t *code);

/* ---- write attributes ------------------------------------------------------------- */
#define LWM2M_ATTR_PMIN 0
#define LWM2M_ATTR_PMAX 1
#define LWM2M_ATTR_GT 2
#define LWM2M_ATTR_LT 3
#define LWM2M_ATTR_STEP 4
#define LWM2M_ATTR_COUNT 5

typedef struct Lwm2mAttributeCharacteristics {
  int32_t code;
  const char *name;
  const char *linkParameter;
  uint16_t valueType; /* KiriResourceType */
} Lwm2mAttributeCharacteristics;

/* One record per (short server id, object, instance, resource); -1 for a
 * level that is not part of the path. */
typedef struct Lwm2mAttributeRecord {
  Lwm2mList link;
  int32_t pmin;
  int32_t pmax;
  float gt;
  float lt;
  float st;
  uint8_t set[LWM2M_ATTR_COUNT];
  int32_t shortServerId;
  int32_t objectId;
  int32_t instanceId;
  int32_t resourceId;
} Lwm2mAttributeRecord;

typedef struct Lwm2mQueryPair {
  char *key;
  char *value; /* null when absent or empty */
} Lwm2mQueryPair;

const Lwm2mAttributeCharacteristics *Lwm2mAttributes_GetAttributeCharacteristicsByType(int32_t code);
const Lwm2mAttributeCharacteristics *Lwm2mAttributes_GetAttributeCharacteristicsByKey(const char *key);
int32_t Lwm2mAttributes_IsSet(int32_t attribute, const Lwm2mAttributeRecord *record);
Lwm2mAttributeRecord *Lwm2mCore_GetAttributeRecord(Lwm2mList *store, int32_t shortServerId, int32_t objectId,
                                                   int32_t instanceId, int32_t resourceId);
const Lwm2mAttributeRecord *Lwm2mObjectStore_InheritAttribute(int32_t attribute,
                                                              const Lwm2mAttributeRecord *resourceLevel,
                                                              const Lwm2mAttributeRecord *instanceLevel,
                                                              const Lwm2mAttributeRecord *objectLevel);
Lwm2mList *Lwm2mObjectStore_NewAttributeStore(void);
void Lwm2mObjectStore_FreeAttributeStore(Lwm2mList *store);
int32_t Lwm2mCore_MergeAttributes(Lwm2mAttributeRecord *target, const Lwm2mAttributeRecord *source);
/* The new values of a Write-Attributes and their key. */
typedef struct Lwm2mAttributeUpdate {
  int32_t shortServerId;
  int32_t objectId;
  int32_t instanceId;
  int32_t resourceId;
  Lwm2mAttributeRecord values;
} Lwm2mAttributeUpdate;
int32_t Lwm2mCore_UpdateAttributes(Lwm2mContext *context, const Lwm2mAttributeUpdate *update);
Lwm2mQueryPair *Lwm2mCore_SplitUpQuery(const char *query, int32_t *count);
void Lwm2mCore_FreeQueryPairs(Lwm2mQueryPair *pairs, int32_t count);

/* ---- link format (texts in blocks of the port's allocator; the caller frees
 * them with Lwm2mCore_FreeText) ---------------------------------------------------- */
void Lwm2mCore_FreeText(char *text);
int32_t Lwm2mCore_GetCoreLinkWithAttributes(Lwm2mContext *context, int32_t shortServerId, int32_t objectId,
                                            int32_t instanceId, int32_t resourceId, char **text, int32_t *length,
                                            bool inherit);
int32_t Lwm2mCore_DiscoverObject(Lwm2mContext *context, int32_t shortServerId, int32_t objectId, char **text,
                                 int32_t *length);
int32_t Lwm2mCore_DiscoverObjectInstance(Lwm2mContext *context, int32_t shortServerId, int32_t objectId,
                                         int32_t instanceId, char **text, int32_t *length);
int32_t Lwm2mCore_DiscoverResource(Lwm2mContext *context, int32_t shortServerId, int32_t objectId,
                                   int32_t instanceId, int32_t resourceId, char **text, int32_t *length);
int32_t Lwm2mCore_BootstrapDiscoverObject(Lwm2mContext *context, int32_t objectId, char **text, int32_t *length,
                                          const char *prefix);
int32_t Lwm2mCore_GetObjectLinks(Lwm2mContext *context, const char *prefix, char *buffer, int32_t size,
                                 bool includeObjects, bool *truncated);
int32_t Lwm2mCore_GetObjectInstanceLinks(Lwm2mContext *context, int32_t objectId, const char *prefix, char *buffer,
                                         int32_t size, bool *firstEntry);
typedef struct Lwm2mObjectInstancePair {
  uint16_t objectId;
  uint16_t instanceId;
} Lwm2mObjectInstancePair;
int32_t Lwm2mCore_GetObjectInstancePairs(Lwm2mContext *context, Lwm2mObjectInstancePair *pairs, int32_t capacity,
                                         int32_t *count, bool *truncated);

/* ---- the static client ------------------------------------------------------------ */
/* The record each agent task drives its client through (one core context,
 * one CoAP context): the core context first. Made by KiriStaticClient_New
 * or Lwm2mCore_NewClient, configured before KiriStaticClient_Init, running
 * from the first process step; used by its one agent task only. */
#define KIRI_ADDRESS_CHARS 49
#define KIRI_ENDPOINT_PSK_MAX 127 /* identity and key, as a network address holds them */
struct KiriStaticClient {
  Lwm2mContext *context; /* first word: the core context */
  void *coapContext;     /* the task's CoAP handle, made by the init */
  uint8_t portSet;
  uint8_t endPointNameSet;
  uint8_t ipv4Set;
  uint8_t ipv6Set;
  uint8_t running;
  uint8_t initialised;
  uint32_t port;
  int16_t bootstrapSecurityInstance;
  char ipv4Address[KIRI_ADDRESS_CHARS + 1];
  char ipv6Address[KIRI_ADDRESS_CHARS + 1];
  uint32_t ipv4Param;
  uint32_t ipv6Param;
  void *objectData;
  int32_t defaultDmSecurityInstance; /* -1 not yet known */
  uint8_t hideObjectRange;
  int32_t bootstrapShortServerId;
  char bootstrapServerUri[256];
  uint8_t bootstrapServerSet;
  /* The endpoint PSK given before the init, handed to the sockets the init
   * opens and wiped there. */
  char endpointIdentity[KIRI_ENDPOINT_PSK_MAX + 1];
  uint8_t endpointKey[KIRI_ENDPOINT_PSK_MAX];
  uint8_t endpointKeyLength;
};

/* Puts the client back to its start: bootstrap status 0, every server not
 * registered to Register with its attempts cleared; 0. */
int32_t KiriStaticClient_Restart(KiriStaticClient *client);
/* 0 with the flag 1 when bootstrapped and a server is deregistering, 0
 * with 0 when not bootstrapped; -1 for an empty list; -2 for null. */
int32_t KiriStaticClient_IsDeregistrationOngoing(KiriStaticClient *client, uint8_t *flag);
/* One server (or 65535: all): its Update mark and the reasons OR-ed in;
 * -5 no such server, -3 not registered, 0. */
int32_t Lwm2mCore_StoreServerChange(Lwm2mContext *context, int32_t shortServerId, uint32_t reasons);

typedef struct Lwm2mClientSetup {
  int32_t agentId;          /* 0-4; 6 none */
  uint8_t *configBlock;     /* the agent's configuration block, or null */
  uint16_t defaultContentType;
  uint16_t fallbackContentType;
  uint8_t configPersistent;
} Lwm2mClientSetup;

/* A context with its static client and the Security, Server and Access
 * Control objects defined (no instances); null when memory runs out. Freed
 * with Lwm2mCore_Free. */
Lwm2mContext *Lwm2mCore_NewClient(const Lwm2mClientSetup *setup);
KiriStaticClient *Lwm2mCore_GetOwnerClient(const Lwm2mContext *context);

/* ---- static-client forms ----------------------------------------------------------- */
int32_t KiriStaticClient_PointerHandler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                        int32_t *length, bool *changed);
int32_t KiriStaticClient_AddResourceDefinitionWithData(KiriStaticClient *client, const char *name, int32_t objectId,
                                                       int32_t resourceId, uint16_t type, uint16_t minimumInstances,
                                                       uint16_t maximumInstances, uint8_t operations,
                                                       KiriOperationHandler handler, uint8_t *dataBase,
                                                       uint8_t pointerTable, uint32_t elementSize, uint32_t step);
int32_t KiriStaticClient_WriteResourceValue(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                            int32_t resourceId, int32_t resourceInstanceId, const uint8_t *value,
                                            int32_t length);
int32_t KiriStaticClient_ExecuteResource(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId, int32_t resourceInstanceId, const uint8_t *args,
                                         int32_t argsLength);
int32_t KiriStaticClient_SetSecurityServerUri(KiriStaticClient *client, const char *uri);
int32_t KiriStaticClient_SetResourceOperationHandler(KiriStaticClient *client, int32_t objectId, int32_t resourceId,
                                                     KiriOperationHandler handler, uintptr_t word0, uintptr_t word1,
                                                     uintptr_t word2, uintptr_t word3);
int32_t KiriStaticClient_MarkResourcePersistent(KiriStaticClient *client, int32_t objectId, int32_t resourceId,
                                                uint8_t mode);
int32_t KiriStaticClient_SetSecurityKeys(KiriStaticClient *client, const char *identity, const uint8_t *key,
                                         int32_t keyLength);

#ifdef __cplusplus
}
#endif

#endif
