/*
 * The engine's public-key object (tag "PKEY") and its back-end slots,
 * shared by the generic interface and the SM2 back end. Engine statuses.
 */
#ifndef FARROW_SW_PK_BE_H
#define FARROW_SW_PK_BE_H

#include "sw_internal.h"

struct SwPkeyObject;

struct SwPkeySlots {
  uint32_t (*cleanup)(SwPkeyObject *o);
  uint32_t (*control)(SwPkeyObject *o, uint32_t id, uint32_t value, const uint8_t *buf, uint32_t len,
                      uint32_t *size_out);
  uint32_t (*keygen)(SwPkeyObject *o, void *arg, uint32_t len);
  uint32_t (*sign)(SwPkeyObject *o, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap, uint32_t *written);
  uint32_t (*encrypt)(SwPkeyObject *o, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap,
                      uint32_t *written);
  uint32_t (*decrypt)(SwPkeyObject *o, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap,
                      uint32_t *written);
  uint32_t (*verify)(SwPkeyObject *o, const uint8_t *in, uint32_t len, const uint8_t *sig, uint32_t sig_len);
  uint32_t (*derive)(SwPkeyObject *o, uint8_t *key, uint32_t len, uint32_t *written);
};

struct SwPkeyObject {
  uint32_t tag;
  const SwEnvironment *env;
  uint32_t algorithm;
  uint32_t level;
  void *state;
  uint32_t state_size;
  uint32_t (*setup)(SwPkeyObject *o);
  SwPkeySlots slots;
};

/* Engine public-key algorithm 2: fills the slots (all but key generation). */
FARROW_HIDDEN uint32_t sw_sm2_setup(SwPkeyObject *o);

#endif
