#include "in_process_image.h"

#include "boot/boot.h"
#include "err.h"
#include "hw/hw.h"
#include "msg.h"
#include "rcevt.h"
#include "rtos/rtos.h"
#include "sys_m.h"
#include "ymra_rm.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace testsupport {
namespace {

const std::function<void()> *g_scenario;
unsigned g_priority;

void scenario_main(void *) {
  // "initgroups" is signalled once the last start-up group has completed.
  rcevt_wait_count_name("initgroups", 1);
  (*g_scenario)();
  sys_m_shutdown();
}

void create_scenario_thread() {
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "test_scenario");
  zelt_thread_attr_set_priority(&a, g_priority);
  zelt_thread_attr_set_stack_size(&a, 16384);
  zelt_thread_t t;
  zelt_thread_create(&t, &a, scenario_main, nullptr);
}

}  // namespace

int run_in_process_image(const std::function<void()> &scenario, const InProcessImageOptions &opt) {
  g_scenario = &scenario;
  g_priority = opt.scenario_priority;
  hw_board_init();
  hw_clock_set_virtual(opt.virtual_time);
  rtos_config cfg{};
  cfg.virtual_time = opt.virtual_time;
  zelt_boot_set_kernel_config(&cfg);
  zelt_set_early_hook(create_scenario_thread);
  // The services that take over the kernel's reports and module requests,
  // before the kernel's first instruction.
  err_kernel_handler_install();
  diag_msg_kernel_sink_install();
  ymra_rm_kernel_hooks_install();
  boot_options bo{nullptr};  // no state folder: nothing is kept across runs
  return boot_run(&bo, zelt_reset_entry);
}

}  // namespace testsupport
