// SM2 (GB/T 32918: signatures, key exchange, public-key encryption) as the
// back end of the engine's public-key object, over a curve whose domain
// values and keys come through the control calls. Every hash is SM3 through
// the engine's hash objects; the curve arithmetic is the generic code's.
//
// Sizes: w is the number of 32-bit words of p, L = ceil(bits(p) / 8) the
// coordinate length. Signature halves are 4w bytes; the user hash, KDF
// inputs and ciphertext points use L bytes per value.
#include "sw_ecc_ops.h"
#include "sw_pk_be.h"

namespace {

// Stores domain values, keys, IDs and ephemeral points one control call at a time in a heap state
// hung off the public-key object, then runs the operations on what has been collected. The curve
// is built as soon as its last missing value arrives, so the order of those calls is free, and a
// non-null curve pointer is what the operations test for. Signing and verifying share the message
// value, which binds the own ID and public key; encryption, decryption and key agreement share the
// KDF. Scalar arithmetic modulo n goes through one small wrapper, and secrets are wiped before
// their memory is released.
constexpr uint32_t kErrVerify = 0x900006u, kErrKey = 0x90000Bu, kErrCipherPoint = 0x90000Cu;
constexpr uint32_t kHashSm3 = 10;
constexpr uint32_t kMaxBytes = SW_ECC_WORDS * 4;

// kA to kN have to stay consecutive and in this order, because sm2_control turns them into indexes
// of Sm2State::dom by subtraction.
enum Ctl : uint32_t {
  kP = 6, kPub = 7, kPriv = 8, kPeerPub = 9, kA = 17, kB = 18, kGx = 19, kGy = 20, kN = 21, kCofactor = 22,
  kOwnId = 23, kPeerId = 24, kWidth = 25, kOwnEph = 26, kPeerEph = 27, kRole = 28,
};

// An owned heap copy. A null p means "not given", which is how sign, verify and derive test for an
// ID.
struct Bytes {
  uint8_t *p;
  uint32_t len;
};

// All pointers are owned by the state and released in sm2_cleanup. Null means the item has not
// been supplied or generated, and each operation checks the ones it needs before using them.
struct Sm2State {
  SwEccContext *curve;
  SwEccBigval dom[6];  // p, a, b, Gx, Gy, n as given
  uint32_t staged;     // bit i: dom[i] given
  uint64_t cofactor;
  SwEccBigval *d;
  SwEccAffinePoint *pub, *peer;
  Bytes id, peer_id;
  SwEccBigval *r;
  SwEccAffinePoint *R, *peer_R;
  uint8_t role;
  uint32_t words, len;  // w and L of the built curve
};

Sm2State *st(SwPkeyObject *o) { return static_cast<Sm2State *>(o->state); }

// Takes the pointer by reference so that the caller's field becomes null: a second drop does
// nothing, and later presence checks see the item as missing.
template <typename T>
void drop(const SwEnvironment *env, T *&p) {
  if (p) {
    sw_wipe(p, sizeof *p);
    sw_mem_free(env, p);
  }
  p = nullptr;
}

void drop_bytes(const SwEnvironment *env, Bytes &b) {
  if (b.p) {
    sw_wipe(b.p, b.len);
    sw_mem_free(env, b.p);
  }
  b = Bytes{nullptr, 0};
}

// Big-endian bytes (at most 72) into a value.
bool to_val(SwEccBigval &v, const uint8_t *b, uint32_t n) {
  // Words are stored least significant first. The bytes 01 02 03 04 05 give data[0] = 0x02030405
  // and data[1] = 0x01. The value is cleared before the length check, so a rejected input leaves
  // zero.
  memset(&v, 0, sizeof v);
  if (n > kMaxBytes) return false;
  for (uint32_t i = 0; i < n; i++) v.data[i / 4] |= (uint32_t)b[n - 1 - i] << (8 * (i % 4));
  return true;
}

// A value as exactly n big-endian bytes (higher bytes dropped).
void from_val(uint8_t *b, uint32_t n, const SwEccBigval &v) {
  // Positions beyond the value's own size are filled with zero, which matters because kOwnEph
  // passes a width chosen by the caller.
  for (uint32_t i = 0; i < n; i++) b[n - 1 - i] = i < kMaxBytes ? (uint8_t)(v.data[i / 4] >> (8 * (i % 4))) : 0;
}

// ORs all words together instead of stopping at the first non-zero one, since it is also applied
// to secrets such as d and 1 + d.
bool is_zero(const SwEccBigval &v) {
  uint32_t x = 0;
  for (uint32_t w : v.data) x |= w;
  return x == 0;
}

// Writes the full fixed width with leading zeros, most significant digit first. out needs 2 *
// kMaxBytes + 1 characters because of the terminator.
uint32_t hex_of(char *out, const SwEccBigval &v) {
  static const char kHex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < kMaxBytes; i++) {
    const uint8_t b = (uint8_t)(v.data[(kMaxBytes - 1 - i) / 4] >> (8 * ((kMaxBytes - 1 - i) % 4)));
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  out[2 * kMaxBytes] = 0;
  return 2 * kMaxBytes;
}

// Builds the curve once p, a, b, Gx, Gy, n and a cofactor are all there.
uint32_t curve_check(SwPkeyObject *o, Sm2State *s) {
  // An incomplete set is not an error: the control call that delivered one value still succeeds,
  // and the build waits. 0x3F is the six bits of dom[0] to dom[5].
  if (s->staged != 0x3F || s->cofactor == 0) return SW_OK;
  // The curve initialiser and the later scalar multiplications take the cofactor as one 32-bit
  // word, so a larger one is refused instead of being cut.
  if (s->cofactor >> 32) return SW_ERR_FAILED;
  if (!s->curve) {
    s->curve = static_cast<SwEccContext *>(sw_mem_alloc(o->env, sizeof(SwEccContext)));
    if (!s->curve) return SW_ERR_NO_MEMORY;
  }
  char text[6][2 * kMaxBytes + 1];
  for (int i = 0; i < 6; i++) hex_of(text[i], s->dom[i]);
  const int r = vesk_SW_GENERIC_ECC_init(s->curve, text[0], text[1], text[2], text[3], text[4], text[5],
                                          (uint32_t)s->cofactor);
  sw_wipe(text, sizeof text);
  if (r != 0) {
    // A context whose initialisation failed must not remain, because the other functions take a
    // non-null curve as ready for use.
    drop(o->env, s->curve);
    return SW_ERR_FAILED;
  }
  // Index 0 asks for the size of p; index 1, used elsewhere, for that of n. A 256-bit p gives
  // words = 8 and len = 32. A 521-bit p gives words = 17 and len = 66, so signature halves (68
  // bytes) and coordinates (66 bytes) then differ in width.
  const uint32_t bits = sw_ecc_bits(s->curve, 0);
  s->words = (bits + 31) / 32;
  s->len = (bits + 7) / 8;
  return SW_OK;
}

// Expects x || y in two equal halves with no leading format byte, so a 65-byte buffer starting
// with 04 fails on its odd length. A malformed buffer also discards the point held before, leaving
// the slot empty.
uint32_t set_point(SwPkeyObject *o, SwEccAffinePoint *&slot, const uint8_t *buf, uint32_t len) {
  if (!buf) return SW_ERR_BAD_ARG;
  if (!slot) {
    slot = static_cast<SwEccAffinePoint *>(sw_mem_alloc(o->env, sizeof(SwEccAffinePoint)));
    if (!slot) return SW_ERR_NO_MEMORY;
  }
  const uint32_t half = len / 2;
  slot->flags = 0;
  if (len % 2 || !to_val(slot->x, buf, half) || !to_val(slot->y, buf + half, half)) {
    drop(o->env, slot);
    return SW_ERR_FAILED;
  }
  return SW_OK;
}

uint32_t set_bytes(SwPkeyObject *o, Bytes &b, const uint8_t *buf, uint32_t len) {
  if (!buf) return SW_ERR_BAD_ARG;
  // The old copy goes first, so a failed allocation leaves the field empty rather than holding the
  // previous ID.
  drop_bytes(o->env, b);
  b.p = static_cast<uint8_t *>(sw_mem_alloc(o->env, len));
  if (!b.p) return SW_ERR_NO_MEMORY;
  memcpy(b.p, buf, len);
  b.len = len;
  return SW_OK;
}

void write_point(uint8_t *out, uint32_t half, const SwEccAffinePoint &p) {
  from_val(out, half, p.x);
  from_val(out + half, half, p.y);
}

uint32_t sm2_control(SwPkeyObject *o, uint32_t id, uint32_t value, const uint8_t *buf, uint32_t len,
                     uint32_t *size_out) {
  Sm2State *s = st(o);
  switch (id) {
    case kP: case kA: case kB: case kGx: case kGy: case kN: {
      if (!buf) return SW_ERR_BAD_ARG;
      // kP maps to 0 and kA = 17 to kN = 21 map to 1 to 5, matching the order of dom.
      const int i = id == kP ? 0 : (int)(id - kA) + 1;
      // Cleared before parsing, so that a value that is too long leaves its bit unset and cannot
      // count towards a complete set.
      s->staged &= ~(1u << i);
      if (!to_val(s->dom[i], buf, len)) return SW_ERR_FAILED;
      s->staged |= 1u << i;
      return curve_check(o, s);
    }
    case kCofactor: {
      if (!buf || len < 8) return SW_ERR_BAD_ARG;
      uint64_t h = 0;
      // The cofactor is read least significant byte first, unlike the big-endian domain values: 01
      // 00 00 00 00 00 00 00 means 1.
      for (int i = 7; i >= 0; i--) h = h << 8 | buf[i];
      s->cofactor = h;
      return curve_check(o, s);
    }
    case kPub: return set_point(o, s->pub, buf, len);
    case kPeerPub: return set_point(o, s->peer, buf, len);
    case kPeerEph: return set_point(o, s->peer_R, buf, len);
    case kPriv:
      if (!buf) return SW_ERR_BAD_ARG;
      if (!s->d && !(s->d = static_cast<SwEccBigval *>(sw_mem_alloc(o->env, sizeof(SwEccBigval)))))
        return SW_ERR_NO_MEMORY;
      if (!to_val(*s->d, buf, len)) {
        drop(o->env, s->d);
        return SW_ERR_FAILED;
      }
      return SW_OK;
    // 0x1FFF bytes are 0xFFF8 bits, the largest whole-byte length that fits; 0x2000 bytes would
    // need 0x10000.
    case kOwnId:
    case kPeerId:
      if (len > 0x1FFF) return SW_ERR_BAD_ARG;  // ENTL is the length in bits in 16 bits
      return set_bytes(o, id == kOwnId ? s->id : s->peer_id, buf, len);
    case kWidth: {
      if (!s->curve) return SW_ERR_BAD_ARG;
      // A null buffer is a size query, answered through size_out.
      if (!buf) {
        if (!size_out) return SW_ERR_BAD_ARG;
        *size_out = 4;
        return SW_OK;
      }
      if (len < 4) return SW_ERR_BAD_ARG;
      // Bytes taken by two w-word values, for example 64 on a 256-bit curve. That is also the
      // signature length sm2_sign produces.
      const uint32_t width = 8 * s->words;
      memcpy(const_cast<uint8_t *>(buf), &width, 4);
      return SW_OK;
    }
    case kOwnEph: {
      if (!s->curve || !buf || len / 2 < s->len) return SW_ERR_BAD_ARG;
      // The ephemeral pair is generated on the first request and then kept, so repeated calls
      // export the same R and sm2_derive works with the r that belongs to it. On failure both are
      // dropped, so they exist together or not at all.
      if (!s->r) {
        s->r = static_cast<SwEccBigval *>(sw_mem_alloc(o->env, sizeof(SwEccBigval)));
        s->R = static_cast<SwEccAffinePoint *>(sw_mem_alloc(o->env, sizeof(SwEccAffinePoint)));
        if (!s->r || !s->R || vesk_SW_GENERIC_ECC_keypair_generate(s->r, s->R, s->curve) != 0) {
          const uint32_t r = !s->r || !s->R ? SW_ERR_NO_MEMORY : SW_ERR_FAILED;
          drop(o->env, s->r);
          drop(o->env, s->R);
          return r;
        }
      }
      // For this id buf is an output despite its const type. Each coordinate fills half of the
      // caller's buffer, padded with leading zeros if that half is wider than the value.
      write_point(const_cast<uint8_t *>(buf), len / 2, *s->R);
      if (size_out) *size_out = 8 * s->words;
      return SW_OK;
    }
    case kRole: s->role = value != 0; return SW_OK;
    default: return SW_ERR_UNSUPPORTED;
  }
}

// ---- SM3 ---------------------------------------------------------------------------------------
struct Sm3 {
  uint32_t h = 0, status = SW_OK;
  explicit Sm3(const SwEnvironment *env) {
    h = sw_hash_new(env);
    status = h ? sw_hash_select(h, kHashSm3, 1) : SW_ERR_NO_MEMORY;
  }
  ~Sm3() {
    if (h) sw_hash_free(h);
  }
  void add(const void *p, uint32_t n) {
    if (status == SW_OK && n) status = sw_hash_update(h, p, n);
  }
  uint32_t finish(uint8_t out[32]) {
    if (status == SW_OK) status = sw_hash_final(h, out, 32);
    // Resetting here lets kdf use one object for block after block.
    if (status == SW_OK) status = sw_hash_reset(h);
    return status;
  }
};

// Z = SM3(ENTL || ID || a || b || Gx || Gy || x || y).
uint32_t user_hash(SwPkeyObject *o, const Sm2State *s, const Bytes &id, const SwEccAffinePoint &p, uint8_t z[32]) {
  Sm3 h(o->env);
  const uint32_t bits = id.len * 8;
  // A 16-byte ID is 128 bits and gives 00 80.
  const uint8_t entl[2] = {(uint8_t)(bits >> 8), (uint8_t)bits};
  h.add(entl, 2);
  h.add(id.p, id.len);
  uint8_t v[kMaxBytes];
  // Entries 1 to 4 are a, b, Gx and Gy; p and n are not part of this hash. Each is padded to L
  // bytes, since both parties must hash identical bytes.
  for (int i = 1; i <= 4; i++) {
    from_val(v, s->len, s->dom[i]);
    h.add(v, s->len);
  }
  from_val(v, s->len, p.x);
  h.add(v, s->len);
  from_val(v, s->len, p.y);
  h.add(v, s->len);
  return h.finish(z);
}

// KDF(Z, klen): SM3(Z || ct) blocks, ct a big-endian counter from 1. True
// when the output has a non-zero byte (tested without early exit).
uint32_t kdf(SwPkeyObject *o, const uint8_t *z, uint32_t zlen, uint8_t *out, uint32_t klen, bool *nonzero) {
  Sm3 h(o->env);
  uint8_t block[32], acc = 0;
  for (uint32_t ct = 1, done = 0; h.status == SW_OK && done < klen; ct++) {
    const uint8_t c[4] = {(uint8_t)(ct >> 24), (uint8_t)(ct >> 16), (uint8_t)(ct >> 8), (uint8_t)ct};
    h.add(z, zlen);
    h.add(c, 4);
    if (h.finish(block) != SW_OK) break;
    // The last block may be used in part: klen = 40 takes 32 bytes of block 1 and 8 bytes of block
    // 2.
    const uint32_t take = klen - done < 32 ? klen - done : 32;
    memcpy(out + done, block, take);
    done += take;
  }
  for (uint32_t i = 0; i < klen; i++) acc |= out[i];
  sw_wipe(block, sizeof block);
  if (nonzero) *nonzero = acc != 0;
  return h.status;
}

// Returns 0 on success. b is null for the one-operand operations, and sm2_derive passes the same
// object as input and output.
int n_op(const Sm2State *s, uint32_t op, const SwEccBigval &a, const SwEccBigval *b, SwEccBigval &out) {
  return sw_ecc_mod_n(s->curve, op, &a, b, &out);
}

// e = SM3(Z || M) reduced modulo n.
uint32_t message_value(SwPkeyObject *o, Sm2State *s, const uint8_t *msg, uint32_t len, SwEccBigval &e) {
  // Reads s->pub and s->id without checking them, so callers must have done so. Signer and
  // verifier reach the same e only with the same ID and public key.
  uint8_t z[32], dig[32];
  uint32_t r = user_hash(o, s, s->id, *s->pub, z);
  if (r != SW_OK) return r;
  Sm3 h(o->env);
  h.add(z, 32);
  h.add(msg, len);
  r = h.finish(dig);
  if (r != SW_OK) return r;
  SwEccBigval raw;
  to_val(raw, dig, 32);
  return n_op(s, SW_ECC_N_REDUCE, raw, nullptr, e) == 0 ? SW_OK : SW_ERR_FAILED;
}

uint32_t sm2_sign(SwPkeyObject *o, const uint8_t *msg, uint32_t len, uint8_t *out, uint32_t cap, uint32_t *written) {
  Sm2State *s = st(o);
  if (!s->curve || !s->d || !s->pub || !s->id.p) return SW_ERR_BAD_ARG;
  const uint32_t half = 4 * s->words;
  if (cap < 2 * half) return SW_ERR_BAD_ARG;
  SwEccBigval e, k, x1, r, t, u, sig_s, one{};
  SwEccAffinePoint kg;
  one.data[0] = 1;
  uint32_t st_ = message_value(o, s, msg, len, e);
  // (1 + d)^-1, once.
  SwEccBigval dinv;
  // d = n - 1 makes 1 + d zero modulo n, which has no inverse, so such a key cannot sign.
  if (st_ == SW_OK && (n_op(s, SW_ECC_N_ADD, *s->d, &one, t) != 0 || is_zero(t) ||
                       n_op(s, SW_ECC_N_INV, t, nullptr, dinv) != 0))
    st_ = SW_ERR_FAILED;
  while (st_ == SW_OK) {
    if (vesk_SW_GENERIC_ECC_keypair_generate(&k, &kg, s->curve) != 0) {
      st_ = SW_ERR_FAILED;
      break;
    }
    if (n_op(s, SW_ECC_N_REDUCE, kg.x, nullptr, x1) != 0 || n_op(s, SW_ECC_N_ADD, e, &x1, r) != 0) {
      st_ = SW_ERR_FAILED;
      break;
    }
    if (n_op(s, SW_ECC_N_ADD, r, &k, t) != 0) st_ = SW_ERR_FAILED;
    // After an error, continue leaves the loop as well, because the loop condition tests st_
    // again.
    if (st_ != SW_OK || is_zero(r) || is_zero(t)) continue;  // r = 0 or r + k = n: a new k
    // s = (1 + d)^-1 (k - r d)
    if (n_op(s, SW_ECC_N_MUL, r, s->d, t) != 0 || n_op(s, SW_ECC_N_SUB, k, &t, u) != 0 ||
        n_op(s, SW_ECC_N_MUL, dinv, &u, sig_s) != 0) {
      st_ = SW_ERR_FAILED;
      break;
    }
    if (is_zero(sig_s)) continue;
    from_val(out, half, r);
    from_val(out + half, half, sig_s);
    if (written) *written = 2 * half;
    break;
  }
  // Anyone who learns k can compute d from the signature, as d = (k - s) / (r + s) modulo n, so k
  // and the values derived from it are erased on success and failure alike.
  sw_wipe(&k, sizeof k);
  sw_wipe(&t, sizeof t);
  sw_wipe(&u, sizeof u);
  sw_wipe(&dinv, sizeof dinv);
  return st_;
}

uint32_t sm2_verify(SwPkeyObject *o, const uint8_t *msg, uint32_t len, const uint8_t *sig, uint32_t sig_len) {
  Sm2State *s = st(o);
  if (!s->curve || !s->pub || !s->id.p) return SW_ERR_BAD_ARG;
  SwEccBigval r, sv, t, e, x1, v;
  if (sig_len % 2 || !to_val(r, sig, sig_len / 2) || !to_val(sv, sig + sig_len / 2, sig_len / 2))
    return SW_ERR_BAD_ARG;
  // r and s in [1, n - 1].
  SwEccBigval rr, sr;
  // Reduction leaves a value below n unchanged, so any difference from the original shows that it
  // was n or larger.
  if (is_zero(r) || is_zero(sv) || n_op(s, SW_ECC_N_REDUCE, r, nullptr, rr) != 0 ||
      n_op(s, SW_ECC_N_REDUCE, sv, nullptr, sr) != 0 || memcmp(&rr, &r, sizeof r) || memcmp(&sr, &sv, sizeof sv))
    return SW_ERR_BAD_ARG;
  uint32_t status = message_value(o, s, msg, len, e);
  if (status != SW_OK) return status;
  if (n_op(s, SW_ECC_N_ADD, r, &sv, t) != 0) return SW_ERR_FAILED;
  if (is_zero(t)) return kErrVerify;
  SwEccAffinePoint p;
  // Computes s*G + t*P with t = r + s. From s(1 + d) = k - r*d follows k = s + (r + s)d, so for a
  // genuine signature this is the signer's k*G, and e + x1 gives r again.
  if (sw_ecc_point_mul_add(s->curve, &sv, nullptr, &t, s->pub, &p) != 0) return SW_ERR_FAILED;
  if (p.flags & SW_ECC_POINT_INFINITY) return kErrVerify;
  if (n_op(s, SW_ECC_N_REDUCE, p.x, nullptr, x1) != 0 || n_op(s, SW_ECC_N_ADD, e, &x1, v) != 0) return SW_ERR_FAILED;
  return sw_mem_compare(o->env, &v, &r, sizeof v) == 0 ? SW_OK : kErrVerify;
}

// h * P must not be the point at infinity.
bool cofactor_ok(const Sm2State *s, const SwEccAffinePoint &p) {
  // With cofactor 1 this comes down to testing P itself. A failed multiplication also counts as
  // not acceptable.
  SwEccBigval h{};
  h.data[0] = (uint32_t)s->cofactor;
  SwEccAffinePoint q;
  return ecc_point_mul(s->curve, &h, &p, &q) == 0 && !(q.flags & SW_ECC_POINT_INFINITY);
}

uint32_t sm2_encrypt(SwPkeyObject *o, const uint8_t *msg, uint32_t len, uint8_t *out, uint32_t cap,
                     uint32_t *written) {
  Sm2State *s = st(o);
  if (!s->curve || !s->pub || !written) return SW_ERR_BAD_ARG;
  const uint32_t L = s->len;
  if (sw_ecc_bits(s->curve, 0) > 513 || sw_ecc_bits(s->curve, 1) > 513) return SW_ERR_BAD_ARG;
  // The sum is formed in 64 bits so that a len close to 2^32 cannot wrap round to a small
  // requirement. With L = 32, a 10-byte message needs 1 + 64 + 10 + 32 = 107 bytes.
  if ((uint64_t)cap < 1ull + 2 * L + len + 32) return SW_ERR_BAD_ARG;
  if (!cofactor_ok(s, *s->pub)) return kErrKey;
  auto *xy = static_cast<uint8_t *>(sw_mem_alloc(o->env, 2 * L));
  if (!xy) return SW_ERR_NO_MEMORY;
  // The output is 04 || x1 || y1 || masked message || 32-byte hash. The keystream is generated
  // directly in the message's place before msg is read, so msg and out must not overlap.
  uint8_t *const c2 = out + 1 + 2 * L;
  uint32_t status = SW_OK;
  SwEccBigval k;
  SwEccAffinePoint c1, p2;
  for (;;) {
    if (vesk_SW_GENERIC_ECC_keypair_generate(&k, &c1, s->curve) != 0 || ecc_point_mul(s->curve, &k, s->pub, &p2) != 0) {
      status = SW_ERR_FAILED;
      break;
    }
    write_point(xy, L, p2);
    bool nonzero = false;
    status = kdf(o, xy, 2 * L, c2, len, &nonzero);
    // An all-zero keystream would leave the message unmasked, so the loop draws a new k.
    if (status != SW_OK || nonzero) break;
  }
  if (status == SW_OK) {
    for (uint32_t i = 0; i < len; i++) c2[i] ^= msg[i];
    out[0] = 0x04;
    write_point(out + 1, L, c1);
    Sm3 h(o->env);
    // The hash covers x2 || M || y2 with the plain message, so the receiver can check it only
    // after unmasking.
    h.add(xy, L);
    h.add(msg, len);
    h.add(xy + L, L);
    status = h.finish(c2 + len);
  }
  if (status == SW_OK) *written = 1 + 2 * L + len + 32;
  else memset(out, 0, cap < 1 + 2 * L + len + 32 ? cap : 1 + 2 * L + len + 32);
  sw_wipe(&k, sizeof k);
  sw_wipe(&p2, sizeof p2);
  sw_wipe(xy, 2 * L);
  sw_mem_free(o->env, xy);
  return status;
}

uint32_t sm2_decrypt(SwPkeyObject *o, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap,
                     uint32_t *written) {
  Sm2State *s = st(o);
  if (!s->curve || !s->d || !written) return SW_ERR_BAD_ARG;
  // cap is taken as the exact plaintext length, not just as an upper limit: it fixes where the
  // masked message ends and the hash begins. With L = 32 and cap = 5, the input must have at least
  // 102 bytes.
  const uint32_t L = s->len, mlen = cap;
  *written = mlen;
  if ((uint64_t)len < 1ull + 2 * L + mlen + 32 || is_zero(*s->d)) return SW_ERR_BAD_ARG;
  SwEccAffinePoint c1{}, p2;
  // The point comes from the sender, so it is checked before d is applied to it; a point off the
  // curve or of small order could otherwise reveal information about d.
  if (!to_val(c1.x, in + 1, L) || !to_val(c1.y, in + 1 + L, L) ||
      vesk_SW_GENERIC_ECC_affine_point_on_curve(&c1, s->curve) != 1 || !cofactor_ok(s, c1))
    return kErrCipherPoint;
  if (ecc_point_mul(s->curve, s->d, &c1, &p2) != 0 || (p2.flags & SW_ECC_POINT_INFINITY)) return SW_ERR_FAILED;
  auto *xy = static_cast<uint8_t *>(sw_mem_alloc(o->env, 2 * L));
  // Unmasking happens in a private buffer, and out is written only after the hash matches, so
  // unauthenticated plaintext does not reach the caller.
  auto *m = static_cast<uint8_t *>(sw_mem_alloc(o->env, mlen));
  uint32_t status = xy && m ? SW_OK : SW_ERR_NO_MEMORY;
  bool nonzero = false;
  if (status == SW_OK) {
    write_point(xy, L, p2);
    status = kdf(o, xy, 2 * L, m, mlen, &nonzero);
  }
  if (status == SW_OK && !nonzero) status = kErrKey;
  if (status == SW_OK) {
    const uint8_t *c2 = in + 1 + 2 * L;
    for (uint32_t i = 0; i < mlen; i++) m[i] ^= c2[i];
    uint8_t u[32];
    Sm3 h(o->env);
    h.add(xy, L);
    h.add(m, mlen);
    h.add(xy + L, L);
    status = h.finish(u);
    if (status == SW_OK && sw_mem_compare(o->env, u, c2 + mlen, 32) != 0) status = SW_ERR_FAILED;
    if (status == SW_OK) memcpy(out, m, mlen);
  }
  if (xy) {
    sw_wipe(xy, 2 * L);
    sw_mem_free(o->env, xy);
  }
  if (m) {
    sw_wipe(m, mlen);
    sw_mem_free(o->env, m);
  }
  sw_wipe(&p2, sizeof p2);
  return status;
}

// x-bar = 2^w' + (x mod 2^w'), w' = ceil(bits(n) / 2) - 1.
void xbar(const Sm2State *s, const SwEccBigval &x, SwEccBigval &out) {
  // For a 256-bit n, w = 127: words 0 to 2 are copied, word 3 keeps its low 31 bits, and bit 31 of
  // it is set.
  const uint32_t w = (sw_ecc_bits(s->curve, 1) + 1) / 2 - 1;
  memset(&out, 0, sizeof out);
  for (uint32_t i = 0; i < w / 32; i++) out.data[i] = x.data[i];
  if (w % 32) out.data[w / 32] = x.data[w / 32] & ((1u << (w % 32)) - 1);
  out.data[w / 32] |= 1u << (w % 32);
}

// Both sides arrive at the same U, because each combines its own d and r with the peer's public
// points. The IDs, key pairs and ephemeral points must all be loaded first, the own ephemeral pair
// through kOwnEph.
uint32_t sm2_derive(SwPkeyObject *o, uint8_t *key, uint32_t klen, uint32_t *written) {
  Sm2State *s = st(o);
  if (!s->curve || !s->id.p || !s->peer_id.p || !s->pub || !s->d || !s->peer || !s->r || !s->R || !s->peer_R)
    return SW_ERR_BAD_ARG;
  const uint32_t L = s->len;
  SwEccBigval xr, xp, t, ht, h{};
  SwEccAffinePoint v, u;
  h.data[0] = (uint32_t)s->cofactor;
  xbar(s, s->R->x, xr);
  xbar(s, s->peer_R->x, xp);
  uint32_t status = SW_ERR_FAILED;
  SwEccBigval one{};
  one.data[0] = 1;
  // t = d + x-bar(R) r; U = [h t](P_peer + [x-bar(R_peer)] R_peer)
  if (n_op(s, SW_ECC_N_REDUCE, xr, nullptr, xr) == 0 && n_op(s, SW_ECC_N_MUL, xr, s->r, t) == 0 &&
      n_op(s, SW_ECC_N_ADD, *s->d, &t, t) == 0 && n_op(s, SW_ECC_N_REDUCE, h, nullptr, h) == 0 &&
      n_op(s, SW_ECC_N_MUL, h, &t, ht) == 0 && n_op(s, SW_ECC_N_REDUCE, xp, nullptr, xp) == 0 &&
      sw_ecc_point_mul_add(s->curve, &one, s->peer, &xp, s->peer_R, &v) == 0 && !(v.flags & SW_ECC_POINT_INFINITY) &&
      ecc_point_mul(s->curve, &ht, &v, &u) == 0 && !(u.flags & SW_ECC_POINT_INFINITY))
    status = SW_OK;
  uint8_t za[32], zb[32];
  if (status == SW_OK) status = user_hash(o, s, s->id, *s->pub, za);
  if (status == SW_OK) status = user_hash(o, s, s->peer_id, *s->peer, zb);
  auto *z = static_cast<uint8_t *>(status == SW_OK ? sw_mem_alloc(o->env, 2 * L + 64) : nullptr);
  if (status == SW_OK && !z) status = SW_ERR_NO_MEMORY;
  if (status == SW_OK) {
    write_point(z, L, u);
    // The two user hashes must be in the same order on both sides. A non-zero role puts the own
    // hash first, so the peer has to use role 0.
    memcpy(z + 2 * L, s->role ? za : zb, 32);
    memcpy(z + 2 * L + 32, s->role ? zb : za, 32);
    status = kdf(o, z, 2 * L + 64, key, klen, nullptr);
  }
  if (status == SW_OK && written) *written = klen;
  if (z) {
    sw_wipe(z, 2 * L + 64);
    sw_mem_free(o->env, z);
  }
  sw_wipe(&t, sizeof t);
  sw_wipe(&ht, sizeof ht);
  sw_wipe(&u, sizeof u);
  return status;
}

// The members go before the state that holds their pointers.
uint32_t sm2_cleanup(SwPkeyObject *o) {
  Sm2State *s = st(o);
  if (!s) return SW_OK;
  drop(o->env, s->curve);
  drop(o->env, s->d);
  drop(o->env, s->pub);
  drop(o->env, s->peer);
  drop(o->env, s->r);
  drop(o->env, s->R);
  drop(o->env, s->peer_R);
  drop_bytes(o->env, s->id);
  drop_bytes(o->env, s->peer_id);
  sw_state_free(o->env, &o->state, &o->state_size);
  return SW_OK;
}

}  // namespace

// Installs the state and the operation table; keys and curve values follow through sm2_control.
uint32_t sw_sm2_setup(SwPkeyObject *o) {
  if (o->state && o->state_size == sizeof(Sm2State)) {
    sw_wipe(o->state, sizeof(Sm2State));
  } else {
    o->state = sw_mem_alloc(o->env, sizeof(Sm2State));
    if (!o->state) return SW_ERR_NO_MEMORY;
    o->state_size = sizeof(Sm2State);
  }
  o->slots = SwPkeySlots{sm2_cleanup, sm2_control, nullptr, sm2_sign, sm2_encrypt, sm2_decrypt, sm2_verify, sm2_derive};
  return SW_OK;
}
