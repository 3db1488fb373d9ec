// Router module 22: information items for application modules
// (ymra_svc_api.h). The item's text is copied, with its terminator, into
// the application's buffer (cut to it).
#include <cstring>

#include "ymra_info.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "ymra_svc_api.h"

namespace {

constexpr uint32_t kModule = YMRA_SVC_INFO_MODULE_ID;
ymra_rm_svc::Handles g_handles{0x494E0001};  // "IN" and a count

YMRA_INFO_HANDLE *handle_of(uint32_t caller, uint32_t side) {
  return ymra_rm_svc::bound<YMRA_INFO_HANDLE>(caller, kModule, side);
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, 0, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_SVC_OPEN) {
    YMRA_INFO_HANDLE *h = nullptr;
    if (ymra_info_init(&h) != 1) return YMRA_RM_OK;
    if (!ymra_rm_svc::bind(caller, kModule, h, g_handles.next(), *r)) ymra_info_deinit(h);
    return YMRA_RM_OK;
  }
  YMRA_INFO_HANDLE *h = handle_of(caller, q->handle);
  if (sub == YMRA_SVC_CLOSE) {
    if (!h) return YMRA_RM_OK;
    ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q->handle);
    r->result = ymra_info_deinit(h);
    return YMRA_RM_OK;
  }
  if (sub != YMRA_SVC_INFO_ITEM) return YMRA_RM_UNKNOWN_SUB;
  if (!h || !q->buffer || q->length == 0 || q->length > YMRA_SVC_BUFFER_MAX) return YMRA_RM_OK;
  char *text = nullptr;
  if (ymra_info_get(h, q->value, &text) != 1 || !text) return YMRA_RM_OK;
  const size_t n = std::strlen(text) + 1 < q->length ? std::strlen(text) + 1 : q->length;
  char last = 0;
  if (ymra_rm_copy_to_caller(caller, q->buffer, text, n - 1) != 0 ||
      ymra_rm_copy_to_caller(caller, static_cast<char *>(q->buffer) + n - 1, &last, 1) != 0)
    return YMRA_RM_OK;
  r->result = 1;
  r->value = (uint32_t)(n - 1);
  return YMRA_RM_OK;
}

constexpr auto release = ymra_rm_svc::release<YMRA_INFO_HANDLE, ymra_info_deinit>;

}  // namespace

extern "C" int32_t ymra_info_api_register(void) {
  return ymra_rm_svc::register_module(kModule, dispatch, release);
}
