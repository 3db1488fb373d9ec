// Platform main: starts the start-up sequencer and then stays on in the
// kernel_root thread as the exception loop, which turns a fault of a kernel
// thread into a fatal error.
#include <cstdio>

#include "rcinit.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_report.h"

extern "C" rtos_thread *zelt_exception_thread(void);

namespace {
constexpr uint32_t kRcinitStack = 6144;

[[noreturn]] void coremain_exception_loop() {
  for (;;) {
    uint32_t instr = 0, extra = 0, fault = 0, cause = 0;
    int tid = zelt_exception_wait(&instr, &extra, &fault, &cause);
    if (tid == -1) {
      rtos_thread_suspend(rtos_thread_identify());
      continue;
    }
    rtos_interrupt_control(RTOS_INT_DISABLE);
    rtos_thread_suspend(zelt_exception_thread());
    char text[80];
    std::snprintf(text, sizeof text, "ExIPC: Page Fault @ %lx, and instruction addr: %x, TID: %x",
                  (unsigned long)fault, instr, (uint32_t)tid);
    ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_FATAL, "%s", text);
    static const err_const_type rec_proto = {0, "Exception detected", ""};
    err_const_type rec = rec_proto;
    rec.line = (uint16_t)instr;
    zelt_fatal(&rec, 0, 0, 0);
  }
}
}  // namespace

extern "C" void coremain_main(void) {
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "RCINIT");
  zelt_thread_attr_set_stack_size(&a, kRcinitStack);
  zelt_thread_attr_set_priority(&a, (uint16_t)rcinit_lookup_prio("rcinit"));
  zelt_thread_t t;
  if (zelt_thread_create(&t, &a, [](void *) { rcinit_main(); }, nullptr) != 0)
    ZELT_FATAL_AT("coremain", 85, 0, 0, 0);
  coremain_exception_loop();
}
