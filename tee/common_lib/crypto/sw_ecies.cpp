// ECIES: a sender encrypts to a recipient's public point with an ephemeral
// key pair, ECDH, a key derivation, AES-CBC and an HMAC tag; the recipient
// decrypts with its private key. One whole message per call.
//
// Ciphertext (integers big-endian, L the coordinate length):
//   ephemeral x (L) | ephemeral y (L) | A (4) | associated data (A) |
//   P (4) | AES-CBC ciphertext (P) | HMAC tag over A .. ciphertext
// The KDF turns the shared x (L bytes) into AES key | IV | MAC key.
#include "farrow.h"
#include "sw_ecc_ops.h"

namespace {

// Seals and opens whole messages for one recipient key. vesk_SW_ECIES_init stores a checked
// parameter set and its curve in the context, which vesk_SW_ECIES_update only reads while it picks
// encrypt or decrypt by op. Both directions share one path: shared_x gives the ECDH x coordinate,
// derive stretches it into one block km, and the parts of km feed cbc and hmac. Encryption
// computes the tag last, over the finished ciphertext; decryption checks it before a single block
// is decrypted. vesk_SW_ECIES_finish zeroes the context, so update refuses it until init runs
// again.
constexpr uint32_t kOk = 0, kFail = 1, kNoMemory = 0xF, kBadArg = 0x10, kShortOut = 0x11, kLenField = 0x14,
                   kDecryptFail = 0x15;
// Cap on the message and associated-data lengths. It also keeps the padded length, at most
// 0x80000000, inside 32 bits.
constexpr uint32_t kMaxField = 0x7FFFFFF0u;

// MAC ids 1..6 -> external hash ids, and their tag lengths.
const uint32_t kMacHash[7] = {0, SW_HASH_MD5, SW_HASH_SHA1, SW_HASH_SHA224, SW_HASH_SHA256, SW_HASH_SHA384,
                              SW_HASH_SHA512};
const uint32_t kMacLen[7] = {0, 16, 20, 28, 32, 48, 64};
const uint32_t kKeyLen[3] = {16, 24, 32};
const uint32_t kCipherSize[3] = {SW_CIPHER_AES128, SW_CIPHER_AES192, SW_CIPHER_AES256};

// These ranges keep the later table lookups in bounds: mac indexes kMacHash and kMacLen, key_size
// indexes kKeyLen and kCipherSize, curve selects a built-in row. MAC id 0 only fills the first
// table slot and is refused here.
bool params_ok(const SwEciesParams *p) {
  return p->curve <= 4 && p->kdf >= 1 && p->kdf <= 5 && p->mac >= 1 && p->mac <= 6 && p->key_size <= 2;
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

uint32_t hmac(uint32_t hash_id, const uint8_t *key, uint32_t key_len, const uint8_t *a, uint32_t a_len,
              const uint8_t *b, uint32_t b_len, uint8_t *out, uint32_t out_len) {
  SwBufDesc in[2] = {{const_cast<uint8_t *>(a), a_len}, {const_cast<uint8_t *>(b), b_len}};
  SwBufDesc o = {out, out_len};
  SwBufList l = {&o, 1};
  // The callers in this file pass their data as one contiguous piece with b_len 0, so the one-shot
  // call serves them.
  if (b_len == 0) return vesk_SW_Hmac(key, key_len, in, 1, &l, hash_id);
  // Two pieces: one HMAC context fed twice.
  uint32_t h = 0;
  uint32_t r = vesk_SW_Hmac_Init(&h, hash_id);
  if (r == kOk) r = vesk_SW_Hash_SetParam(h, SW_HASH_PARAM_HMAC_KEY, key, key_len, hash_id);
  if (r == kOk) r = vesk_SW_Hmac_Update(h, &in[0], 1);
  if (r == kOk) r = vesk_SW_Hmac_Update(h, &in[1], 1);
  if (r == kOk) r = vesk_SW_Hmac_Final(h, &l);
  if (h) vesk_SW_Hmac_Deinit(&h);
  return r;
}

// HKDF with HMAC-SHA-256, 32 zero bytes of salt and no info.
uint32_t hkdf(const uint8_t *z, uint32_t z_len, uint8_t *out, uint32_t len) {
  // The block counter is a single byte, so 255 blocks of 32 bytes (8160 bytes) is the limit;
  // beyond it i would wrap to 0.
  if (len > 255 * 32) return kBadArg;
  static const uint8_t kSalt[32] = {0};
  uint8_t prk[32];
  uint32_t r = hmac(SW_HASH_SHA256, kSalt, 32, z, z_len, nullptr, 0, prk, 32);
  auto *work = static_cast<uint8_t *>(r == kOk ? vesk_malloc(33) : nullptr);
  if (r == kOk && !work) r = kNoMemory;
  uint32_t t_len = 0, done = 0;
  for (uint8_t i = 1; r == kOk && done < len; i++) {
    // The HMAC input is the previous block followed by the counter. Round 1 has no previous block
    // and hashes one byte; later rounds hash 33. For 112 bytes of output the loop runs four times
    // and the last round contributes 16.
    work[t_len] = i;
    uint8_t t[32];
    r = hmac(SW_HASH_SHA256, prk, 32, work, t_len + 1, nullptr, 0, t, 32);
    if (r != kOk) break;
    const uint32_t take = len - done < 32 ? len - done : 32;
    memcpy(out + done, t, take);
    memcpy(work, t, 32);
    t_len = 32;
    done += take;
    sw_wipe(t, sizeof t);
  }
  if (work) {
    sw_wipe(work, 33);
    vesk_free(work);
  }
  sw_wipe(prk, sizeof prk);
  return r;
}

// Hash(Z || counter) blocks, the counter four bytes least significant first.
uint32_t hash_kdf(uint32_t id, const uint8_t *z, uint32_t z_len, uint8_t *out, uint32_t len) {
  // The id selects two things: ids 2 and 4 use SHA-1, 3 and 5 SHA-256, while 2 and 3 count from 0
  // and 4 and 5 from 1. Both peers must agree on the id or they derive different keys.
  const uint32_t hash = id == 2 || id == 4 ? SW_HASH_SHA1 : SW_HASH_SHA256;
  const uint32_t h = hash == SW_HASH_SHA1 ? 20 : 32;
  uint32_t counter = id >= 4 ? 1 : 0, done = 0;
  while (done < len) {
    uint8_t c[4] = {(uint8_t)counter, (uint8_t)(counter >> 8), (uint8_t)(counter >> 16), (uint8_t)(counter >> 24)};
    uint8_t block[32];
    uint32_t ctx = 0;
    SwBufDesc in[2] = {{const_cast<uint8_t *>(z), z_len}, {c, 4}};
    uint32_t r = vesk_SW_Hash_Init(&ctx, hash);
    if (r == kOk) r = vesk_SW_Hash_Update(ctx, in, 2);
    if (r == kOk) r = sw_hash_final_buf(ctx, block, sizeof block);
    if (ctx) vesk_SW_Hash_Deinit(&ctx);
    if (r != kOk) {
      sw_wipe(block, sizeof block);
      return kFail;
    }
    // The last block is cut to what is still needed: 64 bytes from SHA-1 come as 20, 20, 20 and 4.
    const uint32_t take = len - done < h ? len - done : h;
    memcpy(out + done, block, take);
    sw_wipe(block, sizeof block);
    done += take;
    counter++;
  }
  return kOk;
}

uint32_t derive(const SwEciesParams &p, const uint8_t *z, uint32_t z_len, uint8_t *out, uint32_t len) {
  return p.kdf == 1 ? hkdf(z, z_len, out, len) : hash_kdf(p.kdf, z, z_len, out, len);
}

// AES-CBC of len bytes (a multiple of 16) with the derived key and IV.
uint32_t cbc(const SwEciesParams &p, uint32_t direction, const uint8_t *key, const uint8_t *iv, const uint8_t *in,
             uint32_t len, uint8_t *out) {
  uint32_t h = 0;
  const uint32_t mode = SW_CIPHER_MODE_CBC;
  uint32_t r = vesk_SW_Cipher_Init(&h, kCipherSize[p.key_size]);
  if (r == kOk) r = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_DIRECTION, &direction, 4);
  if (r == kOk) r = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_KEY, key, kKeyLen[p.key_size]);
  if (r == kOk) r = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_MODE, &mode, 4);
  if (r == kOk) r = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_IV, iv, 16);
  SwBufDesc i = {const_cast<uint8_t *>(in), len}, o = {out, len};
  SwBufList l = {&o, 1};
  if (r == kOk) r = vesk_SW_CipherData(h, &i, 1, &l);
  // A failed release also fails the call, so a result is reported only when the whole cipher
  // sequence succeeded.
  if (h && vesk_SW_Cipher_DeInit(&h) != kOk) r = kFail;
  return r == kOk ? kOk : kFail;
}

// Z = x(d * Q) as L bytes; false for any failure of the ECDH.
bool shared_x(const SwEciesContext *c, const SwEccBigval *d, const SwEccAffinePoint *q, uint8_t *z, uint32_t len) {
  // The derivation works on local copies, leaving the caller's scalar untouched. The copy of the
  // scalar and the shared point are wiped on success and failure alike.
  SwEccBigval secret{}, dcopy = *d;
  const SwEccAffinePoint qcopy = *q;
  const bool ok = vesk_SW_GENERIC_ECDH_shared_key_derive(&secret, &dcopy, &qcopy, &c->ecc) == 0 &&
                  vesk_SW_GENERIC_ECC_bigval_to_binary(z, len, &secret, &c->ecc, SW_ECC_KIND_X) == 0;
  sw_wipe(&secret, sizeof secret);
  sw_wipe(&dcopy, sizeof dcopy);
  return ok;
}

uint32_t encrypt(const SwEciesContext *c, const SwEccAffinePoint *q, const uint8_t *msg, uint32_t m,
                 const uint8_t *aad, uint32_t a, uint8_t *out, uint32_t *out_len) {
  const SwEciesParams &p = c->params;
  if (!msg || m == 0 || m > kMaxField || a > kMaxField || !out || !out_len || (!aad && a)) return kBadArg;
  const uint32_t L = sw_ecc_builtin_curve(p.curve)->len, K = kKeyLen[p.key_size], M = kMacLen[p.mac];
  // Padding is always added, so a message that already fills its blocks gains another one: m = 5
  // gives P = 16, and m = 16 gives P = 32.
  const uint32_t P = (m / 16 + 1) * 16;
  const uint64_t total64 = 2ull * L + 8 + a + P + M;
  // The sum is taken in 64 bits, since two large lengths could wrap 32. Once it passes, 8 + a + P
  // below also fits in 32 bits. With a 32-byte coordinate, m = 5, no associated data and a 32-byte
  // tag, the total is 64 + 8 + 16 + 32 = 120.
  if (total64 > 0xFFFFFFFFu) return kBadArg;
  // The recipient's point must lie on the curve before it takes part in the ECDH.
  if (vesk_SW_GENERIC_ECC_affine_point_on_curve(q, &c->ecc) != 1) return kBadArg;
  const uint32_t total = (uint32_t)total64;
  if (*out_len < total) {
    *out_len = total;
    // The required size has been stored in out_len and out is still untouched, so the caller can
    // retry with a larger buffer.
    return kShortOut;
  }
  uint8_t *const fields = out + 2 * L;
  // The length fields and associated data go into out before msg is read, so msg and aad must not
  // overlap out.
  put_be32(fields, a);
  if (a) memcpy(fields + 4, aad, a);
  put_be32(fields + 4 + a, P);
  uint8_t *const ct = fields + 8 + a;
  // Sized for the largest choices: a 66-byte P-521 coordinate, and a 32-byte AES key, 16-byte IV
  // and 64-byte MAC key.
  uint8_t z[66], km[32 + 16 + 64];
  uint32_t r = kOk;
  SwEccBigval eph{};
  SwEccAffinePoint epub{};
  auto *padded = static_cast<uint8_t *>(vesk_malloc(P));
  if (!padded) r = kNoMemory;
  if (r == kOk && vesk_SW_GENERIC_ECC_keypair_generate(&eph, &epub, &c->ecc) != 0) r = kDecryptFail;
  if (r == kOk && (vesk_SW_GENERIC_ECC_bigval_to_binary(out, L, &epub.x, &c->ecc, SW_ECC_KIND_X) != 0 ||
                   vesk_SW_GENERIC_ECC_bigval_to_binary(out + L, L, &epub.y, &c->ecc, SW_ECC_KIND_Y) != 0))
    r = kDecryptFail;
  if (r == kOk && !shared_x(c, &eph, q, z, L)) r = kDecryptFail;
  // km is split as K bytes of AES key, 16 of IV and M of MAC key; the MAC key is as long as the
  // tag. Decryption has to cut it at the same offsets.
  if (r == kOk) r = derive(p, z, L, km, K + 16 + M);
  if (r == kOk) {
    memcpy(padded, msg, m);
    // Each padding byte holds the padding length: for m = 5, eleven bytes of value 11.
    memset(padded + m, (int)(P - m), P - m);
    r = cbc(p, SW_CIPHER_ENCRYPT, km, km + K, padded, P, ct);
  }
  if (r == kOk) r = hmac(kMacHash[p.mac], km + K + 16, M, fields, 8 + a + P, nullptr, 0, ct + P, M) == kOk ? kOk : kDecryptFail;
  if (padded) {
    sw_wipe(padded, P);
    vesk_free(padded);
  }
  sw_wipe(&eph, sizeof eph);
  sw_wipe(z, sizeof z);
  sw_wipe(km, sizeof km);
  if (r != kOk) {
    // By now out may hold header fields, a public point or ciphertext without a tag, so the whole
    // output range is cleared on failure.
    memset(out, 0, total);
    return r;
  }
  *out_len = total;
  return kOk;
}

uint32_t decrypt(const SwEciesContext *c, const SwEccBigval *d, const uint8_t *in, uint32_t n, const uint8_t **aad,
                 uint32_t *aad_len, uint8_t *out, uint32_t *out_len) {
  const SwEciesParams &p = c->params;
  if (!in || !out || !out_len) return kBadArg;
  const uint32_t L = sw_ecc_builtin_curve(p.curve)->len, K = kKeyLen[p.key_size], M = kMacLen[p.mac];
  // Guarantees that the first length field can be read. The checks then proceed field by field: a
  // is bounded before it is used to locate P, and P before it is used to locate the tag. The sums
  // are 64-bit so that a huge length in the input cannot wrap past them.
  if ((uint64_t)n < 2ull * L + M + 8) return kBadArg;
  const uint8_t *const fields = in + 2 * L;
  const uint32_t a = be32(fields);
  if (a > kMaxField) return kBadArg;
  if ((uint64_t)n < 2ull * L + 8 + a + M) return kBadArg;
  // The caller receives a pointer into in, not a copy, so it stays valid only as long as that
  // buffer does.
  if (aad) *aad = fields + 4;
  if (aad_len) *aad_len = a;
  const uint32_t P = be32(fields + 4 + a);
  if (P > kMaxField) return kLenField;
  if ((uint64_t)n < 2ull * L + 8 + a + P + M) return kBadArg;
  if (*out_len < P) {
    *out_len = P;
    return kDecryptFail;
  }
  SwEccAffinePoint eph{};
  // The sender's point comes from the message, and multiplying a point off the curve by the
  // private scalar can reveal bits of that scalar. It is therefore checked before shared_x uses
  // it.
  if (vesk_SW_GENERIC_ECC_binary_to_bigval(&eph.x, in, L, &c->ecc, SW_ECC_KIND_X) != 0 ||
      vesk_SW_GENERIC_ECC_binary_to_bigval(&eph.y, in + L, L, &c->ecc, SW_ECC_KIND_Y) != 0 ||
      vesk_SW_GENERIC_ECC_affine_point_on_curve(&eph, &c->ecc) != 1)
    return kBadArg;
  uint8_t z[66], km[32 + 16 + 64], tag[64];
  const uint8_t *const ct = fields + 8 + a;
  uint32_t r = shared_x(c, d, &eph, z, L) ? kOk : kDecryptFail;
  if (r == kOk) r = derive(p, z, L, km, K + 16 + M);
  if (r == kOk) r = hmac(kMacHash[p.mac], km + K + 16, M, fields, 8 + a + P, nullptr, 0, tag, M) == kOk ? kOk : kDecryptFail;
  // The tag is compared before cbc runs, so a message that fails authentication never causes a
  // write to out.
  if (r == kOk && sw_mem_compare(sw_env_get(), tag, ct + P, M) != 0) r = kDecryptFail;
  // cbc needs whole blocks, and P is a value read from the message.
  if (r == kOk && P % 16) r = kBadArg;
  if (r == kOk) {
    r = P ? cbc(p, SW_CIPHER_DECRYPT, km, km + K, ct, P, out) : kFail;
    // The padding: v bytes of value v at the end.
    const uint32_t v = r == kOk ? out[P - 1] : 0;
    uint32_t bad = r != kOk || v > P;
    for (uint32_t i = 2; !bad && i <= v; i++) bad |= out[P - i] != v;
    if (bad) {
      // Whatever was decrypted is cleared when the call fails, and out_len keeps the caller's
      // value.
      memset(out, 0, P);
      r = kFail;
    } else {
      *out_len = P - v;
    }
  }
  sw_wipe(z, sizeof z);
  sw_wipe(km, sizeof km);
  sw_wipe(tag, sizeof tag);
  return r;
}

}  // namespace

uint32_t vesk_SW_ECIES_init(SwEciesContext *ctx, const SwEciesParams *params) {
  if (!ctx || !params || !params_ok(params)) return kBadArg;
  const SwEccBuiltinCurve &c = *sw_ecc_builtin_curve(params->curve);
  // The parameters are stored only after the curve is set up, so a failure here leaves ctx->params
  // as it was.
  if (vesk_SW_GENERIC_ECC_init(&ctx->ecc, c.p, c.a, c.b, c.gx, c.gy, c.n, 1) != 0) return kFail;
  ctx->params = *params;
  return kOk;
}

// The type behind *key depends on op: the recipient's affine point for 0, the private scalar for
// 1. For op 0, aad and aad_len are inputs and must both be given, though *aad may be null when the
// length is 0; for op 1 they are optional outputs.
uint32_t vesk_SW_ECIES_update(const SwEciesContext *ctx, const void *const *key, uint32_t op, const void *in,
                              uint32_t in_len, const uint8_t **aad, uint32_t *aad_len, void *out, uint32_t *out_len) {
  if (!ctx || !key || !params_ok(&ctx->params)) return kBadArg;
  if (op == 0) {
    if (!aad || !aad_len || !*key) return kBadArg;
    return encrypt(ctx, static_cast<const SwEccAffinePoint *>(*key), static_cast<const uint8_t *>(in), in_len, *aad,
                   *aad_len, static_cast<uint8_t *>(out), out_len);
  }
  if (op == 1) {
    if (!*key) return kBadArg;
    return decrypt(ctx, static_cast<const SwEccBigval *>(*key), static_cast<const uint8_t *>(in), in_len, aad, aad_len,
                   static_cast<uint8_t *>(out), out_len);
  }
  return kShortOut;
}

uint32_t vesk_SW_ECIES_finish(SwEciesContext *ctx) {
  if (!ctx) return kBadArg;
  sw_wipe(ctx, sizeof *ctx);
  return kOk;
}
