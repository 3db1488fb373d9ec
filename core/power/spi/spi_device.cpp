// The SPI device layer (spi_device.h): platform target, validation, the
// core's device and transfer parameters, and the block-mode input/output
// machine, polled or moved by the core's interrupt.
#include "spi_device.h"

#include <cstring>

#include "DALProp.h"
#include "DalHWIO.h"
#include "ULogFront.h"
#include "hw/hw.h"
#include "icbarb.h"
#include "memheap.h"
#include "rcinit.h"
#include "tlmm.h"
#include "zelt_mem.h"
#include "zelt_boot.h"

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

bool prop_u32(const DALSYSPropertyHandle &h, const char *name, uint32_t &out) {
  DALSYSPropertyVar v{};
  if (!prop(h, name, v) || v.type != DALPROP_ATTR_TYPE_UINT32) return false;
  out = (uint32_t)v.value;
  return true;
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

// ---- DMA ---------------------------------------------------------------------

// Memory of a bus's DMA record: the two 256-byte descriptor rings (receive,
// transmit), the 512-byte settings descriptor and the 16-byte reset one.
constexpr uint32_t kRingBytes = 256, kSettingsBytes = 512, kResetBytes = 16;
constexpr uint32_t kDmaMemBytes = 2 * kRingBytes + kSettingsBytes + kResetBytes;
constexpr uint32_t kPipeOptions = 49;  // descriptor done, error, end of transfer
constexpr uint16_t kFlagCmd = 0x180, kFlagMore = 0x8, kFlagLastRead = 0xC00, kFlagLastWrite = 0xD00;
constexpr uint32_t kPieceBytes = 0x8000;  // one descriptor's share of a side
constexpr uint32_t kWriteDone = 1, kReadDone = 2, kDmaError = 4, kDmaSignal = 1;
// The serial block's engine is shared with the first UART, whose attach
// fixes its configuration (no options, no threshold): the engine driver
// refuses a second client with another.

uint32_t phys_of(const void *p) {
  const uint32_t pa = zelt_lookup_physaddr(reinterpret_cast<uintptr_t>(p));
  return pa ? pa : hw_phys_addr(p);
}

void note_side(Device &d, uint32_t bit) {
  const uint32_t now = __atomic_or_fetch(&d.dma_flags, bit, __ATOMIC_ACQ_REL);
  if ((now & (kWriteDone | kReadDone)) == (kWriteDone | kReadDone) || (now & kDmaError))
    zelt_signal_set(&d.dma_signal, kDmaSignal);
}

void pipe_callback(bam_result_type r) {
  auto &d = *reinterpret_cast<Device *>(r.cb_data);
  if (r.event == BAM_EVENT_EOT || r.event == BAM_EVENT_DESC_DONE) {
    // Only the last piece of a side interrupts; its user data names the side.
    note_side(d, (uint32_t)r.data.xfer.xfer_cb_data);
  } else if (r.event == BAM_EVENT_ERROR) {
    note_side(d, kDmaError);
  }
}

bam_handle open_pipe(Device &d, uint32_t num, uint32_t dir, uint8_t *ring) {
  bam_pipe_config_type pc{};
  pc.options = kPipeOptions;
  pc.dir = dir;
  pc.mode = BAM_MODE_SYSTEM;
  pc.desc_base_va = reinterpret_cast<uintptr_t>(ring);
  pc.desc_base_pa = phys_of(ring);
  pc.desc_size = kRingBytes;
  const bam_callback_type cb{pipe_callback, reinterpret_cast<uintptr_t>(&d)};
  return bam_pipe_init(d.bam, num, &pc, &cb);
}

// Buses holding DMA or an interrupt hook: given back at shutdown too (a bus
// left open), before the heap their records point into goes.
constexpr uint32_t kMaxBuses = 8;
Device *g_buses[kMaxBuses];

// The device handles, the mapping, the log and the tracked buses belong to
// one boot: the next attaches and maps afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_clock = nullptr;
  g_hwio = nullptr;
  g_periph = 0;
  g_log_level = 0;
  g_log = nullptr;
  for (Device *&d : g_buses) d = nullptr;
});

void release_all() {
  for (Device *&d : g_buses)
    if (d) SpiDevice_DeInit(*d);
}

void track(Device &d) {
  for (Device *b : g_buses)
    if (b == &d) return;
  for (Device *&b : g_buses)
    if (!b) {
      b = &d;
      break;
    }
  rcinit_register_termfn_group(0, release_all);  // once: the same function registers once
}

void dma_deinit(Device &d) {
  if (d.rx_pipe) bam_pipe_deinit(d.rx_pipe);
  if (d.tx_pipe) bam_pipe_deinit(d.tx_pipe);
  if (d.bam) bam_deinit(d.bam, 0);
  if (d.dma_mem) zelt_free(d.dma_mem);
  if (d.dma_signal_made) zelt_signal_destroy(&d.dma_signal);
  d.dma_signal_made = false;
  d.rx_pipe = d.tx_pipe = d.bam = 0;
  d.dma_mem = nullptr;
  d.dma = false;
}

uint32_t dma_init(Device &d) {
  bam_drv_init();
  d.dma_mem = static_cast<uint8_t *>(zelt_malloc(kDmaMemBytes + 8));
  if (!d.dma_mem || !phys_of(d.dma_mem)) {
    dma_deinit(d);
    return spi_log_error(kErrDmaInit, "SpiDeviceBamInit: spiBam Malloc failure\n");
  }
  // Rings on an 8-byte boundary.
  uint8_t *mem = d.dma_mem + ((8 - (phys_of(d.dma_mem) & 7u)) & 7u);
  bam_config_type bc{};
  bc.bam_pa = d.bam_pa;
  bc.bam_irq = d.bam_irq;
  d.bam = bam_init(&bc, nullptr);
  if (d.bam) d.rx_pipe = open_pipe(d, d.rx_pipe_num, BAM_DIR_PRODUCER, mem);
  if (d.rx_pipe) d.tx_pipe = open_pipe(d, d.tx_pipe_num, BAM_DIR_CONSUMER, mem + kRingBytes);
  if (d.tx_pipe) d.dma_signal_made = zelt_signal_init(&d.dma_signal) == 0;
  if (!d.dma_signal_made) {
    dma_deinit(d);
    return spi_log_error(kErrDmaInit, "IBUSPLAT_InitTarget: Failure err 0x%x\n", kErrDmaInit);
  }
  d.dma_mem_aligned = mem;
  d.dma = true;
  track(d);
  return 0;
}

// Queues one side's pieces; the last carries `last` (and the side as its
// user data) and rings the doorbell.
uint32_t queue_side(bam_handle pipe, const uint8_t *buf, uint32_t len, uint16_t last, uint32_t side) {
  const uint32_t pa = phys_of(buf);
  for (uint32_t off = 0; off < len; off += kPieceBytes) {
    const uint32_t n = len - off < kPieceBytes ? len - off : kPieceBytes;
    const bool end = off + n == len;
    if (bam_pipe_transfer(pipe, pa + off, (uint16_t)n, end ? last : kFlagMore, end ? side : 0) != 0)
      return kErrDmaSubmit;
  }
  return 0;
}

// Buffers the engine can reach: wholly in simulated memory, in one piece.
bool dma_reachable(const uint8_t *p, uint32_t len) {
  if (!p || !len) return true;
  const uint32_t pa = phys_of(p);
  return pa && hw_phys_ptr(pa, len) == p;
}

// A transfer's wait: ten times its wire time at the clock set, plus a
// millisecond.
uint64_t budget_us(const Device &d, uint32_t bytes) {
  const uint64_t wire_us = d.actual_hz ? (uint64_t)bytes * 8u * 1000000u / d.actual_hz : 0;
  return 10u * wire_us + 1000u;
}

// One service and input/output step of the transfer in `active` (under
// io_lock); an error or the end completes it and signals the waiting worker.
void irq_step(Device &d) {
  if (!d.active || __atomic_load_n(&d.irq_done, __ATOMIC_ACQUIRE)) return;
  Machine &m = *static_cast<Machine *>(d.active);
  service(m, d.fifo);
  if (m.error) {
    spi_xfer_complete(d, 0x03000000u | (HAL_TRIVO_GetErrorFlags(d.base) & TRIVO_ERR_MASK));
  } else {
    input_output(m);
    if (finished(m)) spi_xfer_complete(d, 0);
  }
}

// The interrupt's deferred work.
void interrupt_work(void *arg) {
  auto &d = *static_cast<Device *>(arg);
  zelt_pimutex_lock(&d.io_lock);
  irq_step(d);
  zelt_pimutex_unlock(&d.io_lock);
}

// The core comes up once, with its clock on for the while: the version
// read resets it, then its FIFO sizes are read and the SPI mini core set.
uint32_t hardware_init(Device &d) {
  if (DalClock_EnableClock(g_clock, d.core_clk) != 0) return kErrCoreClockOn;
  HAL_TRIVO_GetHwInfo(d.base, nullptr);
  const bool valid = wait_valid(d.base);
  HAL_TRIVO_GetFifoInfo(d.base, &d.fifo);
  HAL_TRIVO_SetMiniCore(d.base, HAL_TRIVO_MINI_CORE_SPI);
  DalClock_DisableClock(g_clock, d.core_clk);
  return valid ? 0 : kErrNoState;
}

}  // namespace

uint32_t spi_log_error(uint32_t code, const char *fmt, uint32_t a, uint32_t b) {
  if (g_log_level < kLogErrors) return code;
  if (!g_log) ULogFront_RealTimeInit(&g_log, "SPI_Log", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  ULogFront_RealTimePrintf(g_log, 0, "ERROR");
  ULogFront_RealTimePrintf(g_log, 2, fmt, a, b);
  return code;
}

uint32_t spi_xfer_desc_init(const SpiConfig *config, uint8_t long_transfer, const SpiBufDesc *write,
                            uint32_t write_len, const SpiBufDesc *read, uint32_t read_len, SpiXferDesc *rec) {
  const auto counts = [](const SpiBufDesc *d, uint32_t len) { return d && d->virt && d->phys && len; };
  const bool has_out = counts(write, write_len), has_in = counts(read, read_len);
  *rec = SpiXferDesc{config,
                     long_transfer,
                     has_out ? write->virt : nullptr,
                     has_out ? write->phys : 0,
                     has_out ? write_len : 0,
                     has_in ? read->virt : nullptr,
                     has_in ? read->phys : 0,
                     has_in ? read_len : 0};
  return validate(config, has_in, rec->read_len, has_out, rec->write_len);
}

void spi_xfer_complete(Device &d, uint32_t result) {
  d.irq_result = result;
  if (SpiCompletion *c = d.on_complete) {
    c->result = result;
    c->fn(c, result);
    return;
  }
  __atomic_store_n(&d.irq_done, true, __ATOMIC_RELEASE);
  if (d.interrupt_mode) zelt_signal_set(&d.irq_event, 1);
}

uint32_t trivo_core_reset(uint32_t base) {
  constexpr uint32_t kPollUs = 5000, kLimitUs = 100000;
  const auto wait = [base] {
    for (uint32_t waited = 0; waited < kLimitUs; waited += kPollUs) {
      if (HAL_TRIVO_IsStateValid(base)) return 0u;
      busy_us(kPollUs);
    }
    return HAL_TRIVO_IsStateValid(base) ? 0u
                                        : spi_log_error(kErrNoState, "timeout waiting for run state to become valid");
  };
  HAL_TRIVO_SetState(base, HAL_TRIVO_PAUSE_STATE);
  wait();
  HAL_TRIVO_SetState(base, HAL_TRIVO_RESET_STATE);
  return wait();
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
  // Pins: clock, MOSI and MISO are named by every bus, the chip select may be.
  const char *const pin_props[4] = {"gpio_spi_clk_str", "gpio_spi_mosi_str", "gpio_spi_miso_str", "gpio_spi_cs_str"};
  for (uint32_t i = 0; i < 4; i++) {
    DALSYSPropertyVar pv{};
    if (!prop(h, pin_props[i], pv) || pv.type != DALPROP_ATTR_TYPE_STRING_PTR) {
      if (i == 3) break;
      return spi_log_error(kErrPinName, "IBUSPLAT_InitTarget: Failure err 0x%x\n", kErrPinName);
    }
    if (TLMM_GetGpioId(reinterpret_cast<const char *>(pv.value), &d.pins[i]) != 0) {
      d.pins[i] = 0;
      return spi_log_error(kErrPinId, "IBUSPLAT_InitTarget: Failure err 0x%x\n", kErrPinId);
    }
  }
  dal_prop_get_u32_default(&h, "LOGGING_LEVEL", &g_log_level, g_log_level);
  uint32_t vote = 0;
  dal_prop_get_u32_default(&h, "PNOC_VOTE_ENABLE", &vote, 0);
  if (vote == 1) {
    d.vote = true;
    dal_prop_get_u32_default(&h, "PNOC_IB_VAL", &d.ib, 0);
    dal_prop_get_u32_default(&h, "PNOC_AB_VAL", &d.ab, 0);
    dal_prop_get_u32_default(&h, "PNOC_ARB_MASTER", &d.master, 0);
    dal_prop_get_u32_default(&h, "PNOC_ARB_SLAVE", &d.slave, 0);
  }
  if (g_log_level > kLogMax) g_log_level = kLogMax;
  uint32_t bam = 0;
  dal_prop_get_u32_default(&h, "SW_ENABLE_BAM", &bam, 0);
  if (bam == 1) {
    uint32_t ss = 0, bam_off = 0, cmd = 0;
    if (!prop_u32(h, "CHIP_PERIPH_SS_BASE", ss) || !prop_u32(h, "BAM_BLOCK_OFFSET", bam_off) ||
        !prop_u32(h, "BAM_INTRERRUPT_ID", d.bam_irq) || !prop_u32(h, "BAM_TX_PIPE_NUM", d.tx_pipe_num) ||
        !prop_u32(h, "BAM_RX_PIPE_NUM", d.rx_pipe_num))
      return spi_log_error(kErrProps, "SpiDevProp_GetDalProperties: Failure err 0x%x\n", kErrProps);
    dal_prop_get_u32_default(&h, "USE_CMD_DESCRIPTORS", &cmd, 0);
    d.phys_base = ss + (uint32_t)off.value;
    d.bam_pa = ss + bam_off;
    d.cmd_desc = cmd == 1;
    d.dma_wanted = true;
  }
  if (const uint32_t r = hardware_init(d)) return r;
  uint32_t polling = 1;
  dal_prop_get_u32_default(&h, "SW_USE_POLLING_MODE", &polling, 1);
  if (polling != 1) {
    uint32_t trigger = 0;
    if (!prop_u32(h, "CHIP_IRQ_ID", d.irq.irq) || d.irq.irq >= HW_IRQ_LINES) return kErrIrqId;
    if (!prop_u32(h, "CHIP_IRQ_TRIGGER_CFG", trigger)) return kErrIrqTrigger;
    if (zelt_signal_init(&d.irq_event) != 0) return spi_log_error(kErrNoMemory, "IBUSOS_CreateEvent: Malloc failure\n");
    if (zelt_pimutex_init(&d.io_lock) != 0) {
      zelt_signal_destroy(&d.irq_event);
      return spi_log_error(kErrNoMemory, "IBUSOS_CreateEvent: Malloc failure\n");
    }
    d.interrupt_mode = true;
  }
  return 0;
}

void SpiDevice_DeInit(Device &d) {
  for (Device *&b : g_buses)
    if (b == &d) b = nullptr;
  TRIVO_IrqUnregister(d.irq);
  d.irq_ready = false;
  if (d.interrupt_mode) {
    zelt_pimutex_destroy(&d.io_lock);
    zelt_signal_destroy(&d.irq_event);
    d.interrupt_mode = false;
  }
  dma_deinit(d);
}

uint32_t SpiDevice_SetPowerState(Device &d, uint32_t state) {
  if (state == 2) {
    if (DalClock_EnableClock(g_clock, d.core_clk) != 0) return kErrCoreClockOn;
    // The core's interrupt is hooked on the first power-on and kept until
    // shutdown (a transfer's work may still run as the bus powers off);
    // its line is on while the bus is powered.
    if (d.interrupt_mode && !d.irq_ready) {
      if (!d.irq.work && !TRIVO_IrqRegister(d.irq, d.irq.irq, interrupt_work, &d)) {
        DalClock_DisableClock(g_clock, d.core_clk);
        return spi_log_error(kErrIrqRegister, "SpiDevice_Init: IBUSOS_RegisterISTHooks failed (0x%lx)", kErrIrqRegister);
      }
      TRIVO_IrqEnable(d.irq, true);
      __atomic_store_n(&d.irq_ready, true, __ATOMIC_RELEASE);
      track(d);
    }
    return 0;
  }
  if (state <= 1) {
    if (d.irq_ready) {
      TRIVO_IrqEnable(d.irq, false);
      __atomic_store_n(&d.irq_ready, false, __ATOMIC_RELEASE);
    }
    return DalClock_DisableClock(g_clock, d.core_clk) == 0 ? 0 : kErrCoreClockOff;
  }
  return kErrPowerState;
}

void SpiDevice_GetBlockSizes(const Device &d, uint32_t *in_block, uint32_t *out_block, uint32_t *in_fifo,
                             uint32_t *out_fifo) {
  if (in_block) *in_block = d.fifo.input_block_words * 4;
  if (out_block) *out_block = d.fifo.output_block_words * 4;
  if (in_fifo) *in_fifo = d.fifo.input_fifo_words * 4;
  if (out_fifo) *out_fifo = d.fifo.output_fifo_words * 4;
}

uint32_t SpiDevice_SetGpioState(Device &d, uint32_t state) {
  if (state > 1) return kErrPinConfig;
  // Active: the pin driver's configuration {direction 0, pull 1, drive 3}.
  const TlmmUserSettings active{0, 1, 3};
  for (uint32_t id : d.pins) {
    if (!id) continue;
    const int r = state == 0 ? TLMM_ConfigGpioIdUser(id, &active, 0) : TLMM_ConfigGpioIdInactive(id);
    if (r != 0) return kErrPinConfig;
  }
  return 0;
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

namespace {

// One transfer by DMA: the core programmed by command descriptors on the
// transmit pipe (or by its registers), then the read pieces posted and the
// write pieces queued; the pipe callbacks end it. The wait is bounded by
// ten times the wire time plus a millisecond.
uint32_t dma_transfer(Device &d, const HAL_trivo_SpiDeviceParams &dp, const HAL_trivo_SpiTransferParams &tp,
                      uint8_t *in, uint32_t in_len, const uint8_t *out, uint32_t out_len) {
  zelt_signal_clear(&d.dma_signal, kDmaSignal);
  __atomic_store_n(&d.dma_flags, (in ? 0u : kReadDone) | (out ? 0u : kWriteDone), __ATOMIC_RELEASE);
  uint32_t r = 0;
  if (d.cmd_desc) {
    uint8_t *settings = d.dma_mem_aligned + 2 * kRingBytes, *reset = settings + kSettingsBytes;
    HAL_trivo_CmdList rl{reinterpret_cast<HAL_trivo_CmdElement *>(reset), 0, 0};
    HAL_trivo_CmdList sl{reinterpret_cast<HAL_trivo_CmdElement *>(settings), 0, 0};
    if (HAL_TRIVO_AddStateCmd(d.phys_base, HAL_TRIVO_RESET_STATE, &rl) != 0)
      return spi_log_error(kErrDmaDesc, "spiDeviceBamGetResetDesc: Cmd element creation failed err 0x%x\n", 1);
    if (HAL_TRIVO_AddMiniCoreCmd(d.phys_base, HAL_TRIVO_MINI_CORE_SPI, &sl) != 0 ||
        HAL_TRIVO_SpiAddDeviceParameterCmds(d.base, d.phys_base, &dp, &sl) != 0 ||
        HAL_TRIVO_SpiAddTransferParameterCmds(d.phys_base, &tp, &sl) != 0 ||
        HAL_TRIVO_AddStateCmd(d.phys_base, HAL_TRIVO_RUN_STATE, &sl) != 0 || sl.size_bytes > kSettingsBytes)
      return spi_log_error(kErrDmaDesc, "SpiDeviceBamGetSettingsDesc: SetCoreMode Cmd element creation failed err 0x%x\n", 1);
    if (bam_pipe_transfer(d.tx_pipe, phys_of(reset), (uint16_t)rl.size_bytes, kFlagCmd, 0) != 0 ||
        bam_pipe_transfer(d.tx_pipe, phys_of(settings), (uint16_t)sl.size_bytes, kFlagCmd, 0) != 0)
      r = kErrDmaSubmit;
  } else {
    r = set_state(d.base, HAL_TRIVO_RESET_STATE);
    if (!r) {
      HAL_TRIVO_SpiSetDeviceParameters(d.base, &dp);
      HAL_TRIVO_SpiSetTransferParameters(d.base, &tp);
      r = set_state(d.base, HAL_TRIVO_RUN_STATE);
    }
  }
  if (!r && in) r = queue_side(d.rx_pipe, in, in_len, kFlagLastRead, kReadDone);
  if (!r && out) r = queue_side(d.tx_pipe, out, out_len, kFlagLastWrite, kWriteDone);
  if (!r) {
    const auto ended = [&d] {
      const uint32_t f = __atomic_load_n(&d.dma_flags, __ATOMIC_ACQUIRE);
      return (f & (kWriteDone | kReadDone)) == (kWriteDone | kReadDone) || (f & kDmaError);
    };
    if (!TRIVO_WaitSignal(d.dma_signal, budget_us(d, in_len > out_len ? in_len : out_len), ended, [] {}))
      r = spi_log_error(kErrTimeout, "wait_for_completion: timeout waiting for event");
    else if (__atomic_load_n(&d.dma_flags, __ATOMIC_ACQUIRE) & kDmaError)
      r = kErrDmaSubmit;
  }
  if (r) {
    // Pipes back to empty: what is still queued would run into the next transfer.
    bam_pipe_disable(d.rx_pipe);
    bam_pipe_disable(d.tx_pipe);
    bam_pipe_enable(d.rx_pipe);
    bam_pipe_enable(d.tx_pipe);
    r |= HAL_TRIVO_I2cGetComposedStatus(d.base);
  }
  set_state(d.base, HAL_TRIVO_PAUSE_STATE);
  set_state(d.base, HAL_TRIVO_RESET_STATE);
  return r;
}

// Polled: the service and input/output steps in turn until the end, an
// error, or 400 passes of 1 us without a word moved.
uint32_t polled_transfer(Device &d, Machine &m) {
  uint32_t stall = 0;
  while (!finished(m)) {
    service(m, d.fifo);
    if (m.error) return 0x03000000u | (HAL_TRIVO_GetErrorFlags(d.base) & TRIVO_ERR_MASK);
    if (input_output(m)) {
      stall = 0;
      continue;
    }
    if (++stall > kStallPasses) return spi_log_error(kErrTimeout, "wait_for_completion: timeout while polling");
    busy_us(1);
  }
  return 0;
}

// On the interrupt: the core runs with its service interrupts unmasked, the
// first step is taken here and the interrupt's deferred work takes the
// rest; the worker waits on the event within the transfer's budget.
uint32_t irq_transfer(Device &d, Machine &m, uint32_t bytes) {
  zelt_signal_clear(&d.irq_event, 1);
  zelt_pimutex_lock(&d.io_lock);
  __atomic_store_n(&d.irq_done, false, __ATOMIC_RELEASE);
  d.irq_result = 0;
  HAL_TRIVO_SetOperationalMask(d.base, 0);
  uint32_t r = set_state(d.base, HAL_TRIVO_RUN_STATE);
  if (!r) {
    d.active = &m;
    irq_step(d);
  }
  zelt_pimutex_unlock(&d.io_lock);
  if (r) return r;
  const bool ended = TRIVO_WaitSignal(d.irq_event, budget_us(d, bytes),
                                      [&d] { return __atomic_load_n(&d.irq_done, __ATOMIC_ACQUIRE); }, [] {});
  // The work that comes after this finds no transfer.
  zelt_pimutex_lock(&d.io_lock);
  d.active = nullptr;
  r = ended || d.irq_done ? d.irq_result : spi_log_error(kErrTimeout, "wait_for_completion: timeout waiting for event");
  zelt_pimutex_unlock(&d.io_lock);
  HAL_TRIVO_SetOperationalMask(d.base, kServiceBits);
  return r;
}

}  // namespace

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
  const uint32_t longer = (has_in ? in_len : 0) > (has_out ? out_len : 0) ? in_len : (has_out ? out_len : 0);
  // The DMA engine and pipes are taken by the first transfer that wants
  // them (on the bus's worker) and kept until shutdown; a bus that cannot
  // have them runs its transfers in block mode.
  const bool dma_sized = d.dma_wanted && longer >= kDmaThreshold && dma_reachable(in, has_in ? in_len : 0) &&
                         dma_reachable(out, has_out ? out_len : 0);
  if (dma_sized && !d.dma) dma_init(d);
  if (dma_sized && d.dma) {
    tp.mode = HAL_TRIVO_DMA_MODE;
    return dma_transfer(d, dp, tp, has_in ? in : nullptr, in_len, has_out ? out : nullptr, out_len);
  }
  if (const uint32_t r = set_state(d.base, HAL_TRIVO_RESET_STATE)) return r;
  HAL_TRIVO_SpiSetDeviceParameters(d.base, &dp);
  HAL_TRIVO_SpiSetTransferParameters(d.base, &tp);
  Machine m{d.base, {const_cast<uint8_t *>(out), has_out ? out_len : 0}, {in, has_in ? in_len : 0}, has_out, has_in};
  uint32_t result = 0;
  if (__atomic_load_n(&d.irq_ready, __ATOMIC_ACQUIRE)) {
    result = irq_transfer(d, m, longer);
  } else {
    HAL_TRIVO_SetOperationalMask(d.base, kServiceBits);  // polled: no interrupt
    if (const uint32_t r = set_state(d.base, HAL_TRIVO_RUN_STATE)) return r;
    result = polled_transfer(d, m);
  }
  if (result) result |= HAL_TRIVO_I2cGetComposedStatus(d.base);
  set_state(d.base, HAL_TRIVO_PAUSE_STATE);
  set_state(d.base, HAL_TRIVO_RESET_STATE);
  return result;
}

}  // namespace spi
