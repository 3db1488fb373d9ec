// Router module 3: the GNSS API for application modules (ymra_gnss_api.h).
// Each binding holds the firmware handle and the areas the module named;
// event data is copied into the module's area with the checked copies and
// the event goes to the module's handler through its callback thread. The
// area is then the module's until it names it again; events of that kind
// meanwhile are not delivered.
#include <cstring>

#include "memheap.h"
#include "ymra_gnss.h"
#include "ymra_gnss_api.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "zelt.h"

namespace {

constexpr uint32_t kModule = YMRA_GNSS_MODULE_ID;
ymra_rm_svc::Handles g_handles{0x474E0001};  // "GN" and a count

// An area the module named; armed while the firmware may write it: an
// event's data disarms it until the module names it again.
struct Area {
  void *at;
  uint32_t len;
  bool armed;
};
struct Binding {
  YMRA_GNSS_HANDLE gnss;
  uintptr_t side, handler, user;
  rtos_module_instance *app;
  uint32_t caller;
  Area area[3];  // service 0, service 1, LKV
};
zelt_lazy_pimutex g_lock;  // the areas against the deliveries

void on_event(YMRA_GNSS_HANDLE, uint32_t event, uint16_t size, void *data, void *context) {
  auto *b = static_cast<Binding *>(context);
  const int which = event == YMRA_GNSS_EV_POSITION ? 0 : size == sizeof(GnssLocationRecord) ? 2 : 1;
  ymra_rm_event ev{};
  {
    zelt_pimutex_guard g(g_lock.get());
    Area &a = b->area[which];
    const uint32_t need = which == 1 ? (uint32_t)size + 1 : size;
    if (!b->handler || !a.armed || a.len < need || ymra_rm_copy_to_caller(b->caller, a.at, data, need) != 0) return;
    a.armed = false;
    ymra_rm_svc::fill_event(ev, b, event, size, a.at);
  }
  ymra_deliver_callback(&ev);
}

void destroy(Binding *b) {
  if (!b) return;
  if (b->gnss && ymra_gnss_deinit(b->gnss) != 1) return;  // a handle still in use keeps its binding
  zelt_free(b);
}

int open_gnss(Binding *b) { return ymra_gnss_init(&b->gnss, on_event, b); }

bool name_area(Binding &b, int which, const YMRA_SVC_REQ &q) {
  if (!q.buffer) return true;
  if (!ymra_rm_caller_owns(b.caller, q.buffer, q.length)) return false;
  zelt_pimutex_guard g(g_lock.get());
  b.area[which] = {q.buffer, q.length, true};
  return true;
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, 0, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub > YMRA_GNSS_REQ_GET_DEVINFO) return YMRA_RM_UNKNOWN_SUB;
  if (sub == YMRA_GNSS_REQ_INIT) {
    ymra_rm_svc::open_binding<Binding>(caller, kModule, g_handles, *q, *r, false, open_gnss, destroy);
    return YMRA_RM_OK;
  }
  auto *b = ymra_rm_svc::bound<Binding>(caller, kModule, q->handle);
  if (!b) return YMRA_RM_OK;
  YMRA_GNSS_HANDLE h = b->gnss;
  switch (sub) {
    case YMRA_GNSS_REQ_DEINIT: {
      const int rc = ymra_gnss_deinit(h);
      r->result = rc;
      if (rc == 1) {
        b->gnss = nullptr;
        ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q->handle);
        destroy(b);
      }
      break;
    }
    case YMRA_GNSS_REQ_ENABLE:
      if (q->value > 1 || !name_area(*b, (int)q->value, *q)) {
        r->result = -1;
        break;
      }
      r->result = gnss_enable_mode(h, q->value);
      break;
    case YMRA_GNSS_REQ_DISABLE: r->result = gnss_disable_mode(h, q->value); break;
    case YMRA_GNSS_REQ_START: r->result = ymra_gnss_start(h); break;
    case YMRA_GNSS_REQ_STOP: r->result = ymra_gnss_stop(h); break;
    case YMRA_GNSS_REQ_LKV:
      if (!name_area(*b, 2, *q)) {
        r->result = -1;
        break;
      }
      r->result = ymra_gnss_LKV(h);
      break;
    case YMRA_GNSS_REQ_SAVE_CONFIG: {
      uint32_t word = q->value2;
      uint8_t byte = (uint8_t)q->value2;
      r->result = ymra_gnss_save_config(h, q->value, q->value == 1 ? (void *)&word : (void *)&byte);
      break;
    }
    case YMRA_GNSS_REQ_GET_CONFIG: {
      uint32_t word = 0;
      uint8_t byte = 0;
      r->result = ymra_gnss_get_config(h, q->value, q->value == 1 ? (void *)&word : (void *)&byte);
      r->value = q->value == 1 ? word : byte;
      break;
    }
    case YMRA_GNSS_REQ_ENABLE_LKV: r->result = ymra_gnss_EnableLKV(h, q->value); break;
    case YMRA_GNSS_REQ_LKV_STATUS: {
      uint8_t st = 0;
      r->result = ymra_gnss_GetLKVstatus(h, &st);
      r->value = st;
      break;
    }
    case YMRA_GNSS_REQ_SET_DEVINFO: r->result = ymra_gnss_set_devinfo_item(h, q->value); break;
    case YMRA_GNSS_REQ_GET_DEVINFO: {
      uint32_t v = 0;
      r->result = ymra_gnss_get_devinfo_item(h, &v);
      r->value = v;
      break;
    }
    default: break;
  }
  return YMRA_RM_OK;
}

constexpr auto release = ymra_rm_svc::release<Binding, destroy>;

}  // namespace

extern "C" int32_t ymra_gnss_api_register(void) { return ymra_rm_svc::register_module(kModule, dispatch, release); }

static_assert(sizeof(GnssPositionReport) == 144 && sizeof(YMRA_GNSS_API_REPORT) == 144, "the report's layout");
static_assert(sizeof(GnssLocationRecord) == 72, "the LKV record's layout");
