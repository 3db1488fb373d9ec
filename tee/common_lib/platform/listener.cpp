/*
 * Narrow doors out of the TA: requests to the normal world's listeners
 * (class 48), key derivation in the trusted OS (class 11) and random
 * bytes (class 17). All of it is transport: the library adds no format of
 * its own to the buffers it carries. The key-manager calls are
 * supervisor calls (syscall.c).
 */
#include "farrow_internal.h"

enum {
  kListenerRequest = 0,
  kListenerBufferSize = 1,
  kKdfDerive = 1,
  kRandomRead = 0,
  kKdfRefused = 2,
};

int vesk_request_service(uint32_t listener, const void *request, uint32_t request_len, void *response,
                         uint32_t response_len) {
  uint8_t id[4];
  farrow_wr32(id, listener);
  BroltArg a[3];
  brolt_in(&a[0], id, 4);
  brolt_in(&a[1], request, request_len);
  brolt_out(&a[2], response, response_len);
  int opened = 0;
  const int32_t r = farrow_invoke_singleton(TEE_OS_CLASS_LISTENER, kListenerRequest, a, BROLT_COUNTS(2, 1, 0, 0),
                                            &opened);
  if (!opened) return -1;
  return r == 0 ? 0 : r == TEE_OS_ELISTENER ? -2 : -1;
}

int vesk_get_listener_size(uint32_t listener, uint32_t *size) {
  if (!size) return -1;
  uint8_t id[4], out[4] = {0, 0, 0, 0};
  farrow_wr32(id, listener);
  BroltArg a[2];
  brolt_in(&a[0], id, 4);
  brolt_out(&a[1], out, 4);
  int opened = 0;
  const int32_t r = farrow_invoke_singleton(TEE_OS_CLASS_LISTENER, kListenerBufferSize, a, BROLT_COUNTS(1, 1, 0, 0),
                                            &opened);
  if (!opened || r != 0 || a[1].b.size != 4) return -1;
  *size = farrow_rd32(out);
  return 0;
}

int vesk_get_listener_buffer_size(uint32_t listener, uint32_t *size) { return vesk_get_listener_size(listener, size); }

int vesk_kdf(const void *key, uint32_t key_len, const void *label, uint32_t label_len, const void *context,
             uint32_t context_len, void *output, uint32_t output_len) {
  BroltArg a[4];
  /* A null key selects the trusted OS's hardware-derived key. */
  brolt_in(&a[0], key, key ? key_len : 0);
  brolt_in(&a[1], label, label_len);
  brolt_in(&a[2], context, context_len);
  brolt_out(&a[3], output, output_len);
  int opened = 0;
  const int32_t r = farrow_invoke_singleton(TEE_OS_CLASS_CRYPTO_DEVICE, kKdfDerive, a, BROLT_COUNTS(3, 1, 0, 0),
                                            &opened);
  if (!opened) return -3;
  return r == 0 ? 0 : r == kKdfRefused ? -1 : -3;
}

uint32_t vesk_prng_getdata(void *buffer, uint32_t length) {
  BroltArg a[1];
  brolt_out(&a[0], buffer, length);
  int opened = 0;
  const int32_t r = farrow_invoke_once(TEE_OS_CLASS_RANDOM, kRandomRead, a, BROLT_COUNTS(0, 1, 0, 0), &opened);
  if (!opened || r != 0) return 0;
  return (uint32_t)a[0].b.size;
}
