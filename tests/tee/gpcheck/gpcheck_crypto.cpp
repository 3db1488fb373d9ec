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
 */
#include <string.h>

#include "farrow_gp_crypto.h"
#include "gpcheck.h"

namespace {

enum : uint32_t { kEcho = 1, kDigest = 2, kDigestMonte = 3 };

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

}  // namespace

extern "C" {

TEE_Result gpcheck_crypto(uint32_t command, uint32_t t, TEE_Param p[4]) {
  switch (command) {
    case kEcho: return echo(t, p);
    case kDigest: return digest(t, p);
    case kDigestMonte: return digest_monte(t, p);
    default: return TEE_ERROR_NOT_SUPPORTED;
  }
}

void gpcheck_crypto_close(void) {}

}  // extern "C"
