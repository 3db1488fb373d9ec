/*
 * The engine's MAC object and its back-end record, shared by the HMAC and
 * CMAC back ends, and the MAC object's calls for the engine's own users
 * (the key-derivation object). Engine statuses throughout.
 */
#ifndef FARROW_SW_MAC_BE_H
#define FARROW_SW_MAC_BE_H

#include "sw_internal.h"

struct SwMacObject;

struct SwMacBackend {
  uint32_t state_size;
  uint32_t (*cleanup)(SwMacObject *o);
  uint32_t (*reset)(SwMacObject *o);
  uint32_t (*param)(SwMacObject *o, uint32_t id, uint32_t value, const void *buf, uint32_t len, uint32_t *size_out);
  uint32_t (*update)(SwMacObject *o, const uint8_t *p, uint32_t n);
  uint32_t (*final)(SwMacObject *o, uint8_t *out, uint32_t cap);
  uint32_t (*copy)(SwMacObject *o, const SwMacObject *src);
  void (*setup)(SwMacObject *o); /* fills the fresh (zeroed) state */
};

struct SwMacObject {
  uint32_t tag;
  const SwEnvironment *env;
  uint32_t algorithm;
  uint32_t level;
  uint32_t reserved;
  void *state;
  uint32_t state_size;
  const SwMacBackend *backend;
};

/* MAC algorithms. */
#define SW_MAC_HMAC 0u
#define SW_MAC_CMAC 1u
/* Parameter ids: HMAC hash (0) or CMAC cipher (1), key (2), MAC length (4). */
#define SW_MAC_PARAM_HASH 0u
#define SW_MAC_PARAM_CIPHER 1u
#define SW_MAC_PARAM_KEY 2u
#define SW_MAC_PARAM_LENGTH 4u

extern const SwMacBackend sw_cmac_backend;

FARROW_HIDDEN uint32_t sw_mac_new(const SwEnvironment *env);
FARROW_HIDDEN uint32_t sw_mac_select(uint32_t h, uint32_t algorithm, uint32_t level);
FARROW_HIDDEN uint32_t sw_mac_param(uint32_t h, uint32_t id, uint32_t value, const void *buf, uint32_t len,
                                    uint32_t *size_out = nullptr);
FARROW_HIDDEN uint32_t sw_mac_update(uint32_t h, const void *data, uint32_t len);
FARROW_HIDDEN uint32_t sw_mac_final(uint32_t h, void *out, uint32_t cap);
FARROW_HIDDEN uint32_t sw_mac_reset(uint32_t h);
FARROW_HIDDEN uint32_t sw_mac_free(uint32_t h);

#endif
