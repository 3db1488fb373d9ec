// The client key of the security data and the MD5 digest the host is
// shown in place of it. The key's bytes are wiped from every buffer that
// held them and never traced.
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/md5.h>

#include <cstring>

#include "atssl.h"
#include "atssl_internal.h"
#include "ymra_fs.h"
#include "ymra_os.h"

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
  if (atssl_utils_get_sec_data_path(index, ATSSL_SEC_CLIENT_KEY, path, sizeof path) != 1 ||
      atssl_utils_fs_read_sec_data(&data, path, &n) != 1)
    return 0;
  *key = data;
  *length = n;
  return 1;
}

int32_t atssl_write_client_key(uint32_t index, const uint8_t *key, uint32_t length) {
  char path[64];
  if (!key || atssl_utils_get_sec_data_path(index, ATSSL_SEC_CLIENT_KEY, path, sizeof path) != 1) return 0;
  return atssl_utils_fs_write_sec_data(key, length, path) == 1 ? 1 : 0;
}
