// The reload of an agent's persisted connection state into its client
// (lwm2m_client.h): servers' registrations (the client then updates its
// registration instead of registering again), observations with their
// tokens and numbering, write-attributes and the notifications the
// observation queue held, each from its connection-persistence file.
//
// An entry is restored when the filter is empty or names its server (and
// path); every entry that fails is named in the failed list, so that the
// agent loads it again on its next pass or falls back to a fresh start for
// it. Runs on the agent task of the client.
#include <cstring>

#include "lwm2m_client.h"
#include "lwm2m_dtls_store.h"
#include "lwm2m_network.h"
#include "lwm2m_notify.h"
#include "lwm2m_observe.h"
#include "lwm2m_objects.h"
#include "lwm2m_request.h"
#include "ostrel_conn_persistency.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_obs_queue.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_os.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_static";
constexpr uint32_t kAgents = 5;
constexpr uint32_t kKindObs = 1, kKindAttr = 2, kKindObsQueue = 3;

int32_t level(uint16_t v) { return v == LWM2M_URI_UNSET ? -1 : int32_t(v); }

// Appends one entry to a failed list reallocated one entry larger.
template <typename T> bool append(T **list, uint32_t *count, const T &entry) {
  auto *grown = static_cast<T *>(ymra_os_malloc(uint32_t(sizeof(T) * (*count + 1))));
  if (!grown) return false;
  if (*count) std::memcpy(grown, *list, sizeof(T) * *count);
  grown[*count] = entry;
  ymra_os_free(*list);
  *list = grown;
  (*count)++;
  return true;
}

bool passes(const Lwm2mConnFilter *filter, uint32_t count, uint16_t ssid, const LwM2MUri &uri) {
  if (!filter || !count) return true;
  for (uint32_t f = 0; f < count; f++)
    if (filter[f].shortServerId == ssid && filter[f].uri[0] == uri.object && filter[f].uri[1] == uri.instance &&
        filter[f].uri[2] == uri.resource)
      return true;
  return false;
}

int32_t Lwm2mCore_RestoreObservation(Lwm2mContext *c, const ConnPersistenceObsInfo &i) {
  Lwm2mObservationInfo info{};
  info.shortServerId = i.shortServerId;
  info.path[0] = i.uri.object;
  info.path[1] = i.uri.instance;
  info.path[2] = i.uri.resource;
  info.path[3] = LWM2M_URI_UNSET;
  info.token = i.token.data;
  info.tokenLength = i.token.size;
  info.digest = reinterpret_cast<const char *>(i.lastHashed.data);
  info.digestLength = i.lastHashed.size;
  // The stored stamp is the earlier run's clock, which starts again at each
  // boot: compared with this run's clock it means nothing (one later than
  // now made every restored observation due at once, one earlier could
  // hold it for a whole period more). A restored observation's periods
  // count from its restore; its value digest still decides whether it has
  // changed.
  (void)i.notifyTime;
  info.lastNotifyTime = Lwm2mCore_GetMsFromEpoch();
  info.sequence = i.sequence;
  info.messageId = i.messageId;
  info.contentType = int16_t(i.contentFormat);
  int32_t rc = Lwm2m_UpdateNotifyInfo(c, &info, Lwm2mCore_SendNotification, nullptr);
  Lwm2mObserver *ob = rc == 0 ? Lwm2mCore_LookupObserverByServerId(c, i.shortServerId, level(i.uri.object),
                                                                    level(i.uri.instance), level(i.uri.resource))
                              : nullptr;
  for (const Lwm2mList *p = i.instances.next; ob && p != &i.instances; p = p->next) {
    const auto *in = reinterpret_cast<const ConnPersistenceResInstance *>(p);
    const int32_t ri = in->resourceInstance == LWM2M_URI_UNSET ? -1 : int32_t(in->resourceInstance);
    if (Lwm2m_SetObserverValue(ob, ri, in->value.data, in->value.size) != 0) rc = -1;
  }
  return rc;
}

int32_t restore_attributes(Lwm2mContext *c, const ConnPersistenceAttrInfo &i) {
  Lwm2mAttributeUpdate u{};
  u.shortServerId = i.shortServerId;
  u.objectId = level(i.uri.object);
  u.instanceId = level(i.uri.instance);
  u.resourceId = level(i.uri.resource);
  u.values.pmin = i.pminSet ? int32_t(i.pmin) : -1;
  u.values.pmax = i.pmaxSet ? int32_t(i.pmax) : -1;
  u.values.gt = float(i.gt);
  u.values.lt = float(i.lt);
  u.values.st = float(i.st);
  const uint8_t set[LWM2M_ATTR_COUNT] = {i.pminSet, i.pmaxSet, i.gtSet, i.ltSet, i.stSet};
  std::memcpy(u.values.set, set, sizeof set);
  return Lwm2mCore_UpdateAttributes(c, &u);
}

// The DTLS part of a server's record offered for its address (a session
// id of 1-32 bytes and a 48-byte master secret; else nothing is offered
// and the first handshake is a full one).
void offer_session(int32_t agent, Lwm2mContext *c, const ConnPersistenceSrvInfo &i) {
  const ConnPersistenceDtlsInfo &d = i.dtls;
  if (d.sessionId.size < 1 || d.sessionId.size > 32 || d.masterSecret.size != 48 || !d.sessionId.data ||
      !d.masterSecret.data)
    return;
  char uri[256] = {};
  if (Lwm2m_GetServerURI(c, i.shortServerId, uri, sizeof uri) <= 0) return;
  NetworkAddress *a = NetworkAddress_FromUri(uri, int32_t(std::strlen(uri)), std::strchr(uri, '[') ? 1 : 0);
  if (!a) return;
  if (a->secure &&
      DTLS_KeepSession(agent, &a->address, d.sessionId.data, d.sessionId.size, d.masterSecret.data,
                       int32_t(d.cipherSuite1 << 8 | uint32_t(d.cipherSuite2)), int64_t(d.creationTime)) != 0)
    LWM2M_ERROR("Kept DTLS session of SHSID %d not offered", int(i.shortServerId));
  NetworkAddress_Free(&a);
}

}  // namespace

extern "C" {

int32_t KIRI_LoadConnInfo(KiriStaticClient *client, const Lwm2mConnFilter *filter, uint32_t filterCount,
                          Lwm2mConnFilter **failed, uint32_t *failedCount, uint32_t kind) {
  if (!client || !client->context || !failed || !failedCount) return -2;
  if (*failed) {
    ymra_os_free(*failed);
    *failed = nullptr;
  }
  *failedCount = 0;
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  if (agent < 0 || agent >= int32_t(kAgents) || ostrel_lwm2m_cc_check_task(uint32_t(agent), 1) != 1) return -1;
  if (kind < kKindObs || kind > kKindObsQueue) {
    LWM2M_ERROR("Configuration load failed");
    LWM2M_ERROR("KIRI_LoadConnInfo %d failed. RES %d", int(kind), -1);
    return -1;
  }
  Lwm2mList entries;
  Lwm2mList_Init(&entries);
  int32_t rc = ostrel_conn_persistency_load_cfg(uint32_t(agent), kind, &entries, nullptr);
  if (rc != 0) {
    LWM2M_ERROR("Configuration load failed");
    LWM2M_ERROR("KIRI_LoadConnInfo %d failed. RES %d", int(kind), int(rc));
    return rc;
  }
  Lwm2mContext *c = client->context;
  auto fail = [&](uint16_t ssid, const LwM2MUri &uri, int32_t why) {
    LWM2M_ERROR("Load %d peristency for /%d/%d/%d-%d (%d) failed (%d)", int(kind), level(uri.object),
                level(uri.instance), level(uri.resource), level(uri.resourceInstance), int(ssid), int(why));
    const Lwm2mConnFilter e = {ssid, {uri.object, uri.instance, uri.resource, uri.resourceInstance}};
    if (!append(failed, failedCount, e)) {
      LWM2M_ERROR("Error updating failed list: %d /%d/%d/%d-%d (%d)", int(kind), level(uri.object),
                  level(uri.instance), level(uri.resource), level(uri.resourceInstance), int(ssid));
      rc = -102;
    }
  };
  for (Lwm2mList *p = entries.next; p != &entries; p = p->next) {
    if (kind == kKindObs) {
      const ConnPersistenceObsInfo &i = reinterpret_cast<ConnPersistenceObsElement *>(p)->info;
      if (!passes(filter, filterCount, i.shortServerId, i.uri)) continue;
      const int32_t r = Lwm2mCore_RestoreObservation(c, i);
      if (r != 0) fail(i.shortServerId, i.uri, r);
    } else if (kind == kKindAttr) {
      const ConnPersistenceAttrInfo &i = reinterpret_cast<ConnPersistenceAttrElement *>(p)->info;
      if (!passes(filter, filterCount, i.shortServerId, i.uri)) continue;
      const int32_t r = restore_attributes(c, i);
      if (r != 0) fail(i.shortServerId, i.uri, r);
    } else {
      const LwM2MObsNotifyInfo &n = *reinterpret_cast<LwM2MObsNotifyInfo *>(p);
      if (!passes(filter, filterCount, n.key.shortServerId, n.key.path)) continue;
      // Back into the queue as it was; the file already holds them.
      for (const Lwm2mList *q = n.sequences.next; q != &n.sequences; q = q->next) {
        const auto &s = *reinterpret_cast<const LwM2MObsSequence *>(q);
        const LwM2MObsQueueSeqInfo info = {s.payload.size, s.payload.data, s.content, s.firstTime, s.messageId,
                                           s.sequence};
        const int32_t r = ostrel_lwm2m_obsq_apply(uint32_t(agent), &n.key, &info, LWM2M_OBSQ_ADD, 1);
        if (r != 0) fail(n.key.shortServerId, n.key.path, r);
      }
    }
  }
  if (ostrel_conn_persistency_reset_cfg_info(kind, &entries) != 0) LWM2M_ERROR("Reset of TMP config failed. RES %d", -1);
  if (rc != 0) LWM2M_ERROR("KIRI_LoadConnInfo %d failed. RES %d", int(kind), int(rc));
  return rc;
}

int32_t KIRI_LoadConnSRVInfo(KiriStaticClient *client, const uint16_t *filter, uint32_t filterCount,
                             uint16_t **failed, uint32_t *failedCount, uint32_t restoreMode) {
  if (!client || !client->context || !failed || !failedCount) return -2;
  if (*failed) {
    ymra_os_free(*failed);
    *failed = nullptr;
  }
  *failedCount = 0;
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  if (agent < 0 || agent >= int32_t(kAgents) || ostrel_lwm2m_cc_check_task(uint32_t(agent), 1) != 1) return -1;
  Lwm2mList entries;
  Lwm2mList_Init(&entries);
  int32_t broken = 0;
  int32_t rc = ostrel_conn_persistency_load_cfg(uint32_t(agent), CONN_PERSISTENCE_SRV, &entries, &broken);
  if (rc != 0) {
    LWM2M_ERROR("Configuration load failed");
    LWM2M_ERROR("KIRI_LoadConnSRVInfo failed. RES %d", int(rc));
    return rc;
  }
  if (broken) LWM2M_ERROR("Some error occur loading DM info from store.");
  Lwm2mContext *c = client->context;
  for (Lwm2mList *p = entries.next; p != &entries; p = p->next) {
    const ConnPersistenceSrvInfo &i = reinterpret_cast<ConnPersistenceSrvElement *>(p)->info;
    if (i.regPresent != 1) continue;
    bool wanted = !filter || !filterCount;
    for (uint32_t f = 0; !wanted && f < filterCount; f++) wanted = filter[f] == i.shortServerId;
    if (!wanted) continue;
    // The persisted code back to the core's registration state.
    static constexpr int32_t kStates[] = {0, 3, 1, 13, 12, 14};
    const int32_t state = restoreMode != 0                       ? 16
                          : i.reg.state >= 0 && i.reg.state <= 5 ? kStates[i.reg.state]
                                                                 : 0;
    Lwm2mServerPersistRecord details{};
    details.shortServerId = i.shortServerId;
    details.marker = 1;
    details.lastRegistered = i.reg.registrationTime;
    details.lastAttempt = i.reg.value2;
    details.lastActivity = i.reg.value3;
    details.status = uint8_t(i.reg.state);
    const uint32_t n = i.reg.token.size < sizeof details.location ? i.reg.token.size : sizeof details.location - 1;
    if (n) std::memcpy(details.location, i.reg.token.data, n);
    details.locationLength = n;
    details.urIoFr = i.reg.updateFlag;
    details.socketIndex = uint16_t(i.reg.value16 < 0 ? 0 : i.reg.value16);
    int32_t r = Lwm2mServer_SetRegistrationDetails(c, i.shortServerId, state, &details);
    if (r != 0) LWM2M_ERROR("Load DM persistency for SHSID %d failed (%d)", int(i.shortServerId), int(r));
    // The objects may have changed across the reset (descriptions added,
    // another custom mode): the first Update carries the object links.
    if (r == 0)
      if (Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(c, i.shortServerId)) s->updateReasons |= LWM2M_UPDATE_OBJECTS;
    // The server's address resolved and held now, as a registration holds
    // it: what the server sends is known, and what is restored after it
    // (observations) is bound to it. The DTLS session kept with the
    // registration is handed to the DTLS layer for that address: the
    // first handshake with it offers the session.
    uint16_t index = 0;
    if (r == 0 && (r = Lwm2m_ResolveServerAddress(c, i.shortServerId, &index)) != 0)
      LWM2M_ERROR("Load DTLS persistency for SHSID %d failed (%d)", int(i.shortServerId), int(r));
    if (r == 0 && i.dtlsPresent == 1) offer_session(agent, c, i);
    if (r != 0) {
      if (!append(failed, failedCount, i.shortServerId)) {
        LWM2M_ERROR("Error updating failed list: server %d", int(i.shortServerId));
        rc = -102;
      }
    }
  }
  if (ostrel_conn_persistency_reset_cfg_info(CONN_PERSISTENCE_SRV, &entries) != 0)
    LWM2M_ERROR("Reset of TMP config failed. RES %d", -1);
  if (rc != 0) LWM2M_ERROR("KIRI_LoadConnSRVInfo failed. RES %d", int(rc));
  return rc;
}

}  // extern "C"
