// The I2C transfer engine: turns a sequence of transfers into the tag
// stream a serial-engine core in I2C mode executes, feeds it through the
// FIFO or in blocks, parses the read data out of the input stream, and ends
// every sequence with a result and the bytes written and read.
//
// The device record is owned by the device layer (i2c_device.cpp), which
// serialises sequences on one device; the engine keeps its per-sequence
// state in the record. The interrupt ring is written by the service step
// and drained by the input/output step; in polling mode both run on the
// caller's thread.
#ifndef I2C_ENGINE_H
#define I2C_ENGINE_H

#include <array>
#include <cstdint>

#include "HALtrivo.h"
#include "I2cTypes.h"
#include "i2c_plat.h"
#include "zelt.h"

namespace i2c {

inline constexpr uint32_t kRingRecords = 16;
inline constexpr uint32_t kMaxChunk = 254;
inline constexpr uint32_t kDefaultBusKhz = 100;
inline constexpr uint32_t kDefaultByteTimeUs = 200;
// The DMA buffer: the output tag buffer, then the input scratch area.
inline constexpr uint32_t kTagBufBytes = 768, kDmaBufBytes = 2 * kTagBufBytes;

enum class OutState : uint32_t { kFilling = 2, kGenerated = 3, kDone = 4, kFailed = 5 };
enum class InState : uint32_t { kReading = 3, kDma = 4, kDmaGiven = 5, kDone = 6, kFailed = 7 };
enum class XferState : uint32_t { kIdle = 0, kInProgress = 1, kComplete = 2, kReported = 3, kNoStart = 4 };

// The output generator's states (one byte per step).
enum class Gen : uint32_t {
  kPadding = 0, kHsStart = 3, kMasterCode = 4, kStart = 5, kAddress = 6, kReadTag = 7, kWriteTag = 8,
  kCount = 9, kFlush = 10, kData = 11, kEnd = 12,
};

struct IrqRecord {
  uint32_t seq, errors, operational, out_done, in_done, i2c_status, spare;
};

// A cursor through a transfer's buffer list.
struct BufCursor {
  uint32_t desc = 0, offset = 0;
};

struct Generator {
  Gen state = Gen::kEnd;
  uint32_t transfer = 0;
  uint32_t covered = 0;    // bytes of the transfer covered by chunk tags
  uint32_t chunk_end = 0;  // covered once the current chunk is done
  uint32_t data_pos = 0;   // bytes of the current write sent
  uint32_t produced = 0;   // stream bytes so far
  BufCursor buf;
};

struct Parser {
  enum class Step : uint32_t { kTag, kCount, kData } step = Step::kTag;
  uint32_t transfer = 0;   // current read transfer
  uint32_t remaining = 0;  // read transfers left
  uint32_t done = 0;       // data bytes of the current transfer stored
  uint32_t chunk_left = 0;
  uint32_t consumed = 0;
  uint32_t expected = 0;
  BufCursor buf;
};

// The input side's walk of the read transfers when the DMA engine takes
// the input stream: a 2-byte scratch piece for each tag and count, the data
// straight into the read buffers, one scratch byte for the flush tag.
struct InDma {
  enum class Step : uint32_t { kPair, kData, kFlush } step = Step::kPair;
  uint32_t transfer = 0, covered = 0, chunk_left = 0;
  BufCursor buf;
};

struct Device {
  uint32_t device_id = 0;
  uint32_t base = 0;
  bool interrupt_mode = false;
  bool dma_allowed = false;
  uint32_t dma_threshold = 0;
  uint32_t app_clk_khz = 19200;
  HAL_trivo_FifoInfo fifo{};
  I2cClientConfig cfg{kDefaultBusKhz, kDefaultByteTimeUs, 0, 0};

  // Per sequence.
  const I2cSequence *seq = nullptr;
  uint32_t budget_us = 0;
  uint32_t out_total = 0, in_total = 0, write_total = 0, read_total = 0;
  uint32_t first_read = 0, last_read = 0, read_count = 0;
  bool high_speed = false, use_dma = false, continuing = false;
  Generator gen;
  Parser par;
  OutState out_state = OutState::kFilling;
  InState in_state = InState::kDone;
  XferState xfer = XferState::kIdle;
  uint32_t out_mode = HAL_TRIVO_FIFO_MODE, in_mode = HAL_TRIVO_FIFO_MODE;
  uint32_t words_allowed = 0, words_pushed = 0, words_avail = 0, words_popped = 0;
  uint32_t acc_errors = 0, acc_operational = 0, acc_i2c = 0;
  uint32_t out_done = 0, in_done = 0;
  std::array<IrqRecord, kRingRecords> ring{};
  uint32_t ring_head = 0, ring_count = 0, seqno = 0;
  int32_t result = 0;
  uint32_t written = 0, read = 0;
  bool has_callback = false;
  I2cIoResult *io_result = nullptr;

  // DMA (a bus with "SW_USE_BAM" = 1).
  PlatRecord *plat = nullptr;
  uint8_t *dma_buf = nullptr;
  uint32_t tag_len = 0, scratch_pos = 0;
  InDma ind;
  uint32_t dma_events = 0;  // event bits from the pipes (atomic builtins)
  zelt_signal_t dma_signal{};

  // Interrupt mode, while the bus is powered: the deferred work and the
  // caller's thread run the service and input/output steps under io_lock;
  // the input/output step signals irq_event when the sequence ends.
  bool irq_ready = false;
  zelt_mutex_t io_lock{};
  zelt_signal_t irq_event{};
};

void TRIVO_InitTransfer(Device &d, const I2cSequence *seq);
// The pipes' event sink (I2CPLAT_BamTransfer's callback): records the
// events and wakes the waiting sequence.
void TRIVO_BamCallback(uint32_t event_bits, void *device);
// The interrupt's deferred work: the service step, then the input/output
// step while a sequence is in progress.
void TRIVO_InterruptWork(void *device);
int32_t TRIVO_StartTransfer(Device &d);
void TRIVO_PerformInputOutput(Device &d);
void TRIVO_ServiceTRIVO(Device &d);
int32_t TRIVO_WaitForCompletion(Device &d);
void TRIVO_Completion(Device &d);
int32_t I2CDEV_AbortTransfer(Device &d);
int32_t I2CDEVTRIVO_ResetTrivoCore(Device &d);
// The core brought to reset state, reconfigured for I2C on failure.
int32_t reset_state(Device &d);
bool sequence_done(const Device &d);

// Output and input bytes a transfer puts into the two streams.
uint32_t transfer_out_bytes(const I2cTransfer &t);
uint32_t transfer_in_bytes(const I2cTransfer &t);
// The next byte of the tag stream (generator stepping, for tests and the
// FIFO handler); false once the stream has ended.
bool next_stream_byte(Device &d, uint8_t &b);

// Busy-waits on the counter (the kernel charges the wait to the clock).
void busy_wait_us(uint32_t us);

}  // namespace i2c

#endif
