// The client side of the CoAP seam (lwm2m_coap.h): requests to servers,
// their block-wise continuations, the answer's callback and the
// server-instance table the agent tasks share under "myMtxCoapBw".
#include <cstdio>
#include <cstring>

#include "lwm2m_coap.h"
#include "lwm2m_coap_internal.h"
#include "lwm2m_dtls.h"
#include "lwm2m_objects.h"
#include "memheap.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_coap_client";
// Room for one PSK identity or one key. It is one byte more than the 127 that NETWORK_PSK_MAX
// allows.
constexpr uint32_t kSecretBytes = 128;

// One slot per server, keyed by the pair (addressWord, shortServerId), with (0, 0) marking a free
// one. A slot owns its heap buffers and its copy of the URI, but not the server it points to. It
// keeps what a later block needs to rebuild the request: URI, format, handler and upload body.
CoapInstanceInfo g_table[COAP_SERVER_INSTANCES];

using lwm2m_coap::BwLock;

void release(void *p) {
  if (p) ymra_os_free(p);
}

// Nulling the pointer along with the release lets a slot be cleared twice, and lets later code
// test the pointer to see whether the buffer exists.
template <typename T>
void drop(T *&p) {
  release(p);
  p = nullptr;
}

CoapInstance *my_instance() {
  CoapHandle *h = coap_GetTaskHandle();
  return h ? h->instance : nullptr;
}

// Yields -1 without a client context. Callers treat -1 as "not a known server" and send nothing.
int32_t ssid_of(Lwm2mContext *c, const ymra_socket_addr &a) {
  Lwm2mAddress l;
  NetworkAddress_ToLwm2m(&a, &l);
  return c ? Lwm2mSecurity_GetShsidByAddress(c, &l, 0) : -1;
}

// The path of a URI (after the "/" that ends host and port, up to "?") and
// its query; false when either does not fit its buffer.
bool split_uri(const char *uri, char *path, size_t pathBytes, char *query, size_t queryBytes) {
  path[0] = query[0] = 0;
  const char *p = std::strstr(uri, "//");
  if (!p) return true;
  p = std::strchr(p + 2, '/');
  if (!p) return true;
  p++;
  const char *q = std::strchr(p, '?');
  const size_t pl = q ? size_t(q - p) : std::strlen(p);
  const size_t ql = q ? std::strlen(q + 1) : 0;
  // The comparison is ">=" because each buffer also has to hold the terminating zero.
  if (pl >= pathBytes || ql >= queryBytes) return false;
  std::memcpy(path, p, pl);
  path[pl] = 0;
  if (q) std::memcpy(query, q + 1, ql + 1);
  return true;
}

// A confirmable request of method to the path and query of uri, with the
// message id the engine gives next (the strings stay in path and query);
// false when they do not fit their buffers.
bool start_request(CoapMessage *m, const CoapInstance *in, int32_t method, const char *uri,
                   char (&path)[COAP_REQUEST_PATH_BYTES], char (&query)[COAP_REQUEST_QUERY_BYTES]) {
  if (!split_uri(uri, path, sizeof path, query, sizeof query)) {
    LWM2M_ERROR("coap_createCoapRequest: path or query of %s too long", uri);
    return false;
  }
  // The id is only peeked at here. hand_to_engine advances the counter once the request is
  // accepted, so a request refused before that uses up no id.
  coap_InitMessage(m, COAP_TYPE_CON, uint8_t(method), coap_PeekMid(in->engine));
  coap_SetUriPath(m, path);
  if (query[0]) coap_SetUriQuery(m, query);
  return true;
}

// The PSK of the server's short server id onto its address; false when
// the build has no DTLS or memory runs out.
bool attach_psk(CoapInstance *in, NetworkAddress *a, int32_t ssid, const char *uri, const char *noMemory) {
  // Plain "coap" addresses need no key, so they pass even in a build without DTLS.
  if (!a->secure) return true;
  if (std::strcmp(DTLS_LibraryName(), "None") == 0) {
    LWM2M_ERROR("Cannot send request to %s - not built with DTLS support", uri);
    return false;
  }
  auto *identity = static_cast<uint8_t *>(ymra_os_calloc(kSecretBytes));
  auto *secret = static_cast<uint8_t *>(ymra_os_calloc(kSecretBytes));
  if (!identity || !secret) {
    LWM2M_ERROR("%s", noMemory);
    release(identity);
    release(secret);
    return false;
  }
  const int32_t il = Lwm2mSecurity_GetIdentity(in->clientContext, ssid, identity, int32_t(kSecretBytes));
  const int32_t kl = Lwm2mSecurity_GetSecretKey(in->clientContext, ssid, secret, int32_t(kSecretBytes));
  // A missing identity or key is not a failure: the address keeps whatever PSK it already holds
  // and the request goes on.
  if (il > 0 && kl > 0)
    NetworkAddress_SetPSK(a, reinterpret_cast<const char *>(identity), il, reinterpret_cast<const char *>(secret), kl);
  std::memset(secret, 0, kSecretBytes);
  release(identity);
  release(secret);
  return true;
}

// Tokens have 31 bits. Zero can come out and is for the caller to reject, since a token of 0 marks
// a free observation entry.
uint32_t random_token() {
  uint32_t t = 0;
  mem_heap_random_fill(&t, sizeof t);
  return t & 0x7FFFFFFF;
}

// Takes the first free entry and returns its new token. It returns 0 when the path is too long or
// every entry is in use, and the caller then sets no token on the request.
uint32_t register_observation(CoapInstance *in, const NetworkAddress *a, const char *path, CoapResponseHandler h,
                              void *server) {
  // A path the entry cannot hold whole is not kept: cancelling compares it.
  const size_t path_len = std::strlen(path);
  if (path_len >= sizeof(CoapClientObservation::path)) return 0;
  for (CoapClientObservation &o : in->observations) {
    if (o.token) continue;
    uint32_t t;
    bool clash;
    // Draws again until the token is neither 0 nor in use by another entry of this client, so that
    // a token names one observation.
    do {
      t = random_token();
      clash = false;
      for (const CoapClientObservation &x : in->observations) clash = clash || (t && x.token == t);
    } while (!t || clash);
    coap_AddressToEndpoint(a, &o.address);
    std::memcpy(o.path, path, path_len + 1);
    o.token = t;
    o.handler = h;
    o.server = server;
    return t;
  }
  return 0;
}

// Frees the entry that matches both server address and path and returns its token. CoAP requires
// the cancelling GET to carry the token of the registration, which is why the token is handed
// back. 0 means nothing was registered under that path.
uint32_t cancel_observation(CoapInstance *in, const NetworkAddress *a, const char *path) {
  for (CoapClientObservation &o : in->observations)
    if (o.token && coap_CompareAddresses(&o.address.address, &a->address) == 0 && std::strcmp(o.path, path) == 0) {
      const uint32_t t = o.token;
      o = CoapClientObservation{};
      return t;
    }
  return 0;
}

// The next free entry of the ring, from the next index on.
CoapCallbackData *free_entry(CoapInstance *in) {
  for (uint32_t k = 0; k < COAP_CALLBACK_DATA_ENTRIES; k++) {
    // The search wraps round the ring. With 8 entries and a next index of 6, the order is 6, 7, 0,
    // 1 and so on up to 5. Entries still pending are stepped over, because their transaction
    // points at them.
    const uint32_t i = (in->nextCallbackData + k) % COAP_CALLBACK_DATA_ENTRIES;
    if (!in->callbackData[i].pending) {
      in->nextCallbackData = uint8_t(i);
      return &in->callbackData[i];
    }
  }
  return nullptr;
}

// Steps shared by a request and its continuation blocks: the transaction
// with its callback data, the duplicate check, the send. The address's
// reference goes to the callback data (held while the request is pending)
// or is released. The message id, 0 when nothing went out.
uint16_t hand_to_engine(CoapInstance *in, CoapMessage *m, NetworkSocket *socket, NetworkAddress *address,
                        const char *path, CoapResponseHandler handler, void *server) {
  // From here on this function owns the caller's address reference. Each refusal below releases
  // it, so callers must not free it after the call, whatever the result.
  CoapEngineContext *e = in->engine;
  CoapCallbackData *d = free_entry(in);
  if (!d) {
    LWM2M_ERROR("coap_createCoapRequest: no free callback data (%u requests pending)",
                unsigned(COAP_CALLBACK_DATA_ENTRIES));
    NetworkAddress_Free(&address);
    return 0;
  }
  CoapEndpoint ep{socket, {}};
  coap_AddressToEndpoint(address, &ep.address);
  // The transaction is created before the callback entry is filled, so a refusal further down
  // leaves the entry free and only has to clear the transaction.
  CoapTransaction *t = coap_NewTransaction(e, m->messageId, &ep);
  if (!t) {
    LWM2M_ERROR("transaction NULL");
    NetworkAddress_Free(&address);
    return 0;
  }
  t->callback = CoapRequestCallback;
  // The message is encoded into the transaction's own buffer, so the path, query and payload that
  // the caller holds on its stack or in the slot are not needed by the transaction afterwards. A
  // length of 0 means the encoding failed.
  t->messageLength = uint16_t(coap_EncodeMessage(e, m, t->message, COAP_TRANSACTION_MESSAGE_BYTES));
  if (!t->messageLength) {
    coap_ClearTransaction(&t);
    NetworkAddress_Free(&address);
    return 0;
  }
  // Compares the new message with the others still in the engine's list. A match is an older
  // message whose bytes all equal the start of the new one: a stored one of 20 bytes matches a new
  // one of 24 when the first 20 agree. The message id is among those bytes, so the same request
  // under another id does not count as a duplicate.
  for (Lwm2mList *p = e->transactions.next; p != &e->transactions; p = p->next) {
    auto *o = reinterpret_cast<CoapTransaction *>(p);
    if (o != t && o->messageLength <= t->messageLength && std::memcmp(o->message, t->message, o->messageLength) == 0) {
      LWM2M_ERROR("NOT Sending transaction - duplicated request with current mid: [%d]", int(m->messageId));
      coap_ClearTransaction(&t);
      NetworkAddress_Free(&address);
      return 0;
    }
  }
  *d = CoapCallbackData{};
  // The entry is filled only now that nothing can refuse the request. It takes over the address
  // reference and is marked pending, which keeps free_entry from handing it out again.
  d->endpoint = ep.address;
  std::snprintf(d->path, sizeof d->path, "%s", path);
  d->handler = handler;
  d->server = server;
  d->transaction = t;
  d->address = address;
  d->messageId = m->messageId;
  d->pending = 1;
  t->callbackData = d;
  // The id peeked at in start_request is consumed before sending, so the next request gets a
  // different one.
  coap_NextMid(e);
  coap_SendTransaction(t);
  in->nextCallbackData = uint8_t((in->nextCallbackData + 1) % COAP_CALLBACK_DATA_ENTRIES);
  return m->messageId;
}

// Indexes the client's socket list and returns null when the list is missing or the index is
// outside it. Elsewhere in this file an index above 0 also selects IPv6 when a URI is resolved, so
// index and address family go together.
NetworkSocket *socket_at(CoapInstance *in, int32_t index) {
  if (!in->socketDeets) {
    LWM2M_ERROR("coap_createCoapRequest: socketDeets NULL");
    return nullptr;
  }
  if (index < 0 || index >= in->socketDeets->count) {
    LWM2M_ERROR("coap_createCoapRequest: check socketInUse failed");
    return nullptr;
  }
  return in->socketDeets->sockets[index];
}

// A continuation block of a stored request (the slot's URI), with the
// block option set by fill; the message id, 0 when nothing went out.
template <typename Fill>
uint16_t continue_request(int32_t method, uint32_t addressWord, int32_t ssid, int32_t socketIndex,
                          const char *missingUri, const char *noMemory, Fill fill) {
  BwLock lock(nullptr);
  // The slot has to exist already. A continuation never creates one, so after the server's slot
  // was reset its remaining blocks are not asked for or sent.
  const int32_t i = getIndexFromSrvInstance(g_table, COAP_SERVER_INSTANCES, addressWord, ssid);
  if (i < 0) return 0;
  CoapInstanceInfo &slot = g_table[i];
  if (!slot.uri) {
    LWM2M_ERROR("%s", missingUri);
    return 0;
  }
  CoapHandle *h = coap_GetTaskHandle();
  if (!h) {
    LWM2M_ERROR("curInfo is NULL");
    return 0;
  }
  CoapInstance *in = h->instance;
  if (!in) {
    LWM2M_ERROR("coapCtx is NULL");
    return 0;
  }
  // Resolving the stored URI again gives this block its own address reference, which is released
  // on failure or passed to hand_to_engine. A negative socket index, as for a request without a
  // server, falls back to IPv4 here and to socket 0 below.
  NetworkAddress *a = NetworkAddress_FromUri(slot.uri, int32_t(std::strlen(slot.uri)), socketIndex > 0 ? 1 : 0);
  if (!a) return 0;
  char path[COAP_REQUEST_PATH_BYTES], query[COAP_REQUEST_QUERY_BYTES];
  NetworkSocket *s = socket_at(in, socketIndex < 0 ? 0 : socketIndex);
  CoapMessage m;
  // The order matters: fill runs last, on a message start_request has already initialised, and can
  // still stop the block by returning false, for example when no upload data is left.
  if (!s || !attach_psk(in, a, ssid, slot.uri, noMemory) || !start_request(&m, in, method, slot.uri, path, query) ||
      !fill(slot, m)) {
    NetworkAddress_Free(&a);
    return 0;
  }
  return hand_to_engine(in, &m, s, a, path, slot.handler, slot.server);
}

// The buffers are released before the assignment, which would otherwise lose the pointers. A new
// heap member of CoapInstanceInfo has to be dropped here too.
void clear_slot(CoapInstanceInfo &s) {
  drop(s.readBuffer);
  drop(s.reassembly);
  drop(s.observeBuffer);
  drop(s.notificationBuffer);
  drop(s.uri);
  drop(s.uploadBuffer);
  drop(s.putContentBuffer);
  s = CoapInstanceInfo{};
}

}  // namespace

extern "C" {

// Hands out the table itself without taking the lock, so a caller has to hold the block-wise lock
// while it reads or changes slots.
CoapInstanceInfo *coap_InstanceTable(void) { return g_table; }

int32_t getIndexFromSrvInstance(const CoapInstanceInfo *table, int32_t size, uint32_t addressWord,
                                int32_t shortServerId) {
  // Only the pair of zeros is refused. An address word of 0 with server id 5 is still a valid key
  // and is searched for.
  if (!table || (addressWord == 0 && shortServerId == 0)) return -1;  // (0, 0) marks a free slot
  for (int32_t i = 0; i < size; i++)
    if (table[i].addressWord == addressWord && table[i].shortServerId == shortServerId) return i;
  return -1;
}

// Returns the slot of a known server with its buffers untouched, or claims the first free one. It
// returns -1 when the table is full or the key is (0, 0). The caller holds the table lock.
int32_t addRemoteSrvIpToSrvInstance(CoapInstanceInfo *table, int32_t size, uint32_t addressWord,
                                    int32_t shortServerId) {
  if (!table) {
    LWM2M_ERROR("coapInstanceInfo in NULL");
    return -1;
  }
  const int32_t i = getIndexFromSrvInstance(table, size, addressWord, shortServerId);
  if (i >= 0) return i;
  if (addressWord == 0 && shortServerId == 0) return -1;
  for (int32_t k = 0; k < size; k++)
    if (table[k].addressWord == 0 && table[k].shortServerId == 0) {
      // A free slot may still own memory: coap_ResetServerInstance zeroes the key but leaves the
      // URI, observe and notification buffers. They are released here, before the slot gets its
      // new key.
      clear_slot(table[k]);
      table[k].addressWord = addressWord;
      table[k].shortServerId = shortServerId;
      table[k].requestFormat = COAP_NO_CONTENT_FORMAT;
      return k;
    }
  return -1;
}

// Records the request in the server's slot for the blocks that may follow. There is one set per
// server, so each new request replaces the values of the one before. The slot must already exist.
int32_t addRequestParam(CoapInstanceInfo *table, int32_t size, uint32_t addressWord, int32_t shortServerId,
                        int32_t contentFormat, uint8_t observeFlag, CoapResponseHandler handler, void *server,
                        const char *uri, int32_t uriLength) {
  const int32_t i = getIndexFromSrvInstance(table, size, addressWord, shortServerId);
  if (i < 0) {
    LWM2M_ERROR("Fail to get index");
    return -1;
  }
  CoapInstanceInfo &s = table[i];
  // Every negative format is stored as COAP_NO_CONTENT_FORMAT, the value the continuation blocks
  // test before they set a format or Accept option.
  s.requestFormat = contentFormat < 0 ? uint16_t(COAP_NO_CONTENT_FORMAT) : uint16_t(contentFormat);
  s.observeFlag = observeFlag;
  s.handler = handler;
  s.server = server;
  // The old copy goes before the new one is made, so uri must not point at the slot's own string.
  // If the allocation fails the slot has no URI, and continue_request refuses to build blocks from
  // it.
  drop(s.uri);
  if (uri && uriLength > 0) {
    s.uri = static_cast<char *>(ymra_os_calloc(uint32_t(uriLength) + 1));
    if (!s.uri) {
      LWM2M_ERROR("Fail to create memory for URI");
      return -1;
    }
    std::memcpy(s.uri, uri, size_t(uriLength));
  }
  return 0;
}

// Detaches the slots from a client that is going away, so that a later block built from them
// carries neither handler nor server. It reads the context out of the server records the slots
// point to, so it has to run while those records still exist.
void coap_ForgetClient(Lwm2mContext *context) {
  if (!context) return;
  BwLock lock(nullptr);
  for (CoapInstanceInfo &s : g_table)
    if (s.server && static_cast<Lwm2mServerInfo *>(s.server)->context == context) {
      s.server = nullptr;
      s.handler = nullptr;
    }
}

// Builds and sends one request and returns its message id, or 0 when nothing went out. The steps
// are: resolve the server, find its short id, claim its slot, set PSK, options and payload, store
// the parameters, hand over to the engine. A body too large for one message is kept in the slot
// and only its first block is sent; CoapRequestCallback sends the rest as the answers arrive.
uint16_t coap_createCoapRequest(int32_t method, const char *uri, int32_t contentFormat, uint8_t observeFlag,
                                const uint8_t *payload, int32_t payloadLength, CoapResponseHandler handler,
                                void *server, int32_t socketIndex) {
  if (!uri || method < COAP_METHOD_GET || method > COAP_METHOD_DELETE || payloadLength < 0 ||
      (payloadLength && !payload))
    return 0;
  // The name is resolved before the table lock is taken, so other tasks can use the table
  // meanwhile. The reference gained here must be released on each early return below, up to the
  // call of hand_to_engine.
  NetworkAddress *a = NetworkAddress_FromUri(uri, int32_t(std::strlen(uri)), socketIndex > 0 ? 1 : 0);
  CoapHandle *h = coap_GetTaskHandle();
  if (!h || !h->instance) {
    LWM2M_ERROR("curInfo is NULL");
    NetworkAddress_Free(&a);
    return 0;
  }
  if (!a) {
    LWM2M_ERROR("remoteAddress is NULL");
    return 0;
  }
  CoapInstance *in = h->instance;
  const int32_t ssid = ssid_of(in->clientContext, a->address);
  if (ssid == -1) {
    LWM2M_ERROR("Fail to get SSID");
    NetworkAddress_Free(&a);
    return 0;
  }
  const uint32_t word = coap_AddressWord(a);
  BwLock lock("coap_createCoapRequest");
  if (!lock.held() || addRemoteSrvIpToSrvInstance(g_table, COAP_SERVER_INSTANCES, word, ssid) < 0) {
    LWM2M_ERROR("Fail to add remote server IP and SSID");
    NetworkAddress_Free(&a);
    return 0;
  }
  char path[COAP_REQUEST_PATH_BYTES], query[COAP_REQUEST_QUERY_BYTES];
  if (!attach_psk(in, a, ssid, uri, "coap_createCoapRequest fails - HEAP ERR")) {
    NetworkAddress_Free(&a);
    return 0;
  }
  CoapMessage m;
  if (!start_request(&m, in, method, uri, path, query)) {
    NetworkAddress_Free(&a);
    return 0;
  }
  const int32_t slot = getIndexFromSrvInstance(g_table, COAP_SERVER_INSTANCES, word, ssid);
  // The format's role depends on the method: for POST and PUT it describes the payload, for the
  // others it becomes the Accept option. With a negative format none of this is set, and no
  // payload goes into the message.
  if (contentFormat >= 0) {
    if ((method == COAP_METHOD_POST || method == COAP_METHOD_PUT) && payloadLength <= int32_t(COAP_MAX_PAYLOAD)) {
      coap_SetContentFormat(&m, uint16_t(contentFormat));
      coap_SetPayload(&m, payload, uint32_t(payloadLength));
    } else if (method == COAP_METHOD_POST || method == COAP_METHOD_PUT) {
      // The whole body is copied into the slot because the caller's buffer may be gone when the
      // later blocks are built. block1Method remembers 1 for POST and 2 for PUT, so that those
      // blocks repeat the method of the first.
      CoapInstanceInfo &s = g_table[slot];
      s.block1Method = method == COAP_METHOD_POST ? 1 : 2;
      drop(s.putContentBuffer);
      s.putContentBuffer = static_cast<uint8_t *>(ymra_os_calloc(uint32_t(payloadLength) + 1));
      if (!s.putContentBuffer) {
        LWM2M_ERROR("Fail to create memory for putContentBuffer");
        NetworkAddress_Free(&a);
        return 0;
      }
      std::memcpy(s.putContentBuffer, payload, size_t(payloadLength));
      s.putLength = uint32_t(payloadLength);
      // Size1 tells the server the full length up front, while the message carries only block 0
      // with the "more" flag set.
      coap_SetSize1(&m, uint32_t(payloadLength));
      coap_SetContentFormat(&m, uint16_t(contentFormat));
      coap_SetBlock1(&m, 0, 1, uint16_t(COAP_BLOCK_SIZE));
      coap_SetPayload(&m, s.putContentBuffer, COAP_BLOCK_SIZE);
    } else {
      coap_SetAccept(&m, uint16_t(contentFormat));
    }
  }
  uint32_t token = 0;
  if (method == COAP_METHOD_GET && observeFlag == COAP_OBSERVE_REGISTER) {
    // Observe 0 registers and Observe 1 cancels, as CoAP defines them for a GET.
    coap_SetObserve(&m, 0);
    token = register_observation(in, a, path, handler, server);
  } else if (method == COAP_METHOD_GET && observeFlag == COAP_OBSERVE_CANCEL) {
    coap_SetObserve(&m, 1);
    token = cancel_observation(in, a, path);
  }
  if (token) coap_SetToken(&m, reinterpret_cast<const uint8_t *>(&token), 4);
  NetworkSocket *s = socket_at(in, socketIndex);
  if (!s) {
    NetworkAddress_Free(&a);
    return 0;
  }
  // Stored before sending, because the handling of a block-wise answer reads the URI and format
  // from the slot to ask for the next block.
  if (addRequestParam(g_table, COAP_SERVER_INSTANCES, word, ssid, contentFormat, observeFlag, handler, server, uri,
                      int32_t(std::strlen(uri))) != 0) {
    LWM2M_ERROR("addRequestParam failed");
    NetworkAddress_Free(&a);
    return 0;
  }
  return hand_to_engine(in, &m, s, a, path, handler, server);
}

uint16_t coap_createCoapDeleteRequest(void *server, const char *uri, CoapResponseHandler handler, int32_t socketIndex) {
  return coap_createCoapRequest(COAP_METHOD_DELETE, uri, -1, COAP_OBSERVE_NONE, nullptr, 0, handler, server,
                                socketIndex);
}

// The format has to be 0 or above for the payload to be sent; with a negative one the POST goes
// out without a body.
uint16_t coap_createCoapPostRequest(void *server, const char *uri, int32_t contentFormat, const uint8_t *payload,
                                    int32_t payloadLength, CoapResponseHandler handler, int32_t socketIndex) {
  return coap_createCoapRequest(COAP_METHOD_POST, uri, contentFormat, COAP_OBSERVE_NONE, payload, payloadLength,
                                handler, server, socketIndex);
}

// Sends the block after blockNumber, the one the server has just answered. Returns 0 when it went
// out, and -1 when it did not, which includes the case of no data left.
int32_t coap_createCoapRequestBlkPUT(int32_t method, uint32_t addressWord, int32_t shortServerId, uint32_t blockNumber,
                                     uint8_t more, uint16_t blockSize, int32_t socketIndex) {
  (void)more;
  const uint16_t mid = continue_request(
      method, addressWord, shortServerId, socketIndex, " Fail to get URI coapInstanceInfo",
      " Fail to create memory for coapIdentity or coapSecret", [&](CoapInstanceInfo &s, CoapMessage &m) {
        // Were COAP_BLOCK_SIZE 1,024 and the body 2,500 bytes: after block 0, next is 1, the
        // offset 1,024 and the rest 1,476, so a full block goes with "more" set. After block 1 the
        // rest is 452, sent without "more". After block 2 the offset of 3,072 is past the end and
        // nothing is sent.
        const uint32_t next = blockNumber + 1, offset = next * COAP_BLOCK_SIZE;
        if (!s.putContentBuffer || s.putLength <= offset) return false;
        const uint32_t rest = s.putLength - offset;
        coap_SetSize1(&m, s.putLength);
        if (s.requestFormat != COAP_NO_CONTENT_FORMAT) coap_SetContentFormat(&m, s.requestFormat);
        coap_SetBlock1(&m, next, rest > COAP_BLOCK_SIZE, blockSize);
        coap_SetPayload(&m, s.putContentBuffer + offset, rest < COAP_BLOCK_SIZE ? rest : COAP_BLOCK_SIZE);
        return true;
      });
  return mid ? 0 : -1;
}

// Asks for the block after blockNumber, with the format of the first request as Accept when there
// was one. No result is returned; a failure shows only in the log.
void coap_createCoapRequestBlkGET(int32_t method, uint32_t addressWord, int32_t shortServerId, uint32_t blockNumber,
                                  uint8_t more, uint16_t blockSize, int32_t socketIndex) {
  continue_request(method, addressWord, shortServerId, socketIndex, "Fail to get URI from coapInstanceInfo",
                   " Fail to create memory for coapIdentity or coapSecret", [&](CoapInstanceInfo &s, CoapMessage &m) {
                     if (s.requestFormat != COAP_NO_CONTENT_FORMAT) coap_SetAccept(&m, s.requestFormat);
                     // The next block is asked for whatever the format: without it the
                     // server would send the first block again.
                     return coap_SetBlock2(&m, blockNumber + 1, 0, blockSize) == 1;
                   });
  (void)more;
}

// Runs when a request ends, with the answer or with null when there was none. It finds the
// server's slot, gives the handler a complete answer or collects a block of it, then starts the
// next download or upload block. The lock is held throughout, and the continuations take it again,
// so it has to be one that the same task can take more than once.
void CoapRequestCallback(void *callbackData, CoapMessage *response) {
  if (!callbackData) return;
  // The entry is free again once the engine cleared its transaction: take a
  // copy before a continuation reuses it.
  const CoapCallbackData entry = *static_cast<CoapCallbackData *>(callbackData);
  BwLock lock("CoapRequestCallback");
  if (!lock.held()) return;
  CoapHandle *h = coap_GetTaskHandle();
  if (!h) {
    LWM2M_ERROR(" curInfo is NULL");
    return;
  }
  CoapInstance *in = h->instance;
  if (!in) {
    LWM2M_ERROR("coapCtx is NULL");
    return;
  }
  // Without an answer, or without its source, the peer is the address the request was sent to,
  // taken from the copied entry.
  const ymra_socket_addr &peer = response && response->source ? response->source->address.address : entry.endpoint.address;
  if (!response) LWM2M_INFO("Null coap response");
  else if (!response->source) LWM2M_ERROR("Response has null source endpoint ");
  // This word has to equal the one coap_AddressWord gave when the request claimed the slot, or the
  // slot is not found.
  const uint32_t word = peer.u.v4.addr;
  const int32_t ssid = ssid_of(in->clientContext, peer);
  if (ssid == -1) {
    LWM2M_ERROR("Fail to get SSID");
    return;
  }
  const int32_t i = getIndexFromSrvInstance(g_table, COAP_SERVER_INSTANCES, word, ssid);
  if (i < 0) {
    char text[16];
    LWM2M_ERROR("Fail to get remoteAddress");
    if (ymra_socket_bsd_inet_ntop(YMRA_AF_INET, &word, text, sizeof text)) LWM2M_ERROR("Remote address: %s", text);
    else LWM2M_ERROR("Invalid IPv4 remote address (%d)", int(word));
    return;
  }
  CoapInstanceInfo &slot = g_table[i];
  uint32_t b2n = 0, b1n = 0, b1off = 0;
  uint8_t b2more = 0, b1more = 0;
  uint16_t b2size = 0, b1size = 0;
  const bool block2 = response && coap_GetBlock2(response, &b2n, &b2more, &b2size, nullptr) == 1;
  const bool block1 = response && coap_GetBlock1(response, &b1n, &b1more, &b1size, &b1off) == 1;
  const int32_t code = response ? COAP_CODE_TO_DECIMAL(response->code) : 0;
  // A server without a handler is only logged. With no server at all nobody is told of the answer,
  // but the blocks below still continue.
  if (entry.server && !entry.handler) {
    LWM2M_ERROR("CoapRequestCallback failed. INVALID CALLBACK");
  } else if (entry.server) {
    // Room for the leading "/", COAP_LOCATION_MAX + 1 characters and the terminating zero. A
    // longer location is cut to that many characters, which still leaves it visibly over the
    // limit.
    char path[COAP_LOCATION_MAX + 3];
    const char *loc = nullptr;
    const int32_t ll = response ? coap_GetLocationPath(response, &loc) : 0;
    const char *from = ll > 0 ? loc : entry.path;
    const size_t n = ll > 0 ? size_t(ll) : std::strlen(entry.path);
    // A location past the limit goes on one character too long, which the
    // registration answer refuses as such.
    const size_t kept = n > COAP_LOCATION_MAX ? COAP_LOCATION_MAX + 1 : n;
    path[0] = '/';
    std::memcpy(path + 1, from, kept > sizeof path - 2 ? sizeof path - 2 : kept);
    path[1 + (kept > sizeof path - 2 ? sizeof path - 2 : kept)] = 0;
    uint16_t cf = 0;
    // An answer without a Content-Format option is reported as 0, the same number CoAP gives to
    // plain text, so the handler cannot tell the two apart.
    const int16_t format = response && coap_GetContentFormat(response, &cf) == 1 ? int16_t(cf) : 0;
    void *data = callbackData;
    if (!response) {
      // Code 0 with no data tells the handler that no answer came. The message id is the request's
      // own, since there is no response to take it from.
      entry.handler(entry.messageId, entry.server, data, path, 0, 0, nullptr, 0);
    } else if (block2) {
      // Block 0 starts a new download: the length returns to 0 and a buffer left by an unfinished
      // one is used again.
      if (b2n == 0) {
        slot.downloading = 1;
        slot.reassemblyLength = 0;
        if (!slot.reassembly) slot.reassembly = static_cast<uint8_t *>(ymra_os_calloc(COAP_BLOCK_BUFFER_BYTES));
        if (!slot.reassembly) {
          LWM2M_ERROR("malloc failed");
          return;
        }
      }
      // A later block without a started download is ignored, and the return also keeps the next
      // block from being requested.
      if (!slot.reassembly || !slot.downloading) return;
      // The test is ">=", so a complete answer is at most COAP_BLOCK_BUFFER_BYTES - 1 bytes long.
      // A larger one ends the transfer here, without a call to the handler.
      if (slot.reassemblyLength + response->payloadLength >= COAP_BLOCK_BUFFER_BYTES) {
        LWM2M_ERROR("CoapRequestCallback failed. Buffer Overflow");
        return;
      }
      std::memcpy(slot.reassembly + slot.reassemblyLength, response->payload, response->payloadLength);
      slot.reassemblyLength += response->payloadLength;
      if (!b2more) {
        // The handler gets the slot's buffer itself, which is released right after the call, so it
        // must copy what it wants to keep.
        entry.handler(response->messageId, entry.server, data, path, code, format, slot.reassembly,
                      int32_t(slot.reassemblyLength));
        slot.downloading = 0;
        slot.reassemblyLength = 0;
        drop(slot.reassembly);
        drop(slot.uri);
      }
    } else if (block1) {
      // While an upload is under way the server's answers with "more" set are not passed on; the
      // handler hears only the one that closes the transfer.
      if (!b1more) entry.handler(response->messageId, entry.server, data, path, code, format, response->payload,
                                 response->payloadLength);
    } else {
      entry.handler(response->messageId, entry.server, data, path, code, format, response->payload,
                    response->payloadLength);
    }
  }
  // The server pointer given with a request is opaque to the engine but is read as an
  // Lwm2mServerInfo here and in coap_ForgetClient, so it must be null or point to one.
  const Lwm2mServerInfo *server = static_cast<const Lwm2mServerInfo *>(entry.server);
  const int32_t index = server ? server->socketIndex : -1;
  if (block2 && b2more && slot.uri)
    coap_createCoapRequestBlkGET(COAP_METHOD_GET, word, ssid, b2n, b2more, b2size, index);
  // The upload goes on only while the server takes its blocks (2.31).
  if (block1 && code / 100 == 2 && slot.putLength > b1off + COAP_BLOCK_SIZE &&
      coap_createCoapRequestBlkPUT(slot.block1Method == 1 ? COAP_METHOD_POST : COAP_METHOD_PUT, word, ssid, b1n, b1more,
                                   b1size, index) != 0)
    LWM2M_ERROR("coap_createCoapRequestBlkPUT returns fail");
}

// Returns 1 with the endpoint filled in, or 0. The address is written into the caller's structure,
// so the reference taken for the lookup is released before returning.
int32_t coap_ResolveUriToEndpoint(const char *uri, CoapEndpointAddress *endpoint, int32_t socketIndex) {
  if (!uri || std::strlen(uri) < 2 || socketIndex < 0 || !endpoint) return 0;
  LWM2M_INFO("resolve address from Uri: %s", uri);
  NetworkAddress *a = NetworkAddress_FromUri(uri, int32_t(std::strlen(uri)), socketIndex > 0 ? 1 : 0);
  if (!a) return 0;
  coap_AddressToEndpoint(a, endpoint);
  NetworkAddress_Free(&a);
  return 1;
}

void coap_ResetServerInstance(const char *uri, int32_t socketIndex) {
  if (!uri || socketIndex < 0) {
    LWM2M_ERROR("Invalid ARGS");
    return;
  }
  NetworkAddress *a = NetworkAddress_FromUri(uri, int32_t(std::strlen(uri)), socketIndex > 0 ? 1 : 0);
  if (!a) return;
  // The DTLS state is reset before the task's client is looked up, so it happens even when the
  // table part below cannot be done.
  DTLS_Reset(a);
  CoapInstance *in = my_instance();
  if (!in) {
    LWM2M_ERROR(coap_GetTaskHandle() ? "coapCtx is NULL" : "curInfo is NULL");
    NetworkAddress_Free(&a);
    return;
  }
  const int32_t ssid = ssid_of(in->clientContext, a->address);
  // The key is worked out while the reference is still held; the address must not be touched after
  // the release that follows.
  const uint32_t word = coap_AddressWord(a);
  NetworkAddress_Free(&a);
  if (ssid == -1) {
    LWM2M_ERROR("Fail to get SSID");
    return;
  }
  BwLock lock(nullptr);
  const int32_t i = getIndexFromSrvInstance(g_table, COAP_SERVER_INSTANCES, word, ssid);
  if (i < 0) {
    LWM2M_ERROR("Fail to get server index from getIndexFromSrvInstance");
    return;
  }
  CoapInstanceInfo &s = g_table[i];
  // Zeroing both key fields marks the slot free. The transfer buffers go now, while the URI and
  // the observe and notification buffers stay until addRemoteSrvIpToSrvInstance claims the slot
  // again.
  s.addressWord = 0;
  s.shortServerId = 0;
  drop(s.readBuffer);
  drop(s.reassembly);
  drop(s.uploadBuffer);
  drop(s.putContentBuffer);
  s.serving = s.downloading = s.uploading = s.readInProgress = 0;
}

}  // extern "C"
