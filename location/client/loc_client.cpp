// The location engine's client of the modem's location service.
#include "loc_client.h"

#include <atomic>
#include <cstring>
#include <new>

#include "bxp_client.h"
#include "loc_service_v02.h"
#include "zelt.h"

// Connects to the location service, sends requests over that connection and routes decoded
// indications to the owner's callbacks. The record is both the handle callers hold and the data of
// the framework's callbacks; its self pointer marks it as open, and the other functions test that
// before using it. Opening has a fixed order: connect, mark the record, register the event mask,
// then store the callbacks. A request's status returns to its caller, while indications arrive
// separately through locClientIndCb.
struct locClientRecord {
  void *cookie;
  bxp_client_handle bxp;
  locClientEventIndCbType eventIndCb;
  locClientRespIndCbType respIndCb;
  locClientErrorCbType errorCb;
  uint64_t eventMask;
  locClientRecord *self;
};

void locClientIndCb(bxp_client_handle h, uint32_t id, const void *buf, uint32_t len, void *data);
void locClientErrorCb(bxp_client_handle h, bxp_client_error err, void *data);

namespace {

constexpr uint32_t kOpenAttempts = 21;
constexpr uint32_t kServiceWaitMs = 5000;
constexpr uint32_t kSendTimeoutMs = 5000;
constexpr uint32_t kLocRegEventsReq = 0x21;
constexpr uint32_t kNewServiceSig = 1u;  // the notifier's mask for a new service
constexpr uint32_t kTimerSig = 2u;       // and for the end of a wait

std::atomic<uint32_t> g_dropped{0};

// A record counts as open while self points back at it, so a null handle or a zeroed record is
// refused. The test reads the record, so the pointer must lead to readable memory.
bool valid(const locClientRecord *c) { return c != nullptr && c->self == c; }

// Connects to the location service, waiting for it without bound.
uint32_t connect(locClientRecord *c) {
  const bxp_idl_service_object *svc =
      loc_service_object_get(LOC_V02_IDL_MAJOR_VERS, LOC_V02_IDL_MINOR_VERS, LOC_V02_IDL_TOOL_VERS);
  if (svc == nullptr) return LOC_CLIENT_FAILURE;
  bxp_service_info info{};
  if (bxp_client_get_any_service(svc, BXP_CLIENT_INSTANCE_ANY, &info) != BXP_NO_ERR) {
    bxp_client_os_params os{};
    os.sig = kNewServiceSig;
    os.timer_sig = kTimerSig;
    bxp_client_handle notifier = 0;
    if (bxp_client_notifier_init(svc, &os, &notifier) != BXP_NO_ERR) return LOC_CLIENT_FAILURE;
    for (;;) {
      // Clearing before the lookup keeps a wake-up from being lost: a service that appears after
      // the lookup signals again and ends the wait. In the other order the clear could erase that
      // signal and cost a full 5 s wait.
      bxp_client_os_signal_clear(&os);
      if (bxp_client_get_any_service(svc, BXP_CLIENT_INSTANCE_ANY, &info) == BXP_NO_ERR) break;
      bxp_client_os_signal_wait(&os, kServiceWaitMs);
    }
    bxp_client_release(notifier);
  }
  bxp_client_handle h = 0;
  if (bxp_client_init(&info, svc, locClientIndCb, c, nullptr, &h) != BXP_NO_ERR) return LOC_CLIENT_FAILURE;
  if (bxp_client_register_error_cb(h, locClientErrorCb, c) != BXP_NO_ERR) {
    // open_once deletes the record when this fails, so the handle that carries it as callback data
    // is released first.
    bxp_client_release(h);
    return LOC_CLIENT_FAILURE;
  }
  c->bxp = h;
  return LOC_CLIENT_SUCCESS;
}

uint32_t open_once(uint64_t mask, const locClientCallbacksType *cb, locClientHandle *handle, void *cookie) {
  if (cb == nullptr || handle == nullptr || cb->size != sizeof(locClientCallbacksType) || cb->respIndCb == nullptr)
    return LOC_CLIENT_INVALID_PARAMETER;
  auto *c = new (std::nothrow) locClientRecord{};
  if (c == nullptr) return LOC_CLIENT_FAILURE;
  const uint32_t rc = connect(c);
  if (rc != LOC_CLIENT_SUCCESS) {
    delete c;
    *handle = nullptr;
    return rc;
  }
  // locClientSendReq refuses a record whose self is unset, so this must precede the registration.
  // Until here locClientIndCb drops and counts whatever arrives.
  c->self = c;
  *handle = c;
  loc_reg_events_req_msg_v02 reg{};
  reg.event_mask = mask;
  if (locClientSendReq(c, kLocRegEventsReq, &reg) != LOC_CLIENT_SUCCESS) {
    locClientClose(handle);
    *handle = nullptr;
    return LOC_CLIENT_FAILURE;
  }
  c->eventIndCb = cb->eventIndCb;
  c->respIndCb = cb->respIndCb;
  c->errorCb = cb->errorCb;
  c->eventMask = mask;
  c->cookie = cookie;
  return LOC_CLIENT_SUCCESS;
}

}  // namespace

// Messaging-framework callbacks (the record is their data).
void locClientIndCb(bxp_client_handle h, uint32_t id, const void *buf, uint32_t len, void *data) {
  auto *c = static_cast<locClientRecord *>(data);
  if (!valid(c) || c->bxp != h) {
    g_dropped++;
    return;
  }
  int is_event = 0;
  const uint32_t size = loc_ind_decoded_size(id, &is_event);
  if (size == 0) {
    g_dropped++;
    return;
  }
  // Zeroed so that fields the message leaves out read as 0. With len 0 the decoder is skipped and
  // the callback gets an all-zero record.
  auto *decoded = new (std::nothrow) uint8_t[size]();
  if (decoded == nullptr) {
    g_dropped++;
    return;
  }
  // The decoder is told the table's size: an indication that does not fit
  // it, or does not decode, is dropped.
  if (len != 0 && bxp_msg_decode(h, BXP_IDL_IND, id, buf, len, decoded, size) != BXP_NO_ERR) {
    delete[] decoded;
    g_dropped++;
    return;
  }
  if (is_event) {
    if (c->eventIndCb) c->eventIndCb(c, id, decoded, c->cookie);
  } else if (c->respIndCb) {
    c->respIndCb(c, id, decoded, c->cookie);
  }
  delete[] decoded;
}

void locClientErrorCb(bxp_client_handle, bxp_client_error err, void *data) {
  auto *c = static_cast<locClientRecord *>(data);
  if (valid(c) && c->errorCb) c->errorCb(c, loc_client_error_status(err), c->cookie);
}

uint32_t locClientOpen(uint64_t eventMask, const locClientCallbacksType *callbacks, locClientHandle *handle,
                       void *cookie) {
  uint32_t rc = LOC_CLIENT_FAILURE;
  for (uint32_t attempt = 0; attempt < kOpenAttempts; attempt++) {
    rc = open_once(eventMask, callbacks, handle, cookie);
    if (rc == LOC_CLIENT_SUCCESS) break;
    zelt_sleep_timetick(HW_COUNTER_HZ / 1000u);
  }
  return rc;
}

uint32_t locClientClose(locClientHandle *handle) {
  if (handle == nullptr) return LOC_CLIENT_INVALID_PARAMETER;
  locClientRecord *c = *handle;
  if (!valid(c) || c->bxp == 0) return LOC_CLIENT_INVALID_HANDLE;
  // A failed release returns with record and handle untouched, so the caller's handle stays valid.
  if (bxp_client_release(c->bxp) != BXP_NO_ERR) return LOC_CLIENT_FAILURE;
  std::memset(c, 0, sizeof *c);
  delete c;
  *handle = nullptr;
  return LOC_CLIENT_SUCCESS;
}

uint32_t locClientSendReq(locClientHandle c, uint32_t reqId, const void *payload) {
  if (!valid(c)) return LOC_CLIENT_INVALID_HANDLE;
  const void *req = nullptr;
  uint32_t size = 0;
  if (!loc_req_payload_lookup(reqId, payload, &req, &size)) return LOC_CLIENT_INVALID_PARAMETER;
  // Ids without payload come back with size 0 and pass here; an id with a size needs a pointer.
  if (size != 0 && req == nullptr) return LOC_CLIENT_INVALID_PARAMETER;
  loc_result_resp_msg_v02 resp{};
  // rc tells whether the exchange itself worked; the service's own verdict is in resp and is read
  // only after that.
  const bxp_client_error rc = bxp_client_send_msg_sync(c->bxp, reqId, req, size, &resp, sizeof resp, kSendTimeoutMs);
  if (rc == BXP_SERVICE_ERR) return LOC_CLIENT_SERVICE_ERROR;
  if (rc != BXP_NO_ERR) return LOC_CLIENT_FAILURE;
  const uint32_t status = loc_client_response_status(resp.resp.result, resp.resp.error);
  if (status == LOC_CLIENT_SUCCESS && reqId == kLocRegEventsReq && req != nullptr) {
    uint64_t mask;
    // Takes the first eight bytes of the payload as the mask, which relies on event_mask leading
    // the request record. A later 0x21 sent directly by a caller therefore updates the stored mask
    // too.
    std::memcpy(&mask, req, sizeof mask);
    c->eventMask = mask;
  }
  return status;
}

uint64_t locClientEventMask(locClientHandle c) { return valid(c) ? c->eventMask : 0; }

uint32_t locClientBxpHandle(locClientHandle c) { return valid(c) ? c->bxp : 0; }

uint32_t locClientDroppedIndications(void) { return g_dropped.load(); }
