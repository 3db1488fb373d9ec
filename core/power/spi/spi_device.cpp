// The SPI device layer (spi_device.h): platform target, validation, the
// core's device and transfer parameters, and the polled block-mode
// input/output machine.
#include "spi_device.h"

#include "DALProp.h"
#include "DalHWIO.h"
#include "ULogFront.h"
#include "icbarb.h"

namespace spi {
namespace {

constexpr uint32_t kStateWaitUs = 100, kStateStepUs = 5;
constexpr uint32_t kStallPasses = 400;  // 1 us each without progress
constexpr uint32_t kServiceBits = TRIVO_OP_OUTPUT_SERVICE | TRIVO_OP_INPUT_SERVICE;

// Shared by all buses, made under the framework's mutex (a device's init).
DalDeviceHandle *g_clock = nullptr;
DalDeviceHandle *g_hwio = nullptr;
uintptr_t g_periph = 0;
// The SPI log: errors from level 2 ("LOGGING_LEVEL" of the first bus, at
// most 5); made on its first line.
constexpr uint32_t kLogBytes = 1024, kLogErrors = 2, kLogMax = 5;
uint32_t g_log_level = 0;
ULogHandle g_log = nullptr;

void busy_us(uint32_t us) { HAL_TRIVO_BusyWaitUs(us); }

bool wait_valid(uint32_t base) {
  for (uint32_t w = 0; w <= kStateWaitUs; w += kStateStepUs) {
    if (HAL_TRIVO_IsStateValid(base)) return true;
    busy_us(kStateStepUs);
  }
  return false;
}

uint32_t set_state(uint32_t base, uint32_t state) {
  if (!wait_valid(base)) return kErrNoState;
  HAL_TRIVO_SetState(base, state);
  return wait_valid(base) ? 0 : kErrTimeout;
}

bool prop(const DALSYSPropertyHandle &h, const char *name, DALSYSPropertyVar &v) {
  return DALSYS_GetPropertyValue(&h, name, 0, &v) == 0;
}

// Bytes packed into words, the first byte lowest; received words unpacked
// the same way.
struct Cursor {
  uint8_t *p = nullptr;
  uint32_t len = 0, pos = 0;
  bool more() const { return pos < len; }
  uint32_t take() {
    uint32_t w = 0;
    for (uint32_t k = 0; k < 4 && pos < len; k++) w |= (uint32_t)p[pos++] << (8 * k);
    return w;
  }
  void put(uint32_t w) {
    for (uint32_t k = 0; k < 4 && pos < len; k++) p[pos++] = (uint8_t)(w >> (8 * k));
  }
};

struct Machine {
  uint32_t base;
  Cursor out, in;
  bool has_out, has_in;
  uint32_t allowed = 0, pushed = 0, avail = 0, popped = 0;
  uint32_t out_fifo_words = 0, in_fifo_words = 0;
  bool max_out = false, max_in = false, error = false;
};

// The service step: block grants and the done flags.
void service(Machine &m, const HAL_trivo_FifoInfo &fifo) {
  const uint32_t e = HAL_TRIVO_GetErrorFlags(m.base);
  const uint32_t o = HAL_TRIVO_GetOperational(m.base);
  if (e & TRIVO_ERR_MASK) {
    m.error = true;
    return;
  }
  if (o & TRIVO_OP_OUTPUT_SERVICE) {
    if (o & TRIVO_OP_OUTPUT_BLOCK_REQ) m.allowed += fifo.output_block_words;
    if (o & TRIVO_OP_MAX_OUTPUT_DONE) m.max_out = true;
  }
  if (o & TRIVO_OP_INPUT_SERVICE) {
    if (o & TRIVO_OP_INPUT_BLOCK_REQ) m.avail += fifo.input_block_words;
    if (o & TRIVO_OP_MAX_INPUT_DONE) m.max_in = true;
  }
  if (o & kServiceBits) HAL_TRIVO_ClearOperational(m.base, o & kServiceBits);
}

// The input/output step; true when it moved a word.
bool input_output(Machine &m) {
  bool moved = false;
  while (m.has_out && m.out.more() && m.pushed < m.allowed) {
    HAL_TRIVO_PushOutputWord(m.base, m.out.take());
    m.pushed++;
    moved = true;
  }
  while (m.has_in && m.in.more() && m.popped < m.avail) {
    uint32_t w = 0;
    // The last block may be short: take only what the FIFO holds.
    if (!HAL_TRIVO_GetInputFifoWordCount(m.base)) break;
    HAL_TRIVO_PopInputWord(m.base, &w);
    m.in.put(w);
    m.popped++;
    moved = true;
  }
  return moved;
}

bool finished(const Machine &m) {
  return (!m.has_out || (m.max_out && !m.out.more())) && (!m.has_in || (m.max_in && !m.in.more()));
}

uint32_t validate(const SpiConfig *c, bool has_in, uint32_t in_len, bool has_out, uint32_t out_len) {
  if (!c) return spi_log_error(kErrNullConfig, "trivo_config cannot be NULL");
  if (c->clock_always_on == 1 && c->cs_kept_asserted == 1)
    return spi_log_error(kErrClockAndCs, "SPI_CLK_ALWAYS_ON and SPI_CS_KEEP_ASSERTED cannot both be selected");
  if (!has_in && !has_out) return spi_log_error(kErrNoSides, "read and write parameters cannot both be NULL");
  const uint32_t b = c->bits_per_word;
  const auto bad = [b](uint32_t len) { return (b >= 9 && b <= 16 && len % 2) || (b >= 17 && len % 4); };
  // The write side is checked first.
  if ((has_out && bad(out_len)) || (has_in && bad(in_len)))
    return spi_log_error(kErrLength, "incompatible N (%d) and buffer length (%d)", b,
                         has_out && bad(out_len) ? out_len : in_len);
  if (b == 0 || b > 32) return kErrLength;
  // The core counts words in 16 bits.
  if ((has_out && spi_words(b, out_len) > 0xFFFFu) || (has_in && spi_words(b, in_len) > 0xFFFFu)) return kErrLength;
  return 0;
}

}  // namespace

uint32_t spi_log_error(uint32_t code, const char *fmt, uint32_t a, uint32_t b) {
  if (g_log_level < kLogErrors) return code;
  if (!g_log) ULogFront_RealTimeInit(&g_log, "SPI_Log", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  ULogFront_RealTimePrintf(g_log, 0, "ERROR");
  ULogFront_RealTimePrintf(g_log, 2, fmt, a, b);
  return code;
}

uint32_t spi_words(uint32_t bits, uint32_t bytes) { return bits > 16 ? bytes / 4 : bits > 8 ? bytes / 2 : bytes; }

uint32_t spi_deassert_cycles(uint32_t ns, uint32_t hz, bool high_speed) {
  const uint32_t period = hz ? 1000000000u / hz : 0;
  uint32_t c = period ? (ns + period - 1) / period : 1;
  if (c < 1) c = 1;
  if (high_speed && c < 2) c = 2;
  return c > 64 ? 64 : c;
}

uint32_t SpiDevice_Init(uint32_t device_id, Device &d) {
  d = Device{};
  d.device_id = device_id;
  DALSYSPropertyHandle h{};
  DALSYSPropertyVar clk{}, name{}, off{};
  if (DALSYS_GetDALPropertyHandle(device_id, &h) != 0 || !prop(h, "CHIP_APP_CLK_NAME", clk) ||
      !prop(h, "CHIP_BLOCK_OFFSET", off) || (!g_periph && !prop(h, "CHIP_PERIPH_SS_BASE_NAME", name)))
    return kErrProps;
  if (!g_clock && DAL_DeviceAttach(nullptr, DALDEVICEID_CLOCK, &g_clock) != 0) {
    g_clock = nullptr;
    return kErrClockAttach;
  }
  if (DalClock_GetClockId(g_clock, reinterpret_cast<const char *>(clk.value), &d.core_clk) != 0) return kErrClockId;
  if (!g_periph) {
    if (!g_hwio && DAL_DeviceAttach(nullptr, DALDEVICEID_HWIO, &g_hwio) != 0) {
      g_hwio = nullptr;
      return kErrMap;
    }
    if (DalHWIO_MapRegion(g_hwio, reinterpret_cast<const char *>(name.value), &g_periph) != 0) {
      g_periph = 0;
      return kErrMap;
    }
  }
  d.base = (uint32_t)g_periph + (uint32_t)off.value;
  DALSYS_GetUint32PropertyOrDefault(&h, "LOGGING_LEVEL", &g_log_level, g_log_level);
  uint32_t vote = 0;
  DALSYS_GetUint32PropertyOrDefault(&h, "PNOC_VOTE_ENABLE", &vote, 0);
  if (vote == 1) {
    d.vote = true;
    DALSYS_GetUint32PropertyOrDefault(&h, "PNOC_IB_VAL", &d.ib, 0);
    DALSYS_GetUint32PropertyOrDefault(&h, "PNOC_AB_VAL", &d.ab, 0);
    DALSYS_GetUint32PropertyOrDefault(&h, "PNOC_ARB_MASTER", &d.master, 0);
    DALSYS_GetUint32PropertyOrDefault(&h, "PNOC_ARB_SLAVE", &d.slave, 0);
  }
  if (g_log_level > kLogMax) g_log_level = kLogMax;
  // The core comes up once: the version read resets it.
  if (DalClock_EnableClock(g_clock, d.core_clk) != 0) return kErrCoreClockOn;
  HAL_TRIVO_GetHwInfo(d.base, nullptr);
  const bool valid = wait_valid(d.base);
  HAL_TRIVO_GetFifoInfo(d.base, &d.fifo);
  HAL_TRIVO_SetMiniCore(d.base, HAL_TRIVO_MINI_CORE_SPI);
  DalClock_DisableClock(g_clock, d.core_clk);
  return valid ? 0 : kErrNoState;
}

uint32_t SpiDevice_SetPowerState(Device &d, uint32_t state) {
  if (state == 2) return DalClock_EnableClock(g_clock, d.core_clk) == 0 ? 0 : kErrCoreClockOn;
  if (state <= 1) return DalClock_DisableClock(g_clock, d.core_clk) == 0 ? 0 : kErrCoreClockOff;
  return kErrPowerState;
}

constexpr const char *kVoteFailed = "IBUSPLAT_SetPNOCVote() failed. state = %d, res = 0x%x";

uint32_t SpiDevice_SetBusVote(Device &d, uint32_t state) {
  if (!d.vote) return 0;
  if (state == 0) {
    const ICBArb_MasterSlaveType pair{d.master, d.slave};
    d.vote_client = icb_arb_create_client("/node/core/bus/spi/clk", &pair, 1);
    if (!d.vote_client) return spi_log_error(kErrVoteClient, kVoteFailed, 0, kErrVoteClient);
    // Instantaneous and average bandwidth, 64-bit with zero high words.
    const ICBArb_RequestType req{2, 0, {d.ib, 0, d.ab, 0, 0, 0}};
    if (icb_arb_issue_request(d.vote_client, &req, 1) != 0)
      return spi_log_error(kErrVoteRequest, kVoteFailed, 0, kErrVoteRequest);
    return 0;
  }
  if (state == 1) {
    if (d.vote_client) {
      npa_complete_request(d.vote_client);
      npa_destroy_client(d.vote_client);
      d.vote_client = nullptr;
    }
    return 0;
  }
  return 0x0E00000Du;
}

uint32_t SpiDevice_Transfer(Device &d, const SpiConfig *c, uint8_t *in, uint32_t in_len, const uint8_t *out,
                            uint32_t out_len) {
  const bool has_in = in && in_len, has_out = out && out_len;
  if (const uint32_t r = validate(c, has_in, in_len, has_out, out_len)) return r;
  // The core clock as asked, at most; a minimum the clock cannot meet fails
  // before any register is touched.
  uint32_t hz = 0;
  if (DalClock_SetClockFrequency(g_clock, d.core_clk, c->hz, CLOCK_FREQUENCY_HZ_AT_MOST, &hz) != 0)
    return kErrClockFreq;
  if (c->min_hz && hz < c->min_hz)
    return spi_log_error(kErrBelowMinimum, "failed to set frequency within specified parameters");
  d.actual_hz = hz;

  HAL_trivo_SpiDeviceParams dp{};
  dp.clock_idle_high = c->clock_idle_high == 1;
  dp.input_first = c->clock_phase != 0;
  dp.high_speed = c->high_speed & 0xFFu;
  dp.clock_always_on = c->clock_always_on == 1;
  dp.cs_kept_asserted = c->cs_kept_asserted == 1;
  dp.cs_active_high = c->cs_active_high != 0;
  dp.cs_index = c->cs_index & 3u;
  dp.deassert_wait = spi_deassert_cycles(c->deassert_ns, hz, dp.high_speed);
  dp.loopback = c->loopback == 1;
  dp.input_packing = c->no_input_packing == 0;
  const uint32_t b = c->bits_per_word;
  HAL_trivo_SpiTransferParams tp{b,
                                 b <= 16,
                                 b < 17,
                                 1,
                                 has_in ? spi_words(b, in_len) : 0,
                                 has_out ? spi_words(b, out_len) : 0,
                                 has_in && has_out ? 2u : has_in ? 0u : 1u,
                                 HAL_TRIVO_BLOCK_MODE};
  if (const uint32_t r = set_state(d.base, HAL_TRIVO_RESET_STATE)) return r;
  HAL_TRIVO_SpiSetDeviceParameters(d.base, &dp);
  HAL_TRIVO_SpiSetTransferParameters(d.base, &tp);
  HAL_TRIVO_SetOperationalMask(d.base, 0x300u);  // polled: no interrupt
  if (const uint32_t r = set_state(d.base, HAL_TRIVO_RUN_STATE)) return r;

  Machine m{d.base, {const_cast<uint8_t *>(out), has_out ? out_len : 0}, {in, has_in ? in_len : 0}, has_out, has_in};
  uint32_t stall = 0, result = 0;
  while (!finished(m)) {
    service(m, d.fifo);
    if (m.error) {
      result = 0x03000000u | (HAL_TRIVO_GetErrorFlags(d.base) & TRIVO_ERR_MASK);
      break;
    }
    if (input_output(m)) {
      stall = 0;
      continue;
    }
    if (++stall > kStallPasses) {
      result = spi_log_error(kErrTimeout, "wait_for_completion: timeout while polling");
      break;
    }
    busy_us(1);
  }
  if (result) result |= HAL_TRIVO_I2cGetComposedStatus(d.base);
  set_state(d.base, HAL_TRIVO_PAUSE_STATE);
  set_state(d.base, HAL_TRIVO_RESET_STATE);
  return result;
}

}  // namespace spi
