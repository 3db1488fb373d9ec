// The stack's memory from outside its calls: the uncached block the stack
// is started with (73,936 bytes), the size classes, the guarded allocator's
// checks and the DMA allocator's page, alignment and reuse rules.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "hsusb_shared.h"
#include "jos_internal.h"
#include "kernel_harness.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using JosMem = ktest::BootTest;
using JosMemDeathTest = ktest::BootTest;
using JosDma = ktest::BootTest;

constexpr uint32_t kStackPoolBytes = 73936;

struct Pool {
  uint8_t *virt = nullptr;
  uint32_t phys = 0;
};

// An uncached block from the kernel layer becomes pool 0, as at stack start.
Pool start_pool(uint32_t size = kStackPoolBytes) {
  void *v = nullptr;
  Pool p;
  EXPECT_TRUE(usb_alloc_memory(size, &v, &p.phys));
  p.virt = static_cast<uint8_t *>(v);
  jos_mem_options_t o{};
  o.pool0_virt = reinterpret_cast<uintptr_t>(v);
  o.pool0_phys = p.phys;
  o.pool0_size = size;
  jos_mem_init(&o);
  return p;
}

void in_kernel(const std::function<void()> &body) {
  ASSERT_EQ(ktest::run_in_kernel([&] { body(); }), 0);
}

TEST_F(JosMem, UncachedBlockIsClearedAndBoundsThePool) {
  in_kernel([] {
    const Pool p = start_pool();
    for (uint32_t i = 0; i < kStackPoolBytes; i += 997) EXPECT_EQ(p.virt[i], 0) << i;
    // A request that would bring the cursor to the pool's size fails: the
    // last byte is never used. One 8 bytes smaller fits, and then nothing.
    const uint32_t left = kStackPoolBytes - jos_pool_cursor(0);
    uintptr_t v = 0;
    uint32_t ph = 0;
    EXPECT_EQ(pool_alloc(left, &v, &ph, 0), HSU_ENOMEM);
    EXPECT_EQ(pool_alloc(left - 8, &v, &ph, 0), 0);
    EXPECT_EQ(ph - p.phys, v - reinterpret_cast<uintptr_t>(p.virt));
    EXPECT_EQ(pool_alloc(1, nullptr, nullptr, 0), HSU_ENOMEM);
    EXPECT_EQ(jos_malloc(16, 0, HSU_HERE), nullptr);
    void *va = nullptr;
    jdma_handle h = nullptr;
    EXPECT_EQ(jdma_alloc(64, 4, &va, nullptr, 0, &h), HSU_ENOMEM);
  });
}

TEST_F(JosMem, GuardedAllocationsTakeTheirSizeClass) {
  struct Case {
    uint32_t size;
    uint32_t cls;       // class counted in use
    uint32_t pool_cut;  // bytes cut from the pool for the new item
  };
  const Case cases[] = {
      {16, 0, 88},       // 80-byte item
      {9216, 14, 9288},  // 9280-byte item
      {9217, 15, 9296},  // big list: an item of exactly 9281 bytes
  };
  in_kernel([&] {
    start_pool();
    for (const Case &c : cases) {
      SCOPED_TRACE(c.size);
      const uint32_t before = jos_pool_cursor(0);
      auto *p = static_cast<uint8_t *>(jos_malloc(c.size, 0, HSU_HERE));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      EXPECT_EQ(jos_pool_cursor(0) - before, c.pool_cut);
      EXPECT_EQ(jos_class_in_use(c.cls), 1u);
      for (uint32_t i = 0; i < c.size; i++) ASSERT_EQ(p[i], 0);
      std::memset(p, 0x5A, c.size);
      jos_free(p, HSU_HERE);
      EXPECT_EQ(jos_class_in_use(c.cls), 0u);
      // The freed item serves the next allocation of its class, cleared.
      auto *again = static_cast<uint8_t *>(jos_malloc(c.size, 0, HSU_HERE));
      EXPECT_EQ(again, p);
      EXPECT_EQ(jos_pool_cursor(0) - before, c.pool_cut);
      EXPECT_EQ(again[0], 0);
      jos_free(again, HSU_HERE);
    }
  });
}

// Items never merge: once the pool is spent, memory freed in other sizes
// must still serve a request it can hold (a held USB port leaves the pool
// spent on its own write sizes), in a larger class or from the big list.
TEST_F(JosMem, ASpentPoolServesFromLargerFreeItems) {
  in_kernel([] {
    start_pool();
    auto *mid = jos_malloc(1000, 0, HSU_HERE);
    auto *big = jos_malloc(12000, 0, HSU_HERE);
    ASSERT_NE(mid, nullptr);
    ASSERT_NE(big, nullptr);
    uintptr_t v = 0;
    ASSERT_EQ(pool_alloc(kStackPoolBytes - jos_pool_cursor(0) - 8, &v, nullptr, 0), 0);
    jos_free(mid, HSU_HERE);
    jos_free(big, HSU_HERE);
    auto *small = jos_malloc(16, 0, HSU_HERE);  // class 0: its list is empty
    EXPECT_EQ(small, mid);
    EXPECT_EQ(jos_class_in_use(0), 0u);  // counted in the class it came from
    auto *second = jos_malloc(16, 0, HSU_HERE);
    EXPECT_EQ(second, big);
    EXPECT_EQ(jos_malloc(16, 0, HSU_HERE), nullptr);  // nothing free is left
    jos_free(small, HSU_HERE);
    jos_free(second, HSU_HERE);
    // Freed back to their own lists: each serves its size again.
    EXPECT_EQ(jos_malloc(1000, 0, HSU_HERE), mid);
    EXPECT_EQ(jos_malloc(12000, 0, HSU_HERE), big);
  });
}

TEST_F(JosMem, SpareWordAfterAWholeWordSizeIsNotAGuard) {
  in_kernel([] {
    start_pool();
    auto *p = static_cast<uint8_t *>(jos_malloc(16, 0, HSU_HERE));
    std::memset(p + 16, 0xFF, 4);
    jos_free(p, HSU_HERE);
  });
}

struct FatalCase {
  const char *name;
  std::function<void()> body;
};

TEST_F(JosMemDeathTest, BrokenAllocationsStopTheSystem) {
  const FatalCase cases[] = {
      {"released twice",
       [] {
         start_pool();
         void *p = jos_malloc(24, 0, HSU_HERE);
         jos_free(p, HSU_HERE);
         jos_free(p, HSU_HERE);
       }},
      {"guard overwritten",
       [] {
         start_pool();
         auto *p = static_cast<uint8_t *>(jos_malloc(10, 0, HSU_HERE));
         p[12] ^= 1;  // first guard word: word 10 / 4 + 1
         jos_free(p, HSU_HERE);
       }},
      {"null release", [] { jos_free(nullptr, HSU_HERE); }},
      {"DMA handle never handed out",
       [] {
         start_pool();
         jdma_handle h = nullptr;
         jdma_alloc(64, 4, nullptr, nullptr, 0, &h);
         jdma_free(h);
         jdma_free(h);
       }},
  };
  ktest::expect_each_fatal_in_kernel(cases);
}

TEST_F(JosDma, ZeroSizeGivesADummyHandle) {
  in_kernel([] {
    start_pool();
    jdma_handle h = nullptr;
    void *v = reinterpret_cast<void *>(1);
    ASSERT_EQ(jdma_alloc(0, 4, &v, nullptr, 0, &h), 0);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(jdma_size(h), 0u);
    EXPECT_EQ(jos_mem_stats()->dma_blocks_in_use, 1u);
    jdma_free(h);
    EXPECT_EQ(jos_mem_stats()->dma_blocks_in_use, 0u);
  });
}

TEST_F(JosDma, OnePageBufferStartsAtTheNextPageAndKeepsItsTail) {
  in_kernel([] {
    const Pool p = start_pool();
    // Bring the cursor to 20 bytes before a page boundary.
    const uint32_t to_edge = 4096 - 20 - (p.phys + jos_pool_cursor(0)) % 4096;
    ASSERT_EQ(pool_alloc(to_edge, nullptr, nullptr, 0), 0);
    const uint32_t edge = p.phys + jos_pool_cursor(0) + 20;
    ASSERT_EQ(edge % 4096, 0u);
    jdma_handle h = nullptr;
    uint32_t ph = 0;
    void *v = nullptr;
    ASSERT_EQ(jdma_alloc(100, 64, &v, &ph, JDMA_ONE_PAGE, &h), 0);
    EXPECT_EQ(ph, edge);
    EXPECT_EQ(static_cast<uint8_t *>(v) - p.virt, static_cast<ptrdiff_t>(ph - p.phys));
    // The 20-byte lead is dropped, the 456-byte tail of the 576-byte piece
    // is a free block that a 400-byte request reuses.
    EXPECT_EQ(jos_mem_stats()->free_list_count, 1u);
    jdma_handle t = nullptr;
    uint32_t tail = 0;
    ASSERT_EQ(jdma_alloc(400, 4, nullptr, &tail, 0, &t), 0);
    EXPECT_EQ(tail, edge + 100);
    EXPECT_EQ(jdma_size(t), 456u);
  });
}

TEST_F(JosDma, RequestsThatCannotBeMetAreRefused) {
  in_kernel([] {
    start_pool();
    jdma_handle h = nullptr;
    EXPECT_EQ(jdma_alloc(5000, 4, nullptr, nullptr, JDMA_ONE_PAGE, &h), HSU_EINVAL);
    for (uint32_t align : {8u, 64u, 512u, 4096u}) {
      uint32_t ph = 0;
      ASSERT_EQ(jdma_alloc(200, align, nullptr, &ph, JDMA_ONE_PAGE, &h), 0);
      EXPECT_EQ(ph % align, 0u) << align;
      EXPECT_EQ(ph / 4096, (ph + 200) / 4096) << align;
    }
  });
}

TEST_F(JosDma, FreedBlockIsReusedOnlyWhenNotTooLarge) {
  in_kernel([] {
    start_pool();
    jdma_handle h = nullptr;
    uint32_t first = 0;
    ASSERT_EQ(jdma_alloc(2048, 4, nullptr, &first, 0, &h), 0);
    EXPECT_EQ(jdma_size(h), 2112u);
    EXPECT_EQ(jos_mem_stats()->dma_bytes_in_use, 2112u);
    jdma_free(h);
    EXPECT_EQ(jos_mem_stats()->dma_bytes_in_use, 0u);
    // 2,112 is not below 2 x (1,000 + 8): new memory.
    jdma_handle small = nullptr;
    uint32_t ph = 0;
    ASSERT_EQ(jdma_alloc(1000, 4, nullptr, &ph, 0, &small), 0);
    EXPECT_NE(ph, first);
    jdma_handle big = nullptr;
    ASSERT_EQ(jdma_alloc(1100, 4, nullptr, &ph, 0, &big), 0);
    EXPECT_EQ(ph, first);
  });
}

// A pool spent while a freed block waits for reuse: the handle's own
// record cannot be had, so the request is refused for the caller to retry
// (it stopped the system), and the block serves once memory is back.
TEST_F(JosDma, ASpentPoolRefusesAHandleItCannotTrack) {
  in_kernel([] {
    start_pool();
    jdma_handle h = nullptr;
    uint32_t first = 0;
    ASSERT_EQ(jdma_alloc(64, 4, nullptr, &first, 0, &h), 0);
    jdma_free(h);
    uintptr_t v = 0;
    ASSERT_EQ(pool_alloc(kStackPoolBytes - jos_pool_cursor(0) - 8, &v, nullptr, 0), 0);
    std::vector<void *> held;
    while (void *p = jos_malloc(16, 0, HSU_HERE)) held.push_back(p);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(jdma_alloc(64, 4, nullptr, nullptr, 0, &h), HSU_ENOMEM);
    for (void *p : held) jos_free(p, HSU_HERE);
    uint32_t ph = 0;
    ASSERT_EQ(jdma_alloc(64, 4, nullptr, &ph, 0, &h), 0);
    EXPECT_EQ(ph, first);
    jdma_free(h);
  });
}

TEST_F(JosDma, WriteIntoAFreedBufferKeepsItFromBeingHandedOut) {
  in_kernel([] {
    start_pool();
    jdma_handle h = nullptr;
    void *v = nullptr;
    uint32_t first = 0;
    ASSERT_EQ(jdma_alloc(256, 4, &v, &first, 0, &h), 0);
    jdma_free(h);
    static_cast<uint8_t *>(v)[0] ^= 0xFF;  // a late write by a former owner
    uint32_t ph = 0;
    ASSERT_EQ(jdma_alloc(256, 4, nullptr, &ph, JDMA_CLEAR, &h), 0);
    EXPECT_NE(ph, first);
  });
}

}  // namespace
