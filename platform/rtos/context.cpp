// Contexts of the simulated core: every kernel thread runs on a stack of
// its own, and all of them on the one host thread of the core. A switch
// pushes the callee-saved registers and the floating-point control words on
// the running stack, stores the stack pointer, loads the next context's and
// pops its registers: the next context returns from its own earlier switch
// (or, the first time, enters its thread). The caller-saved registers are
// the compiler's to save around the call, as for any function.
//
//   rtos_context_swap(&from_sp, to_sp)   the switch (x86-64 code below)
//   rtos_context_first                   where a new context's first switch
//                                        returns to: calls entry(arg)
//
// AddressSanitizer is told of every switch (its fiber calls), so that it
// checks each stack against its own bounds, and LeakSanitizer scans every
// thread's stack as it scans a host thread's, and the host stack of the
// kernel's caller too: while a thread runs, the sanitizer takes the
// thread's stack for the host thread's own, and a process that ends from
// a kernel thread would otherwise leave the caller's frames unscanned.
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "internal.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RTOS_CONTEXT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RTOS_CONTEXT_ASAN 1
#endif
#if defined(RTOS_CONTEXT_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

#if !defined(__x86_64__)
#error "kernel contexts are switched with x86-64 code"
#endif

extern "C" {
void rtos_context_swap(void **from_sp, void *to_sp);
void rtos_context_first();
}

asm(R"(
  .text
  .globl rtos_context_swap
  .type rtos_context_swap, @function
rtos_context_swap:
  .cfi_startproc
  push %rbp
  push %rbx
  push %r12
  push %r13
  push %r14
  push %r15
  sub $16, %rsp
  stmxcsr 8(%rsp)
  fnstcw (%rsp)
  mov %rsp, (%rdi)
  mov %rsi, %rsp
  ldmxcsr 8(%rsp)
  fldcw (%rsp)
  add $16, %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbx
  pop %rbp
  ret
  .cfi_endproc
  .size rtos_context_swap, .-rtos_context_swap

  .globl rtos_context_first
  .type rtos_context_first, @function
rtos_context_first:
  .cfi_startproc
  .cfi_undefined rip
  xor %ebp, %ebp
  mov %r12, %rdi
  call *%r13
  ud2
  .cfi_endproc
  .size rtos_context_first, .-rtos_context_first
)");

namespace rtos_internal {

void context_prepare(Host *h, void *lo, size_t bytes, void (*entry)(void *), void *arg) {
  h->stack_lo = lo;
  h->stack_bytes = bytes;
  // From the top down: a free slot that keeps the entry's stack aligned as
  // a call's would be, the return address, rbp, rbx, r12 (arg), r13
  // (entry), r14, r15, then the two control words (x87 below, SSE above).
  auto top = (reinterpret_cast<uintptr_t>(lo) + bytes) & ~uintptr_t(15);
  auto *w = reinterpret_cast<uint64_t *>(top);
  w[-2] = 0;
  w[-3] = reinterpret_cast<uintptr_t>(&rtos_context_first);
  w[-4] = 0;                                    // rbp
  w[-5] = 0;                                    // rbx
  w[-6] = reinterpret_cast<uintptr_t>(arg);     // r12
  w[-7] = reinterpret_cast<uintptr_t>(entry);   // r13
  w[-8] = 0;                                    // r14
  w[-9] = 0;                                    // r15
  uint32_t mxcsr;
  uint16_t fcw;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fcw));
  w[-10] = mxcsr;
  w[-11] = fcw;
  h->sp = &w[-11];
#if defined(RTOS_CONTEXT_ASAN)
  __lsan_register_root_region(lo, bytes);
#endif
}

void context_switch(Ctx *from, Ctx *to, bool from_done) {
  K.switch_from = from;
#if defined(RTOS_CONTEXT_ASAN)
  __sanitizer_start_switch_fiber(from_done ? nullptr : &from->fake_stack, to->stack_lo, to->stack_bytes);
#else
  (void)from_done;
#endif
  rtos_context_swap(&from->sp, to->sp);
#if defined(RTOS_CONTEXT_ASAN)
  Ctx *prev = K.switch_from;
  __sanitizer_finish_switch_fiber(from->fake_stack, &prev->stack_lo, &prev->stack_bytes);
#endif
}

void context_started() {
#if defined(RTOS_CONTEXT_ASAN)
  Ctx *prev = K.switch_from;
  __sanitizer_finish_switch_fiber(nullptr, &prev->stack_lo, &prev->stack_bytes);
#endif
}

void context_host_stack(bool keep) {
#if defined(RTOS_CONTEXT_ASAN)
  static void *lo = nullptr;
  static size_t bytes = 0;
  if (lo) __lsan_unregister_root_region(lo, bytes);
  lo = nullptr;
  pthread_attr_t a;
  if (!keep || pthread_getattr_np(pthread_self(), &a) != 0) return;
  if (pthread_attr_getstack(&a, &lo, &bytes) != 0) lo = nullptr;
  pthread_attr_destroy(&a);
  if (lo) __lsan_register_root_region(lo, bytes);
#else
  (void)keep;
#endif
}

void context_release(Host *h) {
#if defined(RTOS_CONTEXT_ASAN)
  if (h->stack_lo) {
    __lsan_unregister_root_region(h->stack_lo, h->stack_bytes);
    __asan_unpoison_memory_region(h->stack_lo, h->stack_bytes);
  }
#else
  (void)h;
#endif
}

}  // namespace rtos_internal
