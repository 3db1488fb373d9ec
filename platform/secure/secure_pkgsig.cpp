// Update-package signatures (secure/secure_pkgsig.h): the maker's public
// key, read from the state folder or taken from the build's default, and
// the ECDSA P-256 check of a digest's signature under it.
#include "secure/secure_pkgsig.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "hw/hw.h"
#include "secure/secure.h"
#include "secure/secure_auth.h"

#ifndef SECURE_PKGSIG_DEFAULT_KEY_TEXT
#define SECURE_PKGSIG_DEFAULT_KEY_TEXT ""
#endif

namespace {

constexpr size_t kPointBytes = 65, kScalarBytes = 32;

std::mutex g_lock;
uint8_t g_point[kPointBytes];
bool g_have_key = false;

bool verify(const uint8_t *digest, const uint8_t *signature) {
  uint8_t point[kPointBytes];
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_have_key) return false;
    std::memcpy(point, g_point, sizeof point);
  }
  mbedtls_ecp_group grp;
  mbedtls_ecp_point q;
  mbedtls_mpi r, s;
  mbedtls_ecp_group_init(&grp);
  mbedtls_ecp_point_init(&q);
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  const bool ok = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
                  mbedtls_ecp_point_read_binary(&grp, &q, point, sizeof point) == 0 &&
                  mbedtls_ecp_check_pubkey(&grp, &q) == 0 &&
                  mbedtls_mpi_read_binary(&r, signature, kScalarBytes) == 0 &&
                  mbedtls_mpi_read_binary(&s, signature + kScalarBytes, kScalarBytes) == 0 &&
                  mbedtls_ecdsa_verify(&grp, digest, SECURE_PKGSIG_DIGEST_BYTES, &q, &r, &s) == 0;
  mbedtls_mpi_free(&s);
  mbedtls_mpi_free(&r);
  mbedtls_ecp_point_free(&q);
  mbedtls_ecp_group_free(&grp);
  return ok;
}

int32_t serve(void *, uint32_t fn, const uint32_t *args, uint32_t n, uint32_t res[SECURE_SMC_RESULTS]) {
  if (fn != SECURE_FN_PKGSIG_VERIFY) return SECURE_E_UNSUPPORTED;
  if (n < 2 || args[1] != SECURE_PKGSIG_RECORD_BYTES) return SECURE_E_INVALID;
  const auto *record = static_cast<const uint8_t *>(hw_phys_ptr(args[0], SECURE_PKGSIG_RECORD_BYTES));
  if (!record) return SECURE_E_INVALID;
  uint8_t copy[SECURE_PKGSIG_RECORD_BYTES];
  std::memcpy(copy, record, sizeof copy);  // the caller's page may change under the check
  res[0] = verify(copy, copy + SECURE_PKGSIG_DIGEST_BYTES) ? 1 : 0;
  return SECURE_OK;
}

}  // namespace

extern "C" {

int secure_pkgsig_start(const char *state_dir) {
  secure_register_fn(SECURE_FN_PKGSIG_VERIFY, serve, nullptr);
  uint8_t point[kPointBytes];
  int rc = 0;
  bool from_state = false, ok = false;
  if (state_dir && *state_dir) {
    std::ifstream f(std::string(state_dir) + "/" + SECURE_PKGSIG_KEY_FILE, std::ios::binary);
    if (f) {
      const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
      from_state = true;
      ok = secure_parse_key_text(text.c_str(), point, sizeof point) == 0;
      if (!ok) rc = -1;  // a key that is there but broken never falls back
    }
  }
  if (!from_state) ok = secure_parse_key_text(SECURE_PKGSIG_DEFAULT_KEY_TEXT, point, sizeof point) == 0;
  std::lock_guard<std::mutex> g(g_lock);
  g_have_key = ok;
  if (ok) std::memcpy(g_point, point, sizeof point);
  return rc;
}

int secure_pkgsig_verify(const uint8_t digest[SECURE_PKGSIG_DIGEST_BYTES],
                         const uint8_t signature[SECURE_PKGSIG_SIGNATURE_BYTES]) {
  return digest && signature && verify(digest, signature) ? 1 : 0;
}

}  // extern "C"
