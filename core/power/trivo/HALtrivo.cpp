// The serial-engine core's access layer (HALtrivo.h).
#include "HALtrivo.h"

#include "hw/hw.h"
#include "rtos/rtos.h"

namespace {

// As reg_mask in HAL_TRIVO_WriteField, the three writable masks decide which old bits survive a
// field write. A bit outside them is written back as 0, so too narrow a mask would silently drop
// settings.
constexpr uint32_t kConfigWritable = 0x3FFFFu;
constexpr uint32_t kStateWritable = 0x17Fu;
constexpr uint32_t kIoModesWritable = 0x1FFFFu;
constexpr uint32_t kCountMax = 0x10000u;
// Shares its register with the transfer count. Counts stay below kCountMax and so within bits
// 0-15, which keeps them clear of this flag.
constexpr uint32_t kNoEndFlag = 1u << 31;
constexpr uint32_t kServiceMasks = 0x300u;
constexpr uint32_t kHsMaxKhz = 3400, kFastMaxKhz = 1000, kHsFastKhz = 400;

uint32_t rd(uint32_t base, uint32_t off) { return hw_read32(base + off); }
void wr(uint32_t base, uint32_t off, uint32_t v) { hw_write32(base + off, v); }

// The encoding a state request is written with.
bool state_code(uint32_t state, uint32_t &code) {
  switch (state) {
    case HAL_TRIVO_RUN_STATE: code = 1; return true;
    case HAL_TRIVO_PAUSE_STATE: code = 3; return true;
    case HAL_TRIVO_RESET_STATE: code = 2; return true;
    default: return false;
  }
}

// Field value 3 has no block size here and gives 0, which makes the FIFO word totals in
// HAL_TRIVO_GetFifoInfo 0 as well.
uint32_t block_words(uint32_t field) { return field == 0 ? 1 : field == 1 ? 4 : field == 2 ? 8 : 0; }

uint32_t append(HAL_trivo_CmdList *list, uint32_t addr, uint32_t value, uint32_t mask) {
  if (!list || !list->elements) return HAL_TRIVO_ERR_ARG;
  // Keeping 24 address bits leaves the top byte 0, which is the write command: 0x12345678 is
  // stored as 0x345678.
  list->elements[list->count] = {addr & 0xFFFFFFu, value, mask, 0};
  list->count++;
  // Recomputed from count on each append, so the two cannot drift apart: three elements give 48
  // bytes.
  list->size_bytes = list->count * (uint32_t)sizeof(HAL_trivo_CmdElement);
  return HAL_TRIVO_OK;
}

// The divider is input / (2 * bus) - 3, rounded down. 19200 kHz in and 400 kHz out give q = 24 and
// f = 21; q below 6 would put f below 3 and is refused. khz must not be 0.
uint32_t fast_divider(uint32_t input_khz, uint32_t khz, uint32_t &f) {
  const uint32_t q = input_khz / (2 * khz);
  if (q < 6) return HAL_TRIVO_CLK_ERR_FAST_DIVIDER;
  f = q - 3;
  return HAL_TRIVO_OK;
}

uint32_t bit(uint32_t v, uint32_t n) { return v >> n & 1u; }

// Bit 9 is inverted: it is set when input does not come first. The high-speed bit is left out,
// because only the direct register path writes it.
uint32_t spi_config_bits(const HAL_trivo_SpiDeviceParams &p) {
  return (p.input_first ? 0 : 1u << 9) | (p.loopback ? 1u << 8 : 0) | (p.input_packing ? 1u << 5 : 0);
}

// Bits 8-10 and 2-3 of SPI_IO_CONTROL and the selected chip select's
// polarity bit inside `io` (bit 11 set keeps the polarity already there).
uint32_t spi_io_bits(uint32_t io, const HAL_trivo_SpiDeviceParams &p) {
  const uint32_t pol = 1u << (4 + (p.cs_index & 3u));
  // Taken before the next line clears the polarity bit; bit 11 itself is not cleared, so the later
  // test still sees it.
  const uint32_t keep_pol = io & (1u << 11) ? io & pol : 0;
  io &= ~(0xCu | 0x700u | pol);
  io |= (p.clock_idle_high ? 1u << 10 : 0) | (p.clock_always_on ? 1u << 9 : 0) | (p.cs_kept_asserted ? 1u << 8 : 0);
  io |= (io & (1u << 11)) ? keep_pol : (p.cs_active_high ? pol : 0);
  // With bit 11 clear, chip select 2, active high and an idle-high clock, this gives 0x40 for
  // polarity, 0x400 for the clock and 8 for the index: 0x448 on top of the kept bits.
  return io | (p.cs_index & 3u) << 2;
}

// FIFO mode counts in the write/read register, other modes in the
// output/input register with the no-end flag.
uint32_t set_count(uint32_t base, uint32_t mode, uint32_t count, uint32_t no_end, uint32_t fifo_reg,
                   uint32_t other_reg) {
  // 65535 is the largest count accepted. A larger one is refused before either register is
  // touched, and no_end has no effect in FIFO mode.
  if (count >= kCountMax) return HAL_TRIVO_ERR_ARG;
  if (mode == HAL_TRIVO_FIFO_MODE)
    wr(base, fifo_reg, count);
  else
    wr(base, other_reg, count | (no_end ? kNoEndFlag : 0));
  return HAL_TRIVO_OK;
}

// FIFO and block modes count down from the request; DMA mode counts up.
uint32_t count_done(uint32_t base, uint32_t mode, uint32_t requested, uint32_t fifo_cur, uint32_t fifo_field,
                    uint32_t other_cur, uint32_t other_field) {
  // A request of 16 with 5 left in the counter gives 11 done. `requested` must be the count that
  // was programmed, or the difference is meaningless.
  if (mode == HAL_TRIVO_FIFO_MODE) return requested - (rd(base, fifo_cur) & fifo_field);
  const uint32_t cur = rd(base, other_cur) & other_field;
  return mode == HAL_TRIVO_BLOCK_MODE ? requested - cur : cur;
}

}  // namespace

extern "C" {

uint32_t HAL_TRIVO_ReadField(uint32_t base, uint32_t offset, uint32_t mask, uint32_t shift) {
  return shift >= 32 ? 0 : (rd(base, offset) & mask) >> shift;
}

// Read-modify-write in two separate accesses, so another writer of the same register in between
// would lose its change. Value bits that fall outside mask are cut off; a shift of 32 or more
// clears the field.
void HAL_TRIVO_WriteField(uint32_t base, uint32_t offset, uint32_t reg_mask, uint32_t mask, uint32_t shift,
                          uint32_t value) {
  const uint32_t v = shift >= 32 ? 0 : value << shift;
  wr(base, offset, (rd(base, offset) & reg_mask & ~mask) | (v & mask));
}

void HAL_TRIVO_Reset(uint32_t base) { wr(base, TRIVO_SW_RESET, 1); }

void HAL_TRIVO_GetHwInfo(uint32_t base, const char **version) {
  if (version) *version = HAL_TRIVO_VERSION_TEXT;
  HAL_TRIVO_Reset(base);
}

uint32_t HAL_TRIVO_IsStateValid(uint32_t base) { return HAL_TRIVO_ReadField(base, TRIVO_STATE, 0x4u, 2); }

uint32_t HAL_TRIVO_GetState(uint32_t base) {
  // Read once, so the valid bit and the state come from the same moment; calling
  // HAL_TRIVO_IsStateValid first would take a second read.
  const uint32_t v = rd(base, TRIVO_STATE);
  return v & 0x4u ? v & 3u : HAL_TRIVO_STATE_INVALID;
}

uint32_t HAL_TRIVO_SetState(uint32_t base, uint32_t state) {
  uint32_t code;
  if (!state_code(state, code)) return HAL_TRIVO_ERR_ARG;
  // Leaving pause towards reset takes the reset encoding twice.
  const bool paused = (rd(base, TRIVO_STATE) & 3u) == HAL_TRIVO_PAUSE_STATE;
  HAL_TRIVO_WriteField(base, TRIVO_STATE, kStateWritable, 3u, 0, code);
  // The earlier read supplies `paused`, since the first write may already have changed the state.
  if (state == HAL_TRIVO_RESET_STATE && paused) HAL_TRIVO_WriteField(base, TRIVO_STATE, kStateWritable, 3u, 0, code);
  return HAL_TRIVO_OK;
}

uint32_t HAL_TRIVO_SetStateDirect(uint32_t base, uint32_t state) {
  uint32_t code;
  if (!state_code(state, code)) return HAL_TRIVO_ERR_ARG;
  // Writes the whole register without reading it, so unlike HAL_TRIVO_SetState the other state
  // bits are written as 0 and leaving pause gets no second write.
  wr(base, TRIVO_STATE, code);
  return HAL_TRIVO_OK;
}

void HAL_TRIVO_SetMiniCore(uint32_t base, uint32_t mini_core) {
  HAL_TRIVO_WriteField(base, TRIVO_CONFIG, kConfigWritable, 0xF00u, 8, mini_core);
}

// The argument is the opposite of the bit: a nonzero input_used clears bit 7, and 0 sets it.
void HAL_TRIVO_SetNoInput(uint32_t base, uint32_t input_used) {
  HAL_TRIVO_WriteField(base, TRIVO_CONFIG, kConfigWritable, 0x80u, 7, input_used ? 0 : 1);
}

void HAL_TRIVO_SetNoOutput(uint32_t base, uint32_t output_used) {
  HAL_TRIVO_WriteField(base, TRIVO_CONFIG, kConfigWritable, 0x40u, 6, output_used ? 0 : 1);
}

void HAL_TRIVO_ConfigureI2cCore(uint32_t base) {
  HAL_TRIVO_SetMiniCore(base, HAL_TRIVO_MINI_CORE_I2C);
  // The low five bits hold the word length minus one, as in HAL_TRIVO_SpiSetTransferParameters, so
  // 7 means 8 bits.
  HAL_TRIVO_WriteField(base, TRIVO_CONFIG, kConfigWritable, 0x1Fu, 0, 7);
  HAL_TRIVO_WriteField(base, TRIVO_IO_MODES, kIoModesWritable, OUTPUT_BIT_SHIFT_EN, 16, 0);
  // Bit 15 is packing and bit 14 unpacking, the same positions HAL_TRIVO_SetIoModes uses.
  HAL_TRIVO_WriteField(base, TRIVO_IO_MODES, kIoModesWritable, 1u << 15, 15, 1);
  HAL_TRIVO_WriteField(base, TRIVO_IO_MODES, kIoModesWritable, 1u << 14, 14, 1);
  HAL_TRIVO_WriteField(base, TRIVO_CONFIG, kConfigWritable, EN_EXT_OUT_FLAG, 16, 0);
  // The value 7 shifted by 12 is 0x7000, which sets all three clock bits in one write.
  HAL_TRIVO_WriteField(base, TRIVO_CONFIG, kConfigWritable, FIFO_CLK_GATE_EN | CORE_CLK_ON_EN | APP_CLK_ON_EN, 12, 7);
  HAL_TRIVO_WriteField(base, TRIVO_OPERATIONAL_MASK, 0xFFFFFFFFu, kServiceMasks, 8, 0);
  HAL_TRIVO_WriteField(base, I2C_MASTER_CONFIG, 0xFu, EN_VERSION_TWO_TAG, 0, 1);
  HAL_TRIVO_SetNoOutput(base, 1);
  HAL_TRIVO_SetNoInput(base, 1);
}

void HAL_TRIVO_SetIoModes(uint32_t base, uint32_t out_mode, uint32_t in_mode, uint32_t bit_shift, uint32_t pack,
                          uint32_t unpack) {
  // Built from the arguments alone: the low ten bits, where HAL_TRIVO_GetFifoInfo finds the FIFO
  // sizes, are written as 0, while the SPI transfer setup writes them back as read.
  wr(base, TRIVO_IO_MODES,
     ((out_mode & 3u) << 10 | (in_mode & 3u) << 12 | (unpack ? 1u << 14 : 0) | (pack ? 1u << 15 : 0) |
      (bit_shift ? OUTPUT_BIT_SHIFT_EN : 0)) &
         kIoModesWritable);
  // A side in DMA mode gets both of its counts zeroed, so none left from an earlier FIFO or block
  // transfer stays in force. Counts for that side must therefore be set after this call.
  if (out_mode == HAL_TRIVO_DMA_MODE) {
    wr(base, TRIVO_MX_OUTPUT_COUNT, 0);
    wr(base, TRIVO_MX_WRITE_COUNT, 0);
  }
  if (in_mode == HAL_TRIVO_DMA_MODE) {
    wr(base, TRIVO_MX_INPUT_COUNT, 0);
    wr(base, TRIVO_MX_READ_COUNT, 0);
  }
}

uint32_t HAL_TRIVO_SetOutputCount(uint32_t base, uint32_t mode, uint32_t count, uint32_t no_end) {
  return set_count(base, mode, count, no_end, TRIVO_MX_WRITE_COUNT, TRIVO_MX_OUTPUT_COUNT);
}

uint32_t HAL_TRIVO_SetInputCount(uint32_t base, uint32_t mode, uint32_t count, uint32_t no_end) {
  return set_count(base, mode, count, no_end, TRIVO_MX_READ_COUNT, TRIVO_MX_INPUT_COUNT);
}

void HAL_TRIVO_SetOperationalMask(uint32_t base, uint32_t mask) { wr(base, TRIVO_OPERATIONAL_MASK, mask); }

uint32_t HAL_TRIVO_GetErrorFlags(uint32_t base) { return rd(base, TRIVO_ERROR_FLAGS) & TRIVO_ERR_READ_MASK; }

uint32_t HAL_TRIVO_ClearErrorFlags(uint32_t base, uint32_t flags) {
  // The clear mask also allows bit 7, which HAL_TRIVO_GetErrorFlags never reports; one flag
  // outside the mask refuses the whole request.
  if (flags & ~TRIVO_ERR_MASK) return HAL_TRIVO_ERR_ARG;
  wr(base, TRIVO_ERROR_FLAGS, flags);
  return HAL_TRIVO_OK;
}

uint32_t HAL_TRIVO_GetOperational(uint32_t base) { return rd(base, TRIVO_OPERATIONAL) & TRIVO_OP_READ_MASK; }

uint32_t HAL_TRIVO_ClearOperational(uint32_t base, uint32_t flags) {
  // Bits 12 and 13, the block requests, can be read but not cleared here. The result of
  // HAL_TRIVO_GetOperational must have them masked out before it is passed back, or nothing is
  // cleared.
  if (flags & ~TRIVO_OP_CLEAR_MASK) return HAL_TRIVO_ERR_ARG;
  wr(base, TRIVO_OPERATIONAL, flags);
  return HAL_TRIVO_OK;
}

void HAL_TRIVO_SetSubsystemBit(uint32_t block_base, uint32_t mask, uint32_t n) {
  const uint32_t v = rd(block_base, TRIVO_SUBSYSTEM_REG) & 0xFFFu;
  const uint32_t one = n >= 32 ? 0 : 1u << n;
  // Replaces the whole masked field with the one bit: mask 0xF and n = 2 leave 4 in the low four
  // bits. If n lies outside mask, the field ends up 0.
  wr(block_base, TRIVO_SUBSYSTEM_REG, ((v & ~mask) | (one & mask)) & 0xFFFu);
}

void HAL_TRIVO_GetFifoInfo(uint32_t base, HAL_trivo_FifoInfo *info) {
  if (!info) return;
  const uint32_t m = rd(base, TRIVO_IO_MODES);
  info->output_block_words = block_words(m & 3u);
  // The size field is a power of two starting at 2 blocks. Output block field 1 and size field 3
  // mean 4 words x 16 blocks = 64 words.
  info->output_fifo_blocks = 2u << (m >> 2 & 7u);
  info->input_block_words = block_words(m >> 5 & 3u);
  info->input_fifo_blocks = 2u << (m >> 7 & 7u);
  info->input_fifo_words = info->input_block_words * info->input_fifo_blocks;
  info->output_fifo_words = info->output_block_words * info->output_fifo_blocks;
  info->hw_version = rd(base, TRIVO_HW_VERSION);
}

uint32_t HAL_TRIVO_GetOutputCount(uint32_t base, uint32_t mode, uint32_t requested) {
  return count_done(base, mode, requested, TRIVO_MX_WRITE_CNT_CURRENT, MX_WRITE_CNT_CURRENT,
                    TRIVO_MX_OUTPUT_CNT_CURRENT, MX_OUTPUT_CNT_CURRENT);
}

uint32_t HAL_TRIVO_GetInputCount(uint32_t base, uint32_t mode, uint32_t requested) {
  return count_done(base, mode, requested, TRIVO_MX_READ_CNT_CURRENT, MX_READ_CNT_CURRENT, TRIVO_MX_INPUT_CNT_CURRENT,
                    MX_INPUT_CNT_CURRENT);
}

uint32_t HAL_TRIVO_GetInputFifoWordCount(uint32_t base) {
  return rd(base, TRIVO_INPUT_FIFO_WORD_CNT) & INPUT_FIFO_WORD_CNT;
}

void HAL_TRIVO_PushOutputWord(uint32_t base, uint32_t word) { wr(base, TRIVO_OUTPUT_FIFO, word); }

uint32_t HAL_TRIVO_PopInputWord(uint32_t base, uint32_t *word) {
  // Checked before the register access, so a refused call does not read the FIFO.
  if (!word) return HAL_TRIVO_ERR_ARG;
  *word = rd(base, TRIVO_INPUT_FIFO);
  return HAL_TRIVO_OK;
}

uint32_t HAL_TRIVO_I2cSetClock(uint32_t base, uint32_t input_khz, uint32_t bus_khz, uint32_t filter1,
                               uint32_t filter2) {
  if (bus_khz > kHsMaxKhz) return HAL_TRIVO_CLK_ERR_FREQUENCY;
  // Keeps a zero divisor away from fast_divider.
  if (bus_khz == 0) return HAL_TRIVO_CLK_ERR_FAST_DIVIDER;
  uint32_t hs_field = 0, f = 0, fast_khz = bus_khz;
  if (bus_khz > kFastMaxKhz) {
    // Above 1000 kHz both dividers are set: the high-speed one from bus_khz, and the fast one for
    // a fixed 400 kHz.
    fast_khz = kHsFastKhz;
    const uint32_t div = 3 * bus_khz;
    uint32_t d = input_khz / div;
    const uint32_t rem = input_khz % div;
    // The divider is the quotient minus one, rounded up when the remainder exceeds half. 50000 kHz
    // in and 3400 kHz out give quotient 4, remainder 9200 of 10200, so d goes from 3 to 4. A
    // quotient of 0 becomes all ones, skips the rounding and fails the range check.
    d = d ? d - 1 : 0xFFFFFFFFu;
    if (d != 0xFFFFFFFFu && 2 * rem > div) d++;
    if (d < 3 || d > 7) return HAL_TRIVO_CLK_ERR_HS_DIVIDER;
    hs_field = d << 8;
  }
  if (const uint32_t r = fast_divider(input_khz, fast_khz, f)) return r;
  // Reached only once both dividers are accepted, so a failed call leaves the old clock setting.
  // The 50000/3400 case has f = 59 and writes 0x43B plus the filter bits.
  wr(base, I2C_MASTER_CLK_CTL, (f & 0xFFu) + hs_field + (filter1 << 26 | filter2 << 24));
  return HAL_TRIVO_OK;
}

void HAL_TRIVO_BusyWaitUs(uint32_t us) {
  const uint64_t ticks = hw::us_to_ticks(us);
  const uint32_t cnt = HW_KERNEL_TIMER_FRAME + HW_TIMER_CNT_LO;
  // Taken before rtos_spin_ticks, so time spent in that call counts towards the wait.
  const uint32_t start = hw_read32(cnt);
  rtos_spin_ticks(ticks);
  // The unsigned 32-bit difference survives a counter wrap: from 0xFFFFFFF0 to 0x10 is 0x20 ticks.
  while ((uint32_t)(hw_read32(cnt) - start) < ticks) {
  }
}

void HAL_TRIVO_I2cBusClear(uint32_t base) { wr(base, I2C_MASTER_BUS_CLEAR, 1); }

void HAL_TRIVO_I2cClearStatus(uint32_t base, uint32_t error_bits) { wr(base, I2C_MASTER_STATUS, error_bits); }

uint32_t HAL_TRIVO_I2cIsBusActive(uint32_t base) { return bit(rd(base, I2C_MASTER_STATUS), 8); }

uint32_t HAL_TRIVO_I2cIsClockForcedLowOrIdle(uint32_t base) {
  const uint32_t s = rd(base, I2C_MASTER_STATUS);
  const uint32_t bus = s >> 16 & 0xFu;
  // This combination returns 1 even while the bus-active bit is set; otherwise the answer is
  // simply whether that bit is clear.
  if ((s >> 13 & 7u) == 5u && (bus == 1u || bus == 4u)) return 1;
  return bit(s, 8) ? 0 : 1;
}

uint32_t HAL_TRIVO_I2cGetClockState(uint32_t base) { return rd(base, I2C_MASTER_STATUS) >> 10 & 7u; }

uint32_t HAL_TRIVO_I2cGetRawStatus(uint32_t base) { return rd(base, I2C_MASTER_STATUS) & ~(1u << 31); }

uint32_t HAL_TRIVO_I2cGetComposedStatus(uint32_t base) {
  // The three registers are read one after another, so the summary may mix slightly different
  // moments.
  const uint32_t s = rd(base, I2C_MASTER_STATUS);
  const uint32_t o = rd(base, TRIVO_OPERATIONAL) & TRIVO_OP_READ_MASK;
  const uint32_t t = rd(base, TRIVO_STATE) & kStateWritable;
  uint32_t v = bit(s, 27) | bit(s, 26) << 1 | bit(s, 8) << 2 | bit(s, 9) << 3;
  v |= (s >> 10 & 7u) << 4 | (s >> 13 & 7u) << 7 | (s >> 16 & 0xFu) << 10 | (s >> 20 & 7u) << 13;
  v |= bit(o, 4) << 16 | bit(o, 5) << 17 | bit(o, 8) << 18 | bit(o, 9) << 19 | bit(o, 10) << 20 | bit(o, 11) << 21;
  // The state is copied even when it is not valid, so a reader must check bit 24 before using bits
  // 22-23. Bit 27 is always set.
  v |= (t & 3u) << 22 | bit(t, 2) << 24 | 1u << 27;
  return v;
}

uint32_t HAL_TRIVO_SpiSetDeviceParameters(uint32_t base, const HAL_trivo_SpiDeviceParams *p) {
  if (!p) return HAL_TRIVO_ERR_ARG;
  wr(base, SPI_CONFIG, (p->high_speed ? 1u << 10 : 0) | spi_config_bits(*p));
  wr(base, SPI_IO_CONTROL, spi_io_bits(rd(base, SPI_IO_CONTROL) & 0xFFFu, *p));
  // Stored minus one: a wait of 1 is written as 0 and 64 as 0x3F.
  wr(base, SPI_DEASSERT_WAIT, (p->deassert_wait - 1) & 0x3Fu);
  return HAL_TRIVO_OK;
}

uint32_t HAL_TRIVO_SpiAddDeviceParameterCmds(uint32_t base, uint32_t phys_base, const HAL_trivo_SpiDeviceParams *p,
                                             HAL_trivo_CmdList *list) {
  // Checked up front because the results of append are ignored below; a refused call adds nothing,
  // an accepted one adds four elements.
  if (!p || !list || !list->elements) return HAL_TRIVO_ERR_ARG;
  // Mask 0x320 covers just the bits spi_config_bits produces, leaving the high-speed bit out of
  // the command.
  append(list, phys_base + SPI_CONFIG, spi_config_bits(*p), 0x320u);
  // The polarity bits of the other chip selects come from the register as it stands.
  append(list, phys_base + SPI_IO_CONTROL, spi_io_bits(rd(base, SPI_IO_CONTROL) & 0xF0u, *p) & 0x7FCu, 0x7FCu);
  append(list, phys_base + SPI_DEASSERT_WAIT, (p->deassert_wait - 1) & 0x3Fu, 0x3Fu);
  append(list, phys_base + TRIVO_OPERATIONAL_MASK, kServiceMasks, kServiceMasks);
  return HAL_TRIVO_OK;
}

uint32_t HAL_TRIVO_SpiSetTransferParameters(uint32_t base, const HAL_trivo_SpiTransferParams *p) {
  if (!p) return HAL_TRIVO_ERR_ARG;
  // Drops the word length and both direction flags (bits 0-4, 6 and 7), so nothing from the
  // previous transfer remains. Input-only then sets the no-output bit, and output-only the
  // no-input bit.
  uint32_t cfg = rd(base, TRIVO_CONFIG) & 0x3FF20u;
  if (p->direction == HAL_TRIVO_SPI_INPUT_ONLY) cfg |= 0x40u;
  if (p->direction == HAL_TRIVO_SPI_OUTPUT_ONLY) cfg |= 0x80u;
  wr(base, TRIVO_CONFIG, cfg | ((p->bits_per_word - 1) & 0x1Fu));
  const uint32_t mode = p->mode & 3u;
  wr(base, TRIVO_IO_MODES,
     (rd(base, TRIVO_IO_MODES) & 0x3FFu) | mode << 10 | mode << 12 | (p->bit_shift ? OUTPUT_BIT_SHIFT_EN : 0) |
         (p->pack ? 1u << 15 : 0) | (p->unpack ? 1u << 14 : 0));
  wr(base, TRIVO_OPERATIONAL_MASK, mode == HAL_TRIVO_DMA_MODE ? kServiceMasks : 0);
  wr(base, TRIVO_MX_OUTPUT_COUNT, mode == HAL_TRIVO_BLOCK_MODE ? p->output_words : 0);
  const bool dma_equal = mode == HAL_TRIVO_DMA_MODE && p->input_words == p->output_words;
  // In DMA mode the input count is written only when it differs from the output: 16 in and 16 out
  // write 0, 16 in and 4 out write 16.
  wr(base, TRIVO_MX_INPUT_COUNT, dma_equal ? 0 : p->input_words);
  return HAL_TRIVO_OK;
}

uint32_t HAL_TRIVO_SpiAddTransferParameterCmds(uint32_t phys_base, const HAL_trivo_SpiTransferParams *p,
                                               HAL_trivo_CmdList *list) {
  if (!p || !list || !list->elements) return HAL_TRIVO_ERR_ARG;
  uint32_t cfg = (p->bits_per_word - 1) & 0x1Fu;
  if (p->direction == HAL_TRIVO_SPI_INPUT_ONLY) cfg |= 0x40u;
  if (p->direction == HAL_TRIVO_SPI_OUTPUT_ONLY) cfg |= 0x80u;
  // The mask includes the direction flags only for a known direction. Any other value changes the
  // word length alone, where the register path would clear both flags.
  append(list, phys_base + TRIVO_CONFIG, cfg, p->direction <= HAL_TRIVO_SPI_BIDIRECTIONAL ? 0xDFu : 0x1Fu);
  const uint32_t mode = p->mode & 3u;
  append(list, phys_base + TRIVO_IO_MODES,
         mode << 10 | mode << 12 | (p->bit_shift ? OUTPUT_BIT_SHIFT_EN : 0) | (p->pack ? 1u << 15 : 0) |
             (p->unpack ? 1u << 14 : 0),
         0x1FC00u);
  // The output count is 0 whatever output_words holds, and the input count follows the DMA rule of
  // HAL_TRIVO_SpiSetTransferParameters.
  append(list, phys_base + TRIVO_MX_OUTPUT_COUNT, 0, 0xFFFFu);
  append(list, phys_base + TRIVO_MX_INPUT_COUNT, p->input_words == p->output_words ? 0 : p->input_words, 0xFFFFu);
  return HAL_TRIVO_OK;
}

uint32_t HAL_TRIVO_AddMiniCoreCmd(uint32_t phys_base, uint32_t mini_core, HAL_trivo_CmdList *list) {
  return append(list, phys_base + TRIVO_CONFIG, (mini_core & 0xFu) << 8, 0xF00u);
}

uint32_t HAL_TRIVO_AddStateCmd(uint32_t phys_base, uint32_t state, HAL_trivo_CmdList *list) {
  uint32_t code;
  if (!state_code(state, code)) return HAL_TRIVO_ERR_ARG;
  // One element per call, without reading the current state, so the repeated reset write of
  // HAL_TRIVO_SetState is not added here.
  return append(list, phys_base + TRIVO_STATE, code, 0x3u);
}

}  // extern "C"
