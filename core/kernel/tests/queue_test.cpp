// The intrusive FIFO queue: order, insertion, deletion, search, and the
// circular end marker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_harness.h"
#include "queue.h"

using ktest::run_in_kernel;

namespace {

// The link must stay the first member. The tests cast one element pointer both to Node and to
// q_link_entry, which holds only while the two addresses are equal.
struct Node {
  q_link_entry link;
  char name;
};

// Walks the queue without removing anything. The loop relies on q_next returning null after the
// last element, although that element's link really points back at the queue. An empty queue gives
// an empty string.
std::string names(q_type *q) {
  std::string s;
  for (void *e = q_check(q); e != nullptr; e = q_next(q, static_cast<q_link_entry *>(e))) {
    s += static_cast<Node *>(e)->name;
  }
  return s;
}

// The end marker is the queue's own address seen as a link. The tests only compare against it.
q_link_entry *as_marker(q_type *q) { return reinterpret_cast<q_link_entry *>(q); }

}  // namespace

TEST(DsmQueue, FifoWithInsertDeleteAndSearch) {
  ASSERT_EQ(run_in_kernel([] {
              q_type q;
              q_init(&q);
              // Sized once and never grown, because the queue holds the addresses of these nodes
              // and a reallocation would leave them dangling.
              std::vector<Node> n(5);
              for (int i = 0; i < 5; ++i) {
                n[i].name = static_cast<char>('a' + i);
                q_link(&n[i], &n[i].link);
              }
              // A get on an empty queue returns null and must leave head and tail on the marker.
              EXPECT_EQ(q_get(&q), nullptr);
              EXPECT_EQ(q.head, as_marker(&q));
              EXPECT_EQ(q.tail, as_marker(&q));
              EXPECT_EQ(q_check(&q), nullptr);
              EXPECT_EQ(q_last(&q), nullptr);

              q_put(&q, &n[0].link);
              q_put(&q, &n[1].link);
              q_put(&q, &n[2].link);
              EXPECT_EQ(n[2].link.next_ptr, as_marker(&q));  // the last points at the queue
              EXPECT_EQ(names(&q), "abc");
              // Starting from abc, d goes before a and gives dabc, then e goes before c and gives
              // dabec.
              q_insert_before(&q, &n[3].link, &n[0].link);  // new head
              q_insert_before(&q, &n[4].link, &n[2].link);
              EXPECT_EQ(names(&q), "dabec");
              EXPECT_EQ(q_cnt(&q), 5);

              q_delete(&q, &n[2].link);  // the last: tail moves back
              EXPECT_EQ(q_last(&q), &n[4]);
              // A null link tells a removed node from a queued last one, whose link points at the
              // queue.
              EXPECT_EQ(n[2].link.next_ptr, nullptr);
              q_delete(&q, &n[2].link);  // not queued: nothing happens
              q_delete(&q, &n[3].link);  // the first
              EXPECT_EQ(names(&q), "abe");
              EXPECT_EQ(q_cnt(&q), 3);
              // If the deletions had left a stale tail, c would be linked behind a removed node
              // and be missing from the walk.
              q_put(&q, &n[2].link);  // the tail still follows
              EXPECT_EQ(names(&q), "abec");

              char want = 'e';
              // The search hands over the element first and the caller's pointer second; a nonzero
              // result is a match.
              auto is = [](void *e, void *p) -> int {
                return static_cast<Node *>(e)->name == *static_cast<char *>(p);
              };
              EXPECT_EQ(q_search(&q, is, &want), &n[4]);
              want = 'z';
              EXPECT_EQ(q_search(&q, is, &want), nullptr);

              std::string order;
              while (void *e = q_get(&q)) {
                order += static_cast<Node *>(e)->name;
                EXPECT_EQ(static_cast<Node *>(e)->link.next_ptr, nullptr);
              }
              EXPECT_EQ(order, "abec");
              EXPECT_EQ(q.head, as_marker(&q));
              EXPECT_EQ(q.tail, as_marker(&q));
              EXPECT_EQ(q_cnt(&q), 0);
              q_destroy(&q);
            }),
            0);
}

TEST(DsmQueueDeath, NullObjectsAndBrokenListsStopTheSystem) {
  // This style runs the test binary anew for each death statement instead of carrying on from a
  // forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KTEST_EXPECT_FATAL_AT("queue:475", q_put(nullptr, nullptr));
  KTEST_EXPECT_FATAL_AT("queue:626", q_get(nullptr));
  KTEST_EXPECT_FATAL_AT("queue:341", q_init(nullptr));
  KTEST_EXPECT_FATAL_AT("queue:1220", q_search(nullptr, nullptr, nullptr));
  // Inserting before an element that is not in the queue.
  KTEST_EXPECT_FATAL_AT("queue:837", {
        q_type q;
        q_init(&q);
        Node a{}, b{}, c{};
        q_put(&q, &a.link);
        q_insert_before(&q, &b.link, &c.link);
      });
}
