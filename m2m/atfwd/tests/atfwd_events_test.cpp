// The forwarding daemon's event loop: where each kind goes, the answer for
// a data kind without data, the freeing of every buffer (the leak checker
// watches), the queue's bound, and module requests turned into events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atfwd_events.h"
#include "kernel_harness.h"

namespace {

std::vector<std::string> g_seen;
void observe(const atfwd_event *e) {
  g_seen.push_back(std::to_string(e->kind) + ":" + std::to_string(e->result));
}

uintptr_t g_fwd_word = 0;
int32_t forward_kind2(atfwd_event *e) {
  g_fwd_word = e->len >= 3 * sizeof(uintptr_t) ? static_cast<uintptr_t *>(e->data)[2] : 0;
  return 42;
}

atfwd_event *with_data(uint32_t kind, uint8_t sub, uint32_t word) {
  atfwd_event *e = atfwd_event_new(kind, 7);
  e->sub_kind = sub;
  e->data = atfwd_zalloc(sizeof word, __LINE__);
  *static_cast<uint32_t *>(e->data) = word;
  e->len = sizeof word;
  e->extra = atfwd_zalloc(16, __LINE__);
  return e;
}

TEST(AtfwdEvents, EachKindGoesWhereItBelongsAndItsBuffersAreFreed) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    g_seen.clear();
    atfwd_set_event_observer(observe);
    ASSERT_EQ(0, atfwd_set_forward_handler(2, forward_kind2));
    EXPECT_EQ(-1, atfwd_set_forward_handler(ATFWD_FORWARD_KINDS, forward_kind2));
    ASSERT_EQ(0, atfwd_event_post(with_data(7, 10, 0)));   // hook a
    ASSERT_EQ(0, atfwd_event_post(with_data(7, 3, 0)));    // hook b
    ASSERT_EQ(0, atfwd_event_post(with_data(8, 0, 99)));   // hook c
    for (uint32_t k : {6u, 7u, 8u}) ASSERT_EQ(0, atfwd_event_post(atfwd_event_new(k, 1)));  // no data
    ASSERT_EQ(0, atfwd_event_post(with_data(2, 0, 5)));    // the registered forwarding handler
    ASSERT_EQ(0, atfwd_event_post(with_data(1, 0, 5)));    // none registered
    ASSERT_EQ(0, atfwd_event_post(atfwd_event_new(9, 1))); // no such kind
    EXPECT_EQ(9u, atfwd_event_loop());
    EXPECT_EQ((std::vector<std::string>{"7:0", "7:0", "8:0", "6:-51", "7:-51", "8:-51", "2:42", "1:-1", "9:-1"}),
              g_seen);
    EXPECT_EQ(0u, atfwd_event_loop());
    EXPECT_EQ(-1, atfwd_event_post(nullptr));
    atfwd_set_forward_handler(2, nullptr);
    atfwd_set_event_observer(nullptr);
  }));
}

TEST(AtfwdEvents, TheQueueIsBoundedAndModuleRequestsBecomeEvents) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    for (uint32_t i = 0; i < ATFWD_EVENT_QUEUE_MAX; i++) ASSERT_EQ(0, atfwd_event_post(atfwd_event_new(9, 0)));
    atfwd_event *extra = atfwd_event_new(9, 0);
    EXPECT_EQ(-1, atfwd_event_post(extra));  // refused: the caller keeps it
    void *p = extra;
    atfwd_free_ptr(&p, __LINE__);
    EXPECT_EQ(-1, atfwd_module_request(ATFWD_MODULE_REQUEST_FIRST, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(ATFWD_EVENT_QUEUE_MAX, atfwd_event_loop());

    g_seen.clear();
    atfwd_set_event_observer(observe);
    atfwd_set_forward_handler(2, forward_kind2);
    EXPECT_EQ(0, atfwd_module_request(ATFWD_MODULE_REQUEST_FIRST + 2, 0, 0, 10, 11, 12, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(-1, atfwd_module_request(ATFWD_MODULE_REQUEST_FIRST + ATFWD_MODULE_REQUEST_COUNT, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0));
    EXPECT_EQ(1u, atfwd_event_loop());
    EXPECT_EQ((std::vector<std::string>{"2:42"}), g_seen);
    EXPECT_EQ(12u, g_fwd_word);
    atfwd_set_forward_handler(2, nullptr);
    atfwd_set_event_observer(nullptr);
  }));
}

}  // namespace
