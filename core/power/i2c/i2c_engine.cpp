// The I2C transfer engine (i2c_engine.h): tag stream generation, FIFO and
// block feeding, input parsing, interrupt records, completion and abort.
#include "i2c_engine.h"

#include "hw/hw.h"

namespace i2c {
namespace {

// Each tag byte except start, pad and flush is followed by a count byte. A 2-byte write to address
// 0x50 that ends in a stop leaves next_stream_byte as 81 A0 83 02 d0 d1.
constexpr uint8_t kTagStart = 0x81, kTagStartNoData = 0x8A, kTagMasterCode = 0x0F;
constexpr uint8_t kTagWrite = 0x82, kTagWriteStop = 0x83;
constexpr uint8_t kTagRead = 0x85, kTagReadNoStop = 0x86, kTagReadStop = 0x87;
constexpr uint8_t kTagFlush = 0x93, kTagPad = 0x96;
constexpr uint32_t kStateWaitUs = 100, kPollStepUs = 5;
// ServiceTRIVO acknowledges just these two operational bits. The max-output-done bit is passed on
// to merge() but is not cleared there.
constexpr uint32_t kServiceBits = TRIVO_OP_OUTPUT_SERVICE | TRIVO_OP_INPUT_SERVICE;

// Rounds up, and 0 gives 0, so an empty transfer counts no chunks. The sum wraps if a comes within
// b - 1 of the 32-bit limit.
uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

const I2cTransfer &xfer_at(const Device &d, uint32_t i) { return d.seq->pTransfer[i]; }
bool is_read(const I2cTransfer &t) { return t.eTranDirection == I2cTranDirIn; }
// The first and middle transfers of a sequence keep the bus, so their last chunk must not carry a
// stop tag.
bool no_stop(const I2cTransfer &t) {
  return t.eTranCtxt == I2cTrCtxSeqStart || t.eTranCtxt == I2cTrCtxSeqContinue;
}

// Waits (5 us steps, up to 100 us) for a valid state, or for `want` when given.
bool wait_state(uint32_t base, int32_t want) {
  // The state is read before the first sleep, so a core that is already there costs no delay. At
  // most 21 reads and 20 waits of 5 us are made.
  for (uint32_t waited = 0;; waited += kPollStepUs) {
    const uint32_t s = HAL_TRIVO_GetState(base);
    if (s != HAL_TRIVO_STATE_INVALID && (want < 0 || s == (uint32_t)want)) return true;
    if (waited >= kStateWaitUs) return false;
    busy_wait_us(kPollStepUs);
  }
}

// The reset is followed by a fresh write of the I2C core settings. The wait's answer is ignored,
// so the settings are written even when the state never turned valid.
void reconfigure(Device &d) {
  HAL_TRIVO_Reset(d.base);
  wait_state(d.base, -1);
  HAL_TRIVO_ConfigureI2cCore(d.base);
}

// ---- the output generator ---------------------------------------------------

void start_transfer(Device &d) {
  Generator &g = d.gen;
  // Running past the last transfer is what ends the stream. next_transfer relies on this and makes
  // no check of its own.
  if (g.transfer >= d.seq->uNumTransfers) {
    g.state = Gen::kEnd;
    return;
  }
  const I2cTransfer &t = xfer_at(d, g.transfer);
  // The cursors restart for each transfer, while g.produced runs on because it counts bytes of the
  // whole stream.
  g.covered = g.chunk_end = g.data_pos = 0;
  g.buf = {};
  // The high-speed prefix belongs to a transfer that opens a bus sequence, not to a continuation.
  // InitTransfer adds its two bytes under the same test, and the two must agree.
  g.state = d.high_speed && t.eTranCtxt <= I2cTrCtxSeqStart ? Gen::kHsStart : Gen::kStart;
  if (is_read(t) && t.uTrSize == 1 && g.produced % 4) g.state = Gen::kPadding;
}

void next_transfer(Device &d) {
  d.gen.transfer++;
  start_transfer(d);
}

// Fixes the end of the next chunk and picks its tag; the count byte that follows is taken from
// chunk_end - covered. chunk_of must cut reads the same way, since the input descriptors are laid
// out from it.
uint8_t chunk_tag(Device &d, const I2cTransfer &t) {
  Generator &g = d.gen;
  const uint32_t r = t.uTrSize - g.covered;
  uint32_t chunk = r < 255 ? r : kMaxChunk;
  // A 256-byte remainder is read as 253 and then 3.
  if (is_read(t) && r == 256) chunk = 253;  // leaves 3 rather than 2
  g.chunk_end = g.covered + chunk;
  const bool last = g.chunk_end == t.uTrSize;
  if (is_read(t)) return last ? (no_stop(t) ? kTagReadNoStop : kTagReadStop) : kTagRead;
  // A write needs no separate no-stop tag: a middle chunk and a last chunk without a stop both use
  // kTagWrite, and only a final stop changes it.
  return last ? (no_stop(t) ? kTagWrite : kTagWriteStop) : kTagWrite;
}

uint8_t next_data_byte(Device &d, const I2cTransfer &t) {
  BufCursor &c = d.gen.buf;
  // A loop rather than a test, so that zero-length buffers are stepped over too. Nothing bounds
  // desc, so the buffer sizes must add up to at least uTrSize.
  while (t.pI2cBuffDesc && c.offset >= t.pI2cBuffDesc[c.desc].uBuffSize) {
    c.desc++;
    c.offset = 0;
  }
  // Without a descriptor list the data bytes are zeros, which keeps the stream as long as its
  // counts say.
  return t.pI2cBuffDesc ? t.pI2cBuffDesc[c.desc].pBuff[c.offset++] : 0;
}

}  // namespace

// A state machine that gives one byte of the output stream per call, so the FIFO and DMA paths can
// stop after any byte and resume later. At the end it returns false and leaves b untouched.
bool next_stream_byte(Device &d, uint8_t &b) {
  Generator &g = d.gen;
  if (g.state == Gen::kEnd) return false;
  const I2cTransfer &t = xfer_at(d, g.transfer);
  switch (g.state) {
    case Gen::kPadding:
      b = kTagPad;
      if ((g.produced + 1) % 4 == 0) g.state = Gen::kStart;
      break;
    case Gen::kHsStart:
      b = kTagStart;
      g.state = Gen::kMasterCode;
      break;
    case Gen::kMasterCode:
      b = kTagMasterCode;
      g.state = Gen::kStart;
      break;
    case Gen::kStart:
      b = !is_read(t) && t.uTrSize == 0 ? kTagStartNoData : kTagStart;
      g.state = Gen::kAddress;
      break;
    case Gen::kAddress:
      // The address moves up one bit and the low bit gives the direction: 0x50 goes out as A0 for
      // a write and A1 for a read.
      b = (uint8_t)((t.tranCfg << 1) | (is_read(t) ? 1u : 0u));
      // A write without data ends here, after two bytes, with no write tag or count. This is the
      // length transfer_out_bytes gives it.
      if (is_read(t))
        g.state = Gen::kReadTag;
      else if (t.uTrSize)
        g.state = Gen::kWriteTag;
      else
        next_transfer(d);
      break;
    case Gen::kReadTag:
    case Gen::kWriteTag:
      b = chunk_tag(d, t);
      g.state = Gen::kCount;
      break;
    case Gen::kCount:
      b = (uint8_t)(g.chunk_end - g.covered);
      if (!is_read(t)) {
        g.state = b ? Gen::kData : Gen::kEnd;
        if (!b) next_transfer(d);
        break;
      }
      // A read's data never passes through the output stream, so its chunk counts as covered as
      // soon as the count byte is out.
      g.covered = g.chunk_end;
      if (g.covered < t.uTrSize && b) {
        g.state = Gen::kReadTag;
      } else if (d.use_dma && g.transfer == d.last_read) {
        // One flush tag follows the last read of a DMA sequence. input_dma posts a one-byte
        // descriptor with the end-of-transfer flag to match it.
        g.state = Gen::kFlush;
      } else {
        next_transfer(d);
      }
      break;
    case Gen::kFlush:
      b = kTagFlush;
      next_transfer(d);
      break;
    case Gen::kData:
      b = next_data_byte(d, t);
      // Both data_pos and chunk_end count from the start of the transfer, not of the chunk, so
      // neither is reset between chunks.
      if (++g.data_pos == g.chunk_end) {
        g.covered = g.chunk_end;
        if (g.covered == t.uTrSize)
          next_transfer(d);
        else
          g.state = Gen::kWriteTag;
      }
      break;
    case Gen::kEnd:
      return false;
  }
  g.produced++;
  return true;
}

namespace {

// ---- the input parser -------------------------------------------------------

void parser_next_read(Device &d) {
  Parser &p = d.par;
  p.done = 0;
  p.buf = {};
  p.step = Parser::Step::kTag;
  if (p.remaining) p.remaining--;
  if (!p.remaining) return;
  do p.transfer++;
  while (p.transfer < d.seq->uNumTransfers && !is_read(xfer_at(d, p.transfer)));
}

void parse_byte(Device &d, uint8_t b) {
  Parser &p = d.par;
  // Input arrives in whole words, so bytes can follow the last read. A 3-byte read has 5 stream
  // bytes in two words, and the 3 left over are dropped here.
  if (!p.remaining) return;
  const I2cTransfer &t = xfer_at(d, p.transfer);
  switch (p.step) {
    case Parser::Step::kTag:
      // The tag's value is not looked at; the count byte after it is what drives the parser.
      p.step = Parser::Step::kCount;
      return;
    case Parser::Step::kCount:
      p.chunk_left = b;
      p.step = b ? Parser::Step::kData : Parser::Step::kTag;
      // An empty chunk ends the read only when the read already has its bytes; otherwise the
      // parser waits for another tag.
      if (!b && p.done >= t.uTrSize) parser_next_read(d);
      return;
    case Parser::Step::kData: {
      BufCursor &c = p.buf;
      while (t.pI2cBuffDesc && c.offset >= t.pI2cBuffDesc[c.desc].uBuffSize) {
        c.desc++;
        c.offset = 0;
      }
      // Without a descriptor list the byte is dropped but still counted below, so the parser stays
      // in step with the stream.
      if (t.pI2cBuffDesc) t.pI2cBuffDesc[c.desc].pBuff[c.offset++] = b;
      p.done++;
      if (--p.chunk_left == 0) {
        p.step = Parser::Step::kTag;
        if (p.done >= t.uTrSize) parser_next_read(d);
      }
      return;
    }
  }
}

// ---- FIFO handlers ------------------------------------------------------------

void output_fifo(Device &d) {
  // words_allowed is the credit: the whole FIFO in FIFO mode, or one more block for each block
  // request that merge() sees. Pushing stops when it is used up and resumes on a later call.
  while (d.out_state == OutState::kFilling && d.words_pushed < d.words_allowed) {
    uint32_t w = 0;
    uint32_t n = 0;
    uint8_t b;
    // The first stream byte takes the lowest bits, so 81 A0 83 02 becomes the word 0x0283A081. A
    // short last word keeps zeros in its upper bytes.
    for (; n < 4 && next_stream_byte(d, b); n++) w |= (uint32_t)b << (8 * n);
    if (n) {
      HAL_TRIVO_PushOutputWord(d.base, w);
      d.words_pushed++;
    }
    // kGenerated means pushed, not sent. merge() sets kDone once the core reports that the output
    // has gone.
    if (d.gen.state == Gen::kEnd) d.out_state = OutState::kGenerated;
  }
}

void input_fifo(Device &d) {
  while (d.in_state == InState::kReading && d.words_popped < d.words_avail) {
    uint32_t w = 0;
    HAL_TRIVO_PopInputWord(d.base, &w);
    d.words_popped++;
    for (uint32_t k = 0; k < 4; k++) parse_byte(d, (uint8_t)(w >> (8 * k)));
    d.par.consumed += 4;
    // consumed grows by whole words and can pass expected by up to 3, so the test cannot be for
    // equality.
    if (d.par.consumed >= d.par.expected || !d.par.remaining) d.in_state = InState::kDone;
  }
}

// ---- DMA handlers ---------------------------------------------------------------

constexpr uint16_t kFlagLastOut = 0xD00, kFlagLastIn = 0xC00;  // interrupt, end of transfer (and no wait)

// The chunk the generator gives a transfer with `covered` bytes done.
uint32_t chunk_of(const I2cTransfer &t, uint32_t covered) {
  const uint32_t r = t.uTrSize - covered;
  if (is_read(t) && r == 256) return 253;
  return r < 255 ? r : kMaxChunk;
}

bool dma_submit(Device &d, uint32_t dir, uint32_t pa, uint32_t len, uint16_t flags) {
  uint32_t free = 0;
  const uint32_t r = I2CPLAT_BamTransfer(*d.plat, dir, pa, len, flags, TRIVO_BamCallback, &d, &free);
  if (!r) return true;
  // Setting a result makes sequence_done true, so a failed submit ends the sequence, and
  // PerformInputOutput then resets the pipes and drops the pieces already posted.
  d.result = (int32_t)r;
  d.out_state = OutState::kFailed;
  return false;
}

bool dma_room(Device &d, uint32_t dir) { return I2CPLAT_GetBamFreeCount(*d.plat, dir) > 0; }

// Tag bytes go through the tag buffer; a write's data leaves straight from
// its buffers, one descriptor per buffer piece of a chunk. The descriptor
// that ends the stream interrupts with end of transfer.
//
// A sequence may need more descriptors than a pipe's ring holds: pieces are
// submitted while the ring has room, and the platform marks the one that
// fills it to interrupt, so its completion brings the engine back here for
// the next pieces. The tag buffer is reused as a ring for that: a tag piece
// holds at most kTagPieceBytes, so the bytes a wrap overwrites belong to a
// piece submitted more pieces ago than the ring has descriptors, which the
// engine has therefore already read.
constexpr uint32_t kTagPieceBytes = 16, kRingDescriptors = 256 / 8;
// The ring has 32 descriptors, so the buffer must have room for at least 33 pieces of 16 bytes
// plus the one kept back for the wrap, which is 544 bytes.
static_assert((kTagBufBytes - kTagPieceBytes) / kTagPieceBytes > kRingDescriptors,
              "a lap of the tag buffer outlasts a full ring");

void output_dma(Device &d) {
  Generator &g = d.gen;
  // All progress is kept in the device, so the loop can leave whenever the ring is full and go on
  // at the next completion event.
  while (d.out_state == OutState::kFilling && dma_room(d, kPipeOut)) {
    // Wrapping before a piece rather than inside it keeps every tag piece contiguous, so one
    // descriptor can cover it.
    if (d.tag_len + kTagPieceBytes > kTagBufBytes) d.tag_len = 0;
    const uint32_t start = d.tag_len;
    uint8_t b;
    // Tag, address and count bytes are gathered until data is due. The 2-byte write gives one
    // descriptor for 81 A0 83 02 and a second one for its data, which carries the last flag.
    while (g.state != Gen::kData && g.state != Gen::kEnd && d.tag_len - start < kTagPieceBytes) {
      next_stream_byte(d, b);
      d.dma_buf[d.tag_len++] = b;
    }
    if (d.tag_len > start &&
        !dma_submit(d, kPipeOut, I2CPLAT_DmaAddress(d.dma_buf + start, d.tag_len - start), d.tag_len - start,
                    g.state == Gen::kEnd ? kFlagLastOut : 0))
      return;
    if (g.state == Gen::kData) {
      // The tag piece may have taken the last free descriptor. Leaving here is fine: the state
      // stays kData, so the next call makes no tag piece and starts with this data.
      if (!dma_room(d, kPipeOut)) return;
      const I2cTransfer &t = xfer_at(d, g.transfer);
      BufCursor &c = g.buf;
      while (c.offset >= t.pI2cBuffDesc[c.desc].uBuffSize) {
        c.desc++;
        c.offset = 0;
      }
      const I2cBuffDesc &bd = t.pI2cBuffDesc[c.desc];
      uint32_t n = bd.uBuffSize - c.offset;
      // A piece ends at the buffer's end or the chunk's end, whichever comes first, because a new
      // tag must follow the chunk.
      if (n > g.chunk_end - g.data_pos) n = g.chunk_end - g.data_pos;
      // The address is taken before the generator steps on, as that moves the cursor c.
      const uint32_t pa = I2CPLAT_DmaAddress(bd.pBuff + c.offset, n);
      // Stepping has to come before the submit: it is what shows whether this piece reached kEnd
      // and must carry the last flag.
      for (uint32_t i = 0; i < n; i++) next_stream_byte(d, b);  // the generator steps over the data
      if (!dma_submit(d, kPipeOut, pa, n, g.state == Gen::kEnd ? kFlagLastOut : 0)) return;
    }
    if (g.state == Gen::kEnd) d.out_state = OutState::kGenerated;
  }
}

// Posts the input descriptors for the whole sequence in stream order. A 256-byte read into one
// buffer takes 2, 253, 2, 3 and 1 bytes: a pair and data for each chunk, then the flush byte.
void input_dma(Device &d) {
  InDma &k = d.ind;
  uint8_t *scratch = d.dma_buf + kTagBufBytes;
  while (d.in_state == InState::kDma && dma_room(d, kPipeIn)) {
    const I2cTransfer &t = xfer_at(d, k.transfer);
    if (k.step == InDma::Step::kFlush) {
      if (!dma_submit(d, kPipeIn, I2CPLAT_DmaAddress(scratch + d.scratch_pos, 1), 1, kFlagLastIn)) return;
      // Everything is posted, and nothing more is submitted. The input-done event later turns this
      // into kDone.
      d.in_state = InState::kDmaGiven;
      return;
    }
    if (k.step == InDma::Step::kPair) {
      // Each chunk comes with its own tag and count. They land in scratch, and the length is
      // worked out here instead of being read from them.
      k.chunk_left = chunk_of(t, k.covered);
      k.covered += k.chunk_left;
      // The test is for 3 bytes, not 2: the flush byte may be written straight after this pair
      // without a check of its own.
      if (d.scratch_pos + 3 > kTagBufBytes) d.scratch_pos = 0;
      if (!dma_submit(d, kPipeIn, I2CPLAT_DmaAddress(scratch + d.scratch_pos, 2), 2, 0)) return;
      d.scratch_pos += 2;
      k.step = InDma::Step::kData;
    } else {
      BufCursor &c = k.buf;
      // Testing chunk_left first keeps the cursor from walking past the last buffer once the chunk
      // is complete.
      while (k.chunk_left && c.offset >= t.pI2cBuffDesc[c.desc].uBuffSize) {
        c.desc++;
        c.offset = 0;
      }
      if (k.chunk_left) {
        const I2cBuffDesc &bd = t.pI2cBuffDesc[c.desc];
        uint32_t n = bd.uBuffSize - c.offset;
        if (n > k.chunk_left) n = k.chunk_left;
        if (!dma_submit(d, kPipeIn, I2CPLAT_DmaAddress(bd.pBuff + c.offset, n), n, 0)) return;
        c.offset += n;
        k.chunk_left -= n;
      }
      // The chunk goes on in the next buffer, and the loop head asks for ring room again before
      // another piece is posted.
      if (k.chunk_left) continue;
      k.step = InDma::Step::kPair;
      if (k.covered < t.uTrSize) continue;
      // The transfer is read: the next read one, or the flush after the last.
      if (k.transfer == d.last_read) {
        k.step = InDma::Step::kFlush;
        continue;
      }
      // No bound is needed: this is not yet the last read, so another one lies ahead.
      do k.transfer++;
      while (!is_read(xfer_at(d, k.transfer)));
      k.covered = 0;
      k.buf = {};
    }
  }
}

// Every buffer of the sequence lies where the DMA engine reaches it.
bool dma_reachable(const I2cSequence *s) {
  for (uint32_t i = 0; i < s->uNumTransfers; i++) {
    const I2cTransfer &t = s->pTransfer[i];
    uint32_t left = t.uTrSize;
    // Only the first uTrSize bytes are checked; buffer space beyond them does not matter.
    for (uint32_t k = 0; left; k++) {
      // Data without a descriptor list has no address to give the DMA engine, so the sequence
      // falls back to the FIFO path, which copes with a null list.
      if (!t.pI2cBuffDesc) return false;
      const I2cBuffDesc &b = t.pI2cBuffDesc[k];
      const uint32_t n = b.uBuffSize < left ? b.uBuffSize : left;
      if (n && !I2CPLAT_DmaAddress(b.pBuff, n)) return false;
      left -= n;
    }
  }
  return true;
}

void apply_dma_events(Device &d) {
  // Taking and clearing the bits in one atomic step keeps an event that the callback adds
  // meanwhile for the next pass.
  const uint32_t ev = __atomic_exchange_n(&d.dma_events, 0u, __ATOMIC_ACQ_REL);
  if (!ev) return;
  if (ev & kBamEvtError) d.result = (int32_t)I2C_ERR_DMA;
  if (ev & kBamEvtOutDone) {
    d.out_state = OutState::kDone;
    d.out_done = HAL_TRIVO_GetOutputCount(d.base, HAL_TRIVO_DMA_MODE, d.out_total);
  }
  if (ev & kBamEvtInDone) {
    d.in_state = InState::kDone;
    d.in_done = HAL_TRIVO_GetInputCount(d.base, HAL_TRIVO_DMA_MODE, d.in_total);
  }
}

void merge(Device &d, const IrqRecord &r) {
  d.acc_errors |= r.errors;
  d.acc_operational |= r.operational;
  d.acc_i2c |= r.i2c_status & I2C_STATUS_ERR_MASK;
  // The counts are replaced while the error and operational bits pile up, so records must be
  // merged oldest first for the newest counts to stand.
  d.out_done = r.out_done;
  d.in_done = r.in_done;
  const bool out_service = r.operational & TRIVO_OP_OUTPUT_SERVICE;
  if (out_service && d.out_mode == HAL_TRIVO_BLOCK_MODE && (r.operational & TRIVO_OP_OUTPUT_BLOCK_REQ))
    d.words_allowed += d.fifo.output_block_words;
  if ((out_service && d.out_mode == HAL_TRIVO_FIFO_MODE) || (r.operational & TRIVO_OP_MAX_OUTPUT_DONE))
    d.out_state = OutState::kDone;
  if (r.operational & TRIVO_OP_INPUT_SERVICE) {
    if (d.in_mode == HAL_TRIVO_BLOCK_MODE && (r.operational & TRIVO_OP_INPUT_BLOCK_REQ)) {
      d.words_avail += d.fifo.input_block_words;
    } else if (d.in_mode == HAL_TRIVO_FIFO_MODE) {
      // What the FIFO holds now beyond what was popped: several records
      // between two drains must not count the same words twice.
      d.words_avail = d.words_popped + HAL_TRIVO_GetInputFifoWordCount(d.base);
    }
  }
  // Placed last so that a bus error overrides a kDone set above from the same record.
  if (r.i2c_status & I2C_STATUS_ERR_MASK) d.out_state = OutState::kFailed;
}

// Bytes of a failed sequence that made it: whole transfers while both their
// output and input bytes fit in what was done, then part of the current one.
void partial_counts(Device &d) {
  uint32_t out_left = d.out_done, in_left = d.in_done;
  d.written = d.read = 0;
  for (uint32_t i = 0; i < d.seq->uNumTransfers; i++) {
    const I2cTransfer &t = xfer_at(d, i);
    const uint32_t ob = transfer_out_bytes(t), ib = transfer_in_bytes(t);
    // A write has no input bytes, so its output alone decides. A read counts as whole only when
    // its tags went out and its data came in.
    if (ob <= out_left && ib <= in_left) {
      out_left -= ob;
      in_left -= ib;
      (is_read(t) ? d.read : d.written) += t.uTrSize;
      continue;
    }
    if (is_read(t)) {
      d.read += in_left - ceil_div(in_left, 255);
    } else if (out_left > 4) {
      // Start and address take 2 bytes, and each chunk 2 more for tag and count. With 10 bytes
      // out, 8 remain after the first two, less 2, which gives 6 data bytes.
      d.written += (out_left - 2) - 2 * ceil_div(out_left - 2, 256);
    }
    break;
  }
}

// Fills in the client's result but does not call the callback. Without a callback and a result
// record, the state stays kComplete.
void signal_done(Device &d) {
  if (d.has_callback && d.io_result) {
    d.io_result->nOperationResult = d.result;
    d.io_result->uOutByteCnt = d.written;
    d.io_result->uInByteCnt = d.read;
    d.xfer = XferState::kReported;
  }
}

}  // namespace

// Start and address make 2 bytes, plus a tag and a count per chunk, plus the data for a write. A
// 10-byte write needs 14 and a 10-byte read 4.
uint32_t transfer_out_bytes(const I2cTransfer &t) {
  const uint32_t c = 2 * ceil_div(t.uTrSize, kMaxChunk);
  return is_read(t) ? 2 + c : t.uTrSize + c + 2;
}

// The core puts a tag and a count before each chunk of read data, so a 10-byte read brings in 12
// bytes.
uint32_t transfer_in_bytes(const I2cTransfer &t) {
  return is_read(t) ? t.uTrSize + 2 * ceil_div(t.uTrSize, kMaxChunk) : 0;
}

void busy_wait_us(uint32_t us) { HAL_TRIVO_BusyWaitUs(us); }

bool sequence_done(const Device &d) {
  // A result ends the sequence whatever the two directions are doing; without one, both have to
  // finish.
  if (d.result) return true;
  if (d.out_state != OutState::kDone) return false;
  return d.read_count == 0 || d.in_state == InState::kDone;
}

// The state is written only once it reads as valid. If either wait fails the core is reset and
// configured again, but the error is still returned.
int32_t reset_state(Device &d) {
  if (!wait_state(d.base, -1)) {
    reconfigure(d);
    return I2C_ERR_STATE_INVALID;
  }
  HAL_TRIVO_SetState(d.base, HAL_TRIVO_RESET_STATE);
  if (!wait_state(d.base, HAL_TRIVO_RESET_STATE)) {
    reconfigure(d);
    return I2C_ERR_STATE_TIMEOUT;
  }
  return 0;
}

void TRIVO_InitTransfer(Device &d, const I2cSequence *seq) {
  // Only the pointer is kept. The sequence, its transfers and their buffers must stay in place
  // until the run is over.
  d.seq = seq;
  d.result = 0;
  d.written = d.read = 0;
  d.high_speed = d.cfg.uBusFreqKhz > 1000;
  d.use_dma = false;
  d.xfer = XferState::kInProgress;
  d.out_state = OutState::kFilling;
  d.in_state = InState::kDone;
  d.gen = Generator{};
  d.par = Parser{};
  d.out_total = d.in_total = d.write_total = d.read_total = 0;
  d.first_read = d.last_read = d.read_count = 0;
  d.words_allowed = d.words_pushed = d.words_avail = d.words_popped = 0;
  d.out_done = d.in_done = 0;
  d.tag_len = d.scratch_pos = 0;
  d.ind = InDma{};
  __atomic_store_n(&d.dma_events, 0u, __ATOMIC_RELEASE);
  // Must follow the resets above: it reads seq, high_speed and the cleared generator to choose the
  // first state.
  start_transfer(d);
  // A lone transfer marked as part of a sequence shares the bus with calls before or after it.
  // Such a transfer gets no core reset between calls, block mode and no DMA.
  d.continuing = seq->uNumTransfers == 1 && seq->pTransfer[0].eTranCtxt != I2cTrCtxNotASequence;
  for (uint32_t i = 0; i < seq->uNumTransfers; i++) {
    const I2cTransfer &t = seq->pTransfer[i];
    if (is_read(t)) {
      if (!d.read_count) {
        d.first_read = i;
        d.par.transfer = i;
        d.in_state = InState::kReading;
      }
      d.read_count++;
      d.last_read = i;
      d.read_total += t.uTrSize;
      if (t.uTrSize == 1) d.out_total = (d.out_total + 3) & ~3u;
    } else {
      d.write_total += t.uTrSize;
    }
    const uint32_t ob = transfer_out_bytes(t), ib = transfer_in_bytes(t);
    d.out_total += ob;
    d.in_total += ib;
    // One transfer at the threshold, in either direction, moves the whole sequence to DMA, because
    // the mode is set once for the run.
    if (d.dma_allowed && d.plat && d.dma_buf && !d.continuing && (ob >= d.dma_threshold || ib >= d.dma_threshold))
      d.use_dma = true;
    if (d.high_speed && t.eTranCtxt <= I2cTrCtxSeqStart) d.out_total += 2;
  }
  // The DMA engine reads and writes the client's buffers themselves.
  if (d.use_dma && !dma_reachable(seq)) d.use_dma = false;
  if (d.use_dma) {
    d.out_total++;
    if (d.read_count) {
      d.in_state = InState::kDma;
      d.ind.transfer = d.first_read;
      d.out_total++;
      // Room for the byte that the flush descriptor receives.
      d.in_total++;
    }
  }
  d.par.remaining = d.read_count;
  d.par.expected = d.in_total;
  // One byte timeout for each stream byte, tags included: a plain 10-byte write gets 14 of them.
  d.budget_us = d.cfg.uByteTransferTimeoutUs * (d.in_total + d.out_total);
}

int32_t TRIVO_StartTransfer(Device &d) {
  // A continuing transfer may find the bus still held by the one before, and a reset would give it
  // up.
  if (!d.continuing) {
    if (const int32_t r = reset_state(d)) return r;
  }
  d.ring_head = d.ring_count = 0;
  d.acc_errors = d.acc_operational = d.acc_i2c = 0;
  // The whole stream fits the output FIFO: FIFO mode, every word pushed at
  // once; otherwise the core asks for blocks.
  const uint32_t out_words = ceil_div(d.out_total, 4), in_words = ceil_div(d.in_total, 4);
  if (d.use_dma) {
    d.out_mode = d.in_mode = HAL_TRIVO_DMA_MODE;
    HAL_TRIVO_SetIoModes(d.base, HAL_TRIVO_DMA_MODE, HAL_TRIVO_DMA_MODE, 0, 1, 1);
    HAL_TRIVO_SetOperationalMask(d.base, kServiceBits);
    // Drops a wake left from an earlier sequence, so the wait does not start on a stale event.
    zelt_signal_clear(&d.dma_signal, 1);
  } else {
  d.out_mode = d.fifo.output_fifo_words >= out_words && !d.continuing ? HAL_TRIVO_FIFO_MODE : HAL_TRIVO_BLOCK_MODE;
  d.in_mode = d.fifo.input_fifo_words < in_words || d.continuing ? HAL_TRIVO_BLOCK_MODE : HAL_TRIVO_FIFO_MODE;
  // In block mode nothing may be pushed until the core asks for its first block.
  d.words_allowed = d.out_mode == HAL_TRIVO_FIFO_MODE ? d.fifo.output_fifo_words : 0;
  HAL_TRIVO_SetIoModes(d.base, d.out_mode, d.in_mode, 0, 1, 1);
  if (HAL_TRIVO_SetOutputCount(d.base, d.out_mode, d.out_total, d.continuing) ||
      HAL_TRIVO_SetInputCount(d.base, d.in_mode, d.in_total, d.continuing)) {
    d.xfer = XferState::kNoStart;
    return I2C_ERR_TOO_LONG;
  }
  // Polled, the service flags are read without their interrupt.
  HAL_TRIVO_SetOperationalMask(d.base, d.irq_ready ? 0 : kServiceBits);
  }
  if (const uint32_t r = HAL_TRIVO_I2cSetClock(d.base, d.app_clk_khz, d.cfg.uBusFreqKhz, d.cfg.uFilter1,
                                               d.cfg.uFilter2)) {
    reconfigure(d);
    reset_state(d);
    return (int32_t)r;
  }
  // Modes, counts and clock must all be set by now, since the core starts to work on the sequence
  // in this state.
  HAL_TRIVO_SetState(d.base, HAL_TRIVO_RUN_STATE);
  if (!wait_state(d.base, HAL_TRIVO_RUN_STATE)) {
    d.xfer = XferState::kNoStart;
    reconfigure(d);
    reset_state(d);
    return I2C_ERR_STATE_TIMEOUT;
  }
  return 0;
}

void TRIVO_ServiceTRIVO(Device &d) {
  const uint32_t e = HAL_TRIVO_GetErrorFlags(d.base);
  const uint32_t o = HAL_TRIVO_GetOperational(d.base);
  const uint32_t s = HAL_TRIVO_I2cGetRawStatus(d.base);
  // Nothing of interest is pending, so no record is made; polling calls this again and again.
  if (!(e & TRIVO_ERR_MASK) && !(s & I2C_STATUS_ERR_MASK) && !(o & kServiceBits)) return;
  // The flags are copied into the ring before they are acknowledged, and PerformInputOutput acts
  // on the copies later.
  IrqRecord &r = d.ring[d.ring_head];
  r = {++d.seqno, e, o, HAL_TRIVO_GetOutputCount(d.base, d.out_mode, d.out_total),
       d.read_count ? HAL_TRIVO_GetInputCount(d.base, d.in_mode, d.in_total) : 0u, s, 0};
  // A full ring keeps overwriting its newest record.
  if (d.ring_count < kRingRecords) {
    d.ring_count++;
    // Once the last slot is filled the head stays on it, so the next record lands there again.
    if (d.ring_count < kRingRecords) d.ring_head = (d.ring_head + 1) % kRingRecords;
  }
  // Just the bits seen in the snapshot are cleared. One raised since then stays pending for the
  // next call.
  if (e & TRIVO_ERR_MASK) HAL_TRIVO_ClearErrorFlags(d.base, e & TRIVO_ERR_MASK);
  if (s & I2C_STATUS_ERR_MASK) HAL_TRIVO_I2cClearStatus(d.base, s & I2C_STATUS_ERR_MASK);
  if (o & kServiceBits) HAL_TRIVO_ClearOperational(d.base, o & kServiceBits);
}

void TRIVO_PerformInputOutput(Device &d) {
  // Oldest first: with a full ring the head is the newest slot.
  const uint32_t n = d.ring_count;
  // Below a full ring the records start at slot 0, because every drain puts the head back there.
  const uint32_t first = n < kRingRecords ? 0 : (d.ring_head + 1) % kRingRecords;
  for (uint32_t i = 0; i < n; i++) merge(d, d.ring[(first + i) % kRingRecords]);
  d.ring_head = d.ring_count = 0;
  if (d.use_dma) apply_dma_events(d);
  // The ring is emptied even when no sequence is running, so old records cannot leak into the next
  // one.
  if (d.xfer != XferState::kInProgress) return;
  bool done = false;
  if (d.acc_errors & TRIVO_ERR_MASK) {
    d.result = (int32_t)(I2C_ERR_CORE_BASE | (d.acc_errors & TRIVO_ERR_MASK));
    reconfigure(d);
    done = true;
  } else {
    if (d.use_dma) {
      // Input pieces first: the core's input must find its buffers posted.
      if (d.in_state == InState::kDma) input_dma(d);
      // If posting input failed, or the pipes reported an error, no more output is queued.
      if (d.out_state == OutState::kFilling && !d.result) output_dma(d);
    } else {
      if (d.out_state == OutState::kFilling) output_fifo(d);
      if (d.in_state == InState::kReading) input_fifo(d);
    }
    if (d.acc_i2c & I2C_STATUS_ERR_MASK) {
      d.result = (int32_t)(I2C_ERR_BUS_BASE | (d.acc_i2c & 0x0FFFFFFCu));
      if (d.acc_i2c & (1u << 3)) {
        // Gives the bus up to one byte timeout to go quiet before the core is reset under it.
        for (uint32_t w = 0; w < d.cfg.uByteTransferTimeoutUs && HAL_TRIVO_I2cIsBusActive(d.base); w += kPollStepUs)
          busy_wait_us(kPollStepUs);
      }
      reconfigure(d);
      done = true;
    } else {
      done = sequence_done(d);
    }
  }
  if (!done) return;
  // Descriptors of a failed run still point at the client's buffers and must not outlive it.
  if (d.use_dma && d.result && d.plat) I2CPLAT_ResetBamPipes(*d.plat);  // pieces left posted
  d.xfer = XferState::kComplete;
  TRIVO_Completion(d);
  signal_done(d);
  // Set last, so a woken waiter finds the result and counts already final.
  if (d.irq_ready) zelt_signal_set(&d.irq_event, 1);
}

void TRIVO_Completion(Device &d) {
  uint32_t waited = 0;
  if (d.continuing) {
    // A continuing transfer may end with the bus still held, so waiting for an idle bus could
    // fail; a clock held low is accepted too.
    while (!HAL_TRIVO_I2cIsClockForcedLowOrIdle(d.base) && waited < d.cfg.uByteTransferTimeoutUs) {
      busy_wait_us(kPollStepUs);
      waited += kPollStepUs;
    }
    // The bus is read once more, so a release during the last step still counts. An earlier error
    // is kept, as it is nearer the cause.
    if (!HAL_TRIVO_I2cIsClockForcedLowOrIdle(d.base) && !d.result) d.result = I2C_ERR_BUS_NOT_RELEASED;
  } else {
    while (HAL_TRIVO_I2cIsBusActive(d.base) && waited < d.cfg.uByteTransferTimeoutUs) {
      busy_wait_us(kPollStepUs);
      waited += kPollStepUs;
    }
    if (HAL_TRIVO_I2cIsBusActive(d.base) && !d.result) d.result = I2C_ERR_BUS_STAYS_BUSY;
  }
  if (!d.result) {
    d.written = d.write_total;
    d.read = d.read_total;
  } else {
    partial_counts(d);
  }
  // After a continuing transfer the core is left as it is, for the next call to carry on from.
  if (!d.continuing) {
    if (const int32_t r = reset_state(d); r && !d.result) d.result = r;
  }
}

namespace {

// Keeps the interrupt's deferred work and the waiting thread from moving the sequence at once.
// Without irq_ready there is no such work and the mutex is not touched, so the flag must not
// change while the lock is held.
struct IoLock {
  Device &d;
  explicit IoLock(Device &dev) : d(dev) {
    if (d.irq_ready) zelt_pimutex_lock(&d.io_lock);
  }
  ~IoLock() {
    if (d.irq_ready) zelt_pimutex_unlock(&d.io_lock);
  }
};

bool in_progress(Device &d) {
  IoLock l(d);
  return !sequence_done(d) && d.xfer == XferState::kInProgress;
}

// The budget ran out: what the core shows is taken in, then the sequence is
// aborted if it is still running.
void budget_spent(Device &d) {
  IoLock l(d);
  // A last look at the core lets a sequence that finished right at the deadline complete normally
  // instead of being aborted.
  TRIVO_ServiceTRIVO(d);
  TRIVO_PerformInputOutput(d);
  if (d.xfer == XferState::kInProgress) I2CDEV_AbortTransfer(d);
}

// Waits on `sig` until the sequence ends, `step` running after each wake;
// the budget (microseconds) bounds it.
template <typename Step>
void wait_events(Device &d, zelt_signal_t &sig, Step step) {
  if (!TRIVO_WaitSignal(sig, d.budget_us, [&d] { return !in_progress(d); }, step)) budget_spent(d);
}

}  // namespace

void TRIVO_InterruptWork(void *device) {
  auto &d = *static_cast<Device *>(device);
  IoLock l(d);
  TRIVO_ServiceTRIVO(d);
  // The flags are acknowledged even with no sequence running, so the interrupt does not stay
  // raised; the record is dropped at the next start.
  if (d.xfer == XferState::kInProgress && d.seq) TRIVO_PerformInputOutput(d);
}

void TRIVO_BamCallback(uint32_t event_bits, void *device) {
  auto &d = *static_cast<Device *>(device);
  // The bits go in before the signal, so the woken thread finds them. No lock is taken here, which
  // is why dma_events is accessed atomically.
  __atomic_fetch_or(&d.dma_events, event_bits, __ATOMIC_ACQ_REL);
  zelt_signal_set(&d.dma_signal, 1);
}

int32_t TRIVO_WaitForCompletion(Device &d) {
  // DMA is tested first: even with a working interrupt, its wait is on the pipes' signal.
  if (d.use_dma) {
    // The pipes' events wake the wait; a bus error (a NACK) stops the core
    // and its status shows it.
    wait_events(d, d.dma_signal, [&d] {
      IoLock l(d);
      TRIVO_ServiceTRIVO(d);
      TRIVO_PerformInputOutput(d);
    });
    return d.result;
  }
  if (d.irq_ready) {
    // The interrupt's deferred work moves the sequence and signals its end.
    wait_events(d, d.irq_event, [] {});
    return d.result;
  }
  // Signed and wider than the budget, so the subtraction can pass below zero without wrapping.
  int64_t budget = d.budget_us;
  while (!sequence_done(d) && d.xfer == XferState::kInProgress) {
    TRIVO_ServiceTRIVO(d);
    TRIVO_PerformInputOutput(d);
    if (d.result || d.xfer != XferState::kInProgress) break;
    busy_wait_us(kPollStepUs);
    budget -= kPollStepUs;
    // Stops once no full step with time to spare is left: 16 us goes to 11, 6 and 1, and the abort
    // comes after the third wait. Only the waits are charged, not the work between them.
    if (budget < 6) {
      I2CDEV_AbortTransfer(d);
      break;
    }
  }
  return d.result;
}

int32_t I2CDEV_AbortTransfer(Device &d) {
  // Descriptors still queued would run into the next sequence.
  if (d.use_dma && d.plat) I2CPLAT_ResetBamPipes(*d.plat);
  // With the core already in reset, or the sequence already reported, there is nothing to stop.
  // The result is composed and the counts stay as they were.
  if (HAL_TRIVO_GetState(d.base) == HAL_TRIVO_RESET_STATE || d.xfer == XferState::kReported) {
    d.result = (int32_t)(HAL_TRIVO_I2cGetComposedStatus(d.base) | I2C_ERR_ABORT_BASE);
  } else {
    HAL_TRIVO_SetState(d.base, HAL_TRIVO_PAUSE_STATE);
    for (uint32_t w = 0; !HAL_TRIVO_I2cIsClockForcedLowOrIdle(d.base) && w < d.cfg.uByteTransferTimeoutUs;
         w += kPollStepUs)
      busy_wait_us(kPollStepUs);
    // Counts and status are read while the core is paused, because the reset below would lose
    // them.
    d.out_done = HAL_TRIVO_GetOutputCount(d.base, d.out_mode, d.out_total);
    d.in_done = d.read_count ? HAL_TRIVO_GetInputCount(d.base, d.in_mode, d.in_total) : 0;
    partial_counts(d);
    d.result = (int32_t)(HAL_TRIVO_I2cGetComposedStatus(d.base) | I2C_ERR_ABORT_BASE);
    const bool byte_waited = HAL_TRIVO_I2cGetClockState(d.base) == 1;
    if (byte_waited) busy_wait_us(d.cfg.uByteTransferTimeoutUs);
    HAL_TRIVO_SetState(d.base, HAL_TRIVO_RESET_STATE);
    for (uint32_t w = 0; HAL_TRIVO_I2cIsBusActive(d.base) && w < d.cfg.uByteTransferTimeoutUs; w += kPollStepUs)
      busy_wait_us(kPollStepUs);
    // When the first transfer is a read, a bus clear is run to free the bus. It is issued in the
    // run state, so the core is started for it and then reset again.
    if (is_read(xfer_at(d, 0)) && !byte_waited) {
      HAL_TRIVO_SetState(d.base, HAL_TRIVO_RUN_STATE);
      HAL_TRIVO_I2cBusClear(d.base);
      for (uint32_t w = 0; HAL_TRIVO_I2cIsBusActive(d.base) && w < d.cfg.uByteTransferTimeoutUs; w += kPollStepUs)
        busy_wait_us(kPollStepUs);
      HAL_TRIVO_SetState(d.base, HAL_TRIVO_RESET_STATE);
    }
  }
  d.xfer = XferState::kReported;
  // Zero says the abort was carried out; the sequence's own error is in d.result.
  return 0;
}

int32_t I2CDEVTRIVO_ResetTrivoCore(Device &d) {
  const uint32_t pipes = d.plat ? I2CPLAT_ResetBamPipes(*d.plat) : 0;
  HAL_TRIVO_Reset(d.base);
  // The core is reset even when the pipes fail, and the pipes' error is the one returned. Unlike
  // reconfigure, this does not write the I2C core settings again.
  if (pipes) return (int32_t)pipes;
  return wait_state(d.base, -1) ? 0 : I2C_ERR_STATE_INVALID;
}

}  // namespace i2c
