// GSI: a hardware client of the wrapper owns an endpoint's TRB ring and an
// event buffer of its own (an interrupter, buffer numbers 1 to
// kEventBufs - 1). The driver allocates and fills the ring, programs the
// interrupter's buffer masked (its events are the client's, never the
// processor's), configures the endpoint to report there and starts or
// updates the transfer; the client then moves the data and rings the
// doorbell.
//
// Ownership: an interrupter's event buffer belongs to the driver's context
// (freed at detach); a GSI ring belongs to whoever holds the three slots
// init_ep_trbs_hw_accel filled, and disabling the endpoint leaves it alone.
// Everything runs on the stack thread under the stack lock, like the rest
// of the driver; no GSI client exists in this system, so the operations
// are reached only through the operations table.
#include <cstring>

#include "dcd_internal.h"
#include "err.h"

namespace dcd {
namespace {

// Wrapper registers of the GSI block (offsets from kWrapBase); the
// per-interrupter ones are indexed from interrupter 1.
constexpr uint32_t kGsiGenCfg = 0x8FC, kGsiIntrA = 0x910, kGsiIntrZero = 0x920, kGsiIntrB = 0x930,
                   kGsiDoorbell = 0x984;
constexpr uint32_t kGsiGenCfgSet = 1u << 0 | 1u << 12, kGsiGenCfgClear = 1u << 20;
// GEVNTADRHI of a GSI interrupter's buffer, and the buffer-high word of a
// GSI Link TRB (also Start Transfer's parameter 0 on a bulk pipe).
constexpr uint32_t kGsiEventMark = 0x00C00000u, kGsiTrbMark = 0x00A00000u;
constexpr uint32_t kEvtMaskBit = 1u << 31;
constexpr uint32_t kEventsPerUnit = 16, kEventBytes = 4;
constexpr uint32_t kMaxEventBufBytes = 0xFFFC;  // GEVNTSIZ is 16 bits
constexpr uint32_t kCfgFifoErrEn = 0x800, kCfgInterrupterMask = 0x1F;
constexpr uint32_t kRingAlignMin = 64, kRingAlignMax = 32768;
constexpr uint32_t kRscMask = 0x7F;

[[noreturn]] void broken(uint32_t a, uint32_t b) { ERR_FATAL_AT("dcd_gsi", __LINE__, a, b, 0); }

// The register of interrupter i in a per-interrupter bank; the driver holds
// records for interrupters 1 to kEventBufs - 1 only.
uint32_t intr_reg(uint32_t bank, uint8_t i) {
  if (i == 0 || i >= kEventBufs) broken(bank, i);
  return bank + 4u * (i - 1u);
}

bool is_out(const fd_pipe_desc *pipe) { return (pipe->flags & PIPE_DIR_OUT) != 0; }

uint32_t ring_trbs(const fd_pipe_desc *pipe, uint32_t nbufs) { return is_out(pipe) ? nbufs + 1 : 2 * nbufs + 2; }

// Programs interrupter n's buffer: its address, the GSI mark, the size
// with the interrupt masked, and the stale count acknowledged.
void program_event_buffer(Softc *sc, uint32_t n) {
  EventBuf &b = *event_buffer(sc, n);
  wr(GEVNTADRLO(n), b.pa);
  wr(GEVNTADRHI(n), n << 16 | kGsiEventMark);
  wr(GEVNTSIZ(n), kEvtMaskBit | (b.size & 0xFFFF));
  wr(GEVNTCOUNT(n), rd(GEVNTCOUNT(n)));
  b.rd = b.wr = 0;
}

int snps_dcd_setup_event_buf_and_gsi_interrupters(jdevice_t dev, uint8_t n, uint32_t units) {
  hsu_ulog_2(HSU_LOG_SNPS, "%s, snps_dcd_setup_event_buf_and_gsi_interrupters, idx %d",
             "snps_dcd_setup_event_buf_and_gsi_interrupters", n);
  Softc *sc = softc(dev);
  const uint64_t bytes = (uint64_t)units * kEventsPerUnit * kEventBytes;
  if (sc == nullptr || n == 0 || n >= kEventBufs || bytes == 0 || bytes > kMaxEventBufBytes) broken(n, units);
  if (const int rc = init_event_buffer(sc, n, units * kEventsPerUnit)) return rc;
  program_event_buffer(sc, n);
  return 0;
}

int snps_dcd_reset_event_buffer(jdevice_t dev, uint8_t n) {
  Softc *sc = softc(dev);
  if (sc == nullptr || n == 0 || n >= kEventBufs || event_buffer(sc, n)->h == nullptr) broken(n, 0);
  hsu_ulog_2(HSU_LOG_SNPS, "%s, idx %d", "snps_dcd_reset_event_buffer", n);
  program_event_buffer(sc, n);
  return 0;
}

int snps_dcd_ops_enable_ep_data_struct_only(jdevice_t dev, fd_pipe_desc *pipe) {
  static const char kFn[] = "snps_dcd_ops_enable_ep_data_struct_only";
  hsu_ulog_1(HSU_LOG_SNPS, "%s", kFn);
  Softc *sc = softc(dev);
  Ep *ep = ep_of(pipe);
  if (sc == nullptr || ep == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_ops_enable_ep_data_struct_only, bad_pipe", kFn);
    return HSU_EINVAL;
  }
  ep->pipe = pipe;
  if (pipe->max_pkt_size > usb_max_packet_size(pipe->type, sc->speed)) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, snps_dcd_ops_enable_ep_data_struct_only, wrong_max_packet_size %u", kFn,
               pipe->max_pkt_size);
    return HSU_EINVAL;
  }
  ep->mps = pipe->max_pkt_size;
  ep->timeout_armed = false;
  return 0;
}

int snps_dcd_usb_gsi_endpoint_config(jdevice_t dev, fd_pipe_desc *pipe, uint8_t interrupter) {
  static const char kFn[] = "snps_dcd_usb_gsi_endpoint_config";
  hsu_ulog_1(HSU_LOG_SNPS, "%s", kFn);
  Softc *sc = softc(dev);
  Ep *ep = ep_of(pipe);
  if (sc == nullptr || ep == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_usb_gsi_endpoint_config, bad_pipe", kFn);
    return HSU_EINVAL;
  }
  // The endpoint's events go to the interrupter's buffer, which must be one
  // the driver holds.
  if (interrupter >= kEventBufs) broken(ep->num, interrupter);
  ep->pipe = pipe;
  if (ep->mps == 0) ep->mps = pipe->max_pkt_size;
  hsu_ulog_2(HSU_LOG_SNPS, "%s, snps_dcd_usb_gsi_endpoint_config, EP 0x%X", kFn, ep->num);
  if (const int rc = snps_dcd_config_ep_cfg(ep, false, kCfgFifoErrEn | (interrupter & kCfgInterrupterMask))) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_config_ep, snps_dcd_write_ep_cmd_failed", kFn);
    return rc;
  }
  const uint32_t streams = ep->nstreams ? ep->nstreams : 1;
  if (const int rc = snps_dcd_write_ep_command(sc, ep->num, kCmdSetXferResource, streams, 0, 0, nullptr)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_config_ep_xfer_failed", kFn);
    return rc;
  }
  snps_dcd_dalepena_ep(ep);
  pipe->status = PIPE_ENABLED;
  return 0;
}

int snps_dcd_ops_abort_ep_hw_accel(jdevice_t, fd_pipe_desc *pipe) { return snps_dcd_abort_ep_hw_accel(pipe); }

int snps_dcd_ops_disable_ep_hw_accel(jdevice_t dev, fd_pipe_desc *pipe) {
  static const char kFn[] = "snps_dcd_ops_disable_ep_hw_accel";
  hsu_ulog_1(HSU_LOG_SNPS, "%s", kFn);
  Softc *sc = softc(dev);
  Ep *ep = ep_of(pipe);
  if (sc == nullptr || ep == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_ops_disable_ep, bad_pipe", kFn);
    return HSU_EINVAL;
  }
  if (const int rc = snps_dcd_abort_ep_hw_accel(pipe)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_ops_disable_ep, aborting_EP_failed", kFn);
    return rc;
  }
  if (const int rc = snps_dcd_stall_ep(ep, false)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_ops_disable_ep, clearing_EP_stall_failed", kFn);
    return rc;
  }
  snps_dcd_unconfig_ep(ep);
  ep->pipe = nullptr;
  pipe->status = kPipeDisabled;
  return 0;
}

int snps_dcd_ops_begin_hw_accel_xfer(jdevice_t dev, fd_pipe_desc *pipe, uint32_t trb_addr, uint8_t interrupter,
                            int doorbell) {
  static const char kFn[] = "snps_dcd_ops_begin_hw_accel_xfer";
  Softc *sc = softc(dev);
  Ep *ep = ep_of(pipe);
  if (sc == nullptr || ep == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_ops_send_io_request, bad_pipe", kFn);
    return HSU_EINVAL;
  }
  uint16_t &rsc = accel_rsc(ep);
  uint16_t result = 0;
  int rc;
  if (rsc == 0) {
    const uint32_t p1 = doorbell ? wrap_rd(intr_reg(kGsiDoorbell, interrupter)) : trb_addr;
    const uint32_t p0 = pipe->type == PIPE_BULK ? (uint32_t)interrupter << 16 | kGsiTrbMark : 0;
    rc = snps_dcd_write_ep_command(sc, ep->num, kCmdStartXfer | kCmdIoc, p0, p1, 0, &result);
    hsu_ulog_2(HSU_LOG_SNPS, "%s, snps_dcd_ops_begin_hw_accel_xfer, START_XFER, EP 0x%X", kFn, ep->num);
  } else {
    rc = snps_dcd_write_ep_command(sc, ep->num, kCmdUpdateXfer | (uint32_t)rsc << 16, 0, 0, 0, &result);
    hsu_ulog_3(HSU_LOG_SNPS, "%s, snps_dcd_ops_begin_hw_accel_xfer, UPDATE_XFER, EP 0x%X, xfer_rsc = %u", kFn,
               ep->num, rsc);
  }
  if (rc) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, snps_dcd_ops_begin_hw_accel_xfer, snps_dcd_write_ep_cmd_failed, EP 0x%X",
               kFn, ep->num);
    return rc;
  }
  // An answer without an index (an Update of the running transfer) keeps
  // the one saved: 0 would make the next call start a second transfer.
  if (const uint16_t fresh = result & kRscMask) {
    rsc = fresh;
    hsu_ulog_3(HSU_LOG_SNPS, "%s, snps_dcd_ops_begin_hw_accel_xfer, SAVE_XFER_RSC %u, EP 0x%X", kFn, fresh,
               ep->num);
  }
  return 0;
}

int snps_dcd_ops_gsi_post_channel_connect_init(jdevice_t, void *, uint8_t interrupter, uint32_t first, uint32_t second) {
  hsu_ulog_2(HSU_LOG_SNPS, "%s, interrupter %u", "snps_dcd_ops_gsi_post_channel_connect_init", interrupter);
  wrap_wr(intr_reg(kGsiIntrZero, interrupter), 0);
  wrap_wr(intr_reg(kGsiIntrA, interrupter), first);
  wrap_wr(intr_reg(kGsiIntrB, interrupter), second);
  return 0;
}

int snps_dcd_ops_gsi_general_cfg(jdevice_t) {
  hsu_ulog_1(HSU_LOG_SNPS, "%s", "snps_dcd_ops_gsi_general_cfg");
  wrap_wr(kGsiGenCfg, (wrap_rd(kGsiGenCfg) & ~kGsiGenCfgClear) | kGsiGenCfgSet);
  return 0;
}

int snps_dcd_ops_init_ep_trbs_hw_accel(jdevice_t, fd_pipe_desc *pipe, jdma_handle *handle, void **virt, uint32_t *dma,
                              uint8_t nbufs) {
  static const char kFn[] = "snps_dcd_ops_init_ep_trbs_hw_accel";
  hsu_ulog_2(HSU_LOG_SNPS, "%s, num_bufs %u", kFn, nbufs);
  if (pipe == nullptr || handle == nullptr || virt == nullptr || dma == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, bad_pipe", kFn);
    return HSU_EINVAL;
  }
  if (*handle != nullptr) return 0;
  const uint32_t bytes = ring_trbs(pipe, nbufs) * kTrbBytes;
  if (const int rc = jdma_alloc(bytes, snps_dcd_trb_ring_alignment(bytes), virt, dma, JDMA_CLEAR, handle)) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, allocation_of_TRBs_failed, size %u", kFn, bytes);
    *handle = nullptr;
    return rc;
  }
  return 0;
}

int snps_dcd_ops_populate_ep_trb_hw_accel(jdevice_t, fd_pipe_desc *pipe, uint8_t nbufs, uint32_t buf_addr,
                                 uint32_t buf_size, void *ring_virt, uint32_t ring_dma, uint32_t *link_dma,
                                 uint8_t interrupter) {
  hsu_ulog_2(HSU_LOG_SNPS, "%s, num_bufs %u", "snps_dcd_ops_populate_ep_trb_hw_accel", nbufs);
  if (pipe == nullptr || ring_virt == nullptr) broken(nbufs, interrupter);
  const bool out = is_out(pipe);
  const uint32_t ntrbs = ring_trbs(pipe, nbufs);
  auto *ring = static_cast<uint8_t *>(ring_virt);
  std::memset(ring, 0, ntrbs * kTrbBytes);
  if (out) {
    // One TRB per buffer, each taking a whole buffer; the client hands
    // them to the controller (HWO) as it frees the buffers.
    for (uint32_t k = 0; k < nbufs; k++, buf_addr += buf_size) {
      uint8_t *t = ring + k * kTrbBytes;
      snps_dcd_init_gsi_trb(t, true);
      put32(t, buf_addr);
      put32(t + 8, buf_size & kTrbSizeMask);
      put32(t + 12, get32(t + 12) | kTrbIsp);
    }
  } else {
    // n + 1 empty TRBs, then one per buffer with its address and no size:
    // the client writes the size of each packet it queues.
    for (uint32_t k = 0; k < 2u * nbufs + 1; k++) {
      uint8_t *t = ring + k * kTrbBytes;
      snps_dcd_init_gsi_trb(t, false);
      if (k > nbufs) {
        put32(t, buf_addr);
        buf_addr += buf_size;
      }
    }
  }
  uint8_t *link = ring + (ntrbs - 1) * kTrbBytes;
  put32(link, ring_dma);
  put32(link + 4, (uint32_t)interrupter << 16 | kGsiTrbMark);
  put32(link + 8, 0);
  put32(link + 12, (uint32_t)kTrbLink << 4 | kTrbHwo);
  if (link_dma != nullptr) *link_dma = ring_dma + (ntrbs - 1) * kTrbBytes;
  return 0;
}

int snps_dcd_ops_set_hwo_bit__updatexfer_ul(jdevice_t dev, fd_pipe_desc *pipe, uint32_t count, void *first_trb) {
  static const char kFn[] = "snps_dcd_ops_set_hwo_bit__updatexfer_ul";
  hsu_ulog_2(HSU_LOG_SNPS, "%s, count %u", kFn, count);
  Softc *sc = softc(dev);
  Ep *ep = ep_of(pipe);
  if (sc == nullptr || ep == nullptr || (count != 0 && first_trb == nullptr)) broken(count, 0);
  auto *t = static_cast<uint8_t *>(first_trb);
  for (uint32_t k = 0; k < count; k++, t += kTrbBytes) put32(t + 12, get32(t + 12) | kTrbHwo);
  const uint16_t rsc = accel_rsc(ep);
  hsu_ulog_3(HSU_LOG_SNPS, "%s, snps_dcd_ops_set_hwo_bit__updatexfer_ul, UPDATE_XFER, EP 0x%X, xfer_rsc = %u", kFn,
             ep->num, rsc);
  if (snps_dcd_write_ep_command(sc, ep->num, kCmdUpdateXfer | (uint32_t)rsc << 16, 0, 0, 0, nullptr)) broken(ep->num, rsc);
  return 0;
}

}  // namespace

uint32_t snps_dcd_trb_ring_alignment(uint32_t bytes) {
  uint32_t align = kRingAlignMin;
  while (align < bytes) align <<= 1;
  if (align > kRingAlignMax) broken(bytes, align);
  return align;
}

void snps_dcd_init_gsi_trb(uint8_t *trb, bool out) {
  put32(trb + 8, get32(trb + 8) & 0x00FFFFFFu);
  put32(trb + 12, (uint32_t)kTrbNormal << 4 | kTrbIoc | (out ? kTrbCsp : 0));
}

uint16_t &accel_rsc(Ep *ep) { return ep->streams ? ep->streams[0].xfer_rsc : ep->accel_rsc; }

void fill_gsi_ops(dcd_ops_t &o) {
  o.setup_event_buf_and_gsi_interrupters = snps_dcd_setup_event_buf_and_gsi_interrupters;
  o.reset_event_buffer = snps_dcd_reset_event_buffer;
  o.usb_gsi_endpoint_config = snps_dcd_usb_gsi_endpoint_config;
  o.enable_ep_data_struct_only = snps_dcd_ops_enable_ep_data_struct_only;
  o.disable_ep_hw_accel = snps_dcd_ops_disable_ep_hw_accel;
  o.abort_ep_hw_accel = snps_dcd_ops_abort_ep_hw_accel;
  o.begin_hw_accel_xfer = snps_dcd_ops_begin_hw_accel_xfer;
  o.gsi_post_channel_connect_init = snps_dcd_ops_gsi_post_channel_connect_init;
  o.init_ep_trbs_hw_accel = snps_dcd_ops_init_ep_trbs_hw_accel;
  o.gsi_general_cfg = snps_dcd_ops_gsi_general_cfg;
  o.populate_ep_trb_hw_accel = snps_dcd_ops_populate_ep_trb_hw_accel;
  o.set_hwo_bit__updatexfer_ul = snps_dcd_ops_set_hwo_bit__updatexfer_ul;
}

}  // namespace dcd
