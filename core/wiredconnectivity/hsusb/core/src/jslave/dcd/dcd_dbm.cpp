// The DBM: the wrapper's block between a BAM pipe and an endpoint. A BAM
// connection gives each of its pipes a DBM endpoint (0-3) with the data
// FIFO the BAM fills or drains; the endpoint then runs one endless
// transfer, a TRB pair pointing at that FIFO, until it is aborted.
//
// One global record, g_dbm: the table of DBM endpoints and the
// initialised flags. Its users are serialised by the device core (the
// stack lock); a controller enable resets the DBM, so its endpoints must
// be initialised again after it.
#include <array>

#include "dcd_internal.h"
#include "err.h"
#include "timetick.h"

namespace dcd {
namespace {

constexpr uint32_t kDbmEps = 4;
constexpr uint8_t kFree = 0xFF;
constexpr uint32_t kDbmEpCfg = 0x000, kDbmFifoSize = 0x080, kDbmFifoAddr = 0x100, kDbmCfg0 = 0x200,
                   kDbmCfg1 = 0x204, kDbmSoftReset = 0x20C, kDbmEpEnding = 0x298, kDbmGenCfg = 0x808;
constexpr uint32_t kSoftResetAll = 1u << 31;
constexpr uint32_t kResetWaitUs = 1000;
constexpr uint32_t kResetPolls = 100;
constexpr uint32_t kEndlessBytes = 0x4000;
constexpr uint32_t kEndlessMark = 0xA0000000u;

struct DbmEp {
  uint8_t num = kFree;
  uint8_t phys = 0;
  uint8_t producer = 0;
  void *conn = nullptr;
  uint32_t fifo_addr = 0, fifo_size = 0, word3 = 0, word4 = 0;
};

struct Dbm {
  bool table_init = false;
  bool initialised = false;
  std::array<bool, kDbmEps> ep_init{};
  std::array<DbmEp, kDbmEps> eps{};
};
Dbm g_dbm;

[[noreturn]] void broken(uint32_t a, uint32_t b) { ERR_FATAL_AT("dcd_dbm", __LINE__, a, b, 0); }

// Writes `value` to the soft-reset register, waits, clears it and polls
// until the DBM reads 0 again.
void soft_reset(uint32_t value) {
  wrap_wr(kDbmSoftReset, value);
  busywait_us(kResetWaitUs);
  wrap_wr(kDbmSoftReset, 0);
  for (uint32_t polls = 0; wrap_rd(kDbmSoftReset) != 0; polls++)
    if (polls > kResetPolls) broken(value, polls);
}

void program_fifo(uint32_t n, uint32_t addr, uint32_t size) {
  wrap_wr(kDbmFifoSize + 4 * n, size);
  wrap_wr(kDbmFifoAddr + 8 * n, addr);
}

void fill_entry(void *conn, const hsu_dbm_pipe &p, uint8_t producer) {
  Ep *ep = ep_of(p.pipe);
  if (ep == nullptr || p.dbm_ep >= kDbmEps) broken(p.dbm_ep, producer);
  DbmEp &e = g_dbm.eps[p.dbm_ep];
  e = DbmEp{p.dbm_ep, ep->num, producer, conn, p.fifo_addr, p.fifo_size, p.word3, p.word4};
}

// The entry of DBM endpoint n when a connection holds it, else null.
DbmEp *snps_dcd_dbm_get_ep(uint32_t n) {
  if (n >= kDbmEps || g_dbm.eps[n].num == kFree) return nullptr;
  return &g_dbm.eps[n];
}

int snps_dcd_ops_dbm_init(jdevice_t) {
  if (g_dbm.initialised) return 0;
  hsu_ulog_1(HSU_LOG_SNPS, "%s", "snps_dcd_dbm_init");
  g_dbm.initialised = true;
  wrap_wr(kDbmCfg0, wrap_rd(kDbmCfg0) | 0xFu);
  wrap_wr(kDbmCfg1, wrap_rd(kDbmCfg1) | 0xFu);
  for (uint32_t n = 0; n < kDbmEps; n++) {
    const DbmEp &e = g_dbm.eps[n];
    if (e.num != kFree && e.fifo_addr != 0 && e.word3 != 0) program_fifo(n, e.fifo_addr, e.fifo_size);
  }
  return 0;
}

int snps_dcd_ops_dbm_ep_init(jdevice_t, uint8_t n) {
  hsu_ulog_2(HSU_LOG_SNPS, "%s, dbm_ep_num %u", "snps_dcd_dbm_ep_init", n);
  const DbmEp *e = snps_dcd_dbm_get_ep(n);
  if (e == nullptr || e->phys > 31) broken(n, 0);
  if (g_dbm.ep_init[n]) {
    hsu_ulog_2(HSU_LOG_SNPS, "%s, DCD, DBM_EP %d, already_initialized", "snps_dcd_dbm_ep_init", n);
    return 0;
  }
  g_dbm.ep_init[n] = true;
  // Bits 6, 7 and 9-14 stay clear.
  wrap_wr(kDbmEpCfg + 4 * n, 1u | (uint32_t)e->phys << 1 | (uint32_t)e->producer << 8);
  return 0;
}

int snps_dcd_ops_dbm_ep_reset(jdevice_t, uint8_t n) {
  if (n >= kDbmEps) broken(n, 0);
  g_dbm.ep_init[n] = false;
  soft_reset(n);
  return 0;
}

int snps_dcd_ops_dbm_set_data_fifo(jdevice_t, uint8_t n, uint32_t addr, uint32_t size) {
  if (n >= kDbmEps || addr == 0 || size == 0) broken(n, addr);
  program_fifo(n, addr, size);
  return 0;
}

// The endpoint whose stream runs a hardware-served request, or null.
const Ep *endless_ep(uint8_t phys) {
  Softc *sc = attached_softc();
  if (sc == nullptr || sc->eps == nullptr || phys >= sc->num_eps) return nullptr;
  const Ep *ep = &sc->eps[phys];
  if (ep->streams == nullptr || ep->streams[0].cur == nullptr || !ep->streams[0].cur->hw_served) return nullptr;
  return ep;
}

}  // namespace

void dbm_enable() {
  hsu_ulog_1(HSU_LOG_SNPS, "%s", "snps_dcd_dbm_gen_cfg_init");
  wrap_wr(kDbmGenCfg, wrap_rd(kDbmGenCfg) | 2u);
  hsu_ulog_1(HSU_LOG_SNPS, "%s", "snps_dcd_dbm_reset");
  g_dbm.initialised = false;
  g_dbm.ep_init.fill(false);
  soft_reset(kSoftResetAll);
}

// The DBM keeps its own copy of event buffer 0's address and size.
void snps_dcd_dbm_set_event_buffer(const EventBuf &b) {
  if (b.pa == 0) broken(0, b.size);
  wrap_wr(kWrapDbmEvtLo, b.pa);
  wrap_wr(kWrapDbmEvtHi, 0);
  wrap_wr(kWrapDbmEvtSize, b.size);
}

uint8_t snps_dcd_get_dbm_ep_num(uint8_t phys) {
  if (!g_dbm.table_init) return kFree;
  for (const DbmEp &e : g_dbm.eps)
    if (e.num != kFree && e.phys == phys) return e.num;
  return kFree;
}

// The endless transfer: the TRB pair at the ring's start, the stream
// reset around it, the DBM endpoint's ending bit cleared.
void dbm_write_endless(Ep *ep, Stream &s) {
  const uint8_t n = snps_dcd_get_dbm_ep_num(ep->num);
  const DbmEp *e = snps_dcd_dbm_get_ep(n);
  if (e == nullptr || s.ring == nullptr || s.ntrbs < 2) broken(ep->num, n);
  uint8_t *t0 = s.ring + s.enq * kTrbBytes;
  if ((t0[12] & kTrbHwo) != 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, run_out_of_TRB_resource", "snps_dcd_prepare_trb_for_infinite_transfer_mode");
    broken(ep->num, s.enq);
  }
  hsu_ulog_2(HSU_LOG_SNPS, "%s, trb_for_infinite_mode, dbm_em_num %u", "snps_dcd_prepare_trb_for_infinite_transfer_mode",
             n);
  s.enq = s.deq = 0;
  s.trbs_init = true;
  t0 = s.ring;
  uint8_t *t1 = s.ring + kTrbBytes;
  const uint32_t hi = kEndlessMark | (uint32_t)ep->num << 24;
  const uint32_t ctl0 = kTrbNormal << 4 | kTrbChn | (ep->dir_in ? 0 : kTrbCsp);
  put32(t0, e->fifo_addr);
  put32(t0 + 4, hi);
  put32(t0 + 8, kEndlessBytes);
  put32(t1, s.ring_pa);
  put32(t1 + 4, hi);
  put32(t1 + 8, 0);
  const uint32_t ctl1 = (uint32_t)kTrbLink << 4;
  put32(t1 + 12, ctl1 | kTrbHwo);
  put32(t0 + 12, ctl0 | kTrbHwo);
  s.enq = 2 < s.ntrbs - 1 ? 2 : 0;
  hsu_ulog_5(HSU_LOG_SNPS, "%s, queue_trb, trb_word0 0x%08X, trb_word1 0x%08X, trb_word2 0x%08X, trb_word3 0x%08X",
             "snps_dcd_prepare_trb_for_infinite_transfer_mode", s.ring_pa, hi, 0, ctl1 | kTrbHwo);
  wrap_wr(kDbmEpEnding, wrap_rd(kDbmEpEnding) & ~(1u << n));
}

void dbm_mark_ending(uint8_t phys) {
  const uint8_t n = snps_dcd_get_dbm_ep_num(phys);
  if (n < kDbmEps) wrap_wr(kDbmEpEnding, wrap_rd(kDbmEpEnding) | 1u << n);
}

void fill_dbm_ops(dcd_ops_t &o) {
  o.set_bam_pipe_params = reinterpret_cast<void *>(snps_dcd_set_bam_pipe_params);
  o.dbm_ep_init = snps_dcd_ops_dbm_ep_init;
  o.dbm_ep_reset = snps_dcd_ops_dbm_ep_reset;
  o.dbm_init = snps_dcd_ops_dbm_init;
  o.dbm_set_data_fifo = snps_dcd_ops_dbm_set_data_fifo;
}

}  // namespace dcd

// Ends an accelerated endpoint's transfer. End Transfer goes with CmdAct
// like every other End Transfer of the driver: without it the controller
// would not run the command at all and the endless transfer would go on.
extern "C" int snps_dcd_abort_ep_hw_accel(fd_pipe_desc *pipe) {
  using namespace dcd;
  Ep *ep = ep_of(pipe);
  if (ep == nullptr || ep->sc == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_ops_abort_ep_hw_accel, bad_pipe", "snps_dcd_abort_ep_hw_accel");
    return 0;
  }
  uint16_t &rsc = accel_rsc(ep);
  pipe->status = PIPE_ABORTING;
  dbm_mark_ending(ep->num);
  const int rc = snps_dcd_write_ep_command(ep->sc, ep->num, kCmdEndXfer | (uint32_t)rsc << 16, 0, 0, 0, nullptr);
  if (rc) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, snps_dcd_ops_abort_ep_hw_accel, snps_dcd_write_ep_cmd_failed, EP 0x%X",
               "snps_dcd_abort_ep_hw_accel", ep->num);
    if (pipe->type != PIPE_ISOC) return rc;
  } else {
    hsu_ulog_2(HSU_LOG_SNPS, "%s, DCD, snps_dcd_ops_abort_ep_hw_accel, ENDXFER, EP 0x%X", "snps_dcd_abort_ep_hw_accel",
               ep->num);
  }
  pipe->status = PIPE_ENABLED;
  rsc = 0;
  return 0;
}

extern "C" int snps_dcd_dbm_info_get(uint8_t n, snps_dcd_dbm_info *out) {
  using namespace dcd;
  if (out == nullptr || n >= kDbmEps || !g_dbm.table_init || g_dbm.eps[n].num == kFree) return 0;
  const DbmEp &e = g_dbm.eps[n];
  *out = snps_dcd_dbm_info{};
  out->physical = e.phys;
  out->producer = e.producer;
  out->initialised = g_dbm.ep_init[n] ? 1 : 0;
  out->fifo_addr = e.fifo_addr;
  out->fifo_size = e.fifo_size;
  const Ep *ep = endless_ep(e.phys);
  if (ep != nullptr) {
    const uint8_t *ring = ep->streams[0].ring;
    for (int t = 0; t < 2; t++)
      for (int w = 0; w < 4; w++) {
        out->trb[t][w] = get32(ring + t * kTrbBytes + 4 * w);
      }
    out->endless = (out->trb[0][3] & kTrbHwo) && (out->trb[0][1] & 0xF0000000u) == kEndlessMark ? 1 : 0;
  }
  return 1;
}

extern "C" int snps_dcd_set_bam_pipe_params(jdevice_t dev, void *conn, const hsu_dbm_pipe *producer,
                                            const hsu_dbm_pipe *consumer) {
  using namespace dcd;
  if (dev == nullptr || (producer == nullptr && consumer == nullptr)) broken(0, 0);
  if (!g_dbm.table_init) {
    for (DbmEp &e : g_dbm.eps) e = DbmEp{};
    g_dbm.table_init = true;
  }
  if (producer != nullptr) fill_entry(conn, *producer, 1);
  if (consumer != nullptr) fill_entry(conn, *consumer, 0);
  return 0;
}
