/*
 * Morvane, the key-master trusted application: its properties, the
 * service object CKeymasterService (class 121) with its six operations,
 * the operation objects CSignatureOperation and CCipherOperation, and the
 * crypto-engine bandwidth vote around the expensive calls.
 *
 * Every buffer crosses as a byte buffer: parameter maps are CBOR, keys
 * travel as sealed blobs, the 4-byte words are little-endian.
 */
#include "morvane_internal.h"
#include "ta_framework.h"

extern "C" {
// ta_framework.h declares these names extern first, and that gives the const definitions external
// linkage; without it a const at namespace scope would stay local to this file.
const char TA_METADATA[] = "m=x;n=Morvane;s=79";
const char *const TA_APP_NAME = "Morvane";
// 12 KiB of stack and 28 KiB of heap: the heap is below the framework's default region of 64 KiB,
// so it is not cut. The last argument becomes ta_multiSession.
TA_STANDARD_PROPERTIES("1.0", 12288, 28672, 1)
const uint32_t TA_CUSTOM_PROPERTIES_NUM = 0;
// One zeroed element, because standard C++ has no arrays of length zero; the count of 0 above
// keeps it from being a property.
const TACustomProperty ta_customProperties[1] = {};
}

namespace {

constexpr uint32_t kClassKeymaster = 121;

// Owns one reference on the credentials, taken in make_service and given back when refcount
// reaches 0.
struct Service {
  uint32_t refcount;
  BroltObject credentials;
};

// begin fills handle through operation_begin_handler; each later call on the object passes it on,
// and the last release aborts it.
struct OpObject {
  uint32_t refcount;
  uint64_t handle;
};

// The vote is advisory: its result is dropped, so a failed vote does not stop the operation. With
// the property at 0 no vote is sent at all.
void bandwidth(bool on) {
  if (get_enable_set_bandwidth()) (void)vesk_set_bandwidth("KM_CE", 5, 1, on ? 3 : 0, 0);
}

// Ties the vote to a scope, so that the early returns in op_common also withdraw it.
struct Vote {
  Vote() { bandwidth(true); }
  ~Vote() { bandwidth(false); }
};

const uint8_t *in_ptr(const BroltArg &a) { return static_cast<const uint8_t *>(a.b.ptr); }
uint32_t in_u32(const BroltArg &a) { return km_rd32(in_ptr(a)); }
// Starts with data_length 0 and the client's buffer size as capacity; after the handler has run,
// the caller copies data_length back into b.size.
km_out_buffer out_of(BroltArg &a) { return km_out_buffer{static_cast<uint8_t *>(a.b.ptr), 0, (uint32_t)a.b.size}; }

int32_t op_common(OpObject *o, uint32_t op, BroltArg *a, bool cipher);

// Checks the argument shape before op_common touches a[]. Retain, release and unknown operations
// pass through the default case, and op_common answers 2 to the unknown ones.
int32_t CSignatureOperation_invoke(void *ctx, uint32_t op, BroltArg *a, uint32_t counts) {
  auto *o = static_cast<OpObject *>(ctx);
  switch (op & BROLT_OP_MASK) {
    case 0:
      if (counts != 0x0012 || a[2].b.size != 4) return 2;
      break;
    case 1:
      if (counts != 0x0012) return 2;
      break;
    case 2:
      if (counts != 0x0013 || a[3].b.size != 4) return 2;
      break;
    default: break;
  }
  return op_common(o, op & BROLT_OP_MASK, a, false);
}

int32_t CCipherOperation_invoke(void *ctx, uint32_t op, BroltArg *a, uint32_t counts) {
  auto *o = static_cast<OpObject *>(ctx);
  switch (op & BROLT_OP_MASK) {
    case 0:
      // Unlike a signature update, a cipher update yields data, so a[2] takes the output and the
      // consumed count moves to a[3].
      if (counts != 0x0022 || a[3].b.size != 4) return 2;
      break;
    case 1:
      if (counts != 0x0012) return 2;
      break;
    // Verification needs a signature object; the refusal here keeps op_common's case 2 for those
    // alone.
    case 2: return 2;
    default: break;
  }
  return op_common(o, op & BROLT_OP_MASK, a, true);
}

int32_t op_common(OpObject *o, uint32_t op, BroltArg *a, bool cipher) {
  switch (op) {
    case BROLT_OP_RETAIN: o->refcount++; return 0;
    case BROLT_OP_RELEASE:
      // The last reference also ends the operation in the handlers, whether or not it was
      // finished; the abort must come before the wipe, as the handle is stored in o.
      if (--o->refcount == 0) {
        (void)operation_abort_handler(o->handle);
        km_wipe_free(o, sizeof *o);
      }
      return 0;
    case 0: {
      Vote v;
      uint32_t consumed = 0;
      if (cipher) {
        km_out_buffer out = out_of(a[2]);
        const int32_t r = operation_update_handler(o->handle, in_ptr(a[0]), (uint32_t)a[0].b.size, &out, &consumed);
        // On failure the client is told of zero output bytes, and the consumed word stays
        // unwritten.
        a[2].b.size = r ? 0 : out.data_length;
        if (r) return r;
        km_wr32(static_cast<uint8_t *>(a[3].b.ptr), consumed);
        return 0;
      }
      const int32_t r = operation_update_handler(o->handle, in_ptr(a[0]), (uint32_t)a[0].b.size, nullptr, &consumed);
      if (r) return r;
      km_wr32(static_cast<uint8_t *>(a[2].b.ptr), consumed);
      return 0;
    }
    case 1: {
      Vote v;
      km_out_buffer out = out_of(a[2]);
      const int32_t r = operation_finish_handler(o->handle, in_ptr(a[0]), (uint32_t)a[0].b.size, nullptr, 0, &out);
      a[2].b.size = out.data_length;
      return r;
    }
    case 2: {
      Vote v;
      const int32_t r = operation_finish_handler(o->handle, in_ptr(a[0]), (uint32_t)a[0].b.size, in_ptr(a[2]),
                                                 (uint32_t)a[2].b.size, nullptr);
      // A signature that does not match is an answer, not an error: the call returns 0 and the
      // word in a[3] is 0, against 1 for a match. Other failures return their own code and leave
      // a[3] alone.
      if (r != 0 && r != KM_E_VERIFICATION_FAILED) return r;
      km_wr32(static_cast<uint8_t *>(a[3].b.ptr), r == 0 ? 1 : 0);
      return 0;
    }
    default: return 2;
  }
}

// Shared by op 4 (signature object) and op 5 (cipher object). The caller has checked that a[0] is
// 4 bytes long, which in_u32 relies on.
int32_t begin(Service *s, uint32_t op, BroltArg *a) {
  const uint32_t purpose = in_u32(a[0]);
  if (op == 4 && purpose != KM_PURPOSE_SIGN && purpose != KM_PURPOSE_VERIFY) return KM_E_INCOMPATIBLE_PURPOSE;
  if (op == 5 && purpose != KM_PURPOSE_ENCRYPT && purpose != KM_PURPOSE_DECRYPT) {
    KM_LOG("purpose %d invalid", (int)purpose);
    return KM_E_INCOMPATIBLE_PURPOSE;
  }
  if (!a[1].b.size || !a[2].b.size) return KM_E_INVALID_ARGUMENT;
  auto *o = static_cast<OpObject *>(km_zalloc(sizeof(OpObject)));
  if (!o) {
    if (op == 5) KM_LOG("CCipherOperation alloc failed");
    return TEE_OS_ENOMEM;
  }
  km_out_buffer out{};
  if (op == 5) out = out_of(a[3]);
  int32_t r;
  {
    // The block limits the vote to the handler call, so it is withdrawn before the result is
    // examined.
    Vote v;
    r = operation_begin_handler(purpose, in_ptr(a[1]), (uint32_t)a[1].b.size, in_ptr(a[2]),
                                (uint32_t)a[2].b.size, s->credentials, op == 5 ? &out : nullptr, &o->handle);
  }
  if (r) {
    if (op == 5) KM_LOG("operation_begin_handler failed with %d", (int)r);
    // No object has reached the client yet, so the memory is freed directly and not through a
    // release.
    km_wipe_free(o, sizeof *o);
    return r;
  }
  o->refcount = 1;
  // The object follows the buffers: op 4 has three inputs and puts it in a[3], op 5 has an output
  // buffer in a[3] and so uses a[4].
  a[op == 5 ? 4 : 3].o = BroltObject{op == 5 ? CCipherOperation_invoke : CSignatureOperation_invoke, o};
  if (op == 5) a[3].b.size = out.data_length;
  return 0;
}

int32_t CKeymasterService_invoke(void *ctx, uint32_t op, BroltArg *a, uint32_t counts) {
  auto *s = static_cast<Service *>(ctx);
  op &= BROLT_OP_MASK;
  // Expected counts per operation: the lowest nibble is the input buffers, the next the output
  // buffers, the top one the output objects. 0x1013, for op 5, means three inputs, one output and
  // one object, in that order in a[].
  static const uint32_t kCounts[6] = {0x0011, 0x0013, 0x0012, 0x0011, 0x1003, 0x1013};
  if (op == BROLT_OP_RETAIN) {
    s->refcount++;
    return 0;
  }
  if (op == BROLT_OP_RELEASE) {
    if (--s->refcount == 0) {
      brolt_release(&s->credentials);
      km_wipe_free(s, sizeof *s);
    }
    return 0;
  }
  // The range test must stand first, since it guards the index into kCounts.
  if (op > 5 || counts != kCounts[op]) return 2;
  if ((op == 1 || op == 2) && a[1].b.size != 4) return 2;
  if (op >= 4) {
    if (a[0].b.size != 4) return 2;
    return begin(s, op, a);
  }
  // The output slot equals the number of inputs: import (op 1) has three, so a[3]; export has two,
  // so a[2]; the others have one.
  const uint32_t out_slot = op == 1 ? 3 : op == 2 ? 2 : 1;
  if (!a[0].b.size || (op == 1 && !a[2].b.size) || !a[out_slot].b.size) return KM_E_INVALID_ARGUMENT;
  km_out_buffer out = out_of(a[out_slot]);
  // Generated and imported blobs start from a zeroed buffer, so bytes the handler does not write
  // hold no earlier content.
  if (op <= 1 && out.data) memset(out.data, 0, out.buffer_size);
  int32_t r;
  switch (op) {
    case 0: {
      Vote v;
      r = genKeyHandler(in_ptr(a[0]), (uint32_t)a[0].b.size, s->credentials, &out);
      break;
    }
    case 1:
      r = importKeyHandler(in_ptr(a[0]), (uint32_t)a[0].b.size, in_u32(a[1]), in_ptr(a[2]), (uint32_t)a[2].b.size,
                           s->credentials, &out);
      break;
    case 2: r = exportKeyHandler(in_ptr(a[0]), (uint32_t)a[0].b.size, in_u32(a[1]), s->credentials, &out); break;
    default: r = getKeyCharacteristics(in_ptr(a[0]), (uint32_t)a[0].b.size, s->credentials, &out); break;
  }
  a[out_slot].b.size = out.data_length;
  return r;
}

// Returns the object with one reference, which belongs to the caller. Both the module and the
// legacy app entry come here, so they hand out the same kind of service.
int32_t make_service(BroltObject credentials, BroltObject *out) {
  auto *s = static_cast<Service *>(km_zalloc(sizeof(Service)));
  if (!s) return TEE_OS_ENOMEM;
  s->refcount = 1;
  s->credentials = credentials;
  if (credentials.invoke) brolt_retain(credentials);
  *out = BroltObject{CKeymasterService_invoke, s};
  return 0;
}

}  // namespace

extern "C" {
void tz_app_init(void) {
  KM_LOG("Morvane init done");
  KM_LOG("KEYMASTER Init ");
}
void tz_app_shutdown(void) {
  KM_LOG("Morvane shutdown done");
  km_clear_tables();
  km_rpmb_release();
  KM_LOG("KEYMASTER shutdown");
}
int32_t tz_module_open(uint32_t class_id, BroltObject credentials, BroltObject *out) {
  KM_LOG("Crypto (Keymaster) Service - uid: %d", (int)class_id);
  if (class_id != kClassKeymaster) {
    *out = BroltObject{};
    return 2;
  }
  return make_service(credentials, out);
}
// No legacy commands are handled: the response buffer is left as it came.
void tz_app_cmd_handler(void *, uint32_t, void *) {}
int32_t app_getAppObject(BroltObject in, BroltObject *out) { return make_service(in, out); }
}
