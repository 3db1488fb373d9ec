// Trace blocks: the lock and claim registers, and stimulus stores turned
// into stream records that the ETF ring and the ETR buffer carry.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/hw.h"
#include "hw/trace.h"

namespace {

constexpr uint32_t kEtrBuf = 0x90000000u;

// Each test starts from a reset board, then builds a path from the STM through its funnel port to
// a sink. Blocks come up locked, so the helpers write the unlock key before any other register.
class TraceModel : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_power_on_reset();
    // The static makes the mapping happen once per process; later tests reuse its result.
    static bool ram = hw_phys_add_ram(kEtrBuf, 0x1000) == 0;
    ASSERT_TRUE(ram);
  }
  static void unlock(uint32_t base) { hw_write32(base + HW_TRACE_LOCK_ACCESS, HW_TRACE_UNLOCK_KEY); }
  // Bit n of ports enables stimulus port n. Passing funnel_port as false leaves the STM running
  // but closes its way to the sinks.
  static void stm_on(uint32_t ports, bool funnel_port = true) {
    unlock(HW_STM_FUNNEL_BASE);
    hw_write32(HW_STM_FUNNEL_BASE, funnel_port ? 1u << HW_STM_FUNNEL_PORT : 0u);
    unlock(HW_STM_BASE);
    hw_write32(HW_STM_BASE + HW_STM_PORT_ENABLE, ports);
    hw_write32(HW_STM_BASE + HW_STM_CONTROL, 1);
  }
  static void capture(uint32_t base, uint32_t mode) {
    unlock(base);
    hw_write32(base + HW_TMC_MODE, mode);
    hw_write32(base + HW_TMC_CTL, 1);
  }
  // Each RRD read takes one word out of the ring, and the empty marker ends the loop, so a record
  // word must not equal that marker.
  static std::vector<uint32_t> drain_etf() {
    std::vector<uint32_t> w;
    for (uint32_t v; (v = hw_read32(HW_ETF_BASE + HW_TMC_RRD)) != HW_TMC_EMPTY_WORD;) w.push_back(v);
    return w;
  }
};

TEST_F(TraceModel, LockedBlocksDropWritesAndClaimTagsReadBack) {
  hw_write32(HW_FUNNEL0_BASE, 0x80);
  EXPECT_EQ(hw_read32(HW_FUNNEL0_BASE), 0u);
  EXPECT_EQ(hw_read32(HW_FUNNEL0_BASE + HW_TRACE_LOCK_STATUS), 2u);
  unlock(HW_FUNNEL0_BASE);
  hw_write32(HW_FUNNEL0_BASE + HW_TRACE_CLAIM_SET, 0x3);
  hw_write32(HW_FUNNEL0_BASE, 0x80);
  hw_write32(HW_FUNNEL0_BASE + HW_TRACE_CLAIM_CLR, 0x1);
  EXPECT_EQ(hw_read32(HW_FUNNEL0_BASE + HW_TRACE_CLAIM_SET), 0x2u);
  hw_write32(HW_FUNNEL0_BASE + HW_TRACE_LOCK_ACCESS, HW_TRACE_LOCK_KEY);
  hw_write32(HW_FUNNEL0_BASE, 0);
  EXPECT_EQ(hw_read32(HW_FUNNEL0_BASE), 0x80u);
  hw_trace_counters c{};
  hw_trace_counters_get(&c);
  EXPECT_EQ(c.locked_writes, 2u);
  hw_trace_write_rec log[8];
  // Dropped writes are not logged: the five entries are unlock, claim set, 0x80, claim clear and
  // lock, which puts the 0x80 at index 2.
  ASSERT_EQ(hw_trace_log(log, 8), 5u);
  EXPECT_EQ(log[2].pa, HW_FUNNEL0_BASE);
  EXPECT_EQ(log[2].value, 0x80u);
  EXPECT_TRUE(hw_trace_is_block_register(HW_ETR_BASE + 0xFFC));
  EXPECT_FALSE(hw_trace_is_block_register(HW_ETR_BASE + 0x1000));
  EXPECT_FALSE(hw_trace_is_block_register(HW_STM_STIM_BASE));
}

TEST_F(TraceModel, StimulusStoresReachTheEtfRingAsRecords) {
  hw_stm_stimulus_write(HW_STM_STIM_BASE + 0x88, 1, 4);  // STM off: nothing
  capture(HW_ETF_BASE, 0);
  stm_on(1u << 3, false);
  hw_stm_stimulus_write(HW_STM_STIM_BASE + 3 * 256 + 0x88, 2, 4);  // the funnel port closed: nothing
  EXPECT_TRUE(drain_etf().empty());
  stm_on(1u << 3);
  // A stimulus address is port * 256 plus an offset, so this store is port 3, offset 0x88.
  hw_stm_stimulus_write(HW_STM_STIM_BASE + 3 * 256 + 0x88, 0x01021010, 4);
  hw_stm_stimulus_write(HW_STM_STIM_BASE + 3 * 256 + 0x98, 0x1234ABCD, 2);
  hw_stm_stimulus_write(HW_STM_STIM_BASE + 4 * 256 + 0x98, 7, 4);  // port 4 not enabled
  // An ordinary bus write to the stimulus area makes a record too, with size 4.
  hw_write32(HW_STM_STIM_BASE + 3 * 256 + 0xE0, 0);
  const std::vector<uint32_t> w = drain_etf();
  // Three accepted stores give four words each: a header of port, offset << 16 and size << 24, the
  // data, then a 64-bit value, low word first, that must not run backwards between records.
  ASSERT_EQ(w.size(), 12u);
  EXPECT_EQ(w[0], 3u | 0x88u << 16 | 4u << 24);
  EXPECT_EQ(w[1], 0x01021010u);
  EXPECT_EQ(w[4], 3u | 0x98u << 16 | 2u << 24);
  // A 2-byte store keeps just the low half of 0x1234ABCD.
  EXPECT_EQ(w[5], 0xABCDu);
  EXPECT_EQ(w[8], 3u | 0xE0u << 16 | 4u << 24);
  EXPECT_GE((uint64_t)w[11] << 32 | w[10], (uint64_t)w[3] << 32 | w[2]);
  EXPECT_EQ(hw_read32(HW_ETF_BASE + HW_TMC_STS) & HW_TMC_STS_READY, 0u);
  hw_write32(HW_ETF_BASE + HW_TMC_FFCR, HW_TMC_FFCR_FLUSH | HW_TMC_FFCR_STOP_ON_FLUSH);
  EXPECT_NE(hw_read32(HW_ETF_BASE + HW_TMC_STS) & HW_TMC_STS_READY, 0u);
}

TEST_F(TraceModel, TheEtrWritesMemoryCircularlyAndRecordsWithNoSinkAreDropped) {
  stm_on(1);
  hw_write32(HW_STM_STIM_BASE + 0x98, 1);  // no sink yet
  unlock(HW_ETR_BASE);
  hw_write32(HW_ETR_BASE + HW_TMC_DBALO, kEtrBuf);
  // RSZ counts 32-bit words, and a record takes 16 bytes.
  hw_write32(HW_ETR_BASE + HW_TMC_RSZ, 8);  // 32 bytes: two records
  capture(HW_ETR_BASE, 0);
  // In mode 2 the ETF passes records on to the ETR instead of keeping them in its ring.
  capture(HW_ETF_BASE, 2);
  for (uint32_t v = 10; v < 13; v++) hw_write32(HW_STM_STIM_BASE + 0x98, v);
  auto *mem = static_cast<const uint8_t *>(hw_phys_ptr(kEtrBuf, 32));
  uint32_t first = 0, second = 0;
  // Data sits 4 bytes into a record, so the two slots are read at 4 and 16 + 4. Value 10 went to
  // slot 0, 11 to slot 1, and 12 back to slot 0.
  std::memcpy(&first, mem + 4, 4);
  std::memcpy(&second, mem + 20, 4);
  EXPECT_EQ(first, 12u);  // the third record wrapped over the first
  EXPECT_EQ(second, 11u);
  hw_trace_counters c{};
  hw_trace_counters_get(&c);
  // The store made before any sink was on counts as a record and as dropped; the other three give
  // 3 * 16 = 48 bytes, a running total that the 32-byte buffer does not cap.
  EXPECT_EQ(c.records, 4u);
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_EQ(c.etr_bytes, 48u);
}

}  // namespace
