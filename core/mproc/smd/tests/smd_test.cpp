// Shared-memory channels against the modem's half: the allocation table's
// rules, LOOPBACK opened on the modem's request and echoing in chunks,
// stale halves of a previous run closed at start-up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "DDIIPCInt.h"
#include "bare_modem_harness.h"
#include "err.h"
#include "modem/modem_smd.h"
#include "modem/modem_smsm.h"
#include "smd.h"
#include "smem_items.h"
#include "smsm.h"

namespace {

void boot() {
  smsm_init();
  smd_init();
}

using ktest::modem_part_item;

bool wait_open() {
  for (int i = 0; i < 500 && !modem_smd_loopback_open(); i++) zelt_sleep(1);
  return modem_smd_loopback_open();
}

// The echo is waited for in host time on a thread outside the kernel,
// while this thread sleeps so the kernel's threads run.
modem_smd_echo echo(uint32_t n) {
  modem_smd_echo e{};
  std::atomic<bool> done{false};
  std::thread t([&] {
    modem_smd_loopback(n, 10000, &e);
    done = true;
  });
  for (int i = 0; i < 20000 && !done; i++) zelt_sleep(1);
  t.join();
  return e;
}

TEST(Smd, LoopbackOpensOnTheModemsRequestAndEchoesInChunks) {
  EXPECT_EQ(0, ktest::run_beside_bare_modem(boot, [] {
    ASSERT_TRUE(wait_open());
    EXPECT_EQ(0x08000009u, smsm_state_get(SMSM_APPS_STATE));
    const uint8_t *t = modem_part_item(SMD_ITEM_ALLOC_TABLE);
    ASSERT_NE(nullptr, t);
    const uint8_t entry[32] = {'L', 'O', 'O', 'P', 'B', 'A', 'C', 'K', 0, 0, 0, 0, 0, 0, 0, 0,
                               0,   0,   0,   0,   1,   0,   0,   0,   0, 2, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(entry, t + 32, 32));
    uint32_t size = 0;
    ASSERT_NE(nullptr, modem_part_item(SMD_ITEM_HEADER_BASE + 1, &size));
    EXPECT_EQ(40u, size);
    ASSERT_NE(nullptr, modem_part_item(SMD_ITEM_FIFO_BASE + 1, &size));
    EXPECT_EQ(16384u, size);
    const uint8_t *hdr = modem_part_item(SMD_ITEM_HEADER_BASE + 1);
    EXPECT_EQ(SMD_SS_OPENED, smem_le32(hdr));             // this processor's half
    EXPECT_EQ(1, hdr[SMD_H_DTR]);
    EXPECT_EQ(1, hdr[SMD_H_CTS]);
    EXPECT_EQ(SMD_SS_OPENED, smem_le32(hdr + SMD_HALF_SIZE));
    for (uint32_t n : {1u, 512u, 1000u, 20000u}) {
      SCOPED_TRACE(n);
      const modem_smd_echo e = echo(n);
      EXPECT_EQ(n, e.echoed);
      EXPECT_TRUE(e.in_order);
      EXPECT_LE(e.max_chunk, SMD_LOOPBACK_CHUNK);
      EXPECT_GE(e.chunks, (n + SMD_LOOPBACK_CHUNK - 1) / SMD_LOOPBACK_CHUNK);
    }
  }));
}

TEST(Smd, LoopbackFollowsTheModemsHalfThroughARestart) {
  EXPECT_EQ(0, ktest::run_beside_bare_modem(boot, [] {
    ASSERT_TRUE(wait_open());
    const uint8_t *hdr = modem_part_item(SMD_ITEM_HEADER_BASE + 1);
    modem_smd_restart_down();
    for (int i = 0; i < 200 && smem_le32(hdr) != SMD_SS_CLOSING; i++) zelt_sleep(1);
    EXPECT_EQ(SMD_SS_CLOSING, smem_le32(hdr));  // the far side closed: this side waits in closing
    modem_smd_restart_up();
    for (int i = 0; i < 200 && smem_le32(hdr) != SMD_SS_OPENED; i++) zelt_sleep(1);
    EXPECT_EQ(SMD_SS_OPENED, smem_le32(hdr));
    EXPECT_EQ(1, hdr[SMD_H_CTS]);
    const modem_smd_echo e = echo(1000);
    EXPECT_EQ(1000u, e.echoed);
    EXPECT_TRUE(e.in_order);
  }));
}

TEST(Smd, AModemTogglingItsLoopbackRequestCannotExhaustTheCommands) {
  // This thread outranks smdtask, so the requests are taken (by the
  // interrupt's deferred work) far faster than the task could run them.
  EXPECT_EQ(0, ktest::run_beside_bare_modem(
                   boot,
                   [] {
                     ASSERT_TRUE(wait_open());
                     for (int i = 0; i < 200; i++) {
                       modem_smsm_set_clear(SMSM_SMD_LOOPBACK, 0);
                       rtos_thread_relinquish();
                       modem_smsm_set_clear(0, SMSM_SMD_LOOPBACK);
                       rtos_thread_relinquish();
                     }
                     zelt_sleep(10);
                     EXPECT_EQ(100u, echo(100).echoed);  // still up and echoing
                   },
                   {}, 20));
}

TEST(Smd, StaleHalfIsClosedAtStartUpWithOneInterrupt) {
  EXPECT_EQ(0, ktest::run_beside_bare_modem(
                   [] {}, [] {
                     smsm_init();
                     const uint32_t before = modem_ipcint_write_count();
                     smd_init();  // this thread outranks smdtask: nothing else runs meanwhile
                     EXPECT_EQ(before + 1, modem_ipcint_write_count());
                     EXPECT_EQ(1u << 12, modem_ipcint_last_write());
                     const uint8_t *hdr = modem_part_item(SMD_ITEM_HEADER_BASE + 1);
                     EXPECT_EQ(SMD_SS_CLOSED, smem_le32(hdr));
                     EXPECT_EQ(SMD_SS_CLOSED, smem_le32(hdr + SMD_HALF_SIZE));  // the modem closed its half too
                     // Then the modem's request opens it again and it echoes.
                     ASSERT_TRUE(wait_open());
                     EXPECT_EQ(64u, echo(64).echoed);
                   },
                   modem_smd_leave_stale_loopback, 10));
}

// An item shared with the power processor (host 6, which has no partition
// of its own: its items lie in the default area).
uint8_t *rpm_item(uint32_t id, uint32_t size) {
  smem_alloc_params p{};
  p.remote_host = SMD_WORD_HOST;
  p.smem_type = (uint16_t)id;
  p.size = size;
  p.flags = SMEM_FLAG_XPORT;
  return smem_alloc_ex(&p) == SMEM_STATUS_SUCCESS ? static_cast<uint8_t *>(p.buffer) : nullptr;
}

// A previous run left this side's word-format half of a channel to the
// power processor open: start-up closes it in that format (state, every
// signal and flag a word) and rings that processor once.
TEST(Smd, StaleWordFormatHalfIsClosedAtStartUp) {
  EXPECT_EQ(0, ktest::run_beside_bare_modem(
                   [] {}, [] {
                     uint8_t *t = static_cast<uint8_t *>(smem_alloc(SMD_ITEM_ALLOC_TABLE, SMD_ALLOC_TABLE_SIZE));
                     ASSERT_NE(nullptr, t);
                     uint8_t *e = t + 1 * SMD_ALLOC_ENTRY_SIZE;
                     std::memcpy(e, "rpm_data", 9);
                     smem_put32(e + SMD_AE_OFF_INDEX, 1);
                     smem_put32(e + SMD_AE_OFF_TYPE, 15 | SMD_XFER_STREAM << SMD_TYPE_XFER_SHIFT);
                     smem_put32(e + SMD_AE_OFF_REFCOUNT, 1);
                     uint8_t *hdr = rpm_item(SMD_ITEM_HEADER_BASE + 1, SMD_HEADER_WORD_SIZE);
                     ASSERT_NE(nullptr, hdr);
                     for (uint32_t off = 0; off < 36; off += 4) smem_put32(hdr + off, 1);  // state 1, all up
                     smem_put32(hdr + 0, SMD_SS_OPENED);
                     smem_put32(hdr + SMD_HALF_WORD_SIZE, SMD_SS_OPENED);  // the other side's
                     smsm_init();
                     const uint32_t before = modem_ipcint_write_count();
                     smd_init();  // this thread outranks smdtask: nothing else runs meanwhile
                     EXPECT_EQ(before + 1, modem_ipcint_write_count());
                     EXPECT_EQ(1u << ipcint_register_bit(8, 2), modem_ipcint_last_write());
                     EXPECT_EQ(SMD_SS_CLOSED, smem_le32(hdr));
                     for (uint32_t off = 4; off < 36; off += 4)
                       EXPECT_EQ(off == 28 ? 1u : 0u, smem_le32(hdr + off)) << "word at " << off;
                     EXPECT_EQ(SMD_SS_OPENED, smem_le32(hdr + SMD_HALF_WORD_SIZE));  // not this side's to close
                   },
                   {}, 10));
}

TEST(Smd, AllocationTableRules) {
  EXPECT_EQ(0, ktest::run_beside_bare_modem(boot, [] {
    const smd_port_id_type a = smd_alloc_channel("DATA5", 0, SMD_XFER_STREAM);
    EXPECT_EQ(a, smd_alloc_channel("DATA5", 0, 0));  // no type asked: any
    EXPECT_EQ(0x100u, smd_alloc_channel("DS", 0, SMD_XFER_STREAM));
    EXPECT_NE(0u, a & 0xFF);
    EXPECT_EQ(1u, a >> 8);
    const uint8_t *e = modem_part_item(SMD_ITEM_ALLOC_TABLE) + (a & 0xFF) * 32;
    EXPECT_EQ(2u, smem_le32(e + SMD_AE_OFF_REFCOUNT));
    EXPECT_EQ(0x100u, smem_le32(e + SMD_AE_OFF_TYPE));
    // A name on an edge without the modem goes to host 0's table.
    EXPECT_EQ(6u, smd_alloc_channel("rpm", 15, SMD_XFER_PACKET) >> 8);
    EXPECT_EQ(SMD_HOST_NONE, smd_edge_remote(2));
  }));
}

TEST(SmdDeathTest, FaultsStopTheSystem) {
  struct Case {
    const char *name;
    void (*body)();
  };
  const Case cases[] = {
      {"edge 19", [] { smd_edge_remote(19); }},
      {"type conflict", [] {
         smd_alloc_channel("X", 0, SMD_XFER_STREAM);
         smd_alloc_channel("X", 0, SMD_XFER_PACKET);
       }},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(ktest::run_beside_bare_modem(boot, [&] {
                  ktest::echo_console();
                  c.body();
                }),
                ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "smd");
  }
}

}  // namespace
