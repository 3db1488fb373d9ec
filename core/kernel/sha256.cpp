// SHA-256 as FIPS 180-4 defines it: 64-byte blocks, eight working words,
// the message padded with 0x80, zeros and its 64-bit bit length. The
// context keeps the state words, the bit count and the block buffer (the
// bytes held are the bit count modulo 512, over 8); sha256_final clears it
// so no message bytes linger. The network test service and the LWM2M
// client's digests share it.
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SHA256_HOST_SHA_EXT 1
#endif

#include "zelt.h"

namespace {

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(uint32_t h[8], const uint8_t *b) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(b[4 * i]) << 24 | uint32_t(b[4 * i + 1]) << 16 | uint32_t(b[4 * i + 2]) << 8 |
           b[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & bb) ^ (a & c) ^ (bb & c));
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = bb;
    bb = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += bb;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}

#ifdef SHA256_HOST_SHA_EXT
// The same compression on the host processor's SHA extensions, several
// blocks per call: the bulk digests (a network test's whole stream, an
// image check) cost a fraction of the portable rounds. The state is kept
// in the extensions' ABEF/CDGH order across the blocks.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_blocks_ext(uint32_t h[8], const uint8_t *b, size_t blocks) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0xB1);      // CDAB
  __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4)), 0x1B);  // EFGH
  __m128i s0 = _mm_alignr_epi8(t, s1, 8);                                                          // ABEF
  s1 = _mm_blend_epi16(s1, t, 0xF0);                                                               // CDGH
  for (; blocks; --blocks, b += 64) {
    const __m128i abef = s0, cdgh = s1;
    __m128i m[4];
    // Unrolled, the four schedule vectors stay in registers and the
    // schedule of a group overlaps the rounds of the one before: about a
    // fifth faster than the loop the compiler keeps otherwise.
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i &w = m[g & 3];
      if (g < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 16 * g)), swap);
      } else {
        // W[t..t+3] from W[t-16..t-13], W[t-15..t-12], W[t-7..t-4] and W[t-2..t-1].
        const __m128i x = _mm_add_epi32(_mm_sha256msg1_epu32(w, m[(g + 1) & 3]),
                                        _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
        w = _mm_sha256msg2_epu32(x, m[(g + 3) & 3]);
      }
      __m128i k = _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kK + 4 * g)));
      s1 = _mm_sha256rnds2_epu32(s1, s0, k);
      k = _mm_shuffle_epi32(k, 0x0E);
      s0 = _mm_sha256rnds2_epu32(s0, s1, k);
    }
    s0 = _mm_add_epi32(s0, abef);
    s1 = _mm_add_epi32(s1, cdgh);
  }
  t = _mm_shuffle_epi32(s0, 0x1B);   // FEBA
  s1 = _mm_shuffle_epi32(s1, 0xB1);  // DCHG
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_blend_epi16(t, s1, 0xF0));  // DCBA
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), _mm_alignr_epi8(s1, t, 8));  // HGFE
}

// The processor's SHA extensions (CPUID leaf 7, EBX bit 29) and SSE4.1
// (leaf 1, ECX bit 19), asked directly: not every compiler's builtin knows
// the SHA feature's name.
bool host_has_sha_ext() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 19))) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 29)) != 0;
}

const bool kHostShaExt = host_has_sha_ext();
#endif

void compress_blocks(uint32_t h[8], const uint8_t *b, size_t blocks) {
#ifdef SHA256_HOST_SHA_EXT
  if (kHostShaExt) return compress_blocks_ext(h, b, blocks);
#endif
  for (; blocks; --blocks, b += 64) compress(h, b);
}

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

extern "C" {

void sha256_init(sha256_ctx *c) {
  if (!c) return;
  std::memcpy(c->state, kInit, sizeof kInit);
  c->bits = 0;
  std::memset(c->block, 0, sizeof c->block);
}

void sha256_update(sha256_ctx *c, const void *data, size_t len) {
  if (!c || (!data && len)) return;
  const auto *p = static_cast<const uint8_t *>(data);
  size_t fill = static_cast<size_t>((c->bits >> 3) & 63);
  c->bits += uint64_t(len) << 3;
  if (fill) {
    const size_t n = len < 64 - fill ? len : 64 - fill;
    std::memcpy(c->block + fill, p, n);
    fill += n;
    p += n;
    len -= n;
    if (fill < 64) return;
    compress_blocks(c->state, c->block, 1);
  }
  const size_t blocks = len / 64;
  if (blocks) compress_blocks(c->state, p, blocks);
  p += blocks * 64;
  len -= blocks * 64;
  std::memcpy(c->block, p, len);
}

void sha256_final(uint8_t digest[32], sha256_ctx *c) {
  if (!c) return;
  const uint64_t bits = c->bits;
  const size_t fill = static_cast<size_t>((bits >> 3) & 63);
  static const uint8_t kPad[64] = {0x80};
  sha256_update(c, kPad, (fill < 56 ? 56 : 120) - fill);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  sha256_update(c, len, 8);
  for (int i = 0; i < 8 && digest; ++i) {
    digest[4 * i] = static_cast<uint8_t>(c->state[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(c->state[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(c->state[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(c->state[i]);
  }
  volatile auto *v = reinterpret_cast<volatile uint8_t *>(c);
  for (size_t i = 0; i < sizeof *c; i++) v[i] = 0;
}

}  // extern "C"
