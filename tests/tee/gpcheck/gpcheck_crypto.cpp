/*
 * gpcheck's crypto commands (ids 1-39): GP operations, transient objects
 * and big integers.
 *
 *   1 echo: p0 memref in -> p1 memref out the same bytes (the transport)
 *   2 digest: p0 memref in {u32 algorithm}, p1 memref in the message, p2
 *     memref out the digest; the message goes in two updates and the final
 *     (its first third, an empty update, the rest with the final); a short
 *     p2 gives TEE_ERROR_SHORT_BUFFER and the size, and the same operation
 *     then gives the digest into a buffer of the right size
 *   3 digest Monte Carlo: p0 memref in {u32 algorithm}, p1 memref in the
 *     seed, p2 memref out the 100 checkpoints (each after 1000 rounds of
 *     MD[i] = H(MD[i-3] || MD[i-2] || MD[i-1]))
 *   4 HMAC: p0 memref in {u32 algorithm, u32 key object type, u32 the
 *     operation's maxKeySize}, p1 memref in the key, p2 memref in the
 *     message, p3 memref out the MAC (the message in an update and the
 *     final); with p3 a memref in, the MAC to compare (TEE_MACCompareFinal)
 *   5 object: p0 memref in {u32 type, u32 maximum size}, p1 memref in the
 *     secret (populated when not empty), p2 value in {usage to keep} ->
 *     p3 memref out {u32 allocation result, u32 population result, the
 *     seven words of TEE_GetObjectInfo1, u32 the secret's read result, u32
 *     its size, the secret}
 *   6 cipher: p0 memref in {u32 algorithm, u32 mode, u32 IV length, u32
 *     bytes for the update}, p1 memref in the key, p2 memref in the IV and
 *     the data, p3 memref out the output: an update of the first bytes
 *     (split again at an odd place, so that the block buffer holds a
 *     partial block between the two), then the final with the rest; AES-XTS
 *     takes p1 as the data key and the tweak key, one after the other
 *   7 authenticated encryption: p0 memref in {u32 algorithm, u32 mode, u32
 *     nonce length, u32 tag bits, u32 associated-data length, u32 payload
 *     length, u32 bytes for TEE_AEUpdate (whole blocks)}, p1 memref in the
 *     key, p2 memref in the nonce, the associated data, the payload and
 *     (decryption) the tag, p3 memref out the payload out and (encryption)
 *     the tag; a failed decryption answers TEE_ERROR_MAC_INVALID
 *   8 big integers: p0 memref in {u32 operation}, p1 memref in the operands,
 *     each {u8 negative, u16 n, n bytes big-endian}, p2 memref out {i32 the
 *     operation's number (a comparison, a flag, a bit count), then each
 *     result {u8 negative, u8 the failure bit, u16 n, n bytes}}; numbers of
 *     up to 4160 bits. Operations: 0 add, 1 sub, 2 mul, 3 div (q, r), 4 mod,
 *     5 addmod, 6 submod, 7 mulmod, 8 squaremod, 9 invmod, 10 square, 11
 *     neg, 12 shift right (by the second operand), 13 cmp, 14 extended gcd
 *     (gcd, u, v), 15 relatively prime, 16 probably prime, 17 bit count, 18
 *     FMM (a, b to FMM, their product, back), 19 S32 round trip, 20 a
 *     result of 2 words (the overflow mark)
 *   9 ECDSA: p0 memref in {u32 algorithm, u32 mode (sign or verify), u32
 *     curve, u32 curve bits}, p1 memref in the key (sign: the private value;
 *     verify: public x || y, each of the curve's byte length), p2 memref in
 *     the digest and, for a verification, the signature r || s; p3 memref
 *     out the signature (sign)
 *  10 ECDH: p0 memref in {u32 curve, u32 curve bits}, p1 memref in the
 *     private value, p2 memref in the peer's x || y, p3 memref out the
 *     shared secret (the derived object's secret value)
 *  11 key generation: p0 memref in {u32 object type, u32 maximum size, u32
 *     key size, u32 curve or 0}, p1 memref in the derivation attributes
 *     {u16 n, the key; u16 n, the label; u16 n, the context} or nothing
 *     (random), or for an RSA key pair the public exponent (empty: the
 *     default), or for a DSA or DH pair {u16 n, bytes} of prime, base and
 *     subprime (DH: optional); p2 memref out {u32 TEE_GenerateKey's result, then the
 *     secret value, or the private value || x || y, or RSA's modulus,
 *     public and private exponent, primes, or DSA/DH's private and public
 *     value, as {u16 n, bytes}}
 *  12 RSA: p0 memref in {u32 algorithm, u32 mode, u32 key bits, u32 PSS salt
 *     length or 0xFFFFFFFF}, p1 memref in the key's values {u16 n, bytes}
 *     in the order modulus, public exponent, private exponent, prime 1,
 *     prime 2, coefficient, exponent 1, exponent 2 (two: a public key;
 *     three or eight: a key pair), p2 memref in the data (verify: the digest
 *     and the signature), p3 memref out the result
 *  13 DSA: p0 memref in {u32 algorithm, u32 mode, u32 prime bits}, p1 memref
 *     in {u16 n, bytes} of prime, subprime, base, public value and (sign)
 *     private value, p2 memref in the digest (verify: and the signature
 *     r || s), p3 memref out the signature
 *  14 DH: p0 memref in {u32 prime bits}, p1 memref in {u16 n, bytes} of
 *     prime, base, own public value, own private value, p2 memref in the
 *     peer's public value, p3 memref out the shared secret
 *  15 cancellation: p0 memref out {u8 the first unmask, u8 mask, u8 mask
 *     again, u8 the flag while masked, u8 unmask, u8 the flag}: a command
 *     starts with cancellation masked
 *  16 operation information: p0 memref in {u32 algorithm, u32 mode, u32
 *     maxKeySize, u32 the information's size} -> p1 memref out {u32 the
 *     result, then the information written}
 *  17 copying attributes: p0 memref out {u8 the copy's x equals the pair's,
 *     u8 y the same, u32 reading the private value from the copy, u32 the
 *     copy's type, u32 its handle flags}: an ECDSA P-256 pair generated and
 *     copied into a public-key object
 *  18 digest in parts: p0 memref in {u32 algorithm, u32 last}, p1 memref in
 *     the next piece of the message, p2 memref out the digest (last only):
 *     one digest runs across as many invocations as the message needs; the
 *     first piece starts it, the last gives the digest and ends it
 */
#include <string.h>

#include "farrow_gp_crypto.h"
#include "gpcheck.h"

namespace {

enum : uint32_t {
  kEcho = 1,
  kDigest,
  kDigestMonte,
  kHmac,
  kObject,
  kCipher,
  kAe,
  kBigInt,
  kEcdsa,
  kEcdh,
  kGenerate,
  kRsa,
  kDsa,
  kDh,
  kCancel,
  kInfo,
  kCopy,
  kDigestPart,
};

uint32_t types(uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) { return TEE_PARAM_TYPES(a, b, c, d); }

TEE_Result echo(uint32_t t, TEE_Param p[4]) {
  if (t != types(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT)) return TEE_ERROR_BAD_PARAMETERS;
  if (p[1].memref.size < p[0].memref.size) {
    p[1].memref.size = p[0].memref.size;
    return TEE_ERROR_SHORT_BUFFER;
  }
  memcpy(p[1].memref.buffer, p[0].memref.buffer, p[0].memref.size);
  p[1].memref.size = p[0].memref.size;
  return TEE_SUCCESS;
}

uint32_t rd32(const TEE_Param &p) {
  const uint8_t *b = static_cast<const uint8_t *>(p.memref.buffer);
  return p.memref.size < 4 ? 0 : uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

constexpr uint32_t kIn3Out =
    TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT, 0);

TEE_Result digest(uint32_t t, TEE_Param p[4]) {
  if (t != kIn3Out || p[0].memref.size != 4) return TEE_ERROR_BAD_PARAMETERS;
  TEE_OperationHandle op = nullptr;
  TEE_Result r = TEE_AllocateOperation(&op, rd32(p[0]), TEE_MODE_DIGEST, 0);
  if (r != TEE_SUCCESS) return r;
  const uint8_t *m = static_cast<const uint8_t *>(p[1].memref.buffer);
  const uint32_t n = p[1].memref.size, first = n / 3;
  TEE_DigestUpdate(op, m, first);
  TEE_DigestUpdate(op, m, 0);
  uint32_t len = p[2].memref.size;
  r = TEE_DigestDoFinal(op, m + first, n - first, p[2].memref.buffer, &len);
  if (r == TEE_ERROR_SHORT_BUFFER) {
    // The answer for a short buffer, then the same final into enough room:
    // the data given with the short final must not have been hashed.
    uint8_t full[64];
    uint32_t want = len, got = sizeof full;
    const TEE_Result again = TEE_DigestDoFinal(op, m + first, n - first, full, &got);
    TEE_FreeOperation(op);
    if (again != TEE_SUCCESS || got != want) return TEE_ERROR_GENERIC;
    memcpy(p[2].memref.buffer, full, p[2].memref.size);
    p[2].memref.size = want;
    return TEE_ERROR_SHORT_BUFFER;
  }
  TEE_FreeOperation(op);
  p[2].memref.size = len;
  return r;
}

// The digest that runs across invocations (a message longer than one
// request carries), of the session's one client.
TEE_OperationHandle g_digest = nullptr;

void end_digest() {
  if (g_digest) TEE_FreeOperation(g_digest);
  g_digest = nullptr;
}

TEE_Result digest_part(uint32_t t, TEE_Param p[4]) {
  if (t != kIn3Out || p[0].memref.size != 8) return TEE_ERROR_BAD_PARAMETERS;
  const uint32_t alg = rd32(p[0]), last = static_cast<const uint8_t *>(p[0].memref.buffer)[4];
  if (!g_digest) {
    const TEE_Result r = TEE_AllocateOperation(&g_digest, alg, TEE_MODE_DIGEST, 0);
    if (r != TEE_SUCCESS) return r;
  }
  TEE_OperationInfo info;
  TEE_GetOperationInfo(g_digest, &info);
  if (info.algorithm != alg) {  // a piece of another digest: the running one ends
    end_digest();
    return TEE_ERROR_BAD_STATE;
  }
  if (!last) {
    TEE_DigestUpdate(g_digest, p[1].memref.buffer, p[1].memref.size);
    p[2].memref.size = 0;
    return TEE_SUCCESS;
  }
  uint32_t len = p[2].memref.size;
  const TEE_Result r = TEE_DigestDoFinal(g_digest, p[1].memref.buffer, p[1].memref.size, p[2].memref.buffer, &len);
  p[2].memref.size = len;
  if (r != TEE_ERROR_SHORT_BUFFER) end_digest();
  return r;
}

TEE_Result digest_monte(uint32_t t, TEE_Param p[4]) {
  if (t != kIn3Out || p[0].memref.size != 4) return TEE_ERROR_BAD_PARAMETERS;
  TEE_OperationHandle op = nullptr;
  TEE_Result r = TEE_AllocateOperation(&op, rd32(p[0]), TEE_MODE_DIGEST, 0);
  if (r != TEE_SUCCESS) return r;
  TEE_OperationInfo info;
  TEE_GetOperationInfo(op, &info);
  const uint32_t d = info.digestLength;
  if (p[1].memref.size != d || p[2].memref.size < 100 * d) {
    TEE_FreeOperation(op);
    return TEE_ERROR_BAD_PARAMETERS;
  }
  uint8_t md[3][64], seed[64];
  memcpy(seed, p[1].memref.buffer, d);
  for (uint32_t j = 0; j < 100 && r == TEE_SUCCESS; j++) {
    for (auto &m : md) memcpy(m, seed, d);
    for (uint32_t i = 3; i < 1003 && r == TEE_SUCCESS; i++) {
      TEE_DigestUpdate(op, md[0], d);
      TEE_DigestUpdate(op, md[1], d);
      uint32_t len = d;
      uint8_t next[64];
      r = TEE_DigestDoFinal(op, md[2], d, next, &len);
      memcpy(md[0], md[1], d);
      memcpy(md[1], md[2], d);
      memcpy(md[2], next, d);
    }
    memcpy(seed, md[2], d);
    memcpy(static_cast<uint8_t *>(p[2].memref.buffer) + j * d, seed, d);
  }
  TEE_FreeOperation(op);
  p[2].memref.size = 100 * d;
  return r;
}

void wr32(uint8_t *b, uint32_t v) {
  for (int i = 0; i < 4; i++) b[i] = (uint8_t)(v >> (8 * i));
}

/* A secret-key object of the type and size, populated with the key. */
TEE_Result secret_object(uint32_t type, uint32_t bits, const TEE_Param &key, TEE_ObjectHandle *o) {
  TEE_Result r = TEE_AllocateTransientObject(type, bits, o);
  if (r != TEE_SUCCESS) return r;
  TEE_Attribute a;
  TEE_InitRefAttribute(&a, TEE_ATTR_SECRET_VALUE, key.memref.buffer, key.memref.size);
  r = TEE_PopulateTransientObject(*o, &a, 1);
  if (r != TEE_SUCCESS) TEE_FreeTransientObject(*o);
  return r;
}

TEE_Result hmac(uint32_t t, TEE_Param p[4]) {
  const uint32_t last = TEE_PARAM_TYPE_GET(t, 3);
  constexpr uint32_t kIn = TEE_PARAM_TYPE_MEMREF_INPUT;
  if ((t & 0xFFF) != TEE_PARAM_TYPES(kIn, kIn, kIn, 0) || p[0].memref.size != 12 ||
      (last != TEE_PARAM_TYPE_MEMREF_OUTPUT && last != kIn))
    return TEE_ERROR_BAD_PARAMETERS;
  const uint8_t *h = static_cast<const uint8_t *>(p[0].memref.buffer);
  TEE_Param w[3];
  for (int i = 0; i < 3; i++) w[i].memref = {const_cast<uint8_t *>(h + 4 * i), 4};
  const uint32_t alg = rd32(w[0]), type = rd32(w[1]), max_bits = rd32(w[2]);
  TEE_ObjectHandle key = nullptr;
  TEE_Result r = secret_object(type, p[1].memref.size * 8, p[1], &key);
  if (r != TEE_SUCCESS) return r;
  TEE_OperationHandle op = nullptr;
  r = TEE_AllocateOperation(&op, alg, TEE_MODE_MAC, max_bits);
  if (r == TEE_SUCCESS) r = TEE_SetOperationKey(op, key);
  TEE_FreeTransientObject(key);  // the operation keeps its own copy
  if (r != TEE_SUCCESS) {
    if (op) TEE_FreeOperation(op);
    return r;
  }
  const uint8_t *m = static_cast<const uint8_t *>(p[2].memref.buffer);
  const uint32_t n = p[2].memref.size, first = n / 2;
  TEE_MACInit(op, nullptr, 0);
  TEE_MACUpdate(op, m, first);
  if (last == TEE_PARAM_TYPE_MEMREF_INPUT) {
    r = TEE_MACCompareFinal(op, m + first, n - first, p[3].memref.buffer, p[3].memref.size);
  } else {
    uint32_t len = p[3].memref.size;
    r = TEE_MACComputeFinal(op, m + first, n - first, p[3].memref.buffer, &len);
    p[3].memref.size = len;
  }
  TEE_FreeOperation(op);
  return r;
}

TEE_Result object(uint32_t t, TEE_Param p[4]) {
  if (t != TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_VALUE_INPUT,
                           TEE_PARAM_TYPE_MEMREF_OUTPUT) ||
      p[0].memref.size != 8 || p[3].memref.size < 44 + p[1].memref.size)
    return TEE_ERROR_BAD_PARAMETERS;
  const uint8_t *h = static_cast<const uint8_t *>(p[0].memref.buffer);
  TEE_Param w[2];
  for (int i = 0; i < 2; i++) w[i].memref = {const_cast<uint8_t *>(h + 4 * i), 4};
  uint8_t *out = static_cast<uint8_t *>(p[3].memref.buffer);
  memset(out, 0, 44);
  TEE_ObjectHandle o = nullptr;
  const TEE_Result alloc = TEE_AllocateTransientObject(rd32(w[0]), rd32(w[1]), &o);
  wr32(out, alloc);
  p[3].memref.size = 44;
  if (alloc != TEE_SUCCESS) return o == nullptr ? TEE_SUCCESS : TEE_ERROR_GENERIC;
  if (p[1].memref.size) {
    TEE_Attribute a;
    TEE_InitRefAttribute(&a, TEE_ATTR_SECRET_VALUE, p[1].memref.buffer, p[1].memref.size);
    wr32(out + 4, TEE_PopulateTransientObject(o, &a, 1));
  }
  TEE_RestrictObjectUsage1(o, p[2].value.a);
  TEE_ObjectInfo info;
  TEE_GetObjectInfo1(o, &info);
  const uint32_t words[7] = {info.objectType, info.objectSize, info.maxObjectSize, info.objectUsage,
                             info.dataSize,   info.dataPosition, info.handleFlags};
  for (int i = 0; i < 7; i++) wr32(out + 8 + 4 * i, words[i]);
  // Reading a protected attribute of an object without the extractable
  // bit panics: asked only when the bit is kept.
  if (p[1].memref.size && (info.objectUsage & TEE_USAGE_EXTRACTABLE)) {
    uint32_t size = p[1].memref.size;
    wr32(out + 36, TEE_GetObjectBufferAttribute(o, TEE_ATTR_SECRET_VALUE, out + 44, &size));
    wr32(out + 40, size);
    p[3].memref.size = 44 + size;
  }
  TEE_CloseObject(o);
  return TEE_SUCCESS;
}

/* The header words of p0. */
bool words(const TEE_Param &p, uint32_t n, uint32_t *out) {
  if (p.memref.size != 4 * n) return false;
  const uint8_t *b = static_cast<const uint8_t *>(p.memref.buffer);
  for (uint32_t i = 0; i < n; i++) {
    TEE_Param one;
    one.memref = {const_cast<uint8_t *>(b + 4 * i), 4};
    out[i] = rd32(one);
  }
  return true;
}

uint32_t key_type_of(uint32_t algorithm, uint32_t key_bytes) {
  switch (algorithm & 0xFF) {
    case 0x11: return TEE_TYPE_DES;
    case 0x13: return key_bytes == 8 ? TEE_TYPE_DES : TEE_TYPE_DES3;
    default: return TEE_TYPE_AES;
  }
}

/* An operation of the algorithm and mode keyed with p1's key. */
TEE_Result keyed(uint32_t algorithm, uint32_t mode, const TEE_Param &key, TEE_OperationHandle *op) {
  const uint32_t bits = key.memref.size * 8;
  const uint32_t type = key_type_of(algorithm, key.memref.size);
  TEE_ObjectHandle k = nullptr;
  TEE_Result r = secret_object(type, bits, key, &k);
  if (r != TEE_SUCCESS) return r;
  r = TEE_AllocateOperation(op, algorithm, mode, type == TEE_TYPE_DES ? 64 : bits);
  if (r == TEE_SUCCESS) r = TEE_SetOperationKey(*op, k);
  TEE_FreeTransientObject(k);
  return r;
}

constexpr uint32_t kInInInOut = TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_INPUT,
                                                TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT);

/* An AES-XTS operation keyed with the two halves of p1's key. */
TEE_Result keyed_xts(uint32_t mode, const TEE_Param &key, TEE_OperationHandle *op) {
  const uint32_t half = key.memref.size / 2;
  TEE_ObjectHandle k[2] = {};
  TEE_Result r = TEE_AllocateOperation(op, TEE_ALG_AES_XTS, mode, half * 8);
  for (uint32_t i = 0; i < 2 && r == TEE_SUCCESS; i++) {
    TEE_Param piece;
    piece.memref = {static_cast<uint8_t *>(key.memref.buffer) + i * half, half};
    r = secret_object(TEE_TYPE_AES, half * 8, piece, &k[i]);
  }
  if (r == TEE_SUCCESS) TEE_SetOperationKey2(*op, k[0], k[1]);
  TEE_FreeTransientObject(k[0]);
  TEE_FreeTransientObject(k[1]);
  return r;
}

TEE_Result cipher(uint32_t t, TEE_Param p[4]) {
  uint32_t w[4];
  if (t != kInInInOut || !words(p[0], 4, w) || w[2] > p[2].memref.size || w[3] > p[2].memref.size - w[2])
    return TEE_ERROR_BAD_PARAMETERS;
  TEE_OperationHandle op = nullptr;
  TEE_Result r = w[0] == TEE_ALG_AES_XTS ? keyed_xts(w[1], p[1], &op) : keyed(w[0], w[1], p[1], &op);
  if (r != TEE_SUCCESS) {
    if (op) TEE_FreeOperation(op);
    return r;
  }
  const uint8_t *in = static_cast<const uint8_t *>(p[2].memref.buffer);
  TEE_CipherInit(op, w[2] ? in : nullptr, w[2]);
  in += w[2];
  // CTS and XTS updates take whole blocks only: their update is not split.
  const uint32_t n = p[2].memref.size - w[2], first = w[3];
  const uint32_t odd = w[0] == TEE_ALG_AES_CTS || w[0] == TEE_ALG_AES_XTS || first < 2 ? first : first / 2 + 1;
  uint8_t *out = static_cast<uint8_t *>(p[3].memref.buffer);
  uint32_t room = p[3].memref.size, done = 0;
  const uint32_t pieces[2] = {odd, first - odd};
  for (uint32_t piece : pieces) {
    uint32_t len = room - done;
    r = TEE_CipherUpdate(op, in, piece, out + done, &len);
    if (r != TEE_SUCCESS) break;
    in += piece;
    done += len;
  }
  if (r == TEE_SUCCESS) {
    uint32_t len = room - done;
    r = TEE_CipherDoFinal(op, in, n - first, out + done, &len);
    done += len;
  }
  TEE_FreeOperation(op);
  p[3].memref.size = done;
  return r;
}

TEE_Result ae(uint32_t t, TEE_Param p[4]) {
  uint32_t w[7];
  if (t != kInInInOut || !words(p[0], 7, w)) return TEE_ERROR_BAD_PARAMETERS;
  const uint32_t alg = w[0], mode = w[1], nonce_len = w[2], tag_bits = w[3], aad_len = w[4], payload = w[5];
  const uint32_t tag_len = (tag_bits + 7) / 8, in_tag = mode == TEE_MODE_DECRYPT ? tag_len : 0;
  if (p[2].memref.size != nonce_len + aad_len + payload + in_tag || w[6] > payload || w[6] % 16 ||
      p[3].memref.size < payload + 16)
    return TEE_ERROR_BAD_PARAMETERS;
  TEE_OperationHandle op = nullptr;
  TEE_Result r = keyed(alg, mode, p[1], &op);
  if (r != TEE_SUCCESS) {
    if (op) TEE_FreeOperation(op);
    return r;
  }
  const uint8_t *in = static_cast<const uint8_t *>(p[2].memref.buffer);
  r = TEE_AEInit(op, in, nonce_len, tag_bits, aad_len, payload);
  if (r != TEE_SUCCESS) {
    TEE_FreeOperation(op);
    return r;
  }
  in += nonce_len;
  // The associated data in two pieces.
  TEE_AEUpdateAAD(op, in, aad_len / 2);
  TEE_AEUpdateAAD(op, in + aad_len / 2, aad_len - aad_len / 2);
  in += aad_len;
  uint8_t *out = static_cast<uint8_t *>(p[3].memref.buffer);
  uint32_t len = p[3].memref.size;
  r = TEE_AEUpdate(op, in, w[6], out, &len);
  const uint32_t done = len;
  if (r == TEE_SUCCESS) {
    len = p[3].memref.size - done;
    if (mode == TEE_MODE_ENCRYPT) {
      uint8_t tag[16];
      uint32_t got = sizeof tag;
      r = TEE_AEEncryptFinal(op, in + w[6], payload - w[6], out + done, &len, tag, &got);
      if (r == TEE_SUCCESS) {
        memcpy(out + done + len, tag, got);
        len += got;
      }
    } else {
      r = TEE_AEDecryptFinal(op, in + w[6], payload - w[6], out + done, &len, in + payload, tag_len);
    }
  }
  TEE_FreeOperation(op);
  p[3].memref.size = r == TEE_SUCCESS ? done + len : 0;
  return r;
}

constexpr uint32_t kBigBits = 4160, kBigWords = TEE_BigIntSizeInU32(kBigBits);

struct Big {
  TEE_BigInt w[kBigWords];
};

/* The next operand of p1 into b; false at the end. */
bool next_operand(const uint8_t *&at, const uint8_t *end, Big &b) {
  if (end - at < 3) return false;
  const uint32_t n = at[1] | uint32_t(at[2]) << 8;
  if ((uint32_t)(end - at - 3) < n) return false;
  const bool ok = TEE_BigIntConvertFromOctetString(b.w, at + 3, n, at[0] ? -1 : 1) == TEE_SUCCESS;
  at += 3 + n;
  return ok;
}

bool put_result(uint8_t *&at, uint8_t *end, const TEE_BigInt *b) {
  uint8_t bytes[kBigWords * 4];
  uint32_t len = sizeof bytes;
  if (TEE_BigIntConvertToOctetString(bytes, &len, b) != TEE_SUCCESS) return false;
  uint32_t skip = 0;
  while (skip < len && !bytes[skip]) skip++;
  const uint32_t n = len - skip;
  if ((uint32_t)(end - at) < 4 + n) return false;
  at[0] = (b[0] >> 3) & 1;
  at[1] = b[0] & 1;
  at[2] = (uint8_t)n;
  at[3] = (uint8_t)(n >> 8);
  memcpy(at + 4, bytes + skip, n);
  at += 4 + n;
  return true;
}

TEE_Result bigint(uint32_t t, TEE_Param p[4]) {
  if (t != TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT,
                           0) ||
      p[0].memref.size != 4 || p[2].memref.size < 4)
    return TEE_ERROR_BAD_PARAMETERS;
  Big *x = static_cast<Big *>(TEE_Malloc(6 * sizeof(Big), 0));
  if (!x) return TEE_ERROR_OUT_OF_MEMORY;
  for (int i = 0; i < 6; i++) TEE_BigIntInit(x[i].w, kBigWords);
  Big &a = x[0], &b = x[1], &n = x[2], &r0 = x[3], &r1 = x[4], &r2 = x[5];
  const uint8_t *at = static_cast<const uint8_t *>(p[1].memref.buffer), *end = at + p[1].memref.size;
  Big *operands[3] = {&a, &b, &n};
  for (Big *o : operands)
    if (!next_operand(at, end, *o)) break;
  int32_t number = 0;
  int results = 1;
  TEE_BigInt small[4];  // a number of two words' capacity
  TEE_BigIntInit(small, 4);
  const TEE_BigInt *res[3] = {r0.w, r1.w, r2.w};
  TEE_Result r = TEE_SUCCESS;
  switch (rd32(p[0])) {
    case 0: TEE_BigIntAdd(r0.w, a.w, b.w); break;
    case 1: TEE_BigIntSub(r0.w, a.w, b.w); break;
    case 2: TEE_BigIntMul(r0.w, a.w, b.w); break;
    case 3: TEE_BigIntDiv(r0.w, r1.w, a.w, b.w), results = 2; break;
    case 4: TEE_BigIntMod(r0.w, a.w, b.w); break;
    case 5: TEE_BigIntAddMod(r0.w, a.w, b.w, n.w); break;
    case 6: TEE_BigIntSubMod(r0.w, a.w, b.w, n.w); break;
    case 7: TEE_BigIntMulMod(r0.w, a.w, b.w, n.w); break;
    case 8: TEE_BigIntSquareMod(r0.w, a.w, b.w); break;
    case 9: TEE_BigIntInvMod(r0.w, a.w, b.w); break;
    case 10: TEE_BigIntSquare(r0.w, a.w); break;
    case 11: TEE_BigIntNeg(r0.w, a.w); break;
    case 12: {
      int32_t bits = 0;
      r = TEE_BigIntConvertToS32(&bits, b.w);
      if (r == TEE_SUCCESS) TEE_BigIntShiftRight(r0.w, a.w, (size_t)bits);
      break;
    }
    case 13: number = TEE_BigIntCmp(a.w, b.w), results = 0; break;
    case 14: TEE_BigIntComputeExtendedGcd(r0.w, r1.w, r2.w, a.w, b.w), results = 3; break;
    case 15: number = TEE_BigIntRelativePrime(a.w, b.w), results = 0; break;
    case 16: number = TEE_BigIntIsProbablePrime(a.w, 80), results = 0; break;
    case 17: number = (int32_t)TEE_BigIntGetBitCount(a.w), results = 0; break;
    case 18: {
      const uint32_t ctx_words = TEE_BigIntFMMContextSizeInU32(kBigBits);
      TEE_BigIntFMMContext *ctx = static_cast<TEE_BigIntFMMContext *>(TEE_Malloc(ctx_words * 4, 0));
      if (!ctx) {
        r = TEE_ERROR_OUT_OF_MEMORY;
        break;
      }
      TEE_BigIntInitFMMContext(ctx, ctx_words, n.w);
      TEE_BigIntConvertToFMM(r1.w, a.w, n.w, ctx);
      TEE_BigIntConvertToFMM(r2.w, b.w, n.w, ctx);
      TEE_BigIntComputeFMM(r0.w, r1.w, r2.w, n.w, ctx);
      TEE_BigIntConvertFromFMM(r0.w, r0.w, n.w, ctx);
      TEE_Free(ctx);
      break;
    }
    case 19: {
      int32_t v = 0;
      r = TEE_BigIntConvertToS32(&v, a.w);
      if (r == TEE_SUCCESS) TEE_BigIntConvertFromS32(r0.w, v);
      number = v;
      break;
    }
    case 20:
      TEE_BigIntMul(small, a.w, b.w);
      res[0] = small;
      break;
    default: r = TEE_ERROR_NOT_SUPPORTED;
  }
  uint8_t *out = static_cast<uint8_t *>(p[2].memref.buffer), *o = out + 4, *oend = out + p[2].memref.size;
  wr32(out, (uint32_t)number);
  for (int i = 0; i < results && r == TEE_SUCCESS; i++)
    if (!put_result(o, oend, res[i])) r = TEE_ERROR_SHORT_BUFFER;
  p[2].memref.size = (uint32_t)(o - out);
  TEE_Free(x);
  return r;
}

/* An EC key object: a key pair holding priv (the public point left empty)
 * or a public key holding xy. */
TEE_Result ec_key(uint32_t type, uint32_t curve, uint32_t bits, const uint8_t *priv, const uint8_t *xy,
                  TEE_ObjectHandle *o) {
  const uint32_t n = (bits + 7) / 8;
  TEE_Result r = TEE_AllocateTransientObject(type, bits, o);
  if (r != TEE_SUCCESS) return r;
  static const uint8_t kNone[1] = {0};
  TEE_Attribute a[4];
  TEE_InitValueAttribute(&a[0], TEE_ATTR_ECC_CURVE, curve, 0);
  TEE_InitRefAttribute(&a[1], TEE_ATTR_ECC_PUBLIC_VALUE_X, xy ? xy : kNone, xy ? n : 1);
  TEE_InitRefAttribute(&a[2], TEE_ATTR_ECC_PUBLIC_VALUE_Y, xy ? xy + n : kNone, xy ? n : 1);
  if (priv) TEE_InitRefAttribute(&a[3], TEE_ATTR_ECC_PRIVATE_VALUE, priv, n);
  r = TEE_PopulateTransientObject(*o, a, priv ? 4 : 3);
  if (r != TEE_SUCCESS) TEE_FreeTransientObject(*o);
  return r;
}

TEE_Result ecdsa(uint32_t t, TEE_Param p[4]) {
  uint32_t w[4];
  if (t != kInInInOut || !words(p[0], 4, w)) return TEE_ERROR_BAD_PARAMETERS;
  const uint32_t alg = w[0], mode = w[1], n = (w[3] + 7) / 8;
  const bool sign = mode == TEE_MODE_SIGN;
  if (p[1].memref.size != (sign ? n : 2 * n)) return TEE_ERROR_BAD_PARAMETERS;
  const uint8_t *key = static_cast<const uint8_t *>(p[1].memref.buffer);
  TEE_ObjectHandle o = nullptr;
  TEE_Result r = sign ? ec_key(TEE_TYPE_ECDSA_KEYPAIR, w[2], w[3], key, nullptr, &o)
                      : ec_key(TEE_TYPE_ECDSA_PUBLIC_KEY, w[2], w[3], nullptr, key, &o);
  if (r != TEE_SUCCESS) return r;
  TEE_OperationHandle op = nullptr;
  r = TEE_AllocateOperation(&op, alg, mode, w[3]);
  if (r == TEE_SUCCESS) r = TEE_SetOperationKey(op, o);
  TEE_FreeTransientObject(o);
  if (r == TEE_SUCCESS) {
    TEE_OperationInfo info;
    TEE_GetOperationInfo(op, &info);
    const uint8_t *in = static_cast<const uint8_t *>(p[2].memref.buffer);
    const uint32_t d = info.digestLength;
    if (p[2].memref.size < d) {
      r = TEE_ERROR_BAD_PARAMETERS;
    } else if (sign) {
      uint32_t len = p[3].memref.size;
      r = TEE_AsymmetricSignDigest(op, nullptr, 0, in, d, p[3].memref.buffer, &len);
      p[3].memref.size = len;
    } else {
      r = TEE_AsymmetricVerifyDigest(op, nullptr, 0, in, d, in + d, p[2].memref.size - d);
      p[3].memref.size = 0;
    }
  }
  if (op) TEE_FreeOperation(op);
  return r;
}

TEE_Result ecdh(uint32_t t, TEE_Param p[4]) {
  uint32_t w[2];
  if (t != kInInInOut || !words(p[0], 2, w)) return TEE_ERROR_BAD_PARAMETERS;
  const uint32_t n = (w[1] + 7) / 8;
  if (p[1].memref.size != n || p[2].memref.size != 2 * n || p[3].memref.size < n) return TEE_ERROR_BAD_PARAMETERS;
  TEE_ObjectHandle o = nullptr, secret = nullptr;
  TEE_Result r = ec_key(TEE_TYPE_ECDH_KEYPAIR, w[0], w[1], static_cast<const uint8_t *>(p[1].memref.buffer),
                        nullptr, &o);
  if (r != TEE_SUCCESS) return r;
  TEE_OperationHandle op = nullptr;
  r = TEE_AllocateOperation(&op, TEE_ALG_ECDH_DERIVE_SHARED_SECRET, TEE_MODE_DERIVE, w[1]);
  if (r == TEE_SUCCESS) r = TEE_SetOperationKey(op, o);
  if (r == TEE_SUCCESS) r = TEE_AllocateTransientObject(TEE_TYPE_GENERIC_SECRET, n * 8, &secret);
  if (r == TEE_SUCCESS) {
    const uint8_t *peer = static_cast<const uint8_t *>(p[2].memref.buffer);
    TEE_Attribute a[2];
    TEE_InitRefAttribute(&a[0], TEE_ATTR_ECC_PUBLIC_VALUE_X, peer, n);
    TEE_InitRefAttribute(&a[1], TEE_ATTR_ECC_PUBLIC_VALUE_Y, peer + n, n);
    TEE_DeriveKey(op, a, 2, secret);
    uint32_t len = p[3].memref.size;
    r = TEE_GetObjectBufferAttribute(secret, TEE_ATTR_SECRET_VALUE, p[3].memref.buffer, &len);
    p[3].memref.size = len;
  }
  TEE_FreeTransientObject(secret);
  TEE_FreeTransientObject(o);
  if (op) TEE_FreeOperation(op);
  return r;
}

/* The next {u16 n, n bytes} of a derivation attribute list. */
bool next_piece(const uint8_t *&at, const uint8_t *end, const uint8_t **piece, uint32_t *n) {
  if (end - at < 2) return false;
  *n = at[0] | uint32_t(at[1]) << 8;
  if ((uint32_t)(end - at - 2) < *n) return false;
  *piece = at + 2;
  at += 2 + *n;
  return true;
}

uint32_t values(const TEE_Param &p, const uint32_t *ids, uint32_t n, TEE_Attribute *a);

TEE_Result generate(uint32_t t, TEE_Param p[4]) {
  uint32_t w[4];
  if (t != TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT,
                           0) ||
      !words(p[0], 4, w) || p[2].memref.size < 4)
    return TEE_ERROR_BAD_PARAMETERS;
  TEE_ObjectHandle o = nullptr;
  TEE_Result r = TEE_AllocateTransientObject(w[0], w[1], &o);
  if (r != TEE_SUCCESS) return r;
  TEE_Attribute a[3];
  uint32_t count = 0;
  const uint8_t *at = static_cast<const uint8_t *>(p[1].memref.buffer), *end = at + p[1].memref.size;
  static const uint32_t kIds[3] = {TEE_ATTR_KDF_KEY, TEE_ATTR_KDF_LABEL, TEE_ATTR_KDF_CONTEXT};
  const bool rsa_pair = w[0] == TEE_TYPE_RSA_KEYPAIR;
  const bool ffc_pair = w[0] == TEE_TYPE_DSA_KEYPAIR || w[0] == TEE_TYPE_DH_KEYPAIR;
  if (ffc_pair) {
    const bool dh = w[0] == TEE_TYPE_DH_KEYPAIR;
    const uint32_t ids[3] = {dh ? TEE_ATTR_DH_PRIME : TEE_ATTR_DSA_PRIME, dh ? TEE_ATTR_DH_BASE : TEE_ATTR_DSA_BASE,
                             dh ? TEE_ATTR_DH_SUBPRIME : TEE_ATTR_DSA_SUBPRIME};
    count = values(p[1], ids, 3, a);
  } else if (rsa_pair) {
    if (p[1].memref.size) TEE_InitRefAttribute(&a[0], TEE_ATTR_RSA_PUBLIC_EXPONENT, at, p[1].memref.size), count = 1;
  } else if (w[3]) {
    TEE_InitValueAttribute(&a[0], TEE_ATTR_ECC_CURVE, w[3], 0);
    count = 1;
  } else {
    const uint8_t *piece;
    uint32_t n;
    while (count < 3 && next_piece(at, end, &piece, &n)) TEE_InitRefAttribute(&a[count], kIds[count], piece, n), count++;
  }
  r = TEE_GenerateKey(o, w[2], count ? a : nullptr, count);
  uint8_t *out = static_cast<uint8_t *>(p[2].memref.buffer);
  wr32(out, r);
  uint32_t done = 4;
  if (r == TEE_SUCCESS && (rsa_pair || ffc_pair)) {
    static const uint32_t kRsaOut[5] = {TEE_ATTR_RSA_MODULUS, TEE_ATTR_RSA_PUBLIC_EXPONENT,
                                        TEE_ATTR_RSA_PRIVATE_EXPONENT, TEE_ATTR_RSA_PRIME1, TEE_ATTR_RSA_PRIME2};
    const uint32_t ffc_out[2] = {w[0] == TEE_TYPE_DH_KEYPAIR ? TEE_ATTR_DH_PRIVATE_VALUE : TEE_ATTR_DSA_PRIVATE_VALUE,
                                 w[0] == TEE_TYPE_DH_KEYPAIR ? TEE_ATTR_DH_PUBLIC_VALUE : TEE_ATTR_DSA_PUBLIC_VALUE};
    for (uint32_t i = 0; i < (rsa_pair ? 5u : 2u) && r == TEE_SUCCESS; i++) {
      uint32_t len = p[2].memref.size - done - 2;
      r = TEE_GetObjectBufferAttribute(o, rsa_pair ? kRsaOut[i] : ffc_out[i], out + done + 2, &len);
      out[done] = (uint8_t)len;
      out[done + 1] = (uint8_t)(len >> 8);
      done += r == TEE_SUCCESS ? 2 + len : 0;
    }
  } else if (r == TEE_SUCCESS) {
    static const uint32_t kSecret[1] = {TEE_ATTR_SECRET_VALUE};
    static const uint32_t kPair[3] = {TEE_ATTR_ECC_PRIVATE_VALUE, TEE_ATTR_ECC_PUBLIC_VALUE_X,
                                      TEE_ATTR_ECC_PUBLIC_VALUE_Y};
    const uint32_t *ids = w[3] ? kPair : kSecret;
    for (uint32_t i = 0; i < (w[3] ? 3u : 1u) && r == TEE_SUCCESS; i++) {
      uint32_t len = p[2].memref.size - done;
      r = TEE_GetObjectBufferAttribute(o, ids[i], out + done, &len);
      done += r == TEE_SUCCESS ? len : 0;
    }
  }
  TEE_FreeTransientObject(o);
  p[2].memref.size = done;
  return r == TEE_ERROR_NOT_SUPPORTED || r == TEE_ERROR_BAD_PARAMETERS ? TEE_SUCCESS : r;
}

TEE_Result rsa(uint32_t t, TEE_Param p[4]) {
  uint32_t w[4];
  if (t != kInInInOut || !words(p[0], 4, w)) return TEE_ERROR_BAD_PARAMETERS;
  static const uint32_t kIds[8] = {TEE_ATTR_RSA_MODULUS,    TEE_ATTR_RSA_PUBLIC_EXPONENT, TEE_ATTR_RSA_PRIVATE_EXPONENT,
                                   TEE_ATTR_RSA_PRIME1,     TEE_ATTR_RSA_PRIME2,          TEE_ATTR_RSA_COEFFICIENT,
                                   TEE_ATTR_RSA_EXPONENT1, TEE_ATTR_RSA_EXPONENT2};
  TEE_Attribute a[8];
  uint32_t count = 0;
  const uint8_t *at = static_cast<const uint8_t *>(p[1].memref.buffer), *end = at + p[1].memref.size;
  const uint8_t *piece;
  uint32_t n;
  while (count < 8 && next_piece(at, end, &piece, &n)) TEE_InitRefAttribute(&a[count], kIds[count], piece, n), count++;
  if (count != 2 && count != 3 && count != 8) return TEE_ERROR_BAD_PARAMETERS;
  const uint32_t alg = w[0], mode = w[1], bits = w[2];
  TEE_ObjectHandle key = nullptr;
  TEE_Result r = TEE_AllocateTransientObject(count == 2 ? TEE_TYPE_RSA_PUBLIC_KEY : TEE_TYPE_RSA_KEYPAIR, bits, &key);
  if (r != TEE_SUCCESS) return r;
  r = TEE_PopulateTransientObject(key, a, count);
  TEE_OperationHandle op = nullptr;
  // RSA operations come in steps of 256 bits: a key of any other size goes
  // into the next step up.
  if (r == TEE_SUCCESS) r = TEE_AllocateOperation(&op, alg, mode, (bits + 255) / 256 * 256);
  if (r == TEE_SUCCESS) r = TEE_SetOperationKey(op, key);
  TEE_FreeTransientObject(key);
  if (r == TEE_SUCCESS) {
    TEE_Attribute salt;
    TEE_InitValueAttribute(&salt, TEE_ATTR_RSA_PSS_SALT_LENGTH, w[3], 0);
    const uint32_t np = w[3] == 0xFFFFFFFFu ? 0 : 1;
    TEE_OperationInfo info;
    TEE_GetOperationInfo(op, &info);
    const uint8_t *in = static_cast<const uint8_t *>(p[2].memref.buffer);
    uint32_t len = p[3].memref.size;
    switch (mode) {
      case TEE_MODE_ENCRYPT:
        r = TEE_AsymmetricEncrypt(op, nullptr, 0, in, p[2].memref.size, p[3].memref.buffer, &len);
        break;
      case TEE_MODE_DECRYPT:
        r = TEE_AsymmetricDecrypt(op, nullptr, 0, in, p[2].memref.size, p[3].memref.buffer, &len);
        break;
      case TEE_MODE_SIGN:
        r = TEE_AsymmetricSignDigest(op, np ? &salt : nullptr, np, in, p[2].memref.size, p[3].memref.buffer, &len);
        break;
      default:
        if (p[2].memref.size < info.digestLength) {
          r = TEE_ERROR_BAD_PARAMETERS;
          break;
        }
        r = TEE_AsymmetricVerifyDigest(op, np ? &salt : nullptr, np, in, info.digestLength, in + info.digestLength,
                                       p[2].memref.size - info.digestLength);
        len = 0;
    }
    p[3].memref.size = r == TEE_SUCCESS || r == TEE_ERROR_SHORT_BUFFER ? len : 0;
  }
  if (op) TEE_FreeOperation(op);
  return r;
}

/* Up to n {u16 n, bytes} values of p1 as reference attributes with ids. */
uint32_t values(const TEE_Param &p, const uint32_t *ids, uint32_t n, TEE_Attribute *a) {
  const uint8_t *at = static_cast<const uint8_t *>(p.memref.buffer), *end = at + p.memref.size, *piece;
  uint32_t count = 0, len;
  while (count < n && next_piece(at, end, &piece, &len)) TEE_InitRefAttribute(&a[count], ids[count], piece, len), count++;
  return count;
}

TEE_Result ffc_key(uint32_t type, uint32_t bits, const TEE_Attribute *a, uint32_t count, TEE_ObjectHandle *o) {
  TEE_Result r = TEE_AllocateTransientObject(type, bits, o);
  if (r == TEE_SUCCESS) r = TEE_PopulateTransientObject(*o, a, count);
  return r;
}

TEE_Result dsa(uint32_t t, TEE_Param p[4]) {
  uint32_t w[3];
  if (t != kInInInOut || !words(p[0], 3, w)) return TEE_ERROR_BAD_PARAMETERS;
  static const uint32_t kIds[5] = {TEE_ATTR_DSA_PRIME, TEE_ATTR_DSA_SUBPRIME, TEE_ATTR_DSA_BASE,
                                   TEE_ATTR_DSA_PUBLIC_VALUE, TEE_ATTR_DSA_PRIVATE_VALUE};
  TEE_Attribute a[5];
  const uint32_t count = values(p[1], kIds, 5, a);
  const bool sign = w[1] == TEE_MODE_SIGN;
  if (count != (sign ? 5u : 4u)) return TEE_ERROR_BAD_PARAMETERS;
  TEE_ObjectHandle key = nullptr;
  TEE_OperationHandle op = nullptr;
  TEE_Result r = ffc_key(sign ? TEE_TYPE_DSA_KEYPAIR : TEE_TYPE_DSA_PUBLIC_KEY, w[2], a, count, &key);
  if (r == TEE_SUCCESS) r = TEE_AllocateOperation(&op, w[0], w[1], w[2]);
  if (r == TEE_SUCCESS) r = TEE_SetOperationKey(op, key);
  TEE_FreeTransientObject(key);
  if (r == TEE_SUCCESS) {
    TEE_OperationInfo info;
    TEE_GetOperationInfo(op, &info);
    const uint8_t *in = static_cast<const uint8_t *>(p[2].memref.buffer);
    const uint32_t d = info.digestLength;
    uint32_t len = p[3].memref.size;
    if (p[2].memref.size < d)
      r = TEE_ERROR_BAD_PARAMETERS;
    else if (sign)
      r = TEE_AsymmetricSignDigest(op, nullptr, 0, in, d, p[3].memref.buffer, &len);
    else
      r = TEE_AsymmetricVerifyDigest(op, nullptr, 0, in, d, in + d, p[2].memref.size - d), len = 0;
    p[3].memref.size = r == TEE_SUCCESS || r == TEE_ERROR_SHORT_BUFFER ? len : 0;
  }
  if (op) TEE_FreeOperation(op);
  return r;
}

TEE_Result dh(uint32_t t, TEE_Param p[4]) {
  uint32_t w[1];
  if (t != kInInInOut || !words(p[0], 1, w)) return TEE_ERROR_BAD_PARAMETERS;
  static const uint32_t kIds[4] = {TEE_ATTR_DH_PRIME, TEE_ATTR_DH_BASE, TEE_ATTR_DH_PUBLIC_VALUE,
                                   TEE_ATTR_DH_PRIVATE_VALUE};
  TEE_Attribute a[4];
  if (values(p[1], kIds, 4, a) != 4) return TEE_ERROR_BAD_PARAMETERS;
  TEE_ObjectHandle key = nullptr, secret = nullptr;
  TEE_OperationHandle op = nullptr;
  TEE_Result r = ffc_key(TEE_TYPE_DH_KEYPAIR, w[0], a, 4, &key);
  if (r == TEE_SUCCESS) r = TEE_AllocateOperation(&op, TEE_ALG_DH_DERIVE_SHARED_SECRET, TEE_MODE_DERIVE, w[0]);
  if (r == TEE_SUCCESS) r = TEE_SetOperationKey(op, key);
  if (r == TEE_SUCCESS) r = TEE_AllocateTransientObject(TEE_TYPE_GENERIC_SECRET, w[0], &secret);
  if (r == TEE_SUCCESS) {
    TEE_Attribute peer;
    TEE_InitRefAttribute(&peer, TEE_ATTR_DH_PUBLIC_VALUE, p[2].memref.buffer, p[2].memref.size);
    TEE_DeriveKey(op, &peer, 1, secret);
    uint32_t len = p[3].memref.size;
    r = TEE_GetObjectBufferAttribute(secret, TEE_ATTR_SECRET_VALUE, p[3].memref.buffer, &len);
    p[3].memref.size = len;
  }
  TEE_FreeTransientObject(secret);
  TEE_FreeTransientObject(key);
  if (op) TEE_FreeOperation(op);
  return r;
}

TEE_Result cancellation(uint32_t t, TEE_Param p[4]) {
  if (t != TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_OUTPUT, 0, 0, 0) || p[0].memref.size < 6)
    return TEE_ERROR_BAD_PARAMETERS;
  uint8_t *o = static_cast<uint8_t *>(p[0].memref.buffer);
  o[0] = TEE_UnmaskCancellation();
  o[1] = TEE_MaskCancellation();
  o[2] = TEE_MaskCancellation();
  o[3] = TEE_GetCancellationFlag();
  o[4] = TEE_UnmaskCancellation();
  o[5] = TEE_GetCancellationFlag();
  p[0].memref.size = 6;
  return TEE_SUCCESS;
}

TEE_Result info_multiple(uint32_t t, TEE_Param p[4]) {
  uint32_t w[4];
  if (t != TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT, 0, 0) || !words(p[0], 4, w) ||
      w[3] > 64 || p[1].memref.size < 4 + w[3])
    return TEE_ERROR_BAD_PARAMETERS;
  TEE_OperationHandle op = nullptr;
  TEE_Result r = TEE_AllocateOperation(&op, w[0], w[1], w[2]);
  if (r != TEE_SUCCESS) return r;
  uint32_t room[16] = {};
  uint32_t size = w[3];
  r = TEE_GetOperationInfoMultiple(op, reinterpret_cast<TEE_OperationInfoMultiple *>(room), &size);
  TEE_FreeOperation(op);
  uint8_t *out = static_cast<uint8_t *>(p[1].memref.buffer);
  wr32(out, r);
  memcpy(out + 4, room, w[3]);
  p[1].memref.size = 4 + w[3];
  return TEE_SUCCESS;
}

TEE_Result copy_attributes(uint32_t t, TEE_Param p[4]) {
  if (t != TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_OUTPUT, 0, 0, 0) || p[0].memref.size < 14)
    return TEE_ERROR_BAD_PARAMETERS;
  TEE_ObjectHandle pair = nullptr, pub = nullptr;
  TEE_Attribute curve;
  TEE_InitValueAttribute(&curve, TEE_ATTR_ECC_CURVE, TEE_ECC_CURVE_NIST_P256, 0);
  TEE_Result r = TEE_AllocateTransientObject(TEE_TYPE_ECDSA_KEYPAIR, 256, &pair);
  if (r == TEE_SUCCESS) r = TEE_GenerateKey(pair, 256, &curve, 1);
  if (r == TEE_SUCCESS) r = TEE_AllocateTransientObject(TEE_TYPE_ECDSA_PUBLIC_KEY, 256, &pub);
  if (r == TEE_SUCCESS) r = TEE_CopyObjectAttributes1(pub, pair);
  uint8_t *o = static_cast<uint8_t *>(p[0].memref.buffer);
  if (r == TEE_SUCCESS) {
    static const uint32_t kXY[2] = {TEE_ATTR_ECC_PUBLIC_VALUE_X, TEE_ATTR_ECC_PUBLIC_VALUE_Y};
    for (int i = 0; i < 2; i++) {
      uint8_t a[32], b[32];
      uint32_t na = sizeof a, nb = sizeof b;
      const bool got = TEE_GetObjectBufferAttribute(pair, kXY[i], a, &na) == TEE_SUCCESS &&
                       TEE_GetObjectBufferAttribute(pub, kXY[i], b, &nb) == TEE_SUCCESS;
      o[i] = got && na == nb && memcmp(a, b, na) == 0;
    }
    uint8_t priv[32];
    uint32_t n = sizeof priv;
    wr32(o + 2, TEE_GetObjectBufferAttribute(pub, TEE_ATTR_ECC_PRIVATE_VALUE, priv, &n));
    TEE_ObjectInfo info;
    TEE_GetObjectInfo1(pub, &info);
    wr32(o + 6, info.objectType);
    wr32(o + 10, info.handleFlags);
    p[0].memref.size = 14;
  }
  TEE_FreeTransientObject(pair);
  TEE_FreeTransientObject(pub);
  return r;
}

}  // namespace

extern "C" {

TEE_Result gpcheck_crypto(uint32_t command, uint32_t t, TEE_Param p[4]) {
  switch (command) {
    case kEcho: return echo(t, p);
    case kDigest: return digest(t, p);
    case kDigestMonte: return digest_monte(t, p);
    case kHmac: return hmac(t, p);
    case kObject: return object(t, p);
    case kCipher: return cipher(t, p);
    case kAe: return ae(t, p);
    case kBigInt: return bigint(t, p);
    case kEcdsa: return ecdsa(t, p);
    case kEcdh: return ecdh(t, p);
    case kGenerate: return generate(t, p);
    case kRsa: return rsa(t, p);
    case kDsa: return dsa(t, p);
    case kDh: return dh(t, p);
    case kCancel: return cancellation(t, p);
    case kInfo: return info_multiple(t, p);
    case kCopy: return copy_attributes(t, p);
    case kDigestPart: return digest_part(t, p);
    default: return TEE_ERROR_NOT_SUPPORTED;
  }
}

void gpcheck_crypto_close(void) { end_digest(); }

}  // extern "C"
