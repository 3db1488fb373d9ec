// Key-value buffers, the request header and the client's containers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_harness.h"
#include "kvp.h"
#include "rpm_containers.h"
#include "rpm_wire.h"

namespace {

TEST(RpmWire, KeyValuePairsAndTheirEdges) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    kvp_t *k = kvp_create(0);
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    kvp_write_pair(k, 0x6B657931, 5, five);  // the drivers' name for the same routine
    // Key and length go out as little-endian words, then the value padded with zeros to a multiple
    // of four: 8 + 5 = 13 bytes become 16. The length word keeps the unpadded 5.
    const uint8_t expect[16] = {0x31, 0x79, 0x65, 0x6B, 5, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0};
    ASSERT_EQ(16u, kvp_raw_size(k));
    EXPECT_EQ(0, std::memcmp(expect, kvp_raw_bytes(k), 16));
    uint32_t key = 0, len = 0;
    const uint8_t *v = nullptr;
    ASSERT_EQ(1, kvp_get(k, &key, &len, &v));
    EXPECT_EQ(5u, len);
    EXPECT_EQ(0, std::memcmp(five, v, 5));
    // The end is reached only if the read also skipped the three padding bytes.
    EXPECT_TRUE(kvp_eof(k));

    // 7 unread bytes: nothing consumed; 8 that announce 4 more: the 8 go.
    const uint8_t seven[7] = {1, 0, 0, 0, 4, 0, 0};
    kvp_t *r = kvp_create(0);
    kvp_attach(r, seven, 7);
    EXPECT_EQ(0, kvp_get(r, &key, &len, &v));
    EXPECT_EQ(7u, kvp_remaining(r));
    const uint8_t eight[8] = {1, 0, 0, 0, 4, 0, 0, 0};
    kvp_attach(r, eight, 8);
    EXPECT_EQ(0, kvp_get(r, &key, &len, &v));
    EXPECT_EQ(0u, kvp_remaining(r));
    // A put into an attached buffer changes nothing.
    kvp_put(r, 1, 4, eight);
    // Had the put been accepted, the size would be 8 + 8 + 4 = 20.
    EXPECT_EQ(8u, kvp_raw_size(r));
    EXPECT_EQ(0, std::memcmp(eight, kvp_raw_bytes(r), 8));
    // A zero-length pair reads back with no value.
    kvp_reset(k);
    // The client's compose() writes such a pair to tell the receiver that a key is no longer
    // valid.
    kvp_put(k, 7, 0, nullptr);
    ASSERT_EQ(1, kvp_get(k, &key, &len, &v));
    EXPECT_EQ(nullptr, v);
    kvp_destroy(k);
    kvp_destroy(r);
  }));
}

TEST(RpmWire, RequestHeader) {
  uint8_t h[16];
  rpm_req_header_put(h, 0x11223344, RPM_SLEEP_SET, RPM_FOURCC('c', 'l', 'k', 'a'), 0x1234, 24);
  // 36 is the 24 data bytes plus the 12 header bytes that follow the first word.
  const uint8_t expect[16] = {36, 0, 0, 1, 0x44, 0x33, 0x22, 0x11, 'c', 'l', 'k', 'a', 24, 0, 0x34, 0x12};
  EXPECT_EQ(0, std::memcmp(expect, h, 16));  // id 0x1234 & 0xFFF = 0x234, set 1 in bits 12-15
}

// The map node comes first, so the map's root pointer can be cast straight to Node.
struct Node {
  inmap_node_t n;
  uint32_t key;
};

TEST(RpmContainers, MapBalancesAndRefusesDuplicates) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    struct Case {
      std::vector<uint32_t> keys;
    };
    // Inserted in these orders, the keys need a single rotation, a double rotation and none; each
    // must end with 2 at the root.
    for (const Case &c : {Case{{1, 2, 3}}, Case{{3, 1, 2}}, Case{{2, 1, 3}}}) {
      inmap_t *m = inmap_create(0, offsetof(Node, key));
      Node nodes[3];
      for (size_t i = 0; i < 3; i++) {
        nodes[i].key = c.keys[i];
        EXPECT_EQ(1, inmap_insert(m, &nodes[i]).inserted);
      }
      auto *root = reinterpret_cast<Node *>(m->root);
      EXPECT_EQ(2u, root->key);
      // A leaf counts as height 1. Left unbalanced, the first two orders would form a chain of
      // height 3.
      EXPECT_EQ(2u, root->n.height);
      for (uint32_t k : {1u, 2u, 3u}) EXPECT_EQ(k, static_cast<Node *>(inmap_find(m, k))->key);
      EXPECT_EQ(nullptr, inmap_find(m, 4));
      Node dup{{}, 3};
      // A refused insert hands back the entry already in the map, so the caller can tell it from
      // its own node.
      const inmap_result_t r = inmap_insert(m, &dup);
      EXPECT_EQ(0, r.inserted);
      EXPECT_EQ(3u, static_cast<Node *>(r.node)->key);
      EXPECT_NE(&dup, r.node);
      EXPECT_EQ(3u, m->count);
    }
  }));
}

struct Elem {
  uint32_t v;
  Elem *link;
};

TEST(RpmContainers, QueueIteratorEdits) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    inq_t *q = inq_create(offsetof(Elem, link));
    Elem a{1, nullptr}, b{2, nullptr}, c{3, nullptr};
    inq_append(q, &a);
    inq_iterator_t it;
    inq_iterator_init(q, &it);
    EXPECT_EQ(&a, inq_iterator_remove(&it));  // the only element
    // Head and tail must both be cleared, or the next append would link behind an element that has
    // left the queue.
    EXPECT_EQ(nullptr, inq_head(q));
    EXPECT_EQ(nullptr, q->tail);
    EXPECT_EQ(0u, inq_size(q));
    inq_append(q, &a);
    inq_append(q, &c);
    inq_iterator_init(q, &it);
    inq_iterator_next(&it);
    // complete() relies on this insert-before-current to keep the completed queue ordered from
    // oldest to newest.
    inq_iterator_insert(&it, &b);  // before c
    inq_iterator_next(&it);
    inq_iterator_next(&it);
    EXPECT_EQ(nullptr, inq_iterator_current(&it));
    inq_iterator_init(q, &it);
    inq_iterator_next(&it);
    inq_iterator_next(&it);
    EXPECT_EQ(&c, inq_iterator_remove(&it));  // the tail moves back
    EXPECT_EQ(&b, q->tail);
    std::vector<uint32_t> seen;
    while (auto *e = static_cast<Elem *>(inq_pop(q))) seen.push_back(e->v);
    // Popping from the head shows that b was linked between a and c, and that c is gone.
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), seen);
  }));
}

}  // namespace
