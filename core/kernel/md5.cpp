// MD5 message digest (RFC 1321) for the file system and the module API.
// The context keeps the four state words, the message length in bits and a
// 64-byte block buffer; md5_final clears it so no message bytes linger.
#include <array>
#include <cstring>

#include "zelt.h"

namespace {

constexpr size_t kBlockBytes = 64;
constexpr size_t kLengthOffset = 56;  // the 64-bit length closes the last block

constexpr std::array<uint32_t, 4> kInitState = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu,
                                                0x10325476u};

// Per-step shift amounts and sine-derived constants of the four rounds.
constexpr std::array<uint8_t, 64> kShift = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr std::array<uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

constexpr uint32_t rotl(uint32_t v, unsigned s) { return (v << s) | (v >> (32 - s)); }

uint32_t load_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void transform(uint32_t state[4], const uint8_t *block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64; ++i) {
    uint32_t f;
    unsigned g;
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    const uint32_t next = b + rotl(a + f + kSine[i] + x[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

extern "C" void md5_init(md5_ctx *c) {
  if (c == nullptr) return;
  std::memcpy(c->state, kInitState.data(), sizeof c->state);
  c->bits = 0;
  std::memset(c->block, 0, sizeof c->block);
}

extern "C" void md5_update(md5_ctx *c, const void *data, size_t len) {
  if (c == nullptr || data == nullptr || len == 0) return;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  size_t used = static_cast<size_t>((c->bits / 8) % kBlockBytes);
  c->bits += static_cast<uint64_t>(len) * 8;
  if (used != 0) {
    const size_t take = len < kBlockBytes - used ? len : kBlockBytes - used;
    std::memcpy(c->block + used, p, take);
    used += take;
    p += take;
    len -= take;
    if (used < kBlockBytes) return;
    transform(c->state, c->block);
  }
  for (; len >= kBlockBytes; p += kBlockBytes, len -= kBlockBytes) transform(c->state, p);
  if (len != 0) std::memcpy(c->block, p, len);
}

extern "C" void md5_final(uint8_t digest[16], md5_ctx *c) {
  if (c == nullptr) return;
  const uint64_t bits = c->bits;
  size_t used = static_cast<size_t>((bits / 8) % kBlockBytes);
  c->block[used++] = 0x80;
  if (used > kLengthOffset) {
    std::memset(c->block + used, 0, kBlockBytes - used);
    transform(c->state, c->block);
    used = 0;
  }
  std::memset(c->block + used, 0, kLengthOffset - used);
  for (int i = 0; i < 8; ++i) c->block[kLengthOffset + i] = static_cast<uint8_t>(bits >> (8 * i));
  transform(c->state, c->block);
  if (digest != nullptr) {
    for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, c->state[i]);
  }
  std::memset(c, 0, sizeof *c);
}
