// Which threads of the debugged module a stop suspends and a resume lets
// go, over a tiny module with three threads that count while they run: a
// stop suspends every thread but the stopped one (parked in the trap
// hook), a stop in "Module Start Thread" suspends that thread alone, and a
// thread the application had suspended before the stop stays suspended
// after the resume.
#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include "in_process_image.h"
#include "lldb_internal.h"
#include "tiny_module.h"
#include "zelt_module.h"

namespace {

using lldb_internal::g;

constexpr int kThreads = 3;
std::array<std::atomic<uint32_t>, kThreads> g_count;
std::atomic<bool> g_stop{false};
const char *const kNames[kThreads] = {"worker a", "worker b", "Module Start Thread"};

void counter(uintptr_t i) {
  while (!g_stop) {
    g_count[i]++;
    rtos_module_kernel_call(ZM_SVC_SLEEP, 1, 0, 0);
  }
}

// Which threads counted on during 100 ms.
std::array<bool, kThreads> running() {
  std::array<uint32_t, kThreads> before{};
  for (int i = 0; i < kThreads; i++) before[i] = g_count[i];
  zelt_sleep(10);
  std::array<bool, kThreads> r{};
  for (int i = 0; i < kThreads; i++) r[i] = g_count[i] != before[i];
  return r;
}

TEST(LldbSuspend, StopAndResumeSelectTheModulesThreads) {
  EXPECT_EQ(0, testsupport::run_in_process_image([] {
              static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
              auto *m = reinterpret_cast<rtos_module_instance *>(record);
              ASSERT_EQ(testsupport::tiny_module_start(m, testsupport::tiny_module_image(0x4C4C4442, 16384), "dbg",
                                                       "/datatx/dbg.bin"),
                        0);
              rtos_thread *t[kThreads] = {};
              for (int i = 0; i < kThreads; i++)
                ASSERT_EQ(rtos_module_thread_create(m, kNames[i], counter, (uintptr_t)i,
                                                    testsupport::kModuleThreadPriority, &t[i]),
                          0u);
              ASSERT_EQ(running(), (std::array<bool, kThreads>{true, true, true}));
              struct Case {
                const char *what;
                int stopped;        // the thread the trap stopped
                int app_suspended;  // suspended by the application before, or -1
                std::array<bool, kThreads> during, after;
              };
              const Case cases[] = {
                  {"a stop in a worker stops the others", 0, -1, {true, false, false}, {true, true, true}},
                  {"an application's suspension stays", 0, 1, {true, false, false}, {true, false, true}},
                  {"a stop in the start thread stops it alone", 2, -1, {true, true, true}, {true, true, true}},
              };
              g.module = m;
              for (const Case &c : cases) {
                if (c.app_suspended >= 0) rtos_thread_suspend(t[c.app_suspended]);
                // The stopped thread stands parked in the trap hook; here it
                // counts on, so only the others show what a stop does.
                g.stopped = t[c.stopped];
                g.debug_state = lldb_internal::kStateStopped;
                lldb_internal::lldb_module_suspend();
                EXPECT_EQ(running(), c.during) << c.what;
                lldb_internal::lldb_resume();
                EXPECT_EQ(running(), c.after) << c.what;
                if (c.app_suspended >= 0) rtos_thread_resume(t[c.app_suspended]);
              }
              g.module = nullptr;
              g_stop = true;
              zelt_sleep(5);
              rtos_module_stop(m);
            }));
}

}  // namespace
