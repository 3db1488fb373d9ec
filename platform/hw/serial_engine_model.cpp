// The serial-engine cores (hw/serial_engine.h): FIFOs, counters, the state
// machine, the I2C tag executor and the SPI shifter, paced at wire speed,
// with the I2C devices and the SPI flash behind them.
#include "hw/serial_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hw/bam.h"
#include "hw/charger.h"
#include "hw/clock_ctrl.h"
#include "hw/hw.h"
#include "run/control.h"

namespace {

constexpr uint32_t kIoModesWritable = 0x1FC00u;
// Block size 4 words, 8 blocks, both directions (decoded as the access layer does).
constexpr uint32_t kIoModesSizes = 1u | 2u << 2 | 1u << 5 | 2u << 7;
constexpr uint32_t kBlockWords = 4;
constexpr uint32_t kOpSticky = 0x0F00u;  // service and max-done bits; 12-13 show unanswered block requests
constexpr uint32_t kI2cErrors = 0x38000FCu;
constexpr uint32_t kFlashPage = 256, kFlashSector = 4096;
constexpr uint32_t kEepromBytes = 8192, kRegsBytes = 256;
constexpr size_t kFrameLogBytes = 64;

// The charger's registers live in its own model (hw/charger.h); the device
// here is only its bus interface, with its own register pointer.
constexpr hw_se_device_kind kCharger = HW_SE_CHARGER;

struct I2cDevice {
  hw_se_device_kind kind;
  std::vector<uint8_t> mem;  // empty for the charger
  uint32_t ptr = 0;
  uint32_t addr_bytes = 0;  // address bytes still expected after a write START

  uint32_t size() const { return kind == kCharger ? kRegsBytes : (uint32_t)mem.size(); }
  uint8_t get(uint32_t i) const { return kind == kCharger ? hw_charger_read((uint8_t)i) : mem[i]; }
  void set(uint32_t i, uint8_t b) {
    if (kind == kCharger)
      hw_charger_write((uint8_t)i, b);
    else
      mem[i] = b;
  }
};

// The SPI flash keeps erased sectors as holes: a sector's bytes exist only
// from its first program until its next erase, so an unused flash costs a
// table of null pointers rather than a resident megabyte of 0xFF.
struct Flash {
  std::unique_ptr<uint8_t[]> sectors[HW_SE_FLASH_BYTES / kFlashSector];

  uint8_t get(uint32_t a) const {
    const auto &s = sectors[a / kFlashSector];
    return s ? s[a % kFlashSector] : 0xFF;
  }
  void program(uint32_t a, uint8_t b) {
    if (b == 0xFF) return;  // programming only clears bits
    auto &s = sectors[a / kFlashSector];
    if (!s) {
      s.reset(new uint8_t[kFlashSector]);
      std::fill_n(s.get(), kFlashSector, 0xFF);
    }
    s[a % kFlashSector] &= b;
  }
  void erase_sector(uint32_t a) { sectors[a / kFlashSector].reset(); }

  bool wel = false;
  uint64_t busy_until = 0;
  std::vector<uint8_t> cmd;  // bytes of the current frame
  uint32_t addr = 0;
};

struct OutWord {
  uint32_t value;
  uint64_t at;        // when it was pushed
  bool ends_fifo_word;
};

struct Core {
  uint32_t n = 0;
  uint32_t config = 0, state = 0, io_modes = 0, op = 0, err = 0, op_mask = 0;
  uint32_t out_count = 0, write_count = 0, in_count = 0, read_count = 0;
  uint32_t out_done = 0, in_done = 0;
  uint32_t out_block_reqs = 0, in_block_reqs = 0, out_words_drained = 0, in_words_unrequested = 0;
  uint32_t out_blocks_granted = 0;  // block requests raised for this transfer
  bool leaving_pause = false;
  std::deque<OutWord> out;
  uint32_t out_fifo_words = 0;
  std::deque<uint32_t> in;
  uint32_t in_pack = 0, in_pack_n = 0;
  uint64_t cursor = 0;
  uint32_t input_hz = HW_SE_INPUT_CLOCK_HZ;
  bool input_fixed = false;  // set by a test: the clock model is not asked
  uint32_t spi_config = 0, spi_io = 0, spi_deassert = 0;
  uint32_t i2c_clk = 0, i2c_status = 0, i2c_config = 0;
  // I2C tag executor.
  enum { kTag, kAddress, kCount, kWriteData } i2c_step = kTag;
  uint8_t tag = 0;
  uint32_t chunk_left = 0, read_left = 0;
  bool hs = false, dropping = false;
  int cur = -1;  // addressed device, -1 none
  bool cur_read = false;
  std::string chunk_hex;
  // SPI frame.
  bool cs_active = false;
  uint32_t frame_cs = 0, frame_words = 0;
  std::string frame_out, frame_in;
  Flash flash;
  std::map<uint32_t, I2cDevice> devices;
  // DMA: input bytes the receive pipe has not taken yet; the end of the
  // transmit pipe's transfer (its EOT descriptor) seen.
  std::vector<uint8_t> dma_in;
  bool dma_eot = false;
  bool dma_held = false;  // a transmit descriptor whose words are still going out
  uint32_t signalled = 0;  // service and error bits the line was raised for
  bool stalled = false;    // the pacer found nothing to do until the next access
};

// The model's state is made on first use and lives for the process: the
// board is installed from other files' static constructors (test fixtures
// boot it before main), which may run before this file's own.
struct ModelState {
  std::mutex lock;
  Core cores[HW_SE_CORES];
  std::deque<std::string> i2c_log, spi_log;
};

ModelState &model_state() {
  static ModelState *state = new ModelState;
  return *state;
}

void log_row(std::deque<std::string> &log, std::string row) {
  if (log.size() >= HW_SE_LOG_ROWS) log.pop_front();
  log.push_back(std::move(row));
}

std::string hex_byte(uint32_t b) {
  char s[8];
  std::snprintf(s, sizeof s, "%02x", b & 0xFFu);
  return s;
}

void i2c_row(Core &c, const char *op, const std::string &extra) {
  log_row(model_state().i2c_log, "{\"bus\":" + std::to_string(c.n) + ",\"op\":\"" + op + "\"" + extra + "}");
}

uint32_t mini_core(const Core &c) { return c.config >> 8 & 0xFu; }
uint32_t word_bits(const Core &c) { return (c.config & 0x1Fu) + 1; }
uint32_t out_mode(const Core &c) { return c.io_modes >> 10 & 3u; }
uint32_t in_mode(const Core &c) { return c.io_modes >> 12 & 3u; }
bool running(const Core &c) { return (c.state & 3u) == 1u; }

uint32_t words_per_fifo_word(const Core &c, bool pack) {
  if (!pack) return 1;
  const uint32_t b = word_bits(c);
  return b <= 8 ? 4 : b <= 16 ? 2 : 1;
}

uint32_t out_limit(const Core &c) { return out_mode(c) == 0 ? c.write_count & 0xFFFFu : c.out_count & 0xFFFFu; }
uint32_t in_limit(const Core &c) { return in_mode(c) == 0 ? c.read_count & 0xFFFFu : c.in_count & 0xFFFFu; }

// Bus bits per second: I2C from the clock control register, SPI at the input clock.
uint64_t bit_rate(const Core &c, bool high_speed) {
  if (mini_core(c) == HW_SE_MINI_CORE_I2C) {
    const uint32_t hsd = c.i2c_clk >> 8 & 7u, f = c.i2c_clk & 0xFFu;
    if (high_speed && hsd) return c.input_hz / (3ull * (hsd + 1));
    return c.input_hz / (2ull * (f + 3));
  }
  return c.input_hz;
}

uint64_t wire_ticks(const Core &c, uint64_t bits) {
  const uint64_t rate = bit_rate(c, c.hs);
  return rate ? (bits * HW_COUNTER_HZ + rate - 1) / rate : 0;
}

// ---- input side ----------------------------------------------------------

// In DMA mode the input leaves through the receive pipe, not the FIFO.
bool input_room(const Core &c) { return in_mode(c) == 3 || c.in.size() < HW_SE_FIFO_WORDS; }

// Bytes a bus word takes in memory on the DMA pipes (1, 2 or 4, low byte first).
uint32_t dma_word_bytes(const Core &c) {
  const uint32_t b = word_bits(c);
  return b <= 8 ? 1 : b <= 16 ? 2 : 4;
}

void flush_input_word(Core &c) {
  if (!c.in_pack_n) return;
  c.in.push_back(c.in_pack);
  c.in_pack = c.in_pack_n = 0;
  c.op |= in_mode(c) == 0 ? HW_SE_OP_IN_SERVICE : 0;
  if (in_mode(c) == 1 && ++c.in_words_unrequested >= kBlockWords) {
    c.in_words_unrequested = 0;
    c.in_block_reqs++;
  }
}

void input_word(Core &c, uint32_t w) {
  if (c.config & 0x80u) return;  // NO_INPUT
  if (in_mode(c) == 3) {
    for (uint32_t i = 0; i < dma_word_bytes(c); i++) c.dma_in.push_back((uint8_t)(w >> (8 * i)));
    c.in_done++;
    return;
  }
  const uint32_t per = words_per_fifo_word(c, c.io_modes & (1u << 15));
  const uint32_t bits = 32 / per;
  const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  c.in_pack |= (w & mask) << (bits * c.in_pack_n);
  if (++c.in_pack_n == per) flush_input_word(c);
  c.in_done++;
  const uint32_t lim = in_limit(c);
  if (lim && c.in_done == lim) {
    flush_input_word(c);
    if (in_mode(c) == 1 && c.in_words_unrequested) {
      c.in_words_unrequested = 0;
      c.in_block_reqs++;
    }
    c.op |= HW_SE_OP_MAX_IN_DONE | HW_SE_OP_IN_SERVICE;
  }
}

// ---- I2C -----------------------------------------------------------------

void i2c_stop(Core &c) {
  if (!(c.i2c_status & HW_SE_I2C_BUS_ACTIVE)) return;
  c.i2c_status &= ~HW_SE_I2C_BUS_ACTIVE;
  c.cur = -1;
  c.hs = false;
  i2c_row(c, "stop", "");
}

void end_chunk(Core &c) {
  i2c_row(c, c.cur_read ? "read" : "write",
          ",\"count\":" + std::to_string(c.chunk_hex.size() / 2) + ",\"bytes\":\"" + c.chunk_hex + "\"");
  c.chunk_hex.clear();
  if (c.tag == 0x83 || c.tag == 0x87) i2c_stop(c);
  c.i2c_step = Core::kTag;
}

uint8_t device_read(I2cDevice &d) {
  const uint8_t b = d.get(d.ptr);
  d.ptr = (d.ptr + 1) % d.size();
  return b;
}

void device_write(I2cDevice &d, uint8_t b) {
  if (d.addr_bytes) {
    const uint32_t shift = 8 * (d.addr_bytes - 1);
    d.ptr = (d.ptr & ~(0xFFu << shift)) | (uint32_t)b << shift;
    d.ptr %= d.size();
    d.addr_bytes--;
    return;
  }
  d.set(d.ptr, b);
  d.ptr = (d.ptr + 1) % d.size();
}

// Wire bits the next output byte costs in the executor's current step.
uint64_t i2c_cost_bits(const Core &c, uint8_t) {
  if (c.dropping) return 0;
  if (c.i2c_step == Core::kAddress || c.i2c_step == Core::kWriteData) return 9;
  return 0;
}

void i2c_address(Core &c, uint8_t b) {
  const bool started = c.i2c_status & HW_SE_I2C_BUS_ACTIVE;
  c.i2c_status |= HW_SE_I2C_BUS_ACTIVE;
  if (b == 0x0F) {  // high-speed master code: nobody answers, the bus switches speed
    c.hs = true;
    i2c_row(c, started ? "restart" : "start", ",\"byte\":\"0x0f\",\"master_code\":true");
    c.i2c_step = Core::kTag;
    return;
  }
  auto it = c.devices.find(b >> 1);
  const bool ack = it != c.devices.end();
  i2c_row(c, started ? "restart" : "start",
          ",\"byte\":\"0x" + hex_byte(b) + "\",\"ack\":" + (ack ? "true" : "false"));
  if (!ack) {
    c.i2c_status |= HW_SE_I2C_ERR_ADDR_NACK;
    i2c_stop(c);
    c.dropping = true;
    return;
  }
  c.cur = (int)(b >> 1);
  c.cur_read = b & 1u;
  I2cDevice &d = it->second;
  d.addr_bytes = c.cur_read ? 0 : d.kind == HW_SE_EEPROM ? 2 : 1;
  c.i2c_step = Core::kTag;
  if (c.tag == 0x8A) {  // a zero-length write: the address alone, then STOP
    i2c_row(c, "write", ",\"count\":0,\"bytes\":\"\"");
    i2c_stop(c);
  }
}

void i2c_byte(Core &c, uint8_t b) {
  if (c.dropping) return;
  switch (c.i2c_step) {
    case Core::kTag:
      c.tag = b;
      if (b == 0x81 || b == 0x8A) {
        c.i2c_step = Core::kAddress;
      } else if (b == 0x82 || b == 0x83 || b == 0x85 || b == 0x86 || b == 0x87) {
        c.i2c_step = Core::kCount;
        if (b >= 0x85) input_word(c, b);
      } else if (b == 0x93) {
        if (in_mode(c) == 3) input_word(c, b);  // the flush marks the input stream's end for the pipe
      } else if (b != 0x96) {
        c.i2c_status |= HW_SE_I2C_ERR_BAD_TAG;
        i2c_stop(c);
        c.dropping = true;
      }
      return;
    case Core::kAddress:
      i2c_address(c, b);
      return;
    case Core::kCount:
      c.chunk_left = b;
      if (c.tag >= 0x85) {
        input_word(c, b);
        c.read_left = b;
        c.cur_read = true;
        if (!b) end_chunk(c);
      } else {
        c.cur_read = false;
        c.i2c_step = Core::kWriteData;
        if (!b) end_chunk(c);
      }
      return;
    case Core::kWriteData:
      if (c.cur >= 0) device_write(c.devices[(uint32_t)c.cur], b);
      c.chunk_hex += hex_byte(b);
      if (--c.chunk_left == 0) end_chunk(c);
      return;
  }
}

// One byte read from the addressed device into the input stream.
void i2c_read_step(Core &c) {
  uint8_t b = 0xFF;
  if (c.cur >= 0) b = device_read(c.devices[(uint32_t)c.cur]);
  c.chunk_hex += hex_byte(b);
  input_word(c, b);
  if (--c.read_left == 0) end_chunk(c);
}

// ---- SPI -----------------------------------------------------------------

bool flash_busy(const Flash &f, uint64_t now) { return now < f.busy_until; }

uint8_t flash_byte(Flash &f, uint8_t b, uint64_t now) {
  f.cmd.push_back(b);
  const size_t i = f.cmd.size() - 1;
  const uint8_t op = f.cmd[0];
  if (op == 0x05) return i ? (uint8_t)((flash_busy(f, now) ? 1 : 0) | (f.wel ? 2 : 0)) : 0xFF;
  if (flash_busy(f, now)) return 0xFF;
  switch (op) {
    case 0x9F:
      return i >= 1 && i <= 3 ? (uint8_t)(HW_SE_FLASH_ID >> (8 * (3 - i))) : 0xFF;
    case 0x03:
    case 0x02:
    case 0x20:
      if (i >= 1 && i <= 3) {
        f.addr = (f.addr << 8 | b) & (HW_SE_FLASH_BYTES - 1);
        return 0xFF;
      }
      if (i < 4) return 0xFF;
      if (op == 0x03) {
        const uint8_t v = f.get(f.addr);
        f.addr = (f.addr + 1) % HW_SE_FLASH_BYTES;
        return v;
      }
      if (op == 0x02 && f.wel) {
        f.program(f.addr, b);
        f.addr = (f.addr & ~(kFlashPage - 1)) | ((f.addr + 1) & (kFlashPage - 1));
      }
      return 0xFF;
    default:
      return 0xFF;
  }
}

void flash_deselect(Flash &f, uint64_t now) {
  if (f.cmd.empty()) return;
  const uint8_t op = f.cmd[0];
  if (!flash_busy(f, now)) {
    if (op == 0x06 && f.cmd.size() == 1) f.wel = true;
    if (op == 0x04 && f.cmd.size() == 1) f.wel = false;
    if (op == 0x02 && f.wel && f.cmd.size() > 4) {
      f.wel = false;
      f.busy_until = now + hw::us_to_ticks(HW_SE_FLASH_PROGRAM_US);
    }
    if (op == 0x20 && f.wel && f.cmd.size() >= 4) {
      f.erase_sector(f.addr);
      f.wel = false;
      f.busy_until = now + hw::us_to_ticks(HW_SE_FLASH_ERASE_US);
    }
  }
  f.cmd.clear();
  f.addr = 0;
}

void spi_deselect(Core &c, uint64_t now) {
  if (!c.cs_active) return;
  c.cs_active = false;
  if (c.frame_cs == 0) flash_deselect(c.flash, now);
  log_row(model_state().spi_log, "{\"bus\":" + std::to_string(c.n) + ",\"cs\":" + std::to_string(c.frame_cs) +
                         ",\"words\":" + std::to_string(c.frame_words) + ",\"out\":\"" + c.frame_out +
                         "\",\"in\":\"" + c.frame_in + "\"}");
  c.frame_out.clear();
  c.frame_in.clear();
  c.frame_words = 0;
}

// One word shifted out and one in (most significant byte first for wide words).
void spi_word(Core &c, uint32_t out, uint64_t now) {
  if (!c.cs_active) {
    c.cs_active = true;
    c.frame_cs = c.spi_io >> 2 & 3u;
  }
  const uint32_t bits = word_bits(c);
  const uint32_t bytes = (bits + 7) / 8;
  uint32_t in = 0;
  for (uint32_t i = 0; i < bytes; i++) {
    const uint8_t ob = (uint8_t)(out >> (8 * (bytes - 1 - i)));
    uint8_t ib = 0xFF;
    if (c.spi_config & HW_SE_SPI_LOOPBACK)
      ib = ob;
    else if (c.frame_cs == 0)
      ib = flash_byte(c.flash, ob, now);
    in = in << 8 | ib;
    if (c.frame_out.size() < 2 * kFrameLogBytes) {
      c.frame_out += hex_byte(ob);
      c.frame_in += hex_byte(ib);
    }
  }
  c.frame_words++;
  if (bits < 32) in &= (1u << bits) - 1;
  input_word(c, in);
}

bool spi_done(const Core &c) {
  const bool out_done = (c.config & 0x40u) || (out_limit(c) && c.out_done >= out_limit(c));
  const bool in_done = (c.config & 0x80u) || (in_limit(c) && c.in_done >= in_limit(c));
  return out_done && in_done;
}

// ---- the core's progress -------------------------------------------------

// Output blocks the transfer needs (FIFO words of its output count); a
// core without a count asks for as long as it runs.
uint32_t out_blocks_needed(const Core &c) {
  const uint32_t lim = out_limit(c);
  if (!lim) return UINT32_MAX;
  const uint32_t per = words_per_fifo_word(c, c.io_modes & (1u << 14));
  return ((lim + per - 1) / per + kBlockWords - 1) / kBlockWords;
}

void grant_out_block(Core &c) {
  if (c.out_blocks_granted >= out_blocks_needed(c)) return;
  c.out_blocks_granted++;
  c.out_block_reqs++;
}

void output_consumed(Core &c, const OutWord &w) {
  c.out_done++;
  if (w.ends_fifo_word) {
    c.out_fifo_words--;
    if (out_mode(c) == 1 && ++c.out_words_drained >= kBlockWords) {
      c.out_words_drained = 0;
      grant_out_block(c);
    }
  }
  const uint32_t lim = out_limit(c);
  if (lim && c.out_done == lim) c.op |= HW_SE_OP_MAX_OUT_DONE | HW_SE_OP_OUT_SERVICE;
}

// Moves the core forward to `now`: each byte or word finishes one wire time
// after the previous one (or after it was pushed onto an idle bus).
void advance(Core &c, uint64_t now) {
  while (running(c)) {
    if (mini_core(c) == HW_SE_MINI_CORE_I2C) {
      if (c.dropping) return;  // stopped on an error until the core leaves run state
      if (c.read_left) {
        if (!input_room(c)) return;
        const uint64_t end = c.cursor + wire_ticks(c, 9);
        if (end > now) return;
        c.cursor = end;
        i2c_read_step(c);
        continue;
      }
      if (c.out.empty()) return;
      const OutWord w = c.out.front();
      const uint64_t start = std::max(c.cursor, w.at);
      const uint64_t end = start + wire_ticks(c, i2c_cost_bits(c, (uint8_t)w.value));
      if (end > now) return;
      if (c.i2c_step == Core::kCount && c.tag >= 0x85 && !input_room(c)) return;
      if (c.i2c_step == Core::kTag && (w.value & 0xFF) >= 0x85 && (w.value & 0xFF) <= 0x87 && !input_room(c))
        return;
      c.cursor = end;
      c.out.pop_front();
      i2c_byte(c, (uint8_t)w.value);
      output_consumed(c, w);
    } else if (mini_core(c) == HW_SE_MINI_CORE_SPI) {
      const bool no_output = c.config & 0x40u;
      if (spi_done(c)) {
        if (!(c.spi_io & (1u << 8))) spi_deselect(c, c.cursor);
        return;
      }
      if (!input_room(c) && !(c.config & 0x80u)) return;
      uint64_t start = c.cursor;
      uint32_t value = 0;
      if (!no_output) {
        if (c.out.empty()) return;
        start = std::max(c.cursor, c.out.front().at);
        value = c.out.front().value;
      } else if (!in_limit(c)) {
        return;
      }
      const uint64_t end = start + wire_ticks(c, word_bits(c));
      if (end > now) return;
      c.cursor = end;
      if (!no_output) {
        const OutWord w = c.out.front();
        c.out.pop_front();
        spi_word(c, value, end);
        output_consumed(c, w);
      } else {
        spi_word(c, 0, end);
      }
    } else {
      return;
    }
  }
}

void enter_reset(Core &c, uint64_t now) {
  if (mini_core(c) == HW_SE_MINI_CORE_I2C && (c.i2c_status & HW_SE_I2C_BUS_ACTIVE)) i2c_stop(c);
  spi_deselect(c, now);
  c.state = 0;
  c.leaving_pause = false;
  c.out.clear();
  c.in.clear();
  c.out_fifo_words = c.in_pack = c.in_pack_n = 0;
  c.out_done = c.in_done = 0;
  c.out_block_reqs = c.in_block_reqs = c.out_words_drained = c.in_words_unrequested = 0;
  c.out_blocks_granted = 0;
  c.op &= ~kOpSticky;
  c.i2c_step = Core::kTag;
  c.chunk_left = c.read_left = 0;
  c.dropping = c.hs = false;
  c.cur = -1;
  c.chunk_hex.clear();
  c.signalled = 0;
  c.dma_in.clear();
  c.dma_eot = false;
  c.dma_held = false;
}

// The core's input clock is its mini-core's branch of the clock controller
// (the I2C or SPI application clock of the same core), read at each start.
void take_input_clock(Core &c) {
  if (c.input_fixed) return;
  const char *kind = mini_core(c) == HW_SE_MINI_CORE_SPI ? "spi" : "i2c";
  char name[48];
  std::snprintf(name, sizeof name, "gcc_blsp1_qup%u_%s_apps_clk", c.n, kind);
  hw_clock_state s{};
  if (hw_clock_get(name, &s) == 0 && s.hz) c.input_hz = s.hz;
}

void enter_run(Core &c, uint64_t now) {
  if ((c.state & 3u) == 0) {
    take_input_clock(c);
    c.cursor = std::max(c.cursor, now);
    // A block request for every free block of the output FIFO.
    if (out_mode(c) == 1 && !(c.config & 0x40u))
      for (uint32_t b = 0; b < HW_SE_FIFO_WORDS / kBlockWords; b++) grant_out_block(c);
  }
  c.state = 1;
  c.leaving_pause = false;
}

void write_state(Core &c, uint32_t v, uint64_t now) {
  switch (v & 3u) {
    case 1:
      enter_run(c, now);
      break;
    case 3:
      c.state = 3;
      break;
    default:  // 0 or 2: towards reset; from pause the first write only leaves pause
      if ((c.state & 3u) == 3u && !c.leaving_pause) {
        c.leaving_pause = true;
      } else {
        enter_reset(c, now);
      }
  }
}

void power_on_core(Core &c) {
  enter_reset(c, 0);
  c.config = c.io_modes = c.err = c.op_mask = c.op = 0;
  c.out_count = c.write_count = c.in_count = c.read_count = 0;
  c.spi_config = c.spi_io = c.spi_deassert = 0;
  c.i2c_clk = c.i2c_status = c.i2c_config = 0;
  c.cursor = 0;
  c.flash.cmd.clear();
  c.flash.wel = false;
  c.flash.busy_until = 0;
}

uint32_t operational(const Core &c) {
  uint32_t v = c.op & kOpSticky;
  if (c.out_block_reqs) v |= HW_SE_OP_OUT_BLOCK_REQ | HW_SE_OP_OUT_SERVICE;
  if (c.in_block_reqs) v |= HW_SE_OP_IN_BLOCK_REQ | HW_SE_OP_IN_SERVICE;
  if (c.out_fifo_words) v |= HW_SE_OP_OUT_NOT_EMPTY;
  if (!c.in.empty()) v |= HW_SE_OP_IN_NOT_EMPTY;
  return v;
}

// Service and error bits not yet signalled; the line is raised for them.
bool newly_signalled(Core &c) {
  const uint32_t op = operational(c) & (HW_SE_OP_OUT_SERVICE | HW_SE_OP_IN_SERVICE) & ~c.op_mask;
  const uint32_t now = op | (c.err ? 1u : 0u) | ((c.i2c_status & kI2cErrors) ? 2u : 0u);
  const bool raise = (now & ~c.signalled) != 0;
  c.signalled = now;
  return raise;
}

uint32_t reg_read(Core &c, uint32_t off) {
  switch (off) {
    case HW_SE_CONFIG: return c.config;
    case HW_SE_STATE: return (c.state & 3u) | HW_SE_STATE_VALID;
    case HW_SE_IO_MODES: return (c.io_modes & kIoModesWritable) | kIoModesSizes;
    case HW_SE_OPERATIONAL: return operational(c);
    case HW_SE_ERROR_FLAGS: return c.err;
    case HW_SE_OPERATIONAL_MASK: return c.op_mask;
    case HW_SE_VERSION: return HW_SE_HW_VERSION;
    case HW_SE_MX_OUTPUT_COUNT: return c.out_count;
    case HW_SE_MX_WRITE_COUNT: return c.write_count;
    case HW_SE_MX_INPUT_COUNT: return c.in_count;
    case HW_SE_MX_READ_COUNT: return c.read_count;
    case HW_SE_MX_OUTPUT_CNT_CURRENT:
      return out_mode(c) == 3 ? c.out_done & 0xFFFFu : ((c.out_count & 0xFFFFu) - c.out_done) & 0xFFFFu;
    case HW_SE_MX_WRITE_CNT_CURRENT: return ((c.write_count & 0xFFFFu) - c.out_done) & 0xFFFFu;
    case HW_SE_MX_INPUT_CNT_CURRENT:
      return in_mode(c) == 3 ? c.in_done & 0xFFFFu : ((c.in_count & 0xFFFFu) - c.in_done) & 0xFFFFu;
    case HW_SE_MX_READ_CNT_CURRENT: return ((c.read_count & 0xFFFFu) - c.in_done) & 0xFFFFu;
    case HW_SE_INPUT_FIFO_WORD_CNT: return (uint32_t)c.in.size();
    case HW_SE_INPUT_FIFO: {
      if (c.in.empty()) return 0;
      const uint32_t w = c.in.front();
      c.in.pop_front();
      return w;
    }
    case HW_SE_SPI_CONFIG: return c.spi_config;
    case HW_SE_SPI_IO_CONTROL: return c.spi_io;
    case HW_SE_SPI_DEASSERT_WAIT: return c.spi_deassert;
    case HW_SE_I2C_CLK_CTL: return c.i2c_clk;
    case HW_SE_I2C_STATUS: return c.i2c_status;
    case HW_SE_I2C_CONFIG: return c.i2c_config;
    default: return 0;
  }
}

void push_output(Core &c, uint32_t v, uint64_t now) {
  if (c.out_fifo_words >= HW_SE_FIFO_WORDS) {
    c.err |= HW_SE_ERR_OUT_OVERRUN;
    return;
  }
  const uint32_t per = words_per_fifo_word(c, c.io_modes & (1u << 14));
  const uint32_t bits = 32 / per;
  const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  // A packed FIFO word may carry fewer words than it has room for at the
  // end of a transfer: words beyond the output count are not sent.
  const uint32_t lim = out_limit(c);
  uint32_t queued = c.out_done + (uint32_t)c.out.size();
  uint32_t take = per;
  if (lim) take = std::min<uint32_t>(per, lim > queued ? lim - queued : 0);
  if (!take) return;
  for (uint32_t i = 0; i < take; i++) c.out.push_back({v >> (bits * i) & mask, now, i + 1 == take});
  c.out_fifo_words++;
}

void reg_write(Core &c, uint32_t off, uint32_t v, uint64_t now) {
  switch (off) {
    case HW_SE_CONFIG: c.config = v & 0x3FFFFu; break;
    case HW_SE_STATE: write_state(c, v, now); break;
    case HW_SE_IO_MODES: c.io_modes = v & 0x1FFFFu; break;
    case HW_SE_SW_RESET: power_on_core(c); break;
    case HW_SE_OPERATIONAL: {
      // A block request is answered by clearing the service bit it raised;
      // requests not yet answered raise it again.
      const uint32_t clear = v & 0xCFF0u;
      if (clear & HW_SE_OP_OUT_SERVICE && c.out_block_reqs) c.out_block_reqs--;
      if (clear & HW_SE_OP_IN_SERVICE && c.in_block_reqs) c.in_block_reqs--;
      c.op &= ~(clear & kOpSticky);
      c.signalled &= ~(clear & (HW_SE_OP_OUT_SERVICE | HW_SE_OP_IN_SERVICE));
      break;
    }
    case HW_SE_ERROR_FLAGS: c.err &= ~(v & 0xBCu); break;
    case HW_SE_OPERATIONAL_MASK: c.op_mask = v; break;
    case HW_SE_MX_OUTPUT_COUNT: c.out_count = v & 0x8000FFFFu; break;
    case HW_SE_MX_WRITE_COUNT: c.write_count = v & 0xFFFFu; break;
    case HW_SE_MX_INPUT_COUNT: c.in_count = v & 0x8000FFFFu; break;
    case HW_SE_MX_READ_COUNT: c.read_count = v & 0xFFFFu; break;
    case HW_SE_OUTPUT_FIFO: push_output(c, v, now); break;
    case HW_SE_SPI_CONFIG: c.spi_config = v & 0x7FFu; break;
    case HW_SE_SPI_IO_CONTROL: c.spi_io = v & 0xFFFu; break;
    case HW_SE_SPI_DEASSERT_WAIT: c.spi_deassert = v & 0x3Fu; break;
    case HW_SE_I2C_CLK_CTL: c.i2c_clk = v; break;
    case HW_SE_I2C_STATUS: c.i2c_status &= ~(v & kI2cErrors); break;
    case HW_SE_I2C_CONFIG: c.i2c_config = v & 0xFu; break;
    case HW_SE_I2C_BUS_CLEAR:
      if (v & 1u) {
        i2c_row(c, "bus_clear", "");
        c.i2c_status &= ~HW_SE_I2C_BUS_ACTIVE;
      }
      break;
    default: break;
  }
}

void refresh_next_step();

uint32_t mmio_read(void *ctx, uint32_t off) {
  Core &c = *static_cast<Core *>(ctx);
  const uint64_t now = hw_clock_now();
  bool raise;
  uint32_t v;
  {
    std::lock_guard<std::mutex> l(model_state().lock);
    advance(c, now);
    v = reg_read(c, off);
    advance(c, now);  // a pop may have made room for the input
    raise = newly_signalled(c);
    c.stalled = false;
    refresh_next_step();
  }
  if (raise) hw_intc_raise(HW_SE_IRQ(c.n));
  return v;
}

void mmio_write(void *ctx, uint32_t off, uint32_t v) {
  Core &c = *static_cast<Core *>(ctx);
  const uint64_t now = hw_clock_now();
  bool raise;
  {
    std::lock_guard<std::mutex> l(model_state().lock);
    advance(c, now);
    reg_write(c, off, v, now);
    advance(c, now);
    raise = newly_signalled(c);
    c.stalled = false;
    refresh_next_step();
  }
  if (raise) hw_intc_raise(HW_SE_IRQ(c.n));
}

// ---- interrupt mode: the cores' deadlines ------------------------------------
//
// A running core with a service interrupt unmasked moves on its own: the
// end of its next byte (SPI word) is a deadline of the platform's clock
// (hw_model_deadline_hook), and when it is due the poll moves every such
// core up to it and raises the lines newly due. So a driver waiting for its
// interrupt sees the transfer at wire speed, on virtual time too (the
// kernel jumps to the deadline when every thread waits). A core that cannot
// move (its input FIFO full, nothing queued) rests until the next register
// access.

// When the core's next byte or word ends, or UINT64_MAX. Lock held.
uint64_t next_step(const Core &c) {
  const bool masked = (c.op_mask & (HW_SE_OP_OUT_SERVICE | HW_SE_OP_IN_SERVICE)) ==
                      (HW_SE_OP_OUT_SERVICE | HW_SE_OP_IN_SERVICE);
  if (!running(c) || c.stalled || (masked && out_mode(c) != 3)) return UINT64_MAX;
  if (mini_core(c) == HW_SE_MINI_CORE_I2C) {
    if (c.dropping) return UINT64_MAX;
    if (c.read_left) return input_room(c) ? c.cursor + wire_ticks(c, 9) : UINT64_MAX;
    if (c.out.empty()) return UINT64_MAX;
    return std::max(c.cursor, c.out.front().at) + wire_ticks(c, i2c_cost_bits(c, (uint8_t)c.out.front().value));
  }
  if (mini_core(c) == HW_SE_MINI_CORE_SPI) {
    if (spi_done(c)) return UINT64_MAX;
    if (c.config & 0x40u) return in_limit(c) ? c.cursor + wire_ticks(c, word_bits(c)) : UINT64_MAX;
    if (c.out.empty()) return UINT64_MAX;
    return std::max(c.cursor, c.out.front().at) + wire_ticks(c, word_bits(c));
  }
  return UINT64_MAX;
}

std::atomic<uint64_t> g_next_step{UINT64_MAX};

// Lock held.
void refresh_next_step() {
  uint64_t t = UINT64_MAX;
  for (const Core &c : model_state().cores) t = std::min(t, next_step(c));
  g_next_step.store(t, std::memory_order_release);
}

uint64_t deadline_next() { return g_next_step.load(std::memory_order_acquire); }

bool dma_settle(Core &c, bool &kick);

void deadline_poll() {
  const uint64_t next = g_next_step.load(std::memory_order_acquire);
  if (next == UINT64_MAX || next > hw_clock_now()) return;  // the common case: no clock read
  ModelState &m = model_state();
  uint32_t lines = 0, kicks = 0;
  bool bam = false;
  {
    std::lock_guard<std::mutex> l(m.lock);
    const uint64_t now = hw_clock_now();
    for (uint32_t i = 0; i < HW_SE_CORES; i++) {
      Core &c = m.cores[i];
      if (next_step(c) > now) continue;
      const uint64_t before = c.cursor;
      const size_t out_before = c.out.size();
      advance(c, now);
      if (c.cursor == before && c.out.size() == out_before) c.stalled = true;
      if (newly_signalled(c)) lines |= 1u << i;
      bool kick = false;
      if (dma_settle(c, kick)) bam = true;
      if (kick) kicks |= 1u << i;
    }
    refresh_next_step();
  }
  for (uint32_t i = 0; i < HW_SE_CORES; i++)
    if (lines & (1u << i)) hw_intc_raise(HW_SE_IRQ(i + 1));
  if (bam) hw_intc_raise(HW_BAM_BLSP_IRQ);
  // The far end takes the descriptor whose words have gone out, and the next.
  for (uint32_t i = 0; i < HW_SE_CORES; i++)
    if ((kicks & (1u << i)) && i + 1 <= HW_SE_DMA_CORES) hw_bam_kick(HW_BAM_BLSP_BASE, HW_SE_BAM_TX_PIPE(i + 1));
}

// ---- DMA pipes -------------------------------------------------------------
//
// Core n's output is transmit pipe HW_SE_BAM_TX_PIPE(n) of the serial
// block's BAM and its input receive pipe HW_SE_BAM_RX_PIPE(n). A command
// descriptor's elements are register writes into the core (through their
// masks); a data descriptor's bytes are bus words for the output in DMA
// mode. The wire runs as the words arrive; the input goes into the posted
// receive buffers, and what they cannot take waits for the next posting.
// A data descriptor completes when its words have gone out at wire speed
// (the cores' deadlines move them, as in interrupt mode), so the BAM reports
// it, and its interrupt, when the bytes would have left.

constexpr uint32_t kDescCmd = 1u << 27, kDescEot = 1u << 30;

Core *core_at_phys(uint32_t addr24) {
  for (Core &c : model_state().cores)
    if ((addr24 & ~(HW_SE_WINDOW_BYTES - 1)) == (HW_SE_BASE(c.n) & 0xFFFFFFu)) return &c;
  return nullptr;
}

void command_elements(const uint8_t *data, uint32_t len, uint64_t now) {
  for (uint32_t i = 0; i + 16 <= len; i += 16) {
    uint32_t w[3];
    for (uint32_t k = 0; k < 3; k++)
      w[k] = (uint32_t)data[i + 4 * k] | (uint32_t)data[i + 4 * k + 1] << 8 | (uint32_t)data[i + 4 * k + 2] << 16 |
             (uint32_t)data[i + 4 * k + 3] << 24;
    if (w[0] >> 24) continue;  // only writes are executed
    Core *c = core_at_phys(w[0] & 0xFFFFFFu);
    if (!c) continue;
    const uint32_t off = w[0] & (HW_SE_WINDOW_BYTES - 1);
    // Write-one-to-clear and FIFO registers take the masked value alone.
    const bool plain = off == HW_SE_OPERATIONAL || off == HW_SE_ERROR_FLAGS || off == HW_SE_OUTPUT_FIFO ||
                       off == HW_SE_SW_RESET || off == HW_SE_I2C_STATUS || off == HW_SE_I2C_BUS_CLEAR ||
                       off == HW_SE_INPUT_FIFO;
    const uint32_t old = plain ? 0 : reg_read(*c, off);
    advance(*c, now);
    reg_write(*c, off, (old & ~w[2]) | (w[1] & w[2]), now);
  }
}

// Hands the waiting input to the receive pipe; true when its line is to be raised.
bool flush_dma_in(Core &c) {
  if (c.dma_in.empty() || c.n > HW_SE_DMA_CORES) return false;
  int raise = 0;
  const uint32_t taken = hw_bam_rx_stream(HW_BAM_BLSP_BASE, HW_SE_BAM_RX_PIPE(c.n), c.dma_in.data(),
                                          (uint32_t)c.dma_in.size(), 0, &raise);
  c.dma_in.erase(c.dma_in.begin(), c.dma_in.begin() + taken);
  return raise != 0;
}

void raise_after(bool core_line, bool bam_line, uint32_t n) {
  if (core_line) hw_intc_raise(HW_SE_IRQ(n));
  if (bam_line) hw_intc_raise(HW_BAM_BLSP_IRQ);
}

// After a DMA core moved: the chip select released after the EOT
// descriptor's words, the input handed to the receive pipe (true when its
// line is to be raised), and `kick` set when the held transmit descriptor's
// words have all gone out. Lock held.
bool dma_settle(Core &c, bool &kick) {
  if (c.out.empty()) {
    if (c.dma_eot && mini_core(c) == HW_SE_MINI_CORE_SPI && !(c.spi_io & (1u << 8))) spi_deselect(c, c.cursor);
    if (c.dma_eot) c.dma_eot = false;
    kick = c.dma_held;
  }
  return flush_dma_in(c);
}

// A transmit descriptor: a command descriptor is executed at once; a data
// descriptor's words join the output and the descriptor is held (refused)
// until they have gone out at wire speed, when the cores' deadline kicks the
// pipe and it completes.
int dma_tx(void *ctx, uint32_t, const uint8_t *data, uint32_t len, uint32_t word1) {
  Core &c = *static_cast<Core *>(ctx);
  const uint64_t now = hw_clock_now();
  bool raise, bam_raise, kick = false;
  int taken = 1;
  {
    std::lock_guard<std::mutex> l(model_state().lock);
    advance(c, now);
    if (c.dma_held) {
      taken = c.out.empty() ? 1 : 0;
      if (taken) c.dma_held = false;
    } else if (word1 & kDescCmd) {
      command_elements(data, len, now);
    } else if (out_mode(c) == 3 && data) {
      const uint32_t wb = dma_word_bytes(c);
      for (uint32_t i = 0; i + wb <= len; i += wb) {
        uint32_t w = 0;
        for (uint32_t k = 0; k < wb; k++) w |= (uint32_t)data[i + k] << (8 * k);
        c.out.push_back({w, now, false});
      }
      if (word1 & kDescEot) c.dma_eot = true;
      c.stalled = false;
      advance(c, now);
      if (!c.out.empty()) {
        c.dma_held = true;
        taken = 0;
      }
    } else if (data && len) {
      c.err |= HW_SE_ERR_OUT_OVERRUN;  // data for a core not in DMA mode
    }
    bam_raise = dma_settle(c, kick);
    if (!taken) c.dma_held = true;
    raise = newly_signalled(c);
    refresh_next_step();
  }
  raise_after(raise, bam_raise, c.n);
  return taken;
}

void dma_rx_ready(void *ctx, uint32_t) {
  Core &c = *static_cast<Core *>(ctx);
  bool bam_raise;
  {
    std::lock_guard<std::mutex> l(model_state().lock);
    bam_raise = flush_dma_in(c);
  }
  raise_after(false, bam_raise, c.n);
}

void power_on() {
  std::lock_guard<std::mutex> l(model_state().lock);
  for (Core &c : model_state().cores) power_on_core(c);
}

Core *core_of(uint32_t n) { return n >= 1 && n <= HW_SE_CORES ? &model_state().cores[n - 1] : nullptr; }

I2cDevice *device_of(uint32_t core, uint32_t addr) {
  Core *c = core_of(core);
  if (!c) return nullptr;
  auto it = c->devices.find(addr);
  return it == c->devices.end() ? nullptr : &it->second;
}

size_t copy_out(const std::string &s, char *out, size_t size) {
  if (out && size) {
    const size_t n = std::min(s.size(), size - 1);
    s.copy(out, n);
    out[n] = '\0';
  }
  return s.size();
}

std::string log_json(const std::deque<std::string> &log) {
  std::string s = "[";
  for (size_t i = 0; i < log.size(); i++) s += (i ? "," : "") + log[i];
  return s + "]";
}

bool parse_u32(const std::string &s, uint32_t &v) {
  if (s.empty()) return false;
  char *end = nullptr;
  const unsigned long x = std::strtoul(s.c_str(), &end, 0);
  if (*end || x > 0xFFFFFFFFul) return false;
  v = (uint32_t)x;
  return true;
}

std::string i2c_command(const std::vector<std::string> &args, std::string &error) {
  std::lock_guard<std::mutex> l(model_state().lock);
  if (args.size() == 1 && args[0] == "log") return "\"log\":" + log_json(model_state().i2c_log);
  uint32_t bus = 0, addr = 0;
  if (args.size() == 4 && args[0] == "add" && parse_u32(args[1], bus) && parse_u32(args[2], addr) &&
      (args[3] == "regs" || args[3] == "eeprom")) {
    Core *c = core_of(bus);
    if (!c || addr > 0x7F || c->devices.count(addr)) {
      error = "no such bus, bad address, or address taken";
      return "";
    }
    const hw_se_device_kind kind = args[3] == "regs" ? HW_SE_REGS : HW_SE_EEPROM;
    c->devices[addr] = I2cDevice{kind, std::vector<uint8_t>(kind == HW_SE_REGS ? kRegsBytes : kEepromBytes, 0)};
    return "\"bus\":" + std::to_string(bus) + ",\"addr\":" + std::to_string(addr);
  }
  error = "usage: i2c log | i2c add <bus 1-6> <addr> regs|eeprom";
  return "";
}

std::string spi_command(const std::vector<std::string> &args, std::string &error) {
  if (args.size() != 1 || args[0] != "log") {
    error = "usage: spi log";
    return "";
  }
  std::lock_guard<std::mutex> l(model_state().lock);
  return "\"log\":" + log_json(model_state().spi_log);
}

}  // namespace

extern "C" {

void hw_serial_engine_install(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    for (uint32_t n = 1; n <= HW_SE_CORES; n++) {
      model_state().cores[n - 1].n = n;
      hw_mmio_add(HW_SE_BASE(n), HW_SE_WINDOW_BYTES, mmio_read, mmio_write, &model_state().cores[n - 1]);
    }
    power_on();
    hw_power_on_hook_add(power_on);
    hw_model_deadline_hook(deadline_next, deadline_poll);
    // The serial block's BAM (also the first UART's; adding it is idempotent).
    hw_bam_add(HW_BAM_BLSP_BASE, HW_BAM_BLSP_SIZE, HW_BAM_BLSP_IRQ, HW_BAM_BLSP_PIPES);
    hw_bam_set_enabled_at_power_on(HW_BAM_BLSP_BASE, 1);
    for (Core &c : model_state().cores) {
      if (c.n > HW_SE_DMA_CORES) break;
      const hw_bam_far_end fe{nullptr, dma_rx_ready, &c, dma_tx};
      hw_bam_set_pipe_far_end(HW_BAM_BLSP_BASE, HW_SE_BAM_TX_PIPE(c.n), &fe);
      hw_bam_set_pipe_far_end(HW_BAM_BLSP_BASE, HW_SE_BAM_RX_PIPE(c.n), &fe);
    }
    model_state().cores[HW_SE_CHARGER_BUS - 1].devices[HW_SE_CHARGER_ADDR] = I2cDevice{kCharger, {}};
  });
}

int hw_se_i2c_add(uint32_t core, uint32_t addr, hw_se_device_kind kind) {
  std::lock_guard<std::mutex> l(model_state().lock);
  Core *c = core_of(core);
  if (!c || addr > 0x7F || c->devices.count(addr) || (kind != HW_SE_REGS && kind != HW_SE_EEPROM)) return -1;
  c->devices[addr] = I2cDevice{kind, std::vector<uint8_t>(kind == HW_SE_REGS ? kRegsBytes : kEepromBytes, 0)};
  return 0;
}

int hw_se_i2c_remove(uint32_t core, uint32_t addr) {
  std::lock_guard<std::mutex> l(model_state().lock);
  Core *c = core_of(core);
  return c && c->devices.erase(addr) ? 0 : -1;
}

int hw_se_i2c_peek(uint32_t core, uint32_t addr, uint32_t offset, uint8_t *out, uint32_t len) {
  std::lock_guard<std::mutex> l(model_state().lock);
  I2cDevice *d = device_of(core, addr);
  if (!d || (uint64_t)offset + len > d->size()) return -1;
  for (uint32_t i = 0; i < len; i++) out[i] = d->get(offset + i);
  return 0;
}

int hw_se_i2c_poke(uint32_t core, uint32_t addr, uint32_t offset, const uint8_t *in, uint32_t len) {
  std::lock_guard<std::mutex> l(model_state().lock);
  I2cDevice *d = device_of(core, addr);
  if (!d || (uint64_t)offset + len > d->size()) return -1;
  for (uint32_t i = 0; i < len; i++) d->set(offset + i, in[i]);
  return 0;
}

int hw_se_flash_peek(uint32_t core, uint32_t offset, uint8_t *out, uint32_t len) {
  std::lock_guard<std::mutex> l(model_state().lock);
  Core *c = core_of(core);
  if (!c || (uint64_t)offset + len > HW_SE_FLASH_BYTES) return -1;
  for (uint32_t i = 0; i < len; i++) out[i] = c->flash.get(offset + i);
  return 0;
}

void hw_se_set_input_clock(uint32_t core, uint32_t hz) {
  std::lock_guard<std::mutex> l(model_state().lock);
  if (Core *c = core_of(core)) {
    c->input_hz = hz;
    c->input_fixed = true;
  }
}

uint64_t hw_se_wire_bits_per_second(uint32_t core) {
  std::lock_guard<std::mutex> l(model_state().lock);
  Core *c = core_of(core);
  return c ? bit_rate(*c, c->hs) : 0;
}

size_t hw_se_i2c_log_json(char *out, size_t size) {
  std::lock_guard<std::mutex> l(model_state().lock);
  return copy_out(log_json(model_state().i2c_log), out, size);
}

size_t hw_se_spi_log_json(char *out, size_t size) {
  std::lock_guard<std::mutex> l(model_state().lock);
  return copy_out(log_json(model_state().spi_log), out, size);
}

void hw_se_logs_clear(void) {
  std::lock_guard<std::mutex> l(model_state().lock);
  model_state().i2c_log.clear();
  model_state().spi_log.clear();
}

void hw_serial_engine_register_control_commands(void) {
  control::register_command("i2c", "I2C buses: i2c log | i2c add <bus 1-6> <addr> regs|eeprom", i2c_command);
  control::register_command("spi", "SPI buses: spi log", spi_command);
  hw_charger_register_control_commands();
}

}  // extern "C"
