/*
 * GP DSA signatures of a digest and Diffie-Hellman derivation, on the
 * library's big numbers (farrow_rsa.h: at most 4128 bits). Products of
 * two numbers below the prime are reduced as they are built (shift and
 * add), since the full product would not fit a number.
 */
#include <string.h>

#include "farrow_rsa.h"
#include "gp_crypto_internal.h"

namespace {

// One supported algorithm: its operation class and the digest length handed to the new operation.
// The length is 0 for Diffie-Hellman, which takes no digest.
struct FfcRow {
  uint32_t algorithm, cls, digest_length;
};
constexpr FfcRow kFfc[] = {
    {TEE_ALG_DSA_SHA1, TEE_OPERATION_ASYMMETRIC_SIGNATURE, 20},
    {TEE_ALG_DSA_SHA224, TEE_OPERATION_ASYMMETRIC_SIGNATURE, 28},
    {TEE_ALG_DSA_SHA256, TEE_OPERATION_ASYMMETRIC_SIGNATURE, 32},
    {TEE_ALG_DH_DERIVE_SHARED_SECRET, TEE_OPERATION_KEY_DERIVATION, 0},
};

// Linear search of the table. The null result also serves as the family test: GPCrypto_isFfc is
// this search, and allocation turns null into TEE_ERROR_ITEM_NOT_FOUND.
const FfcRow *row_of(uint32_t algorithm) {
  for (const FfcRow &r : kFfc)
    if (r.algorithm == algorithm) return &r;
  return nullptr;
}

// Sizes are those of the prime p in bits. DSA with SHA-1 takes 512 to 1024 in steps of 64, so 576
// passes and 600 does not. The default case is Diffie-Hellman, since row_of has already turned
// unknown algorithms away in allocation; key generation calls this for DSA with SHA-1 sizes.
bool size_ok(uint32_t algorithm, uint32_t bits) {
  switch (algorithm) {
    case TEE_ALG_DSA_SHA1: return bits >= 512 && bits <= 1024 && bits % 64 == 0;
    case TEE_ALG_DSA_SHA224: return bits == 2048;
    case TEE_ALG_DSA_SHA256: return bits == 2048 || bits == 3072;
    default: return bits >= 256 && bits <= 2048 && bits % 8 == 0;
  }
}

// The operation's key: domain and values as library numbers, and the
// byte lengths of p and q.
struct FfcKey {
  // A private-key operation fills x and a verifying one y; q is filled for DSA alone. The record
  // lives in CryptoObj's data, which allocation sizes to this struct.
  s_bigint p, q, g, y, x;
  uint32_t p_bytes, q_bytes;
};

// Valid for operations made by GPCrypto_allocateFfc, whose data buffer has the size of an FfcKey.
FfcKey *key_of(const CryptoObj *c) { return reinterpret_cast<FfcKey *>(c->data); }

// An attribute of length 0 counts as absent, so a slot that exists but was never filled makes the
// key setup fail instead of loading the number 0.
const TEE_Attribute *attr(TEE_ObjectHandle o, uint32_t id) {
  for (uint32_t i = 0; i < o->attr_capacity; i++)
    if (o->attrs[i].attributeID == id && o->attrs[i].content.ref.length) return &o->attrs[i];
  return nullptr;
}

// Bytes are big-endian, most significant first. The number is cleared before the length check, so
// an input that is too long leaves zero behind, not an old value.
bool read(s_bigint *into, const void *bytes, uint32_t len) {
  memset(into, 0, sizeof *into);
  return len <= BIGINT_MAX_BYTES && _ce_util_read_unsigned_bin(into, static_cast<const uint8_t *>(bytes), len) == 0;
}

// Accepts null for a missing attribute and answers false, which lets callers chain lookups with &&
// and test once at the end.
bool read_attr(s_bigint *into, const TEE_Attribute *a) {
  return a && read(into, a->content.ref.buffer, a->content.ref.length);
}

uint32_t byte_length(const s_bigint &v) { return vesk_util_count_bytes(&v); }

// Fixed-width big-endian output: the value goes to the right end and the bytes before it stay
// zero. The value 0x0102 with len 4 gives 00 00 01 02. A value longer than len panics instead of
// being cut.
void write(const s_bigint &v, uint8_t *out, uint32_t len) {
  uint8_t tmp[BIGINT_MAX_BYTES + 4];
  const uint32_t cap = sizeof tmp;
  const uint32_t n = byte_length(v);
  memset(out, 0, len);
  if (n > len || _ce_util_to_unsigned_bin(&v, tmp, &cap) != 0) TEE_Panic(TEE_ERROR_GENERIC);
  memcpy(out + len - n, tmp, n);
}

// out is cleared before the engine runs, so it must not be the same number as base, e or m. Engine
// failure panics, which is why callers have no result to test.
void modexp(s_bigint *out, const s_bigint &base, const s_bigint &e, const s_bigint &m) {
  memset(out, 0, sizeof *out);
  if (_secmath_BIGINT_modexp(reinterpret_cast<BIGINT *>(out), reinterpret_cast<const BIGINT *>(&base),
                             reinterpret_cast<const BIGINT *>(&e), reinterpret_cast<const BIGINT *>(&m)) != 0)
    TEE_Panic(TEE_ERROR_GENERIC);
  out->sign = 0;
}

// a * b mod m for a, b < m: from the top bit of b down, r = 2r (+ a), each
// step reduced by one subtraction.
// r := r + v, less m when it reaches m (r, v < m).
bool add_reduce(s_bigint *r, const s_bigint &v, const s_bigint &m) {
  // The sum goes to a temporary because it can exceed m. With both inputs below m it stays below
  // 2m, so one subtraction is enough: for m = 7, 5 + 4 = 9 becomes 2.
  s_bigint t;
  if (_ce_util_add(r, &v, &t) != 0) return false;
  if (_ce_util_cmp(&t, &m) < 0) {
    *r = t;
    return true;
  }
  return _ce_util_sub(&t, &m, r) == 0;
}

// Example with a = 5, b = 3, m = 7: the leading zero bits leave r at 0, the first set bit gives 5,
// the next doubles it to 10 - 7 = 3 and adds 5 for 8 - 7 = 1, which is 15 mod 7. The result is
// built in a local number, so out may be a or b.
void mulmod(s_bigint *out, const s_bigint &a, const s_bigint &b, const s_bigint &m) {
  s_bigint r;
  memset(&r, 0, sizeof r);
  const int bits = (int)byte_length(b) * 8;
  for (int i = bits - 1; i >= 0; i--) {
    // Doubling is r + r. The copy keeps the addend apart from the number that add_reduce
    // overwrites.
    const s_bigint twice = r;
    bool ok = add_reduce(&r, twice, m);
    // Digits are 32-bit words with the least significant first: bit 35 is bit 3 of digits[1].
    if (ok && ((b.digits[i / 32] >> (i % 32)) & 1)) ok = add_reduce(&r, a, m);
    if (!ok) TEE_Panic(TEE_ERROR_GENERIC);
  }
  *out = r;
}

// out := a mod m, out and a may be the same number.
bool mod_into(const s_bigint &a, const s_bigint &m, s_bigint *out) {
  // The copy is what permits the same number as input and output; signing and verifying both
  // reduce values in place.
  const s_bigint t = a;
  return _ce_util_mod(&t, &m, out) == 0;
}

// out := a * b mod m (a, b of at most half a number's digits each).
bool mul_mod(const s_bigint &a, const s_bigint &b, const s_bigint &m, s_bigint *out) {
  s_bigint t;
  return _ce_util_mul(&a, &b, &t) == 0 && _ce_util_mod(&t, &m, out) == 0;
}

// The digest's leftmost bits of q's length, as a number.
void digest_number(s_bigint *z, const uint8_t *digest, uint32_t len, const FfcKey &k) {
  // The cut is made in whole bytes. A 32-byte digest with a 28-byte q keeps its first 28 bytes; a
  // 20-byte digest with a 32-byte q is used whole. The result can still be q or more, so callers
  // reduce it before or after adding.
  if (!read(z, digest, len < k.q_bytes ? len : k.q_bytes)) TEE_Panic(TEE_ERROR_GENERIC);
}

bool in_range(const s_bigint &v, const s_bigint &top) {  // 0 < v < top
  // used counts the digits in use, so 0 means the value zero.
  return v.used > 0 && _ce_util_cmp(&v, &top) < 0;
}

// Common entry check of signing, verifying and deriving. A bad handle, another mode or an
// operation without a key panics, so what it returns has a key record that setFfcKey completed.
CryptoObj *ffc_of(TEE_OperationHandle op, uint32_t cls, uint32_t mode) {
  const TEE_Result r = GPCrypto_isTEEOperationHandleValid(op, cls);
  if (r != TEE_SUCCESS) TEE_Panic(r);
  CryptoObj *c = op->crypto;
  if (c->mode != mode || !(c->handle_state & TEE_HANDLE_FLAG_KEY_SET)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  return c;
}

}  // namespace

extern "C" {

bool GPCrypto_isFfc(uint32_t algorithm) { return row_of(algorithm) != nullptr; }

TEE_Result GPCrypto_allocateFfc(TEE_OperationHandle *operation, uint32_t algorithm, uint32_t mode,
                                uint32_t maxKeySize) {
  // ITEM_NOT_FOUND means the algorithm belongs to another family; a known algorithm with a wrong
  // mode or size answers NOT_SUPPORTED instead.
  const FfcRow *row = row_of(algorithm);
  if (!row) return TEE_ERROR_ITEM_NOT_FOUND;
  const bool dh = row->cls == TEE_OPERATION_KEY_DERIVATION;
  // Diffie-Hellman accepts derive alone, DSA accepts sign or verify.
  if (dh ? mode != TEE_MODE_DERIVE : mode != TEE_MODE_SIGN && mode != TEE_MODE_VERIFY) return TEE_ERROR_NOT_SUPPORTED;
  if (!size_ok(algorithm, maxKeySize)) return TEE_ERROR_NOT_SUPPORTED;
  return GPCrypto_newAsymmetric(algorithm, row->cls, mode, maxKeySize, row->digest_length, sizeof(FfcKey), operation);
}

// Copies the numbers out of the key object, so later operations read the record and not the
// object. Nothing is returned: a wrong key type or a missing value panics.
void GPCrypto_setFfcKey(TEE_OperationHandle operation, TEE_ObjectHandle key) {
  CryptoObj *c = operation->crypto;
  FfcKey *k = key_of(c);
  // Sign and derive both need the private value, so everything except verify counts as private.
  const bool dh = c->algorithm == TEE_ALG_DH_DERIVE_SHARED_SECRET, priv = c->mode != TEE_MODE_VERIFY;
  // Verifying takes a key pair or a public key; signing needs the pair, and derivation a
  // Diffie-Hellman pair.
  const bool type_ok = dh ? key->type == TEE_TYPE_DH_KEYPAIR
                          : key->type == TEE_TYPE_DSA_KEYPAIR || (!priv && key->type == TEE_TYPE_DSA_PUBLIC_KEY);
  if (!type_ok) {
    vesk_log(VESK_LOG_FATAL, dh ? "Bad DH mode" : "Bad DSA mode");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  const uint32_t prime = dh ? TEE_ATTR_DH_PRIME : TEE_ATTR_DSA_PRIME;
  const uint32_t base = dh ? TEE_ATTR_DH_BASE : TEE_ATTR_DSA_BASE;
  const uint32_t value = dh ? TEE_ATTR_DH_PRIVATE_VALUE : priv ? TEE_ATTR_DSA_PRIVATE_VALUE : TEE_ATTR_DSA_PUBLIC_VALUE;
  // The chain stops at the first value that is missing or too long. The third value lands in x or
  // y according to the mode, matching the attribute chosen above.
  bool ok = read_attr(&k->p, attr(key, prime)) && read_attr(&k->g, attr(key, base)) &&
            read_attr(priv ? &k->x : &k->y, attr(key, value));
  if (ok && !dh) ok = read_attr(&k->q, attr(key, TEE_ATTR_DSA_SUBPRIME));
  if (!ok) {
    // The private value may already have been read when a later one fails, so the record is wiped
    // before the panic.
    TEE_MemFill(k, 0, sizeof *k);
    vesk_log(VESK_LOG_FATAL, "attribute copy fail");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // Lengths are counted from the numbers, not taken from the attributes, so leading zero bytes in
  // the key object do not widen signatures or shared secrets.
  k->p_bytes = byte_length(k->p);
  k->q_bytes = dh ? 0 : byte_length(k->q);
}

// Serves both DSA and Diffie-Hellman pairs. The caller supplies p, g and, for DSA, q; x is drawn
// at random, y = g^x mod p is computed, and domain and values are then copied into the object's
// slots. The object's initialized flag is left to TEE_GenerateKey, which sets it on success.
TEE_Result GPCrypto_DSAKeyPairGen(TEE_ObjectHandle object, uint32_t keySize, const TEE_Attribute *params,
                                  uint32_t paramCount) {
  const bool dh = object->type == TEE_TYPE_DH_KEYPAIR;
  auto find = [&](uint32_t id) -> const TEE_Attribute * {
    for (uint32_t i = 0; params && i < paramCount; i++)
      if (params[i].attributeID == id) return &params[i];
    return nullptr;
  };
  // Unlike attr, this also finds slots whose length is still 0, which is what a fresh object has.
  auto slot = [&](uint32_t id) -> TEE_Attribute * {
    for (uint32_t i = 0; i < object->attr_capacity; i++)
      if (object->attrs[i].attributeID == id) return &object->attrs[i];
    return nullptr;
  };
  // Same order as given[] below, which pairs each parameter with its slot by index.
  const uint32_t ids[3] = {dh ? TEE_ATTR_DH_PRIME : TEE_ATTR_DSA_PRIME, dh ? TEE_ATTR_DH_BASE : TEE_ATTR_DSA_BASE,
                           dh ? TEE_ATTR_DH_SUBPRIME : TEE_ATTR_DSA_SUBPRIME};
  const TEE_Attribute *prime = find(ids[0]), *base = find(ids[1]), *sub = find(ids[2]);
  const TEE_Attribute *xbits = dh ? find(TEE_ATTR_DH_X_BITS) : nullptr;
  // Diffie-Hellman takes 256 to 2048 bits; DSA takes the SHA-1 sizes, 2048 or 3072. The object is
  // freed before the panic here and for a missing attribute.
  if (dh ? keySize < 256 || keySize > 2048 : !size_ok(TEE_ALG_DSA_SHA1, keySize) && keySize != 2048 && keySize != 3072) {
    vesk_log(VESK_LOG_FATAL, dh ? "TEE_TYPE_DH_KEYPAIR Incorrect Object Size" : "TEE_TYPE_DSA_KEYPAIR Incorrect Object Size");
    TEE_FreeTransientObject(object);
    TEE_Panic(dh ? TEE_ERROR_NOT_SUPPORTED : TEE_ERROR_BAD_PARAMETERS);
  }
  // The subprime is required for DSA and optional for Diffie-Hellman, where its presence changes
  // the range x is drawn from.
  if (!prime || !base || (!dh && !sub)) {
    vesk_log(VESK_LOG_FATAL, dh ? "TEE_TYPE_DH_KEYPAIR Missing Attribute" : "TEE_TYPE_DSA_KEYPAIR Missing Attribute");
    TEE_FreeTransientObject(object);
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // Hint 0 asks for zero-filled memory, so q is zero when no subprime is given.
  auto *n = static_cast<s_bigint *>(TEE_Malloc(5 * sizeof(s_bigint), 0));
  if (!n) return TEE_ERROR_OUT_OF_MEMORY;
  s_bigint &p = n[0], &g = n[1], &q = n[2], &x = n[3], &y = n[4];
  if (!read_attr(&p, prime) || !read_attr(&g, base) || (sub && !read_attr(&q, sub))) {
    TEE_Free(n);
    vesk_log(VESK_LOG_FATAL, "Error in key input data");
    return TEE_ERROR_BAD_PARAMETERS;
  }
  // x: mod q in [2, q - 2] with a subprime, else of x-bits (or p's) length in [1, p - 1].
  const uint32_t want_bits = sub ? (uint32_t)byte_length(q) * 8 : xbits && xbits->content.value.a ? xbits->content.value.a : byte_length(p) * 8;
  // Limits a draw to 384 bytes, as the size may come straight from the caller's x-bits.
  if (want_bits > 3072) {
    TEE_Free(n);
    vesk_log(VESK_LOG_FATAL, "xBits too large");
    return TEE_ERROR_BAD_PARAMETERS;
  }
  const s_bigint &top = sub ? q : p;
  s_bigint two;
  static const uint8_t kTwo[1] = {2};
  read(&two, kTwo, 1);
  // Draws whole candidates until one is in range. Reducing a candidate instead would make small
  // values of x more likely than large ones.
  for (;;) {
    uint8_t rnd[BIGINT_MAX_BYTES];
    const uint32_t bytes = (want_bits + 7) / 8;
    TEE_GenerateRandom(rnd, bytes);
    // Clears the excess top bits of the first, most significant byte. For 225 bits, 29 bytes are
    // drawn and the mask is 1, leaving one bit of rnd[0].
    if (want_bits % 8) rnd[0] &= (uint8_t)((1u << (want_bits % 8)) - 1);
    const bool ok = read(&x, rnd, bytes);
    TEE_MemFill(rnd, 0, sizeof rnd);
    if (!ok) TEE_Panic(TEE_ERROR_GENERIC);
    s_bigint limit;  // sub: q - 2 (x <= q - 2); else p (x < p)
    if (sub && _ce_util_sub(&q, &two, &limit) != 0) TEE_Panic(TEE_ERROR_GENERIC);
    if (sub ? _ce_util_cmp(&x, &two) >= 0 && _ce_util_cmp(&x, &limit) <= 0 : x.used > 0 && _ce_util_cmp(&x, &top) < 0)
      break;
  }
  modexp(&y, g, x, p);
  // The domain, then the values, into the object.
  const uint32_t pub = dh ? TEE_ATTR_DH_PUBLIC_VALUE : TEE_ATTR_DSA_PUBLIC_VALUE;
  const uint32_t priv = dh ? TEE_ATTR_DH_PRIVATE_VALUE : TEE_ATTR_DSA_PRIVATE_VALUE;
  const TEE_Attribute *given[3] = {prime, base, sub};
  // Slot capacity in bytes, taken from the object's maximum size: 1024 bits give 128. Each copy
  // below is checked against it first.
  const uint32_t room = (object->max_size + 7) / 8;
  bool ok = true;
  for (int i = 0; i < 3 && ok; i++) {
    // An absent subprime is skipped, but a parameter that was given and has no slot in the object
    // is a failure.
    if (!given[i]) continue;
    TEE_Attribute *d = slot(ids[i]);
    ok = d && given[i]->content.ref.length <= room;
    if (ok) memcpy(d->content.ref.buffer, given[i]->content.ref.buffer, given[i]->content.ref.length);
    if (ok) d->content.ref.length = given[i]->content.ref.length;
  }
  TEE_Attribute *ys = slot(pub), *xs = slot(priv);
  const uint32_t p_bytes = byte_length(p), x_bytes = byte_length(x);
  ok = ok && ys && xs && p_bytes <= room && x_bytes <= room;
  if (ok) {
    // The public value is padded to the length of p, while x is stored at its own length without
    // leading zeros.
    write(y, static_cast<uint8_t *>(ys->content.ref.buffer), p_bytes);
    ys->content.ref.length = p_bytes;
    write(x, static_cast<uint8_t *>(xs->content.ref.buffer), x_bytes);
    xs->content.ref.length = x_bytes;
    // Records the length x was drawn with, which may come from q or p and not from the caller's
    // x-bits. It is a value attribute, so no length is set.
    if (TEE_Attribute *xb = dh ? slot(TEE_ATTR_DH_X_BITS) : nullptr) xb->content.value = {want_bits, 0};
  }
  // x is among these numbers, so they are wiped before the memory goes back, and before the
  // failure check, because the panic does not return.
  TEE_MemFill(n, 0, 5 * sizeof(s_bigint));
  TEE_Free(n);
  if (!ok) {
    vesk_log(VESK_LOG_FATAL, "Error moving keys to attributes key");
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  return TEE_SUCCESS;
}

// Clears the record but does not free it. An operation without a data buffer is left alone.
void GPCrypto_wipeFfc(CryptoObj *c) {
  if (c->data) TEE_MemFill(c->data, 0, sizeof(FfcKey));
}

TEE_Result GPCrypto_dsaSign(TEE_OperationHandle operation, const void *digest, uint32_t digestLen, void *signature,
                            uint32_t *signatureLen) {
  FfcKey *k = key_of(ffc_of(operation, TEE_OPERATION_ASYMMETRIC_SIGNATURE, TEE_MODE_SIGN));
  // Checked before a nonce is drawn, so asking for the size costs nothing: a 28-byte q needs 56
  // bytes, r and s at 28 each.
  if (*signatureLen < 2 * k->q_bytes) {
    *signatureLen = 2 * k->q_bytes;
    return TEE_ERROR_SHORT_BUFFER;
  }
  auto *n = static_cast<s_bigint *>(TEE_Malloc(6 * sizeof(s_bigint), 0));
  if (!n) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  s_bigint &kk = n[0], &r = n[1], &s = n[2], &z = n[3], &t = n[4], &kinv = n[5];
  digest_number(&z, static_cast<const uint8_t *>(digest), digestLen, *k);
  // A continue in this loop jumps to its closing test. There r or s is still zero, at first
  // because the memory came zero-filled, so another k is drawn.
  do {
    uint8_t rnd[BIGINT_MAX_BYTES];
    TEE_GenerateRandom(rnd, k->q_bytes + 8);  // k uniform mod q: 64 more bits than q
    // The 64 extra bits make the bias left by the reduction mod q negligible.
    if (!read(&t, rnd, k->q_bytes + 8) || !mod_into(t, k->q, &kk)) TEE_Panic(TEE_ERROR_GENERIC);
    TEE_MemFill(rnd, 0, sizeof rnd);
    if (!kk.used) continue;
    modexp(&t, k->g, kk, k->p);  // r = (g^k mod p) mod q
    if (!mod_into(t, k->q, &r) || !r.used) continue;
    // s = k^-1 (z + x r) mod q
    s_bigint xr, sum;
    // Example with q = 11, k = 3, x = 7, r = 4, z = 6: x r = 28 mod 11 = 6, the sum 12 becomes 1,
    // the inverse of 3 is 4, so s = 4. The sum is reduced before the multiplication because z may
    // exceed q and mul_mod needs short factors.
    if (_ce_util_invmod(&kk, &k->q, &kinv) != 0 || !mul_mod(k->x, r, k->q, &xr) || _ce_util_add(&xr, &z, &sum) != 0 ||
        !mod_into(sum, k->q, &sum) || !mul_mod(sum, kinv, k->q, &s))
      TEE_Panic(TEE_ERROR_GENERIC);
    TEE_MemFill(&xr, 0, sizeof xr);
  } while (!r.used || !s.used);
  auto *out = static_cast<uint8_t *>(signature);
  // Both halves have the fixed width of q, with leading zeros where needed, since the verifier
  // splits the signature in the middle.
  write(r, out, k->q_bytes);
  write(s, out + k->q_bytes, k->q_bytes);
  // The nonce is among these numbers; together with the finished signature it would give away the
  // private value.
  TEE_MemFill(n, 0, 6 * sizeof(s_bigint));
  TEE_Free(n);
  *signatureLen = 2 * k->q_bytes;
  return TEE_SUCCESS;
}

TEE_Result GPCrypto_DSAVerifyDigest(TEE_OperationHandle operation, const void *digest, uint32_t digestLen,
                                    const void *signature, uint32_t signatureLen) {
  FfcKey *k = key_of(ffc_of(operation, TEE_OPERATION_ASYMMETRIC_SIGNATURE, TEE_MODE_VERIFY));
  // Exact length, not a minimum: the split into r and s depends on it.
  if (signatureLen != 2 * k->q_bytes) return TEE_ERROR_SIGNATURE_INVALID;
  auto *n = static_cast<s_bigint *>(TEE_Malloc(8 * sizeof(s_bigint), 0));
  if (!n) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  s_bigint &r = n[0], &s = n[1], &w = n[2], &z = n[3], &u1 = n[4], &u2 = n[5], &v1 = n[6], &v2 = n[7];
  const auto *sig = static_cast<const uint8_t *>(signature);
  // Stays invalid unless the final comparison matches, so a value out of range or without an
  // inverse falls through to the same answer.
  TEE_Result res = TEE_ERROR_SIGNATURE_INVALID;
  // r and s must lie in [1, q - 1].
  if (read(&r, sig, k->q_bytes) && read(&s, sig + k->q_bytes, k->q_bytes) && in_range(r, k->q) && in_range(s, k->q) &&
      _ce_util_invmod(&s, &k->q, &w) == 0) {
    digest_number(&z, static_cast<const uint8_t *>(digest), digestLen, *k);
    // u1 = z / s and u2 = r / s mod q, with w holding the inverse of s. Their factors are at most
    // as long as q, so the plain product is used.
    if (!mod_into(z, k->q, &z) || !mul_mod(z, w, k->q, &u1) || !mul_mod(r, w, k->q, &u2)) TEE_Panic(TEE_ERROR_GENERIC);
    modexp(&v1, k->g, u1, k->p);
    modexp(&v2, k->y, u2, k->p);
    // v1 and v2 are as long as p, so their product needs the shift-and-add form. w is reused here,
    // its inverse being no longer needed; the signature holds when (g^u1 y^u2 mod p) mod q equals
    // r.
    mulmod(&w, v1, v2, k->p);
    if (!mod_into(w, k->q, &w)) TEE_Panic(TEE_ERROR_GENERIC);
    if (_ce_util_cmp(&w, &r) == 0) res = TEE_SUCCESS;
  }
  TEE_Free(n);
  return res;
}

// Computes peer^x mod p and stores it as the secret value of derivedKey. Every failure panics, as
// there is no result to return.
void GPCrypto_dhDerive(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                       TEE_ObjectHandle derivedKey) {
  FfcKey *k = key_of(ffc_of(operation, TEE_OPERATION_KEY_DERIVATION, TEE_MODE_DERIVE));
  // Exactly one parameter is accepted, the peer's public value.
  if (paramCount != 1 || !params || params[0].attributeID != TEE_ATTR_DH_PUBLIC_VALUE || !derivedKey)
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  auto *n = static_cast<s_bigint *>(TEE_Malloc(4 * sizeof(s_bigint), 0));
  if (!n) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  s_bigint &peer = n[0], &shared = n[1], &top = n[2], &one = n[3];
  static const uint8_t kOne[1] = {1};
  // The peer's value must lie in [2, p - 2]: 1 and p - 1 would give a
  // secret of one of two values.
  if (k->p_bytes > BIGINT_MAX_BYTES || !read_attr(&peer, &params[0]) || !read(&one, kOne, 1) ||
      _ce_util_cmp(&peer, &one) <= 0 || _ce_util_sub(&k->p, &one, &top) != 0 || _ce_util_cmp(&peer, &top) >= 0)
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  modexp(&shared, peer, k->x, k->p);
  uint8_t secret[BIGINT_MAX_BYTES];
  // The secret keeps the full length of p: with a 256-byte p, a result of 255 bytes gets one zero
  // byte in front, so both sides obtain the same bytes.
  write(shared, secret, k->p_bytes);
  TEE_MemFill(n, 0, 4 * sizeof(s_bigint));
  TEE_Free(n);
  TEE_Attribute a;
  // The attribute points at the local buffer, so the wipe has to wait until the object has been
  // populated. It still comes before the result test, because a failure panics.
  TEE_InitRefAttribute(&a, TEE_ATTR_SECRET_VALUE, secret, k->p_bytes);
  const TEE_Result r = TEE_PopulateTransientObject(derivedKey, &a, 1);
  TEE_MemFill(secret, 0, sizeof secret);
  if (r != TEE_SUCCESS) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
}

}  // extern "C"
