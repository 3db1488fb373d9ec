// Farrow's RSA: the raw operation (public, private, private by CRT),
// encryption, decryption, signatures over a digest or a message, and key
// generation, on caller-owned key records (farrow_rsa.h).
//
// Every export returns 0 or a negated status. The library allocates only
// temporaries, from the library heap, and wipes the secret-bearing ones
// (blocks, CRT intermediates, key-generation values) before freeing them.
//
// Decisions
//  - Any odd modulus of two digits or more is usable, whatever its top
//    digit, and CRT primes need only be odd: keys of any bit length work.
//  - PSS runs on the modulus's exact bit length, so keys whose size is not
//    a whole number of bytes sign and verify as RFC 8017 defines.
//  - Key generation is bounded: sizes are a multiple of 8 bytes from 16 to
//    512, the exponent odd and above 1 (at most 5 bytes); each prime gets a
//    bounded number of candidates and the key a bounded number of attempts
//    (then -49). A pair whose primes lie within 2^(nlen/2 - 100) of each
//    other is drawn again (FIPS 186-4, B.3.3).
#include "sw_bn.h"
#include "sw_rsa_internal.h"

namespace {

constexpr int kMaxCrtWords = 64;
constexpr uint32_t kMaxAttempts = 64;
constexpr uint32_t kCandidatesPerBit = 40;
constexpr uint32_t kStatusExhausted = 49;
constexpr uint32_t kPrimeRounds = 8;

bool words_ok(const s_bigint *v) { return v && v->used >= 0 && v->used <= (int)BIGINT_MAX_DIGITS; }
int words(const s_bigint *v) { return bn::clamp(v->digits, v->used); }
uint32_t exact_bits(const s_bigint *n) { return bn::bit_length(n->digits, n->used); }
bool rsa_permitted() { return crypto_algorithm_permitted(SW_CLASS_RSA) == 1; }

s_bigint *tmp_new() {
  s_bigint *p = nullptr;
  return vesk_util_init_s_bigint(&p) == 0 ? p : nullptr;
}
void tmp_free(s_bigint *p) {
  if (!p) return;
  sw_wipe(p, sizeof *p);
  vesk_util_free_s_bigint(p);
}
uint8_t *buf_new(uint32_t n) { return static_cast<uint8_t *>(vesk_malloc(n ? n : 1)); }
void buf_free(uint8_t *p, uint32_t n) {
  if (!p) return;
  sw_wipe(p, n);
  vesk_free(p);
}

// x^y mod m through the blinded private exponentiation; status 0 or 1.
uint32_t private_pow(s_bigint *out, const s_bigint *x, const s_bigint *y, const s_bigint *m) {
  const int L = words(m);
  uint32_t r[BIGINT_MAX_DIGITS];
  if (L < 1 || bn::private_exp(r, x->digits, words(x), y->digits, words(y), m->digits, L) != 0) return 1;
  for (int i = 0; i < (int)BIGINT_MAX_DIGITS; i++) out->digits[i] = i < L ? r[i] : 0;
  out->used = bn::clamp(r, L);
  out->sign = 0;
  sw_wipe(r, sizeof r);
  return 0;
}

// m = CRT recombination of c^dp mod p and c^dq mod q (RFC 8017 5.1.2, 2b).
uint32_t crt(const vesk_rsa_key *key, const s_bigint *c, s_bigint *m) {
  if (!rsa_permitted()) return 2;
  const s_bigint *p = key->p, *q = key->q;
  const s_bigint *primes[] = {p, q}, *values[] = {key->qinv, key->dp, key->dq};
  for (const s_bigint *v : primes)
    if (!words_ok(v) || words(v) < 1 || v->used > kMaxCrtWords || !(v->digits[0] & 1)) return 6;
  for (const s_bigint *v : values)
    if (!words_ok(v) || v->used > kMaxCrtWords) return 6;
  if (!words_ok(c) || c->used <= p->used || c->used <= q->used) return 6;
  s_bigint *t[4] = {tmp_new(), tmp_new(), tmp_new(), tmp_new()};
  uint32_t r = t[0] && t[1] && t[2] && t[3] ? 0 : 5;
  s_bigint *m1 = t[0], *m2 = t[1], *h = t[2], *w = t[3];
  if (r == 0) r = _ce_util_mod(c, p, w) ? 1 : private_pow(m1, w, key->dp, p);
  if (r == 0) r = _ce_util_mod(c, q, w) ? 1 : private_pow(m2, w, key->dq, q);
  if (r == 0) r = _ce_util_sub(m1, m2, w) || _ce_util_mod(w, p, h) ? 1 : 0;
  if (r == 0) r = _ce_util_mul(h, key->qinv, w) || _ce_util_mod(w, p, h) ? 1 : 0;
  if (r == 0) r = _ce_util_mul(h, q, w) || _ce_util_add(w, m2, m) ? 1 : 0;
  for (s_bigint *v : t) tmp_free(v);
  return r;
}

uint32_t exptmod(vesk_rsa_key *key, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len,
                 uint32_t mode) {
  if (mode > 1 || !key || !in || !out || !out_len || key->type > 2) return 6;
  if (mode == 0 ? key->type != RSA_KEY_PUBLIC : key->type == RSA_KEY_PUBLIC) return 6;
  if (!words_ok(key->n)) return 6;
  if (key->type == RSA_KEY_PUBLIC && !words_ok(key->e)) return 6;
  if (key->type == RSA_KEY_PRIVATE && !words_ok(key->d)) return 6;
  s_bigint *a = tmp_new(), *b = tmp_new();
  uint32_t r = a && b ? 0 : 5;
  if (r == 0) r = (uint32_t)_ce_util_read_unsigned_bin(a, in, in_len);
  if (r == 0) a->used = (int)((in_len + 3) / 4);  // leading zero words kept
  if (r == 0 && key->type != RSA_KEY_PRIVATE_CRT && _ce_util_cmp(a, key->n) >= 0) r = 6;
  if (r == 0) {
    if (mode == 0)
      r = (uint32_t)_secmath_BIGINT_modexp(reinterpret_cast<BIGINT *>(b), reinterpret_cast<const BIGINT *>(a),
                                           reinterpret_cast<const BIGINT *>(key->e),
                                           reinterpret_cast<const BIGINT *>(key->n));
    else if (key->type == RSA_KEY_PRIVATE)
      r = private_pow(b, a, key->d, key->n);
    else
      r = crt(key, a, b);
  }
  const uint32_t k = vesk_util_count_bytes(key->n);
  if (r == 0 && k > *out_len) {
    *out_len = k;
    r = 4;
  }
  if (r == 0) {
    b->used = words(b);
    const uint32_t blen = vesk_util_count_bytes(b);
    if (blen > k) {
      r = 1;
    } else {
      memset(out, 0, k);
      uint32_t cap = blen;
      if (blen) r = (uint32_t)_ce_util_to_unsigned_bin(b, out + (k - blen), &cap);
      if (r == 0) *out_len = k;
    }
  }
  tmp_free(a);
  tmp_free(b);
  return r;
}

uint32_t encrypt(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_oaep_params *oaep, const uint8_t *msg,
                 uint32_t len, uint8_t *out, uint32_t *out_len) {
  if (!rsa_permitted()) return 2;
  if (!key || (!msg && padding == RSA_PAD_NONE) || !out || !out_len || !words_ok(key->n)) return 6;
  // From here every failure is 1.
  if (padding != RSA_PAD_PKCS1_ENCRYPT && padding != RSA_PAD_OAEP && padding != RSA_PAD_NONE) return 1;
  const uint32_t k = vesk_util_count_bytes(key->n);
  if (k > *out_len) {
    *out_len = k;
    return 1;
  }
  if (padding == RSA_PAD_NONE ? len != k : (k < 11 || len > k - 11)) return 1;
  if (padding == RSA_PAD_OAEP && !oaep) return 1;
  uint8_t *block = buf_new(k);
  if (!block) return 1;
  uint32_t cap = k, r;
  if (padding == RSA_PAD_PKCS1_ENCRYPT)
    r = rsa_pkcs1_encode(msg, len, 2, 8 * k, 0, block, &cap);
  else if (padding == RSA_PAD_OAEP)
    r = rsa_oaep_encode(msg, len, oaep->label, oaep->label_len, 8 * k, oaep->mode, block, &cap);
  else
    r = (memcpy(block, msg, k), 0);
  if (r == 0) r = exptmod(key, block, k, out, out_len, 0);
  buf_free(block, k);
  return r ? 1 : 0;
}

uint32_t decrypt(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_oaep_params *oaep, const uint8_t *in,
                 uint32_t len, uint8_t *out, uint32_t *out_len) {
  if (!rsa_permitted()) return 2;
  if (!key || !in || !out || !out_len || !words_ok(key->n)) return 6;
  if (padding != RSA_PAD_PKCS1_ENCRYPT && padding != RSA_PAD_OAEP && padding != RSA_PAD_NONE) return 6;
  const uint32_t k = vesk_util_count_bytes(key->n);
  if (k < 11 || len != k) return 0x1002;
  uint8_t *block = buf_new(k);
  if (!block) return 5;
  uint32_t blen = k;
  uint32_t r = exptmod(key, in, len, block, &blen, 1);
  if (r == 0) {
    if (padding == RSA_PAD_NONE) {
      if (k > *out_len) {
        r = 4;
      } else {
        memcpy(out, block, k);
        *out_len = k;
      }
    } else if (padding == RSA_PAD_PKCS1_ENCRYPT) {
      r = rsa_pkcs1_decode(block, k, 2, 8 * k, out, out_len);
    } else {
      r = oaep ? rsa_oaep_decode(block, k, oaep->label, oaep->label_len, 8 * k, oaep->mode, out, out_len) : 6;
    }
  }
  buf_free(block, k);
  return r;
}

uint32_t sign_hash(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_pss_params *pss, uint32_t hash_id,
                   const uint8_t *digest, uint32_t dlen, uint8_t *sig, uint32_t *sig_len) {
  if (!key || (!digest && padding == RSA_PAD_NONE) || !sig || !sig_len || !words_ok(key->n)) return 6;
  if (!rsa_permitted()) return 2;
  // From here every failure is 1.
  if (padding != RSA_PAD_PKCS1_SIGN && padding != RSA_PAD_PSS && padding != RSA_PAD_NONE &&
      padding != RSA_PAD_PSS_ANY_SALT)
    return 1;
  const uint32_t k = vesk_util_count_bytes(key->n);
  if (k > *sig_len) return 1;
  uint8_t *block = buf_new(k);
  if (!block) return 1;
  uint32_t cap = k, r = 0;
  const uint8_t *input = block;
  uint32_t input_len = k;
  if (padding == RSA_PAD_PKCS1_SIGN)
    r = rsa_pkcs1_encode(digest, dlen, 1, 8 * k, hash_id, block, &cap);
  else if (padding == RSA_PAD_NONE)
    input = digest, input_len = dlen;
  else
    r = pss ? rsa_pss_encode(digest, dlen, pss->salt_len, exact_bits(key->n), pss->hash_id, block, &cap) : 1;
  if (r == 0) r = exptmod(key, input, input_len, sig, sig_len, 1);
  buf_free(block, k);
  return r ? 1 : 0;
}

uint32_t verify(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_pss_params *pss, uint32_t hash_id,
                const uint8_t *digest, uint32_t dlen, const uint8_t *sig, uint32_t sig_len) {
  if (!sig || (!digest && padding == RSA_PAD_NONE) || !key || !words_ok(key->n)) return 6;
  if (!rsa_permitted()) return 2;
  if (padding < 1 || padding > 6 || padding == RSA_PAD_PKCS1_ENCRYPT || padding == RSA_PAD_OAEP) return 6;
  const uint32_t k = vesk_util_count_bytes(key->n);
  if (padding != RSA_PAD_NONE && sig_len != k) return 4;
  uint8_t *block = buf_new(sig_len);
  if (!block) return 5;
  uint32_t blen = sig_len;
  uint32_t r = exptmod(key, sig, sig_len, block, &blen, 0);
  if (r == 0 && blen != sig_len) r = 1;
  if (r == 0) {
    if (padding == RSA_PAD_PKCS1_SIGN) {
      uint8_t *want = buf_new(k);
      uint32_t cap = k;
      if (!want) r = 5;
      else if (rsa_pkcs1_encode(digest, dlen, 1, 8 * k, hash_id, want, &cap) != 0 || cap != blen) r = 1;
      else r = vesk_memcmp_ct(want, block, k) == 0 ? 0 : 0x1000;
      buf_free(want, k);
    } else if (padding == RSA_PAD_PSS) {
      r = pss ? rsa_pss_verify(digest, dlen, block, blen, pss->salt_len, exact_bits(key->n), pss->hash_id) : 6;
    } else if (padding == RSA_PAD_PSS_ANY_SALT) {
      r = pss ? rsa_pss_verify_any_salt(digest, dlen, block, blen, exact_bits(key->n), pss->hash_id) : 6;
    } else {
      r = dlen > blen || vesk_memcmp_ct(digest, block, dlen) != 0 ? 0x1000 : 0;
    }
  }
  buf_free(block, sig_len);
  return r;
}

// Hashes the message and runs the digest form: the digest length of ids 2
// to 7, else 6.
template <typename F>
uint32_t with_digest(uint32_t hash_id, const uint8_t *msg, uint32_t len, F &&f) {
  const uint32_t dlen = hash_id >= 2 && hash_id <= 7 ? sw_digest_length(hash_id) : 0;
  if (dlen == 0) return 6;
  uint8_t *d = buf_new(dlen);
  if (!d) return 5;
  static const uint8_t kNothing = 0;
  uint32_t r = sw_hash_oneshot(hash_id, msg ? msg : &kNothing, msg ? len : 0, d, dlen) == SW_RES_OK ? 0 : 1;
  if (r == 0) r = f(d, dlen);
  buf_free(d, dlen);
  return r;
}

// ---- key generation ---------------------------------------------------------------------------
void yield(uint32_t phase) {
  const SwEnvironment *env = sw_env_get();
  if (env->yield) env->yield(phase);
}

// A probable prime of `bytes` bytes with its two top bits set and p - 1
// prime to e: 0, 5, or kStatusExhausted after its bounded candidates.
uint32_t gen_prime(s_bigint *p, uint32_t bytes, const s_bigint *e, s_bigint *scratch) {
  const int w = (int)(bytes / 4);
  s_bigint unit{};
  unit.digits[0] = 1;
  unit.used = 1;
  for (uint32_t cand = 0; cand < kCandidatesPerBit * bytes * 8; cand++) {
    yield(0);
    memset(p, 0, sizeof *p);
    if (vesk_prng_getdata(p->digits, (uint32_t)w * 4) != (uint32_t)w * 4) continue;
    p->used = w;
    p->digits[0] |= 1u;
    p->digits[w - 1] |= 0xC0000000u;
    if (_ce_util_sub(p, &unit, scratch) || _ce_util_mod(scratch, e, scratch)) continue;
    if (scratch->used == 0) continue;  // e divides p - 1
    uint32_t prime = 0;
    const int rc = _secmath_BIGINT_prime_test(reinterpret_cast<const BIGINT *>(p), kPrimeRounds, &prime);
    if (rc == 5) return 5;
    if (rc == 0 && prime) return 0;
  }
  return kStatusExhausted;
}

uint32_t gcd(const s_bigint *a, const s_bigint *b, s_bigint *out, s_bigint *x, s_bigint *y) {
  *x = *a;
  *y = *b;
  while (y->used) {
    if (_ce_util_mod(x, y, out)) return 1;
    *x = *y;
    *y = *out;
  }
  *out = *x;
  return 0;
}

// The pairwise-consistency test of FIPS mode: a PKCS#1 v1.5 signature over
// a fixed digest, made and then checked. Restores the key's type.
uint32_t pairwise(vesk_rsa_key *key) {
  const uint32_t k = key->bits / 8, kept = key->type;
  uint8_t *sig = buf_new(k);
  if (!sig) return 5;
  uint8_t digest[32];
  for (uint32_t i = 0; i < sizeof digest; i++) digest[i] = (uint8_t)(0xA5 ^ i);
  uint32_t len = k;
  key->type = kept == RSA_KEY_PAIR ? RSA_KEY_PRIVATE : RSA_KEY_PRIVATE_CRT;
  uint32_t r = sign_hash(key, RSA_PAD_PKCS1_SIGN, nullptr, SW_HASH_SHA256, digest, 32, sig, &len);
  if (r == 0 && memcmp(sig, digest, k < 32 ? k : 32) == 0) r = 1;
  key->type = RSA_KEY_PUBLIC;
  if (r == 0) r = verify(key, RSA_PAD_PKCS1_SIGN, nullptr, SW_HASH_SHA256, digest, 32, sig, len);
  key->type = kept;
  buf_free(sig, k);
  return r;
}

uint32_t key_gen(vesk_rsa_key *key, uint32_t size, const uint8_t *e_bytes, uint32_t e_len) {
  yield(1);
  if (!rsa_permitted()) return 2;
  if (!key || size == 0 || !e_bytes) return 6;
  if (!key->n || !key->d || !key->e) return 6;
  const bool want_crt = key->type == RSA_KEY_PAIR_CRT;
  if (want_crt && (!key->dp || !key->dq || !key->qinv || !key->p || !key->q)) return 6;
  if (size % 8 != 0 || size < 16 || size > 512 || e_len == 0 || e_len > 5) return 6;
  s_bigint e{};
  if (_ce_util_read_unsigned_bin(&e, e_bytes, e_len) != 0) return 6;
  e.used = words(&e);
  if (!(e.digits[0] & 1) || (e.used == 1 && e.digits[0] == 1)) return 6;

  constexpr int kTemps = 10;
  s_bigint *t[kTemps];
  uint32_t r = 0;
  for (s_bigint *&v : t)
    if (!(v = tmp_new())) r = 5;
  s_bigint *p = t[0], *q = t[1], *p1 = t[2], *q1 = t[3], *lambda = t[4], *d = t[5], *n = t[6], *w1 = t[7],
           *w2 = t[8], *w3 = t[9];
  if (r == 0) {
    key->type = RSA_KEY_PAIR;
    key->bits = size * 8;
    *key->e = e;
  }
  static const char kClient[] = "prng_cnoc";
  const bool voted = r == 0;
  if (voted && vesk_set_bandwidth(kClient, sizeof kClient - 1, 4, 3, 0) != 0) r = 1;
  const int min_gap_bits = (int)(size * 4) - 100;  // |p - q| must exceed 2^(nlen/2 - 100)
  const s_bigint unit = [] {
    s_bigint u{};
    u.digits[0] = 1;
    u.used = 1;
    return u;
  }();
  bool done = false;
  for (uint32_t attempt = 0; r == 0 && !done && attempt < kMaxAttempts; attempt++) {
    yield(0);
    if ((r = gen_prime(p, size / 2, &e, w1)) != 0 || (r = gen_prime(q, size / 2, &e, w1)) != 0) break;
    if (_ce_util_sub(p, q, w1) != 0) continue;
    if ((int)bn::bit_length(w1->digits, w1->used) < min_gap_bits + 2) continue;
    if (_ce_util_sub(p, &unit, p1) || _ce_util_sub(q, &unit, q1)) continue;
    // lambda = lcm(p - 1, q - 1); d = e^-1 mod lambda.
    if (gcd(p1, q1, w1, w2, w3) || _ce_util_mul(p1, q1, w2) || _ce_util_div(w2, w1, lambda, nullptr)) continue;
    if (_ce_util_invmod_slow(&e, lambda, d) || _ce_util_mul(p, q, n)) continue;
    // m^e^d must come back as m.
    s_bigint m{};
    m.digits[0] = 0x010203u;
    m.used = 1;
    int rc = _secmath_BIGINT_modexp(reinterpret_cast<BIGINT *>(w1), reinterpret_cast<const BIGINT *>(&m),
                                    reinterpret_cast<const BIGINT *>(&e), reinterpret_cast<const BIGINT *>(n));
    if (rc == 0)
      rc = _secmath_BIGINT_modexp(reinterpret_cast<BIGINT *>(w2), reinterpret_cast<const BIGINT *>(w1),
                                  reinterpret_cast<const BIGINT *>(d), reinterpret_cast<const BIGINT *>(n));
    if (rc == 5) {
      r = 5;
      break;
    }
    if (rc != 0 || _ce_util_cmp(w2, &m) != 0) continue;
    *key->n = *n;
    key->n->used = words(n);
    *key->d = *d;
    if (want_crt) {
      if (_ce_util_mod(d, p1, key->dp) || _ce_util_mod(d, q1, key->dq) || _ce_util_invmod_slow(q, p, key->qinv))
        continue;
      *key->p = *p;
      *key->q = *q;
      key->type = RSA_KEY_PAIR_CRT;
    }
    done = true;
  }
  if (r == 0 && !done) r = kStatusExhausted;
  if (r == 0 && fips_pairwise_test_enabled() == 1 && key->bits >= 1024 && pairwise(key) != 0) {
    crypto_selftest_set_state(CRYPTO_SELFTEST_FAILED);
    r = 1;
  }
  if (voted && vesk_set_bandwidth(kClient, sizeof kClient - 1, 4, 0, 0) != 0 && r == 0) r = 1;
  for (s_bigint *v : t) tmp_free(v);
  sw_wipe(&e, sizeof e);
  return r;
}

int neg(uint32_t status) { return -(int)status; }

}  // namespace

int vesk_rsa_exptmod(vesk_rsa_key *key, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len,
                     uint32_t mode) {
  return neg(exptmod(key, in, in_len, out, out_len, mode));
}

int vesk_rsa_encrypt(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_oaep_params *oaep, const uint8_t *msg,
                     uint32_t msg_len, uint8_t *out, uint32_t *out_len) {
  return neg(encrypt(key, padding, oaep, msg, msg_len, out, out_len));
}

int vesk_rsa_decrypt(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_oaep_params *oaep, const uint8_t *in,
                     uint32_t in_len, uint8_t *out, uint32_t *out_len) {
  return neg(decrypt(key, padding, oaep, in, in_len, out, out_len));
}

int vesk_rsa_sign_hash(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_pss_params *pss, uint32_t hash_id,
                       const uint8_t *digest, uint32_t digest_len, uint8_t *sig, uint32_t *sig_len) {
  return neg(sign_hash(key, padding, pss, hash_id, digest, digest_len, sig, sig_len));
}

int vesk_rsa_sign_ex(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_pss_params *pss, uint32_t hash_id,
                     const uint8_t *msg, uint32_t msg_len, uint8_t *sig, uint32_t *sig_len) {
  return neg(with_digest(hash_id, msg, msg_len, [&](const uint8_t *d, uint32_t dlen) {
    return sign_hash(key, padding, pss, hash_id, d, dlen, sig, sig_len);
  }));
}

int vesk_rsa_verify_signature(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_pss_params *pss, uint32_t hash_id,
                              const uint8_t *digest, uint32_t digest_len, const uint8_t *sig, uint32_t sig_len) {
  return neg(verify(key, padding, pss, hash_id, digest, digest_len, sig, sig_len));
}

int vesk_rsa_verify_signature_ex(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_pss_params *pss,
                                 uint32_t hash_id, const uint8_t *msg, uint32_t msg_len, const uint8_t *sig,
                                 uint32_t sig_len) {
  return neg(with_digest(hash_id, msg, msg_len, [&](const uint8_t *d, uint32_t dlen) {
    return verify(key, padding, pss, hash_id, d, dlen, sig, sig_len);
  }));
}

int vesk_rsa_key_gen(vesk_rsa_key *key, uint32_t size_bytes, const uint8_t *e, uint32_t e_len) {
  return neg(key_gen(key, size_bytes, e, e_len));
}
