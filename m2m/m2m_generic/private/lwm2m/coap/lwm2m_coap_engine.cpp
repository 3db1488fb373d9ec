// The CoAP engine of one agent task (lwm2m_coap.h): receiving and
// answering, transactions with their retransmission and the sweep.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "lwm2m_coap.h"
#include "lwm2m_core.h"
#include "lwm2m_dtls.h"
#include "lwm2m_objects.h"
#include "lwm2m_port.h"
#include "memheap.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_sms_push.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_coap_engine";
constexpr const char *kNoFreeTransaction = "NoFreeTraBuffer";
constexpr const char *kBlockOutOfScope = "BlockOutOfScope";
constexpr uint32_t kHeaderRoom = COAP_MAX_HEADER_SIZE;
constexpr uint32_t kPdpCids = 20;

// The request handlers of the system: the LWM2M one, registered once.
CoapRequestDispatch g_handlers[2];

// What floods cost, for diagnostics: answers dropped for want of a buffer,
// and 5.03 answers for want of a transaction.
std::atomic<uint32_t> g_replies_dropped{0};
std::atomic<uint32_t> g_busy_answers{0};

uint8_t message_type(const CoapTransaction *t) { return (t->message[0] >> 4) & 3; }

bool in_list(const CoapEngineContext *e, const CoapTransaction *t) {
  for (const Lwm2mList *p = e->transactions.next; p != &e->transactions; p = p->next)
    if (p == &t->link) return true;
  return false;
}

// A client request's ring entry is free again once its transaction is gone.
void release_ring_entry(CoapTransaction *t) {
  CoapInstance *in = t->engine ? t->engine->instance : nullptr;
  if (!in) return;
  for (CoapCallbackData &d : in->callbackData)
    if (d.transaction == t) {
      d.transaction = nullptr;
      d.pending = 0;
      if (d.address) NetworkAddress_Free(&d.address);
    }
}

// Ends a transaction that its owner gives up: no response for its callback.
void give_up(CoapTransaction *t, bool only_owned) {
  const CoapTransactionCallback cb = t->callback;
  void *data = t->callbackData;
  const bool call = cb && (!only_owned || (t->ownsCallbackData && data));
  if (call) t->ownsCallbackData = 0;  // the callback frees what it owns
  coap_ClearTransaction(&t);
  if (call) cb(data, nullptr);
}

// The Server object instance of the server whose SMS number sent a pushed
// message, -1 when no Security instance of the task's client holds it.
int32_t sms_server_instance(const char *sender) {
  CoapHandle *h = coap_GetTaskHandle();
  Lwm2mContext *c = h && h->instance ? h->instance->clientContext : nullptr;
  Lwm2mList *list = c ? Lwm2mCore_GetSecurityList(c) : nullptr;
  if (!list) return -1;
  for (Lwm2mList *p = list->next; p && p != list; p = p->next) {
    const auto *sec = reinterpret_cast<const Lwm2mSecurityInfo *>(p);
    char number[LWM2M_SECURITY_SMS_NUMBER_BYTES + 1] = {};
    std::memcpy(number, sec->smsNumber, sizeof sec->smsNumber);
    if (sec->bootstrapServer || !ostrel_lwm2m_sms_push_number_matches(number, sender)) continue;
    const Lwm2mServerInfo *server = Lwm2mServer_LookupInfo(c, sec->shortServerId);
    return server ? server->instanceId : -1;
  }
  return -1;
}

// The Server object instance a Uri-Path "1/<n>[/...]" names (up to three
// decimal levels of at most five digits), else -1.
int32_t named_server_instance(const CoapMessage *in) {
  if (!in->uriPath || in->uriPathLength == 0 || in->uriPathLength > 32) return -1;
  char path[33] = {};
  std::memcpy(path, in->uriPath, in->uriPathLength);
  long level[3] = {-1, -1, -1};
  const char *p = path;
  for (int i = 0; i < 3 && *p; i++) {
    const char *start = p;
    while (*p >= '0' && *p <= '9') p++;
    if (p == start || p - start > 5) return -1;
    level[i] = std::strtol(start, nullptr, 10);
    if (*p == '/') p++;
    else if (*p) return -1;
  }
  return level[0] == LWM2M_SERVER_OBJECT && level[1] >= 0 ? int32_t(level[1]) : -1;
}

// A message pushed by SMS runs as the server of the number that sent it:
// its address becomes the current remote. 0 to go on, else the status
// that ends the message (never answered: an SMS gets no reply).
uint8_t take_sms_origin(CoapEngineContext *e, const CoapMessage *in, const char *sender) {
  const int32_t instance = sms_server_instance(sender);
  if (instance < 0) {
    LWM2M_ERROR("Invalid server instance %d. SKIP SMS", int(instance));
    return COAP_404_NOT_FOUND;
  }
  const int32_t named = named_server_instance(in);
  if (named >= 0 && named != instance) {
    LWM2M_ERROR("SMS of server instance %d names server instance %d. SKIP SMS", int(instance), int(named));
    return COAP_401_UNAUTHORIZED;
  }
  NetworkAddress *a = nullptr;
  NetworkAddress_FromServerIndex(&a, instance, 0);
  if (!a) {
    LWM2M_ERROR("Invalid server instance %d. SKIP SMS", int(instance));
    return COAP_404_NOT_FOUND;
  }
  coap_AddressToEndpoint(a, &e->currentRemote);
  NetworkAddress_Free(&a);
  if (named >= 0) {
    LWM2M_INFO("  Calling Handle newWakeUpSMS: %5d/%5d/%5d ", int(LWM2M_SERVER_OBJECT), int(named), int(instance));
    coap_UpdateSmsWakeUpTime(instance);
  }
  return 0;
}

bool pdp_up() {
  const uint8_t cid = ostrel_lwm2m_get_task_ctx_id(0);
  return cid < kPdpCids && ostrel_lwm2m_utils_pdp_get_state(cid) == 1;
}

// One datagram of the socket into the receive buffer: its length (0 for
// nothing), *from its source; *dropped when it came from an unknown source.
int32_t read_datagram(CoapEngineContext *e, NetworkSocket *s, bool *dropped) {
  int32_t n = 0;
  *dropped = false;
  for (const int32_t d : {s->socketIPv4, s->socketIPv6}) {
    if (d < 0) continue;
    const int32_t rc = receiveUDP(s, d, e->receiveBuffer, int32_t(COAP_RECEIVE_BUFFER_BYTES), &e->currentRemote, &n);
    if (rc == 0 && n > 0) {
      *dropped = true;
      return n;
    }
    if (rc == 1 && n > 0) break;
    n = 0;
  }
  if (n > 0 && e->currentRemote.secure) {
    NetworkAddress from;
    NetworkAddress_FromEndpoint(&e->currentRemote, &from);
    uint8_t plain[NETWORK_DTLS_BUFFER_BYTES];
    int32_t m = 0;
    if (!DTLS_Decrypt(&from, e->receiveBuffer, n, plain, sizeof plain, &m, s) || m <= 0) {
      s->status = NETWORK_STATUS_RECEIVE;
      return 0;
    }
    if (m > int32_t(COAP_RECEIVE_BUFFER_BYTES)) m = int32_t(COAP_RECEIVE_BUFFER_BYTES);
    std::memcpy(e->receiveBuffer, plain, size_t(m));
    n = m;
  }
  return n;
}

// Cuts the block of a GET answer out of the prepared payload, as the
// request's Block2 asks; false when the block lies past the end.
bool serve_blocks(CoapMessage *req, CoapMessage *rsp, bool requested, uint32_t number, uint16_t size,
                  int32_t requestedOffset, int32_t offset) {
  const uint32_t avail = rsp->payloadLength;
  uint32_t full = avail;
  if (req->code == COAP_GET && coap_IsOptionSet(rsp, COAP_OPTION_SIZE2) == 1) full = rsp->size2;
  if (!requested) {
    if (full > COAP_BLOCK_SIZE) {
      coap_SetBlock2(rsp, 0, offset != -1, uint16_t(COAP_BLOCK_SIZE));
      if (rsp->payloadLength > COAP_BLOCK_SIZE) rsp->payloadLength = COAP_BLOCK_SIZE;
    }
    return true;
  }
  if (offset == requestedOffset) {
    const uint32_t at = uint32_t(offset);
    if (at >= full || at >= avail) return false;
    coap_SetBlock2(rsp, number, full - at > size, size);
    rsp->payload += at;
    const uint32_t rest = avail - at;
    rsp->payloadLength = rest < size ? rest : size;
    return true;
  }
  coap_SetBlock2(rsp, number, !(offset == -1 && full <= size), size);
  if (offset >= 0 && full > size && uint32_t(offset) < avail) {
    rsp->payload += offset;
    const uint32_t rest = avail - uint32_t(offset);
    rsp->payloadLength = rest < size ? rest : size;
  } else if (rsp->payloadLength > size) {
    rsp->payloadLength = size;
  }
  return true;
}

void dispatch(CoapEngineContext *e, CoapTransaction *t, CoapMessage *req, CoapMessage *rsp) {
  uint32_t number = 0, offset32 = 0;
  uint16_t size = uint16_t(COAP_BLOCK_SIZE);
  uint8_t more = 0;
  const bool requested = coap_GetBlock2(req, &number, &more, &size, &offset32) == 1;
  if (size > COAP_BLOCK_SIZE) size = uint16_t(COAP_BLOCK_SIZE);
  const int32_t requestedOffset = requested ? int32_t(number * size) : 0;
  int32_t offset = requestedOffset;
  int32_t handled = 0;
  for (CoapRequestDispatch h : g_handlers)
    if (h && (handled = h(req, rsp, t->message + kHeaderRoom, int32_t(COAP_TRANSACTION_MESSAGE_BYTES - kHeaderRoom),
                          &offset)) != 0)
      break;
  if (!handled) {
    rsp->code = COAP_404_NOT_FOUND;
    rsp->payloadLength = 0;
  } else if (req->code == COAP_GET) {
    coap_ObserveHandler(req, rsp);
  }
  if (handled && e->status == 0 && !serve_blocks(req, rsp, requested, number, size, requestedOffset, offset)) {
    rsp->code = COAP_402_BAD_OPTION;
    coap_SetPayload(rsp, reinterpret_cast<const uint8_t *>(kBlockOutOfScope), 15);
    rsp->options[COAP_OPTION_BLOCK2 / 8] &= uint8_t(~(1u << (COAP_OPTION_BLOCK2 % 8)));
  }
  const uint32_t n = coap_EncodeMessage(e, rsp, t->message, COAP_TRANSACTION_MESSAGE_BYTES);
  if (!n) e->status = COAP_STATUS_ENCODE_FAILED;
  t->messageLength = uint16_t(n);
}

// An error answer straight from the receive buffer, to a confirmable message.
void answer_error(CoapEngineContext *e, const CoapEndpoint *from) {
  const CoapMessage &in = e->incoming;
  if (e->errorMessage) LWM2M_ERROR("ERROR %u: %s\n", unsigned(e->status), e->errorMessage);
  else LWM2M_ERROR("ERROR %u: error_message NULL", unsigned(e->status));
  if (in.type != COAP_TYPE_CON) return;  // only a confirmable message is answered
  CoapMessage reply;
  if (e->status == COAP_STATUS_PING) {
    coap_InitMessage(&reply, COAP_TYPE_RST, COAP_EMPTY, in.messageId);
  } else {
    const uint8_t code = e->status >= 0xC0 ? uint8_t(COAP_500_INTERNAL) : e->status;
    coap_InitMessage(&reply, COAP_TYPE_ACK, code, in.messageId);
    coap_SetToken(&reply, in.token, in.tokenLength);
    // Busy: the server may ask again once a transaction can have ended.
    if (e->errorMessage == kNoFreeTransaction) {
      coap_SetMaxAge(&reply, COAP_BUSY_MAX_AGE_SECONDS);
      g_busy_answers.fetch_add(1, std::memory_order_relaxed);
    }
    if (e->errorMessage)
      coap_SetPayload(&reply, reinterpret_cast<const uint8_t *>(e->errorMessage), uint32_t(std::strlen(e->errorMessage)));
  }
  uint8_t out[COAP_MAX_HEADER_SIZE + 64];
  const uint32_t n = coap_EncodeMessage(e, &reply, out, sizeof out);
  // Sent once: like any answer, one that cannot go now is dropped.
  if (n && coap_SendMessage(from, out, int32_t(n)) < 0) g_replies_dropped.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

uint64_t coap_NowSeconds(void) { return Lwm2mCore_GetPort()->now_ms() / 1000; }

CoapEngineContext *coap_NewEngine(CoapInstance *instance) {
  auto *e = static_cast<CoapEngineContext *>(ymra_os_calloc(sizeof(CoapEngineContext)));
  if (!e) return nullptr;
  uint16_t mid = 0;
  mem_heap_random_fill(&mid, sizeof mid);
  e->nextMessageId = mid % 65534;  // the next advance gives 1 to 65,534
  Lwm2mList_Init(&e->transactions);
  e->ackTimeout = COAP_DEFAULT_ACK_TIMEOUT;
  e->maxRetransmit = COAP_DEFAULT_MAX_RETRANSMIT;
  e->instance = instance;
  if (!g_handlers[0]) g_handlers[0] = CoapServerRequestHandler;
  return e;
}

void coap_DestroyEngine(CoapEngineContext *engine) {
  if (!engine) return;
  coap_ClearAllTransactions(engine);
  ymra_os_free(engine);
}

uint16_t coap_NextMid(CoapEngineContext *engine) {
  if (!engine) return 0;
  engine->nextMessageId = coap_PeekMid(engine);
  return engine->nextMessageId;
}

uint16_t coap_PeekMid(const CoapEngineContext *engine) {
  if (!engine) return 0;
  const uint32_t n = uint32_t(engine->nextMessageId) + 1;
  return n >= 65535 ? 1 : uint16_t(n);
}

void coap_SetMid(CoapEngineContext *engine, uint16_t messageId) {
  if (!engine) {
    LWM2M_ERROR("Failed to set mid %u on coap context %p", unsigned(messageId), static_cast<void *>(engine));
    return;
  }
  engine->nextMessageId = messageId;
}

CoapTransaction *coap_NewTransaction(CoapEngineContext *engine, uint16_t messageId, const CoapEndpoint *endpoint) {
  if (!engine) return nullptr;
  if (engine->transactionCount >= COAP_MAX_TRANSACTIONS) {
    LWM2M_ERROR("Transaction limit of %u reached: MID %u refused", unsigned(COAP_MAX_TRANSACTIONS),
                unsigned(messageId));
    return nullptr;
  }
  auto *t = static_cast<CoapTransaction *>(ymra_os_calloc(sizeof(CoapTransaction)));
  if (!t) return nullptr;
  Lwm2mList_Init(&t->link);
  t->messageId = messageId;
  t->ackTimeout = engine->ackTimeout;
  t->maxRetransmit = engine->maxRetransmit;
  if (endpoint) t->endpoint = *endpoint;
  t->engine = engine;
  Lwm2mList_AddTail(&t->link, &engine->transactions);
  engine->transactionCount++;
  return t;
}

void coap_ClearTransaction(CoapTransaction **slot) {
  if (!slot || !*slot) return;
  CoapTransaction *t = *slot;
  *slot = nullptr;
  if (t->ownsCallbackData && t->callbackData) ymra_os_free(t->callbackData);
  release_ring_entry(t);
  t->expiry = 0;
  Lwm2mList_Remove(&t->link);
  if (t->engine && t->engine->transactionCount) t->engine->transactionCount--;
  ymra_os_free(t);
}

CoapTransaction *coap_GetTransactionByMid(CoapEngineContext *engine, uint16_t messageId) {
  if (!engine) return nullptr;
  for (Lwm2mList *p = engine->transactions.next; p != &engine->transactions; p = p->next) {
    auto *t = reinterpret_cast<CoapTransaction *>(p);
    if (t->messageId == messageId) return t;
  }
  return nullptr;
}

void coap_ClearAllTransactions(CoapEngineContext *engine) {
  if (!engine) return;
  while (!Lwm2mList_IsEmpty(&engine->transactions)) {
    auto *t = reinterpret_cast<CoapTransaction *>(engine->transactions.next);
    LWM2M_INFO("clearing transaction with MID %u", unsigned(t->messageId));
    coap_ClearTransaction(&t);
  }
}

int32_t coap_SendMessage(const CoapEndpoint *endpoint, const uint8_t *data, int32_t length) {
  if (!endpoint) {
    LWM2M_ERROR("failed to send - no endpoint\n");
    return -1;
  }
  // While the timer task runs a handshake the message waits, like one
  // waiting for its own handshake: it goes with a later pass.
  if (!DTLS_CanSend()) {
    LWM2M_LOG(4u, "COAP SENDTO: DTLS handshake in progress, later");
    return COAP_SEND_HANDSHAKE;
  }
  NetworkAddress to;
  NetworkAddress_FromEndpoint(&endpoint->address, &to);
  const int32_t rc = NetworkSocket_Send(endpoint->socket, &to, data, length);
  if (rc == NETWORK_SEND_OK) return length;
  if (rc == NETWORK_SEND_FAILED && to.secure) {
    LWM2M_ERROR("DTLS handshake failed");
    return -4;
  }
  if (rc == NETWORK_SEND_PENDING) return COAP_SEND_HANDSHAKE;
  LWM2M_ERROR(" failed to send transaction - ERR %d ", int(rc));
  return -3;
}

int32_t coap_SendTransaction(CoapTransaction *t) {
  if (!t) return -1;
  const uint64_t now = coap_NowSeconds();
  if (message_type(t) != COAP_TYPE_CON) {
    const int32_t rc = coap_SendMessage(&t->endpoint, t->message, t->messageLength);
    if (rc == COAP_SEND_HANDSHAKE) return rc;  // goes once the handshake is done
    if (rc < 0) {
      // An answer that cannot go now is not kept: kept answers would hold
      // every transaction while a flood holds the buffers. The request's
      // sender asks again (confirmable) or has lost it (non-confirmable).
      g_replies_dropped.fetch_add(1, std::memory_order_relaxed);
      LWM2M_ERROR("Answer MID %u dropped: send failed (%d)", unsigned(t->messageId), int(rc));
      coap_ClearTransaction(&t);
      return rc;
    }
    t->sent = 1;
    coap_ClearTransaction(&t);
    return rc;
  }
  if (t->retransmissions > t->maxRetransmit) {
    t->expiry = 0;
    coap_RemoveObserverByEndpoint(&t->endpoint.address);
    give_up(t, false);
    return 0;
  }
  const int32_t rc = coap_SendMessage(&t->endpoint, t->message, t->messageLength);
  // A handshake under way is no failure: each pass steps it (the DTLS
  // layer bounds it to 60 s), and the message goes once it completes.
  // A retransmission that met one did not happen: it is due again soon.
  if (rc == COAP_SEND_HANDSHAKE) {
    if (t->sent && t->retransmissions) {
      t->retransmissions--;
      t->expiry = now + 1;
    }
    return rc;
  }
  if (rc < 0) {
    t->sendFailures++;
    t->lastFailure = now;
    if (rc == -4) {
      LWM2M_ERROR("Failed to send transaction, DTLS HS failed");
      return rc;
    }
  } else {
    t->sendFailures = 0;
    t->sent = 1;
  }
  if (t->sent) {
    if (t->retransmissions == 0) {
      t->timeoutMs = uint32_t(t->ackTimeout) * 1000u;
    } else {
      t->timeoutMs *= 2;
      if (t->retransmissions == t->maxRetransmit) t->lastRetransmission = now;
    }
    t->expiry = now + t->timeoutMs / 1000u;
  }
  return rc;
}

void coap_transactions_sweep(CoapEngineContext *engine) {
  if (!engine) return;
  // A snapshot: callbacks may add and clear transactions while it runs.
  CoapTransaction *all[COAP_MAX_TRANSACTIONS];
  uint32_t n = 0;
  for (Lwm2mList *p = engine->transactions.next; p != &engine->transactions && n < COAP_MAX_TRANSACTIONS; p = p->next)
    all[n++] = reinterpret_cast<CoapTransaction *>(p);
  const uint64_t now = coap_NowSeconds();
  for (uint32_t i = 0; i < n; i++) {
    CoapTransaction *t = all[i];
    if (!in_list(engine, t)) continue;
    if (t->expiry && now >= t->expiry) {
      t->retransmissions++;
      coap_SendTransaction(t);
    } else if (!t->sent) {
      if (t->sendFailures > COAP_SEND_FAILURES_MAX) {
        give_up(t, true);
      } else if (t->sendFailures == 0 || now - t->lastFailure >= COAP_SEND_RETRY_SECONDS) {
        coap_SendTransaction(t);
      }
    } else if (t->lastRetransmission && now - t->lastRetransmission >= COAP_GIVE_UP_SECONDS) {
      give_up(t, true);
    }
  }
}

int32_t coap_Receive(CoapEngineContext *e, NetworkSocket *socket, int32_t /*socketIndex*/, int32_t /*smsServerInstance*/) {
  if (!e || !socket) return 0;
  e->status = 0;
  if (!DTLS_CanSend()) {
    LWM2M_ERROR("COAP RECEIVE: DTLS session established, exit");
    return 0;
  }
  // A CoAP message pushed by SMS comes before the socket's datagrams.
  char sender[LWM2M_SMS_PUSH_NUMBER_BYTES] = {};
  const int32_t slot = ostrel_lwm2m_sms_push_task_slot();
  int32_t length = slot >= 0 ? ostrel_lwm2m_sms_push_get(uint8_t(slot), e->receiveBuffer,
                                                         COAP_RECEIVE_BUFFER_BYTES, sender, sizeof sender)
                             : -1;
  const bool sms = length > 0;
  if (!sms) {
    bool dropped = false;
    length = read_datagram(e, socket, &dropped);
    if (length <= 0 || dropped) return length;
  }
  if (!pdp_up()) return length;
  const int32_t decoded = coap_DecodeMessage(e, &e->incoming, e->receiveBuffer, uint32_t(length));
  CoapMessage *in = &e->incoming;
  if (sms && !decoded) e->status = take_sms_origin(e, in, sender);
  const CoapEndpoint from{socket, e->currentRemote};
  in->source = &from;
  CoapTransaction *t = nullptr;
  if (decoded) {
    e->status = uint8_t(decoded);
  } else if (e->status) {
    // an SMS refused above: nothing is handled
  } else if (in->code >= COAP_GET && in->code <= COAP_DELETE) {
    t = coap_NewTransaction(e, in->messageId, &from);
    if (!t) {
      e->status = COAP_503_UNAVAILABLE;
      e->errorMessage = kNoFreeTransaction;
    }
    CoapMessage *rsp = &e->response;
    if (in->type == COAP_TYPE_CON) coap_InitMessage(rsp, COAP_TYPE_ACK, COAP_205_CONTENT, in->messageId);
    else coap_InitMessage(rsp, COAP_TYPE_NON, COAP_205_CONTENT, coap_NextMid(e));
    coap_SetToken(rsp, in->token, in->tokenLength);
    if (t) dispatch(e, t, in, rsp);
  } else {
    if (in->code == COAP_EMPTY && in->type == COAP_TYPE_CON) e->status = COAP_STATUS_PING;
    if (in->type == COAP_TYPE_RST) coap_ResetObserveByMid(&e->currentRemote, in->messageId);
    CoapTransaction *match = coap_GetTransactionByMid(e, in->messageId);
    // A reply counts only from the peer the message went to.
    if (match && !coap_EndpointDiffers(&match->endpoint.address, &e->currentRemote)) {
      const CoapTransactionCallback cb = match->callback;
      void *data = match->callbackData;
      if (cb) match->ownsCallbackData = 0;
      coap_ClearTransaction(&match);
      if (cb) cb(data, in);
    }
  }
  if (sms) {
    // Handled, never answered on the network.
    if (e->status) LWM2M_ERROR("ERROR %u: SMS message not answered", unsigned(e->status));
    coap_ClearTransaction(&t);
  } else if (e->status == 0 && t && !e->response.noResponse) {
    coap_SendTransaction(t);
  } else if (e->status == 0 && t) {
    coap_ClearTransaction(&t);
  } else if (e->status != 0) {
    coap_ClearTransaction(&t);
    answer_error(e, &from);
  }
  in->source = nullptr;
  return length;
}

int32_t coap_HandleMessages(CoapHandle *handle, int32_t maximumPerSocket, int32_t smsServerInstance) {
  int32_t rc = 0;
  if (!handle) rc = -2;
  else if (!handle->instance || !handle->instance->socketDeets || !handle->instance->socketDeets->count)
    rc = -1;
  if (rc != 0) {
    LWM2M_ERROR("Check Message failed. RES %d", int(rc));
    return rc;
  }
  CoapInstance *in = handle->instance;
  int32_t handled = 0;
  for (uint8_t i = 0; i < in->socketDeets->count; i++) {
    while (handled < maximumPerSocket && coap_Receive(in->engine, in->socketDeets->sockets[i], i, smsServerInstance) > 0)
      handled++;
    coap_transactions_sweep(in->engine);
  }
  return 0;
}

void coap_FloodFiguresGet(CoapFloodFigures *out) {
  if (!out) return;
  out->repliesDropped = g_replies_dropped.load(std::memory_order_relaxed);
  out->busyAnswers = g_busy_answers.load(std::memory_order_relaxed);
  out->sendsDropped = NetworkSocket_SendsDropped();
}

int32_t coap_CheckParams(uint8_t ackTimeout, uint8_t maxRetransmit) {
  uint32_t t = ackTimeout, sum = 0;
  for (uint8_t i = 0; i < maxRetransmit; i++) {
    sum += t;
    t = (t & 0x7F) << 1;
    if (sum + t > COAP_MAX_TRANSMIT_SPAN) {
      LWM2M_ERROR("max_retransmit value is not compatible with existing ack_timeout value");
      return -1;
    }
  }
  return 0;
}

}  // extern "C"
