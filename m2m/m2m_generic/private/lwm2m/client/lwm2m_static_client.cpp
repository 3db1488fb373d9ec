// The static client (lwm2m_client.h): the record around one core context
// and one CoAP context, its creation, initialisation and processing step,
// and the small operations the agent, the objects and the CoAP layer call.
//
// The record and both contexts belong to the agent task that made them;
// KiriStaticClient_Init also records the client in that task's agent
// configuration, where the CoAP layer and the agent find it again.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "lwm2m_bootstrap_completion.h"
#include "lwm2m_client.h"
#include "lwm2m_dtls.h"
#include "lwm2m_port.h"
#include "lwm2m_coap.h"
#include "lwm2m_core.h"
#include "lwm2m_observe.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_socket.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_static";
constexpr int32_t kBootstrapShortServerId = 0;
constexpr uint8_t kAllRights = LWM2M_ACL_ALL;
constexpr int32_t kPortfolioObject = 16;
constexpr int32_t kCarrierServers[3] = {102, 101, 1000};
constexpr uint8_t kLogLevels[5] = {0, 3, 4, 6, 7};

uint8_t g_log_level = 3;

bool serves_object16() {
  const LwM2MAppConfigBlock *b = ostrel_lwm2m_appconfig_get_config_block();
  if (!b) return false;
  return lwm2m_block_get_u32(b, LWM2M_BLOCK_CUSTOM_MODE) == 1 || lwm2m_block_get_u8(b, LWM2M_BLOCK_ACL_TEST_ACTIVE);
}

uint32_t custom_mode() {
  const LwM2MAppConfigBlock *b = ostrel_lwm2m_appconfig_get_config_block();
  return b ? lwm2m_block_get_u32(b, LWM2M_BLOCK_CUSTOM_MODE) : 3;
}

bool configurable(const KiriStaticClient *c) { return c && !c->initialised && !c->running; }

// The access-control defaults of a new client.
void acl_defaults(KiriStaticClient *client, int32_t base) {
  Lwm2mContext *c = client->context;
  if (serves_object16()) {
    OstrelACL_SetAccess(c, kPortfolioObject, 0, kAllRights, base);
    OstrelACL_SetAccess(c, kPortfolioObject, 1, kAllRights, base + 1);
  }
  if (!Lwm2mCore_IsConfigPersistent(c) && custom_mode() != 1) {
    OstrelACL_WriteInstance(c, 0, LWM2M_SERVER_OBJECT, 1, kAllRights, kCarrierServers[0], kCarrierServers[0]);
    OstrelACL_SetAccess(c, LWM2M_SERVER_OBJECT, 1, kAllRights, kCarrierServers[1]);
    OstrelACL_SetAccess(c, LWM2M_SERVER_OBJECT, 1, kAllRights, kCarrierServers[2]);
  }
}

// The first Security instance of a management server (no bootstrap
// account), -1 for none.
int32_t default_dm_instance(Lwm2mContext *c) {
  Lwm2mList *list = Lwm2mCore_GetSecurityList(c);
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    const auto *s = reinterpret_cast<const Lwm2mSecurityInfo *>(p);
    if (!s->bootstrapServer) return s->instanceId;
  }
  return -1;
}

// The PSK onto the local address of every socket of the client's CoAP
// instance; the number of sockets that took it.
uint32_t psk_to_sockets(KiriStaticClient *client, const char *identity, const uint8_t *key, uint32_t keyLength) {
  const auto *coap = static_cast<CoapHandle *>(client->coapContext);
  const CoapSocketList *l = coap && coap->instance ? coap->instance->socketDeets : nullptr;
  uint32_t n = 0;
  for (uint8_t i = 0; l && i < l->count; i++) {
    NetworkSocket *s = l->sockets[i];
    if (!s || !s->localAddress) continue;
    NetworkAddress_SetPSK(s->localAddress, identity, int32_t(std::strlen(identity)), reinterpret_cast<const char *>(key),
                          int32_t(keyLength));
    n++;
  }
  return n;
}

void wipe_endpoint_psk(KiriStaticClient *client) {
  std::memset(client->endpointIdentity, 0, sizeof client->endpointIdentity);
  std::memset(client->endpointKey, 0, sizeof client->endpointKey);
  client->endpointKeyLength = 0;
}

KiriStaticClient *task_client() { return static_cast<KiriStaticClient *>(ostrel_lwm2m_appconfig_get_client()); }

}  // namespace

extern "C" {

KiriStaticClient *KiriStaticClient_New(void) {
  auto *client = static_cast<KiriStaticClient *>(ymra_os_calloc(sizeof(KiriStaticClient)));
  if (!client) return nullptr;
  client->context = Lwm2mCore_New();
  if (!client->context) {
    ymra_os_free(client);
    return nullptr;
  }
  client->defaultDmSecurityInstance = -1;
  client->bootstrapSecurityInstance = -1;
  client->bootstrapShortServerId = kBootstrapShortServerId;
  Lwm2mCore_SetClientData(client->context, client);
  client->hideObjectRange = 1;
  return client;
}

int32_t KiriStaticClient_Init(KiriStaticClient *client, int32_t *base) {
  if (!client) return 31;
  if (ostrel_lwm2m_appconfig_set_client(client) != 0) return 32;
  if (!client->portSet || !client->endPointNameSet || (!client->ipv4Set && !client->ipv6Set)) return 32;
  Lwm2mContext *c = client->context;
  CoapSocketDescription d[2] = {};
  int32_t n = 0;
  if (client->ipv4Set) d[n++] = {client->ipv4Address, 0, static_cast<uint16_t>(client->ipv4Param), 0};
  if (client->ipv6Set) d[n++] = {client->ipv6Address, 0, static_cast<uint16_t>(client->ipv6Param), 0};
  auto *coap = coap_Init(d, n);
  if (!coap) {
    wipe_endpoint_psk(client);
    return 3;
  }
  client->coapContext = coap;
  coap_SetClientContext(coap, c);
  coap_SetRequestHandler(coap, Lwm2mCore_HandleRequest);
  uint32_t last = 0;
  const uint32_t agent = uint32_t(ostrel_lwm2m_get_agent_id(0));
  if (ostrel_lwm2m_cc_get_last_msgid(agent, &last) == 0) coap_SetMsgID(coap, static_cast<uint16_t>(last + 1));
  Lwm2mCore_SetCoapContext(c, coap);
  if (client->endpointKeyLength) {
    psk_to_sockets(client, client->endpointIdentity, client->endpointKey, client->endpointKeyLength);
    wipe_endpoint_psk(client);
  }
  if (Lwm2mSecurity_DefineObject(c) != 0) return 3;
  if (KiriStaticClient_isBootstrapRequired(client) && client->bootstrapServerSet && client->bootstrapSecurityInstance >= 0)
    Lwm2mSecurity_CreateBootstrapInstance(c, client->bootstrapSecurityInstance, client->bootstrapServerUri);
  if (Lwm2mServer_DefineObject(c) != 0 || OstrelACL_DefineObject(c) != 0) return 3;
  acl_defaults(client, base ? *base : 0);
  Lwm2mCore_SetStaticClient(c, client);
  Lwm2mCore_SetBootstrapSocketIndex(c, 0xFFFF);
  if (Lwm2mCore_AddBootstrapFinishEndpoint(c) != 0) return 3;
  client->initialised = 1;
  return 0;
}

int32_t KiriStaticClient_Process(KiriStaticClient *client, int32_t messagesPerSocket) {
  if (!client) return -2;
  client->running = 1;
  Lwm2mCore_Process(client->context);
  int32_t rc = 0;
  if (client->coapContext) {
    if (client->defaultDmSecurityInstance < 0) client->defaultDmSecurityInstance = default_dm_instance(client->context);
    rc = coap_HandleMessages(static_cast<CoapHandle *>(client->coapContext), messagesPerSocket,
                             client->defaultDmSecurityInstance);
  }
  if (rc != 0) LWM2M_ERROR("KiriStaticClient_Process fails. RES %d", (int)rc);
  return rc;
}

int32_t KiriStaticClient_WaitMessages(KiriStaticClient *client, uint32_t ms) {
  const auto *coap = client ? static_cast<CoapHandle *>(client->coapContext) : nullptr;
  const CoapSocketList *l = coap && coap->instance ? coap->instance->socketDeets : nullptr;
  if (!l) return -1;
  ymra_socket_fd_set set;
  ymra_socket_bsd_fd_zero(&set);
  bool any = false;
  for (uint8_t i = 0; i < l->count; i++) {
    if (!l->sockets[i]) continue;
    for (const int32_t d : {l->sockets[i]->socketIPv4, l->sockets[i]->socketIPv6}) {
      if (d < 0) continue;
      ymra_socket_bsd_fd_set(d, &set);
      any = true;
    }
  }
  if (!any) return -1;
  ymra_socket_timeval tv{int32_t(ms / 1000), int32_t(ms % 1000 * 1000)};
  return ymra_socket_bsd_select(0, &set, nullptr, nullptr, &tv) > 0 ? 1 : 0;
}

int32_t KiriStaticClient_ProcessObservers(KiriStaticClient *client) {
  if (!client) return -2;
  const int32_t rc = Lwm2mCore_ProcessServerObservers(client->context);
  if (rc != 0 && rc != -1) LWM2M_ERROR("Kiri Process Observers fails. RES %d", (int)rc);
  return rc == -1 ? 0 : rc;
}

int32_t KiriStaticClient_Deregister(KiriStaticClient *client) {
  if (!client) {
    LWM2M_ERROR("KiriStaticClient_Deregister fails. ARG ERR");
    return 0;
  }
  Lwm2mCore_DeregisterAllServers(client->context);
  Lwm2mCore_SetBootstrapStatus(client->context, LWM2M_BS_ABORTED);
  return 0;
}

int32_t KiriStaticClient_DeregistrationStep(KiriStaticClient *client) {
  if (!client) return -2;
  if (Lwm2mCore_GetBootstrapState(client->context) == LWM2M_BS_BOOTSTRAPPED)
    Lwm2m_UpdateRegistrationStates(client->context);
  return 0;
}

int32_t KiriStaticClient_CheckSrvBootstrapStatus(KiriStaticClient *client) {
  if (!client) {
    LWM2M_ERROR("KiriStaticClient_CheckSrvBootstrapStatus called with invalid context!");
    return -2;
  }
  return Lwm2mCore_CheckBootstrapStatus(client->context);
}

uint8_t KiriStaticClient_isBootstrapRequired(KiriStaticClient *client) {
  if (!client) {
    LWM2M_ERROR("KiriStaticClient_isBootstrapRequired called with invalid context!");
    return 0;
  }
  return Lwm2mCore_isBootstrapRequired(client->context);
}

void KiriStaticClient_setBootstrapRequired(KiriStaticClient *client, uint8_t flag) {
  if (!client) {
    LWM2M_ERROR("KiriStaticClient_setBootstrapRequired called with invalid context!");
    return;
  }
  Lwm2mCore_setBootstrapRequired(client->context, flag);
}

int32_t KiriStaticClient_ClearTransactions(KiriStaticClient *client) {
  if (!client) return -2;
  LWM2M_INFO("Clear all transactions");
  if (!client->coapContext) {
    LWM2M_ERROR("Clear failed. RES %d", -1);
    return -1;
  }
  coap_ClearTaskTransactions(static_cast<CoapHandle *>(client->coapContext));
  return 0;
}

int32_t KiriStaticClient_RefreshSocket(KiriStaticClient *client, uint8_t cid) {
  if (!client) return -2;
  return coap_RefreshSockets(cid) == 0 ? 0 : -1;
}

int32_t KiriStaticClient_NeedsReconnect(KiriStaticClient *client) {
  const LwM2MAppConfigBlock *b = ostrel_lwm2m_appconfig_get_config_block();
  const int32_t max_alerts = b ? lwm2m_block_get_u8(b, LWM2M_BLOCK_DTLS_MAX_ALERTS) : 0;
  const int32_t max_bs = b ? lwm2m_block_get_u8(b, LWM2M_BLOCK_BOOT_MAX_ATTEMPTS) : 0;
  const int32_t alerts = DTLS_GetAlertsReceived(nullptr);
  const int32_t failures = client ? Lwm2mCore_GetBootstrapCount(client->context, 1) : 0;
  return (max_alerts != 0 && alerts >= max_alerts) || (max_bs != 0 && failures >= max_bs) ? 1 : 0;
}

int32_t KiriStaticClient_AttemptsExhausted(KiriStaticClient *client) { return KiriStaticClient_NeedsReconnect(client); }

int32_t KiriStaticClient_DeleteObjectInstance(KiriStaticClient *client, int32_t objectId, int32_t instanceId) {
  if (!client) return 31;
  return Lwm2mCore_Delete(client->context, LWM2M_REQUESTER_CLIENT, objectId, instanceId, -1, -1, false) ==
                 LWM2M_RESULT_DELETED
             ? 0
             : 18;
}

int32_t KiriStaticClient_IsDeregistering(KiriStaticClient *client, uint8_t *flag) {
  if (!client || !flag) return -2;
  bool f = false;
  const int32_t rc = Lwm2mCore_IsDeregistering(client->context, &f);
  *flag = f ? 1 : 0;
  return rc;
}

int32_t KiriStaticClient_IsRegistrationActive(KiriStaticClient *client, uint8_t *flag) {
  if (!client || !flag) return -2;
  bool f = false;
  const int32_t rc = Lwm2mCore_IsRegistrationActive(client->context, &f);
  *flag = f ? 1 : 0;
  return rc;
}

int32_t KiriStaticClient_GetObjectList(KiriStaticClient *client, Lwm2mObjectInstancePair *pairs, uint32_t capacity,
                                       uint16_t *count, uint8_t *truncated) {
  if (!client || !pairs || !count || !truncated || capacity == 0) {
    LWM2M_ERROR("Invalid params");
    return 3;
  }
  int32_t n = 0;
  bool cut = false;
  if (Lwm2mCore_GetObjectInstancePairs(client->context, pairs, int32_t(capacity), &n, &cut) != 0) {
    LWM2M_ERROR("Internal failure");
    return 3;
  }
  *count = static_cast<uint16_t>(n);
  *truncated = cut ? 1 : 0;
  if (cut) LWM2M_ERROR("Insufficient buffer size. Truncated");
  return 0;
}

int32_t KiriStaticClient_GetObjectListCount(KiriStaticClient *client, uint16_t *count) {
  if (!client || !count) {
    LWM2M_ERROR("Invalid params");
    return 3;
  }
  int32_t n = 0;
  if (Lwm2mCore_CountRegistrationLinks(client->context, &n) != 0) {
    LWM2M_ERROR("Internal failure");
    return 3;
  }
  *count = static_cast<uint16_t>(n);
  return 0;
}

void *KiriStaticClient_GetCoapContext(void) {
  KiriStaticClient *c = task_client();
  return c ? c->coapContext : nullptr;
}

void KiriStaticClient_SetCoapContext(void *coapContext) {
  if (KiriStaticClient *c = task_client()) c->coapContext = coapContext;
}

int32_t KiriStaticClient_GetHideObjectRange(KiriStaticClient *client, uint8_t *out) {
  if (!client || !out) {
    LWM2M_ERROR("Getting hide obj range error %d", 31);
    return 31;
  }
  *out = client->hideObjectRange;
  return 0;
}

int32_t KiriStaticClient_SetHideObjectRange(KiriStaticClient *client, uint8_t value) {
  const int32_t rc = !client ? 31 : !configurable(client) ? 9 : 0;
  if (rc) {
    LWM2M_ERROR("Setting hide obj range error %d", (int)rc);
    return rc;
  }
  client->hideObjectRange = value;
  return 0;
}

int32_t KiriStaticClient_SetObjectData(KiriStaticClient *client, void *record) {
  if (!client) return 31;
  client->objectData = record;
  return 0;
}

void KiriStaticClient_SetDefaultContentType(uint16_t contentFormat) {
  if (KiriStaticClient *c = task_client()) Lwm2mCore_SetDefaultContentType(c->context, contentFormat);
}

int32_t KiriStaticClient_SetLogLevel(int32_t level) {
  if (level < -1 || level > 3) return 34;
  Lwm2mDebug_SetLogLevel(level);
  return 0;
}

void Lwm2mDebug_SetLogLevel(int32_t level) {
  if (level < -1 || level > 3) {
    LWM2M_ERROR("Unknown Kiri LogLevel: %d\n", (int)level);
    return;
  }
  g_log_level = kLogLevels[level + 1];
}

uint8_t Lwm2mDebug_GetLogLevel(void) { return g_log_level; }

int32_t KiriStaticClient_MarkCriticalChange(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                            int32_t resourceId) {
  if (!client) return 3;
  // A change, not a new reference: the digest decides whether it notifies.
  Lwm2mCore_GetPort()->observers_changed(client->context, objectId, instanceId, resourceId, 0);
  return 0;
}

int32_t KiriStaticClient_MarkObservationsChanged(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                                 int32_t resourceId) {
  if (!client || objectId < 0) return 31;
  Lwm2mList *list = Lwm2mCore_GetObserverList(client->context);
  if (!list) return 3;
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    auto *ob = reinterpret_cast<Lwm2mObserver *>(p);
    if (ob->objectId != objectId) continue;
    const bool resource = ob->resourceId == -1 || ob->resourceId == resourceId;
    if (ob->instanceId == -1 || (ob->instanceId == instanceId && resource)) ob->changed = 1;
  }
  return 0;
}

int32_t KiriStaticClient_MarkAllObservationsChanged(KiriStaticClient *client) {
  Lwm2mList *list = client ? Lwm2mCore_GetObserverList(client->context) : nullptr;
  if (!list) return 3;
  // The change reports may rebuild the list: the paths are taken first.
  struct Path {
    int32_t o, i, r;
  } paths[32];
  uint32_t n = 0;
  const Lwm2mCorePort *port = Lwm2mCore_GetPort();
  for (Lwm2mList *p = list->next; p != list && n < 32; p = p->next) {
    const auto *ob = reinterpret_cast<const Lwm2mObserver *>(p);
    if (port->maker_object_ready(client->context, ob->objectId) == 0) {
      LWM2M_INFO("Object /%d is dynamic. Skipping", int(ob->objectId));
      continue;
    }
    paths[n++] = {ob->objectId, ob->instanceId, ob->resourceId};
  }
  for (uint32_t k = 0; k < n; k++) port->observers_changed(client->context, paths[k].o, paths[k].i, paths[k].r, 0);
  return 0;
}

int32_t KiriStaticClient_TimeAlignment(KiriStaticClient *client, uint64_t shiftMs, int32_t forward) {
  if (!client) return -2;
  const int32_t rc = Lwm2mCore_TimeAlignment(client->context, shiftMs, forward);
  if (rc) LWM2M_ERROR("KiriStaticClient_TimeAlignment fails. RES %d", (int)rc);
  return rc;
}

uint32_t KiriStaticClient_SetWorkingDir(KiriStaticClient *client, const char *path) {
  if (!client || !path) return LWM2M_WD_NONE;
  char dir[LWM2M_PATH_BYTES];
  std::snprintf(dir, sizeof dir, "%s", path);
  const size_t n = std::strlen(dir);
  if (n && dir[n - 1] == '/') dir[n - 1] = 0;
  const uint32_t code = ostrel_lwm2m_cc_get_working_dir(dir);
  Lwm2mCore_SetAgentDirectory(client->context, path);
  Lwm2mCore_SetCurrentWorkingDir(client->context, code);
  return code;
}

int32_t KiriStaticClient_ResetCarrierResource(KiriStaticClient *client, int32_t serverInstance, uint8_t value) {
  if (!client) return 31;
  return Lwm2mCore_WriteServerCustomFlag(client->context, serverInstance, value) == 0 ? 0 : 3;
}

// ---- the agent's setters ---------------------------------------------------------------------------

int32_t KiriStaticClient_SetLocalAddress(KiriStaticClient *client, const char *address, uint32_t port, uint8_t ipv6) {
  if (!client || !address) return 31;
  if (!configurable(client)) return 9;
  if (std::strlen(address) >= KIRI_ADDRESS_CHARS + 1) return 4;
  std::snprintf(ipv6 ? client->ipv6Address : client->ipv4Address, KIRI_ADDRESS_CHARS + 1, "%s", address);
  (ipv6 ? client->ipv6Set : client->ipv4Set) = 1;
  (ipv6 ? client->ipv6Param : client->ipv4Param) = port;
  if (!ipv6) client->port = port;
  client->portSet = 1;
  return 0;
}

int32_t KiriStaticClient_SetPskOnEndpoints(KiriStaticClient *client, const char *identity, const uint8_t *key,
                                           uint32_t keyLength) {
  if (!client || !identity || !key) return 31;
  const size_t il = strnlen(identity, KIRI_ENDPOINT_PSK_MAX + 1);
  if (il < 1 || il > KIRI_ENDPOINT_PSK_MAX || keyLength < 1 || keyLength > KIRI_ENDPOINT_PSK_MAX) return 4;
  if (client->coapContext) {
    const uint32_t n = psk_to_sockets(client, identity, key, keyLength);
    LWM2M_INFO("PSK set on %u endpoint(s)", unsigned(n));
    return 0;
  }
  wipe_endpoint_psk(client);
  std::memcpy(client->endpointIdentity, identity, il);
  std::memcpy(client->endpointKey, key, keyLength);
  client->endpointKeyLength = uint8_t(keyLength);
  return 0;
}

int32_t KiriStaticClient_SetEndPointName(KiriStaticClient *client, const char *name) {
  if (!client || !name) return 31;
  if (!configurable(client)) return 9;
  const size_t n = std::strlen(name);
  if (n < 1 || n > LWM2M_ENDPOINT_NAME_MAX) return 4;
  if (Lwm2mCore_SetEndPointName(client->context, name) != 0) return 4;
  client->endPointNameSet = 1;
  return 0;
}

int32_t KiriStaticClient_SetBootstrapShortServerId(KiriStaticClient *client, int32_t id) {
  if (!client) return 31;
  if (!configurable(client)) return 9;
  client->bootstrapSecurityInstance = static_cast<int16_t>(id);
  return 0;
}

int32_t KiriStaticClient_SetBootstrapServerUri(KiriStaticClient *client, const char *uri) {
  if (!client || !uri) return 31;
  if (!configurable(client)) return 9;
  if (std::strlen(uri) >= sizeof client->bootstrapServerUri) return 4;
  std::snprintf(client->bootstrapServerUri, sizeof client->bootstrapServerUri, "%s", uri);
  client->bootstrapServerSet = 1;
  return 0;
}

int32_t KiriStaticClient_SetUseFactoryBootstrapFlag(KiriStaticClient *client, uint8_t value) {
  if (!client) return 31;
  Lwm2mCore_SetUseFactoryBootstrap(client->context, value);
  return 0;
}

int32_t KiriStaticClient_IsBootstrapped(KiriStaticClient *client, uint8_t *out) {
  if (!client || !out) return -2;
  *out = Lwm2mCore_GetBootstrapState(client->context) == LWM2M_BS_BOOTSTRAPPED ? 1 : 0;
  return 0;
}

int32_t KiriStaticClient_InstanceExists(KiriStaticClient *client, const uint16_t path[3], uint8_t *out) {
  if (!client || !path || !out) return 3;
  const int32_t r = path[2] == 65535 ? -1 : path[2];
  *out = Lwm2mCore_EntityExists(client->context, path[0], path[1], r, -1) ? 1 : 0;
  return *out ? 0 : 11;
}

int32_t KiriStaticClient_ResetRetryState(KiriStaticClient *client) {
  if (!client) return 31;
  Lwm2mCore_ResetBootstrapCounters(client->context);
  // The DTLS sessions' attempt counts come with the DTLS layer.
  return -1;
}

}  // extern "C"
