// The TA heap and the library frame in the test process (farrow_host.h):
// geometry and modes, the allocator's exports, and corruption, which must
// end the TA rather than hand out memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "farrow_host.h"

namespace {

using teetest::FarrowHost;

// A heap with its bookkeeping, built without Farrow_init. The slot pointers must be set before
// FarrowHeap_init is called. They point into this same object, so a copy would go on using the
// arrays of the first one.
struct Heap {
  explicit Heap(uint32_t size) : region(size + 16) {
    slots.canaries = canaries;
    slots.free_slots = free_slots;
    FarrowHeap_init(&control, &slots, region.data(), size);
  }
  FarrowHeapStats stats() {
    FarrowHeapStats s{};
    FarrowHeap_stats(&control, &slots, &s);
    return s;
  }
  void *alloc(uint32_t n) { return FarrowHeap_alloc(&control, &slots, n); }
  void free(void *p) { FarrowHeap_free(&control, &slots, p); }

  FarrowHeap control{};
  uint32_t canaries[5] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  uint16_t free_slots[5] = {0, 1, 2, 3, 4};
  FarrowHeapSlots slots{};
  std::vector<uint8_t> region;
};

// A block's 16-byte header lies directly before the pointer given out. The tests read the slack
// from byte 2 and the block size, header included, from bytes 4 to 7.
uint8_t *header(void *p) { return static_cast<uint8_t *>(p) - 16; }

TEST(FarrowHeap, ModeFollowsTheRegionSizeAndBlocksTakeWhatTheRuleSays) {
  FarrowHost host;
  EXPECT_EQ(Heap(20480).control.mode, FARROW_HEAP_MODE_CLASSES);
  EXPECT_EQ(Heap(20479).control.mode, FARROW_HEAP_MODE_NEXT_FIT);
  struct Row {
    uint32_t request, block, slack;
  };
  // A block is the request plus 16 bytes of header, rounded up to a multiple of 16, and the slack
  // is what the rounding added: 100 + 16 = 116 becomes 128 with a slack of 12.
  const Row rows[] = {{1, 32, 15}, {16, 32, 0}, {17, 48, 15}, {100, 128, 12}};
  // One size on each side of the 20480 limit, so the same rule is checked in both modes.
  for (uint32_t size : {20480u, 8192u}) {
    Heap h(size);
    for (const Row &r : rows) {
      void *p = h.alloc(r.request);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      EXPECT_EQ(farrow_rd32(header(p) + 4), r.block) << r.request;
      EXPECT_EQ(header(p)[2], r.slack) << r.request;
      EXPECT_EQ(FarrowHeap_block_size(p), r.block - 16);
      h.free(p);
    }
    EXPECT_EQ(h.stats().used_bytes, 0u);
    EXPECT_EQ(h.alloc(0), nullptr);
    EXPECT_EQ(h.alloc(size + 1), nullptr);
    EXPECT_EQ(FarrowHeap_release(&h.control, &h.slots), 1);
  }
}

TEST(FarrowHeap, RandomWorkKeepsTheAccountsInBothModes) {
  FarrowHost host;
  for (uint32_t size : {65536u, 12000u}) {
    Heap h(size);
    // Seeded with the size, so a failing run can be repeated exactly.
    std::mt19937 rng(size);
    std::vector<std::pair<uint8_t *, uint32_t>> live;
    uint32_t used = 0;
    for (int step = 0; step < 3000; step++) {
      // Allocates about two times in three, so the heap fills up and allocations that fail are met
      // as well.
      if (live.empty() || rng() % 3) {
        const uint32_t n = 1 + rng() % 700;
        auto *p = static_cast<uint8_t *>(h.alloc(n));
        if (!p) continue;
        // Each block is filled with the low byte of its own length. If blocks overlap or the
        // allocator writes into a live one, the check before the free is likely to see it.
        std::memset(p, (int)n, n);
        live.emplace_back(p, n);
        used += n;
      } else {
        const size_t k = rng() % live.size();
        for (uint32_t i = 0; i < live[k].second; i++) ASSERT_EQ(live[k].first[i], (uint8_t)live[k].second);
        h.free(live[k].first);
        used -= live[k].second;
        live.erase(live.begin() + (long)k);
      }
      if (step % 97 == 0) {
        const FarrowHeapStats s = h.stats();
        // Used bytes are the bytes asked for, not the rounded block sizes. The rounding is counted
        // as slack, and the four parts must add up to the total.
        ASSERT_EQ(s.used_bytes, used);
        ASSERT_EQ(s.total, s.header_bytes + s.used_bytes + s.free_bytes + s.slack_bytes);
        ASSERT_EQ(s.used_blocks, live.size());
      }
    }
    for (auto &b : live) h.free(b.first);
    const FarrowHeapStats s = h.stats();
    EXPECT_EQ(s.blocks, 1u) << "every free neighbour merged back";
    EXPECT_EQ(s.largest_free_run, s.free_bytes);
    EXPECT_EQ(FarrowHeap_release(&h.control, &h.slots), 1);
  }
}

TEST(FarrowHeap, NextFitStartsAtTheFirstBlockOnceEverythingIsFree) {
  FarrowHost host;
  Heap h(8192);
  void *a = h.alloc(100), *b = h.alloc(100);
  h.free(a);
  h.free(b);
  // 8192 bytes is below the limit, so this heap is in next-fit mode. Without the reset the search
  // would go on from where the last allocation ended and not return a's address.
  EXPECT_EQ(h.control.next_fit, h.control.first);
  EXPECT_EQ(h.alloc(10), a);
}

// Each case breaks the heap one way; the next operation ends the TA.
TEST(FarrowHeap, CorruptionEndsTheTa) {
  struct Case {
    const char *what;
    std::function<void(Heap &, void *, void *)> act;
  };
  const Case cases[] = {
      {"double free", [](Heap &h, void *p, void *) { h.free(p), h.free(p); }},
      {"size field changed", [](Heap &h, void *p, void *) { header(p)[4] ^= 0x10, h.free(p); }},
      {"slack changed", [](Heap &h, void *p, void *) { header(p)[2] ^= 1, h.free(p); }},
      {"pointer inside a block", [](Heap &h, void *p, void *) { h.free(static_cast<uint8_t *>(p) + 16); }},
      {"overrun into the next header",
       [](Heap &h, void *p, void *q) { std::memset(p, 0xAB, 64 + 4), h.free(q); }},
      {"canary changed", [](Heap &h, void *, void *) { h.control.canary ^= 1, h.alloc(8); }},
      {"free header changed",
       [](Heap &h, void *p, void *q) { h.free(q), header(q)[8] ^= 1, h.free(p); }},
      {"released with a block outstanding", [](Heap &h, void *, void *) { FarrowHeap_release(&h.control, &h.slots); }},
  };
  for (uint32_t size : {32768u, 8192u})
    for (const Case &c : cases) {
      // A new host and heap for each case, as the heap is left broken by the one before.
      FarrowHost host;
      Heap h(size);
      // 64 + 16 is already a multiple of 16, so p has no slack and q's header follows its data
      // directly. The overrun case relies on this: its 4 extra bytes land in that header.
      void *p = h.alloc(64), *q = h.alloc(64);
      h.alloc(64);  // q's forward neighbour stays used
      bool ended = false;
      try {
        c.act(h, p, q);
      } catch (const FarrowHost::Fatal &f) {
        // Only the exit code -1 counts. A case that returns normally, or stops with another code,
        // fails the test.
        ended = f.code == -1;
      }
      EXPECT_TRUE(ended) << c.what << " in a heap of " << size;
    }
}

TEST(FarrowHeap, TheExportsZeroWhatTheCallerDidNotHave) {
  FarrowHost host;
  Heap h(16384);
  // The exports work on the heap named in the TA's context, which Farrow_init would normally set.
  // Here the test's own heap is put there by hand.
  host.context()->heap = &h.control;
  host.context()->heap_slots = &h.slots;
  auto *p = static_cast<uint8_t *>(vesk_malloc(16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; i++) ASSERT_EQ(p[i], 0);
  std::memset(p, 0x77, 16);
  // The 16 bytes the caller had must survive and the 32 new ones must read as zero, wherever the
  // block ends up.
  auto *q = static_cast<uint8_t *>(vesk_realloc(p, 48));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 16; i++) EXPECT_EQ(q[i], 0x77);
  for (int i = 16; i < 48; i++) EXPECT_EQ(q[i], 0) << i;
  uint32_t info[6];
  ASSERT_EQ(vesk_query_heap_info(info), 0);
  // info[0] is the total and the next four words are its parts. info[1] is the bytes asked for, 48
  // after the reallocation.
  EXPECT_EQ(info[0], info[1] + info[2] + info[3] + info[4]);
  EXPECT_EQ(info[1], 48u);
  vesk_free(q);
  vesk_free(nullptr);
  // More than the whole 16384-byte heap: the answer is null and the TA goes on.
  void *big = TEE_Malloc(100000, 0);
  EXPECT_EQ(big, nullptr);
  void *one = TEE_Realloc(nullptr, 0);
  // A 1-byte request gives a 32-byte block, which leaves 16 after the header.
  EXPECT_EQ(FarrowHeap_block_size(one), 16u) << "size 0 is taken as 1";
  TEE_Free(one);
}

// ---- the frame ---------------------------------------------------------------------------
TEST(FarrowFrame, InitTakesMajorVersionTwoOnlyAndVersionTwoZeroGetsTheDefaultTimeouts) {
  // The major version is the upper half of the word, so these are 3.0 and 1.5. Both are refused
  // before anything is touched, and the framework object gets no extra reference.
  for (uint32_t version : {0x00030000u, 0x00010005u}) {
    FarrowHost host;
    teetest::FarrowInit in(host);
    in.info.version = version;
    EXPECT_EQ(Farrow_init(&in.info), 1);
    EXPECT_EQ(host.context()->log_mask, 0) << "nothing was set up";
    EXPECT_EQ(host.context()->heap, nullptr);
    EXPECT_EQ(in.framework.refs, 1);
  }
  struct Row {
    uint32_t version, exec, wait;
  };
  // The record holds 7 and 9 in both rows. Version 2.0 ignores them and takes 800 and 50, while
  // 2.1 uses them as given.
  for (const Row r : {Row{0x00020000u, 800, 50}, Row{0x00020001u, 7, 9}}) {
    FarrowHost host;
    teetest::FarrowInit in(host);
    in.info.version = r.version;
    ASSERT_EQ(Farrow_init(&in.info), 0);
    EXPECT_EQ(host.context()->log_mask, VESK_LOG_DEFAULT_MASK);
    EXPECT_EQ(host.context()->props->min_exec_timeout_ms, r.exec);
    EXPECT_EQ(host.context()->props->min_wait_timeout_ms, r.wait);
    EXPECT_EQ(in.framework.registered, (std::vector<uint32_t>{FARROW_REG_RECEIVER, FARROW_REG_GP_INTERNAL}));
    EXPECT_EQ(in.framework.refs, 1) << "the record's reference moved into the context";
    EXPECT_EQ(Farrow_release(), 1);
  }
}

TEST(FarrowFrame, ReleaseWithABlockStillAllocatedEndsTheTa) {
  FarrowHost host;
  teetest::FarrowInit in(host);
  ASSERT_EQ(Farrow_init(&in.info), 0);
  void *leak = vesk_malloc(10);
  ASSERT_NE(leak, nullptr);
  // The release throws here because the host turns the fatal stop into an exception.
  EXPECT_THROW(Farrow_release(), FarrowHost::Fatal);
}

TEST(FarrowFrame, ObjectListsKeepOneReferenceAndRefuseDuplicatesAndNulls) {
  FarrowHost host;
  teetest::FarrowInit in(host);
  ASSERT_EQ(Farrow_init(&in.info), 0);
  teetest::RecordingObject obj;
  ObjectList list;
  ObjectList_init(&list);
  // The list takes its own reference, so the object goes from the one it starts with to 2.
  EXPECT_EQ(ObjectList_append(&list, 7, obj.object()), 0);
  EXPECT_EQ(obj.refs, 2);
  EXPECT_EQ(ObjectList_append(&list, 7, obj.object()), FARROW_E_KEY_PRESENT);
  EXPECT_EQ(obj.refs, 2) << "the lookup's reference went back";
  EXPECT_EQ(ObjectList_append(&list, 8, BroltObject{}), FARROW_E_NULL_OBJECT);
  BroltObject found = ObjectList_find(&list, 7);
  EXPECT_EQ(found.context, &obj);
  // A successful lookup adds a reference for the caller, who has to release it.
  EXPECT_EQ(obj.refs, 3);
  brolt_release(&found);
  EXPECT_TRUE(brolt_is_null(ObjectList_find(&list, 9)));
  ObjectList_clear(&list);
  EXPECT_EQ(obj.refs, 1);
  // An empty list is a ring whose next pointer leads back to the list itself.
  EXPECT_EQ(list.next, reinterpret_cast<ObjectListNode *>(&list));
  // The release succeeds only with no block outstanding, so clearing the list must also have given
  // back whatever it had allocated.
  EXPECT_EQ(Farrow_release(), 1);
}

}  // namespace
