// The encapsulated command/response channel of a CDC function and the
// builder of its interrupt-endpoint notifications. A response waits in the
// context until the host fetches it with GET_ENCAPSULATED_RESPONSE after a
// RESPONSE_AVAILABLE; at most one response and one announcement of it are
// outstanding per function.
#include <algorithm>
#include <cstring>

#include "cdc_fd.h"
#include "cdc_fd_internal.h"
#include "err.h"

namespace {

constexpr uint8_t kNotifyResponseAvailable = 0x01;
constexpr uint8_t kNotifyHeaderBytes = 8;
constexpr uint16_t kEvtEncapCommand = 0x2A;
constexpr uint16_t kEvtResponseAvailable = 0x2C;
constexpr uint16_t kEvtEncapResponse = 0x2D;

uint32_t be32(const uint8_t *p, uint32_t avail) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; i++) v = v << 8 | (i < avail ? p[i] : 0u);
  return v;
}

void response_available_complete(request_t *r) {
  auto *ctx = static_cast<cdc_ctx *>(r->context);
  const char *const fn = "response_available_complete";
  ctx->encap.notify_in_flight = 0;
  const int st = cdc_get_iostatus(r, 1);
  const uint32_t log = cdc_log_id(ctx);
  if (st == CDC_IO_OK) {
    hsu_ulog_2(log, "%s, seq_num %u", fn, ctx->encap.seq);
  } else if (st == CDC_IO_FAILED) {
    hsu_ulog_2(log, "%s, with_ERROR, seq_num %u", fn, ctx->encap.seq);
    hsu_ulog_2(HSU_LOG_ERR, "%s, CDC, error_sending_RESPONSE_AVAILABLE, notification %u", fn, kNotifyResponseAvailable);
    reset_encap_state(ctx, 1, CDC_IO_FAILED);
  } else {
    hsu_ulog_2(log, "%s, with_cancelled, seq_num %u", fn, ctx->encap.seq);
    reset_encap_state(ctx, 1, CDC_IO_CANCELLED);
  }
  core_request_free(r);
}

void encapsulated_command_complete(request_t *r) {
  auto *ctx = static_cast<cdc_ctx *>(r->context);
  const char *const fn = "encapsulated_command_complete";
  if (r->status != REQUEST_COMPLETED || r->bytes_transferred != r->transfer_size) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, cdc_transfer_not_ok, byte_transferred %u", fn, r->bytes_transferred);
    // The data stage failed: the control transfer ends in a stall.
    core_stall_pipe(ctx->core, nullptr, 1);
    return;
  }
  hsu_ulog_2(cdc_log_id(ctx), "%s, byte_transferred %u", fn, r->bytes_transferred);
  const int rc = ctx->cbs.encap_command(r->buffer, static_cast<uint16_t>(r->bytes_transferred), ctx->app_ctx);
  if (rc < 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, app_failed_to_handle_req", fn);
    core_stall_pipe(ctx->core, nullptr, 1);
    return;
  }
  const int src = cdc_send_status(ctx);
  if (src != 0) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CDC, failed_to_send_status_packet, rc %d", fn, static_cast<uint32_t>(src));
    core_stall_pipe(ctx->core, nullptr, 1);
  }
}

void encapsulated_response_complete(request_t *r) {
  auto *ctx = static_cast<cdc_ctx *>(r->context);
  auto &e = ctx->encap;
  if (e.zlp_reply) {
    e.state = e.size == 0 ? CDC_ENCAP_READY : CDC_ENCAP_PENDING;
    e.zlp_reply = 0;
    return;
  }
  e.sent += r->bytes_transferred;
  int st = cdc_get_iostatus(r, 1);
  const bool pending = e.state == CDC_ENCAP_PENDING;
  if (st == CDC_IO_OK && pending && e.sent < e.size) return;
  if (st == CDC_IO_OK && !pending) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CDC, inappropriate_state_for_response,completion %u", "encapsulated_response_complete",
               static_cast<uint32_t>(st));
    st = CDC_IO_FAILED;
  }
  reset_encap_state(ctx, pending ? 1 : 0, st);
}

fd_pipe_desc *notify_pipe_iface(const cdc_ctx *ctx, uint16_t *iface) {
  if (ctx->info.flags & CDC_INIT_ECM_NO_BULK) {
    *iface = ctx->intr_iface;
    return ctx->intr_pipe;
  }
  *iface = ctx->in_iface;
  return ctx->in_pipe;
}

void resend_logged(cdc_ctx *ctx, const char *fmt, const char *fn) {
  const int rc = notify_response_available(ctx);
  if (rc != 0) hsu_ulog_2(HSU_LOG_ERR, fmt, fn, static_cast<uint32_t>(rc));
}

}  // namespace

extern "C" {

request_t *cdc_create_notification(cdc_ctx *ctx, uint8_t code, uint16_t value, uint16_t index, uint16_t len,
                                   const void *data) {
  const char *const fn = "cdc_create_notification";
  if (ctx == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, contex_is_null", fn);
    return nullptr;
  }
  request_t *r = core_request_alloc(kNotifyHeaderBytes + len, nullptr);
  if (r == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, error_allocating_interrupt_req", fn);
    return nullptr;
  }
  r->flags &= ~REQUEST_SHORT;
  r->transfer_size = kNotifyHeaderBytes + len;
  auto *p = static_cast<uint8_t *>(r->buffer);
  const uint8_t hdr[kNotifyHeaderBytes] = {0xA1,
                                           code,
                                           static_cast<uint8_t>(value),
                                           static_cast<uint8_t>(value >> 8),
                                           static_cast<uint8_t>(index),
                                           static_cast<uint8_t>(index >> 8),
                                           static_cast<uint8_t>(len),
                                           static_cast<uint8_t>(len >> 8)};
  std::memcpy(p, hdr, sizeof hdr);
  if (len != 0 && data != nullptr) std::memcpy(p + kNotifyHeaderBytes, data, len);
  r->context = ctx;
  return r;
}

int notify_response_available(cdc_ctx *ctx) {
  uint16_t iface = 0;
  if (notify_pipe_iface(ctx, &iface) == nullptr) return HSU_ENOPIPE;
  if (ctx->encap.notify_in_flight) return 0;
  if (ctx->intr_pipe == nullptr) return HSU_ENOPIPE;
  const uint8_t seq[4] = {static_cast<uint8_t>(ctx->encap.seq), static_cast<uint8_t>(ctx->encap.seq >> 8),
                          static_cast<uint8_t>(ctx->encap.seq >> 16), static_cast<uint8_t>(ctx->encap.seq >> 24)};
  request_t *r = cdc_create_notification(ctx, kNotifyResponseAvailable, 0, iface, 4, seq);
  if (r == nullptr) return HSU_ENOMEM;
  r->complete = response_available_complete;
  hsu_ulog_2(cdc_log_id(ctx), "%s, seq_num %u", "notify_response_available", ctx->encap.seq);
  hsu_event_record(kEvtResponseAvailable, 0);
  const int rc = core_send_data(ctx->core, ctx->intr_pipe, r);
  if (rc != 0) {
    core_request_free(r);
    return rc;
  }
  ctx->encap.notify_in_flight = 1;
  return 0;
}

void reset_encap_state(cdc_ctx *ctx, int notify, int status) {
  auto &e = ctx->encap;
  if (e.state == CDC_ENCAP_READY) notify = 0;
  const uint32_t sent = e.sent;
  e.state = CDC_ENCAP_READY;
  e.size = 0;
  e.sent = 0;
  if (e.buf != nullptr) JOS_FREE(e.buf);
  e.buf = nullptr;
  if (notify && ctx->cbs.encap_response_done != nullptr) ctx->cbs.encap_response_done(status, sent, ctx->app_ctx);
  hsu_ulog_2(cdc_log_id(ctx), notify ? "%s, status %u, notify_app 1" : "%s, status %u, notify_app 0",
             "reset_encap_state", static_cast<uint32_t>(status));
}

int cdc_send_encap_response(cdc_ctx *ctx, const void *response, uint32_t size) {
  const char *const fn = "cdc_send_encap_response";
  auto &e = ctx->encap;
  if (size == 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, error_size_equal_zero", fn);
    return HSU_EINVAL;
  }
  if (e.state != CDC_ENCAP_READY) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CDC, busy, response_already_in_progress, state %u", fn, e.state);
    resend_logged(ctx, "%s, CDC, failed_to_send_RESPONSE_AVAILABLE, notification_rc %d", fn);
    return HSU_EBUSY;
  }
  if (e.buf != nullptr) ERR_FATAL_AT("cdc_encap", __LINE__, size, 0, 0);
  e.buf = static_cast<uint8_t *>(jos_malloc(size, 0, fn, __LINE__));
  if (e.buf == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, failed_to_allocate_response_buffer", fn);
    reset_encap_state(ctx, 0, CDC_IO_FAILED);
    return HSU_ENOMEM;
  }
  const auto *rec = static_cast<const uint8_t *>(response);
  std::memcpy(&e.seq, rec, sizeof e.seq);
  std::memcpy(e.buf, rec + sizeof e.seq, size);
  e.size = size;
  e.sent = 0;
  e.state = CDC_ENCAP_PENDING;
  const int rc = notify_response_available(ctx);
  if (rc != 0) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CDC, failed_to_send_RESPONSE_AVAILABLE, notification_rc %d", fn,
               static_cast<uint32_t>(rc));
    reset_encap_state(ctx, 0, CDC_IO_FAILED);
  }
  return rc;
}

int cdc_resend_response_available(cdc_ctx *ctx) {
  const char *const fn = "cdc_resend_response_available";
  if (ctx->encap.state != CDC_ENCAP_PENDING) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, encap_state_is_already_READY", fn);
    return HSU_EINVAL;
  }
  const int rc = notify_response_available(ctx);
  if (rc != 0)
    hsu_ulog_2(HSU_LOG_ERR, "%s, CDC, failed_to_send_RESPONSE_AVAILABLE, notification_rc %d", fn,
               static_cast<uint32_t>(rc));
  return rc;
}

int cdc_handle_encapsulated_command(cdc_ctx *ctx, const usb_ctrlrequest *s) {
  const char *const fn = "cdc_handle_encapsulated_command";
  if (ctx->cbs.encap_command == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, no_handle_defined_for_req", fn);
    return HSU_EFAIL;
  }
  if (ctx->encap.state == CDC_ENCAP_PENDING) {
    hsu_marker_set_at(2, 12);
    resend_logged(ctx, "%s, CDC, failed_to_send_RESPONSE_AVAILABLE, rc %d", fn);
    hsu_marker_set_at(2, 0);
  }
  // Without data there is no data stage: a zero-length read on EP0 would be
  // taken for the status stage, and a second status stage would wedge it.
  if (s->wLength == 0) {
    if (ctx->cbs.encap_command(nullptr, 0, ctx->app_ctx) < 0) {
      hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, app_failed_to_handle_req", fn);
      return HSU_EFAIL;
    }
    return cdc_send_status(ctx);
  }
  request_t *r = cdc_create_ep0_read(ctx, s->wLength);
  if (r == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, failed_to_setup_read_req", fn);
    return HSU_EFAIL;
  }
  hsu_event_record(kEvtEncapCommand, 0);
  hsu_ulog_3(cdc_log_id(ctx), "%s, created_ep0_read, len %u, size %u", fn, s->wLength, r->buffer_size);
  r->complete = encapsulated_command_complete;
  return core_read_data(ctx->core, nullptr, r) == 0 ? 0 : HSU_EFAIL;
}

int cdc_handle_encapsulated_response(cdc_ctx *ctx, const usb_ctrlrequest *s) {
  const char *const fn = "cdc_handle_encapsulated_response";
  auto &e = ctx->encap;
  uint32_t len = 0;
  if (e.state != CDC_ENCAP_PENDING) {
    hsu_ulog_1(cdc_log_id(ctx), "%s, , no_pending_response, sending_ZLP", fn);
  } else {
    len = std::min<uint32_t>(s->wLength, e.size - e.sent);
    hsu_event_record(kEvtEncapResponse, 0);
    hsu_ulog_2(cdc_log_id(ctx), "%s, seq_num %u", fn, e.seq);
  }
  request_t *r = cdc_create_ep0_write(ctx, len ? e.buf + e.sent : nullptr, len, s->wLength);
  if (r == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, failed_to_setup_reply", fn);
    reset_encap_state(ctx, 1, CDC_IO_FAILED);
    e.zlp_reply = 0;
    return HSU_EFAIL;
  }
  if (len == 0) {
    e.zlp_reply = 1;
    r->flags |= REQUEST_EMPTY_REPLY;
  }
  r->complete = encapsulated_response_complete;
  const uint8_t *b = static_cast<const uint8_t *>(r->buffer);
  const uint32_t n = std::min<uint32_t>(len, 20);
  hsu_ulog_6(HSU_LOG_DATA, "%s, DATA size %u, 0x%08X, 0x%08X, 0x%08X, 0x%08X", fn, len, n > 0 ? be32(b, n) : 0,
             n > 4 ? be32(b + 4, n - 4) : 0, n > 8 ? be32(b + 8, n - 8) : 0, n > 12 ? be32(b + 12, n - 12) : 0);
  if (n > 16) hsu_ulog_2(HSU_LOG_DATA, "%s, DATA 0x%08X", fn, be32(b + 16, n - 16));
  if (core_send_data(ctx->core, nullptr, r) != 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC, failed_to_send_reply", fn);
    reset_encap_state(ctx, 1, CDC_IO_FAILED);
    e.zlp_reply = 0;
    return HSU_EFAIL;
  }
  return 0;
}

}  // extern "C"
