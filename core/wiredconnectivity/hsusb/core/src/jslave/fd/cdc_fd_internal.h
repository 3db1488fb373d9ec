// Routines the CDC function driver's files share.
#ifndef CDC_FD_INTERNAL_H
#define CDC_FD_INTERNAL_H

#include "cdc_fd.h"

// Aborts the function's interrupt, bulk IN and bulk OUT pipes (those it has).
void cdc_abort_all_pipes(cdc_ctx *ctx);

// The pipes of the function's current settings (and the bulk packet size of
// the connection speed), and their release: the enable and disable steps
// a class with operations of its own shares.
void cdc_find_function_pipes(cdc_ctx *ctx);
void cdc_clear_function_pipes(cdc_ctx *ctx);

// The enable and disable of a function whose data interface may have two
// settings: with two, the adaptation layer is enabled only once the host
// selected setting 1; the disable tells the layer (when it was enabled),
// then releases the pipes.
int cdc_enable_on_data_setting(void *ctx);
void cdc_disable_data_setting(void *ctx);

// The function's log: the log of its communication interface.
inline uint32_t cdc_log_id(const cdc_ctx *ctx) {
  const uint8_t n = ctx->desc && ctx->desc->interface_count ? ctx->desc->ifaces[0].number : 0;
  return n < 16 ? static_cast<uint32_t>(n) : static_cast<uint32_t>(HSU_LOG_ERR);
}

#endif
