// Kernel-layer threads seen from outside: attributes, creation limits, the
// counter-tick conversion and timed waits, join, stop, reaping, thread-local
// keys and the thread-switch accounting.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "kernel_harness.h"
#include "zelt.h"

using ktest::run_in_kernel;
using ktest::spawn;

namespace {

// The rounding border: a remainder of this many counter ticks or more counts as a further kernel
// tick.
constexpr uint64_t kHalfTick = hw::kCounterTicksPerKernelTick / 2;

// Follows one name of 25 characters from the attributes into the running thread and back out
// through the name getter. Both ends must show the same first 19 characters.
TEST(ThreadAttr, NameKeepsItsFirst19Characters) {
  const char *name25 = "abcdefghijklmnopqrstuvwxy";
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  EXPECT_EQ(a.priority, 128u);
  EXPECT_EQ(a.stack_size, 0u);
  EXPECT_STREQ(a.name, "");
  zelt_thread_attr_set_name(&a, name25);
  EXPECT_EQ(std::strlen(a.name), 19u);
  EXPECT_EQ(std::strncmp(a.name, name25, 19), 0);

  EXPECT_EQ(run_in_kernel([&] {
              int len = -1;
              char seen[32] = {};
              // Runs at 50, ahead of the body at 100, so the length and the name are already
              // filled in when create returns.
              std::function<void()> fn = [&] { len = zelt_thread_get_name(seen, sizeof seen); };
              zelt_thread_attr_set_priority(&a, 50);
              zelt_thread_attr_set_stack_size(&a, ktest::kStackBytes);
              zelt_thread_t t = nullptr;
              // The thread entry is a plain function taking one pointer, so the callable travels
              // by address and must outlive the thread.
              ASSERT_EQ(zelt_thread_create(
                            &t, &a, [](void *p) { (*static_cast<std::function<void()> *>(p))(); },
                            &fn),
                        ZELT_EOK);
              EXPECT_NE(a.stack_addr, 0u);  // written by create
              EXPECT_EQ(len, 19);
              EXPECT_EQ(std::strncmp(seen, name25, 19), 0);
              EXPECT_EQ(seen[19], '\0');
              // A short buffer keeps size - 1 characters and stays terminated.
              char small[5];
              // The result counts the characters stored without the terminator: 4 for a buffer of
              // 5.
              EXPECT_EQ(zelt_thread_get_name(small, sizeof small), 4);
              EXPECT_STREQ(small, "test");
              EXPECT_EQ(zelt_thread_get_name(nullptr, 4), ZELT_EINVALID);
            }),
            0);
}

TEST(ThreadCreate, PriorityAbove255IsRefusedAnd255Runs) {
  EXPECT_EQ(run_in_kernel([] {
              bool ran = false;
              std::function<void()> fn = [&] { ran = true; };
              zelt_thread_attr_t a;
              zelt_thread_attr_init(&a);
              zelt_thread_attr_set_stack_size(&a, ktest::kStackBytes);
              zelt_thread_attr_set_priority(&a, 256);
              zelt_thread_t t = nullptr;
              // The refused create must leave no trace, so the count of active threads is compared
              // before and after it.
              const uint32_t before = zelt_thread_active_count();
              EXPECT_EQ(zelt_thread_create(&t, &a, [](void *) {}, nullptr), ZELT_EINVALID);
              EXPECT_EQ(zelt_thread_active_count(), before);
              EXPECT_EQ(zelt_thread_create(nullptr, &a, [](void *) {}, nullptr), ZELT_EINVALID);
              EXPECT_EQ(zelt_thread_create(&t, nullptr, [](void *) {}, nullptr), ZELT_EINVALID);

              // 255 is the least urgent priority allowed. The body at 100 goes ahead of it, so the
              // thread runs only once the body sleeps.
              zelt_thread_t low = spawn("low", 255, &fn);
              ASSERT_NE(low, nullptr);
              EXPECT_EQ(zelt_thread_get_priority(low), 255);
              EXPECT_FALSE(ran);  // less urgent than the body
              zelt_sleep(1);
              EXPECT_TRUE(ran);
              EXPECT_EQ(zelt_thread_get_priority(nullptr), ZELT_EINVALID);
              // The limit holds for a later change as well as at creation.
              EXPECT_EQ(zelt_thread_set_priority(low, 256), ZELT_EINVALID);
            }),
            0);
}

TEST(TimeConversion, RoundsHalfUpOnTheLowWord) {
  struct Case {
    uint64_t counter_ticks;
    uint32_t kernel_ticks;
  };
  // With the 192,000 counter ticks per kernel tick that the condition variable tests round by,
  // 0xFFFFFFFE is about 22,369.6 kernel ticks and rounds up to 22,370. Larger values stop there
  // too, instead of keeping only their low 32 bits. The exact value 0xFFFFFFFF alone means for
  // ever: 0x1FFFFFFFF has the same low word but is still a finite wait.
  const Case cases[] = {
      {0, 0},
      {kHalfTick - 1, 0},
      {kHalfTick, 1},
      {hw::kCounterTicksPerKernelTick, 1},
      {hw::kCounterTicksPerKernelTick * 5 + kHalfTick - 1, 5},
      {hw::kCounterTicksPerKernelTick * 5 + kHalfTick, 6},
      {0xFFFFFFFFull, RTOS_WAIT_FOREVER},        // for ever
      {0xFFFFFFFEull, 22370},                    // the longest finite word
      {0x1FFFFFFFFull, 22370},                   // beyond it: the longest, not wrapped
      {0x100000000ull, 22370},                   // (wrapped, an immediate check)
      {240ull * HW_COUNTER_HZ, 22370},           // (wrapped, 16 s)
  };
  for (const Case &c : cases) {
    EXPECT_EQ(zelt_timetick_to_kernel_ticks(c.counter_ticks), c.kernel_ticks) << c.counter_ticks;
  }
  // The nondeferrable form adds a flag bit to the same rounded count, so half a tick gives 1 with
  // the bit set. For ever comes back as RTOS_WAIT_FOREVER itself.
  EXPECT_EQ(zelt_timetick_to_kernel_ticks_nondeferrable(kHalfTick), 1u | ZELT_NONDEFERRABLE_BIT);
  EXPECT_EQ(zelt_timetick_to_kernel_ticks_nondeferrable(0xFFFFFFFFull), RTOS_WAIT_FOREVER);
}

TEST(TimeConversion, TimedWaitsLastTheConvertedTicks) {
  EXPECT_EQ(run_in_kernel([] {
              zelt_signal_t s{};
              // Nothing sets a bit in this signal, so each wait below has to run out and its
              // length can be measured.
              ASSERT_EQ(zelt_signal_init(&s), 0);
              struct Case {
                uint64_t timeout;
                uint32_t ticks;
                bool nondeferrable;
              };
              const Case cases[] = {
                  {kHalfTick - 1, 0, false},  // an immediate check
                  {kHalfTick, 1, false},
                  {kHalfTick, 1, true},
                  {0x1FFFFFFFFull, 22370, false},
              };
              for (const Case &c : cases) {
                // A marker that must survive: a wait that times out leaves the caller's word as it
                // was.
                uint32_t bits = 0xDEAD;
                const uint32_t start = rtos_time_get();
                const int rc = c.nondeferrable
                                   ? zelt_signal_wait_timed_ext(&s, 1, 1, &bits, c.timeout)
                                   : zelt_signal_wait_timed(&s, 1, 1, &bits, c.timeout);
                EXPECT_EQ(rc, ZELT_ETIMEOUT) << c.timeout;
                EXPECT_EQ(rtos_time_get() - start, c.ticks) << c.timeout;
                EXPECT_EQ(bits, 0xDEADu);
              }
              // Taken once for both sleeps, so the second check expects the sum, 3 + 2 = 5 ticks.
              const uint32_t start = rtos_time_get();
              zelt_sleep_timetick(hw::kCounterTicksPerKernelTick * 3);
              EXPECT_EQ(rtos_time_get() - start, 3u);
              zelt_sleep_timetick_nondeferrable(hw::kCounterTicksPerKernelTick * 2);
              EXPECT_EQ(rtos_time_get() - start, 5u);
              zelt_signal_destroy(&s);
            }),
            0);
}

TEST(ThreadJoin, WaitsForTheEndAndRefusesASecondJoiner) {
  EXPECT_EQ(run_in_kernel([] {
              zelt_signal_t go{};
              ASSERT_EQ(zelt_signal_init(&go), 0);
              // Option 1 leaves the bit set and accepts one that is already there, so it does not
              // matter whether the target reaches this wait before or after the body sets the bit.
              std::function<void()> target_fn = [&] { zelt_signal_wait(&go, 1, 1); };
              zelt_thread_t target = spawn("target", 150, &target_fn);

              // The marker 99 differs from the 0 that the join stores, which shows that the status
              // was really written.
              int joiner_rc = 99, joiner_status = 99;
              bool joiner_back = false;
              std::function<void()> joiner_fn = [&] {
                joiner_rc = zelt_thread_join(target, &joiner_status);
                joiner_back = true;
              };
              spawn("joiner", 50, &joiner_fn);  // runs at once and waits
              EXPECT_FALSE(joiner_back);  // suspended in the join

              // A second joiner is refused at once.
              int status = 99;
              const uint32_t t0 = rtos_time_get();
              // The refusal comes back without waiting, as the unchanged time shows, and still
              // writes the status: 99 becomes 0.
              EXPECT_EQ(zelt_thread_join(target, &status), ZELT_EJOIN);
              EXPECT_EQ(status, 0);
              EXPECT_EQ(rtos_time_get(), t0);

              const uint32_t active = zelt_thread_active_count();
              zelt_signal_set(&go, 1);
              zelt_sleep(1);  // let the target run to its end
              EXPECT_TRUE(joiner_back);
              EXPECT_EQ(joiner_rc, ZELT_EOK);
              EXPECT_EQ(joiner_status, 0);
              // Two threads have ended since the count was taken: the target, and the joiner it
              // woke.
              EXPECT_EQ(zelt_thread_active_count(), active - 2);

              // An ended thread cannot be joined; nor can the caller itself.
              EXPECT_EQ(zelt_thread_join(target, &status), ZELT_EJOIN);
              // Joining oneself would mean waiting for an end that cannot come, so it is refused
              // rather than left to hang.
              EXPECT_EQ(zelt_thread_join(zelt_thread_get_id(), &status), ZELT_EJOIN);
              EXPECT_EQ(zelt_thread_join(nullptr, &status), ZELT_EJOIN);
              // Must follow the last join on the target: the ended thread's handle is still looked
              // at above, and reaping frees it.
              zelt_thread_reap_exited();
              zelt_signal_destroy(&go);
            }),
            0);
}

TEST(ThreadJoin, JoinerOfAThreadThatEndsAtOnceIsWoken) {
  EXPECT_EQ(run_in_kernel([] {
              std::function<void()> quick = [] {};
              // Less urgent than the body: it only runs once the body waits.
              zelt_thread_t t = spawn("quick", 200, &quick);
              int status = 99;
              // The join is entered before the target has run at all. The body's waiting here is
              // what lets the target run, and its end must then wake the body.
              EXPECT_EQ(zelt_thread_join(t, &status), ZELT_EOK);
              EXPECT_EQ(status, 0);
            }),
            0);
}

TEST(ThreadLife, ExitStopAndReap) {
  EXPECT_EQ(run_in_kernel([] {
              // The counts below are taken relative to this one, because the body and the kernel's
              // own threads may be in it.
              const uint32_t base = zelt_thread_active_count();
              bool after_exit = false;
              std::function<void()> exiter = [&] {
                // A status other than 0 is refused and the call returns. With 0 it does not
                // return, which is why the flag after it must stay false.
                EXPECT_EQ(thread_exit_current(1), ZELT_EFAILED);  // refused, runs on
                thread_exit_current(0);
                after_exit = true;
              };
              spawn("exiter", 50, &exiter);
              EXPECT_FALSE(after_exit);
              // An ended thread leaves the active count at once, before any reaping.
              EXPECT_EQ(zelt_thread_active_count(), base);

              bool stopped_ran_on = false;
              std::function<void()> sleeper = [&] {
                zelt_sleep(10);
                stopped_ran_on = true;
              };
              // At 50 it runs as far as its sleep of 10 ticks before spawn returns, so the stop
              // below hits a sleeping thread.
              zelt_thread_t s = spawn("sleeper", 50, &sleeper);
              EXPECT_EQ(zelt_thread_active_count(), base + 1);
              EXPECT_EQ(zelt_thread_stop(s), 0);
              EXPECT_EQ(zelt_thread_active_count(), base);
              EXPECT_EQ(zelt_thread_stop(s), 0);  // no longer active: nothing to do
              // Longer than the stopped thread's sleep of 10 ticks: had its wake-up still been
              // pending, it would have run on by now.
              zelt_sleep(20);
              EXPECT_FALSE(stopped_ran_on);

              // Idle's reaping frees both; the handles are gone after it.
              zelt_thread_reap_exited();
              zelt_thread_reap_exited();
              EXPECT_EQ(zelt_thread_active_count(), base);
            }),
            0);
}

TEST(ThreadLocal, SixteenKeysPerThreadSlotsStartCleared) {
  EXPECT_EQ(run_in_kernel([] {
              zelt_tls_key_t keys[ZELT_TLS_KEYS];
              // Uses up keys 0 to 15, so the next create has none to give and answers ZELT_ENOKEY.
              for (int i = 0; i < static_cast<int>(ZELT_TLS_KEYS); ++i) {
                ASSERT_EQ(zelt_tls_create_key(&keys[i], nullptr), ZELT_EOK);
                EXPECT_EQ(keys[i], i);  // lowest free key first
              }
              zelt_tls_key_t extra = -1;
              EXPECT_EQ(zelt_tls_create_key(&extra, nullptr), ZELT_ENOKEY);

              EXPECT_EQ(zelt_tls_delete_key(16), ZELT_EINVALID);
              EXPECT_EQ(zelt_tls_delete_key(-1), ZELT_EINVALID);
              EXPECT_EQ(zelt_tls_delete_key(5), ZELT_EOK);
              // A key in range but not in use has its own error, apart from ZELT_EINVALID for
              // numbers such as 16 and -1 that can name no key.
              EXPECT_EQ(zelt_tls_delete_key(5), ZELT_EKEYUNUSED);
              // Key 5 is the only free one, so a deleted key must be handed out again.
              EXPECT_EQ(zelt_tls_create_key(&extra, nullptr), ZELT_EOK);
              EXPECT_EQ(extra, 5);

              int mine = 1;
              EXPECT_EQ(zelt_tls_set_specific(3, &mine), ZELT_EOK);
              EXPECT_EQ(zelt_tls_get_specific(3), &mine);
              EXPECT_EQ(zelt_tls_set_specific(16, &mine), ZELT_EINVALID);
              // Null stands both for a key out of range and for an empty slot, so the getter alone
              // cannot tell the two apart.
              EXPECT_EQ(zelt_tls_get_specific(16), nullptr);

              // The word itself: what the getter reads, per thread.
              uintptr_t *word = zelt_tls_slot(3);
              ASSERT_NE(word, nullptr);
              EXPECT_EQ(*word, reinterpret_cast<uintptr_t>(&mine));
              EXPECT_EQ(zelt_tls_slot(16), nullptr);

              // Starts at the body's own value, so null afterwards proves that the other thread
              // ran and found its slot empty.
              void *other_sees = &mine;
              uintptr_t *other_word = nullptr;
              std::function<void()> other = [&] {
                other_sees = zelt_tls_get_specific(3);
                other_word = zelt_tls_slot(3);
              };
              spawn("other", 50, &other);
              EXPECT_EQ(other_sees, nullptr);
              EXPECT_NE(other_word, word);
              // The key is shared but the word behind it is not: the body's value is still there
              // after the other thread has used the same key.
              EXPECT_EQ(zelt_tls_get_specific(3), &mine);
            }),
            0);
}

// Counter that moves on by 1,000 ticks at each read, so run time adds up
// even though virtual time stands still while threads run.
uint64_t g_fake_now;
// Returns the value after the step, so two reads always differ and each measured stretch of
// running is above zero.
uint64_t fake_now() { return g_fake_now += 1000; }

TEST(ThreadSwitch, AccountsRunTimeAndTracesSwitches) {
  // Static so that the lambda without captures can use it, and so that it outlasts the tracing.
  static uint8_t trace[8192];
  EXPECT_EQ(run_in_kernel([] {
              // Put in place before the reset, so that the total is counted from the fake counter
              // alone and not from two clocks mixed.
              zelt_thread_set_time_source(fake_now);
              rtos_thread *self = rtos_thread_identify();
              zelt_thread_runtime_reset(self);
              EXPECT_EQ(self->run_time_total, 0u);
              ASSERT_EQ(rtos_trace_enable(trace, sizeof trace, 4), 0u);
              rtos_trace_filter_set(1);

              std::function<void()> other = [] {};
              zelt_thread_t t = spawn("other", 50, &other);  // switches away and back
              zelt_sleep(1);
              EXPECT_GT(self->run_time_total, 0u);

              uint32_t size = 0, write_offset = 0;
              const uint8_t *buf = rtos_trace_buffer(&size, &write_offset);
              ASSERT_NE(buf, nullptr);
              // Look for a switch record (event 6) naming the other thread.
              const uint32_t want = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t));
              bool found = false;
              // Tries each 4-byte step instead of assuming where records begin. A candidate is
              // eight words, 32 bytes, so in a buffer of 8192 bytes the last offset tried is 8160.
              for (uint32_t off = 0; off + 32 <= size && !found; off += 4) {
                uint32_t w[8];
                std::memcpy(w, buf + off, sizeof w);
                // The thread's value alone could turn up in some other record or across two of
                // them, so the event number and the three zero words must match as well.
                found = w[1] == 6 && w[4] == want && w[5] == 0 && w[6] == 0 && w[7] == 0;
              }
              EXPECT_TRUE(found);
              rtos_trace_disable();
              // The time source outlives this body's use of it, so the real clock is put back for
              // whatever runs next.
              zelt_thread_set_time_source(hw_clock_now);
            }),
            0);
}

}  // namespace
