// Module stacks: module code runs on a stack inside the module's own
// memory, so that everything it hands the firmware (its locals among them)
// lies in its module window. The kernel-call entry switches back to the
// thread's host stack for the firmware and returns to the module's stack
// afterwards, as the chip's entry page switches to a kernel stack.
//
// Both switches are a few instructions of x86-64 code:
//   rtos_module_run_on_stack(top, fn, arg, &host_sp) stores the host stack
//     pointer, moves to top, calls fn(arg) and moves back;
//   rtos_module_kernel_call(request, p0, p1, p2), when the calling thread
//     runs on its module stack, moves to the stored host stack pointer
//     (keeping the module's on it) and calls rtos_module_kernel_dispatch
//     with the four words; otherwise it calls it in place.
#include <cstdint>

extern "C" {
uintptr_t *rtos_module_host_sp_slot(void);
int32_t rtos_module_kernel_dispatch(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t p2);
}

#if !defined(__x86_64__)
#error "module stacks are switched with x86-64 code"
#endif

asm(R"(
  .text
  .globl rtos_module_run_on_stack
  .type rtos_module_run_on_stack, @function
rtos_module_run_on_stack:
  .cfi_startproc
  push %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  mov %rsp, %rbp
  .cfi_def_cfa_register %rbp
  push %rbx
  push %r12
  mov %rcx, %rbx
  mov %rsp, (%rcx)
  mov %rdi, %rsp
  and $-16, %rsp
  mov %rdx, %rdi
  call *%rsi
  mov (%rbx), %rsp
  movq $0, (%rbx)
  pop %r12
  pop %rbx
  pop %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size rtos_module_run_on_stack, .-rtos_module_run_on_stack

  .globl rtos_module_kernel_call
  .type rtos_module_kernel_call, @function
rtos_module_kernel_call:
  .cfi_startproc
  push %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  mov %rsp, %rbp
  .cfi_def_cfa_register %rbp
  push %rdi
  push %rsi
  push %rdx
  push %rcx
  call rtos_module_host_sp_slot
  pop %rcx
  pop %rdx
  pop %rsi
  pop %rdi
  test %rax, %rax
  jz 1f
  mov (%rax), %r9
  test %r9, %r9
  jz 1f
  mov %rsp, %r10
  mov %r9, %rsp
  and $-16, %rsp
  push %r10
  push %rax
  call rtos_module_kernel_dispatch
  pop %rcx
  pop %r10
  mov %r10, %rsp
  pop %rbp
  .cfi_def_cfa %rsp, 8
  ret
1:
  .cfi_def_cfa %rbp, 16
  call rtos_module_kernel_dispatch
  pop %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size rtos_module_kernel_call, .-rtos_module_kernel_call
)");
