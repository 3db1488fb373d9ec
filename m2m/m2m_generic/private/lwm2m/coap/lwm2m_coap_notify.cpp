// Notifications on the CoAP seam (lwm2m_notify.h): the observations'
// sender, the answers to notifications and the sending of the agent's
// observation queue.
#include "lwm2m_notify.h"

#include <cstdio>
#include <cstring>

#include "lwm2m_coap.h"
#include "lwm2m_dtls.h"
#include "lwm2m_coap_internal.h"
#include "lwm2m_objects.h"
#include "lwm2m_observe.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_obs_queue.h"
#include "ymra_os.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_coap_notify";
constexpr uint32_t kUriBytes = 128;

uint16_t level(int32_t id) { return id < 0 || id > 65535 ? 65535 : uint16_t(id); }

LwM2MObsQueueKey key_of(int32_t ssid, int32_t o, int32_t i, int32_t r) {
  LwM2MObsQueueKey k{};
  k.shortServerId = uint16_t(ssid);
  k.path = {level(o), level(i), level(r), LWM2M_URI_UNSET};
  return k;
}

int32_t id_of(uint16_t l) { return l == LWM2M_URI_UNSET ? -1 : l; }

// The server URI with the path behind it ("coap://h:p/3/0/1"): false
// without a URI.
bool target(Lwm2mContext *c, int32_t ssid, int32_t o, int32_t i, int32_t r, char (&uri)[kUriBytes + 24]) {
  char base[kUriBytes] = {};
  if (Lwm2m_GetServerURI(c, ssid, base, sizeof base) <= 0) {
    LWM2M_ERROR("Invalid server URI");
    return false;
  }
  if (r >= 0) std::snprintf(uri, sizeof uri, "%s/%d/%d/%d", base, o, i, r);
  else if (i >= 0) std::snprintf(uri, sizeof uri, "%s/%d/%d", base, o, i);
  else std::snprintf(uri, sizeof uri, "%s/%d", base, o);
  return true;
}

int32_t socket_index(Lwm2mContext *c, int32_t ssid) {
  uint16_t index = 0;
  return Lwm2mServer_GetSocketIndex(c, ssid, &index) == 0 && index != 65535 ? index : 0;
}

CoapEndpointAddress endpoint_of(const Lwm2mAddress &a) {
  CoapEndpointAddress e{};
  e.size = NETWORK_SOCKADDR_BYTES;
  e.address.family = a.family;
  e.address.port = ymra_socket_bsd_htons(a.port);
  if (a.family == LWM2M_AF_INET6) std::memcpy(e.address.u.v6.addr, a.addr, 16);
  else std::memcpy(&e.address.u.v4.addr, a.addr, 4);
  return e;
}

// Hands one payload to CoAP: the message id, 0 or less when nothing went.
int32_t send(Lwm2mContext *c, int32_t ssid, const Lwm2mAddress &address, const uint8_t *token, int32_t tokenLength,
             int32_t format, const uint8_t *payload, uint32_t length, int32_t sequence) {
  const CoapEndpointAddress observer = endpoint_of(address);
  char server[kUriBytes] = {};
  Lwm2m_GetServerURI(c, ssid, server, sizeof server);
  return coap_SendNotification(&observer, server, token, uint8_t(tokenLength), format, payload, length,
                               uint32_t(sequence), socket_index(c, ssid));
}

bool net_up(Lwm2mContext *c) {
  (void)c;
  return ostrel_lwm2m_get_net_status() == 1 && ostrel_lwm2m_utils_is_cid_active(ostrel_lwm2m_get_task_ctx_id(0)) == 1;
}

}  // namespace

extern "C" {

int32_t Lwm2mCore_ServerReachable(Lwm2mContext *context, int32_t shortServerId) {
  return context && Lwm2mServer_IsRegisteredForAgent(context, shortServerId) && net_up(context) ? 1 : 0;
}

int32_t Lwm2mCore_Observe(Lwm2mContext *context, const Lwm2mAddress *address, const uint8_t *token,
                          int32_t tokenLength, int32_t objectId, int32_t instanceId, int32_t resourceId,
                          int32_t contentType) {
  return Lwm2m_Observe(context, address, token, tokenLength, objectId, instanceId, resourceId, contentType,
                       Lwm2mCore_SendNotification, nullptr);
}

int32_t Lwm2mCore_SendNotification(Lwm2mContext *context, const Lwm2mAddress *address, int32_t sequence,
                                   const uint8_t *token, int32_t tokenLength, int32_t objectId, int32_t instanceId,
                                   int32_t resourceId, int32_t contentType, void *) {
  if (!context || !address) return -1;
  auto *buffer = static_cast<uint8_t *>(ymra_os_malloc(LWM2M_NOTIFY_BUFFER_BYTES));
  if (!buffer) {
    LWM2M_ERROR("Fail to allocate memory");
    return -1;
  }
  const int32_t ssid = Lwm2mSecurity_GetShsidByAddress(context, address, 1);
  char uri[kUriBytes + 24] = {};
  if (ssid < 0) LWM2M_ERROR("Invalid SHSID %d", int(ssid));
  if (ssid < 0 || !target(context, ssid, objectId, instanceId, resourceId, uri)) {
    ymra_os_free(buffer);
    return -1;
  }
  const bool reachable = Lwm2mCore_ServerReachable(context, ssid) == 1;
  if (!reachable) LWM2M_INFO("NO NET or CONTEXT");
  const int32_t requester =
      Lwm2mCore_IsBootstrapServerAddress(context, address) ? LWM2M_REQUESTER_BOOTSTRAP : LWM2M_REQUESTER_SERVER;
  const uint64_t now = Lwm2mCore_GetMsFromEpochUTC();
  uint16_t used = 0;
  const int32_t n = Lwm2mCore_EncodePath(context, requester, objectId, instanceId, resourceId, contentType, now, 0,
                                         buffer, LWM2M_NOTIFY_BUFFER_BYTES, &used);
  if (n < 0) LWM2M_ERROR("Failed to serialize notification of %s. RES %d", uri, int(n));
  int32_t mid = 0;
  if (n >= 0 && reachable) {
    Lwm2mCore_checkForDTLSResume(context, ssid, 0);
    if (Lwm2mServer_IsRegisteredForAgent(context, ssid)) {
      mid = send(context, ssid, *address, token, tokenLength, used, buffer, uint32_t(n), sequence);
      LWM2M_INFO("Send Notify to %s%s with seq %d. MSGID %d - contentType %d", uri, mid > 0 ? "" : " fails", sequence,
                 int(mid), int(used));
    }
    if (mid > 0) {
      if (Lwm2mServer_AddNackMid(context, ssid, uint16_t(mid)) != 0) LWM2M_ERROR("mid %d not added", int(mid));
      Lwm2m_SetNotifySent(context, address, objectId, instanceId, resourceId, mid);
      ostrel_lwm2m_cc_store_last_msgid(uint32_t(Lwm2mCore_GetAgentId(context)), uint32_t(mid));
    }
  }
  bool queued = false;
  if (n >= 0) {
    // The maker's agent queues what no format was asked for in JSON.
    const uint8_t *copy = buffer;
    int32_t length = n;
    uint16_t format = used;
    uint8_t *json = nullptr;
    if (Lwm2mCore_GetAgentId(context) == 0 && contentType == LWM2M_CT_NONE && used != LWM2M_CT_JSON) {
      json = static_cast<uint8_t *>(ymra_os_malloc(LWM2M_NOTIFY_BUFFER_BYTES));
      uint16_t again = 0;
      const int32_t m = json ? Lwm2mCore_EncodePath(context, requester, objectId, instanceId, resourceId, LWM2M_CT_JSON,
                                                    now, 0, json, LWM2M_NOTIFY_BUFFER_BYTES, &again)
                             : -1;
      if (m >= 0 && again == LWM2M_CT_JSON) {
        copy = json;
        length = m;
        format = again;
      } else {
        LWM2M_ERROR("Failed to serialize queue payload");
      }
    }
    const LwM2MObsQueueKey k = key_of(ssid, objectId, instanceId, resourceId);
    const LwM2MObsQueueSeqInfo s = {uint32_t(length), copy, format, now, mid > 0 ? uint32_t(mid) : 0u,
                                    uint32_t(sequence)};
    queued = ostrel_lwm2m_obsq_apply(uint32_t(Lwm2mCore_GetAgentId(context)), &k, &s, LWM2M_OBSQ_ADD, 0) == 0;
    if (json) ymra_os_free(json);
  }
  int32_t rc = -1;
  if (queued || n >= 0) {
    if (Lwm2m_SetNotifyResult(context, address, objectId, instanceId, resourceId, 1) != 0)
      LWM2M_ERROR("Set obs property failed: cbk result option");
    rc = 0;
  }
  ymra_os_free(buffer);
  return rc;
}

void Lwm2mCore_HandleNotifyResponse(Lwm2mContext *context, const Lwm2mAddress *address, uint16_t messageId,
                                    int32_t result) {
  if (!context || !address) {
    LWM2M_ERROR("Invalid parameter(s): ctxt %p, address %p, responsePath %p", (void *)context, (const void *)address,
                (void *)nullptr);
    return;
  }
  const uint32_t agent = uint32_t(Lwm2mCore_GetAgentId(context));
  int32_t ssid = Lwm2mSecurity_GetShsidByAddress(context, address, 1);
  if (ssid < 0 || ssid > 65535) ssid = 65535;
  if (messageId != 0 && Lwm2mServer_RemoveNackMid(context, ssid, messageId) != 0)
    LWM2M_INFO("mid %d not removed", int(messageId));
  const Lwm2mObserver *ob = Lwm2mCore_LookupObserverByMessageId(context, address, messageId);
  if (result == COAP_NOTIFY_ACKNOWLEDGED) {
    if (Lwm2mServer_SetLastActivity(context, ssid, Lwm2mCore_GetMsFromEpochUTC()) != 0)
      LWM2M_ERROR("Lwm2mServer_SetLastActivity for server %d failed.", ssid);
    if (ob) Lwm2m_UpdateAckInfo(context, ssid, ob->objectId, ob->instanceId, ob->resourceId, messageId);
  }
  if ((result == COAP_NOTIFY_ACKNOWLEDGED || result == COAP_NOTIFY_RESET) && ob && messageId) {
    const LwM2MObsQueueKey k = key_of(ssid, ob->objectId, ob->instanceId, ob->resourceId);
    const LwM2MObsQueueSeqInfo s = {0, nullptr, 0, 0, messageId, 0};
    ostrel_lwm2m_obsq_apply(agent, &k, &s, LWM2M_OBSQ_REMOVE, 0);
  }
}

int32_t Lwm2mCore_SendQueuedNotifications(uint32_t agent, Lwm2mContext *context, int32_t shortServerId,
                                          uint64_t minAgeMs) {
  if (!context) return -2;
  if (!net_up(context)) {
    LWM2M_INFO("Skip queue send. NO NET or CONTEXT");
    return -3;
  }
  Lwm2mList *list = nullptr;
  uint8_t empty = 1;
  int32_t rc = ostrel_lwm2m_obsq_retrieve(agent, minAgeMs, &list, &empty);
  if (rc != 0 || !list) {
    if (list) {
      ostrel_lwm2m_obsq_list_reset(list);
      ymra_os_free(list);
    }
    if (rc != 0) LWM2M_ERROR("Failed to handle notification queue. RES %d", (int)rc);
    return rc;
  }
  const int32_t limit = Lwm2mCore_GetQueuedNotificationLimit(context);
  int32_t count = 0;
  bool stopped = false;
  for (Lwm2mList *p = list->next; p != list && !stopped; p = p->next) {
    const auto *n = reinterpret_cast<const LwM2MObsNotifyInfo *>(p);
    const int32_t ssid = n->key.shortServerId;
    if (shortServerId > 0 && ssid != shortServerId) continue;
    const int32_t o = id_of(n->key.path.object), i = id_of(n->key.path.instance), r = id_of(n->key.path.resource);
    if (!Lwm2mServer_IsRegisteredForAgent(context, ssid)) {
      LWM2M_INFO("SKIP Notify for shsid %u. Not registered", unsigned(ssid));
      continue;
    }
    Lwm2mCore_checkForDTLSResume(context, ssid, 0);
    for (Lwm2mList *q = n->sequences.next; q != &n->sequences; q = q->next) {
      const auto *s = reinterpret_cast<const LwM2MObsSequence *>(q);
      LWM2M_INFO("Scan OBSQUEUE - Seq %u obsID /%d/%d/%d (%u)", unsigned(s->sequence), o, i, r, unsigned(ssid));
      const Lwm2mObserver *ob = Lwm2mCore_LookupObserverByServerId(context, ssid, o, i, r);
      LwM2MObsQueueSeqInfo info = {0, nullptr, s->content, s->firstTime, s->messageId, s->sequence};
      if (!ob || uint32_t(ob->sequence) < s->sequence) {
        LWM2M_INFO("%s OBS seq %u msgID %d in queue /%d/%d/%d (%d).", "Remove", unsigned(s->sequence),
                   int(s->messageId), o, i, r, int(ssid));
        ostrel_lwm2m_obsq_apply(agent, &n->key, &info, LWM2M_OBSQ_REMOVE, 0);
        continue;
      }
      char uri[kUriBytes + 24] = {};
      int32_t mid = 0;
      if (target(context, ssid, o, i, r, uri)) {
        mid = send(context, ssid, ob->address, ob->token, ob->tokenLength, int32_t(s->content), s->payload.data,
                   s->payload.size, int32_t(s->sequence));
        if (mid > 0) ostrel_lwm2m_cc_store_last_msgid(agent, uint32_t(mid));
        LWM2M_INFO("Send Notify from queue to %s with seq %d. MSGID %d", uri, int(s->sequence), int(mid));
      }
      if (mid < 0) continue;
      LWM2M_INFO("%s OBS seq %u msgID %d in queue /%d/%d/%d (%d).", "Update", unsigned(s->sequence), int(mid), o, i,
                 r, int(ssid));
      // The entry keeps its payload; only its message id and time change.
      info.payload = s->payload.data;
      info.payloadLength = s->payload.size;
      info.messageId = uint32_t(mid);
      ostrel_lwm2m_obsq_apply(agent, &n->key, &info, LWM2M_OBSQ_ADD, 0);
      if (mid > 0 && limit > 0 && ++count >= limit) {
        stopped = true;
        break;
      }
    }
  }
  ostrel_lwm2m_obsq_list_reset(list);
  ymra_os_free(list);
  return stopped ? -5 : 0;
}

}  // extern "C"
