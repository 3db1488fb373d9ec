// The abstract-control-model function: a serial port with line control.
// Its class entry point builds the function on the common CDC machinery;
// its request dispatcher serves the line-coding, control-line-state,
// comm-feature and break requests through the adaptation layer's callbacks,
// and SERIAL_STATE goes to the host on the function's interrupt pipe.
#include <cstring>

#include "cdc_fd.h"
#include "cdc_fd_internal.h"
#include "err.h"

namespace {

cdc_app_init_fn g_app_init = nullptr;

constexpr uint8_t kSubclassAcm = 2;
constexpr uint8_t kRequestTypeMask = 0x60;
constexpr uint8_t kRequestTypeClass = 0x20;
constexpr uint8_t kProtocolAt = 1;
constexpr uint8_t kNotifySerialState = 0x20;
constexpr uint8_t kOpAcmRequest = 10;
constexpr uint32_t kFuncDescBytes = 19;
constexpr uint32_t kCapCommFeature = 1u << 0;
constexpr uint32_t kCapLine = 1u << 1;
constexpr uint32_t kCapBreak = 1u << 2;
constexpr uint16_t kCommFeatureBytes = 2;
constexpr uint16_t kLineCodingBytes = 7;

enum : uint8_t {
  kSendEncapsulatedCommand = 0x00,
  kGetEncapsulatedResponse = 0x01,
  kSetCommFeature = 0x02,
  kGetCommFeature = 0x03,
  kClearCommFeature = 0x04,
  kSetLineCoding = 0x20,
  kGetLineCoding = 0x21,
  kSetControlLineState = 0x22,
  kSendBreak = 0x23,
};

// The checks every handler makes before it runs: capability, wLength
// (negative: any) and callback.
int refuse(const cdc_ctx *ctx, const usb_ctrlrequest *s, const char *fn, uint32_t cap, int want_len,
           const void *cb, const char *cap_fmt = "%s, CDC_ACM, unsuitable_request_for_device_capab") {
  if (!(ctx->info.acm_capabilities & cap)) {
    hsu_ulog_1(HSU_LOG_ERR, cap_fmt, fn);
    return HSU_EFAIL;
  }
  if (want_len >= 0 && s->wLength != want_len) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CDC_ACM, unrecognized_format, wLength != %u", fn, s->wLength);
    return HSU_EFAIL;
  }
  if (cb == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_ACM, no_handler_defined", fn);
    return HSU_EFAIL;
  }
  return 0;
}

int app_refused(const char *fn) {
  hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_ACM, app_failed_handle_req", fn);
  return HSU_EFAIL;
}

// A request without data stage: the callback's answer, then the status.
int no_data(cdc_ctx *ctx, const char *fn, int app_rc) {
  if (app_rc < 0) return app_refused(fn);
  return cdc_send_status(ctx);
}

void reply_sent(request_t *r, void (*cb)(int, void *)) {
  auto *ctx = static_cast<cdc_ctx *>(r->context);
  const int st = cdc_get_iostatus(r, 1);
  if (cb != nullptr) cb(st, ctx->app_ctx);
}
void get_comm_feature_complete(request_t *r) {
  reply_sent(r, static_cast<cdc_ctx *>(r->context)->cbs.get_comm_feature_sent);
}
void get_line_coding_complete(request_t *r) {
  reply_sent(r, static_cast<cdc_ctx *>(r->context)->cbs.get_line_coding_sent);
}

// A GET request: the callback fills the reply, which goes to the host.
int get_reply(cdc_ctx *ctx, const usb_ctrlrequest *s, const char *fn, int app_rc, const uint8_t *data, uint16_t n,
              request_complete_cb done) {
  if (app_rc < 0) return app_refused(fn);
  request_t *r = cdc_create_ep0_write(ctx, data, n, s->wLength);
  if (r == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_ACM, failed_to_setup_reply", fn);
    return HSU_EFAIL;
  }
  r->complete = done;
  return core_send_data(ctx->core, nullptr, r);
}

// The data stage of a SET request arrived: the callback, then the status
// stage; any other path stalls the control endpoint.
void set_data_complete(request_t *r, bool line) {
  auto *ctx = static_cast<cdc_ctx *>(r->context);
  const char *const fn = line ? "set_line_coding_complete" : "set_comm_feature_complete";
  const uint16_t want = line ? kLineCodingBytes : kCommFeatureBytes;
  bool stall = true;
  if (r->status == REQUEST_COMPLETED && r->bytes_transferred == want) {
    const auto *d = static_cast<const uint8_t *>(r->buffer);
    const int rc = line ? ctx->cbs.set_line_coding(d, ctx->app_ctx)
                        : ctx->cbs.set_comm_feature(static_cast<uint8_t>(ctx->saved_setup.wValue), d, ctx->app_ctx);
    if (rc < 0) {
      hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_ACM, app_failed_handle_req", fn);
    } else {
      const int src = cdc_send_status(ctx);
      if (src == 0) {
        stall = false;
      } else {
        hsu_ulog_2(HSU_LOG_ERR,
                   line ? "%s, CDC_ACM, failed_send_status_packet, rc %u"
                        : "%s, CDC_ACM, failed_to_send_status_packet, rc %d",
                   fn, static_cast<uint32_t>(src));
      }
    }
  }
  if (stall) core_stall_pipe(ctx->core, nullptr, 1);
}
void set_comm_feature_complete(request_t *r) { set_data_complete(r, false); }
void set_line_coding_complete(request_t *r) { set_data_complete(r, true); }

int set_read(cdc_ctx *ctx, const char *fn, uint16_t n, request_complete_cb done) {
  request_t *r = cdc_create_ep0_read(ctx, n);
  if (r == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_ACM, failed_to_setup_reply", fn);
    return HSU_EFAIL;
  }
  r->complete = done;
  return core_read_data(ctx->core, nullptr, r);
}

int dispatch(cdc_ctx *ctx, const usb_ctrlrequest *s) {
  const cdc_app_cbs &cb = ctx->cbs;
  void *app = ctx->app_ctx;
  const uint8_t selector = static_cast<uint8_t>(s->wValue);
  int rc;
  switch (s->bRequest) {
    case kSendEncapsulatedCommand:
      return cdc_handle_encapsulated_command(ctx, s);
    case kGetEncapsulatedResponse:
      return cdc_handle_encapsulated_response(ctx, s);
    case kSetCommFeature: {
      const char *fn = "handle_set_comm_feature";
      if ((rc = refuse(ctx, s, fn, kCapCommFeature, kCommFeatureBytes, reinterpret_cast<const void *>(cb.set_comm_feature))))
        return rc;
      ctx->saved_setup = *s;
      return set_read(ctx, fn, kCommFeatureBytes, set_comm_feature_complete);
    }
    case kGetCommFeature: {
      const char *fn = "handle_get_comm_feature";
      if ((rc = refuse(ctx, s, fn, kCapCommFeature, kCommFeatureBytes, reinterpret_cast<const void *>(cb.get_comm_feature))))
        return rc;
      uint8_t out[kCommFeatureBytes] = {};
      return get_reply(ctx, s, fn, cb.get_comm_feature(selector, out, app), out, kCommFeatureBytes,
                       get_comm_feature_complete);
    }
    case kClearCommFeature: {
      const char *fn = "handle_clear_comm_feature";
      if ((rc = refuse(ctx, s, fn, kCapCommFeature, 0, reinterpret_cast<const void *>(cb.clear_comm_feature)))) return rc;
      return no_data(ctx, fn, cb.clear_comm_feature(selector, app));
    }
    case kSetLineCoding: {
      const char *fn = "handle_set_line_coding";
      if ((rc = refuse(ctx, s, fn, kCapLine, kLineCodingBytes, reinterpret_cast<const void *>(cb.set_line_coding),
                       "%s, CDC_ACM, , unsuitable_request_for_device_capab")))
        return rc;
      return set_read(ctx, fn, kLineCodingBytes, set_line_coding_complete);
    }
    case kGetLineCoding: {
      const char *fn = "handle_get_line_coding";
      if ((rc = refuse(ctx, s, fn, kCapLine, kLineCodingBytes, reinterpret_cast<const void *>(cb.get_line_coding))))
        return rc;
      uint8_t out[kLineCodingBytes] = {};
      return get_reply(ctx, s, fn, cb.get_line_coding(out, app), out, kLineCodingBytes, get_line_coding_complete);
    }
    case kSetControlLineState: {
      const char *fn = "handle_set_line_state";
      if ((rc = refuse(ctx, s, fn, kCapLine, -1, reinterpret_cast<const void *>(cb.set_control_line_state)))) return rc;
      return no_data(ctx, fn, cb.set_control_line_state(s->wValue, app));
    }
    case kSendBreak: {
      const char *fn = "handle_send_break";
      if ((rc = refuse(ctx, s, fn, kCapBreak, -1, reinterpret_cast<const void *>(cb.send_break)))) return rc;
      return no_data(ctx, fn, cb.send_break(s->wValue, app));
    }
    default:
      hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_ACM, unsupported_acm_req", "acm_handle_request");
      return HSU_ENOTSUP;
  }
}

void serial_state_complete(request_t *r) {
  auto *ctx = static_cast<cdc_ctx *>(r->context);
  const int st = cdc_get_iostatus(r, 1);
  if (ctx->cbs.serial_state_sent != nullptr) ctx->cbs.serial_state_sent(st, ctx->app_ctx);
  core_request_free(r);
}

}  // namespace

extern "C" {

void cdc_set_acm_app_init(cdc_app_init_fn fn) { g_app_init = fn; }

uint32_t acm_get_functional_descriptors(cdc_ctx *ctx, uint8_t *buf, int single_iface, uint8_t comm_iface) {
  if (buf == nullptr) return kFuncDescBytes;
  const uint32_t cap = ctx->info.acm_capabilities;
  const uint8_t data_iface = single_iface ? comm_iface : static_cast<uint8_t>(comm_iface + 1);
  const uint8_t d[kFuncDescBytes] = {
      5, 0x24, 0x00, 0x10, 0x01,                                      // header, CDC 1.10
      4, 0x24, 0x02, static_cast<uint8_t>(cap & 0x0F),                // abstract control management
      5, 0x24, 0x01, static_cast<uint8_t>((cap >> 4) & 0x03), data_iface,  // call management
      5, 0x24, 0x06, comm_iface, data_iface,                          // union
  };
  std::memcpy(buf, d, sizeof d);
  return kFuncDescBytes;
}

int acm_handle_request(void *c, const usb_ctrlrequest *s) {
  auto *ctx = static_cast<cdc_ctx *>(c);
  // Standard and vendor requests offered to the interface are not ours.
  if ((s->bmRequestType & kRequestTypeMask) != kRequestTypeClass) return HSU_ENOTSUP;
  hsu_marker_set_at(2, kOpAcmRequest);
  hsu_marker_set_at(4, s->bRequest);
  const int rc = dispatch(ctx, s);
  hsu_marker_set_at(2, 0);
  hsu_marker_set_at(4, 0);
  return rc;
}

int acm_notify_serial_state(cdc_ctx *ctx, uint16_t bitmap) {
  if (ctx->intr_pipe == nullptr) return HSU_ENOPIPE;
  if (!(ctx->info.acm_capabilities & kCapLine)) return HSU_EFAIL;
  const uint8_t data[2] = {static_cast<uint8_t>(bitmap), static_cast<uint8_t>(bitmap >> 8)};
  request_t *r = cdc_create_notification(ctx, kNotifySerialState, 0, ctx->intr_iface, 2, data);
  if (r == nullptr) return HSU_ENOMEM;
  r->complete = serial_state_complete;
  const int rc = core_send_data(ctx->core, ctx->intr_pipe, r);
  if (rc != 0) core_request_free(r);
  return rc;
}

int cdc_init_acm(core_t *core) {
  const char *const fn = "cdc_init_acm";
  auto *ctx = static_cast<cdc_ctx *>(jos_malloc(sizeof(cdc_ctx), JOS_MEM_CLEAR, fn, __LINE__));
  if (ctx == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_ACM, failed_to_allocate_ctx", fn);
    return HSU_ENOMEM;
  }
  ctx->core = core;
  ctx->info.interface_number = 0xFF;
  int rc = g_app_init ? g_app_init(ctx, &ctx->cbs, &ctx->info, &ctx->app_ctx) : HSU_EINVAL;
  if (rc != 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_ACM, app_failed_to_init", fn);
    JOS_FREE(ctx);
    return rc;
  }
  if ((ctx->cbs.write_done == nullptr) == (ctx->cbs.write_multi_done == nullptr))
    ERR_FATAL_AT("acm_fd", __LINE__, ctx->cbs.write_done != nullptr, ctx->cbs.write_multi_done != nullptr, 0);
  const uint32_t flags = ctx->info.flags;
  const bool vendor = (flags & CDC_INIT_VENDOR_SPECIFIC) != 0;
  cdc_desc_params p{};
  p.handler = acm_handle_request;
  p.subclass = vendor ? ctx->info.subclass : kSubclassAcm;
  p.protocol = vendor ? ctx->info.protocol : kProtocolAt;
  p.intr_pipe = p.bulk_in_pipe = p.bulk_out_pipe = 1;
  p.builder = (flags & CDC_INIT_NO_CLASS_DESC) ? nullptr : acm_get_functional_descriptors;
  p.single_iface = (flags & CDC_INIT_SINGLE_IFACE) ? 1 : 0;
  p.interface_number = ctx->info.interface_number;
  rc = cdc_alloc_descriptors(ctx, &p);
  if (rc != 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_ACM, fail_to_allocate_descriptor", fn);
  } else if ((rc = cdc_init(ctx)) != 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_ACM, failed, cdc_init()", fn);
  }
  if (rc != 0) {
    cdc_free_descriptors(ctx);
    JOS_FREE(ctx);
  }
  return rc;
}

}  // extern "C"
