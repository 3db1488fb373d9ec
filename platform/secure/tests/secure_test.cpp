// Secure monitor stand-in driven through the raw monitor call.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crash_dump.h"
#include "hw/hw.h"
#include "secure/secure.h"

namespace {

// Drives the secure monitor model with raw register values and checks its answers, its result
// words and the counters it keeps. Each case runs on one fixture that zeroes a 64 KiB RAM window,
// resets the monitor and selects the new convention, so a legacy case has to switch first.
// Arguments beyond the registers and legacy command buffers are written to that RAM before the
// call. Effects are then read from res, from a state() snapshot or from RAM.
constexpr uint32_t kRam = 0x80000000, kRamSize = 0x10000;
constexpr uint32_t kBuf = kRam + 0x1000;

class Secure : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_phys_add_ram(kRam, kRamSize);  // already there when cases share a process
    // RAM outlives a case in a shared process, and cases rely on untouched bytes being zero, such
    // as the one just past the random output.
    std::memset(hw_phys_ptr(kRam, kRamSize), 0, kRamSize);
    secure_reset();
    secure_set_convention(SECURE_CONVENTION_NEW);
    secure_set_cpu_suspend_handler(nullptr);
  }
  // In the new convention r1 carries the argument count in its low bits, r2 to r4 the first three
  // arguments and r5 the address of a buffer with the rest. The helper does not clear res between
  // calls.
  int32_t smc(uint32_t r0, uint32_t r1 = 0, uint32_t r2 = 0, uint32_t r3 = 0, uint32_t r4 = 0,
              uint32_t r5 = 0) {
    uint32_t in[6] = {r0, r1, r2, r3, r4, r5};
    return secure_smc(in, res);
  }
  uint8_t *mem(uint32_t pa) { return static_cast<uint8_t *>(hw_phys_ptr(pa, 4)); }
  void put(uint32_t pa, uint32_t v) { hw_write32(pa, v); }
  uint32_t get(uint32_t pa) { return hw_read32(pa); }
  // A command buffer at kBuf: header, request words, room for the response.
  void command(uint32_t cmd, const std::vector<uint32_t> &req, uint32_t resp_len) {
    uint32_t req_len = 4 * (uint32_t)req.size();
    // 28 is the 16-byte header plus the 12-byte response header. Two request words and no response
    // data give a total of 36, the request at 16 and the response header at 24.
    put(kBuf, req_len + resp_len + 28);
    put(kBuf + 4, 16);
    put(kBuf + 8, 16 + req_len);
    put(kBuf + 12, cmd);
    for (size_t i = 0; i < req.size(); i++) put(kBuf + 16 + 4 * (uint32_t)i, req[i]);
  }
  secure_state state() {
    secure_state s;
    secure_state_get(&s);
    return s;
  }
  uint32_t res[3] = {};
};

TEST_F(Secure, AvailabilityProbeAnswersOnlyThe32BitForm) {
  EXPECT_EQ(SECURE_E_UNSUPPORTED, smc(0xC2000601, 1, 0xC2000601));
  EXPECT_EQ(SECURE_OK, smc(0x82000601, 1, 0x82000601));
  EXPECT_EQ(1u, res[0]);
  // Asking about an unknown id is still a successful call; the 0 in res[0] is the answer.
  EXPECT_EQ(SECURE_OK, smc(0x82000601, 1, 0x02000777));
  EXPECT_EQ(0u, res[0]);
  EXPECT_EQ(SECURE_E_UNSUPPORTED, smc(0x82000777, 0));

  // The legacy monitor knows no function ids.
  secure_set_convention(SECURE_CONVENTION_LEGACY);
  EXPECT_EQ(SECURE_E_UNSUPPORTED, smc(0x82000601, 1, 0x82000601));
  EXPECT_EQ(0u, res[0]);
}

TEST_F(Secure, WarmBootWithIndirectArguments) {
  // Arguments 3..9 in a buffer; argument 5 is the flags.
  const uint32_t ind = kRam + 0x2000;
  uint32_t more[7] = {~0u, ~0u, 4, 0x55, 0x66, 0x77, 0x88};
  for (uint32_t i = 0; i < 7; i++) put(ind + 4 * i, more[i]);
  // A count of 6 leaves arguments 3 to 5 for the buffer, so the flags come from ind + 8 and the
  // words from 0x55 on lie beyond the count.
  EXPECT_EQ(SECURE_OK, smc(SECURE_FN_WARM_BOOT, 6, 0x81240000, ~0u, ~0u, ind));
  secure_state s = state();
  EXPECT_EQ(0x81240000u, s.warm_boot_entry);
  EXPECT_EQ(4u, s.warm_boot_flags);
  EXPECT_EQ(1u, s.warm_boot_sets);

  // An indirect buffer outside RAM, or an argument count above ten.
  EXPECT_EQ(SECURE_E_INVALID, smc(SECURE_FN_WARM_BOOT, 6, 1, ~0u, ~0u, 0x10));
  // The buffer starts inside RAM, but only 8 bytes remain where three arguments need 12.
  EXPECT_EQ(SECURE_E_INVALID, smc(SECURE_FN_WARM_BOOT, 6, 1, ~0u, ~0u, kRam + kRamSize - 8));
  EXPECT_EQ(SECURE_E_INVALID, smc(SECURE_FN_WARM_BOOT, 11, 1));
  // The count of 11 is refused without being counted as a bad buffer, hence 2 and not 3.
  EXPECT_EQ(2u, state().bad_buffers);
  EXPECT_EQ(1u, state().warm_boot_sets);
}

TEST_F(Secure, LegacyCommandBuffers) {
  secure_set_convention(SECURE_CONVENTION_LEGACY);
  // The request has the flags first and the entry second, while the register call passes the entry
  // as its first argument.
  command(SECURE_CMD_BOOT_ADDRESS, {4, 0x81240000}, 0);
  EXPECT_EQ(SECURE_OK, smc(SECURE_LEGACY_CALL, 0, kBuf));
  EXPECT_EQ(0x81240000u, state().warm_boot_entry);
  EXPECT_EQ(4u, state().warm_boot_flags);
  // Response header {12, 12, complete}.
  EXPECT_EQ(12u, get(kBuf + 24));
  EXPECT_EQ(12u, get(kBuf + 28));
  EXPECT_EQ(1u, get(kBuf + 32));

  command(SECURE_CMD_FATAL_NOTIFY, {0}, 4);
  // One request word puts the response header at 20, so response data starts at 32. Presetting 1
  // proves that the 0 read back was written by the monitor.
  put(kBuf + 20 + 12, 1);  // response word preset by the caller
  EXPECT_EQ(SECURE_OK, smc(SECURE_LEGACY_CALL, 0, kBuf));
  EXPECT_EQ(1u, state().fatal_notifies);
  EXPECT_EQ(0u, get(kBuf + 20 + 12));

  command(SECURE_LEGACY_CMD(77, 1), {0}, 4);
  EXPECT_EQ(SECURE_E_UNSUPPORTED, smc(SECURE_LEGACY_CALL, 0, kBuf));

  // Register-form calls.
  EXPECT_EQ(SECURE_OK, smc(SECURE_LEGACY_WARM_START, SECURE_LEGACY_MAGIC, 0));
  EXPECT_EQ(SECURE_OK, smc(SECURE_LEGACY_COLLAPSE, SECURE_LEGACY_MAGIC, 1));
  // The register write reaches only the registers the image may write
  // (the boot-mode register); any other address, RAM included, is refused.
  EXPECT_EQ(SECURE_E_DENIED, smc(SECURE_LEGACY_IO_WRITE, kRam + 0x40, 0x10));
  EXPECT_EQ(0u, get(kRam + 0x40));
  EXPECT_EQ(SECURE_OK, smc(SECURE_LEGACY_IO_WRITE, BOOT_MODE_REG_PA, 0x10));
  secure_state s = state();
  EXPECT_EQ(1u, s.warm_starts);
  EXPECT_EQ(1u, s.collapses);
  // The denied write leaves the counter alone, so only the boot-mode write shows.
  EXPECT_EQ(1u, s.io_writes);
  EXPECT_EQ(BOOT_MODE_REG_PA, s.last_io_addr);
  EXPECT_EQ(0x10u, s.last_io_value);
}

TEST_F(Secure, BadCommandBuffersAreRefused) {
  secure_set_convention(SECURE_CONVENTION_LEGACY);
  // A total of 36 with offsets 16 and 24 is the valid layout for a two-word request; the rows
  // break it or place it badly. In the last row 0xFFFFFFF8 + 12 wraps to 4 in 32 bits, which a
  // plain sum compared with the total would let through.
  struct Case {
    const char *what;
    uint32_t pa, total, req_off, resp_off;
  } cases[] = {
      {"unmapped", 0x10, 36, 16, 24},
      {"header past the end of RAM", kRam + kRamSize - 8, 36, 16, 24},
      {"buffer past the end of RAM", kRam + kRamSize - 32, 64, 16, 24},
      {"total below the headers", kBuf, 20, 16, 16},
      {"total above one page", kBuf, SECURE_LEGACY_MAX_BUFFER + 4, 16, 24},
      {"request inside the header", kBuf, 36, 8, 24},
      {"response header before the request", kBuf, 36, 20, 16},
      {"response header past the end", kBuf, 36, 16, 30},
      {"response offset wrapping", kBuf, 36, 16, 0xFFFFFFF8u},
  };
  uint32_t n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Where the 16 header bytes do not all lie in RAM there is nothing to fill in, and the call is
    // made on the bare address.
    if (uint8_t *p = static_cast<uint8_t *>(hw_phys_ptr(c.pa, 16))) {
      (void)p;
      put(c.pa, c.total);
      put(c.pa + 4, c.req_off);
      put(c.pa + 8, c.resp_off);
      put(c.pa + 12, SECURE_CMD_BOOT_ADDRESS);
    }
    EXPECT_EQ(SECURE_E_INVALID, smc(SECURE_LEGACY_CALL, 0, c.pa));
    // Each row must add exactly one, so a refusal that is not counted, or is counted twice, fails
    // at its own row.
    EXPECT_EQ(++n, state().bad_buffers);
  }
  // A request too short for its command.
  command(SECURE_CMD_BOOT_ADDRESS, {4}, 0);
  EXPECT_EQ(SECURE_E_INVALID, smc(SECURE_LEGACY_CALL, 0, kBuf));
  EXPECT_EQ(0u, state().warm_boot_sets);
}

TEST_F(Secure, RandomBytesInBothConventions) {
  const uint32_t out = kRam + 0x3000;
  // The same seed before both calls restarts the sequence, so the two function ids can be compared
  // byte for byte.
  secure_random_seed(42);
  EXPECT_EQ(SECURE_OK, smc(SECURE_FN_RANDOM, 0x22, out, 64));
  std::vector<uint8_t> first(mem(out), mem(out) + 64);
  EXPECT_NE(std::vector<uint8_t>(64, 0), first);
  EXPECT_EQ(0u, *mem(out + 64));  // nothing past the length
  secure_random_seed(42);
  EXPECT_EQ(SECURE_OK, smc(SECURE_FN_RANDOM_ALT | SECURE_FN_FAST_BIT, 0x22, out, 64));
  EXPECT_EQ(first, std::vector<uint8_t>(mem(out), mem(out) + 64));
  secure_random_seed(0);

  EXPECT_EQ(SECURE_E_INVALID, smc(SECURE_FN_RANDOM, 0x22, out, SECURE_RANDOM_MAX_BYTES + 1));
  EXPECT_EQ(SECURE_E_INVALID, smc(SECURE_FN_RANDOM, 0x22, kRam + kRamSize - 4, 8));
  // With a length of zero even address 0 is accepted, since nothing is to be written.
  EXPECT_EQ(SECURE_OK, smc(SECURE_FN_RANDOM, 0x22, 0, 0));

  secure_set_convention(SECURE_CONVENTION_LEGACY);
  // The earlier fills left random bytes here; without clearing them the check at out + 7 could not
  // show an overrun.
  std::memset(mem(out), 0, 64);
  command(SECURE_CMD_RANDOM, {out, 7, 0, 0}, 0);
  EXPECT_EQ(SECURE_OK, smc(SECURE_LEGACY_CALL, 0, kBuf));
  EXPECT_EQ(0u, *mem(out + 7));
  // Two fills of 64 and one of 7 make 135; the refused and the empty requests add nothing.
  EXPECT_EQ(64u + 64u + 7u, state().random_bytes);
}

// The handler receives no context pointer, so the resume address is passed out through a global,
// which the test zeroes before it expects a call or the lack of one.
uint64_t g_resume = 0;
void on_suspend(uint64_t resume) { g_resume = resume; }

TEST_F(Secure, CpuSuspendPowersDownThroughTheHandler) {
  EXPECT_EQ(SECURE_OK, smc(SECURE_PSCI_CPU_SUSPEND, SECURE_PSCI_STATE_POWERDOWN, 0x1000));
  EXPECT_EQ(1u, state().cpu_suspends);  // no handler: returns at once
  secure_set_cpu_suspend_handler(on_suspend);
  for (auto conv : {SECURE_CONVENTION_NEW, SECURE_CONVENTION_LEGACY}) {
    secure_set_convention(conv);
    g_resume = 0;
    // The resume address is split over two registers, low word first: 0x89ABCDEF and 0x7F01 join
    // to 0x7F0189ABCDEF.
    EXPECT_EQ(SECURE_OK, smc(SECURE_PSCI_CPU_SUSPEND, SECURE_PSCI_STATE_POWERDOWN_DEEP, 0x89ABCDEF, 0x7F01));
    EXPECT_EQ(0x7F0189ABCDEFull, g_resume);
    EXPECT_EQ(SECURE_PSCI_STATE_POWERDOWN_DEEP, state().last_power_state);
  }
  g_resume = 0;
  EXPECT_EQ(SECURE_E_INVALID, smc(SECURE_PSCI_CPU_SUSPEND, 0x1, 0x1000));
  EXPECT_EQ(0u, g_resume);
}

TEST_F(Secure, InjectedAnswersQueueInOrderAndAreLogged) {
  // Queued answers are used up one per call in the order they were injected: one interrupted, then
  // two busy, then the real service.
  secure_inject_interrupted(1);
  secure_inject_busy(2);
  EXPECT_EQ(SECURE_INTERRUPTED, smc(SECURE_FN_SMALL_CALL, 2, 1, 0));
  EXPECT_EQ(SECURE_E_BUSY, smc(SECURE_FN_SMALL_CALL, 2, 1, 0));
  EXPECT_EQ(SECURE_E_BUSY, smc(SECURE_FN_SMALL_CALL, 2, 1, 0));
  EXPECT_EQ(0u, state().small_calls);  // injected answers have no effect
  EXPECT_EQ(SECURE_OK, smc(SECURE_FN_SMALL_CALL, 2, 1, 0));
  EXPECT_EQ(1u, state().small_calls);

  secure_call_record log[8];
  // The log holds injected answers as well as real ones, oldest first. Its args are the raw
  // registers, so args[2] is r2.
  ASSERT_EQ(4u, secure_call_log(log, 8));
  EXPECT_EQ(SECURE_INTERRUPTED, log[0].answer);
  EXPECT_EQ(SECURE_OK, log[3].answer);
  EXPECT_EQ(SECURE_FN_SMALL_CALL, log[3].args[0]);
  EXPECT_EQ(1u, log[3].args[2]);
  EXPECT_EQ(4u, secure_call_count_r0(SECURE_FN_SMALL_CALL));

  // If any of the five busy answers survived the clear, the next call would return one instead of
  // SECURE_OK.
  secure_inject_busy(5);
  secure_inject_clear();
  EXPECT_EQ(SECURE_OK, smc(SECURE_FN_SMALL_CALL, 2, 1, 0));
}

// Counts its runs through ctx and returns values that show how the arguments were decoded. It
// reads args[6], so the test passes seven arguments.
int32_t echo_fn(void *ctx, uint32_t, const uint32_t *args, uint32_t nargs, uint32_t res[3]) {
  *static_cast<int *>(ctx) += 1;
  res[0] = nargs;
  res[1] = args[0] + args[6];
  return SECURE_OK;
}

TEST_F(Secure, RegisteredServicesGetDecodedArguments) {
  int calls = 0;
  constexpr uint32_t kFn = 0x02000C01;
  ASSERT_EQ(0, secure_register_fn(kFn, echo_fn, &calls));
  const uint32_t ind = kRam + 0x2000;
  for (uint32_t i = 0; i < 7; i++) put(ind + 4 * i, 100 + i);
  // The id was registered without the fast bit, yet the call with it reaches the same service.
  // Arguments 0 to 2 are 5, 0, 0 and arguments 3 to 6 are 100 to 103 from the buffer.
  EXPECT_EQ(SECURE_OK, smc(kFn | SECURE_FN_FAST_BIT, 7, 5, 0, 0, ind));
  EXPECT_EQ(7u, res[0]);
  EXPECT_EQ(5u + 103u, res[1]);  // argument 6 is the fourth word of the buffer
  EXPECT_EQ(SECURE_OK, smc(0x82000601, 1, kFn));
  EXPECT_EQ(1u, res[0]);
  // A null function removes the service. This has to happen before the test returns, because ctx
  // points at the local calls.
  ASSERT_EQ(0, secure_register_fn(kFn, nullptr, nullptr));
  EXPECT_EQ(SECURE_E_UNSUPPORTED, smc(kFn, 1, 5));
  EXPECT_EQ(1, calls);
}

}  // namespace
