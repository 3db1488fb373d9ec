/*
 * The trusted storage's protection: two per-TA keys from vesk_kdf (the
 * trusted OS binds the calling TA into the derivation), AES-256-CTR with a
 * fresh IV per segment write, SHA-256 of each encrypted segment, and
 * HMAC-SHA256 of meta-data, index and "vTable". The keys are derived once
 * per context and copied into each record, which wipes them when freed.
 */
#include "gp_storage_layers.h"

namespace gp_storage {

/* Derivation texts of the two storage keys: fixed for the life of a device. */
constexpr char kCipherLabel[] = "Farrow trusted storage cipher key";     /* 33 */
constexpr char kCipherContext[] = "object attributes and data segments"; /* 35 */
constexpr char kHmacLabel[] = "Farrow trusted storage HMAC key";         /* 31 */
constexpr char kHmacContext[] = "meta-data, index and version table";   /* 34 */
static_assert(sizeof kCipherLabel - 1 == 33 && sizeof kCipherContext - 1 == 35 && sizeof kHmacLabel - 1 == 31,
              "the derivation texts keep their lengths");

/* ---- protection ---------------------------------------------------------------------------- */

TEE_Result crypto_Generate_Keys(Rec *r) {
  GPStorageContext *c = sctx();
  if (!c->keys_derived) {
    if (vesk_kdf(nullptr, 32, kCipherLabel, sizeof kCipherLabel - 1, kCipherContext, sizeof kCipherContext - 1,
                 c->cipher_key, 32) != 0 ||
        vesk_kdf(nullptr, 32, kHmacLabel, sizeof kHmacLabel - 1, kHmacContext, sizeof kHmacContext - 1, c->hmac_key,
                 32) != 0) {
      wipe(c->cipher_key, 32);
      wipe(c->hmac_key, 32);
      FAIL(TEE_ERROR_GENERIC);
    }
    c->keys_derived = 1;
  }
  if (r && !r->keys_copied) {
    memcpy(r->cipher_key, c->cipher_key, 32);
    memcpy(r->hmac_key, c->hmac_key, 32);
    r->keys_copied = 1;
  }
  return TEE_SUCCESS;
}

const uint8_t *cipher_key(const Rec *r) { return r ? r->cipher_key : sctx()->cipher_key; }
const uint8_t *hmac_key(const Rec *r) { return r ? r->hmac_key : sctx()->hmac_key; }

/* AES-256-CTR in place under the record's cipher key. */
TEE_Result ctr(const Rec *r, uint8_t *buf, uint32_t len, const uint8_t iv[16]) {
  uint32_t h = 0;
  if (vesk_SW_Cipher_Init(&h, SW_CIPHER_AES256) != 0) FAIL(TEE_ERROR_GENERIC);
  const uint32_t mode = SW_CIPHER_MODE_CTR, dir = SW_CIPHER_ENCRYPT;
  SwBufDesc in{buf, len}, od{buf, len};
  SwBufList ol{&od, 1};
  const uint32_t e = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_MODE, &mode, 4) |
                     vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_DIRECTION, &dir, 4) |
                     vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_KEY, cipher_key(r), 32) |
                     vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_IV, iv, 16) | vesk_SW_CipherData(h, &in, 1, &ol);
  vesk_SW_Cipher_DeInit(&h);
  if (e != 0) FAIL(TEE_ERROR_GENERIC);
  return TEE_SUCCESS;
}

TEE_Result gpCrypto_Encrypt(Rec *r, uint8_t *buf, uint32_t len, uint8_t iv[16]) {
  const TEE_Result k = crypto_Generate_Keys(r);
  if (k != 0) return k;
  if (vesk_prng_getdata(iv, 16) != 16) FAIL(TEE_ERROR_GENERIC);
  if (!buf || !len) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return ctr(r, buf, len, iv);
}

TEE_Result gpCrypto_Decrypt(Rec *r, uint8_t *buf, uint32_t len, const uint8_t iv[16]) {
  const TEE_Result k = crypto_Generate_Keys(r);
  if (k != 0) return k;
  if (!buf || !len) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return ctr(r, buf, len, iv);
}

TEE_Result hmac(const Rec *r, const uint8_t *data, uint32_t len, uint8_t out[32]) {
  SwBufDesc in{const_cast<uint8_t *>(data), len}, od{out, 32};
  SwBufList ol{&od, 1};
  if (vesk_SW_Hmac(hmac_key(r), 32, &in, 1, &ol, SW_HASH_SHA256) != 0) FAIL(TEE_ERROR_GENERIC);
  return TEE_SUCCESS;
}

TEE_Result gpCrypto_Integrity_Protect(Rec *r, const uint8_t *data, uint32_t len, uint8_t *hash, uint8_t *mac) {
  const TEE_Result k = crypto_Generate_Keys(r);
  if (k != 0) return k;
  if (hash && sha_digest(SW_HASH_SHA256, data, len, hash) != 0) FAIL(TEE_ERROR_GENERIC);
  if (mac) return hmac(r, data, len, mac);
  return TEE_SUCCESS;
}

/* TEE_ERROR_MAC_INVALID on a mismatch; both comparisons run whole. */
TEE_Result gpCrypto_Integrity_Verify(Rec *r, const uint8_t *data, uint32_t len, const uint8_t *hash,
                                     const uint8_t *mac) {
  const TEE_Result k = crypto_Generate_Keys(r);
  if (k != 0) return k;
  uint8_t v[32];
  int differ = 0;
  if (hash) {
    if (sha_digest(SW_HASH_SHA256, data, len, v) != 0) FAIL(TEE_ERROR_GENERIC);
    differ |= timesafe_memcmp(v, hash, 32);
  }
  if (mac) {
    const TEE_Result h = hmac(r, data, len, v);
    if (h != 0) return h;
    differ |= timesafe_memcmp(v, mac, 32);
  }
  return differ ? TEE_ERROR_MAC_INVALID : TEE_SUCCESS;
}

}  // namespace gp_storage
