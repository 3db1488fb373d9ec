/*
 * Key blobs: how keys and secrets leave Quillon.
 *
 * Layout: IV (16 random bytes) | AES-128-CBC of the content padded with
 * zeros to a multiple of 16 | HMAC-SHA-256 over IV and ciphertext (32
 * bytes). A blob opens only when its tag verifies (compared in constant
 * time), so a changed blob is refused instead of opening to wrong bytes.
 *
 * Keys: two derivations of the hardware key (vesk_kdf), one label each, so
 * blobs survive restarts of the application; they exist in plain only for
 * one seal or open and are wiped after it. HWKEY_OPTION_ID option 0 keys
 * both derivations with a fixed key instead: the build setting
 * QUILLON_HWKEY (32 hexadecimal digits), which has no default; without it
 * the option is refused. The choice is fixed by the first blob operation of
 * a run.
 */
#include <mbedtls/aes.h>

#include "quillon_internal.h"

#ifndef QUILLON_HWKEY
#define QUILLON_HWKEY ""
#endif

namespace {

const char kEncLabel[] = "QuillonBlb";
const char kMacLabel[] = "QuillonMac";
const char kContext[] = "blob-key-2";

bool g_fixed_key = false;   // option 0 was given
bool g_key_chosen = false;  // a blob operation ran: the key source is fixed

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* The configured fixed key: true with 16 bytes. */
bool fixed_key(uint8_t out[16]) {
  const char *hex = QUILLON_HWKEY;
  if (strlen(hex) != 32) return false;
  for (int i = 0; i < 16; i++) {
    const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = (uint8_t)(hi << 4 | lo);
  }
  return true;
}

struct BlobKeys {
  uint8_t enc[16];
  uint8_t mac[32];
  ~BlobKeys() {
    q_wipe(enc, sizeof enc);
    q_wipe(mac, sizeof mac);
  }
};

bool derive(BlobKeys &k) {
  g_key_chosen = true;
  uint8_t fixed[16];
  const bool use_fixed = g_fixed_key && fixed_key(fixed);
  if (g_fixed_key && !use_fixed) return false;
  const void *in = use_fixed ? fixed : nullptr;
  const uint32_t in_len = use_fixed ? 16 : 0;
  const uint32_t ctx_len = (uint32_t)strlen(kContext);
  const bool ok = vesk_kdf(in, in_len, kEncLabel, (uint32_t)strlen(kEncLabel), kContext, ctx_len, k.enc, 16) == 0 &&
                  vesk_kdf(in, in_len, kMacLabel, (uint32_t)strlen(kMacLabel), kContext, ctx_len, k.mac, 32) == 0;
  q_wipe(fixed, sizeof fixed);
  return ok;
}

bool cbc(const uint8_t key[16], bool enc, const uint8_t iv_in[16], const uint8_t *in, uint8_t *out, uint32_t n) {
  uint8_t iv[16];
  memcpy(iv, iv_in, 16);
  mbedtls_aes_context a;
  mbedtls_aes_init(&a);
  int rc = enc ? mbedtls_aes_setkey_enc(&a, key, 128) : mbedtls_aes_setkey_dec(&a, key, 128);
  if (rc == 0) rc = mbedtls_aes_crypt_cbc(&a, enc ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, n, iv, in, out);
  mbedtls_aes_free(&a);
  return rc == 0;
}

}  // namespace

uint32_t q_blob_len(uint32_t content_len) { return ((content_len + 15) & ~15u) + QBLOB_OVERHEAD; }

int secure_blob_encapsulate(const uint8_t *data, uint32_t len, uint8_t *blob, uint32_t *blob_len) {
  if (!data || !blob_len || len == 0 || len > 0x10000) return 0;
  const uint32_t padded = (len + 15) & ~15u, need = padded + QBLOB_OVERHEAD;
  if (!blob) {
    *blob_len = need;
    return 1;
  }
  if (*blob_len < need) return -1;
  BlobKeys k;
  if (!derive(k) || !q_random(blob, QBLOB_IV)) return 0;
  uint8_t *plain = static_cast<uint8_t *>(vesk_malloc(padded));
  if (!plain) return 0;
  memcpy(plain, data, len);
  const bool ok = cbc(k.enc, true, blob, plain, blob + QBLOB_IV, padded) &&
                  ymra_crypto_hmac(6, k.mac, sizeof k.mac, blob, QBLOB_IV + padded, blob + QBLOB_IV + padded);
  q_wipe_free(plain, padded);
  if (!ok) {
    q_wipe(blob, need);
    *blob_len = 0;
    return 0;
  }
  *blob_len = need;
  return 1;
}

int secure_blob_decapsulate(const uint8_t *blob, uint32_t len, uint8_t *out, uint32_t *out_len) {
  if (!blob || !out_len || len < QBLOB_OVERHEAD + 16 || (len - QBLOB_OVERHEAD) % 16 != 0) return 0;
  const uint32_t padded = len - QBLOB_OVERHEAD;
  if (!out) {
    *out_len = padded;
    return 1;
  }
  if (*out_len < padded) return 0;
  BlobKeys k;
  uint8_t tag[32];
  if (!derive(k) || !ymra_crypto_hmac(6, k.mac, sizeof k.mac, blob, QBLOB_IV + padded, tag)) return 0;
  const bool good = vesk_memcmp_ct(tag, blob + QBLOB_IV + padded, QBLOB_TAG) == 0;
  q_wipe(tag, sizeof tag);
  if (!good || !cbc(k.enc, false, blob, blob + QBLOB_IV, out, padded)) return 0;
  *out_len = padded;
  return 1;
}

int32_t ymra_crypto_set_hwkey_option(uint32_t option) {
  if (option != 0) return 0;
  uint8_t probe[16];
  const bool have = fixed_key(probe);
  q_wipe(probe, sizeof probe);
  if (!have) return -1;
  if (!g_key_chosen) g_fixed_key = true;
  return 0;
}
