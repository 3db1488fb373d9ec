// The kit library's hashes, AEADs and NIST-curve arithmetic behind
// tls_kit.h. Each context is one heap block holding the library's state;
// every block that held key material is zeroised before it is freed.
#include <mbedtls/chachapoly.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "kit_internal.h"
#include "tls_kit.h"

namespace {

// Provides running hashes, authenticated encryption and NIST-curve key exchange over mbedtls as C
// functions on opaque pointers. A hash or AEAD begins in its new function, which records the
// algorithm in the block; later calls read that field to pick the union member, and the matching
// free ends it. The curve functions keep no state between calls: each loads its group into a local
// Ec, whose destructor cleans up on every return. kit::rng feeds them and the rest of the kit with
// randomness.
constexpr uint32_t kMaxRandom = VESK_PRNG_MAX_BYTES;

// alg picks the live union member: s256 for SHA-256, s512 for both SHA-384 and SHA-512.
struct Hash {
  int alg;
  union {
    mbedtls_sha256_context s256;
    mbedtls_sha512_context s512;
  };
};

void hash_start(Hash *h) {
  if (h->alg == KIT_SHA256)
    mbedtls_sha256_starts_ret(&h->s256, 0);
  else
    mbedtls_sha512_starts_ret(&h->s512, h->alg == KIT_SHA384);
}

struct Aead {
  int kind;
  union {
    mbedtls_gcm_context gcm;
    mbedtls_chachapoly_context cp;
  };
};


mbedtls_ecp_group_id curve_of(uint16_t group) {
  switch (group) {
    case 23: return MBEDTLS_ECP_DP_SECP256R1;
    case 24: return MBEDTLS_ECP_DP_SECP384R1;
    case 25: return MBEDTLS_ECP_DP_SECP521R1;
    default: return MBEDTLS_ECP_DP_NONE;
  }
}

// The library's group, scalar and point with their clean-up in one place.
struct Ec {
  mbedtls_ecp_group grp;
  mbedtls_mpi d, z;
  mbedtls_ecp_point q;
  Ec() {
    mbedtls_ecp_group_init(&grp);
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&z);
    mbedtls_ecp_point_init(&q);
  }
  ~Ec() {
    mbedtls_ecp_group_free(&grp);
    mbedtls_mpi_free(&d);
    mbedtls_mpi_free(&z);
    mbedtls_ecp_point_free(&q);
  }
};

}  // namespace

// A request of twice kMaxRandom plus 5 bytes takes three calls, the last for 5. A failed call can
// leave out partly filled, so on -1 the caller must drop all of it.
int kit::rng(void *, unsigned char *out, size_t len) {
  while (len) {
    const uint32_t n = len > kMaxRandom ? kMaxRandom : uint32_t(len);
    if (vesk_prng_get_data(n, out) != 0) return -1;
    out += n;
    len -= n;
  }
  return 0;
}

extern "C" {

void *kit_hash_new(int alg) {
  // hash_start takes whatever is not SHA-256 or SHA-384 as SHA-512, so values out of range must
  // stop here.
  if (alg < KIT_SHA256 || alg > KIT_SHA512) return nullptr;
  auto *h = static_cast<Hash *>(std::calloc(1, sizeof(Hash)));
  if (!h) return nullptr;
  h->alg = alg;
  if (alg == KIT_SHA256)
    mbedtls_sha256_init(&h->s256);
  else
    mbedtls_sha512_init(&h->s512);
  hash_start(h);
  return h;
}

void kit_hash_update(void *p, const uint8_t *data, size_t len) {
  auto *h = static_cast<Hash *>(p);
  if (!len) return;
  if (h->alg == KIT_SHA256)
    mbedtls_sha256_update_ret(&h->s256, data, len);
  else
    mbedtls_sha512_update_ret(&h->s512, data, len);
}

// Ends the message and starts a new one with the same algorithm, so the context can be used again.
// To get a digest midway and still go on, finish a clone instead. With a null out the digest is
// dropped and only the restart remains.
void kit_hash_finish(void *p, uint8_t *out) {
  auto *h = static_cast<Hash *>(p);
  uint8_t d[64];
  if (h->alg == KIT_SHA256)
    mbedtls_sha256_finish_ret(&h->s256, d);
  else
    mbedtls_sha512_finish_ret(&h->s512, d);
  if (out) std::memcpy(out, d, h->alg == KIT_SHA256 ? 32 : h->alg == KIT_SHA384 ? 48 : 64);
  mbedtls_platform_zeroize(d, sizeof d);
  hash_start(h);
}

void *kit_hash_clone(const void *p) {
  auto *src = static_cast<const Hash *>(p);
  void *q = kit_hash_new(src->alg);
  if (!q) return nullptr;
  auto *h = static_cast<Hash *>(q);
  if (src->alg == KIT_SHA256)
    mbedtls_sha256_clone(&h->s256, &src->s256);
  else
    mbedtls_sha512_clone(&h->s512, &src->s512);
  return q;
}

void kit_hash_free(void *p) {
  auto *h = static_cast<Hash *>(p);
  if (!h) return;
  if (h->alg == KIT_SHA256)
    mbedtls_sha256_free(&h->s256);
  else
    mbedtls_sha512_free(&h->s512);
  mbedtls_platform_zeroize(h, sizeof *h);
  std::free(h);
}

void *kit_aead_new(int kind, const uint8_t *key, size_t key_len) {
  auto *a = static_cast<Aead *>(std::calloc(1, sizeof(Aead)));
  if (!a) return nullptr;
  // Set before anything can fail, because kit_aead_free picks the member to release by it.
  a->kind = kind;
  // Stays -1 when neither branch matches, so an unknown kind or a wrong key length, such as 24
  // bytes for AES-GCM, ends in a null return.
  int r = -1;
  if (kind == KIT_AES_GCM && (key_len == 16 || key_len == 32)) {
    mbedtls_gcm_init(&a->gcm);
    r = mbedtls_gcm_setkey(&a->gcm, MBEDTLS_CIPHER_ID_AES, key, unsigned(key_len * 8));
  } else if (kind == KIT_CHACHA20_POLY1305 && key_len == 32) {
    mbedtls_chachapoly_init(&a->cp);
    r = mbedtls_chachapoly_setkey(&a->cp, key);
  }
  if (r != 0) {
    kit_aead_free(a);
    return nullptr;
  }
  return a;
}

// For both kinds nonce is 12 bytes, tag is 16 and out takes len bytes. A nonce must not be used
// twice under one key; the caller has to see to that, as nothing here tracks it.
int kit_aead_seal(void *p, const uint8_t *nonce, const uint8_t *ad, size_t ad_len,
                  const uint8_t *in, size_t len, uint8_t *out, uint8_t *tag) {
  auto *a = static_cast<Aead *>(p);
  int r;
  if (a->kind == KIT_AES_GCM)
    r = mbedtls_gcm_crypt_and_tag(&a->gcm, MBEDTLS_GCM_ENCRYPT, len, nonce, 12, ad, ad_len, in, out,
                                  16, tag);
  else
    r = mbedtls_chachapoly_encrypt_and_tag(&a->cp, len, nonce, ad, ad_len, in, out, tag);
  return r == 0 ? 0 : -1;
}

// The tag covers ad and the ciphertext. A mismatch and any other library error both give -1, and
// out must not be used then.
int kit_aead_open(void *p, const uint8_t *nonce, const uint8_t *ad, size_t ad_len,
                  const uint8_t *in, size_t len, const uint8_t *tag, uint8_t *out) {
  auto *a = static_cast<Aead *>(p);
  int r;
  if (a->kind == KIT_AES_GCM)
    r = mbedtls_gcm_auth_decrypt(&a->gcm, len, nonce, 12, ad, ad_len, tag, 16, in, out);
  else
    r = mbedtls_chachapoly_auth_decrypt(&a->cp, len, nonce, ad, ad_len, tag, in, out);
  return r == 0 ? 0 : -1;
}

void kit_aead_free(void *p) {
  auto *a = static_cast<Aead *>(p);
  if (!a) return;
  if (a->kind == KIT_AES_GCM)
    mbedtls_gcm_free(&a->gcm);
  else
    mbedtls_chachapoly_free(&a->cp);
  mbedtls_platform_zeroize(a, sizeof *a);
  std::free(a);
}

size_t kit_ec_private_len(uint16_t group) {
  // 521 bits need 66 bytes, as 65 hold only 520. An unknown group gives 0, which kit_ec_public_len
  // passes on.
  return group == 23 ? 32 : group == 24 ? 48 : group == 25 ? 66 : 0;
}
size_t kit_ec_public_len(uint16_t group) {
  const size_t n = kit_ec_private_len(group);
  // One format byte, then x and y: 65, 97 or 133 bytes.
  return n ? 1 + 2 * n : 0;
}

int kit_ec_keypair(uint16_t group, uint8_t *priv, uint8_t *pub) {
  const mbedtls_ecp_group_id id = curve_of(group);
  if (id == MBEDTLS_ECP_DP_NONE) return -1;
  Ec ec;
  size_t olen = 0;
  const size_t n = kit_ec_private_len(group);
  if (mbedtls_ecp_group_load(&ec.grp, id) != 0 ||
      mbedtls_ecdh_gen_public(&ec.grp, &ec.d, &ec.q, kit::rng, nullptr) != 0 ||
      mbedtls_mpi_write_binary(&ec.d, priv, n) != 0 ||
      mbedtls_ecp_point_write_binary(&ec.grp, &ec.q, MBEDTLS_ECP_PF_UNCOMPRESSED, &olen, pub,
                                     1 + 2 * n) != 0 ||
      olen != 1 + 2 * n)
    return -1;
  return 0;
}

// Returns -1 when the group or the peer's point is refused and -2 when the library fails on this
// side, so a caller can tell a bad peer from a local error.
int kit_ec_shared(uint16_t group, const uint8_t *priv, const uint8_t *peer, size_t peer_len,
                  uint8_t *secret) {
  const mbedtls_ecp_group_id id = curve_of(group);
  const size_t n = kit_ec_private_len(group);
  if (id == MBEDTLS_ECP_DP_NONE || peer_len != 1 + 2 * n || peer[0] != 0x04) return -1;
  Ec ec;
  if (mbedtls_ecp_group_load(&ec.grp, id) != 0) return -2;
  // Below p, on the curve and not the point at infinity.
  if (mbedtls_ecp_point_read_binary(&ec.grp, &ec.q, peer, peer_len) != 0 ||
      mbedtls_ecp_check_pubkey(&ec.grp, &ec.q) != 0)
    return -1;
  // The secret is the shared point's x coordinate, written with leading zeros to the full n bytes,
  // so its length never depends on its value.
  if (mbedtls_mpi_read_binary(&ec.d, priv, n) != 0 ||
      mbedtls_ecdh_compute_shared(&ec.grp, &ec.z, &ec.q, &ec.d, kit::rng, nullptr) != 0 ||
      mbedtls_mpi_write_binary(&ec.z, secret, n) != 0)
    return -2;
  return 0;
}

}  // extern "C"
