// The endpoint name and security keys a host application injects, per
// carrier client (ostrel_lwm2m_injected.h): conp1, conp2 and conp3 in the
// carrier's configuration folder.
//
// Decisions:
//  - conp1 (the endpoint name) and conp2 (the identity) are sealed like
//    conp3 (the key), with the credential cipher (key identifier 0) as
//    upper-case hexadecimal text: no name, identity or key lies in a file
//    in clear.
//  - Every buffer that held a key in clear is wiped before it is freed.
#include "ostrel_lwm2m_injected.h"

#include <cstdio>
#include <cstring>

#include "ostrel_conn_persistency.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils";
constexpr uint32_t kCarriers = 5;
constexpr uint32_t kPathBytes = 32;
constexpr uint32_t kValueMax = LWM2M_INJECTED_VALUE_MAX;

#define TRACE(...) ostrel_lwm2m_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2u, __VA_ARGS__)

void wipe_reset(LwM2MGenericData *d) {
  if (d->data && d->size) std::memset(d->data, 0, d->size);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, d);
}

// The folder of a carrier's files; false (with its message) when the
// carrier has no code or the path leaves no room.
bool folder(uint32_t carrier, const char *who, char (&dir)[kPathBytes]) {
  const char *code = ostrel_lwm2m_get_carrier_name(carrier);
  if (!code) {
    TRACE("%s: invalid task", who);
    return false;
  }
  const int n = std::snprintf(dir, sizeof dir, "/%s/%s/%s", LWM2M_ROOT_DIR, code, "config");
  if (n < 0 || uint32_t(n) + 13 >= kPathBytes) {
    TRACE("%s: bad path len", who);
    return false;
  }
  return true;
}

bool file(const char (&dir)[kPathBytes], const char *name, char (&path)[kPathBytes]) {
  const int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
  return n >= 0 && uint32_t(n) + 6 < kPathBytes;
}

// Seals plain into path as hexadecimal text: 0, or -1.
int32_t write_sealed(const char *path, const LwM2MGenericData *plain) {
  uint8_t *sealed = nullptr;
  uint32_t n = 0;
  if (ostrel_lwm2m_utils_crypto_encrypt(plain->data, plain->size, &sealed, &n, 0) != 0) return LWM2M_ERR;
  char *hex = static_cast<char *>(ymra_os_calloc(2 * n + 1));
  int32_t rc = LWM2M_ERR;
  if (hex) {
    ostrel_lwm2m_utils_bytes_to_hexstr(hex, sealed, n);
    LwM2MGenericData text{};
    if (ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &text, hex, 2 * n, 0) == 0) {
      char dir[kPathBytes];
      std::snprintf(dir, sizeof dir, "%s", path);
      if (char *slash = std::strrchr(dir, '/')) slash[1] = 0;
      ostrel_lwm2m_utils_files_mkdir_path(dir);
      rc = setContentOnFileAsValue(path, &text, 0) == 0 ? 0 : LWM2M_ERR;
    }
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &text);
    ymra_os_free(hex);
  }
  ymra_os_free(sealed);
  return rc;
}

// Reads path's hexadecimal text and opens it into out: 0, or -1 (out empty).
int32_t read_sealed(const char *path, LwM2MGenericData *out) {
  LwM2MGenericData text{};
  int32_t rc = LWM2M_ERR;
  if (ostrel_lwm2m_utils_files_read(path, &text) == 0 && text.size && text.size % 2 == 0) {
    auto *sealed = static_cast<uint8_t *>(ymra_os_calloc(text.size / 2 + 1));
    if (sealed && ostrel_lwm2m_utils_hexpairs_to_bytes(sealed, reinterpret_cast<const char *>(text.data), text.size)) {
      uint8_t *plain = nullptr;
      uint32_t n = 0;
      if (ostrel_lwm2m_utils_crypto_decrypt(sealed, text.size / 2, &plain, &n, 0) == 0 && n && n <= kValueMax &&
          ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, out, plain, n, 0) == 0)
        rc = 0;
      if (plain) std::memset(plain, 0, n);
      ymra_os_free(plain);
    }
    ymra_os_free(sealed);
  }
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &text);
  if (rc != 0) wipe_reset(out);
  return rc;
}

bool has(const LwM2MGenericData *d) { return d->data && d->size; }

// A new endpoint name or new credentials make the client another one to
// its servers: the registration kept for a restart is dropped, and no more
// is kept until then (the running client still registers under the old
// ones), so the next start registers afresh under the new (not available
// for the carrier's task: nothing kept).
void forget_registration(uint32_t carrier) {
  const int32_t rc = ostrel_conn_persistency_suspend(carrier, CONN_PERSISTENCE_SRV);
  if (rc != 0 && rc != CONN_PERSISTENCE_NOT_AVAILABLE) TRACE("Reset of the kept registration failed. RES %d", int(rc));
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_utils_injected_epn(uint32_t carrier, LwM2MGenericData *name, uint8_t write) {
  static const char who[] = "ostrel_lwm2m_utils_injected_epn";
  if (carrier >= kCarriers || !name) {
    TRACE("%s: bad arguments", who);
    return LWM2M_BAD_ARGS;
  }
  char dir[kPathBytes], path[kPathBytes];
  if (!folder(carrier, who, dir)) return LWM2M_ERR;
  if (!file(dir, "conp1", path)) {
    TRACE("%s: bad filename len", who);
    return LWM2M_ERR;
  }
  if (write) {
    if (!has(name)) {
      if (ostrel_lwm2m_utils_files_exists(path) == 0 && ostrel_lwm2m_utils_files_remove(path) != 0) {
        TRACE("%s: error deleting content", who);
        return LWM2M_ERR;
      }
      forget_registration(carrier);
      return 0;
    }
    if (name->size > kValueMax) {
      TRACE("%s: content too big", who);
      return LWM2M_ERR;
    }
    if (write_sealed(path, name) != 0) {
      TRACE("%s: error writing content", who);
      return LWM2M_ERR;
    }
    forget_registration(carrier);
    return 0;
  }
  if (ostrel_lwm2m_utils_files_exists(path) != 0) return 0;
  if (read_sealed(path, name) != 0) {
    TRACE("%s: error retrieving epNameContents", who);
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_injected_sec_keys(uint32_t carrier, LwM2MGenericData *identity, LwM2MGenericData *psk,
                                             uint8_t write) {
  static const char who[] = "ostrel_lwm2m_utils_injected_sec_keys";
  if (carrier >= kCarriers || !identity || !psk) {
    TRACE("%s: bad arguments", who);
    return LWM2M_BAD_ARGS;
  }
  char dir[kPathBytes], idPath[kPathBytes], keyPath[kPathBytes];
  if (!folder(carrier, who, dir)) return LWM2M_ERR;
  if (!file(dir, "conp2", idPath)) {
    TRACE("%s: bad PublicKey filename len", who);
    return LWM2M_ERR;
  }
  if (!file(dir, "conp3", keyPath)) {
    TRACE("%s: bad PSK filename len", who);
    return LWM2M_ERR;
  }
  if (write) {
    if (has(identity) && has(psk)) {
      if (identity->size > kValueMax || psk->size > kValueMax) {
        TRACE("ostrel_lwm2m_utils_injected_epn: content too big");
        return LWM2M_ERR;
      }
      if (write_sealed(idPath, identity) != 0 || write_sealed(keyPath, psk) != 0) {
        TRACE("%s: error writing content", who);
        return LWM2M_ERR;
      }
      forget_registration(carrier);
      return 0;
    }
    if (!has(identity) && !has(psk)) {
      const bool gone = (ostrel_lwm2m_utils_files_exists(idPath) != 0 || ostrel_lwm2m_utils_files_remove(idPath) == 0) &&
                        (ostrel_lwm2m_utils_files_exists(keyPath) != 0 || ostrel_lwm2m_utils_files_remove(keyPath) == 0);
      if (!gone) {
        TRACE("%s: error deleting content", who);
        return LWM2M_ERR;
      }
      forget_registration(carrier);
      return 0;
    }
    TRACE("%s: attempt to write NULL data: publicKeyContents %p, pskContents %p", who,
          static_cast<void *>(identity->data), static_cast<void *>(psk->data));
    return LWM2M_ERR;
  }
  if (ostrel_lwm2m_utils_files_exists(idPath) != 0 || ostrel_lwm2m_utils_files_exists(keyPath) != 0) return 0;
  if (read_sealed(idPath, identity) != 0) TRACE("%s: error retrieving publicKeyContents", who);
  if (read_sealed(keyPath, psk) != 0) TRACE("%s: error retrieving pskContents", who);
  if (has(identity) && has(psk)) return 0;
  wipe_reset(identity);
  wipe_reset(psk);
  return LWM2M_ERR;
}

}  // extern "C"
