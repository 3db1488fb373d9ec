// Router module 17: "/dev/rtc0" for application modules (ymra_svc_api.h).
// The record a control request reads or fills is copied between the
// application's buffer and a firmware copy of the size the request needs.
#include <cstring>

#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "ymra_rtc.h"
#include "ymra_svc_api.h"

namespace {

constexpr uint32_t kModule = YMRA_SVC_RTC_MODULE_ID;
constexpr size_t kPathMax = 32;
ymra_rm_svc::Handles g_handles{0x52430001};  // "RC" and a count

static_assert(sizeof(YMRA_SVC_RTC_TIME) == sizeof(ymra_rtc_time), "the application's calendar record");
static_assert(sizeof(YMRA_SVC_RTC_UNIX) == sizeof(ymra_rtc_unix), "the application's time pair");

// The record each request takes and whether it is read back.
size_t record_bytes(uint32_t request, bool *out) {
  *out = request == YMRA_RTC_GET_TIME || request == YMRA_RTC_GET_UNIX_TIME || request == YMRA_RTC_GET_UTC_TIME;
  switch (request) {
    case YMRA_RTC_GET_TIME:
    case YMRA_RTC_SET_TIME:
    case YMRA_RTC_SET_ALARM: return sizeof(ymra_rtc_time);
    case YMRA_RTC_GET_UNIX_TIME:
    case YMRA_RTC_GET_UTC_TIME: return sizeof(ymra_rtc_unix);
    case YMRA_RTC_SET_UNIX_TIME: return sizeof(uint32_t);
    default: return 0;
  }
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, -1, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_SVC_OPEN) {
    char path[kPathMax + 1] = {};
    const size_t n = q->length < kPathMax ? q->length : kPathMax;
    if (!q->buffer || n == 0 || ymra_rm_copy_from_caller(caller, path, q->buffer, n) != 0) return YMRA_RM_OK;
    const int32_t h = ymra_rtc_open(path, q->value);
    if (h == -1) return YMRA_RM_OK;
    if (!ymra_rm_svc::bind(caller, kModule, (uintptr_t)(uint32_t)h, g_handles.next(), *r, 0)) ymra_rtc_close(h);
    return YMRA_RM_OK;
  }
  const auto h = (int32_t)reinterpret_cast<uintptr_t>(ymra_rm_svc::bound<void>(caller, kModule, q->handle));
  if (sub == YMRA_SVC_RTC_CLOSE) {
    if (!h) return YMRA_RM_OK;
    ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q->handle);
    r->result = ymra_rtc_close(h);
    return YMRA_RM_OK;
  }
  if (sub != YMRA_SVC_RTC_CONTROL) return YMRA_RM_UNKNOWN_SUB;
  if (!h) return YMRA_RM_OK;
  if (q->value == YMRA_RTC_CLEAR_ALARM) {
    r->result = ymra_rtc_ioctl(h, q->value, q->value2, 0);
    return YMRA_RM_OK;
  }
  bool read_back = false;
  const size_t n = record_bytes(q->value, &read_back);
  if (n == 0 || !q->buffer || q->length < n) return YMRA_RM_OK;
  alignas(8) uint8_t rec[sizeof(ymra_rtc_time)] = {};
  if (ymra_rm_copy_from_caller(caller, rec, q->buffer, n) != 0) return YMRA_RM_OK;
  r->result = ymra_rtc_ioctl(h, q->value, reinterpret_cast<uintptr_t>(rec), q->value2);
  if (r->result == 0 && read_back && ymra_rm_copy_to_caller(caller, q->buffer, rec, n) != 0) r->result = -1;
  return YMRA_RM_OK;
}

int32_t release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  ymra_rtc_close((int32_t)internal);
  return 0;
}

}  // namespace

extern "C" int32_t ymra_rtc_api_register(void) {
  return ymra_rm_svc::register_module(kModule, dispatch, release);
}
