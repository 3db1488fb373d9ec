// Serial-engine core model driven through its registers as a bus driver
// would: I2C tag streams against the register file and the EEPROM, NACKs,
// wire time, SPI words against the flash and loopback, and the controls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/bam.h"
#include "hw/charger.h"
#include "hw/hw.h"
#include "hw/serial_engine.h"
#include "run/control.h"

namespace {

constexpr uint32_t kBus = 1;
uint32_t g_core = kBus;  // the core the register helpers drive
uint32_t reg(uint32_t off) { return HW_SE_BASE(g_core) + off; }
uint32_t rd(uint32_t off) { return hw_read32(reg(off)); }
void wr(uint32_t off, uint32_t v) { hw_write32(reg(off), v); }

// Pushes bytes as packed FIFO words, the first byte lowest.
void push_words(const std::vector<uint8_t> &t, size_t &i, size_t words) {
  for (size_t k = 0; k < words && i < t.size(); k++) {
    uint32_t w = 0;
    for (uint32_t b = 0; b < 4 && i < t.size(); b++) w |= (uint32_t)t[i++] << (8 * b);
    wr(HW_SE_OUTPUT_FIFO, w);
  }
}

class SerialEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_clock_set_virtual(1);
    hw_power_on_reset();
    hw_se_logs_clear();
    g_core = kBus;
    for (uint32_t c : {kBus, HW_SE_CHARGER_BUS}) hw_se_set_input_clock(c, HW_SE_INPUT_CLOCK_HZ);
    for (uint32_t a : {0x50u, 0x51u}) hw_se_i2c_remove(kBus, a);
  }
  void TearDown() override { hw_clock_set_virtual(0); }

  // I2C master, 8-bit words packed four to a FIFO word, ~400 kHz from 19.2 MHz.
  void i2c_setup(uint32_t out_mode, uint32_t in_mode) {
    wr(HW_SE_STATE, 2);
    wr(HW_SE_CONFIG, 7u | HW_SE_MINI_CORE_I2C << 8);
    wr(HW_SE_IO_MODES, out_mode << 10 | in_mode << 12 | 1u << 14 | 1u << 15);
    wr(HW_SE_I2C_CLK_CTL, 21);
  }
  // Runs a whole tag stream in FIFO mode and returns the input bytes.
  std::vector<uint8_t> i2c_run(const std::vector<uint8_t> &tags, uint32_t in_bytes) {
    i2c_setup(0, 0);
    wr(HW_SE_MX_WRITE_COUNT, (uint32_t)tags.size());
    wr(HW_SE_MX_READ_COUNT, in_bytes);
    wr(HW_SE_STATE, 1);
    std::vector<uint8_t> in;
    size_t i = 0;
    for (int guard = 0; guard < 100000; guard++) {
      if ((rd(HW_SE_OPERATIONAL) & HW_SE_OP_OUT_NOT_EMPTY) == 0) push_words(tags, i, HW_SE_FIFO_WORDS);
      while (rd(HW_SE_INPUT_FIFO_WORD_CNT)) {
        const uint32_t w = rd(HW_SE_INPUT_FIFO);
        for (uint32_t k = 0; k < 4 && in.size() < in_bytes; k++) in.push_back((uint8_t)(w >> (8 * k)));
      }
      const uint32_t op = rd(HW_SE_OPERATIONAL);
      const bool out_done = op & HW_SE_OP_MAX_OUT_DONE;
      if ((out_done && in.size() >= in_bytes) || (rd(HW_SE_I2C_STATUS) & 0x38000FCu)) break;
      hw_clock_advance_to(hw_clock_now() + hw::us_to_ticks(20));
    }
    return in;
  }
  std::string i2c_log() {
    std::string s(hw_se_i2c_log_json(nullptr, 0) + 1, '\0');
    s.resize(hw_se_i2c_log_json(s.data(), s.size()));
    return s;
  }
};

std::vector<uint8_t> write_stream(uint32_t addr, uint8_t reg0, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> t = {0x81, (uint8_t)(addr << 1), 0x83, (uint8_t)(data.size() + 1), reg0};
  t.insert(t.end(), data.begin(), data.end());
  return t;
}

TEST_F(SerialEngine, RegisterFileWritesAndReadsBackWithAutoIncrement) {
  ASSERT_EQ(hw_se_i2c_add(kBus, 0x50, HW_SE_REGS), 0);
  std::vector<uint8_t> data(16);
  for (uint32_t i = 0; i < 16; i++) data[i] = (uint8_t)(0xA0 + i);
  i2c_run(write_stream(0x50, 0x10, data), 0);
  uint8_t held[16];
  ASSERT_EQ(hw_se_i2c_peek(kBus, 0x50, 0x10, held, 16), 0);
  EXPECT_EQ(std::vector<uint8_t>(held, held + 16), data);

  // Pointer write, repeated START, one read chunk with STOP: the input
  // stream carries the read tag and count before the data.
  const std::vector<uint8_t> rd_tags = {0x81, 0xA0, 0x82, 1, 0x10, 0x81, 0xA1, 0x87, 16};
  const std::vector<uint8_t> in = i2c_run(rd_tags, 18);
  ASSERT_EQ(in.size(), 18u);
  EXPECT_EQ(in[0], 0x87);
  EXPECT_EQ(in[1], 16);
  EXPECT_EQ(std::vector<uint8_t>(in.begin() + 2, in.end()), data);
  const std::string log = i2c_log();
  EXPECT_NE(log.find("\"op\":\"start\",\"byte\":\"0xa0\",\"ack\":true"), std::string::npos) << log;
  EXPECT_NE(log.find("\"op\":\"restart\",\"byte\":\"0xa1\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"op\":\"stop\""), std::string::npos) << log;
  EXPECT_EQ(rd(HW_SE_I2C_STATUS) & HW_SE_I2C_BUS_ACTIVE, 0u);
}

// The charger at 0x12 on core 2 is a register file over the charger's own
// registers: what the bus writes the charger holds, what is set from outside
// the bus reads, with auto increment and wrap.
TEST_F(SerialEngine, ChargerOnCoreTwoReachesTheChargersRegisters) {
  g_core = HW_SE_CHARGER_BUS;
  hw_charger_power_on();
  hw_charger_write(0x38, 0x44);
  hw_charger_write(0x39, 0x10);
  i2c_run(write_stream(HW_SE_CHARGER_ADDR, 0x06, {0x03, 0x20}), 0);
  EXPECT_EQ(hw_charger_read(0x06), 0x03);
  EXPECT_EQ(hw_charger_read(0x07), 0x20);
  const std::vector<uint8_t> in = i2c_run({0x81, 0x24, 0x82, 1, 0x38, 0x81, 0x25, 0x87, 2}, 4);
  EXPECT_EQ(in, (std::vector<uint8_t>{0x87, 2, 0x44, 0x10}));
  i2c_run(write_stream(HW_SE_CHARGER_ADDR, 0xFF, {0x11, 0x22}), 0);
  EXPECT_EQ(hw_charger_read(0xFF), 0x11);
  EXPECT_EQ(hw_charger_read(0x00), 0x22);
  EXPECT_NE(i2c_log().find("\"byte\":\"0x24\",\"ack\":true"), std::string::npos) << i2c_log();

  const uint8_t v = 0x06;
  uint8_t back[2] = {};
  ASSERT_EQ(hw_se_i2c_poke(HW_SE_CHARGER_BUS, HW_SE_CHARGER_ADDR, 0x3D, &v, 1), 0);
  EXPECT_EQ(hw_charger_read(0x3D), 0x06);
  ASSERT_EQ(hw_se_i2c_peek(HW_SE_CHARGER_BUS, HW_SE_CHARGER_ADDR, 0x38, back, 2), 0);
  EXPECT_EQ(back[0], 0x44);
  EXPECT_EQ(back[1], 0x10);
  EXPECT_EQ(hw_se_i2c_peek(HW_SE_CHARGER_BUS, HW_SE_CHARGER_ADDR, 0xFF, back, 2), -1);
  hw_charger_power_on();
}

TEST_F(SerialEngine, EepromTakesTwoAddressBytesAndWraps) {
  ASSERT_EQ(hw_se_i2c_add(kBus, 0x51, HW_SE_EEPROM), 0);
  i2c_run({0x81, 0xA2, 0x83, 4, 0x1F, 0xFF, 0x11, 0x22}, 0);  // last byte, then wraps to 0
  uint8_t b[2];
  ASSERT_EQ(hw_se_i2c_peek(kBus, 0x51, 0x1FFF, b, 1), 0);
  ASSERT_EQ(hw_se_i2c_peek(kBus, 0x51, 0, b + 1, 1), 0);
  EXPECT_EQ(b[0], 0x11);
  EXPECT_EQ(b[1], 0x22);
}

TEST_F(SerialEngine, AbsentAddressNacksStopsAndDropsTheRest) {
  i2c_run({0x81, 0xAA, 0x83, 2, 1, 2}, 0);
  EXPECT_NE(rd(HW_SE_I2C_STATUS) & HW_SE_I2C_ERR_ADDR_NACK, 0u);
  EXPECT_EQ(rd(HW_SE_I2C_STATUS) & HW_SE_I2C_BUS_ACTIVE, 0u);
  const std::string log = i2c_log();
  EXPECT_NE(log.find("\"ack\":false"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"op\":\"write\""), std::string::npos) << log;
  EXPECT_NE(hw_intc_raise_count(HW_SE_IRQ(kBus)), 0u);
  wr(HW_SE_I2C_STATUS, HW_SE_I2C_ERR_ADDR_NACK);  // written back, the error clears
  EXPECT_EQ(rd(HW_SE_I2C_STATUS) & 0x38000FCu, 0u);
}

TEST_F(SerialEngine, ZeroLengthWriteAndHighSpeedStart) {
  ASSERT_EQ(hw_se_i2c_add(kBus, 0x50, HW_SE_REGS), 0);
  i2c_run({0x8A, 0xA0}, 0);
  // High speed: START, master code (nobody answers, not an error), START, address.
  i2c_run({0x81, 0x0F, 0x81, 0xA0, 0x83, 2, 0x00, 0x5A}, 0);
  EXPECT_EQ(rd(HW_SE_I2C_STATUS) & 0x38000FCu, 0u);
  uint8_t b;
  hw_se_i2c_peek(kBus, 0x50, 0, &b, 1);
  EXPECT_EQ(b, 0x5A);
  const std::string log = i2c_log();
  EXPECT_NE(log.find("\"count\":0"), std::string::npos) << log;
  EXPECT_NE(log.find("\"master_code\":true"), std::string::npos) << log;
}

TEST_F(SerialEngine, BytesTakeTheirWireTimeAtTheBusClock) {
  ASSERT_EQ(hw_se_i2c_add(kBus, 0x50, HW_SE_REGS), 0);
  i2c_setup(0, 0);
  const std::vector<uint8_t> t = write_stream(0x50, 0, std::vector<uint8_t>(7, 0x33));  // 12 bytes
  wr(HW_SE_MX_WRITE_COUNT, (uint32_t)t.size());
  wr(HW_SE_STATE, 1);
  size_t i = 0;
  push_words(t, i, 3);
  // 19.2 MHz / (2 x 24) = 400 kHz: 9 bytes on the wire (address, register,
  // 7 data) of 9 bits = 202.5 us.
  EXPECT_EQ(hw_se_wire_bits_per_second(kBus), 400000u);
  hw_clock_advance_to(hw_clock_now() + hw::us_to_ticks(195));
  EXPECT_EQ(rd(HW_SE_OPERATIONAL) & HW_SE_OP_MAX_OUT_DONE, 0u);
  EXPECT_NE(rd(HW_SE_I2C_STATUS) & HW_SE_I2C_BUS_ACTIVE, 0u);
  hw_clock_advance_to(hw_clock_now() + hw::us_to_ticks(20));
  EXPECT_NE(rd(HW_SE_OPERATIONAL) & HW_SE_OP_MAX_OUT_DONE, 0u);
  EXPECT_EQ(rd(HW_SE_MX_WRITE_CNT_CURRENT), 0u);
  EXPECT_EQ(rd(HW_SE_I2C_STATUS) & HW_SE_I2C_BUS_ACTIVE, 0u);
}

TEST_F(SerialEngine, BlockModeGrantsOneBlockPerRequest) {
  ASSERT_EQ(hw_se_i2c_add(kBus, 0x50, HW_SE_REGS), 0);
  i2c_setup(1, 1);
  const std::vector<uint8_t> t = write_stream(0x50, 0, std::vector<uint8_t>(27, 0x44));  // 32 bytes = 2 blocks
  wr(HW_SE_MX_OUTPUT_COUNT, (uint32_t)t.size());
  wr(HW_SE_STATE, 1);
  size_t i = 0, granted = 0;
  for (int guard = 0; guard < 2000 && !(rd(HW_SE_OPERATIONAL) & HW_SE_OP_MAX_OUT_DONE); guard++) {
    if (rd(HW_SE_OPERATIONAL) & HW_SE_OP_OUT_BLOCK_REQ) {
      wr(HW_SE_OPERATIONAL, HW_SE_OP_OUT_SERVICE);
      granted++;
      push_words(t, i, 4);
    }
    hw_clock_advance_to(hw_clock_now() + hw::us_to_ticks(50));
  }
  EXPECT_EQ(granted, 2u);
  EXPECT_EQ(rd(HW_SE_MX_OUTPUT_CNT_CURRENT), 0u);
  EXPECT_EQ(rd(HW_SE_ERROR_FLAGS), 0u);
}

TEST_F(SerialEngine, StateMachineAndOverrun) {
  EXPECT_EQ(rd(HW_SE_STATE), HW_SE_STATE_VALID);
  wr(HW_SE_STATE, 1);
  wr(HW_SE_STATE, 3);
  wr(HW_SE_STATE, 2);  // leaves pause only
  EXPECT_EQ(rd(HW_SE_STATE) & 3u, 3u);
  wr(HW_SE_STATE, 2);
  EXPECT_EQ(rd(HW_SE_STATE) & 3u, 0u);
  EXPECT_EQ(rd(HW_SE_IO_MODES) & 0x3FFu, 1u | 2u << 2 | 1u << 5 | 2u << 7);
  i2c_setup(0, 0);  // not running: the FIFO fills and the 33rd word overruns
  for (uint32_t k = 0; k <= HW_SE_FIFO_WORDS; k++) wr(HW_SE_OUTPUT_FIFO, 0x96969696u);
  EXPECT_EQ(rd(HW_SE_ERROR_FLAGS), HW_SE_ERR_OUT_OVERRUN);
  wr(HW_SE_ERROR_FLAGS, HW_SE_ERR_OUT_OVERRUN);
  EXPECT_EQ(rd(HW_SE_ERROR_FLAGS), 0u);
  wr(HW_SE_SW_RESET, 1);
  EXPECT_EQ(rd(HW_SE_CONFIG), 0u);
  EXPECT_EQ(rd(HW_SE_OPERATIONAL) & HW_SE_OP_OUT_NOT_EMPTY, 0u);
}

class SpiEngine : public SerialEngine {
 protected:
  // One chip-select frame of bytes in FIFO mode; returns the bytes shifted in.
  std::vector<uint8_t> frame(const std::vector<uint8_t> &out, bool loopback = false) {
    wr(HW_SE_STATE, 2);
    wr(HW_SE_CONFIG, 7u | HW_SE_MINI_CORE_SPI << 8);
    wr(HW_SE_IO_MODES, 1u << 14 | 1u << 15);
    wr(HW_SE_SPI_CONFIG, loopback ? HW_SE_SPI_LOOPBACK : 0);
    wr(HW_SE_SPI_IO_CONTROL, 0);
    wr(HW_SE_MX_WRITE_COUNT, (uint32_t)out.size());
    wr(HW_SE_MX_READ_COUNT, (uint32_t)out.size());
    wr(HW_SE_STATE, 1);
    std::vector<uint8_t> in;
    size_t i = 0;
    for (int guard = 0; guard < 100000 && in.size() < out.size(); guard++) {
      if ((rd(HW_SE_OPERATIONAL) & HW_SE_OP_OUT_NOT_EMPTY) == 0) push_words(out, i, HW_SE_FIFO_WORDS);
      while (rd(HW_SE_INPUT_FIFO_WORD_CNT)) {
        const uint32_t w = rd(HW_SE_INPUT_FIFO);
        for (uint32_t k = 0; k < 4 && in.size() < out.size(); k++) in.push_back((uint8_t)(w >> (8 * k)));
      }
      hw_clock_advance_to(hw_clock_now() + hw::us_to_ticks(2));
    }
    rd(HW_SE_OPERATIONAL);  // the frame ends once the counts are done
    return in;
  }
  uint8_t status() { return frame({0x05, 0})[1]; }
};

TEST_F(SpiEngine, FlashIdProgramEraseAndStatus) {
  EXPECT_EQ(frame({0x9F, 0, 0, 0}), (std::vector<uint8_t>{0xFF, 0x5A, 0x40, 0x14}));
  // Program without write enable does nothing.
  frame({0x02, 0x00, 0x10, 0x00, 0x12});
  EXPECT_EQ(frame({0x03, 0x00, 0x10, 0x00, 0})[4], 0xFF);
  frame({0x06});
  EXPECT_EQ(status(), 0x02);
  // A program past the page end wraps to its start.
  frame({0x02, 0x00, 0x10, 0xFF, 0x12, 0x34});
  EXPECT_EQ(status() & 1, 1);  // busy while it programs
  hw_clock_advance_to(hw_clock_now() + hw::us_to_ticks(HW_SE_FLASH_PROGRAM_US));
  EXPECT_EQ(status(), 0);
  uint8_t b[2];
  hw_se_flash_peek(kBus, 0x10FF, b, 1);
  hw_se_flash_peek(kBus, 0x1000, b + 1, 1);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
  EXPECT_EQ(frame({0x03, 0x00, 0x10, 0xFF, 0})[4], 0x12);
  frame({0x06});
  frame({0x20, 0x00, 0x10, 0x80});
  hw_clock_advance_to(hw_clock_now() + hw::us_to_ticks(HW_SE_FLASH_ERASE_US));
  EXPECT_EQ(frame({0x03, 0x00, 0x10, 0xFF, 0})[4], 0xFF);

  std::string log(hw_se_spi_log_json(nullptr, 0) + 1, '\0');
  log.resize(hw_se_spi_log_json(log.data(), log.size()));
  EXPECT_NE(log.find("\"out\":\"9f000000\",\"in\":\"ff5a4014\""), std::string::npos) << log;
}

TEST_F(SpiEngine, LoopbackEchoesAndWordsTakeTheirBitTime) {
  const std::vector<uint8_t> out = {1, 2, 3, 4, 5, 6, 7};
  const uint64_t t0 = hw_clock_now();
  EXPECT_EQ(frame(out, true), out);
  // 7 bytes x 8 bits at 19.2 MHz is under 3 us; the loop polls every 2 us.
  EXPECT_LE(hw_clock_now() - t0, hw::us_to_ticks(6));
}

TEST_F(SerialEngine, ControlCommands) {
  hw_serial_engine_register_control_commands();
  EXPECT_NE(control::execute("i2c add 2 0x50 regs").find("\"ok\":true"), std::string::npos);
  EXPECT_NE(control::execute("i2c add 2 0x50 eeprom").find("\"ok\":false"), std::string::npos);
  EXPECT_NE(control::execute("i2c add 19 0x50 regs").find("\"ok\":false"), std::string::npos);
  EXPECT_NE(control::execute("i2c add 2 0x80 regs").find("\"ok\":false"), std::string::npos);
  EXPECT_NE(control::execute("i2c add 2 0x51 flash").find("\"ok\":false"), std::string::npos);
  EXPECT_EQ(hw_se_i2c_remove(2, 0x50), 0);
  EXPECT_NE(control::execute("i2c log").find("\"log\":["), std::string::npos);
  EXPECT_NE(control::execute("spi log").find("\"log\":["), std::string::npos);
  EXPECT_NE(control::execute("spi").find("\"ok\":false"), std::string::npos);

  // The board's charger answers at 0x12 on bus 2; its registers are set from outside.
  const std::string set = control::execute("charger set 0x39 0x10");
  EXPECT_NE(set.find("\"0x39\":\"0x10\""), std::string::npos) << set;
  uint8_t b = 0;
  ASSERT_EQ(hw_se_i2c_peek(HW_SE_CHARGER_BUS, HW_SE_CHARGER_ADDR, 0x39, &b, 1), 0);
  EXPECT_EQ(b, 0x10);
  EXPECT_NE(control::execute("charger set 0x39 0x100").find("\"ok\":false"), std::string::npos);
  EXPECT_NE(control::execute("charger set 256 1").find("\"ok\":false"), std::string::npos);
  control::execute("charger set 0x39 0");
}

}  // namespace

// ---- DMA through the serial block's BAM ------------------------------------

namespace dma {

constexpr uint32_t kPipeBase = 0x13000, kPipeStride = 0x1000, kPCtrl = 0x000, kPEventReg = 0x818,
                   kPDescAddr = 0x81C, kPFifoSizes = 0x820, kPHwOffset = 0x800;
constexpr uint32_t kRing = HW_RAM_BASE + 0x20000, kBuf = HW_RAM_BASE + 0x24000, kSlots = 16;
constexpr uint32_t kCmd = 1u << 27, kEot = 1u << 30;

uint32_t preg(uint32_t n, uint32_t r) { return HW_BAM_BLSP_BASE + kPipeBase + n * kPipeStride + r; }

// One pipe's ring of descriptors in RAM; post() writes a descriptor and
// rings the doorbell.
struct Pipe {
  uint32_t n, ring, off = 0;
  Pipe(uint32_t num, uint32_t ring_pa, bool rx) : n(num), ring(ring_pa) {
    hw_write32(preg(n, kPCtrl), 0);
    hw_write32(preg(n, kPFifoSizes), kSlots * 8);
    hw_write32(preg(n, kPDescAddr), ring);
    hw_write32(preg(n, kPCtrl), 0x2u | (rx ? 0x8u : 0u));
  }
  void post(uint32_t pa, uint32_t len, uint32_t flags) {
    hw_write32(ring + off, pa);
    hw_write32(ring + off + 4, len | flags);
    off = (off + 8) % (kSlots * 8);
    hw_write32(preg(n, kPEventReg), off);
  }
  uint32_t done() const { return hw_read32(preg(n, kPHwOffset)); }
};

void put_bytes(uint32_t pa, const std::vector<uint8_t> &b) {
  std::memcpy(hw_phys_ptr(pa, (uint32_t)b.size()), b.data(), b.size());
}
std::vector<uint8_t> get_bytes(uint32_t pa, uint32_t len) {
  const auto *p = static_cast<const uint8_t *>(hw_phys_ptr(pa, len));
  return std::vector<uint8_t>(p, p + len);
}
// Runs the clock from deadline to deadline, as the kernel does when every
// thread waits, until nothing is due.
void run_deadlines() {
  for (int guard = 0; guard < 100000; guard++) {
    const uint64_t t = hw_next_deadline();
    if (t == UINT64_MAX) return;
    hw_clock_advance_to(t);
    hw_poll_deadlines();
  }
}

// A command element: a masked write of a register of core `core`.
void element(std::vector<uint8_t> &v, uint32_t core, uint32_t off, uint32_t value, uint32_t mask) {
  for (uint32_t w : {(HW_SE_BASE(core) + off) & 0xFFFFFFu, value, mask, 0u})
    for (int k = 0; k < 4; k++) v.push_back((uint8_t)(w >> (8 * k)));
}

}  // namespace dma

// SPI words by DMA: the core is programmed by command elements on the
// transmit pipe, the words follow as data, the input lands in the posted
// receive buffers. Loopback echoes every length, and the flash answers its
// id with the chip select released after the EOT descriptor.
TEST_F(SerialEngine, SpiByDmaProgrammedByCommandElements) {
  using namespace dma;
  constexpr uint32_t kCore = 4;
  g_core = kCore;
  hw_se_set_input_clock(kCore, HW_SE_INPUT_CLOCK_HZ);
  struct Case {
    uint32_t len, bits;
    bool loopback;
  } const cases[] = {{1, 8, true}, {63, 8, true}, {64, 8, true}, {300, 8, true}, {12, 16, true}, {12, 32, true},
                     {4, 8, false}};
  for (const Case &k : cases) {
    hw_se_logs_clear();
    Pipe tx(HW_SE_BAM_TX_PIPE(kCore), kRing, false), rx(HW_SE_BAM_RX_PIPE(kCore), kRing + 0x1000, true);
    std::vector<uint8_t> out(k.len);
    for (uint32_t i = 0; i < k.len; i++) out[i] = (uint8_t)(i * 7 + 3);
    if (!k.loopback) out = {0x9F, 0, 0, 0};
    put_bytes(kBuf, out);
    put_bytes(kBuf + 0x1000, std::vector<uint8_t>(k.len, 0));
    std::vector<uint8_t> cmds;
    element(cmds, kCore, HW_SE_STATE, 0, 3);
    element(cmds, kCore, HW_SE_CONFIG, (k.bits - 1) | HW_SE_MINI_CORE_SPI << 8, 0x3FFFF);
    element(cmds, kCore, HW_SE_IO_MODES, 3u << 10 | 3u << 12, 0x1FC00);
    element(cmds, kCore, HW_SE_SPI_CONFIG, k.loopback ? HW_SE_SPI_LOOPBACK : 0, 0x320);
    element(cmds, kCore, HW_SE_STATE, 1, 3);
    put_bytes(kBuf + 0x2000, cmds);
    rx.post(kBuf + 0x1000, k.len, 0xC0000000u);
    tx.post(kBuf + 0x2000, (uint32_t)cmds.size(), kCmd | 1u << 28);
    tx.post(kBuf, k.len, 0xD0000000u);
    // The data descriptor completes when its words are out, at wire speed.
    const uint64_t t0 = hw_clock_now();
    run_deadlines();
    EXPECT_GE(hw_clock_now() - t0, (uint64_t)k.len * 8u * HW_COUNTER_HZ / HW_SE_INPUT_CLOCK_HZ) << k.len;
    EXPECT_EQ(tx.done(), 16u) << k.len;
    EXPECT_EQ(rx.done(), 8u) << k.len;
    const std::vector<uint8_t> in = get_bytes(kBuf + 0x1000, k.len);
    if (k.loopback) {
      EXPECT_EQ(in, out) << k.len << " bytes, " << k.bits << " bits";
    } else {
      EXPECT_EQ(in, (std::vector<uint8_t>{0xFF, 0x5A, 0x40, 0x14}));
      std::string s(hw_se_spi_log_json(nullptr, 0) + 1, '\0');
      s.resize(hw_se_spi_log_json(s.data(), s.size()));
      EXPECT_NE(s.find("\"out\":\"9f000000\""), std::string::npos) << s;  // the frame ended at EOT
    }
  }
}

// An I2C tag stream by DMA: a write, then a read whose input stream (tag,
// count, data) and the flush tag's byte arrive in the receive buffer.
TEST_F(SerialEngine, I2cByDmaCarriesReadDataAndTheFlushByte) {
  using namespace dma;
  ASSERT_EQ(hw_se_i2c_add(kBus, 0x50, HW_SE_REGS), 0);
  const uint8_t regs[4] = {0x11, 0x22, 0x33, 0x44};
  ASSERT_EQ(hw_se_i2c_poke(kBus, 0x50, 0x20, regs, 4), 0);
  i2c_setup(3, 3);
  wr(HW_SE_STATE, 1);
  Pipe tx(HW_SE_BAM_TX_PIPE(kBus), kRing, false), rx(HW_SE_BAM_RX_PIPE(kBus), kRing + 0x1000, true);
  const std::vector<uint8_t> tags = {0x81, 0xA0, 0x82, 1, 0x20, 0x81, 0xA1, 0x87, 4, 0x93};
  put_bytes(kBuf, tags);
  rx.post(kBuf + 0x1000, 7, 0xC0000000u);
  tx.post(kBuf, (uint32_t)tags.size(), 0xD0000000u);
  run_deadlines();
  EXPECT_EQ(tx.done(), 8u);
  EXPECT_EQ(get_bytes(kBuf + 0x1000, 7), (std::vector<uint8_t>{0x87, 4, 0x11, 0x22, 0x33, 0x44, 0x93}));
  EXPECT_EQ(rd(HW_SE_I2C_STATUS) & (HW_SE_I2C_BUS_ACTIVE | 0x38000FCu), 0u);
}
