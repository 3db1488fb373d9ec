// SM3 (GB/T 32905-2016) as a back end of the engine's hash object: engine
// hash algorithm 10, 32-byte digest, 64-byte block. It runs on the shared
// 64-byte-block update and final (big-endian bit count, 0x80 padding) and
// brings its initial value and compression routine.
#include "sw_hash_be.h"

namespace {

// Compresses 64-byte blocks into the eight-word chaining value and hands the rest of the hashing
// to the shared update and final code through a backend table. Reset must run before any data is
// hashed, because it places both the initial value and the pointer to the compression routine in
// the shared state. The rounds are macros that rename registers instead of moving them, unrolled
// in groups of four.
inline uint32_t rol(uint32_t x, int n) { return x << n | x >> ((32 - n) & 31); }
inline uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
// p0 mixes the register H at the end of a round, while p1 is used in the message expansion.
inline uint32_t p0(uint32_t x) { return x ^ rol(x, 9) ^ rol(x, 17); }
inline uint32_t p1(uint32_t x) { return x ^ rol(x, 15) ^ rol(x, 23); }

#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
// Majority of the three bits; SM3_GG1 below selects y where x is 1 and z where x is 0.
#define SM3_FF1(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// One round with the registers renamed instead of moved: the next round
// takes (D, A, B, C, H, E, F, G). T is T_j already rotated left by j.
#define SM3_R(A, B, C, D, E, F, G, H, j, T, FF, GG)  \
  do {                                               \
    const uint32_t a12 = rol(A, 12);                 \
    const uint32_t ss1 = rol(a12 + (E) + (T), 7);    \
    const uint32_t ss2 = ss1 ^ a12;                  \
    D += FF(A, B, C) + ss2 + (w[j] ^ w[(j) + 4]);    \
    H += GG(E, F, G) + ss1 + w[j];                   \
    B = rol(B, 9);                                   \
    F = rol(F, 19);                                  \
    H = p0(H);                                       \
  } while (0)
// After four rounds the renaming is back at its starting order, so the groups can simply follow
// one another.
#define SM3_R4(j, T0, T1, T2, T3, FF, GG)                 \
  SM3_R(a, b, c, d, e, f, g, h, j, T0, FF, GG);           \
  SM3_R(d, a, b, c, h, e, f, g, (j) + 1, T1, FF, GG);     \
  SM3_R(c, d, a, b, g, h, e, f, (j) + 2, T2, FF, GG);     \
  SM3_R(b, c, d, a, f, g, h, e, (j) + 3, T3, FF, GG)

void sm3_compress(uint32_t v[8], const uint8_t *p, size_t blocks) {
  // Round j also reads w[j + 4], so round 63 needs w[67], hence 68 words.
  uint32_t w[68];
  for (; blocks--; p += 64) {
    for (int i = 0; i < 16; i++) w[i] = be32(p + 4 * i);
    for (int i = 16; i < 68; i++)
      w[i] = p1(w[i - 16] ^ w[i - 9] ^ rol(w[i - 3], 15)) ^ rol(w[i - 13], 7) ^ w[i - 6];
    uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
    // The constant for round 1 is that of round 0 rotated by one: 0x79cc4519 becomes 0xf3988a32.
    SM3_R4(0, 0x79cc4519u, 0xf3988a32u, 0xe7311465u, 0xce6228cbu, SM3_FF0, SM3_GG0);
    SM3_R4(4, 0x9cc45197u, 0x3988a32fu, 0x7311465eu, 0xe6228cbcu, SM3_FF0, SM3_GG0);
    SM3_R4(8, 0xcc451979u, 0x988a32f3u, 0x311465e7u, 0x6228cbceu, SM3_FF0, SM3_GG0);
    SM3_R4(12, 0xc451979cu, 0x88a32f39u, 0x11465e73u, 0x228cbce6u, SM3_FF0, SM3_GG0);
    // From round 16 the base constant and both boolean functions change. Rotation repeats every 32
    // rounds, so the rows for 48 to 63 equal those for 16 to 31.
    SM3_R4(16, 0x9d8a7a87u, 0x3b14f50fu, 0x7629ea1eu, 0xec53d43cu, SM3_FF1, SM3_GG1);
    SM3_R4(20, 0xd8a7a879u, 0xb14f50f3u, 0x629ea1e7u, 0xc53d43ceu, SM3_FF1, SM3_GG1);
    SM3_R4(24, 0x8a7a879du, 0x14f50f3bu, 0x29ea1e76u, 0x53d43cecu, SM3_FF1, SM3_GG1);
    SM3_R4(28, 0xa7a879d8u, 0x4f50f3b1u, 0x9ea1e762u, 0x3d43cec5u, SM3_FF1, SM3_GG1);
    SM3_R4(32, 0x7a879d8au, 0xf50f3b14u, 0xea1e7629u, 0xd43cec53u, SM3_FF1, SM3_GG1);
    SM3_R4(36, 0xa879d8a7u, 0x50f3b14fu, 0xa1e7629eu, 0x43cec53du, SM3_FF1, SM3_GG1);
    SM3_R4(40, 0x879d8a7au, 0x0f3b14f5u, 0x1e7629eau, 0x3cec53d4u, SM3_FF1, SM3_GG1);
    SM3_R4(44, 0x79d8a7a8u, 0xf3b14f50u, 0xe7629ea1u, 0xcec53d43u, SM3_FF1, SM3_GG1);
    SM3_R4(48, 0x9d8a7a87u, 0x3b14f50fu, 0x7629ea1eu, 0xec53d43cu, SM3_FF1, SM3_GG1);
    SM3_R4(52, 0xd8a7a879u, 0xb14f50f3u, 0x629ea1e7u, 0xc53d43ceu, SM3_FF1, SM3_GG1);
    SM3_R4(56, 0x8a7a879du, 0x14f50f3bu, 0x29ea1e76u, 0x53d43cecu, SM3_FF1, SM3_GG1);
    SM3_R4(60, 0xa7a879d8u, 0x4f50f3b1u, 0x9ea1e762u, 0x3d43cec5u, SM3_FF1, SM3_GG1);
    // The old chaining value is XORed in, not added as in SHA-2.
    v[0] ^= a, v[1] ^= b, v[2] ^= c, v[3] ^= d, v[4] ^= e, v[5] ^= f, v[6] ^= g, v[7] ^= h;
  }
  // The schedule is derived directly from the input, which may be secret, as in the SM2 KDF.
  sw_wipe(w, sizeof w);
}

void sm3_reset(SwHashObject *o) {
  // A state of another size is left untouched, since the writes below assume sw_md_state.
  if (o->state_size != sizeof(sw_md_state)) return;
  auto *s = static_cast<sw_md_state *>(o->state);
  sw_wipe(s, sizeof *s);
  static const uint32_t kIv[8] = {0x7380166fu, 0x4914b2b9u, 0x172442d7u, 0xda8a0600u,
                                  0xa96f30bcu, 0x163138aau, 0xe38dee4du, 0xb0fb0e4eu};
  memcpy(s->h, kIv, sizeof kIv);
  s->compress = sm3_compress;
  // Eight 32-bit words make up the 32-byte digest.
  s->out_words = 8;
}

}  // namespace

// The digest and block sizes come first, and the state size is the one sm3_reset checks.
const SwHashBackend sw_sm3_backend = {32, 64, sizeof(sw_md_state), sm3_reset, sw_md_update, sw_md_final};
