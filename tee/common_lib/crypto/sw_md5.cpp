// MD5 (RFC 1321) as a back end of the engine's hash object: engine hash
// algorithm 9, 16-byte digest, 64-byte block, little-endian throughout.
#include "sw_hash_be.h"

namespace {

// Computes MD5 incrementally behind the hash object's table of functions. Reset loads the starting
// values, update counts the input and runs each full 64-byte block through md5_compress, and final
// pads the message by calling update again before it writes the digest. All three reach the state
// through md5_state, which yields null when the object's state is of another size. The bit count
// doubles as the write position in block, so both must change together. After final the state is
// spent, and a new message needs a reset.
struct Md5State {
  uint32_t abcd[4];
  uint32_t bits_lo, bits_hi;
  uint8_t block[64];
  uint32_t fill;
};

// Assembles bytes by shifts, so the result does not depend on host byte order or alignment. The
// casts keep a top byte of 0x80 or more from shifting into the sign bit of an int.
inline uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void put_le32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
}

// Bitwise choice: y where x has a 1 bit, z where it has a 0. MD5_G is the same choice with z as
// the selector.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Uses the array x of the enclosing function. The rotation needs s between 1 and 31, and the calls
// below pass 4 to 23.
#define MD5_STEP(f, a, b, c, d, k, s, t)   \
  do {                                     \
    (a) += f(b, c, d) + x[k] + (t);        \
    (a) = (a) << (s) | (a) >> (32 - (s));  \
    (a) += (b);                            \
  } while (0)

// Mixes one block into h in four rounds of 16 steps. Each step rewrites one variable from the
// other three, and the argument order rotates a, d, c, b, so the steps cannot be reordered.
void md5_compress(uint32_t h[4], const uint8_t *p) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) x[i] = le32(p + 4 * i);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478);
  MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756);
  MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db);
  MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee);
  MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf);
  MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a);
  MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613);
  MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501);
  MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8);
  MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af);
  MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1);
  MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be);
  MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122);
  MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193);
  MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e);
  MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821);
  // Round 2 takes the words in steps of 5 from word 1, modulo 16: 1, 6, 11, 0 and so on. Round 3
  // steps by 3 from 5, and round 4 by 7 from 0.
  MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562);
  MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340);
  MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51);
  MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aa);
  MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105d);
  MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453);
  MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681);
  MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8);
  MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6);
  MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6);
  MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87);
  MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14ed);
  MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905);
  MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8);
  MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9);
  MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8a);
  MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942);
  MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681);
  MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122);
  MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380c);
  MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44);
  MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9);
  MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60);
  MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70);
  MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6);
  MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fa);
  MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085);
  MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05);
  MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039);
  MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5);
  MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8);
  MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665);
  MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244);
  MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97);
  MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7);
  MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039);
  MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3);
  MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92);
  MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47d);
  MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1);
  MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f);
  MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
  MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314);
  MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1);
  MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82);
  MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235);
  MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
  MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391);
  // Adding the old chaining value back is what links this block to those before it.
  h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  sw_wipe(x, sizeof x);
}

Md5State *md5_state(SwHashObject *o) {
  return o->state_size == sizeof(Md5State) ? static_cast<Md5State *>(o->state) : nullptr;
}

void md5_reset(SwHashObject *o) {
  Md5State *s = md5_state(o);
  if (!s) return;
  // The wipe also supplies the zero bit count that a new message starts from.
  sw_wipe(s, sizeof *s);
  s->abcd[0] = 0x67452301u, s->abcd[1] = 0xefcdab89u, s->abcd[2] = 0x98badcfeu, s->abcd[3] = 0x10325476u;
}

uint32_t md5_update(SwHashObject *o, const uint8_t *p, uint32_t n) {
  Md5State *s = md5_state(o);
  if (!s) return SW_ERR_BAD_STATE;
  // Bytes waiting in block, taken from the bit count before this call adds to it.
  uint32_t pos = (s->bits_lo >> 3) & 63;
  const uint32_t lo = s->bits_lo + (n << 3);
  // The high word takes the carry out of the low sum and the bits that n << 3 loses: n =
  // 0x20000000 adds 0 to the low word and 1 here.
  s->bits_hi += (lo < s->bits_lo) + (n >> 29);
  s->bits_lo = lo;
  if (pos && pos + n >= 64) {
    // Tops up the partial block: with 60 bytes waiting, the first 4 new ones complete it.
    const uint32_t take = 64 - pos;
    memcpy(s->block + pos, p, take);
    md5_compress(s->abcd, s->block);
    p += take, n -= take, pos = 0;
  }
  if (pos == 0)
    for (; n >= 64; p += 64, n -= 64) md5_compress(s->abcd, p);
  // Keeps the tail for the next update or for final.
  memcpy(s->block + pos, p, n);
  s->fill = pos + n;
  return SW_OK;
}

uint32_t md5_final(SwHashObject *o, uint8_t *out, uint32_t) {
  Md5State *s = md5_state(o);
  if (!s) return SW_ERR_BAD_STATE;
  uint8_t len[8];
  // The length must be saved before padding, because the update calls below count the padding as
  // message bits.
  put_le32(len, s->bits_lo);
  put_le32(len + 4, s->bits_hi);
  static const uint8_t kPad[64] = {0x80};
  const uint32_t pos = (s->bits_lo >> 3) & 63;
  // Pads to 56 bytes modulo 64, leaving 8 for the length. With pos = 3 that is 53 bytes; with pos
  // = 60 it is also 60, spilling into a second block. The most needed is 64, at pos = 56, which is
  // the size of kPad.
  md5_update(o, kPad, pos < 56 ? 56 - pos : 120 - pos);
  md5_update(o, len, 8);
  for (int i = 0; i < 4; i++) put_le32(out + 4 * i, s->abcd[i]);
  return SW_OK;
}

}  // namespace

// The state size given here is the one md5_state compares with the object's.
const SwHashBackend sw_md5_backend = {16, 64, sizeof(Md5State), md5_reset, md5_update, md5_final};
