/*
 * RSA contexts (ids 22 to 35) on mbedTLS's RSA: keys generated or imported
 * (components, a public key or a key blob), raw operations, PKCS#1 v1.5 or
 * v2.1 (OAEP, PSS) encryption and signatures. The key leaves Quillon only as
 * its public part or sealed in a key blob.
 *
 * Serialized key (the content of an RSA key blob): u32 modulus length, then
 * E, N, D, P and Q, each as u32 length, the big-endian bytes, u32 count of
 * 32-bit words and u32 sign (1).
 */
#include <mbedtls/md.h>
#include <mbedtls/rsa.h>

#include "quillon_internal.h"

namespace {

constexpr uint32_t kMaxComponent = 1024;

struct RsaCtx {
  QCtxHead h;
  mbedtls_rsa_context *rsa;
  uint32_t padding;
  uint32_t hash;
  uint32_t key_size;
};

mbedtls_md_type_t md_type(uint32_t hash) {
  static const mbedtls_md_type_t t[9] = {MBEDTLS_MD_NONE,   MBEDTLS_MD_MD2,    MBEDTLS_MD_MD4,
                                         MBEDTLS_MD_MD5,    MBEDTLS_MD_SHA1,   MBEDTLS_MD_SHA224,
                                         MBEDTLS_MD_SHA256, MBEDTLS_MD_SHA384, MBEDTLS_MD_SHA512};
  return hash <= 8 ? t[hash] : MBEDTLS_MD_NONE;
}
int pad_of(uint32_t padding) { return padding == 1 || padding == 3 ? MBEDTLS_RSA_PKCS_V21 : MBEDTLS_RSA_PKCS_V15; }

int rng(void *, unsigned char *out, size_t n) { return q_random(out, (uint32_t)n) ? 0 : -1; }

mbedtls_rsa_context *rsa_new(uint32_t padding, uint32_t hash) {
  auto *r = static_cast<mbedtls_rsa_context *>(vesk_malloc(sizeof(mbedtls_rsa_context)));
  if (r) mbedtls_rsa_init(r, pad_of(padding), md_type(hash));
  return r;
}
void rsa_drop(mbedtls_rsa_context *&r) {
  if (!r) return;
  mbedtls_rsa_free(r);
  q_wipe_free(r, sizeof *r);
  r = nullptr;
}
/* A fresh state of the context's padding, the old key dropped. */
bool rsa_reset(RsaCtx *c) {
  rsa_drop(c->rsa);
  c->rsa = rsa_new(c->padding, c->hash);
  return c->rsa != nullptr;
}

RsaCtx *find_rsa(uint32_t id) { return static_cast<RsaCtx *>(q_find(id, KIND_RSA)); }
uint32_t mod_len(const RsaCtx *c) { return c && c->rsa ? (uint32_t)mbedtls_rsa_get_len(c->rsa) : 0; }

/* ---- serialized key ------------------------------------------------------------------ */
uint32_t comp_len(const mbedtls_mpi *x) { return (uint32_t)mbedtls_mpi_size(x); }
uint32_t serialized_len(const mbedtls_rsa_context *r) {
  return comp_len(&r->E) + comp_len(&r->N) + comp_len(&r->D) + comp_len(&r->P) + comp_len(&r->Q) + 64;
}
bool put_comp(uint8_t *&at, const mbedtls_mpi *x) {
  const uint32_t n = comp_len(x);
  q_wr32(at, n);
  if (mbedtls_mpi_write_binary(x, at + 4, n) != 0) return false;
  q_wr32(at + 4 + n, (uint32_t)x->n);
  q_wr32(at + 8 + n, 1);
  at += 12 + n;
  return true;
}
bool serialize(const mbedtls_rsa_context *r, uint8_t *out) {
  q_wr32(out, (uint32_t)mbedtls_rsa_get_len(r));
  uint8_t *at = out + 4;
  return put_comp(at, &r->E) && put_comp(at, &r->N) && put_comp(at, &r->D) && put_comp(at, &r->P) &&
         put_comp(at, &r->Q);
}
bool get_comp(const uint8_t *&at, const uint8_t *end, mbedtls_mpi *x) {
  if (end - at < 4) return false;
  const uint32_t n = q_rd32(at);
  if (n > kMaxComponent || (uint64_t)(end - at) < 12ull + n) return false;
  if (mbedtls_mpi_read_binary(x, at + 4, n) != 0) return false;
  at += 12 + n;
  return true;
}
bool deserialize(mbedtls_rsa_context *r, const uint8_t *in, uint32_t len) {
  if (len < 4) return false;
  const uint8_t *at = in + 4, *end = in + len;
  return get_comp(at, end, &r->E) && get_comp(at, end, &r->N) && (r->len = mbedtls_mpi_size(&r->N)) > 0 &&
         mbedtls_rsa_check_pubkey(r) == 0 && get_comp(at, end, &r->D) && get_comp(at, end, &r->P) &&
         get_comp(at, end, &r->Q) && mbedtls_rsa_complete(r) == 0 && mbedtls_rsa_check_privkey(r) == 0;
}

/* Opens an RSA blob into r: 1, -1 for length 0, 0. */
int32_t blob_into(mbedtls_rsa_context *r, const uint8_t *blob, uint32_t b) {
  if (b == 0) return -1;
  uint32_t n = 0;
  if (secure_blob_decapsulate(blob, b, nullptr, &n) != 1) return 0;
  uint8_t *plain = static_cast<uint8_t *>(vesk_malloc(n));
  if (!plain) return 0;
  const bool ok = secure_blob_decapsulate(blob, b, plain, &n) == 1 && deserialize(r, plain, n);
  q_wipe_free(plain, n);
  return ok ? 1 : 0;
}

uint32_t hash_len(uint32_t hash, uint32_t given) { return hash ? q_md_len(hash) : given; }

/* ---- operations ---------------------------------------------------------------------- */
/* A new context of that padding and hash: 1 with *id, 0. */
int32_t ymra_crypto_rsa_init(uint32_t *id, uint32_t padding, uint32_t hash) {
  auto *c = static_cast<RsaCtx *>(vesk_malloc(sizeof(RsaCtx)));
  if (!c) return 0;
  c->h.kind = KIND_RSA;
  c->padding = padding;
  c->hash = hash;
  c->rsa = rsa_new(c->padding, c->hash);
  if (!c->rsa || !tz_crypto_create_new_ymra_node(c)) {
    rsa_drop(c->rsa);
    vesk_free(c);
    return 0;
  }
  *id = c->h.id;
  return 1;
}

/* A key of size bytes with public exponent e; the context keeps the size
 * even when generation fails. */
int32_t ymra_crypto_rsa_generate_key(uint32_t id, uint32_t size, uint32_t e) {
  RsaCtx *c = find_rsa(id);
  if (!c || size == 0 || size > 512 || e == 0 || e > 0x7FFFFFFF) return 0;
  c->key_size = size;
  return rsa_reset(c) && mbedtls_rsa_gen_key(c->rsa, rng, nullptr, size * 8, (int)e) == 0 ? 1 : 0;
}

/* Raw RSA of one modulus-long block; the caller has checked the key size. */
int32_t ymra_crypto_rsa_public(const RsaCtx *c, const uint8_t *in, uint8_t *out) {
  return mbedtls_rsa_public(c->rsa, in, out) == 0 ? 1 : 0;
}
int32_t ymra_crypto_rsa_private(const RsaCtx *c, const uint8_t *in, uint8_t *out) {
  return mbedtls_rsa_private(c->rsa, rng, nullptr, in, out) == 0 ? 1 : 0;
}

/* PKCS#1 in the context's padding; mode 0 uses the public key, 1 the
 * private key. The caller has checked that the context holds a key. */
int32_t ymra_crypto_rsa_encrypt(const RsaCtx *c, uint32_t mode, uint32_t n, const uint8_t *in, uint8_t *out) {
  if (mode > 1) return 0;
  return mbedtls_rsa_pkcs1_encrypt(c->rsa, rng, nullptr, (int)mode, n, in, out) == 0 ? 1 : 0;
}
/* Decrypts one modulus-long block into out (cap bytes); *out_len the
 * plaintext's length, 0 on failure. */
int32_t ymra_crypto_rsa_decrypt(const RsaCtx *c, uint32_t mode, uint32_t *out_len, uint8_t *out, uint32_t cap,
                                const uint8_t *in) {
  size_t n = 0;
  const bool ok = mode <= 1 && mbedtls_rsa_pkcs1_decrypt(c->rsa, rng, nullptr, (int)mode, &n, in, out, cap) == 0;
  *out_len = ok ? (uint32_t)n : 0;
  return ok ? 1 : 0;
}
/* Signs h bytes of hash (hash id 0: raw, the given length) into sig. PSS
 * and the v1.5 encoding take the digest the padding names. */
int32_t ymra_crypto_rsa_sign(const RsaCtx *c, uint32_t mode, uint32_t hash, uint32_t h, const uint8_t *digest,
                             uint8_t *sig) {
  if (mode > 1 || hash > 8) return 0;
  mbedtls_rsa_set_padding(c->rsa, pad_of(c->padding), md_type(hash ? hash : c->hash));
  return mbedtls_rsa_pkcs1_sign(c->rsa, rng, nullptr, (int)mode, md_type(hash), h, digest, sig) == 0 ? 1 : 0;
}
/* Verifies sig over h bytes of hash with key: the context's own or the
 * public key of a presented blob, in the context's padding. 1 valid, 0. */
int32_t ymra_crypto_rsa_verify(const RsaCtx *c, mbedtls_rsa_context *key, uint32_t hash, uint32_t h,
                               const uint8_t *digest, const uint8_t *sig) {
  mbedtls_rsa_set_padding(key, pad_of(c->padding), md_type(hash ? hash : c->hash));
  return mbedtls_rsa_pkcs1_verify(key, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, md_type(hash), h, digest, sig) == 0 ? 1
                                                                                                                 : 0;
}

/* The full key from its components, checked as public and private key;
 * key size := the modulus's length. -1 without E or D. */
int32_t ymra_crypto_rsa_externalkey_import(uint32_t id, const uint8_t *n, uint32_t ln, const uint8_t *p, uint32_t lp,
                                           const uint8_t *q, uint32_t lq, const uint8_t *e, uint32_t le,
                                           const uint8_t *d, uint32_t ld, uint32_t padding) {
  RsaCtx *c = find_rsa(id);
  if (!c) return 0;
  if (!le || !ld) return -1;
  /* The padding is the request's; the hash stays the one given at init
   * (OAEP and PSS need it; a key without one could only do v1.5). */
  c->padding = padding;
  const bool ok = rsa_reset(c) && mbedtls_rsa_import_raw(c->rsa, n, ln, p, lp, q, lq, d, ld, e, le) == 0 &&
                  mbedtls_rsa_complete(c->rsa) == 0 && mbedtls_rsa_check_pubkey(c->rsa) == 0 &&
                  mbedtls_rsa_check_privkey(c->rsa) == 0;
  if (!ok) rsa_reset(c);
  c->key_size = ok ? ln : 0;
  return ok ? 1 : 0;
}

/* N (with its four leading zero bytes) and E as the public key; key size
 * := ln - 4. */
int32_t ymra_crypto_rsa_public_key_import(uint32_t id, const uint8_t *n, uint32_t ln, const uint8_t *e, uint32_t le) {
  RsaCtx *c = find_rsa(id);
  if (!c || ln <= 4 || !le) return 0;
  const bool ok = rsa_reset(c) &&
                  mbedtls_rsa_import_raw(c->rsa, n, ln, nullptr, 0, nullptr, 0, nullptr, 0, e, le) == 0 &&
                  mbedtls_rsa_complete(c->rsa) == 0 && mbedtls_rsa_check_pubkey(c->rsa) == 0;
  if (!ok) rsa_reset(c);
  c->key_size = ok ? ln - 4 : 0;
  return ok ? 1 : 0;
}

/* N and E right-aligned into fields of *n_len and *e_len bytes; with a
 * field of 0 bytes, the lengths needed instead (modulus length + 4, length
 * of E + 4). The caller has checked the public key. */
int32_t ymra_crypto_rsa_public_key_export(const RsaCtx *c, uint8_t *n, uint32_t *n_len, uint8_t *e, uint32_t *e_len) {
  if (!*n_len || !*e_len) {
    *n_len = mod_len(c) + 4;
    *e_len = comp_len(&c->rsa->E) + 4;
    return 1;
  }
  return mbedtls_mpi_write_binary(&c->rsa->N, n, *n_len) == 0 && mbedtls_mpi_write_binary(&c->rsa->E, e, *e_len) == 0
             ? 1
             : 0;
}

/* The serialized key sealed into blob (*len bytes of room, then the blob's
 * length); no blob: the length needed. The caller has checked the key. */
int32_t ymra_crypto_rsa_keyblob_export(const RsaCtx *c, uint8_t *blob, uint32_t *len) {
  const uint32_t n = serialized_len(c->rsa);
  if (!blob) {
    *len = q_blob_len(n);
    return 1;
  }
  uint8_t *plain = static_cast<uint8_t *>(vesk_malloc(n));
  int32_t r = 0;
  if (plain && serialize(c->rsa, plain)) r = secure_blob_encapsulate(plain, n, blob, len);
  q_wipe_free(plain, n);
  return r;
}

/* The key of a blob of b bytes, replacing the context's; on failure the
 * context holds no key. -1 for an empty blob. */
int32_t ymra_crypto_rsa_keyblob_import(RsaCtx *c, const uint8_t *blob, uint32_t b) {
  if (!rsa_reset(c)) return 0;
  const int32_t r = blob_into(c->rsa, blob, b);
  if (r != 1) rsa_reset(c);
  c->key_size = r == 1 ? mod_len(c) : 0;
  return r;
}

int32_t ymra_crypto_rsa_deinit(uint32_t id) {
  RsaCtx *c = find_rsa(id);
  if (!c) return 0;
  rsa_drop(c->rsa);
  tz_crypto_free_ymra_node(c);
  vesk_free(c);
  return 1;
}

/* ---- handlers ---------------------------------------------------------------------------- */
void h_init(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 12, 16)) return;
  uint32_t id = 0;
  const int32_t r = ymra_crypto_rsa_init(&id, q_rd32(req + 4), q_rd32(req + 8));
  q_answer_create(io, r, id);
}

void h_generate(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 16, 12)) return;
  q_answer(io, ymra_crypto_rsa_generate_key(q_rd32(req + 4), q_rd32(req + 8), q_rd32(req + 12)));
}

void h_raw(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 13, 13)) return;
  RsaCtx *c = find_rsa(q_rd32(req + 4));
  const uint32_t ks = c ? c->key_size : 0;
  if (!c || ks == 0 || ks != mod_len(c)) return q_answer(io, 0);
  if (!q_fits(io, 12ull + ks, 12ull + ks)) return;
  const bool pub = q_rd32(rsp) == RSA_PUBLIC_ID;
  q_answer(io, pub ? ymra_crypto_rsa_public(c, req + 12, rsp + 12) : ymra_crypto_rsa_private(c, req + 12, rsp + 12));
}

void h_encrypt(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 17, 13)) return;
  const uint32_t mode = q_rd32(req + 8), n = q_rd32(req + 12);
  RsaCtx *c = find_rsa(q_rd32(req + 4));
  const uint32_t m = mod_len(c);
  if (!q_fits(io, 16ull + n, 12ull + m)) return;
  if (!c || m == 0 || mode > 1) return q_answer(io, 0);
  q_answer(io, ymra_crypto_rsa_encrypt(c, mode, n, req + 16, rsp + 12));
}

void h_decrypt(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 17, 17)) return;
  const uint32_t mode = q_rd32(req + 8), cap = q_rd32(req + 12);
  RsaCtx *c = find_rsa(q_rd32(req + 4));
  const uint32_t m = mod_len(c);
  if (!q_fits(io, 16ull + m, 16ull + cap)) return;
  if (!c || m == 0 || mode > 1) return q_answer(io, 0);
  uint32_t out = 0;
  const int32_t r = ymra_crypto_rsa_decrypt(c, mode, &out, rsp + 16, cap, req + 16);
  q_wr32(rsp + 12, out);
  q_answer(io, r);
}

void h_sign(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 21, 13)) return;
  const uint32_t mode = q_rd32(req + 8), hash = q_rd32(req + 12), h = hash_len(hash, q_rd32(req + 16));
  RsaCtx *c = find_rsa(q_rd32(req + 4));
  const uint32_t m = mod_len(c);
  if (!q_fits(io, 20ull + h, 12ull + m)) return;
  if (!c || m == 0 || mode > 1 || hash > 8) return q_answer(io, 0);
  q_answer(io, ymra_crypto_rsa_sign(c, mode, hash, h, req + 20, rsp + 12));
}

void h_verify(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 21, 12)) return;
  const uint32_t hash = q_rd32(req + 8), h = hash_len(hash, q_rd32(req + 12)), b = q_rd32(req + 16);
  RsaCtx *c = find_rsa(q_rd32(req + 4));
  if (!c || hash > 8) return q_answer(io, 0);
  if (!q_fits(io, 20ull + b + h, 12)) return;
  mbedtls_rsa_context *key = c->rsa, *temp = nullptr;
  if (b > 0) {
    /* The blob's key for this one verification. */
    temp = rsa_new(c->padding, c->hash);
    if (!temp || blob_into(temp, req + 20, b) != 1) {
      rsa_drop(temp);
      return q_answer(io, 0);
    }
    key = temp;
  }
  const uint32_t m = key ? (uint32_t)mbedtls_rsa_get_len(key) : 0;
  int32_t r = 0;
  if (m && q_fits(io, 20ull + b + h + m, 12)) {
    r = ymra_crypto_rsa_verify(c, key, hash, h, req + 20 + b, req + 20 + b + h);
    q_answer(io, r);
  }
  rsa_drop(temp);
}

void h_ext_import(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 33, 12)) return;
  const uint32_t ln = q_rd32(req + 12), lp = q_rd32(req + 16), lq = q_rd32(req + 20), le = q_rd32(req + 24),
                 ld = q_rd32(req + 28);
  if (!q_fits(io, 32ull + ln + lp + lq + le + ld, 12)) return;
  const uint8_t *n = req + 32, *p = n + ln, *q = p + lp, *e = q + lq, *d = e + le;
  q_answer(io, ymra_crypto_rsa_externalkey_import(q_rd32(req + 4), n, ln, p, lp, q, lq, e, le, d, ld, q_rd32(req + 8)));
}

void h_pub_import(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 17, 12)) return;
  const uint32_t ln = q_rd32(req + 8), le = q_rd32(req + 12);
  if (!q_fits(io, 16ull + ln + le, 12)) return;
  q_answer(io, ymra_crypto_rsa_public_key_import(q_rd32(req + 4), req + 16, ln, req + 16 + ln, le));
}

void h_pub_export(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 16, 21)) return;
  const uint32_t ncap = q_rd32(req + 8), ecap = q_rd32(req + 12);
  RsaCtx *c = find_rsa(q_rd32(req + 4));
  if (!c || mod_len(c) == 0 || mbedtls_rsa_check_pubkey(c->rsa) != 0) return q_answer(io, 0);
  if (ncap && ecap && !q_fits(io, 16, 20ull + ncap + ecap)) return;
  uint32_t n_len = ncap, e_len = ecap;
  const int32_t r = ymra_crypto_rsa_public_key_export(c, rsp + 20, &n_len, rsp + 20 + ncap, &e_len);
  q_wr32(rsp + 12, n_len);
  q_wr32(rsp + 16, e_len);
  q_answer(io, r);
}

void h_blob_export(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 12, 17)) return;
  const uint32_t cap = q_rd32(req + 8);
  RsaCtx *c = find_rsa(q_rd32(req + 4));
  if (!c || mod_len(c) == 0 || mbedtls_rsa_check_privkey(c->rsa) != 0) return q_answer(io, 0);
  uint32_t out = cap;
  if (cap == 0) {
    ymra_crypto_rsa_keyblob_export(c, nullptr, &out);
    q_wr32(rsp + 12, out);
    return q_answer(io, 1);
  }
  if (!q_fits(io, 12, 16ull + cap)) return;
  const int32_t r = ymra_crypto_rsa_keyblob_export(c, rsp + 16, &out);
  q_wr32(rsp + 12, r == 1 ? out : 0);
  q_answer(io, r);
}

void h_blob_import(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  uint32_t b;
  if (!q_blob_request(io, &b)) return;
  RsaCtx *c = find_rsa(q_rd32(req + 4));
  q_answer(io, c ? ymra_crypto_rsa_keyblob_import(c, req + 12, b) : 0);
}

void h_deinit(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 8, 12)) return;
  q_answer_free(io, ymra_crypto_rsa_deinit, 24);
}

}  // namespace

void q_register_rsa(QHandler *t) {
  t[RSA_INIT_ID] = h_init;
  t[RSA_GENERATE_KEY_ID] = h_generate;
  t[RSA_PUBLIC_ID] = t[RSA_PRIVATE_ID] = h_raw;
  t[RSA_ENCRYPT_ID] = h_encrypt;
  t[RSA_DECRYPT_ID] = h_decrypt;
  t[RSA_SIGN_ID] = h_sign;
  t[RSA_VERIFY_ID] = h_verify;
  t[RSA_EXTERNAL_KEY_IMPORT_ID] = h_ext_import;
  t[RSA_PUBLIC_KEY_IMPORT_ID] = h_pub_import;
  t[RSA_PUBLIC_KEY_EXPORT_ID] = h_pub_export;
  t[RSA_KEYBLOB_EXPORT_ID] = h_blob_export;
  t[RSA_KEYBLOB_IMPORT_ID] = h_blob_import;
  t[RSA_DEINIT_ID] = h_deinit;
}
