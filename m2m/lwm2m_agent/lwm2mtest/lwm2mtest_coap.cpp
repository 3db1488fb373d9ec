// lwm2mtest's "coap" command: the CoAP instance of the service's task on
// the loaded client, so that a test server can send its requests to the
// client over the network before the agents register (their start
// replaces this). Starting brings PDP context 1 up for the task, opens the
// task's sockets (6001 and 6011 plus its slot), resolves every Security
// instance's URI and keeps those addresses (only their datagrams are let
// in); between commands the task then waits on the sockets and runs the
// processing step.
#include <cstring>
#include <initializer_list>

#include "diagpkt_wire.h"
#include "lwm2m_coap.h"
#include "lwm2m_objects.h"
#include "lwm2mtest.h"
#include "lwm2mtest_internal.h"
#include "ostrel_lwm2m_init.h"
#include "ymra_os.h"
#include "ymra_pdp.h"

namespace lwm2mtest {

namespace {

constexpr char kLwm2mSrc[] = "lwm2mtest";
constexpr uint8_t kCid = 1;
constexpr uint32_t kPdpWaitMs = 20000;
constexpr uint32_t kPollMs = 100;
constexpr uint32_t kMessagesPerStep = 16;
constexpr uint32_t kBenchMax = 65536;
constexpr uint32_t kMaxServers = 8;

struct State {
  CoapHandle *coap = nullptr;
  Lwm2mContext *client = nullptr;
  ymra_pdp_handle pdp = nullptr;
  volatile int up = 0;
  NetworkAddress *servers[kMaxServers] = {};
  uint8_t *bench = nullptr;
  uint32_t benchBytes = 0;
  uint32_t benchUsed = 0;
};
State g;

void on_pdp(ymra_pdp_handle, int32_t event, uint8_t cid, void *) {
  if (cid == kCid) g.up = event == YMRA_PDP_EVENT_UP;
}

// The core's request entry, and "/bench": benchBytes bytes (a fixed
// pattern at first) that a GET reads and a PUT replaces, for block-wise
// transfers larger than the client's objects hold.
int32_t requests(const Lwm2mRequest *r, Lwm2mResponse *a) {
  if (!g.bench || !r->path || std::strcmp(r->path, "/bench") != 0) return Lwm2mCore_HandleRequest(r, a);
  a->contentFormat = LWM2M_CT_OPAQUE;
  a->length = 0;
  if (r->method == LWM2M_METHOD_READ) {
    a->buffer = g.bench;
    a->length = int32_t(g.benchUsed);
    a->code = LWM2M_RESULT_CONTENT;
  } else if (r->method == LWM2M_METHOD_WRITE && r->payloadLength >= 0 && uint32_t(r->payloadLength) <= g.benchBytes) {
    std::memcpy(g.bench, r->payload, size_t(r->payloadLength));
    g.benchUsed = uint32_t(r->payloadLength);
    a->code = LWM2M_RESULT_CHANGED;
  } else {
    a->code = LWM2M_RESULT_NOT_ALLOWED;
  }
  return 0;
}

// Every Security instance's server: its address kept, recorded in the
// instance as resolved (the sender of its requests).
void resolve_servers() {
  Lwm2mList *list = Lwm2mCore_GetSecurityList(g.client);
  uint32_t n = 0;
  for (Lwm2mList *p = list->next; p != list && n < kMaxServers; p = p->next) {
    auto *s = reinterpret_cast<Lwm2mSecurityInfo *>(p);
    const int32_t len = int32_t(strnlen(s->serverUri, sizeof s->serverUri));
    NetworkAddress *a = NetworkAddress_FromUri(s->serverUri, len, 0);
    if (!a) {
      LWM2M_ERROR("coap: %s does not resolve", s->serverUri);
      continue;
    }
    Lwm2mAddress l;
    NetworkAddress_ToLwm2m(&a->address, &l);
    Lwm2mSecurity_SetResolvedAddress(g.client, s->instanceId, &l, 0);
    Lwm2mSecurity_SetResolvedAddress(g.client, s->instanceId, &l, 1);
    g.servers[n++] = a;
  }
}

void stop() {
  if (g.coap) coap_Destroy(g.coap);
  g.coap = nullptr;
  for (NetworkAddress *&a : g.servers)
    if (a) NetworkAddress_Free(&a);
  if (g.pdp) {
    setTaskLwm2mHandle(0, LWM2M_H_PDP, 0);
    ymra_pdp_deinit(g.pdp);
  }
  g.pdp = nullptr;
  g.up = 0;
  if (g.bench) ymra_os_free(g.bench);
  g.bench = nullptr;
  g.benchBytes = g.benchUsed = 0;
}

int32_t start(Lwm2mContext *client, uint32_t benchBytes) {
  stop();
  g.client = client;
  if (ymra_pdp_init(&g.pdp, on_pdp, nullptr) != 1 || ymra_pdp_activate(g.pdp, kCid, "internet", nullptr, nullptr, 0) != 1)
    return -1;
  for (uint32_t waited = 0; !g.up && waited < kPdpWaitMs; waited += 10) ymra_os_taskSleep(ymra_os_ms2ticks(10));
  if (!g.up) return -1;
  setTaskLwm2mHandle(0, LWM2M_H_PDP, reinterpret_cast<uintptr_t>(g.pdp));
  setTaskContext(0, kCid);
  CoapSocketDescription d[2];
  coap_TaskSocketDescriptions(ostrel_lwm2m_task_slot_get(0), 0, d);
  g.coap = coap_Init(d, 2);
  if (!g.coap) return -1;
  coap_SetClientContext(g.coap, client);
  coap_SetRequestHandler(g.coap, requests);
  if (benchBytes) {
    g.benchBytes = benchBytes < kBenchMax ? benchBytes : kBenchMax;
    g.bench = static_cast<uint8_t *>(ymra_os_malloc(g.benchBytes));
    if (!g.bench) return -1;
    for (uint32_t i = 0; i < g.benchBytes; i++) g.bench[i] = uint8_t(i * 31 + (i >> 8));
    g.benchUsed = g.benchBytes;
  }
  resolve_servers();
  return 0;
}

}  // namespace

bool coap_active() { return g.coap != nullptr; }

void coap_poll() {
  if (!g.coap) return;
  ymra_socket_fd_set set;
  ymra_socket_bsd_fd_zero(&set);
  const CoapSocketList *l = g.coap->instance->socketDeets;
  for (uint8_t i = 0; i < l->count; i++)
    for (const int32_t d : {l->sockets[i]->socketIPv4, l->sockets[i]->socketIPv6})
      if (d >= 0) ymra_socket_bsd_fd_set(d, &set);
  const ymra_socket_timeval tv{0, int32_t(kPollMs * 1000)};
  ymra_socket_bsd_select(0, &set, nullptr, nullptr, &tv);
  coap_HandleMessages(g.coap, int32_t(kMessagesPerStep), 0);
}

void coap_forget_client() { stop(); }

uint32_t coap(const uint8_t *in, uint8_t *out, Lwm2mContext *client) {
  diag_wire::Out o(out);
  const uint8_t action = in[0];
  int32_t rc = 0;
  if (!client) rc = LWM2MTEST_NOT_LOADED;
  else if (action == 1) rc = start(client, diag_wire::rd32(in + 1));
  else if (action == 0) stop();
  else if (action != 2) rc = -2;
  if (rc != 0 && action == 1) stop();
  o.i32(rc);
  o.u32(g.coap ? uint32_t(COAP_IPV4_BASE_PORT + g.coap->slot) : 0);
  o.u32(coap_TransactionCount(g.coap));
  o.u32(ymra_os_mem_blocks_in_use());
  o.u32(coap_ObserverCount());
  o.u32(NetworkAddress_CacheCount());
  return 24;
}

}  // namespace lwm2mtest
