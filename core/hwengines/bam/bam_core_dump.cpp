// BAM core dump: copies the registers of an instance, of selected pipes and
// of their BAM-to-BAM peers, with copies of those pipes' FIFOs, into the
// client's buffers. Registers are only read, except the test-bus select.
// Nothing is written to the output before its size has been checked.
#include <cstring>
#include <initializer_list>

#include "bam_internal.h"
#include "zelt_bytes.h"

namespace {

using namespace bamreg;

constexpr uint32_t kTestBusWords = 48;
constexpr uint32_t kMaxFifoSize = 32767;

// What the selection pass learns about one pipe, kept so that sizing and writing work from the
// same peer data.
struct Selected {
  uint32_t pipe;
  int32_t peer_pipe;  // -1: no peer
  uint32_t peer_base_pa;
  uintptr_t peer_va;
};

// Write cursor over the client's buffer. It checks no bounds: bam_core_dump compares the total
// with buf_size before the first word is written.
struct Out {
  uint8_t *buf;
  uint32_t off;
  void word(uint32_t v) {
    zelt_put_le32(buf + off, v);
    off += 4;
  }
  // Records refer to each other by the low 32 bits of their address in the buffer, not by offset,
  // so a reader must know where the buffer was.
  uint32_t addr_of(uint32_t at) const { return (uint32_t)(uintptr_t)(buf + at); }
};

uint32_t get32(const uint8_t *p) { return zelt_get_le32(p); }

// Writes a BAM record unless one for this base is already in the buffer;
// returns the offset of the record for that base.
uint32_t bam_record(Out &o, uint32_t pa, uint32_t base, bool own, uint8_t ee_idx) {
  // Walks the records written so far, using the kind word to choose the stride. It works only
  // while each record fills exactly its declared size. Records are matched by physical base, since
  // the mapped base is not stored in them.
  for (uint32_t at = BAM_DUMP_HEADER_SIZE; at < o.off;) {
    const uint32_t kind = get32(o.buf + at);
    if (kind == BAM_DUMP_BAM_REC_KIND && get32(o.buf + at + 4) == pa) return at;
    at += kind == BAM_DUMP_BAM_REC_KIND ? BAM_DUMP_BAM_REC_SIZE : BAM_DUMP_PIPE_REC_SIZE;
  }
  const uint32_t at = o.off;
  o.word(BAM_DUMP_BAM_REC_KIND);
  o.word(pa);
  // The order of this list is the record's layout. The whole record is 2 + 11 + 1 + 1 + 1 + 3 + 48
  // = 67 words, 268 bytes, and BAM_DUMP_BAM_REC_SIZE has to change along with it.
  for (uint32_t r : {kCtrl, kRevision, kDescCntTrshld, kIrqSrcStatus, kIrqClear, kIrqEnable, kErrBusCtrl, kErrAddr,
                     kErrData, kNumPipes, kCnfgBits})
    o.word(bam_hal_reg_read(base, r));
  // The EE index is this device's own, so a peer's per-EE words are written as 0, which also keeps
  // the record's size fixed.
  o.word(own ? bam_hal_reg_read(base, ee(kEeEnabled, ee_idx)) : 0);
  o.word(bam_hal_reg_read(base, kSwRevision));
  const uint32_t sel_at = o.off;
  o.word(0);  // test-bus select, filled after the capture
  for (uint32_t r : {kEeSrcs, kEeSrcsMsk, kEeSrcsUnmasked}) o.word(own ? bam_hal_reg_read(base, ee(r, ee_idx)) : 0);
  // Each select value routes another word to the test-bus register, so the select must be written
  // before each read.
  for (uint32_t i = 0; i < kTestBusWords; i++) {
    bam_hal_reg_write_field(base, kTestBusSel, 0x7F, 0, i);
    o.word(bam_hal_reg_read(base, kTestBusReg));
  }
  // A second cursor goes back to the reserved word, leaving o at the end of the record.
  Out sel{o.buf, sel_at};
  sel.word(bam_hal_reg_read(base, kTestBusSel));
  return at;
}

// copies holds the descriptor copy's address, the data copy's address, then the two sizes in the
// same order. The record is 2 + 22 + 4 + 2 = 30 words, 120 bytes, and must match
// BAM_DUMP_PIPE_REC_SIZE.
void pipe_record(Out &o, uint32_t base, uint32_t n, const uint32_t copies[4], uint32_t bam_rec_at,
                 uint32_t peer_rec_addr) {
  o.word(BAM_DUMP_PIPE_REC_KIND);
  o.word(n);
  for (uint32_t r : {kPCtrl, kPHalt, kPIrqEn, kPIrqStts, kPIrqClr, kPTimer, kPTimerCtrl, kPEvntDestAddr, kPEvntReg,
                     kPSwOfst, kPDataFifoAddr, kPDescFifoAddr, kPEvntGenTrshld, kPFifoSizes, kPAuCntxt, kPPsmCntxt,
                     kPDfCntxt, kPRetrOfst, 0x13808u, 0x1380Cu, 0x13810u, 0x13814u})
    o.word(bam_hal_reg_read(base, pipe(r, n)));
  for (uint32_t i = 0; i < 4; i++) o.word(copies[i]);
  o.word(o.addr_of(bam_rec_at));
  o.word(peer_rec_addr);
}

// Copies a FIFO to the next free place of a copy buffer when it fits.
uint32_t copy_fifo(uintptr_t dst, uint32_t dst_size, uint32_t &used, uintptr_t src, uint32_t size) {
  // used never exceeds dst_size, so the subtraction cannot wrap. A refused FIFO leaves used alone,
  // and a smaller one may still fit later: with 0x1000 bytes and 0xC00 used, 0x800 is refused but
  // 0x400 is copied.
  if (dst == 0 || src == 0 || size == 0 || size > dst_size - used) return 0;
  std::memcpy(reinterpret_cast<uint8_t *>(dst) + used, reinterpret_cast<const void *>(src), size);
  const uint32_t at = (uint32_t)(dst + used);
  used += size;
  return at;
}

}  // namespace

extern "C" {

// Gives a client the record sizes it needs to work out its buffer. The pipe count is the one
// stored in the device record, not a fresh register read.
uint32_t bam_get_info(bam_handle handle, bam_info_type *info) {
  auto *client = reinterpret_cast<bam_client *>(handle);
  if (client == nullptr || client->dev == nullptr || info == nullptr) return 1;
  info->num_pipes = client->dev->core.num_pipes;
  info->header_size = BAM_DUMP_HEADER_SIZE;
  info->bam_rec_size = BAM_DUMP_BAM_REC_SIZE;
  info->pipe_rec_size = BAM_DUMP_PIPE_REC_SIZE;
  info->max_fifo_size = kMaxFifoSize;
  return 0;
}

// Works in three passes: select the pipes and their peers, check the buffer size, then write the
// header, the BAM records and the pipe records. Returns 0, 1 for bad input or a BAM that is not
// enabled, or BAM_DUMP_RESULT_BUFFER_SMALL, which tells the client to retry with more room.
uint32_t bam_core_dump(bam_handle handle, const bam_coredump_config_type *cfg) {
  auto *client = reinterpret_cast<bam_client *>(handle);
  if (client == nullptr || cfg == nullptr) {
    bam_drv_log(kBamLogError, "Corrupted user input  bamhandle:0x%X, coredump_cfg:0x%X\n", (uint32_t)handle,
                (uint32_t)(uintptr_t)cfg);
    return 1;
  }
  if (cfg->user_buffer == 0) {
    bam_drv_log(kBamLogError, "Corrupted user Buffer  user_buffer:0x%X\n", (uint32_t)cfg->user_buffer);
    return 1;
  }
  bam_drv_log(kBamLogInfo, "Vailid BAM core dump config ptr   coredump_cfg:0x%X\n", (uint32_t)(uintptr_t)cfg);
  bam_drv_log(kBamLogInfo, "Core dump user Buffer,  bufptr:0x%X, buf_size:%d\n", (uint32_t)cfg->user_buffer,
              (int)cfg->buf_size);
  bam_info_type info;
  if (bam_get_info(handle, &info) != 0) {
    bam_drv_log(kBamLogError, "bam_get_info: BAM return error \n");
    return 1;
  }
  bam_dev *dev = client->dev;
  bam_core_info core;
  // Reads the live registers, as the BAM may have been disabled since the device was set up. Only
  // the result matters; core is not used afterwards.
  if (bamcore_check(dev->base, &core, dev->tgt->ee) != 0) {
    bam_drv_log(kBamLogError, "bamcore_check: BAM is not enable\n");
    return 1;
  }
  if (cfg->pipe_mask == 0) {
    bam_drv_log(kBamLogError, "Invalid Pipe Mask pipemask:0x%X\n", cfg->pipe_mask);
    return 1;
  }
  // The masks have 32 bits, which bounds the shifts below and the sel and bases arrays.
  const uint32_t np = info.num_pipes < 32 ? info.num_pipes : 32;
  Selected sel[32];
  uint32_t nsel = 0, npeer = 0, nbases = 0;
  uint32_t bases[32];
  for (uint32_t n = 0; n < np; n++) {
    if (!(cfg->pipe_mask & (1u << n))) continue;
    Selected s{n, -1, 0, 0};
    bam_pipe *p = dev->pipes ? dev->pipes[n] : nullptr;
    // A peer is recorded only for an active BAM-to-BAM pipe whose own bit is set in
    // peer_pipe_mask; that mask is indexed by the local pipe number, not the peer's.
    if (p && (dev->active_mask & (1u << n)) && p->cfg.mode == BAM_MODE_BAM2BAM && (cfg->peer_pipe_mask & (1u << n))) {
      s.peer_pipe = (int32_t)p->cfg.peer_pipe_num;
      s.peer_base_pa = p->cfg.peer_base_pa;
      s.peer_va = p->peer_va;
      // A peer on this same BAM counts as seen, because the device's own record is already covered
      // by the + 1 in need. Each selected pipe adds at most one base, so bases cannot overflow.
      bool seen = s.peer_base_pa == dev->cfg.bam_pa;
      for (uint32_t i = 0; i < nbases && !seen; i++) seen = bases[i] == s.peer_base_pa;
      if (!seen) bases[nbases++] = s.peer_base_pa;
    }
    sel[nsel++] = s;
  }
  for (uint32_t n = 0; n < np; n++)
    if (cfg->peer_pipe_mask & (1u << n)) npeer++;
  // An upper bound, as npeer counts mask bits even where no peer record follows. With pipe mask
  // 0x3, peer mask 0x1 and pipe 0 linked to another BAM, it is three pipe records, two BAM records
  // and the header.
  const uint32_t need = (nsel + npeer) * BAM_DUMP_PIPE_REC_SIZE + (nbases + 1) * BAM_DUMP_BAM_REC_SIZE + BAM_DUMP_HEADER_SIZE;
  if (cfg->buf_size < need) {
    bam_drv_log(kBamLogError, "Invailid BAM core dump buffer size  bufsize:%d, buf_size:%d\n", (int)cfg->buf_size,
                (int)need);
    return BAM_DUMP_RESULT_BUFFER_SMALL;
  }
  bam_drv_log(kBamLogInfo, "BAM core dump Desc buffer info  descfifo:0x%X, fifo_size:%d\n",
              (uint32_t)cfg->descfifo_buf, (int)cfg->descfifo_size);
  bam_drv_log(kBamLogInfo, "BAM core dump Desc buffer info  datafifo:0x%X, fifo_size:%d\n",
              (uint32_t)cfg->datafifo_buf, (int)cfg->datafifo_size);
  std::memset(reinterpret_cast<void *>(cfg->user_buffer), 0, cfg->buf_size);
  // FIFO copies are made only when peers are requested, so otherwise the copy buffers are left
  // untouched.
  if (cfg->peer_pipe_mask != 0) {
    if (cfg->descfifo_buf) std::memset(reinterpret_cast<void *>(cfg->descfifo_buf), 0, cfg->descfifo_size);
    if (cfg->datafifo_buf) std::memset(reinterpret_cast<void *>(cfg->datafifo_buf), 0, cfg->datafifo_size);
  }
  Out o{reinterpret_cast<uint8_t *>(cfg->user_buffer), 0};
  // These six words must fill BAM_DUMP_HEADER_SIZE exactly, since bam_record starts its walk at
  // that offset.
  for (uint32_t w : {BAM_DUMP_HEADER_MAGIC, cfg->pipe_mask, cfg->peer_pipe_mask, BAM_DUMP_HEADER_SIZE,
                     BAM_DUMP_BAM_REC_SIZE, BAM_DUMP_PIPE_REC_SIZE})
    o.word(w);
  if (bam_tgt_getcfg(dev->cfg.bam_pa) == nullptr) {
    bam_drv_log(kBamLogError, "bam_tgt_getcfg has returned NULL  tgt_cfg:0x%X, user_buffer:0x%X\n", 0u,
                (uint32_t)cfg->user_buffer);
    return 1;
  }
  const uint8_t ee_idx = dev->tgt->ee == kBamNoEe ? 0 : dev->tgt->ee;
  // All BAM records are written before the first pipe record. The peer address calculated further
  // down depends on this.
  const uint32_t own_at = bam_record(o, dev->cfg.bam_pa, dev->base, true, ee_idx);
  // Peers without a mapping are skipped, as their registers cannot be read. Pipes that share a
  // peer BAM share one record.
  for (uint32_t i = 0; i < nsel; i++)
    if (sel[i].peer_pipe >= 0 && sel[i].peer_va != 0)
      bam_record(o, sel[i].peer_base_pa, (uint32_t)sel[i].peer_va, sel[i].peer_base_pa == dev->cfg.bam_pa, ee_idx);
  uint32_t desc_used = 0, data_used = 0;
  for (uint32_t i = 0; i < nsel; i++) {
    const uint32_t n = sel[i].pipe;
    bam_pipe *p = dev->pipes ? dev->pipes[n] : nullptr;
    uint32_t copies[4] = {0, 0, 0, 0};
    bool with_peer = false;
    if (p == nullptr || p->cfg.mode != BAM_MODE_BAM2BAM || cfg->peer_pipe_mask == 0) {
      bam_drv_log(kBamLogInfo, "Pipehandle may be NULL or Pipe in system mode, handle:0x%X,pipe:%d\n",
                  (uint32_t)(uintptr_t)p, (int)n);
    } else if (sel[i].peer_pipe < 0 || sel[i].peer_va == 0) {
      bam_drv_log(kBamLogInfo, "BAM pipe of peer info in not requested, pipe:%d\n", (int)n);
    } else {
      with_peer = true;
      // The descriptor and data copies are independent: if one does not fit, its address and size
      // stay 0 and the dump goes on.
      copies[0] = copy_fifo(cfg->descfifo_buf, cfg->descfifo_size, desc_used, p->cfg.desc_base_va, p->cfg.desc_size);
      if (copies[0]) {
        copies[2] = p->cfg.desc_size;
        bam_drv_log(kBamLogInfo, "BAM Desc buffer info, pipe:%d, descptr:0x%X, buf_size:0x%X\n", (int)n, copies[0],
                    p->cfg.desc_size);
      } else {
        bam_drv_log(kBamLogError, "Invailid BAM Desc buffer size, buf_size:%d\n", (int)cfg->descfifo_size);
      }
      copies[1] = copy_fifo(cfg->datafifo_buf, cfg->datafifo_size, data_used, p->cfg.data_base_va, p->cfg.data_size);
      if (copies[1]) {
        copies[3] = p->cfg.data_size;
        bam_drv_log(kBamLogInfo, "BAM Data buffer info, pipe:%d,dataptr:0x%X,buf_size:0x%X\n", (int)n, copies[1],
                    p->cfg.data_size);
      } else {
        bam_drv_log(kBamLogError, "Invailid BAM Data fifo buffer size, buf_size:%d\n", (int)cfg->datafifo_size);
      }
    }
    // The peer's record comes directly after this one, so its address is known before it is
    // written.
    const uint32_t peer_at = o.off + BAM_DUMP_PIPE_REC_SIZE;
    pipe_record(o, dev->base, n, copies, own_at, with_peer ? o.addr_of(peer_at) : 0);
    if (with_peer) {
      const uint32_t none[4] = {0, 0, 0, 0};
      // The earlier pass already wrote this BAM's record, so the call only looks up its offset. If
      // it appended one here, the peer address stored above would point to the wrong record.
      const uint32_t peer_bam_at = bam_record(o, sel[i].peer_base_pa, (uint32_t)sel[i].peer_va, false, ee_idx);
      // The peer's registers are read through its own mapping. Its record carries no FIFO copies
      // and no link back.
      pipe_record(o, (uint32_t)sel[i].peer_va, (uint32_t)sel[i].peer_pipe, none, peer_bam_at, 0);
    }
  }
  return 0;
}

}  // extern "C"
