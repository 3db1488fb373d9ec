// Object invocation's transport (lorn_invoke.h): local handle ids to the
// trusted OS's handles and back, the invoke message in two uncached message
// buffers, the invoke monitor call (calls that wait on a listener go to the
// driver's exchange loop), and the requests of kernel code and modules.
//
// A local record {trusted-OS handle, count} stands for each trusted-OS
// object the normal world holds; the driver-object table holds it under a
// handle id. Input objects of one call are held (retained) in at most
// LORN_MAX_INPUT_OBJECTS holder slots until the call is done.
#include <atomic>
#include <cstring>

#include "cbor_writer.h"
#include "crypto_clk_vote.h"
#include "lorn_invoke.h"
#include "lorn_log.h"
#include "memheap.h"
#include "msg.h"
#include "plix.h"
#include "scm.h"
#include "secure/secure_tee.h"
#include "time_genoff.h"
#include "veskcom.h"
#include "zelt.h"
#include "zelt_mem.h"
#include "zelt_txm.h"

#define LORN_MSG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)
#define LORN_ERR(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, __VA_ARGS__)

namespace {

constexpr uint32_t kHeader = SECURE_TEE_INVOKE_HEADER_BYTES;
// Behind the header each argument has an 8-byte entry: offset and size for a buffer, trusted-OS
// handle and 0 for an object. Buffer contents start on 8-byte boundaries, and the first message
// buffer's size is a multiple of 64.
constexpr uint32_t kEntry = 8, kAlign = 8, kBufferAlign = 64, kSecondBuffer = 4096;
constexpr uint32_t kInvokeArgInfo = 0x224;
constexpr uint32_t kRootHandle = SECURE_TEE_ROOT_HANDLE, kNoObjectHandle = SECURE_TEE_ROOT_HANDLE;
constexpr uint32_t kReleaseBuffer = 64;
constexpr uint32_t kMaxArgs = 60;
constexpr uint32_t kOpenCounts = 0x1001, kRootOpenOp = 1;
// 6 January 1980 is 3657 days after 1 January 1970, and 3657 * 86400000 = 315964800000.
constexpr uint64_t kEpochMsFrom1980 = 315964800000ull;

// Goes up once per prepare_send_scm_msg, so release messages and failed calls count too.
std::atomic<uint32_t> g_invokes{0};

// A trusted-OS object in the normal world.
struct TzRecord {
  uint32_t handle;
  // Holds on the record, changed through tz_object_invoke; the release that takes the count from 1
  // to 0 frees the record.
  std::atomic<uint32_t> refs;
};

int32_t tz_object_invoke(void *ctx, uint32_t op, BroltArg *, uint32_t);

// The invoke function's address serves as the type tag. A context may be cast to TzRecord only
// after this test.
bool is_tz(BroltObject o) { return o.invoke == tz_object_invoke; }

// An argument as the transport works with it: a buffer the kernel can
// reach, or an object id.
struct Arg {
  uint8_t *addr;
  uint32_t size;  // output buffers: capacity in, produced out
  // Meaningful for object arguments only; buffer arguments carry 0 here.
  int32_t id;
};

struct ScmBuffer {
  zelt_mem_region_t region = nullptr;
  uint8_t *va = nullptr;
  uint32_t pa = 0;
  uint32_t size = 0;
};

int create_scm_buffer(uint32_t size, ScmBuffer *b) {
  zelt_mem_region_attr_t got;
  const int rc = zelt_mem_region_create_uncached(&b->region, size, &got);
  if (rc != 0) {
    LORN_ERR("SCM: failed to get memory %d, %u", rc, (unsigned)size);
    return rc;
  }
  b->va = reinterpret_cast<uint8_t *>(got.virtaddr);
  b->pa = got.physaddr;
  b->size = size;
  zelt_mem_clear(b->va, size);  // pages that read as zero stay untouched
  return 0;
}

// Accepts a buffer that was never created: a null region skips both steps. The callers' failure
// path relies on this, since it does not know which of the two creations failed.
void delete_scm_buffer(ScmBuffer *b) {
  // Scrubbed on the way back: a large buffer's RAM is handed back too.
  if (b->region && b->va) zelt_mem_clear(b->va, b->size);
  if (b->region) zelt_mem_region_delete(b->region);
  *b = ScmBuffer{};
}

// Rounds up to a multiple of 8, so 13 gives 20 & ~7 = 16. Above 0xFFFFFFF8 the rounded value would
// need 33 bits, so the result saturates instead of wrapping to 0.
uint32_t align8(uint64_t v) { return v > 0xFFFFFFF8ull ? 0xFFFFFFFFu : (uint32_t)((v + kAlign - 1) & ~uint64_t(kAlign - 1)); }

struct Counts {
  // Arguments lie in this order in the Arg arrays and in the message entries alike: input buffers,
  // output buffers, input objects, output objects. The first output object is therefore at index
  // bi + bo + oi.
  uint32_t bi, bo, oi, oo;
  explicit Counts(uint32_t c)
      : bi(BROLT_COUNTS_BI(c)), bo(BROLT_COUNTS_BO(c)), oi(BROLT_COUNTS_OI(c)), oo(BROLT_COUNTS_OO(c)) {}
  uint32_t total() const { return bi + bo + oi + oo; }
};

// 12 + 8 per argument rounded up to 8, plus every buffer rounded up to 8;
// saturates at 0xFFFFFFFF.
uint32_t msg_size(const Counts &n, const Arg *a) {
  // One 20-byte input buffer and one output object: the entries end at 12 + 16 = 28, rounded to
  // 32, and the buffer adds 24, which gives 56. The sum is kept in 64 bits so that huge sizes
  // reach the last test instead of wrapping.
  uint64_t size = align8(kHeader + (uint64_t)kEntry * n.total());
  for (uint32_t i = 0; i < n.bi + n.bo; i++) size += align8(a[i].size);
  return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)size;
}

void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// For a real object, *held receives the reference that came with the lookup and the caller must
// release it. For LORN_NO_OBJECT *held is left alone, and its null invoke tells the caller that
// nothing is held.
int get_tzhandle_from_id(int32_t id, uint32_t *handle, BroltObject *held) {
  if (id == LORN_NO_OBJECT) {
    *handle = kNoObjectHandle;
    return 0;
  }
  BroltObject o{};
  if (drv_obj_recover(id, &o) != 0 || !is_tz(o)) {
    // The id may name an object of another kind; the reference taken by the lookup has to go back
    // here.
    if (o.invoke) o.invoke(o.context, BROLT_OP_RELEASE, nullptr, 0);
    LORN_ERR("get_tzhandle_from_id:: drv_obj_recover failed");
    return LORN_E_INPUT_OBJECT;
  }
  *handle = static_cast<TzRecord *>(o.context)->handle;
  *held = o;
  return 0;
}

// Gives a handle from a reply a local id. Each call makes a fresh record, even if another record
// already carries the same handle. The id is opened for module, which own_tz_record compares with
// the owner on later calls.
int get_id_from_tzhandle(uint32_t handle, uint32_t module, int32_t *id) {
  if (handle == 0) {
    *id = LORN_NO_OBJECT;
    return 0;
  }
  auto *r = static_cast<TzRecord *>(zelt_calloc(1, sizeof(TzRecord)));
  if (!r) {
    LORN_ERR("get_id_from_tzhandle:: malloc failed");
    return LORN_E_NOMEM;
  }
  r->handle = handle;
  // The creator takes no hold of its own, so the failure path below frees the record directly; a
  // RELEASE at count 0 would not reach the step from 1 to 0.
  r->refs = 0;
  if (drv_obj_open(BroltObject{tz_object_invoke, r}, module, id) != 0) {
    LORN_ERR("get_id_from_tzhandle:: drv_obj_open failed");
    zelt_free(r);
    return LORN_E_OUTPUT_OBJECT;
  }
  return 0;
}

// On an error the first *held_n slots of held still contain the objects taken so far, and the
// caller releases them. held needs room for every input object; setup_execute_scm_msg checks that
// number beforehand.
int marshal_in(ScmBuffer &m, uint32_t target, uint32_t op, uint32_t counts, const Arg *a, BroltObject *held,
               uint32_t *held_n) {
  const Counts n(counts);
  if (m.size < kHeader + kEntry * n.total()) return LORN_E_MESSAGE;
  wr32(m.va, target);
  wr32(m.va + 4, op);
  wr32(m.va + 8, counts);
  uint8_t *e = m.va + kHeader;
  // The running offset follows the same rounding as msg_size, so a message sized there fits: after
  // a 20-byte buffer at 32 the next one starts at 56, not 52.
  uint64_t off = align8(kHeader + (uint64_t)kEntry * n.total());
  for (uint32_t i = 0; i < n.bi + n.bo; i++, e += kEntry) {
    const bool input = i < n.bi;
    off = align8(off);
    // Output buffers are tested too: nothing is copied for them, but their space is reserved and
    // their capacity goes into the entry.
    if (off + a[i].size > m.size) return LORN_E_MESSAGE;
    // A null input is accepted only with size 0, where no byte is copied.
    if (input && !a[i].addr && a[i].size) {
      LORN_ERR("[%s]:: Invalid arg size for a NULL input", "marshal_in");
      return LORN_E_MESSAGE;
    }
    if (input && !a[i].addr) LORN_MSG("[%s]:: args_buf[%d].b.addr is NULL", "marshal_in", (int)i);
    wr32(e, (uint32_t)off);
    wr32(e + 4, a[i].size);
    if (input && a[i].size) std::memcpy(m.va + off, a[i].addr, a[i].size);
    off += a[i].size;
  }
  for (uint32_t i = 0; i < n.oi; i++, e += kEntry) {
    uint32_t h = 0;
    BroltObject o{};
    if (const int rc = get_tzhandle_from_id(a[n.bi + n.bo + i].id, &h, &o); rc != 0) {
      LORN_ERR("marshal_in: get_tzhandle_from_id failed with ret %d\n", rc);
      return rc;
    }
    if (o.invoke) held[(*held_n)++] = o;
    wr32(e, h);
    wr32(e + 4, 0);
  }
  // The slots go out as zero; marshal_out reads the new handles from the same places after the
  // call.
  for (uint32_t i = 0; i < n.oo; i++, e += kEntry) {
    wr32(e, 0);
    wr32(e + 4, 0);
  }
  return 0;
}

int marshal_out(const ScmBuffer &m, uint32_t counts, Arg *a, uint32_t module) {
  const Counts n(counts);
  if (m.size < kHeader + kEntry * n.total()) return LORN_E_MESSAGE;
  const uint8_t *e = m.va + kHeader + kEntry * n.bi;
  for (uint32_t i = 0; i < n.bo; i++, e += kEntry) {
    Arg &x = a[n.bi + i];
    // The reply's words are copied to locals first, so the values tested are the values used.
    const uint32_t off = rd32(e), size = rd32(e + 4);
    // The sum needs 64 bits: offset 0xFFFFFFF8 with size 16 would wrap to 8 and pass. The second
    // test keeps the copy within the capacity that the caller gave in x.size.
    if ((uint64_t)off + size > m.size || size > x.size) {
      LORN_ERR("marshal_out: buffer overflow detected\n");
      return LORN_E_MESSAGE;
    }
    if (size) std::memcpy(x.addr, m.va + off, size);
    x.size = size;
  }
  e = m.va + kHeader + kEntry * (n.bi + n.bo + n.oi);
  for (uint32_t i = 0; i < n.oo; i++, e += kEntry) {
    int32_t id = LORN_NO_OBJECT;
    if (const int rc = get_id_from_tzhandle(rd32(e), module, &id); rc != 0) {
      LORN_ERR("marshal_out: get_id_from_tzhandle failed with ret %d\n", rc);
      return rc;
    }
    a[n.bi + n.bo + n.oi + i].id = id;
  }
  return 0;
}

// The invoke call; the operation's result into *result.
int prepare_send_scm_msg(const ScmBuffer &m1, const ScmBuffer &m2, int32_t *result) {
  scm_desc d{};
  d.arginfo = kInvokeArgInfo;
  d.args[0] = m1.pa;
  d.args[1] = m1.size;
  d.args[2] = m2.pa;
  d.args[3] = m2.size;
  int rc = scm_call2_retry(SECURE_FN_TEE_INVOKE, &d);
  g_invokes++;
  lorn_log_kick();
  LORN_MSG("prepare_send_scm_msg::scm_call2 ret_val = %d %d %d %d\n", rc, (int)d.ret[0], (int)d.ret[1], (int)d.ret[2]);
  // The exchange loop works on d.ret itself. Both the result and the status below are read after
  // it returns, so they are the final ones and not those of the interrupted call.
  if (rc == 0 && (d.ret[0] == SECURE_TEE_RESULT_INCOMPLETE || d.ret[0] == SECURE_TEE_RESULT_BLOCKED))
    rc = veskcom_process_invoke_result(d.ret);
  *result = (int32_t)d.ret[1];
  // A non-zero rc is returned as it is; a non-zero ret[0] with rc 0 becomes LORN_E_REFUSED. The
  // operation's own result in ret[1] is not a transport failure and reaches the caller through
  // *result.
  if (rc != 0 || d.ret[0] != 0) {
    LORN_ERR("SCM call failed with ret val = %d %d %d %d\n", rc, (int)d.ret[0], (int)d.ret[1], (int)d.ret[2]);
    return rc ? rc : LORN_E_REFUSED;
  }
  return 0;
}

// Carries one message from arguments to results. Once both buffers exist, every path runs through
// the deletes and the release loop at the end, so objects taken before a failure halfway are given
// back.
int setup_execute_scm_msg(uint32_t target, uint32_t module, uint32_t op, uint32_t counts, Arg *a, int32_t *result) {
  const Counts n(counts);
  if (n.oi > LORN_MAX_INPUT_OBJECTS) return LORN_E_REFUSED;  // more than the holders: refused before sending
  const uint32_t size = msg_size(n, a);
  // Rounding up to 64 must not wrap: 0xFFFFFFF0 + 63 would become 0x2F in 32 bits and then be
  // masked to 0, giving an empty buffer for a huge message.
  if (size == 0xFFFFFFFFu || size > 0xFFFFFFFFu - kBufferAlign) return LORN_E_MESSAGE;
  ScmBuffer m1, m2;
  int rc = create_scm_buffer((size + kBufferAlign - 1) & ~(kBufferAlign - 1), &m1);
  if (rc == 0) rc = create_scm_buffer(kSecondBuffer, &m2);
  if (rc != 0) {
    LORN_ERR("setup_execute_scm_msg: create_scm_buffer failed with ret: %d\n", rc);
    delete_scm_buffer(&m1);
    return rc;
  }
  BroltObject held[LORN_MAX_INPUT_OBJECTS] = {};
  uint32_t held_n = 0;
  rc = marshal_in(m1, target, op, counts, a, held, &held_n);
  if (rc == 0) {
    rc = prepare_send_scm_msg(m1, m2, result);
    if (rc != 0) LORN_ERR("setup_execute_scm_msg: prepare_send_scm_msg failed with ret: %d\n", rc);
  }
  if (rc == 0) {
    rc = marshal_out(m1, counts, a, module);
    if (rc != 0) LORN_ERR("setup_execute_scm_msg: marshal_out failed with ret: %d\n", rc);
  }
  delete_scm_buffer(&m1);
  delete_scm_buffer(&m2);
  // The holds last until here so that no input object's record goes away, with a release message
  // of its own, while the trusted OS still works with the handle.
  for (uint32_t i = 0; i < held_n; i++) held[i].invoke(held[i].context, BROLT_OP_RELEASE, nullptr, 0);
  return rc;
}

// Sends a message that is only a header with counts 0, as a release has no arguments; its 12 bytes
// fit the fixed 64. tz_object_invoke calls this for the last hold, while the record can still be
// read.
int lorn_invoke_release(TzRecord *r) {
  LORN_MSG("lorn_invoke_release\n");
  ScmBuffer m1, m2;
  int rc = create_scm_buffer(kReleaseBuffer, &m1);
  if (rc == 0) rc = create_scm_buffer(kSecondBuffer, &m2);
  if (rc != 0) {
    LORN_ERR("lorn_invoke_release: create_scm_buffer failed with ret: %d\n", rc);
    delete_scm_buffer(&m1);
    return rc;
  }
  wr32(m1.va, r->handle);
  wr32(m1.va + 4, BROLT_OP_RELEASE);
  wr32(m1.va + 8, 0);
  int32_t result = 0;
  rc = prepare_send_scm_msg(m1, m2, &result);
  delete_scm_buffer(&m1);
  delete_scm_buffer(&m2);
  return rc;
}

int32_t tz_object_invoke(void *ctx, uint32_t op, BroltArg *, uint32_t) {
  auto *r = static_cast<TzRecord *>(ctx);
  switch (op & BROLT_OP_MASK) {
    case BROLT_OP_RETAIN:
      r->refs++;
      return 0;
    case BROLT_OP_RELEASE:
      // fetch_sub returns the count before the step, so 1 marks the last hold and only one thread
      // sees it. The message goes before the free because it reads r->handle. For the root handle
      // no message is sent.
      if (r->refs.fetch_sub(1) == 1) {
        if (r->handle != kRootHandle) lorn_invoke_release(r);
        zelt_free(r);
      }
      return 0;
    default:
      return TEE_OS_EINVAL;
  }
}

// The time of day in milliseconds since 1970 (the time-of-day service
// counts from 6 January 1980).
uint64_t now_ms_1970() { return time_get_ms() + kEpochMsFrom1980; }

int lorn_get_client_id(uint32_t module, uint32_t *client, const char **name) {
  *name = nullptr;
  if (module == 0) {
    *client = LORN_CLIENT_KERNEL;
    return 0;
  }
  rtos_module_instance *m = veskcom_caller_module();
  if (!m) {
    LORN_ERR("[%s]:: Invalid App ID", "lorn_get_client_id");
    return LORN_E_NO_MODULE;
  }
  *client = LORN_CLIENT_MODULE;
  *name = m->name;
  return 0;
}

// Sends the caller's credentials to the root object and gets a new object back as an id opened for
// module. *out_id is written only on success. kernel_name counts for module 0 only; a module goes
// by its own instance's name.
int lorn_open_over_plix(uint32_t module, int32_t *out_id, const char *kernel_name = nullptr) {
  LORN_MSG("lorn_open_over_plix\n");
  uint32_t client = 0;
  const char *name = nullptr;
  if (const int rc = lorn_get_client_id(module, &client, &name); rc != 0) return rc;
  if (module == 0 && kernel_name) name = kernel_name;
  uint8_t creds[LORN_CREDENTIALS_BYTES];
  size_t len = 0;
  if (const int rc = smcInvokeCred_GetCredentials(client, name, creds, sizeof creds, &len); rc != 0) {
    LORN_ERR("lorn_open_over_plix: smcInvokeCred_GetCredentials failed ret: %d\n", rc);
    return LORN_E_CREDENTIALS;
  }
  // Matches kOpenCounts: one input buffer, then one output object whose id marshal_out fills in.
  Arg a[2] = {{creds, (uint32_t)len, 0}, {nullptr, 0, LORN_NO_OBJECT}};
  int32_t result = 0;
  const int rc = setup_execute_scm_msg(kRootHandle, module, kRootOpenOp, kOpenCounts, a, &result);
  if (rc != 0 || result != 0) {
    LORN_ERR("lorn_open_over_plix: setup_execute_scm_msg failed with ret: %d\n", rc ? rc : (int)result);
    return rc ? rc : result;
  }
  *out_id = a[1].id;
  return 0;
}

// One invocation for a caller whose arguments the handler has checked.
int lorn_invoke_over_plix(TzRecord *target, uint32_t module, uint32_t op, uint32_t counts, Arg *a, int32_t *result) {
  LORN_MSG("lorn_invoke_over_plix\n");
  // The clock vote brackets the call. A refused vote ends the invocation before anything is sent;
  // after a granted one, the vote with 0 follows even when the call failed.
  if (const int v = crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 1); v != 0) return v;
  const int rc = setup_execute_scm_msg(target->handle, module, op, counts, a, result);
  if (rc != 0) LORN_ERR("lorn_invoke_over_plix: setup_execute_scm_msg failed with ret: %d\n", rc);
  const int off = crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 0);
  return rc | off;
}

// The target of an invocation: the caller's own record of a trusted-OS
// object (retained into *held), or null.
TzRecord *own_tz_record(int32_t id, uint32_t module, BroltObject *held) {
  uint32_t owner = 0;
  BroltObject o{};
  if (drv_obj_get(id, &o, &owner) != 0) return nullptr;
  // The lookup gave a reference even if the object has another owner or kind, so it goes back
  // before the refusal. On success the returned pointer is valid as long as *held is kept.
  if (!is_tz(o) || owner != module) {
    o.invoke(o.context, BROLT_OP_RELEASE, nullptr, 0);
    return nullptr;
  }
  *held = o;
  return static_cast<TzRecord *>(o.context);
}

// LORN_NO_OBJECT passes unchecked. The references taken here last for the check only; marshal_in
// takes those that last for the call.
bool own_input_objects(const Counts &n, const Arg *a, uint32_t module) {
  for (uint32_t i = 0; i < n.oi; i++) {
    const int32_t id = a[n.bi + n.bo + i].id;
    if (id == LORN_NO_OBJECT) continue;
    BroltObject o{};
    TzRecord *r = own_tz_record(id, module, &o);
    if (!r) return false;
    o.invoke(o.context, BROLT_OP_RELEASE, nullptr, 0);
  }
  return true;
}

// Both handlers end here. The target stays held across the call, so a release of its id on another
// thread cannot free the record in use. Ownership of the input objects is settled before the clock
// vote and before any buffer is made.
int32_t invoke_request(int32_t id, uint32_t module, uint32_t op, uint32_t counts, Arg *a, int32_t *result) {
  BroltObject held{};
  TzRecord *r = own_tz_record(id, module, &held);
  if (!r) return LORN_E_REFUSED;
  const Counts n(counts);
  int32_t rc = LORN_E_REFUSED;
  if (n.oi <= LORN_MAX_INPUT_OBJECTS && own_input_objects(n, a, module))
    rc = lorn_invoke_over_plix(r, module, op, counts, a, result);
  held.invoke(held.context, BROLT_OP_RELEASE, nullptr, 0);
  return rc;
}

// ---- module records --------------------------------------------------------------
// A range of the calling module's memory from a 32-bit address field, or
// 0 (length 0 gives 0 too).
uintptr_t module_range(const rtos_module_instance *m, uint32_t low, uint32_t len) {
  if (!low || !len) return 0;
  const uintptr_t at = zelt_module_address32(m, low, len);
  if (!at || !zelt_module_addr_in_range(at, len).in_range) return 0;
  return at;
}

int32_t user_invoke(const rtos_module_instance *m, uint32_t module, int32_t id, uintptr_t rec_addr) {
  if (!rec_addr || !zelt_module_addr_in_range(rec_addr, LORN_MODULE_RECORD_BYTES).in_range) {
    LORN_ERR("[%s] LORN_INVOKE_OVER_PLIX:: invalid args", "lorn_invoke_handler_user");
    return LORN_E_REFUSED;
  }
  auto *rec = reinterpret_cast<uint8_t *>(rec_addr);
  // Record layout: op at 0, counts at 4, result at 8 (written at the end), entry size at 12, array
  // address at 16. The words are read once into locals, so a module that changes its record during
  // the call does not change what was checked.
  const uint32_t op = rd32(rec), counts = rd32(rec + 4), entry = rd32(rec + 12), array_low = rd32(rec + 16);
  const Counts n(counts);
  if (entry != LORN_MODULE_ENTRY_BYTES || n.oi > LORN_MAX_INPUT_OBJECTS) return LORN_E_REFUSED;
  const uint32_t total = n.total();
  uint8_t *arr = nullptr;
  if (total) {
    arr = reinterpret_cast<uint8_t *>(module_range(m, array_low, total * LORN_MODULE_ENTRY_BYTES));
    if (!arr) {
      LORN_ERR("[%s] LORN_INVOKE_OVER_PLIX:: Invalid input address", "lorn_invoke_handler_user");
      return LORN_E_REFUSED;
    }
  }
  Arg a[kMaxArgs] = {};
  for (uint32_t i = 0; i < total; i++) {
    const uint32_t w0 = rd32(arr + 8 * i), w1 = rd32(arr + 8 * i + 4);
    if (i < n.bi + n.bo) {
      // An empty buffer passes with a null address whatever w0 says. The length is tested here
      // because module_range returns 0 for an empty range as well as for a bad one.
      uint8_t *p = w1 ? reinterpret_cast<uint8_t *>(module_range(m, w0, w1)) : nullptr;
      if (w1 && !p) {
        LORN_ERR("[%s] LORN_INVOKE_OVER_PLIX:: invalid input buf", "lorn_invoke_handler_user");
        return LORN_E_REFUSED;
      }
      a[i] = Arg{p, w1, 0};
    } else {
      a[i] = Arg{nullptr, 0, (int32_t)w0};
    }
  }
  int32_t result = 0;
  const int32_t rc = invoke_request(id, module, op, counts, a, &result);
  // Sizes and ids go back only if the transport succeeded; an output buffer's second word then
  // changes from capacity to bytes produced.
  if (rc == 0) {
    for (uint32_t i = 0; i < n.bo; i++) wr32(arr + 8 * (n.bi + i) + 4, a[n.bi + i].size);
    for (uint32_t i = 0; i < n.oo; i++) {
      const uint32_t k = n.bi + n.bo + n.oi + i;
      wr32(arr + 8 * k, (uint32_t)a[k].id);
      wr32(arr + 8 * k + 4, 0);
    }
  }
  // Written on failure too; it is still 0 if the request was refused before it was sent.
  wr32(rec + 8, (uint32_t)result);
  return rc;
}

}  // namespace

extern "C" {

// Encodes the identity as a CBOR map: key 1 the client, key 2 the name if there is one, key 6 the
// time. With size 0 it returns 0 without setting *len, so callers initialise that themselves.
int smcInvokeCred_GetCredentials(uint32_t client, const char *module_name, uint8_t *buf, size_t size, size_t *len) {
  if (size == 0) return 0;
  if (!buf) return 2;
  std::memset(buf, 0, size);
  tee_client::CborWriter c(buf, (uint32_t)size);
  const uint32_t name_len = module_name ? (uint32_t)strnlen(module_name, 64) : 0;
  // A CBOR map states its number of pairs up front, so this must match the pairs written below.
  c.map(name_len ? 3 : 2);
  c.uint(1);
  c.uint(client);
  if (name_len) {
    c.uint(2);
    c.text(module_name, name_len);
  }
  c.uint(6);
  c.uint(now_ms_1970());
  if (!c.ok) {
    std::memset(buf, 0, size);
    return 10;
  }
  if (len) *len = c.len;
  return 0;
}

uint32_t lorn_invoke_count(void) { return g_invokes.load(); }

int32_t lorn_open_handle(int32_t *id, const char *name) {
  return lorn_invoke_handler_kernel(LORN_REQ_OPEN, reinterpret_cast<uintptr_t>(id), reinterpret_cast<uintptr_t>(name));
}
int32_t lorn_invoke_handle(int32_t id, lorn_invoke_req *req) {
  // The cast through intptr_t sign-extends the id, so the handler's cast back to int32_t restores
  // a negative one.
  return lorn_invoke_handler_kernel(LORN_REQ_INVOKE, (uintptr_t)(intptr_t)id, reinterpret_cast<uintptr_t>(req));
}
int32_t lorn_release_handle(int32_t id) { return lorn_invoke_handler_kernel(LORN_REQ_RELEASE, (uintptr_t)(intptr_t)id, 0); }

// Kernel requests run as module 0, so an invocation through here is refused for an object that was
// opened for a module.
int32_t lorn_invoke_handler_kernel(uint32_t request, uintptr_t a0, uintptr_t a1) {
  switch (request) {
    case LORN_REQ_OPEN: {
      auto *out = reinterpret_cast<int32_t *>(a0);
      if (!out) return LORN_E_REFUSED;
      return lorn_open_over_plix(0, out, reinterpret_cast<const char *>(a1));
    }
    case LORN_REQ_INVOKE: {
      auto *req = reinterpret_cast<lorn_invoke_req *>(a1);
      // The caller states the entry size it was built with; a different layout of lorn_arg is
      // refused before the array is read.
      if (!req || req->entry_size != sizeof(lorn_arg)) return LORN_E_REFUSED;
      const Counts n(req->counts);
      if (n.total() > kMaxArgs || (n.total() && !req->args)) return LORN_E_REFUSED;
      Arg a[kMaxArgs] = {};
      for (uint32_t i = 0; i < n.total(); i++)
        a[i] = i < n.bi + n.bo ? Arg{reinterpret_cast<uint8_t *>(req->args[i].a), (uint32_t)req->args[i].b, 0}
                               : Arg{nullptr, 0, (int32_t)req->args[i].a};
      int32_t result = 0;
      const int32_t rc = invoke_request((int32_t)a0, 0, req->op, req->counts, a, &result);
      if (rc == 0) {
        for (uint32_t i = 0; i < n.bo; i++) req->args[n.bi + i].b = a[n.bi + i].size;
        for (uint32_t i = 0; i < n.oo; i++) {
          const uint32_t k = n.bi + n.bo + n.oi + i;
          req->args[k].a = (uintptr_t)(intptr_t)a[k].id;
          req->args[k].b = 0;
        }
      }
      req->result = result;
      return rc;
    }
    case LORN_REQ_RELEASE:
      return drv_obj_release((int32_t)a0, 0) == 0 ? 0 : 1;
    default:
      return LORN_E_REFUSED;
  }
}

int32_t lorn_invoke_handler_user(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t, uintptr_t, uintptr_t,
                                 uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  rtos_module_instance *m = veskcom_caller_module();
  if (!m) {
    LORN_ERR("[%s]:: Invalid asid for a user thread", "lorn_invoke_handler_user");
    return LORN_E_NO_MODULE;
  }
  const uint32_t module = veskcom_caller_module_id();
  switch (request) {
    case LORN_REQ_OPEN: {
      if (!p0 || !zelt_module_addr_in_range(p0, sizeof(int32_t)).in_range) {
        LORN_ERR("[%s] LORN_OPEN_OVER_PLIX:; Invalid input address", "lorn_invoke_handler_user");
        return LORN_E_REFUSED;
      }
      // The id lands in a local first, so a failed open leaves the module's word unchanged.
      int32_t id = LORN_NO_OBJECT;
      const int rc = lorn_open_over_plix(module, &id);
      if (rc == 0) wr32(reinterpret_cast<uint8_t *>(p0), (uint32_t)id);
      return rc;
    }
    case LORN_REQ_INVOKE:
      return user_invoke(m, module, (int32_t)p0, p1);
    case LORN_REQ_RELEASE:
      return drv_obj_release((int32_t)p0, module) == 0 ? 0 : 1;
    default:
      return LORN_E_REFUSED;
  }
}

}  // extern "C"
