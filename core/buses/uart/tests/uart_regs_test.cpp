// The UART register operations against a register window that keeps its
// words and models the two word FIFOs and the viewport's busy bit: word
// FIFO transfers with their byte tails, the byte counts the size and
// watermark operations refuse, the rate code, the line format, the
// interrupt flags' conversion and the viewport write.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "hw/hw.h"
#include "uart_regs.h"

namespace {

constexpr uint32_t kBase = 0x7E000000u;

// The register window's whole state, shared by the two callbacks below and the tests. Assigning
// Window{} resets it; an offset absent from either map then reads as 0, so a test sets just the
// registers it depends on.
struct Window {
  std::map<uint32_t, uint32_t> regs;
  std::map<uint32_t, uint32_t> writes;  // count per offset
  std::deque<uint32_t> rx;
  std::vector<uint32_t> tx;
  // Words counted as already queued before the test transmits; the reported fill is this plus
  // tx.size(), so it grows with each word written.
  uint32_t tx_used = 0;
  uint32_t busy_polls = 0;  // reads of the viewport that still show it busy
} g;

// The fill count is split: its low seven bits sit at bit 0 and the rest starts at bit 14. For 200
// words that is 72 | 1 << 14.
uint32_t encode_fill(uint32_t words) { return (words & 0x7Fu) | (words >> 7) << 14; }

// Reads can change state: a receive FIFO read removes a word, and a viewport read advances the
// busy countdown.
uint32_t win_read(void *, uint32_t off) {
  switch (off) {
    case UART_REG_RX_FILL: return encode_fill((uint32_t)g.rx.size());
    case UART_REG_TX_FILL: return encode_fill(g.tx_used + (uint32_t)g.tx.size());
    case UART_REG_RX_FIFO: {
      if (g.rx.empty()) return 0;
      const uint32_t w = g.rx.front();
      g.rx.pop_front();
      return w;
    }
    case UART_REG_VIEWPORT: {
      uint32_t v = g.regs[off];
      if (!(v & 1u)) return v;
      // The read that brings the count to 0 falls through and clears bit 0, so busy_polls = 3
      // gives two busy reads and a clear third. Testing for 0 first keeps the unsigned count from
      // wrapping.
      if (g.busy_polls && --g.busy_polls) return v;
      return g.regs[off] = v & ~1u;
    }
    default: return g.regs[off];
  }
}

// Each write is counted, even one that stores the value already there. Transmit FIFO words go to
// tx in order and never reach regs.
void win_write(void *, uint32_t off, uint32_t v) {
  g.writes[off]++;
  if (off == UART_REG_TX_FIFO) g.tx.push_back(v);
  else g.regs[off] = v;
}

class UartRegs : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    // gtest builds a new fixture for each test, so a static flag keeps the window from being
    // registered twice; g and h start fresh each time.
    std::call_once(once, [] { ASSERT_EQ(0, hw_mmio_add(kBase, 0x1000, win_read, win_write, nullptr)); });
    g = Window{};
  }
  const uart_regs_ops &ops = uart_regs();
  uart_regs_handle h{nullptr, kBase, 0};
};

// Neighbouring bytes differ (0x11, 0x22, 0x33 and so on, modulo 256), so a swapped or skipped byte
// shows up in the comparisons.
std::vector<uint8_t> pattern(uint32_t n) {
  std::vector<uint8_t> b(n);
  for (uint32_t i = 0; i < n; i++) b[i] = (uint8_t)(0x11 * (i + 1));
  return b;
}

// Packs bytes lowest first and leaves the missing ones zero: pattern(10) gives 0x44332211 at 0 and
// 0x0000AA99 at 8.
uint32_t word_of(const std::vector<uint8_t> &b, uint32_t at) {
  uint32_t w = 0;
  for (uint32_t i = 0; i < 4 && at + i < b.size(); i++) w |= (uint32_t)b[at + i] << (8 * i);
  return w;
}

TEST_F(UartRegs, ReceiveTakesWholeWordsAndATailWordWhenTheFifoHoldsMore) {
  struct Case {
    uint32_t words, len, offset, stored, left;
  };
  // A tail uses up a whole FIFO word: in the first row 10 bytes take three of five words, leaving
  // 2, and the third word's other two bytes are dropped.
  const Case cases[] = {
      {5, 10, 0, 10, 2},     // 8 bytes from two words, 2 from a third
      {5, 10, 1, 10, 2},     // the same into a buffer off a word boundary
      {2, 10, 0, 8, 0},      // the FIFO held no more than the whole words
      {5, 8, 0, 8, 3},       // no tail asked for
      {1, 3, 0, 3, 0},       // a tail alone
      {0, 10, 0, 0, 0},      // empty
      {200, 800, 0, 800, 0}, // a fill past bit 6 of the fill field
  };
  for (const Case &c : cases) {
    g = Window{};
    const std::vector<uint8_t> src = pattern(c.words * 4);
    for (uint32_t i = 0; i < c.words; i++) g.rx.push_back(word_of(src, 4 * i));
    // The spare eight bytes leave room for the offset and the 0xEE guard after the data. Byte 13
    // of the pattern is 0xEE too, so a new row should not store exactly 13 bytes.
    std::vector<uint8_t> buf(c.len + 8, 0xEE);
    EXPECT_EQ(c.stored, ops.receive(&h, buf.data() + c.offset, c.len)) << c.words << "/" << c.len;
    // With no words the source vector is empty and its data() may be null, which memcmp must not
    // be given.
    if (c.stored) {
      EXPECT_EQ(0, std::memcmp(buf.data() + c.offset, src.data(), c.stored)) << c.words << "/" << c.len;
    }
    EXPECT_EQ(0xEE, buf[c.offset + c.stored]) << "nothing past what was stored";
    EXPECT_EQ(c.left, g.rx.size()) << c.words << "/" << c.len;
  }
}

TEST_F(UartRegs, TransmitFillsTheFreeWordsAndATailWordWhenOneIsFree) {
  struct Case {
    uint32_t depth, used, len, taken, words;
  };
  // Free words are depth minus used. In the second row three are free, so 12 of 14 bytes go out
  // and the last two stay with the caller.
  const Case cases[] = {
      {4, 1, 10, 10, 3},  // two words and a tail word
      {4, 1, 14, 12, 3},  // no free word for the tail
      {4, 1, 8, 8, 2},
      {4, 4, 10, 0, 0},   // full
      {4, 0, 2, 2, 1},    // a tail alone
  };
  for (const Case &c : cases) {
    g = Window{};
    g.regs[UART_REG_TX_DEPTH] = c.depth;
    g.tx_used = c.used;
    const std::vector<uint8_t> src = pattern(c.len);
    EXPECT_EQ(c.taken, ops.transmit(&h, src.data(), c.len)) << c.used << "/" << c.len;
    ASSERT_EQ(c.words, g.tx.size()) << c.used << "/" << c.len;
    for (uint32_t i = 0; i < c.words; i++) {
      // Bytes carried by word i: with 10 taken, word 2 holds 10 - 8 = 2. The shortened copy makes
      // word_of expect zeros in the unused upper bytes.
      const uint32_t n = c.taken - 4 * i < 4 ? c.taken - 4 * i : 4;
      std::vector<uint8_t> part(src.begin() + 4 * i, src.begin() + 4 * i + n);
      EXPECT_EQ(word_of(part, 0), g.tx[i]) << "word " << i;
    }
  }
}

TEST_F(UartRegs, ByteCountsOffWordsAreRefusedAndLeaveTheRegister) {
  using Op = void (*)(uart_regs_handle *, uint32_t);
  const uart_regs_ops &o = uart_regs();
  struct Case {
    const char *what;
    Op op;
    uint32_t reg, bytes;
    bool ok;
    uint32_t value;
  };
  // The first watermark holds words (64 / 4 = 16), while the second and the flow level hold words
  // less one (32 / 4 - 1 = 7), which leaves 0 without a code. A level of 300 words is stored as
  // 299, split into 0x2B and 4 << 8, or 0x42B. A depth of 24 is refused although it is whole
  // words.
  const Case cases[] = {
      {"first watermark", o.set_wm1, UART_REG_WM1, 64, true, 16},
      {"first watermark of 0", o.set_wm1, UART_REG_WM1, 0, true, 0},
      {"first watermark of 6", o.set_wm1, UART_REG_WM1, 6, false, 0},
      {"second watermark", o.set_wm2, UART_REG_WM2, 32, true, 7},
      {"second watermark of 0", o.set_wm2, UART_REG_WM2, 0, false, 0},
      {"second watermark of 6", o.set_wm2, UART_REG_WM2, 6, false, 0},
      {"flow level past six bits", o.set_flow_level, UART_REG_FLOW, 4 * 300, true, (299u & 0x3F) | (299u >> 6) << 8},
      {"flow level of 0", o.set_flow_level, UART_REG_FLOW, 0, false, 0},
      {"transmit depth", o.set_tx_depth, UART_REG_TX_DEPTH, 128, true, 32},
      {"transmit depth of 24", o.set_tx_depth, UART_REG_TX_DEPTH, 24, false, 0},
  };
  for (const Case &c : cases) {
    g = Window{};
    h.error = 0;
    c.op(&h, c.bytes);
    EXPECT_EQ(c.ok ? UART_REGS_OK : UART_REGS_BAD_SIZE, h.error) << c.what;
    // The write count tells a refusal from a legal write of 0, since both leave the register
    // reading 0.
    EXPECT_EQ(c.ok ? 1u : 0u, g.writes[c.reg]) << c.what;
    EXPECT_EQ(c.value, g.regs[c.reg]) << c.what;
  }
  // Both watermarks at once; refused whole.
  g = Window{};
  h.error = 0;
  o.set_both_wm(&h, 6);
  EXPECT_EQ(UART_REGS_BAD_SIZE, h.error);
  EXPECT_EQ(0u, g.writes[UART_REG_WM1] + g.writes[UART_REG_WM2]);
  // The flow level keeps the two enables.
  g = Window{};
  // The enables are bits 6 and 7, between the two parts of the level. Eight bytes are two words,
  // stored as 1, hence 0xC1.
  g.regs[UART_REG_FLOW] = 0xC0;
  h.error = 0;
  o.set_flow_level(&h, 8);
  EXPECT_EQ(0xC1u, g.regs[UART_REG_FLOW]);
}

TEST_F(UartRegs, FifoSizesFollowTheDepthAndTheTotal) {
  g.regs[UART_REG_TX_DEPTH] = 16;
  // The total is 64 words, or 256 bytes; transmit takes 16 words (64 bytes) and receive gets the
  // remaining 192 bytes.
  g.regs[UART_REG_FIFO_SIZE] = 0xF6;  // 2^6 words; the upper bits are not the size
  EXPECT_EQ(64u, ops.tx_fifo_bytes(&h));
  EXPECT_EQ(192u, ops.rx_fifo_bytes(&h));
}

TEST_F(UartRegs, RateCodeIsTheCoreClockCyclesPerBit) {
  const struct {
    uint32_t rate, code, error;
  } cases[] = {{115200, 64, UART_REGS_OK}, {921600, 16, UART_REGS_OK}, {300, 24576, UART_REGS_OK},
               {12345, 0, UART_REGS_BAD_RATE}};
  for (const auto &c : cases) {
    g = Window{};
    h.error = 0;
    ops.set_baud(&h, c.rate);
    EXPECT_EQ(c.error, h.error) << c.rate;
    EXPECT_EQ(c.code, g.regs[UART_REG_BAUD]) << c.rate;
    // Ties the table's clock to its divisor: 7,372,800 Hz over 64 cycles is 115200. A rate without
    // an entry skips this.
    if (const uart_rate *r = uart_regs_rate(c.rate)) {
      EXPECT_EQ(c.rate, r->clock_hz / r->cycles_per_bit) << c.rate;
    }
  }
}

TEST_F(UartRegs, LineFormatCodesKeepTheUpperBits) {
  const struct {
    uint32_t stop, bits, parity, field;
  } cases[] = {
      {1, 8, 0, 3u << 2},
      {2, 1, 2, 1u << 4 | 1},
      {4, 4, 4, 2u << 4 | 2u << 2 | 2},
      {3, 5, 8, 3u << 4 | 1u << 2 | 3},
  };
  for (const auto &c : cases) {
    g = Window{};
    // All six format bits start set, so a setter that ORs without clearing fails: the first row
    // must turn 0x5FF into 0x5CC.
    g.regs[UART_REG_FORMAT] = 0x5C0 | 0x3F;
    ops.set_format(&h, c.stop, c.bits, c.parity);
    EXPECT_EQ(0x5C0u | c.field, g.regs[UART_REG_FORMAT]) << c.stop << "/" << c.bits << "/" << c.parity;
  }
}

TEST_F(UartRegs, EachInterruptFlagHasItsOwnMaskBitBothWays) {
  uint32_t seen = 0;
  // A flag added above UART_IRQ_RX_EDGE is not covered until this bound moves.
  for (uint32_t flag = 1; flag <= UART_IRQ_RX_EDGE; flag <<= 1) {
    g = Window{};
    // Bit 31 stands in for an enable outside the flag being tested; unmasking and masking must
    // both preserve it.
    g.regs[UART_REG_IRQ_MASK] = 0x80000000u;
    const uint32_t b = ops.irq_unmask(&h, flag);
    ASSERT_EQ(1, __builtin_popcount(b)) << flag;
    EXPECT_EQ(0u, seen & b) << "bit shared by flag " << flag;
    seen |= b;
    EXPECT_EQ(0x80000000u | b, g.regs[UART_REG_IRQ_MASK]);
    // The bit that unmasking returned is fed back through both status registers, so the two
    // directions of the conversion are checked against each other.
    g.regs[UART_REG_IRQ] = b;
    g.regs[UART_REG_RAW_IRQ] = b;
    EXPECT_EQ(flag, ops.irq(&h));
    EXPECT_EQ(flag, ops.raw_irq(&h));
    EXPECT_EQ(b, ops.irq_mask(&h, flag));
    EXPECT_EQ(0x80000000u, g.regs[UART_REG_IRQ_MASK]);
  }
}

TEST_F(UartRegs, ViewportWriteWaitsOnlyForItsOwnWrite) {
  // Refused without a write while the side channel's own modes own it or
  // a previous write is busy.
  const struct {
    uint32_t cfg, mode, viewport;
  } refused[] = {{1, 0, 0}, {0, 2, 0}, {0, 0, 1}};
  for (const auto &r : refused) {
    g = Window{};
    g.regs[UART_REG_SIDE_CFG] = r.cfg;
    g.regs[UART_REG_SIDE_MODE] = r.mode;
    g.regs[UART_REG_VIEWPORT] = r.viewport;
    // At 0 the model would clear the busy bit on the first read, and the third row would no longer
    // look busy.
    g.busy_polls = 100;
    EXPECT_EQ(0u, ops.viewport_write(&h, 0x5A, 0xA5));
    EXPECT_EQ(0u, g.writes[UART_REG_VIEWPORT]);
  }
  g = Window{};
  g.busy_polls = 3;
  EXPECT_EQ(1u, ops.viewport_write(&h, 0x5A, 0xA5));
  // 0x5A lands in bits 8 to 15; 0xA5 is left out because bit 18 is clear. With that bit set,
  // below, it goes to bits 24 to 31.
  EXPECT_EQ(0x5A00u, g.regs[UART_REG_VIEWPORT]) << "one data byte, go bit cleared by the controller";
  g = Window{};
  g.regs[UART_REG_VIEWPORT] = 1u << 18;
  g.busy_polls = 2;
  EXPECT_EQ(1u, ops.viewport_write(&h, 0x5A, 0xA5));
  EXPECT_EQ(0xA5045A00u, g.regs[UART_REG_VIEWPORT]) << "the second byte with bit 18";
  g = Window{};
  g.busy_polls = 20000;  // never done within the bound
  EXPECT_EQ(0u, ops.viewport_write(&h, 1, 0));
}

TEST_F(UartRegs, SideEventFlagClearsOnlyWhenAskedAndSet) {
  // The register holds 0x85, yet the result must be 1: just bit 0 is the flag, and the bits above
  // it must not leak into it.
  g.regs[UART_REG_SIDE_EVENT] = 1u | 0x42u << 1;
  EXPECT_EQ(1u, ops.side_event(&h, false));
  EXPECT_EQ(0u, g.writes[UART_REG_SIDE_EVENT]);
  EXPECT_EQ(1u, ops.side_event(&h, true));
  EXPECT_EQ(1u, g.writes[UART_REG_SIDE_EVENT]);
  g = Window{};
  EXPECT_EQ(0u, ops.side_event(&h, true));
  EXPECT_EQ(0u, g.writes[UART_REG_SIDE_EVENT]);
  // Eight flags, cleared one write each.
  ops.side_clear(&h, 0x1A5);
  // The low eight bits of 0x1A5 are 0xA5, with bits 0, 2, 5 and 7 set, so four writes; bit 8 is
  // ignored. The window keeps the last value, which shows that flag 7 was cleared last.
  EXPECT_EQ(4u, g.writes[UART_REG_SIDE_EVENT]);
  EXPECT_EQ(2u << 7, g.regs[UART_REG_SIDE_EVENT]);
}

}  // namespace
