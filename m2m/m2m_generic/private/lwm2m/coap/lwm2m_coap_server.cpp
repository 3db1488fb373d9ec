// The server side of the CoAP seam (lwm2m_coap.h): servers' requests into
// the core's request record and back, large answers served in Block2
// blocks from a copy, Block1 uploads collected, the Observe registrations
// and the notifications with their acknowledgement.
#include <cstdio>
#include <cstring>

#include "lwm2m_coap.h"
#include "lwm2m_codec.h"
#include "lwm2m_coap_internal.h"
#include "lwm2m_objects.h"
#include "lwm2m_port.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_coap_server";
constexpr const char *kUnderProcess = "LastRequestUnderProcess";
constexpr const char *kTooManyObservers = "TooManyObservers";
constexpr uint8_t kIncomplete = 0x88;  // 4.08 Request Entity Incomplete
constexpr uint8_t kUnauthorized = 0x81;

using lwm2m_coap::BwLock;

// The Observe registrations of the system, under "myMtxCoapBw".
Lwm2mList g_observers = {&g_observers, &g_observers};
uint32_t g_observer_count;

CoapInstance *my_instance() {
  CoapHandle *h = coap_GetTaskHandle();
  return h ? h->instance : nullptr;
}

void drop(uint8_t *&p) {
  if (p) ymra_os_free(p);
  p = nullptr;
}

bool copy_into(uint8_t *&slot, const uint8_t *data, uint32_t n) {
  drop(slot);
  slot = static_cast<uint8_t *>(ymra_os_calloc(n + 1));
  if (!slot) return false;
  std::memcpy(slot, data, n);
  return true;
}

CoapObserver *observer_of(Lwm2mList *p) { return reinterpret_cast<CoapObserver *>(p); }

void unlink_observer(CoapObserver *o) {
  Lwm2mList_Remove(&o->link);
  g_observer_count--;
  ymra_os_free(o);
}

// The Location-Path (and Location-Query behind a "?") of a created answer.
void set_location(CoapMessage *rsp, Lwm2mResponse &answer, int32_t room) {
  if (answer.length <= 0 || answer.code != LWM2M_RESULT_CREATED) return;
  if (answer.length >= room) answer.length = room - 1;
  answer.buffer[answer.length] = 0;
  coap_SetLocationPath(rsp, reinterpret_cast<const char *>(answer.buffer));
  answer.length = 0;
}

void set_code(CoapMessage *rsp, int32_t decimal) {
  if (decimal == LWM2M_RESPONSE_NONE) rsp->noResponse = 1;
  else if (decimal >= 0 && decimal < 800) rsp->code = COAP_DECIMAL_TO_CODE(decimal);
  else rsp->code = COAP_500_INTERNAL;
}

int32_t refuse(CoapMessage *rsp, uint8_t code, const char *text) {
  rsp->code = code;
  if (text) coap_SetPayload(rsp, reinterpret_cast<const uint8_t *>(text), uint32_t(std::strlen(text)));
  return code;
}

}  // namespace

extern "C" {

int32_t coap_Block1Collect(const CoapMessage *request, CoapMessage *response, uint8_t *buffer, uint32_t *collected,
                           uint32_t room) {
  if (!request || !response) {
    LWM2M_ERROR("request or response is NULL");
    return -1;
  }
  if (!request->payload || !request->payloadLength) {
    LWM2M_ERROR("pay_len or payload is not valid");
    return COAP_400_BAD_REQUEST;
  }
  uint32_t number = 0, offset = 0;
  uint8_t more = 0;
  uint16_t size = 0;
  const bool block = coap_GetBlock1(request, &number, &more, &size, &offset) == 1;
  if (uint64_t(offset) + request->payloadLength > room || !buffer || !collected) {
    LWM2M_ERROR("Request entity is too large");
    return COAP_413_TOO_LARGE;
  }
  std::memcpy(buffer + offset, request->payload, request->payloadLength);
  *collected = offset + request->payloadLength;
  if (!block) return 0;
  coap_SetBlock1(response, number, more, size);
  response->code = more ? COAP_231_CONTINUE : COAP_204_CHANGED;
  return more ? 1 : 0;
}

int32_t CoapServerRequestHandler(CoapMessage *req, CoapMessage *rsp, uint8_t *buffer, int32_t room, int32_t *offset) {
  CoapInstance *in = my_instance();
  if (!req || !rsp || !in || !req->source) return 0;
  BwLock lock("CoapServerRequestHandler");
  if (!lock.held()) return 0;
  // The record's path and query buffers bound what a server may send.
  if (req->uriPathLength > COAP_PATH_BYTES - 2 || req->uriQueryLength > COAP_QUERY_BYTES - 2) {
    LWM2M_ERROR("Uri-Path of %u or Uri-Query of %u bytes refused", unsigned(req->uriPathLength),
                unsigned(req->uriQueryLength));
    refuse(rsp, COAP_414_URI_TOO_LONG, nullptr);
    return 1;
  }
  char path[COAP_PATH_BYTES], query[COAP_QUERY_BYTES];
  path[0] = '/';
  if (req->uriPathLength) std::memcpy(path + 1, req->uriPath, req->uriPathLength);
  path[1 + req->uriPathLength] = 0;
  query[0] = '?';
  if (req->uriQueryLength) std::memcpy(query + 1, req->uriQuery, req->uriQueryLength);
  query[1 + req->uriQueryLength] = 0;
  uint32_t b2num = 0, b2off = 0;
  uint8_t b2more = 0;
  uint16_t b2size = 0;
  coap_GetBlock2(req, &b2num, &b2more, &b2size, &b2off);
  const uint32_t blockOffset = offset && *offset > 0 ? uint32_t(*offset) : 0;
  Lwm2mAddress source;
  NetworkAddress_ToLwm2m(&req->source->address.address, &source);
  Lwm2mRequest r{};
  r.context = in->clientContext;
  r.source = &source;
  r.path = path;
  r.query = query;
  r.token = req->token;
  r.tokenLength = req->tokenLength;
  r.payload = req->payload;
  r.payloadLength = req->payloadLength;
  Lwm2mResponse answer;
  Lwm2mResponse_Init(&answer, buffer, room);

  const int32_t ssid = in->clientContext ? Lwm2mSecurity_GetShsidByAddress(in->clientContext, &source, 0) : -1;
  if (ssid < 0) {
    LWM2M_ERROR("Fail to get SSID");
    refuse(rsp, kUnauthorized, nullptr);
    return 1;
  }
  CoapInstanceInfo *table = coap_InstanceTable();
  const int32_t index = addRemoteSrvIpToSrvInstance(table, COAP_SERVER_INSTANCES, req->source->address.address.u.v4.addr, ssid);
  if (index < 0) {
    LWM2M_ERROR("addRemoteSrvIpToSrvInstance failed");
    refuse(rsp, COAP_503_UNAVAILABLE, nullptr);
    return 1;
  }
  CoapInstanceInfo &slot = table[index];
  if (!req->uriPathLength && !slot.notificationPending) {
    rsp->code = COAP_400_BAD_REQUEST;
    return 1;
  }
  if (blockOffset == 0 && slot.lastBlockServed) {
    drop(slot.readBuffer);
    slot.readInProgress = 0;
    drop(slot.observeBuffer);
    slot.serving = slot.lastBlockServed = 0;
  }
  const CoapCoreRequestHandler core = in->requestHandler ? in->requestHandler : Lwm2mCore_HandleRequest;
  uint16_t number = 0;
  uint32_t observe = 0;
  const bool observing = coap_GetObserve(req, &observe) == 1;
  bool uploading = false, moreBlocks = false;
  switch (req->code) {
    case COAP_GET: {
      r.contentFormat = coap_GetAccept(req, &number) == 1 ? number : LWM2M_CT_NONE;
      if (r.contentFormat != LWM2M_CT_NONE && r.contentFormat != LWM2M_CT_LINK_FORMAT &&
          !Lwm2mSerdes_Lookup(r.contentFormat) && !(observing && observe == 1)) {
        LWM2M_ERROR("Coap GET for %s: Accept %d not supported", path, int(r.contentFormat));
        refuse(rsp, COAP_406_NOT_ACCEPTABLE, nullptr);
        return 1;
      }
      if (observing && observe == 1) {
        LWM2M_INFO("Coap CANCEL OBSERVE for %s", path);
        r.method = LWM2M_METHOD_CANCEL_OBSERVE;
        core(&r, &answer);
        break;
      }
      const bool first = observing && observe == 0;
      LWM2M_INFO(first ? "Coap OBSERVE for %s" : "Coap GET for %s", path);
      r.method = first ? LWM2M_METHOD_OBSERVE : LWM2M_METHOD_READ;
      if (blockOffset > 0 && slot.serving && !slot.lastBlockServed) break;  // served from the stored copy
      core(&r, &answer);
      if (!first && slot.readInProgress && !slot.lastBlockServed && answer.length > int32_t(COAP_BLOCK_SIZE))
        return refuse(rsp, COAP_400_BAD_REQUEST, kUnderProcess);
      if (answer.code == LWM2M_RESULT_CONTENT && answer.length > int32_t(COAP_BLOCK_SIZE)) {
        uint8_t *&copy = first ? slot.observeBuffer : slot.readBuffer;
        if (!copy_into(copy, answer.buffer, uint32_t(answer.length))) {
          LWM2M_ERROR("malloc failed");
          return 1;
        }
        (first ? slot.observeLength : slot.readLength) = uint32_t(answer.length);
        if (!first) slot.readInProgress = 1;
        slot.serving = 1;
        slot.lastBlockServed = 0;
        slot.responseCode = answer.code;
        slot.responseFormat = answer.contentFormat;
      }
      if (first) coap_SetObserve(rsp, 1);
      break;
    }
    case COAP_POST:
    case COAP_PUT: {
      const bool post = req->code == COAP_POST;
      LWM2M_INFO(post ? "Coap POST for %s" : "Coap PUT for %s", path);
      r.method = post ? LWM2M_METHOD_POST : LWM2M_METHOD_WRITE;
      r.contentFormat = coap_GetContentFormat(req, &number) == 1 ? number : LWM2M_CT_NONE;
      uint32_t b1num = 0, b1off = 0;
      uint8_t b1more = 0;
      uint16_t b1size = 0;
      if (coap_GetBlock1(req, &b1num, &b1more, &b1size, &b1off) != 1) {
        core(&r, &answer);
        if (post) set_location(rsp, answer, room);
        break;
      }
      if (b1off == 0) {
        drop(slot.uploadBuffer);
        slot.uploadBuffer = static_cast<uint8_t *>(ymra_os_calloc(COAP_BLOCK_BUFFER_BYTES));
        slot.uploadLength = 0;
        if (!slot.uploadBuffer) {
          LWM2M_ERROR("malloc fail");
          return 1;
        }
      } else if (!slot.uploadBuffer || !slot.uploading) {
        LWM2M_ERROR("Block1 block %u without its upload begun", unsigned(b1num));
        return refuse(rsp, kIncomplete, nullptr);
      }
      const int32_t got = coap_Block1Collect(req, rsp, slot.uploadBuffer, &slot.uploadLength, COAP_BLOCK_BUFFER_BYTES);
      if (got != 0 && got != 1) {
        slot.uploading = 0;
        rsp->code = uint8_t(got < 0 ? COAP_400_BAD_REQUEST : got);
        return got < 0 ? COAP_400_BAD_REQUEST : got;
      }
      uploading = true;
      moreBlocks = got == 1;
      slot.uploading = moreBlocks ? 1 : 0;
      if (!moreBlocks) {
        r.payload = slot.uploadBuffer;
        r.payloadLength = int32_t(slot.uploadLength);
        core(&r, &answer);
        if (post) set_location(rsp, answer, room);
      }
      break;
    }
    case COAP_DELETE:
      LWM2M_INFO("Coap DELETE for %s", path);
      r.method = LWM2M_METHOD_DELETE;
      r.contentFormat = int32_t(COAP_NO_CONTENT_FORMAT);
      core(&r, &answer);
      break;
    default: return 0;
  }

  if (req->code == COAP_GET && slot.serving) {
    const bool notification = slot.notificationPending != 0;
    const uint8_t *copy = notification ? slot.notificationBuffer : slot.readBuffer ? slot.readBuffer : slot.observeBuffer;
    const uint32_t full = notification ? slot.notificationLength : slot.readBuffer ? slot.readLength : slot.observeLength;
    if (notification) slot.responseCode = LWM2M_RESULT_CONTENT;
    coap_SetSize2(rsp, full);
    const uint16_t size = b2size ? b2size : uint16_t(COAP_BLOCK_SIZE);
    const bool more = full > blockOffset && size < full - blockOffset;
    if (!more) {
      slot.lastBlockServed = 1;
      if (notification) slot.notificationPending = 0;
    }
    if (full >= 1 && slot.responseCode == LWM2M_RESULT_CONTENT && copy) {
      rsp->payload = copy;
      rsp->payloadLength = full;
    }
    if (slot.responseFormat >= 0) coap_SetContentFormat(rsp, uint16_t(slot.responseFormat));
    set_code(rsp, slot.responseCode);
    return 1;
  }
  if (req->code == COAP_GET) {
    if (answer.length > 0 && answer.code == LWM2M_RESULT_CONTENT) {
      coap_SetPayload(rsp, answer.buffer, uint32_t(answer.length));
      if (answer.contentFormat >= 0) coap_SetContentFormat(rsp, uint16_t(answer.contentFormat));
    }
  } else if (answer.length > 0 && answer.length <= int32_t(COAP_MAX_PAYLOAD)) {
    coap_SetPayload(rsp, answer.buffer, uint32_t(answer.length));
    if (answer.contentFormat >= 0) coap_SetContentFormat(rsp, uint16_t(answer.contentFormat));
  }
  if (uploading && moreBlocks) rsp->code = COAP_231_CONTINUE;
  else set_code(rsp, answer.code);
  return 1;
}

// ---- Observe registrations ---------------------------------------------------------------
CoapObserver *coap_AddObserver(const CoapEndpoint *endpoint, const uint8_t *token, uint8_t tokenLength,
                               const char *path, uint32_t pathLength) {
  if (!endpoint || !path) return nullptr;
  BwLock lock("coap_AddObserver");
  if (!lock.held()) return nullptr;
  // A newer registration of the same endpoint and a path below replaces it.
  for (Lwm2mList *p = g_observers.next; p != &g_observers; p = p->next) {
    CoapObserver *o = observer_of(p);
    const size_t n = std::strlen(o->path);
    if (!coap_EndpointDiffers(&o->endpoint.address, &endpoint->address) && n <= pathLength &&
        std::memcmp(o->path, path, n) == 0) {
      unlink_observer(o);
      break;
    }
  }
  if (g_observer_count >= COAP_MAX_OBSERVERS) {
    LWM2M_ERROR("Observe registrations full (%u)", unsigned(COAP_MAX_OBSERVERS));
    return nullptr;
  }
  auto *o = static_cast<CoapObserver *>(ymra_os_calloc(sizeof(CoapObserver)));
  if (!o) return nullptr;
  const uint32_t n = pathLength < COAP_OBSERVER_PATH_BYTES - 1 ? pathLength : COAP_OBSERVER_PATH_BYTES - 1;
  std::memcpy(o->path, path, n);
  o->endpoint = *endpoint;
  o->tokenLength = tokenLength < COAP_MAX_TOKEN ? tokenLength : uint8_t(COAP_MAX_TOKEN);
  if (token) std::memcpy(o->token, token, o->tokenLength);
  Lwm2mList_AddTail(&o->link, &g_observers);
  g_observer_count++;
  return o;
}

int32_t coap_RemoveObserverByToken(const CoapEndpoint *endpoint, const uint8_t *token, uint8_t tokenLength) {
  if (!endpoint) return 0;
  BwLock lock(nullptr);
  for (Lwm2mList *p = g_observers.next; p != &g_observers; p = p->next) {
    CoapObserver *o = observer_of(p);
    if (!coap_EndpointDiffers(&o->endpoint.address, &endpoint->address) && o->tokenLength == tokenLength &&
        (!tokenLength || std::memcmp(o->token, token, tokenLength) == 0)) {
      unlink_observer(o);
      return 1;
    }
  }
  return 0;
}

int32_t coap_RemoveObserverByUri(const CoapEndpoint *endpoint, const char *path) {
  if (!path) return 0;
  BwLock lock(nullptr);
  for (Lwm2mList *p = g_observers.next; p != &g_observers; p = p->next) {
    CoapObserver *o = observer_of(p);
    if ((!endpoint || !coap_EndpointDiffers(&o->endpoint.address, &endpoint->address)) && std::strcmp(o->path, path) == 0) {
      unlink_observer(o);
      return 1;
    }
  }
  return 0;
}

int32_t coap_RemoveObserverByEndpoint(const CoapEndpointAddress *endpoint) {
  if (!endpoint) return 0;
  BwLock lock(nullptr);
  for (Lwm2mList *p = g_observers.next; p != &g_observers; p = p->next) {
    CoapObserver *o = observer_of(p);
    if (!coap_EndpointDiffers(&o->endpoint.address, endpoint)) {
      unlink_observer(o);
      return 1;
    }
  }
  return 0;
}

void coap_RemoveObserversOfSocket(const NetworkSocket *socket) {
  BwLock lock(nullptr);
  for (Lwm2mList *p = g_observers.next; p != &g_observers;) {
    CoapObserver *o = observer_of(p);
    p = p->next;
    if (o->endpoint.socket == socket) unlink_observer(o);
  }
}

uint32_t coap_ObserverCount(void) {
  BwLock lock(nullptr);
  return g_observer_count;
}

void coap_ObserveHandler(const CoapMessage *req, CoapMessage *rsp) {
  uint32_t observe = 0;
  if (!req || !rsp || !req->source || (rsp->code >> 5) != 2 || coap_GetObserve(req, &observe) != 1) return;
  if (observe == 0) {
    CoapObserver *o = coap_AddObserver(req->source, req->token, req->tokenLength, req->uriPath, req->uriPathLength);
    if (!o) {
      refuse(rsp, COAP_503_UNAVAILABLE, kTooManyObservers);
      rsp->options[COAP_OPTION_OBSERVE / 8] &= uint8_t(~(1u << (COAP_OPTION_OBSERVE % 8)));
      return;
    }
    BwLock lock(nullptr);
    coap_SetObserve(rsp, o->sequence);
    o->sequence = (o->sequence + 1) & 0xFFFFFF;
  } else if (observe == 1) {
    coap_RemoveObserverByToken(req->source, req->token, req->tokenLength);
  }
}

int32_t Lwm2m_CancelObserveByMid(Lwm2mContext *context, const CoapEndpointAddress *endpoint, uint16_t messageId) {
  if (!context || !endpoint) return -1;
  Lwm2mAddress a;
  NetworkAddress_ToLwm2m(&endpoint->address, &a);
  return Lwm2mCore_GetPort()->cancel_observe_by_mid(context, &a, messageId);
}

int32_t coap_ResetObserveByMid(const CoapEndpointAddress *address, uint16_t messageId) {
  // The registration the reset answers goes too, or a server that resets
  // and observes again would fill the registrations up.
  if (address) {
    BwLock lock("coap_ResetObserveByMid");
    for (Lwm2mList *p = g_observers.next; p != &g_observers;) {
      CoapObserver *o = observer_of(p);
      p = p->next;
      if (o->messageId == messageId && !coap_EndpointDiffers(&o->endpoint.address, address)) unlink_observer(o);
    }
  }
  CoapInstance *in = my_instance();
  if (!in || !in->clientContext) {
    LWM2M_ERROR("RESET Observe by MID %d. Context Error", int(messageId));
    return -1;
  }
  if (Lwm2m_CancelObserveByMid(in->clientContext, address, messageId) != 0) {
    LWM2M_INFO("RESET Observe by MID %d. Info Error", int(messageId));
    return -1;
  }
  return 0;
}

// ---- notifications --------------------------------------------------------------------------
int32_t coap_SendNotification(const CoapEndpointAddress *observer, const char *serverUri, const uint8_t *token,
                              uint8_t tokenLength, int32_t contentFormat, const uint8_t *payload,
                              uint32_t payloadLength, uint32_t observeValue, int32_t socketIndex) {
  CoapHandle *h = coap_GetTaskHandle();
  CoapInstance *in = h ? h->instance : nullptr;
  if (!serverUri || !observer || !in || !in->socketDeets || socketIndex < 0 || socketIndex >= in->socketDeets->count ||
      (payloadLength && !payload))
    return 0;
  NetworkAddress *a = NetworkAddress_FromUri(serverUri, int32_t(std::strlen(serverUri)), socketIndex > 0 ? 1 : 0);
  if (!a) return 0;
  Lwm2mAddress l;
  NetworkAddress_ToLwm2m(&observer->address, &l);
  const int32_t ssid = in->clientContext ? Lwm2mSecurity_GetShsidByAddress(in->clientContext, &l, 0) : -1;
  const uint16_t mid = coap_NextMid(in->engine);
  CoapMessage m;
  coap_InitMessage(&m, COAP_TYPE_CON, COAP_205_CONTENT, mid);
  if (contentFormat >= 0) {
    coap_SetContentFormat(&m, uint16_t(contentFormat));
    coap_SetPayload(&m, payload, payloadLength);
  }
  if (payloadLength > COAP_MAX_PAYLOAD) {
    coap_SetBlock2(&m, 0, 1, uint16_t(COAP_BLOCK_SIZE));
    coap_SetSize2(&m, payloadLength);
    BwLock lock(nullptr);
    CoapInstanceInfo *table = coap_InstanceTable();
    const int32_t i = ssid < 0 ? -1 : getIndexFromSrvInstance(table, COAP_SERVER_INSTANCES, coap_AddressWord(a), ssid);
    if (i < 0) {
      LWM2M_ERROR("No server slot for a notification of %u bytes", unsigned(payloadLength));
      NetworkAddress_Free(&a);
      return -1;
    }
    CoapInstanceInfo &s = table[i];
    if (!copy_into(s.notificationBuffer, payload, payloadLength)) {
      LWM2M_ERROR("Failed storing a notification of %u bytes", unsigned(payloadLength));
      s.notificationPending = 0;
      NetworkAddress_Free(&a);
      return -1;
    }
    s.notificationLength = payloadLength;
    s.notificationPending = 1;
    s.lastBlockServed = 0;
    s.serving = 1;
  }
  coap_SetToken(&m, token, tokenLength);
  coap_SetObserve(&m, observeValue);
  CoapEndpoint ep{in->socketDeets->sockets[socketIndex], {}};
  coap_AddressToEndpoint(a, &ep.address);
  NetworkAddress_Free(&a);
  CoapTransaction *t = coap_NewTransaction(in->engine, mid, &ep);
  if (!t) {
    LWM2M_ERROR("transaction NULL");
    return 0;
  }
  auto *d = static_cast<CoapNotifyData *>(ymra_os_calloc(sizeof(CoapNotifyData)));
  if (d) {
    std::snprintf(d->uri, sizeof d->uri, "%s", serverUri);
    d->handle = h;
    d->address = ep.address;
    d->messageId = mid;
    t->callbackData = d;
    t->ownsCallbackData = 1;
  } else {
    LWM2M_ERROR("Callback data allocation failure, sending transaction without callback data");
  }
  t->callback = CoapNotifyCallback;
  t->messageLength = uint16_t(coap_EncodeMessage(in->engine, &m, t->message, COAP_TRANSACTION_MESSAGE_BYTES));
  if (!t->messageLength) {
    coap_ClearTransaction(&t);
    return 0;
  }
  {
    BwLock lock(nullptr);
    for (Lwm2mList *p = g_observers.next; p != &g_observers; p = p->next) {
      CoapObserver *o = observer_of(p);
      if (!coap_EndpointDiffers(&o->endpoint.address, observer) && o->tokenLength == tokenLength &&
          (!tokenLength || std::memcmp(o->token, token, tokenLength) == 0))
        o->messageId = mid;
    }
  }
  coap_SendTransaction(t);
  return mid;
}

void CoapNotifyCallback(void *callbackData, CoapMessage *response) {
  auto *d = static_cast<CoapNotifyData *>(callbackData);
  if (!d) {
    LWM2M_ERROR("callback_data NULL");
    return;
  }
  CoapInstance *in = d->handle ? d->handle->instance : nullptr;
  if (!d->handle) LWM2M_ERROR("callbackData->curInfo NULL");
  else if (!in) LWM2M_ERROR("coapCtx NULL");
  else if (!in->clientContext) LWM2M_ERROR("context NULL");
  if (in && in->clientContext) {
    const CoapEndpointAddress &from = response && response->source ? response->source->address : d->address;
    const uint16_t mid = response ? response->messageId : d->messageId;
    int32_t result = COAP_NOTIFY_ACKNOWLEDGED;
    if (!response) {
      LWM2M_INFO("coap_response NULL, failed receive coap ack");
      result = COAP_NOTIFY_NO_ANSWER;
    } else if (response->type == COAP_TYPE_RST) {
      result = COAP_NOTIFY_RESET;
    }
    Lwm2mAddress a;
    NetworkAddress_ToLwm2m(&from.address, &a);
    Lwm2mCore_GetPort()->notify_result(in->clientContext, &a, mid, result);
  }
  ymra_os_free(d);
}

}  // extern "C"
