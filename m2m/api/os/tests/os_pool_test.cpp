// Module-API pool and memory pools.
#include <cstring>

#include "os_harness.h"

namespace {

using V = uintptr_t;

TEST(OsPool, ModuleApiPool) {
  EXPECT_EQ(ostest::run([] {
    void *heap = ymra_os_heap();
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(ymra_os_memInit(0), 0u);  // once only
    EXPECT_EQ(ymra_os_heap(), heap);
    uint32_t size = 0, avail0 = 0, avail1 = 0, peak = 0;
    EXPECT_EQ(ymra_os_memGetInfo(YMRA_OS_MEM_INFO_SIZE, &size), 0u);
    // The handle sits at the start of the pool's own block.
    EXPECT_LT(size, YMRA_OS_HEAP_DEFAULT_BYTES - 16);
    EXPECT_GT(size, YMRA_OS_HEAP_DEFAULT_BYTES - 1024);
    EXPECT_EQ(ymra_os_memGetInfo(7, &size), 254u);
    EXPECT_EQ(ymra_os_memGetInfo(YMRA_OS_MEM_INFO_AVAILABLE, &avail0), 0u);
    uint8_t *p = static_cast<uint8_t *>(ymra_os_calloc(1000));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(p[i], 0);
    EXPECT_EQ(ymra_os_memGetInfo(YMRA_OS_MEM_INFO_AVAILABLE, &avail1), 0u);
    EXPECT_LT(avail1, avail0);
    EXPECT_EQ(ymra_os_memGetInfo(YMRA_OS_MEM_INFO_MAX_USED, &peak), 0u);
    EXPECT_GE(peak, 1000u);
    static uint8_t outside[64];
    EXPECT_EQ(ymra_os_free(outside), 3u);  // not the pool's
    EXPECT_EQ(ymra_os_free(nullptr), 3u);
    EXPECT_EQ(ymra_os_free(p), 0u);
    EXPECT_EQ(ymra_os_malloc(YMRA_OS_HEAP_DEFAULT_BYTES * 2), nullptr);
    EXPECT_EQ(ymra_os_memDeinit(), 0u);
    EXPECT_EQ(ymra_os_heap(), nullptr);
    EXPECT_EQ(ymra_os_malloc(8), nullptr);
    EXPECT_EQ(ymra_os_memInit(YMRA_OS_HEAP_SMALL_BYTES), 0u);
  }), 0);
}

// Each run has a pool its own kernel made, even after a run that left
// blocks in use: a block given back is taken back in every run.
TEST(OsPool, EachKernelRunHasItsOwnModuleApiPool) {
  EXPECT_EQ(ostest::run([] { ASSERT_NE(ymra_os_malloc(64), nullptr); }), 0);  // left in use
  for (int round = 0; round < 2; round++)
    EXPECT_EQ(ostest::run([&] {
      ASSERT_NE(ymra_os_heap(), nullptr);
      const uint32_t blocks = ymra_os_mem_blocks_in_use();
      void *p = ymra_os_malloc(64);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(ymra_os_free(p), 0u) << round;
      EXPECT_EQ(ymra_os_mem_blocks_in_use(), blocks) << round;
    }), 0);
}

TEST(OsPool, PoolsOverSuppliedAndOwnMemory) {
  EXPECT_EQ(ostest::run([] {
    alignas(8) static uint8_t area[1024];
    void *a = nullptr;
    ASSERT_EQ(ymra_os_memPool_setAttrItem(&a, 3, 0, 6, 7, V(0), V(127), V(area)), 0u);
    void *pool = nullptr;
    EXPECT_EQ(ymra_os_memPoolInit(&pool, &a), 5u);
    ASSERT_EQ(ymra_os_memPool_setAttrItem(&a, 1, 6, V(sizeof area)), 0u);
    ASSERT_EQ(ymra_os_memPoolInit(&pool, &a), 0u);
    EXPECT_EQ(a, nullptr);
    EXPECT_GE((uint8_t *)pool, area);  // the handle lives in the area
    EXPECT_LT((uint8_t *)pool, area + sizeof area);
    void *blk = ymra_os_memPoolAlloc(pool, 64);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(ymra_os_memPoolCheckAddr(pool, blk), 0u);
    EXPECT_EQ(ymra_os_free(blk), 3u);  // belongs to the other pool
    EXPECT_EQ(ymra_os_memPoolFree(pool, blk), 0u);
    EXPECT_EQ(ymra_os_memPoolDeinit(pool), 0u);
    EXPECT_EQ(ymra_os_memPoolDeinit(pool), 254u);

    // Byte pool with a block size: 56, nothing allocated.
    uint32_t before = 0;
    ymra_os_memGetInfo(YMRA_OS_MEM_INFO_AVAILABLE, &before);
    ASSERT_EQ(ymra_os_memPool_setAttrItem(&a, 3, 0, 5, 6, V(0), V(32), V(4096)), 0u);
    EXPECT_EQ(ymra_os_memPoolInit(&pool, &a), 56u);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(ymra_os_memPool_setAttrItem(&a, 1, 1, V(0)), 0u);
    EXPECT_EQ(a, nullptr);
    // Unknown pool item: 254 at once.
    ASSERT_EQ(ymra_os_memPool_setAttrItem(&a, 1, 0, V(0)), 0u);
    EXPECT_EQ(ymra_os_memPool_setAttrItem(&a, 2, 9, 6, V(1), V(64)), 254u);
    // Block pool of its own memory.
    ASSERT_EQ(ymra_os_memPool_setAttrItem(&a, 3, 4, 5, 6, V(1), V(32), V(4096)), 0u);
    ASSERT_EQ(ymra_os_memPoolInit(&pool, &a), 0u);
    void *b1 = ymra_os_memPoolAlloc(pool, 0);
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(ymra_os_memPoolFree(pool, b1), 0u);
    EXPECT_EQ(ymra_os_memPoolDeinit(pool), 0u);
    // Nothing leaked: the whole free space is one block again.
    void *all = ymra_os_malloc(before - 64);
    EXPECT_NE(all, nullptr);
    ymra_os_free(all);
  }), 0);
}

}  // namespace
