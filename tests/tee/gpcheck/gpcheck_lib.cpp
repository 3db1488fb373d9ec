/*
 * gpcheck's commands of the library's own C API (ids 70-99). Words in p0
 * are little-endian u32s; key components, signatures and points are
 * big-endian bytes. A refusal of the library answers TEE_ERROR_GENERIC, a
 * signature that does not verify TEE_ERROR_SIGNATURE_INVALID.
 *
 *   70 software hash: p0 {u32 hash id (7 MD5, 8 SM3, 2-6 SHA)}, p1 the
 *      message (fed as its first third, then the rest), p2 out the digest
 *   71 key derivation: p0 {u32 algorithm (1 counter, 4 PBKDF2), u32
 *      function (0 HMAC, 1 CMAC), u32 engine hash or cipher id, u32 counter
 *      bytes, u32 counter position (3 before, 4 after), u32 output bytes,
 *      u32 iterations}, p1 the key or password, p2 the fixed input or
 *      salt, p3 out the output
 *   72 SM2 sign: p0 d (32) || X || Y (64), p1 the distinguishing id, p2
 *      the message, p3 out r || s (64)
 *   73 SM2 verify: p0 X || Y, p1 the id, p2 the message, p3 r || s
 *   74 SM2 decrypt: p0 d || X || Y, p1 04 || C1 || C2 || C3, p2 out the
 *      plaintext (its size is the plaintext length)
 *   75 ECIES encrypt: p0 {u32 curve, kdf, mac, key size} || Qx || Qy (L
 *      bytes each), p1 the associated data, p2 the message, p3 out the
 *      ciphertext
 *   76 ECIES decrypt: p0 {the four words} || d (L), p1 the ciphertext, p2
 *      out the message, p3 out the associated data
 *   77 P-256 verify: p0 the digest, p1 X || Y, p2 r || s
 *   78 P-256 sign with a new key: p0 the digest, p1 out X || Y || r || s
 */
#include <string.h>

#include "farrow_crypto.h"
#include "gpcheck.h"

namespace {

enum : uint32_t {
  kSwHash = 70, kKdf = 71, kSm2Sign = 72, kSm2Verify = 73, kSm2Decrypt = 74, kEciesEncrypt = 75,
  kEciesDecrypt = 76, kP256Verify = 77, kP256Sign = 78,
};

constexpr uint32_t kIn = TEE_PARAM_TYPE_MEMREF_INPUT, kOut = TEE_PARAM_TYPE_MEMREF_OUTPUT;

const uint8_t *in(const TEE_Param &p) { return static_cast<const uint8_t *>(p.memref.buffer); }
uint8_t *out(TEE_Param &p) { return static_cast<uint8_t *>(p.memref.buffer); }

uint32_t word(const TEE_Param &p, uint32_t i) {
  const uint8_t *b = in(p) + 4 * i;
  return p.memref.size < 4 * (i + 1) ? 0
                                     : uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

TEE_Result status(uint32_t r) { return r == 0 ? TEE_SUCCESS : TEE_ERROR_GENERIC; }

TEE_Result sw_hash(TEE_Param p[4]) {
  uint32_t ctx = 0;
  if (vesk_SW_Hash_Init(&ctx, word(p[0], 0)) != SW_RES_OK) return TEE_ERROR_NOT_SUPPORTED;
  const uint32_t n = p[1].memref.size, first = n / 3;
  SwBufDesc parts[2] = {{const_cast<uint8_t *>(in(p[1])), first}, {const_cast<uint8_t *>(in(p[1])) + first, n - first}};
  uint8_t dummy = 0;
  if (n == 0) parts[0].data = parts[1].data = &dummy;
  SwBufDesc o = {out(p[2]), p[2].memref.size};
  SwBufList l = {&o, 1};
  uint32_t r = vesk_SW_Hash_Update(ctx, parts, 2);
  if (r == SW_RES_OK) r = vesk_SW_Hash_Final(ctx, &l);
  vesk_SW_Hash_Deinit(&ctx);
  return status(r);
}

TEE_Result kdf(TEE_Param p[4]) {
  const uint32_t alg = word(p[0], 0), len = word(p[0], 5);
  if (len > p[3].memref.size) return TEE_ERROR_SHORT_BUFFER;
  uint32_t h = 0, r = vesk_SW_KDF_Init(&h, alg);
  const auto set = [&](uint32_t id, uint32_t v, const void *b = nullptr, uint32_t n = 0) {
    if (r == 0) r = vesk_SW_KDF_SetParam(h, id, v, n ? b : nullptr, n, nullptr);
  };
  set(SW_KDF_PARAM_FUNCTION, word(p[0], 1));
  set(word(p[0], 1) ? SW_KDF_PARAM_CIPHER : SW_KDF_PARAM_HASH, word(p[0], 2));
  set(SW_KDF_PARAM_LENGTH, len);
  if (alg == SW_KDF_PBKDF2) {
    set(SW_KDF_PARAM_PASSWORD, 0, in(p[1]), p[1].memref.size);
    set(SW_KDF_PARAM_SALT, 0, in(p[2]), p[2].memref.size);
    set(SW_KDF_PARAM_ITERATIONS, word(p[0], 6));
  } else {
    set(SW_KDF_PARAM_CTR_LEN, word(p[0], 3));
    set(SW_KDF_PARAM_CTR_POS, word(p[0], 4));
    set(SW_KDF_PARAM_KEY, 0, in(p[1]), p[1].memref.size);
    set(SW_KDF_PARAM_FIXED_INPUT, 0, in(p[2]), p[2].memref.size);
  }
  if (r == 0) r = vesk_SW_KDF_Derive(h);
  if (r == 0) r = vesk_SW_KDF_SetParam(h, SW_KDF_PARAM_OUTPUT, 0, out(p[3]), p[3].memref.size, nullptr);
  if (h) vesk_SW_KDF_DeInit(&h);
  p[3].memref.size = len;
  return status(r);
}

// ---- SM2 -------------------------------------------------------------------------------------------
const char *const kSm2Curve[6] = {
    "fffffffeffffffffffffffffffffffffffffffff00000000ffffffffffffffff",
    "fffffffeffffffffffffffffffffffffffffffff00000000fffffffffffffffc",
    "28e9fa9e9d9f5e344d5a9e4bcf6509a7f39789f515ab8f92ddbcbd414d940e93",
    "32c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7",
    "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0",
    "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123",
};
const uint32_t kSm2Ids[6] = {SW_PKEY_CTRL_P, SW_PKEY_CTRL_A, SW_PKEY_CTRL_B, SW_PKEY_CTRL_GX, SW_PKEY_CTRL_GY,
                             SW_PKEY_CTRL_N};

int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// An SM2 object on the standard curve with the keys and id given (null: none).
uint32_t sm2(const uint8_t *d, const uint8_t *xy, const TEE_Param *id, uint32_t *h) {
  *h = vesk_pkey_new();
  if (!*h) return 7;
  uint32_t r = vesk_pkey_init(*h, SW_PKEY_SM2, 0);
  for (int i = 0; i < 6 && r == 0; i++) {
    uint8_t v[32];
    for (int k = 0; k < 32; k++) v[k] = (uint8_t)(nibble(kSm2Curve[i][2 * k]) << 4 | nibble(kSm2Curve[i][2 * k + 1]));
    r = vesk_pkey_ctrl(*h, kSm2Ids[i], 0, v, 32, nullptr);
  }
  const uint8_t one[8] = {1};
  if (r == 0) r = vesk_pkey_ctrl(*h, SW_PKEY_CTRL_COFACTOR, 0, one, 8, nullptr);
  if (r == 0 && d) r = vesk_pkey_ctrl(*h, SW_PKEY_CTRL_PRIVATE, 0, d, 32, nullptr);
  if (r == 0 && xy) r = vesk_pkey_ctrl(*h, SW_PKEY_CTRL_PUBLIC, 0, xy, 64, nullptr);
  if (r == 0 && id && id->memref.size)
    r = vesk_pkey_ctrl(*h, SW_PKEY_CTRL_ID, 0, id->memref.buffer, id->memref.size, nullptr);
  return r;
}

TEE_Result sm2_sign(TEE_Param p[4]) {
  if (p[0].memref.size != 96 || p[3].memref.size < 64) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t h = 0, written = 0;
  uint32_t r = sm2(in(p[0]), in(p[0]) + 32, &p[1], &h);
  if (r == 0) r = vesk_pkey_sign(h, p[2].memref.buffer, p[2].memref.size, out(p[3]), p[3].memref.size, &written);
  vesk_pkey_free(h);
  p[3].memref.size = written;
  return status(r);
}

TEE_Result sm2_verify(TEE_Param p[4]) {
  if (p[0].memref.size != 64) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t h = 0;
  uint32_t r = sm2(nullptr, in(p[0]), &p[1], &h);
  if (r == 0) r = vesk_pkey_verify(h, p[2].memref.buffer, p[2].memref.size, p[3].memref.buffer, p[3].memref.size);
  vesk_pkey_free(h);
  return r == 0x900006u ? TEE_ERROR_SIGNATURE_INVALID : status(r);
}

TEE_Result sm2_decrypt(TEE_Param p[4]) {
  if (p[0].memref.size != 96) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t h = 0, written = 0;
  uint32_t r = sm2(in(p[0]), in(p[0]) + 32, nullptr, &h);
  if (r == 0) r = vesk_pkey_decrypt(h, p[1].memref.buffer, p[1].memref.size, out(p[2]), p[2].memref.size, &written);
  vesk_pkey_free(h);
  return status(r);
}

// ---- ECIES -----------------------------------------------------------------------------------------
const uint32_t kEciesLen[5] = {28, 32, 48, 66, 32};

TEE_Result ecies(uint32_t cmd, TEE_Param p[4]) {
  if (p[0].memref.size < 16) return TEE_ERROR_BAD_PARAMETERS;
  const SwEciesParams params = {word(p[0], 0), word(p[0], 1), word(p[0], 2), word(p[0], 3)};
  if (params.curve > 4) return TEE_ERROR_BAD_PARAMETERS;
  const uint32_t L = kEciesLen[params.curve];
  if (p[0].memref.size != 16 + (cmd == kEciesEncrypt ? 2 * L : L)) return TEE_ERROR_BAD_PARAMETERS;
  static SwEciesContext ctx;  // 1.6 KiB: kept off the stack
  uint32_t r = vesk_SW_ECIES_init(&ctx, &params);
  const uint8_t *key = in(p[0]) + 16;
  if (cmd == kEciesEncrypt) {
    SwEccAffinePoint q = {};
    if (r == 0 && (vesk_SW_GENERIC_ECC_binary_to_bigval(&q.x, key, L, &ctx.ecc, SW_ECC_KIND_X) != 0 ||
                   vesk_SW_GENERIC_ECC_binary_to_bigval(&q.y, key + L, L, &ctx.ecc, SW_ECC_KIND_Y) != 0))
      r = 0x10;
    const void *k = &q;
    const uint8_t *aad = in(p[1]);
    uint32_t aad_len = p[1].memref.size, len = p[3].memref.size;
    if (r == 0) r = vesk_SW_ECIES_update(&ctx, &k, SW_ECIES_ENCRYPT, in(p[2]), p[2].memref.size, &aad, &aad_len, out(p[3]), &len);
    p[3].memref.size = len;
  } else {
    SwEccBigval d = {};
    if (r == 0 && vesk_SW_GENERIC_ECC_binary_to_bigval(&d, key, L, &ctx.ecc, SW_ECC_KIND_PRIVATE) != 0) r = 0x10;
    const void *k = &d;
    const uint8_t *aad = nullptr;
    uint32_t aad_len = 0, len = p[2].memref.size;
    if (r == 0) r = vesk_SW_ECIES_update(&ctx, &k, SW_ECIES_DECRYPT, in(p[1]), p[1].memref.size, &aad, &aad_len, out(p[2]), &len);
    p[2].memref.size = r == 0 ? len : 0;
    if (r == 0 && aad_len <= p[3].memref.size) memcpy(out(p[3]), aad, aad_len);
    p[3].memref.size = r == 0 ? aad_len : 0;
    memset(&d, 0, sizeof d);
  }
  vesk_SW_ECIES_finish(&ctx);
  return status(r);
}

// ---- fixed-curve P-256 -------------------------------------------------------------------------------
SwP256Bigval val(const uint8_t *b) {
  SwP256Bigval v;
  vesk_ECC_hash_to_bigval(&v, b, 32);
  return v;
}
void put(uint8_t *b, const SwP256Bigval &v) {
  for (int i = 0; i < 32; i++) b[31 - i] = (uint8_t)(v.w[i / 4] >> (8 * (i % 4)));
}

TEE_Result p256_verify(TEE_Param p[4]) {
  if (p[1].memref.size != 64 || p[2].memref.size != 64) return TEE_ERROR_BAD_PARAMETERS;
  SwP256Bigval e;
  vesk_ECC_hash_to_bigval(&e, in(p[0]), p[0].memref.size);
  const SwP256Point q = {val(in(p[1])), val(in(p[1]) + 32), 0};
  const SwP256Signature sig = {val(in(p[2])), val(in(p[2]) + 32)};
  return vesk_SW_ECDSA_Verify(&e, &q, &sig) == 0 ? TEE_SUCCESS : TEE_ERROR_SIGNATURE_INVALID;
}

TEE_Result p256_sign(TEE_Param p[4]) {
  if (p[1].memref.size < 128) return TEE_ERROR_BAD_PARAMETERS;
  SwP256Bigval e, d;
  SwP256Point q;
  SwP256Signature sig;
  vesk_ECC_hash_to_bigval(&e, in(p[0]), p[0].memref.size);
  if (vesk_SW_ECC_PubPrivate_Key_generate(&q, &d) != 0 || vesk_SW_ECDSA_Sign(&e, &d, &sig) != 0) return TEE_ERROR_GENERIC;
  memset(&d, 0, sizeof d);
  put(out(p[1]), q.x);
  put(out(p[1]) + 32, q.y);
  put(out(p[1]) + 64, sig.r);
  put(out(p[1]) + 96, sig.s);
  p[1].memref.size = 128;
  return TEE_SUCCESS;
}

}  // namespace

extern "C" TEE_Result gpcheck_lib(uint32_t command, uint32_t types, TEE_Param p[4]) {
  const auto want = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return types == TEE_PARAM_TYPES(a, b, c, d); };
  switch (command) {
    case kSwHash: return want(kIn, kIn, kOut, 0) ? sw_hash(p) : TEE_ERROR_BAD_PARAMETERS;
    case kKdf: return want(kIn, kIn, kIn, kOut) ? kdf(p) : TEE_ERROR_BAD_PARAMETERS;
    case kSm2Sign: return want(kIn, kIn, kIn, kOut) ? sm2_sign(p) : TEE_ERROR_BAD_PARAMETERS;
    case kSm2Verify: return want(kIn, kIn, kIn, kIn) ? sm2_verify(p) : TEE_ERROR_BAD_PARAMETERS;
    case kSm2Decrypt: return want(kIn, kIn, kOut, 0) ? sm2_decrypt(p) : TEE_ERROR_BAD_PARAMETERS;
    case kEciesEncrypt: return want(kIn, kIn, kIn, kOut) ? ecies(command, p) : TEE_ERROR_BAD_PARAMETERS;
    case kEciesDecrypt: return want(kIn, kIn, kOut, kOut) ? ecies(command, p) : TEE_ERROR_BAD_PARAMETERS;
    case kP256Verify: return want(kIn, kIn, kIn, 0) ? p256_verify(p) : TEE_ERROR_BAD_PARAMETERS;
    case kP256Sign: return want(kIn, kOut, 0, 0) ? p256_sign(p) : TEE_ERROR_BAD_PARAMETERS;
    default: return TEE_ERROR_NOT_SUPPORTED;
  }
}
