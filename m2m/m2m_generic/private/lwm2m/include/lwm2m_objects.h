/*
 * The client's own objects: Security (0), Server (1) and Access Control (2),
 * each kept as one record per instance in a list of the context; the
 * access check that servers' requests pass; the resource access of the
 * module API; the service calls on Server records.
 *
 * Secrets. Keys and identities live in these records in RAM only; no trace
 * line carries them. Sealing them for files is the agent's (its instance
 * writer runs the credential cipher).
 *
 * Decisions:
 *  - A Security write that does not fit its field is refused (the write
 *    answers 4.00 and the record is unchanged): an SMS number longer than
 *    its 30-byte field, a hexadecimal secret key whose bytes pass 64, a
 *    binding text longer than 15 characters.
 *  - Integer resources written from fewer bytes than their field are read
 *    at the width they have (sign-extended), never past the source.
 *  - Without a configuration block the access check takes the block's
 *    defaults (first switch on, second off), so rights are still checked.
 */
#ifndef LWM2M_OBJECTS_H
#define LWM2M_OBJECTS_H

#include "lwm2m_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Security object --------------------------------------------------------- */
#define LWM2M_SECURITY_OBJECT 0
#define LWM2M_SECURITY_URI_BYTES 256
#define LWM2M_SECURITY_KEY_BYTES 65
#define LWM2M_SECURITY_SECRET_BYTES 64
#define LWM2M_SECURITY_SMS_NUMBER_BYTES 30
#define LWM2M_CARRIER_RESOURCE 30000

typedef struct Lwm2mSecurityInfo {
  Lwm2mList link;
  char serverUri[LWM2M_SECURITY_URI_BYTES];
  Lwm2mAddress address;
  uint8_t addressValid[2];
  uint8_t bootstrapServer;
  uint8_t securityMode;
  uint8_t publicKey[LWM2M_SECURITY_KEY_BYTES];
  uint32_t publicKeyLength;
  uint8_t serverPublicKey[LWM2M_SECURITY_KEY_BYTES];
  uint32_t serverPublicKeyLength;
  uint8_t secretKey[LWM2M_SECURITY_SECRET_BYTES];
  uint32_t secretKeyLength;
  int32_t smsSecurityMode;
  uint8_t smsBindingKeyParameters[64];
  uint32_t smsBindingKeyParametersLength;
  uint8_t smsBindingSecretKeys[64];
  uint32_t smsBindingSecretKeysLength;
  char smsNumber[LWM2M_SECURITY_SMS_NUMBER_BYTES];
  int32_t shortServerId;
  int32_t clientHoldOffTime;
  int32_t bootstrapAccountTimeout;
  uint8_t carrierByte;
  int32_t instanceId;
} Lwm2mSecurityInfo;

/* The key record of Lwm2mSecurity_CreateInstance. */
typedef struct Lwm2mSecurityKeys {
  const uint8_t *publicKey;
  uint32_t publicKeyLength;
  const uint8_t *serverPublicKey;
  uint32_t serverPublicKeyLength;
  const uint8_t *secretKey;
  uint32_t secretKeyLength;
  const uint8_t *smsBindingKeyParameters;
  uint32_t smsBindingKeyParametersLength;
  const uint8_t *smsBindingSecretKeys;
  uint32_t smsBindingSecretKeysLength;
  const char *smsNumber;
} Lwm2mSecurityKeys;

int32_t Lwm2mSecurity_DefineObject(Lwm2mContext *context);
void Lwm2mSecurity_InitList(Lwm2mList *list);
Lwm2mSecurityInfo *Lwm2mSecurity_AddInfo(Lwm2mContext *context, int32_t instanceId);
int32_t Lwm2mSecurity_CreateHandler(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
Lwm2mSecurityInfo *Lwm2mSecurity_LookupInfo(Lwm2mContext *context, int32_t instanceId);
Lwm2mSecurityInfo *Lwm2mSecurity_LookupByShortServerId(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mSecurity_GetInstanceByShortServerId(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mSecurity_GetShortServerId(Lwm2mContext *context, int32_t instanceId);
uint8_t Lwm2mSecurity_IsBootstrapServer(Lwm2mContext *context, int32_t instanceId, int32_t *found);
Lwm2mSecurityInfo *Lwm2mSecurity_LookupByAddress(Lwm2mContext *context, const Lwm2mAddress *address);
Lwm2mSecurityInfo *Lwm2mSecurity_LookupDmByAddress(Lwm2mContext *context, const Lwm2mAddress *address);
Lwm2mSecurityInfo *Lwm2mSecurity_LookupByAddressWithPriority(Lwm2mContext *context, const Lwm2mAddress *address);
/* Priority 0 registration, 1 device management, 2 plain; -1 when none. */
int32_t Lwm2mSecurity_GetShsidByAddress(Lwm2mContext *context, const Lwm2mAddress *address, int32_t priority);
/* The resolved address of an instance, set by the network seam once it has
 * resolved the URI (flag 0 or 1 names which of the two valid flags). */
int32_t Lwm2mSecurity_SetResolvedAddress(Lwm2mContext *context, int32_t instanceId, const Lwm2mAddress *address,
                                         int32_t flag);
int32_t Lwm2mSecurity_ReadHandler(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                  int32_t resourceInstanceId, const uint8_t **value, int32_t *length);
int32_t Lwm2mSecurity_WriteHandler(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                   int32_t resourceInstanceId, const uint8_t *value, int32_t length, bool *changed);
bool Lwm2mSecurity_CheckServerUri(const char *text, int32_t length);
int32_t Lwm2mSecurity_ValidateUri(Lwm2mContext *context, int32_t instanceId);
/* Removes an instance outright: 1 removed, 0 absent. */
int32_t Lwm2mSecurity_RemoveInstance(Lwm2mContext *context, int32_t instanceId);
/* Removes an instance unless it is a bootstrap-server account: 0 or -1. */
int32_t Lwm2mSecurity_DeleteInstance(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
int32_t Lwm2mSecurity_ObjectDeleteHandler(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t resourceInstanceId);
void Lwm2mSecurity_DestroyList(Lwm2mContext *context);
int32_t Lwm2mSecurity_ClearAddressFlags(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mSecurity_ResetAddressByShortServerId(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mSecurity_ResetAddresses(Lwm2mContext *context, uint8_t bootstrapFlag);
int32_t Lwm2m_GetServerURI(Lwm2mContext *context, int32_t shortServerId, char *buffer, int32_t size);
int32_t Lwm2mSecurity_GetIdentity(Lwm2mContext *context, int32_t shortServerId, uint8_t *buffer, int32_t size);
int32_t Lwm2mSecurity_GetServerPublicKey(Lwm2mContext *context, int32_t shortServerId, uint8_t *buffer,
                                         int32_t size);
int32_t Lwm2mSecurity_GetSecretKey(Lwm2mContext *context, int32_t shortServerId, uint8_t *buffer, int32_t size);
int32_t Lwm2m_GetAllPSKInfo(Lwm2mContext *context, int32_t shortServerId, uint8_t *identity,
                            int32_t *identityLength, uint8_t *key, int32_t *keyLength);
int32_t Lwm2mSecurity_SetIdentity(Lwm2mContext *context, int32_t shortServerId, const uint8_t *value,
                                  int32_t length);
int32_t Lwm2mSecurity_SetSecretKey(Lwm2mContext *context, int32_t shortServerId, const uint8_t *value,
                                   int32_t length);
int32_t Lwm2mSecurity_StorePskData(Lwm2mContext *context, int32_t shortServerId, const uint8_t *identity,
                                   int32_t identityLength, const uint8_t *key, int32_t keyLength);
/* The bootstrap server's instance: no keys (the caller stores the PSK with
 * Lwm2mSecurity_StorePskData), the agent's bootstrap security mode and short
 * server id, account timeout 60. */
int32_t Lwm2mSecurity_CreateBootstrapInstance(Lwm2mContext *context, int32_t instanceId, const char *uri);
int32_t Lwm2mSecurity_CreateInstance(Lwm2mContext *context, int32_t instanceId, const char *uri,
                                     int32_t securityMode, int32_t bootstrapServer, const Lwm2mSecurityKeys *keys,
                                     int32_t shortServerId, int32_t clientHoldOffTime,
                                     int32_t bootstrapAccountTimeout);

/* ---- Server object ----------------------------------------------------------- */
#define LWM2M_SERVER_OBJECT 1
#define LWM2M_SERVER_BINDING_BYTES 16
#define LWM2M_SERVER_LOCATION_BYTES 129
typedef enum Lwm2mRegistrationState {
  Lwm2mRegistrationState_NotRegistered = 0,
  Lwm2mRegistrationState_Register = 1,
  Lwm2mRegistrationState_Registering = 2,
  Lwm2mRegistrationState_Registered = 3,
  Lwm2mRegistrationState_Deregister = 4,
  Lwm2mRegistrationState_Deregistering = 5,
  Lwm2mRegistrationState_RegisterFailed = 6,
  Lwm2mRegistrationState_RegisterFailedRetry = 7,
  Lwm2mRegistrationState_Updating = 8,
  Lwm2mRegistrationState_UpdateTimedOut = 9,
  Lwm2mRegistrationState_SuspendRequested = 10,
  Lwm2mRegistrationState_Suspending = 11,
  Lwm2mRegistrationState_Suspended = 12,
  Lwm2mRegistrationState_UpdateFailed = 13,
  Lwm2mRegistrationState_Deregistered = 14,
} Lwm2mRegistrationState;

/* Update reason bits. */
#define LWM2M_UPDATE_LIFETIME 1u
#define LWM2M_UPDATE_BINDING 2u
#define LWM2M_UPDATE_OBJECTS 4u
#define LWM2M_UPDATE_SMS 8u

typedef struct Lwm2mNackMid {
  Lwm2mList link;
  uint16_t messageId;
} Lwm2mNackMid;

typedef struct Lwm2mServerInfo {
  Lwm2mList link;
  Lwm2mContext *context;
  int32_t instanceId;
  int32_t shortServerId; /* 65535 when the record has none yet */
  int32_t state;         /* Lwm2mRegistrationState */
  int32_t previousState; /* the state the registration pass saw last */
  uint32_t attempts;
  uint64_t retryDelay;   /* milliseconds, chosen when a Register is sent */
  uint8_t updatePending; /* the UpdateRegistration mark */
  uint32_t updateReasons;
  uint32_t updateReasonsSent;
  uint8_t urIoFr;
  uint8_t urIoFrAsDone;
  uint8_t srvInfoSent;
  uint8_t updateOngoing;
  uint8_t updateMarkedInFlight; /* marked while an Update was on its way: its answer keeps the mark */
  int32_t lifetime;
  int32_t minimumLifetime;
  int32_t defaultMinimumPeriod; /* -1 unset */
  int32_t defaultMaximumPeriod; /* -1 unset */
  int32_t disableTimeout;
  uint8_t notificationStoring;
  char binding[LWM2M_SERVER_BINDING_BYTES];
  uint8_t carrierFlag;   /* resource 30000 instance 0 */
  int32_t carrierValue;  /* resource 30000 instance 1 */
  int16_t socketIndex;
  uint8_t socketAux;
  uint64_t lastRegistered;
  uint64_t lastAttempt;
  uint64_t lastActivity;
  uint64_t lastResume;
  uint64_t lastSms;
  uint64_t dtlsSessionTime;
  char location[LWM2M_SERVER_LOCATION_BYTES];
  Lwm2mList nackMids;
  /* credentials copied from the Security instance of the same id */
  uint8_t identity[LWM2M_SECURITY_KEY_BYTES];
  uint32_t identityLength;
  uint8_t serverPublicKey[LWM2M_SECURITY_KEY_BYTES];
  uint32_t serverPublicKeyLength;
  uint8_t secretKey[LWM2M_SECURITY_SECRET_BYTES];
  uint32_t secretKeyLength;
} Lwm2mServerInfo;

/* The SRV persistence record of a server; restored through
 * Lwm2mServer_SetRegistrationDetails with the state to take (16 keeps it). */
typedef struct Lwm2mServerPersistRecord {
  uint16_t shortServerId;
  uint8_t marker; /* 1 */
  uint64_t lastRegistered;
  uint64_t lastAttempt;
  uint64_t lastActivity;
  uint8_t status;
  char location[LWM2M_SERVER_LOCATION_BYTES];
  uint32_t locationLength;
  uint8_t socketAux;
  uint16_t socketIndex;
  uint8_t handshakeValid;
  uint8_t handshake[52];
  uint8_t urIoFr;
} Lwm2mServerPersistRecord;

typedef struct Lwm2mQueuedNotification {
  int32_t shortServerId;
  uint16_t path[5];
  int32_t sequence;
  uint64_t timeMs;
  uint32_t extra;
  uint8_t forced;
  const uint8_t *value;
  uint32_t valueLength;
} Lwm2mQueuedNotification;

int32_t Lwm2mServer_DefineObject(Lwm2mContext *context);
Lwm2mServerInfo *Lwm2mServer_AddInfo(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mServer_CreateInstanceCb(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
Lwm2mServerInfo *Lwm2mServer_LookupInfo(Lwm2mContext *context, int32_t shortServerId);
Lwm2mServerInfo *Lwm2mServer_LookupByInstance(Lwm2mContext *context, int32_t instanceId);
/* The short server id of a Server instance, or -1 when there is none. */
int32_t Lwm2mServer_GetShortServerIdByInstance(Lwm2mContext *context, int32_t instanceId);
Lwm2mServerInfo *GetServerObjectByShortServerID(Lwm2mContext *context, int64_t shortServerId);
int32_t Lwm2mServer_ReadHandler(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                int32_t resourceInstanceId, const uint8_t **value, int32_t *length);
int32_t Lwm2mServer_WriteHandler(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                 int32_t resourceInstanceId, const uint8_t *value, int32_t length, bool *changed);
int32_t Lwm2mServer_DeleteInstanceHandler(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t resourceInstanceId);
int32_t Lwm2mServer_DeleteInstance(Lwm2mContext *context, int32_t instanceId);
int32_t Lwm2mServer_RegistrationUpdateTrigger(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                              int32_t resourceId, const uint8_t *args, int32_t argsLength);
int32_t Lwm2m_NoOpHandler(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId);
int32_t Lwm2mServer_GetLifetime(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mServer_GetNotificationStoring(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mServer_GetBinding(Lwm2mContext *context, int32_t shortServerId, char *buffer, int32_t size);
int32_t Lwm2mServer_GetDefaultMinimumPeriod(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mServer_GetDefaultMaximumPeriod(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mServer_GetLastActivity(Lwm2mContext *context, int32_t shortServerId, uint64_t *ms);
int32_t Lwm2mServer_SetLastActivity(Lwm2mContext *context, int32_t shortServerId, uint64_t ms);
int32_t Lwm2mServer_GetLastResume(Lwm2mContext *context, int32_t shortServerId, uint64_t *ms);
int32_t Lwm2mServer_SetLastResume(Lwm2mContext *context, int32_t shortServerId, uint64_t ms);
int32_t Lwm2mServer_GetDtlsSessionTime(Lwm2mContext *context, int32_t shortServerId, uint64_t *ms);
int32_t Lwm2mServer_SetDtlsSessionTime(Lwm2mContext *context, int32_t shortServerId, uint64_t ms);
uint64_t Lwm2mServer_GetLastSmsTime(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mServer_GetSocketIndex(Lwm2mContext *context, int32_t shortServerId, uint16_t *index);
int32_t Lwm2mServer_SetSocketIndex(Lwm2mContext *context, int32_t shortServerId, int32_t index);
int32_t Lwm2mServer_IsSuspending(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mServer_IsNotRegistered(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mServer_IsRegistered(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mServer_IsRegisteredForAgent(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mServer_IsUpdating(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mServerInfo_IsRegistered(const Lwm2mServerInfo *server);
int32_t Lwm2mServerInfo_IsUpdating(const Lwm2mServerInfo *server);
int32_t Lwm2mServer_GetTimeSinceRegistration(Lwm2mContext *context, uint64_t *ms);
int32_t Lwm2mServer_AddNackMid(Lwm2mContext *context, int32_t shortServerId, uint16_t messageId);
int32_t Lwm2mServer_RemoveNackMid(Lwm2mContext *context, int32_t shortServerId, uint16_t messageId);
int32_t Lwm2mServer_SetupFullRegistration(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mServer_SetRegistrationDetails(Lwm2mContext *context, int32_t shortServerId, int32_t state,
                                           const Lwm2mServerPersistRecord *details);
int32_t Lwm2mServer_StoreRegistrationActivity(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2mServer_TimeAlignment(Lwm2mContext *context, uint64_t deltaMs, int32_t forward);
int32_t Lwm2mServer_QueueNotification(Lwm2mContext *context, int32_t shortServerId, int32_t objectId,
                                      int32_t instanceId, int32_t resourceId, int32_t resourceInstanceId,
                                      int32_t sequence, uint8_t forced, const uint8_t *value, uint32_t valueLength,
                                      uint32_t extra);
int32_t Lwm2mServer_SyncSecurityInfo(Lwm2mContext *context, int32_t shortServerId);
void Lwm2mServer_DestroyList(Lwm2mContext *context);

/* Server service calls. */
int32_t Lwm2mCore_SetServerUrIoFr(Lwm2mServerInfo *server, uint8_t flag);
int32_t Lwm2mCore_SetServerUrIoFrAsDone(Lwm2mServerInfo *server, uint8_t mark);
int32_t Lwm2mCore_GetServerUrIoFr(const Lwm2mServerInfo *server, uint8_t *flag);
int32_t Lwm2mCore_GetServerUrIoFrAsDone(const Lwm2mServerInfo *server, uint8_t *mark);
int32_t Lwm2mCore_IsUrIoFrAgent(const Lwm2mContext *context);
void Lwm2mCore_SetAllServersState(Lwm2mContext *context, int32_t state, bool force, bool resetFlags);
int32_t Lwm2mCore_RequestServerUpdate(Lwm2mContext *context, int32_t shortServerId, uint32_t reasons);
int32_t Lwm2mServer_MarkUpdate(Lwm2mServerInfo *server, uint32_t reasons);
int32_t Lwm2mCore_MarkServerUpdate(Lwm2mContext *context, int32_t serverInstanceId);
void Lwm2mCore_SetServerState(Lwm2mContext *context, int32_t serverInstanceId, int32_t state);
void Lwm2mCore_Deregister(Lwm2mContext *context);
int32_t Lwm2mCore_TimeAlignment(Lwm2mContext *context, uint64_t shiftMs, int32_t forward);
int32_t Lwm2mCore_ProcessServerObservers(Lwm2mContext *context);
void Lwm2mCore_SetDefaultContentType(Lwm2mContext *context, uint16_t contentFormat);
int32_t Lwm2mCore_WriteServerCustomFlag(Lwm2mContext *context, int32_t serverInstanceId, uint8_t value);
int32_t Lwm2mCore_CountServers(Lwm2mContext *context);

/* ---- Access Control object --------------------------------------------------- */
#define LWM2M_ACL_OBJECT 2
#define LWM2M_ACL_MAX_RECORDS 100
#define LWM2M_ACL_READ 1u
#define LWM2M_ACL_WRITE 2u
#define LWM2M_ACL_EXECUTE 4u
#define LWM2M_ACL_DELETE 8u
#define LWM2M_ACL_CREATE 16u
#define LWM2M_ACL_ALL 15u

typedef struct Lwm2mAclEntry {
  Lwm2mList link;
  int32_t shortServerId; /* 0 the default entry */
  uint32_t access;
} Lwm2mAclEntry;

typedef struct Lwm2mAclInfo {
  Lwm2mList link;
  int32_t objectId;
  int32_t instanceId;
  Lwm2mList entries;
  int32_t owner;
  int32_t aclInstanceId;
} Lwm2mAclInfo;

int32_t OstrelACL_DefineObject(Lwm2mContext *context);
Lwm2mAclInfo *Lwm2mAcl_AddInfo(Lwm2mContext *context, int32_t aclInstanceId);
Lwm2mAclInfo *Lwm2mAcl_LookupByInstance(Lwm2mContext *context, int32_t aclInstanceId);
Lwm2mAclInfo *Lwm2mAcl_LookupByTarget(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
Lwm2mAclEntry *Lwm2mAcl_LookupEntry(Lwm2mAclInfo *record, int32_t shortServerId);
int32_t Lwm2mAcl_GetFreeInstanceId(Lwm2mContext *context);
int32_t OstrelACL_ReadHandler(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                              int32_t resourceInstanceId, const uint8_t **value, int32_t *length);
int32_t OstrelACL_WriteHandler(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                               int32_t resourceInstanceId, const uint8_t *value, int32_t length, bool *changed);
Lwm2mAclEntry *OstrelACL_AddEntry(Lwm2mAclInfo *record, int32_t shortServerId, const uint8_t *source,
                                  int32_t size);
int32_t OstrelACL_CreateHandler(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
int32_t OstrelACL_ObjectDeleteHandler(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                      int32_t resourceId, int32_t resourceInstanceId);
int32_t OstrelACL_DeleteInstance(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
int32_t Lwm2mAcl_DeleteRecord(Lwm2mContext *context, int32_t aclInstanceId);
void OstrelACL_DeleteAll(Lwm2mContext *context);
int32_t OstrelACL_DeleteForObjectInstance(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
int32_t OstrelACL_SetAccess(Lwm2mContext *context, int32_t objectId, int32_t instanceId, uint8_t access,
                            int32_t shortServerId);
int32_t OstrelACL_WriteInstance(Lwm2mContext *context, int32_t aclInstanceId, int32_t objectId,
                                int32_t instanceId, uint8_t access, int32_t shortServerId, int32_t owner);
/* The access check of a server's request: 200 allowed, 401 refused. */
int32_t ostrel_lwm2m_acl_check(Lwm2mContext *context, int32_t shortServerId, uint32_t operation,
                               int32_t objectId, int32_t instanceId);

/* ---- resource access of the module API --------------------------------------- */
/* Results: 0 success, 1 refused or failed, 2 no such resource or instance,
 * 3 not writable or write failed, 4 not allowed, 5 failed, 6 invalid. */
#define LWM2M_RES_PATH_NONE 65535u
typedef struct Lwm2mResPath {
  uint16_t object;
  uint16_t instance;
  uint16_t resource;
  uint16_t resourceInstance;
} Lwm2mResPath;

/* The client handle whose first word is the core context. */
typedef struct KiriStaticClient KiriStaticClient;

int32_t ostrel_lwm2m_res_is_protected(int32_t objectId);
int32_t ostrel_lwm2m_res_full_access(const Lwm2mContext *context);
int32_t ostrel_lwm2m_res_check_path(KiriStaticClient *client, Lwm2mResPath *path);
int32_t ostrel_lwm2m_res_read(KiriStaticClient *client, Lwm2mResPath *path, const uint8_t **data, int32_t *length,
                              uint16_t *type);
int32_t ostrel_lwm2m_res_write(KiriStaticClient *client, Lwm2mResPath *path, const uint8_t *data, int32_t length,
                               uint8_t create, uint16_t *type);
int32_t ostrel_lwm2m_res_exec(KiriStaticClient *client, Lwm2mResPath *path);
int32_t KiriStaticClient_GetResourceInstanceCount(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                                  int32_t resourceId);
int32_t KiriStaticClient_GetResourceInstanceValue(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                                  int32_t resourceId, int32_t resourceInstanceId,
                                                  const uint8_t **data, int32_t *length);
uint16_t KiriStaticClient_GetResourceType(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId);
int32_t KiriStaticClient_GetTimeSinceRegistration(KiriStaticClient *client, uint64_t *ms);
int32_t KiriStaticClient_IsResourceExecutable(KiriStaticClient *client, int32_t objectId, int32_t resourceId);
int32_t KiriStaticClient_IsResourceReadable(KiriStaticClient *client, int32_t objectId, int32_t resourceId);
int32_t KiriStaticClient_IsResourceWritable(KiriStaticClient *client, int32_t objectId, int32_t resourceId);
int32_t KiriStaticClient_isConfigPersistent(KiriStaticClient *client);

#ifdef __cplusplus
}
#endif

#endif
