// The UART controller's 64 register operations (uart_regs.h).
//
// FIFO fills are encoded as words = bits 0-6 plus bits 14 up shifted down
// to bit 7; the stale timeout and the flow-control level split the same
// way around the bits they skip. The FIFOs move whole words, little
// endian: byte i of a word is bits 8i to 8i+7.
#include "uart_regs.h"

#include <cstring>

#include "hw/hw.h"

namespace {

// The baud-rate code is the core clock's cycles per bit at the clock the
// driver sets for the rate.
constexpr uint32_t kBaseClockHz = HW_UART_FIXED_CLOCK_HZ;
// Up to 460800 the clock stays fixed and the code is the truncated quotient. From 921600 on the
// code is 16 and the clock moves instead, at about 16 times the rate: 3000000 needs 48000000 Hz.
constexpr uart_rate kRates[] = {
    {300, kBaseClockHz, kBaseClockHz / 300},       {600, kBaseClockHz, kBaseClockHz / 600},
    {1200, kBaseClockHz, kBaseClockHz / 1200},     {2400, kBaseClockHz, kBaseClockHz / 2400},
    {4800, kBaseClockHz, kBaseClockHz / 4800},     {9600, kBaseClockHz, kBaseClockHz / 9600},
    {14400, kBaseClockHz, kBaseClockHz / 14400},   {19200, kBaseClockHz, kBaseClockHz / 19200},
    {28800, kBaseClockHz, kBaseClockHz / 28800},   {38400, kBaseClockHz, kBaseClockHz / 38400},
    {57600, kBaseClockHz, kBaseClockHz / 57600},   {115200, kBaseClockHz, kBaseClockHz / 115200},
    {153600, kBaseClockHz, kBaseClockHz / 153600}, {230400, kBaseClockHz, kBaseClockHz / 230400},
    {460800, kBaseClockHz, kBaseClockHz / 460800}, {921600, 14745600, 16},
    {1000000, 16000000, 16},   {1200000, 19200000, 16},   {1209677, 19354839, 16},
    {1250000, 20000000, 16},   {1293103, 20689655, 16},   {1339286, 21428571, 16},
    {1388889, 22222222, 16},   {1442308, 23076923, 16},   {1500000, 24000000, 16},
    {1562500, 25000000, 16},   {1630435, 26086957, 16},   {1704545, 27272727, 16},
    {1785714, 28571429, 16},   {2000000, 32000000, 16},   {2500000, 40000000, 16},
    {3000000, 48000000, 16},   {3200000, 51200000, 16},   {3500000, 56000000, 16},
    {3686400, 58982400, 16},   {4000000, 64000000, 16},
};

// Driver interrupt flag -> bit of the mask and interrupt status registers.
struct FlagBit {
  // One pair for both tables below, so the same two converters serve interrupts and line status.
  uint32_t flag, bit;
};
constexpr FlagBit kIrqBits[] = {
    {UART_IRQ_TX_LEVEL, HW_UART_IRQ_TXLEV},
    {UART_IRQ_RX_EDGE, HW_UART_IRQ_RX_EDGE},
    {UART_IRQ_RX_STALE, HW_UART_IRQ_RXSTALE},
    {UART_IRQ_RX_LEVEL, HW_UART_IRQ_RXLEV},
    {UART_IRQ_CTS_CHANGE, HW_UART_IRQ_CTS_CHANGE},
    {UART_IRQ_TX_READY, HW_UART_IRQ_TXREADY},
    {UART_IRQ_TX_EMPTY, HW_UART_IRQ_TXEMPTY},
    {UART_IRQ_RX_BREAK_START, HW_UART_IRQ_RXBREAK_START},
    {UART_IRQ_RX_BREAK_END, HW_UART_IRQ_RXBREAK_END},
};
// Driver status flag -> bit of the line status register.
constexpr FlagBit kStatusBits[] = {
    {UART_ST_RX_READY, HW_UART_SR_RXRDY},   {UART_ST_RX_FULL, HW_UART_SR_RXFULL},
    {UART_ST_TX_READY, HW_UART_SR_TXRDY},   {UART_ST_TX_EMPTY, HW_UART_SR_TXEMT},
    {UART_ST_OVERRUN, HW_UART_SR_OVERRUN},  {UART_ST_PAR_FRAME, HW_UART_SR_PAR_FRAME},
    {UART_ST_RX_BREAK, HW_UART_SR_RX_BREAK}, {UART_ST_CTS, HW_UART_SR_CTS},
    {UART_ST_RFR, HW_UART_SR_RFR},
};

// Flags without a table entry are dropped silently, so an unknown flag changes no register bit.
template <size_t N>
uint32_t to_bits(const FlagBit (&t)[N], uint32_t flags) {
  uint32_t v = 0;
  for (const FlagBit &e : t)
    if (flags & e.flag) v |= e.bit;
  return v;
}

// The reverse of to_bits; register bits the table does not list never reach the driver.
template <size_t N>
uint32_t to_flags(const FlagBit (&t)[N], uint32_t bits) {
  uint32_t v = 0;
  for (const FlagBit &e : t)
    if (bits & e.bit) v |= e.flag;
  return v;
}

uint32_t rd(const uart_regs_handle *h, uint32_t off) { return hw_read32(h->base + off); }
void wr(const uart_regs_handle *h, uint32_t off, uint32_t v) { hw_write32(h->base + off, v); }
void cmd(const uart_regs_handle *h, uint32_t code) { wr(h, UART_REG_CMD, code); }
// A read followed by a separate write: a change made to the same register from another context
// between the two is overwritten, so callers must serialise them.
void bit(const uart_regs_handle *h, uint32_t off, uint32_t mask, bool on) {
  const uint32_t v = rd(h, off);
  wr(h, off, on ? v | mask : v & ~mask);
}

// Bits 7 to 13 are ignored. For example 0x4005 gives 5 from the low bits and 1 << 7 from bit 14,
// so 133 words.
uint32_t fill_words(uint32_t v) { return (v & 0x7Fu) | ((v >> 14) << 7); }

// A multiple of 4 bytes (or refused with error 2).
bool whole_words(uart_regs_handle *h, uint32_t bytes, bool allow_zero) {
  // Zero is refused for callers that store words minus one, since 0 / 4 - 1 would wrap to
  // 0xFFFFFFFF. Success does not reset an earlier error in the handle.
  if (bytes % 4 == 0 && (allow_zero || bytes)) return true;
  h->error = UART_REGS_BAD_SIZE;
  return false;
}

// With n below 4 only the low bytes are stored: 0x44332211 with n = 3 gives 0x11, 0x22, 0x33, and
// nothing past p[2] is written.
void put_word(uint8_t *p, uint32_t w, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) p[i] = (uint8_t)(w >> (8 * i));
}

// Reads exactly n bytes, so a short tail never reads past the caller's buffer; the missing upper
// bytes are zero.
uint32_t get_word(const uint8_t *p, uint32_t n) {
  uint32_t w = 0;
  for (uint32_t i = 0; i < n; i++) w |= (uint32_t)p[i] << (8 * i);
  return w;
}

// Takes what the FIFO holds at entry and returns the bytes stored, which may be fewer than len.
// With 3 words held and len 10, two words give 8 bytes, the third gives its low 2, and the result
// is 10.
uint32_t receive(uart_regs_handle *h, void *buf, uint32_t len) {
  auto *p = static_cast<uint8_t *>(buf);
  const uint32_t held = fill_words(rd(h, UART_REG_RX_FILL));
  const uint32_t words = held < len / 4 ? held : len / 4;
  // The direct copy gives the same byte order as put_word only on a little-endian core.
  const bool aligned = (reinterpret_cast<uintptr_t>(p) & 3u) == 0;
  for (uint32_t i = 0; i < words; i++) {
    const uint32_t w = rd(h, UART_REG_RX_FIFO);
    if (aligned) std::memcpy(p + 4 * i, &w, 4);
    else put_word(p + 4 * i, w, 4);
  }
  uint32_t stored = words * 4;
  // If the fill was the limit, held equals words and no further word is read, so an empty FIFO is
  // never popped. The tail word is read whole and its upper bytes are not returned.
  if (held > words && len % 4) {
    put_word(p + stored, rd(h, UART_REG_RX_FIFO), len % 4);
    stored += len % 4;
  }
  return stored;
}

// Returns the bytes taken, and the caller must offer the rest again. With depth 16, 14 words used
// and len 10, two words are free, so 8 is returned and the tail stays behind.
uint32_t transmit(uart_regs_handle *h, const void *buf, uint32_t len) {
  const auto *p = static_cast<const uint8_t *>(buf);
  const uint32_t depth = rd(h, UART_REG_TX_DEPTH), used = fill_words(rd(h, UART_REG_TX_FILL));
  // The comparison keeps a fill above the depth from wrapping into a huge free count.
  const uint32_t free_words = depth > used ? depth - used : 0;
  const uint32_t words = free_words < len / 4 ? free_words : len / 4;
  for (uint32_t i = 0; i < words; i++) wr(h, UART_REG_TX_FIFO, get_word(p + 4 * i, 4));
  uint32_t taken = words * 4;
  if (free_words > words && len % 4) {
    // The tail still occupies a full FIFO word, so it needs a free word beyond the whole ones.
    wr(h, UART_REG_TX_FIFO, get_word(p + taken, len % 4));
    taken += len % 4;
  }
  return taken;
}

void set_format(uart_regs_handle *h, uint32_t stop, uint32_t bits, uint32_t parity) {
  // The arguments are single-bit codes, not counts. Values not listed fall to a default: stop code
  // 3, length code 1, parity code 0. For example stop 1, bits 8, parity 2 gives 0 << 4 | 3 << 2 |
  // 1, which is 0x0D.
  const uint32_t stop_code = stop == 1 ? 0 : stop == 2 ? 1 : stop == 4 ? 2 : 3;
  const uint32_t len_code = bits == 1 ? 0 : bits == 4 ? 2 : bits == 8 ? 3 : 1;
  const uint32_t par_code = parity == 2 ? 1 : parity == 4 ? 2 : parity == 8 ? 3 : 0;
  // Bits 6 up are kept because format_bit8 and format_bits_7_10 own bits 7, 8 and 10 of the same
  // register.
  const uint32_t keep = rd(h, UART_REG_FORMAT) & ~0x3Fu;
  wr(h, UART_REG_FORMAT, keep | stop_code << 4 | len_code << 2 | par_code);
}

void set_baud(uart_regs_handle *h, uint32_t rate) {
  const uart_rate *r = uart_regs_rate(rate);
  if (!r) {
    h->error = UART_REGS_BAD_RATE;
    return;
  }
  // Only the divider is written. The rate comes out right only when the core clock runs at the
  // entry's clock_hz, which the caller has to set.
  wr(h, UART_REG_BAUD, r->cycles_per_bit);
}

void set_flow_level(uart_regs_handle *h, uint32_t bytes) {
  if (!whole_words(h, bytes, false)) return;
  // The level skips bits 6 and 7, which hold the two flow-control enables. 1,024 bytes is level
  // 255: 0x3F in the low bits and 3 << 8, so 0x33F plus the enables.
  const uint32_t level = bytes / 4 - 1;
  const uint32_t enables = rd(h, UART_REG_FLOW) & 0xC0u;
  wr(h, UART_REG_FLOW, enables | (level & 0x3Fu) | (level >> 6) << 8);
}

void snapshot(uart_regs_handle *h, uint32_t out[kUartSnapshotWords]) {
  // The position in this list is the index in out, so reordering it changes what each snapshot
  // word means to its readers.
  static constexpr uint32_t kOffsets[] = {0x000, 0x004, 0x0A4, 0x0AC, 0x0B4, 0x018, 0x01C, 0x020, 0x024,
                                          0x034, 0x0BC, 0x03C, 0x040, 0x044, 0x04C, 0x050, 0x080, 0x0A0,
                                          0x0B0, 0x0B8, 0x0C4, 0x0C8, 0x0CC, 0x0D0, 0x0D4, 0x0D8, 0x0DC};
  static_assert(sizeof kOffsets / sizeof kOffsets[0] == kUartSnapshotWords);
  for (uint32_t i = 0; i < kUartSnapshotWords; i++) out[i] = rd(h, kOffsets[i]);
}

constexpr uint32_t kSideRateField = 0x7FEu;  // bits 1-10 of the side configuration

// Mode 0 clears the two low bits, 1 sets both, and 2 leaves only bit 0 set and loads the value.
// Other modes write nothing, and value matters in mode 2 alone.
void side_mode(uart_regs_handle *h, uint32_t mode, uint32_t value) {
  const uint32_t v = rd(h, UART_REG_SIDE_MODE);
  if (mode == 0) {
    wr(h, UART_REG_SIDE_MODE, v & ~3u);
  } else if (mode == 1) {
    wr(h, UART_REG_SIDE_MODE, v | 3u);
  } else if (mode == 2) {
    wr(h, UART_REG_SIDE_MODE, (v | 1u) & ~2u);
    const uint32_t c = rd(h, UART_REG_SIDE_CFG);
    // Doubling moves the value up to bit 1, leaving bit 0 to side_cfg_bit0. Values above 1023 lose
    // their upper bits: 1024 is stored as 0.
    wr(h, UART_REG_SIDE_CFG, (c & ~kSideRateField) | ((value * 2) & kSideRateField));
  }
}

uint32_t side_event(uart_regs_handle *h, bool clear) {
  const uint32_t set = rd(h, UART_REG_SIDE_EVENT) & 1u;
  // Writes bit 0 alone, so the received-data flags above it are not acknowledged. An event
  // arriving after a read of 0 stays for the next call.
  if (clear && set) wr(h, UART_REG_SIDE_EVENT, 1u);
  return set;
}

// Bounds the wait by register reads, not by time, so its length depends on the speed of the core
// and bus.
constexpr uint32_t kViewportPolls = 10000;
constexpr uint32_t kViewportSecond = 1u << 18;

// Returns 1 once the busy bit falls. 0 covers both a refusal before anything was written and a
// write still busy after the last poll, so a caller cannot tell them apart.
uint32_t viewport_write(uart_regs_handle *h, uint8_t data, uint8_t second) {
  if ((rd(h, UART_REG_SIDE_CFG) & 1u) || (rd(h, UART_REG_SIDE_MODE) & 2u)) return 0;
  const uint32_t v = rd(h, UART_REG_VIEWPORT);
  if (v & 1u) return 0;
  // Only bit 18 is carried over from the old word. Data 0x41 gives 0x4101 when it is clear; with
  // it set and second 0x42 the word is 0x42044101.
  uint32_t out = (v & kViewportSecond) | (uint32_t)data << 8 | 1u;
  if (v & kViewportSecond) out |= (uint32_t)second << 24;
  wr(h, UART_REG_VIEWPORT, out);
  for (uint32_t i = 0; i < kViewportPolls; i++)
    if (!(rd(h, UART_REG_VIEWPORT) & 1u)) return 1;
  return 0;
}

void side_data(uart_regs_handle *h, uint8_t *received, uint32_t data[8]) {
  // The shift and the cast pick bits 1 to 8. Either pointer may be null to skip its part.
  if (received) *received = (uint8_t)(rd(h, UART_REG_SIDE_EVENT) >> 1);
  if (data)
    for (uint32_t i = 0; i < 8; i++) data[i] = rd(h, UART_REG_SIDE_DATA + 4 * i);
}

void side_clear(uart_regs_handle *h, uint32_t mask) {
  // Mask bit b stands for register bit b + 1, past the event flag in bit 0. Mask 0x05 makes two
  // writes, 2 and 8; mask bits above 7 are ignored.
  for (uint32_t b = 0; b < 8; b++)
    if (mask & (1u << b)) wr(h, UART_REG_SIDE_EVENT, 2u << b);
}

void side_enable(uart_regs_handle *h, bool on, uint32_t value, bool out_bit5, bool out_24, uint32_t out_low) {
  const uint32_t m = rd(h, UART_REG_SIDE_MODE);
  if (!on) {
    // Turning off clears bit 17 alone. Bit 18 of the viewport register stays set, so
    // viewport_write goes on sending its second byte.
    wr(h, UART_REG_SIDE_MODE, m & ~(1u << 17));
    return;
  }
  wr(h, UART_REG_SIDE_MODE, (m | 1u << 13 | 1u << 17) & ~(7u << 14));
  const uint32_t c = rd(h, UART_REG_SIDE_CFG);
  wr(h, UART_REG_SIDE_CFG, (c & ~kSideRateField) | ((value * 2) & kSideRateField) | 0x3Fu << 17);
  wr(h, UART_REG_VIEWPORT, rd(h, UART_REG_VIEWPORT) | kViewportSecond);
  // The three parts share no bits, so the sum acts as an OR; with all of them set it is 32 + 24 +
  // 7 = 63.
  wr(h, UART_REG_SIDE_OUT, (out_bit5 ? 1u << 5 : 0) + (out_24 ? 24u : 0) + (out_low & 7u));
}

uint32_t side_state(uart_regs_handle *h) {
  const uint32_t v = rd(h, UART_REG_SIDE_EVENT);
  // Writing the word back acknowledges the flags that were set, so callers that need them use
  // side_event or side_data first. The state comes from the second read, bits 10 to 12.
  wr(h, UART_REG_SIDE_EVENT, v);
  return (rd(h, UART_REG_SIDE_EVENT) >> 10) & 7u;
}

// Filled by position: each entry must sit in the slot order of uart_regs_ops. Many neighbours
// share a signature, so two swapped entries would still compile.
constexpr uart_regs_ops kOps = {
    [](uart_regs_handle *h, bool on) { cmd(h, on ? UART_CMD_RX_ENABLE : UART_CMD_RX_DISABLE); },
    [](uart_regs_handle *h, bool on) { cmd(h, on ? UART_CMD_TX_ENABLE : UART_CMD_TX_DISABLE); },
    [](uart_regs_handle *h) { cmd(h, UART_CMD_RESET_RX); },
    [](uart_regs_handle *h) { cmd(h, UART_CMD_RESET_TX); },
    [](uart_regs_handle *h) { cmd(h, UART_CMD_RESET_ERROR); },
    [](uart_regs_handle *h) { cmd(h, UART_CMD_BREAK_START); },
    [](uart_regs_handle *h) { cmd(h, UART_CMD_BREAK_STOP); },
    [](uart_regs_handle *h, bool on) { cmd(h, on ? UART_CMD_RFR_ASSERT : UART_CMD_RFR_DEASSERT); },
    [](uart_regs_handle *h, bool on) { cmd(h, on ? UART_CMD_AUTO_RFR_ON : UART_CMD_AUTO_RFR_OFF); },
    [](uart_regs_handle *h, uint32_t flags) {
      // The result is the register's bits, not the driver's flags. A set bit in the mask register
      // lets the interrupt through, so unmasking ORs.
      const uint32_t b = to_bits(kIrqBits, flags);
      wr(h, UART_REG_IRQ_MASK, rd(h, UART_REG_IRQ_MASK) | b);
      return b;
    },
    [](uart_regs_handle *h, uint32_t flags) {
      const uint32_t b = to_bits(kIrqBits, flags);
      wr(h, UART_REG_IRQ_MASK, rd(h, UART_REG_IRQ_MASK) & ~b);
      return b;
    },
    [](uart_regs_handle *h) { return to_flags(kIrqBits, rd(h, UART_REG_RAW_IRQ)); },
    [](uart_regs_handle *h) { return to_flags(kIrqBits, rd(h, UART_REG_IRQ)); },
    [](uart_regs_handle *h) { cmd(h, UART_CMD_RESET_STALE_IRQ); },
    [](uart_regs_handle *h) { cmd(h, UART_CMD_RESET_BREAK_IRQ); },
    [](uart_regs_handle *h) { cmd(h, UART_CMD_RESET_TX_READY_IRQ); },
    [](uart_regs_handle *h) { cmd(h, UART_CMD_RESET_CTS_IRQ); },
    set_baud,
    set_format,
    [](uart_regs_handle *h) { return rd(h, UART_REG_TX_DEPTH) * 4; },
    [](uart_regs_handle *h) {
      // The receive side gets what the transmit depth leaves. A size field of 7 is 128 words; with
      // 32 for transmit, 96 words or 384 bytes remain. A depth at or above the total gives 0
      // instead of wrapping.
      const uint32_t total = 1u << (rd(h, UART_REG_FIFO_SIZE) & 0xFu), tx = rd(h, UART_REG_TX_DEPTH);
      return total > tx ? (total - tx) * 4 : 0;
    },
    [](uart_regs_handle *h, uint32_t bytes) {
      if (whole_words(h, bytes, true)) wr(h, UART_REG_WM1, bytes / 4);
    },
    [](uart_regs_handle *h, uint32_t bytes) {
      // Stores one less than the word count, unlike set_wm1: 64 bytes is 15 here and 16 there.
      if (whole_words(h, bytes, false)) wr(h, UART_REG_WM2, bytes / 4 - 1);
    },
    receive,
    transmit,
    [](uart_regs_handle *h, uint32_t t) { wr(h, UART_REG_STALE, (t & 0x1Fu) | (t >> 5) << 7); },
    [](uart_regs_handle *h) { return to_flags(kStatusBits, rd(h, UART_REG_STATUS)); },
    set_flow_level,
    [](uart_regs_handle *h, bool on) {
      cmd(h, on ? UART_CMD_STALE_EVENT_ENABLE : UART_CMD_STALE_EVENT_DISABLE);
    },
    [](uart_regs_handle *h, bool on) { bit(h, UART_REG_FLOW, 1u << 7, on); },
    [](uart_regs_handle *h, bool on) { bit(h, UART_REG_FLOW, 1u << 6, on); },
    [](uart_regs_handle *h, bool on) { bit(h, UART_REG_B8, 1u, on); },
    [](uart_regs_handle *h, bool on) { bit(h, UART_REG_ENABLES, 1u << 3, on); },
    [](uart_regs_handle *h, bool on) { bit(h, UART_REG_ENABLES, 1u << 2, on); },
    [](uart_regs_handle *h, uint32_t bytes) {
      // The depth must be a multiple of four words; 64 bytes is stored as 16. Changing it also
      // changes what rx_fifo_bytes reports.
      if (bytes % 16 == 0) wr(h, UART_REG_TX_DEPTH, bytes / 4);
      else h->error = UART_REGS_BAD_SIZE;
    },
    [](uart_regs_handle *h, uint32_t v) { wr(h, UART_REG_XFER, v); },
    [](uart_regs_handle *h, uint32_t v) { wr(h, UART_REG_MISC, v); },
    [](uart_regs_handle *h) { return rd(h, UART_REG_BC); },
    [](uart_regs_handle *h, uint32_t *rx, uint32_t *tx) {
      if (rx) *rx = h->base + UART_REG_RX_FIFO;
      if (tx) *tx = h->base + UART_REG_TX_FIFO;
    },
    snapshot,
    [](uart_regs_handle *h, bool on) { bit(h, UART_REG_FORMAT, 1u << 8, !on); },
    [](uart_regs_handle *h, bool on) { bit(h, UART_REG_FORMAT, 1u << 7 | 1u << 10, on); },
    side_mode,
    [](uart_regs_handle *h) { cmd(h, UART_CMD_RX_FLUSH); },
    [](uart_regs_handle *h) { cmd(h, UART_CMD_TX_FLUSH); },
    [](uart_regs_handle *h, bool on) { wr(h, UART_REG_CC, on ? 7u : 0u); },
    [](uart_regs_handle *h, uint32_t bytes) {
      // The size is checked before either write, so a refusal leaves both watermarks as they were.
      // Both get the plain word count, 16 for 64 bytes.
      if (!whole_words(h, bytes, true)) return;
      wr(h, UART_REG_WM1, bytes / 4);
      wr(h, UART_REG_WM2, bytes / 4);
    },
    [](uart_regs_handle *h, bool on) { wr(h, UART_REG_C8, on ? 55u : 0u); },
    [](uart_regs_handle *h, bool on) { bit(h, UART_REG_SIDE_CFG, 1u, on); },
    side_event,
    viewport_write,
    [](uart_regs_handle *h, bool on) { bit(h, UART_REG_SIDE_MODE, 1u << 2, on); },
    [](uart_regs_handle *h) { bit(h, UART_REG_SIDE_MODE, 1u << 12, false); },
    [](uart_regs_handle *h) { bit(h, UART_REG_SIDE_MODE, 1u << 12, true); },
    [](uart_regs_handle *h) { return (rd(h, UART_REG_SIDE_EVENT) >> 9) & 1u; },
    [](uart_regs_handle *h, uint32_t value) {
      // The value fills bits 3 to 10 and is cut to 8 bits; 0x12 becomes 0x90. The mode bits below
      // and bit 12 above are preserved.
      wr(h, UART_REG_SIDE_MODE, (rd(h, UART_REG_SIDE_MODE) & ~(0xFFu << 3)) | (value & 0xFFu) << 3);
    },
    side_data,
    side_clear,
    [](uart_regs_handle *h) { return rd(h, UART_REG_MISC); },
    [](uart_regs_handle *h, bool on) { bit(h, UART_REG_C4, 1u << 9, on); },
    [](uart_regs_handle *h, bool on) { bit(h, UART_REG_ENABLES, 1u << 5, on); },
    [](uart_regs_handle *h, bool on) { bit(h, UART_REG_ENABLES, 1u << 4, on); },
    side_enable,
    side_state,
};

}  // namespace

// One constant table serves every controller; what differs between ports is in the handle passed
// to each call.
const uart_regs_ops &uart_regs() { return kOps; }

// Matches exactly, with no rounding to a near rate: 115201 gives null. The entry is static, so the
// pointer stays valid and is not freed.
const uart_rate *uart_regs_rate(uint32_t rate) {
  for (const uart_rate &r : kRates)
    if (r.rate == rate) return &r;
  return nullptr;
}
