// Router module 20: the power service for application modules
// (ymra_svc_api.h). A handle the application holds is bound to the
// firmware's handle in the router's registry; the teardown of a stopping
// application releases what is still bound.
#include "ymra_power.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "ymra_svc_api.h"

namespace {

ymra_rm_svc::Handles g_handles{0x50570001};  // "PW" and a count

YMRA_POWER_HANDLE *handle_of(uint32_t caller, uint32_t module_side) {
  return ymra_rm_svc::bound<YMRA_POWER_HANDLE>(caller, YMRA_POWER_MODULE_ID, module_side);
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, 0, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  switch (sub) {
    case YMRA_POWER_SUB_INIT: {
      YMRA_POWER_HANDLE *h = nullptr;
      // No power event exists: the callback is never called, the caller's
      // token is kept as its user data.
      r->result = ymra_power_init(&h, nullptr, caller);
      if (r->result != 1) return YMRA_RM_OK;
      if (!ymra_rm_svc::bind(caller, YMRA_POWER_MODULE_ID, h, g_handles.next(), *r)) {
        ymra_power_deinit(h);
        r->result = 0;
      }
      return YMRA_RM_OK;
    }
    case YMRA_POWER_SUB_DEINIT: {
      YMRA_POWER_HANDLE *h = handle_of(caller, q->handle);
      if (!h) return YMRA_RM_OK;
      ymra_rm_unbind_handle(caller, YMRA_POWER_MODULE_ID, YMRA_RM_BY_MODULE_SIDE, q->handle);
      r->result = ymra_power_deinit(h);
      return YMRA_RM_OK;
    }
    case YMRA_POWER_SUB_REQUEST: {
      YMRA_POWER_HANDLE *h = handle_of(caller, q->handle);
      if (!h) return YMRA_RM_OK;
      if (q->value == YMRA_POWER_REQ_RESTART) r->result = ymra_power_reboot(h);
      else if (q->value == YMRA_POWER_REQ_SHUTDOWN) r->result = ymra_power_shutdown(h);
      else r->result = -1;
      return YMRA_RM_OK;
    }
    default: return YMRA_RM_UNKNOWN_SUB;
  }
}

int32_t release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  return ymra_power_deinit(reinterpret_cast<YMRA_POWER_HANDLE *>(internal)) == 1 ? 0 : YMRA_RM_FAILURE;
}

}  // namespace

extern "C" int32_t ymra_power_api_register(void) {
  return ymra_rm_svc::register_module(YMRA_POWER_MODULE_ID, dispatch, release);
}
