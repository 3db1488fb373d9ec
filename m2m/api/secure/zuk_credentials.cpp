// The device-management credentials (zuk_credentials.h).
#include "zuk_credentials.h"

#include <cstring>

#include "efs.h"
#include "secure_store.h"
#include "ymra_crypto.h"
#include "ymra_trace.h"

#ifndef ZUK_PERSO_IV
#define ZUK_PERSO_IV "7a756b2d706572736f2d69762d763031"
#endif

namespace {

constexpr const char *kSection = "[zuk_vrk_lwm2m_bs]";
constexpr uint32_t kValue = 32;

void wipe(void *p, size_t n) {
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  while (n--) *v++ = 0;
}

bool fixed_iv(uint8_t iv[16]) {
  const char *hex = ZUK_PERSO_IV;
  if (std::strlen(hex) != 32) return false;
  for (int i = 0; i < 32; i++) {
    const char c = hex[i];
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    if (i % 2 == 0) iv[i / 2] = (uint8_t)(v << 4);
    else iv[i / 2] |= (uint8_t)v;
  }
  return true;
}

int32_t failed(const char *what) {
  YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "%s FAILED. Status (%d)", what, 0);
  return 0;
}

}  // namespace

extern "C" {

int32_t zuk_credentials_file_decrypt(const char *path, int32_t selector, uint16_t id, uint32_t *len, uint8_t *dest) {
  if (!path || !len || !dest) return failed("Wrong parameter");
  uint8_t iv[16];
  if (!fixed_iv(iv)) return failed("iv");
  ymra_crypto_sym_ctx key{};
  if (ymra_crypto_sym_init(&key) != 1) return failed("crypto init");
  int32_t ok = 0;
  if (secure_ms_import_key(selector, id, &key) != 1) {
    failed("ms import");
  } else {
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) {
      failed("file open");
    } else {
      const int32_t got = efs_read(fd, dest, ZUK_PERSO_MAX);
      efs_close(fd);
      if (got <= 0) {
        failed("file read");
      } else {
        // A short last block is taken as zeros up to the block.
        uint32_t n = ((uint32_t)got + 15) & ~15u;
        if (n > ZUK_PERSO_MAX) n = ZUK_PERSO_MAX;
        std::memset(dest + got, 0, n - (uint32_t)got);
        ok = ymra_crypto_sym_enc_dec(&key, 1, dest, dest, n, iv) == 1 ? 1 : 0;
        if (ok) *len = n;
        else failed("decrypt");
      }
    }
  }
  ymra_crypto_sym_deinit(&key);
  if (!ok) wipe(dest, ZUK_PERSO_MAX);
  return ok;
}

int32_t zuk_credentials_read_perso(uint8_t *dest) {
  if (!dest) return failed("Wrong parameter");
  uint8_t plain[ZUK_PERSO_MAX];
  uint32_t n = 0;
  int32_t ok = 0;
  if (zuk_credentials_file_decrypt(ZUK_PERSO_FILE, SECURE_MS_STAGED, ZUK_PERSO_KEY_ITEM, &n, plain) == 1) {
    const uint32_t pad = plain[n - 1];
    if (pad >= 1 && pad <= 16 && n >= pad + 32) {
      const uint32_t text = n - pad - 32;
      uint8_t digest[32];
      ymra_crypto_md_ctx md{};
      if (ymra_crypto_md_init(&md) != 1) {
        failed("init");
      } else {
        bool good = ymra_crypto_md_setup(&md, 6) == 1;
        if (!good) failed("setup");
        good = good && (text == 0 || ymra_crypto_md_update(&md, plain, text) == 1) &&
               ymra_crypto_md_final(&md, digest) == 1;
        uint8_t diff = 0;
        for (uint32_t i = 0; good && i < 32; i++) diff |= (uint8_t)(digest[i] ^ plain[text + i]);
        if (good && diff == 0 && text < ZUK_PERSO_MAX) {
          std::memcpy(dest, plain, text);
          dest[text] = 0;
          ok = 1;
        } else {
          failed("digest");
        }
        if (ymra_crypto_md_deinit(&md) != 1 && ok) ok = failed("free");
      }
      wipe(digest, sizeof digest);
    } else {
      failed("digest");
    }
  }
  wipe(plain, sizeof plain);
  return ok;
}

int32_t zuk_credentials_get_lwm2m_bs(uint8_t *record) {
  if (!record) return failed("Wrong parameter");
  std::memset(record, 0, ZUK_BS_RECORD_BYTES);
  char text[ZUK_PERSO_MAX + 1];
  if (zuk_credentials_read_perso(reinterpret_cast<uint8_t *>(text)) != 1) {
    wipe(text, sizeof text);
    return failed("file decrypt");
  }
  text[ZUK_PERSO_MAX] = 0;
  int32_t ok = std::strstr(text, kSection) != nullptr;
  static const char *const kKeys[3] = {"dtls_identity=", "dtls_psk=", "sms_psk="};
  for (int k = 0; ok && k < 3; k++) {
    const char *at = std::strstr(text, kKeys[k]);
    if (!at || std::strlen(at + std::strlen(kKeys[k])) < kValue) {
      ok = 0;
      break;
    }
    std::memcpy(record + 33 * k, at + std::strlen(kKeys[k]), kValue);
    record[33 * k + kValue] = 0;
  }
  wipe(text, sizeof text);
  if (!ok) {
    std::memset(record, 0, ZUK_BS_RECORD_BYTES);
    return failed("Wrong section");
  }
  return 1;
}

}  // extern "C"
