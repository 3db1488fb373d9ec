/*
 * Observations of the LWM2M client core: the list of observations that
 * servers placed on objects, instances and resources, change detection on
 * a SHA-256 digest of the observed value, the notification attributes
 * (pmin, pmax, gt, lt, st) with the Server object's default periods, and
 * the notification pass that decides which observations are due and hands
 * each one to its sender.
 *
 * The observation layer builds and sends nothing itself: the sender is the
 * notify callback given with the observation (the CoAP seam's
 * Lwm2mCore_SendNotification in the image), which reports its outcome
 * through Lwm2m_SetNotifyResult and, once CoAP gave a message id,
 * Lwm2m_SetNotifySent.
 *
 * What it needs of the agent (the send gate, the wake-up ahead of a
 * notification, the persistence of observations, the observation queue)
 * comes through Lwm2mObserveHooks; a hook left null does nothing (sending
 * allowed, no wake-up, nothing persisted, nothing queued).
 *
 * Threads: every call for a context runs on the task that drives it; no
 * lock is taken here.
 *
 * Decisions:
 *  - A Server record whose Default Minimum Period is unset (-1) counts as
 *    0; an unset Default Maximum Period as 60 s (the server object's
 *    defaults); a pmax of 0 or below set by a server disables the maximum
 *    period.
 *  - Reference values are kept per resource and resource instance, so
 *    the thresholds of an observed instance compare each resource with its
 *    own last value (keyed by the resource instance alone, all
 *    single-instance resources of an instance would share one record and be
 *    compared with each other's bytes).
 *  - "Due" compares whole elapsed seconds strictly with the periods (a
 *    pmin of 2 lets a change out once 3 whole seconds have passed, a pmax
 *    of 10 sends after 11), and a negative pmin never lets a change out.
 */
#ifndef LWM2M_OBSERVE_H
#define LWM2M_OBSERVE_H

#include "lwm2m_digest.h"
#include "lwm2m_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_OBSERVE_TOKEN_BYTES 129
#define LWM2M_OBSERVE_DIGEST_BYTES 65
#define LWM2M_NOTIFY_LIMIT_DEFAULT 3

/* Sends one notification: serialises the current value of the path, sends
 * it and reports the outcome with Lwm2m_SetNotifyResult before it returns. */
typedef int32_t (*Lwm2mNotifyCallback)(Lwm2mContext *context, const Lwm2mAddress *address, int32_t sequence,
                                       const uint8_t *token, int32_t tokenLength, int32_t objectId,
                                       int32_t instanceId, int32_t resourceId, int32_t contentType,
                                       void *callbackContext);

/* The reference value of one resource instance for gt, lt and st, kept per
 * resource: the values of an observed instance or object never share one. */
typedef struct Lwm2mObserverValue {
  Lwm2mList link;
  int32_t resourceId;         /* the observation's own resource for a resource observation */
  int32_t resourceInstanceId; /* -1 for a single-instance resource */
  uint8_t *value;
  uint32_t length;
  uint8_t suppress; /* 1: the last change did not meet the attribute condition */
} Lwm2mObserverValue;

typedef struct Lwm2mObserver {
  Lwm2mList link;
  uint64_t lastNotifyTime;
  uint64_t lastSendFailureTime;
  uint64_t confirmableSentTime; /* 0: none pending */
  uint64_t ackTime;
  int32_t forcedCount;
  int32_t objectId, instanceId, resourceId; /* -1 for a level not given */
  int16_t contentType;
  Lwm2mAddress address;
  Lwm2mNotifyCallback callback;
  void *callbackContext; /* owned: freed with the observation */
  uint8_t changed;
  uint8_t notifyResult;
  uint8_t notifyStatus;
  uint8_t token[LWM2M_OBSERVE_TOKEN_BYTES];
  int32_t tokenLength;
  int32_t sequence;
  int32_t sendErrors;
  char digest[LWM2M_OBSERVE_DIGEST_BYTES];
  uint8_t digestValid;
  int32_t shortServerId;
  int32_t messageId;
  Lwm2mList values; /* Lwm2mObserverValue */
  uint8_t wakeUpSent;
  Lwm2mContext *context; /* the context whose list holds it */
} Lwm2mObserver;

/* An observation as the persistence keeps it. */
typedef struct Lwm2mObservationInfoValue {
  uint16_t resourceInstanceId;
  const uint8_t *value;
  uint32_t length;
} Lwm2mObservationInfoValue;

#define LWM2M_OBSERVATION_INFO_VALUES 8
typedef struct Lwm2mObservationInfo {
  uint16_t shortServerId;
  uint16_t path[4]; /* object, instance, resource (65535 unset), resource instance 65535 */
  const uint8_t *token;
  uint32_t tokenLength; /* 1 to 128 */
  const char *digest;   /* 64 characters, or null */
  uint32_t digestLength;
  uint64_t lastNotifyTime;
  uint32_t sequence;
  uint32_t messageId;
  int16_t contentType;
  uint32_t valueCount;
  Lwm2mObservationInfoValue values[LWM2M_OBSERVATION_INFO_VALUES];
} Lwm2mObservationInfo;

/* What the observation layer needs of the agent. */
typedef struct Lwm2mObserveHooks {
  /* 1 when the agent's send gate lets a notification out. */
  int32_t (*send_allowed)(Lwm2mContext *context);
  /* The lead in seconds by which the agent wants to be woken before a
   * notification falls due: 0 and *seconds, or non-zero when unknown. */
  int32_t (*wake_up_lead)(Lwm2mContext *context, int32_t *seconds);
  /* Wakes the agent for a notification about to fall due: 0 posted. */
  int32_t (*wake_up)(Lwm2mContext *context);
  /* The persistence of observations: mode 0 stores or replaces the record
   * of its server and path, mode 1 removes it (a record whose path is all
   * 65535 removes every record of the server): 0, -3 not stored, other
   * negative on failure. */
  int32_t (*persist)(Lwm2mContext *context, const Lwm2mObservationInfo *info, int32_t mode);
  /* Drops the queued notifications of a server and path (path all -1:
   * every one of the server): 0 done. */
  int32_t (*drop_queued)(Lwm2mContext *context, int32_t shortServerId, int32_t objectId, int32_t instanceId,
                         int32_t resourceId);
} Lwm2mObserveHooks;

/* Installs the hooks (copied; null entries do nothing). */
void Lwm2mObserve_SetHooks(const Lwm2mObserveHooks *hooks);

/* The head of the context's observer list (null for a null context). */
Lwm2mList *Lwm2mCore_GetObserverList(Lwm2mContext *context);
/* The observation of a server and path, or null. */
Lwm2mObserver *Lwm2mCore_LookupObserverByServerId(Lwm2mContext *context, int32_t shortServerId, int32_t objectId,
                                                  int32_t instanceId, int32_t resourceId);
Lwm2mObserver *LookupObserver(Lwm2mContext *context, const Lwm2mAddress *address, int32_t objectId,
                              int32_t instanceId, int32_t resourceId);
Lwm2mObserver *Lwm2mCore_LookupObserverByMessageId(Lwm2mContext *context, const Lwm2mAddress *address,
                                                   int32_t messageId);

/* 0, or -1 (bad arguments, object 0, token of 128 bytes or more, unknown
 * server, no memory). */
int32_t Lwm2m_Observe(Lwm2mContext *context, const Lwm2mAddress *address, const uint8_t *token, int32_t tokenLength,
                      int32_t objectId, int32_t instanceId, int32_t resourceId, int32_t contentType,
                      Lwm2mNotifyCallback callback, void *callbackContext);
int32_t Lwm2m_CancelObserve(Lwm2mContext *context, const Lwm2mAddress *address, int32_t objectId, int32_t instanceId,
                            int32_t resourceId);
/* Cancels the observation of the address whose last notification had the
 * message id (a server's reset): 0, -1 when there is none. */
int32_t Lwm2mCore_CancelObserveByMessageId(Lwm2mContext *context, const Lwm2mAddress *address, int32_t messageId);
int32_t Lwm2m_FreeObservation(Lwm2mObserver *observation);
int32_t Lwm2m_FreeObservationsByShsid(Lwm2mContext *context, int32_t shortServerId);
int32_t Lwm2m_FreeObservationsByUri(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId);
/* Releases the observations of a path and of everything below it (an
 * instance or resource of -1 takes every one). */
int32_t Lwm2m_FreeObservationsBelow(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId);
/* Frees every observation of the context without touching persistence
 * (the context goes). */
void Lwm2m_FreeAllObservations(Lwm2mContext *context);

/* The change report of a path (instance or resource -1 for a whole object
 * or instance): 0, 3 (no observer list) or the error of the last digest. */
int32_t Lwm2m_UpdateObserversChanged(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, int32_t clearAfterStore);
/* Digests of a path's current values, feeding the digest context given or,
 * with none, one of their own finished into the output (64 hexadecimal
 * digits and the terminator when the output size is 65). With an
 * observation, the values also pass its attribute checks and become its
 * reference values unless suppressed. 0, 3 (bad argument, unreadable value
 * or a failure below) or 19 (no definition or no object store). */
int32_t Lwm2m_DigestResourceValue(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                  int32_t resourceInstanceId, char *output, size_t outputSize,
                                  dtls_sha256_ctx *digest, Lwm2mObserver *observation);
int32_t Lwm2m_DigestResourceInstances(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                      int32_t resourceId, char *output, size_t outputSize, dtls_sha256_ctx *digest,
                                      Lwm2mObserver *observation);
int32_t Lwm2m_DigestResource(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                             char *output, size_t outputSize, dtls_sha256_ctx *digest, Lwm2mObserver *observation);
int32_t Lwm2m_DigestObjectInstance(Lwm2mContext *context, int32_t objectId, int32_t instanceId, char *output,
                                   size_t outputSize, dtls_sha256_ctx *digest, Lwm2mObserver *observation);
int32_t Lwm2m_DigestObject(Lwm2mContext *context, int32_t objectId, char *output, size_t outputSize,
                           dtls_sha256_ctx *digest, Lwm2mObserver *observation);
/* The notification pass: at most limit notifications (0 or below: all). */
void Lwm2m_ProcessNotifications(Lwm2mContext *context, int32_t limit);

int32_t Lwm2m_SetNotifyResult(Lwm2mContext *context, const Lwm2mAddress *address, int32_t objectId,
                              int32_t instanceId, int32_t resourceId, uint8_t result);
int32_t Lwm2m_SetNotifySent(Lwm2mContext *context, const Lwm2mAddress *address, int32_t objectId,
                            int32_t instanceId, int32_t resourceId, int32_t messageId);
int32_t Lwm2m_UpdateAckInfo(Lwm2mContext *context, int32_t shortServerId, int32_t objectId, int32_t instanceId,
                            int32_t resourceId, int32_t messageId);
int32_t Lwm2m_StoreObservationInfo(Lwm2mContext *context, int32_t shortServerId, int32_t objectId,
                                   int32_t instanceId, int32_t resourceId);
/* Restores one observation from its persisted record. */
int32_t Lwm2m_UpdateNotifyInfo(Lwm2mContext *context, const Lwm2mObservationInfo *info, Lwm2mNotifyCallback callback,
                               void *callbackContext);
int32_t Lwm2m_ObserversTimeAlignment(Lwm2mContext *context, uint64_t deltaMs, int32_t forward);

/* The record of a resource instance of the observation's own resource. */
Lwm2mObserverValue *Lwm2m_GetObserverValue(Lwm2mObserver *observation, int32_t resourceInstanceId);
int32_t Lwm2m_SetObserverValue(Lwm2mObserver *observation, int32_t resourceInstanceId, const uint8_t *value,
                               uint32_t length);
/* The same for any resource of an observed instance or object. */
Lwm2mObserverValue *Lwm2m_GetResourceObserverValue(Lwm2mObserver *observation, int32_t resourceId,
                                                   int32_t resourceInstanceId);
int32_t Lwm2m_SetResourceObserverValue(Lwm2mObserver *observation, int32_t resourceId, int32_t resourceInstanceId,
                                       const uint8_t *value, uint32_t length);
void Lwm2m_FreeObserverValues(Lwm2mObserver *observation, int32_t resourceInstanceId);
int32_t Lwm2m_GetNotifyStatus(const Lwm2mObserver *observation);

/* The most queued notifications one queue pass sends (0 or below: all). */
int32_t Lwm2mCore_GetQueuedNotificationLimit(const Lwm2mContext *context);

/* Reads a path (instance and resource -1 when not given) as the requester
 * (LWM2M_REQUESTER_*) and encodes it in the accepted format, falling back
 * as a read does, with the base time given (ms, 0 none) and, with
 * lineBreak, a line end behind every JSON entry: the length, with the
 * format used in *used; a negative value when it cannot be read (-404 no
 * such path) or encoded. */
int32_t Lwm2mCore_EncodePath(Lwm2mContext *context, int32_t requester, int32_t objectId, int32_t instanceId,
                             int32_t resourceId, int32_t accept, uint64_t baseTimeMs, uint8_t lineBreak,
                             uint8_t *output, int32_t size, uint16_t *used);

#ifdef __cplusplus
}
#endif

#endif
