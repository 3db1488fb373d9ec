// The client key of the security data and the MD5 digest the host is
// shown in place of it. The key's bytes are wiped from every buffer that
// held them and never traced.
//
// The key file is sealed by the secure world's key-master (km_client.h):
// its authenticated cipher runs there, under a key that never reaches this
// side, so nothing here could unseal a copy of the file. The key blob
// the client hands out is kept beside the configuration ("KeyBlob"; it is
// of no use outside this board's secure world), made on the first write
// and made again when the secure world refuses it.
// A sealed file is "SKY1", a fresh random 12-byte nonce for each write,
// then the ciphertext and its 16-byte tag. A file without that mark is an
// older image's plain key: it is read as it stands and sealed at start-up.
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/md5.h>

#include <cstdlib>
#include <cstring>

#include "atssl.h"
#include "atssl_internal.h"
#include "km_client.h"
#include "tee_random.h"
#include "ymra_fs.h"
#include "ymra_os.h"
#include "ymra_trace.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

constexpr char kBlobPath[] = ATSSL_CONF_DIR "/KeyBlob";
constexpr uint8_t kSealMark[4] = {'S', 'K', 'Y', '1'};
constexpr uint32_t kHeader = sizeof kSealMark + KM_NONCE_BYTES;

void wipe(void *p, size_t n) {
  volatile auto *b = static_cast<volatile uint8_t *>(p);
  for (size_t i = 0; i < n; i++) b[i] = 0;
}

void wipe_std_free(uint8_t *p, uint32_t n) {
  if (!p) return;
  wipe(p, n);
  std::free(p);
}

bool sealed(const uint8_t *data, uint32_t n) {
  return n >= kHeader + KM_TAG_BYTES && std::memcmp(data, kSealMark, sizeof kSealMark) == 0;
}

// A new key blob, stored in place of the old one.
bool new_key_blob(uint8_t **blob, uint16_t *len) {
  uint8_t *fresh = nullptr;
  uint32_t n = 0;
  if (km_generate_key_blob(&fresh, &n) != 0 || n == 0 || n > 0xFFFF) {
    std::free(fresh);
    return false;
  }
  const bool stored = atssl_utils_fs_write_sec_data(fresh, n, kBlobPath) == 1;
  std::free(fresh);
  return stored && atssl_utils_fs_read_sec_data(blob, kBlobPath, len) == 1;
}

// The stored key blob, made and stored on first use when `make`.
bool key_blob(uint8_t **blob, uint16_t *len, bool make) {
  if (atssl_utils_fs_read_sec_data(blob, kBlobPath, len) == 1) return true;
  return make && new_key_blob(blob, len);
}

int32_t key_path(uint32_t index, char (&path)[64]) {
  return atssl_utils_get_sec_data_path(index, ATSSL_SEC_CLIENT_KEY, path, sizeof path);
}

// Seals the key and writes it at path: 1, or 0.
int32_t write_sealed(const char *path, const uint8_t *key, uint32_t length) {
  uint8_t *blob = nullptr;
  uint16_t blob_len = 0;
  uint8_t nonce[KM_NONCE_BYTES];
  if (!key_blob(&blob, &blob_len, true)) {
    TRACE_ERR("[%s] no key from the secure world", __func__);
    return 0;
  }
  uint8_t *out = nullptr;
  uint32_t out_len = 0;
  bool ok = vesk_prng_get_data(sizeof nonce, nonce) == 0;
  int km = ok ? km_cipher_with_blob(blob, blob_len, nonce, key, length, &out, &out_len, KM_MODE_ENCRYPT) : -1;
  if (km == KM_E_INVALID_KEY_BLOB) {
    // A blob the secure world no longer takes (an earlier image's, or one
    // it rejects): a new key. Files sealed under the old one read as
    // absent until the host stores them again.
    TRACE_ERR("[%s] key blob refused: a new key", __func__);
    atssl_wipe_free(blob, blob_len);
    blob = nullptr;
    km = new_key_blob(&blob, &blob_len)
             ? km_cipher_with_blob(blob, blob_len, nonce, key, length, &out, &out_len, KM_MODE_ENCRYPT)
             : -1;
  }
  ok = ok && km == 0;
  if (blob) atssl_wipe_free(blob, blob_len);
  if (!ok) {
    wipe_std_free(out, out_len);
    TRACE_ERR("[%s] sealing failed", __func__);
    return 0;
  }
  const uint32_t total = kHeader + out_len;
  auto *file = static_cast<uint8_t *>(ymra_os_malloc(total));
  int32_t rc = 0;
  if (file) {
    std::memcpy(file, kSealMark, sizeof kSealMark);
    std::memcpy(file + sizeof kSealMark, nonce, sizeof nonce);
    std::memcpy(file + kHeader, out, out_len);
    rc = atssl_utils_fs_write_sec_data(file, total, path) == 1 ? 1 : 0;
    ymra_os_free(file);  // ciphertext only
  }
  std::free(out);
  return rc;
}

}  // namespace

extern "C" int32_t atssl_utils_calc_MD5(const uint8_t *data, uint32_t length, uint8_t digest[16]) {
  if (!data || !digest) return -1;
  wc_Md5 md5;
  const bool ok = wc_InitMd5(&md5) == 0 && wc_Md5Update(&md5, data, length) == 0 && wc_Md5Final(&md5, digest) == 0;
  wc_Md5Free(&md5);
  return ok ? 1 : -1;
}

int32_t atssl_read_client_key(uint32_t index, uint8_t **key, uint32_t *length) {
  if (!key || !length) return 0;
  *key = nullptr;
  *length = 0;
  char path[64];
  uint8_t *data = nullptr;
  uint16_t n = 0;
  if (key_path(index, path) != 1 || atssl_utils_fs_read_sec_data(&data, path, &n) != 1) return 0;
  if (!sealed(data, n)) {  // an older image's plain key
    *key = data;
    *length = n;
    return 1;
  }
  uint8_t *blob = nullptr, *plain = nullptr;
  uint16_t blob_len = 0;
  uint32_t plain_len = 0;
  const bool ok = key_blob(&blob, &blob_len, false) &&
                  km_cipher_with_blob(blob, blob_len, data + sizeof kSealMark, data + kHeader, n - kHeader, &plain,
                                      &plain_len, KM_MODE_DECRYPT) == 0;
  atssl_wipe_free(blob, blob_len);
  ymra_os_free(data);  // ciphertext only
  if (!ok) {
    wipe_std_free(plain, plain_len);
    TRACE_ERR("[%s] the key of index %d cannot be unsealed", __func__, (int)index);
    return 0;
  }
  // The callers free with the module API's pool, and read one byte past.
  auto *copy = static_cast<uint8_t *>(ymra_os_malloc(plain_len + 1));
  if (copy) {
    std::memcpy(copy, plain, plain_len);
    copy[plain_len] = 0;
  }
  wipe_std_free(plain, plain_len);
  if (!copy) return 0;
  *key = copy;
  *length = plain_len;
  return 1;
}

int32_t atssl_write_client_key(uint32_t index, const uint8_t *key, uint32_t length) {
  char path[64];
  if (!key || length == 0 || key_path(index, path) != 1) return 0;
  return write_sealed(path, key, length);
}

void atssl_seal_plain_keys(void) {
  for (uint32_t index = 1; index <= ATSSL_SECDATA_MAX; index++) {
    char path[64];
    uint8_t *data = nullptr;
    uint16_t n = 0;
    if (key_path(index, path) != 1 || atssl_utils_fs_read_sec_data(&data, path, &n) != 1) continue;
    if (!sealed(data, n) && write_sealed(path, data, n) != 1) TRACE_ERR("[%s] key %d left as it was", __func__, (int)index);
    atssl_wipe_free(data, n);
  }
}
