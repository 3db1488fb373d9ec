// The credential cipher, the session-secrets key log and the file digests
// of ostrel_lwm2m_crypto.h. Cipher calls run in the calling task; the key
// master client serialises its own transfer buffers.
#include <mbedtls/gcm.h>
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/hmac.h>
#include <wolfssl/wolfcrypt/sha256.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "km_client.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_init.h"
#include "plix_ssl.h"
#include "tee_random.h"
#include "ymra_fs.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_crypto";
constexpr uint32_t kBlock = 16;
constexpr uint32_t kLegacyIv = 10, kLegacyAad = 3, kLegacyKey = 16;
constexpr uint32_t kLegacySetBytes = kLegacyKey + kLegacyIv;
constexpr uint32_t kLegacyFileBytes = 2 * kLegacySetBytes + kLegacyAad;
constexpr uint32_t kDigestChunk = 2048;

void wipe(void *p, size_t n) {
  volatile auto *b = static_cast<volatile uint8_t *>(p);
  for (size_t i = 0; i < n; i++) b[i] = 0;
}

void wipe_free(void *p, size_t n) {
  if (!p) return;
  wipe(p, n);
  ymra_os_free(p);
}

// The key blob of the identifier for the calling task's carrier, made and
// stored on first need when make.
bool key_blob(uint32_t key_id, LwM2MGenericData *blob, bool make) {
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  if (ostrel_lwm2m_cc_check_task(uint32_t(agent), 0) != 1) {
    LWM2M_ERROR("No agent for the credential key");
    return false;
  }
  char dir[32], path[LWM2M_PATH_BYTES];  // the carrier codes are three letters
  std::snprintf(dir, sizeof dir, "/%s/%s/config/", LWM2M_ROOT_DIR, ostrel_lwm2m_get_carrier_name(uint32_t(agent)));
  std::snprintf(path, sizeof path, "%sCredKey%u.blob", dir, (unsigned)key_id);
  if (ostrel_lwm2m_utils_files_read(path, blob) == 0 && blob->size) return true;
  if (!make) return false;
  uint8_t *fresh = nullptr;
  uint32_t n = 0;
  if (km_generate_key_blob(&fresh, &n) != 0 || n == 0 || n > LWM2M_GENERIC_MAX_BYTES) {
    std::free(fresh);
    LWM2M_ERROR("No credential key from the secure world");
    return false;
  }
  LwM2MGenericData d{};
  bool ok = ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &d, fresh, n, 0) == 0 &&
            ostrel_lwm2m_utils_files_mkdir_path(dir) == 0 && setContentOnFileAsValue(path, &d, 0) == 0;
  std::free(fresh);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  return ok && ostrel_lwm2m_utils_files_read(path, blob) == 0 && blob->size;
}

// The provisioned key set of an older image's values, when provisioned.
bool legacy_keys(uint32_t key_id, uint8_t key[kLegacyKey], uint8_t iv[kLegacyIv], uint8_t aad[kLegacyAad]) {
  LwM2MGenericData d{};
  const bool ok = ostrel_lwm2m_utils_files_read(LWM2M_PROVISIONED_KEYS_FILE, &d) == 0 && d.size == kLegacyFileBytes;
  if (ok) {
    std::memcpy(key, d.data + key_id * kLegacySetBytes, kLegacyKey);
    std::memcpy(iv, d.data + key_id * kLegacySetBytes + kLegacyKey, kLegacyIv);
    std::memcpy(aad, d.data + 2 * kLegacySetBytes, kLegacyAad);
  }
  if (d.data) wipe(d.data, d.size);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  return ok;
}

// Removes PKCS#7 padding into a new block for the caller.
int32_t unpad_out(const uint8_t *plain, uint32_t n, uint8_t **out, uint32_t *out_length) {
  const uint32_t pad = n ? plain[n - 1] : 0;
  if (pad == 0 || pad > kBlock || pad > n) {
    LWM2M_ERROR("Decoding Error");
    return LWM2M_ERR;
  }
  const uint32_t len = n - pad;
  auto *copy = static_cast<uint8_t *>(ymra_os_malloc(len ? len : 1));
  if (!copy) {
    LWM2M_ERROR("dataClear Error");
    return LWM2M_ERR;
  }
  std::memcpy(copy, plain, len);
  wipe_free(*out, *out_length);
  *out = copy;
  *out_length = len;
  return 0;
}

int32_t legacy_decrypt(const uint8_t *sealed, uint32_t length, uint8_t **out, uint32_t *out_length, uint32_t key_id) {
  uint8_t key[kLegacyKey], iv[kLegacyIv], aad[kLegacyAad];
  if (!legacy_keys(key_id, key, iv, aad)) {
    LWM2M_ERROR("Decoding Error");
    return LWM2M_ERR;
  }
  const uint32_t n = length - kBlock;
  auto *plain = static_cast<uint8_t *>(ymra_os_malloc(n));
  int32_t rc = LWM2M_ERR;
  if (!plain) {
    LWM2M_ERROR("decodedAESValue Error");
  } else {
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    if (mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 128) != 0) LWM2M_ERROR("SetK Error");
    else if (mbedtls_gcm_auth_decrypt(&gcm, n, iv, kLegacyIv, aad, kLegacyAad, sealed + n, kBlock, sealed, plain) != 0)
      LWM2M_ERROR("Decoding Error");
    else rc = unpad_out(plain, n, out, out_length);
    mbedtls_gcm_free(&gcm);
    wipe_free(plain, n);
  }
  wipe(key, sizeof key);
  return rc;
}

}  // namespace

extern "C" {

void ostrel_lwm2m_utils_wipe(void *p, size_t n) {
  if (p) wipe(p, n);
}

int32_t ostrel_lwm2m_utils_crypto_is_legacy(const uint8_t *sealed, uint32_t length) {
  return sealed && length >= 2 * kBlock && length % kBlock == 0 ? 1 : 0;
}

int32_t ostrel_lwm2m_utils_crypto_encrypt(const uint8_t *plain, uint32_t length, uint8_t **out, uint32_t *out_length,
                                          uint32_t key_id) {
  if (key_id > 1) {
    LWM2M_ERROR("Invalid keyID received: %d", (int)key_id);
    return LWM2M_BAD_ARGS;
  }
  if ((!plain && length) || !out || !out_length || length > LWM2M_GENERIC_MAX_BYTES) {
    LWM2M_ERROR("Bad arguments");
    return LWM2M_BAD_ARGS;
  }
  const uint32_t padded = (length / kBlock + 1) * kBlock;
  auto *input = static_cast<uint8_t *>(ymra_os_malloc(padded));
  if (!input) {
    LWM2M_ERROR("input Error");
    return LWM2M_ERR;
  }
  if (length) std::memcpy(input, plain, length);
  std::memset(input + length, int(padded - length), padded - length);
  LwM2MGenericData blob{};
  uint8_t nonce[KM_NONCE_BYTES];
  uint8_t *ct = nullptr;
  uint32_t ct_len = 0;
  int32_t rc = LWM2M_ERR;
  if (!key_blob(key_id, &blob, true)) {
    LWM2M_ERROR("SetK Error");
  } else if (vesk_prng_get_data(sizeof nonce, nonce) != 0 ||
             km_cipher_with_blob(blob.data, blob.size, nonce, input, padded, &ct, &ct_len, KM_MODE_ENCRYPT) != 0) {
    LWM2M_ERROR("Encoding Error");
  } else {
    const uint32_t total = 1 + KM_NONCE_BYTES + ct_len;
    auto *sealed = static_cast<uint8_t *>(ymra_os_malloc(total));
    if (!sealed) {
      LWM2M_ERROR("dataEncrypted Error");
    } else {
      sealed[0] = LWM2M_SEAL_VERSION;
      std::memcpy(sealed + 1, nonce, sizeof nonce);
      std::memcpy(sealed + 1 + KM_NONCE_BYTES, ct, ct_len);
      ymra_os_free(*out);
      *out = sealed;
      *out_length = total;
      rc = 0;
    }
  }
  std::free(ct);  // ciphertext only
  wipe_free(input, padded);
  if (blob.data) wipe(blob.data, blob.size);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &blob);
  return rc;
}

int32_t ostrel_lwm2m_utils_crypto_decrypt(const uint8_t *sealed, uint32_t length, uint8_t **out,
                                          uint32_t *out_length, uint32_t key_id) {
  if (key_id > 1) {
    LWM2M_ERROR("Invalid keyID received: %d", (int)key_id);
    return LWM2M_BAD_ARGS;
  }
  if (!sealed || !out || !out_length) {
    LWM2M_ERROR("Bad arguments");
    return LWM2M_BAD_ARGS;
  }
  if (ostrel_lwm2m_utils_crypto_is_legacy(sealed, length)) return legacy_decrypt(sealed, length, out, out_length, key_id);
  if (length < LWM2M_SEAL_OVERHEAD + kBlock || (length - LWM2M_SEAL_OVERHEAD) % kBlock || sealed[0] != LWM2M_SEAL_VERSION) {
    LWM2M_ERROR("Decoding Error");
    return LWM2M_ERR;
  }
  LwM2MGenericData blob{};
  uint8_t *plain = nullptr;
  uint32_t plain_len = 0;
  int32_t rc = LWM2M_ERR;
  if (!key_blob(key_id, &blob, false) ||
      km_cipher_with_blob(blob.data, blob.size, sealed + 1, sealed + 1 + KM_NONCE_BYTES, length - 1 - KM_NONCE_BYTES,
                          &plain, &plain_len, KM_MODE_DECRYPT) != 0)
    LWM2M_ERROR("Decoding Error");
  else
    rc = unpad_out(plain, plain_len, out, out_length);
  if (plain) {
    wipe(plain, plain_len);
    std::free(plain);
  }
  if (blob.data) wipe(blob.data, blob.size);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &blob);
  return rc;
}

int32_t ostrel_lwm2m_utils_secrets_trace(const uint8_t client_random[32], const uint8_t server_random[32],
                                         const uint8_t *master_secret, uint32_t master_length) {
  (void)server_random;  // the key log names a session by its client random alone
  if (!plix_ssl_debug()) return 0;
  if (!client_random || !master_secret || master_length == 0 || master_length > 48) return LWM2M_BAD_ARGS;
  char random[65], master[97];
  for (uint32_t i = 0; i < 32; i++) std::snprintf(random + 2 * i, 3, "%02x", client_random[i]);
  for (uint32_t i = 0; i < master_length; i++) std::snprintf(master + 2 * i, 3, "%02x", master_secret[i]);
  LWM2M_INFO("CLIENT_RANDOM %s %s", random, master);
  wipe(master, sizeof master);
  return 0;
}

// ---- derived keys -------------------------------------------------------------------
// The derivation key: 32 random bytes of the secure world, sealed under the
// credential key and kept in the agent's config folder; opened in RAM for
// each derivation and wiped after it.
int32_t ostrel_lwm2m_utils_crypto_derive(const char *text, uint8_t out[LWM2M_DIGEST_BYTES]) {
  if (!text || !out) return LWM2M_BAD_ARGS;
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  if (ostrel_lwm2m_cc_check_task(uint32_t(agent), 0) != 1) return LWM2M_ERR;
  char dir[32], path[LWM2M_PATH_BYTES];
  std::snprintf(dir, sizeof dir, "/%s/%s/config/", LWM2M_ROOT_DIR, ostrel_lwm2m_get_carrier_name(uint32_t(agent)));
  std::snprintf(path, sizeof path, "%sPskKey.sealed", dir);
  LwM2MGenericData sealed{};
  if (ostrel_lwm2m_utils_files_read(path, &sealed) != 0 || sealed.size == 0) {
    uint8_t fresh[LWM2M_DIGEST_BYTES];
    uint8_t *blob = nullptr;
    uint32_t n = 0;
    const bool made = vesk_prng_get_data(sizeof fresh, fresh) == 0 &&
                      ostrel_lwm2m_utils_crypto_encrypt(fresh, sizeof fresh, &blob, &n, 0) == 0;
    wipe(fresh, sizeof fresh);
    LwM2MGenericData d{};
    const bool stored = made && ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &d, blob, n, 0) == 0 &&
                        ostrel_lwm2m_utils_files_mkdir_path(dir) == 0 && setContentOnFileAsValue(path, &d, 0) == 0;
    ymra_os_free(blob);
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &sealed);
    if (!stored || ostrel_lwm2m_utils_files_read(path, &sealed) != 0) {
      LWM2M_ERROR("No derivation key from the secure world");
      return LWM2M_ERR;
    }
  }
  uint8_t *key = nullptr;
  uint32_t key_len = 0;
  int32_t rc = LWM2M_ERR;
  if (ostrel_lwm2m_utils_crypto_decrypt(sealed.data, sealed.size, &key, &key_len, 0) == 0) {
    Hmac h;
    if (wc_HmacInit(&h, nullptr, INVALID_DEVID) == 0) {
      if (wc_HmacSetKey(&h, WC_SHA256, key, key_len) == 0 &&
          wc_HmacUpdate(&h, reinterpret_cast<const uint8_t *>(text), uint32_t(std::strlen(text))) == 0 &&
          wc_HmacFinal(&h, out) == 0)
        rc = 0;
      wc_HmacFree(&h);
    }
    wipe(&h, sizeof h);
  } else {
    LWM2M_ERROR("Derivation key not readable");
  }
  wipe_free(key, key_len);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &sealed);
  return rc;
}

// ---- file digests -------------------------------------------------------------------
int32_t ostrel_lwm2m_utils_file_calc_SHA256(const char *path, uint8_t digest[LWM2M_DIGEST_BYTES]) {
  auto fail = [](int32_t rc) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_FOTA, 2, "ostrel_lwm2m_utils_file_calc_SHA256 error %d", (int)rc);
    return rc;
  };
  if (!path || !digest) return fail(LWM2M_BAD_ARGS);
  struct efs_stat st{};
  if (ymra_fs_stat(path, &st) != 0) return fail(LWM2M_ERR);
  YMRA_FS_FILE *f = ymra_fs_fopen(path, "r");
  if (!f) return fail(LWM2M_ERR);
  wc_Sha256 sha;
  int32_t rc = wc_InitSha256(&sha) == 0 ? 0 : LWM2M_ERR;
  if (rc != 0) ymra_trace_log(kLwm2mSrc, __LINE__, TC_FOTA, 2, " Sha Init error");
  auto *chunk = static_cast<uint8_t *>(ymra_os_malloc(kDigestChunk + 1));
  if (!chunk) rc = LWM2M_NO_MEMORY;
  uint32_t done = 0;
  while (rc == 0) {
    std::memset(chunk, 0, kDigestChunk + 1);
    const size_t got = ymra_fs_fread(chunk, 1, kDigestChunk, f);
    if (got && wc_Sha256Update(&sha, chunk, uint32_t(got)) != 0) {
      ymra_trace_log(kLwm2mSrc, __LINE__, TC_FOTA, 2, "SHA256 Update error");
      rc = LWM2M_ERR;
    }
    done += uint32_t(got);
    if (got == 0 || done >= st.st_size) break;
  }
  std::memset(digest, 0, LWM2M_DIGEST_BYTES);
  if (rc == 0 && wc_Sha256Final(&sha, digest) != 0) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_FOTA, 2, "SHA256 Final error");
    rc = LWM2M_ERR;
  }
  wc_Sha256Free(&sha);
  ymra_os_free(chunk);
  if (ymra_fs_fclose(f) != 0) ymra_trace_log(kLwm2mSrc, __LINE__, TC_FOTA, 2, "Close file error");
  return rc == 0 ? 0 : fail(rc);
}

int32_t ostrel_lwm2m_utils_file_cmp_SHA256(const uint8_t a[LWM2M_DIGEST_BYTES], const uint8_t b[LWM2M_DIGEST_BYTES],
                                           uint8_t *equal) {
  if (!a || !b || !equal) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_FOTA, 2, "ostrel_lwm2m_utils_file_cmp_SHA256 error %d", LWM2M_BAD_ARGS);
    return LWM2M_BAD_ARGS;
  }
  *equal = std::memcmp(a, b, LWM2M_DIGEST_BYTES) == 0 ? 1 : 0;
  return 0;
}

// ---- cipher-suite mode -----------------------------------------------------------------
int32_t ostrel_lwm2m_cipher_mode_read(uint32_t agent, uint32_t *mode) {
  if (!mode || ostrel_lwm2m_cc_check_task(agent, 0) != 1) {
    LWM2M_ERROR("Bad arguments");
    return LWM2M_BAD_ARGS;
  }
  char path[LWM2M_PATH_BYTES];
  std::snprintf(path, sizeof path, "/%s/%s/config/CipherList", LWM2M_ROOT_DIR, ostrel_lwm2m_get_carrier_name(agent));
  *mode = 0;
  LwM2MGenericData d{};
  if (ostrel_lwm2m_utils_files_exists(path) == 0 && ostrel_lwm2m_utils_files_read(path, &d) == 0 && d.size >= 4)
    *mode = uint32_t(d.data[0]) | uint32_t(d.data[1]) << 8 | uint32_t(d.data[2]) << 16 | uint32_t(d.data[3]) << 24;
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  return 0;
}

int32_t ostrel_lwm2m_cipher_mode_get(uint32_t agent, uint32_t *mode) {
  if (!mode) {
    LWM2M_ERROR("Bad arguments");
    return LWM2M_BAD_ARGS;
  }
  const int32_t rc = ostrel_lwm2m_cipher_mode_read(agent, mode);
  if (rc != 0) LWM2M_ERROR("Failed retrieving mode");
  return rc;
}

int32_t ostrel_lwm2m_cipher_mode_store(const uint32_t *request) {
  if (!request) return LWM2M_BAD_ARGS;
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  int32_t rc = ostrel_lwm2m_cc_check_task(uint32_t(agent), 0) == 1 ? 0 : LWM2M_ERR;
  char dir[32], path[LWM2M_PATH_BYTES];
  if (rc == 0) {
    std::snprintf(dir, sizeof dir, "/%s/%s/config/", LWM2M_ROOT_DIR, ostrel_lwm2m_get_carrier_name(uint32_t(agent)));
    std::snprintf(path, sizeof path, "%sCipherList", dir);
    if (ostrel_lwm2m_utils_files_mkdir_path(dir) != 0) rc = LWM2M_ERR;
  }
  if (rc == 0) {
    ostrel_lwm2m_utils_files_remove(path);
    const uint32_t m = request[1];
    const uint8_t bytes[4] = {uint8_t(m), uint8_t(m >> 8), uint8_t(m >> 16), uint8_t(m >> 24)};
    LwM2MGenericData d{};
    rc = ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &d, bytes, 4, 0) == 0 ? 0 : LWM2M_NO_MEMORY;
    LWM2M_ERROR("data is %d, size is %d", (int)bytes[0], 4);
    if (rc == 0 && setContentOnFileAsValue(path, &d, 0) != 0) {
      LWM2M_ERROR("Failed writing mode file");
      rc = LWM2M_ERR;
    }
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  }
  if (rc != 0) LWM2M_ERROR("CIPHER CFG store failed. RES %d", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_security_mode_uses_dtls(uint32_t security_mode) { return security_mode <= 2 ? 1 : 0; }

}  // extern "C"
