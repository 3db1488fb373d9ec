// The OBEX function: bulk pipes without serial-line control, for the
// data-type ports (diagnostics, NMEA, trace and the like), presented as
// vendor-specific single interfaces. Every class request goes to the
// adaptation layer's class-request callback.
#include <cstring>

#include "cdc_fd.h"
#include "cdc_fd_internal.h"
#include "err.h"

namespace {

cdc_app_init_fn g_app_init = nullptr;

constexpr uint8_t kSubclassObex = 11;
constexpr uint8_t kProtocolNone = 0;
constexpr uint32_t kFuncDescBytes = 15;

}  // namespace

extern "C" {

// Must run before cdc_init_obex, which reads the pointer once per function it sets up; a later
// call affects only functions initialised after it.
void cdc_set_obex_app_init(cdc_app_init_fn fn) { g_app_init = fn; }

uint32_t obex_get_functional_descriptors(cdc_ctx *, uint8_t *buf, int single_iface, uint8_t comm_iface) {
  // A null buffer is a size query: the caller learns that 15 bytes are needed and nothing is
  // written.
  if (buf == nullptr) return kFuncDescBytes;
  // The union must name the interface that holds the bulk pipes. With comm_iface 2 that is 3 in
  // the two-interface form, and 2 again in the single one.
  const uint8_t data_iface = single_iface ? comm_iface : static_cast<uint8_t>(comm_iface + 1);
  const uint8_t d[kFuncDescBytes] = {
      5, 0x24, 0x00, 0x10, 0x01,              // header, CDC 1.10
      5, 0x24, 0x15, 0x00, 0x01,              // OBEX, version 1.00
      5, 0x24, 0x06, comm_iface, data_iface,  // union
  };
  std::memcpy(buf, d, sizeof d);
  return kFuncDescBytes;
}

int obex_handle_request(void *c, const usb_ctrlrequest *s) {
  auto *ctx = static_cast<cdc_ctx *>(c);
  // Bits 5-6 of bmRequestType hold the request type, and only class (0x20) passes: 0xA1 gives
  // 0x20, while a vendor 0x41 gives 0x40 and is refused.
  if ((s->bmRequestType & 0x60) != 0x20) return HSU_ENOTSUP;
  if (ctx->cbs.set_comm_feature == nullptr) return HSU_ENOTSUP;
  // Slot 10 of an OBEX function is the class-request callback.
  auto *cb = reinterpret_cast<int (*)(void *, uint8_t, uint16_t, uint16_t, uint16_t)>(
      reinterpret_cast<void *>(ctx->cbs.set_comm_feature));
  return cb(ctx->app_ctx, s->bRequest, s->wValue, s->wIndex, s->wLength);
}

int cdc_init_obex(core_t *core) {
  const char *const fn = "cdc_init_obex";
  // Cleared memory matters: callbacks the layer leaves unset read as null, which the checks here
  // and in obex_handle_request depend on.
  auto *ctx = static_cast<cdc_ctx *>(jos_malloc(sizeof(cdc_ctx), JOS_MEM_CLEAR, fn, __LINE__));
  if (ctx == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_OBEX, failed_to_allocate_ctx", fn);
    return HSU_ENOMEM;
  }
  ctx->core = core;
  // Set before the layer's init runs, so 0xFF stays unless the layer writes its own number.
  ctx->info.interface_number = 0xFF;
  int rc = g_app_init ? g_app_init(ctx, &ctx->cbs, &ctx->info, &ctx->app_ctx) : HSU_EINVAL;
  if (rc != 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_OBEX, app_failed_to_init", fn);
    JOS_FREE(ctx);
    return rc;
  }
  // Exactly one write completion form must be set. The null tests are equal when both or neither
  // are, and either case is fatal.
  if ((ctx->cbs.write_done == nullptr) == (ctx->cbs.write_multi_done == nullptr))
    ERR_FATAL_AT("obex_fd", __LINE__, ctx->cbs.write_done != nullptr, ctx->cbs.write_multi_done != nullptr, 0);
  const uint32_t flags = ctx->info.flags;
  const bool vendor = (flags & CDC_INIT_VENDOR_SPECIFIC) != 0;
  cdc_desc_params p{};
  p.handler = obex_handle_request;
  p.subclass = vendor ? ctx->info.subclass : kSubclassObex;
  p.protocol = vendor ? ctx->info.protocol : kProtocolNone;
  p.intr_pipe = 0;
  p.bulk_in_pipe = 1;
  // A trace function only sends, so it gets no bulk OUT pipe.
  p.bulk_out_pipe = (flags & CDC_INIT_TRACE) ? 0 : 1;
  p.two_alt_settings = (flags & CDC_INIT_NO_ALT_SETTINGS) ? 0 : 1;
  p.builder = (flags & CDC_INIT_NO_CLASS_DESC) ? nullptr : obex_get_functional_descriptors;
  p.single_iface = (flags & CDC_INIT_SINGLE_IFACE) ? 1 : 0;
  p.interface_number = ctx->info.interface_number;
  rc = cdc_alloc_descriptors(ctx, &p);
  if (rc != 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CDC_OBEX, failed_to_allocate_descriptors", fn);
  } else {
    ctx->ops.enable = cdc_enable_on_data_setting;
    ctx->ops.disable = cdc_disable_data_setting;
    if ((rc = cdc_init(ctx)) != 0) hsu_ulog_2(HSU_LOG_ERR, "%s, CDC_OBEX, cdc_init failed, rc %u", fn, rc);
  }
  // Shared exit for both failures above; the descriptors go first because freeing them still needs
  // ctx.
  if (rc != 0) {
    cdc_free_descriptors(ctx);
    JOS_FREE(ctx);
  }
  return rc;
}

}  // extern "C"
