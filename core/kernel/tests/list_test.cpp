// Linked lists: dlist insertion rules, find, remove, destroy and the locked
// form between threads; list heads: pop, removal by match and find.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "dlist.h"
#include "heap_harness.h"

namespace {

// Builds lists from small integers and checks order, links, counts and ownership after each
// change. The dlist tests pass heap-allocated data to the list and count its release through
// free_int and g_freed. The list head test links stack nodes by hand, so there only the head
// belongs to the heap. The bodies run inside htest::run, which also lets the locked test spawn
// writer threads.
uint32_t used_blocks() {
  mem_heap_stats s{};
  mem_heap_stats_get(mem_default_heap(), &s);
  return s.used_blocks;
}

int value_of(const dlist_node_t *n) { return *static_cast<int *>(n->data); }
// Insertion rule: nonzero puts the new node nn ahead of n. With 5 in the list, a new 1 gives 1 < 5
// and goes in front; equal values give 0.
int ascending(dlist_node_t *nn, dlist_node_t *n) { return value_of(nn) < value_of(n); }
int never(dlist_node_t *, dlist_node_t *) { return 0; }
int equals(dlist_node_t *n, const void *p) { return value_of(n) == *static_cast<const int *>(p); }
int g_freed;
// Frees the data only; the list frees the node itself. The count shows how often the list called
// back.
void free_int(dlist_node_t *n) {
  g_freed++;
  zelt_free(n->data);
}

// Each case counts its own frees, whatever ran before it in this process.
class Dlist : public ::testing::Test {
 protected:
  void SetUp() override { g_freed = 0; }
};
// The value must come from zelt_malloc, because free_int hands it to zelt_free once the list owns
// it.
int *heap_int(int v) {
  auto *p = static_cast<int *>(zelt_malloc(sizeof(int)));
  *p = v;
  return p;
}

std::vector<int> values(const dlist_t *l) {
  std::vector<int> v;
  for (const dlist_node_t *n = l->head; n; n = n->next) v.push_back(value_of(n));
  std::vector<int> back;
  // Inserting at the front turns the walk from the tail round, so both vectors have the same order
  // when the links agree.
  for (const dlist_node_t *n = l->tail; n; n = n->prev) back.insert(back.begin(), value_of(n));
  EXPECT_EQ(v, back) << "prev links mirror next links";
  return v;
}

TEST_F(Dlist, InsertFindRemoveAndDestroy) {
  htest::run([] {
    const uint32_t baseline = used_blocks();
    EXPECT_EQ(nullptr, dlist_create(nullptr, ascending, free_int, 0)) << "no record and no flag 1";
    dlist_t *l = dlist_create(nullptr, never, free_int, DLIST_FLAG_ALLOCATED);
    ASSERT_NE(nullptr, l);
    // A null rule means the one given to dlist_create, here never.
    ASSERT_EQ(DLIST_OK, dlist_insert(l, heap_int(5), nullptr, 0));
    EXPECT_EQ(l->head, l->tail) << "an empty list takes the node whatever the rule says";
    // The rule passed with the call overrides never. The values land in front of 5, between 1 and
    // 5, at the tail and at the head.
    for (int v : {1, 3, 9, 0}) ASSERT_EQ(DLIST_OK, dlist_insert(l, heap_int(v), ascending, 0));
    EXPECT_EQ((std::vector<int>{0, 1, 3, 5, 9}), values(l));
    EXPECT_EQ(5u, l->count);
    EXPECT_EQ(DLIST_ERROR, dlist_insert(l, nullptr, ascending, 0));
    // The list refuses the call and so never owns this stack variable, which free_int could not
    // release.
    int stray = 1;
    EXPECT_EQ(DLIST_ERROR, dlist_insert(nullptr, &stray, ascending, 0));

    const int three = 3, nine = 9, zero = 0, absent = 42;
    dlist_node_t *n = dlist_find(l, equals, &three);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(nullptr, dlist_find(l, equals, &absent));
    EXPECT_EQ(nullptr, dlist_find(l, nullptr, &three));
    // With a null callback the list's own free_int runs, as the count shows.
    dlist_remove(l, n, 1, nullptr);
    EXPECT_EQ(1, g_freed);
    dlist_remove(l, dlist_find(l, equals, &nine), 1, nullptr);  // the tail
    dlist_remove(l, dlist_find(l, equals, &zero), 1, nullptr);  // the head
    EXPECT_EQ((std::vector<int>{1, 5}), values(l));
    EXPECT_EQ(2u, l->count);
    dlist_release(l);
    // Three removed one by one and two by the release.
    EXPECT_EQ(5, g_freed);
    EXPECT_EQ(baseline, used_blocks()) << "nodes, data and the record all freed";
  });
}

TEST_F(Dlist, LockedListIsSafeBetweenThreads) {
  htest::run([] {
    // The list, the counter and the writer are static, so the captureless lambdas can use them and
    // they outlive the spawned threads' use of them.
    static dlist_t l;
    ASSERT_EQ(&l, dlist_create(&l, ascending, free_int, DLIST_FLAG_LOCKED | DLIST_FLAG_SIGNAL));
    EXPECT_TRUE(l.sync.flags & DLIST_SYNC_SIGNAL);
    static int finished = 0;
    static std::function<void()> writer = [] {
      for (int i = 0; i < 50; i++) {
        dlist_insert(&l, heap_int(i), nullptr, 0);
        // Sleeping after 0, 7, 14 and so on up to 49 lets the other writer in halfway, so the
        // insertions interleave.
        if (i % 7 == 0) zelt_sleep(1);
      }
      finished++;
    };
    ktest::spawn("writer1", ktest::kBodyPriority, &writer);
    ktest::spawn("writer2", ktest::kBodyPriority, &writer);
    while (finished < 2) zelt_sleep(1);
    // Read only after both writers have finished. Each value from 0 to 49 is present twice, which
    // is_sorted accepts.
    EXPECT_EQ(100u, l.count);
    std::vector<int> v = values(&l);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    // The record is static, so the list is destroyed rather than released, and its head can still
    // be read afterwards.
    dlist_destroy(&l, nullptr);
    EXPECT_EQ(100, g_freed);
    EXPECT_EQ(nullptr, l.head);
  });
}

// Zero means a match here, the reverse of the dlist match functions. Addresses are compared, never
// the integers, which stay unset.
int cmp_data(const void *key, void *data) { return key == data ? 0 : 1; }

TEST(ListHead, PopRemoveAndFindKeepHeadAndTailRight) {
  htest::run([] {
    list_link_t *head = list_head_new(nullptr);
    ASSERT_NE(nullptr, head);
    list_link_t nodes[3] = {};
    list_link_t *tail = head;
    // Leaves n->next alone, so a node must arrive with it null to become the last one.
    auto append = [&](list_link_t *n, void *data) {
      n->data = data;
      n->back = tail;
      tail->next = n;
      tail = n;
    };
    int a, b, c;
    append(&nodes[0], &a);
    void *out = nullptr;
    EXPECT_EQ(&nodes[0], list_pop_first(&nodes[0], &tail, &out)) << "found from any node";
    EXPECT_EQ(&a, out);
    EXPECT_EQ(nullptr, head->next);
    EXPECT_EQ(head, tail);
    EXPECT_EQ(nullptr, list_pop_first(head, &tail, &out));

    append(&nodes[0], &a);
    append(&nodes[1], &b);
    append(&nodes[2], &c);
    EXPECT_EQ(&nodes[1], list_find_match(head, &b, cmp_data));
    EXPECT_EQ(nullptr, list_find_match(nullptr, &b, cmp_data));
    // The list is a, b, c. Taking c, then a, then b covers the tail, the first node with a
    // successor, and the only node.
    EXPECT_EQ(&nodes[2], list_remove_match(&head, &tail, &c, cmp_data));
    EXPECT_EQ(&nodes[1], tail) << "removing the tail moves it back";
    EXPECT_EQ(&nodes[0], list_remove_match(&head, &tail, &a, cmp_data));
    EXPECT_EQ(&nodes[1], head->next);
    EXPECT_EQ(head, nodes[1].back);
    EXPECT_EQ(nullptr, list_remove_match(&head, &tail, &a, cmp_data));
    EXPECT_EQ(&nodes[1], list_remove_match(&head, &tail, &b, cmp_data));
    EXPECT_EQ(head, tail) << "the only node removed: the tail is the head again";
    EXPECT_EQ(nullptr, head->next);

    list_link_t bogus_tail = {&nodes[0], nullptr, nullptr};
    list_link_t *bt = &bogus_tail;
    EXPECT_EQ(nullptr, list_remove_match(&head, &bt, &a, cmp_data)) << "a tail must be last";
    // The head alone was allocated; the nodes are on the stack.
    zelt_free(head);
  });
}

}  // namespace
