// One CoAP instance per agent task (lwm2m_coap.h): the task's handle, its
// sockets, the socket index switch, the address operations and the
// per-task parameters of the engine.
#include <cstring>

#include "lwm2m_coap.h"
#include "lwm2m_dtls.h"
#include "lwm2m_objects.h"
#include "lwm2m_port.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_pdp.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_coap_instance";

// The handle of each task slot; only the slot's task touches its entry.
CoapHandle *g_handles[LWM2M_TASK_SLOTS];

uint32_t my_slot() { return ostrel_lwm2m_task_slot_find(0); }

void free_sockets(CoapSocketList *list) {
  if (!list) return;
  for (uint8_t i = 0; i < list->count; i++) NetworkSocket_Free(&list->sockets[i]);
  ymra_os_free(list->sockets);
  ymra_os_free(list);
}

bool append_socket(CoapSocketList *list, NetworkSocket *s) {
  auto **grown = static_cast<NetworkSocket **>(ymra_os_calloc(sizeof(NetworkSocket *) * (list->count + 1u)));
  if (!grown) {
    LWM2M_ERROR("Failed to update network deets. RES %d", -1);
    return false;
  }
  if (list->count) std::memcpy(grown, list->sockets, sizeof(NetworkSocket *) * list->count);
  ymra_os_free(list->sockets);
  grown[list->count++] = s;
  list->sockets = grown;
  return true;
}

NetworkSocket *open_listening(const CoapSocketDescription &d) {
  NetworkSocket *s = NetworkSocket_New(d.localIp, d.secure ? 5 : 1, d.port);
  int32_t rc = 0;
  if (!s) {
    LWM2M_ERROR("Failed to bind port: %d", int(d.port));
    rc = -1;
  } else if (!NetworkSocket_Open(s)) {
    LWM2M_ERROR("Failed to start listening");
    NetworkSocket_Free(&s);
    rc = -1;
  }
  if (rc != 0) LWM2M_ERROR("Failed initializing socket structure. RES %d", int(rc));
  return s;
}

// Bit 0 IPv4, bit 1 IPv6: the families of a socket of the list.
uint32_t family_of(const NetworkSocket *s) {
  return (s->socketIPv4 != -1 ? 1u : 0u) | (s->socketIPv6 != -1 ? 2u : 0u);
}

// The families the task's data connection offers now.
uint32_t offered_families() {
  const uint8_t cid = ostrel_lwm2m_get_task_ctx_id(0);
  uint32_t v4 = 0;
  uint8_t v6[16];
  uint32_t mask = 0;
  if (cid < YMRA_PDP_CID_MAX && ymra_pdp_get_addresses(nullptr, cid, YMRA_PDP_TYPE_IPV4, &v4) == 1 && v4) mask |= 1;
  if (cid < YMRA_PDP_CID_MAX && ymra_pdp_get_addresses(nullptr, cid, YMRA_PDP_TYPE_IPV6, v6) == 1) mask |= 2;
  if (!mask) {
    LWM2M_ERROR("IP availability check failed. Using default mask: all supported");
    mask = 3;
  }
  return mask;
}

}  // namespace

extern "C" {

CoapHandle *coap_GetTaskHandle(void) {
  const uint32_t slot = my_slot();
  return slot < LWM2M_TASK_SLOTS ? g_handles[slot] : nullptr;
}

CoapHandle *coap_GetOrCreateTaskHandle(void) {
  const uint32_t slot = ostrel_lwm2m_task_slot_get(0);
  if (slot >= LWM2M_TASK_SLOTS) return nullptr;
  if (!g_handles[slot]) {
    g_handles[slot] = static_cast<CoapHandle *>(ymra_os_calloc(sizeof(CoapHandle)));
    if (g_handles[slot]) {
      g_handles[slot]->task = ostrel_lwm2m_get_current_task();
      g_handles[slot]->slot = slot;
    }
  }
  return g_handles[slot];
}

void coap_TaskSocketDescriptions(uint32_t slot, uint8_t secure, CoapSocketDescription out[2]) {
  out[0] = {"0.0.0.0", 0, uint16_t(COAP_IPV4_BASE_PORT + slot), secure};
  out[1] = {"::", 0, uint16_t(COAP_IPV6_BASE_PORT + slot), secure};
}

CoapHandle *coap_Init(const CoapSocketDescription *descriptions, int32_t count) {
  CoapHandle *h = coap_GetOrCreateTaskHandle();
  if (!h || !descriptions || count <= 0) return nullptr;
  if (h->instance) {
    LWM2M_ERROR("CoAP instance of the task exists already");
    return nullptr;
  }
  auto *in = static_cast<CoapInstance *>(ymra_os_calloc(sizeof(CoapInstance)));
  if (!in) {
    LWM2M_ERROR("Failed to allocate CoAP context");
    coap_Destroy(h);
    return nullptr;
  }
  in->socketDeets = static_cast<CoapSocketList *>(ymra_os_calloc(sizeof(CoapSocketList)));
  if (!in->socketDeets) {
    LWM2M_ERROR("Failed managing socket details. HEAP ERR");
    ymra_os_free(in);
    coap_Destroy(h);
    return nullptr;
  }
  in->engine = coap_NewEngine(in);
  h->instance = in;
  if (!in->engine) {
    coap_Destroy(h);
    return nullptr;
  }
  DTLS_Init();
  for (int32_t i = 0; i < count; i++) {
    NetworkSocket *s = open_listening(descriptions[i]);
    if (s && !append_socket(in->socketDeets, s)) {
      LWM2M_ERROR("Failed adding socket deets");
      NetworkSocket_Free(&s);
    }
  }
  if (!in->socketDeets->count) {
    coap_Destroy(h);
    return nullptr;
  }
  return h;
}

void coap_Destroy(CoapHandle *handle) {
  if (!handle) return;
  if (CoapInstance *in = handle->instance) {
    coap_DestroyEngine(in->engine);
    if (in->socketDeets)
      for (uint8_t i = 0; i < in->socketDeets->count; i++) coap_RemoveObserversOfSocket(in->socketDeets->sockets[i]);
    coap_ForgetClient(in->clientContext);
    DTLS_ForgetTask();  // the task's sessions send through these sockets
    free_sockets(in->socketDeets);
    ymra_os_free(in);
  }
  for (CoapHandle *&slot : g_handles)
    if (slot == handle) slot = nullptr;
  ymra_os_free(handle);
}

void coap_SetClientContext(CoapHandle *handle, Lwm2mContext *context) {
  if (handle && handle->instance) handle->instance->clientContext = context;
  if (context) Lwm2mCore_SetCoapContext(context, handle);
}

void coap_SetRequestHandler(CoapHandle *handle, CoapCoreRequestHandler handler) {
  if (handle && handle->instance) handle->instance->requestHandler = handler;
}

NetworkSocket *coap_GetSocket(int32_t index) {
  CoapHandle *h = coap_GetTaskHandle();
  const CoapSocketList *l = h && h->instance ? h->instance->socketDeets : nullptr;
  if (!l || index < 0 || index >= l->count) {
    LWM2M_ERROR("invalid socket info descriptor");
    return nullptr;
  }
  return l->sockets[index];
}

int32_t coap_NetworkSocketSwitch(uint32_t taskId, int32_t *index, int32_t checkFlag) {
  int32_t rc = 0;
  const CoapHandle *h = taskId < LWM2M_TASK_SLOTS ? g_handles[taskId] : nullptr;
  if (taskId >= LWM2M_TASK_SLOTS || !index) rc = -2;
  else if (!h || !h->instance || !h->instance->socketDeets) rc = -1;
  const CoapSocketList *l = rc == 0 ? h->instance->socketDeets : nullptr;
  uint32_t usable = 0;
  if (rc == 0) {
    uint8_t v4only = 0;
    if (getAgentIPv4Only(uint32_t(ostrel_lwm2m_get_agent_id(0)), &v4only) != 0) {
      LWM2M_ERROR("Failed loading IPv4-only setting");
      v4only = 0;
    }
    usable = v4only ? 1u : l->count;
    if ((checkFlag && *index < 0) || !l->count || (*index >= 0 && *index >= l->count)) rc = -1;
  }
  if (rc != 0) {
    LWM2M_ERROR("Failed to switch the socket index: task %d, index %p. RES %d", int(taskId),
                static_cast<void *>(index), int(rc));
    return rc;
  }
  if (usable > l->count) usable = l->count;
  const uint32_t offered = offered_families();
  if (*index == -1) {
    *index = usable ? int32_t(usable - 1) : 0;
    LWM2M_INFO("Socket was invalid during switch. Use %u as default value", unsigned(*index));
    if (family_of(l->sockets[*index]) & offered) {
      LWM2M_INFO("Socket index: %d", int(*index));
      return 0;
    }
  }
  const int32_t next = usable ? int32_t((uint32_t(*index) + 1) % usable) : 0;
  if (!(family_of(l->sockets[next]) & offered)) LWM2M_INFO("New index %d not supported. Keep %d", int(next), int(*index));
  else *index = next;
  LWM2M_INFO("Socket index: %d", int(*index));
  return 0;
}

int32_t coap_RefreshSockets(uint8_t cid) {
  CoapHandle *h = coap_GetTaskHandle();
  const CoapSocketList *l = h && h->instance ? h->instance->socketDeets : nullptr;
  bool any = false;
  for (uint8_t i = 0; l && i < l->count; i++) any = NetworkSocket_RefreshCID(l->sockets[i], cid) == 1 || any;
  if (!any) {
    LWM2M_ERROR("Socket refresh failed");
    return -1;
  }
  return 0;
}

int32_t coap_SetCipherSuites(const uint16_t *suites, int32_t count) {
  return NetworkSocket_SetCipherSuites(suites, count) == 0 ? 0 : -1;
}

void coap_NotifySockets(CoapHandle *, uint32_t, uint32_t) {}
void coap_ServerCountChanged(void) {}
int32_t coap_EndpointRemoved(const CoapEndpoint *) { return 0; }

int32_t coap_CompareAddresses(const ymra_socket_addr *a, const ymra_socket_addr *b) {
  if (!a || !b || a->family != b->family || (a->family != YMRA_AF_INET && a->family != YMRA_AF_INET6)) return -1;
  const int c = a->family == YMRA_AF_INET ? std::memcmp(&a->u.v4.addr, &b->u.v4.addr, 4)
                                          : std::memcmp(a->u.v6.addr, b->u.v6.addr, 16);
  if (c) return c > 0 ? 1 : -1;
  const uint16_t pa = ymra_socket_bsd_ntohs(a->port), pb = ymra_socket_bsd_ntohs(b->port);
  return pa == pb ? 0 : pa > pb ? 1 : -1;
}

int32_t coap_EndpointDiffers(const CoapEndpointAddress *a, const CoapEndpointAddress *b) {
  if (!a || !b) return 1;
  return coap_CompareAddresses(&a->address, &b->address) != 0 ? 1 : 0;
}

void coap_AddressToEndpoint(const NetworkAddress *address, CoapEndpointAddress *endpoint) {
  if (!endpoint) return;
  *endpoint = {};
  endpoint->size = NETWORK_SOCKADDR_BYTES;
  if (!address) return;
  endpoint->address = address->address;
  endpoint->secure = address->secure;
}

uint32_t coap_AddressWord(const NetworkAddress *address) { return address ? address->address.u.v4.addr : 0; }
int32_t coap_IsSecure(const NetworkAddress *address) { return address ? address->secure : 0; }

// ---- parameters and message ids -----------------------------------------------------------
int32_t coap_get_param(CoapHandle *handle, uint8_t *ackTimeout, uint8_t *maxRetransmit) {
  int32_t rc = 0;
  if (!handle || !ackTimeout || !maxRetransmit) {
    LWM2M_ERROR("Invalid ags");
    rc = -2;
  } else if (!handle->instance || !handle->instance->engine) {
    LWM2M_ERROR("Failed to get ack_timeout/max_retransmit");
    rc = -1;
  } else {
    *ackTimeout = handle->instance->engine->ackTimeout;
    *maxRetransmit = handle->instance->engine->maxRetransmit;
  }
  if (rc != 0) LWM2M_ERROR("coap_get_param failed. RES %d", int(rc));
  return rc;
}

int32_t coap_set_param(CoapHandle *handle, uint8_t ackTimeout, uint8_t maxRetransmit) {
  int32_t rc = 0;
  if (!handle || !ackTimeout || !maxRetransmit) rc = -2;
  else if (!handle->instance || !handle->instance->engine || coap_CheckParams(ackTimeout, maxRetransmit) != 0) rc = -1;
  if (rc != 0) {
    LWM2M_ERROR("coap_set_param failed. RES %d", int(rc));
    return rc;
  }
  handle->instance->engine->ackTimeout = ackTimeout;
  handle->instance->engine->maxRetransmit = maxRetransmit;
  return 0;
}

int32_t coap_GetTransactionTimeout(CoapHandle *handle, uint32_t *seconds) {
  int32_t rc = 0;
  if (!handle || !seconds) {
    rc = -2;
  } else if (!handle->instance || !handle->instance->engine) {
    LWM2M_ERROR("Failed to get total transaction timeout");
    rc = -1;
  } else {
    uint32_t t = handle->instance->engine->ackTimeout, sum = 0;
    for (uint8_t i = 0; i < handle->instance->engine->maxRetransmit; i++) {
      sum += t;
      t = (t & 0x7F) << 1;
    }
    *seconds = sum;
  }
  if (rc != 0) LWM2M_ERROR("coap_GetTransactionTimeout failed. RES %d", int(rc));
  return rc;
}

void coap_SetMsgID(CoapHandle *handle, uint16_t messageId) {
  if (!handle || !handle->instance || !handle->instance->engine) {
    LWM2M_ERROR("Set MsgID %u con CoAP %p failed", unsigned(messageId), static_cast<void *>(handle));
    return;
  }
  coap_SetMid(handle->instance->engine, messageId);
}

int32_t coap_reset_mid(CoapHandle *handle, uint16_t messageId) {
  int32_t rc = 0;
  if (!handle || !handle->instance) {
    LWM2M_ERROR("Invalid args");
    rc = -2;
  } else if (!handle->instance->engine) {
    rc = -1;
  }
  if (rc != 0) {
    LWM2M_ERROR("coap_reset_mid failed. MID %u, RES %d", unsigned(messageId), int(rc));
    return rc;
  }
  CoapTransaction *t = coap_GetTransactionByMid(handle->instance->engine, messageId);
  if (!t) return 0;
  t->expiry = 0;
  coap_RemoveObserverByEndpoint(&t->endpoint.address);
  const CoapTransactionCallback cb = t->callback;
  void *data = t->callbackData;
  t->ownsCallbackData = 0;  // left to the callback
  coap_ClearTransaction(&t);
  if (cb) cb(data, nullptr);
  return 0;
}

void coap_ClearTaskTransactions(CoapHandle *handle) {
  if (handle && handle->instance) coap_ClearAllTransactions(handle->instance->engine);
}

uint32_t coap_TransactionCount(const CoapHandle *handle) {
  return handle && handle->instance && handle->instance->engine ? handle->instance->engine->transactionCount : 0;
}

void coap_UpdateSmsWakeUpTime(int32_t serverInstance) {
  CoapHandle *h = coap_GetTaskHandle();
  Lwm2mContext *c = h && h->instance ? h->instance->clientContext : nullptr;
  if (!c) {
    LWM2M_ERROR("Failed update SMS WakeUP timestamp. INVALID CONTEXT.");
    return;
  }
  Lwm2mServerInfo *s = Lwm2mServer_LookupByInstance(c, serverInstance);
  if (!s) {
    LWM2M_ERROR("Failed update SMS WakeUP timestamp for ServerInstance %d.", int(serverInstance));
    return;
  }
  s->lastSms = Lwm2mCore_GetPort()->now_ms();
  Lwm2mServer_StoreRegistrationActivity(c, s->shortServerId);
}

}  // extern "C"
