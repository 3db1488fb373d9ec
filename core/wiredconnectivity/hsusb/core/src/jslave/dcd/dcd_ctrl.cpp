// The EP0 state machine. Every control transfer is a setup TRB on EP0 OUT,
// an optional data TRB and a status TRB, each queued only when the host is
// ready for its stage (XferNotReady) and the core has answered (its
// request): whichever comes second queues the stage. The driver's own
// request serves the setup stage and the status OUT stage. Any unexpected
// event aborts EP0 (stalls what is queued, cancels it back to the core)
// and a fresh setup TRB is queued.
//
// Runs on the stack thread only: the deferred interrupt half and the
// core's submissions.
#include "err.h"
#include "dcd_internal.h"

namespace dcd {

namespace {

constexpr uint8_t kTagSetupBuf = 0x11;
// Length of a USB setup packet. It sizes both the DMA buffer and the setup request, so the two
// must stay equal.
constexpr uint32_t kSetupBytes = 8;

[[noreturn]] void broken(uint32_t a, uint32_t b) { ERR_FATAL_AT("dcd_ctrl", __LINE__, a, b, 0); }

// The names are indexed by the event's numeric value, so their order has to follow the
// SNPS_CTRL_EVT_ values.
const char *event_name(uint8_t ev) {
  static const char *const names[] = {"UNKNOWN", "XFER_COMPLETE", "XFER_NOTREADY", "XFER_ERROR", "CORE_REQ"};
  return ev < 5 ? names[ev] : "?";
}

void ctrl_sm_error(Softc *sc) {
  hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, unexpected_pack/event, state %u", __func__, sc->ep0_state);
  if (snps_dcd_abort_ep0(sc)) hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, abort_ep0_failed", __func__);
}

// The null pipe selects EP0. snps_dcd_ops_stall_ep stalls EP0 OUT itself when nothing is queued
// there, then runs snps_dcd_abort_ep0, so this normally also arms the next setup TRB.
int stall_ep0(Softc *sc) {
  const int rc = snps_dcd_ops_stall_ep(sc->dev, nullptr, 1);
  if (rc) hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, error_stalling_ep0_out, rc %u", __func__, (uintptr_t)rc);
  return rc;
}

int snps_dcd_send_status_request(Softc *sc) {
  Ep *out = &sc->eps[0];
  // snps_dcd_enqueue_request treats a second request on a busy EP0 as fatal, so a stage that is
  // still queued must be caught here.
  if (out->streams[0].cur) return 0;
  // write_request_trbs takes the TRB type of an EP0 request from ep0_next_trb, so it has to be set
  // before the enqueue.
  sc->ep0_next_trb = kTrbStatus3;
  request_t &r = sc->ep0_req;
  r.flags |= REQUEST_OUT;
  r.transfer_size = 0;
  r.status = REQUEST_SUBMITTED;
  r.next_chain = nullptr;
  priv(&r, kPrivCompleted) = 0;
  const int rc = snps_dcd_enqueue_request(out, &r);
  if (rc) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, error_enqueing_ep0_out_status_request, rc1 %u", __func__, (uintptr_t)rc);
    // The failed enqueue leaves the request as the stream's current one. The abort behind this
    // call takes it off again and marks it cancelled.
    if (const int rc2 = snps_dcd_ops_stall_ep(sc->dev, nullptr, 1))
      hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, error_stalling_ep0_out, rc2 %u", __func__, (uintptr_t)rc2);
  }
  return rc;
}

// Queues the stage the host is ready for with the core's request.
int queue_stage(Softc *sc, Ep *ep, request_t *req) {
  // Both halves of the handshake are used up by this stage. Left set, they would let the next
  // stage be queued before the host or the core was ready for it.
  sc->ep0_pending = nullptr;
  sc->nrdy_seen = false;
  int rc;
  if (!ep->dir_in) {
    hsu_ulog_1(HSU_LOG_SNPS_CTRL, "%s, queue, data_OUT_request", __func__);
    rc = snps_dcd_enqueue_request(ep, req);
    sc->ep0_state = EP0_DATA_INTERPRETE;
  } else if (req->transfer_size == 0 && sc->ep0_next_trb == kTrbStatus2) {
    // This is a transfer with wLength 0, which has no data stage. The completion of this status
    // arrives in EP0_SETUP_START and queues the next setup TRB.
    hsu_ulog_1(HSU_LOG_SNPS_CTRL, "%s, queue, status_IN_request", __func__);
    rc = snps_dcd_enqueue_request(ep, req);
    sc->ep0_state = EP0_SETUP_START;
  } else {
    // A zero-length reply also lands here when wLength was not 0, because ep0_next_trb is then
    // kTrbData: it is an empty data stage, still followed by a status OUT.
    hsu_ulog_1(HSU_LOG_SNPS_CTRL, "%s, queue, data_IN_request", __func__);
    rc = snps_dcd_enqueue_request(ep, req);
    sc->ep0_state = EP0_DATA_INTERPRETE;
  }
  return rc;
}

}  // namespace

// Returns 0 without queueing when EP0 OUT has no streams or is busy. Used by the enable, by every
// abort that may rearm, and after each finished status stage.
int snps_dcd_send_setup_request(Softc *sc) {
  Ep *out = &sc->eps[0];
  if (!out->streams || out->streams[0].cur) return 0;
  sc->ep0_next_trb = kTrbSetup;
  request_t &r = sc->ep0_req;
  r.flags |= REQUEST_OUT;
  r.transfer_size = kSetupBytes;
  r.status = REQUEST_SUBMITTED;
  r.next_chain = nullptr;
  priv(&r, kPrivCompleted) = 0;
  if (snps_dcd_enqueue_request(out, &r)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, error_enqueuing_ep0_out_setup_req", __func__);
    if (const int rc = snps_dcd_stall_ep(out, true)) {
      hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, error_stalling_ep0_out", __func__);
      return rc;
    }
    return 0;
  }
  sc->ep0_state = EP0_SETUP_RCVD;
  // A host or core signal left over from the previous transfer must not count towards the new one.
  sc->nrdy_seen = false;
  sc->ep0_pending = nullptr;
  return 0;
}

// Completions and errors come from handle_xfer_completion, core requests from
// snps_dcd_ops_send_io_request, and XferNotReady, which has no request, from
// snps_dcd_handle_ep_event. A nonzero result makes handle_xfer_completion return before it runs
// the request's callback.
int snps_dcd_ctrl_sm_notify(Ep *ep, request_t *req, uint8_t event) {
  Softc *sc = ep->sc;
  if (ep->num > 1 || event >= 5) broken(ep->num, event);
  if ((event == SNPS_CTRL_EVT_XFER_COMPLETE || event == SNPS_CTRL_EVT_CORE_REQ) && !req) broken(ep->num, event);
  if (event == SNPS_CTRL_EVT_XFER_NOTREADY && req) broken(ep->num, event);
  // Every EP0 request must be a transfer of its own, which keep_in_queue marks. The 0x100 bit
  // tells this check from the others in the fatal record.
  if (req && !req->keep_in_queue) broken(ep->num, 0x100 | event);
  hsu_ulog_3(HSU_LOG_SNPS_CTRL, "%s, entry, EP 0x%X, %s", __func__, ep->num, (uintptr_t)event_name(event));
  // XferNotReady brings no request, so the reply parked earlier takes its place and is what gets
  // queued.
  if (sc->ep0_pending) req = sc->ep0_pending;
  if (event == SNPS_CTRL_EVT_XFER_ERROR) {
    ctrl_sm_error(sc);
    return 0;
  }
  const bool complete = event == SNPS_CTRL_EVT_XFER_COMPLETE, not_ready = event == SNPS_CTRL_EVT_XFER_NOTREADY,
             core_req = event == SNPS_CTRL_EVT_CORE_REQ;
  bool handled = true;
  switch (sc->ep0_state) {
    case EP0_SETUP_START:
      // The stream's current request was cleared before this notification, so the busy check in
      // snps_dcd_send_setup_request passes even when the driver's own request has just completed.
      if (complete) {
        hsu_ulog_1(HSU_LOG_SNPS_CTRL, "%s, queue, setup_request", __func__);
        if (const int rc = snps_dcd_send_setup_request(sc)) return rc;
      } else {
        handled = false;
      }
      break;
    case EP0_SETUP_RCVD:
      if (complete && !ep->dir_in && sc->ep0_next_trb == kTrbSetup) {
        const uint8_t *setup = sc->ep0_buf;
        // wLength is little-endian: bytes 0x40, 0x01 give 0x0140, or 320, so a data stage follows.
        // With 0 the next TRB is the status of a transfer without data.
        const uint32_t wlength = (uint32_t)setup[6] | (uint32_t)setup[7] << 8;
        sc->ep0_next_trb = wlength ? kTrbData : kTrbStatus2;
        // Set before the callback, since a reply submitted from inside it re-enters this function
        // as CORE_REQ and must find this state.
        sc->ep0_state = EP0_DATA_OR_STATUS2;
        const int rc = sc->cbs && sc->cbs->handle_ep0 ? sc->cbs->handle_ep0(sc->core, setup, sc->speed) : -1;
        if (rc) {
          stall_ep0(sc);
          return HSU_EINVAL;
        }
      } else {
        handled = false;
      }
      break;
    case EP0_DATA_OR_STATUS2:
      // Whichever signal comes first is only remembered, in nrdy_seen or ep0_pending. The second
      // finds it and queues the stage.
      if ((core_req && sc->nrdy_seen) || (not_ready && sc->ep0_pending)) {
        if (const int rc = queue_stage(sc, ep, req)) return rc;
      } else if (core_req) {
        sc->ep0_pending = req;
      } else if (not_ready) {
        sc->nrdy_seen = true;
      } else {
        handled = false;
      }
      break;
    case EP0_DATA_INTERPRETE:
      // OUT data of any length is accepted, while IN data must have gone out whole: 18 of 18 bytes
      // moves on to the status stage, 10 of 18 stalls EP0.
      if (complete && !ep->dir_in) {
        sc->ep0_state = EP0_STATUS3_IN;
      } else if (complete && req->bytes_transferred == req->transfer_size) {
        sc->ep0_state = EP0_STATUS3_OUT;
      } else if (complete) {
        hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, transfer_size_mismatch_error, stall_EP0", __func__);
        stall_ep0(sc);
        return HSU_EINVAL;
      } else if (not_ready) {
        hsu_ulog_2(HSU_LOG_SNPS_CTRL, "%s, ignore_XFER_NOTEREADY, EP 0x%X", __func__, ep->num);
      } else {
        handled = false;
      }
      break;
    case EP0_STATUS3_IN:
      if (ep->dir_in && ((core_req && sc->nrdy_seen) || (not_ready && sc->ep0_pending))) {
        hsu_ulog_1(HSU_LOG_SNPS_CTRL, "%s, queue, status_IN_request", __func__);
        sc->ep0_next_trb = kTrbStatus3;
        sc->ep0_pending = nullptr;
        sc->nrdy_seen = false;
        sc->ep0_state = EP0_SETUP_START;
        // req still points at the parked reply, although ep0_pending was cleared above.
        if (const int rc = snps_dcd_enqueue_request(ep, req)) return rc;
      } else if (ep->dir_in && core_req) {
        sc->ep0_pending = req;
      } else if (ep->dir_in && not_ready) {
        sc->nrdy_seen = true;
      } else {
        handled = false;
      }
      break;
    case EP0_STATUS3_OUT:
      if (not_ready && !ep->dir_in) {
        hsu_ulog_1(HSU_LOG_SNPS_CTRL, "%s, queue, Status_Out_request", __func__);
        sc->ep0_state = EP0_SETUP_START;
        if (const int rc = snps_dcd_send_status_request(sc)) return rc;
      } else {
        handled = false;
      }
      break;
    default:
      broken(sc->ep0_state, 0);
  }
  if (!handled) ctrl_sm_error(sc);
  hsu_ulog_2(HSU_LOG_SNPS_CTRL, "%s, exit, EP 0x%X", __func__, ep->num);
  return 0;
}

int snps_dcd_enable_ep0(Softc *sc) {
  const uint16_t mps = usb_max_packet_size(PIPE_CONTROL, sc->speed);
  for (uint32_t n = 0; n < 2; n++) {
    Ep *ep = &sc->eps[n];
    ep->mps = mps;
    ep->nstreams = 1;
    ep->burst = ep->mult = 0;
  }
  if (snps_dcd_init_ep_streams(&sc->eps[0])) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, init_EP_OUT_streams_failed", __func__);
    return HSU_ENOMEM;
  }
  if (snps_dcd_init_ep_streams(&sc->eps[1])) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, init_EP_IN_streams_failed", __func__);
    return HSU_ENOMEM;
  }
  // Resource assignment restarts at index 0 here, before snps_dcd_config_ep gives each endpoint
  // its transfer resource.
  if (snps_dcd_config_device_resources(sc, 0)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, config_device_resource_failed", __func__);
    return HSU_ECORRUPT;
  }
  if (const int rc = snps_dcd_config_ep(&sc->eps[0])) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, config_ep_out_failed", __func__);
    return rc;
  }
  if (const int rc = snps_dcd_config_ep(&sc->eps[1])) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, config_ep_in_failed", __func__);
    return rc;
  }
  // A buffer that is still held is reused; snps_dcd_disable_ep0 clears the pointer so that a later
  // enable allocates again.
  if (!sc->ep0_buf) {
    void *v = nullptr;
    hsu_marker_set_at(1, kTagSetupBuf);
    const int rc = jdma_alloc(kSetupBytes, 2, &v, &sc->ep0_buf_pa, JDMA_CLEAR, &sc->ep0_buf_h);
    hsu_marker_set_at(1, 0);
    if (rc) {
      hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, failed_allocate_buffer_for_req, size %1uByte", __func__, kSetupBytes);
      return HSU_ENOMEM;
    }
    sc->ep0_buf = static_cast<uint8_t *>(v);
  }
  request_t &r = sc->ep0_req;
  r = request_t{};
  r.flags = REQUEST_CORE_BUFFER;
  r.buffer = sc->ep0_buf;
  r.dma_addr = sc->ep0_buf_pa;
  // This limit keeps the setup TRB at 8 bytes. With 64-byte packets write_request_trbs would round
  // it up to 64, but only if the buffer were that large.
  r.buffer_size = kSetupBytes;
  r.keep_in_queue = 1;
  sc->ep0_pending = nullptr;
  sc->nrdy_seen = false;
  if (const int rc = snps_dcd_send_setup_request(sc)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_send_setup_request_failed", __func__);
    return rc;
  }
  snps_dcd_dalepena_ep(&sc->eps[0]);
  snps_dcd_dalepena_ep(&sc->eps[1]);
  return 0;
}

int snps_dcd_disable_ep0(Softc *sc) {
  if (const int rc = snps_dcd_abort_ep0(sc)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, abort_EP0_failed", __func__);
    return rc;
  }
  snps_dcd_unconfig_ep(&sc->eps[0]);
  snps_dcd_unconfig_ep(&sc->eps[1]);
  if (sc->ep0_buf_h) jdma_free(sc->ep0_buf_h);
  sc->ep0_buf_h = nullptr;
  sc->ep0_buf = nullptr;
  snps_dcd_uninit_ep_streams(&sc->eps[0]);
  snps_dcd_uninit_ep_streams(&sc->eps[1]);
  return 0;
}

int snps_dcd_abort_ep0(Softc *sc) {
  for (uint32_t n = 0; n < 2; n++) {
    Ep *ep = &sc->eps[n];
    if (!ep->streams || !ep->streams[0].cur) continue;
    // A queued setup TRB means EP0 is already waiting for a new transfer, so there is nothing to
    // cancel.
    if (sc->ep0_next_trb == kTrbSetup) {
      hsu_ulog_1(HSU_LOG_SNPS_CTRL, "%s, DCD, abort_ep_with_contrl_setup_trb", __func__);
      return 0;
    }
    Stream &s = ep->streams[0];
    if (const int rc = snps_dcd_stall_ep(ep, true)) {
      hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, error_stalling_ep0_out", __func__);
      return rc;
    }
    const uint32_t rsc = n == 1 ? 1u : s.xfer_rsc;
    if (snps_dcd_write_ep_command(sc, ep->num, kCmdEndXfer | rsc << 16, 0, 0, 0, nullptr))
      hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_write_ep_cmd_failed", __func__);
    // Taken before reset_stream clears the pointer. The stream is emptied before the request is
    // handed back, so the callback finds no stale current request.
    request_t *chain = s.cur;
    reset_stream(s);
    // The driver's own request has no completion: cancelling it is only
    // marking it.
    if (chain == &sc->ep0_req)
      chain->status = REQUEST_CANCELLED;
    else
      snps_dcd_dequeue_request(ep, chain);
  }
  // A reply the core queued before the host was ready goes back to it too.
  if (request_t *pending = sc->ep0_pending) {
    // Cleared before the callback runs, so the same reply cannot be queued or cancelled twice.
    sc->ep0_pending = nullptr;
    snps_dcd_dequeue_request(&sc->eps[(pending->flags & REQUEST_OUT) ? 0 : 1], pending);
  }
  sc->nrdy_seen = false;
  // EP0 is rearmed only with a known speed, an attached core and no suspend. A failure here is
  // logged, and the abort still reports success.
  if (sc->speed != SPEED_UNKNOWN && sc->core && !sc->core_suspended && snps_dcd_send_setup_request(sc)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, error_in_snps_dcd_send_setup_request", __func__);
  }
  return 0;
}

}  // namespace dcd
