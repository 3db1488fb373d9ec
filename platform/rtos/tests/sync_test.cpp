// Semaphores, event-flag groups and message queues.
#include <array>

#include "rtos_harness.h"

namespace {

using rtos_test::Log;
using rtos_test::Thread;

TEST(Semaphore, CountsWaitsAndPrioritize) {
  rtos_semaphore s;
  Log log;
  Thread w[3];
  rtos_test::run([&] {
    // An initial count of 2 lets the first two gets through without waiting. The third finds zero,
    // and the timed get reports the same RTOS_NO_INSTANCE once its 5 ticks have passed with no
    // put.
    ASSERT_EQ(rtos_semaphore_create(&s, "s", 2), RTOS_SUCCESS);
    EXPECT_EQ(rtos_semaphore_get(&s, RTOS_NO_WAIT), RTOS_SUCCESS);
    EXPECT_EQ(rtos_semaphore_get(&s, RTOS_NO_WAIT), RTOS_SUCCESS);
    EXPECT_EQ(rtos_semaphore_get(&s, RTOS_NO_WAIT), RTOS_NO_INSTANCE);
    EXPECT_EQ(rtos_semaphore_get(&s, 5), RTOS_NO_INSTANCE);
    // Waiters in FIFO order; prioritize moves the most urgent to the front.
    const char *names[3] = {"p30", "p20", "p25"};
    const uint32_t prios[3] = {30, 20, 25};
    for (int i = 0; i < 3; i++) {
      const char *n = names[i];
      w[i].start(n, prios[i], [&, n] {
        if (rtos_semaphore_get(&s, RTOS_WAIT_FOREVER) == RTOS_SUCCESS) log.add(n);
      });
      // Main (10) is more urgent than the waiters, so this sleep lets the new thread run and block
      // before the next is started. Without it the three would first run together, in priority
      // order, and queue as p20 p25 p30, which leaves prioritize nothing to move.
      rtos_thread_sleep(1);
    }
    EXPECT_EQ(s.susp_count, 3u);
    // The queue p30 p20 p25 becomes p20 p30 p25: the most urgent waiter goes to the front and the
    // others keep their arrival order, so the final log is not sorted by priority.
    EXPECT_EQ(rtos_semaphore_prioritize(&s), RTOS_SUCCESS);
    for (int i = 0; i < 3; i++) {
      rtos_semaphore_put(&s);  // wakes one waiter (which runs when main sleeps)
      rtos_thread_sleep(1);
    }
    // Each put above went to a waiter instead of raising the count. With nobody waiting, the next
    // put does raise it.
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(rtos_semaphore_put(&s), RTOS_SUCCESS);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(rtos_semaphore_delete(&s), RTOS_SUCCESS);
    EXPECT_EQ(rtos_semaphore_put(&s), RTOS_SEMAPHORE_ERROR);
  });
  EXPECT_EQ(log.str(), "p20 p30 p25");
}

TEST(Semaphore, DeleteWakesWaitersWithDeleted) {
  rtos_semaphore s;
  Thread w;
  rtos_status got = 0;
  rtos_test::run([&] {
    rtos_semaphore_create(&s, "s", 0);
    // At priority 5, w runs inside start and is already blocked when main deletes the semaphore.
    // It also has to wake inside the delete call, since the run ends as soon as main returns.
    w.start("w", 5, [&] { got = rtos_semaphore_get(&s, RTOS_WAIT_FOREVER); });
    rtos_semaphore_delete(&s);
  });
  EXPECT_EQ(got, RTOS_DELETED);
}

// One get on a group preset to `current`. `after` is compared on satisfied rows; for the others
// the flags must still equal `current`.
struct FlagCase {
  uint32_t option;
  uint32_t requested;
  uint32_t current;
  bool satisfied;
  uint32_t after;  // flags left after a satisfied get
};

TEST(EventFlags, FourGetOptions) {
  // OR needs one requested bit, AND needs them all, and the clearing forms remove just the
  // requested bits. So OR_CLEAR of 0x6 on 0x7 leaves 0x1, and AND_CLEAR of 0x3 on 0xB leaves 0x8.
  const FlagCase cases[] = {
      {RTOS_OR, 0x6, 0x2, true, 0x2},        {RTOS_OR, 0x6, 0x1, false, 0},
      {RTOS_OR_CLEAR, 0x6, 0x7, true, 0x1},  {RTOS_AND, 0x3, 0x1, false, 0},
      {RTOS_AND, 0x3, 0x7, true, 0x7},       {RTOS_AND_CLEAR, 0x3, 0xB, true, 0x8},
      {RTOS_AND_CLEAR, 0x3, 0x2, false, 0},
  };
  rtos_event_flags g;
  rtos_test::run([&] {
    ASSERT_EQ(rtos_event_flags_create(&g, "g"), RTOS_SUCCESS);
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "option " << c.option << " requested " << c.requested);
      // ANDing with 0 wipes what the previous row left, so the OR that follows sets the group to
      // exactly `c.current`.
      rtos_event_flags_set(&g, 0, RTOS_FLAGS_AND);
      rtos_event_flags_set(&g, c.current, RTOS_FLAGS_OR);
      uint32_t actual = 0;
      rtos_status st = rtos_event_flags_get(&g, c.requested, c.option, &actual, RTOS_NO_WAIT);
      if (c.satisfied) {
        EXPECT_EQ(st, RTOS_SUCCESS);
        EXPECT_EQ(actual, c.current);  // as they were before clearing
        EXPECT_EQ(g.current, c.after);
      } else {
        EXPECT_EQ(st, RTOS_NO_EVENTS);
        // A failed get consumes nothing, even with a clearing option: AND_CLEAR of 0x3 on 0x2
        // keeps the 0x2.
        EXPECT_EQ(g.current, c.current);
      }
    }
    uint32_t actual;
    EXPECT_EQ(rtos_event_flags_get(&g, 1, 4, &actual, RTOS_NO_WAIT), RTOS_OPTION_ERROR);
    EXPECT_EQ(rtos_event_flags_set(&g, 1, 1), RTOS_OPTION_ERROR);
    EXPECT_EQ(rtos_event_flags_get(&g, 1, RTOS_OR, nullptr, RTOS_NO_WAIT), RTOS_PTR_ERROR);
  });
}

// One set releases several waiters together; a clearing waiter consumes its
// flags before the next waiter is looked at.
TEST(EventFlags, SetReleasesWaitersInOrderAndTimesOut) {
  rtos_event_flags g;
  Thread a, b, c;
  Log log;
  uint32_t a_actual = 0;
  rtos_status timed = 0;
  // Main runs at priority 2 here, more urgent than the three waiters, so a set makes them ready
  // without preempting main. That is why both main entries are logged before b and a.
  rtos_test::run([&] {
    rtos_event_flags_create(&g, "g");
    a.start("a", 20, [&] {
      if (rtos_event_flags_get(&g, 0x3, RTOS_AND_CLEAR, &a_actual, RTOS_WAIT_FOREVER) == RTOS_SUCCESS) log.add("a");
    });
    b.start("b", 15, [&] {
      uint32_t act;
      if (rtos_event_flags_get(&g, 0x1, RTOS_OR, &act, 100) == RTOS_SUCCESS) log.add("b");
    });
    c.start("c", 12, [&] {
      uint32_t act;
      timed = rtos_event_flags_get(&g, 0x10, RTOS_OR, &act, 3);
    });
    rtos_thread_sleep(1);
    // b asks without clearing, so 0x1 stays set and the later 0x2 completes 0x3 for a, which then
    // clears both bits.
    rtos_event_flags_set(&g, 0x1, RTOS_FLAGS_OR);  // not enough for a; b gets it
    log.add("main");
    rtos_event_flags_set(&g, 0x2, RTOS_FLAGS_OR);  // a now
    log.add("main-2");
    // b (15) logs before a (20) because it is more urgent. Five ticks also outlast c's 3-tick
    // wait, so its timeout is recorded before the run ends.
    rtos_thread_sleep(5);
  }, 2);
  EXPECT_EQ(log.str(), "main main-2 b a");
  EXPECT_EQ(log.items.size(), 4u);
  EXPECT_EQ(a_actual, 0x3u);
  EXPECT_EQ(g.current, 0u);
  EXPECT_EQ(timed, RTOS_NO_EVENTS);
}

TEST(Queue, OneWordAndSixtyFourWordMessages) {
  for (uint32_t words : {1u, 64u}) {
    SCOPED_TRACE(words);
    rtos_queue q;
    std::array<uint32_t, 64 * 3> storage{};
    rtos_test::run([&] {
      // The size is given in bytes: words of 4 bytes for three messages. For 64 words that is 768
      // bytes, the whole array.
      ASSERT_EQ(rtos_queue_create(&q, "q", words, storage.data(), words * 4 * 3), RTOS_SUCCESS);
      EXPECT_EQ(q.capacity, 3u);
      uint32_t msg[64], out[64];
      for (uint32_t i = 0; i < 3; i++) {
        // Every word differs within a message and between messages, so checking the first and last
        // words shows both the order and that the full length was copied. The last word of the
        // third 64-word message is 2063.
        for (uint32_t w = 0; w < words; w++) msg[w] = i * 1000 + w;
        EXPECT_EQ(rtos_queue_send(&q, msg, RTOS_NO_WAIT), RTOS_SUCCESS);
      }
      EXPECT_EQ(rtos_queue_send(&q, msg, RTOS_NO_WAIT), RTOS_QUEUE_FULL);
      EXPECT_EQ(rtos_queue_send(&q, msg, 2), RTOS_QUEUE_FULL);
      for (uint32_t i = 0; i < 3; i++) {
        ASSERT_EQ(rtos_queue_receive(&q, out, RTOS_NO_WAIT), RTOS_SUCCESS);
        EXPECT_EQ(out[0], i * 1000);
        EXPECT_EQ(out[words - 1], i * 1000 + words - 1);
      }
      EXPECT_EQ(rtos_queue_receive(&q, out, RTOS_NO_WAIT), RTOS_QUEUE_EMPTY);
      EXPECT_EQ(rtos_queue_receive(&q, out, 2), RTOS_QUEUE_EMPTY);
    });
  }
}

TEST(Queue, CreateChecksSizes) {
  rtos_queue q;
  uint32_t storage[8];
  rtos_test::run([&] {
    // A message is 1 to 64 words long, so 0 and 65 are refused. Storage must hold at least one
    // message: 15 bytes is one short of four words.
    EXPECT_EQ(rtos_queue_create(&q, "q", 0, storage, sizeof storage), RTOS_SIZE_ERROR);
    EXPECT_EQ(rtos_queue_create(&q, "q", 65, storage, sizeof storage), RTOS_SIZE_ERROR);
    EXPECT_EQ(rtos_queue_create(&q, "q", 4, storage, 15), RTOS_SIZE_ERROR);
    EXPECT_EQ(rtos_queue_create(&q, "q", 1, nullptr, 16), RTOS_PTR_ERROR);
    EXPECT_EQ(rtos_queue_create(&q, "q", 4, storage, sizeof storage), RTOS_SUCCESS);
    // 32 bytes of storage divided by 16 bytes per message gives two slots.
    EXPECT_EQ(q.capacity, 2u);
  });
}

TEST(Queue, FrontSendWaitingPartiesAndFlush) {
  rtos_queue q;
  uint32_t storage[2];
  Thread receiver, sender;
  uint32_t received = 0;
  rtos_status sent = 0;
  std::vector<uint32_t> order;
  rtos_test::run([&] {
    rtos_queue_create(&q, "q", 1, storage, sizeof storage);
    // A waiting receiver gets the message straight away.
    receiver.start("rx", 5, [&] { rtos_queue_receive(&q, &received, RTOS_WAIT_FOREVER); });
    uint32_t v = 7;
    rtos_queue_send(&q, &v, RTOS_NO_WAIT);
    EXPECT_EQ(received, 7u);
    // The message went to the waiting receiver and never took up a slot.
    EXPECT_EQ(q.enqueued, 0u);
    // Front send goes ahead of what is queued.
    v = 1;
    rtos_queue_send(&q, &v, RTOS_NO_WAIT);
    v = 2;
    // The two-slot queue now holds 2 then 1 and is full, so tx has to wait with its 3.
    rtos_queue_front_send(&q, &v, RTOS_NO_WAIT);
    // A sender waiting on the full queue gets its message in when a slot frees.
    sender.start("tx", 5, [&] {
      uint32_t m = 3;
      sent = rtos_queue_send(&q, &m, RTOS_WAIT_FOREVER);
    });
    EXPECT_EQ(q.susp_count, 1u);
    // The first receive takes 2 and frees a slot, which lets the waiting 3 in behind 1. The third
    // receive can therefore succeed without waiting.
    for (int i = 0; i < 3; i++) {
      uint32_t out = 0;
      EXPECT_EQ(rtos_queue_receive(&q, &out, RTOS_NO_WAIT), RTOS_SUCCESS);
      order.push_back(out);
    }
    EXPECT_EQ(sent, RTOS_SUCCESS);
    // Flush of a full queue with a waiting sender keeps that sender's message.
    v = 8;
    rtos_queue_send(&q, &v, RTOS_NO_WAIT);
    rtos_queue_send(&q, &v, RTOS_NO_WAIT);
    sent = 0;
    // tx has returned from its entry, but its control block stays in use until deleted, and
    // starting a thread on one still in use is refused.
    ASSERT_EQ(rtos_thread_delete(&sender.t), RTOS_SUCCESS);
    sender.start("tx2", 5, [&] {
      uint32_t m = 9;
      sent = rtos_queue_send(&q, &m, RTOS_WAIT_FOREVER);
    });
    // Flush drops both queued 8s, and the waiting sender's 9 then moves into the emptied queue.
    // That leaves one message instead of none.
    EXPECT_EQ(rtos_queue_flush(&q), RTOS_SUCCESS);
    EXPECT_EQ(q.enqueued, 1u);
    uint32_t out = 0;
    EXPECT_EQ(rtos_queue_receive(&q, &out, RTOS_NO_WAIT), RTOS_SUCCESS);
    EXPECT_EQ(out, 9u);
  });
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 1, 3}));
  EXPECT_EQ(sent, RTOS_SUCCESS);
}

}  // namespace
