// Runs a benchmark body on one kernel-layer thread of a fresh simulated
// kernel, as the benchmarks that measure firmware code from inside the
// kernel do. The body ends the run with rtos_kernel_stop(code).
#pragma once

#include <cstdint>

#include "rtos/rtos.h"
#include "zelt.h"

namespace bench {

struct KernelThread {
  const char *name;
  uint32_t priority;
  uint32_t stack_bytes;
  void (*body)(void *);
  bool virtual_time = true;
  bool builtin_tick = true;
};

// The kernel's exit code; a thread that cannot be created stops it with 1.
inline int run_on_kernel_thread(const KernelThread &spec) {
  rtos_config cfg{};
  cfg.virtual_time = spec.virtual_time ? 1 : 0;
  cfg.builtin_tick = spec.builtin_tick ? 1 : 0;
  return rtos_kernel_run(
      &cfg,
      [](void *arg) {
        const auto *s = static_cast<const KernelThread *>(arg);
        zelt_thread_layer_init();
        zelt_thread_attr_t a;
        zelt_thread_attr_init(&a);
        zelt_thread_attr_set_name(&a, s->name);
        zelt_thread_attr_set_priority(&a, s->priority);
        zelt_thread_attr_set_stack_size(&a, s->stack_bytes);
        zelt_thread_t t = nullptr;
        if (zelt_thread_create(&t, &a, s->body, nullptr) != ZELT_EOK) rtos_kernel_stop(1);
      },
      const_cast<KernelThread *>(&spec));
}

}  // namespace bench
