/*
 * A small trusted application for tests of the trusted OS and the TEE
 * client, built on the Farrow stand-in (mini_farrow.c). Its module object
 * opens its class (any class id but 0) into its service object, whose
 * operations reach what a TA reaches of the trusted OS:
 *
 *  op 0  echo: input buffer into output buffer
 *  op 1  log: the input as one log line (environment op 1)
 *  op 2  listener request: in 0 the 4-byte listener id, in 1 the request;
 *        out the response (class 48); the service's result is returned
 *  op 3  key derivation: in the label; out the key (class 11 op 1)
 *  op 4  credentials: out the caller's "ccrd" value
 *  op 5  exit: environment op 2 with the 4-byte code of the input
 *  op 6  supervisor call: in {i32 number, six u32 words, then at most 256
 *        bytes for a scratch area}; a word 0xFFFFFF00 + k (k 0..3) stands
 *        for the address of byte 64 k of the scratch area; out {r0, r1,
 *        the scratch area after the call}
 *  op 7  thread register: out 1 when it holds this TA's block since start
 *  op 8  open a class: in the 4-byte class; out object (any result passed)
 *  op 9  nothing (the cheapest invocation)
 *  op 10 uptime: out 8 bytes (class 18)
 *  op 11 random: out filled (class 17)
 */
#include <string.h>

#include "tee_os.h"

/* Built twice: as "teetest" (class 0x7e5) and, with TEETEST_OTHER, as
 * "teeother" (class 0x7e6). */
#ifdef TEETEST_OTHER
#define TEETEST_META "n=teeother;s=7e6"
#else
#define TEETEST_META "n=teetest;s=7e5"
#endif

int32_t mf_syscall(int32_t number, const uintptr_t w[6], uintptr_t *high);
void *mf_thread_register(void);

const char TA_METADATA[] = TEETEST_META;

static BroltObject g_env;
static void *g_register;
static BroltObject g_creds;

static int32_t call(BroltObject o, uint32_t op, BroltArg *a, uint32_t counts) {
  return o.invoke ? o.invoke(o.context, op, a, counts) : 1;
}

static void release(BroltObject *o) {
  if (o->invoke) o->invoke(o->context, BROLT_OP_RELEASE, 0, 0);
  o->invoke = 0;
}

static int32_t open_class(uint32_t cls, BroltObject *out) {
  BroltArg a[2];
  memset(a, 0, sizeof a);
  a[0].b.ptr = &cls;
  a[0].b.size = 4;
  const int32_t r = call(g_env, TEE_OS_ENV_OPEN, a, 0x1001);
  *out = a[1].o;
  return r;
}

/* Opens a class, makes one invocation with one input and one output, and
 * releases it. */
static int32_t service(uint32_t cls, uint32_t op, BroltArg *a, uint32_t counts) {
  BroltObject s;
  int32_t r = open_class(cls, &s);
  if (r != 0) return r;
  r = call(s, op, a, counts);
  release(&s);
  return r;
}

static int32_t svc_invoke(void *ctx, uint32_t op, BroltArg *a, uint32_t counts) {
  (void)ctx;
  op &= BROLT_OP_MASK;
  if (op == BROLT_OP_RETAIN || op == BROLT_OP_RELEASE) return 0;
  switch (op) {
    case 0:
      if (counts != 0x11 || a[1].b.size < a[0].b.size) return 2;
      memcpy(a[1].b.ptr, a[0].b.ptr, a[0].b.size);
      a[1].b.size = a[0].b.size;
      return 0;
    case 1: {
      if (counts != 0x1) return 2;
      BroltArg l[1] = {a[0]};
      return call(g_env, TEE_OS_ENV_LOG, l, 0x1);
    }
    case 2:
      if (counts != 0x12) return 2;
      return service(TEE_OS_CLASS_LISTENER, 0, a, 0x12);
    case 3: {
      if (counts != 0x11) return 2;
      BroltArg k[4];
      memset(k, 0, sizeof k);
      k[1] = a[0];
      k[3] = a[1];
      const int32_t r = service(TEE_OS_CLASS_CRYPTO_DEVICE, 1, k, 0x13);
      a[1] = k[3];
      return r;
    }
    case 4: {
      if (counts != 0x10) return 2;
      BroltArg c[2];
      c[0].b.ptr = (void *)"ccrd";
      c[0].b.size = 4;
      c[1] = a[0];
      const int32_t r = call(g_creds, 1, c, 0x11);
      a[0] = c[1];
      return r;
    }
    case 5: {
      if (counts != 0x1) return 2;
      BroltArg e[1] = {a[0]};
      return call(g_env, TEE_OS_ENV_EXIT, e, 0x1);
    }
    case 6: {
      static uint8_t scratch[256];
      if (counts != 0x11 || a[0].b.size < 28 || a[0].b.size > 28 + sizeof scratch || a[1].b.size < 8) return 2;
      const uint32_t *in = (const uint32_t *)a[0].b.ptr;
      memset(scratch, 0, sizeof scratch);
      memcpy(scratch, (const uint8_t *)a[0].b.ptr + 28, a[0].b.size - 28);
      uintptr_t w[6];
      for (int i = 0; i < 6; i++)
        w[i] = (in[1 + i] & ~3u) == 0xFFFFFF00u ? (uintptr_t)(scratch + 64 * (in[1 + i] & 3u)) : in[1 + i];
      uintptr_t high = 0;
      uint8_t *out = (uint8_t *)a[1].b.ptr;
      const uint32_t r0 = (uint32_t)mf_syscall((int32_t)in[0], w, &high), r1 = (uint32_t)high;
      memcpy(out, &r0, 4);
      memcpy(out + 4, &r1, 4);
      size_t n = a[1].b.size - 8 < sizeof scratch ? a[1].b.size - 8 : sizeof scratch;
      memcpy(out + 8, scratch, n);
      a[1].b.size = 8 + n;
      return 0;
    }
    case 7:
      if (counts != 0x10 || a[0].b.size < 4) return 2;
      *(uint32_t *)a[0].b.ptr = g_register && mf_thread_register() == g_register ? 1 : 0;
      a[0].b.size = 4;
      return 0;
    case 8:
      if (counts != 0x1001 || a[0].b.size != 4) return 2;
      return open_class(*(const uint32_t *)a[0].b.ptr, &a[1].o);
    case 9:
      return 0;
    case 10:
      if (counts != 0x10) return 2;
      return service(TEE_OS_CLASS_CLOCK, 0, a, 0x10);
    case 11:
      if (counts != 0x10) return 2;
      return service(TEE_OS_CLASS_RANDOM, 0, a, 0x10);
    default:
      return 2;
  }
}

static int32_t module_invoke(void *ctx, uint32_t op, BroltArg *a, uint32_t counts) {
  (void)ctx;
  op &= BROLT_OP_MASK;
  if (op == BROLT_OP_RETAIN || op == BROLT_OP_RELEASE) return 0;
  if (op == 0 && counts == 0x1101 && a[0].b.size == 4) {
    const uint32_t cls = *(const uint32_t *)a[0].b.ptr;
    if (cls == 0) return 2;  /* no legacy app object */
    /* The credentials of the last opener are kept for op 4. */
    release(&g_creds);
    g_creds = a[1].o;
    if (g_creds.invoke) g_creds.invoke(g_creds.context, BROLT_OP_RETAIN, 0, 0);
    a[2].o.invoke = svc_invoke;
    a[2].o.context = 0;
    return 0;
  }
  if (op == 1) {
    release(&g_creds);
    release(&g_env);
    return 0;
  }
  return 2;
}

int32_t CElfFile_invoke(void *ctx, uint32_t op, BroltArg *a, uint32_t counts) {
  (void)ctx;
  op &= BROLT_OP_MASK;
  if (op == BROLT_OP_RETAIN || op == BROLT_OP_RELEASE) return 0;
  if (op != 0 || counts != 0x1200) return 2;
  g_env = a[0].o;
  g_env.invoke(g_env.context, BROLT_OP_RETAIN, 0, 0);
  g_register = mf_thread_register();
  a[2].o.invoke = module_invoke;
  a[2].o.context = 0;
  return 0;
}
