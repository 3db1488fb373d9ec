// Threads a module makes for itself through the kernel's thread service,
// driven by module images in the booted image: what the service refuses
// (addresses outside the module, priorities, foreign and stale handles, a
// full set of slots), deletion and reclaiming, and the module's stop, after
// which its threads are gone and the image and the other module run on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "file_seam.h"
#include "hw/hw.h"
#include "image_console.h"
#include "in_process_image.h"
#include "rtos/rtos.h"
#include "rtos/rtos_module.h"
#include "zelt.h"
#include "zelt_module.h"
#include "zelt_txm.h"

namespace {

static_assert(sizeof(zm_thread_params) == sizeof(rtos_module_thread_params), "the SDK's record is the kit's");
static_assert(offsetof(zm_thread_params, name) == offsetof(rtos_module_thread_params, name));
static_assert(offsetof(zm_thread_params, priority) == offsetof(rtos_module_thread_params, priority));
static_assert(ZM_SVC_THREAD_CREATE == RTOS_MODULE_SVC_THREAD_CREATE && ZM_INVALID == RTOS_MODULE_INVALID &&
              ZM_NO_ROOM == RTOS_MODULE_OUT_OF_MEMORY && ZM_INVALID_MEMORY == RTOS_MODULE_INVALID_MEMORY);

using testsupport::count_of;
using testsupport::read_host_file;

void put(const char *path, const std::vector<uint8_t> &data) { testsupport::put_file(path, data); }

std::string console() { return testsupport::console_text(); }

void sleep_ms(uint32_t ms) { zelt_sleep_timetick((uint64_t)ms * hw::kCounterTicksPerMs); }

// Waits (virtual time) until the console holds the line n times.
bool wait_for(const std::string &line, size_t n = 1) { return testsupport::console_wait(line, 10000, n); }

// The bytes the kit's pool has given out: its free bytes change as free
// blocks merge (each merge frees a block header), this does not.
uint32_t objects_in_use() {
  constexpr uint32_t kBlockHeader = 16;
  const rtos_byte_pool *p = rtos_module_object_pool();
  return ZELT_MODULE_OBJECT_POOL_BYTES - p->available - p->fragments * kBlockHeader;
}

int load_and_start(rtos_module_instance *m, const char *name, const char *path) {
  if (int rc = zelt_module_load(m, name, 0, path)) return rc;
  if (int rc = zelt_module_prepare(m)) return rc;
  return (int)rtos_module_start(m);
}

uint32_t named(const char *name) { return rtos_thread_count_named(name); }

alignas(16) uint8_t g_threads_record[ZELT_MODULE_INSTANCE_BYTES];
alignas(16) uint8_t g_peer_record[ZELT_MODULE_INSTANCE_BYTES];

}  // namespace

TEST(ModuleThreads, MadeByTheModuleCheckedAndGoneWhenItStops) {
  const int rc = testsupport::run_in_process_image([] {
    if (getenv("MODULE_TEST_ECHO")) hw_console_set_echo(1);
    put("/datatx/threads.bin", read_host_file(THREADS_MODULE_IMAGE));
    put("/datatx/peer.bin", read_host_file(THREADS_PEER_MODULE_IMAGE));
    ASSERT_EQ(file_seam_mem_put(ZELT_MODULE_ALLOW_UNSIGNED_FILE, "1", 1), 0);

    auto *m = reinterpret_cast<rtos_module_instance *>(g_threads_record);
    ASSERT_EQ(load_and_start(m, "threads.bin", "/datatx/threads.bin"), 0);
    ASSERT_TRUE(wait_for("threads: done")) << console();
    const std::string log = console();
    const std::map<std::string, int> expected = {
        {"worker0", 0},          {"worker1", 0},
        {"worker2", 0},          {"params_kernel", ZM_INVALID_MEMORY},
        {"handle_kernel", ZM_INVALID_MEMORY}, {"handle_in_code", ZM_INVALID_MEMORY},
        {"entry_kernel", ZM_INVALID_MEMORY},  {"entry_data", ZM_INVALID_MEMORY},
        {"stack_kernel", ZM_INVALID_MEMORY},  {"stack_in_code", ZM_INVALID_MEMORY},
        {"stack_small", ZM_INVALID_MEMORY},   {"name_kernel", ZM_INVALID_MEMORY},
        {"priority_256", ZM_INVALID_PRIORITY}, {"delete_not_a_handle", ZM_INVALID},
        {"delete_kernel_address", ZM_INVALID}, {"state_not_a_handle", ZM_INVALID},
        {"delete_worker2", 0},   {"state_deleted", ZM_INVALID},
        {"short", 0},            {"state_ended", 0},
        {"full", ZM_NO_ROOM},    {"state_reclaimed", ZM_INVALID},
        {"after_fillers", 0},
    };
    for (const auto &[name, result] : expected)
      EXPECT_NE(log.find("threads: " + name + " = " + std::to_string(result)), std::string::npos)
          << name << " should answer " << result << "\n" << log;
    EXPECT_NE(log.find("threads: handles 0x7d000100 0x7d000101 0x7d000102"), std::string::npos) << log;
    // Sixteen slots: two workers live, the ended thread's slot reclaimed.
    EXPECT_NE(log.find("threads: fillers 14"), std::string::npos) << log;
    EXPECT_NE(log.find("threads: worker 0 running"), std::string::npos);
    EXPECT_EQ(named("worker0"), 1u);
    EXPECT_EQ(named("worker2"), 1u);  // the second one, made after the fillers went
    EXPECT_EQ(named("filler"), 0u);
    EXPECT_EQ(named("short"), 0u);
    EXPECT_EQ(named("refused"), 0u);

    // The peer names the first module's thread by its handle's value and
    // reaches nothing; the same value then names its own thread.
    auto *peer = reinterpret_cast<rtos_module_instance *>(g_peer_record);
    ASSERT_EQ(load_and_start(peer, "peer.bin", "/datatx/peer.bin"), 0);
    ASSERT_TRUE(wait_for("peer: done")) << console();
    const std::string plog = console();
    EXPECT_NE(plog.find("peer: state_foreign = 240"), std::string::npos) << plog;
    EXPECT_NE(plog.find("peer: delete_foreign = 240"), std::string::npos) << plog;
    EXPECT_NE(plog.find("peer: own handle 0x7d000100 state 1"), std::string::npos) << plog;
    EXPECT_EQ(named("worker0"), 1u);

    // The stop ends every thread of the module, those in a kernel call
    // (asleep) included; the peer and the image go on.
    ASSERT_EQ(rtos_module_threads(m, nullptr, 0), 5u);  // start, callback, three workers
    const uint32_t with_both = named(nullptr);
    ASSERT_EQ(rtos_module_stop(m), 0u);
    for (const char *name : {"worker0", "worker1", "worker2"}) EXPECT_EQ(named(name), 0u) << name;
    EXPECT_EQ(named(nullptr), with_both - 5);
    EXPECT_EQ(named("peer"), 1u);
    ASSERT_EQ(rtos_module_unload(m), 0u);
    sleep_ms(200);
    EXPECT_EQ(peer->state, RTOS_MODULE_STARTED);

    // Loaded again, it makes the same threads with the same results, and
    // its stop gives back every thread and every byte of the kit's pool.
    const uint32_t threads_without = named(nullptr);
    const uint32_t objects_without = objects_in_use();
    ASSERT_EQ(load_and_start(m, "threads.bin", "/datatx/threads.bin"), 0);
    ASSERT_TRUE(wait_for("threads: done", 2)) << console();
    EXPECT_EQ(count_of(console(), "threads: full = 246"), 2u);
    ASSERT_EQ(rtos_module_stop(m), 0u);
    ASSERT_EQ(rtos_module_unload(m), 0u);
    EXPECT_EQ(named(nullptr), threads_without);
    EXPECT_EQ(objects_in_use(), objects_without);
    ASSERT_EQ(rtos_module_stop(peer), 0u);
    ASSERT_EQ(rtos_module_unload(peer), 0u);
  });
  EXPECT_EQ(rc, 0);
}
