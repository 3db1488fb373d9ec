// Attribute builders, handle checks and kernel round trips of the OS layer.
#include <cstring>
#include <vector>

#include "os_harness.h"

namespace {

using V = uintptr_t;

// Builds a semaphore attribute record through the variadic setter: a pair count, then the item
// ids, then the values in the same order. Here item 0 creates the record, 7 takes the initial
// count, 4 the type and 2 the name. Values go through V so that each has pointer width; a bare int
// literal would be read at the wrong width. The caller holds the record until an init consumes it
// or item 1 destroys it.
void *sem_attr(uint32_t type = 0, uint32_t initial = 0) {
  void *a = nullptr;
  EXPECT_EQ(ymra_os_sem_setAttrItem(&a, 4, 0, 7, 4, 2, V(0), V(initial), V(type), V("s")), 0u);
  return a;
}

// Follows one record pointer through creation, destruction and refusal. Code 3 means there was no
// record to work on, 254 a wrong item or a record of another kind.
TEST(OsAttr, BuilderEdgeCases) {
  EXPECT_EQ(ostest::run([] {
    void *a = nullptr;
    // With no pairs the setter succeeds and creates nothing, so the pointer stays null.
    EXPECT_EQ(ymra_os_sem_setAttrItem(&a, 0), 0u);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(ymra_os_sem_setAttrItem(&a, 2, 0, 1, V(0), V(0)), 0u);  // create and destroy
    EXPECT_EQ(a, nullptr);
    a = sem_attr();
    // Item 1 frees the record and nulls the pointer, so item 2 finds no record. The call fails
    // with 3, yet the destruction stands.
    EXPECT_EQ(ymra_os_sem_setAttrItem(&a, 2, 1, 2, V(0), V("x")), 3u);  // destroy, then more
    EXPECT_EQ(a, nullptr);
    // Unknown item 9: 254, but the other pairs are applied.
    EXPECT_EQ(ymra_os_sem_setAttrItem(&a, 3, 0, 9, 7, V(0), V(1), V(2)), 254u);
    ASSERT_NE(a, nullptr);
    void *s = nullptr;
    EXPECT_EQ(ymra_os_sem_init(&s, &a), 0u);
    uint32_t count = 99;
    EXPECT_EQ(ymra_os_sem_getItem(s, YMRA_OS_SEM_ITEM_COUNT, &count, sizeof count), 0u);
    // Item 7 came after the unknown item 9 in the list, so a count of 2 proves that the setter
    // carried on past the bad item.
    EXPECT_EQ(count, 2u);
    // Two gets without waiting take the count from 2 to 0; the third, below, finds nothing to
    // take.
    EXPECT_EQ(ymra_os_sem_get(s, 0), 0u);
    EXPECT_EQ(ymra_os_sem_get(s, 0), 0u);
    EXPECT_EQ(ymra_os_sem_getItem(s, YMRA_OS_SEM_ITEM_COUNT, &count, sizeof count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ymra_os_sem_getItem(s, 6, &count, sizeof count), 254u);
    EXPECT_EQ(ymra_os_sem_get(s, 0), (uint32_t)RTOS_NO_INSTANCE);
    EXPECT_EQ(ymra_os_sem_deinit(s), 0u);
    // A setter whose first item is not 0 checks the record first.
    void *none = nullptr;
    EXPECT_EQ(ymra_os_sem_setAttrItem(&none, 1, 7, V(1)), 3u);
    void *q = nullptr;
    EXPECT_EQ(ymra_os_q_setAttrItem(&q, 1, 0, V(0)), 0u);
    EXPECT_EQ(ymra_os_sem_setAttrItem(&q, 1, 7, V(1)), 254u);
    // Timer item 7 does not exist.
    void *t = nullptr;
    EXPECT_EQ(ymra_os_tmr_setAttrItem(&t, 2, 0, 7, V(0), V(1)), 254u);
    // The refused item 7 did not undo item 0, so there is still a record to destroy.
    EXPECT_EQ(ymra_os_tmr_setAttrItem(&t, 1, 1, V(0)), 0u);
    // A queue attribute given to the semaphore init: 254, both untouched.
    void *s2 = nullptr;
    EXPECT_EQ(ymra_os_sem_init(&s2, &q), 254u);
    EXPECT_EQ(s2, nullptr);
    ASSERT_NE(q, nullptr);
    // The kind marker is the first four bytes of the record. Finding it intact shows that the
    // failed init neither freed nor altered the queue attribute.
    uint32_t magic;
    std::memcpy(&magic, q, 4);
    EXPECT_EQ(magic, YMRA_OS_Q_ATTR_MAGIC);
    EXPECT_EQ(ymra_os_q_setAttrItem(&q, 1, 1, V(0)), 0u);
  }), 0);
}

// Precise timer setters answer with codes of their own: 23 for a zero item 6, 14 for the listed
// items and 2 for an item after the destroy, where the semaphore setter gives 3.
TEST(OsAttr, PreciseTimerItems) {
  EXPECT_EQ(ostest::run([] {
    void *a = nullptr;
    EXPECT_EQ(ymra_hwTmr_setAttrItem(&a, 2, 0, 8, V(0), V(50)), 0u);
    EXPECT_EQ(ymra_hwTmr_attrTimeout(a), 100u);  // raised to the minimum
    EXPECT_EQ(ymra_hwTmr_setAttrItem(&a, 1, 6, V(0)), 23u);
    EXPECT_EQ(ymra_hwTmr_setAttrItem(&a, 1, 6, V(100)), 0u);
    // Item 6 replaces the timeout that item 8 had set, and is scaled: 100 reads back as 1018000,
    // which is 10180 times the argument.
    EXPECT_EQ(ymra_hwTmr_attrTimeout(a), 1018000u);
    for (uint32_t item : {2u, 3u, 7u, 11u, 13u}) EXPECT_EQ(ymra_hwTmr_setAttrItem(&a, 1, item, V(1)), 14u) << item;
    EXPECT_EQ(ymra_hwTmr_setAttrItem(&a, 2, 1, 4, V(0), V(0)), 2u);
    EXPECT_EQ(a, nullptr);
  }), 0);
}

// Every handle call with a null handle, a handle outside the pool, a
// handle of another type and a deleted handle answers its code.
TEST(OsHandles, BadHandlesAnswerTheirCode) {
  EXPECT_EQ(ostest::run([] {
    void *a = sem_attr();
    void *sem = nullptr;
    ASSERT_EQ(ymra_os_sem_init(&sem, &a), 0u);
    void *ma = nullptr;
    ASSERT_EQ(ymra_os_mtx_setAttrItem(&ma, 1, 0, V(0)), 0u);
    void *deleted_mtx = nullptr;
    ASSERT_EQ(ymra_os_mtx_init(&deleted_mtx, &ma), 0u);
    ASSERT_EQ(ymra_os_mtx_deinit(deleted_mtx), 0u);
    static uint32_t forged[16] = {YMRA_OS_SEM_MAGIC, YMRA_OS_MTX_MAGIC};  // right magic, not a pool record
    uint32_t bits = 0, msg[4] = {};
    uint8_t buf[8];
    struct Case {
      const char *name;
      std::function<uint32_t(void *)> call;
    };
    // Wraps each call to take just a handle, so one loop can try them all. Calls that could wait
    // get a zero timeout, so a handle accepted by mistake fails the check and does not hang the
    // test.
    const std::vector<Case> calls = {
        {"sem_get", [](void *h) { return ymra_os_sem_get(h, 0); }},
        {"sem_put", [](void *h) { return ymra_os_sem_put(h); }},
        {"sem_deinit", [](void *h) { return ymra_os_sem_deinit(h); }},
        {"mtx_get", [](void *h) { return ymra_os_mtx_get(h, 0); }},
        {"mtx_put", [](void *h) { return ymra_os_mtx_put(h); }},
        {"mtx_deinit", [](void *h) { return ymra_os_mtx_deinit(h); }},
        {"ev_set", [](void *h) { return ymra_os_ev_set(h, 1, 0); }},
        {"ev_get", [&](void *h) { return ymra_os_ev_get(h, 1, 0, &bits, 0); }},
        {"ev_deinit", [](void *h) { return ymra_os_ev_deinit(h); }},
        {"q_tx", [&](void *h) { return ymra_os_q_tx(h, msg, 0, 0); }},
        {"q_rx", [&](void *h) { return ymra_os_q_rx(h, msg, 0); }},
        {"q_deinit", [](void *h) { return ymra_os_q_deinit(h); }},
        {"tmr_start", [](void *h) { return ymra_os_tmr_start(h); }},
        {"tmr_stop", [](void *h) { return ymra_os_tmr_stop(h); }},
        {"tmr_get", [&](void *h) { return ymra_os_tmr_getAttrItem(h, 2, buf, sizeof buf); }},
        {"tmr_deinit", [](void *h) { return ymra_os_tmr_deinit(h); }},
        {"hw_start", [](void *h) { return ymra_hwTmr_start(h); }},
        {"hw_stop", [](void *h) { return ymra_hwTmr_stop(h); }},
        {"hw_deinit", [](void *h) { return ymra_hwTmr_deinit(h); }},
        {"task_terminate", [](void *h) { return ymra_os_taskTerminate(h); }},
        {"task_delete", [](void *h) { return ymra_os_taskDelete(h); }},
        {"pool_deinit", [](void *h) { return ymra_os_memPoolDeinit(h); }},
    };
    for (const auto &c : calls) {
      EXPECT_EQ(c.call(nullptr), 3u) << c.name << " null";
      // strncmp is nonzero when the prefix differs, so semaphore calls are skipped here: the
      // handle is valid for them, and sem_deinit would delete it while later calls still need it.
      // The pool call is tried with null only.
      if (std::strncmp(c.name, "sem", 3) && std::strncmp(c.name, "pool", 4)) {
        EXPECT_EQ(c.call(sem), 254u) << c.name << " other type";
      }
      // Semaphore calls do get the forged array, whose first word is their own magic. Mutex calls
      // skip this block; mtx_get meets the deleted mutex after the loop.
      if (std::strncmp(c.name, "mtx", 3) && std::strncmp(c.name, "pool", 4)) {
        EXPECT_EQ(c.call(forged), 254u) << c.name << " forged";
        EXPECT_EQ(c.call(deleted_mtx), 254u) << c.name << " deleted";
      }
    }
    EXPECT_EQ(ymra_os_sem_get(forged, 0), 254u);  // a record outside the pool is never read as one
    EXPECT_EQ(ymra_os_mtx_get(deleted_mtx, 0), 254u);
    // This check answers 1 for a handle that is no task and 0 for a live one, not the 3 or 254 of
    // the other calls.
    EXPECT_EQ(ymra_os_taskCheckHandle(sem), 1u);
    EXPECT_EQ(ymra_os_sem_deinit(sem), 0u);
  }), 0);
}

TEST(OsObjects, SemaphoreKinds) {
  EXPECT_EQ(ostest::run([] {
    void *a = sem_attr(YMRA_OS_SEM_BINARY, 0);
    void *bin = nullptr;
    ASSERT_EQ(ymra_os_sem_init(&bin, &a), 0u);
    EXPECT_EQ(a, nullptr);  // consumed
    EXPECT_EQ(ymra_os_sem_put(bin), 0u);
    EXPECT_EQ(ymra_os_sem_put(bin), YMRA_OS_ERR_CEILING);  // never above 1
    EXPECT_EQ(ymra_os_sem_get(bin, 0), 0u);
    EXPECT_EQ(ymra_os_sem_get(bin, 0), (uint32_t)RTOS_NO_INSTANCE);
    EXPECT_EQ(ymra_os_sem_deinit(bin), 0u);
    void *c = nullptr;
    // Type 2 takes its ceiling from item 5, here 3. No initial count is given and three puts
    // succeed, so it starts at 0 and the fourth put is refused.
    ASSERT_EQ(ymra_os_sem_setAttrItem(&c, 3, 0, 4, 5, V(0), V(2), V(3)), 0u);
    void *ceil = nullptr;
    ASSERT_EQ(ymra_os_sem_init(&ceil, &c), 0u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(ymra_os_sem_put(ceil), 0u);
    EXPECT_EQ(ymra_os_sem_put(ceil), YMRA_OS_ERR_CEILING);
    EXPECT_EQ(ymra_os_sem_deinit(ceil), 0u);
  }), 0);
}

// Two tasks hand a semaphore, a mutex, an event and queue messages to each other.
TEST(OsObjects, RoundTripsBetweenTasks) {
  EXPECT_EQ(ostest::run([] {
    struct Shared {
      void *sem, *mtx, *ev, *q;
      uint32_t got[2];
    };
    // Static, so the task entry can reach it without a capture.
    static Shared s{};
    void *a = sem_attr();
    ASSERT_EQ(ymra_os_sem_init(&s.sem, &a), 0u);
    void *ma = nullptr;
    ASSERT_EQ(ymra_os_mtx_setAttrItem(&ma, 3, 0, 2, 4, V(0), V("m"), V(1)), 0u);
    ASSERT_EQ(ymra_os_mtx_init(&s.mtx, &ma), 0u);
    void *ea = nullptr;
    ASSERT_EQ(ymra_os_ev_setAttrItem(&ea, 2, 0, 2, V(0), V("e")), 0u);
    ASSERT_EQ(ymra_os_ev_init(&s.ev, &ea), 0u);
    void *qa = nullptr;
    // Item 4 is the message length in 32-bit words: 2 matches msg and got, which the queue copies
    // in full.
    ASSERT_EQ(ymra_os_q_setAttrItem(&qa, 3, 0, 4, 6, V(0), V(2), V(32)), 0u);
    ASSERT_EQ(ymra_os_q_init(&s.q, &qa), 0u);
    void *ta = nullptr;
    ASSERT_EQ(ymra_os_taskSetAttrItem(&ta, 5, 0, 2, 5, 6, 9, V(0), V("peer"), V(4096), V(90), V(1)), 0u);
    void *task = nullptr;
    // The semaphore put comes last on purpose: once the body gets the semaphore, the message has
    // been received and the event bits are set.
    ASSERT_EQ(ymra_os_taskCreate(&task, &ta, [](uintptr_t) {
      EXPECT_NE(ymra_os_taskGetId(), nullptr);
      ymra_os_set_task_error(42);
      EXPECT_EQ(ymra_os_get_task_error(), 42u);
      EXPECT_EQ(ymra_os_mtx_get(s.mtx, YMRA_OS_WAIT_FOREVER), 0u);
      EXPECT_EQ(ymra_os_mtx_put(s.mtx), 0u);
      EXPECT_EQ(ymra_os_q_rx(s.q, s.got, YMRA_OS_WAIT_FOREVER), 0u);
      EXPECT_EQ(ymra_os_ev_set(s.ev, 0x5, YMRA_OS_EV_SET), 0u);
      EXPECT_EQ(ymra_os_sem_put(s.sem), 0u);
    }, 7), 0u);
    EXPECT_EQ(ymra_os_taskCheckHandle(task), 0u);
    EXPECT_EQ(ymra_os_taskGetId(), nullptr);  // the test body is no module-API task
    const uint32_t msg[2] = {0xA1, 0xB2};
    EXPECT_EQ(ymra_os_q_tx(s.q, msg, 0, 0), 0u);
    // The semaphore starts at 0, so this waits for the peer to finish, and the checks below need
    // no waiting.
    EXPECT_EQ(ymra_os_sem_get(s.sem, 1000), 0u);
    EXPECT_EQ(s.got[0], 0xA1u);
    EXPECT_EQ(s.got[1], 0xB2u);
    uint32_t bits = 0;
    EXPECT_EQ(ymra_os_ev_get(s.ev, 0x4, YMRA_OS_EV_OR_CLEAR, &bits, 0), 0u);
    // The call reports the whole group as it stood before the clear, 0x5, not just the requested
    // 0x4.
    EXPECT_EQ(bits, 0x5u);
    EXPECT_EQ(ymra_os_ev_get(s.ev, 0x4, YMRA_OS_EV_OR, &bits, 0), (uint32_t)RTOS_NO_EVENTS);
    // With the clear option, ev_set removes the given bits, so the next get finds 0x1 gone.
    EXPECT_EQ(ymra_os_ev_set(s.ev, 0x1, YMRA_OS_EV_CLEAR), 0u);
    EXPECT_EQ(ymra_os_ev_get(s.ev, 0x1, YMRA_OS_EV_OR, &bits, 0), (uint32_t)RTOS_NO_EVENTS);
    EXPECT_EQ(ymra_os_taskDelete(task), 0u);
    EXPECT_EQ(ymra_os_taskCheckHandle(task), 1u);
    // A queue without area and without size is refused; message order with front.
    void *qa2 = nullptr;
    ASSERT_EQ(ymra_os_q_setAttrItem(&qa2, 2, 0, 4, V(0), V(1)), 0u);
    void *q2 = nullptr;
    EXPECT_EQ(ymra_os_q_init(&q2, &qa2), 254u);
    // The failed init left the attribute record alive, so the missing size can be added without
    // item 0.
    ASSERT_EQ(ymra_os_q_setAttrItem(&qa2, 1, 6, V(16)), 0u);
    ASSERT_EQ(ymra_os_q_init(&q2, &qa2), 0u);
    const uint32_t one = 1, two = 2;
    EXPECT_EQ(ymra_os_q_tx(q2, &one, 0, 0), 0u);
    // A last argument of 1 puts the message at the front, so 2 is received before 1.
    EXPECT_EQ(ymra_os_q_tx(q2, &two, 0, 1), 0u);
    uint32_t r = 0;
    EXPECT_EQ(ymra_os_q_rx(q2, &r, 0), 0u);
    EXPECT_EQ(r, 2u);
    // q2 still holds the message 1; deinit accepts a queue that is not empty.
    for (void *h : {q2, s.q}) EXPECT_EQ(ymra_os_q_deinit(h), 0u);
    EXPECT_EQ(ymra_os_sem_deinit(s.sem), 0u);
    EXPECT_EQ(ymra_os_mtx_deinit(s.mtx), 0u);
    EXPECT_EQ(ymra_os_ev_deinit(s.ev), 0u);
  }), 0);
}

}  // namespace
