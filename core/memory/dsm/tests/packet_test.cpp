// Packets: split, join, duplicate, prepend, append, seek, allocation by
// size, and every item returning to its pool.
#include <gtest/gtest.h>

#include <string>

#include "dsm.h"
#include "dsm_test_util.h"

using dsmtest::contents;
using dsmtest::items_in;
using dsmtest::run_in_kernel;
using dsmtest::TestPool;

namespace {

const std::string kText =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_0123456789!?";  // 76

// Pools with 32-byte items and duplicates, and a 76-byte packet of three
// items (32, 32, 12).
struct Packets {
  TestPool data{12, 32};
  TestPool dups{12, 0};
  dsm_item_type *make() {
    dsm_item_type *p = nullptr;
    EXPECT_EQ(DSM_APPEND(&p, kText.data(), kText.size(), data.get()), kText.size());
    return p;
  }
  void expect_all_free() {
    EXPECT_EQ(data.free_count(), data.items());
    EXPECT_EQ(dups.free_count(), dups.items());
  }
};

struct SplitCase {
  uint32_t offset;
  uint32_t kept;
  uint32_t head_items;
  uint32_t tail_items;
};

}  // namespace

TEST(DsmPacket, SplitThenJoinRestoresThePacketAndFreesEverything) {
  const SplitCase cases[] = {
      {0, 0, 0, 3},    // the whole chain moves to the tail
      {32, 32, 1, 2},  // at an item boundary
      {40, 40, 2, 2},  // inside an item: a duplicate takes the rest of it
      {76, 76, 3, 0},  // at the length: nothing split
      {100, 76, 3, 0}, // past the end
  };
  ASSERT_EQ(run_in_kernel([&] {
              Packets pk;
              for (const SplitCase &c : cases) {
                SCOPED_TRACE(testing::Message() << "offset " << c.offset);
                dsm_item_type *head = pk.make();
                ASSERT_EQ(items_in(head), 3u);
                head->kind = 9;
                dsm_item_type *tail = nullptr;
                EXPECT_EQ(DSM_SPLIT(&head, &tail, c.offset, pk.dups.get()), c.kept);
                EXPECT_EQ(items_in(head), c.head_items);
                EXPECT_EQ(items_in(tail), c.tail_items);
                EXPECT_EQ(contents(head) + contents(tail), kText);
                EXPECT_EQ(contents(head), kText.substr(0, c.kept));
                if (c.offset == 40) {
                  EXPECT_NE(tail->shared_from, nullptr);
                  EXPECT_EQ(tail->kind, 9);
                  EXPECT_EQ(tail->shared_from->ref_count, 2);
                }
                DSM_CHAIN_APPEND(&head, &tail);
                EXPECT_EQ(tail, nullptr);
                EXPECT_EQ(contents(head), kText);
                DSM_FREE_PACKET(&head);
                EXPECT_EQ(head, nullptr);
                pk.expect_all_free();
              }
            }),
            0);
}

TEST(DsmPacket, DuplicatesKeepTheirDataOwnerUntilTheLastHolderFrees) {
  ASSERT_EQ(run_in_kernel([] {
              Packets pk;
              dsm_item_type *orig = pk.make();
              orig->user_ptr = &pk;
              orig->priority = DSM_HIGHEST_PRIORITY;
              dsm_item_type *dup = nullptr;
              EXPECT_EQ(DSM_SHARE_PACKET(&dup, pk.dups.get(), orig, 10, 40), 40u);
              EXPECT_EQ(contents(dup), kText.substr(10, 40));
              EXPECT_EQ(items_in(dup), 2u);  // 22 bytes of item 0, 18 of item 1
              EXPECT_EQ(dup->shared_from, orig);
              EXPECT_EQ(dup->user_ptr, &pk);
              EXPECT_EQ(dup->priority, DSM_HIGHEST_PRIORITY);
              EXPECT_EQ(dup->data, orig->data + 10);  // shared, not copied

              // A duplicate of a duplicate refers to the data's owner.
              dsm_item_type *dup2 = nullptr;
              EXPECT_EQ(DSM_SHARE_PACKET(&dup2, pk.dups.get(), dup, 5, 3), 3u);
              EXPECT_EQ(dup2->shared_from, orig);
              EXPECT_EQ(contents(dup2), kText.substr(15, 3));
              EXPECT_EQ(orig->ref_count, 3);

              DSM_FREE_PACKET(&orig);
              EXPECT_EQ(pk.data.free_count(), pk.data.items() - 2);  // items 0 and 1 held
              EXPECT_EQ(contents(dup), kText.substr(10, 40));
              DSM_FREE_PACKET(&dup);
              EXPECT_EQ(pk.data.free_count(), pk.data.items() - 1);
              DSM_FREE_PACKET(&dup2);
              pk.expect_all_free();

              dsm_item_type *p = pk.make();
              dsm_item_type *none = nullptr;
              EXPECT_EQ(DSM_SHARE_PACKET(&none, pk.dups.get(), p, 76, 4), 0u);
              EXPECT_EQ(none, nullptr);
              EXPECT_EQ(DSM_SHARE_PACKET(&none, pk.dups.get(), p, 0, 0), 0u);
              DSM_FREE_PACKET(&p);
              pk.expect_all_free();
            }),
            0);
}

TEST(DsmPacket, ShareStopsShortWhenTheDuplicatePoolRunsOut) {
  ASSERT_EQ(run_in_kernel([] {
              Packets pk;
              TestPool one_dup(1, 0);
              dsm_item_type *p = pk.make();
              dsm_item_type *dup = nullptr;
              EXPECT_EQ(DSM_SHARE_PACKET(&dup, one_dup.get(), p, 0, 76), 32u);
              EXPECT_EQ(items_in(dup), 1u);
              DSM_FREE_PACKET(&dup);
              DSM_FREE_PACKET(&p);
              pk.expect_all_free();
              EXPECT_EQ(one_dup.free_count(), 1u);
            }),
            0);
}

TEST(DsmPacket, PrependUsesHeadroomOnlyOnAnUnsharedHead) {
  ASSERT_EQ(run_in_kernel([] {
              Packets pk;
              dsm_item_type *p = DSM_NEW_BUFFER_OFFSET(pk.data.get(), 16);
              ASSERT_NE(p, nullptr);
              EXPECT_EQ(p->capacity, 16u);
              EXPECT_EQ(DSM_APPEND(&p, "body", 4, pk.data.get()), 4u);
              const uint16_t free_before = pk.data.free_count();
              EXPECT_EQ(DSM_PREPEND(&p, "hdr:", 4, pk.data.get()), 4u);
              EXPECT_EQ(pk.data.free_count(), free_before);  // headroom: no new item
              EXPECT_EQ(items_in(p), 1u);
              EXPECT_EQ(contents(p), "hdr:body");
              p->kind = 5;
              EXPECT_EQ(DSM_PREPEND(&p, "0123456789ABCDEF", 16, pk.data.get()), 16u);
              EXPECT_EQ(items_in(p), 2u);  // 12 bytes of headroom were not enough
              EXPECT_EQ(p->kind, 5);
              EXPECT_EQ(contents(p), "0123456789ABCDEFhdr:body");

              // A shared head always gets a new item in front.
              dsm_item_type *shared = nullptr;
              DSM_SHARE_PACKET(&shared, pk.dups.get(), p, 0, 24);
              const uint16_t before = pk.data.free_count();
              EXPECT_EQ(DSM_PREPEND(&p, "x", 1, pk.data.get()), 1u);
              EXPECT_EQ(pk.data.free_count(), before - 1);
              EXPECT_EQ(DSM_PREPEND(&shared, "y", 1, pk.data.get()), 1u);
              EXPECT_EQ(pk.data.free_count(), before - 2);
              EXPECT_EQ(contents(p), "x0123456789ABCDEFhdr:body");
              EXPECT_EQ(contents(shared), "y0123456789ABCDEFhdr:body");
              DSM_FREE_PACKET(&shared);
              DSM_FREE_PACKET(&p);
              pk.expect_all_free();
            }),
            0);
}

TEST(DsmPacket, PackedPrependFillsHeadroomThenOnePartialItem) {
  ASSERT_EQ(run_in_kernel([] {
              Packets pk;
              dsm_item_type *p = DSM_NEW_BUFFER_OFFSET(pk.data.get(), 6);
              DSM_APPEND(&p, "tail", 4, pk.data.get());
              const std::string front = kText.substr(0, 40);
              EXPECT_EQ(DSM_PREPEND_PACKED(&p, front.data(), 40, pk.data.get()), 40u);
              // 6 bytes into the headroom, the other 34 as 2 + 32 in front.
              EXPECT_EQ(items_in(p), 3u);
              EXPECT_EQ(p->length, 2u);
              EXPECT_EQ(p->next_in_packet->length, 32u);
              EXPECT_EQ(contents(p), front + "tail");
              DSM_FREE_PACKET(&p);
              pk.expect_all_free();
            }),
            0);
}

TEST(DsmPacket, AppendNeverWritesIntoSharedData) {
  ASSERT_EQ(run_in_kernel([] {
              Packets pk;
              dsm_item_type *p = nullptr;
              DSM_APPEND(&p, "abc", 3, pk.data.get());
              dsm_item_type *dup = nullptr;
              DSM_SHARE_PACKET(&dup, pk.dups.get(), p, 0, 3);
              EXPECT_EQ(DSM_APPEND(&p, "def", 3, pk.data.get()), 3u);
              EXPECT_EQ(items_in(p), 2u);  // the shared item was left alone
              EXPECT_EQ(DSM_APPEND(&dup, "ghi", 3, pk.data.get()), 3u);
              EXPECT_EQ(contents(p), "abcdef");
              EXPECT_EQ(contents(dup), "abcghi");
              DSM_FREE_PACKET(&dup);
              DSM_FREE_PACKET(&p);
              EXPECT_EQ(dsm_append(nullptr, "x", 1, pk.data.get(), "t", 1), 0u);
              pk.expect_all_free();
            }),
            0);
}

TEST(DsmPacket, AppendReportsTheBytesPlacedWhenThePoolRunsDry) {
  ASSERT_EQ(run_in_kernel([] {
              TestPool two(2, 32);
              dsm_item_type *p = nullptr;
              EXPECT_EQ(DSM_APPEND(&p, kText.data(), 76, two.get()), 64u);
              EXPECT_EQ(dsm_append_u16(&p, "x", 1, two.get(), "t", 1), 0u);
              DSM_FREE_PACKET(&p);
              EXPECT_EQ(two.free_count(), 2u);
            }),
            0);
}

TEST(DsmPacket, SeekReadFindsTheItemAndCopiesAcrossItems) {
  ASSERT_EQ(run_in_kernel([] {
              Packets pk;
              dsm_item_type *p = pk.make();
              dsm_item_type *at = p;
              uint32_t off = 40;
              char big[32] = {};
              uint32_t len = 30;
              EXPECT_EQ(dsm_seek_read(&at, &off, big, &len), 1);
              EXPECT_EQ(std::string(big, 30), kText.substr(40, 30));
              EXPECT_EQ(at, p->next_in_packet);
              EXPECT_EQ(off, 8u);
              at = p;
              off = 70;
              len = 10;
              EXPECT_EQ(dsm_seek_read(&at, &off, big, &len), 0);
              EXPECT_EQ(len, 6u);
              at = p;
              off = 76;
              len = 1;
              EXPECT_EQ(dsm_seek_read(&at, &off, big, &len), 0);
              EXPECT_EQ(len, 0u);
              uint8_t b = 0;
              EXPECT_TRUE(dsm_peek_byte(p, 75, &b));
              EXPECT_EQ(b, static_cast<uint8_t>(kText[75]));
              EXPECT_FALSE(dsm_peek_byte(p, 76, &b));
              EXPECT_EQ(dsm_length_packet(nullptr), 0u);
              DSM_FREE_PACKET(&p);
            }),
            0);
}

TEST(DsmPacket, AllocationBySizePicksTheSystemPool) {
  ASSERT_EQ(run_in_kernel([] {
              dsm_init();
              std::vector<dsm_item_type *> large;
              while (dsm_item_type *it = DSM_NEW_BUFFER(DSM_LARGE_ITEM_POOL)) large.push_back(it);
              // Above 512 bytes only the large pool, unless fallback is 1.
              EXPECT_EQ(DSM_NEW_BUFFER_BY_SIZE(DSM_SMALL_ITEM_POOL, 513, 0), nullptr);
              dsm_item_type *fb = DSM_NEW_BUFFER_BY_SIZE(DSM_LARGE_ITEM_POOL, 513, 1);
              ASSERT_NE(fb, nullptr);
              EXPECT_EQ(fb->pool, DSM_SMALL_ITEM_POOL);
              DSM_FREE_BUFFER(fb);
              DSM_FREE_BUFFER(large.back());
              large.pop_back();
              dsm_item_type *big = DSM_NEW_BUFFER_BY_SIZE(DSM_SMALL_ITEM_POOL, 600, 0);
              ASSERT_NE(big, nullptr);
              EXPECT_EQ(big->pool, DSM_LARGE_ITEM_POOL);
              dsm_item_type *small = DSM_NEW_BUFFER_BY_SIZE(DSM_LARGE_ITEM_POOL, 512, 0);
              EXPECT_EQ(small->pool, DSM_SMALL_ITEM_POOL);
              // Another pool: plain allocation from it.
              dsm_item_type *dup = DSM_NEW_BUFFER_BY_SIZE(DSM_DUP_ITEM_POOL, 2000, 1);
              EXPECT_EQ(dup->pool, DSM_DUP_ITEM_POOL);
              DSM_FREE_BUFFER(dup);
              DSM_FREE_BUFFER(small);
              DSM_FREE_BUFFER(big);
              for (dsm_item_type *it : large) DSM_FREE_BUFFER(it);
              EXPECT_EQ(dsm_large_item_pool.free_count, dsm_large_item_pool.item_count);
              EXPECT_EQ(dsm_small_item_pool.free_count, dsm_small_item_pool.item_count);
              // An offset beyond the item size is refused.
              EXPECT_EQ(DSM_NEW_BUFFER_OFFSET(DSM_SMALL_ITEM_POOL, 129), nullptr);
            }),
            0);
}

TEST(DsmPacketDeath, SplitAndSeekGuardTheirArguments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DSM_FATAL("dsm:2939", {
        TestPool tp(2, 32);
        dsm_item_type *p = DSM_NEW_BUFFER(tp.get());
        dsm_item_type *t = p;
        DSM_SPLIT(&p, &t, 0, tp.get());
      });
  EXPECT_DSM_FATAL("dsm:2930", DSM_SPLIT(nullptr, nullptr, 0, nullptr));
  EXPECT_DSM_FATAL("dsm:2758", {
        dsm_item_type *p = nullptr;
        uint32_t off = 0, len = 1;
        dsm_seek_read(&p, &off, nullptr, &len);
      });
}
