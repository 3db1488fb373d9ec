/*
 * GP RSA operations on the software RSA engine: encryption without
 * padding, with PKCS #1 v1.5 and with OAEP, and PKCS #1 v1.5 and PSS
 * signatures of a digest.
 *
 * Setting a key copies the values the mode needs (modulus and public
 * exponent; or modulus, private exponent and, when the key has them, the
 * CRT values) into engine big numbers owned by the operation; they are
 * wiped and freed with it.
 */
#include <string.h>

#include "farrow_rsa.h"
#include "gp_crypto_internal.h"

namespace {

// One algorithm: its class, the engine's padding, and the hash data for signatures or the OAEP
// mode for encryption. Fields that do not apply to the row are 0.
struct RsaRow {
  uint32_t algorithm, cls, padding, hash_id, digest_length, oaep_mode;
};
constexpr uint32_t kEnc = TEE_OPERATION_ASYMMETRIC_CIPHER, kSig = TEE_OPERATION_ASYMMETRIC_SIGNATURE;
// The last column goes to the engine unchanged and does not follow digest size: SHA-224 has 4
// while SHA-256 has 3.
constexpr RsaRow kRsa[] = {
    {TEE_ALG_RSA_NOPAD, kEnc, RSA_PAD_NONE, 0, 0, 0},
    {TEE_ALG_RSAES_PKCS1_V1_5, kEnc, RSA_PAD_PKCS1_ENCRYPT, 0, 0, 0},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA1, kEnc, RSA_PAD_OAEP, 0, 0, 2},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA224, kEnc, RSA_PAD_OAEP, 0, 0, 4},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA256, kEnc, RSA_PAD_OAEP, 0, 0, 3},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA384, kEnc, RSA_PAD_OAEP, 0, 0, 5},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA512, kEnc, RSA_PAD_OAEP, 0, 0, 6},
    {TEE_ALG_RSASSA_PKCS1_V1_5_MD5, kSig, RSA_PAD_PKCS1_SIGN, SW_HASH_MD5, 16, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA1, kSig, RSA_PAD_PKCS1_SIGN, SW_HASH_SHA1, 20, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA224, kSig, RSA_PAD_PKCS1_SIGN, SW_HASH_SHA224, 28, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, kSig, RSA_PAD_PKCS1_SIGN, SW_HASH_SHA256, 32, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA384, kSig, RSA_PAD_PKCS1_SIGN, SW_HASH_SHA384, 48, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA512, kSig, RSA_PAD_PKCS1_SIGN, SW_HASH_SHA512, 64, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA1, kSig, RSA_PAD_PSS, SW_HASH_SHA1, 20, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA224, kSig, RSA_PAD_PSS, SW_HASH_SHA224, 28, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA256, kSig, RSA_PAD_PSS, SW_HASH_SHA256, 32, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA384, kSig, RSA_PAD_PSS, SW_HASH_SHA384, 48, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA512, kSig, RSA_PAD_PSS, SW_HASH_SHA512, 64, 0},
};

// Null for an algorithm of another family. Code that dereferences the result without a test relies
// on rsa_of or on allocation having accepted the algorithm.
const RsaRow *row_of(uint32_t algorithm) {
  for (const RsaRow &r : kRsa)
    if (r.algorithm == algorithm) return &r;
  return nullptr;
}

// The engine's key record and the numbers it points to, in CryptoObj's
// data buffer.
struct RsaKey {
  vesk_rsa_key key;
  uint32_t bytes;  // the modulus's length
};

// Holds for operations from GPCrypto_allocateRsa, which sizes the data buffer to an RsaKey.
RsaKey *key_of(const CryptoObj *c) { return reinterpret_cast<RsaKey *>(c->data); }

// Treats the eight pointers as an array starting at e, so they can be allocated and freed in a
// loop. A member added between them in vesk_rsa_key, or moved out of the run, would break both
// loops.
s_bigint **fields(vesk_rsa_key &k) {
  return &k.e;  // e, d, n, p, q, qinv, dp, dq follow one another
}

// Wipes each number before freeing it. Null entries are skipped and freed ones set to null, so it
// works on a partly loaded key and can be called again.
void free_numbers(RsaKey *k) {
  s_bigint **f = fields(k->key);
  for (int i = 0; i < 8; i++) {
    if (!f[i]) continue;
    TEE_MemFill(f[i], 0, sizeof(s_bigint));
    vesk_util_free_s_bigint(f[i]);
    f[i] = nullptr;
  }
}

// Empty attributes count as absent, so a key pair whose CRT slots are unfilled is used with its
// private exponent alone.
const TEE_Attribute *attr(TEE_ObjectHandle o, uint32_t id) {
  for (uint32_t i = 0; i < o->attr_capacity; i++)
    if (o->attrs[i].attributeID == id && o->attrs[i].content.ref.length) return &o->attrs[i];
  return nullptr;
}

// Allocates the number, then reads the big-endian bytes into it. If the read fails the number
// stays in *into, and the caller releases it through free_numbers.
bool load(s_bigint **into, const TEE_Attribute *a) {
  if (!a || vesk_util_init_s_bigint(into) != 0) return false;
  return vesk_BIGINT_read_unsigned_bin(reinterpret_cast<BIGINT *>(*into),
                                       static_cast<const uint8_t *>(a->content.ref.buffer),
                                       a->content.ref.length) == 0;
}

// Entry check for encryption and decryption. It panics on a bad handle, another mode or a missing
// key, and also confirms that the algorithm has a row, which the callers then dereference without
// a test.
CryptoObj *rsa_of(TEE_OperationHandle op, uint32_t cls, uint32_t mode) {
  const TEE_Result r = GPCrypto_isTEEOperationHandleValid(op, cls);
  if (r != TEE_SUCCESS) TEE_Panic(r);
  CryptoObj *c = op->crypto;
  if (c->mode != mode || !(c->handle_state & TEE_HANDLE_FLAG_KEY_SET) || !row_of(c->algorithm))
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  return c;
}

// A count without a list panics here; an attribute that is not in the list gives null.
const TEE_Attribute *param(const TEE_Attribute *params, uint32_t count, uint32_t id) {
  if (count && !params) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  for (uint32_t i = 0; i < count; i++)
    if (params[i].attributeID == id) return &params[i];
  return nullptr;
}

// The label is borrowed from the caller's attribute, not copied, so the result must not outlive
// params. No label means null with length 0.
vesk_rsa_oaep_params oaep_of(const RsaRow &row, const TEE_Attribute *params, uint32_t count) {
  const TEE_Attribute *label = param(params, count, TEE_ATTR_RSA_OAEP_LABEL);
  return vesk_rsa_oaep_params{row.oaep_mode, label ? static_cast<const uint8_t *>(label->content.ref.buffer) : nullptr,
                              label ? label->content.ref.length : 0};
}

// Without a salt-length attribute the salt is as long as the digest, for example 32 bytes for
// SHA-256.
vesk_rsa_pss_params pss_of(const RsaRow &row, const TEE_Attribute *params, uint32_t count) {
  const TEE_Attribute *salt = param(params, count, TEE_ATTR_RSA_PSS_SALT_LENGTH);
  return vesk_rsa_pss_params{row.hash_id, salt ? salt->content.value.a : row.digest_length};
}

}  // namespace

extern "C" {

bool GPCrypto_isRsa(uint32_t algorithm) { return row_of(algorithm) != nullptr; }

TEE_Result GPCrypto_allocateRsa(TEE_OperationHandle *operation, uint32_t algorithm, uint32_t mode,
                                uint32_t maxKeySize) {
  const RsaRow *row = row_of(algorithm);
  if (!row) return TEE_ERROR_ITEM_NOT_FOUND;
  const bool enc = row->cls == kEnc;
  // Encryption algorithms take encrypt or decrypt, signature algorithms sign or verify.
  if (enc ? mode != TEE_MODE_ENCRYPT && mode != TEE_MODE_DECRYPT : mode != TEE_MODE_SIGN && mode != TEE_MODE_VERIFY)
    return TEE_ERROR_NOT_SUPPORTED;
  // 256 to 4096 bits in steps of 256. The 512-byte blocks in the encrypt and decrypt functions
  // correspond to the upper limit.
  if (maxKeySize < 256 || maxKeySize > 4096 || maxKeySize % 256) return TEE_ERROR_NOT_SUPPORTED;
  return GPCrypto_newAsymmetric(algorithm, row->cls, mode, maxKeySize, row->digest_length, sizeof(RsaKey), operation);
}

// Replaces the operation's key by engine numbers made from the object's attributes. A wrong key
// type or an incomplete key panics after the numbers already loaded are released.
void GPCrypto_setRsaKey(TEE_OperationHandle operation, TEE_ObjectHandle key) {
  CryptoObj *c = operation->crypto;
  RsaKey *k = key_of(c);
  // Releases the numbers of an earlier key first; load would otherwise overwrite the pointers to
  // them. On a new operation the pointers are null and nothing happens.
  free_numbers(k);
  const bool priv = c->mode == TEE_MODE_DECRYPT || c->mode == TEE_MODE_SIGN;
  // A public key is enough to encrypt or verify; decrypting and signing need the key pair.
  if ((key->type != TEE_TYPE_RSA_KEYPAIR && key->type != TEE_TYPE_RSA_PUBLIC_KEY) ||
      (priv && key->type != TEE_TYPE_RSA_KEYPAIR)) {
    vesk_log(VESK_LOG_FATAL, "Bad RSA mode");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  vesk_rsa_key &r = k->key;
  const TEE_Attribute *n = attr(key, TEE_ATTR_RSA_MODULUS);
  // The public exponent is required for private operations too. The && chain leaves later numbers
  // null when one fails.
  bool ok = load(&r.n, n) && load(&r.e, attr(key, TEE_ATTR_RSA_PUBLIC_EXPONENT));
  r.type = RSA_KEY_PUBLIC;
  if (ok && priv) {
    ok = load(&r.d, attr(key, TEE_ATTR_RSA_PRIVATE_EXPONENT));
    r.type = RSA_KEY_PRIVATE;
    const TEE_Attribute *crt[5] = {attr(key, TEE_ATTR_RSA_PRIME1), attr(key, TEE_ATTR_RSA_PRIME2),
                                   attr(key, TEE_ATTR_RSA_COEFFICIENT), attr(key, TEE_ATTR_RSA_EXPONENT1),
                                   attr(key, TEE_ATTR_RSA_EXPONENT2)};
    // The CRT form needs all five values. If one is absent, none is loaded and the type stays
    // RSA_KEY_PRIVATE, working with d.
    if (ok && crt[0] && crt[1] && crt[2] && crt[3] && crt[4]) {
      ok = load(&r.p, crt[0]) && load(&r.q, crt[1]) && load(&r.qinv, crt[2]) && load(&r.dp, crt[3]) &&
           load(&r.dq, crt[4]);
      r.type = RSA_KEY_PRIVATE_CRT;
    }
  }
  if (!ok) {
    free_numbers(k);
    vesk_log(VESK_LOG_FATAL, "attribute copy fail");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // The modulus's byte length without leading zeros.
  const auto *nb = static_cast<const uint8_t *>(n->content.ref.buffer);
  // A 129-byte attribute that starts with 00 and then a nonzero byte gives 128 bytes and 1024
  // bits. The bit count is a multiple of 8 even if the top byte has leading zero bits.
  uint32_t len = n->content.ref.length;
  while (len && !*nb) nb++, len--;
  // The length that input, output and signature sizes are checked against in the functions below.
  k->bytes = len;
  r.bits = len * 8;
}

// Releases the numbers but not the record that points to them.
void GPCrypto_freeRsa(CryptoObj *c) {
  if (c->data) free_numbers(key_of(c));
}

// Generates the pair in a temporary engine key, then copies all eight values into the object's
// slots. An unusable exponent is returned as an error; a bad size, an engine failure or a missing
// slot panics.
TEE_Result GPCrypto_rsaGenerate(TEE_ObjectHandle object, uint32_t keySize, const TEE_Attribute *params,
                                uint32_t paramCount) {
  if (keySize < 256 || keySize % 64 || keySize > object->max_size) {
    vesk_log(VESK_LOG_FATAL, "invalid RSA key size");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  static const uint8_t kF4[3] = {0x01, 0x00, 0x01};  // 65537 unless given
  const uint8_t *e = kF4;
  uint32_t e_len = sizeof kF4;
  // The public exponent is the one parameter accepted; anything else, or more than one, is
  // refused.
  if (paramCount) {
    if (paramCount != 1 || !params || params[0].attributeID != TEE_ATTR_RSA_PUBLIC_EXPONENT) {
      vesk_log(VESK_LOG_FATAL, "invalid RSA parameters");
      return TEE_ERROR_BAD_PARAMETERS;
    }
    e = static_cast<const uint8_t *>(params[0].content.ref.buffer);
    e_len = params[0].content.ref.length;
    while (e_len && !*e) e++, e_len--;
    // Bit length after leading zeros are skipped: 01 00 01 gives 2 * 8 + (32 - 31) = 17. An
    // exponent of length 0 is handled apart because it has no first byte to inspect.
    const uint32_t bits = e_len ? (e_len - 1) * 8 + (32 - (uint32_t)__builtin_clz(e[0])) : 0;
    // Oddness shows in the last byte, the least significant one. An exponent of zeros alone has
    // become empty by now and is refused here too.
    if (!e_len || !(e[e_len - 1] & 1)) {
      vesk_log(VESK_LOG_FATAL, "public exponent must be odd");
      return TEE_ERROR_BAD_PARAMETERS;
    }
    if (bits > 256) {
      vesk_log(VESK_LOG_FATAL, "public exponent too big: %d bits (max 256 bits)", (int)bits);
      return TEE_ERROR_BAD_PARAMETERS;
    }
    // With 16 bits or fewer refused and even values already gone, the smallest exponent that
    // passes is 65537; 3 has 2 bits and fails.
    if (bits <= 16) {
      vesk_log(VESK_LOG_FATAL, "public exponent too small: %d bits (min value 0x10001)", (int)bits);
      return TEE_ERROR_BAD_PARAMETERS;
    }
    // Exponents of 41 to 256 bits are well formed but answer NOT_SUPPORTED, unlike the malformed
    // ones above.
    if (e_len > 5) return TEE_ERROR_NOT_SUPPORTED;  // beyond the engine's 40-bit exponents
  }
  RsaKey *k = static_cast<RsaKey *>(TEE_Malloc(sizeof(RsaKey), 0));
  if (!k) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  s_bigint **f = fields(k->key);
  // The engine receives all eight numbers already allocated, and the copy below reads every one of
  // them.
  for (int i = 0; i < 8; i++)
    if (vesk_util_init_s_bigint(&f[i]) != 0) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  k->key.type = RSA_KEY_PAIR_CRT;
  // The size is passed in bytes. keySize is a multiple of 64 here, so the rounding changes
  // nothing: 2048 gives 256.
  const int gen = vesk_rsa_key_gen(&k->key, (keySize + 7) / 8, e, e_len);
  if (gen != 0) {
    vesk_log(VESK_LOG_FATAL, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__,
             paramCount ? "Error generating RSA key w/ passed Pub Key" : "Error generating RSA key w/ default Pub Key",
             (unsigned)gen);
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  // The values into the object's slots, each of its own length.
  const struct {
    uint32_t id;
    const s_bigint *v;
  } values[8] = {{TEE_ATTR_RSA_PRIVATE_EXPONENT, k->key.d}, {TEE_ATTR_RSA_PUBLIC_EXPONENT, k->key.e},
                 {TEE_ATTR_RSA_PRIME1, k->key.p},           {TEE_ATTR_RSA_PRIME2, k->key.q},
                 {TEE_ATTR_RSA_EXPONENT1, k->key.dp},       {TEE_ATTR_RSA_EXPONENT2, k->key.dq},
                 {TEE_ATTR_RSA_COEFFICIENT, k->key.qinv},   {TEE_ATTR_RSA_MODULUS, k->key.n}};
  // Room in each slot, in bytes, from the object's maximum size. keySize was checked against the
  // same maximum.
  const uint32_t room = (object->max_size + 7) / 8;
  for (const auto &v : values) {
    TEE_Attribute *slot = nullptr;
    for (uint32_t i = 0; i < object->attr_capacity; i++)
      if (object->attrs[i].attributeID == v.id) slot = &object->attrs[i];
    const uint32_t n = vesk_util_count_bytes(v.v);
    // The length is compared with the room before the conversion writes into the slot. The object
    // must have a slot for each of the eight values.
    if (!slot || n > room || _ce_util_to_unsigned_bin(v.v, static_cast<uint8_t *>(slot->content.ref.buffer), &room) != 0) {
      vesk_log(VESK_LOG_FATAL, "Error moving keys to attributes key");
      TEE_Panic(TEE_ERROR_GENERIC);
    }
    slot->content.ref.length = n;
  }
  // Wipes and frees the numbers before the record, which holds the pointers to them.
  free_numbers(k);
  TEE_Free(k);
  return TEE_SUCCESS;
}

// Encrypts one block with the public key. A destination that is too small is reported with the
// size needed, while input the padding cannot hold panics.
TEE_Result TEE_AsymmetricEncrypt(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                                 const void *srcData, uint32_t srcLen, void *destData, uint32_t *destLen) {
  CryptoObj *c = rsa_of(operation, kEnc, TEE_MODE_ENCRYPT);
  // A null destination is allowed with a length of 0; it then ends in the short-buffer answer
  // below, which is how a caller can ask for the size.
  if ((srcLen && !srcData) || !destLen || (!destData && *destLen)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  const RsaRow &row = *row_of(c->algorithm);
  RsaKey *k = key_of(c);
  if (*destLen < k->bytes) {
    *destLen = k->bytes;
    return TEE_ERROR_SHORT_BUFFER;
  }
  const vesk_rsa_oaep_params oaep = oaep_of(row, params, paramCount);
  uint8_t block[512];
  const uint8_t *in = static_cast<const uint8_t *>(srcData);
  if (row.padding == RSA_PAD_NONE) {  // a shorter input is the same value with leading zeros
    // Without padding the input may be at most as long as the modulus. With a 128-byte modulus, a
    // 3-byte input gets 125 zero bytes in front.
    if (srcLen > k->bytes) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
    memset(block, 0, k->bytes - srcLen);
    memcpy(block + k->bytes - srcLen, in, srcLen);
    in = block, srcLen = k->bytes;
  }
  // Goes in as the room in the destination and comes back as the length written.
  uint32_t out = *destLen;
  const int r = vesk_rsa_encrypt(&k->key, row.padding, row.padding == RSA_PAD_OAEP ? &oaep : nullptr, in, srcLen,
                                 static_cast<uint8_t *>(destData), &out);
  if (r == RSA_ERR_TOO_LONG || r == -6) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);  // a message the padding cannot hold
  if (r != 0) return TEE_ERROR_GENERIC;
  *destLen = out;
  return TEE_SUCCESS;
}

// Decrypts into a local buffer and copies out at the end, so destData is untouched on failure.
// Each path after the decryption wipes that buffer.
TEE_Result TEE_AsymmetricDecrypt(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                                 const void *srcData, uint32_t srcLen, void *destData, uint32_t *destLen) {
  CryptoObj *c = rsa_of(operation, kEnc, TEE_MODE_DECRYPT);
  if (!srcData || !destLen || (!destData && *destLen)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  const RsaRow &row = *row_of(c->algorithm);
  RsaKey *k = key_of(c);
  // A ciphertext is exactly as long as the modulus; other lengths are returned as an error, not a
  // panic.
  if (srcLen != k->bytes) return TEE_ERROR_BAD_PARAMETERS;
  const vesk_rsa_oaep_params oaep = oaep_of(row, params, paramCount);
  uint8_t plain[512];
  uint32_t out = sizeof plain;
  const int r = vesk_rsa_decrypt(&k->key, row.padding, row.padding == RSA_PAD_OAEP ? &oaep : nullptr,
                                 static_cast<const uint8_t *>(srcData), srcLen, plain, &out);
  // All engine failures give one code, the same as for a wrong length, so the caller cannot tell
  // which check failed.
  if (r != 0) {
    TEE_MemFill(plain, 0, sizeof plain);
    return TEE_ERROR_BAD_PARAMETERS;  // a ciphertext whose padding does not check
  }
  // The plaintext's length is known after decryption and not before, so this answer gives the
  // exact size and the caller has to decrypt again.
  if (*destLen < out) {
    *destLen = out;
    TEE_MemFill(plain, 0, sizeof plain);
    return TEE_ERROR_SHORT_BUFFER;
  }
  memcpy(destData, plain, out);
  TEE_MemFill(plain, 0, sizeof plain);
  *destLen = out;
  return TEE_SUCCESS;
}

// Uses the operation directly, without rsa_of: handle, mode and key must have been checked by the
// caller, or row and k would not be valid.
TEE_Result GPCrypto_rsaSign(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                            const void *digest, uint32_t digestLen, void *signature, uint32_t *signatureLen) {
  CryptoObj *c = operation->crypto;
  const RsaRow &row = *row_of(c->algorithm);
  RsaKey *k = key_of(c);
  // A signature is as long as the modulus, 256 bytes for 2048 bits, whatever the padding.
  if (*signatureLen < k->bytes) {
    *signatureLen = k->bytes;
    return TEE_ERROR_SHORT_BUFFER;
  }
  const vesk_rsa_pss_params pss = pss_of(row, params, paramCount);
  uint32_t out = *signatureLen;
  // The PSS parameters are passed for that padding alone. An engine failure panics, leaving the
  // short buffer as the one error a caller gets back.
  if (vesk_rsa_sign_hash(&k->key, row.padding, row.padding == RSA_PAD_PSS ? &pss : nullptr, row.hash_id,
                         static_cast<const uint8_t *>(digest), digestLen, static_cast<uint8_t *>(signature),
                         &out) != 0)
    TEE_Panic(TEE_ERROR_GENERIC);
  *signatureLen = out;
  return TEE_SUCCESS;
}

// Has the same preconditions as signing. A wrong length and any engine failure both answer
// TEE_ERROR_SIGNATURE_INVALID.
TEE_Result GPCrypto_rsaVerify(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                              const void *digest, uint32_t digestLen, const void *signature, uint32_t signatureLen) {
  CryptoObj *c = operation->crypto;
  const RsaRow &row = *row_of(c->algorithm);
  RsaKey *k = key_of(c);
  if (signatureLen != k->bytes) return TEE_ERROR_SIGNATURE_INVALID;
  // The salt length must match the one used for signing; when neither side passes it, both fall
  // back to the digest length.
  const vesk_rsa_pss_params pss = pss_of(row, params, paramCount);
  return vesk_rsa_verify_signature(&k->key, row.padding, row.padding == RSA_PAD_PSS ? &pss : nullptr, row.hash_id,
                                   static_cast<const uint8_t *>(digest), digestLen,
                                   static_cast<const uint8_t *>(signature), signatureLen) == 0
             ? TEE_SUCCESS
             : TEE_ERROR_SIGNATURE_INVALID;
}

}  // extern "C"
