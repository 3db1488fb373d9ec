/*
 * The LWM2M client that each agent task drives: the static client's
 * operations around one core context and one CoAP context, the
 * registration and bootstrap state machines with their requests and the
 * handlers of their answers, the bootstrap information of a client and
 * the reload of its persisted connections, the client setup check that
 * keeps the agent's PDP context in the wanted state, and the client's
 * start at boot (the task "lwm2m", the agent tasks, the time sources and
 * the callback that turns agent events into the LWM2M lines of the AT
 * ports).
 *
 * Threads. A static client, its core context and its CoAP context belong
 * to the agent task that made them: every call here runs on it, the
 * answer handlers included (the CoAP engine calls them from that task's
 * processing step), and nothing takes a lock. The agent's state machine is
 * reached through primitives and the predicates of the calling task.
 *
 * Results. The KiriStaticClient_ operations answer 0 or their small codes
 * (2 not found, 3 internal, 4 no memory or too long, 7 not defined or
 * nothing to do, 9 already running or initialised, 18 delete refused, 19
 * bad definition, 31 no client or bad argument, 32 not configured, 33 not
 * initialised, 34 bad log level); some answer -2 for a null argument as
 * stated. The Lwm2m_ operations answer 0, -1 or -2.
 *
 * Decisions:
 *  - The factory path: a working tree that already names the factory
 *    server (a Security instance with the record's short server id) keeps
 *    its own values; the record only makes the pair when the tree lacks it.
 *  - Register, Update and Deregister requests and the Bootstrap-Request
 *    resolve the server's address through the CoAP seam first; the address
 *    is recorded in the server's Security instance, so that the server's
 *    own requests are recognised as its, and the socket index is 0 for an
 *    IPv4 server and 1 for an IPv6 one.
 *  - The registration query is bounded by its 1,024-byte buffer and the
 *    link payload by its 6,144 bytes; a part that does not fit is left
 *    out whole, never cut.
 */
#ifndef LWM2M_CLIENT_H
#define LWM2M_CLIENT_H

#include <stdint.h>

#include "lwm2m_objects.h"
#include "lwm2m_request.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_REG_QUERY_BYTES 1024u
#define LWM2M_REG_PAYLOAD_BYTES 6144u
#define LWM2M_REG_DEFAULT_TIMEOUT_MS 60000u
#define LWM2M_REG_DEREGISTER_WAIT_MS 10000u
#define LWM2M_REG_UPDATE_SPACING_MS 10000u
#define LWM2M_REG_FALLBACK_SETTLE_MS 10000u
#define LWM2M_BS_TIMEOUT_MS 180000u
#define LWM2M_ENDPOINT_NAME_MAX 127u
#define LWM2M_MSISDN_MAX 50u
#define LWM2M_VERSION_TEXT "1.0"
#define LWM2M_INVALID_LOCATION "/InVaLiD"

/* ---- static client -------------------------------------------------------------------- */
KiriStaticClient *KiriStaticClient_New(void);
/* base: in/out base short server id. 0, 3, 31 or 32. */
int32_t KiriStaticClient_Init(KiriStaticClient *client, int32_t *base);
int32_t KiriStaticClient_Process(KiriStaticClient *client, int32_t messagesPerSocket);
/* Waits at most ms for a datagram on the client's CoAP sockets: 1 when one
 * is waiting, 0 after the time (or at once without sockets: -1). */
int32_t KiriStaticClient_WaitMessages(KiriStaticClient *client, uint32_t ms);
int32_t KiriStaticClient_ProcessObservers(KiriStaticClient *client);
/* Deregisters from all servers (the state machine sends the requests). */
int32_t KiriStaticClient_Deregister(KiriStaticClient *client);
/* One deregistration pass of the registration machine, when bootstrapped. */
int32_t KiriStaticClient_DeregistrationStep(KiriStaticClient *client);
int32_t KiriStaticClient_CheckSrvBootstrapStatus(KiriStaticClient *client);
uint8_t KiriStaticClient_isBootstrapRequired(KiriStaticClient *client);
void KiriStaticClient_setBootstrapRequired(KiriStaticClient *client, uint8_t flag);
int32_t KiriStaticClient_ClearTransactions(KiriStaticClient *client);
int32_t KiriStaticClient_RefreshSocket(KiriStaticClient *client, uint8_t cid);
int32_t KiriStaticClient_NeedsReconnect(KiriStaticClient *client);
int32_t KiriStaticClient_AttemptsExhausted(KiriStaticClient *client);
int32_t KiriStaticClient_DeleteObjectInstance(KiriStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t KiriStaticClient_IsDeregistering(KiriStaticClient *client, uint8_t *flag);
int32_t KiriStaticClient_IsRegistrationActive(KiriStaticClient *client, uint8_t *flag);
int32_t KiriStaticClient_GetObjectList(KiriStaticClient *client, Lwm2mObjectInstancePair *pairs, uint32_t capacity,
                                       uint16_t *count, uint8_t *truncated);
int32_t KiriStaticClient_GetObjectListCount(KiriStaticClient *client, uint16_t *count);
void *KiriStaticClient_GetCoapContext(void);
void KiriStaticClient_SetCoapContext(void *coapContext);
int32_t KiriStaticClient_GetHideObjectRange(KiriStaticClient *client, uint8_t *out);
int32_t KiriStaticClient_SetHideObjectRange(KiriStaticClient *client, uint8_t value);
int32_t KiriStaticClient_SetObjectData(KiriStaticClient *client, void *record);
void KiriStaticClient_SetDefaultContentType(uint16_t contentFormat);
/* -1 to 3; 34 otherwise. */
int32_t KiriStaticClient_SetLogLevel(int32_t level);
int32_t KiriStaticClient_MarkCriticalChange(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                            int32_t resourceId);
/* Marks as changed every observation of the object whose instance is
 * unset, or equal with its resource unset or equal: 0, 3 without an
 * observer list, 31 for a null client or a negative object id. */
int32_t KiriStaticClient_MarkObservationsChanged(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                                 int32_t resourceId);
/* Reports a change on every observed path (at most 32) of an object that
 * is not dynamic (dynamic ones are skipped): 0, or 3. */
int32_t KiriStaticClient_MarkAllObservationsChanged(KiriStaticClient *client);
int32_t KiriStaticClient_TimeAlignment(KiriStaticClient *client, uint64_t shiftMs, int32_t forward);
/* Resolves the working tree of the agent directory and keeps it in the
 * core: the code (20, 10, 0, 100); 100 for a null client. */
uint32_t KiriStaticClient_SetWorkingDir(KiriStaticClient *client, const char *path);
int32_t KiriStaticClient_ResetCarrierResource(KiriStaticClient *client, int32_t serverInstance, uint8_t value);

/* The agent's setters before the init (31 null, 9 initialised or running, 4
 * too long). */
int32_t KiriStaticClient_SetLocalAddress(KiriStaticClient *client, const char *address, uint32_t port, uint8_t ipv6);
int32_t KiriStaticClient_SetEndPointName(KiriStaticClient *client, const char *name);
int32_t KiriStaticClient_SetBootstrapShortServerId(KiriStaticClient *client, int32_t id);
int32_t KiriStaticClient_SetBootstrapServerUri(KiriStaticClient *client, const char *uri);
int32_t KiriStaticClient_SetUseFactoryBootstrapFlag(KiriStaticClient *client, uint8_t value);
int32_t KiriStaticClient_IsBootstrapped(KiriStaticClient *client, uint8_t *out);
int32_t KiriStaticClient_InstanceExists(KiriStaticClient *client, const uint16_t path[3], uint8_t *out);
int32_t KiriStaticClient_ResetRetryState(KiriStaticClient *client);
/* The DTLS PSK of every local endpoint of the client: the identity (1 to
 * 127 characters) and the key (1 to 127 bytes) go onto the local address
 * of each socket of its CoAP instance, where a DTLS session takes them for
 * a server whose Security instance gives none; before the init the client
 * keeps them for the sockets the init opens. 0; 31 null client or
 * argument; 4 an empty or too long identity or key (nothing changes). */
int32_t KiriStaticClient_SetPskOnEndpoints(KiriStaticClient *client, const char *identity, const uint8_t *key,
                                           uint32_t keyLength);

/* ---- bootstrap information and connection reload ------------------------------------------- */
typedef struct Lwm2mBootstrapServerOut {
  uint32_t header;
  char url[256];
} Lwm2mBootstrapServerOut;

/* Server data that the user entered (for the client's own connection). */
typedef struct KiriServerRecord {
  char serverUri[256];
  uint8_t bootstrapServer;
  uint32_t securityMode;
  char publicKey[128];
  uint8_t secretKey[128];
  uint32_t secretKeyLength;
  uint32_t securityShortServerId;
  uint32_t holdOff;
  uint32_t serverShortServerId;
  uint32_t lifetime;
  uint32_t minimumPeriod;
  uint32_t maximumPeriod;
  uint32_t disableTimeout;
  uint8_t notificationStoring;
  char binding[11];
} KiriServerRecord;

int32_t searchForBootStrapServerInfo(KiriStaticClient *client, Lwm2mBootstrapServerOut *out);
/* The bootstrap flag found (0 or 1), or -5 when nothing applies. */
int8_t KiriStaticClient_CheckBootstrapInfo(KiriStaticClient *client, Lwm2mBootstrapServerOut *out);
int32_t KiriStaticClient_ApplyServerRecord(Lwm2mContext *context, const KiriServerRecord *record, int32_t option);
/* The factory pair of the client's own bootstrap: the working tree loaded
 * (failed instance files appended to failed), and the Security/Server pair
 * of the record made when the tree lacks it. 31 when refused. */
int32_t KiriStaticClient_SetFactoryBootstrapInformation(KiriStaticClient *client, const KiriServerRecord *record,
                                                        Lwm2mList *failed);
int32_t KiriStaticClient_ResetBootstrap(KiriStaticClient *client);
/* Registers "/bs", the bootstrap server's Bootstrap-Finish, in the
 * context's end points: 0 or -1. */
int32_t Lwm2mCore_AddBootstrapFinishEndpoint(Lwm2mContext *context);
int32_t Lwm2m_BootstrapFinishHandler(int32_t method, Lwm2mContext *context, int32_t *contentFormat, int32_t *length,
                                     int32_t *code);
uint8_t Lwm2m_BootstrapNoServer(Lwm2mContext *context);
int32_t Lwm2m_BootstrapFactoryCheck(Lwm2mContext *context);
/* The filter entry of a connection reload. */
typedef struct Lwm2mConnFilter {
  uint16_t shortServerId;
  uint16_t uri[4];
} Lwm2mConnFilter;
int32_t KIRI_LoadConnInfo(KiriStaticClient *client, const Lwm2mConnFilter *filter, uint32_t filterCount,
                          Lwm2mConnFilter **failed, uint32_t *failedCount, uint32_t kind);
int32_t KIRI_LoadConnSRVInfo(KiriStaticClient *client, const uint16_t *filter, uint32_t filterCount,
                             uint16_t **failed, uint32_t *failedCount, uint32_t restoreMode);

/* ---- registration ------------------------------------------------------------------------------ */
int32_t Lwm2m_UpdateRegistrationStates(Lwm2mContext *context);
void Lwm2m_RegisterWithServer(Lwm2mContext *context, Lwm2mServerInfo *server);
void Lwm2m_SendRegistrationUpdate(Lwm2mContext *context, Lwm2mServerInfo *server);
int32_t Lwm2m_PrepareToSendEvent(Lwm2mServerInfo *server, uint64_t elapsedMs, uint64_t dueMs);
void Lwm2m_SetUpdateRegistration(Lwm2mContext *context);
int32_t Lwm2m_ForceRegistrationUpdate(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2m_GetRemainingUpdateTime(Lwm2mContext *context, uint64_t *out);
int32_t Lwm2m_IsDeregistrationOngoing(Lwm2mContext *context, uint8_t *flag);
int32_t Lwm2m_IsRegistrationActive(Lwm2mContext *context, uint8_t *flag);
int32_t Lwm2m_GetClientRegistrationStatus(Lwm2mContext *context);
void Lwm2m_StoreRegistrationPersistency(Lwm2mServerInfo *server);
uint64_t Lwm2m_GetUpdateInterval(int32_t lifetimeS, uint32_t agent);
uint64_t Lwm2m_GetRegistrationTimeout(Lwm2mContext *context);
uint64_t Lwm2m_GetRetryDelay(Lwm2mContext *context, int32_t attempts);
const char *Lwm2m_GetRegStateName(int32_t state);
void Lwm2m_SetCarrierServerStatus(Lwm2mServerInfo *server, uint8_t registered);
/* Writes the Register query ("?ep=..&lt=..&b=..&lwm2m=1.0[&sms=..]"). */
void Lwm2m_BuildRegistrationQuery(Lwm2mContext *context, int32_t shortServerId, char *buffer, uint32_t capacity);
int32_t Lwm2m_AppendBinding(Lwm2mContext *context, int32_t shortServerId, char *buffer, uint32_t capacity,
                            char separator);
void Lwm2m_SendDeregister(Lwm2mContext *context, Lwm2mServerInfo *server);
/* The server's address through the CoAP seam, recorded in its Security
 * instance; 0 with the socket index, -1 when it does not resolve. */
int32_t Lwm2m_ResolveServerAddress(Lwm2mContext *context, int32_t shortServerId, uint16_t *socketIndex);
/* Releases the client's reference to a server's address (null uri: every
 * server of the context): the number released. */
int32_t Lwm2m_ReleaseServerAddress(Lwm2mContext *context, const char *uri);

/* Answers of the client's requests (the CoAP seam's response handlers). */
int32_t HandleRegisterResponse(uint16_t messageId, void *server, void *callbackData, const char *path, int32_t code,
                               int16_t contentFormat, const uint8_t *payload, int32_t length);
int32_t HandleRegisterUpdateResponse(uint16_t messageId, void *server, void *callbackData, const char *path,
                                     int32_t code, int16_t contentFormat, const uint8_t *payload, int32_t length);
int32_t HandleDeregisterResponse(uint16_t messageId, void *server, void *callbackData, const char *path, int32_t code,
                                 int16_t contentFormat, const uint8_t *payload, int32_t length);
int32_t Lwm2mCore_HandleBootstrapResponse(uint16_t messageId, void *server, void *callbackData, const char *path,
                                          int32_t code, int16_t contentFormat, const uint8_t *payload,
                                          int32_t length);

/* ---- bootstrap ---------------------------------------------------------------------------------- */
void Lwm2m_UpdateBootstrapState(Lwm2mContext *context);
void Lwm2m_SendBootstrapRequest(Lwm2mContext *context, int32_t shortServerId);
void Lwm2mCore_SetBootstrapStatus(Lwm2mContext *context, uint8_t status);
int32_t Lwm2mSecurity_GetClientHoldOffTime(Lwm2mContext *context, int32_t shortServerId, int32_t *seconds);
int32_t SetClientInitiatedBootstrapRequest(Lwm2mContext *context, int32_t serverInstance);
int32_t Lwm2mServer_BootstrapRequestTrigger(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                            int32_t resourceId, const uint8_t *args, int32_t argsLength);

/* ---- client setup check -------------------------------------------------------------------------- */
/* 0, or 3 (bad argument, failed activation, deactivation or agent stop). */
int32_t checkClientSetup(void *context, uint8_t checkContext, uint8_t manage, uint32_t *activationErrors);

/* ---- start ---------------------------------------------------------------------------------------- */
/* The agent task's entry (the agent main loop), handed in by the image. */
typedef void (*Lwm2mAgentEntry)(uintptr_t iniPath);
void lwm2m_set_agent_entry(Lwm2mAgentEntry entry);
/* Creates the task "lwm2m" (the priority and stack of the image's table)
 * and the start-up handle with lwm2mCbk; 0, -1 when the task is not made. */
int32_t lwm2m_start(int32_t priority, uint32_t stackBytes);
void lwm2m_main_task(uintptr_t arg);
/* 1 once the start task has created the agent tasks it creates (and
 * returned), else 0. */
int32_t lwm2m_start_finished(void);
/* Reads the customization code (NV item 50107, at most three characters)
 * into code: 1 when the NV service accepted the read, else 0. */
int32_t lwm2m_read_customization(char code[4]);
int32_t lwm2m_create_agent_task(const char *iniPath, const char *code, uintptr_t *task);
int32_t lwm2m_check_skip_file(const char *path);
void lwm2m_nv_read_cb(void *handle, uint32_t event, uint32_t size, void *response, void *user);
/* uptime in seconds; acts once, from 15 s on. */
void lwm2m_fota_agent_enable_check(uint8_t *done, uint64_t uptimeS);
void lwm2mCbk(void *handle, uint32_t event, uint32_t size, void *response, uintptr_t user);
uint32_t lwm2m_time(uint32_t *seconds);
typedef struct Lwm2mTimeOfDay {
  uint32_t seconds;
  uint32_t milliseconds;
} Lwm2mTimeOfDay;
int32_t m2m_get_timeofday(Lwm2mTimeOfDay *out);
void ostrel_lwm2m_utils_set_lwm2m_root(uint32_t value);
uint32_t ostrel_lwm2m_utils_is_lwm2m_root(void);
uint64_t Lwm2mCore_GetMsFromEpoch(void);
void Lwm2mDebug_SetLogLevel(int32_t level);
uint8_t Lwm2mDebug_GetLogLevel(void);
/* The operator code read at the last start ("" before). */
const char *lwm2m_operator_code(void);

#ifdef __cplusplus
}
#endif
#endif
