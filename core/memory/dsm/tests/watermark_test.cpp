// Watermark queues: callbacks at the marks, drops at the limits, priority
// order, destruction, and packets handed from one task to another.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dsm.h"
#include "dsm_queue.h"
#include "dsm_test_util.h"

using dsmtest::contents;
using dsmtest::run_in_kernel;
using dsmtest::TestPool;

namespace {

// Drives watermark queues and checks which callbacks run, in what order, and where the packets end
// up. The Wm fixture joins a pool, a backing queue and a watermark record whose callbacks append
// to the shared g_calls, so a test clears that log before the step it wants to observe. Packets
// are built from the pool, enqueued, which passes ownership to the queue, then dequeued and freed
// by the test. Comparing the pool's free count with its item count reveals leaks. The final tests
// hand packets between two tasks and provoke fatal stops in death tests.
std::vector<std::string> g_calls;

// One function serves five callbacks because the name to log arrives through the data pointer.
void cb_named(dsm_watermark_type *, void *data) { g_calls.push_back(static_cast<const char *>(data)); }
// Runs while the dropped packet is still whole, so its length can be measured. It does not free
// the packet; the enqueue call does that.
void cb_drop(dsm_watermark_type *, dsm_item_type *packet) {
  g_calls.push_back("drop:" + std::to_string(dsm_length_packet(packet)));
}

// Writable arrays, because the callback data is a void pointer and string literals are const.
char kNonEmpty[] = "non_empty", kHigh[] = "high", kEach[] = "each", kLow[] = "low",
     kGone[] = "gone_empty";

// A watermark queue with every callback recording its name, on a pool of
// 32-byte items.
struct Wm {
  TestPool pool{16, 32};
  q_type backing{};
  dsm_watermark_type wm{};
  explicit Wm(uint32_t limit = 1000) {
    dsm_queue_init(&wm, limit, &backing);
    wm.non_empty_cb = cb_named;
    wm.non_empty_data = kNonEmpty;
    wm.high_cb = cb_named;
    wm.high_data = kHigh;
    wm.each_enqueue_cb = cb_named;
    wm.each_enqueue_data = kEach;
    wm.low_cb = cb_named;
    wm.low_data = kLow;
    wm.gone_empty_cb = cb_named;
    wm.gone_empty_data = kGone;
    wm.drop_cb = cb_drop;
    // The log is global, so entries from an earlier test are discarded here.
    g_calls.clear();
  }
  ~Wm() { DSM_QUEUE_DESTROY(&wm); }
  // Builds a packet by appending to a null pointer. With 32-byte items, 60 bytes take two items
  // and 10 bytes take one. EXPECT_EQ does not stop the test on a short append, hence the null
  // check before priority is written.
  dsm_item_type *packet(uint32_t bytes, uint8_t priority = 0, char fill = 'p') {
    std::string s(bytes, fill);
    dsm_item_type *p = nullptr;
    EXPECT_EQ(DSM_APPEND(&p, s.data(), bytes, pool.get()), bytes);
    if (p != nullptr) p->priority = priority;
    return p;
  }
  // Enqueuing clears the pointer it is given, here the local parameter. The caller's own variable
  // keeps its old value, so tests that check for null use the macro directly. The pointer is
  // cleared for a dropped packet too.
  void enqueue(dsm_item_type *p) {
    DSM_ENQUEUE(&wm, &p);
    EXPECT_EQ(p, nullptr);
  }
};

using Calls = std::vector<std::string>;

}  // namespace

TEST(DsmWatermark, CallbacksFollowTheByteCountAcrossTheMarks) {
  ASSERT_EQ(run_in_kernel([] {
              Wm q;
              q.wm.low_mark = 20;
              q.wm.high_mark = 50;
              q.enqueue(q.packet(60));  // 0 -> 60: past high at once
              EXPECT_EQ(g_calls, (Calls{kNonEmpty, kHigh, kEach}));
              g_calls.clear();
              q.enqueue(q.packet(10));  // 60 -> 70
              EXPECT_EQ(g_calls, (Calls{kEach}));
              g_calls.clear();
              // The count falls from above the low mark of 20 to below it, but not to zero, so
              // only the low callback runs. The next dequeue starts below the mark and therefore
              // reports only gone_empty.
              dsm_item_type *p = DSM_DEQUEUE(&q.wm);  // 70 -> 10: below low
              EXPECT_EQ(dsm_length_packet(p), 60u);
              EXPECT_EQ(g_calls, (Calls{kLow}));
              DSM_FREE_PACKET(&p);
              g_calls.clear();
              p = DSM_DEQUEUE(&q.wm);  // 10 -> 0
              EXPECT_EQ(g_calls, (Calls{kGone}));
              DSM_FREE_PACKET(&p);
              g_calls.clear();
              q.enqueue(q.packet(30));  // 0 -> 30: not above high
              EXPECT_EQ(g_calls, (Calls{kNonEmpty, kEach}));
              g_calls.clear();
              p = DSM_DEQUEUE(&q.wm);  // 30 -> 0 from at or above low
              EXPECT_EQ(g_calls, (Calls{kLow, kGone}));
              DSM_FREE_PACKET(&p);
              EXPECT_EQ(DSM_DEQUEUE(&q.wm), nullptr);
              // The peak is the 70 reached after the second packet. The total adds up what was
              // enqueued, 60 + 10 + 30, and is not reduced by dequeuing.
              EXPECT_EQ(q.wm.peak_byte_count, 70u);
              EXPECT_EQ(q.wm.total_bytes, 100u);
              EXPECT_TRUE(dsm_is_wm_empty(&q.wm));
              EXPECT_EQ(q.pool.free_count(), q.pool.items());
            }),
            0);
}

TEST(DsmWatermark, PacketOverTheByteLimitIsDroppedCountedAndFreed) {
  ASSERT_EQ(run_in_kernel([] {
              Wm q(100);
              q.enqueue(q.packet(60));
              g_calls.clear();
              // Taken before the 50-byte packet is built, so an equal count afterwards proves that
              // both of its items came back.
              const uint16_t free_before = q.pool.free_count();
              dsm_item_type *big = q.packet(50);  // 60 + 50 > 100
              DSM_ENQUEUE(&q.wm, &big);
              EXPECT_EQ(big, nullptr);
              EXPECT_EQ(g_calls, (Calls{"drop:50"}));
              EXPECT_EQ(q.pool.free_count(), free_before);  // freed back
              EXPECT_EQ(q.wm.byte_count, 60u);
              EXPECT_EQ(q.wm.dropped_packets, 1u);
              EXPECT_EQ(q.wm.dropped_bytes, 50u);
              q.enqueue(q.packet(40));  // exactly at the limit is accepted
              EXPECT_EQ(q.wm.byte_count, 100u);
              // Setting a limit also clears the drop counters, even though the queue keeps its 100
              // bytes.
              dsm_set_limit(&q.wm, 200);
              EXPECT_EQ(q.wm.dropped_packets, 0u);
              EXPECT_EQ(q.wm.dropped_bytes, 0u);
              // Single items follow the same byte limit.
              dsm_set_limit(&q.wm, 110);
              g_calls.clear();
              dsm_item_type *it = q.packet(20);
              DSM_ENQUEUE_ITEM(&q.wm, &it);
              EXPECT_EQ(it, nullptr);
              EXPECT_EQ(g_calls, (Calls{"drop:20"}));
              EXPECT_NE(dsmtest::console().find("dsm_queue:620"), std::string::npos);
              it = q.packet(10);
              DSM_ENQUEUE_ITEM(&q.wm, &it);
              EXPECT_EQ(q.wm.byte_count, 110u);
              DSM_EMPTY_QUEUE(&q.wm);
              EXPECT_EQ(q.wm.byte_count, 0u);
              EXPECT_EQ(q.pool.free_count(), q.pool.items());
            }),
            0);
}

TEST(DsmWatermark, PacketLimitDropsOnlyBeyondTheQueuedCount) {
  ASSERT_EQ(run_in_kernel([] {
              Wm q;
              // The count is compared before the new packet is added, and only a count above the
              // limit drops. The third packet finds 2 queued and enters; the fourth finds 3 and is
              // dropped. The bytes kept are 1 + 2 + 3 = 6.
              q.wm.limit_packets = 2;
              q.enqueue(q.packet(1));
              q.enqueue(q.packet(2));
              q.enqueue(q.packet(3));  // two queued: still accepted
              EXPECT_EQ(q_cnt(&q.backing), 3);
              g_calls.clear();
              q.enqueue(q.packet(4));
              EXPECT_EQ(g_calls, (Calls{"drop:4"}));
              // Drops caused by the packet limit have their own counters.
              EXPECT_EQ(q.wm.dropped_packets_by_count, 1u);
              EXPECT_EQ(q.wm.dropped_bytes_by_count, 4u);
              EXPECT_EQ(q.wm.byte_count, 6u);
            }),
            0);
}

TEST(DsmWatermark, HighestPriorityOvertakesButKeepsItsOwnOrder) {
  ASSERT_EQ(run_in_kernel([] {
              Wm q;
              q.enqueue(q.packet(1, 0, 'a'));
              q.enqueue(q.packet(1, DSM_HIGHEST_PRIORITY, 'X'));
              q.enqueue(q.packet(1, 0, 'b'));
              q.enqueue(q.packet(1, DSM_HIGHEST_PRIORITY, 'Y'));
              // Priority 5 gets no preference: the packet goes behind the ordinary ones. X is
              // placed ahead of a, and Y behind X but still ahead of a and b.
              q.enqueue(q.packet(1, 5, 'c'));
              std::string order;
              while (dsm_item_type *p = DSM_DEQUEUE(&q.wm)) {
                order += contents(p);
                DSM_FREE_PACKET(&p);
              }
              EXPECT_EQ(order, "XYabc");
            }),
            0);
}

TEST(DsmWatermark, MarkSettersCallBackOnlyWhenCrossingTheCount) {
  ASSERT_EQ(run_in_kernel([] {
              Wm q;
              // Keeps the 30 queued bytes below the high mark, so that lowering the mark to 20
              // later counts as a crossing.
              q.wm.high_mark = 100;
              q.enqueue(q.packet(30));
              g_calls.clear();
              dsm_set_low_wm(&q.wm, 40);
              EXPECT_EQ(g_calls, (Calls{kLow}));
              // The count of 30 is already below 40, so neither repeating the mark nor raising it
              // to 50 is a new crossing. In the same way, moving the high mark from 20 to 10
              // leaves the count above it and stays silent.
              dsm_set_low_wm(&q.wm, 40);
              dsm_set_low_wm(&q.wm, 50);
              EXPECT_EQ(g_calls, (Calls{kLow}));
              dsm_set_hi_wm(&q.wm, 20);
              EXPECT_EQ(g_calls, (Calls{kLow, kHigh}));
              dsm_set_hi_wm(&q.wm, 10);
              EXPECT_EQ(g_calls.size(), 2u);
              EXPECT_EQ(q.wm.low_mark, 50u);
              EXPECT_EQ(q.wm.high_mark, 10u);
            }),
            0);
}

TEST(DsmWatermark, DestroyFreesWithoutCallbacksAndReinitKeepsTheLock) {
  ASSERT_EQ(run_in_kernel([] {
              Wm q;
              q.enqueue(q.packet(40));
              q.enqueue(q.packet(8));
              zelt_mutex_t *lock = q.wm.lock;
              // Re-initialising keeps the lock and discards (does not free)
              // what was queued.
              auto *first = static_cast<dsm_item_type *>(q_check(&q.backing));
              ASSERT_NE(first, nullptr);
              auto *second = reinterpret_cast<dsm_item_type *>(first->link.next_ptr);
              dsm_queue_init(&q.wm, 500, &q.backing);
              EXPECT_EQ(q.wm.lock, lock);
              EXPECT_EQ(q.wm.byte_count, 0u);
              EXPECT_EQ(q.wm.limit_packets, DSM_WM_NO_PACKET_LIMIT);
              EXPECT_EQ(q_cnt(&q.backing), 0);
              // The 40-byte packet holds two items and the 8-byte packet one, so three are still
              // out.
              EXPECT_EQ(q.pool.free_count(), q.pool.items() - 3);
              for (dsm_item_type *d : {first, second}) {
                d->link.next_ptr = nullptr;  // the owner takes the discarded packets back
                DSM_FREE_PACKET(&d);
              }
              EXPECT_EQ(q.pool.free_count(), q.pool.items());

              q.wm.non_empty_cb = cb_named;
              q.wm.non_empty_data = kNonEmpty;
              q.wm.gone_empty_cb = cb_named;
              q.wm.gone_empty_data = kGone;
              q.enqueue(q.packet(10));
              q.enqueue(q.packet(10));
              g_calls.clear();
              // Two one-item packets are queued at this point, so destruction must raise the free
              // count by exactly 2. The log stays empty although the queue goes from filled to
              // empty.
              const uint16_t before = q.pool.free_count();
              DSM_QUEUE_DESTROY(&q.wm);
              EXPECT_TRUE(g_calls.empty());
              EXPECT_EQ(q.pool.free_count(), before + 2);
              // Destruction clears the cookie and gives up the lock, so the record has to be
              // initialised again before it is used. That creates a new lock, marked as owned by
              // the queue.
              EXPECT_EQ(q.wm.cookie, 0u);
              EXPECT_EQ(q.wm.lock, nullptr);
              dsm_queue_init(&q.wm, 100, &q.backing);
              EXPECT_NE(q.wm.lock, nullptr);
              EXPECT_EQ(q.wm.lock_owned, 1);
              q.enqueue(q.packet(5));
              EXPECT_EQ(q.wm.byte_count, 5u);
            }),
            0);
}

TEST(DsmWatermark, EveryQueueOperationRecordsTheCaller) {
  ASSERT_EQ(run_in_kernel([] {
              Wm q;
              dsm_item_type *p = q.packet(4);
              // Enqueuing clears p, so a second pointer is kept to inspect the trace fields.
              dsm_item_type *item = p;
              // The recorded statement must follow directly, with nothing between the two; the
              // same holds for deq_line.
              const uint32_t enq_line = __LINE__ + 1;
              DSM_ENQUEUE(&q.wm, &p);
              EXPECT_STREQ(item->trace_file, "watermark_test.cpp");
              EXPECT_EQ(item->trace_line, enq_line);
              const uint32_t deq_line = __LINE__ + 1;
              p = DSM_DEQUEUE(&q.wm);
              EXPECT_EQ(item->trace_line, deq_line);
              DSM_FREE_PACKET(&p);
            }),
            0);
}

// A producer hands packets to a more urgent consumer through the queue;
// the consumer owns and frees what it dequeues, and every item goes home.
TEST(DsmWatermark, PacketsChangeOwnerAcrossTasks) {
  // Each packet takes one item and the pool has 16, so 40 packets get through only if the consumer
  // frees items while the producer is still running.
  constexpr int kPackets = 40;
  ASSERT_EQ(run_in_kernel([] {
              Wm q(4096);
              // Static, so that the enqueue callback, a lambda without captures, can reach the
              // signal.
              static zelt_signal_t ready, done;
              zelt_signal_init(&ready);
              zelt_signal_init(&done);
              q.wm.each_enqueue_cb = [](dsm_watermark_type *, void *) { zelt_signal_set(&ready, 1); };
              std::string received;
              // The tasks receive the addresses of these function objects, which refer to locals,
              // so the objects must stay alive while the tasks use them.
              std::function<void()> consumer = [&] {
                int got = 0;
                while (got < kPackets) {
                  zelt_signal_wait(&ready, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
                  // A signal flag does not count how often it was set, so one wake-up may stand
                  // for several packets. The queue is drained before the next wait.
                  while (dsm_item_type *p = DSM_DEQUEUE(&q.wm)) {
                    received += contents(p);
                    DSM_FREE_PACKET(&p);
                    ++got;
                  }
                }
                zelt_signal_set(&done, 1);
              };
              std::function<void()> producer = [&] {
                for (int i = 0; i < kPackets; ++i) {
                  dsm_item_type *p = q.packet(3, 0, static_cast<char>('a' + i % 26));
                  DSM_ENQUEUE(&q.wm, &p);
                  // Sleeps after packets 0, 7, 14 and so on up to 35, which breaks the stream into
                  // bursts.
                  if (i % 7 == 0) zelt_sleep(1);
                }
              };
              ktest::spawn("consumer", 90, &consumer);
              ktest::spawn("producer", 95, &producer);
              zelt_signal_wait(&done, 1, ZELT_SIGNAL_ANY);
              std::string want;
              for (int i = 0; i < kPackets; ++i) want += std::string(3, static_cast<char>('a' + i % 26));
              EXPECT_EQ(received, want);
              EXPECT_EQ(q.wm.byte_count, 0u);
              EXPECT_EQ(q.wm.total_bytes, 3u * kPackets);
              EXPECT_EQ(q.pool.free_count(), q.pool.items());
            }),
            0);
}

TEST(DsmWatermarkDeath, BrokenCallsStopTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DSM_FATAL("dsm_queue:370", {
        Wm q;
        dsm_item_type *p = nullptr;
        DSM_ENQUEUE(&q.wm, &p);
      });
  EXPECT_DSM_FATAL("dsm_queue:378", {
        Wm q;
        dsm_item_type *p = q.packet(4);
        dsm_item_type *again = p;
        DSM_ENQUEUE(&q.wm, &p);
        DSM_ENQUEUE(&q.wm, &again);  // still queued
      });
  // A limit of zero is fatal on enqueue and not treated as a full queue that drops.
  EXPECT_DSM_FATAL("dsm_queue:397", {
        Wm q(0);
        dsm_item_type *p = q.packet(4);
        DSM_ENQUEUE(&q.wm, &p);
      });
  EXPECT_DSM_FATAL("dsm_queue:692", {
        Wm q;
        q.wm.byte_count = 5;  // bytes counted that no packet holds
        DSM_DEQUEUE(&q.wm);
      });
  // 40 bytes need two 32-byte items, but this call takes a single item.
  EXPECT_DSM_FATAL("dsm_queue:578", {
        Wm q;
        dsm_item_type *p = q.packet(40);  // two items
        DSM_ENQUEUE_ITEM(&q.wm, &p);
      });
  // The packet is null as well, yet the expected site differs from the null-packet case above: the
  // queue record is checked first.
  EXPECT_DSM_FATAL("dsm_queue:365", {
        dsm_watermark_type never{};
        dsm_item_type *p = nullptr;
        DSM_ENQUEUE(&never, &p);
      });
  EXPECT_DSM_FATAL("dsm_queue:302", dsm_queue_init(nullptr, 1, nullptr));
}
