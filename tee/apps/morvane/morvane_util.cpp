// Morvane's thin layer over Farrow: memory, random bytes, hashes and HMAC.
#include "morvane_internal.h"

void km_log_fail(const char *fn, unsigned line, int32_t code) { vesk_log(8, "%s:%u:%d", fn, line, (int)code); }

void *km_zalloc(uint32_t n) { return vesk_malloc(n ? n : 1); }

void km_wipe(void *p, size_t n) {
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  while (p && n--) *v++ = 0;
}

void km_wipe_free(void *p, size_t n) {
  if (!p) return;
  km_wipe(p, n);
  vesk_free(p);
}

bool km_random(void *out, uint32_t n) { return out && vesk_prng_getdata(out, n) == n; }

uint32_t km_digest_bits(uint32_t digest) {
  static const uint32_t kBits[] = {0, 128, 160, 224, 256, 384, 512};
  return digest <= 6 ? kBits[digest] : 0;
}

uint32_t km_digest_hash_id(uint32_t digest) {
  static const uint32_t kIds[] = {0, SW_HASH_MD5, SW_HASH_SHA1, SW_HASH_SHA224, SW_HASH_SHA256, SW_HASH_SHA384,
                                  SW_HASH_SHA512};
  return digest <= 6 ? kIds[digest] : 0;
}

int32_t km_hash(uint32_t digest, const uint8_t *data, uint32_t len, uint8_t *out) {
  const uint32_t id = km_digest_hash_id(digest);
  if (!id) return KM_E_UNSUPPORTED_DIGEST;
  uint32_t h = 0;
  SwBufDesc in{const_cast<uint8_t *>(data), len};
  SwBufDesc o{out, km_digest_bits(digest) / 8};
  SwBufList ol{&o, 1};
  uint32_t r = vesk_SW_Hash_Init(&h, id);
  if (!r && len) r = vesk_SW_Hash_Update(h, &in, 1);
  if (!r) r = vesk_SW_Hash_Final(h, &ol);
  if (h) vesk_SW_Hash_Deinit(&h);
  return r ? KM_E_UNKNOWN : 0;
}

// HMAC (RFC 2104) over Farrow's hash contexts: the inner hash runs in the
// context, the outer key pad waits in the record.
int32_t km_hmac_start(KmHmac *h, uint32_t digest, const uint8_t *key, uint32_t key_len) {
  memset(h, 0, sizeof *h);
  h->hash_id = km_digest_hash_id(digest);
  if (!h->hash_id) return KM_E_UNSUPPORTED_DIGEST;
  h->block = digest >= 5 ? 128 : 64;
  uint8_t k[128] = {};
  if (key_len > h->block) {
    if (km_hash(digest, key, key_len, k) != 0) return KM_E_UNKNOWN;
  } else if (key_len) {
    memcpy(k, key, key_len);
  }
  uint8_t ipad[128];
  for (uint32_t i = 0; i < h->block; i++) {
    ipad[i] = (uint8_t)(k[i] ^ 0x36);
    h->opad_key[i] = (uint8_t)(k[i] ^ 0x5C);
  }
  km_wipe(k, sizeof k);
  SwBufDesc in{ipad, h->block};
  uint32_t r = vesk_SW_Hash_Init(&h->hash, h->hash_id);
  if (!r) r = vesk_SW_Hash_Update(h->hash, &in, 1);
  km_wipe(ipad, sizeof ipad);
  if (r) {
    km_hmac_free(h);
    return KM_E_UNKNOWN;
  }
  return 0;
}

int32_t km_hmac_update(KmHmac *h, const uint8_t *data, uint32_t len) {
  if (!len) return 0;
  SwBufDesc in{const_cast<uint8_t *>(data), len};
  return vesk_SW_Hash_Update(h->hash, &in, 1) ? KM_E_UNKNOWN : 0;
}

static uint32_t hash_len(uint32_t id) {
  switch (id) {
    case SW_HASH_MD5: return 16;
    case SW_HASH_SHA1: return 20;
    case SW_HASH_SHA224: return 28;
    case SW_HASH_SHA256: return 32;
    case SW_HASH_SHA384: return 48;
    default: return 64;
  }
}

int32_t km_hmac_finish(KmHmac *h, uint8_t *out) {
  const uint32_t n = hash_len(h->hash_id);
  uint8_t inner[64];
  SwBufDesc o{inner, n};
  SwBufList ol{&o, 1};
  uint32_t r = vesk_SW_Hash_Final(h->hash, &ol);
  vesk_SW_Hash_Deinit(&h->hash);
  if (!r) r = vesk_SW_Hash_Init(&h->hash, h->hash_id);
  SwBufDesc in[2] = {{h->opad_key, h->block}, {inner, n}};
  if (!r) r = vesk_SW_Hash_Update(h->hash, &in[0], 1);
  if (!r) r = vesk_SW_Hash_Update(h->hash, &in[1], 1);
  SwBufDesc fo{out, n};
  SwBufList fl{&fo, 1};
  if (!r) r = vesk_SW_Hash_Final(h->hash, &fl);
  km_wipe(inner, sizeof inner);
  km_hmac_free(h);
  return r ? KM_E_UNKNOWN : 0;
}

void km_hmac_free(KmHmac *h) {
  if (h->hash) vesk_SW_Hash_Deinit(&h->hash);
  km_wipe(h->opad_key, sizeof h->opad_key);
}

int32_t km_hmac_sha256(const uint8_t *key, uint32_t key_len, const uint8_t *data, uint32_t len, uint8_t out[32]) {
  KmHmac h;
  int32_t r = km_hmac_start(&h, 4, key, key_len);
  if (!r) r = km_hmac_update(&h, data, len);
  if (!r) return km_hmac_finish(&h, out);
  km_hmac_free(&h);
  return r;
}

bool km_list_has(const uint32_t *list, uint32_t n, uint32_t v) {
  for (uint32_t i = 0; i < n; i++)
    if (list[i] == v) return true;
  return false;
}

int32_t km_hash_abort(km_operation *op) {
  if (op->alg.hash) vesk_SW_Hash_Deinit(&op->alg.hash);
  return 0;
}
