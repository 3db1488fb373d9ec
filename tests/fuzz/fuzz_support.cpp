// What the kernel and image fuzz mains share (fuzz_kernel.h).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz_kernel.h"
#include "hw/hw.h"
#include "zelt.h"

void fuzz_settle(uint32_t ms) { zelt_sleep_timetick(hw::ms_to_ticks(ms)); }

void fuzz_watch_resets() {
  hw_console_set_echo(1);
  hw_set_reset_handler([](int code) {
    // stderr is unbuffered, so this line is out before abort, which need not flush streams.
    std::fprintf(stderr, "fuzz: the board was reset (exit code %d)\n", code);
    std::abort();
  });
}

namespace {
void alarm_mask(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  // Changes the calling thread's mask only, and SIGALRM alone in it.
  pthread_sigmask(how, &set, nullptr);
}
}  // namespace

void fuzz_block_alarm() { alarm_mask(SIG_BLOCK); }
void fuzz_take_alarm() { alarm_mask(SIG_UNBLOCK); }

void fuzz_touch(const void *p, size_t n) {
  // Volatile, so the compiler must keep each read although the sum is never used; with n 0, p is
  // not read.
  static volatile uint8_t sink;
  const auto *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++) sink = static_cast<uint8_t>(sink + b[i]);
}
