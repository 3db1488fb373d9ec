/*
 * The trusted-application framework, compiled into every TA image. The
 * trusted OS invokes CElfFile_invoke once (op 0, counts 0x1200: the
 * environment object, the memory-space object; out: the module object).
 * Start-up fills the start-up record from the TA's exported properties
 * and calls Farrow_init, registers the memory-space object under id 6,
 * starts the GP layer and runs the TA's create entry point and init hook.
 * Through the module object the trusted OS then opens the TA's objects
 * by class id (0: the legacy app object) and finally shuts it down.
 *
 * A TA provides the five hooks (tee/apps/framework/ta_framework.h) and its
 * property symbols; the GP entry points default to the framework's weak
 * ones (create 0, open and invoke TEE_ERROR_GENERIC).
 *
 * Every object checks counts and the sizes it names exactly; a mismatch
 * answers 2 and changes nothing. Objects here have no reference count
 * except the entry-point sessions. The trusted OS invokes a TA's objects
 * one at a time on the TA's thread: no locks.
 */
#include <string.h>

#include "ta_framework.h"

extern "C" {
/* The image's bounds, from the linker. */
extern const char __ehdr_start[] __attribute__((visibility("hidden")));
extern const char etext[] __attribute__((visibility("hidden")));
extern const char _end[] __attribute__((visibility("hidden")));
}

namespace {

constexpr uint32_t kOk = 0, kFailed = 1, kInvalid = 2, kNotFound = 10, kPresent = 12, kNoMemory = 13;
constexpr uint32_t kMemSpaceId = FARROW_REG_MEMSPACE;
constexpr uint32_t kLegacyRequestBytes = 36;
constexpr uint32_t kSessionRecordBytes = 12;
/* How far above the start-up frame the TA thread's stack may reach (the
 * trusted OS's own frames at its top). */
constexpr uintptr_t kStackSlack = 32 * 1024;

/* The library heap's control block, slot record and region. */
FarrowHeap g_heap_control;
uint32_t g_heap_canaries[FARROW_HEAP_SLOTS] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
uint16_t g_heap_free_slots[FARROW_HEAP_SLOTS] = {0, 1, 2, 3, 4};
FarrowHeapSlots g_heap_slots = {g_heap_canaries, g_heap_free_slots, 0};
alignas(16) uint8_t g_heap[TA_FRAMEWORK_HEAP_BYTES];
/* The identifier field handed to the library: 16 bytes of 0xFF. */
const uint8_t g_identifier[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

/* The registry of objects by id (6: the memory-space object). */
ObjectList g_objects;

bool buf_is(const BroltArg &a, size_t n) { return a.b.ptr && a.b.size == n; }

int32_t registration_code(int r) {
  switch (r) {
    case 0: return kOk;
    case FARROW_E_NULL_OBJECT: return kNotFound;
    case FARROW_E_KEY_PRESENT: return kPresent;
    case FARROW_E_NO_MEMORY: return kNoMemory;
    default: return kFailed;
  }
}

/* Looks an id up: the object with a reference for the caller. */
int32_t lookup(const BroltArg *a, BroltObject *out) {
  *out = ObjectList_find(&g_objects, farrow_rd32(a[0].b.ptr));
  return brolt_is_null(*out) ? kNotFound : kOk;
}

/* ---- GP parameters --------------------------------------------------------------- */
/* The parameter record of one entry-point call: the buffers as they came
 * and the TEE_Param array the entry point sees. */
struct Params {
  uint32_t types;
  BroltArg *in;  /* four input buffers */
  BroltArg *out; /* four output buffers */
  TEE_Param p[4];
};

/* Converts to TEE_Param; a value parameter whose buffer holds fewer than
 * 8 bytes is refused (false). */
bool params_to_tee(Params *ps) {
  memset(ps->p, 0, sizeof ps->p);
  for (unsigned i = 0; i < 4; i++) {
    const uint32_t t = TEE_PARAM_TYPE_GET(ps->types, i);
    switch (t) {
      case TEE_PARAM_TYPE_MEMREF_OUTPUT:
      case TEE_PARAM_TYPE_MEMREF_INOUT:
        if (ps->out[i].b.size > UINT32_MAX) return false;
        ps->p[i].memref.buffer = ps->out[i].b.ptr;
        ps->p[i].memref.size = (uint32_t)ps->out[i].b.size;
        break;
      case TEE_PARAM_TYPE_MEMREF_INPUT:
        if (ps->in[i].b.size > UINT32_MAX) return false;
        ps->p[i].memref.buffer = ps->in[i].b.ptr;
        ps->p[i].memref.size = (uint32_t)ps->in[i].b.size;
        break;
      case TEE_PARAM_TYPE_VALUE_INPUT:
      case TEE_PARAM_TYPE_VALUE_INOUT:
        if (!ps->in[i].b.ptr || ps->in[i].b.size < 8) return false;
        ps->p[i].value.a = farrow_rd32(ps->in[i].b.ptr);
        ps->p[i].value.b = farrow_rd32((const uint8_t *)ps->in[i].b.ptr + 4);
        if (t == TEE_PARAM_TYPE_VALUE_INOUT && (!ps->out[i].b.ptr || ps->out[i].b.size < 8)) return false;
        break;
      case TEE_PARAM_TYPE_VALUE_OUTPUT:
        if (!ps->out[i].b.ptr || ps->out[i].b.size < 8) return false;
        break;
      default: break;
    }
  }
  return true;
}

void params_back(Params *ps, size_t sizes[4]) {
  for (unsigned i = 0; i < 4; i++) {
    const uint32_t t = TEE_PARAM_TYPE_GET(ps->types, i);
    if (t == TEE_PARAM_TYPE_MEMREF_OUTPUT || t == TEE_PARAM_TYPE_MEMREF_INOUT) {
      sizes[i] = ps->p[i].memref.size;
    } else if (t == TEE_PARAM_TYPE_VALUE_OUTPUT || t == TEE_PARAM_TYPE_VALUE_INOUT) {
      farrow_wr32(ps->out[i].b.ptr, ps->p[i].value.a);
      farrow_wr32((uint8_t *)ps->out[i].b.ptr + 4, ps->p[i].value.b);
      sizes[i] = 8;
    }
  }
}

/* ---- the entry-point session (CGPEntryPointsSession) ------------------------------- */
struct EntrySession {
  uint32_t refs;
  uint8_t closed;
  void *context; /* what the open-session entry point returned */
};

void entry_session_close(EntrySession *s) {
  if (s->closed) return;
  TA_CloseSessionEntryPoint(s->context);
  s->context = nullptr;
  s->closed = 1;
}

int32_t entry_session_invoke(void *context, uint32_t op, BroltArg *a, uint32_t counts) {
  EntrySession *s = (EntrySession *)context;
  switch (op & BROLT_OP_MASK) {
    case 0: entry_session_close(s); return kOk;
    case BROLT_OP_RETAIN: s->refs++; return kOk;
    case BROLT_OP_RELEASE:
      if (--s->refs == 0) {
        entry_session_close(s);
        vesk_free(s);
      }
      return kOk;
    case 1: break;
    default: return kInvalid;
  }
  if (counts != BROLT_COUNTS(5, 5, 0, 0) || !buf_is(a[0], 12) || !buf_is(a[5], 8)) return kInvalid;
  uint8_t *result = (uint8_t *)a[5].b.ptr;
  farrow_wr32(result, 0);
  farrow_wr32(result + 4, TEE_ORIGIN_TEE);
  size_t sizes[4];
  for (unsigned i = 0; i < 4; i++) sizes[i] = a[6 + i].b.size;
  Params ps = {farrow_rd32((const uint8_t *)a[0].b.ptr + 8), &a[1], &a[6], {}};
  if (!params_to_tee(&ps)) {
    farrow_wr32(result, TEE_ERROR_BAD_PARAMETERS);
  } else {
    farrow_wr32(result + 4, TEE_ORIGIN_TRUSTED_APP);
    const TEE_Result r = TA_InvokeCommandEntryPoint(s->context, farrow_rd32(a[0].b.ptr), ps.types, ps.p);
    farrow_wr32(result, r);
    params_back(&ps, sizes);
  }
  for (unsigned i = 0; i < 4; i++) a[6 + i].b.size = sizes[i];
  return kOk;
}

/* ---- CGPEntryPoints ---------------------------------------------------------------- */
int32_t entry_points_open(BroltArg *a) {
  /* in 0 {0, paramTypes}, in 1 (not read), in 2-5; out 0 {result,
   * origin}, out 1-4; input object (not read); the session. */
  BroltObject *slot = &a[12].o;
  *slot = BroltObject{};
  uint8_t *result = (uint8_t *)a[6].b.ptr;
  farrow_wr32(result, 0);
  farrow_wr32(result + 4, TEE_ORIGIN_TEE);
  size_t sizes[4];
  for (unsigned i = 0; i < 4; i++) sizes[i] = a[7 + i].b.size;
  Params ps = {farrow_rd32((const uint8_t *)a[0].b.ptr + 4), &a[2], &a[7], {}};
  if (!params_to_tee(&ps)) {
    farrow_wr32(result, TEE_ERROR_BAD_PARAMETERS);
  } else {
    EntrySession *s = (EntrySession *)vesk_malloc(sizeof(EntrySession));
    if (!s) {
      vesk_log(VESK_LOG_FATAL, "[%s] Failed to allocate CGPEntryPointsSession: %u bytes", "CGPEntryPoints_openSession",
               kSessionRecordBytes);
      farrow_wr32(result, TEE_ERROR_OUT_OF_MEMORY);
    } else {
      s->refs = 1;
      s->closed = 1;
      farrow_wr32(result + 4, TEE_ORIGIN_TRUSTED_APP);
      void *session_context = nullptr;
      const TEE_Result r = TA_OpenSessionEntryPoint(ps.types, ps.p, &session_context);
      farrow_wr32(result, r);
      s->context = session_context;
      /* The session object goes out whatever the result; a session the TA
       * refused stays closed, so its close entry point never runs. */
      s->closed = r == TEE_SUCCESS ? 0 : 1;
      *slot = BroltObject{entry_session_invoke, s};
      params_back(&ps, sizes);
    }
  }
  for (unsigned i = 0; i < 4; i++) a[7 + i].b.size = sizes[i];
  return kOk;
}

int32_t entry_points_invoke(void *, uint32_t op, BroltArg *a, uint32_t counts) {
  switch (op & BROLT_OP_MASK) {
    case BROLT_OP_RETAIN:
    case BROLT_OP_RELEASE: return kOk;
    case 0:
      if (counts != BROLT_COUNTS(6, 5, 1, 1) || !buf_is(a[0], 8) || !buf_is(a[6], 8)) return kInvalid;
      return entry_points_open(a);
    case 1:
      if (counts != BROLT_COUNTS(0, 1, 0, 0) || !buf_is(a[0], 4)) return kInvalid;
      farrow_wr32(a[0].b.ptr, TA_CreateEntryPoint());
      return kOk;
    case 2: TA_DestroyEntryPoint(); return kOk;
    case 3:
      if (counts != BROLT_COUNTS(1, 0, 1, 0) || !buf_is(a[0], 4)) return kInvalid;
      return ObjectList_append(&g_objects, farrow_rd32(a[0].b.ptr), a[1].o) == 0 ? kOk : kFailed;
    case 4:
      if (counts != BROLT_COUNTS(1, 0, 0, 1) || !buf_is(a[0], 4)) return kInvalid;
      return lookup(a, &a[1].o);
    default: return kInvalid;
  }
}

/* ---- CTALegacyApp ------------------------------------------------------------------ */
int32_t CTALegacyApp_invoke(void *context, uint32_t op, BroltArg *a, uint32_t counts) {
  switch (op & BROLT_OP_MASK) {
    case BROLT_OP_RETAIN:
    case BROLT_OP_RELEASE: return kOk;
    case 0: {
      if (counts != BROLT_COUNTS(1, 0, 0, 0) || !buf_is(a[0], kLegacyRequestBytes)) return kInvalid;
      const uint8_t *r = (const uint8_t *)a[0].b.ptr;
      const uint64_t req = farrow_rd64(r), req_len = farrow_rd64(r + 8), rsp = farrow_rd64(r + 16),
                     rsp_len = farrow_rd64(r + 24);
      const uint32_t command = farrow_rd32(r + 32);
      if (command == 0) {
        tz_app_cmd_handler((void *)(uintptr_t)req, (uint32_t)req_len, (void *)(uintptr_t)rsp);
        return kOk;
      }
      return (int32_t)GPAppLib_handleRequest(context, command, req, req_len, rsp, rsp_len);
    }
    case 1:
      if (counts != BROLT_COUNTS(0, 0, 1, 1)) return kInvalid;
      return app_getAppObject(a[0].o, &a[1].o);
    case 2: {
      /* in 0 {timeout, paramTypes}, in 1-4; out 0 {result, origin}, out
       * 1-4; input objects 0 and 1 (the credentials); the session. */
      if (counts != BROLT_COUNTS(5, 5, 2, 1) || !buf_is(a[0], 8) || !buf_is(a[5], 8)) return kInvalid;
      const uint8_t *head = (const uint8_t *)a[0].b.ptr;
      uint8_t *tail = (uint8_t *)a[5].b.ptr;
      size_t sizes[4];
      for (unsigned i = 0; i < 4; i++) sizes[i] = a[6 + i].b.size;
      uint32_t result = 0, origin = 0;
      const int32_t r = CApp_openSession(
          context, a[10].o, farrow_rd32(head), farrow_rd32(head + 4), a[1].b.ptr, a[1].b.size, a[2].b.ptr,
          a[2].b.size, a[3].b.ptr, a[3].b.size, a[4].b.ptr, a[4].b.size, a[6].b.ptr, a[6].b.size, &sizes[0],
          a[7].b.ptr, a[7].b.size, &sizes[1], a[8].b.ptr, a[8].b.size, &sizes[2], a[9].b.ptr, a[9].b.size, &sizes[3],
          a[11].o, &a[12].o, &result, &origin);
      farrow_wr32(tail, result);
      farrow_wr32(tail + 4, origin);
      for (unsigned i = 0; i < 4; i++) a[6 + i].b.size = sizes[i];
      return r;
    }
    case 3:
      if (counts != BROLT_COUNTS(1, 0, 0, 1) || !buf_is(a[0], 4)) return kInvalid;
      return lookup(a, &a[1].o);
    default: return kInvalid;
  }
}

/* ---- CTAModule -------------------------------------------------------------------- */
void shutdown() {
  tz_app_shutdown();
  GPAppLib_appShutdown();
  ObjectList_clear(&g_objects);
  Farrow_release();
}

int32_t CTAModule_invoke(void *, uint32_t op, BroltArg *a, uint32_t counts) {
  switch (op & BROLT_OP_MASK) {
    case BROLT_OP_RETAIN:
    case BROLT_OP_RELEASE: return kOk;
    case 0: {
      if (counts != BROLT_COUNTS(1, 0, 1, 1) || !buf_is(a[0], 4)) return kInvalid;
      const uint32_t class_id = farrow_rd32(a[0].b.ptr);
      if (class_id == 0) {
        a[2].o = BroltObject{CTALegacyApp_invoke, nullptr};
        return kOk;
      }
      return tz_module_open(class_id, a[1].o, &a[2].o);
    }
    case 1: shutdown(); return kOk;
    default: return kInvalid;
  }
}

int32_t start(BroltArg *a) {
  /* The start-up record. The stack is the TA thread's, whose top lies just
   * above this frame. */
  const uintptr_t top = ((uintptr_t)__builtin_frame_address(0) + 4095) & ~(uintptr_t)4095;
  FarrowInitInfo info = {};
  info.version = FARROW_INIT_VERSION_2_1;
  info.heap = &g_heap_control;
  info.heap_slots = &g_heap_slots;
  info.env = a[0].o;
  brolt_retain(info.env);
  info.framework = BroltObject{entry_points_invoke, nullptr};
  ObjectList_init(&g_objects);
  TAProperties &p = info.props;
  p.image_start = (uintptr_t)__ehdr_start;
  p.code_end = (uintptr_t)etext;
  p.data_start = (uintptr_t)etext;
  p.data_end = (uintptr_t)_end;
  p.stack_size = ta_stackSize;
  p.stack_addr = top + kStackSlack - TEE_OS_TA_STACK_BYTES;
  p.stack_span = TEE_OS_TA_STACK_BYTES;
  p.heap_size = ta_heapSize < sizeof g_heap ? ta_heapSize : (uint32_t)sizeof g_heap;
  p.heap_addr = (uintptr_t)g_heap;
  p.identifier = g_identifier;
  p.multi_session = ta_multiSession;
  p.version = ta_version;
  p.description = ta_description;
  p.custom_properties = ta_customProperties;
  p.custom_count = TA_CUSTOM_PROPERTIES_NUM;
  p.files_no_persist = ta_filesNoPersist;
  p.max_storage_files = TA_MAX_STORAGE_FILES;
  p.crypto_self_test = ta_cryptoSelfTest;
  p.app_name = TA_APP_NAME;
  p.min_exec_timeout_ms = ta_minExecTimeout;
  p.min_wait_timeout_ms = ta_minWaitTimeout;

  int r = Farrow_init(&info);
  const char *failed = "Failure in Farrow_init():  %u";
  if (r == 0) {
    r = registration_code(ObjectList_append(&g_objects, kMemSpaceId, a[1].o));
    failed = "Failed to register CTAMemorySpace_UID:  %u";
  }
  if (r == 0) {
    r = (int)GPAppLib_init();
    failed = "Failure in GPAppLib_init():  %u";
  }
  if (r == 0) {
    r = (int)GPAppLib_appInit();
    failed = "Failure in GPAppLib_appInit():  %u";
  }
  if (r != 0) {
    vesk_log(VESK_LOG_ERROR, failed, (unsigned)r);
    ObjectList_clear(&g_objects);
    return kFailed;
  }
  tz_app_init();
  a[2].o = BroltObject{CTAModule_invoke, nullptr};
  return kOk;
}

}  // namespace

extern "C" {

TA_EXPORT int32_t CElfFile_invoke(void *, uint32_t op, BroltArg *a, uint32_t counts) {
  switch (op & BROLT_OP_MASK) {
    case BROLT_OP_RETAIN:
    case BROLT_OP_RELEASE: return kOk;
    case 0:
      if (counts != BROLT_COUNTS(0, 0, 2, 1)) return kInvalid;
      return start(a);
    default: return kInvalid;
  }
}

/* The GP entry points a TA does not write. */
__attribute__((weak)) TEE_Result TA_CreateEntryPoint(void) { return TEE_SUCCESS; }
__attribute__((weak)) void TA_DestroyEntryPoint(void) {}
__attribute__((weak)) TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param *, void **) { return TEE_ERROR_GENERIC; }
__attribute__((weak)) void TA_CloseSessionEntryPoint(void *) {}
__attribute__((weak)) TEE_Result TA_InvokeCommandEntryPoint(void *, uint32_t, uint32_t, TEE_Param *) {
  return TEE_ERROR_GENERIC;
}

}  // extern "C"
