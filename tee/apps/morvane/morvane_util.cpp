// Morvane's thin layer over Farrow: memory, random bytes, hashes and HMAC,
// big integers, and the plugin section of presented blobs.
#include "morvane_internal.h"

void km_log_fail(const char *fn, unsigned line, int32_t code) { vesk_log(8, "%s:%u:%d", fn, line, (int)code); }

// A request for 0 bytes becomes 1, so that callers can read a null result as lack of memory even
// for empty data.
void *km_zalloc(uint32_t n) { return vesk_malloc(n ? n : 1); }

void km_wipe(void *p, size_t n) {
  // The volatile access keeps the compiler from dropping writes to memory that is about to be
  // freed or go out of scope.
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  while (p && n--) *v++ = 0;
}

void km_wipe_free(void *p, size_t n) {
  if (!p) return;
  km_wipe(p, n);
  vesk_free(p);
}

// A short count from the generator is a failure, so a partly filled buffer is never reported as
// random.
bool km_random(void *out, uint32_t n) { return out && vesk_prng_getdata(out, n) == n; }

// Maps a digest number to its length in bits, for example 4 to 256. Numbers above 6 give 0 like
// number 0 itself, so callers can use 0 as the sign of an unknown digest.
uint32_t km_digest_bits(uint32_t digest) {
  static const uint32_t kBits[] = {0, 128, 160, 224, 256, 384, 512};
  return digest <= 6 ? kBits[digest] : 0;
}

uint32_t km_digest_hash_id(uint32_t digest) {
  static const uint32_t kIds[] = {0, SW_HASH_MD5, SW_HASH_SHA1, SW_HASH_SHA224, SW_HASH_SHA256, SW_HASH_SHA384,
                                  SW_HASH_SHA512};
  return digest <= 6 ? kIds[digest] : 0;
}

// Hashes one buffer in a single go; out must have room for the digest's full length. The status in
// r makes each step depend on the one before, and the context is released whether or not they
// succeeded. Empty data skips the update and yields the hash of the empty message.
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

// HMAC on Farrow's HMAC contexts, bound to the operation record: the
// record's digest and key material. A helper that fails frees the context.
int32_t km2_hmac_init(km_operation *op) {
  const uint32_t id = km_digest_hash_id(op->alg.digest.v);
  if (!id) return KM_E_UNSUPPORTED_DIGEST;
  const KmBytes &k = op->keyblob.key_material;
  uint32_t r = vesk_SW_Hmac_Init(&op->alg.hmac, id);
  if (r) {
    KM_LOG("%s: vesk_SW_Hmac_Init failed with ret: %d", "km2_hmac_init", (int)r);
    km2_hmac_free(op);
    return (int32_t)r;
  }
  // The key is bound after the context exists and before any data; a failure here frees the
  // context, so the operation is never left with an unkeyed one.
  r = vesk_SW_Hash_SetParam(op->alg.hmac, SW_HASH_PARAM_HMAC_KEY, k.data, k.len, id);
  if (r) {
    KM_LOG("%s: vesk_SW_Hash_SetParam failed with ret: %d", "km2_hmac_init", (int)r);
    km2_hmac_free(op);
    return (int32_t)r;
  }
  return 0;
}

// After a failed update the context is gone and the handle is 0, which hmac_update and hmac_finish
// test for.
int32_t km2_hmac_update(km_operation *op, const uint8_t *data, uint32_t len) {
  if (!len) return 0;
  SwBufDesc in{const_cast<uint8_t *>(data), len};
  const uint32_t r = vesk_SW_Hmac_Update(op->alg.hmac, &in, 1);
  if (r) km2_hmac_free(op);
  return (int32_t)r;
}

int32_t km2_hmac_final(km_operation *op, uint8_t *out, uint32_t out_len) {
  SwBufDesc o{out, out_len};
  SwBufList ol{&o, 1};
  const uint32_t r = vesk_SW_Hmac_Final(op->alg.hmac, &ol);
  // Freed on success too: a context yields one MAC, and a later hmac_abort finds nothing left to
  // release.
  km2_hmac_free(op);
  return (int32_t)r;
}

void km2_hmac_free(km_operation *op) {
  if (op->alg.hmac) vesk_SW_Hmac_Deinit(&op->alg.hmac);
  // Clearing the handle makes a second call harmless, which matters because the failure paths and
  // the abort can both get here.
  op->alg.hmac = 0;
}

// The one-shot form, independent of any operation record. It returns Farrow's own code on failure,
// which km_hmac_sha256 reduces to KM_E_UNKNOWN.
int32_t km2_hmac(uint32_t digest, const uint8_t *msg, uint32_t len, const uint8_t *key, uint32_t key_len, uint8_t *out,
                 uint32_t out_len) {
  const uint32_t id = km_digest_hash_id(digest);
  if (!id) return KM_E_UNSUPPORTED_DIGEST;
  SwBufDesc in{const_cast<uint8_t *>(msg), len};
  SwBufDesc o{out, out_len};
  SwBufList ol{&o, 1};
  return (int32_t)vesk_SW_Hmac(key, key_len, &in, 1, &ol, id);
}

int32_t km_hmac_sha256(const uint8_t *key, uint32_t key_len, const uint8_t *data, uint32_t len, uint8_t out[32]) {
  // Digest number 4 is SHA-256 in the tables above, hence the 32 bytes of output.
  return km2_hmac(4, data, len, key, key_len, out, 32) ? KM_E_UNKNOWN : 0;
}

// Reads big-endian bytes into *out, creating the integer only if the pointer is still null, so
// *out must be initialised. If the read fails the integer stays in *out, and the caller has to
// release it.
int km2_rsa_init_key(s_bigint **out, const uint8_t *bytes, uint32_t len) {
  if (!*out && vesk_util_init_s_bigint(out) != 0) return -1;
  if (vesk_BIGINT_read_unsigned_bin(reinterpret_cast<BIGINT *>(*out), bytes, len) != 0) return -1;
  (*out)->sign = 0;
  return 0;
}

// ---- plugin data -----------------------------------------------------------------------------
// A presented blob's plugin section: an 8-byte kind, then the plugin's
// bytes. The secure-processor kind's bytes are kept with the key record;
// this system has no secure processor, so such a key opens and begins but
// cannot finish.
namespace {
constexpr uint8_t kSpuKind[8] = {'_', 'e', 's', 'u', 0, 0, 0, 0};
constexpr uint8_t kSecondKind[8] = {'_', 'h', 's', 'm', 0, 0, 0, 0};
constexpr uint32_t kKindBytes = 8, kSpuBytes = 197, kSpuKeyFlagAt = 12;
constexpr int32_t kNotImplemented = -100, kSpuStub = -10008;
}  // namespace

// The length must be exact, which makes a whole section 8 + 197 = 205 bytes. The bytes are copied,
// so the key record does not depend on the presented blob staying in memory.
int32_t spu_plugin_deserialize(const uint8_t *data, uint32_t len, km_operation *op) {
  if (len != kSpuBytes) return KM_E_INVALID_KEY_BLOB;
  KmBytes &p = op->keyblob.plugin;
  p.data = static_cast<uint8_t *>(km_zalloc(len));
  if (!p.data) return KM_E_MEMORY;
  memcpy(p.data, data, len);
  p.len = len;
  return 0;
}

void spu_plugin_free(km_operation *op) {
  KmBytes &p = op->keyblob.plugin;
  km_wipe_free(p.data, p.len);
  // Resetting the record prevents a second free from touching released memory and makes
  // km_is_spu_key answer 0.
  p = KmBytes{};
}

int km_is_spu_key(const km_operation *op) {
  const KmBytes &p = op->keyblob.plugin;
  // The pointer and the length are tested before the flag byte is read, so a record without plugin
  // data is simply not such a key.
  return p.data && p.len == kSpuBytes && p.data[kSpuKeyFlagAt] != 0;
}

int32_t spu_sign_decrypt(km_operation *) { return kSpuStub; }

int32_t km_plugin_read(const uint8_t *section, uint32_t len, km_operation *op) {
  // Both kinds are compared over 8 bytes, so a shorter section must be refused first; this also
  // keeps the subtraction below from wrapping.
  if (len < kKindBytes) return KM_E_INVALID_KEY_BLOB;
  if (memcmp(section, kSpuKind, kKindBytes) == 0) return spu_plugin_deserialize(section + kKindBytes, len - kKindBytes, op);
  // A kind that is recognised but not handled gets its own code, so it can be told apart from a
  // malformed section.
  if (memcmp(section, kSecondKind, kKindBytes) == 0) return kNotImplemented;
  return KM_E_INVALID_KEY_BLOB;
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
