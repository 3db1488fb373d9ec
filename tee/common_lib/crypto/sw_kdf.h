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

#define SW_KDF_COUNTER 1u
#define SW_KDF_FEEDBACK 2u
#define SW_KDF_PIPELINE 3u
#define SW_KDF_PBKDF2 4u

/* Parameter ids. */
#define SW_KDF_PARAM_FUNCTION 1u   /* value: 0 HMAC, 1 CMAC */
#define SW_KDF_PARAM_HASH 2u       /* value: engine hash id */
#define SW_KDF_PARAM_LENGTH 3u     /* value: output bytes */
#define SW_KDF_PARAM_OUTPUT 4u     /* read: buffer, or none and a size-out for the length */
#define SW_KDF_PARAM_CIPHER 5u     /* value: engine cipher id */
#define SW_KDF_PARAM_CTR_LEN 6u    /* value: counter bytes, 1 to 4 */
#define SW_KDF_PARAM_CTR_POS 7u    /* value: 1 before the chaining value, 2 after it, 3 before the fixed input, 4 after it */
#define SW_KDF_PARAM_KEY 8u
#define SW_KDF_PARAM_LABEL 9u
#define SW_KDF_PARAM_CONTEXT 10u
#define SW_KDF_PARAM_IV 11u        /* feedback mode's K(0) */
#define SW_KDF_PARAM_PASSWORD 12u
#define SW_KDF_PARAM_SALT 13u
#define SW_KDF_PARAM_ITERATIONS 14u
/* The whole fixed input as given, in place of label || 0x00 || context ||
 * [L]2, for peers (and published vectors) that frame it themselves. */
#define SW_KDF_PARAM_FIXED_INPUT 15u

FARROW_HIDDEN uint32_t sw_kdf_new(const SwEnvironment *env);
FARROW_HIDDEN uint32_t sw_kdf_select(uint32_t h, uint32_t algorithm, uint32_t level);
FARROW_HIDDEN uint32_t sw_kdf_param(uint32_t h, uint32_t id, uint32_t value, const void *buf, uint32_t len,
                                    uint32_t *size_out);
FARROW_HIDDEN uint32_t sw_kdf_derive(uint32_t h);
FARROW_HIDDEN uint32_t sw_kdf_reset(uint32_t h);
FARROW_HIDDEN uint32_t sw_kdf_free(uint32_t h);

#endif
