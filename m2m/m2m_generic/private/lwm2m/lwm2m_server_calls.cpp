// Small core operations that the client and the agent call on Server
// records and on the context: the update-instead-of-full-registration flag
// pair (kept for agent 1 only), bulk state changes, update requests,
// deregistration of all servers, timer alignment after a clock change, the
// gate of the observation step, the default content format and the
// carrier flag of a Server instance.
#include "lwm2m_codec.h"
#include "lwm2m_internal.h"

#define LWM2M_SOURCE "lwm2m_server_object"

namespace {

constexpr int32_t kUrIoFrAgent = 1;

Lwm2mServerInfo *server_of(Lwm2mList *p) { return reinterpret_cast<Lwm2mServerInfo *>(p); }

bool urIoFr_agent(const Lwm2mServerInfo *s) { return Lwm2mCore_GetAgentId(s->context) == kUrIoFrAgent; }

}  // namespace

extern "C" {

int32_t Lwm2mCore_SetServerUrIoFr(Lwm2mServerInfo *server, uint8_t flag) {
  if (!server) {
    LWM2M_ERR("Lwm2mCore_SetServerUrIoFr Error %d", -2);
    return -2;
  }
  server->urIoFr = urIoFr_agent(server) ? flag : 0;
  return 0;
}

int32_t Lwm2mCore_SetServerUrIoFrAsDone(Lwm2mServerInfo *server, uint8_t mark) {
  if (!server) {
    LWM2M_ERR("Lwm2mCore_SetServerUrIoFrAsDone Error %d", -2);
    return -2;
  }
  server->urIoFrAsDone = urIoFr_agent(server) ? mark : 1;
  return 0;
}

int32_t Lwm2mCore_GetServerUrIoFr(const Lwm2mServerInfo *server, uint8_t *flag) {
  if (!server || !flag) {
    LWM2M_ERR("Lwm2mCore_GetServerUrIoFr Error %d", -2);
    return -2;
  }
  *flag = urIoFr_agent(server) ? server->urIoFr : 0;
  return 0;
}

int32_t Lwm2mCore_GetServerUrIoFrAsDone(const Lwm2mServerInfo *server, uint8_t *mark) {
  if (!server || !mark) {
    LWM2M_ERR("Lwm2mCore_GetServerUrIoFrAsDone Error %d", -2);
    return -2;
  }
  *mark = urIoFr_agent(server) ? server->urIoFrAsDone : 1;
  return 0;
}

int32_t Lwm2mCore_IsUrIoFrAgent(const Lwm2mContext *context) {
  const int32_t agent = Lwm2mCore_GetAgentId(context);
  if (agent >= 5) {
    ::lwm2m::log("lwm2m_client_core", __LINE__, 2u, "Invalid taskId");
    return 0;
  }
  return agent == kUrIoFrAgent;
}

void Lwm2mCore_SetAllServersState(Lwm2mContext *context, int32_t state, bool force, bool resetFlags) {
  if (!context) {
    LWM2M_INFO("Invalid context");
    return;
  }
  for (Lwm2mList *p = context->servers.next; p != &context->servers; p = p->next) {
    Lwm2mServerInfo *s = server_of(p);
    if (s->shortServerId == 65535) continue;
    if (!force) {
      if (state == Lwm2mRegistrationState_Register && s->state == Lwm2mRegistrationState_Registered) continue;
      if (state == Lwm2mRegistrationState_Deregister &&
          (s->state == Lwm2mRegistrationState_Deregistered || s->state == Lwm2mRegistrationState_Deregistering))
        continue;
      if (state == Lwm2mRegistrationState_SuspendRequested &&
          (s->state == Lwm2mRegistrationState_Suspended || s->state == Lwm2mRegistrationState_Suspending))
        continue;
    }
    s->state = state;
    s->attempts = 0;
    if (resetFlags) {
      if (Lwm2mCore_SetServerUrIoFr(s, 0) != 0) LWM2M_INFO("Lwm2mCore_SetServerUrIoFr failed");
      if (Lwm2mCore_SetServerUrIoFrAsDone(s, 0) != 0) LWM2M_INFO("Lwm2mCore_SetServerUrIoFrAsDone failed");
    }
  }
}

int32_t Lwm2mServer_MarkUpdate(Lwm2mServerInfo *server, uint32_t reasons) {
  if (!server) return -2;
  if (!Lwm2mServerInfo_IsRegistered(server)) return -3;
  // An Update already on its way was built before this mark: its answer
  // must not take the mark with it.
  if (server->state == Lwm2mRegistrationState_Updating) server->updateMarkedInFlight = 1;
  server->updatePending = 1;
  server->updateReasons |= reasons;
  return 0;
}

int32_t Lwm2mCore_RequestServerUpdate(Lwm2mContext *context, int32_t shortServerId, uint32_t reasons) {
  if (!context || Lwm2mList_IsEmpty(&context->servers)) return -5;
  if (shortServerId != 65535) {
    Lwm2mServerInfo *s = GetServerObjectByShortServerID(context, shortServerId);
    if (!s) return -5;
    return Lwm2mServer_MarkUpdate(s, reasons) == 0 ? 0 : -1;
  }
  bool marked = false;
  for (Lwm2mList *p = context->servers.next; p != &context->servers; p = p->next)
    if (server_of(p)->shortServerId != 65535 && Lwm2mServer_MarkUpdate(server_of(p), reasons) == 0) marked = true;
  return marked ? 0 : -1;
}

int32_t Lwm2mCore_MarkServerUpdate(Lwm2mContext *context, int32_t serverInstanceId) {
  Lwm2mServerInfo *s = Lwm2mServer_LookupByInstance(context, serverInstanceId);
  return s ? Lwm2mServer_MarkUpdate(s, 0) : 0;
}

void Lwm2mCore_SetServerState(Lwm2mContext *context, int32_t serverInstanceId, int32_t state) {
  if (Lwm2mServerInfo *s = Lwm2mServer_LookupByInstance(context, serverInstanceId)) {
    s->state = state;
    s->attempts = 0;
  }
}

void Lwm2mCore_Deregister(Lwm2mContext *context) {
  if (!context) return;
  Lwm2mCore_DeregisterAllServers(context);
  Lwm2mCore_GetPort()->update_registration_states(context);
}

int32_t Lwm2mCore_TimeAlignment(Lwm2mContext *context, uint64_t shiftMs, int32_t forward) {
  if (!context) return -2;
  const int32_t observers = Lwm2mCore_GetPort()->observers_time_alignment(context, shiftMs, forward);
  const int32_t servers = Lwm2mServer_TimeAlignment(context, shiftMs, forward);
  const int32_t rc = observers ? observers : servers;
  if (rc) ::lwm2m::log("lwm2m_client_core", __LINE__, 2u, "Lwm2mCore_TimeAlignment fails. Error %d", rc);
  return rc;
}

int32_t Lwm2mCore_ProcessServerObservers(Lwm2mContext *context) {
  if (!context) return -2;
  const Lwm2mCorePort *port = Lwm2mCore_GetPort();
  if (port->observers_allowed(context) == 0) return -1;
  uint8_t flag = 1;
  if (port->persistency_check(context, &flag) != 0) {
    ::lwm2m::log("lwm2m_client_core", __LINE__, 3u,
                 "Warning! not able to retrieve SRVOBS status info. Using default value (true)");
    flag = 1;
  }
  if (flag) port->process_observers(context, context->notificationLimit);
  return 0;
}

void Lwm2mCore_SetDefaultContentType(Lwm2mContext *context, uint16_t contentFormat) {
  if (!context) return;
  if (Lwm2mSerdes_Lookup(contentFormat)) {
    ::lwm2m::log("lwm2m_client_core", __LINE__, 3u, "Set default content type to %d \n", contentFormat);
    context->defaultContentType = contentFormat;
  } else {
    ::lwm2m::log("lwm2m_client_core", __LINE__, 2u, "Invalid default content type\n");
    context->defaultContentType = Lwm2mCore_GetFallbackContentType(context);
  }
}

int32_t Lwm2mCore_WriteServerCustomFlag(Lwm2mContext *context, int32_t serverInstanceId, uint8_t value) {
  return Lwm2mCore_WriteResourceValue(context, LWM2M_SERVER_OBJECT, serverInstanceId, LWM2M_CARRIER_RESOURCE, 0,
                                      &value, 1);
}

namespace {
struct CoapDetailsNode {
  Lwm2mList link;
  Lwm2mCoapDetails details;
};
bool supported_bearer(uint32_t b) { return b == 0 || b == 2 || b == 6 || b == 7; }
CoapDetailsNode *details_of(Lwm2mContext *c, uint32_t bearer) {
  return lwm2m::find_first<CoapDetailsNode>(c->coapDetails,
                                            [&](const CoapDetailsNode &n) { return n.details.bearer == bearer; });
}
}  // namespace

int32_t Lwm2mCore_GetCoapParams(Lwm2mContext *context, Lwm2mCoapDetails *record) {
  if (!context || !record) return -2;
  const CoapDetailsNode *n = details_of(context, record->bearer);
  if (!n) return -5;
  record->ackTimeout = n->details.ackTimeout;
  record->maxRetransmit = n->details.maxRetransmit;
  return 0;
}

int32_t Lwm2mCore_SetCoapParams(Lwm2mContext *context, const Lwm2mCoapDetails *record, uint8_t persist,
                                uint8_t applyNow) {
  if (!context || !record || !supported_bearer(record->bearer)) {
    LWM2M_ERR("Invalid arguments context %p, coap Deets %p", static_cast<void *>(context),
              static_cast<const void *>(record));
    return -2;
  }
  const int32_t apply = !persist || applyNow ? 1 : 0;
  const int32_t rc = Lwm2mCore_GetPort()->coap_params(context, record->ackTimeout, record->maxRetransmit, apply);
  if (rc != 0) {
    LWM2M_ERR("CoAP set params %d", rc);
    return rc;
  }
  if (!persist) return 0;
  CoapDetailsNode *n = details_of(context, record->bearer);
  if (!n) {
    n = lwm2m::alloc_record<CoapDetailsNode>();
    if (!n) return LWM2M_RESULT_NO_MEMORY;
    Lwm2mList_AddTail(&n->link, &context->coapDetails);
  }
  n->details = *record;
  return 0;
}

void Lwm2mCore_ClearCoapParams(Lwm2mContext *context) {
  if (!context) return;
  while (!Lwm2mList_IsEmpty(&context->coapDetails)) {
    Lwm2mList *p = context->coapDetails.next;
    Lwm2mList_Remove(p);
    lwm2m::release(p);
  }
}

int32_t Lwm2mCore_CoapPairAllowed(uint8_t ackTimeout, uint8_t maxRetransmit) {
  if (maxRetransmit == 0) return 1;
  if (maxRetransmit > 30) return 0;
  return uint64_t(ackTimeout) * ((uint64_t(2) << maxRetransmit) - 1) <= 90 ? 1 : 0;
}

int32_t Lwm2mCore_CountServers(Lwm2mContext *context) {
  if (!context) return 0;
  int32_t n = 0;
  for (Lwm2mList *p = context->servers.next; p != &context->servers; p = p->next)
    if (server_of(p)->shortServerId != 65535) n++;
  return n;
}

}  // extern "C"
