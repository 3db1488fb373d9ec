// The TLS library, loaded on its first call rather than at process start.
//
// Why: the library keeps about 49 KB of thread-local data. A library the
// executable names is laid out in every host thread's static TLS block,
// which the C library clears as each thread starts, so every kernel thread
// and device-model thread of an image (over a hundred) carried those pages
// resident. Loaded with dlopen, the library's TLS is dynamic: a thread gets
// its block only when it first touches it, which only the threads doing TLS,
// DTLS or its hashes do.
//
// How: every function of the library the image calls (lazy_wolfssl_names.h)
// gets a stub here of the same name, which jumps through its slot. A
// constructor loads the library and fills every slot before main, on the
// main thread's stack: loading takes tens of kilobytes of stack, more than
// a module thread's stack in module memory holds. A stub whose slot is
// still empty (a call from another constructor that ran first) goes to
// lazy_wolfssl_first_call, which saves the argument registers, loads the
// library and then makes the call. The stubs keep the library's own
// signatures: callers include its headers as before and link this in its
// place (the CMake target `wolfssl`). A library that will not load, or
// lacks a listed function, ends the process with a message.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

namespace {

const char *const kNames[] = {
#define LAZY(name) #name,
#include "lazy_wolfssl_names.h"
#undef LAZY
};

}  // namespace

extern "C" {

// Filled by lazy_wolfssl_load; read by the stubs without a lock (a slot is
// stored once, after the library is loaded).
__attribute__((visibility("hidden"))) void *lazy_wolfssl_slots[std::size(kNames)];

__attribute__((visibility("hidden"), used)) void lazy_wolfssl_load() {
  static std::once_flag once;
  std::call_once(once, [] {
    void *lib = dlopen(LAZY_WOLFSSL_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      std::fprintf(stderr, "cannot load the TLS library %s: %s\n", LAZY_WOLFSSL_PATH, dlerror());
      std::abort();
    }
    for (size_t i = 0; i < std::size(kNames); i++) {
      void *fn = dlsym(lib, kNames[i]);
      if (!fn) {
        std::fprintf(stderr, "the TLS library %s has no %s\n", LAZY_WOLFSSL_PATH, kNames[i]);
        std::abort();
      }
      __atomic_store_n(&lazy_wolfssl_slots[i], fn, __ATOMIC_RELEASE);
    }
  });
}

}  // extern "C"

namespace {

__attribute__((constructor)) void load_before_main() { lazy_wolfssl_load(); }

}  // namespace

// x86-64 System V: arguments in rdi, rsi, rdx, rcx, r8, r9 and xmm0-7, al the
// vector-register count of a variadic call; r10 and r11 are free scratch at a
// call's entry. A stub is entered with rsp 8 past a 16-byte boundary; eight
// pushes and 136 bytes keep the call to the loader aligned.
#define LAZY_STR2(x) #x
#define LAZY_STR(x) LAZY_STR2(x)
asm(R"(
    .text
    .macro LAZY_STUB name, idx
    .globl \name
    .hidden \name
    .type \name, @function
    .p2align 4
\name:
    movq lazy_wolfssl_slots+8*(\idx-lazy_base)(%rip), %r11
    testq %r11, %r11
    jz 1f
    jmp *%r11
1:  movl $(\idx-lazy_base), %r11d
    jmp lazy_wolfssl_first_call
    .size \name, .-\name
    .endm

    .p2align 4
    .type lazy_wolfssl_first_call, @function
lazy_wolfssl_first_call:
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %r8
    pushq %r9
    pushq %rax
    pushq %r11
    subq $136, %rsp
    movdqu %xmm0, 0(%rsp)
    movdqu %xmm1, 16(%rsp)
    movdqu %xmm2, 32(%rsp)
    movdqu %xmm3, 48(%rsp)
    movdqu %xmm4, 64(%rsp)
    movdqu %xmm5, 80(%rsp)
    movdqu %xmm6, 96(%rsp)
    movdqu %xmm7, 112(%rsp)
    call lazy_wolfssl_load
    movdqu 0(%rsp), %xmm0
    movdqu 16(%rsp), %xmm1
    movdqu 32(%rsp), %xmm2
    movdqu 48(%rsp), %xmm3
    movdqu 64(%rsp), %xmm4
    movdqu 80(%rsp), %xmm5
    movdqu 96(%rsp), %xmm6
    movdqu 112(%rsp), %xmm7
    addq $136, %rsp
    popq %r11
    popq %rax
    popq %r9
    popq %r8
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    leaq lazy_wolfssl_slots(%rip), %r10
    movq (%r10,%r11,8), %r11
    jmp *%r11
    .size lazy_wolfssl_first_call, .-lazy_wolfssl_first_call
)"
    // Stub k is stub number __COUNTER__ - lazy_base: the counter may have
    // been used before this point, so the list's numbers start from here.
    ".set lazy_base, " LAZY_STR(__COUNTER__) "+1\n"
#define LAZY(name) "LAZY_STUB " #name ", " LAZY_STR(__COUNTER__) "\n"
#include "lazy_wolfssl_names.h"
#undef LAZY
    ".purgem LAZY_STUB\n");
