// The transfer engine over the serial-engine core model: the tag streams
// it generates, whole sequences in FIFO and block modes, and bus errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HALtrivo.h"
#include "hw/hw.h"
#include "hw/serial_engine.h"
#include "i2c_engine.h"

namespace {

constexpr uint32_t kBus = 1;

// The size is given apart from the descriptor, so one 600-byte buffer can back transfers of 0 to
// 256 bytes. Context 0 is a complete transfer with its own START and STOP.
I2cTransfer xfer(I2cBuffDesc *d, uint32_t size, uint32_t addr, uint8_t dir, uint8_t ctx = 0) {
  return I2cTransfer{d, size, addr, dir, ctx};
}

// Googletest builds a new fixture for each test, so settings made in d.cfg last for the rest of
// that test and no longer.
class I2cEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_clock_set_virtual(1);
    hw_power_on_reset();
    hw_se_logs_clear();
    hw_se_set_input_clock(kBus, HW_SE_INPUT_CLOCK_HZ);
    hw_se_i2c_remove(kBus, 0x50);
    hw_se_i2c_remove(kBus, 0x51);
    d.base = HW_SE_BASE(kBus);
    HAL_TRIVO_GetHwInfo(d.base, nullptr);
    HAL_TRIVO_GetFifoInfo(d.base, &d.fifo);
    HAL_TRIVO_ConfigureI2cCore(d.base);
  }
  void TearDown() override { hw_clock_set_virtual(0); }

  // Pulls the generated bytes without starting the core, so only the tag generator is under test.
  // Each stream's length is also checked against the total that the initialisation computed
  // beforehand.
  std::vector<uint8_t> stream(std::vector<I2cTransfer> ts) {
    I2cSequence s{ts.data(), (uint32_t)ts.size()};
    i2c::TRIVO_InitTransfer(d, &s);
    std::vector<uint8_t> out;
    uint8_t b;
    while (i2c::next_stream_byte(d, b)) out.push_back(b);
    EXPECT_EQ(out.size(), d.out_total);
    return out;
  }
  // Takes a sequence through the engine in its required order: initialise, start, perform the I/O,
  // wait. A start that fails is returned at once, so a non-zero result can come from the start or
  // from the wait. The transfers and the sequence stay in this frame until the wait is over.
  int32_t run(std::vector<I2cTransfer> ts) {
    I2cSequence s{ts.data(), (uint32_t)ts.size()};
    i2c::TRIVO_InitTransfer(d, &s);
    int32_t r = i2c::TRIVO_StartTransfer(d);
    if (r) return r;
    i2c::TRIVO_PerformInputOutput(d);
    return i2c::TRIVO_WaitForCompletion(d);
  }
  i2c::Device d;
};

TEST_F(I2cEngine, TagStreams) {
  std::vector<uint8_t> data(600, 0x11);
  I2cBuffDesc buf{data.data(), (uint32_t)data.size()};
  const auto head = [](const std::vector<uint8_t> &s, size_t n) { return std::vector<uint8_t>(s.begin(), s.begin() + n); };

  auto s = stream({xfer(&buf, 254, 0x50, I2cTranDirOut)});
  // 0xA0 is the address 0x50 shifted left by one with the write bit 0. The four bytes ahead of 254
  // data bytes give the 258 checked below.
  EXPECT_EQ(head(s, 4), (std::vector<uint8_t>{0x81, 0xA0, 0x83, 254}));
  EXPECT_EQ(s.size(), 258u);

  s = stream({xfer(&buf, 255, 0x50, I2cTranDirOut)});
  EXPECT_EQ(head(s, 4), (std::vector<uint8_t>{0x81, 0xA0, 0x82, 254}));
  // Offset 258 is 4 leading bytes plus the first chunk's 254, so this is the second chunk, holding
  // the 255th byte. The last chunk carries 0x83 where the earlier one carries 0x82.
  EXPECT_EQ(std::vector<uint8_t>(s.begin() + 258, s.end()), (std::vector<uint8_t>{0x83, 1, 0x11}));

  s = stream({xfer(&buf, 256, 0x50, I2cTranDirIn)});  // 253 + 3, not 254 + 2
  EXPECT_EQ(s, (std::vector<uint8_t>{0x81, 0xA1, 0x85, 253, 0x87, 3}));
  // 260 matches the 256 data bytes plus two bytes for each of the two chunks.
  EXPECT_EQ(d.in_total, 260u);

  s = stream({xfer(&buf, 0, 0x50, I2cTranDirOut)});
  EXPECT_EQ(s, (std::vector<uint8_t>{0x8A, 0xA0}));

  // A one-byte read starting at offset 2 is padded to the word boundary.
  s = stream({xfer(&buf, 0, 0x50, I2cTranDirOut, 1), xfer(&buf, 1, 0x50, I2cTranDirIn, 3)});
  EXPECT_EQ(s, (std::vector<uint8_t>{0x8A, 0xA0, 0x96, 0x96, 0x81, 0xA1, 0x87, 1}));

  // Chained transfers: the first keeps the bus (no STOP), the last ends it.
  s = stream({xfer(&buf, 1, 0x50, I2cTranDirOut, 1), xfer(&buf, 2, 0x50, I2cTranDirIn, 3)});
  // The read starts at offset 5, yet no 0x96 bytes are put in: unlike the read above, it is longer
  // than one byte.
  EXPECT_EQ(s, (std::vector<uint8_t>{0x81, 0xA0, 0x82, 1, 0x11, 0x81, 0xA1, 0x87, 2}));

  // Kept to the end of the test because the setting stays in d. At this speed the stream gains a
  // leading 0x81, 0x0F; 0x0F lies in the I2C high-speed master code range 00001XXX.
  d.cfg.uBusFreqKhz = 1700;
  s = stream({xfer(&buf, 1, 0x50, I2cTranDirOut)});
  EXPECT_EQ(s, (std::vector<uint8_t>{0x81, 0x0F, 0x81, 0xA0, 0x83, 1, 0x11}));
}

TEST_F(I2cEngine, WritesAndReadsBackThroughTheCore) {
  ASSERT_EQ(hw_se_i2c_add(kBus, 0x50, HW_SE_REGS), 0);
  // The first byte is the register number, the same 0x20 that the read-back below writes before
  // its repeated START, so only w[1] to w[16] come back.
  uint8_t w[17] = {0x20};
  for (int i = 1; i < 17; i++) w[i] = (uint8_t)(0x40 + i);
  I2cBuffDesc wb{w, 17};
  ASSERT_EQ(run({xfer(&wb, 17, 0x50, I2cTranDirOut)}), 0);
  EXPECT_EQ(d.written, 17u);
  EXPECT_EQ(d.out_mode, (uint32_t)HAL_TRIVO_FIFO_MODE);

  uint8_t reg = 0x20, r[16] = {};
  I2cBuffDesc rb0{&reg, 1}, rb{r, 16};
  ASSERT_EQ(run({xfer(&rb0, 1, 0x50, I2cTranDirOut, 1), xfer(&rb, 16, 0x50, I2cTranDirIn, 3)}), 0);
  EXPECT_EQ(d.read, 16u);
  EXPECT_EQ(std::vector<uint8_t>(r, r + 16), std::vector<uint8_t>(w + 1, w + 17));
  EXPECT_EQ(HAL_TRIVO_GetState(d.base), (uint32_t)HAL_TRIVO_RESET_STATE);
}

TEST_F(I2cEngine, LongTransfersGoInBlocksAcrossChunks) {
  ASSERT_EQ(hw_se_i2c_add(kBus, 0x51, HW_SE_EEPROM), 0);
  std::vector<uint8_t> w(2 + 600);
  // Starts at 2 so that both address bytes stay 0, which lets the same two bytes serve for the
  // read-back.
  for (size_t i = 2; i < w.size(); i++) w[i] = (uint8_t)(i * 7);
  // The address bytes and the data in two buffers of one transfer.
  I2cBuffDesc wb[2] = {{w.data(), 2}, {w.data() + 2, 600}};
  ASSERT_EQ(run({xfer(wb, 602, 0x51, I2cTranDirOut)}), 0);
  EXPECT_EQ(d.out_mode, (uint32_t)HAL_TRIVO_BLOCK_MODE);
  EXPECT_EQ(d.written, 602u);
  std::vector<uint8_t> r(600);
  // The buffers meet at byte 256 while a long read's first chunk is 253 bytes, so the engine has
  // to change buffers in the middle of a chunk.
  I2cBuffDesc ab{w.data(), 2}, rb[2] = {{r.data(), 256}, {r.data() + 256, 344}};
  ASSERT_EQ(run({xfer(&ab, 2, 0x51, I2cTranDirOut, 1), xfer(rb, 600, 0x51, I2cTranDirIn, 3)}), 0);
  EXPECT_EQ(d.in_mode, (uint32_t)HAL_TRIVO_BLOCK_MODE);
  EXPECT_EQ(r, std::vector<uint8_t>(w.begin() + 2, w.end()));
}

TEST_F(I2cEngine, NackIsABusErrorAndTheCoreIsLeftReset) {
  uint8_t w[4] = {1, 2, 3, 4};
  I2cBuffDesc wb{w, 4};
  const int32_t r = run({xfer(&wb, 4, 0x33, I2cTranDirOut)});
  EXPECT_EQ((uint32_t)r & 0xF0000000u, I2C_ERR_BUS_BASE);
  EXPECT_NE((uint32_t)r & HW_SE_I2C_ERR_ADDR_NACK, 0u);
  EXPECT_EQ(d.written, 0u);
  EXPECT_EQ(HAL_TRIVO_GetState(d.base), (uint32_t)HAL_TRIVO_RESET_STATE);
  // The core takes the next sequence.
  ASSERT_EQ(hw_se_i2c_add(kBus, 0x50, HW_SE_REGS), 0);
  EXPECT_EQ(run({xfer(&wb, 4, 0x50, I2cTranDirOut)}), 0);
}

TEST_F(I2cEngine, ASequenceOverItsBudgetIsAbortedWithWhatMadeIt) {
  ASSERT_EQ(hw_se_i2c_add(kBus, 0x50, HW_SE_REGS), 0);
  std::vector<uint8_t> w(200, 0x77);
  I2cBuffDesc b{w.data(), (uint32_t)w.size()};
  // The stream is 4 + 200 bytes, so the budget is 204 x 5 = 1020 us, while 200 bytes of 9 bits at
  // 400 kHz take 4500 us. The abort therefore falls part-way, and the written count must lie
  // strictly between 0 and 200.
  d.cfg.uByteTransferTimeoutUs = 5;  // 5 us a byte; the wire needs 22.5 at 400 kHz
  d.cfg.uBusFreqKhz = 400;
  const int32_t r = run({xfer(&b, 200, 0x50, I2cTranDirOut)});
  EXPECT_EQ(I2C_ERR_ABORT_BASE, (uint32_t)r & 0xF0000000u);
  EXPECT_GT(d.written, 0u);
  EXPECT_LT(d.written, 200u);
  EXPECT_EQ(HAL_TRIVO_GetState(d.base), (uint32_t)HAL_TRIVO_RESET_STATE);
  d.cfg.uByteTransferTimeoutUs = i2c::kDefaultByteTimeUs;
  EXPECT_EQ(run({xfer(&b, 200, 0x50, I2cTranDirOut)}), 0);
  EXPECT_EQ(d.written, 200u);
}

TEST_F(I2cEngine, StreamsBeyondTheCountersAreRefused) {
  std::vector<uint8_t> big(70000);
  // 70000 is past 65535, the most a 16-bit counter holds, even before tags are added.
  I2cBuffDesc b{big.data(), (uint32_t)big.size()};
  EXPECT_EQ(I2C_ERR_TOO_LONG, run({xfer(&b, (uint32_t)big.size(), 0x50, I2cTranDirOut)}));
  EXPECT_EQ(HAL_TRIVO_GetState(d.base), (uint32_t)HAL_TRIVO_RESET_STATE);
}

TEST_F(I2cEngine, FullRingKeepsItsNewestSlot) {
  uint8_t b = 0;
  I2cBuffDesc wb{&b, 1};
  auto t = xfer(&wb, 1, 0x50, I2cTranDirOut);
  I2cSequence s{&t, 1};
  i2c::TRIVO_InitTransfer(d, &s);
  HAL_TRIVO_SetIoModes(d.base, 0, 0, 0, 1, 1);
  // Pushes 0 to 31 fill the FIFO, so the service routine runs only for the last eight, each of
  // which overruns. The 20 that follow bring it to 28 calls.
  for (int i = 0; i < 40; i++) {
    HAL_TRIVO_ClearErrorFlags(d.base, 0);
    hw_write32(d.base + TRIVO_OUTPUT_FIFO, 0);  // nothing running: each push past 32 words overruns
    if (i >= 32) i2c::TRIVO_ServiceTRIVO(d);
  }
  for (int i = 0; i < 20; i++) {
    hw_write32(d.base + TRIVO_OUTPUT_FIFO, 0);
    i2c::TRIVO_ServiceTRIVO(d);
  }
  EXPECT_EQ(d.ring_count, i2c::kRingRecords);
  // A full ring must still hold the latest event: the record at the head carries the current
  // sequence number.
  EXPECT_EQ(d.ring[d.ring_head].seq, d.seqno);
  i2c::TRIVO_PerformInputOutput(d);
  EXPECT_EQ((uint32_t)d.result, I2C_ERR_CORE_BASE | HW_SE_ERR_OUT_OVERRUN);
}

}  // namespace
