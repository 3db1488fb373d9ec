// Boot loader stand-in. It wires what the chip's boot ROM and power logic
// do around the image: the power-off line ends the kernel's run, a reset
// ends the process with the reset's code after the console is flushed, and
// the secure world's CPU suspend "powers the core down" and wakes it at the
// resume address.
#include "boot/boot.h"

#include <unistd.h>

#include <cstdio>

#include "hw/hw.h"
#include "hw/power.h"
#include "rtos/rtos.h"
#include "secure/secure.h"

namespace {

void on_power_off(int code) { rtos_kernel_stop(code); }

void on_reset(int code) {
  std::fflush(nullptr);
  _exit(code);
}

// The core powers down and wakes at once: the boot ROM jumps to the resume
// address, which is the image's reset handler (it takes the warm path).
void on_cpu_suspend(uint64_t resume_addr) {
  auto resume = reinterpret_cast<void (*)(void)>(static_cast<uintptr_t>(resume_addr));
  resume();
}

}  // namespace

extern "C" int boot_run(const boot_options *opt, int (*reset_entry)(void)) {
  (void)opt;
  hw_set_power_off_handler(on_power_off);
  hw_set_reset_handler(on_reset);
  secure_set_cpu_suspend_handler(on_cpu_suspend);
  return reset_entry();
}
