// The Ethernet-control-model function: the USB face of a network
// interface. Its class entry point builds either a standard CDC Ethernet
// function (a communication interface with the interrupt endpoint, a data
// interface whose setting 1 carries the bulk pair, an IAD and the
// iMACAddress string) or a vendor-specific single interface, as the
// adaptation layer's init info asks. Its request dispatcher serves the
// Ethernet class requests through the adaptation layer's slots 10 to 17.
//
// Every request is checked against its wire form before anything is read
// or called: the data stage each request has (none, a fixed length, or for
// the multicast filters six bytes per filter up to the count the function
// advertises), and a power-management pattern filter's mask size against
// the bytes that arrived. A request that fails a check is refused and the
// core stalls EP0; the image goes on.
//
// Shared interrupt endpoint: while sharing is on only the first function
// built takes an interrupt pipe (the flag below marks it taken); the other
// functions' notifications go out on the owner's pipe. The owner's disable
// frees the flag, so the next function built takes the pipe.
//
// Everything runs under the stack lock, like the rest of the function
// driver.
#include <cstring>

#include "cdc_fd.h"
#include "cdc_fd_internal.h"
#include "err.h"

namespace {

cdc_app_init_fn g_app_init = nullptr;
bool g_sharing = false;
cdc_ctx *(*g_owner)(void) = nullptr;
bool g_shared_intr_taken = false;

constexpr uint8_t kSubclassEcm = 6;
constexpr uint8_t kProtocolNone = 0;
constexpr uint8_t kRequestTypeMask = 0x60;
constexpr uint8_t kRequestTypeClass = 0x20;
constexpr uint8_t kDirIn = 0x80;
constexpr uint8_t kOpEcmRequest = 11;
constexpr uint8_t kStringKindNone = 255;
constexpr uint32_t kFuncDescBytes = 23;
constexpr uint16_t kMulticastAddressBytes = 6;
constexpr uint16_t kPowerFilterReplyBytes = 2;
constexpr uint16_t kStatisticReplyBytes = 4;
constexpr uint16_t kMaskSizeBytes = 2;
// The largest data stages the function takes: an encapsulated command and a
// power-management pattern filter (mask size, mask and pattern). A host
// asking for more is refused before any buffer is made for it.
constexpr uint16_t kMaxEncapCommandBytes = 4096;
constexpr uint16_t kMaxPowerFilterBytes = 1024;

enum : uint8_t {
  kSendEncapsulatedCommand = 0x00,
  kGetEncapsulatedResponse = 0x01,
  kSetControlLineState = 0x22,
  kSetMulticastFilters = 0x40,
  kSetPowerFilter = 0x41,
  kGetPowerFilter = 0x42,
  kSetPacketFilter = 0x43,
  kGetStatistic = 0x44,
};

int refused(const char *fmt, const char *fn, uint32_t a = 0) {
  hsu_ulog_2(HSU_LOG_ERR, fmt, fn, a);
  return HSU_EFAIL;
}

// The wire form of a request: its direction and its data-stage length.
bool well_formed(const usb_ctrlrequest *s, bool in, uint16_t want_len) {
  return ((s->bmRequestType & kDirIn) != 0) == in && s->wLength == want_len;
}

int no_data(cdc_ctx *ctx, const char *fn, int app_rc) {
  if (app_rc < 0) return refused("%s, CDC_ECM, app_failed_to_handle_req", fn);
  return cdc_send_status(ctx);
}

void get_power_filter_complete(request_t *r) {
  auto *ctx = static_cast<cdc_ctx *>(r->context);
  const int st = cdc_get_iostatus(r, 1);
  if (ctx->cbs.get_power_filter_sent != nullptr) ctx->cbs.get_power_filter_sent(st, ctx->app_ctx);
}

void get_statistics_complete(request_t *r) {
  auto *ctx = static_cast<cdc_ctx *>(r->context);
  const int st = cdc_get_iostatus(r, 1);
  if (ctx->cbs.get_statistic_sent != nullptr) ctx->cbs.get_statistic_sent(st, ctx->app_ctx);
}

int get_reply(cdc_ctx *ctx, const usb_ctrlrequest *s, const char *fn, const uint8_t *data, uint16_t n,
              request_complete_cb done) {
  request_t *r = cdc_create_ep0_write(ctx, data, n, s->wLength);
  if (r == nullptr) return refused("%s, CDC_ECM, failed_to_setup_reply", fn);
  r->complete = done;
  return core_send_data(ctx->core, nullptr, r);
}

// The data stage of a SET request arrived: the checks that need the data,
// the callback, then the status stage. Every other path stalls EP0.
void set_data_complete(request_t *r, bool multicast) {
  auto *ctx = static_cast<cdc_ctx *>(r->context);
  const char *const fn = multicast ? "set_multicast_filters_complete" : "set_power_filter_complete";
  const usb_ctrlrequest &s = ctx->saved_setup;
  bool stall = true;
  if (r->status == REQUEST_COMPLETED && r->bytes_transferred == s.wLength) {
    const auto *d = static_cast<const uint8_t *>(r->buffer);
    int rc;
    if (multicast) {
      rc = ctx->cbs.set_multicast_filters(d, s.wValue, ctx->app_ctx);
    } else {
      const uint16_t mask_size = static_cast<uint16_t>(d[0] | d[1] << 8);
      if (mask_size > s.wLength - kMaskSizeBytes) {
        hsu_ulog_3(HSU_LOG_ERR, "%s, CDC_ECM, mask_size_exceeds_filter %u, wLength %u", fn, mask_size, s.wLength);
        rc = HSU_EFAIL;
      } else {
        const uint8_t *mask = d + kMaskSizeBytes;
        rc = ctx->cbs.set_power_filter(s.wValue, s.wLength, mask_size, mask, mask + mask_size,
                                       static_cast<uint16_t>(s.wLength - kMaskSizeBytes - mask_size), ctx->app_ctx);
      }
    }
    if (rc < 0) {
      hsu_ulog_1(HSU_LOG_ERR, multicast ? "%s, CDC_ECM, app_failed_to_handle_request"
                                        : "%s, CDC_ECM, app_failed_to_handle_req", fn);
    } else {
      const int src = cdc_send_status(ctx);
      if (src == 0) {
        stall = false;
      } else {
        hsu_ulog_2(HSU_LOG_ERR, "%s, CDC_ECM, failed_to_send_status_packet, rc %u", fn, static_cast<uint32_t>(src));
      }
    }
  }
  if (stall) core_stall_pipe(ctx->core, nullptr, 1);
}
void set_multicast_filters_complete(request_t *r) { set_data_complete(r, true); }
void set_power_filter_complete(request_t *r) { set_data_complete(r, false); }

int set_read(cdc_ctx *ctx, const usb_ctrlrequest *s, const char *fn, request_complete_cb done) {
  ctx->saved_setup = *s;
  request_t *r = cdc_create_ep0_read(ctx, s->wLength);
  if (r == nullptr) return refused("%s, CDC_ECM, failed_to_setup_reply", fn);
  r->complete = done;
  return core_read_data(ctx->core, nullptr, r);
}

int dispatch(cdc_ctx *ctx, const usb_ctrlrequest *s) {
  const cdc_app_cbs &cb = ctx->cbs;
  void *app = ctx->app_ctx;
  const auto &ecm = ctx->info.ecm;
  switch (s->bRequest) {
    case kSendEncapsulatedCommand:
      if (s->bmRequestType & kDirIn || s->wLength > kMaxEncapCommandBytes)
        return refused("%s, CDC_ECM, bad_encapsulated_command, wLength %u", "ecm_handle_request", s->wLength);
      return cdc_handle_encapsulated_command(ctx, s);
    case kGetEncapsulatedResponse:
      if (!(s->bmRequestType & kDirIn))
        return refused("%s, CDC_ECM, bad_encapsulated_response, wLength %u", "ecm_handle_request", s->wLength);
      return cdc_handle_encapsulated_response(ctx, s);
    case kSetControlLineState: {
      const char *fn = "handle_set_control_line_state";
      if (!well_formed(s, false, 0)) return refused("%s, CDC_ECM, bad_request_length %u", fn, s->wLength);
      if (cb.set_control_line_state == nullptr) return refused("%s, CDC_ECM, no_handler_defined", fn);
      return no_data(ctx, fn, cb.set_control_line_state(s->wValue, app));
    }
    case kSetMulticastFilters: {
      const char *fn = "handle_set_multicast_filters";
      if (s->wValue > ecm.mc_filters || !well_formed(s, false, static_cast<uint16_t>(kMulticastAddressBytes * s->wValue)))
        return refused("%s, CDC_ECM, bad_filter_count %u", fn, s->wValue);
      if (cb.set_multicast_filters == nullptr) return refused("%s, CDC_ECM, no_handler_defined", fn);
      // No filters: no data stage, and the empty list goes to the layer at once.
      if (s->wLength == 0) return no_data(ctx, fn, cb.set_multicast_filters(nullptr, 0, app));
      return set_read(ctx, s, fn, set_multicast_filters_complete);
    }
    case kSetPowerFilter: {
      const char *fn = "handle_set_power_filter";
      if (s->bmRequestType & kDirIn || s->wValue >= ecm.power_filters || s->wLength < kMaskSizeBytes ||
          s->wLength > kMaxPowerFilterBytes)
        return refused("%s, CDC_ECM, bad_filter, wLength %u", fn, s->wLength);
      if (cb.set_power_filter == nullptr) return refused("%s, CDC_ECM, no_handler_defined", fn);
      return set_read(ctx, s, fn, set_power_filter_complete);
    }
    case kGetPowerFilter: {
      const char *fn = "handle_get_power_filter";
      if (s->wValue >= ecm.power_filters || !well_formed(s, true, kPowerFilterReplyBytes))
        return refused("%s, CDC_ECM, bad_filter, wLength %u", fn, s->wLength);
      if (cb.get_power_filter == nullptr) return refused("%s, CDC_ECM, no_handler_defined", fn);
      uint32_t active = 0;
      if (cb.get_power_filter(s->wValue, &active, app) < 0) return refused("%s, CDC_ECM, app_failed_to_handle_req", fn);
      const uint8_t out[kPowerFilterReplyBytes] = {static_cast<uint8_t>(active != 0 ? 1 : 0), 0};
      return get_reply(ctx, s, fn, out, kPowerFilterReplyBytes, get_power_filter_complete);
    }
    case kSetPacketFilter: {
      const char *fn = "handle_set_packet_filter";
      if (!well_formed(s, false, 0)) return refused("%s, CDC_ECM, bad_request_length %u", fn, s->wLength);
      if (cb.set_packet_filter == nullptr) return refused("%s, CDC_ECM, no_handler_defined", fn);
      return no_data(ctx, fn, cb.set_packet_filter(s->wValue, app));
    }
    case kGetStatistic: {
      const char *fn = "handle_get_statistics";
      if (!well_formed(s, true, kStatisticReplyBytes)) return refused("%s, CDC_ECM, bad_request_length %u", fn, s->wLength);
      if (cb.get_statistic == nullptr) return refused("%s, CDC_ECM, no_handler_defined", fn);
      const uint32_t bit = s->wValue >= 1 && s->wValue <= 32 ? 1u << (s->wValue - 1) : 0;
      if ((bit & ecm.statistics) == 0) return refused("%s, CDC_ECM, req_for_unsupported_static %u", fn, s->wValue);
      uint32_t value = 0;
      if (cb.get_statistic(bit, &value, app) < 0) return refused("%s, CDC_ECM, app_failed_to_handle_req", fn);
      const uint8_t out[kStatisticReplyBytes] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                                 static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
      return get_reply(ctx, s, fn, out, kStatisticReplyBytes, get_statistics_complete);
    }
    default:
      hsu_ulog_2(HSU_LOG_ERR, "%s, CDC_ECM, unsupported_req %u", "ecm_handle_request", s->bRequest);
      return HSU_ENOTSUP;
  }
}

// The owner's disable frees the shared interrupt endpoint for the next
// function built.
void ecm_disable(void *c) {
  auto *ctx = static_cast<cdc_ctx *>(c);
  cdc_disable_data_setting(ctx);
  if (g_sharing && ctx == ecm_int_ep_owner()) g_shared_intr_taken = false;
}

int cdc_uninit_ecm(void *c) {
  auto *ctx = static_cast<cdc_ctx *>(c);
  if (ctx == nullptr) return 0;
  hsu_ulog_2(HSU_LOG_ERR, "%s, ecm_ctx %u", "cdc_uninit_ecm", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)));
  if (ctx->info.ecm.mac_string_index != 0) core_string_free(ctx->core, ctx->info.ecm.mac_string_index);
  ctx->info.ecm.mac_string_index = 0;
  return cdc_uninit(ctx);
}

}  // namespace

extern "C" {

void cdc_set_ecm_app_init(cdc_app_init_fn fn) { g_app_init = fn; }

void ecm_set_int_ep_sharing(int on, cdc_ctx *(*owner)(void)) {
  g_sharing = on != 0;
  g_owner = owner;
  g_shared_intr_taken = false;
}

int ecm_int_ep_sharing_enabled(void) { return g_sharing ? 1 : 0; }

cdc_ctx *ecm_int_ep_owner(void) { return g_owner != nullptr ? g_owner() : nullptr; }

uint32_t ecm_get_functional_descriptors(cdc_ctx *ctx, uint8_t *buf, int single_iface, uint8_t comm_iface) {
  if (buf == nullptr) return kFuncDescBytes;
  auto &ecm = ctx->info.ecm;
  ecm.mac_string[sizeof ecm.mac_string - 1] = '\0';
  if (ecm.mac_string_index == 0) ecm.mac_string_index = core_string_alloc(ctx->core, ecm.mac_string, kStringKindNone);
  const uint8_t data_iface = single_iface ? comm_iface : static_cast<uint8_t>(comm_iface + 1);
  const uint32_t st = ecm.statistics;
  const uint16_t seg = ctx->info.max_segment_size;
  const uint8_t d[kFuncDescBytes] = {
      5, 0x24, 0x00, 0x10, 0x01,  // header, CDC 1.10
      13, 0x24, 0x0F, ecm.mac_string_index,  // Ethernet networking
      static_cast<uint8_t>(st), static_cast<uint8_t>(st >> 8), static_cast<uint8_t>(st >> 16),
      static_cast<uint8_t>(st >> 24), static_cast<uint8_t>(seg), static_cast<uint8_t>(seg >> 8),
      static_cast<uint8_t>(ecm.mc_filters), static_cast<uint8_t>(ecm.mc_filters >> 8), ecm.power_filters,
      5, 0x24, 0x06, comm_iface, data_iface,  // union
  };
  std::memcpy(buf, d, sizeof d);
  return kFuncDescBytes;
}

int ecm_handle_request(void *c, const usb_ctrlrequest *s) {
  auto *ctx = static_cast<cdc_ctx *>(c);
  // Standard and vendor requests offered to the interface are not ours.
  if ((s->bmRequestType & kRequestTypeMask) != kRequestTypeClass) return HSU_ENOTSUP;
  hsu_marker_set_at(2, kOpEcmRequest);
  hsu_marker_set_at(4, s->bRequest);
  const int rc = dispatch(ctx, s);
  hsu_marker_set_at(2, 0);
  hsu_marker_set_at(4, 0);
  return rc;
}

int cdc_init_ecm(core_t *core) {
  const char *const fn = "cdc_init_ecm";
  auto *ctx = static_cast<cdc_ctx *>(jos_malloc(sizeof(cdc_ctx), JOS_MEM_CLEAR, fn, __LINE__));
  if (ctx == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_ECM, failed_to_allocate", fn);
    return HSU_ENOMEM;
  }
  ctx->core = core;
  ctx->info.interface_number = 0xFF;
  int rc = g_app_init ? g_app_init(ctx, &ctx->cbs, &ctx->info, &ctx->app_ctx) : HSU_EINVAL;
  if (rc != 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_ECM, app_failed_to_init", fn);
    JOS_FREE(ctx);
    // A layer that builds no further function leaves this one out.
    return rc > 0 ? 0 : rc;
  }
  if ((ctx->cbs.write_done == nullptr) == (ctx->cbs.write_multi_done == nullptr))
    ERR_FATAL_AT("ecm_fd", __LINE__, ctx->cbs.write_done != nullptr, ctx->cbs.write_multi_done != nullptr, 0);
  const uint32_t flags = ctx->info.flags;
  cdc_desc_params p{};
  p.handler = ecm_handle_request;
  bool intr = true;
  if (g_sharing) {
    intr = !g_shared_intr_taken;
    g_shared_intr_taken = true;
  }
  const bool bulk = (flags & CDC_INIT_ECM_NO_BULK) == 0;
  const bool in_only = (flags & CDC_INIT_ECM_IN_ONLY) != 0;
  p.intr_pipe = intr && !in_only;
  p.bulk_in_pipe = bulk;
  p.bulk_out_pipe = bulk && !in_only;
  p.two_alt_settings = (flags & CDC_INIT_NO_ALT_SETTINGS) ? 0 : 1;
  const bool vendor = (flags & CDC_INIT_VENDOR_SPECIFIC) != 0;
  p.subclass = vendor ? ctx->info.subclass : kSubclassEcm;
  p.protocol = vendor ? ctx->info.protocol : kProtocolNone;
  p.builder = (flags & CDC_INIT_NO_CLASS_DESC) ? nullptr : ecm_get_functional_descriptors;
  p.single_iface = (flags & CDC_INIT_SINGLE_IFACE) ? 1 : 0;
  p.interface_number = ctx->info.interface_number;
  rc = cdc_alloc_descriptors(ctx, &p);
  if (rc != 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_ECM, failed_to_allocate_descriptors", fn);
  } else {
    ctx->ops.enable = cdc_enable_on_data_setting;
    ctx->ops.disable = ecm_disable;
    ctx->ops.uninit = cdc_uninit_ecm;
    if ((rc = cdc_init(ctx)) != 0) hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_ECM, failed_on_cdc_init", fn);
  }
  if (rc != 0) {
    if (ctx->info.ecm.mac_string_index != 0) core_string_free(core, ctx->info.ecm.mac_string_index);
    cdc_free_descriptors(ctx);
    JOS_FREE(ctx);
  }
  return rc;
}

}  // extern "C"
