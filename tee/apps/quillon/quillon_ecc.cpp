/*
 * Elliptic-curve contexts (ids 36 to 48 and 70) on Farrow's software ECC:
 * a curve given by its domain parameters (hexadecimal texts p, a, b, Gx,
 * Gy, n and a 32-bit cofactor), a key pair generated or imported, ECDSA,
 * and ECDH whose shared secret leaves Quillon only sealed in a key blob.
 *
 * Points from the request (a peer's or an imported public key) are checked
 * on the curve before use, and a context that holds a key keeps its domain
 * parameters: a peer can never move a key onto another curve. The private
 * key leaves only sealed (ECC_KEYBLOB_EXPORT_ID): the plain export answers
 * -1.
 */
#include "farrow_crypto.h"
#include "quillon_internal.h"

namespace {

// Indexes 0 to 5 of the parameters are the texts p, a, b, Gx, Gy and n, and index 6 is the
// cofactor, accepted from 0 to 32767. kMaxCoord caps the coordinates and private keys that arrive
// in a request; the key size worked out from domain parameters is not held to it.
constexpr uint32_t kParams = 7, kCofactorIndex = 6, kMaxCofactor = 32768, kMaxCoord = 32;
// 4 bytes of key size, two 72-byte coordinates, 4 bytes of flags and the 72-byte private key: 4 +
// 72 + 72 + 4 + 72 = 224, a multiple of 16, so sealing adds no padding.
constexpr uint32_t kSealedKey = 224;

// One context, owned by the shared context list from init until deinit. The pointers are separate
// allocations owned by the context, and a null one means that part is absent, which the handlers
// test before they use it.
struct EccCtx {
  // Must stay the first member: the context list reads any context through a QCtxHead pointer, and
  // find_ecc casts that same address back.
  QCtxHead h;
  uint32_t value;
  // Holds only the copies made by ymra_crypto_ecc_dp_import; h_dp_init works on temporary ones and
  // leaves these alone.
  char *dp[kParams];
  uint32_t dp_len[kParams];
  // Result of the last ECDH. It belongs to the current private key, so the operations that change
  // the key wipe it.
  SwEccBigval *secret;
  SwEccAffinePoint *pub;
  SwEccBigval *priv;
  // Null until a full set of domain parameters has been accepted.
  SwEccContext *curve;
  // Bytes per coordinate. Set with the curve, then replaced by the length of an imported public or
  // private key, or by the size stored in a key blob.
  uint32_t key_size;
};

// The kind check keeps the id of, say, a hash context from being read as an EccCtx; such an id
// gives null, just like an unknown one.
EccCtx *find_ecc(uint32_t id) { return static_cast<EccCtx *>(q_find(id, KIND_ECC)); }

// The sizeof operands are not evaluated, so null members are fine here, and q_wipe_free returns at
// once for them. Clearing the pointers afterwards prevents a second free and lets holds_key report
// an empty context.
void free_key(EccCtx *c) {
  q_wipe_free(c->secret, sizeof *c->secret);
  q_wipe_free(c->priv, sizeof *c->priv);
  q_wipe_free(c->pub, sizeof *c->pub);
  c->secret = c->priv = nullptr;
  c->pub = nullptr;
}
// Even a public key alone counts. Both ways of setting domain parameters refuse while this is
// true, so a curve can change only after the keys are gone.
bool holds_key(const EccCtx *c) { return c->pub || c->priv; }

// Allocates on first use and otherwise returns the existing object with its old contents, so
// callers overwrite it. On failure p stays null.
template <typename T>
T *ensure(T *&p) {
  if (!p) p = static_cast<T *>(vesk_malloc(sizeof(T)));
  return p;
}

// The cofactor is four raw little-endian bytes, unlike the other parameters, which are texts. A
// shorter field yields 0xFFFFFFFF, which the range check in ymra_crypto_ecc_dp_init then turns
// into -1.
uint32_t cofactor_of(const uint8_t *h, uint32_t len) { return len >= 4 ? q_rd32(h) : 0xFFFFFFFFu; }

/* Sets the curve up from the seven parameters: 1, -1 for a bad cofactor, 0. */
int32_t ymra_crypto_ecc_dp_init(EccCtx *c, const char *const dp[kParams], const uint32_t len[kParams]) {
  const uint32_t h = cofactor_of(reinterpret_cast<const uint8_t *>(dp[kCofactorIndex]), len[kCofactorIndex]);
  // Tested before the curve is touched, so a bad cofactor leaves an earlier curve in place.
  if (h >= kMaxCofactor) return -1;
  if (!ensure(c->curve)) return 0;
  // An existing curve object is initialised over, so a failure here also loses the earlier curve;
  // the context then has none and key operations answer 0.
  if (vesk_SW_GENERIC_ECC_init(c->curve, dp[0], dp[1], dp[2], dp[3], dp[4], dp[5], h) != 0) {
    q_wipe_free(c->curve, sizeof *c->curve);
    c->curve = nullptr;
    return 0;
  }
  uint32_t longest = 0;
  // The key size is half the longest of b, Gx, Gy and n, counted in hexadecimal digits: 64 digits
  // give 32 bytes. n is left out when its text has at most one character. strlen needs these texts
  // to be terminated.
  for (uint32_t i = 2; i <= 5; i++) {
    const uint32_t n = (uint32_t)strlen(dp[i]);
    if ((i != 5 || n > 1) && n > longest) longest = n;
  }
  c->key_size = longest / 2;
  return 1;
}

/* An external point {flag, L, x, y} into a point on the context's curve. */
bool point_of(const EccCtx *c, const uint8_t *ext, uint32_t L, SwEccAffinePoint *p) {
  // The caller has bounded L and checked that 8 + 2 * L bytes are present; L itself is not read
  // from ext here.
  memset(p, 0, sizeof *p);
  p->flags = q_rd32(ext);
  // The point at infinity is refused before its coordinates are converted.
  if (p->flags & SW_ECC_POINT_INFINITY) return false;
  return vesk_SW_GENERIC_ECC_binary_to_bigval(&p->x, ext + 8, L, c->curve, SW_ECC_KIND_X) == 0 &&
         vesk_SW_GENERIC_ECC_binary_to_bigval(&p->y, ext + 8 + L, L, c->curve, SW_ECC_KIND_Y) == 0 &&
         vesk_SW_GENERIC_ECC_affine_point_on_curve(p, c->curve) == 1;
}

/* ---- operations ------------------------------------------------------------------------ */
int32_t ymra_crypto_ecc_init(uint32_t value, uint32_t *id) {
  auto *c = static_cast<EccCtx *>(vesk_malloc(sizeof(EccCtx)));
  if (!c) return 0;
  // Set before the context enters the list, since q_find matches on the kind. The list assigns the
  // id.
  c->h.kind = KIND_ECC;
  c->value = value;
  if (!tz_crypto_create_new_ymra_node(c)) {
    vesk_free(c);
    return 0;
  }
  *id = c->h.id;
  return 1;
}

int32_t ymra_crypto_ecc_keypair_generate(EccCtx *c) {
  if (!c->curve) return 0;
  // Generation writes straight into the stored pair, so after a failure neither half can be relied
  // on and both are dropped, including a pair held before the call.
  if (!ensure(c->pub) || !ensure(c->priv) || vesk_SW_GENERIC_ECC_keypair_generate(c->priv, c->pub, c->curve) != 0 ||
      vesk_SW_GENERIC_ECC_affine_point_on_curve(c->pub, c->curve) != 1) {
    free_key(c);
    return 0;
  }
  q_wipe_free(c->secret, sizeof *c->secret);
  c->secret = nullptr;
  return 1;
}

int32_t ymra_crypto_ecc_deinit(uint32_t id) {
  EccCtx *c = find_ecc(id);
  if (!c) return 0;
  free_key(c);
  q_wipe_free(c->curve, sizeof *c->curve);
  // dp_len is the length without the extra byte each copy was allocated with, hence the + 1.
  for (uint32_t i = 0; i < kParams; i++) q_wipe_free(c->dp[i], c->dp_len[i] + 1);
  // Unlink first: the list finds its node by this pointer and would otherwise keep one to freed
  // memory.
  tz_crypto_free_ymra_node(c);
  vesk_free(c);
  return 1;
}

/* The 224-byte sealed form: key size, x, y, point flag, private key. */
void sealed_form(const EccCtx *c, uint8_t out[kSealedKey]) {
  // The caller must have checked that both key halves exist. Coordinates and private key are
  // copied as they lie in memory, so a change to these offsets or to the big-number layout makes
  // existing blobs unreadable; ymra_crypto_ecc_keyblob_import mirrors the offsets.
  q_wr32(out, c->key_size);
  memcpy(out + 4, &c->pub->x, 72);
  memcpy(out + 76, &c->pub->y, 72);
  q_wr32(out + 148, c->pub->flags);
  memcpy(out + 152, c->priv, 72);
}

/* The shared secret with a peer point already on the curve, sealed into
 * blob (*blob_len bytes of room, then the blob's length): 1 or 0. The
 * caller has checked the private key and the curve. */
int32_t ymra_crypto_ecdh_shared_key_derive(EccCtx *c, const SwEccAffinePoint *peer, uint8_t *blob, uint32_t *blob_len) {
  // The secret stays in the context after the call, until the key changes or the context goes.
  if (!ensure(c->secret) || vesk_SW_GENERIC_ECDH_shared_key_derive(c->secret, c->priv, peer, c->curve) != 0) return 0;
  uint8_t z[kMaxCoord + 40];
  // z has 72 bytes, so the size test must come before the conversion that writes key_size bytes.
  // Any sealing result other than 1, including -1 for too little room, becomes 0.
  const bool ok = c->key_size <= sizeof z &&
                  vesk_SW_GENERIC_ECC_bigval_to_binary(z, c->key_size, c->secret, c->curve, SW_ECC_KIND_X) == 0 &&
                  secure_blob_encapsulate(z, c->key_size, blob, blob_len) == 1;
  q_wipe(z, sizeof z);
  return ok ? 1 : 0;
}

/* ECDSA over a digest of d bytes into r and s of key-size bytes each; the
 * caller has checked the private key, the curve and the room. */
int32_t ymra_crypto_ecdsa_sign(const EccCtx *c, const uint8_t *digest, uint32_t d, uint8_t *signature) {
  const uint32_t ks = c->key_size;
  SwEccSignature sig;
  return vesk_SW_GENERIC_ECDSA_sign(digest, d, c->priv, &sig, c->curve) == 0 &&
                 vesk_SW_GENERIC_ECC_bigval_to_binary(signature, ks, &sig.r, c->curve, SW_ECC_KIND_R) == 0 &&
                 vesk_SW_GENERIC_ECC_bigval_to_binary(signature + ks, ks, &sig.s, c->curve, SW_ECC_KIND_S) == 0
             ? 1
             : 0;
}

/* Verifies r and s (ks bytes each) over a digest with pub: 1 valid, 0. */
int32_t ymra_crypto_ecdsa_verify(const EccCtx *c, const uint8_t *digest, uint32_t d, const SwEccAffinePoint *pub,
                                 uint32_t ks, const uint8_t *signature) {
  SwEccSignature sig;
  return vesk_SW_GENERIC_ECC_binary_to_bigval(&sig.r, signature, ks, c->curve, SW_ECC_KIND_R) == 0 &&
                 vesk_SW_GENERIC_ECC_binary_to_bigval(&sig.s, signature + ks, ks, c->curve, SW_ECC_KIND_S) == 0 &&
                 vesk_SW_GENERIC_ECDSA_verify(digest, d, pub, &sig, c->curve) == 0
             ? 1
             : 0;
}

/* The public point as {flag, L = key size, x, y} into out: 1 or 0. */
int32_t ymra_crypto_ecc_public_key_export(const EccCtx *c, uint8_t *out) {
  const uint32_t ks = c->key_size;
  q_wr32(out, c->pub->flags);
  q_wr32(out + 4, ks);
  return vesk_SW_GENERIC_ECC_bigval_to_binary(out + 8, ks, &c->pub->x, c->curve, SW_ECC_KIND_X) == 0 &&
                 vesk_SW_GENERIC_ECC_bigval_to_binary(out + 8 + ks, ks, &c->pub->y, c->curve, SW_ECC_KIND_Y) == 0
             ? 1
             : 0;
}

/* Restores key size and key pair from a blob of b bytes; the key must lie
 * on the context's curve. On failure the key pair is dropped. 1 or 0. */
int32_t ymra_crypto_ecc_keyblob_import(EccCtx *c, const uint8_t *blob, uint32_t b) {
  uint8_t plain[kSealedKey + 16];
  // Opening yields whole 16-byte blocks, so with 240 bytes of room a length of at least 220 can
  // only be 224 or 240; either covers the private key, which ends at byte 224.
  uint32_t n = sizeof plain;
  int32_t r = 0;
  if (secure_blob_decapsulate(blob, b, plain, &n) == 1 && n >= 220 && ensure(c->pub) && ensure(c->priv)) {
    // This overwrites whatever pair was held before the curve check has run, which is why a
    // failure has to drop the pair instead of keeping the old one.
    memcpy(&c->pub->x, plain + 4, 72);
    memcpy(&c->pub->y, plain + 76, 72);
    c->pub->flags = q_rd32(plain + 148);
    memcpy(c->priv, plain + 152, 72);
    if (vesk_SW_GENERIC_ECC_affine_point_on_curve(c->pub, c->curve) == 1) {
      c->key_size = q_rd32(plain);
      r = 1;
    }
  }
  q_wipe(plain, sizeof plain);
  if (r != 1) free_key(c);
  q_wipe_free(c->secret, sizeof *c->secret);
  c->secret = nullptr;
  return r;
}

/* The key pair sealed into blob (*blob_len bytes of room, then the blob's
 * length): 1, -1 for too little room, 0. */
int32_t ymra_crypto_ecc_keyblob_export(const EccCtx *c, uint8_t *blob, uint32_t *blob_len) {
  uint8_t plain[kSealedKey];
  sealed_form(c, plain);
  const int r = secure_blob_encapsulate(plain, kSealedKey, blob, blob_len);
  q_wipe(plain, sizeof plain);
  return r;
}

/* ---- handlers ---------------------------------------------------------------------------- */
void h_init(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 8, 16)) return;
  uint32_t id = 0;
  const int32_t r = ymra_crypto_ecc_init(q_rd32(req + 4), &id);
  q_answer_create(io, r, id);
}

void h_dp_init(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  // Seven lengths from offset 8 end at 36, and at least one byte of parameter data must follow.
  if (!q_fits(io, 37, 12)) return;
  uint32_t len[kParams];
  uint64_t total = 0;
  // The sum is 64 bits wide, so seven 32-bit lengths cannot wrap it and slip past the next check.
  for (uint32_t i = 0; i < kParams; i++) total += len[i] = q_rd32(req + 8 + 4 * i);
  if (!q_fits(io, 36 + total, 12)) return;
  EccCtx *c = find_ecc(q_rd32(req + 4));
  int32_t r = -1;
  // Result 1 means the curve is set, 0 a context that holds a key or a failed setup, and -1 an
  // unknown id or a bad cofactor.
  if (c && !holds_key(c)) {
    char *dp[kParams] = {};
    const uint8_t *at = req + 36;
    r = 1;
    for (uint32_t i = 0; i < kParams && r == 1; i++) {
      dp[i] = static_cast<char *>(vesk_malloc(len[i] + 1));
      if (!dp[i]) r = 0;
      else memcpy(dp[i], at, len[i]);
      at += len[i];
    }
    if (r == 1) r = ymra_crypto_ecc_dp_init(c, dp, len);
    // Covers the entries not reached after a failed allocation too, as the array starts out null.
    for (uint32_t i = 0; i < kParams; i++) q_wipe_free(dp[i], len[i] + 1);
  } else if (c) {
    r = 0;
  }
  q_result(io, r);
  q_status(io, r == 1 ? 0 : -1);
}

void h_dp_import(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  // The first check guarantees that the length field exists before the second reads it. With
  // 32-bit arithmetic a length of 0xFFFFFFFF would wrap 13 + length to 12; the 64-bit sum does
  // not.
  if (!q_fits(io, 13, 12) || !q_fits(io, 13ull + q_rd32(req + 8), 12)) return;
  const int32_t r = ymra_crypto_ecc_dp_import(q_rd32(req + 4), req[12], req + 13, q_rd32(req + 8));
  q_result(io, r);
  q_status(io, r == 1 ? 0 : -1);
}

void h_keypair(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 8, 12)) return;
  EccCtx *c = find_ecc(q_rd32(req + 4));
  q_answer(io, c ? ymra_crypto_ecc_keypair_generate(c) : -1);
}

void h_ecdh(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 11, 15)) return;
  const uint32_t cap = q_rd16(req + 8);
  EccCtx *c = find_ecc(q_rd32(req + 4));
  if (!c) return q_answer(io, -1);
  if (!c->priv || !c->curve) return q_answer(io, 0);
  // A 32-byte secret needs no padding and gives 32 + 16 (IV) + 32 (tag) = 80 bytes.
  const uint32_t blob_len = q_blob_len(c->key_size);
  // Zero room is a size query: it answers the blob length and needs no peer point in the request.
  if (cap == 0) {
    q_wr16(rsp + 12, (uint16_t)blob_len);
    return q_answer(io, 1);
  }
  if (!q_fits(io, 18, 15)) return;
  const uint32_t L = q_rd32(req + 14);
  // Bounding L first also keeps 2 * L from wrapping.
  if (L > kMaxCoord) return q_answer(io, -1);
  if (!q_fits(io, 18ull + 2 * L, 14ull + cap)) return;
  SwEccAffinePoint peer;
  // The peer point starts at offset 10 as {flag, L, x, y}, so its L is the word at offset 14 read
  // above.
  if (!point_of(c, req + 10, L, &peer) || cap < blob_len) return q_answer(io, -1);
  uint32_t out = cap;
  const int32_t r = ymra_crypto_ecdh_shared_key_derive(c, &peer, rsp + 14, &out);
  if (r == 1) q_wr16(rsp + 12, (uint16_t)out);
  q_answer(io, r);
}

void h_sign(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 17, 13)) return;
  const uint32_t cap = q_rd32(req + 8), d = q_rd32(req + 12);
  if (!q_fits(io, 16ull + d, 12)) return;
  EccCtx *c = find_ecc(q_rd32(req + 4));
  if (!c) return q_answer(io, -1);
  const uint32_t ks = c->key_size;
  // Room for r and s is first judged by the caller's stated capacity; the check that follows
  // compares it with the real response buffer, which needs the key size and so must wait for the
  // context.
  if (!c->priv || !c->curve || cap < 2 * ks || d == 0) return q_answer(io, 0);
  if (!q_fits(io, 16ull + d, 12ull + 2 * ks)) return;
  q_answer(io, ymra_crypto_ecdsa_sign(c, req + 16, d, rsp + 12));
}

void h_verify(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 18, 12)) return;
  const bool external = req[8] == 1;
  const uint32_t d = q_rd32(req + 9), g = q_rd32(req + 13);
  // Digest and signature sit back to back from offset 17, then the optional point: a 32-byte
  // digest and a 64-byte signature put it at 17 + 32 + 64 = 113.
  const uint64_t point_at = 17ull + d + g;
  if (!q_fits(io, point_at + (external ? 8 : 0), 12)) return;
  EccCtx *c = find_ecc(q_rd32(req + 4));
  if (!c) return q_answer(io, -1);
  if (!c->curve || d == 0) return q_answer(io, 0);
  SwEccAffinePoint ext;
  const SwEccAffinePoint *pub = c->pub;
  uint32_t ks = c->key_size;
  if (external) {
    const uint32_t L = q_rd32(req + point_at + 4);
    if (L > kMaxCoord) return q_answer(io, -1);
    if (!q_fits(io, point_at + 8 + 2ull * L, 12)) return;
    if (!point_of(c, req + point_at, L, &ext)) return q_answer(io, 0);
    pub = &ext;
    // With an external key, the split between r and s follows that key's coordinate length, not
    // the context's key size.
    ks = L;
  }
  // Bytes of the signature field beyond 2 * ks are ignored.
  if (!pub || g < 2 * ks) return q_answer(io, 0);
  q_answer(io, ymra_crypto_ecdsa_verify(c, req + 17, d, pub, ks, req + 17 + d));
}

void h_pub_import(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 16, 12)) return;
  const uint32_t L = q_rd32(req + 12);
  if (L > kMaxCoord) return q_answer(io, -1);
  if (!q_fits(io, 16ull + 2 * L, 12)) return;
  q_answer(io, ymra_crypto_ecc_public_key_import(q_rd32(req + 4), req + 8, 8 + 2 * L));
}

void h_priv_import(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 11, 12)) return;
  const uint32_t k = q_rd16(req + 8);
  if (!q_fits(io, 10ull + k, 12)) return;
  q_answer(io, ymra_crypto_ecc_private_key_import(q_rd32(req + 4), req + 10, k));
}

/* A plain private key must not reach the normal world. */
void h_priv_export(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  // Only the frame is checked; the id is not looked up, so the answer is the same for every
  // context and no key bytes are written.
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 10, 15)) return;
  q_status(io, -1);
  q_result(io, 0);
}

void h_pub_export(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 8, 13)) return;
  EccCtx *c = find_ecc(q_rd32(req + 4));
  if (!c) return q_answer(io, -1);
  if (!c->pub || !c->curve) return q_answer(io, 0);
  const uint32_t ks = c->key_size;
  // The point takes 8 + 2 * ks bytes from offset 12, so a 32-byte key needs an 84-byte response.
  if (!q_fits(io, 8, 20ull + 2 * ks)) return;
  q_answer(io, ymra_crypto_ecc_public_key_export(c, rsp + 12));
}

void h_blob_import(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  uint32_t b;
  if (!q_blob_request(io, &b)) return;
  EccCtx *c = find_ecc(q_rd32(req + 4));
  if (!c) return q_answer(io, -1);
  // The curve has to be set beforehand, because the import tests the restored point against it.
  if (!c->curve) return q_answer(io, 0);
  q_answer(io, ymra_crypto_ecc_keyblob_import(c, req + 12, b));
}

void h_blob_export(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 10, 15)) return;
  const uint32_t cap = q_rd16(req + 8);
  EccCtx *c = find_ecc(q_rd32(req + 4));
  if (!c) return q_answer(io, -1);
  // sealed_form reads both halves, so a context with only an imported public or private key cannot
  // be exported.
  if (!c->pub || !c->priv) return q_answer(io, 0);
  // 224 bytes of content plus 16 of IV and 32 of tag make 272. Zero room asks for this number;
  // room below it ends in -1 from the sealing.
  const uint32_t need = q_blob_len(kSealedKey);
  if (cap == 0) {
    q_wr16(rsp + 12, (uint16_t)need);
    return q_answer(io, 1);
  }
  if (!q_fits(io, 10, 14ull + cap)) return;
  uint32_t out = cap;
  const int32_t r = ymra_crypto_ecc_keyblob_export(c, rsp + 14, &out);
  if (r == 1) q_wr16(rsp + 12, (uint16_t)out);
  q_answer(io, r);
}

void h_deinit(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 8, 12)) return;
  // The 60 only sizes a scratch allocation made before the release; if that allocation fails, the
  // context stays alive.
  q_answer_free(io, ymra_crypto_ecc_deinit, 60);
}

}  // namespace

int32_t ymra_crypto_ecc_dp_import(uint32_t id, uint32_t index, const uint8_t *bytes, uint32_t n) {
  EccCtx *c = find_ecc(id);
  if (!c) return -1;
  if (index >= kParams || holds_key(c)) return 0;
  // A cofactor copy gets at least 6 bytes, while dp_len keeps the length given, so cofactor_of
  // still refuses one shorter than 4 bytes.
  const uint32_t size = (index == kCofactorIndex && n < 5 ? 5 : n) + 1;
  char *copy = static_cast<char *>(vesk_malloc(size));
  if (!copy) return 0;
  memcpy(copy, bytes, n);
  // Importing an index again replaces the earlier copy, which is released only once the new one
  // exists.
  q_wipe_free(c->dp[index], c->dp_len[index] + 1);
  c->dp[index] = copy;
  c->dp_len[index] = n;
  // Parameters may come in any order. Until all seven are present, 1 only means "stored"; from
  // then on each import sets the curve up again and returns that result.
  for (uint32_t i = 0; i < kParams; i++)
    if (!c->dp[i]) return 1;
  return ymra_crypto_ecc_dp_init(c, c->dp, c->dp_len);
}

/* An external point of len bytes ({flag, L, x, y}) as the public key. */
int32_t ymra_crypto_ecc_public_key_import(uint32_t id, const uint8_t *ext, uint32_t len) {
  EccCtx *c = find_ecc(id);
  if (!c || len < 8) return -1;
  const uint32_t L = q_rd32(ext + 4);
  // Checked here as well as in the handler, since the function can be called from outside it. The
  // bound on L comes first so that 2 * L cannot wrap.
  if (L > kMaxCoord || len < 8 + 2 * L) return -1;
  SwEccAffinePoint p;
  // The point is checked in a local copy, so a refused one leaves the current public key
  // untouched.
  if (!c->curve || !point_of(c, ext, L, &p) || !ensure(c->pub)) return 0;
  *c->pub = p;
  q_wipe_free(c->secret, sizeof *c->secret);
  c->secret = nullptr;
  c->key_size = L;
  return 1;
}

int32_t ymra_crypto_ecc_private_key_import(uint32_t id, const uint8_t *key, uint32_t k) {
  EccCtx *c = find_ecc(id);
  if (!c) return -1;
  if (!c->curve || k < 1 || k > kMaxCoord || !ensure(c->priv)) return 0;
  // Converts directly into the stored key, so a failed import also discards a private key held
  // before.
  if (vesk_SW_GENERIC_ECC_binary_to_bigval(c->priv, key, k, c->curve, SW_ECC_KIND_PRIVATE) != 0) {
    q_wipe_free(c->priv, sizeof *c->priv);
    c->priv = nullptr;
    return 0;
  }
  q_wipe_free(c->secret, sizeof *c->secret);
  c->secret = nullptr;
  c->key_size = k;
  return 1;
}

// Fills only the slots of its own commands; the dispatcher answers a slot left null with status
// -1.
void q_register_ecc(QHandler *t) {
  t[ECC_INIT_ID] = h_init;
  t[ECC_DP_INIT_ID] = h_dp_init;
  t[ECC_DP_IMPORT_ID] = h_dp_import;
  t[ECC_KEYPAIR_GENERATE_ID] = h_keypair;
  t[ECDH_SHAREDKEY_DERIVE_ID] = h_ecdh;
  t[ECDSA_SIGN_ID] = h_sign;
  t[ECDSA_VERIFY_ID] = h_verify;
  t[ECC_PUBLIC_KEY_IMPORT_ID] = h_pub_import;
  t[ECC_PRIVATE_KEY_IMPORT_ID] = h_priv_import;
  t[ECC_PRIVATE_KEY_EXPORT_ID] = h_priv_export;
  t[ECC_PUBLIC_KEY_EXPORT_ID] = h_pub_export;
  t[ECC_KEYBLOB_IMPORT_ID] = h_blob_import;
  t[ECC_KEYBLOB_EXPORT_ID] = h_blob_export;
  t[ECC_DEINIT_ID] = h_deinit;
}
