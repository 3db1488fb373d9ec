/*
 * The engine's key-derivation object (tag "XKDF"): SP 800-108 key
 * derivation in counter (1), feedback (2) and double-pipeline (3) mode over
 * HMAC or CMAC, and PBKDF2 (4, RFC 8018). Engine statuses.
 *
 * new -> select -> parameters in any order -> derive -> read the output
 * with SW_KDF_PARAM_OUTPUT -> further derives, reset or free.
 */
#ifndef FARROW_SW_KDF_H
#define FARROW_SW_KDF_H

#include "sw_internal.h"

FARROW_HIDDEN uint32_t sw_kdf_new(const SwEnvironment *env);
FARROW_HIDDEN uint32_t sw_kdf_select(uint32_t h, uint32_t algorithm, uint32_t level);
FARROW_HIDDEN uint32_t sw_kdf_param(uint32_t h, uint32_t id, uint32_t value, const void *buf, uint32_t len,
                                    uint32_t *size_out);
FARROW_HIDDEN uint32_t sw_kdf_derive(uint32_t h);
FARROW_HIDDEN uint32_t sw_kdf_reset(uint32_t h);
FARROW_HIDDEN uint32_t sw_kdf_free(uint32_t h);

#endif
