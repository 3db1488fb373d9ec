// Router module 20: the power service for application modules
// (ymra_svc_api.h). A handle the application holds is bound to the
// firmware's handle in the router's registry; the teardown of a stopping
// application releases what is still bound.
#include "ymra_power.h"
#include "ymra_rm.h"
#include "ymra_svc_api.h"

namespace {

constexpr uint32_t kModuleSideToInternal = 2;
constexpr uintptr_t kFirstModuleHandle = 0x50570001;  // "PW" and a count

uintptr_t g_next = kFirstModuleHandle;

YMRA_POWER_HANDLE *handle_of(uint32_t caller, uint32_t module_side) {
  return reinterpret_cast<YMRA_POWER_HANDLE *>(
      ymra_rm_get_handle(caller, YMRA_POWER_MODULE_ID, kModuleSideToInternal, module_side, nullptr));
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  const int32_t checked = ymra_rm_check_records(request, sizeof(YMRA_SVC_REQ), response, sizeof(YMRA_SVC_RSP));
  if (checked != YMRA_RM_OK) return checked;
  auto *q = static_cast<YMRA_SVC_REQ *>(request);
  auto *r = static_cast<YMRA_SVC_RSP *>(response);
  r->result = 0;
  r->value = 0;
  switch (sub) {
    case YMRA_POWER_SUB_INIT: {
      YMRA_POWER_HANDLE *h = nullptr;
      // No power event exists: the callback is never called, the caller's
      // token is kept as its user data.
      r->result = ymra_power_init(&h, nullptr, caller);
      if (r->result != 1) return YMRA_RM_OK;
      const uintptr_t side = g_next++;
      if (!ymra_rm_bind_handle(caller, YMRA_POWER_MODULE_ID, reinterpret_cast<uintptr_t>(h), side)) {
        ymra_power_deinit(h);
        r->result = 0;
        return YMRA_RM_OK;
      }
      r->value = (uint32_t)side;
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
  if (ymra_rm_register_dispatcher(YMRA_POWER_MODULE_ID, dispatch) != 0) return -1;
  return ymra_rm_register_release(YMRA_POWER_MODULE_ID, release);
}
