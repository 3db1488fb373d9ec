/*
 * Object invocation from the TA's side: remote objects (the trusted OS's
 * and other TAs', all {broltIPC, handle}), services opened by class id and
 * the singleton cache that keeps one of each, the TA's exit, the server
 * loop, and one-call helpers for the library's thin service clients.
 *
 * References: an object in an output slot carries one reference for the
 * caller. The singleton cache holds one reference per class until
 * Farrow_release; vesk_open_singleton hands out a further one, which the
 * library's own callers keep (so a cached object lives at least until
 * Farrow_release) -- farrow_invoke_singleton releases it instead.
 */
#include "farrow_internal.h"

FARROW_API int32_t broltIPC(void *handle, uint32_t op, BroltArg *args, uint32_t counts) {
  uint64_t r = 0;
  vesk_syscall64(&r, TEE_OS_SVC_BROLT_IPC, (uintptr_t)handle, op, (uintptr_t)args, counts);
  const int32_t result = (int32_t)(uint32_t)r;
  const uint32_t kept = (uint32_t)(r >> 32);
  const uint32_t bi = BROLT_COUNTS_BI(counts), bo = BROLT_COUNTS_BO(counts);
  const uint32_t oi = BROLT_COUNTS_OI(counts), oo = BROLT_COUNTS_OO(counts);
  /* The trusted OS keeps a reference of the local input objects it names. */
  for (uint32_t k = 0; k < oi; k++)
    if (kept & (1u << k)) brolt_retain(args[bi + bo + k].o);
  /* A local object that came back through the trusted OS is the caller's now. */
  if (result == 0)
    for (uint32_t k = 0; k < oo; k++) {
      BroltObject o = args[bi + bo + oi + k].o;
      if (o.invoke && o.invoke != broltIPC) brolt_retain(o);
    }
  return result;
}

int32_t vesk_open(uint32_t class_id, BroltObject *out) {
  LibraryContext *c = farrow_ctx();
  uint8_t id[4];
  farrow_wr32(id, class_id);
  BroltArg a[2];
  brolt_in(&a[0], id, 4);
  a[1].o.invoke = 0;
  a[1].o.context = 0;
  const int32_t r = brolt_invoke(c->env, TEE_OS_ENV_OPEN, a, BROLT_COUNTS(1, 0, 0, 1));
  *out = a[1].o;
  if (r == 0 && brolt_is_null(a[1].o)) return 1;
  return r;
}

void vesk_open_singleton(BroltObject *out, uint32_t class_id) {
  LibraryContext *c = farrow_ctx();
  BroltObject o = ObjectList_find(&c->singletons, class_id);
  if (!brolt_is_null(o)) {
    *out = o;
    return;
  }
  out->invoke = 0;
  out->context = 0;
  if (vesk_open(class_id, &o) != 0) {
    brolt_release(&o);
    return;
  }
  if (ObjectList_append(&c->singletons, class_id, o) != 0) {
    brolt_release(&o);
    return;
  }
  *out = o;
}

int32_t broltExit(int32_t code) {
  uint8_t w[4];
  farrow_wr32(w, (uint32_t)code);
  BroltArg a[1];
  brolt_in(&a[0], w, 4);
  return brolt_invoke(farrow_ctx()->env, TEE_OS_ENV_EXIT, a, BROLT_COUNTS(1, 0, 0, 0));
}

void farrow_stop(void) {
  broltExit(-1);
  /* The environment's exit does not come back on the TA's own thread; if
   * it ever did, nothing of the TA may run on. */
  for (;;) __builtin_trap();
}

void vesk_err_fatal(void) { farrow_stop(); }

int32_t broltServerLoop(BroltServerState *s) {
  for (;;) {
    if (brolt_invoke(s->channel, 0, 0, 0) != 0) return broltExit(0);
    const uint32_t counts = s->counts;
    if (s->outputs_pending) {
      const uint32_t first = BROLT_COUNTS_BI(counts) + BROLT_COUNTS_BO(counts) + BROLT_COUNTS_OI(counts);
      for (uint32_t k = 0; k < BROLT_COUNTS_OO(counts); k++) brolt_release(&s->args[first + k].o);
      s->outputs_pending = 0;
      continue;
    }
    s->result = brolt_invoke(s->target, s->op, s->args, counts);
    s->outputs_pending = s->result == 0 && BROLT_COUNTS_OO(counts) != 0;
  }
}

int32_t farrow_invoke_once(uint32_t class_id, uint32_t op, BroltArg *args, uint32_t counts, int *opened) {
  BroltObject o;
  if (vesk_open(class_id, &o) != 0) {
    brolt_release(&o);
    if (opened) *opened = 0;
    return -1;
  }
  if (opened) *opened = 1;
  const int32_t r = brolt_invoke(o, op, args, counts);
  brolt_release(&o);
  return r;
}

int32_t farrow_invoke_singleton(uint32_t class_id, uint32_t op, BroltArg *args, uint32_t counts, int *opened) {
  BroltObject o;
  vesk_open_singleton(&o, class_id);
  if (brolt_is_null(o)) {
    if (opened) *opened = 0;
    return -1;
  }
  if (opened) *opened = 1;
  const int32_t r = brolt_invoke(o, op, args, counts);
  brolt_release(&o); /* the cache keeps its own */
  return r;
}
