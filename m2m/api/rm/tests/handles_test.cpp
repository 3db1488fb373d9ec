// The router's handle bookkeeping beyond the registry pairs: insertion at
// the front, the lookup on handle lists, the handle-table lock, the table
// of service handles released through their hook when an application
// stops, and the per-task answer queues.
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "kernel_harness.h"
#include "module_fixture.h"
#include "rtos/rtos.h"
#include "ymra_list.h"
#include "ymra_os.h"
#include "ymra_rm.h"

namespace {

using namespace rmtest;

// Internal handles in the order the release hook got them. The list is not cleared in this file,
// so its contents hold for the one test that registers record_close.
std::vector<uintptr_t> g_closed;
int32_t record_close(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  g_closed.push_back(internal);
  return 0;
}

std::vector<std::pair<uintptr_t, uint32_t>> g_released;
// The pair is recorded before the result is chosen, so the failing handle 0xC2 still shows up in
// g_released, and a release that wrongly ended at the failure would leave the older handles out of
// it.
int32_t release_service_handle(uintptr_t handle, uint32_t kind) {
  g_released.emplace_back(handle, kind);
  return handle == 0xC2 ? YMRA_RM_FAILURE : 0;  // one release fails: traced, dropped all the same
}

}  // namespace

TEST(Registry, FrontInsertionLockAndListLookup) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              // Before anything made the table lock.
              EXPECT_EQ(ymra_rm_unlock(), -1);
              // The first successful lock also makes the table lock, so the error for unlocking
              // changes from -1 (no lock yet) to -ENOENT (lock there, not held). Two locks need
              // two unlocks; the third is the one refused.
              EXPECT_EQ(ymra_rm_lock(), 0);
              EXPECT_EQ(ymra_rm_lock(), 0);  // its owner may take it again
              EXPECT_EQ(ymra_rm_unlock(), 0);
              EXPECT_EQ(ymra_rm_unlock(), 0);
              EXPECT_EQ(ymra_rm_unlock(), -ENOENT);  // not held

              host_up();
              // The hook has to be in place before the application stops, since the stop is what
              // fills g_closed.
              ASSERT_EQ(ymra_rm_register_release(9, record_close), 0);
              rtos_module_instance *m = start_app("/datatx/a.bin", 0x41);
              ASSERT_EQ(ymra_rm_module_loaded(m), 0);
              const uint32_t c = ymra_rm_caller_of(m);
              // The arguments are caller, module id, firmware handle, application handle and a
              // free word. A1 goes in first, A2 with a last argument of 1 goes before it, and A3
              // with 0 goes to the end, so the list reads A2, A1, A3. The release order at the
              // stop shows this.
              EXPECT_EQ(ymra_rm_registry_add(c, 9, 0xA1, 0xB1, 5), 1);
              EXPECT_EQ(ymra_rm_registry_insert(c, 9, 0xA2, 0xB2, 6, 1), 1);
              EXPECT_EQ(ymra_rm_registry_insert(c, 9, 0xA3, 0xB3, 7, 0), 1);
              EXPECT_EQ(ymra_rm_registry_insert(c, 9, 0xA2, 0xB4, 0, 1), 0);  // firmware handle again, at the front too
              uintptr_t word = 0;
              // Selector 2 takes an application handle and gives the firmware handle, with the
              // stored word if asked for. Selector 1 goes the other way, and 0 finds nothing
              // although 0xB3 is registered.
              EXPECT_EQ(ymra_rm_registry_lookup(c, 9, 2, 0xB2, &word), 0xA2u);
              EXPECT_EQ(word, 6u);
              EXPECT_EQ(ymra_rm_registry_lookup(c, 9, 1, 0xA3, nullptr), 0xB3u);
              EXPECT_EQ(ymra_rm_registry_lookup(c, 9, 0, 0xB3, nullptr), 0u);
              EXPECT_EQ(ymra_rm_registry_remove(c, 9, 1, 0xB9), 0);  // not registered: the list stays
              // Three pairs remain: the refused duplicate of 0xA2 added none and the failed remove
              // took none.
              EXPECT_EQ(ymra_rm_bound_count(c, 9), 3u);
              ASSERT_EQ(rtos_module_stop(m), 0u);
              EXPECT_EQ(g_closed, (std::vector<uintptr_t>{0xA2, 0xA1, 0xA3}));  // list order

              // The lookup on a handle list: through its compare, else by identity.
              ASSERT_EQ(ymra_os_memInit(0), 0u);
              // The compare returns 0 for a match, as strcmp does. The structure is static, so the
              // pointer handed to the list stays good as long as the list lives.
              static YMRA_LIST_CALLBACKS by_value{[](void *key, void *item) { return *(int *)key == *(int *)item ? 0 : 1; },
                                                  nullptr};
              YMRA_HANDLE_LIST *l = ymra_createList(0, &by_value);
              ASSERT_NE(l, nullptr);
              // other_two equals two in value but has another address, so a match between them can
              // come only from the compare callback.
              static int one = 1, two = 2, other_two = 2;
              ASSERT_GE(ymra_AddItemIntoList(l, &one), 0);
              ASSERT_GE(ymra_AddItemIntoList(l, &two), 0);
              // Preset to a valid item, so that the results below show the call really writing the
              // out pointer: the stored &two on a match (not the key), null on a miss.
              void *item = &one;
              EXPECT_EQ(ymra_rm_find_and_get(l, &other_two, &item), 1);
              EXPECT_EQ(item, &two);
              static int three = 3;
              EXPECT_EQ(ymra_rm_find_and_get(l, &three, &item), 0);
              EXPECT_EQ(item, nullptr);
              // &one is in the list, yet without an out pointer the call reports 0.
              EXPECT_EQ(ymra_rm_find_and_get(l, &one, nullptr), 0);
              // The copy has the same contents as the live list, so its refusal rests on where the
              // structure lies, not on what it holds.
              YMRA_HANDLE_LIST forged = *l;  // not a live list of the pool
              item = &one;
              EXPECT_EQ(ymra_rm_find_and_get(&forged, &one, &item), 0);
              EXPECT_EQ(item, nullptr);
              YMRA_HANDLE_LIST *plain = ymra_createList(YMRA_LIST_FLAG_NO_LOCK, nullptr);
              ASSERT_GE(ymra_AddItemIntoList(plain, &one), 0);
              EXPECT_EQ(ymra_rm_find_and_get(plain, &one, &item), 1);
              EXPECT_EQ(ymra_rm_find_and_get(plain, &other_two, &item), 0);  // identity, not value
              ymra_FreeList(&plain);
              ymra_FreeList(&l);
            }),
            0);
}

TEST(HandleTable, ServiceHandlesReleasedNewestFirstWhenTheApplicationStops) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              rtos_module_instance *a = start_app("/datatx/a.bin", 0x41);
              rtos_module_instance *b = start_app("/datatx/b.bin", 0x42);
              ASSERT_EQ(ymra_rm_module_loaded(a), 0);
              ASSERT_EQ(ymra_rm_module_loaded(b), 0);
              // Both tokens are fetched while the applications run, because cb is used again after
              // b has stopped.
              const uint32_t ca = ymra_rm_caller_of(a), cb = ymra_rm_caller_of(b);

              // Without a release hook the handles are dropped, traced.
              ASSERT_EQ(rm_handle_table_add(cb, 0xD1, YMRA_RM_SSL_CTXT), 1);
              // This case must come before the hook is registered: a second registration is
              // refused and the test has no way to take the hook out again.
              ASSERT_EQ(rtos_module_stop(b), 0u);
              EXPECT_EQ(rm_handle_table_count(cb), 0u);
              EXPECT_TRUE(g_released.empty());

              // A null hook is refused without using up the single registration, so the next call
              // still succeeds.
              EXPECT_EQ(ymra_rm_register_handle_release(nullptr), -1);
              ASSERT_EQ(ymra_rm_register_handle_release(release_service_handle), 0);
              EXPECT_EQ(ymra_rm_register_handle_release(release_service_handle), -1);
              EXPECT_EQ(rm_handle_table_add(ca, 0xC0, YMRA_RM_SSL_CTXT), 1);
              EXPECT_EQ(rm_handle_table_add(ca, 0xC1, YMRA_RM_SSL_CONFIG), 1);
              EXPECT_EQ(rm_handle_table_add(ca, 0xC2, YMRA_RM_SSL_CONNECTION), 1);
              EXPECT_EQ(rm_handle_table_add(ca, 0xC3, YMRA_RM_SSL_CONNECTION), 1);
              EXPECT_EQ(rm_handle_table_add(ca, 0xC2, YMRA_RM_SSL_CONNECTION), 0);  // already recorded
              EXPECT_EQ(rm_handle_table_add(ca, 0, YMRA_RM_SSL_CTXT), 0);
              EXPECT_EQ(rm_handle_table_add(cb, 0xC4, YMRA_RM_SSL_CTXT), 0);  // stopped application
              EXPECT_EQ(rm_handle_table_add(0, 0xC4, YMRA_RM_SSL_CTXT), 0);
              // Closed by the application itself: not released again.
              EXPECT_EQ(rm_handle_table_remove(ca, 0xC3), 1);
              EXPECT_EQ(rm_handle_table_remove(ca, 0xC3), 0);
              EXPECT_EQ(rm_handle_table_remove(cb, 0xC2), 0);  // not the other caller's
              // Four handles were added and 0xC3 was removed, which leaves three; the refused
              // calls changed nothing.
              EXPECT_EQ(rm_handle_table_count(ca), 3u);

              ASSERT_EQ(rtos_module_stop(a), 0u);
              // The reverse of the order of adding, unlike the registry pairs above, which are
              // released in list order. 0xC0 and 0xC1 are still released after the hook fails for
              // 0xC2.
              const std::vector<std::pair<uintptr_t, uint32_t>> want{
                  {0xC2, YMRA_RM_SSL_CONNECTION}, {0xC1, YMRA_RM_SSL_CONFIG}, {0xC0, YMRA_RM_SSL_CTXT}};
              EXPECT_EQ(g_released, want);
              EXPECT_EQ(rm_handle_table_count(ca), 0u);
              ymra_rm_dispatcher_deinitHandle_priv(a);  // a second teardown finds nothing
              EXPECT_EQ(g_released.size(), 3u);
            }),
            0);
}

namespace {

// A module-API task that waits for its go, asks for its answer queue twice
// and checks that it carries an 8-byte message.
struct QueueProbe {
  // Holds the task back until the test body has recorded it, or left it unrecorded on purpose.
  // Without it the task could ask for its queue before the attach.
  rtos_semaphore go;
  // Set last by the task and polled by the body, which reads the plain fields below only once this
  // is true.
  std::atomic<bool> done{false};
  void *first = nullptr, *again = nullptr;
  uint32_t msg_bytes = 0;
  bool round_trip = false;
};

void probe_entry(uintptr_t arg) {
  auto *p = reinterpret_cast<QueueProbe *>(arg);
  rtos_semaphore_get(&p->go, RTOS_WAIT_FOREVER);
  // The call names no task, so it has to run on the probe task itself to get that task's queue.
  p->first = ymra_dynq_get(8);
  p->again = ymra_dynq_get(8);
  if (p->first) {
    p->msg_bytes = ymra_os_q_msg_bytes(p->first);
    const uint32_t out[2] = {0x11, 0x22};
    uint32_t in[2] = {};
    // The same task sends and receives, so the message has to be in the queue when the receive is
    // made; nobody else would supply it.
    p->round_trip = ymra_os_q_tx(p->first, out, 0, 0) == 0 && ymra_os_q_rx(p->first, in, 0) == 0 && in[0] == 0x11 &&
                    in[1] == 0x22;
  }
  p->done = true;
}

void *start_probe(QueueProbe &p, const char *name) {
  // The semaphore starts at 0 and has to exist before the task, whose first step is to wait on it.
  EXPECT_EQ(rtos_semaphore_create(&p.go, nullptr, 0), RTOS_SUCCESS);
  void *attr = nullptr, *task = nullptr;
  // The count 5 is followed by five attribute ids and then their values in the same order: 0 gets
  // 0, 2 the name, 5 gets 4096, 6 gets 90 and 9 gets 1.
  EXPECT_EQ(ymra_os_taskSetAttrItem(&attr, 5, 0, 2, 5, 6, 9, YMRA_OS_V(0), YMRA_OS_V(name), YMRA_OS_V(4096),
                                    YMRA_OS_V(90), YMRA_OS_V(1)),
            0u);
  EXPECT_EQ(ymra_os_taskCreate(&task, &attr, probe_entry, reinterpret_cast<uintptr_t>(&p)), 0u);
  return task;
}

void go_and_wait(QueueProbe &p) {
  rtos_semaphore_put(&p.go);
  while (!p.done) zelt_sleep(1);
}

}  // namespace

TEST(AnswerQueues, OnePerRecordedTaskMadeOnFirstUse) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              ASSERT_EQ(ymra_os_memInit(0), 0u);
              EXPECT_EQ(ymra_dynq_get(8), nullptr);  // no list yet, and no module-API task
              // Static because the tasks hold pointers to them.
              static QueueProbe recorded, unrecorded;
              void *t1 = start_probe(recorded, "probe1");
              void *t2 = start_probe(unrecorded, "probe2");
              ASSERT_NE(t1, nullptr);
              EXPECT_EQ(ymra_dynq_attach(0, t1), 1);
              EXPECT_EQ(ymra_dynq_attach(0, t1), 0);
              EXPECT_EQ(ymra_dynq_attach(5, t1), 0);  // recorded under another owner already
              EXPECT_EQ(ymra_dynq_attach(0, nullptr), 0);
              EXPECT_EQ(ymra_dynq_list_count(), 1u);
              go_and_wait(recorded);
              go_and_wait(unrecorded);
              EXPECT_NE(recorded.first, nullptr);
              // The second request returns the queue made by the first instead of making another.
              EXPECT_EQ(recorded.again, recorded.first);
              EXPECT_EQ(recorded.msg_bytes, 8u);
              EXPECT_TRUE(recorded.round_trip);
              // By now the list exists and this is a module-API task, so the missing record alone
              // explains the null.
              EXPECT_EQ(unrecorded.first, nullptr);
              EXPECT_EQ(ymra_dynq_get(8), nullptr);  // the test body is no module-API task

              ymra_dynq_list_lock();
              ymra_dynq_entry *e = ymra_dynq_list_get(0);
              ymra_dynq_list_unlock();
              ASSERT_NE(e, nullptr);
              // The entry belongs to t1, while the caller here is the test body.
              EXPECT_EQ(ymra_dynq_find_own(e), nullptr);
              EXPECT_EQ(ymra_dynq_list_get(1), nullptr);
              EXPECT_EQ(ymra_dynq_list_get(32768), nullptr);

              // An application's records go with it.
              host_up();
              rtos_module_instance *m = start_app("/datatx/a.bin", 0x41);
              ASSERT_EQ(ymra_rm_module_loaded(m), 0);
              EXPECT_EQ(ymra_dynq_attach(ymra_rm_caller_of(m), t2), 1);
              EXPECT_EQ(ymra_dynq_list_count(), 2u);
              // The stop drops the record of t2, attached under this application, and leaves t1,
              // attached under owner 0. The detach that follows therefore finds nothing.
              ASSERT_EQ(rtos_module_stop(m), 0u);
              EXPECT_EQ(ymra_dynq_list_count(), 1u);
              EXPECT_EQ(ymra_dynq_detach(t2), 0);

              EXPECT_EQ(ymra_dynq_attach(3, t2), 1);
              EXPECT_EQ(ymra_dynq_detach(t2), 1);
              EXPECT_EQ(ymra_dynq_list_count(), 1u);
              // The result is the number of records released, so a repeat gives 0.
              EXPECT_EQ(ymra_dynq_release_owner(0), 1u);  // t1 and its queue
              EXPECT_EQ(ymra_dynq_list_count(), 0u);
              EXPECT_EQ(ymra_dynq_release_owner(0), 0u);
            }),
            0);
}
