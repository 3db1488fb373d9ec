// Router module 15: the maker's USB serial API for application modules
// (ymra_svc_api.h). Each open instance is a binding in the router's
// registry owned by the calling module: another module's handle is
// refused, and the teardown of a stopping module closes what it left open.
// Names and data are copied between the module's memory and the firmware.
//
// Decisions:
// - A module's reads and writes wait at most kMaxWaitMs however its
//   timeouts are set: a request thread is never held without end.
// - The requests that set or read firmware pointers (callbacks and their
//   data, the open record) are refused to modules. A module hears of its
//   handle's events (0 data received, 1 write finished, 2 attach, 3 DTR)
//   through the events request instead: it names an indication handler
//   and receive area for module 15, and the handle gets a firmware
//   callback whose forwarder copies the event and posts it to "TaskSrvc".
//   The module is never called from the USB task (which holds the stack
//   lock): the service task maps the handle back to the module's number
//   and sends the indication. Reads and writes stay the router thread's
//   own calls; with events on they do not wait (a read answers what is
//   queued, a write answers 0 and event 1 brings its count).
#include <cstring>

#include "memheap.h"
#include "msg.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "ymra_svc_api.h"
#include "ymra_usb.h"

namespace {

constexpr uint32_t kModule = YMRA_SVC_USB_MODULE_ID;
constexpr size_t kNameMax = 15;
constexpr uint16_t kMaxWaitMs = 5000;
ymra_rm_svc::Handles g_handles{0x55534201};  // "USB" and a count

// An event on its way from the USB task to the service task.
struct Posted {
  uint32_t caller;
  YMRA_USB_HANDLE handle;
  uint16_t event;
  uint16_t size;
  uint8_t value[4];
};
volatile uint32_t g_events_dropped;

void deliver(uintptr_t a1, uintptr_t) {
  auto *e = reinterpret_cast<Posted *>(a1);
  // A handle closed meanwhile is no longer bound: the router refuses it.
  const int32_t rc = ymra_rm_forward_event(e->caller, kModule, reinterpret_cast<uintptr_t>(e->handle), e->event,
                                           e->value, e->size);
  if (rc != YMRA_RM_OK)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "usb event %u to module not delivered: %d", (unsigned)e->event,
                (int)rc);
  zelt_free(e);
}

// The firmware callback of a module's handle, in the USB task: copy and
// post, never wait (a full service queue drops the event and counts it).
void forward(YMRA_USB_HANDLE handle, uint32_t event, uint32_t size, void *value, void *user_data) {
  auto *e = static_cast<Posted *>(zelt_calloc(1, sizeof(Posted)));
  if (!e) {
    g_events_dropped = g_events_dropped + 1;
    return;
  }
  e->caller = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user_data));
  e->handle = handle;
  e->event = static_cast<uint16_t>(event);
  e->size = static_cast<uint16_t>(value && size <= sizeof e->value ? size : 0);
  if (e->size) std::memcpy(e->value, value, e->size);
  if (ymra_rm_service_post(deliver, reinterpret_cast<uintptr_t>(e), 0, 0) != 1) {
    zelt_free(e);
    g_events_dropped = g_events_dropped + 1;
  }
}

// Events on (a record naming handler and area) or off (no record).
int32_t events(YMRA_USB_HANDLE h, const YMRA_SVC_REQ &q, uint32_t caller) {
  if (!q.buffer) return ymra_usb_ioctl(h, YMRA_USB_IOCTL_SET_CB_FN, 0);
  YMRA_SVC_USB_EVENT_AREA e{};
  if (q.length != sizeof e || ymra_rm_copy_from_caller(caller, &e, q.buffer, sizeof e) != 0) return -1;
  // A record must hold the largest event: busy word, header, pack, value.
  constexpr uint32_t kRecordMin = YMRA_RM_IND_BUSY_BYTES + YMRA_RM_IND_HEADER_BYTES + YMRA_RM_EVENT_PACK_BYTES + 4;
  if (!e.handler || e.record_bytes < kRecordMin ||
      ymra_rm_set_indication_handler(caller, kModule, e.handler, e.area, e.record_bytes, e.records) != YMRA_RM_OK)
    return -1;
  const uintptr_t pair[2] = {reinterpret_cast<uintptr_t>(forward), static_cast<uintptr_t>(caller)};
  return ymra_usb_ioctl(h, YMRA_USB_IOCTL_SET_CB_PAIR, reinterpret_cast<uintptr_t>(pair));
}

bool name_in(const YMRA_SVC_REQ &q, uint32_t caller, char (&name)[kNameMax + 1]) {
  return q.buffer && q.length > 0 && q.length <= kNameMax &&
         ymra_rm_copy_from_caller(caller, name, q.buffer, q.length) == 0;
}

int32_t open_instance(const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  char name[kNameMax + 1] = {};
  if (!name_in(q, caller, name)) return YMRA_RM_OK;
  // A module's open never yields its instance to a later one.
  const YMRA_USB_HANDLE h = ymra_usb_open(name, q.value & ~YMRA_USB_OWNER_YIELDS);
  if (h == YMRA_USB_INVALID_HANDLE) return YMRA_RM_OK;
  if (!ymra_rm_svc::bind(caller, kModule, h, g_handles.next(), r, 0)) (void)ymra_usb_close(h);
  return YMRA_RM_OK;
}

int32_t ioctl(YMRA_USB_HANDLE h, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r) {
  switch (q.value) {
    case YMRA_USB_IOCTL_SET_CB_PAIR: case YMRA_USB_IOCTL_GET_CB_PAIR: case YMRA_USB_IOCTL_SET_CB_FN:
    case YMRA_USB_IOCTL_GET_CB_FN: case YMRA_USB_IOCTL_SET_CB_USERDATA: case YMRA_USB_IOCTL_GET_CB_USERDATA:
    case YMRA_USB_IOCTL_GET_OPEN_RECORD:
      return -1;
    case YMRA_USB_IOCTL_GET_RTS_STATE: case YMRA_USB_IOCTL_GET_DTR_STATE: case YMRA_USB_IOCTL_GET_DTR_FCTL:
    case YMRA_USB_IOCTL_GET_MODE: {
      uint32_t v = 0;
      const int rc = ymra_usb_ioctl(h, q.value, reinterpret_cast<uintptr_t>(&v));
      r.value = v;
      return rc;
    }
    case YMRA_USB_IOCTL_GET_ATTACH_STATE: case YMRA_USB_IOCTL_GET_KIND: {
      uint8_t v = 0;
      const int rc = ymra_usb_ioctl(h, q.value, reinterpret_cast<uintptr_t>(&v));
      r.value = v;
      return rc;
    }
    case YMRA_USB_IOCTL_GET_WR_TIMEOUT: case YMRA_USB_IOCTL_GET_RD_TIMEOUT: {
      uint16_t v = 0;
      const int rc = ymra_usb_ioctl(h, q.value, reinterpret_cast<uintptr_t>(&v));
      r.value = v;
      return rc;
    }
    default: return ymra_usb_ioctl(h, q.value, q.value2);
  }
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, -1, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_SVC_OPEN) return open_instance(*q, *r, caller);
  if (sub == YMRA_SVC_USB_ATTACH) {
    char name[kNameMax + 1] = {};
    if (!q->buffer) r->result = ymra_usb_get_attach(nullptr);
    else if (name_in(*q, caller, name)) r->result = ymra_usb_get_attach(name);
    return YMRA_RM_OK;
  }
  if (sub > YMRA_SVC_USB_EVENTS) return YMRA_RM_UNKNOWN_SUB;
  auto *h = ymra_rm_svc::bound<ymra_usb_handle_s>(caller, kModule, q->handle);
  if (!h) return YMRA_RM_OK;
  static uint8_t buf[YMRA_SVC_BUFFER_MAX];  // under the module's lock below
  static zelt_lazy_pimutex lock;
  switch (sub) {
    case YMRA_SVC_CLOSE:
      ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q->handle);
      r->result = ymra_usb_close(h);
      break;
    case YMRA_SVC_USB_READ: {
      if (!q->buffer || q->length == 0 || q->length > sizeof buf) break;
      zelt_pimutex_guard g(lock.get());
      // The buffer is read first: it is the caller's before any byte is
      // taken from the port, so what is read is never lost to a bad copy.
      if (ymra_rm_copy_from_caller(caller, buf, q->buffer, q->length) != 0) break;
      const int n = ymra_usb_read_bounded(h, buf, q->length, kMaxWaitMs);
      r->result = n > 0 && ymra_rm_copy_to_caller(caller, q->buffer, buf, static_cast<size_t>(n)) != 0 ? -1 : n;
      break;
    }
    case YMRA_SVC_USB_WRITE: {
      if (!q->buffer || q->length == 0 || q->length > sizeof buf) break;
      zelt_pimutex_guard g(lock.get());
      if (ymra_rm_copy_from_caller(caller, buf, q->buffer, q->length) != 0) break;
      r->result = ymra_usb_write_bounded(h, buf, q->length, kMaxWaitMs);
      break;
    }
    case YMRA_SVC_USB_IOCTL: r->result = ioctl(h, *q, *r); break;
    case YMRA_SVC_USB_EVENTS: r->result = events(h, *q, caller); break;
    default: break;
  }
  return YMRA_RM_OK;
}

int32_t release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  return ymra_usb_close(reinterpret_cast<YMRA_USB_HANDLE>(internal)) == 0 ? 0 : YMRA_RM_FAILURE;
}

}  // namespace

extern "C" uint32_t ymra_usb_api_events_dropped(void) { return g_events_dropped; }

extern "C" int32_t ymra_usb_api_register(void) { return ymra_rm_svc::register_module(kModule, dispatch, release); }
