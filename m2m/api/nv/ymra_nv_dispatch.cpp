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

// What the end of a transfer left.
struct Ended {
  volatile uint8_t success;
  volatile uint32_t length;
};
// One application handle: the NV handle and the wait for its transfers.
using Binding = ymra_rm_svc::Waiter<YMRA_NV_HANDLE, Ended, ymra_nv_deinit>;

void on_end(YMRA_NV_HANDLE *, uint32_t event, uint32_t, void *record, void *user) {
  auto *b = static_cast<Binding *>(user);
  if (event == YMRA_NV_EV_READ) {
    const auto *r = static_cast<const YMRA_NV_READ_EVENT *>(record);
    b->got.success = r->success;
    b->got.length = r->length;
  } else {
    b->got.success = static_cast<const YMRA_NV_WRITE_EVENT *>(record)->success;
  }
  zelt_signal_set(&b->sig, kDoneBit);
}

// One transfer: 1 with *moved set, 0 refused or failed, -1 bad arguments.
int32_t transfer(Binding *b, uint32_t caller, const YMRA_SVC_REQ &q, bool write, uint32_t *moved) {
  if (!q.buffer || q.length == 0 || q.length > YMRA_SVC_BUFFER_MAX || !ymra_rm_caller_owns(caller, q.buffer, q.length))
    return -1;
  auto *buf = static_cast<uint8_t *>(ymra_os_malloc(q.length));
  if (!buf) return 0;
  int32_t rc = 0;
  if (!write || ymra_rm_copy_from_caller(caller, buf, q.buffer, q.length) == 0) {
    zelt_signal_clear(&b->sig, kDoneBit);
    rc = write ? ymra_nv_write(b->obj, q.value, q.length, buf) : ymra_nv_read(b->obj, q.value, q.length, buf);
    if (rc == 1) {
      zelt_signal_wait(&b->sig, kDoneBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
      rc = b->got.success ? 1 : 0;
      *moved = write ? q.length : b->got.length;
      if (!write && ymra_rm_copy_to_caller(caller, q.buffer, buf, b->got.length) != 0) rc = 0;
    }
  }
  ymra_os_free(buf);
  return rc;
}

void size(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t) {
  r.value = ymra_nv_select(b.obj, q.value);
  r.result = r.value ? 1 : 0;
}

template <bool Write>
void move(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  uint32_t moved = 0;
  r.result = transfer(&b, caller, q, Write, &moved);
  r.value = moved;
}

constexpr ymra_rm_svc::Request<Binding> kRequests[] = {
    {YMRA_SVC_CLOSE, ymra_rm_svc::close_waiter<Binding, kModule>},
    {YMRA_SVC_NV_SIZE, size},
    {YMRA_SVC_NV_READ, move<false>},
    {YMRA_SVC_NV_WRITE, move<true>},
};
constexpr ymra_rm_svc::Table<Binding> kTable{kModule, 0, YMRA_SVC_OPEN,
                                             ymra_rm_svc::open_waiter<Binding, kModule, g_handles, ymra_nv_init, on_end>,
                                             kRequests, ymra_rm_svc::release<Binding, Binding::destroy>};

}  // namespace

extern "C" int32_t ymra_nv_api_register(void) { return ymra_rm_svc::register_table<kTable>(); }
