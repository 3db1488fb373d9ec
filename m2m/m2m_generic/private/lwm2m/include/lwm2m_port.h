/*
 * The services the LWM2M client core takes from around it, in one record
 * of function pointers. The core calls nothing of the agent, of the
 * registration and observation machinery or of the persistence layer
 * directly: each such call goes through an entry here, and the agent fills
 * the record in at start (Lwm2mCore_SetPort) before it creates a client.
 *
 * Every entry that is left null keeps its empty form, all of them in
 * lwm2m_port.cpp where one look shows what an unfilled core does: memory
 * from the module-API pool, trace through the module trace call with class
 * 11, the time of day from the time service, and for the rest nothing
 * (registration updates are not scheduled, nothing is persisted, the
 * persistence calls answer "not stored" (-3), an observation cannot be
 * registered).
 *
 * Threads: the record is written once, before any client exists, and only
 * read afterwards. Each entry is called on the task that drives the
 * context it is given (the core takes no lock of its own).
 */
#ifndef LWM2M_PORT_H
#define LWM2M_PORT_H

#include <stdarg.h>

#include "lwm2m_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Lwm2mAttributeRecord;
struct Lwm2mServerPersistRecord;
struct Lwm2mQueuedNotification;

typedef struct Lwm2mCorePort {
  /* ---- memory, trace, time -------------------------------------------------- */
  void *(*alloc)(uint32_t size);
  void (*release)(void *block);
  /* One trace line: source name of the calling component, line, level
   * (2 errors, 3 warnings and information), format and arguments. */
  void (*log)(const char *source, uint32_t line, uint32_t level, const char *format, va_list args);
  /* Milliseconds since the epoch; 0 when the clock cannot be read. */
  uint64_t (*now_ms)(void);

  /* ---- registration and bootstrap state machines ------------------------------ */
  void (*set_update_registration)(Lwm2mContext *context);
  void (*update_registration_states)(Lwm2mContext *context);
  void (*process_bootstrap)(Lwm2mContext *context);
  /* 1 when the agent lets the client run its processing step. */
  int32_t (*client_may_run)(Lwm2mContext *context);

  /* ---- observations ---------------------------------------------------------- */
  /* Marks the observations of a path as changed (flag as the caller gives). */
  void (*observers_changed)(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                            int32_t flag);
  void (*remove_observations_below)(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId);
  /* 0 when registered, -1 when it cannot be. */
  int32_t (*observe)(Lwm2mContext *context, const Lwm2mAddress *address, const uint8_t *token, int32_t tokenLength,
                     int32_t objectId, int32_t instanceId, int32_t resourceId, int32_t contentFormat);
  int32_t (*cancel_observe)(Lwm2mContext *context, const Lwm2mAddress *address, int32_t objectId,
                            int32_t instanceId, int32_t resourceId);
  int32_t (*process_observers)(Lwm2mContext *context, int32_t limit);
  void (*free_observations_of_server)(Lwm2mContext *context, int32_t shortServerId);
  int32_t (*observers_time_alignment)(Lwm2mContext *context, uint64_t shiftMs, int32_t forward);
  /* 0 when the agent's state machine forbids the observation step. */
  int32_t (*observers_allowed)(Lwm2mContext *context);
  /* 0 with the agent's SRVOBS flag, else an error (the caller takes 1). */
  int32_t (*persistency_check)(Lwm2mContext *context, uint8_t *flag);

  /* ---- persistence ------------------------------------------------------------ */
  /* 0 saved, -3 not stored (persistence off), other negative on failure. */
  int32_t (*save_object_instance)(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
  int32_t (*delete_object_instance_file)(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
  int32_t (*store_attributes)(Lwm2mContext *context, const struct Lwm2mAttributeRecord *record);
  int32_t (*store_server_registration)(Lwm2mContext *context, const struct Lwm2mServerPersistRecord *record);
  /* The agent's observation queue: 0 queued, else an error. */
  int32_t (*queue_notification)(Lwm2mContext *context, const struct Lwm2mQueuedNotification *entry);

  /* ---- the agent -------------------------------------------------------------- */
  /* A server request arrived (primitive 66 to the client's agent). */
  void (*server_activity)(Lwm2mContext *context);
  /* A write changed the value at path {object, instance, resource,
   * resource instance} (the agent's monitoring list). */
  void (*resource_changed)(Lwm2mContext *context, const uint16_t path[4]);
  /* Resource of a Server instance written (the maker's change registry). */
  void (*server_resource_changed)(Lwm2mContext *context, int32_t serverInstanceId, int32_t resourceId);
  int32_t (*whitelist_sms_number)(Lwm2mContext *context, const char *number);
  /* The maker's object registry: 0 when the object is one of its ready
   * objects; the instance creation through the maker's object layer; the
   * registration of a Security instance under the registry mutex (0 ok). */
  int32_t (*maker_object_ready)(Lwm2mContext *context, int32_t objectId);
  int32_t (*create_maker_instance)(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
  int32_t (*register_security_instance)(Lwm2mContext *context, int32_t instanceId);
  /* An unsolicited debug line of the agent: 0 sent. */
  int32_t (*debug_urc)(Lwm2mContext *context, const char *text);
  /* The device-management server from "URI,flag" text (the module API's
   * write of object 0): 0 accepted. */
  int32_t (*set_server_from_text)(struct KiriStaticClient *client, const char *text);

  /* ---- network, DTLS and CoAP --------------------------------------------------- */
  /* Drops the cached address of a URI for a socket index. */
  int32_t (*reset_address)(Lwm2mContext *context, const char *uri, int32_t socketIndex);
  /* Drops the CoAP transaction of a message id: 0 done. */
  int32_t (*coap_reset_mid)(Lwm2mContext *context, uint16_t messageId);
  /* The 52-byte DTLS handshake information of a server's address: 0 filled. */
  int32_t (*dtls_handshake_info)(Lwm2mContext *context, int32_t shortServerId, uint8_t info[52]);
  /* A server answered a notification with a reset: cancels the observation
   * of that address whose last notification had the message id (-1 when
   * there is none). */
  int32_t (*cancel_observe_by_mid)(Lwm2mContext *context, const Lwm2mAddress *address, uint16_t messageId);
  /* The outcome of a notification: 0 no answer, 1 acknowledged, 2 reset. */
  void (*notify_result)(Lwm2mContext *context, const Lwm2mAddress *address, uint16_t messageId, int32_t result);
  /* The client's CoAP timing: apply 1 sets the ACK time-out (seconds) and
   * the maximum retransmissions, apply 0 only checks them: 0 accepted. */
  int32_t (*coap_params)(Lwm2mContext *context, uint8_t ackTimeout, uint8_t maxRetransmit, int32_t apply);
} Lwm2mCorePort;

/* Installs the record (copied); null entries keep their empty forms. A null
 * record puts every empty form back. */
void Lwm2mCore_SetPort(const Lwm2mCorePort *port);
/* The record in force, every entry filled. */
const Lwm2mCorePort *Lwm2mCore_GetPort(void);

#ifdef __cplusplus
}
#endif

#endif
