// The C API over the trusted OS's crypto-engine services: each cipher,
// hash and HMAC context is a heap record holding one service object
// (classes 35-47, 60, 61); CMAC is op 0 of the crypto-device class 11.
#include "sw_internal.h"

// Turns each cipher, hash, HMAC and CMAC call into one request on a service object, so the working
// state sits behind that object and a context record holds just the handle. The usual path is
// init, set_param, the data calls and then free; the one-shot vesk_hash and vesk_hmac walk it
// themselves, while vesk_cmac needs no context. Return codes differ by family: cipher and HMAC
// calls report failure as -1, whereas hash calls give 1 for bad arguments and -1 for a failed
// request. Callers should therefore test for nonzero.
struct vesk_cipher_ctx {
  BroltObject o;
};
struct vesk_hash_ctx {
  BroltObject o;
};
struct vesk_hmac_ctx {
  BroltObject o;
};

namespace {

// Op numbers are read by the object that receives them: 2 sets bytes on a cipher or HMAC object
// but sets a u32 value on a hash object. Reset is 6 for ciphers and hashes alike.
enum : uint32_t { kOpSetValue = 0, kOpGetValue = 1, kOpSetBytes = 2, kOpGetBytes = 3, kOpEncrypt = 4,
                  kOpDecrypt = 5, kOpReset = 6 };
enum : uint32_t { kOpUpdate = 0, kOpFinal = 1, kOpHashSetValue = 2, kOpHashSetBytes = 3 };
constexpr uint32_t kClassNone = 0, kCmacOp = 0, kCmacBadAlgorithm = 99, kHmacKeyParam = 1;

// Algorithms 0, 1 and 2 give classes 35, 36 and 37. Other values give class 0, which open_ctx
// hands to vesk_open like any other class.
uint32_t cipher_class(uint32_t a) { return a <= 2 ? 35 + a : kClassNone; }
// Algorithms count from 1, and a table is needed because the classes are not contiguous: algorithm
// 3 gives 40, algorithm 4 gives 46.
uint32_t hash_class(uint32_t a) {
  static const uint32_t c[] = {38, 39, 40, 46, 47};
  return a >= 1 && a <= 5 ? c[a - 1] : kClassNone;
}
uint32_t hmac_class(uint32_t a) {
  static const uint32_t c[] = {41, 42, 60, 61};
  return a >= 1 && a <= 4 ? c[a - 1] : kClassNone;
}
// Entry for entry this table must match the one in hmac_class: algorithm 2 is class 42 with a
// 32-byte MAC. vesk_hmac uses the result as the length of the caller's buffer.
uint32_t hmac_size(uint32_t a) {
  static const uint32_t s[] = {20, 32, 48, 64};
  return a >= 1 && a <= 4 ? s[a - 1] : 0;
}

// A context record with its service opened; null when either fails.
template <typename Ctx>
Ctx *open_ctx(uint32_t cls) {
  auto *c = static_cast<Ctx *>(vesk_malloc(sizeof(Ctx)));
  if (!c) return nullptr;
  // A zero status with a null object also counts as failure. The record is freed here, so a caller
  // gets either a record with a live object or null.
  if (vesk_open(cls, &c->o) != 0 || brolt_is_null(c->o)) {
    vesk_free(c);
    return nullptr;
  }
  return c;
}

template <typename Ctx>
int free_ctx(Ctx *c) {
  if (!c) return -1;
  // The handle lies inside the record, so it must be released before the memory goes.
  brolt_release(&c->o);
  vesk_free(c);
  return 0;
}

// The value parameters' ids: their value goes as a u32.
bool cipher_value_param(uint32_t p) { return p == 2 || p == 3 || (p >= 6 && p <= 9); }

// A value given as 4 bytes, or as 8 with a zero upper half.
bool read_value(const void *value, uint32_t size, uint32_t *out) {
  if (!value || (size != 4 && size != 8)) return false;
  const auto *p = static_cast<const uint8_t *>(value);
  // The second word is the upper half: 8 bytes holding 16 pass and yield 16, while 2^32 has an
  // upper half of 1 and is refused rather than cut to 0.
  if (size == 8 && farrow_rd32(p + 4) != 0) return false;
  *out = farrow_rd32(p);
  return true;
}

// Id and value travel together in one 8-byte input, the id at offset 0 and the value at offset 4.
int32_t set_value(BroltObject o, uint32_t op, uint32_t param, uint32_t value) {
  uint8_t rec[8];
  farrow_wr32(rec, param);
  farrow_wr32(rec + 4, value);
  BroltArg a[1];
  brolt_in(&a[0], rec, 8);
  return brolt_invoke(o, op, a, BROLT_COUNTS(1, 0, 0, 0));
}

// Unlike set_value, the id and the data are two separate inputs, since the data's length varies.
int32_t set_bytes(BroltObject o, uint32_t op, uint32_t param, const void *value, uint32_t size) {
  uint8_t id[4];
  farrow_wr32(id, param);
  BroltArg a[2];
  brolt_in(&a[0], id, 4);
  brolt_in(&a[1], value, size);
  return brolt_invoke(o, op, a, BROLT_COUNTS(2, 0, 0, 0));
}

// *out_len is the capacity of out on entry and the size reported by the service on success; on
// failure it keeps its old value.
int crypt(const vesk_cipher_ctx *ctx, uint32_t op, const void *in, uint32_t in_len, void *out, uint32_t *out_len) {
  if (!ctx || !out_len) return -1;
  BroltArg a[2];
  brolt_in(&a[0], in, in_len);
  brolt_out(&a[1], out, *out_len);
  if (brolt_invoke(ctx->o, op, a, BROLT_COUNTS(1, 1, 0, 0)) != 0) return -1;
  *out_len = (uint32_t)a[1].b.size;
  return 0;
}

// The request goes to the hash object, with the cipher object passed as an argument. The cipher's
// op numbers 4 and 5 serve here because they do not collide with the hash's own 0 to 3 and 6.
// out_len is passed by value, so the size written is not reported.
int hashcipher(const vesk_cipher_ctx *cipher, const vesk_hash_ctx *hash, uint32_t op, const void *in, uint32_t in_len,
               void *out, uint32_t out_len, void *digest, uint32_t digest_len) {
  if (!cipher || !hash) return 1;
  BroltArg a[4];
  brolt_in(&a[0], in, in_len);
  brolt_out(&a[1], out, out_len);
  brolt_out(&a[2], digest, digest_len);
  // Arguments must follow the order of the counts: inputs, outputs, then objects. The handle is
  // only lent for the call; the cipher record still has to be freed by its owner.
  a[3].o = cipher->o;
  return brolt_invoke(hash->o, op, a, BROLT_COUNTS(1, 2, 1, 0)) == 0 ? 0 : -1;
}

}  // namespace

// ---- cipher -------------------------------------------------------------------------------------
int vesk_cipher_init(uint32_t algorithm, vesk_cipher_ctx **ctx) {
  // On failure *ctx becomes null. Its old value is overwritten either way, so free a live context
  // before reusing its variable.
  if (!ctx) return -1;
  *ctx = open_ctx<vesk_cipher_ctx>(cipher_class(algorithm));
  return *ctx ? 0 : -1;
}

int vesk_cipher_free_ctx(vesk_cipher_ctx *ctx) { return free_ctx(ctx); }

int vesk_cipher_set_param(vesk_cipher_ctx *ctx, uint32_t param, const void *value, uint32_t size) {
  if (!ctx || !value) return -1;
  if (cipher_value_param(param)) {
    uint32_t v = 0;
    if (!read_value(value, size, &v)) return -1;
    return set_value(ctx->o, kOpSetValue, param, v) == 0 ? 0 : -1;
  }
  return set_bytes(ctx->o, kOpSetBytes, param, value, size) == 0 ? 0 : -1;
}

int vesk_cipher_get_param(const vesk_cipher_ctx *ctx, uint32_t param, void *buffer, uint32_t *size) {
  if (!ctx || !buffer || !size) return -1;
  uint8_t id[4];
  farrow_wr32(id, param);
  BroltArg a[2];
  brolt_in(&a[0], id, 4);
  if (cipher_value_param(param)) {
    // Value parameters need room for 4 bytes; a larger buffer is fine, and *size comes back as 4.
    if (*size < 4) return -1;
    // The answer lands in a local first, so the caller's buffer is untouched unless the service
    // succeeded with exactly 4 bytes.
    uint8_t v[4];
    brolt_out(&a[1], v, 4);
    if (brolt_invoke(ctx->o, kOpGetValue, a, BROLT_COUNTS(1, 1, 0, 0)) != 0 || a[1].b.size != 4) return -1;
    memcpy(buffer, v, 4);
    *size = 4;
    return 0;
  }
  // Byte parameters are written straight into the caller's buffer, with *size as capacity going in
  // and length coming out.
  brolt_out(&a[1], buffer, *size);
  if (brolt_invoke(ctx->o, kOpGetBytes, a, BROLT_COUNTS(1, 1, 0, 0)) != 0) return -1;
  *size = (uint32_t)a[1].b.size;
  return 0;
}

int vesk_cipher_encrypt(const vesk_cipher_ctx *ctx, const void *in, uint32_t in_len, void *out, uint32_t *out_len) {
  return crypt(ctx, kOpEncrypt, in, in_len, out, out_len);
}

int vesk_cipher_decrypt(const vesk_cipher_ctx *ctx, const void *in, uint32_t in_len, void *out, uint32_t *out_len) {
  return crypt(ctx, kOpDecrypt, in, in_len, out, out_len);
}

int vesk_cipher_reset(const vesk_cipher_ctx *ctx) {
  if (!ctx) return -1;
  return brolt_invoke(ctx->o, kOpReset, nullptr, 0) == 0 ? 0 : -1;
}

// ---- hash ----------------------------------------------------------------------------------------
int vesk_hash_init(uint32_t algorithm, vesk_hash_ctx **ctx) {
  if (!ctx) return 1;
  *ctx = open_ctx<vesk_hash_ctx>(hash_class(algorithm));
  return *ctx ? 0 : 1;
}

int vesk_hash_free_ctx(vesk_hash_ctx *ctx) { return free_ctx(ctx); }

int vesk_hash_update(const vesk_hash_ctx *ctx, const void *data, uint32_t len) {
  // Null data is accepted with length 0, so an empty message can be hashed without a dummy buffer.
  if (!ctx || (!data && len)) return 1;
  BroltArg a[1];
  brolt_in(&a[0], data, len);
  return brolt_invoke(ctx->o, kOpUpdate, a, BROLT_COUNTS(1, 0, 0, 0)) == 0 ? 0 : -1;
}

int vesk_hash_final(const vesk_hash_ctx *ctx, void *digest, uint32_t size) {
  if (!ctx || !digest) return 1;
  BroltArg a[1];
  brolt_out(&a[0], digest, size);
  return brolt_invoke(ctx->o, kOpFinal, a, BROLT_COUNTS(0, 1, 0, 0)) == 0 ? 0 : -1;
}

int vesk_hash_set_param(const vesk_hash_ctx *ctx, uint32_t param, const void *value, uint32_t size) {
  if (!ctx || !value) return 1;
  // For hashes only ids 0 and 2 are values, a different set from the cipher's. An unreadable value
  // counts as a bad argument and returns 1.
  if (param == 0 || param == 2) {
    uint32_t v = 0;
    if (!read_value(value, size, &v)) return 1;
    return set_value(ctx->o, kOpHashSetValue, param, v) == 0 ? 0 : -1;
  }
  return set_bytes(ctx->o, kOpHashSetBytes, param, value, size) == 0 ? 0 : -1;
}

int vesk_hash_reset(const vesk_hash_ctx *ctx) {
  if (!ctx) return 1;
  return brolt_invoke(ctx->o, kOpReset, nullptr, 0) == 0 ? 0 : -1;
}

int vesk_hash(uint32_t algorithm, const void *data, uint32_t len, void *digest, uint32_t size) {
  vesk_hash_ctx *c = nullptr;
  if (vesk_hash_init(algorithm, &c) != 0) return 1;
  // Final runs only if the update succeeded, and the context is freed on both outcomes. The 1 and
  // -1 of the inner calls both become 1.
  const int r = vesk_hash_update(c, data, len) == 0 && vesk_hash_final(c, digest, size) == 0 ? 0 : 1;
  vesk_hash_free_ctx(c);
  return r;
}

int vesk_hashcipher_encrypt(const vesk_cipher_ctx *cipher, const vesk_hash_ctx *hash, const void *in, uint32_t in_len,
                            void *out, uint32_t out_len, void *digest, uint32_t digest_len) {
  return hashcipher(cipher, hash, kOpEncrypt, in, in_len, out, out_len, digest, digest_len);
}

int vesk_hashcipher_decrypt(const vesk_cipher_ctx *cipher, const vesk_hash_ctx *hash, const void *in, uint32_t in_len,
                            void *out, uint32_t out_len, void *digest, uint32_t digest_len) {
  return hashcipher(cipher, hash, kOpDecrypt, in, in_len, out, out_len, digest, digest_len);
}

// ---- HMAC ----------------------------------------------------------------------------------------
int vesk_hmac_init(uint32_t algorithm, vesk_hmac_ctx **ctx) {
  if (!ctx) return -1;
  *ctx = open_ctx<vesk_hmac_ctx>(hmac_class(algorithm));
  return *ctx ? 0 : -1;
}

int vesk_hmac_free_ctx(vesk_hmac_ctx *ctx) { return free_ctx(ctx); }

int vesk_hmac_update(const vesk_hmac_ctx *ctx, const void *data, uint32_t len) {
  if (!ctx || (!data && len)) return -1;
  BroltArg a[1];
  brolt_in(&a[0], data, len);
  return brolt_invoke(ctx->o, kOpUpdate, a, BROLT_COUNTS(1, 0, 0, 0)) == 0 ? 0 : -1;
}

int vesk_hmac_final(const vesk_hmac_ctx *ctx, void *mac, uint32_t size) {
  if (!ctx || !mac) return -1;
  BroltArg a[1];
  brolt_out(&a[0], mac, size);
  return brolt_invoke(ctx->o, kOpFinal, a, BROLT_COUNTS(0, 1, 0, 0)) == 0 ? 0 : -1;
}

int vesk_hmac_set_param(const vesk_hmac_ctx *ctx, uint32_t param, const void *value, uint32_t size) {
  if (!ctx || !value) return -1;
  // HMAC has no value parameters, so each id takes the byte path.
  return set_bytes(ctx->o, kOpSetBytes, param, value, size) == 0 ? 0 : -1;
}

// The caller must supply a mac buffer of hmac_size(algorithm) bytes, 20 to 64, as no length is
// passed in. A null key fails in vesk_hmac_set_param, before data is sent.
int vesk_hmac(uint32_t algorithm, const void *data, uint32_t len, const void *key, uint32_t key_len, void *mac) {
  vesk_hmac_ctx *c = nullptr;
  if (vesk_hmac_init(algorithm, &c) != 0) return -1;
  const int r = vesk_hmac_set_param(c, kHmacKeyParam, key, key_len) == 0 && vesk_hmac_update(c, data, len) == 0 &&
                        vesk_hmac_final(c, mac, hmac_size(algorithm)) == 0
                    ? 0
                    : -1;
  vesk_hmac_free_ctx(c);
  return r;
}

// ---- CMAC ----------------------------------------------------------------------------------------
int vesk_cmac(uint32_t algorithm, const void *data, uint32_t len, const void *key, uint32_t key_len, void *mac,
              uint32_t mac_len) {
  uint8_t alg[4];
  // An algorithm other than 1 or 2 is not refused here; it is sent as 99 and the service's answer
  // decides.
  farrow_wr32(alg, algorithm == 1 || algorithm == 2 ? algorithm : kCmacBadAlgorithm);
  BroltArg a[4];
  brolt_in(&a[0], alg, 4);
  brolt_in(&a[1], data, len);
  brolt_in(&a[2], key, key_len);
  brolt_out(&a[3], mac, mac_len);
  int opened = 0;
  const int32_t r = farrow_invoke_singleton(TEE_OS_CLASS_CRYPTO_DEVICE, kCmacOp, a, BROLT_COUNTS(3, 1, 0, 0), &opened);
  // Success needs both the opened flag and a zero result.
  return opened && r == 0 ? 0 : -1;
}
