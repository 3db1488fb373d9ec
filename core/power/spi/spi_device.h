// The SPI device layer: one record per bus with its platform target (the
// properties of its device id, its core clock, the core's address) and one
// transfer at a time in block mode, polled or on the core's interrupt, or by
// DMA. Called only from the bus's worker (one transfer at a time) and from
// open and close under the driver's context mutex.
#ifndef SPI_DEVICE_H
#define SPI_DEVICE_H

#include <cstdint>

#include "DDIClock.h"
#include "DDISPI.h"
#include "HALtrivo.h"
#include "TrivoIrq.h"
#include "bam.h"
#include "npa.h"
#include "zelt.h"

namespace spi {

inline constexpr uint32_t kErrBelowMinimum = 0x03000001u;
inline constexpr uint32_t kErrNullConfig = 0x03000002u;
inline constexpr uint32_t kErrClockAndCs = 0x03000003u;
inline constexpr uint32_t kErrNoSides = 0x03000004u;
inline constexpr uint32_t kErrLength = 0x03000005u;
inline constexpr uint32_t kErrNoState = 0x03000006u;
inline constexpr uint32_t kErrNull = 0x03000007u;
inline constexpr uint32_t kErrTimeout = 0x0300000Au;
inline constexpr uint32_t kErrProps = 0x0E00000Fu;
inline constexpr uint32_t kErrClockAttach = 0x0E000000u;
inline constexpr uint32_t kErrClockId = 0x0E000001u;
inline constexpr uint32_t kErrPowerState = 0x0E000002u;
inline constexpr uint32_t kErrClockFreq = 0x0E000003u;
inline constexpr uint32_t kErrCoreClockOn = 0x0E000004u;
inline constexpr uint32_t kErrCoreClockOff = 0x0E000005u;
inline constexpr uint32_t kErrMap = 0x0E000012u;

inline constexpr uint32_t kErrDmaNull = 0x0E000004u;
inline constexpr uint32_t kErrDmaDesc = 0x0E000008u;
inline constexpr uint32_t kErrDmaSubmit = 0x0E000007u;
inline constexpr uint32_t kErrDmaInit = 0x0E000012u;
// Transfers whose longer side has this many bytes go by DMA on a bus that allows it.
inline constexpr uint32_t kDmaThreshold = 64;

inline constexpr uint32_t kErrPinConfig = 0x0E00000Eu;
inline constexpr uint32_t kErrPinName = 0x0E000010u;
inline constexpr uint32_t kErrPinId = 0x0E000011u;

// The bus OS layer: memory, the interrupt's number and trigger, its hooks.
inline constexpr uint32_t kErrNoMemory = 0x0F000005u;
inline constexpr uint32_t kErrIrqRegister = 0x0F00000Du;
inline constexpr uint32_t kErrIrqId = 0x0F000013u;
inline constexpr uint32_t kErrIrqTrigger = 0x0F000014u;

inline constexpr uint32_t kErrVoteClient = 0x0E00000Bu;
inline constexpr uint32_t kErrVoteRequest = 0x0E00000Cu;

// A transfer's completion callback and its record: the callback gets the
// record with the result stored in it, and the result.
struct SpiCompletion {
  void (*fn)(SpiCompletion *rec, uint32_t result);
  void *arg;
  uint32_t result;
};

struct Device {
  uint32_t device_id = 0;
  uint32_t base = 0;
  ClockIdType core_clk = 0;
  HAL_trivo_FifoInfo fifo{};
  uint32_t actual_hz = 0;
  // The bus-bandwidth vote while the bus is open ("PNOC_VOTE_ENABLE").
  bool vote = false;
  uint32_t ib = 0, ab = 0, master = 0, slave = 0;
  npa_client_handle vote_client = nullptr;
  // The bus's pins by name (clock, MOSI, MISO, and the chip select when
  // named); 0 where there is none.
  uint32_t pins[4] = {0, 0, 0, 0};
  // DMA ("SW_ENABLE_BAM" = 1): the engine, the core's two pipes, their
  // descriptor rings and the command-descriptor areas, taken by the first
  // transfer by DMA and given back at shutdown; the pipe callbacks set the
  // side flags and signal the waiting transfer.
  bool dma_wanted = false, dma = false, cmd_desc = false;
  uint32_t phys_base = 0, bam_pa = 0, bam_irq = 0, tx_pipe_num = 0, rx_pipe_num = 0;
  bam_handle bam = 0, tx_pipe = 0, rx_pipe = 0;
  uint8_t *dma_mem = nullptr, *dma_mem_aligned = nullptr;
  zelt_signal_t dma_signal{};
  uint32_t dma_flags = 0;  // set by the pipe callbacks (atomic builtins)
  bool dma_signal_made = false;
  // Interrupt mode ("SW_USE_POLLING_MODE" not 1): the core's line
  // ("CHIP_IRQ_ID") is hooked from the first power-on to shutdown and
  // switched on while the bus is powered (irq_ready); its deferred work
  // runs the service and input/output steps of the transfer in `active`
  // under `io_lock` and signals `irq_event` at the end.
  bool interrupt_mode = false, irq_ready = false;
  TrivoIrqHook irq;
  zelt_signal_t irq_event{};
  zelt_mutex_t io_lock{};
  void *active = nullptr;
  uint32_t irq_result = 0;
  bool irq_done = false;
  // Set by a client that wants the end of a transfer as a call rather than
  // a wake-up; null for the worker's own waits.
  SpiCompletion *on_complete = nullptr;
};

uint32_t SpiDevice_Init(uint32_t device_id, Device &d);
// The interrupt hooks, the event and the DMA engine given back.
void SpiDevice_DeInit(Device &d);
uint32_t SpiDevice_SetPowerState(Device &d, uint32_t state);
// 0 configures every pin of the bus active, 1 inactive.
uint32_t SpiDevice_SetGpioState(Device &d, uint32_t state);
// 0 adds the vote, 1 removes it; nothing for a bus without one.
uint32_t SpiDevice_SetBusVote(Device &d, uint32_t state);
// The core's input and output block sizes and FIFO sizes, in bytes (any
// output may be null).
void SpiDevice_GetBlockSizes(const Device &d, uint32_t *in_block, uint32_t *out_block, uint32_t *in_fifo,
                             uint32_t *out_fifo);
// One transfer to its end; 0 or the error ORed with the core's status.
uint32_t SpiDevice_Transfer(Device &d, const SpiConfig *cfg, uint8_t *in, uint32_t in_len, const uint8_t *out,
                            uint32_t out_len);
// Writes "ERROR" and the line to "SPI_Log" when the log level allows
// errors; returns code.
// One side's buffer of a transfer record: its two addresses.
struct SpiBufDesc {
  void *virt;
  uint32_t phys;
};

// A transfer as the driver checks it; a side that does not count (no
// descriptor, an address 0 or length 0) is stored as zeros.
struct SpiXferDesc {
  const SpiConfig *config;
  uint8_t long_transfer;  // the device allows DMA and the longer side reaches its threshold
  void *write_virt;
  uint32_t write_phys, write_len;
  void *read_virt;
  uint32_t read_phys, read_len;
};

// Fills `rec` and returns the driver's check of it: 0, or kErrNullConfig,
// kErrClockAndCs, kErrNoSides or kErrLength.
uint32_t spi_xfer_desc_init(const SpiConfig *config, uint8_t long_transfer, const SpiBufDesc *write,
                            uint32_t write_len, const SpiBufDesc *read, uint32_t read_len, SpiXferDesc *rec);
// Puts the core at `base` through pause and then reset, each followed by a
// wait for its state to become valid (polled every 5 ms, at most 100 ms):
// 0, or kErrNoState when the reset's wait runs out (the pause's result is
// not looked at). For a core left in an unknown state by a failed transfer.
uint32_t trivo_core_reset(uint32_t base);
// The end of a transfer: the result is stored in the device; a device with
// a completion callback then gets the call (the result also in its
// record); otherwise the done flag is set and, on a device that waits on
// its event (interrupt mode), bit 1 of the event after it, so a waiter
// that wakes finds the flag. May run in the interrupt's deferred work.
void spi_xfer_complete(Device &d, uint32_t result);
uint32_t spi_log_error(uint32_t code, const char *fmt, uint32_t a = 0, uint32_t b = 0);
// Words of a side for a word size (bytes / 4 above 16 bits, / 2 above 8).
uint32_t spi_words(uint32_t bits, uint32_t bytes);
// The chip-select deassert wait in clock cycles for a time and a clock.
uint32_t spi_deassert_cycles(uint32_t ns, uint32_t hz, bool high_speed);

}  // namespace spi

#endif
