// Endpoints, TRB rings and transfers.
//
// Physical endpoint 2k is OUT endpoint k, 2k + 1 IN endpoint k (transmit
// FIFO k). Each enabled endpoint has one stream with one ring of TRBs in
// DMA memory whose last TRB links back to the start. The ring is shared
// with the controller through HWO: every word of a TRB is written before
// HWO is set, and a TRB's remaining size is read only once HWO is clear.
//
// Two completion models: OUT transfers and the last TRB of non-bulk IN
// chains raise XferComplete; bulk IN TRBs raise nothing and are appended to
// the running transfer (Update Transfer), their completion harvested by
// polling HWO (handle_tx_completion, XferInProgress, the time-out task).
// A bulk IN request marked REQUEST_NOTIFY (its writer waits on it) has IOC
// on its last TRB: the XferInProgress it raises runs that harvest.
//
// A stream's current chain is the list of requests whose TRBs are on its
// ring, linked by next_chain; the dequeue index is the first TRB of its
// first request.
#include <new>

#include "err.h"
#include "dcd_internal.h"

namespace dcd {

namespace {

constexpr uint8_t kTagRing = 0x10;
constexpr uint32_t kEvtMissedIsoc = 55, kEvtZlpHwo = 56, kEvtBadStatus = 57;
// Endpoint-event status bits: a missed isochronous interval (XferInProgress)
// and a start past its bus time (command complete).
constexpr uint32_t kEvtStsMissedIsoc = 1u << 3, kEvtStsBusTimeExpired = 1u << 1;
constexpr uint16_t kFeatureEndpointHalt = 0, kFeatureLtmEnable = 50;

// Largest packet by transfer type (control, isochronous, bulk, interrupt)
// and speed (low, full, high, super).
constexpr uint16_t kMaxPacket[4][4] = {
    {8, 64, 64, 512}, {0, 1023, 1024, 1024}, {0, 64, 512, 1024}, {8, 64, 1024, 1024}};

uint8_t *trb(Stream &s, uint32_t i) { return s.ring + i * kTrbBytes; }
bool hwo(Stream &s, uint32_t i) { return get32(trb(s, i) + 12) & kTrbHwo; }
uint32_t next_index(const Stream &s, uint32_t i, bool wrap) {
  i++;
  return wrap && i >= s.ntrbs - 1 ? 0 : i;
}

bool is_isoc(const Ep *ep) { return ep->pipe && ep->pipe->type == PIPE_ISOC; }
bool is_bulk_in(const Ep *ep) { return ep->dir_in && ep->pipe && ep->pipe->type == PIPE_BULK; }
bool is_ep0(const Ep *ep) { return ep->num < 2; }

[[noreturn]] void broken(uint32_t a, uint32_t b, uint32_t c) { ERR_FATAL_AT("dcd_ep", __LINE__, a, b, c); }

Ep *ep_by_address(Softc *sc, uint8_t addr) {
  const uint32_t n = (addr & 0x0Fu) * 2 + (addr >> 7);
  return n < sc->num_eps ? &sc->eps[n] : nullptr;
}

request_t *pop_queue_head(fd_pipe_desc *pipe) {
  request_t *r = pipe->req_queue;
  if (!r) return nullptr;
  pipe->req_queue = r->next_in_queue;
  if (!pipe->req_queue) pipe->req_tail = &pipe->req_queue;
  r->next_in_queue = nullptr;
  return r;
}

void init_trbs(Ep *ep, Stream &s) {
  if (is_isoc(ep) && s.trbs_init) {
    hsu_xfer_trace_point(HSU_XFER_TRACE_RING_KEPT, ep->num);
    return;
  }
  hsu_xfer_trace_point(HSU_XFER_TRACE_RING_RESET, ep->num);
  for (uint32_t i = 0; i + 1 < s.ntrbs; i++) {
    uint8_t *t = trb(s, i);
    put32(t + 12, get32(t + 12) & ~kTrbHwo);
  }
  uint8_t *link = trb(s, s.ntrbs - 1);
  put32(link, s.ring_pa);
  put32(link + 4, 0);
  put32(link + 8, 0);
  put32(link + 12, kTrbLink << 4 | kTrbHwo);
  s.enq = s.deq = 0;
  s.trbs_init = true;
}

// One TRB (and its zero-length TRB when the request needs one) at the
// enqueue position.
void write_request_trbs(Ep *ep, Stream &s, request_t *req, bool first, bool last) {
  if (req->hw_served) {
    dbm_write_endless(ep, s);
    return;
  }
  Softc *sc = ep->sc;
  const bool out = !ep->dir_in;
  // Every ring ends in its Link TRB, the isochronous one too: the enqueue
  // position follows it back to the start as the controller does.
  const bool wrap = true;
  uint8_t *t = trb(s, s.enq);
  if (get32(t + 12) & kTrbHwo) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, run_out_of_TRB_resources", __func__);
    broken(ep->num, s.enq, 0);
  }
  uint32_t size = req->transfer_size;
  priv(req, kPrivAdded) = 0;
  // The controller takes OUT data in whole packets, so an OUT TRB is
  // rounded up to one, but only as far as the buffer reaches: a host
  // sending a full packet must not write past the end of a shorter buffer.
  if (out) {
    const uint16_t mps = usb_max_packet_size(ep->pipe ? ep->pipe->type : (uint8_t)PIPE_CONTROL, sc->speed);
    if (mps && size % mps && req->buffer_size >= size + (mps - size % mps)) {
      priv(req, kPrivAdded) = mps - size % mps;
      size += mps - size % mps;
    }
  }
  const uint32_t type = is_ep0(ep) ? sc->ep0_next_trb : is_isoc(ep) ? (uint32_t)kTrbIsocFirst : (uint32_t)kTrbNormal;
  uint32_t ctl = type << 4;
  if (out && !req->keep_in_queue) ctl |= kTrbCsp;
  if (out && !priv(req, kPrivTimeoutMs)) ctl |= kTrbIoc;
  // Bulk IN completions are harvested by polling, except for a request
  // whose writer waits on it: its TRB (or its zero-length TRB, which ends
  // it) interrupts once the host has taken it.
  const bool notify = is_bulk_in(ep) && (req->flags & REQUEST_NOTIFY);
  // A transfer whose length is a whole number of packets needs a
  // zero-length packet to end it. On EP0 only when the reply is shorter
  // than the host's wLength (the core marks such a reply short): a reply
  // of exactly wLength ends the data stage by itself, and an extra packet
  // would be taken for the status stage.
  bool zlp = false;
  if (ep->dir_in && last && req->transfer_size && ep->mps && req->transfer_size % ep->mps == 0 &&
      !is_isoc(ep) && (!is_ep0(ep) || (req->flags & REQUEST_SHORT))) {
    zlp = true;
  } else if (!is_bulk_in(ep) && (req->keep_in_queue || last)) {
    ctl |= kTrbLst | kTrbIsp;
  }
  if (is_isoc(ep)) {
    // One service interval per request: the chain's first and last
    // interrupt on a short packet, the last reports its completion.
    ctl = type << 4 | kTrbCsp | (first || last ? kTrbIsp : 0) | (last ? kTrbIoc : 0);
  }
  put32(t, req->dma_addr);
  put32(t + 4, 0);
  put32(t + 8, size & kTrbSizeMask);
  if (notify && !zlp) ctl |= kTrbIoc;
  put32(t + 12, ctl);
  put32(t + 12, ctl | kTrbHwo);
  s.enq = next_index(s, s.enq, wrap);
  priv(req, kPrivZlp) = zlp;
  if (!zlp) return;
  uint8_t *z = trb(s, s.enq);
  if (get32(z + 12) & kTrbHwo) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, run_out_of_TRB_resources", __func__);
    broken(ep->num, s.enq, 1);
  }
  put32(z, 0);
  put32(z + 4, 0);
  put32(z + 8, 0);
  const uint32_t zctl = type << 4 | (is_bulk_in(ep) ? (notify ? kTrbIoc : 0) : kTrbLst | kTrbIsp);
  put32(z + 12, zctl);
  put32(z + 12, zctl | kTrbHwo);
  s.enq = next_index(s, s.enq, wrap);
  hsu_ulog_2(HSU_LOG_SNPS, "%s, EP 0x%x", __func__, ep->num);
}

// Microframes between two service opportunities of an isochronous pipe.
uint32_t isoc_interval(const Ep *ep) {
  const uint8_t b = ep->pipe ? ep->pipe->poll_interval : 1;
  return b >= 1 && b <= 16 ? 1u << (b - 1) : 1u;
}

// Starts the isochronous transfer two intervals after the microframe of
// the host's XferNotReady, or hands the controller the TRBs written since.
int submit_isoc(Ep *ep, uint32_t uframe, bool is_new) {
  Stream &s = ep->streams[0];
  uint16_t result = 0;
  int rc;
  if (is_new) {
    const uint32_t iv = isoc_interval(ep);
    const uint32_t start = (uframe / iv * iv + 2 * iv) & 0xFFFF;
    ep->isoc_running = true;
    ep->isoc_not_ready = false;
    hsu_ulog_3(HSU_LOG_DATA, "%s, snps_sub_new, req, EP 0x%X, uf_for_xfer %u", __func__, ep->num, start);
    rc = snps_dcd_write_ep_command(ep->sc, ep->num, kCmdStartXfer | kCmdIoc | start << 16, 0, trb_pa(s, s.deq), 0, &result);
  } else {
    hsu_ulog_3(HSU_LOG_DATA, "%s, snps_sub_next, req, EP 0x%X, xfer_rsc_idx %u", __func__, ep->num, s.xfer_rsc);
    rc = snps_dcd_write_ep_command(ep->sc, ep->num, kCmdUpdateXfer | kCmdIoc | (uint32_t)s.xfer_rsc << 16, 0, 0, 0, &result);
  }
  if (rc) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_write_ep_command_failed", __func__);
    return rc;
  }
  s.xfer_rsc = result & 0x7F;
  return 0;
}

// Stops a running isochronous transfer; the next XferNotReady restarts it.
void end_isoc(Ep *ep) {
  Stream &s = ep->streams[0];
  if (snps_dcd_write_ep_command(ep->sc, ep->num, kCmdEndXfer | (uint32_t)s.xfer_rsc << 16, 0, 0, 0, nullptr))
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, abort_xfer_failed_for_ISOC", __func__);
  s.xfer_rsc = 0;
  ep->isoc_running = false;
}

int start_next_transfer(Ep *ep) {
  fd_pipe_desc *pipe = ep->pipe;
  if (!pipe) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, cant_start_next_transfer_for_ep0", __func__);
    return HSU_EINVAL;
  }
  request_t *head = pipe->req_queue;
  if (!head) return 0;
  if (is_isoc(ep) || is_bulk_in(ep)) pop_queue_head(pipe);
  return snps_dcd_enqueue_request(ep, head);
}

uint32_t chain_length(request_t *r) {
  uint32_t n = 0;
  for (; r; r = r->next_chain) n++;
  return n;
}

// The completion of the finished requests at the head of the stream's
// current chain (the harvest marks the first unfinished one).
int handle_xfer_completion(Ep *ep, Stream &s) {
  Softc *sc = ep->sc;
  request_t *first = s.cur;
  if (!first) return 0;
  const bool wrap = true;
  if (first->status == kReqUnfinished) {
    for (request_t *r = first; r; r = r->next_chain) r->status = REQUEST_SUBMITTED;
    return 0;
  }
  bool cancelled = false;
  for (request_t *r = first; r; r = r->next_chain) cancelled |= r->status == REQUEST_CANCELLED;
  const bool aborting = ep->pipe && ep->pipe->status == PIPE_ABORTING;
  request_t *rest = nullptr;  // the unfinished part that stays current
  bool error = false;
  if (!aborting && !cancelled) {
    uint32_t i = s.deq;
    for (request_t *r = first; r; r = r->next_chain) {
      if (r->status == kReqUnfinished) {
        rest = r;
        break;
      }
      if (hwo(s, i)) return 0;
      if ((get32(trb(s, i) + 8) >> 28) == kTrbStsSetupPending) {
        hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, setup_pending_bit_is_on", __func__);
        // The stage never ran: its request goes back cancelled rather than
        // as a completed transfer of no bytes.
        r->status = REQUEST_CANCELLED;
        error = true;
        rest = r->next_chain;
        break;
      }
      i = next_index(s, i, wrap);
      if (priv(r, kPrivZlp)) {
        if (hwo(s, i)) {
          hsu_event_record(kEvtZlpHwo, core_number(sc));
          return 0;
        }
        i = next_index(s, i, wrap);
      }
      if (r->keep_in_queue) {
        rest = r->next_chain;
        break;
      }
    }
  }
  // Cut the completed requests off the chain.
  if (rest) {
    for (request_t *r = first; r; r = r->next_chain)
      if (r->next_chain == rest) r->next_chain = nullptr;
    for (request_t *r = rest; r; r = r->next_chain) r->status = REQUEST_SUBMITTED;
  }
  s.cur = rest;
  uint32_t count = 0;
  for (request_t *r = first; r; r = r->next_chain) {
    if (!aborting && !cancelled && !error) {
      const uint32_t rem = get32(trb(s, s.deq) + 8) & kTrbSizeMask;
      const uint32_t programmed = r->transfer_size + (uint32_t)priv(r, kPrivAdded);
      r->bytes_transferred = rem <= programmed ? programmed - rem : 0;
      if (r->bytes_transferred > r->transfer_size) r->bytes_transferred = r->transfer_size;
      hsu_ulog_3(HSU_LOG_DATA, "%s, bytes_xferred %u, EP 0x%X", __func__, r->bytes_transferred, ep->num);
    }
    if (!aborting && !cancelled) {
      s.deq = next_index(s, s.deq, wrap);
      if (priv(r, kPrivZlp)) s.deq = next_index(s, s.deq, wrap);
    }
    if (r->status == REQUEST_SUBMITTED) {
      r->status = REQUEST_COMPLETED;
      count++;
    } else if (r->status == REQUEST_CANCELLED) {
      count++;
    } else {
      hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, request_status_incompatible_for_completion", __func__);
      hsu_event_record(kEvtBadStatus, core_number(sc));
    }
  }
  priv(first, kPrivCompleted) = count;
  // A SETUP overtook the stage: stall and restart EP0 once the finished
  // requests are off the ring (the abort resets it).
  if (error && snps_dcd_ops_stall_ep(sc->dev, nullptr, 1)) hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, error_stalling_ep0_out", __func__);
  if (is_ep0(ep)) {
    const int rc = snps_dcd_ctrl_sm_notify(ep, first, error ? SNPS_CTRL_EVT_XFER_ERROR : SNPS_CTRL_EVT_XFER_COMPLETE);
    if (rc) return rc;
  }
  if (ep->timeout_armed && ep->timeout_task && priv(first, kPrivTimeoutMs)) jtask_stop(ep->timeout_task);
  ep->timeout_armed = s.cur != nullptr;
  fd_pipe_desc *pipe = ep->pipe;
  if (pipe) {
    if ((!ep->dir_in || first->keep_in_queue || is_isoc(ep)) && pipe->req_queue == first) {
      if (rest && !first->keep_in_queue) {
        // A chain finished in part (an OUT chain ended by a short packet):
        // its unfinished rest stays on the ring and takes the chain's place
        // at the head of the pipe queue, where an abort looks for it.
        rest->next_in_queue = first->next_in_queue;
        if (pipe->req_tail == &first->next_in_queue) pipe->req_tail = &rest->next_in_queue;
        pipe->req_queue = rest;
        first->next_in_queue = nullptr;
      } else {
        pop_queue_head(pipe);
        // Requests appended to a running isochronous transfer are each in
        // the pipe queue too: they leave it with the chain, or the next
        // start would send them a second time.
        if (is_isoc(ep))
          for (request_t *r = first->next_chain; r && pipe->req_queue == r; r = r->next_chain) pop_queue_head(pipe);
      }
    }
    if (!s.cur && pipe->status != PIPE_ABORTING) {
      if (const int rc = start_next_transfer(ep)) {
        hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, failed_starting_next_transfer", __func__);
        return rc;
      }
    }
  }
  hsu_xfer_trace_point(HSU_XFER_TRACE_COMPLETE, count);
  if (first->complete) first->complete(first);
  return 0;
}

// Polls the ring of a transfer that raises no events. Runs the completion
// for as many requests as the controller has finished.
void snps_dcd_handle_timeout(Ep *ep) {
  if (!ep->streams) return;
  Stream &s = ep->streams[0];
  while (request_t *first = s.cur) {
    uint32_t i = s.deq;
    bool first_done = false;
    for (request_t *r = first; r; r = r->next_chain) {
      bool done = !hwo(s, i);
      uint32_t j = next_index(s, i, true);
      if (done && priv(r, kPrivZlp)) {
        done = !hwo(s, j);
        j = next_index(s, j, true);
      }
      if (!done) {
        if (r != first) r->status = kReqUnfinished;
        break;
      }
      first_done |= r == first;
      i = j;
      if (r->keep_in_queue) break;
    }
    if (!first_done) return;
    ep->timeout_armed = false;
    if (handle_xfer_completion(ep, s)) {
      hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, error_in_snps_dcd_handle_xfer_completion", __func__);
      return;
    }
    if (s.cur == first) return;
  }
}

void timeout_cb(void *arg) { snps_dcd_handle_timeout(static_cast<Ep *>(arg)); }

int abort_pipe(Softc *sc, fd_pipe_desc *pipe) {
  Ep *ep = ep_of(pipe);
  if (!ep) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, bad_pipe", __func__);
    return 0;
  }
  pipe->status = PIPE_ABORTING;
  for (uint32_t k = 0; ep->streams && k < ep->nstreams; k++) {
    Stream &s = ep->streams[k];
    if (!s.cur) {
      hsu_ulog_2(HSU_LOG_SNPS, "%s, DCD, nothing_to_abort, EP 0x%X", __func__, ep->num);
      continue;
    }
    if (s.cur->hw_served) dbm_mark_ending(ep->num);
    if (snps_dcd_write_ep_command(sc, ep->num, kCmdEndXfer | (uint32_t)s.xfer_rsc << 16, 0, 0, 0, nullptr))
      hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, snps_dcd_write_ep_cmd_failed, EP 0x%X", __func__, ep->num);
    s.xfer_rsc = 0;
    s.trbs_init = false;
    s.deq = s.enq = 0;
    ep->isoc_running = ep->isoc_not_ready = false;
    request_t *chain = s.cur;
    s.cur = nullptr;
    if (!ep->dir_in || chain->keep_in_queue) {
      if (pipe->req_queue != chain) broken(ep->num, 0, 0);
      // Bulk IN requests appended to the running transfer are each in the
      // pipe queue too, in the same order: they leave it with the chain,
      // or the queue's walk below would complete them a second time.
      for (request_t *r = chain; r && pipe->req_queue == r; r = r->next_chain) pop_queue_head(pipe);
    }
    // A request kept in the pipe queue is a transfer of its own and
    // completes alone, as it would have without the abort.
    if (chain->keep_in_queue) {
      for (request_t *r = chain, *next; r; r = next) {
        next = r->next_chain;
        r->next_chain = nullptr;
        snps_dcd_dequeue_request(ep, r);
      }
    } else {
      snps_dcd_dequeue_request(ep, chain);
    }
  }
  while (request_t *r = pop_queue_head(pipe)) {
    r->next_chain = nullptr;
    snps_dcd_dequeue_request(ep, r);
  }
  pipe->status = PIPE_ENABLED;
  return 0;
}

// ---- operations ----------------------------------------------------------

int snps_dcd_ops_enable_ep(jdevice_t dev, fd_pipe_desc *pipe) {
  Softc *sc = softc(dev);
  Ep *ep = ep_of(pipe);
  if (!sc || !ep) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, bad_pipe", __func__);
    return HSU_EINVAL;
  }
  ep->pipe = pipe;
  if (pipe->max_pkt_size > usb_max_packet_size(pipe->type, sc->speed)) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, wrong_max_packet_size %u", __func__, pipe->max_pkt_size);
    return HSU_EINVAL;
  }
  ep->mps = pipe->max_pkt_size;
  ep->timeout_armed = false;
  if (!ep->timeout_task && jtask_init(&ep->timeout_task, 0)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, timeout_task_init_failed", __func__);
    return HSU_ENOMEM;
  }
  ep->nstreams = (uint16_t)(1u << (pipe->ss_streams & 0xF));
  ep->burst = pipe->ss_max_burst;
  ep->mult = pipe->ss_mult & 3;
  if (const int rc = snps_dcd_init_ep_streams(ep)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, init_EP_streams_failed", __func__);
    return rc;
  }
  if (const int rc = snps_dcd_config_ep(ep)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_config_ep_failed", __func__);
    return rc;
  }
  snps_dcd_dalepena_ep(ep);
  pipe->status = PIPE_ENABLED;
  return 0;
}

int snps_dcd_ops_disable_ep(jdevice_t dev, fd_pipe_desc *pipe) {
  Softc *sc = softc(dev);
  Ep *ep = ep_of(pipe);
  if (!sc || !ep) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, bad_pipe", __func__);
    return HSU_EINVAL;
  }
  if (const int rc = abort_pipe(sc, pipe)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, aborting_EP_failed", __func__);
    return rc;
  }
  if (const int rc = snps_dcd_stall_ep(ep, false)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, clearing_EP_stall_failed", __func__);
    return rc;
  }
  snps_dcd_unconfig_ep(ep);
  ep->pipe = nullptr;
  snps_dcd_uninit_ep_streams(ep);
  if (ep->timeout_task) {
    jtask_uninit(ep->timeout_task);
    ep->timeout_task = nullptr;
  }
  pipe->status = kPipeDisabled;
  return 0;
}

int snps_dcd_ops_abort_ep(jdevice_t dev, fd_pipe_desc *pipe) {
  Softc *sc = softc(dev);
  if (!sc) return HSU_EINVAL;
  if (!pipe) {
    if (snps_dcd_abort_ep0(sc)) {
      hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, abort_ep0_failed", __func__);
      return HSU_ECORRUPT;
    }
    return 0;
  }
  return abort_pipe(sc, pipe);
}

int snps_dcd_ops_send_io_request(jdevice_t dev, fd_pipe_desc *pipe, request_t *req) {
  Softc *sc = softc(dev);
  if (!sc || !req) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, bad_request", __func__);
    return HSU_EINVAL;
  }
  Ep *ep = pipe ? ep_of(pipe) : &sc->eps[(req->flags & REQUEST_OUT) ? 0 : 1];
  if (!ep) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, bad_pipe", __func__);
    return HSU_EINVAL;
  }
  if (ep->timeout_task && priv(req, kPrivTimeoutMs)) {
    jtask_schedule(ep->timeout_task, (uint32_t)priv(req, kPrivTimeoutMs), timeout_cb, ep);
    ep->timeout_armed = true;
  }
  if (!pipe) return snps_dcd_ctrl_sm_notify(ep, req, SNPS_CTRL_EVT_CORE_REQ);
  return snps_dcd_enqueue_request(ep, req);
}

int snps_dcd_ops_alloc_pipe(jdevice_t dev, fd_pipe_desc *pipe, uint8_t cfg, uint8_t iface, uint8_t alt) {
  Softc *sc = softc(dev);
  if (!sc || !pipe) return HSU_EINVAL;
  hsu_ulog_4(HSU_LOG_SNPS, "%s, find_matching_iface, pipe 0x%08X, iface_index %u, alt_index %u", __func__,
             (uintptr_t)pipe, iface + 1u, alt + 1u);
  const bool want_in = !(pipe->flags & PIPE_DIR_OUT);
  for (uint32_t n = 2; n < sc->num_eps; n++) {
    Ep &ep = sc->eps[n];
    const bool free_here = ep.iface_idx1 == 0 || ep.cfg_idx != cfg ||
                           (ep.iface_idx1 == iface + 1 && ep.alt_idx1 != alt + 1);
    if (!free_here || (ep.dir_in != 0) != want_in || !(ep.type_mask & (1u << pipe->type))) continue;
    ep.cfg_idx = cfg;
    ep.iface_idx1 = (uint8_t)(iface + 1);
    ep.alt_idx1 = (uint8_t)(alt + 1);
    pipe->address = (uint8_t)(ep.usb_num | (ep.dir_in ? 0x80 : 0));
    pipe->dcd_handle = &ep;
    ep.pipe = pipe;
    hsu_ulog_3(HSU_LOG_SNPS, "%s, ep_matched_to_address, soft_addr 0x%08X, pipe_addr 0x%08X", __func__, n,
               pipe->address);
    return 0;
  }
  hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, cannot_match_req_pipe_config_with_availble_EPs", __func__);
  return HSU_ENOSPC_PIPE;
}

int snps_dcd_ops_free_pipe(jdevice_t, fd_pipe_desc *pipe) {
  if (Ep *ep = ep_of(pipe)) ep->cfg_idx = ep->iface_idx1 = ep->alt_idx1 = 0;
  return 0;
}

int snps_dcd_ops_get_pipe_status(jdevice_t dev, uint16_t *status, uint8_t ep_addr) {
  Softc *sc = softc(dev);
  Ep *ep = sc ? ep_by_address(sc, ep_addr) : nullptr;
  if (status) *status = ep && ep->pipe && ep->pipe->status == PIPE_HALTED;
  return 0;
}

int snps_dcd_ops_handle_feature(jdevice_t dev, uint16_t feature, uint16_t index, int set) {
  Softc *sc = softc(dev);
  if (!sc) return HSU_EINVAL;
  if (feature == kFeatureLtmEnable) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, LTM_ENABLE_is_not_supported", __func__);
    return 0;
  }
  Ep *ep = ep_by_address(sc, (uint8_t)index);
  if (feature != kFeatureEndpointHalt || !ep) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, unknown_feature 0x%X", __func__, feature);
    const int rc = snps_dcd_ops_stall_ep(dev, nullptr, 1);
    return rc ? rc : HSU_ENOTSUP;
  }
  if (set) {
    hsu_ulog_2(HSU_LOG_SNPS, "%s, ep_halt_set set_stall EP %d", __func__, ep->num);
    if (const int rc = snps_dcd_stall_ep(ep, true)) {
      hsu_ulog_2(HSU_LOG_ERR, "%s, stall_ep_failed EP %d", __func__, ep->num);
      return rc;
    }
    return 0;
  }
  if (!ep->streams) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, abort_ep_skip_stream_not_init", __func__);
  } else if (ep->dir_in && ep->pipe) {
    // A halted IN endpoint may still hold a started transfer: end it
    // before the data toggle is reset, or it would resume mid-transfer.
    hsu_ulog_2(HSU_LOG_SNPS, "%s, ep_halt_clear abort_ep EP %d", __func__, ep->num);
    if (const int rc = abort_pipe(sc, ep->pipe)) {
      hsu_ulog_2(HSU_LOG_ERR, "%s, abort_ep_failed EP %d", __func__, ep->num);
      return rc;
    }
  }
  hsu_ulog_2(HSU_LOG_SNPS, "%s, ep_halt clear_stall EP %d", __func__, ep->num);
  if (snps_dcd_stall_ep(ep, false)) hsu_ulog_2(HSU_LOG_ERR, "%s, clear_stall_failed EP %d", __func__, ep->num);
  return 0;
}

uint32_t snps_dcd_ops_get_ep0_max_packet(jdevice_t dev) {
  Softc *sc = softc(dev);
  return usb_max_packet_size(PIPE_CONTROL, sc ? sc->speed : (uint8_t)SPEED_HIGH);
}

void snps_dcd_ops_handle_tx_completion(jdevice_t, fd_pipe_desc *pipe) {
  Ep *ep = ep_of(pipe);
  if (!ep) broken(0, 0, 0);
  snps_dcd_handle_timeout(ep);
}

int snps_dcd_ops_get_pipe_iface_index(fd_pipe_desc *pipe, uint8_t *iface_index) {
  if (!iface_index) broken(0, 0, 1);
  Ep *ep = ep_of(pipe);
  *iface_index = ep ? (uint8_t)(ep->iface_idx1 - 1) : 0xFF;
  return 0;
}

int snps_dcd_ops_get_ep_num(jdevice_t, fd_pipe_desc *pipe, uint8_t *ep_num) {
  Ep *ep = ep_of(pipe);
  if (!ep || !ep_num) broken(0, 0, 2);
  *ep_num = ep->num;
  return 0;
}

request_t *snps_dcd_ops_get_ep_cur_req(fd_pipe_desc *pipe) {
  Ep *ep = ep_of(pipe);
  if (!ep) {
    hsu_ulog_2(HSU_LOG_DATA, "%s, param_null_error, pipe 0x%X", __func__, (uintptr_t)pipe);
    return nullptr;
  }
  if (!ep->streams) {
    hsu_ulog_3(HSU_LOG_DATA, "%s, steam_not_init, pipe 0x%X, ep_hw_addr 0x%X", __func__, (uintptr_t)pipe,
               ep->num);
    return nullptr;
  }
  return ep->streams[0].cur;
}

}  // namespace

Ep *ep_of(fd_pipe_desc *pipe) { return pipe ? static_cast<Ep *>(pipe->dcd_handle) : nullptr; }

uint16_t usb_max_packet_size(uint8_t type, uint8_t speed) {
  if (type > 3 || speed > SPEED_SUPER) return 0;
  return kMaxPacket[type][speed];
}

uint32_t trb_pa(const Stream &s, uint32_t index) { return s.ring_pa + index * kTrbBytes; }

void reset_stream(Stream &s) {
  s.xfer_rsc = 0;
  s.trbs_init = false;
  s.deq = s.enq = 0;
  s.cur = nullptr;
}

int snps_dcd_init_endpoints(Softc *sc) {
  void *mem = jos_malloc(sizeof(Ep) * sc->num_eps, JOS_MEM_CLEAR, HSU_HERE);
  if (!mem) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, error_allocat_ep_descriptors_array", __func__);
    return HSU_ENOMEM;
  }
  sc->eps = static_cast<Ep *>(mem);
  uint8_t out_num = 0, in_num = 0;
  for (uint32_t n = 0; n < sc->num_eps; n++) {
    Ep *ep = new (&sc->eps[n]) Ep{};
    ep->num = (uint8_t)n;
    ep->sc = sc;
    ep->dir_in = n & 1;
    ep->ntrbs = n < 2 ? (n ? 3 : 2) : (ep->dir_in ? 3 : 9);
    ep->type_mask = n < 2 ? 0x01 : 0x0F;
    ep->usb_num = ep->dir_in ? in_num++ : out_num++;
    ep->fifo = ep->dir_in ? ep->usb_num : 0;
  }
  return 0;
}

void free_endpoints(Softc *sc) {
  if (!sc->eps) return;
  for (uint32_t n = 0; n < sc->num_eps; n++) {
    snps_dcd_uninit_ep_streams(&sc->eps[n]);
    if (sc->eps[n].timeout_task) jtask_uninit(sc->eps[n].timeout_task);
  }
  jos_free(sc->eps, HSU_HERE);
  sc->eps = nullptr;
}

int snps_dcd_init_ep_streams(Ep *ep) {
  if (ep->nstreams == 0) ep->nstreams = 1;
  void *mem = jos_malloc(sizeof(Stream) * ep->nstreams, JOS_MEM_CLEAR, HSU_HERE);
  if (!mem) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, error_allocat_ep_stream", __func__);
    return HSU_ENOMEM;
  }
  ep->streams = static_cast<Stream *>(mem);
  const uint32_t ntrbs = is_isoc(ep) ? 61 : is_bulk_in(ep) ? 12 : ep->ntrbs;
  hsu_marker_set_at(0, ep->num);
  hsu_marker_set_at(1, kTagRing);
  hsu_marker_set_at(4, (uint8_t)ep->nstreams);
  int rc = 0;
  for (uint32_t k = 0; k < ep->nstreams; k++) {
    Stream *s = new (&ep->streams[k]) Stream{};
    s->ntrbs = ntrbs;
    void *v = nullptr;
    if (jdma_alloc(ntrbs * kTrbBytes, 16, &v, &s->ring_pa, JDMA_CLEAR, &s->ring_h)) {
      hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, allocation_of_TRBs_for_stream_failed", __func__);
      rc = HSU_ENOMEM;
      break;
    }
    s->ring = static_cast<uint8_t *>(v);
  }
  hsu_marker_set_at(0, 0xFF);
  hsu_marker_set_at(1, 0);
  hsu_marker_set_at(4, 0);
  if (rc) snps_dcd_uninit_ep_streams(ep);
  return rc;
}

void snps_dcd_uninit_ep_streams(Ep *ep) {
  if (!ep->streams) return;
  hsu_ulog_2(HSU_LOG_SNPS, "%s, ep 0x%08X", __func__, ep->num);
  for (uint32_t k = 0; k < ep->nstreams; k++)
    if (ep->streams[k].ring_h) jdma_free(ep->streams[k].ring_h);
  jos_free(ep->streams, HSU_HERE);
  ep->streams = nullptr;
}

int snps_dcd_config_ep_cfg(Ep *ep, bool modify, uint32_t extra_p1) {
  const fd_pipe_desc *pipe = ep->pipe;
  const uint32_t type = pipe ? pipe->type : (uint32_t)PIPE_CONTROL;
  uint32_t p0 = (uint32_t)(ep->burst & 0xF) << 22 | (uint32_t)(ep->fifo & 0x1F) << 17 | (ep->mps & 0x7FFu) << 3 |
                type << 1;
  if (modify && (!pipe || pipe->type == PIPE_CONTROL)) p0 |= 1u << 31;
  const uint32_t interval = pipe && pipe->poll_interval ? pipe->poll_interval - 1u : 0u;
  uint32_t p1 = (uint32_t)(ep->usb_num & 0xF) << 26 | (uint32_t)ep->dir_in << 25 | (ep->nstreams > 1 ? 1u << 24 : 0) |
                (interval & 0xFF) << 16 | 0x300 | extra_p1;
  if (is_ep0(ep) || is_isoc(ep)) p1 |= 0x400;
  const int rc = snps_dcd_write_ep_command(ep->sc, ep->num, kCmdSetEpConfig, p0, p1, 0, nullptr);
  if (rc) hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_write_ep_cmd_failed", __func__);
  return rc;
}

int snps_dcd_config_ep(Ep *ep) {
  hsu_ulog_2(HSU_LOG_SNPS, "%s, EP 0x%X", __func__, ep->num);
  if (const int rc = snps_dcd_config_ep_cfg(ep, false)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_config_ep_cfg_failed", __func__);
    return rc;
  }
  if (const int rc = snps_dcd_write_ep_command(ep->sc, ep->num, kCmdSetXferResource, ep->nstreams, 0, 0, nullptr)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_config_ep_xfer_failed", __func__);
    return rc;
  }
  return 0;
}

void snps_dcd_dalepena_ep(Ep *ep) {
  set_bits(kDALEPENA, 1u << ep->num);
  hsu_ulog_2(HSU_LOG_SNPS, "%s, dalepna_set, EP 0x%X", __func__, ep->num);
}

void snps_dcd_unconfig_ep(Ep *ep) {
  clear_bits(kDALEPENA, 1u << ep->num);
  hsu_ulog_2(HSU_LOG_SNPS, "%s, dalepna_clr, EP 0x%X", __func__, ep->num);
}

int snps_dcd_config_device_resources(Softc *sc, uint16_t start) {
  const int rc = snps_dcd_write_ep_command(sc, 0, kCmdStartConfig | (uint32_t)start << 16, 0, 0, 0, nullptr);
  if (rc) hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_write_ep_cmd_failed", __func__);
  return rc;
}

int snps_dcd_enqueue_request(Ep *ep, request_t *first) {
  if (!ep->streams) return HSU_EINVAL;
  Stream &s = ep->streams[0];
  const bool bulk_in = is_bulk_in(ep);
  const bool busy = s.cur != nullptr;
  if (busy && !bulk_in && !is_isoc(ep)) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, ep_is_busy, EP 0x%X", __func__, ep->num);
    broken(ep->num, 0, 3);
  }
  if (!(bulk_in && s.xfer_rsc)) init_trbs(ep, s);
  if (!busy) {
    s.cur = first;
  } else if (bulk_in || is_isoc(ep)) {
    // Appended to the running transfer: the chain completes after the
    // current one, each request once.
    request_t *tail = s.cur;
    while (tail->next_chain) tail = tail->next_chain;
    tail->next_chain = first;
  }
  const uint32_t count = chain_length(first);
  for (request_t *r = first; r; r = r->next_chain)
    write_request_trbs(ep, s, r, !busy && r == first, r->next_chain == nullptr);
  hsu_xfer_trace_point(HSU_XFER_TRACE_CHAIN, count);
  if (is_isoc(ep)) {
    // A running transfer takes the new TRBs now; otherwise the host's next
    // XferNotReady starts it (one that came while nothing was queued is
    // stale: end that transfer so that the controller reports anew).
    if (ep->isoc_running) return submit_isoc(ep, 0, false);
    if (ep->isoc_not_ready) {
      end_isoc(ep);
      ep->isoc_not_ready = false;
    }
    return 0;
  }
  int rc;
  if (bulk_in && s.xfer_rsc) {
    hsu_ulog_3(HSU_LOG_DATA, "%s, UPDATE_XFER, EP 0x%X, xfer_rsc = %u", __func__, ep->num, s.xfer_rsc);
    rc = snps_dcd_write_ep_command(ep->sc, ep->num, kCmdUpdateXfer | (uint32_t)s.xfer_rsc << 16, 0, 0, 0, nullptr);
  } else {
    uint16_t result = 0;
    hsu_ulog_2(HSU_LOG_DATA, "%s, START_XFER, EP 0x%X", __func__, ep->num);
    rc = snps_dcd_write_ep_command(ep->sc, ep->num, kCmdStartXfer | (first->hw_served ? kCmdIoc : 0), 0,
                          trb_pa(s, s.deq), 0, &result);
    if (!rc && !s.xfer_rsc) s.xfer_rsc = result & 0x7F;
  }
  if (rc) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, snps_dcd_write_ep_cmd_failed, EP 0x%X", __func__, ep->num);
    return rc;
  }
  if (count > 1) {
    hsu_ulog_2(HSU_LOG_DATA, "%s, multiple_requests, EP 0x%X", __func__, ep->num);
    hsu_xfer_trace_point(HSU_XFER_TRACE_MULTIPLE, count);
  } else {
    hsu_ulog_2(HSU_LOG_DATA, "%s, single_request, EP 0x%X", __func__, ep->num);
  }
  return 0;
}

void snps_dcd_dequeue_request(Ep *ep, request_t *first) {
  if (!first->complete) {
    hsu_ulog_3(HSU_LOG_ERR, "%s, complete_cb_missing, EP 0x%X, req 0x%X", __func__, ep->num, (uintptr_t)first);
    return;
  }
  uint32_t n = 0;
  for (request_t *r = first; r; r = r->next_chain, n++) r->status = REQUEST_CANCELLED;
  priv(first, kPrivCompleted) = n;
  hsu_ulog_3(HSU_LOG_DATA, "%s, req_is_dequeued_for_ep, EP 0x%X, count %d", __func__, ep->num, n);
  first->complete(first);
}

int snps_dcd_stall_ep(Ep *ep, bool set) {
  if (!set && !ep->pipe) return 0;
  const int rc = snps_dcd_write_ep_command(ep->sc, ep->num, set ? kCmdSetStall : kCmdClearStall, 0, 0, 0, nullptr);
  if (rc) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, writing_EP_cmd_failed", __func__, (uintptr_t)rc);
    return rc;
  }
  if (ep->pipe) ep->pipe->status = set ? PIPE_HALTED : PIPE_ENABLED;
  hsu_ulog_2(HSU_LOG_SNPS, set ? "%s, DCD, set_stall, EP 0x%X" : "%s, DCD, clear_stall, EP 0x%X", __func__, ep->num);
  return 0;
}

int snps_dcd_ops_stall_ep(jdevice_t dev, fd_pipe_desc *pipe, int set) {
  Softc *sc = softc(dev);
  if (!sc) return HSU_EINVAL;
  if (pipe) {
    Ep *ep = ep_of(pipe);
    if (!ep) return HSU_EINVAL;
    const int rc = snps_dcd_stall_ep(ep, set != 0);
    if (rc) hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, stall_ep%d_failed", __func__, ep->num);
    return rc;
  }
  if (sc->eps[0].streams && !sc->eps[0].streams[0].cur && snps_dcd_stall_ep(&sc->eps[0], true))
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, error_stalling_ep0_out", __func__);
  if (snps_dcd_abort_ep0(sc)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_abort_ep0_failed", __func__);
    return HSU_EINVAL;
  }
  return 0;
}

void snps_dcd_handle_ep_event(Softc *sc, uint32_t n, uint32_t type, uint32_t status, uint32_t param) {
  if (n >= sc->num_eps) return;
  Ep *ep = &sc->eps[n];
  switch (type) {
    case 1:  // XferComplete
      hsu_ulog_3(HSU_LOG_DATA, "%s, XFER_COMPLETE, EP 0x%X, stream_id %u", __func__, n, param);
      if (!ep->streams) {
        hsu_ulog_2(HSU_LOG_SNPS, "%s, Ignore event as EP 0x%X is already unconfigured", __func__, n);
        return;
      }
      if (param >= ep->nstreams) broken(n, param, 4);
      ep->streams[param].xfer_rsc = 0;
      handle_xfer_completion(ep, ep->streams[param]);
      return;
    case 2:  // XferInProgress
      hsu_ulog_2(HSU_LOG_DATA, "%s, XFER_INPROGRESS, EP 0x%X", __func__, n);
      if (!ep->streams) {
        hsu_ulog_2(HSU_LOG_SNPS, "%s, Ignore event as EP 0x%X is already unconfigured", __func__, n);
        return;
      }
      if (is_isoc(ep) && (status & kEvtStsMissedIsoc)) {
        ep->isoc_not_ready = true;
        ep->isoc_running = false;
        hsu_event_record(kEvtMissedIsoc, core_number(sc));
      }
      snps_dcd_handle_timeout(ep);
      return;
    case 3:  // XferNotReady
      hsu_ulog_2(HSU_LOG_DATA, "%s, XFER_NOTREADY, EP 0x%X", __func__, n);
      if (is_ep0(ep)) {
        snps_dcd_ctrl_sm_notify(ep, nullptr, SNPS_CTRL_EVT_XFER_NOTREADY);
      } else if (is_isoc(ep) && ep->streams) {
        if (!ep->streams[0].cur) {
          ep->isoc_not_ready = true;
        } else if (submit_isoc(ep, param, true)) {
          hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, snps_dcd_write_ep_cmd_failed, EP 0x%X", __func__, n);
        }
      }
      return;
    case 6:
      hsu_ulog_3(HSU_LOG_SNPS, "%s, STREAM, EP 0x%X, stream_id %u", __func__, n, param);
      return;
    case 7:
      hsu_ulog_3(HSU_LOG_SNPS, "%s, EP_CMD_COMPLETE, EP 0x%X, status %u", __func__, n, status);
      // The start came too late for its microframe: stop and wait for the
      // host's next XferNotReady.
      if (is_isoc(ep) && ep->streams && (status & kEvtStsBusTimeExpired)) {
        end_isoc(ep);
        ep->isoc_not_ready = true;
      }
      return;
    default:
      hsu_ulog_3(HSU_LOG_ERR, "%s, DCD, unknown_event %d, EP 0x%X", __func__, type, n);
  }
}

void fill_ep_ops(dcd_ops_t &o) {
  o.enable_ep = snps_dcd_ops_enable_ep;
  o.disable_ep = snps_dcd_ops_disable_ep;
  o.abort_ep = snps_dcd_ops_abort_ep;
  o.stall_ep = snps_dcd_ops_stall_ep;
  o.send_io_request = snps_dcd_ops_send_io_request;
  o.alloc_pipe = snps_dcd_ops_alloc_pipe;
  o.free_pipe = snps_dcd_ops_free_pipe;
  o.get_pipe_status = snps_dcd_ops_get_pipe_status;
  o.handle_feature = snps_dcd_ops_handle_feature;
  o.get_ep0_max_packet = snps_dcd_ops_get_ep0_max_packet;
  o.handle_tx_completion = snps_dcd_ops_handle_tx_completion;
  o.get_pipe_iface_index = snps_dcd_ops_get_pipe_iface_index;
  o.get_ep_num = snps_dcd_ops_get_ep_num;
  o.get_ep_cur_req = snps_dcd_ops_get_ep_cur_req;
}

}  // namespace dcd
