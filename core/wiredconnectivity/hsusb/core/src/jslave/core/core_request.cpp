// Transfer requests and pipes: allocation, the submission rules (state,
// suspend and remote wakeup, function suspend, queueing), abort and stall,
// resubmission after a resume and the remote-wakeup watchdog.
//
// A request is idle from allocation, submitted from send_io_request until
// the controller driver completes it, and idle again once its completion
// has run; submitting it twice is refused. A pipe's queue changes only here
// and in the controller driver, under the stack lock.
#include <initializer_list>

#include "core_internal.h"
#include "err.h"

namespace {

// How long a started remote wakeup may stay in progress before core_remote_wakeup_task cancels the
// waiting IN transfers.
constexpr uint32_t kRemoteWakeupWatchdogMs = 2000;
constexpr uint16_t kTraceCoreBuffer = 0x1B6;
constexpr uint16_t kTraceWakeup = 0x17E;

bool is_out(const request_t *r) { return (r->flags & REQUEST_OUT) != 0; }

void log_dir(const request_t *r, const char *out_fmt, const char *in_fmt, uintptr_t a) {
  hsu_ulog_2(HSU_LOG_ERR, is_out(r) ? out_fmt : in_fmt, "send_io_request", a);
}

// req_tail points at the link the next request goes into: req_queue itself when the queue is
// empty, otherwise the last request's next_in_queue. A pipe whose tail was never set gets it here.
void queue_append(fd_pipe_desc *pipe, request_t *r) {
  if (pipe->req_tail == nullptr) pipe->req_tail = &pipe->req_queue;
  r->next_in_queue = nullptr;
  *pipe->req_tail = r;
  pipe->req_tail = &r->next_in_queue;
}

// Walks the links rather than the requests, so the head needs no special case. A request that is
// not queued leaves the queue unchanged.
void queue_remove(fd_pipe_desc *pipe, request_t *r) {
  for (request_t **l = &pipe->req_queue; *l != nullptr; l = &(*l)->next_in_queue) {
    if (*l == r) {
      *l = r->next_in_queue;
      // Removing the last request must pull the tail back to the link that pointed at it. With A
      // then B queued, removing B leaves the tail at A's next_in_queue; removing a lone A leaves
      // it at req_queue. Otherwise the next append would write into a request that has left the
      // queue.
      if (pipe->req_tail == &r->next_in_queue) pipe->req_tail = l;
      r->next_in_queue = nullptr;
      return;
    }
  }
}

// Marks each request of the chain, since completion and resend look at requests singly. Both
// directions are written out so that a reused request does not keep its former one.
void mark_chain(request_t *chain, bool out) {
  for (request_t *r = chain; r != nullptr; r = r->next_chain) {
    if (out) {
      r->flags |= REQUEST_OUT;
    } else {
      r->flags &= ~REQUEST_OUT;
    }
  }
}

}  // namespace

extern "C" {

// Returns an idle request with either a DMA buffer of its own, the caller's buffer, or none when
// size is 0 and buffer is null. Returns null when either allocation fails, with nothing left
// allocated.
request_t *core_request_alloc_ex(uint32_t size, void *buffer, uint32_t align) {
  auto *r = static_cast<request_t *>(jos_malloc(sizeof(request_t), JOS_MEM_CLEAR, "core_request_alloc_ex", __LINE__));
  if (r == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, failed_to_allocate_req", "core_request_alloc_ex");
    return nullptr;
  }
  if (buffer == nullptr) {
    if (size != 0) {
      hsu_marker_set_at(0, 5);
      const int rc = jdma_alloc(size, align, &r->buffer, &r->dma_addr, 0, &r->dma_handle);
      // Reset before the result is examined, so the failure path leaves the marker at 0 as well.
      hsu_marker_set_at(0, 0);
      if (rc != 0) {
        hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, failed_to_allocate_buff_for_req, size %u byte",
                   "core_request_alloc_ex", size);
        JOS_FREE(r);
        return nullptr;
      }
      r->flags |= REQUEST_CORE_BUFFER;
      hsu_event_log(kTraceCoreBuffer, reinterpret_cast<uintptr_t>(r->dma_handle), size);
    }
  } else {
    // The caller's pointer serves as buffer, DMA address and handle. REQUEST_CORE_BUFFER stays
    // clear, so core_request_free leaves this memory to the caller.
    r->buffer = buffer;
    r->dma_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
    r->dma_handle = reinterpret_cast<jdma_handle>(buffer);
  }
  r->buffer_size = size;
  r->next_chain = nullptr;
  // By default a request stays on its pipe's queue after it is sent; send_io_request and
  // core_resend_interface_pipe both act on this flag.
  r->keep_in_queue = 1;
  return r;
}

request_t *core_request_alloc(uint32_t size, void *buffer) { return core_request_alloc_ex(size, buffer, 0); }

// Wraps the core's one EP0 buffer in a new request, so requests made here share the same memory. A
// size of 8192 is accepted and 8193 gives null.
request_t *core_request_alloc_for_ep0(uint32_t size, core_t *core) {
  if (core == nullptr) ERR_FATAL_AT("core_request", __LINE__, 0, 0, 0);
  if (size > kEp0BufferBytes) {
    hsu_ulog_3(HSU_LOG_ERR, "%s, CORE, buff_size_req_too_big, %d > %d", "core_request_alloc_for_ep0", size,
               kEp0BufferBytes);
    return nullptr;
  }
  // Size 0 with no buffer allocates the bare request; the shared EP0 buffer is filled in below.
  request_t *r = core_request_alloc(0, nullptr);
  if (r == nullptr) return nullptr;
  r->buffer = core->ep0_buf;
  r->dma_addr = core->ep0_phys;
  r->dma_handle = core->ep0_handle;
  r->buffer_size = size;
  r->flags |= REQUEST_CORE_BUFFER;
  // Keeps core_request_free from freeing the EP0 buffer, which REQUEST_CORE_BUFFER alone would
  // make it do.
  r->shares_ep0_buf = 1;
  return r;
}

// Frees a whole chain; null is accepted. The first request's shares_ep0_buf decides for all of
// them, and it is read before the loop because that request is freed first.
void core_request_free(request_t *req) {
  const bool shares = req != nullptr && req->shares_ep0_buf;
  while (req != nullptr) {
    request_t *next = req->next_chain;
    if ((req->flags & REQUEST_CORE_BUFFER) && req->dma_handle != nullptr && !shares) jdma_free(req->dma_handle);
    JOS_FREE(req);
    req = next;
  }
}

int core_send_data(core_t *core, fd_pipe_desc *pipe, request_t *chain) {
  // A null chain has to stop here: mark_chain would pass over it, but send_io_request reads its
  // flags at once.
  if (chain == nullptr) ERR_FATAL_AT("core_request", __LINE__, 0, 0, 0);
  mark_chain(chain, false);
  return send_io_request(core, pipe, chain);
}

int core_read_data(core_t *core, fd_pipe_desc *pipe, request_t *chain) {
  if (chain == nullptr) ERR_FATAL_AT("core_request", __LINE__, 0, 0, 0);
  mark_chain(chain, true);
  return send_io_request(core, pipe, chain);
}

// The pipe may be null, as in core_remote_wakeup_task, and is handed on as it is. A failure is
// only logged, so callers cannot tell whether the abort took effect.
void core_abort_pipe(core_t *core, fd_pipe_desc *pipe) {
  if (core->ops == nullptr || core->ops->abort_ep == nullptr) return;
  const int rc = core->ops->abort_ep(core->dcd, pipe);
  if (rc != 0) hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, DCD_failed_to_abort_ep, rc %u", "core_abort_pipe", static_cast<uint32_t>(rc));
}

int core_dbm_ep_init(core_t *core, uint8_t dbm_ep) {
  hsu_ulog_2(HSU_LOG_BUS, "%s, dbm_ep_num %u", "core_dbm_ep_init", dbm_ep);
  if (core == nullptr || core->ops == nullptr || core->ops->dbm_ep_init == nullptr) return HSU_ENOTSUP;
  return core->ops->dbm_ep_init(core->dcd, dbm_ep);
}

// Runs in a fixed order: pipe parameters, then dbm_init, then the endpoint of each pipe given,
// producer first. The first non-zero result is returned and the later steps do not run. Either
// pipe may be null.
int core_set_bam_pipe_params_for_dbm(core_t *core, void *conn, const hsu_dbm_pipe *producer,
                                     const hsu_dbm_pipe *consumer) {
  using SetParams = int (*)(jdevice_t, void *, const hsu_dbm_pipe *, const hsu_dbm_pipe *);
  hsu_ulog_2(HSU_LOG_BUS, "%s, connection 0x%08X", "core_set_bam_pipe_params_for_dbm",
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(conn)));
  if (core == nullptr || core->ops == nullptr || core->ops->set_bam_pipe_params == nullptr ||
      core->ops->dbm_init == nullptr)
    return HSU_ENOTSUP;
  // The operation is stored under another pointer type, so the controller driver's function must
  // have exactly the SetParams signature.
  const auto set = reinterpret_cast<SetParams>(core->ops->set_bam_pipe_params);
  if (const int rc = set(core->dcd, conn, producer, consumer)) return rc;
  if (const int rc = core->ops->dbm_init(core->dcd)) return rc;
  for (const hsu_dbm_pipe *p : {producer, consumer})
    if (p != nullptr)
      if (const int rc = core_dbm_ep_init(core, p->dbm_ep)) return rc;
  return 0;
}

void core_stall_pipe(core_t *core, fd_pipe_desc *pipe, int set) {
  if (core->ops == nullptr || core->ops->stall_ep == nullptr) return;
  const int rc = core->ops->stall_ep(core->dcd, pipe, set);
  if (rc != 0) hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, DCD_failed_stall_pipe, rc %u", "core_stall_pipe", static_cast<uint32_t>(rc));
}

}  // extern "C"

// Checks everything that can refuse the chain, then wakes the host if needed, and only then marks,
// queues and sends. A return of 0 may mean that the request is merely queued, not yet with the
// controller driver. Direction, hw_served and keep_in_queue are taken from the first request for
// the whole chain.
int send_io_request(core_t *c, fd_pipe_desc *pipe, request_t *chain) {
  const bool out = is_out(chain);
  if (!(c->state == CORE_ENABLED || c->state == CORE_SUSPENDED || c->configuration != 0)) {
    log_dir(chain, "%s, CORE, attempt_to_READ_data, Core/USB_not_in_proper_state 0x%02X",
            "%s, CORE, attempt_to_SEND_data, Core/USB_not_in_proper_state 0x%02X", c->unconfigured);
    return HSU_EFAIL;
  }
  if (pipe != nullptr && pipe->status == PIPE_ABORTING) {
    log_dir(chain, "%s, CORE, attempt_to_READ_data, while_pipe_aborting",
            "%s, CORE, attempt_to_SEND_data, while_pipe_aborting", 0);
    return HSU_EFAIL;
  }
  // Function suspend is looked up only at SuperSpeed and for a pipe whose interface is known; in
  // other cases only the device's own suspend counts.
  bool func_suspended = false;
  uint8_t iface_index = 0;
  config_t *cfg = core_active_config(c);
  if (c->speed == SPEED_SUPER && pipe != nullptr && c->ops->get_pipe_iface_index != nullptr && cfg &&
      c->ops->get_pipe_iface_index(pipe, &iface_index) == 0 && iface_index < cfg->iface_count)
    func_suspended = cfg->ifaces[iface_index].func_suspended != 0;
  const bool suspended = c->state == CORE_SUSPENDED;
  // During suspend only an IN chain that is not hw_served gets through, and only if the host
  // enabled remote wakeup for the device or for at least one interface. That interface need not be
  // the one the pipe belongs to.
  if (suspended || func_suspended) {
    bool func_rw = false;
    for (uint8_t i = 0; cfg && i < cfg->iface_count; i++) func_rw = func_rw || cfg->ifaces[i].func_remote_wakeup;
    if (!c->remote_wakeup_enabled && !func_rw) {
      log_dir(chain, "%s, CORE, attempt_to_READ_data, DCD_suspend_mode, remote_wakeup_not_enabled_by_host",
              "%s, CORE, attempt_to_SEND_data, DCD_suspend_mode, remote_wakeup_not_enabled_by_host", 0);
      return HSU_ESUSPENDED;
    }
    if (out) {
      hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, attempt_to_READ_data, DCD_suspend_mode", "send_io_request");
      return HSU_ESUSPENDED;
    }
    if (chain->hw_served) {
      hsu_ulog_2(HSU_LOG_ERR, "%s, attempt_to_send_data_in_suspend, sps_mode, req 0x%08X", "send_io_request",
                 reinterpret_cast<uintptr_t>(chain));
      return HSU_ESUSPENDED;
    }
  }
  // The whole chain is checked before any status changes, so a bad third request leaves the first
  // two idle. A hw_served request or one of zero length needs no buffer.
  for (request_t *r = chain; r != nullptr; r = r->next_chain) {
    if (r->status != REQUEST_IDLE) {
      hsu_ulog_3(HSU_LOG_ERR, "%s, CORE, attempt_to_use_not_ready_req 0x%08X, size %u", "send_io_request",
                 reinterpret_cast<uintptr_t>(r), r->transfer_size);
      return HSU_EBUSY;
    }
    if (!r->hw_served && r->transfer_size != 0 && r->buffer == nullptr) {
      hsu_ulog_1(HSU_LOG_ERR, out ? "%s, CORE, bad_buffer_passed_to_READ_data" : "%s, CORE, bad_buffer_passed_to_SEND_data",
                 "send_io_request");
      return HSU_EINVAL;
    }
  }
  // One wakeup serves all requests sent while it is in progress: later ones skip this block and
  // are queued. Both failures return before the chain is marked, so its requests stay idle and can
  // be submitted again.
  if (suspended && !c->remote_wakeup_in_progress) {
    hsu_ulog_1(HSU_LOG_BUS, "%s, DEVICE_SUSPEND, wakeup_host", "send_io_request");
    if (jslave_wakeup_host(c->controller_index) != 0) return HSU_ESUSPENDED;
    hsu_event_log(kTraceWakeup, 0xDEADDEAD, 0);
    const int rc = jtask_schedule(c->remote_wakeup_task, kRemoteWakeupWatchdogMs, core_remote_wakeup_task, c);
    if (rc != 0) {
      hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, jtask_schedule, remote_wakeup_task_failed, rc %u", "send_io_request",
                 static_cast<uint32_t>(rc));
      return rc;
    }
    // Set only once the watchdog is armed, since core_remote_wakeup_task clears the flag if the
    // wakeup goes no further.
    c->remote_wakeup_in_progress = 1;
  }
  if (func_suspended) {
    if (c->ops->function_wakeup_request) c->ops->function_wakeup_request(c->dcd, iface_index);
    hsu_ulog_2(HSU_LOG_BUS,
               chain->hw_served ? "%s, function_suspend, sps_mode, dont_queue_request, iface_idx %u"
                                : "%s, function_suspend, queue_request, iface_idx %u",
               "send_io_request", iface_index);
  }
  // Marked before the controller driver is called, so a completion that runs during the send is
  // not overwritten with REQUEST_SUBMITTED.
  for (request_t *r = chain; r != nullptr; r = r->next_chain) {
    r->status = REQUEST_SUBMITTED;
    r->bytes_transferred = 0;
  }
  bool queue_was_empty = true;
  if (pipe != nullptr) {
    // Read before the append below, which would make the queue look busy with this very request.
    queue_was_empty = pipe->req_queue == nullptr;
    if (out || chain->keep_in_queue || c->remote_wakeup_in_progress || pipe->type == PIPE_ISOC ||
        (func_suspended && !chain->hw_served))
      queue_append(pipe, chain);
  }
  const bool may_send = !c->remote_wakeup_in_progress && (!func_suspended || chain->hw_served);
  // A non-empty queue normally makes a new request wait its turn. For example, a second interrupt
  // IN request with keep_in_queue set is appended and 0 returned, while a second bulk IN request
  // is appended and also sent at once.
  const bool direct = pipe == nullptr || pipe->type == PIPE_ISOC || queue_was_empty ||
                      (out && !chain->keep_in_queue) || (!out && pipe->type == PIPE_BULK);
  if (may_send && direct) return c->ops->send_io_request(c->dcd, pipe, chain);
  return 0;
}

// Restarts the IN queues of one alternate setting. The first send that fails ends the walk: that
// request is dequeued and completed, its error returned, and later pipes are not visited.
int core_resend_interface_pipe(fd_alt_desc *alt, core_t *c) {
  for (uint8_t p = 0; alt && p < alt->pipe_count; p++) {
    fd_pipe_desc *pipe = &alt->pipes[p];
    if (pipe->req_queue == nullptr) continue;
    // A pipe with a current transfer is already moving; sending its queue head again would submit
    // the same request twice.
    if (c->ops->get_ep_cur_req != nullptr && c->ops->get_ep_cur_req(pipe) != nullptr) {
      if (!(pipe->flags & PIPE_DIR_OUT))
        hsu_ulog_2(HSU_LOG_BUS, "%s, IN, ep_cur_req_exist__skip_send_io_req, pipe 0x%X", "core_resend_interface_pipe",
                   reinterpret_cast<uintptr_t>(pipe));
      continue;
    }
    hsu_ulog_3(HSU_LOG_BUS, "%s, not_empty, pipe 0x%X, req 0x%X", "core_resend_interface_pipe",
               reinterpret_cast<uintptr_t>(pipe), reinterpret_cast<uintptr_t>(pipe->req_queue));
    for (request_t *r = pipe->req_queue; r != nullptr;) {
      if (r->hw_served) {
        hsu_ulog_3(HSU_LOG_BUS, "%s, send_to_skipped_dbm_req, aborting_pipe, req 0x%08X, pipe 0x%08X",
                   "core_resend_interface_pipe", reinterpret_cast<uintptr_t>(r), reinterpret_cast<uintptr_t>(pipe));
        hsu_event_record(0x1B, 0);
        // A hw_served request is not sent again from here; its pipe is aborted and the rest of its
        // queue left alone.
        core_abort_pipe(c, pipe);
        break;
      }
      if (is_out(r)) {
        hsu_ulog_3(HSU_LOG_BUS, "%s, out_ep_in_incorrect_state, pipe 0x%X, req 0x%X", "core_resend_interface_pipe",
                   reinterpret_cast<uintptr_t>(pipe), reinterpret_cast<uintptr_t>(r));
        break;
      }
      const int rc = c->ops->send_io_request(c->dcd, pipe, r);
      if (rc != 0) {
        hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, failed_sending_request, rc %u", "core_resend_interface_pipe",
                   static_cast<uint32_t>(rc));
        queue_remove(pipe, r);
        if (r->complete) r->complete(r);
        return rc;
      }
      // A kept request stays at the head and those behind it wait. Requests without the flag leave
      // the queue once sent, so a queue of three such requests is sent in full.
      if (r->keep_in_queue) break;
      // Must be read first, because queue_remove clears next_in_queue.
      request_t *next = r->next_in_queue;
      queue_remove(pipe, r);
      r = next;
    }
  }
  return 0;
}

// Ends a remote wakeup that has not completed in time. The null pipe is aborted first, then each
// IN pipe of the active configuration that has queued requests and is not on hold; OUT pipes are
// left alone.
void core_remote_wakeup_task(void *arg) {
  auto *c = static_cast<core_t *>(arg);
  hsu_ulog_1(HSU_LOG_BUS, "%s, cancel_IN_pipes", "core_remote_wakeup_task");
  hsu_event_record(0x0F, 0);
  core_abort_pipe(c, nullptr);
  if (config_t *cfg = core_active_config(c)) {
    for (uint8_t i = 0; i < cfg->iface_count; i++) {
      fd_alt_desc *alt = cfg->ifaces[i].alt;
      for (uint8_t p = 0; alt && p < alt->pipe_count; p++) {
        fd_pipe_desc *pipe = &alt->pipes[p];
        if ((pipe->flags & PIPE_DIR_OUT) || pipe->req_queue == nullptr || pipe->hold) continue;
        hsu_ulog_2(HSU_LOG_BUS, "%s, abort_pipe, IN pipe 0x%x", "core_remote_wakeup_task", reinterpret_cast<uintptr_t>(pipe));
        core_abort_pipe(c, pipe);
      }
    }
  }
  // Cleared last, so a request submitted while the aborts run is still queued instead of starting
  // another wakeup. After this, the next send during suspend wakes the host again.
  c->remote_wakeup_in_progress = 0;
}
