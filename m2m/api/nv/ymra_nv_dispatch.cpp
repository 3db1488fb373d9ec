// Router module 16: NV items for application modules (ymra_svc_api.h).
// A read or write runs the transfer into or out of a firmware buffer and
// waits for its end here, so the application's buffer is touched only by
// the checked copies of the caller's own call. The wait has no time limit,
// as the transfer's own requests have none; the modem leaving ends it.
#include <cstring>

#include "ymra_nv.h"
#include "ymra_os.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "ymra_svc_api.h"
#include "zelt.h"

namespace {

constexpr uint32_t kModule = YMRA_SVC_NV_MODULE_ID;
constexpr uint32_t kDoneBit = 1u << 0;
ymra_rm_svc::Handles g_handles{0x4E560001};  // "NV" and a count

// One application handle: the NV handle and the wait for its transfers.
struct Binding {
  YMRA_NV_HANDLE *nv;
  zelt_signal_t done;
  volatile uint8_t success;
  volatile uint32_t length;
};

void on_end(YMRA_NV_HANDLE *, uint32_t event, uint32_t, void *record, void *user) {
  auto *b = static_cast<Binding *>(user);
  if (event == YMRA_NV_EV_READ) {
    const auto *r = static_cast<const YMRA_NV_READ_EVENT *>(record);
    b->success = r->success;
    b->length = r->length;
  } else {
    b->success = static_cast<const YMRA_NV_WRITE_EVENT *>(record)->success;
  }
  zelt_signal_set(&b->done, kDoneBit);
}

void destroy(Binding *b) {
  if (!b) return;
  // With answers still due the binding stays for them (their callback
  // writes it); it is not reused.
  if (b->nv && ymra_nv_deinit(b->nv) != 1) return;
  zelt_signal_destroy(&b->done);
  ymra_os_free(b);
}

Binding *binding_of(uint32_t caller, uint32_t side) {
  return ymra_rm_svc::bound<Binding>(caller, kModule, side);
}

// One transfer: 1 with *moved set, 0 refused or failed, -1 bad arguments.
int32_t transfer(Binding *b, uint32_t caller, const YMRA_SVC_REQ &q, bool write, uint32_t *moved) {
  if (!q.buffer || q.length == 0 || q.length > YMRA_SVC_BUFFER_MAX || !ymra_rm_caller_owns(caller, q.buffer, q.length))
    return -1;
  auto *buf = static_cast<uint8_t *>(ymra_os_malloc(q.length));
  if (!buf) return 0;
  int32_t rc = 0;
  if (!write || ymra_rm_copy_from_caller(caller, buf, q.buffer, q.length) == 0) {
    zelt_signal_clear(&b->done, kDoneBit);
    rc = write ? ymra_nv_write(b->nv, q.value, q.length, buf) : ymra_nv_read(b->nv, q.value, q.length, buf);
    if (rc == 1) {
      zelt_signal_wait(&b->done, kDoneBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
      rc = b->success ? 1 : 0;
      *moved = write ? q.length : b->length;
      if (!write && ymra_rm_copy_to_caller(caller, q.buffer, buf, b->length) != 0) rc = 0;
    }
  }
  ymra_os_free(buf);
  return rc;
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, 0, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_SVC_OPEN) {
    auto *b = static_cast<Binding *>(ymra_os_calloc(sizeof(Binding)));
    if (!b) return YMRA_RM_OK;
    zelt_signal_init(&b->done);
    if (ymra_nv_init(&b->nv, on_end, b) != 1 || !ymra_rm_svc::bind(caller, kModule, b, g_handles.next(), *r))
      destroy(b);
    return YMRA_RM_OK;
  }
  Binding *b = binding_of(caller, q->handle);
  if (!b) return sub <= YMRA_SVC_NV_WRITE ? YMRA_RM_OK : YMRA_RM_UNKNOWN_SUB;
  switch (sub) {
    case YMRA_SVC_CLOSE:
      if (b->nv->pending) return YMRA_RM_OK;
      ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q->handle);
      destroy(b);
      r->result = 1;
      return YMRA_RM_OK;
    case YMRA_SVC_NV_SIZE:
      r->value = ymra_nv_select(b->nv, q->value);
      r->result = r->value ? 1 : 0;
      return YMRA_RM_OK;
    case YMRA_SVC_NV_READ:
    case YMRA_SVC_NV_WRITE: {
      uint32_t moved = 0;
      r->result = transfer(b, caller, *q, sub == YMRA_SVC_NV_WRITE, &moved);
      r->value = moved;
      return YMRA_RM_OK;
    }
    default: return YMRA_RM_UNKNOWN_SUB;
  }
}

constexpr auto release = ymra_rm_svc::release<Binding, destroy>;

}  // namespace

extern "C" int32_t ymra_nv_api_register(void) {
  return ymra_rm_svc::register_module(kModule, dispatch, release);
}
