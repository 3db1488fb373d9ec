// Runs a test body in a fresh kernel beside the modem stand-in without its
// G-Link engine (shared memory and the state bits only), after this
// processor's shared memory and deferred-service workers are up. setup runs
// before the driver under test starts (init), so it can shape what an
// earlier run left in shared memory.
#ifndef TESTS_SUPPORT_BARE_MODEM_HARNESS_H
#define TESTS_SUPPORT_BARE_MODEM_HARNESS_H

#include <functional>

#include "dsr.h"
#include "kernel_harness.h"
#include "modem/modem.h"
#include "smem.h"
#include "zelt_boot.h"

namespace ktest {

inline int run_beside_bare_modem(void (*init)(), const std::function<void()> &body,
                                 const std::function<void()> &setup = {}, uint32_t priority = kBodyPriority) {
  // Each run stands for a boot: what the last one left in the drivers'
  // state goes first, as at a cold start.
  zelt_boot_reset_run();
  return run_in_kernel([&] {
    modem_config c;
    modem_config_default(&c);
    c.glink = 0;
    ASSERT_EQ(0, modem_start(&c));
    smem_init();
    dsr_init();
    if (setup) setup();
    init();
    body();
  }, priority);
}

}  // namespace ktest
#endif
