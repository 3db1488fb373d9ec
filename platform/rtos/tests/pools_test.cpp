// Byte and block pools: allocation, exhaustion, waiting, release wakes, and
// refusal of pointers that are not live allocations.
#include <array>
#include <cstring>

#include "rtos_harness.h"

namespace {

using rtos_test::Thread;

TEST(BytePool, AllocateExhaustMergeAndRelease) {
  rtos_byte_pool p;
  alignas(8) std::array<uint8_t, 1024> mem{};
  rtos_test::run([&] {
    ASSERT_EQ(rtos_byte_pool_create(&p, "bp", mem.data(), mem.size()), RTOS_SUCCESS);
    const uint32_t full = p.available;
    void *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(rtos_byte_allocate(&p, &a, 100, RTOS_NO_WAIT), RTOS_SUCCESS);
    ASSERT_EQ(rtos_byte_allocate(&p, &b, 200, RTOS_NO_WAIT), RTOS_SUCCESS);
    EXPECT_NE(a, b);
    EXPECT_LT(p.available, full - 300);
    EXPECT_EQ(rtos_byte_allocate(&p, &c, full, RTOS_NO_WAIT), RTOS_NO_MEMORY);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(rtos_byte_allocate(&p, &c, 0, RTOS_NO_WAIT), RTOS_SIZE_ERROR);
    EXPECT_EQ(rtos_byte_allocate(&p, &c, 5000, RTOS_NO_WAIT), RTOS_SIZE_ERROR);
    EXPECT_EQ(rtos_byte_allocate(&p, &c, 64, 3), RTOS_SUCCESS);
    std::memset(a, 0xAA, 100);  // the whole allocation is usable
    EXPECT_EQ(rtos_byte_release(a), RTOS_SUCCESS);
    EXPECT_EQ(rtos_byte_release(a), RTOS_PTR_ERROR);  // double release
    EXPECT_EQ(rtos_byte_release(static_cast<uint8_t *>(b) + 8), RTOS_PTR_ERROR);
    int outside = 0;
    EXPECT_EQ(rtos_byte_release(&outside), RTOS_PTR_ERROR);
    EXPECT_EQ(rtos_byte_release(b), RTOS_SUCCESS);
    EXPECT_EQ(rtos_byte_release(c), RTOS_SUCCESS);
    EXPECT_EQ(p.available, full - 3 * 16u);  // headers of the split blocks, until merged
    // Adjacent free blocks merge when walked: the whole pool fits again.
    void *big = nullptr;
    EXPECT_EQ(rtos_byte_allocate(&p, &big, full, RTOS_NO_WAIT), RTOS_SUCCESS);
    EXPECT_EQ(p.available, 0u);
    EXPECT_EQ(rtos_byte_release(big), RTOS_SUCCESS);
    EXPECT_EQ(p.available, full);
  });
}

// A kept pool is listed in the next run of the kernel with its blocks, and
// takes them back there; once deleted it is kept no more.
TEST(BytePool, KeptPoolServesTheNextRunUntilDeleted) {
  static rtos_byte_pool p;
  alignas(8) static std::array<uint8_t, 1024> mem{};
  static rtos_byte_pool other;
  void *a = nullptr;
  rtos_test::run([&] {
    ASSERT_EQ(rtos_byte_pool_create(&p, "kept", mem.data(), mem.size()), RTOS_SUCCESS);
    ASSERT_EQ(rtos_byte_pool_keep(&p), RTOS_SUCCESS);
    EXPECT_EQ(rtos_byte_pool_keep(&other), RTOS_POOL_ERROR);  // never created
    ASSERT_EQ(rtos_byte_allocate(&p, &a, 100, RTOS_NO_WAIT), RTOS_SUCCESS);
  });
  rtos_test::run([&] {
    EXPECT_EQ(rtos_byte_release(a), RTOS_SUCCESS);
    EXPECT_EQ(rtos_byte_pool_delete(&p), RTOS_SUCCESS);
  });
  rtos_test::run([&] {
    EXPECT_EQ(rtos_byte_release(a), RTOS_PTR_ERROR);  // the pool went with its deletion
    EXPECT_EQ(rtos_byte_pool_create(&p, "again", mem.data(), mem.size()), RTOS_SUCCESS);
    EXPECT_EQ(rtos_byte_pool_delete(&p), RTOS_SUCCESS);
  });
}

TEST(BytePool, WaiterServedOnRelease) {
  rtos_byte_pool p;
  alignas(8) std::array<uint8_t, 512> mem{};
  Thread w;
  void *got = nullptr;
  rtos_status st = 0, timed = 0;
  rtos_test::run([&] {
    rtos_byte_pool_create(&p, "bp", mem.data(), mem.size());
    void *all = nullptr;
    ASSERT_EQ(rtos_byte_allocate(&p, &all, p.available, RTOS_NO_WAIT), RTOS_SUCCESS);
    void *dummy;
    timed = rtos_byte_allocate(&p, &dummy, 16, 4);
    w.start("w", 5, [&] { st = rtos_byte_allocate(&p, &got, 100, RTOS_WAIT_FOREVER); });
    EXPECT_EQ(w.t.state, (uint32_t)RTOS_BYTE_MEMORY);
    rtos_byte_release(all);
    EXPECT_EQ(st, RTOS_SUCCESS);
    EXPECT_NE(got, nullptr);
  });
  EXPECT_EQ(timed, RTOS_NO_MEMORY);
}

TEST(BlockPool, ExhaustWaitAndRelease) {
  rtos_block_pool p;
  alignas(8) std::array<uint8_t, 3 * (32 + 8) + 5> mem{};
  Thread w;
  void *got = nullptr;
  rtos_status st = 0;
  rtos_test::run([&] {
    ASSERT_EQ(rtos_block_pool_create(&p, "blk", 30, mem.data(), mem.size()), RTOS_SUCCESS);
    EXPECT_EQ(p.block_size, 32u);
    EXPECT_EQ(p.total, 3u);
    void *b[3];
    for (auto &x : b) ASSERT_EQ(rtos_block_allocate(&p, &x, RTOS_NO_WAIT), RTOS_SUCCESS);
    EXPECT_EQ(p.available, 0u);
    void *none;
    EXPECT_EQ(rtos_block_allocate(&p, &none, RTOS_NO_WAIT), RTOS_NO_MEMORY);
    EXPECT_EQ(rtos_block_allocate(&p, &none, 2), RTOS_NO_MEMORY);
    w.start("w", 5, [&] { st = rtos_block_allocate(&p, &got, RTOS_WAIT_FOREVER); });
    EXPECT_EQ(rtos_block_release(b[1]), RTOS_SUCCESS);
    EXPECT_EQ(st, RTOS_SUCCESS);
    EXPECT_EQ(got, b[1]);  // handed straight to the waiter
    EXPECT_EQ(p.available, 0u);
    EXPECT_EQ(rtos_block_release(b[0]), RTOS_SUCCESS);
    EXPECT_EQ(rtos_block_release(b[0]), RTOS_PTR_ERROR);  // double release
    EXPECT_EQ(rtos_block_release(static_cast<uint8_t *>(b[2]) + 4), RTOS_PTR_ERROR);
    EXPECT_EQ(p.available, 1u);
    EXPECT_EQ(rtos_block_pool_create(&p, "again", 30, mem.data(), mem.size()), RTOS_POOL_ERROR);
    EXPECT_EQ(rtos_block_pool_delete(&p), RTOS_SUCCESS);
    EXPECT_EQ(rtos_block_release(b[2]), RTOS_PTR_ERROR);  // its pool is gone
  });
}

}  // namespace
