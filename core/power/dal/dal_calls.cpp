// Call routines of driver operations through local and remote handles:
// one test of the handle's bit 0 and one indirect call each, no lock, no
// allocation, no logging.
#include "dal_calls.h"

namespace {

const DalOp *table_of(uintptr_t h) { return reinterpret_cast<const DalDeviceHandle *>(h)->table; }

int32_t local(uint32_t slot, uintptr_t h, uintptr_t a, uintptr_t b) { return table_of(h)[slot](h, a, b, 0); }

// A remote handle: the proxy's forwarding slot with the operation's number
// in front of the proxy record.
int32_t forward(uint32_t fwd_slot, uint32_t op, uintptr_t h, uintptr_t a, uintptr_t b) {
  const uintptr_t proxy = h & ~(uintptr_t)DAL_REMOTE_BIT;
  return table_of(proxy)[fwd_slot](op, proxy, a, b);
}

int32_t call(uint32_t op, uintptr_t h, uintptr_t a, uintptr_t b) {
  return (h & DAL_REMOTE_BIT) ? forward(DAL_PROXY_SLOT_FORWARD, op, h, a, b) : local(op, h, a, b);
}

}  // namespace

extern "C" {

int32_t dal_device_op10(uintptr_t h, uintptr_t a) { return local(10, h, a, 0); }
int32_t dal_device_op9(uintptr_t h, uintptr_t a) { return local(9, h, a, 0); }
int32_t dal_device_op9_2(uintptr_t h, uintptr_t a, uintptr_t b) { return local(9, h, a, b); }

int32_t dal_call_op4(uintptr_t h, uintptr_t a) { return local(4, h & ~(uintptr_t)DAL_REMOTE_BIT, a, 0); }
int32_t dal_call_op9_plain(uintptr_t h, uintptr_t a, uintptr_t b) { return table_of(h)[9](h, a, b, 0); }
int32_t dal_call_op9(uintptr_t h, uintptr_t a, uintptr_t b) { return call(9, h, a, b); }
int32_t dal_call_op17(uintptr_t h, uintptr_t a, uintptr_t b) { return call(17, h, a, b); }
int32_t dal_call_op27(uintptr_t h, uintptr_t a, uintptr_t b) { return call(27, h, a, b); }

int32_t dal_call_op16(uintptr_t h, uintptr_t a, uint32_t *result) {
  const uintptr_t r = reinterpret_cast<uintptr_t>(result);
  return (h & DAL_REMOTE_BIT) ? forward(DAL_PROXY_SLOT_FORWARD_RESULT, 16, h, a, r) : local(16, h, a, r);
}

int32_t dal_max_i32(int32_t a, int32_t b) { return a > b ? a : b; }

}  // extern "C"
