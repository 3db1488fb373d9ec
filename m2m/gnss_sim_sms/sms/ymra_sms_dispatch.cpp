// Router module 2: the SMS API for application modules (ymra_sms_api.h).
// Each binding holds the firmware handle and the event area the module
// named; an event's record is copied into the area with its data right
// behind it (the record's pointer rewritten to point there), and the event
// goes to the module's handler through its callback thread.
//
// Events arrive under the SMS list lock (ymra_sms.h); g_lock only orders
// the area against a module naming a new one.
#include <cstring>

#include "memheap.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "ymra_sms.h"
#include "ymra_sms_api.h"
#include "zelt.h"

namespace {

constexpr uint32_t kModule = YMRA_SMS_MODULE_ID;
ymra_rm_svc::Handles g_handles{0x534D0001};  // "SM" and a count
zelt_lazy_pimutex g_lock;

struct Binding {
  YMRA_SMS_HANDLE sms;
  uintptr_t side, handler, user;
  rtos_module_instance *app;
  uint32_t caller;
  void *area;
  uint32_t area_len;
};

// The data behind an event's record: where its pointer is and how many
// bytes it points to.
struct Data {
  size_t pointer_at;
  const void *bytes;
  size_t len;
};

Data data_of(uint32_t event, void *payload) {
  switch (event) {
    case YMRA_SMS_EV_READ: {
      auto *r = static_cast<YMRA_SMS_READ_RESULT *>(payload);
      return {offsetof(YMRA_SMS_READ_RESULT, data), r->data, r->data ? r->length + 1u : 0u};
    }
    case YMRA_SMS_EV_GET_SMSC: {
      auto *r = static_cast<YMRA_SMS_SMSC_RESULT *>(payload);
      return {offsetof(YMRA_SMS_SMSC_RESULT, address), r->address, r->address ? r->length : 0u};
    }
    case YMRA_SMS_EV_LIST: {
      auto *r = static_cast<YMRA_SMS_LIST_RESULT *>(payload);
      return {offsetof(YMRA_SMS_LIST_RESULT, indexes), r->indexes, r->indexes ? r->count : 0u};
    }
    case YMRA_SMS_EV_MESSAGE: {
      auto *r = static_cast<YMRA_SMS_MESSAGE *>(payload);
      return {offsetof(YMRA_SMS_MESSAGE, data), r->data, r->data ? r->length : 0u};
    }
    default:
      return {0, nullptr, 0};
  }
}

void on_event(YMRA_SMS_HANDLE, uint32_t event, uint16_t size, void *payload, void *user) {
  auto *b = static_cast<Binding *>(user);
  ymra_rm_event ev{};
  {
    zelt_pimutex_guard g(g_lock.get());
    if (!b->handler || !b->area) return;
    uint8_t record[64] = {};
    if (size > sizeof record) return;
    if (size) std::memcpy(record, payload, size);
    const Data d = size ? data_of(event, payload) : Data{0, nullptr, 0};
    const size_t data_at = (size + 7u) & ~size_t{7};
    if (data_at + d.len > b->area_len) return;
    auto *area = static_cast<uint8_t *>(b->area);
    if (d.bytes) {
      uint8_t *there = area + data_at;
      std::memcpy(record + d.pointer_at, &there, sizeof there);
      if (ymra_rm_copy_to_caller(b->caller, there, d.bytes, d.len) != 0) return;
    }
    if (size && ymra_rm_copy_to_caller(b->caller, area, record, size) != 0) return;
    ymra_rm_svc::fill_event(ev, b, event, size, b->area);
  }
  ymra_deliver_callback(&ev);
}

void destroy(Binding *b) {
  if (!b) return;
  if (b->sms && ymra_sms_deinit(b->sms) != 1) return;  // a handle still in use keeps its binding
  zelt_free(b);
}

int open_sms(Binding *b) { return ymra_sms_init(&b->sms, on_event, b); }

bool name_area(Binding &b, const YMRA_SVC_REQ &q) {
  if (!q.buffer) return true;
  if (!ymra_rm_caller_owns(b.caller, q.buffer, q.length)) return false;
  zelt_pimutex_guard g(g_lock.get());
  b.area = q.buffer;
  b.area_len = q.length;
  return true;
}

// The module's bytes (a PDU, an address) copied in; false when they are
// not the module's or longer than max.
bool bytes_in(const Binding &b, const YMRA_SVC_REQ &q, uint8_t *out, uint32_t max) {
  return q.buffer && q.length <= max && ymra_rm_copy_from_caller(b.caller, out, q.buffer, q.length) == 0;
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, 0, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub > YMRA_SMS_REQ_LIST) return YMRA_RM_UNKNOWN_SUB;
  if (sub == YMRA_SMS_REQ_INIT) {
    ymra_rm_svc::open_binding<Binding>(caller, kModule, g_handles, *q, *r, true, open_sms, destroy);
    return YMRA_RM_OK;
  }
  auto *b = ymra_rm_svc::bound<Binding>(caller, kModule, q->handle);
  if (!b) return YMRA_RM_OK;
  YMRA_SMS_HANDLE h = b->sms;
  uint8_t bytes[YMRA_SMS_SEND_MAX + 1] = {};
  switch (sub) {
    case YMRA_SMS_REQ_DEINIT: {
      const int rc = ymra_sms_deinit(h);
      r->result = rc;
      if (rc == 1) {
        b->sms = nullptr;
        ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q->handle);
        destroy(b);
      }
      break;
    }
    // A set names an even item, a get an odd one (the other would change
    // or read the wrong way round).
    case YMRA_SMS_REQ_CONF_SET: r->result = q->value % 2 ? -1 : ymra_sms_conf(h, q->value, q->value2, nullptr); break;
    case YMRA_SMS_REQ_CONF_GET: {
      uint32_t v = 0;
      r->result = q->value % 2 ? ymra_sms_conf(h, q->value, 0, &v) : -1;
      r->value = v;
      break;
    }
    case YMRA_SMS_REQ_ENABLE_IND:
      if (!name_area(*b, *q)) {
        r->result = -1;
        break;
      }
      r->result = q->value == 0 ? 1 : ymra_sms_enable_ind(h, q->value, q->value2);
      break;
    case YMRA_SMS_REQ_SEND:
    case YMRA_SMS_REQ_WRITE: {
      const uint32_t max = sub == YMRA_SMS_REQ_SEND ? YMRA_SMS_SEND_MAX : YMRA_SMS_WRITE_MAX;
      if (!bytes_in(*b, *q, bytes, max)) {
        r->result = -1;
        break;
      }
      r->result = sub == YMRA_SMS_REQ_SEND ? ymra_sms_send(h, q->length, bytes) : ymra_sms_write(h, q->length, bytes);
      break;
    }
    case YMRA_SMS_REQ_SEND_FROM_MEM: r->result = ymra_sms_send_from_mem(h, q->value); break;
    case YMRA_SMS_REQ_SEND_ACK: {
      const bool failed = (q->value2 & YMRA_SMS_ACK_FAILED) != 0;
      r->result = ymra_sms_send_ack(h, failed ? 0 : 1, q->value, failed ? q->value2 & 0xFFFF : 0,
                                    failed ? (q->value2 >> 16) & 0x7FFF : 0);
      break;
    }
    case YMRA_SMS_REQ_READ: r->result = ymra_sms_read(h, q->value); break;
    case YMRA_SMS_REQ_DELETE: r->result = ymra_sms_delete(h, q->value); break;
    case YMRA_SMS_REQ_SET_TAG: r->result = ymra_sms_set_tag(h, q->value, q->value2); break;
    case YMRA_SMS_REQ_SET_SMSC:
      if (!bytes_in(*b, *q, bytes, YMRA_SMS_SMSC_MAX + 1)) {
        r->result = -1;
        break;
      }
      r->result = ymra_sms_set_smsc(h, reinterpret_cast<const char *>(bytes));
      break;
    case YMRA_SMS_REQ_GET_SMSC: r->result = ymra_sms_get_smsc(h); break;
    case YMRA_SMS_REQ_SET_ROUTE: r->result = ymra_sms_set_route(h, q->value, q->value2 & 0xFF, q->value2 >> 8); break;
    case YMRA_SMS_REQ_GET_ROUTE: {
      uint32_t storage = 0, action = 0;
      r->result = ymra_sms_get_route(h, q->value, &storage, &action);
      r->value = storage;
      r->value2 = action;
      break;
    }
    case YMRA_SMS_REQ_SET_STORAGE: r->result = ymra_sms_set_storage(h, q->value); break;
    case YMRA_SMS_REQ_STORAGE_STAT: r->result = ymra_sms_get_storage_stat(h); break;
    case YMRA_SMS_REQ_LIST: r->result = ymra_sms_list(h, q->value); break;
    default: break;
  }
  return YMRA_RM_OK;
}

constexpr auto release = ymra_rm_svc::release<Binding, destroy>;

}  // namespace

extern "C" int32_t ymra_sms_api_register(void) { return ymra_rm_svc::register_module(kModule, dispatch, release); }
