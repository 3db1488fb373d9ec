/*
 * Inside Farrow's RSA: the padding schemes (sw_rsa_pad.cpp) that the RSA
 * operations (sw_rsa.cpp) wrap around the raw operation. Statuses are
 * positive (farrow_rsa.h negates them at the exports). Lengths marked
 * in/out hold the capacity on entry and the bytes written on success.
 * `bits` is the modulus's bit length; k = ceil(bits / 8).
 */
#ifndef FARROW_SW_RSA_INTERNAL_H
#define FARROW_SW_RSA_INTERNAL_H

#include "farrow_rsa.h"
#include "sw_internal.h"

FARROW_HIDDEN uint32_t rsa_pkcs1_encode(const uint8_t *data, uint32_t len, uint32_t block_type, uint32_t bits,
                                        uint32_t hash, uint8_t *out, uint32_t *out_len);
FARROW_HIDDEN uint32_t rsa_pkcs1_decode(const uint8_t *block, uint32_t len, uint32_t block_type, uint32_t bits,
                                        uint8_t *out, uint32_t *out_len);
FARROW_HIDDEN uint32_t rsa_oaep_encode(const uint8_t *msg, uint32_t len, const uint8_t *label, uint32_t label_len,
                                       uint32_t bits, uint32_t mode, uint8_t *out, uint32_t *out_len);
FARROW_HIDDEN uint32_t rsa_oaep_decode(const uint8_t *block, uint32_t len, const uint8_t *label, uint32_t label_len,
                                       uint32_t bits, uint32_t mode, uint8_t *out, uint32_t *out_len);
FARROW_HIDDEN uint32_t rsa_mgf1(uint32_t hash, const uint8_t *seed, uint32_t seed_len, uint8_t *out,
                                uint32_t out_len);
FARROW_HIDDEN uint32_t rsa_pss_encode(const uint8_t *digest, uint32_t dlen, uint32_t salt_len, uint32_t bits,
                                      uint32_t hash, uint8_t *out, uint32_t *out_len);
FARROW_HIDDEN uint32_t rsa_pss_verify(const uint8_t *digest, uint32_t dlen, const uint8_t *block, uint32_t len,
                                      uint32_t salt_len, uint32_t bits, uint32_t hash);
FARROW_HIDDEN uint32_t rsa_pss_verify_any_salt(const uint8_t *digest, uint32_t dlen, const uint8_t *block,
                                               uint32_t len, uint32_t bits, uint32_t hash);

#endif
