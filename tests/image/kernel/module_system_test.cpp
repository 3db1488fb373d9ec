// The module host in the booted image: module images in the file store,
// listed in the module list file, are loaded and started at boot; the
// hello module's timer and callback run on its own threads; the bad
// module's wild pointers and unknown requests get their error results; a
// faulting module is stopped while the image goes on; a module is stopped,
// unloaded and loaded again without leaking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "file_seam.h"
#include "hsu_lpm.h"
#include "hw/hw.h"
#include "image_console.h"
#include "in_process_image.h"
#include "memheap.h"
#include "plix.h"
#include "plix_timer.h"
#include "rtos/rtos_module.h"
#include "zelt.h"
#include "zelt_mem.h"
#include "zelt_page_table.h"
#include "zelt_txm.h"

namespace {

constexpr uint64_t kTicksPerMs = hw::kCounterTicksPerMs;

using testsupport::count_of;
using testsupport::read_host_file;

void put(const char *path, const std::vector<uint8_t> &data) { testsupport::put_file(path, data); }

void put_text(const char *path, const std::string &text) { ASSERT_EQ(file_seam_mem_put(path, text.data(), text.size()), 0); }

std::string console() { return testsupport::console_text(); }

void sleep_ms(uint32_t ms) { zelt_sleep_timetick((uint64_t)ms * kTicksPerMs); }

struct Resources {
  uint32_t module_pool, object_pool, cb_slots, cb_records, timer_handles, queues, stacks, registry, asids, loaded;
  uint32_t heap_used_blocks;
  bool operator==(const Resources &) const = default;
};

Resources snapshot() {
  mem_heap_stats st{};
  mem_heap_stats_get(mem_default_heap(), &st);
  return Resources{rtos_module_pool()->available, rtos_module_object_pool()->available, plix_callback_slots_used(),
                   plix_callback_record_count(), plix_timer_handles_used(), plix_timer_queues_live(),
                   zelt_req_stacks_in_use(), zelt_module_registry_count(), zelt_asid_mask(),
                   rtos_module_loaded_count(), st.used_blocks};
}

void load_three() {
  if (getenv("MODULE_TEST_ECHO")) hw_console_set_echo(1);
  put("/datatx/hello.bin", read_host_file(HELLO_MODULE_IMAGE));
  put("/datatx/bad.bin", read_host_file(BAD_MODULE_IMAGE));
  put("/datatx/fault.bin", read_host_file(FAULT_MODULE_IMAGE));
  put_text(OEM_APP_LIST_FS, "hello.bin;bad.bin;fault.bin");
  // These are unsigned preamble images: the device's owner allows them.
  put_text(ZELT_MODULE_ALLOW_UNSIGNED_FILE, "1");
}

// Loads, prepares, maps and starts a module the way the loader does.
int load_and_start(rtos_module_instance *m, const char *name, const char *path) {
  if (int rc = zelt_module_load(m, name, 0, path)) return rc;
  if (int rc = zelt_module_prepare(m)) return rc;
  return (int)rtos_module_start(m);
}

}  // namespace

TEST(ModuleSystem, ListedModulesStartAtBootAndBehave) {
  const int rc = testsupport::run_in_process_image([] {
    load_three();
    // The start-up entry ran in group 7 before the files were there (the
    // in-memory file store is filled once the heap is up); run it again.
    oem_app_load();
    sleep_ms(1000);
    testsupport::console_wait("hello: timer fired 10 (data 42)", 2000);
    const std::string log = console();
    ASSERT_NE(rtos_module_object_pool(), nullptr);
    ASSERT_EQ(oem_app_started(ZELT_MODULE_SOURCE_FS), 3u) << log;
    rtos_module_instance *hello = oem_app_instance(ZELT_MODULE_SOURCE_FS, 0);
    rtos_module_instance *fault = oem_app_instance(ZELT_MODULE_SOURCE_FS, 2);

    // Hello: started, read the time, its timer callback ran on its own
    // thread and the platform's callback on its callback thread.
    EXPECT_NE(log.find("MODULE hello.bin: hello: started"), std::string::npos) << log;
    EXPECT_NE(log.find("hello: timetick "), std::string::npos);
    EXPECT_NE(log.find("hello: timer 0xdead0000 armed 0"), std::string::npos) << log;
    EXPECT_NE(log.find("MODULE hello.bin: hello: timer fired 1 (data 42)"), std::string::npos) << log;
    EXPECT_NE(log.find("hello: timer fired 10 (data 42)"), std::string::npos) << log;
    EXPECT_NE(log.find("hello: callback words"), std::string::npos) << log;
    EXPECT_EQ(hello->state, RTOS_MODULE_STARTED);
    EXPECT_GE(hello->callbacks_run, 1u);

    // Bad: every wild pointer, unknown request and foreign handle refused.
    const std::map<std::string, int> expected = {
        {"log_wild", -1},          {"log_kernel", -1},          {"log_null", -1},
        {"tick_out_kernel", -1},   {"tick_out_wrap", -1},       {"tod_out_kernel", -1},
        {"args_wild", -1},         {"args_kernel", -1},         {"args_null", -1},
        {"queue_out_kernel", -1},  {"wait_forged_queue", -2},   {"timer_cb_not_code", -2},
        {"timer_out_kernel", -1},  {"timer_queue_kernel", -2},  {"other_handle_stop", -1},
        {"other_handle_delete", -1}, {"unused_handle", -1},     {"not_a_handle", -1},
        {"request_0", 29},         {"request_97", 29},          {"request_ffff", 29},
        {"request_empty_slot", 29}, {"request_reserved", -8},   {"request_10541", -1},
        {"request_huge", -1},      {"router_bad_op", -5},       {"timer_unknown", -1},
    };
    for (const auto &[name, result] : expected)
      EXPECT_NE(log.find("bad: " + name + " = " + std::to_string(result)), std::string::npos)
          << name << " should answer " << result;
    EXPECT_NE(log.find("bad: done"), std::string::npos);
    // The hello module's timer was not touched by the other module.
    EXPECT_EQ(plix_timer_handles_used(), 1u);

    // Fault: stopped by the exception loop; the image and the others go on.
    EXPECT_NE(log.find("fault: about to fault"), std::string::npos);
    EXPECT_EQ(log.find("fault: still running"), std::string::npos);
    EXPECT_EQ(fault->state, RTOS_MODULE_STOPPED);
    EXPECT_EQ(fault->faults, 1u);
    const size_t fired = count_of(console(), "hello: timer fired");
    sleep_ms(1000);
    EXPECT_GT(count_of(console(), "hello: timer fired"), fired);
  });
  EXPECT_EQ(rc, 0);
}

TEST(ModuleSystem, StopUnloadAndLoadAgainLeaksNothing) {
  const int rc = testsupport::run_in_process_image([] {
    // With no host on the USB port the stack's first low-power entry comes
    // about a second after start and keeps the interrupt controller's
    // handle from then on: the heap figures are taken after it.
    for (int i = 0; i < 100 && !hsu_lpm_status()->in_low_power_mode; i++) sleep_ms(50);
    ASSERT_TRUE(hsu_lpm_status()->in_low_power_mode);
    load_three();
    oem_app_load();
    sleep_ms(300);
    rtos_module_instance *hello = oem_app_instance(ZELT_MODULE_SOURCE_FS, 0);
    ASSERT_NE(hello, nullptr);
    ASSERT_EQ(hello->state, RTOS_MODULE_STARTED);
    const uint32_t slots_with_hello = plix_callback_slots_used();
    ASSERT_GE(slots_with_hello, 1u);

    Resources after[2];
    for (int round = 0; round < 3; round++) {
      // Its start thread waits inside a kernel call: the stop lets it out.
      ASSERT_EQ(rtos_module_stop(hello), 0u);
      EXPECT_EQ(hello->state, RTOS_MODULE_STOPPED);
      EXPECT_EQ(plix_timer_handles_used(), 0u);
      EXPECT_EQ(zelt_req_stacks_in_use(), 0u);
      ASSERT_EQ(rtos_module_unload(hello), 0u);
      EXPECT_EQ(plix_callback_slots_used(), slots_with_hello - 1);
      if (round > 0) after[round - 1] = snapshot();
      const size_t fired = count_of(console(), "MODULE hello.bin: hello: timer fired 1 (data 42)");
      ASSERT_EQ(load_and_start(hello, "hello.bin", "/datatx/hello.bin"), 0);
      sleep_ms(300);
      EXPECT_EQ(count_of(console(), "MODULE hello.bin: hello: timer fired 1 (data 42)"), fired + 1);
      EXPECT_EQ(plix_callback_slots_used(), slots_with_hello);
    }
    ASSERT_EQ(rtos_module_stop(hello), 0u);
    ASSERT_EQ(rtos_module_unload(hello), 0u);
    const Resources last = snapshot();
    EXPECT_TRUE(after[0] == after[1]);
    EXPECT_TRUE(after[1] == last);
  });
  EXPECT_EQ(rc, 0);
}
