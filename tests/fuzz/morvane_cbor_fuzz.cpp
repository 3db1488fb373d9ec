// The key master's CBOR decoder, its parameter reader and the request
// parsers of key generation and operation begin, on any bytes: they never
// read past the input and their nesting stays bounded.
#include <cstdlib>

#include "morvane_internal.h"

extern "C" void vesk_log(uint32_t, const char *, ...) {}
extern "C" uint32_t vesk_SW_Cipher_DeInit(uint32_t *h) { return *h = 0, 0; }
extern "C" uint32_t vesk_SW_Hash_Deinit(uint32_t *h) { return *h = 0, 0; }
void km_log_fail(const char *, unsigned, int32_t) {}
void *km_zalloc(uint32_t n) { return calloc(1, n ? n : 1); }
void km_wipe(void *p, size_t n) {
  if (p) memset(p, 0, n);
}
void km_wipe_free(void *p, size_t n) {
  km_wipe(p, n);
  free(p);
}
void km2_hmac_free(km_operation *op) { op->alg.hmac = 0; }
void spu_plugin_free(km_operation *op) {
  km_wipe_free(op->keyblob.plugin.data, op->keyblob.plugin.len);
  op->keyblob.plugin = KmBytes{};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CborDecoder d;
  CborItem it;
  cbor_decode_open(&d, data, (uint32_t)size);
  while (cbor_get_next(&d, &it) == 0) {
  }
  cbor_decode_open(&d, data, (uint32_t)size);
  CborItem cur{};
  bool have = false;
  KmParam p;
  while (km_next_param(&d, &cur, &have, &p) == 0) {
  }
  for (int which = 0; which < 2; which++) {
    km_operation *op = km_operation_new();
    if (which == 0)
      (void)parseGenImportKey(data, (uint32_t)size, op);
    else
      (void)parseBeginInputs(data, (uint32_t)size, op);
    km_operation_release(op);
  }
  return 0;
}
