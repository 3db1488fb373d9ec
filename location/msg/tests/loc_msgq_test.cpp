// The location message queue, its list, and the wait and status routines,
// on the simulated kernel (virtual time: long waits cost no host time).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernel_harness.h"
#include "loc_msgq.h"

namespace {

// Checks the message queue and its list for return codes, order and release of entries, then the
// timed condition wait and the status conversions. The list and status tests run directly;
// whatever may block runs as a body inside run_in_kernel, and helper tasks are ordered by their
// priority relative to kBodyPriority and by short sleeps. Tests that look at releases share
// g_released, which record_release fills, so they clear it before sending. The refusals share
// their codes: -3 for a null handle, -2 for a null argument, -4 for an empty list or an unblocked
// queue.
std::vector<int> g_released;
// Runs when the queue drops an entry, so the int behind data must still be alive then; its value
// is copied to let the order of the calls be compared afterwards.
void record_release(void *data) { g_released.push_back(*static_cast<int *>(data)); }

TEST(LocList, RemoveFirstAndEmptyAtBothEnds) {
  loc_list *list = nullptr;
  ASSERT_EQ(loc_list_create(&list), 0);
  int a = 1, b = 2;
  void *out = nullptr;
  EXPECT_EQ(loc_list_empty(list), 1);
  EXPECT_EQ(loc_list_remove_first(list, &out), -4);
  // The list is empty here as well, so -2 instead of -4 shows that the output pointer is checked
  // first.
  EXPECT_EQ(loc_list_remove_first(list, nullptr), -2);
  EXPECT_EQ(loc_list_add(list, nullptr, nullptr), -2);
  ASSERT_EQ(loc_list_add(list, &a, nullptr), 0);
  ASSERT_EQ(loc_list_remove_first(list, &out), 0);
  EXPECT_EQ(out, &a);
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->tail, nullptr);
  EXPECT_EQ(loc_list_empty(list), 1);
  // Two nodes: the survivor has no stale back link.
  ASSERT_EQ(loc_list_add(list, &a, nullptr), 0);
  ASSERT_EQ(loc_list_add(list, &b, nullptr), 0);
  ASSERT_EQ(loc_list_remove_first(list, &out), 0);
  EXPECT_EQ(out, &a);
  EXPECT_EQ(list->head, list->tail);
  EXPECT_EQ(list->head->prev, nullptr);
  EXPECT_EQ(loc_list_destroy(&list), 0);
  EXPECT_EQ(list, nullptr);
  // The code for a null list is non-zero, so a caller that tests the result only for truth takes a
  // null list for an empty one.
  EXPECT_EQ(loc_list_empty(nullptr), -3);
  EXPECT_EQ(loc_list_add(nullptr, &a, nullptr), -3);
  EXPECT_EQ(loc_list_remove_first(nullptr, &out), -3);
}

TEST(LocMsgQ, NullHandlesAndArguments) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              loc_msg_queue *q = nullptr;
              int x = 0;
              void *out = nullptr;
              EXPECT_EQ(loc_msgq_send(nullptr, &x, nullptr), -3);
              EXPECT_EQ(loc_msgq_receive(nullptr, &out), -3);
              EXPECT_EQ(loc_msgq_flush(nullptr), -3);
              EXPECT_EQ(loc_msgq_destroy(nullptr), -3);
              EXPECT_EQ(loc_msgq_destroy(&q), -3);
              ASSERT_EQ(loc_msgq_create(&q), 0);
              EXPECT_EQ(loc_msgq_send(q, nullptr, nullptr), -2);
              ASSERT_EQ(loc_msgq_send(q, &x, nullptr), 0);
              // A null output consumes nothing: the entry is still there.
              EXPECT_EQ(loc_msgq_receive(q, nullptr), -2);
              // Had the refused call taken the entry, this receive would wait on an empty queue
              // and the test would hang.
              ASSERT_EQ(loc_msgq_receive(q, &out), 0);
              EXPECT_EQ(out, &x);
              EXPECT_EQ(loc_msgq_destroy(&q), 0);
              EXPECT_EQ(q, nullptr);
              EXPECT_EQ(loc_msgq_destroy(&q), -3);
            }),
            0);
}

TEST(LocMsgQ, ReceiveBlocksUntilSendAndKeepsOrder) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              loc_msg_queue *q = nullptr;
              ASSERT_EQ(loc_msgq_create(&q), 0);
              static int items[3] = {10, 20, 30};
              std::vector<int> got;
              bool done = false;
              std::function<void()> receiver = [&] {
                for (int i = 0; i < 3; i++) {
                  void *out = nullptr;
                  // A failed receive is skipped but still counts as a turn, so the task always
                  // reaches done and the error shows up as a short list.
                  if (loc_msgq_receive(q, &out) == 0) got.push_back(*static_cast<int *>(out));
                }
                done = true;
              };
              // The receiver runs first (more urgent) and waits on the empty queue.
              ktest::spawn("rx", ktest::kBodyPriority - 10, &receiver);
              zelt_sleep(1);
              EXPECT_TRUE(got.empty());
              EXPECT_EQ(loc_msgq_send(q, &items[0], nullptr), 0);
              // Checked without a sleep: the send wakes the more urgent receiver, which stores 10
              // and waits again before the body goes on.
              EXPECT_EQ(got, std::vector<int>({10}));
              // Two sends before the receiver runs again: both delivered, in order.
              EXPECT_EQ(loc_msgq_send(q, &items[1], nullptr), 0);
              EXPECT_EQ(loc_msgq_send(q, &items[2], nullptr), 0);
              while (!done) zelt_sleep(1);
              EXPECT_EQ(got, std::vector<int>({10, 20, 30}));
              loc_msgq_destroy(&q);
            }),
            0);
}

TEST(LocMsgQ, FlushReleasesNewestFirstAndUnblockStopsReceive) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              loc_msg_queue *q = nullptr;
              ASSERT_EQ(loc_msgq_create(&q), 0);
              static int items[3] = {1, 2, 3};
              g_released.clear();
              for (int &i : items) ASSERT_EQ(loc_msgq_send(q, &i, record_release), 0);
              EXPECT_EQ(loc_msgq_flush(q), 0);
              EXPECT_EQ(g_released, std::vector<int>({3, 2, 1}));
              // The flushed queue is usable and empty: a receiver waits until
              // the queue is unblocked, then gets -4 and nothing.
              int32_t rc = 1;
              std::function<void()> receiver = [&] {
                void *out = nullptr;
                rc = loc_msgq_receive(q, &out);
              };
              ktest::spawn("rx", ktest::kBodyPriority - 10, &receiver);
              zelt_sleep(5);
              // Still the starting value, so receive has not returned after 5 ticks (50 ms).
              EXPECT_EQ(rc, 1);
              EXPECT_EQ(loc_msgq_unblock(q), 0);
              zelt_sleep(1);
              EXPECT_EQ(rc, -4);
              // Unblocking lasts: later sends are refused, and a later receive returns at once
              // instead of waiting.
              EXPECT_EQ(loc_msgq_send(q, &items[0], nullptr), -4);
              void *out = nullptr;
              EXPECT_EQ(loc_msgq_receive(q, &out), -4);
              // Destroy releases what is still queued, newest first.
              loc_msgq_destroy(&q);
            }),
            0);
}

TEST(LocMsgQ, DestroyReleasesQueuedEntries) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              loc_msg_queue *q = nullptr;
              ASSERT_EQ(loc_msgq_create(&q), 0);
              static int items[2] = {7, 8};
              g_released.clear();
              for (int &i : items) ASSERT_EQ(loc_msgq_send(q, &i, record_release), 0);
              EXPECT_EQ(loc_msgq_destroy(&q), 0);
              EXPECT_EQ(g_released, std::vector<int>({8, 7}));
            }),
            0);
}

// Kernel ticks (10 ms) of the virtual clock.
uint64_t now_ticks() { return rtos_time_get(); }

// A timed wait lasts its full time, also past the 32-bit tick range
// (2^32 ticks of the 19.2 MHz counter are about 223.7 s), and comes back
// holding the mutex.
TEST(LocCondTimedWait, WaitsTheWholeTimeAndHoldsTheMutex) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              zelt_mutex_t m;
              zelt_cond c;
              ASSERT_EQ(zelt_pimutex_init(&m), 0);
              ASSERT_EQ(zelt_sem_init(&c), 0);
              // 223 s is 4,281,600,000 counter ticks and still fits 32 bits; 224 s is
              // 4,300,800,000 and does not. Cut to 32 bits, the 224 s wait would end after about
              // 0.3 s.
              for (uint32_t seconds : {1u, 223u, 224u, 600u}) {
                zelt_pimutex_lock(&m);
                const uint64_t start = now_ticks();
                // Running out of time also returns 0, so the result does not tell a caller whether
                // a signal came.
                EXPECT_EQ(loc_cond_timedwait_sec(&c, &m, seconds), 0);
                const uint64_t waited = now_ticks() - start;
                EXPECT_EQ(zelt_pimutex_unlock(&m), 0) << seconds;
                const uint64_t want = uint64_t(seconds) * 100;
                // Allows one tick either way, so 1 s passes with 99 to 101 ticks; adding 1 to
                // waited avoids an unsigned subtraction.
                EXPECT_GE(waited + 1, want) << seconds;
                EXPECT_LE(waited, want + 1) << seconds;
              }
            }),
            0);
}

TEST(LocCondTimedWait, SignalEndsTheWaitEarly) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              // Static because the signaller lambda captures nothing and still has to reach both
              // objects.
              static zelt_mutex_t m;
              static zelt_cond c;
              ASSERT_EQ(zelt_pimutex_init(&m), 0);
              ASSERT_EQ(zelt_sem_init(&c), 0);
              std::function<void()> signaller = [] {
                zelt_sleep(100);  // 1 s
                zelt_pimutex_lock(&m);
                zelt_cond_signal(&c);
                zelt_pimutex_unlock(&m);
              };
              // Less urgent than the body, so its 1 s sleep starts only once the body waits, after
              // start was read. It can lock m only because the wait gives the mutex up; otherwise
              // the wait would run its full 300 s and break the upper bound below.
              ktest::spawn("sig", ktest::kBodyPriority + 10, &signaller);
              zelt_pimutex_lock(&m);
              const uint64_t start = now_ticks();
              loc_cond_timedwait_sec(&c, &m, 300);
              const uint64_t waited = now_ticks() - start;
              EXPECT_EQ(zelt_pimutex_unlock(&m), 0);
              EXPECT_GE(waited, 100u);
              EXPECT_LT(waited, 200u);
            }),
            0);
}

TEST(LocClientStatus, TimeoutsAndResponseCodes) {
  // Milliseconds round up to whole seconds, so 1 gives 1 and 1001 gives 2, while 0 stays 0. The
  // largest input guards the rounding: adding 999 in 32 bits would wrap to 998 and give 0 instead
  // of 4294968.
  struct Ms {
    uint32_t ms, sec;
  } waits[] = {{0, 0}, {1, 1}, {500, 1}, {1000, 1}, {1001, 2}, {224000, 224}, {0xFFFFFFFFu, 4294968}};
  for (const auto &w : waits) EXPECT_EQ(loc_timeout_ms_to_sec(w.ms), w.sec) << w.ms;
  // A result of 0 gives status 0 whatever the error, as the row with error 94 shows; the error
  // picks the status only when the result is 1, and the unlisted errors 0 and 2 fall to 11.
  struct Resp {
    uint32_t result, error, status;
  } rows[] = {{0, 0, 0}, {0, 94, 0}, {1, 1, 3}, {1, 48, 3}, {1, 23, 4}, {1, 94, 2}, {1, 0, 11}, {1, 2, 11}};
  for (const auto &r : rows)
    EXPECT_EQ(loc_client_response_status(r.result, r.error), r.status) << r.result << "/" << r.error;
  EXPECT_EQ(loc_client_error_status(-7), 1u);
}

}  // namespace
