// The crypto client's operations: each builds one request, runs it through
// the frame (ymra_crypto_run) and copies the outputs back on success.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ymra_crypto.h"
#include "ymra_trace.h"

namespace {

// Turns calls on crypto contexts into single requests: a little-endian command word, lengths and
// parameters, then the payload. The request goes through ymra_crypto_run, and outputs are copied
// to the caller only if that returns 1; bad arguments are mostly refused with -1 before anything
// is sent. A context holds the id given by its init call, plus the algorithm or key size that
// later calls use to size replies and check bounds. So init comes first, then algorithm, curve or
// key, then the operations, and deinit last. This table gives the digest length by algorithm
// number, with 0 unused as a digest.
constexpr uint32_t kMdLens[9] = {0, 16, 16, 16, 20, 28, 32, 48, 64};

// A request under construction. The appenders return the object so that fields can be chained in
// wire order, and words go low byte first: 0x01020304 becomes 04 03 02 01.
struct Msg {
  std::vector<uint8_t> b;
  explicit Msg(uint32_t cmd) { u32(cmd); }
  Msg &u32(uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
    return *this;
  }
  // With n of 0 nothing is appended and p may be null, which ymra_crypto_md_update and
  // ymra_crypto_md rely on for empty data.
  Msg &bytes(const void *p, uint32_t n) {
    const auto *s = static_cast<const uint8_t *>(p);
    b.insert(b.end(), s, s + n);
    return *this;
  }
};

// The caller must make sure that four bytes are there. The top byte is widened to unsigned before
// the shift, because 0x80 or more shifted by 24 would not fit an int.
uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// One command: the result; rsp holds the response.
int32_t run(const Msg &m, std::vector<uint8_t> &rsp, uint32_t rsp_len, const char *what) {
  // The buffer has at least the 12-byte header and starts as zeros, so a field that was not filled
  // in reads as 0 instead of leftover data.
  rsp.assign(rsp_len < 12 ? 12 : rsp_len, 0);
  return ymra_crypto_run(m.b.data(), (uint32_t)m.b.size(), rsp.data(), (uint32_t)rsp.size(), what);
}

}  // namespace

extern "C" {

// The P-256 domain parameters as hex text, in the order ymra_crypto_ecc_set_dp expects: p, a, b,
// the base point's x and y, and the order n. The order must not change, since the strings are told
// apart by position alone.
const char *const ymra_crypto_p256[6] = {
    "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
    "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
    "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"};

int32_t ymra_crypto_md_init(ymra_crypto_md_ctx *ctx) {
  if (!ctx) return -1;
  std::vector<uint8_t> rsp;
  const int32_t r = run(Msg(YMRA_MD_INIT_ID), rsp, 16, "md_init");
  // The new id follows the header, hence a 16-byte reply. The algorithm starts at 0, which makes
  // ymra_crypto_md_final refuse until ymra_crypto_md_setup has succeeded.
  if (r == 1) *ctx = ymra_crypto_md_ctx{rd32(rsp.data() + 12), 0};
  return r;
}

int32_t ymra_crypto_md_setup(ymra_crypto_md_ctx *ctx, uint32_t alg) {
  if (!ctx) return -1;
  std::vector<uint8_t> rsp;
  const int32_t r = run(Msg(YMRA_MD_SETUP_ID).u32(ctx->id).u32(alg), rsp, 12, "md_setup");
  // Remembered only on success, because ymra_crypto_md_final takes the digest length from it.
  if (r == 1) ctx->alg = alg;
  return r;
}

int32_t ymra_crypto_md_update(ymra_crypto_md_ctx *ctx, const void *data, uint32_t len) {
  if (!ctx || (!data && len)) return -1;
  std::vector<uint8_t> rsp;
  return run(Msg(YMRA_MD_UPDATE_ID).u32(ctx->id).u32(len).bytes(data, len), rsp, 12, "md_update");
}

// The caller's buffer must hold the digest of the algorithm set earlier, up to 64 bytes; its size
// cannot be checked here.
int32_t ymra_crypto_md_final(ymra_crypto_md_ctx *ctx, uint8_t *out) {
  if (!ctx || !out || ctx->alg < 1 || ctx->alg > 8) return -1;
  std::vector<uint8_t> rsp;
  // The reply is sized exactly: algorithm 6 gives 12 + 32 = 44 bytes.
  const int32_t r = run(Msg(YMRA_MD_FINAL_ID).u32(ctx->id), rsp, 12 + kMdLens[ctx->alg], "md_final");
  if (r == 1) std::memcpy(out, rsp.data() + 12, kMdLens[ctx->alg]);
  return r;
}

int32_t ymra_crypto_md_deinit(ymra_crypto_md_ctx *ctx) {
  if (!ctx) return -1;
  std::vector<uint8_t> rsp;
  return run(Msg(YMRA_MD_DEINIT_ID).u32(ctx->id), rsp, 12, "md_deinit");
}

// Hashes in one command without a context, so the algorithm is checked here before it indexes the
// length table.
int32_t ymra_crypto_md(uint32_t alg, const void *data, uint32_t len, uint8_t *out) {
  if (!out || alg < 1 || alg > 8 || (!data && len)) return -1;
  std::vector<uint8_t> rsp;
  const int32_t r = run(Msg(YMRA_MD_ID).u32(alg).u32(len).bytes(data, len), rsp, 12 + kMdLens[alg], "md");
  if (r == 1) std::memcpy(out, rsp.data() + 12, kMdLens[alg]);
  return r;
}

int32_t ymra_crypto_sym_init(ymra_crypto_sym_ctx *ctx) {
  if (!ctx) return -1;
  std::vector<uint8_t> rsp;
  const int32_t r = run(Msg(YMRA_AES_INIT_ID), rsp, 16, "sym_init");
  if (r == 1) ctx->id = rd32(rsp.data() + 12);
  return r;
}

int32_t ymra_crypto_sym_import_key(ymra_crypto_sym_ctx *ctx, const void *key, uint32_t len) {
  if (!ctx || !key) return -1;
  std::vector<uint8_t> rsp;
  // A named object and not a temporary, so that its buffer can still be reached after the run and
  // overwritten.
  Msg m(YMRA_AES_EXTERNAL_KEY_IMPORT_ID);
  m.u32(ctx->id).u32(len).bytes(key, len);
  const int32_t r = run(m, rsp, 12, "sym_import_key");
  std::memset(m.b.data(), 0, m.b.size());  // the request held the key
  return r;
}

// Takes a key in sealed form, such as the blob from ymra_crypto_ecc_derive, so this side does not
// handle the plain key.
int32_t ymra_crypto_sym_import_blob(ymra_crypto_sym_ctx *ctx, const void *blob, uint32_t len) {
  if (!ctx || !blob || !len) return -1;
  std::vector<uint8_t> rsp;
  return run(Msg(YMRA_AES_KEYBLOB_IMPORT_ID).u32(ctx->id).u32(len).bytes(blob, len), rsp, 12, "sym_import_blob");
}

// CBC over whole 16-byte blocks; no padding is added, so other lengths are refused. The iv is both
// input and output: on success it is overwritten with the one in the reply, so a caller who needs
// the starting value must keep a copy. The buffers in and out may be the same, because out is
// written only after the reply is complete.
int32_t ymra_crypto_sym_enc_dec(ymra_crypto_sym_ctx *ctx, int direction, const void *in, void *out, uint32_t len,
                                uint8_t iv[16]) {
  if (!ctx || !in || !out || !iv || len % 16 != 0) return -1;
  std::vector<uint8_t> rsp;
  Msg m(YMRA_AES_CBC_ENCDEC_ID);
  // A direction other than 1 is sent as 0. The IV has a fixed size and goes ahead of the data, the
  // same layout as in the reply.
  m.u32(ctx->id).u32(direction == 1 ? 1 : 0).u32(len).u32(1).bytes(iv, 16).bytes(in, len);
  const int32_t r = run(m, rsp, 28 + len, "sym_enc_dec");
  if (r == 1) {
    std::memcpy(iv, rsp.data() + 12, 16);
    std::memcpy(out, rsp.data() + 28, len);
  }
  // Both buffers may hold plaintext, depending on the direction, so both are overwritten, also
  // after a failure.
  std::memset(m.b.data(), 0, m.b.size());
  std::memset(rsp.data(), 0, rsp.size());
  return r;
}

// Reads ctx without a check, so it must not be null; ymra_crypto_sym_deinit is the variant that
// tests for that first.
int32_t crypto_aes_free(ymra_crypto_sym_ctx *ctx) {
  std::vector<uint8_t> rsp;
  return run(Msg(YMRA_AES_FREE_ID).u32(ctx->id), rsp, 12, "aes_free");
}

int32_t ymra_crypto_sym_deinit(ymra_crypto_sym_ctx *ctx) {
  if (!ctx) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "sym_deinit: no context");
    return -1;
  }
  return crypto_aes_free(ctx);
}

int32_t ymra_crypto_ecc_init(ymra_crypto_ecc_ctx *ctx) {
  if (!ctx) return -1;
  std::vector<uint8_t> rsp;
  const int32_t r = run(Msg(YMRA_ECC_INIT_ID).u32(2), rsp, 16, "ecc_init");
  // A key size of 0 means that no curve is set, and the public key export and the derivation
  // refuse such a context.
  if (r == 1) *ctx = ymra_crypto_ecc_ctx{rd32(rsp.data() + 12), 0};
  return r;
}

// The six strings go as hex text: first their lengths, then a word of 4, then the strings end to
// end, then a word of 1. A null entry ends the call before anything is sent.
int32_t ymra_crypto_ecc_set_dp(ymra_crypto_ecc_ctx *ctx, const char *const dp[6]) {
  if (!ctx || !dp) return -1;
  Msg m(YMRA_ECC_DP_INIT_ID);
  m.u32(ctx->id);
  size_t longest = 0;
  for (int i = 0; i < 6; i++) {
    if (!dp[i]) return -1;
    m.u32((uint32_t)std::strlen(dp[i]));
    // Only entries 2 to 5, from b to the order, decide the key size. For P-256 the longest has 64
    // digits, which gives 32 bytes below.
    if (i >= 2 && std::strlen(dp[i]) > longest) longest = std::strlen(dp[i]);
  }
  m.u32(4);
  for (int i = 0; i < 6; i++) m.bytes(dp[i], (uint32_t)std::strlen(dp[i]));
  m.u32(1);
  std::vector<uint8_t> rsp;
  const int32_t r = run(m, rsp, 12, "ecc_set_dp");
  if (r == 1) ctx->key_size = (uint32_t)(longest / 2);
  return r;
}

int32_t ymra_crypto_ecc_generate(ymra_crypto_ecc_ctx *ctx) {
  if (!ctx) return -1;
  std::vector<uint8_t> rsp;
  return run(Msg(YMRA_ECC_KEYPAIR_GENERATE_ID).u32(ctx->id), rsp, 12, "ecc_generate");
}

int32_t ymra_crypto_ecc_public(ymra_crypto_ecc_ctx *ctx, uint8_t x[32], uint8_t y[32]) {
  if (!ctx || !x || !y || ctx->key_size == 0 || ctx->key_size > 32) return -1;
  const uint32_t ks = ctx->key_size;
  std::vector<uint8_t> rsp;
  const int32_t r = run(Msg(YMRA_ECC_PUBLIC_KEY_EXPORT_ID).u32(ctx->id), rsp, 20 + 2 * ks, "ecc_public");
  // The reply states its own coordinate size at offset 16. If it differs from the context's, y
  // would be read from the wrong place, so a successful run is reported as 0 and x and y stay
  // untouched.
  if (r != 1 || rd32(rsp.data() + 16) != ks) return r == 1 ? 0 : r;
  std::memcpy(x, rsp.data() + 20, ks);
  std::memcpy(y, rsp.data() + 20 + ks, ks);
  return 1;
}

// Derives the shared secret with the peer's point (x, y) and returns it as a blob. On entry *len
// is the room in blob, on success the blob's length. With a null blob the room counts as 0 and a
// successful call only reports the length.
int32_t ymra_crypto_ecc_derive(ymra_crypto_ecc_ctx *ctx, const uint8_t x[32], const uint8_t y[32], uint8_t *blob,
                               uint16_t *len) {
  if (!ctx || !x || !y || !len || ctx->key_size == 0 || ctx->key_size > 32) return -1;
  const uint32_t ks = ctx->key_size;
  const uint16_t cap = blob ? *len : 0;
  Msg m(YMRA_ECDH_SHAREDKEY_DERIVE_ID);
  m.u32(ctx->id);
  // The room is a 16-bit field, low byte first: 80 goes as 50 00 in hex.
  m.b.push_back((uint8_t)cap);
  m.b.push_back((uint8_t)(cap >> 8));
  // The peer's point has a small header of its own, a zero word and the coordinate size, before x
  // and y.
  m.u32(0).u32(ks).bytes(x, ks).bytes(y, ks);
  std::vector<uint8_t> rsp;
  const int32_t r = run(m, rsp, 14 + cap + 1, "ecc_derive");
  if (r != 1) return r;
  const uint16_t n = (uint16_t)(rsp[12] | rsp[13] << 8);
  // A blob longer than the room is not copied in part: the call returns 0 and leaves blob and *len
  // as they were.
  if (blob && n > cap) return 0;
  if (blob) std::memcpy(blob, rsp.data() + 14, n);
  *len = n;
  return 1;
}

int32_t ymra_crypto_ecc_deinit(ymra_crypto_ecc_ctx *ctx) {
  if (!ctx) return -1;
  std::vector<uint8_t> rsp;
  return run(Msg(YMRA_ECC_DEINIT_ID).u32(ctx->id), rsp, 12, "ecc_deinit");
}

int32_t ymra_crypto_hmac(uint32_t alg, const void *key, uint32_t klen, const void *data, uint32_t n, uint8_t *out) {
  // Quillon MACs no empty key or message.
  if (!out || alg < 1 || alg > 8 || !key || !klen || !data || !n) return -1;
  Msg m(YMRA_HMAC_ID);
  m.u32(alg).u32(klen).u32(n).bytes(key, klen).bytes(data, n);
  std::vector<uint8_t> rsp;
  // Quillon wants room for the longest MAC it may answer with.
  const int32_t r = run(m, rsp, 12 + (kMdLens[alg] < 32 ? 32 : kMdLens[alg]), "hmac");
  if (r == 1) std::memcpy(out, rsp.data() + 12, kMdLens[alg]);
  std::memset(m.b.data(), 0, m.b.size());
  return r;
}

// Unlike ymra_crypto_hmac this checks neither the algorithm nor the key length, and passes both on
// as given. The MAC is 16 bytes.
int32_t ymra_crypto_cmac(uint32_t alg, const void *key, uint32_t klen, const void *data, uint32_t n,
                         uint8_t out[16]) {
  if (!out || !key || !data || n == 0) return -1;
  Msg m(YMRA_CMAC_ID);
  m.u32(alg).u32(klen).u32(n).bytes(key, klen).bytes(data, n);
  std::vector<uint8_t> rsp;
  const int32_t r = run(m, rsp, 44, "cmac");
  if (r == 1) std::memcpy(out, rsp.data() + 12, 16);
  std::memset(m.b.data(), 0, m.b.size());
  return r;
}

int32_t ymra_crypto_rsa_init(ymra_crypto_rsa_ctx *ctx, uint32_t padding, uint32_t hash) {
  if (!ctx) return -1;
  std::vector<uint8_t> rsp;
  const int32_t r = run(Msg(YMRA_RSA_INIT_ID).u32(padding).u32(hash), rsp, 16, "rsa_init");
  // With a key size of 0, rsa_keyed turns the context down until one of the two imports has
  // succeeded.
  if (r == 1) *ctx = ymra_crypto_rsa_ctx{rd32(rsp.data() + 12), 0};
  return r;
}

int32_t ymra_crypto_rsa_import_public(ymra_crypto_rsa_ctx *ctx, const uint8_t *n, uint32_t ln, const uint8_t *e,
                                      uint32_t le) {
  if (!ctx || !n || !e || !ln || !le || ln > YMRA_CRYPTO_RSA_MAX_BYTES) return -1;
  std::vector<uint8_t> rsp;
  const int32_t r =
      run(Msg(YMRA_RSA_PUBLIC_KEY_IMPORT_ID).u32(ctx->id).u32(ln).u32(le).bytes(n, ln).bytes(e, le), rsp, 12,
          "rsa_import_public");
  // The modulus length becomes the size of signatures and ciphertexts from here on, so buffers
  // passed to later calls must be that long.
  if (r == 1) ctx->key_size = ln;
  return r;
}

int32_t ymra_crypto_rsa_import_key(ymra_crypto_rsa_ctx *ctx, uint32_t padding, const uint8_t *n, uint32_t ln,
                                   const uint8_t *p, uint32_t lp, const uint8_t *q, uint32_t lq, const uint8_t *e,
                                   uint32_t le, const uint8_t *d, uint32_t ld) {
  if (!ctx || !n || !p || !q || !e || !d || !ln || ln > YMRA_CRYPTO_RSA_MAX_BYTES) return -1;
  Msg m(YMRA_RSA_EXTERNAL_KEY_IMPORT_ID);
  // The five lengths go in the same order as the five values after them: n, p, q, e, d. The values
  // carry no separators, so both lines must change together.
  m.u32(ctx->id).u32(padding).u32(ln).u32(lp).u32(lq).u32(le).u32(ld);
  m.bytes(n, ln).bytes(p, lp).bytes(q, lq).bytes(e, le).bytes(d, ld);
  std::vector<uint8_t> rsp;
  const int32_t r = run(m, rsp, 12, "rsa_import_key");
  std::memset(m.b.data(), 0, m.b.size());  // the request held the private key
  if (r == 1) ctx->key_size = ln;
  return r;
}

namespace {
constexpr uint32_t kRsaPublic = 0, kRsaPrivate = 1;  // the key a PKCS#1 operation uses
// Guards the calls below, which use key_size to size replies and to read or write the caller's
// buffers.
bool rsa_keyed(const ymra_crypto_rsa_ctx *ctx) {
  return ctx && ctx->key_size && ctx->key_size <= YMRA_CRYPTO_RSA_MAX_BYTES;
}
}  // namespace

// For a hash of 1 to 8 the digest length must match the table, such as 32 for 6. Hash 0 skips that
// test and sends hlen bytes as they are. The caller's sig must hold key_size bytes.
int32_t ymra_crypto_rsa_sign(ymra_crypto_rsa_ctx *ctx, uint32_t hash, const uint8_t *digest, uint32_t hlen,
                             uint8_t *sig) {
  if (!rsa_keyed(ctx) || !digest || !sig || hash > 8 || (hash && hlen != kMdLens[hash])) return -1;
  std::vector<uint8_t> rsp;
  const int32_t r = run(Msg(YMRA_RSA_SIGN_ID).u32(ctx->id).u32(kRsaPrivate).u32(hash).u32(hlen).bytes(digest, hlen),
                        rsp, 12 + ctx->key_size, "rsa_sign");
  if (r == 1) std::memcpy(sig, rsp.data() + 12, ctx->key_size);
  return r;
}

int32_t ymra_crypto_rsa_verify(ymra_crypto_rsa_ctx *ctx, uint32_t hash, const uint8_t *digest, uint32_t hlen,
                               const uint8_t *sig) {
  if (!rsa_keyed(ctx) || !digest || !sig || hash > 8 || (hash && hlen != kMdLens[hash])) return -1;
  std::vector<uint8_t> rsp;
  // No key blob (length 0): the context's own key verifies.
  return run(Msg(YMRA_RSA_VERIFY_ID).u32(ctx->id).u32(hash).u32(hlen).u32(0).bytes(digest, hlen).bytes(sig, ctx->key_size),
             rsp, 12, "rsa_verify");
}

// The input may not exceed the modulus size; what the padding takes from that is not checked here.
// The output is key_size bytes however short the input is.
int32_t ymra_crypto_rsa_encrypt(ymra_crypto_rsa_ctx *ctx, const uint8_t *in, uint32_t n, uint8_t *out) {
  if (!rsa_keyed(ctx) || !in || !out || n == 0 || n > ctx->key_size) return -1;
  std::vector<uint8_t> rsp;
  const int32_t r = run(Msg(YMRA_RSA_ENCRYPT_ID).u32(ctx->id).u32(kRsaPublic).u32(n).bytes(in, n), rsp,
                        12 + ctx->key_size, "rsa_encrypt");
  if (r == 1) std::memcpy(out, rsp.data() + 12, ctx->key_size);
  return r;
}

int32_t ymra_crypto_rsa_decrypt(ymra_crypto_rsa_ctx *ctx, const uint8_t *in, uint8_t *out, uint32_t *len) {
  if (!rsa_keyed(ctx) || !in || !out || !len) return -1;
  // The room offered is the smaller of the caller's buffer and the modulus size: with *len of 512
  // and a 256-byte key it is 256. The ciphertext itself is read as key_size bytes.
  const uint32_t cap = *len < ctx->key_size ? *len : ctx->key_size;
  std::vector<uint8_t> rsp;
  const int32_t r = run(Msg(YMRA_RSA_DECRYPT_ID).u32(ctx->id).u32(kRsaPrivate).u32(cap).bytes(in, ctx->key_size),
                        rsp, 16 + cap, "rsa_decrypt");
  // Can be read before the result is known, because the reply has at least 16 bytes and starts as
  // zeros.
  const uint32_t n = rd32(rsp.data() + 12);
  if (r == 1 && n <= cap) {
    std::memcpy(out, rsp.data() + 16, n);
    *len = n;
  }
  std::memset(rsp.data(), 0, rsp.size());
  // A successful run that claims more plaintext than there was room for becomes 0, with out and
  // *len unchanged.
  return r == 1 && n > cap ? 0 : r;
}

int32_t ymra_crypto_rsa_deinit(ymra_crypto_rsa_ctx *ctx) {
  if (!ctx) return -1;
  std::vector<uint8_t> rsp;
  return run(Msg(YMRA_RSA_DEINIT_ID).u32(ctx->id), rsp, 12, "rsa_deinit");
}

// CBC without padding gives as many bytes as it takes, so the first argument plays no part.
uint32_t crypto_sym_output_len(uint32_t, uint32_t len) { return len; }

// Gives 1 to 512 bytes per call, so 1200 bytes take three calls, such as 512, 512 and 176. After
// the argument check a failed run or a different count both return 0, and out is then untouched.
int32_t ymra_crypto_prng(void *out, uint32_t n) {
  if (!out || n == 0 || n > 512) return -1;
  std::vector<uint8_t> rsp;
  const int32_t r = run(Msg(YMRA_PRNG_ID).u32(n), rsp, 16 + n, "prng");
  if (r != 1 || rd32(rsp.data() + 12) != n) return 0;
  std::memcpy(out, rsp.data() + 16, n);
  return 1;
}

}  // extern "C"
