// Pipes: element-size limits, exact copies of odd-sized elements, full and
// empty pipes, timed waits, flush, and a receiver woken by a sender.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "kernel_harness.h"
#include "zelt.h"

using ktest::run_in_kernel;
using ktest::spawn;

namespace {

// Timed pipe calls take counter ticks while rtos_time_get() counts kernel ticks. This factor links
// the two, so a wait of 2 * kOneTick must show as a clock difference of 2.
constexpr uint64_t kOneTick = hw::kCounterTicksPerKernelTick;

// Checks that initialisation zeroes both fields before the setters fill them. The size is not
// validated here, so the refused sizes of the limits test travel on to zelt_pipe_create, which has
// to reject them.
zelt_pipe_attr_t attr(uint32_t elements, uint32_t size) {
  zelt_pipe_attr_t a;
  zelt_pipe_attr_init(&a);
  EXPECT_EQ(a.elements, 0u);
  EXPECT_EQ(a.element_size, 0u);
  zelt_pipe_attr_set_elements(&a, elements);
  zelt_pipe_attr_set_element_size(&a, size);
  return a;
}

// The accepted sizes run from 4 to 256 bytes, both included, and need not be a multiple of four,
// as 5 shows.
TEST(ZeltPipe, ElementSizeLimits) {
  EXPECT_EQ(run_in_kernel([] {
              struct Case {
                uint32_t size;
                int rc;
              };
              // 257..259 would need 65 kernel words; refused rather than cut.
              const Case cases[] = {{0, ZELT_EINVALID},   {3, ZELT_EINVALID}, {4, ZELT_EOK},
                                    {5, ZELT_EOK},        {256, ZELT_EOK},    {257, ZELT_EINVALID},
                                    {259, ZELT_EINVALID}, {260, ZELT_EINVALID}};
              for (const Case &c : cases) {
                // Reset for each case, so that a non-null handle can only come from this create.
                zelt_pipe_t p = nullptr;
                const zelt_pipe_attr_t a = attr(4, c.size);
                EXPECT_EQ(zelt_pipe_create(&p, &a), c.rc) << c.size;
                if (c.rc == ZELT_EOK) {
                  EXPECT_NE(p, nullptr);
                  zelt_pipe_delete(p);
                }
              }
              zelt_pipe_t p = nullptr;
              // Missing attributes are an error, not a request for defaults. Deleting a null pipe,
              // just below, has to return quietly.
              EXPECT_EQ(zelt_pipe_create(&p, nullptr), ZELT_EINVALID);
              zelt_pipe_delete(nullptr);
            }),
            0);
}

TEST(ZeltPipe, OddSizedElementsArriveWholeInOrder) {
  EXPECT_EQ(run_in_kernel([] {
              // Six bytes are one and a half words, so a copy that counts in words would either
              // lose the tail or run past it.
              constexpr uint32_t kSize = 6;
              zelt_pipe_t p = nullptr;
              const zelt_pipe_attr_t a = attr(3, kSize);
              // ASSERT inside the lambda leaves only the lambda. The outer EXPECT_EQ on
              // run_in_kernel still runs afterwards.
              ASSERT_EQ(zelt_pipe_create(&p, &a), ZELT_EOK);
              for (uint8_t i = 0; i < 3; ++i) {
                // The index sits in the first byte and again in the last: element 1 is 01 01 02 03
                // 04 A1. A swapped order or a lost tail byte therefore fails the compare below.
                const uint8_t el[kSize] = {i, 1, 2, 3, 4, static_cast<uint8_t>(0xA0 + i)};
                EXPECT_EQ(zelt_pipe_try_send(p, el), ZELT_EOK);
              }
              // Three elements of 6 bytes fill a pipe made for three.
              const uint8_t extra[kSize] = {};
              // A full pipe answers a non-waiting send with ZELT_EFATAL, whereas an empty pipe
              // answers a non-waiting receive with ZELT_ETIMEOUT. Callers cannot test both for one
              // code.
              EXPECT_EQ(zelt_pipe_try_send(p, extra), ZELT_EFATAL);
              for (uint8_t i = 0; i < 3; ++i) {
                // Two guard bytes bring the buffer to 8 bytes. A receive that rounded 6 up to two
                // words would overwrite the 0xEE at out[6] and out[7].
                uint8_t out[kSize + 2];
                std::memset(out, 0xEE, sizeof out);
                EXPECT_EQ(zelt_pipe_try_receive(p, out), ZELT_EOK);
                const uint8_t want[kSize] = {i, 1, 2, 3, 4, static_cast<uint8_t>(0xA0 + i)};
                EXPECT_EQ(std::memcmp(out, want, kSize), 0);
                EXPECT_EQ(out[kSize], 0xEE);  // nothing written past the element
                EXPECT_EQ(out[kSize + 1], 0xEE);
              }
              zelt_pipe_delete(p);
            }),
            0);
}

TEST(ZeltPipe, EmptyFullTimedAndFlush) {
  EXPECT_EQ(run_in_kernel([] {
              zelt_pipe_t p = nullptr;
              const zelt_pipe_attr_t a = attr(2, 8);
              ASSERT_EQ(zelt_pipe_create(&p, &a), ZELT_EOK);
              uint32_t el[2] = {1, 2};
              uint32_t out[2] = {};
              EXPECT_EQ(zelt_pipe_try_receive(p, out), ZELT_ETIMEOUT);
              uint32_t t0 = rtos_time_get();
              EXPECT_EQ(zelt_pipe_receive_timed(p, out, 2 * kOneTick), ZELT_ETIMEOUT);
              // The wait must last the full two ticks and no longer. The unsigned difference stays
              // right even if the clock wraps in between.
              EXPECT_EQ(rtos_time_get() - t0, 2u);
              EXPECT_EQ(zelt_pipe_receive_timed_ext(p, out, kOneTick), ZELT_ETIMEOUT);

              EXPECT_EQ(zelt_pipe_send(p, el), ZELT_EOK);
              // The second of two slots is still free, so this succeeds at once and leaves the
              // pipe full for the checks that follow.
              EXPECT_EQ(zelt_pipe_send_timed(p, el, kOneTick), ZELT_EOK);
              EXPECT_EQ(zelt_pipe_try_send(p, el), ZELT_EFATAL);
              t0 = rtos_time_get();
              EXPECT_EQ(zelt_pipe_send_timed(p, el, 2 * kOneTick), ZELT_ETIMEOUT);
              EXPECT_EQ(rtos_time_get() - t0, 2u);
              EXPECT_EQ(zelt_pipe_send_timed_ext(p, el, kOneTick), ZELT_ETIMEOUT);

              // Flush drops both queued elements. The receive after it shows that nothing is left,
              // and the send shows that the slots can be used again.
              EXPECT_EQ(zelt_pipe_flush(p), ZELT_EOK);
              EXPECT_EQ(zelt_pipe_try_receive(p, out), ZELT_ETIMEOUT);
              EXPECT_EQ(zelt_pipe_try_send(p, el), ZELT_EOK);

              EXPECT_EQ(zelt_pipe_flush(nullptr), ZELT_EINVALID);
              EXPECT_EQ(zelt_pipe_try_send(nullptr, el), ZELT_EINVALID);
              EXPECT_EQ(zelt_pipe_try_receive(nullptr, out), ZELT_EINVALID);
              EXPECT_EQ(zelt_pipe_send_timed(nullptr, el, 0), ZELT_EINVALID);
              zelt_pipe_delete(p);
            }),
            0);
}

TEST(ZeltPipe, BlockedReceiverIsWokenBySender) {
  EXPECT_EQ(run_in_kernel([] {
              zelt_pipe_t p = nullptr;
              const zelt_pipe_attr_t a = attr(4, 256);
              ASSERT_EQ(zelt_pipe_create(&p, &a), ZELT_EOK);
              static uint8_t got[256];
              // 99 marks a receive that has not returned. Seeing it still there after spawn shows
              // that the receiver is blocked inside the call.
              int rc = 99;
              // The receiver works on this scope's variables by reference, so it has to finish
              // before they go. The send below lets it finish, and only then is the pipe deleted.
              std::function<void()> receiver = [&] { rc = zelt_pipe_receive(p, got); };
              spawn("receiver", 50, &receiver);
              EXPECT_EQ(rc, 99);
              uint8_t el[256];
              // Every byte equals its own position, so a shifted or shortened copy of this largest
              // element cannot pass the compare.
              for (int i = 0; i < 256; ++i) el[i] = static_cast<uint8_t>(i);
              EXPECT_EQ(zelt_pipe_send(p, el), ZELT_EOK);  // receiver runs at once
              EXPECT_EQ(rc, ZELT_EOK);
              EXPECT_EQ(std::memcmp(got, el, sizeof el), 0);
              zelt_pipe_delete(p);
            }),
            0);
}

}  // namespace
