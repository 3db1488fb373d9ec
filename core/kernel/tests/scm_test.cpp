// Secure monitor calls driven against the secure-monitor stand-in, on a
// kernel thread with virtual time (the 30 ms busy retries cost nothing).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/hw.h"
#include "kernel_harness.h"
#include "scm.h"
#include "secure/secure.h"
#include "zelt_mem.h"

namespace {

constexpr uint32_t kPoolBase = 0x81B6D000, kPoolEnd = kPoolBase + 0x80000;
constexpr uint64_t kCounterPerMs = hw::kCounterTicksPerMs;

void boot(secure_convention c) {
  hw_board_init();
  secure_reset();
  secure_set_convention(c);
  scm_reset_state();
}

std::vector<secure_call_record> calls() {
  std::vector<secure_call_record> v(SECURE_CALL_LOG_SIZE);
  v.resize(secure_call_log(v.data(), (uint32_t)v.size()));
  return v;
}

secure_state stand_in() {
  secure_state s;
  secure_state_get(&s);
  return s;
}

// Runs body on a kernel thread and fails the test when it did not finish.
// The firmware heap takes its keys from the secure world when the kernel
// creates its first thread, so the call log and the probed convention are
// cleared again before the body runs.
void in_kernel(std::function<void()> body) {
  ASSERT_EQ(0, ktest::run_in_kernel([&body] {
              secure_reset();
              scm_reset_state();
              body();
            }));
}

TEST(Scm, ProbeOnceAndRemember) {
  struct Case {
    secure_convention conv;
    int is_new;
    uint32_t state;
  } cases[] = {{SECURE_CONVENTION_NEW, 1, SCM_CONVENTION_NEW32},
               {SECURE_CONVENTION_LEGACY, 0, SCM_CONVENTION_LEGACY}};
  for (const Case &c : cases) {
    boot(c.conv);
    EXPECT_EQ(c.is_new, scm_is_new_convention());
    EXPECT_EQ(c.is_new, scm_is_new_convention());
    EXPECT_EQ(c.state, scm_convention());
    // The 64-bit query first, then the 32-bit one asking about itself; once.
    auto log = calls();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(SCM_FN_AVAILABLE64, log[0].args[0]);
    EXPECT_EQ(SCM_FN_AVAILABLE32, log[1].args[0]);
    EXPECT_EQ(1u, log[1].args[1]);
    EXPECT_EQ(SCM_FN_AVAILABLE32, log[1].args[2]);
  }
}

TEST(Scm, EnableFlagZeroIssuesNothing) {
  boot(SECURE_CONVENTION_NEW);
  in_kernel([] {
    scm_set_enabled(0);
    EXPECT_EQ(0, scm_is_new_convention());  // answers legacy ...
    EXPECT_EQ(SCM_CONVENTION_UNKNOWN, scm_convention());  // ... without storing it
    uint32_t resp = 1;
    EXPECT_EQ(0, scm_call(254, 2, &resp, 4, &resp, 4));
    scm_desc d{};
    EXPECT_EQ(0, scm_call2(SCM_FN_COLLAPSE, &d));
    EXPECT_EQ(0, scm_call2_retry(SCM_FN_COLLAPSE, &d));
    const uint32_t words[2] = {1, 0};
    EXPECT_EQ(0, scm_call_small(words));
    EXPECT_EQ(0u, secure_call_count());
    scm_set_enabled(1);
    EXPECT_EQ(1, scm_is_new_convention());
  });
}

TEST(Scm, LegacyCallThroughTheCommandBuffer) {
  boot(SECURE_CONVENTION_LEGACY);
  in_kernel([] {
    ASSERT_EQ(0, scm_init());
    uint32_t before = secure_call_count();
    // The fatal notification: empty 4-byte request, response word preset to 1.
    uint32_t req = 0, resp = 1;
    EXPECT_EQ(0, scm_call(254, 2, &req, 4, &resp, 4));
    EXPECT_EQ(0u, resp);  // the secure world's answer was copied out
    EXPECT_EQ(1u, stand_in().fatal_notifies);
    auto log = calls();
    const secure_call_record &c = log.back();
    EXPECT_EQ(1u, c.args[0]);
    EXPECT_EQ(0u, c.args[1]);
    uint32_t pa = c.args[2];
    EXPECT_EQ(36u, hw_read32(pa));
    EXPECT_EQ(16u, hw_read32(pa + 4));
    EXPECT_EQ(20u, hw_read32(pa + 8));
    EXPECT_EQ((254u << 10) | 2u, hw_read32(pa + 12));
    EXPECT_EQ(16u, hw_read32(pa + 20));      // response header: length + 12
    EXPECT_EQ(12u, hw_read32(pa + 24));
    EXPECT_EQ(1u, hw_read32(pa + 28));       // complete

    // 100 + 72 + 28 = 200 reaches the limit: refused before any monitor call.
    std::vector<uint8_t> big(100), out(72);
    EXPECT_EQ(SCM_ENOBUFFER, scm_call(5, 1, big.data(), 100, out.data(), 72));
    EXPECT_EQ(before + 1, secure_call_count());
    // One byte less goes through (and the stand-in does not know service 5).
    EXPECT_EQ(-4, scm_call(5, 1, big.data(), 99, out.data(), 72));
    EXPECT_EQ(SCM_EINVALID, scm_call(5, 1, nullptr, 8, nullptr, 0));
  });
}

TEST(Scm, LegacyResultsTranslateAndPositiveAnswersRepeat) {
  boot(SECURE_CONVENTION_LEGACY);
  in_kernel([] {
    ASSERT_EQ(0, scm_init());
    struct Case {
      int32_t answer;
      int expect;
    } cases[] = {{-2, -2}, {-3, -3}, {-5, -5}, {-15, -15}, {-17, -17}, {-18, -18},
                 {-6, -1}, {-12, -1}, {-100, -1}};
    uint32_t resp = 0;
    for (const Case &c : cases) {
      secure_inject_answer(c.answer, 1);
      EXPECT_EQ(c.expect, scm_call(254, 2, &resp, 4, &resp, 4)) << c.answer;
    }
    // Positive answers (2 and the interrupted 1) are repeated until the
    // secure world finishes the call.
    uint32_t n = secure_call_count();
    secure_inject_answer(2, 2);
    secure_inject_interrupted(1);
    EXPECT_EQ(0, scm_call(254, 2, &resp, 4, &resp, 4));
    EXPECT_EQ(n + 4, secure_call_count());
  });
}

TEST(Scm, WrongConventionAndMissingBuffers) {
  boot(SECURE_CONVENTION_LEGACY);
  in_kernel([] {
    uint32_t r = 0;
    EXPECT_EQ(SCM_ENOBUFFER, scm_call(254, 2, &r, 4, &r, 4));  // before the start-up made buffers
    const uint32_t words[2] = {1, 0};
    EXPECT_EQ(SCM_ENOBUFFER, scm_call_small(words));
    scm_desc d{};
    EXPECT_EQ(SCM_ENOT_AVAILABLE, scm_call2(SCM_FN_COLLAPSE, &d));
    EXPECT_EQ(SCM_ENOT_AVAILABLE, scm_set_boot_address(0x81240000, 4));
  });
}

TEST(Scm, LegacyCallsRefusedUnderTheNewConvention) {
  boot(SECURE_CONVENTION_NEW);
  in_kernel([] {
    uint32_t r = 0;
    EXPECT_EQ(SCM_EWRONG_CONVENTION, scm_call_legacy(254, 2, &r, 4, &r, 4));
    EXPECT_EQ(SCM_EINVALID, scm_call2(SCM_FN_COLLAPSE, nullptr));
    const uint32_t regions = zelt_mem_region_count();
    EXPECT_EQ(0, scm_init());  // no legacy buffers with the new convention
    EXPECT_EQ(regions, zelt_mem_region_count());
  });
}

TEST(Scm, SmallBufferHeaderAndLegacyCall) {
  boot(SECURE_CONVENTION_LEGACY);
  in_kernel([] {
    ASSERT_EQ(0, scm_init());
    const uint32_t words[2] = {1, 0};
    EXPECT_EQ(0, scm_call_small(words));
    uint32_t pa = calls().back().args[2];
    EXPECT_EQ(40u, hw_read32(pa));
    EXPECT_EQ(16u, hw_read32(pa + 4));
    EXPECT_EQ(24u, hw_read32(pa + 8));
    EXPECT_EQ(0x409u, hw_read32(pa + 12));
    secure_state s = stand_in();
    EXPECT_EQ(1u, s.small_calls);
    EXPECT_EQ(1u, s.small_call_words[0]);
    EXPECT_EQ(0u, s.small_call_words[1]);
  });
}

TEST(Scm, SmallCallNewFormSendsFixedWords) {
  boot(SECURE_CONVENTION_NEW);
  in_kernel([] {
    const uint32_t words[2] = {7, 9};  // this form always sends 1 and 0
    EXPECT_EQ(0, scm_call_small(words));
    const secure_call_record c = calls().back();
    EXPECT_EQ(SCM_FN_SMALL_CALL | SCM_FAST_CALL_BIT, c.args[0]);
    EXPECT_EQ(2u, c.args[1]);
    EXPECT_EQ(1u, c.args[2]);
    EXPECT_EQ(0u, c.args[3]);
  });
}

struct Seen {
  uint32_t nargs;
  uint32_t args[10];
  uint32_t regions_during_call;
};
Seen g_seen;

int32_t capture(void *, uint32_t, const uint32_t *args, uint32_t nargs, uint32_t res[3]) {
  g_seen.nargs = nargs;
  std::memcpy(g_seen.args, args, sizeof g_seen.args);
  g_seen.regions_during_call = zelt_mem_region_count();
  res[0] = 0x11;
  res[1] = 0x22;
  res[2] = 0x33;
  return 0;
}

TEST(Scm, IndirectArgumentsBeyondTheFourth) {
  constexpr uint32_t kFn = 0x02000C05;
  boot(SECURE_CONVENTION_NEW);
  ASSERT_EQ(0, secure_register_fn(kFn, capture, nullptr));
  in_kernel([] {
    uint32_t regions = zelt_mem_region_count();
    scm_desc d{};
    d.arginfo = 6;
    for (uint32_t i = 0; i < SCM_MAX_ARGS; i++) d.args[i] = 0x100 + i;
    EXPECT_EQ(0, scm_call2(kFn, &d));
    // Arguments 3 to 9 reached the secure world through the buffer, the four
    // slots behind the sixth argument as they stood.
    EXPECT_EQ(6u, g_seen.nargs);
    for (uint32_t i = 0; i < SCM_MAX_ARGS; i++) EXPECT_EQ(0x100 + i, g_seen.args[i]) << i;
    EXPECT_EQ(regions + 1, g_seen.regions_during_call);
    uint32_t r5 = calls().back().args[5];
    EXPECT_GE(r5, kPoolBase);
    EXPECT_LT(r5, kPoolEnd);
    EXPECT_EQ(0u, d.extra_arg_buf);  // released after the call
    EXPECT_EQ(regions, zelt_mem_region_count());
    EXPECT_EQ(0x11u, d.ret[0]);
    EXPECT_EQ(0x33u, d.ret[2]);

    // Four arguments: the fourth travels in the register, no buffer.
    d = scm_desc{};
    d.arginfo = 4;
    d.args[3] = 0xABCD;
    EXPECT_EQ(0, scm_call2(kFn, &d));
    EXPECT_EQ(0xABCDu, calls().back().args[5]);
    EXPECT_EQ(regions, g_seen.regions_during_call);

    // The warm-boot entry: entry, four all-ones values, flags.
    EXPECT_EQ(0, scm_set_boot_address(0x81240000, 4));
    secure_state s = stand_in();
    EXPECT_EQ(0x81240000u, s.warm_boot_entry);
    EXPECT_EQ(4u, s.warm_boot_flags);
    EXPECT_EQ(SCM_FN_WARM_BOOT | SCM_FAST_CALL_BIT, calls().back().args[0]);
    EXPECT_EQ(regions, zelt_mem_region_count());
  });
}

TEST(Scm, BusyRetriesThenGivesUp) {
  boot(SECURE_CONVENTION_NEW);
  in_kernel([] {
    ASSERT_EQ(1, scm_is_new_convention());
    scm_desc d{};
    d.arginfo = 1;
    uint32_t before = secure_call_count_r0(SCM_FN_COLLAPSE);
    uint64_t t0 = hw_clock_now();
    secure_inject_busy(SCM_RETRY_ATTEMPTS);
    EXPECT_EQ(SCM_EBUSY, scm_call2_retry(SCM_FN_COLLAPSE, &d));
    EXPECT_EQ(before + SCM_RETRY_ATTEMPTS, secure_call_count_r0(SCM_FN_COLLAPSE));  // no fast bit
    // 67 pauses of 30 ms between the 68 attempts, in virtual time.
    EXPECT_GE(hw_clock_now() - t0, (SCM_RETRY_ATTEMPTS - 1) * SCM_RETRY_DELAY_MS * kCounterPerMs);
    EXPECT_EQ(0u, stand_in().collapses);

    // Busy twice, then served.
    secure_inject_busy(2);
    EXPECT_EQ(0, scm_call2_retry(SCM_FN_COLLAPSE, &d));
    EXPECT_EQ(1u, stand_in().collapses);

    // The fast form makes one attempt.
    uint32_t fast = secure_call_count_r0(SCM_FN_COLLAPSE | SCM_FAST_CALL_BIT);
    secure_inject_busy(1);
    EXPECT_EQ(SCM_EBUSY, scm_call2(SCM_FN_COLLAPSE, &d));
    EXPECT_EQ(fast + 1, secure_call_count_r0(SCM_FN_COLLAPSE | SCM_FAST_CALL_BIT));
  });
}

TEST(Scm, NewConventionResultsTranslate) {
  boot(SECURE_CONVENTION_NEW);
  in_kernel([] {
    ASSERT_EQ(1, scm_is_new_convention());
    struct Case {
      int32_t answer;
      int expect;
    } cases[] = {{-1, -1}, {-2, -16}, {-3, -18}, {-4, -4}, {-5, -15},
                 {-55, -55}, {-30, -30}, {2, 0}};
    scm_desc d{};
    d.arginfo = 1;
    for (const Case &c : cases) {
      secure_inject_answer(c.answer, 1);
      EXPECT_EQ(c.expect, scm_call2(SCM_FN_COLLAPSE, &d)) << c.answer;
    }
    // An interrupted call is issued again with the same registers.
    uint32_t n = secure_call_count();
    secure_inject_interrupted(3);
    d.args[0] = 1;
    EXPECT_EQ(0, scm_call2(SCM_FN_COLLAPSE, &d));
    auto log = calls();
    EXPECT_EQ(n + 4, secure_call_count());
    for (size_t i = log.size() - 4; i < log.size(); i++) EXPECT_EQ(1u, log[i].args[2]);
  });
}

TEST(Scm, LegacyBootAddressBuffer) {
  boot(SECURE_CONVENTION_LEGACY);
  // Cold boot: before the kernel runs.
  EXPECT_EQ(0, scm_legacy_boot_address(0x81240000, 4));
  secure_state s = stand_in();
  EXPECT_EQ(0x81240000u, s.warm_boot_entry);
  EXPECT_EQ(4u, s.warm_boot_flags);
  uint32_t pa = calls().back().args[2];
  EXPECT_EQ(0x24u, hw_read32(pa));
  EXPECT_EQ(0x10u, hw_read32(pa + 4));
  EXPECT_EQ(0x18u, hw_read32(pa + 8));
  EXPECT_EQ(0x401u, hw_read32(pa + 12));
}

}  // namespace

namespace {

// The call record form: an interrupted call is made again with the same
// words as often as it is interrupted, and the results land in the record.
TEST(Scm, ArmV8RecordRestartsInterruptedCallsAndReturnsResults) {
  boot(SECURE_CONVENTION_NEW);
  secure_inject_interrupted(3);
  const uint32_t fn = SCM_FN_AVAILABLE32;
  uint32_t rec[SCM_SMC_ARGS] = {fn, 1, SCM_FN_IO_WRITE, 0, 0, 0};
  const uint32_t before = secure_call_count_r0(fn);
  EXPECT_EQ(0, scm_smc_armv8(rec));
  EXPECT_EQ(before + 4, secure_call_count_r0(fn));
  EXPECT_EQ(1u, rec[0]);  // r1: the write is served
  for (const secure_call_record &c : calls()) {
    if (c.args[0] == fn) {
      EXPECT_EQ(c.args[2], SCM_FN_IO_WRITE);
    }
  }
}

TEST(Scm, SecureApplicationRegionIsKnownAndNothingElse) {
  uint32_t addr = 0, size = 0;
  EXPECT_EQ(0, zelt_getMemRegionInfo(ZELT_MEM_REGION_TZ_APPS, &addr, &size));
  EXPECT_NE(0u, addr);
  EXPECT_NE(0u, size);
  EXPECT_EQ(-4, zelt_getMemRegionInfo(1, &addr, &size));
  EXPECT_EQ(-4, zelt_getMemRegionInfo(ZELT_MEM_REGION_TZ_APPS, nullptr, &size));
}

}  // namespace
