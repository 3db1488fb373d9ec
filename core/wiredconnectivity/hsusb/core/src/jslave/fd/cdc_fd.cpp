// The communication-class function driver's common part: the descriptor
// set the core turns into interface and endpoint descriptors, the
// function-driver operations, the cached control-endpoint requests and the
// bulk transfer chains with their completions.
//
// Everything runs under the stack lock, in the stack's context.
#include <algorithm>
#include <cstring>

#include "cdc_fd.h"
#include "cdc_fd_internal.h"
#include "err.h"

namespace {

constexpr uint8_t kStringKindNone = 255;
constexpr uint8_t kClassComm = 2;
constexpr uint8_t kClassData = 10;
constexpr uint8_t kClassVendor = 0xFF;
constexpr uint32_t kEmptyEp0Bytes = 10;

// What a bulk request remembers of its caller.
struct ReqInfo {
  cdc_ctx *ctx;
  void *caller_buf;
  void *caller_ctx;
};

void fill_pipe(fd_pipe_desc &p, uint8_t type, bool out) {
  p.max_pkt_size_super = 1024;
  p.max_pkt_size_high = type == PIPE_INTR ? 64 : 512;
  p.max_pkt_size_full = 64;
  p.type = type;
  p.flags = out ? PIPE_DIR_OUT : 0;
  p.poll_interval = type == PIPE_INTR ? 5 : 32;
}

uint8_t alloc_string(cdc_ctx *ctx, const char *s) { return core_string_alloc(ctx->core, s, kStringKindNone); }

// Fills n pipe records from the requested kinds (interrupt, bulk IN, bulk
// OUT, those asked for) and returns the count written.
uint8_t lay_pipes(fd_pipe_desc *at, bool intr, bool in, bool out) {
  uint8_t n = 0;
  if (intr) fill_pipe(at[n++], PIPE_INTR, false);
  if (in) fill_pipe(at[n++], PIPE_BULK, false);
  if (out) fill_pipe(at[n++], PIPE_BULK, true);
  return n;
}

void class_of(const cdc_ctx *ctx, const cdc_desc_params *p, fd_iface_desc &ifc) {
  ifc.if_class = (ctx->info.flags & CDC_INIT_VENDOR_SPECIFIC) ? kClassVendor : kClassComm;
  ifc.if_subclass = p->subclass == 0 ? 0xFF : p->subclass;
  ifc.if_protocol = p->subclass == 0 ? 0xFF : p->protocol;
}

request_t *create_request_ep0(cdc_ctx *ctx, request_t **slot, const void *data, uint32_t size) {
  const char *const fn = "create_request_ep0";
  if (*slot != nullptr && (*slot)->status == REQUEST_SUBMITTED) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, overlapping_replies, allocatet_req_when_in_process", fn);
    return nullptr;
  }
  if (*slot != nullptr) (*slot)->status = REQUEST_IDLE;
  if (*slot == nullptr || (*slot)->buffer_size < size) {
    request_t *r = core_request_alloc_for_ep0(size ? size : kEmptyEp0Bytes, ctx->core);
    if (r == nullptr) {
      hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, error_allocating_req", fn);
      return nullptr;
    }
    if (*slot != nullptr) core_request_free(*slot);
    *slot = r;
  }
  request_t *r = *slot;
  if (data != nullptr && size != 0) std::memcpy(r->buffer, data, size);
  r->transfer_size = size;
  r->flags &= ~(REQUEST_SHORT | REQUEST_EMPTY_REPLY);
  r->complete = nullptr;
  r->context = ctx;
  return r;
}

void ep0_failed(cdc_ctx *ctx, request_t *cached) {
  core_abort_pipe(ctx->core, nullptr);
  if (cached != nullptr) cached->status = REQUEST_IDLE;
}

void status_complete(request_t *) {}

// Request counts of the bulk IN chains on the controller's ring, oldest
// first: a completion retires requests in submission order.
bool in_ring_take(cdc_ctx *ctx, uint32_t n) {
  if (ctx->in_chains >= CDC_IN_RING_SLOTS || ctx->in_reqs + ctx->in_chains + n + 1 > CDC_IN_RING_SLOTS) return false;
  ctx->in_chain_left[(ctx->in_chain_head + ctx->in_chains) % CDC_IN_RING_SLOTS] = static_cast<uint8_t>(n);
  ctx->in_chains++;
  ctx->in_reqs += n;
  return true;
}

void in_ring_release(cdc_ctx *ctx, uint32_t n) {
  while (n > 0 && ctx->in_chains > 0) {
    uint8_t &left = ctx->in_chain_left[ctx->in_chain_head];
    const uint32_t k = std::min<uint32_t>(left, n);
    left = static_cast<uint8_t>(left - k);
    ctx->in_reqs -= k;
    n -= k;
    if (left == 0) {
      ctx->in_chain_head = static_cast<uint8_t>((ctx->in_chain_head + 1) % CDC_IN_RING_SLOTS);
      ctx->in_chains--;
    }
  }
}

void free_chain(request_t *chain) {
  for (request_t *r = chain; r != nullptr; r = r->next_chain) {
    if (r->context != nullptr) JOS_FREE(r->context);
    r->context = nullptr;
  }
  core_request_free(chain);
}

uint32_t chain_count(const request_t *chain) {
  uint32_t n = 0;
  for (; chain != nullptr; chain = chain->next_chain) n++;
  return n;
}

void bulk_complete(request_t *chain, bool write) {
  cdc_ctx *ctx = static_cast<ReqInfo *>(chain->context)->ctx;
  const char *const fn = write ? "write_complete" : "read_complete";
  const uint32_t n = chain_count(chain);
  if (write) in_ring_release(ctx, n);
  // A completion gives the stack's memory back, so it must not need any:
  // a chain within the IN ring's bound is reported from the stack. A host
  // that stops reading can leave the pool without a free block, and the
  // completion that would free one then has nothing to report with.
  uint32_t local_sizes[CDC_IN_RING_SLOTS];
  void *local_bufs[CDC_IN_RING_SLOTS];
  int8_t local_status[CDC_IN_RING_SLOTS];
  const bool local = n <= CDC_IN_RING_SLOTS;
  auto *sizes = local ? local_sizes : static_cast<uint32_t *>(jos_malloc(n * sizeof(uint32_t), 0, fn, __LINE__));
  auto *bufs = local ? local_bufs : static_cast<void **>(jos_malloc(n * sizeof(void *), 0, fn, __LINE__));
  auto *status = local ? local_status : static_cast<int8_t *>(jos_malloc(n, 0, fn, __LINE__));
  if (sizes == nullptr || bufs == nullptr || status == nullptr) ERR_FATAL_AT("cdc_fd", __LINE__, n, 0, 0);
  const bool direct = (ctx->info.flags & CDC_INIT_BUFFER_DIRECT) != 0;
  uint32_t i = 0;
  for (request_t *r = chain; r != nullptr; r = r->next_chain, i++) {
    const auto *ri = static_cast<const ReqInfo *>(r->context);
    status[i] = static_cast<int8_t>(cdc_get_iostatus(r, write ? 1 : 0));
    if (!write && !direct && r->bytes_transferred != 0) std::memcpy(ri->caller_buf, r->buffer, r->bytes_transferred);
    sizes[i] = r->bytes_transferred;
    bufs[i] = ri->caller_buf;
  }
  const cdc_app_cbs &cb = ctx->cbs;
  if (n > 1 && (write ? cb.write_multi_done != nullptr : cb.read_multi_done != nullptr)) {
    (write ? cb.write_multi_done : cb.read_multi_done)(status, bufs, sizes, n, ctx->app_ctx);
  } else if (n == 1 && write && cb.write_done != nullptr) {
    cb.write_done(status[0], bufs[0], ctx->app_ctx);
  } else if (n == 1 && !write && cb.read_done != nullptr) {
    const bool ended_short = chain->bytes_transferred < chain->transfer_size ||
                             (ctx->bulk_mps != 0 && chain->transfer_size % ctx->bulk_mps != 0);
    cb.read_done(status[0], bufs[0], chain->bytes_transferred, ended_short ? 1 : 0, ctx->app_ctx);
  } else if (n == 1 && write && cb.write_multi_done != nullptr) {
    cb.write_multi_done(status, bufs, sizes, n, ctx->app_ctx);
  } else if (n == 1 && !write && cb.read_multi_done != nullptr) {
    cb.read_multi_done(status, bufs, sizes, n, ctx->app_ctx);
  } else {
    hsu_ulog_1(HSU_LOG_ERR, write ? "%s, CDC, write_complete, no_callback_provided"
                                  : "%s, CDC, read_complete, no_callback_provided", fn);
  }
  free_chain(chain);
  if (!local) {
    JOS_FREE(sizes);
    JOS_FREE(bufs);
    JOS_FREE(status);
  }
}

void read_complete(request_t *chain) { bulk_complete(chain, false); }
void write_complete(request_t *chain) { bulk_complete(chain, true); }

void cdc_find_pipes(cdc_ctx *ctx) {
  fd_desc *d = ctx->desc;
  const bool single = d->interface_count == 1;
  fd_iface_desc &first = d->ifaces[0];
  fd_alt_desc &fa = first.alt_ifs[first.alt_if_curr];
  uint8_t bulk_start = 0;
  if (fa.pipe_count > 0 && (!single || fa.pipes[0].type == PIPE_INTR)) {
    ctx->intr_pipe = &fa.pipes[0];
    ctx->intr_iface = first.number;
    if (single) bulk_start = 1;
  }
  if (d->interface_count < 1) return;
  fd_iface_desc &data = d->ifaces[single ? 0 : 1];
  if (!single && d->interface_count < 2) return;
  fd_alt_desc &da = data.alt_ifs[data.alt_if_curr];
  if (da.pipe_count > bulk_start && !(ctx->info.flags & CDC_INIT_ECM_NO_BULK)) {
    ctx->in_pipe = &da.pipes[bulk_start];
    ctx->in_iface = data.number;
  }
  if (da.pipe_count > bulk_start + 1) {
    ctx->out_pipe = &da.pipes[bulk_start + 1];
    ctx->out_iface = data.number;
  }
}

void cdc_clear_pipes(cdc_ctx *ctx) {
  reset_encap_state(ctx, 1, CDC_IO_CANCELLED);
  cdc_abort_all_pipes(ctx);
  ctx->in_pipe = ctx->out_pipe = ctx->intr_pipe = nullptr;
  ctx->in_iface = ctx->out_iface = ctx->intr_iface = 0;
}

}  // namespace

void cdc_find_function_pipes(cdc_ctx *ctx) {
  cdc_find_pipes(ctx);
  ctx->bulk_mps = usb_bulk_mps_for_speed(ctx->desc->current_speed);
}

void cdc_clear_function_pipes(cdc_ctx *ctx) { cdc_clear_pipes(ctx); }

int cdc_enable_on_data_setting(void *c) {
  auto *ctx = static_cast<cdc_ctx *>(c);
  if (ctx == nullptr) return HSU_EINVAL;
  cdc_find_function_pipes(ctx);
  const bool one_setting = (ctx->info.flags & CDC_INIT_NO_ALT_SETTINGS) != 0;
  const fd_iface_desc &data = ctx->desc->ifaces[ctx->desc->interface_count - 1];
  if (!one_setting && data.alt_if_curr == 0) return 0;
  const int app_rc = ctx->cbs.enabled ? ctx->cbs.enabled(ctx->app_ctx) : 0;
  if (app_rc == 0) ctx->app_enabled = 1;
  return app_rc;
}

void cdc_disable_data_setting(void *c) {
  auto *ctx = static_cast<cdc_ctx *>(c);
  if (ctx->app_enabled) {
    ctx->app_enabled = 0;
    if (ctx->cbs.disabled) ctx->cbs.disabled(ctx->app_ctx);
  }
  cdc_clear_pipes(ctx);
}

void cdc_abort_all_pipes(cdc_ctx *ctx) {
  if (ctx->intr_pipe != nullptr) core_abort_pipe(ctx->core, ctx->intr_pipe);
  if (ctx->in_pipe != nullptr) core_abort_pipe(ctx->core, ctx->in_pipe);
  if (ctx->out_pipe != nullptr) core_abort_pipe(ctx->core, ctx->out_pipe);
}

extern "C" {

uint16_t usb_bulk_mps_for_speed(uint8_t speed) {
  return speed == SPEED_SUPER ? 1024 : speed == SPEED_HIGH ? 512 : 64;
}

int cdc_alloc_descriptors(cdc_ctx *ctx, const cdc_desc_params *p) {
  const char *const fn = "cdc_alloc_descriptors";
  if (ctx == nullptr || ctx->desc != nullptr || p == nullptr) return HSU_EINVAL;
  const uint8_t comm = p->interface_number == 0xFF ? core_get_func_count(ctx->core) : p->interface_number;
  const uint32_t func_bytes = p->builder ? p->builder(ctx, nullptr, p->single_iface, comm) : 0;
  const bool bulk = p->bulk_in_pipe || p->bulk_out_pipe;
  const bool two_ifaces = !p->single_iface && bulk;
  const bool iad = two_ifaces && !(ctx->info.flags & CDC_INIT_NO_IAD);
  const uint8_t nalts = p->two_alt_settings ? 2 : 1;
  const uint32_t npipes = (p->intr_pipe ? 1u : 0u) + (p->bulk_in_pipe ? 1u : 0u) + (p->bulk_out_pipe ? 1u : 0u);
  // Single layout with two settings repeats the interrupt pipe in setting 0.
  const uint32_t pipe_recs = npipes + (p->single_iface && p->two_alt_settings && p->intr_pipe ? 1u : 0u);
  const uint32_t alt_recs = p->single_iface ? nalts : 1u + (bulk ? nalts : 0u);
  const uint32_t iface_recs = two_ifaces ? 2u : 1u;
  const uint32_t bytes = static_cast<uint32_t>(sizeof(fd_desc) + pipe_recs * sizeof(fd_pipe_desc) +
                                               alt_recs * sizeof(fd_alt_desc) + iface_recs * sizeof(fd_iface_desc) +
                                               (iad ? sizeof(fd_iad) : 0) + func_bytes);
  auto *base = static_cast<uint8_t *>(jos_malloc(bytes, JOS_MEM_CLEAR, fn, __LINE__));
  if (base == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, failed_to_allocate_descriptors", fn);
    return p->single_iface ? HSU_ENOMEM : HSU_EFAIL;
  }
  auto *d = reinterpret_cast<fd_desc *>(base);
  auto *pipes = reinterpret_cast<fd_pipe_desc *>(d + 1);
  auto *alts = reinterpret_cast<fd_alt_desc *>(pipes + pipe_recs);
  auto *ifaces = reinterpret_cast<fd_iface_desc *>(alts + alt_recs);
  auto *iad_rec = reinterpret_cast<fd_iad *>(ifaces + iface_recs);
  uint8_t *func = reinterpret_cast<uint8_t *>(iad ? iad_rec + 1 : reinterpret_cast<fd_iad *>(ifaces + iface_recs));
  // Every function declares high speed: super-speed descriptors are not offered.
  d->speed = SPEED_HIGH;
  d->interface_count = static_cast<uint8_t>(iface_recs);
  d->ifaces = ifaces;
  if (p->single_iface) {
    fd_iface_desc &ifc = ifaces[0];
    if (nalts == 2) {
      alts[0].pipes = pipes;
      alts[0].pipe_count = lay_pipes(pipes, p->intr_pipe, false, false);
      alts[1].pipes = pipes + alts[0].pipe_count;
      alts[1].pipe_count = lay_pipes(alts[1].pipes, p->intr_pipe, p->bulk_in_pipe, p->bulk_out_pipe);
    } else {
      alts[0].pipes = pipes;
      alts[0].pipe_count = lay_pipes(pipes, p->intr_pipe, p->bulk_in_pipe, p->bulk_out_pipe);
    }
    ifc.handler = p->handler;
    ifc.alt_ifs = alts;
    ifc.alt_if_num = nalts;
    ifc.number = p->interface_number;
    class_of(ctx, p, ifc);
    ifc.if_string = alloc_string(ctx, ctx->info.data_string);
  } else {
    if (iad) {
      *iad_rec = {comm, 2, kClassComm, 0, 0, 0};
      d->iad = iad_rec;
    }
    fd_iface_desc &c = ifaces[0];
    alts[0].pipes = pipes;
    alts[0].pipe_count = lay_pipes(pipes, p->intr_pipe, false, false);
    c.handler = p->handler;
    c.alt_ifs = alts;
    c.alt_if_num = 1;
    c.number = p->interface_number;
    class_of(ctx, p, c);
    c.if_string = alloc_string(ctx, ctx->info.comm_string);
    if (bulk) {
      fd_iface_desc &dt = ifaces[1];
      fd_pipe_desc *bulk_pipes = pipes + alts[0].pipe_count;
      fd_alt_desc *dalts = alts + 1;
      dalts[nalts - 1].pipes = bulk_pipes;
      dalts[nalts - 1].pipe_count = lay_pipes(bulk_pipes, false, p->bulk_in_pipe, p->bulk_out_pipe);
      dt.handler = p->handler;
      dt.alt_ifs = dalts;
      dt.alt_if_num = nalts;
      dt.number = p->interface_number == 0xFF ? 0xFF : static_cast<uint8_t>(p->interface_number + 1);
      dt.if_class = kClassData;
      dt.if_string = alloc_string(ctx, ctx->info.data_string);
    }
  }
  if (func_bytes != 0) {
    p->builder(ctx, func, p->single_iface, comm);
    ifaces[0].extra_desc = func;
    ifaces[0].extra_desc_len = func_bytes;
  }
  ctx->desc = d;
  return 0;
}

void cdc_free_descriptors(cdc_ctx *ctx) {
  if (ctx == nullptr || ctx->desc == nullptr) return;
  for (uint8_t i = 0; i < ctx->desc->interface_count; i++)
    if (ctx->desc->ifaces[i].if_string != 0) core_string_free(ctx->core, ctx->desc->ifaces[i].if_string);
  JOS_FREE(ctx->desc);
  ctx->desc = nullptr;
}

int cdc_init(cdc_ctx *ctx) {
  fd_ops &o = ctx->ops;
  if (o.get_pipe_config == nullptr) o.get_pipe_config = cdc_get_pipe_config;
  if (o.enable == nullptr) o.enable = cdc_enable;
  if (o.disable == nullptr) o.disable = cdc_disable;
  if (o.suspend == nullptr) o.suspend = default_cdc_suspend;
  if (o.resume == nullptr) o.resume = cdc_resume;
  if (o.uninit == nullptr) o.uninit = cdc_uninit;
  return core_register_fd(ctx->core, &ctx->ops, ctx);
}

fd_desc *cdc_get_pipe_config(void *ctx) { return static_cast<cdc_ctx *>(ctx)->desc; }

int cdc_enable(void *c) {
  auto *ctx = static_cast<cdc_ctx *>(c);
  cdc_find_pipes(ctx);
  ctx->bulk_mps = usb_bulk_mps_for_speed(ctx->desc->current_speed);
  return ctx->cbs.enabled ? ctx->cbs.enabled(ctx->app_ctx) : 0;
}

void cdc_disable(void *c) {
  auto *ctx = static_cast<cdc_ctx *>(c);
  if (ctx->cbs.disabled) ctx->cbs.disabled(ctx->app_ctx);
  cdc_clear_pipes(ctx);
}

int default_cdc_suspend(void *c) {
  auto *ctx = static_cast<cdc_ctx *>(c);
  reset_encap_state(ctx, 1, CDC_IO_CANCELLED);
  const bool trace = (ctx->info.flags & CDC_INIT_TRACE) != 0;
  if (trace) {
    hsu_ulog_2(HSU_LOG_BUS, "%s, skipped_for_vorx, in_pipe_if_num %u", "default_cdc_suspend", ctx->in_iface);
    hsu_ulog_2(HSU_LOG_BUS, "%s, abort_vorx, in_pipe_if_num %u", "default_cdc_suspend", ctx->in_iface);
  }
  cdc_abort_all_pipes(ctx);
  return 0;
}

int cdc_resume(void *c) {
  auto *ctx = static_cast<cdc_ctx *>(c);
  return ctx->cbs.resume ? ctx->cbs.resume(ctx->app_ctx) : 0;
}

int cdc_uninit(void *c) {
  auto *ctx = static_cast<cdc_ctx *>(c);
  if (ctx == nullptr) return 0;
  if (ctx->cbs.uninit) ctx->cbs.uninit(ctx->app_ctx);
  if (ctx->ep0_read) core_request_free(ctx->ep0_read);
  if (ctx->ep0_write) core_request_free(ctx->ep0_write);
  if (ctx->encap.buf) JOS_FREE(ctx->encap.buf);
  cdc_free_descriptors(ctx);
  JOS_FREE(ctx);
  return 0;
}

request_t *cdc_create_ep0_read(cdc_ctx *ctx, uint32_t size) {
  request_t *r = create_request_ep0(ctx, &ctx->ep0_read, nullptr, size);
  if (r == nullptr) ep0_failed(ctx, ctx->ep0_read);
  return r;
}

request_t *cdc_create_ep0_write(cdc_ctx *ctx, const void *data, uint32_t size, uint16_t wLength) {
  request_t *r = create_request_ep0(ctx, &ctx->ep0_write, data, std::min<uint32_t>(size, wLength));
  if (r == nullptr) {
    ep0_failed(ctx, ctx->ep0_write);
    return nullptr;
  }
  if (size < wLength) r->flags |= REQUEST_SHORT;
  return r;
}

int cdc_send_status(cdc_ctx *ctx) {
  request_t *r = create_request_ep0(ctx, &ctx->ep0_write, nullptr, 0);
  if (r == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, failed_to_setup_status_req", "cdc_send_status");
    ep0_failed(ctx, ctx->ep0_write);
    return HSU_EFAIL;
  }
  r->complete = status_complete;
  const int rc = core_send_data(ctx->core, nullptr, r);
  if (rc != 0) hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, failed_to_send_reply", "cdc_send_status");
  return rc;
}

int cdc_get_iostatus(const request_t *r, int check_size) {
  const char *const fn = "cdc_get_iostatus";
  if (r->status == REQUEST_CANCELLED) return CDC_IO_CANCELLED;
  if (r->status == REQUEST_COMPLETED) {
    if (check_size && !r->hw_served && r->bytes_transferred != r->transfer_size) {
      hsu_ulog_3(HSU_LOG_ERR, "%s, CDC, transfer_size_error, transferred/trans_size %u/%u", fn, r->bytes_transferred,
                 r->transfer_size);
      return CDC_IO_FAILED;
    }
    return CDC_IO_OK;
  }
  hsu_ulog_3(HSU_LOG_ERR, "%s, CDC, transfer_error, transferred/trans_size %u/%u", fn, r->bytes_transferred,
             r->transfer_size);
  return CDC_IO_FAILED;
}

}  // extern "C"

namespace {

int submit_multiple(cdc_ctx *ctx, void **bufs, const uint32_t *sizes, uint32_t count, void *caller_ctx, bool write,
                    bool notify = false) {
  const char *const fn = write ? "cdc_write_multiple" : "cdc_read_multiple";
  if (ctx == nullptr || count == 0 || bufs == nullptr || sizes == nullptr) return HSU_EINVAL;
  const uint16_t max_seg = ctx->info.max_segment_size;
  for (uint32_t i = 0; max_seg != 0 && i < count; i++) {
    if (sizes[i] > max_seg) {
      hsu_ulog_3(HSU_LOG_ERR, write ? "%s, CDC, illegal_size, buf_size %u, max_seg %u"
                                    : "%s, CDC, illega_size, buf_size %u, max_seg %u",
                 fn, sizes[i], max_seg);
      return HSU_EINVAL;
    }
  }
  fd_pipe_desc *pipe = write ? ctx->in_pipe : ctx->out_pipe;
  if (pipe == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, write ? "%s, CDC, in_pipe_not_enabled_for_iface_and_setting"
                                  : "%s, CDC, out_pipe_not_enabled_for_iface_and_setting", fn);
    return HSU_EFAIL;
  }
  // The controller's OUT endpoint runs one chained transfer at a time, and
  // its bulk IN ring holds a bounded number of requests: a submission that
  // would overrun either is refused for the caller to retry.
  if (write && count + 1 > CDC_IN_RING_SLOTS) return HSU_EINVAL;
  if (!write && count > 1 && pipe->req_queue != nullptr) return HSU_EBUSY;
  if (write && !in_ring_take(ctx, count)) {
    hsu_ulog_2(HSU_LOG_DATA, "%s, CDC, in_ring_full, outstanding %u", fn, ctx->in_reqs);
    return HSU_EAGAIN;
  }
  const bool direct = (ctx->info.flags & CDC_INIT_BUFFER_DIRECT) != 0;
  request_t *head = nullptr;
  request_t **tail = &head;
  for (uint32_t i = 0; i < count; i++) {
    request_t *r = core_request_alloc(sizes[i], direct ? bufs[i] : nullptr);
    auto *ri = r ? static_cast<ReqInfo *>(jos_malloc(sizeof(ReqInfo), 0, fn, __LINE__)) : nullptr;
    if (ri == nullptr) {
      if (r != nullptr) core_request_free(r);
      hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, failed_to_allocate_req", fn);
      free_chain(head);
      if (write) in_ring_release(ctx, count);
      return HSU_ENOMEM;
    }
    *ri = {ctx, bufs[i], caller_ctx};
    if (write && !direct && sizes[i] != 0) std::memcpy(r->buffer, bufs[i], sizes[i]);
    r->transfer_size = sizes[i];
    r->context = ri;
    r->complete = write ? write_complete : read_complete;
    r->keep_in_queue = count > 1 ? 0 : 1;
    if (write && (ctx->info.zlp_policy != 0 || (max_seg != 0 && sizes[i] < max_seg))) {
      r->flags |= REQUEST_SHORT;
    } else {
      r->flags &= ~REQUEST_SHORT;
    }
    if (notify && i + 1 == count) r->flags |= REQUEST_NOTIFY;
    *tail = r;
    tail = &r->next_chain;
  }
  const int rc = write ? core_send_data(ctx->core, pipe, head) : core_read_data(ctx->core, pipe, head);
  if (rc != 0) {
    hsu_ulog_1(HSU_LOG_ERR, write ? "%s, CDC, failed_on_send_data" : "%s, CDC, failed_on_read_data", fn);
    free_chain(head);
    if (write) in_ring_release(ctx, count);
  }
  return rc;
}

}  // namespace

extern "C" {

int cdc_read_multiple(cdc_ctx *ctx, void **bufs, const uint32_t *sizes, uint32_t count, void *caller_ctx) {
  return submit_multiple(ctx, bufs, sizes, count, caller_ctx, false);
}

int cdc_write_multiple(cdc_ctx *ctx, void **bufs, const uint32_t *sizes, uint32_t count, void *caller_ctx) {
  return submit_multiple(ctx, bufs, sizes, count, caller_ctx, true);
}

int cdc_write_multiple_notify(cdc_ctx *ctx, void **bufs, const uint32_t *sizes, uint32_t count, void *caller_ctx) {
  return submit_multiple(ctx, bufs, sizes, count, caller_ctx, true, true);
}

int cdc_handle_tx_completion(cdc_ctx *ctx) {
  if (ctx->in_pipe == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, in_pipe_not_enabled", "cdc_handle_tx_completion");
    return HSU_EINVAL;
  }
  core_handle_tx_completion(ctx->core, ctx->in_pipe);
  return 0;
}

int cdc_set_dbm_pipe(cdc_ctx *ctx, void *conn, uint8_t dbm_ep, uint32_t fifo, uint32_t size) {
  if (ctx->in_pipe == nullptr) return HSU_ENOPIPE;
  const hsu_dbm_pipe p{ctx->in_pipe, dbm_ep, fifo, size, 1, 0};
  return core_set_bam_pipe_params_for_dbm(ctx->core, conn, nullptr, &p);
}

namespace {
void endless_complete(request_t *r) {
  hsu_ulog_2(HSU_LOG_BAM, "%s, endless_transfer_ended, status %u", "cdc_sps_read_write_infinite", r->status);
  core_request_free(r);
}
}  // namespace

int cdc_sps_read_write_infinite(cdc_ctx *ctx, uint8_t, uint8_t, uint8_t, uint8_t) {
  if (ctx->in_pipe == nullptr) return HSU_ENOPIPE;
  request_t *r = core_request_alloc(0, nullptr);
  if (r == nullptr) return HSU_ENOMEM;
  r->hw_served = 1;
  r->keep_in_queue = 1;
  r->complete = endless_complete;
  const int rc = core_send_data(ctx->core, ctx->in_pipe, r);
  if (rc != 0) core_request_free(r);
  return rc;
}

int cdc_abort_read(cdc_ctx *ctx) {
  if (ctx->out_pipe == nullptr) return HSU_ENOPIPE;
  core_abort_pipe(ctx->core, ctx->out_pipe);
  return 0;
}

int cdc_abort_write(cdc_ctx *ctx) {
  if (ctx->in_pipe == nullptr) return HSU_ENOPIPE;
  core_abort_pipe(ctx->core, ctx->in_pipe);
  return 0;
}

int hsu_cdc_fd_api_abort_read(cdc_ctx *ctx) {
  HSU_LOCK();
  const int rc = cdc_abort_read(ctx);
  HSU_UNLOCK();
  return rc;
}

int hsu_cdc_fd_api_abort_write(cdc_ctx *ctx) {
  HSU_LOCK();
  const int rc = cdc_abort_write(ctx);
  HSU_UNLOCK();
  return rc;
}

int hsu_cdc_fd_api_send_encap_response(cdc_ctx *ctx, const void *response, uint32_t size) {
  HSU_LOCK();
  const int rc = cdc_send_encap_response(ctx, response, size);
  HSU_UNLOCK();
  return rc;
}

}  // extern "C"
