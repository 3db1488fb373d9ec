// main() of the kernel fuzz targets: lays out the board, starts the
// simulated kernel on virtual time with its built-in tick, and runs
// libFuzzer's driver on a kernel-layer thread, so that every input is
// handled with the firmware's threads alive around it.
#include "fuzz_kernel.h"

#include "hw/hw.h"
#include "rtos/rtos.h"
#include "zelt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerRunDriver(int *argc, char ***argv, int (*cb)(const uint8_t *data, size_t size));

namespace {

constexpr uint32_t kFuzzPriority = 100;
constexpr uint32_t kFuzzStackBytes = 8192;

struct Args {
  int *argc;
  char ***argv;
};

void fuzz_thread(void *arg) {
  auto *a = static_cast<Args *>(arg);
  fuzz_take_alarm();
  fuzz_setup();
  rtos_kernel_stop(LLVMFuzzerRunDriver(a->argc, a->argv, LLVMFuzzerTestOneInput));
}

void define(void *arg) {
  zelt_thread_layer_init();
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "fuzz");
  zelt_thread_attr_set_priority(&a, kFuzzPriority);
  zelt_thread_attr_set_stack_size(&a, kFuzzStackBytes);
  zelt_thread_t t = nullptr;
  if (zelt_thread_create(&t, &a, fuzz_thread, arg) != ZELT_EOK) rtos_kernel_stop(1);
}

}  // namespace


int main(int argc, char **argv) {
  fuzz_block_alarm();
  hw_board_init();
  fuzz_watch_resets();
  Args args{&argc, &argv};
  rtos_config cfg{};
  cfg.virtual_time = 1;
  cfg.builtin_tick = 1;
  return rtos_kernel_run(&cfg, define, &args);
}
