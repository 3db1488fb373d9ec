// Chip reset: hands control to the boot loader stand-in's reset handler, or
// ends the process with the reset's code when none is installed. Works from
// any host thread: no destructors run, only the console file and stdio are
// flushed first so the crash record in the log survives, and the UARTs'
// bytes already off the wire reach their host ends.
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "hw/hw.h"
#include "hw_internal.h"

namespace {
std::atomic<void (*)(int)> g_handler{nullptr};
std::atomic<void (*)(const uint8_t *, uint32_t)> g_abort_keeper{nullptr};
static_assert(std::atomic<void (*)(const uint8_t *, uint32_t)>::is_always_lock_free,
              "read from a signal handler");
}

extern "C" {

void hw_set_reset_handler(void (*handler)(int exit_code)) { g_handler = handler; }

void hw_set_abort_keeper(void (*keeper)(const uint8_t *, uint32_t)) { g_abort_keeper = keeper; }

void hw_keep_abort(const uint8_t *record, uint32_t len) {
  if (auto k = g_abort_keeper.load()) k(record, len);
}

void hw_reset(int exit_code) {
  hw_internal::console_flush(exit_code != 0);
  hw_internal::uart_host_out_flush();
  if (auto h = g_handler.load()) h(exit_code);
  // No handler, or it came back: the run ends here.
  std::fflush(nullptr);
  _exit(exit_code);
}

}  // extern "C"
