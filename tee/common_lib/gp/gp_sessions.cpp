/*
 * Sessions between TAs: the GP client side (TEE_OpenTASession,
 * TEE_InvokeTACommand, TEE_CloseTASession) over the trusted OS's GP
 * internal service (class 32), and the two server-side doors through
 * which sessions reach this TA besides the legacy path: the GP internal
 * service object (registered under number 5 by Farrow_init; the trusted
 * OS calls it when another TA opens a session here) and CApp_openSession
 * (the framework's legacy app object, op 2, for clients of the
 * application object). Both create GPSession records (gp_applib.cpp).
 */
#include "farrow_internal.h"

namespace {

constexpr uint32_t kOsOpenSession = 1;
constexpr int32_t kFrameworkDefunct = TEE_OS_EDEFUNCT, kFrameworkBusy = TEE_OS_EBUSY;

struct GPTASessionRecord {
  BroltObject remote;
  uint8_t short_protocol; /* 1: the peer speaks only {command, timeout, paramTypes} */
};

bool bad_types(uint32_t types) {
  for (unsigned i = 0; i < 4; i++) {
    const uint32_t t = TEE_PARAM_TYPE_GET(types, i);
    if ((t & 8) || t == 4) return true;
  }
  return false;
}

uint32_t current_cancellation_id() {
  const GPOperation *op = gp_current_operation();
  return op ? op->cancellation_id : 0;
}

/* The caller's parameter sizes get the sizes the peer asked for. */
void copy_sizes_back(TEE_Param params[4], uint32_t types, const uint8_t *sizes) {
  for (unsigned i = 0; i < 4; i++) {
    const uint32_t n = farrow_rd32(sizes + 4 * i);
    if (n && gp_param_is_memref(gp_param_type(types, i))) params[i].memref.size = n;
  }
}

/* Fills args[first..first+3] with the inputs and args[first_out..+3] with
 * the outputs of a parameter set. */
void put_params(BroltArg *a, unsigned first_in, unsigned first_out, const GPParams *p) {
  for (unsigned i = 0; i < 4; i++) {
    brolt_in(&a[first_in + i], p->inputs[i].ptr, p->inputs[i].size);
    brolt_out(&a[first_out + i], p->outputs[i].ptr, p->outputs[i].size);
  }
}

void take_output_sizes(const BroltArg *a, unsigned first_out, GPParams *p) {
  for (unsigned i = 0; i < 4; i++)
    if (p->outputs[i].ptr && p->outputs[i].size_slot) *p->outputs[i].size_slot = (uint32_t)a[first_out + i].b.size;
}

/* CApp session: op 1 in the short form, everything else as GPSession. */
int32_t capp_session_invoke(void *context, uint32_t op, BroltArg *a, uint32_t counts) {
  if ((op & BROLT_OP_MASK) != 1) return GPSession_invoke(context, op, a, counts);
  if (counts != BROLT_COUNTS(5, 5, 0, 0) || a[0].b.size != 12 || a[5].b.size != 8 || !a[0].b.ptr || !a[5].b.ptr)
    return TEE_OS_EINVAL;
  GPSession *s = (GPSession *)context;
  const uint8_t *head = (const uint8_t *)a[0].b.ptr;
  const uint32_t types = farrow_rd32(head + 8);
  GPBuf in[4];
  GPOutBuf out[4];
  uint32_t sizes[4];
  for (unsigned i = 0; i < 4; i++) {
    in[i] = GPBuf{a[1 + i].b.ptr, a[1 + i].b.size};
    sizes[i] = (uint32_t)a[6 + i].b.size;
    out[i] = GPOutBuf{a[6 + i].b.ptr, a[6 + i].b.size, &sizes[i]};
  }
  uint32_t result, origin = TEE_ORIGIN_TEE;
  GPParams *p = s->closed ? nullptr : GPParams_prepareParams(types, in, out, nullptr, 0, nullptr);
  if (s->closed) {
    result = TEE_ERROR_ITEM_NOT_FOUND;
  } else if (!p) {
    result = TEE_ERROR_GENERIC;
  } else {
    result = GPSession_invokeCommand(s, farrow_rd32(head), 0, farrow_rd32(head + 4), types, p, &origin);
    GPParams_free(p);
    for (unsigned i = 0; i < 4; i++) a[6 + i].b.size = sizes[i];
  }
  farrow_wr32(a[5].b.ptr, result);
  farrow_wr32((uint8_t *)a[5].b.ptr + 4, origin);
  return 0;
}

}  // namespace

int32_t gp_internal_service_invoke(void *context, uint32_t op, BroltArg *a, uint32_t counts) {
  (void)context;
  op &= BROLT_OP_MASK;
  if (op == BROLT_OP_RETAIN || op == BROLT_OP_RELEASE) return 0;
  if (op != 0) return TEE_OS_EINVAL;
  /* in 0 {cancellation id, timeout, method, reserved, paramTypes, null
   * mask}, in 1-4; out 0 {four returned sizes, result, origin}, out 1-4;
   * memory objects 0-3, the caller's credentials; the new session. */
  if (counts != BROLT_COUNTS(5, 5, 5, 1) || a[0].b.size != 24 || a[5].b.size != 24 || !a[0].b.ptr || !a[5].b.ptr)
    return TEE_OS_EINVAL;
  const uint8_t *head = (const uint8_t *)a[0].b.ptr;
  const uint32_t types = farrow_rd32(head + 16);
  GPBuf in[4];
  GPOutBuf out[4];
  uint32_t sizes[4], returned[4] = {};
  uint32_t *returned_slots[4];
  BroltObject mem[4];
  for (unsigned i = 0; i < 4; i++) {
    in[i] = GPBuf{a[1 + i].b.ptr, a[1 + i].b.size};
    sizes[i] = (uint32_t)a[6 + i].b.size;
    out[i] = GPOutBuf{a[6 + i].b.ptr, a[6 + i].b.size, &sizes[i]};
    returned_slots[i] = &returned[i];
    mem[i] = a[10 + i].o;
  }
  uint32_t result = TEE_ERROR_GENERIC, origin = TEE_ORIGIN_TEE;
  BroltObject session = {};
  GPParams *p = GPParams_prepareParams(types, in, out, mem, farrow_rd32(head + 20), returned_slots);
  if (p) {
    GPFarrow_openSession(farrow_rd32(head), farrow_rd32(head + 4), farrow_rd32(head + 8), types, p, a[14].o, &result,
                         &origin, &session);
    GPParams_free(p);
    for (unsigned i = 0; i < 4; i++) a[6 + i].b.size = sizes[i];
  }
  a[15].o = session;
  uint8_t *o0 = (uint8_t *)a[5].b.ptr;
  for (unsigned i = 0; i < 4; i++) farrow_wr32(o0 + 4 * i, returned[i]);
  farrow_wr32(o0 + 16, result);
  farrow_wr32(o0 + 20, origin);
  return 0;
}

int32_t CApp_openSession(void *context, BroltObject in_object0, uint32_t timeout, uint32_t param_types, void *in1,
                         size_t in1_len, void *in2, size_t in2_len, void *in3, size_t in3_len, void *in4,
                         size_t in4_len, void *out1, size_t out1_len, size_t *out1_written, void *out2,
                         size_t out2_len, size_t *out2_written, void *out3, size_t out3_len, size_t *out3_written,
                         void *out4, size_t out4_len, size_t *out4_written, BroltObject credentials,
                         BroltObject *session_out, uint32_t *result, uint32_t *origin) {
  (void)context;
  (void)in_object0;
  GPBuf in[4] = {{in1, in1_len}, {in2, in2_len}, {in3, in3_len}, {in4, in4_len}};
  size_t *written[4] = {out1_written, out2_written, out3_written, out4_written};
  uint32_t sizes[4] = {(uint32_t)out1_len, (uint32_t)out2_len, (uint32_t)out3_len, (uint32_t)out4_len};
  GPOutBuf out[4] = {{out1, out1_len, &sizes[0]}, {out2, out2_len, &sizes[1]}, {out3, out3_len, &sizes[2]},
                     {out4, out4_len, &sizes[3]}};
  *session_out = BroltObject{};
  uint32_t res = TEE_ERROR_GENERIC, org = TEE_ORIGIN_TEE;
  GPParams *p = GPParams_prepareParams(param_types, in, out, nullptr, 0, nullptr);
  if (p) {
    BroltObject session = {};
    GPFarrow_openSession(0, timeout, TEE_LOGIN_PUBLIC, param_types, p, credentials, &res, &org, &session);
    GPParams_free(p);
    for (unsigned i = 0; i < 4; i++)
      if (written[i]) *written[i] = sizes[i];
    if (!brolt_is_null(session)) *session_out = BroltObject{capp_session_invoke, session.context};
  }
  if (result) *result = res;
  if (origin) *origin = org;
  return 0;
}

TEE_Result TEE_OpenTASession(const TEE_UUID *destination, uint32_t cancellationRequestTimeout, uint32_t paramTypes,
                             TEE_Param params[4], TEE_TASessionHandle *session, uint32_t *returnOrigin) {
  if (returnOrigin) *returnOrigin = TEE_ORIGIN_TEE;
  if ((paramTypes >> 16) || !destination || !session) {
    vesk_log(VESK_LOG_FATAL, "[%s] Bad Params: %p %p %p", __func__, (void *)(uintptr_t)paramTypes,
             (const void *)destination, (void *)session);
    return TEE_ERROR_BAD_PARAMETERS;
  }
  if (bad_types(paramTypes)) {
    vesk_log(VESK_LOG_FATAL, "[%s] Bad paramTypes: %p", __func__, (void *)(uintptr_t)paramTypes);
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  BroltObject os;
  vesk_open_singleton(&os, TEE_OS_CLASS_GP_INTERNAL);
  if (brolt_is_null(os)) return TEE_ERROR_ACCESS_DENIED;
  GPTASessionRecord *h = (GPTASessionRecord *)vesk_malloc(sizeof *h);
  *session = (TEE_TASessionHandle)h;
  if (!h) {
    vesk_log(VESK_LOG_FATAL, "[%s] Out of memory: %u bytes", __func__, (unsigned)sizeof *h);
    brolt_release(&os);
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  TEE_Param none[4] = {};
  GPParams *p = GPParams_newFromCA(paramTypes, params ? params : none);
  if (!p) {
    vesk_free(h);
    *session = nullptr;
    brolt_release(&os);
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  uint8_t head[16], uuid[16], out0[24] = {};
  farrow_wr32(head, current_cancellation_id());
  farrow_wr32(head + 4, cancellationRequestTimeout);
  farrow_wr32(head + 8, paramTypes);
  farrow_wr32(head + 12, 0);
  farrow_wr32(uuid, destination->timeLow);
  uuid[4] = (uint8_t)destination->timeMid;
  uuid[5] = (uint8_t)(destination->timeMid >> 8);
  uuid[6] = (uint8_t)destination->timeHiAndVersion;
  uuid[7] = (uint8_t)(destination->timeHiAndVersion >> 8);
  memcpy(uuid + 8, destination->clockSeqAndNode, 8);
  BroltArg a[16] = {};
  brolt_in(&a[0], head, sizeof head);
  brolt_in(&a[1], uuid, sizeof uuid);
  brolt_out(&a[6], out0, sizeof out0);
  put_params(a, 2, 7, p);
  const int32_t r = brolt_invoke(os, kOsOpenSession, a, BROLT_COUNTS(6, 5, 4, 1));
  brolt_release(&os);
  TEE_Result result;
  if (r != 0) {
    vesk_log(VESK_LOG_FATAL, "[%s] IGPInternal_openSession failed: %d", __func__, (int)r);
    if (r == kFrameworkDefunct) result = TEE_ERROR_TARGET_DEAD;
    else if (r == kFrameworkBusy) result = TEE_ERROR_BUSY;
    else {
      GPParams_free(p);
      TEE_Panic(TEE_ERROR_GENERIC);
    }
  } else {
    take_output_sizes(a, 7, p);
    h->remote = a[15].o;
    if (returnOrigin) *returnOrigin = farrow_rd32(out0 + 20);
    if (params) copy_sizes_back(params, paramTypes, out0);
    result = farrow_rd32(out0 + 16);
  }
  if (result != 0) {
    vesk_log(VESK_LOG_FATAL, "[%s] Failed to open a session with TA: 0x%08X", __func__, (unsigned)result);
    brolt_release(&h->remote);
    vesk_free(h);
    *session = nullptr;
  }
  GPParams_free(p);
  return result;
}

TEE_Result TEE_InvokeTACommand(TEE_TASessionHandle session, uint32_t cancellationRequestTimeout, uint32_t commandID,
                               uint32_t paramTypes, TEE_Param params[4], uint32_t *returnOrigin) {
  if (returnOrigin) *returnOrigin = TEE_ORIGIN_TEE;
  GPTASessionRecord *h = (GPTASessionRecord *)session;
  if (!h || (paramTypes >> 16)) {
    vesk_log(VESK_LOG_FATAL, "[%s] Bad Params: %p %p", __func__, (void *)h, (void *)(uintptr_t)paramTypes);
    return TEE_ERROR_BAD_PARAMETERS;
  }
  if (bad_types(paramTypes)) {
    vesk_log(VESK_LOG_FATAL, "[%s] Bad paramTypes: %p", __func__, (void *)(uintptr_t)paramTypes);
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  TEE_Param none[4] = {};
  GPParams *p = GPParams_newFromCA(paramTypes, params ? params : none);
  if (!p) return TEE_ERROR_OUT_OF_MEMORY;
  uint8_t out0[24] = {};
  BroltArg a[14] = {};
  int32_t r = TEE_OS_EINVAL;
  bool full = false;
  if (!h->short_protocol) {
    uint8_t head[20];
    farrow_wr32(head, commandID);
    farrow_wr32(head + 4, current_cancellation_id());
    farrow_wr32(head + 8, cancellationRequestTimeout);
    farrow_wr32(head + 12, paramTypes);
    farrow_wr32(head + 16, 0);
    brolt_in(&a[0], head, sizeof head);
    brolt_out(&a[5], out0, sizeof out0);
    put_params(a, 1, 6, p);
    r = brolt_invoke(h->remote, 1, a, BROLT_COUNTS(5, 5, 4, 0));
    full = r != TEE_OS_EINVAL;
  }
  if (!full) {
    uint8_t head[12], o[8] = {};
    farrow_wr32(head, commandID);
    farrow_wr32(head + 4, cancellationRequestTimeout);
    farrow_wr32(head + 8, paramTypes);
    memset(a, 0, sizeof a);
    brolt_in(&a[0], head, sizeof head);
    brolt_out(&a[5], o, sizeof o);
    put_params(a, 1, 6, p);
    r = brolt_invoke(h->remote, 1, a, BROLT_COUNTS(5, 5, 0, 0));
    if (r == 0) {
      h->short_protocol = 1;
      memset(out0, 0, 16);
      memcpy(out0 + 16, o, 8);
    }
  }
  if (r != 0) {
    vesk_log(VESK_LOG_FATAL, "[%s] IGPSession_invokeCommand failed: %d", __func__, (int)r);
    if (r == kFrameworkDefunct) {
      GPParams_free(p);
      return TEE_ERROR_TARGET_DEAD;
    }
    GPParams_free(p);
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  take_output_sizes(a, 6, p);
  if (returnOrigin) *returnOrigin = farrow_rd32(out0 + 20);
  if (params) copy_sizes_back(params, paramTypes, out0);
  GPParams_free(p);
  return farrow_rd32(out0 + 16);
}

void TEE_CloseTASession(TEE_TASessionHandle session) {
  GPTASessionRecord *h = (GPTASessionRecord *)session;
  if (!h) return;
  (void)brolt_invoke(h->remote, 0, nullptr, 0);
  brolt_release(&h->remote);
  vesk_free(h);
}
