/*
 * A stand-in for the common library Farrow, for tests of the trusted OS
 * and the TEE client until the library exists: the three exports the
 * trusted OS needs (tee_os.h) and two helpers the test application binds
 * to by name. It is signed as "Farrow" into the test images' folder.
 */
#include "tee_os.h"

TEE_OS_THREAD_LOCAL void *vesk_tpidruro;
tee_os_svc_fn vesk_svc_gate;

/* A supervisor call: number in r0, words in r4..r9, result r0 (and r1). */
int32_t mf_syscall(int32_t number, const uintptr_t w[6], uintptr_t *high) {
  tee_os_svc_regs regs = {{0}};
  regs.r[0] = (uintptr_t)(uint32_t)number;
  for (int i = 0; i < 6; i++) regs.r[4 + i] = w ? w[i] : 0;
  vesk_svc_gate(TEE_OS_SVC_IMMEDIATE, &regs);
  if (high) *high = regs.r[1];
  return (int32_t)(uint32_t)regs.r[0];
}

int32_t broltIPC(void *handle, uint32_t op, BroltArg *args, uint32_t counts) {
  const uintptr_t w[6] = {(uintptr_t)handle, op, (uintptr_t)args, counts, 0, 0};
  return mf_syscall(TEE_OS_SVC_BROLT_IPC, w, 0);
}

void *mf_thread_register(void) { return vesk_tpidruro; }
