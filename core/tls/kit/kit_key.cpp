// The kit library's private keys behind tls_kit.h: parsing and signing.
// Signing draws its randomness (ECDSA's k, the PSS salt) from the
// platform's random-byte service.
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit_internal.h"
#include "tls_kit.h"

// Parses private and public keys, converts them to DER and signs digests through mbedtls's generic
// pk layer, which lets callers treat RSA and EC keys alike. A kit_key comes from kit_key_parse,
// can be asked for its kind and largest signature, and signs until kit_key_free releases it. The
// two conversion functions need no kit_key: they parse into a local context and free it before
// returning.
struct kit_key {
  mbedtls_pk_context pk;
};

namespace {


mbedtls_md_type_t md_of(int alg) {
  return alg == KIT_SHA256 ? MBEDTLS_MD_SHA256 : alg == KIT_SHA384 ? MBEDTLS_MD_SHA384 : MBEDTLS_MD_SHA512;
}

}  // namespace

extern "C" {

kit_key *kit_key_parse(const uint8_t *data, size_t len) {
  if (!data || !len) return nullptr;
  auto *k = static_cast<kit_key *>(std::calloc(1, sizeof(kit_key)));
  if (!k) return nullptr;
  mbedtls_pk_init(&k->pk);
  // The library takes PEM only if the length counts a closing NUL, which the caller's bytes may
  // lack, so it is added to a copy.
  std::vector<uint8_t> copy(data, data + len);
  if (len > 10 && std::memcmp(data, "-----BEGIN", 10) == 0) copy.push_back(0);  // PEM wants its NUL
  const int r = mbedtls_pk_parse_key(&k->pk, copy.data(), copy.size(), nullptr, 0);
  mbedtls_platform_zeroize(copy.data(), copy.size());
  if (r != 0) {
    kit_key_free(k);
    return nullptr;
  }
  return k;
}

int kit_key_convert(const uint8_t *data, size_t len, const char *password, uint8_t **der, size_t *der_len,
                    uint8_t *pub, size_t pub_cap, size_t *pub_len) {
  if (!data || !len || !der || !der_len) return KIT_CONV_KEY_PARSING;
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  std::vector<uint8_t> copy(data, data + len);
  if (len > 10 && std::memcmp(data, "-----BEGIN", 10) == 0) copy.push_back(0);
  const auto *pw = reinterpret_cast<const unsigned char *>(password);
  int r = mbedtls_pk_parse_key(&pk, copy.data(), copy.size(), pw, pw ? std::strlen(password) : 0);
  mbedtls_platform_zeroize(copy.data(), copy.size());
  int code = 0;
  // A missing or wrong password, an unknown algorithm and lack of memory have their own codes;
  // other parse errors share KIT_CONV_KEY_PARSING.
  if (r == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) code = KIT_CONV_PASSPHRASE;
  else if (r == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) code = KIT_CONV_WRONG_IV;
  else if (r == MBEDTLS_ERR_PK_UNKNOWN_PK_ALG) code = KIT_CONV_UNSUPPORTED_KEY;
  else if (r == MBEDTLS_ERR_PK_ALLOC_FAILED) code = KIT_CONV_MEMORY;
  else if (r != 0) code = KIT_CONV_KEY_PARSING;
  if (code) {
    mbedtls_pk_free(&pk);
    return code;
  }
  std::vector<uint8_t> buf(8192);
  const int n = mbedtls_pk_write_key_der(&pk, buf.data(), buf.size());
  // Without pub or pub_len the public half is skipped, and p is 1 so that the check below passes.
  int p = pub && pub_len ? mbedtls_pk_write_pubkey_der(&pk, pub, pub_cap) : 1;
  mbedtls_pk_free(&pk);
  if (n <= 0 || p <= 0) {
    mbedtls_platform_zeroize(buf.data(), buf.size());
    return KIT_CONV_INTERNAL;
  }
  if (pub && pub_len) {
    // The library writes DER at the end of its buffer. With pub_cap 256 and p 91 the key starts at
    // 165 and moves to 0; in a tighter buffer the ranges overlap, hence memmove.
    std::memmove(pub, pub + pub_cap - size_t(p), size_t(p));
    *pub_len = size_t(p);
  }
  *der = static_cast<uint8_t *>(std::malloc(size_t(n)));
  // The same layout: 121 bytes in the 8192-byte buf start at 8071. The caller owns the malloc
  // block and must free it.
  if (*der) std::memcpy(*der, buf.data() + buf.size() - size_t(n), size_t(n));
  mbedtls_platform_zeroize(buf.data(), buf.size());
  if (!*der) return KIT_CONV_MEMORY;
  *der_len = size_t(n);
  return 0;
}

int kit_public_key_der(const uint8_t *data, size_t len, uint8_t *out, size_t cap, size_t *out_len) {
  if (!data || !len) return -1;
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  std::vector<uint8_t> copy(data, data + len);
  if (len > 10 && std::memcmp(data, "-----BEGIN", 10) == 0) copy.push_back(0);
  int r = mbedtls_pk_parse_public_key(&pk, copy.data(), copy.size());
  int n = r == 0 ? mbedtls_pk_write_pubkey_der(&pk, out, cap) : -1;
  mbedtls_pk_free(&pk);
  if (n <= 0) return -1;
  std::memmove(out, out + cap - size_t(n), size_t(n));
  *out_len = size_t(n);
  return 0;
}

void kit_key_free(kit_key *k) {
  if (!k) return;
  mbedtls_pk_free(&k->pk);
  std::free(k);
}

// Returns 0 for RSA, 1 for EC and -1 for other types. ec_group is written only for EC, as 0 when
// the curve is none of the three.
int kit_key_kind(const kit_key *k, uint16_t *ec_group) {
  auto *pk = const_cast<mbedtls_pk_context *>(&k->pk);
  if (mbedtls_pk_can_do(pk, MBEDTLS_PK_RSA)) return 0;
  if (mbedtls_pk_can_do(pk, MBEDTLS_PK_ECKEY)) {
    const mbedtls_ecp_group_id id = mbedtls_pk_ec(*pk)->grp.id;
    *ec_group = id == MBEDTLS_ECP_DP_SECP256R1 ? 23 : id == MBEDTLS_ECP_DP_SECP384R1 ? 24
              : id == MBEDTLS_ECP_DP_SECP521R1 ? 25 : 0;
    return 1;
  }
  return -1;
}

size_t kit_key_max_signature(const kit_key *k) {
  auto *pk = const_cast<mbedtls_pk_context *>(&k->pk);
  if (mbedtls_pk_can_do(pk, MBEDTLS_PK_RSA)) return mbedtls_pk_get_len(pk);
  // EC signatures are DER and vary in length, so this is the library's upper bound, not the exact
  // size.
  return MBEDTLS_ECDSA_MAX_LEN;
}

// digest is the finished hash, not the message. The library is not told how large sig is, so it
// must have room for kit_key_max_signature bytes.
int kit_key_sign(kit_key *k, int pss, int hash_alg, const uint8_t *digest, size_t digest_len,
                 uint8_t *sig, size_t *sig_len) {
  if (pss) {
    if (!mbedtls_pk_can_do(&k->pk, MBEDTLS_PK_RSA)) return -1;
    mbedtls_rsa_set_padding(mbedtls_pk_rsa(k->pk), MBEDTLS_RSA_PKCS_V21, md_of(hash_alg));
  }
  return mbedtls_pk_sign(&k->pk, md_of(hash_alg), digest, digest_len, sig, sig_len, kit::rng, nullptr) == 0
             ? 0
             : -1;
}

}  // extern "C"
