// SMSM against the modem's half: boot words and masks, changes both ways,
// callback rules (late registration, widening, bit 6 reported first) and
// the faults that stop the system.
#include <gtest/gtest.h>

#include <vector>

#include "dsr.h"
#include "err.h"
#include "bare_modem_harness.h"
#include "modem/modem.h"
#include "modem/modem_smsm.h"
#include "smem.h"
#include "smsm.h"

namespace {

constexpr uint64_t kWait = hw::ms_to_ticks(2000);

// The signal must be initialised before the object is handed to smsm_cb_register, because a change
// may arrive at once.
struct Calls {
  zelt_signal_t sig;
  std::vector<std::pair<uint32_t, uint32_t>> seen;
};

void on_change(uint32_t, uint32_t o, uint32_t n, void *d) {
  auto *c = static_cast<Calls *>(d);
  // Recorded before signalling, so that the woken test finds the entry.
  c->seen.push_back({o, n});
  zelt_signal_set(&c->sig, 1);
}

bool wait_calls(Calls &c, size_t n) {
  // Counts records, not wake-ups: two changes may merge into one signal. The time limit applies to
  // each wait, not to the whole loop.
  while (c.seen.size() < n) {
    uint32_t bits = 0;
    if (zelt_signal_wait_timed(&c.sig, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, kWait) != ZELT_EOK)
      return false;
  }
  return true;
}

uint32_t g_modem_heard = 0;
void modem_heard(uint32_t, uint32_t n, void *) { g_modem_heard = n; }

int run(const std::function<void()> &body, const std::function<void()> &before_init = {}) {
  return ktest::run_beside_bare_modem(smsm_init, body, before_init);
}

TEST(Smsm, BootSetsInitAndRunAndReadsTheModemsWord) {
  EXPECT_EQ(0, run([] {
    EXPECT_EQ(0x08000001u, smsm_state_get(SMSM_APPS_STATE));
    EXPECT_EQ(MODEM_SMSM_BOOT_STATE, smsm_state_get(SMSM_MODEM_STATE));
    EXPECT_EQ(SMSM_APPS_STATE, smsm_entry_get(1));
    EXPECT_EQ(SMSM_MODEM_STATE, smsm_entry_get(0));
    // The version item agrees.
    auto *v = static_cast<uint8_t *>(smem_alloc(SMSM_ITEM_VERSION, 128));
    EXPECT_EQ(SMSM_VERSION, smem_le32(v + 8 * 4));
  }));
}

TEST(Smsm, SizeInformationOfZeroMeansFiveHostsAndEightEntries) {
  EXPECT_EQ(0, run(
                   [] {
                     EXPECT_EQ(0u, smsm_state_get(7));  // entry 7 is in range
                     smsm_state_set(SMSM_APPS_STATE, 0x100);
                     EXPECT_EQ(0x08000101u, modem_smsm_get(SMSM_APPS_STATE));
                   },
                   [] {
                     auto *info = static_cast<uint8_t *>(smem_alloc(SMSM_ITEM_SIZE_INFO, 16));
                     smem_put32(info, 0);
                     smem_put32(info + 4, 0);
                   }));
}

TEST(Smsm, OwnChangesRingTheModemOnlyWhenBitsChange) {
  EXPECT_EQ(0, run([] {
    modem_smsm_listen(modem_heard, nullptr);
    const uint32_t before = modem_ipcint_write_count();
    smsm_state_set(SMSM_APPS_STATE, SMSM_SMDINIT);
    EXPECT_EQ(before + 1, modem_ipcint_write_count());
    EXPECT_EQ(0x1u << 13, modem_ipcint_last_write());
    // INIT and RUN give 0x08000001, and SMSM_SMDINIT adds 0x8.
    EXPECT_EQ(0x08000009u, g_modem_heard);
    smsm_state_set(SMSM_APPS_STATE, SMSM_SMDINIT);  // already set: nothing
    EXPECT_EQ(before + 1, modem_ipcint_write_count());
    smsm_state_clear(SMSM_APPS_STATE, SMSM_SMDINIT);
    EXPECT_EQ(0x08000001u, g_modem_heard);
  }));
}

TEST(Smsm, ModemChangesReachCallbacksRegisteredBeforeThem) {
  EXPECT_EQ(0, run([] {
    Calls a, b;
    zelt_signal_init(&a.sig);
    zelt_signal_init(&b.sig);
    modem_smsm_set_clear(0, SMSM_A2_POWER_CONTROL);  // before any registration: masked, no ring
    // smsm_init cleared this host's mask column, so the modem sees no request for the bit.
    EXPECT_EQ(0u, modem_smsm_rings());
    EXPECT_EQ(SMSM_CB_ADDED, smsm_cb_register(SMSM_MODEM_STATE, SMSM_A2_POWER_CONTROL, on_change, &a));
    // Same function and same data as the record above, so its mask grows instead of a second
    // record being added. The next registration differs in its data and counts as new.
    EXPECT_EQ(SMSM_CB_WIDENED, smsm_cb_register(SMSM_MODEM_STATE, SMSM_A2_POWER_CONTROL_ACK, on_change, &a));
    EXPECT_EQ(SMSM_CB_ADDED, smsm_cb_register(SMSM_MODEM_STATE, SMSM_SMD_LOOPBACK, on_change, &b));
    // One bit goes and another comes in a single write, which must arrive as one call.
    modem_smsm_set_clear(SMSM_A2_POWER_CONTROL, SMSM_A2_POWER_CONTROL_ACK);
    ASSERT_TRUE(wait_calls(a, 1));
    const uint32_t boot = MODEM_SMSM_BOOT_STATE | SMSM_A2_POWER_CONTROL;
    EXPECT_EQ(boot, a.seen[0].first);  // the change before registering is not reported
    EXPECT_EQ((boot & ~SMSM_A2_POWER_CONTROL) | SMSM_A2_POWER_CONTROL_ACK, a.seen[0].second);
    EXPECT_TRUE(b.seen.empty());  // bit 23 did not change
  }));
}

TEST(Smsm, BitSixIsReportedOnItsOwnFirst) {
  EXPECT_EQ(0, run([] {
    Calls a;
    zelt_signal_init(&a.sig);
    // With every bit requested, the number of calls depends only on how the change is split.
    smsm_cb_register(SMSM_MODEM_STATE, 0xFFFFFFFFu, on_change, &a);
    const uint32_t s0 = MODEM_SMSM_BOOT_STATE;
    modem_smsm_set_clear(0, SMSM_RESET | SMSM_A2_POWER_CONTROL);
    ASSERT_TRUE(wait_calls(a, 2));
    EXPECT_EQ(std::make_pair(s0, s0 | SMSM_RESET), a.seen[0]);
    EXPECT_EQ(std::make_pair(s0 | SMSM_RESET, s0 | SMSM_RESET | SMSM_A2_POWER_CONTROL), a.seen[1]);
    // Bit 6 alone: one call; a further ring reports nothing more.
    modem_smsm_set_clear(SMSM_RESET, 0);
    ASSERT_TRUE(wait_calls(a, 3));
    hw_intc_raise(SMSM_MODEM_IN_IRQ);
    // A missing call cannot be waited for, so give the deferred routine time to run before
    // checking that the count is still 3.
    zelt_sleep(5);
    EXPECT_EQ(3u, a.seen.size());
  }));
}

TEST(SmsmDeathTest, FaultsStopTheSystem) {
  struct Case {
    const char *name;
    void (*body)();
  };
  // The first case passes the range check and fails on ownership; the other two fail on the range.
  const Case cases[] = {
      {"modem's word", [] { smsm_state_set(SMSM_MODEM_STATE, 1); }},
      {"entry 8", [] { smsm_state_set(8, 1); }},
      {"register entry 9", [] { smsm_cb_register(9, 1, on_change, nullptr); }},
  };
  // The threadsafe style runs each case in a freshly started process, which matters because the
  // harness uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text is matched against the child's stderr, and the message carries the "smsm"
    // name passed to ERR_FATAL_AT.
    EXPECT_EXIT(run([&] {
                  ktest::echo_console();
                  c.body();
                }),
                ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "smsm");
  }
}

}  // namespace
