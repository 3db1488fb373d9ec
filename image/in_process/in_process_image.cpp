#include "in_process_image.h"

#include "board/board.h"
#include "boot/boot.h"
#include "efs.h"
#include "file_seam.h"
#include "hw/hw.h"
#include "image.h"
#include "rcevt.h"
#include "rtos/rtos.h"
#include "sys_m.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace testsupport {
namespace {

const std::function<void()> *g_scenario;
unsigned g_priority;

// Composed when the program loads, so the start-up look-ups answer from the
// image's tables before a boot too.
[[maybe_unused]] const bool g_composed = (image_compose(), true);

void scenario_main(void *) {
  // "initgroups" is signalled once the last start-up group has completed.
  rcevt_wait_count_name("initgroups", 1);
  (*g_scenario)();
  sys_m_shutdown();
}

void put_tee_images() {
  static const board_file_ops ops{file_seam_open, file_seam_read, file_seam_close, file_seam_mem_put};
  board_tee_images_put(&ops);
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
  image_compose();
  hw_board_init();
  hw_clock_set_virtual(opt.virtual_time);
  rtos_config cfg{};
  cfg.virtual_time = opt.virtual_time;
  zelt_boot_set_kernel_config(&cfg);
  zelt_set_early_hook(create_scenario_thread);
  board_options board{};  // no state folder: nothing is kept across runs
  board.nand_image = opt.nand_image;
  if (board_power_on(&board) != 0) return -1;  // the board did not come up: nothing was booted
  board_tee_images_load(opt.tee_images);
  file_seam_on_backend(put_tee_images);
  efs_set_damage_hook(board_keep_damaged_nand);
  boot_options bo{nullptr};
  const int code = boot_run(&bo, zelt_reset_entry);
  efs_set_damage_hook(nullptr);
  board_power_off();
  return code;
}

}  // namespace testsupport
