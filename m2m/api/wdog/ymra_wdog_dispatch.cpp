// Router module 35: the application watchdog for application modules
// (ymra_svc_api.h). Each handle is a binding in the router's registry
// owned by the calling module: another module's handle finds nothing, and
// the teardown of a stopping module releases what it left. The event
// handler must lie in the module's code; its events go through the
// module's callback thread.
//
// Ownership: a binding is allocated by create and freed after its handle
// is released (delete or teardown); the engine's callback gets the
// binding as its user word and reads it only while the handle is listed.
#include "memheap.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "ymra_svc_api.h"
#include "ymra_wdog.h"
#include "zelt.h"

namespace {

constexpr uint32_t kModule = YMRA_SVC_WDOG_MODULE_ID;
constexpr size_t kPathMax = 15;  // "/dev/GPIO10" and room to refuse longer ones

struct Binding {
  YMRA_WDOG_CTX *h;
  uintptr_t side;
  uintptr_t handler;  // in the application's code, or 0
  uint32_t user;
  rtos_module_instance *app;
};

ymra_rm_svc::Handles g_handles{0x57440001};  // "WD" and a count

void on_event(YMRA_WDOG_CTX *, uint32_t, uint32_t, uint32_t, uintptr_t user) {
  const auto *b = reinterpret_cast<const Binding *>(user);
  ymra_rm_event ev{};
  ev.words[0] = b->side;
  ev.words[1] = YMRA_SVC_WDOG_EVENT_EXPIRED;
  ev.words[4] = b->user;
  ev.handler = b->handler;
  ev.instance = b->app;
  ymra_deliver_callback(&ev);
}

int destroy(Binding *b) {
  const int rc = ymra_wdog_release(b->h);
  zelt_free(b);
  return rc;
}

int32_t create(const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  const auto handler = reinterpret_cast<uintptr_t>(q.buffer);
  if (handler && !ymra_rm_caller_code(caller, handler)) return YMRA_RM_OK;
  auto *b = static_cast<Binding *>(zelt_calloc(1, sizeof(Binding)));
  if (b == nullptr) return YMRA_RM_OK;
  b->side = g_handles.next();
  b->handler = handler;
  b->user = q.value;
  b->app = ymra_rm_caller_instance(caller);
  b->h = ymra_wdog_create(handler ? on_event : nullptr, reinterpret_cast<uintptr_t>(b), b->app);
  if (b->h == nullptr) {
    zelt_free(b);
    return YMRA_RM_OK;
  }
  if (!ymra_rm_svc::bind(caller, kModule, b, b->side, r)) destroy(b);
  return YMRA_RM_OK;
}

int attach(Binding &b, const YMRA_SVC_REQ &q, uint32_t caller) {
  char path[kPathMax + 1] = {};
  if (!q.buffer || q.length == 0 || q.length > kPathMax || ymra_rm_copy_from_caller(caller, path, q.buffer, q.length) != 0)
    return -1;
  return ymra_wdog_attach_gpio(b.h, path, q.value);
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, -1, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_SVC_WDOG_CREATE) return create(*q, *r, caller);
  if (sub > YMRA_SVC_WDOG_INFO) return YMRA_RM_UNKNOWN_SUB;
  auto *b = ymra_rm_svc::bound<Binding>(caller, kModule, q->handle);
  if (!b) return YMRA_RM_OK;
  switch (sub) {
    case YMRA_SVC_WDOG_DELETE:
      ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q->handle);
      r->result = destroy(b);
      break;
    case YMRA_SVC_WDOG_ENABLE: r->result = ymra_wdog_enable(b->h, q->value, q->value2); break;
    case YMRA_SVC_WDOG_DISABLE: r->result = ymra_wdog_disable(b->h); break;
    case YMRA_SVC_WDOG_KICK_ALL: r->result = ymra_wdog_kick_all(b->h); break;
    case YMRA_SVC_WDOG_GPIO: r->result = attach(*b, *q, caller); break;
    case YMRA_SVC_WDOG_ADD_TASK: r->result = ymra_wdog_add_task(b->h, q->value, q->value2); break;
    case YMRA_SVC_WDOG_REMOVE_TASK: r->result = ymra_wdog_remove_task(b->h, q->value); break;
    case YMRA_SVC_WDOG_KICK: r->result = ymra_wdog_kick_task(b->h, q->value); break;
    case YMRA_SVC_WDOG_INFO: {
      uint32_t v = 0;
      r->result = ymra_wdog_get_info(b->h, q->value, q->value2, &v);
      r->value = v;
      break;
    }
    default: break;
  }
  return YMRA_RM_OK;
}

int32_t release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  return destroy(reinterpret_cast<Binding *>(internal)) == 1 ? 0 : YMRA_RM_FAILURE;
}

}  // namespace

extern "C" int32_t ymra_wdog_api_register(ymra_wdog_stop_fn stop) {
  ymra_wdog_stop_set(stop);
  return ymra_rm_svc::register_module(kModule, dispatch, release);
}
