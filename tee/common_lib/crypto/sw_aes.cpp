// The AES block cipher (FIPS 197), table driven, and DES (FIPS 46-3).
#include "sw_internal.h"

namespace {

// Derives the AES tables at compile time from field arithmetic, then expands keys and runs both
// cipher directions through one shared round function. DES below works bit by bit from permutation
// tables. A key must be set before a block is processed, and for AES its direction must match:
// sw_aes_decrypt needs the schedule from sw_aes_setkey_dec, not the encryption one. DES has a
// single schedule, read backwards to decrypt. The tables are constant, so the calls share no
// mutable state.
constexpr uint8_t xt(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }
// Shift-and-add multiplication in GF(2^8): a is doubled each step and added where b has a bit. For
// gmul(0x80, 3), 0x80 is added first, then its double 0x1B, giving 0x9B.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; i++) {
    if (b & 1) r ^= a;
    a = xt(a);
    b >>= 1;
  }
  return r;
}

// One word table per direction is enough, because the tables for the other three byte positions
// are byte rotations of it, made by ror8 at lookup.
struct Tables {
  uint8_t sbox[256], inv[256];
  uint32_t te[256], td[256];
};

constexpr Tables make_tables() {
  Tables t{};
  for (int x = 0; x < 256; x++) {
    // x^254 is the inverse in GF(2^8) (0 for 0).
    uint8_t invx = 1, sq = (uint8_t)x;
    // Square and multiply: 254 has bits 1 to 7 set, so the factors x^2, x^4 up to x^128 are
    // multiplied together. For x = 0 the product falls to 0 at the first factor.
    for (int e = 254; e; e >>= 1) {
      if (e & 1) invx = gmul(invx, sq);
      sq = gmul(sq, sq);
    }
    // The affine step of the S-box: the inverse XORed with its left rotations by 1 to 4, then with
    // 0x63. x = 0 thus gives 0x63, and inv[0x63] gets 0.
    uint8_t s = invx, r = invx;
    for (int i = 0; i < 4; i++) {
      r = (uint8_t)(r << 1 | r >> 7);
      s ^= r;
    }
    s ^= 0x63;
    t.sbox[x] = s;
    t.inv[s] = (uint8_t)x;
  }
  // This needs its own loop: inv is filled in the order of the S-box outputs, so it is complete
  // only after the first loop ends.
  for (int x = 0; x < 256; x++) {
    const uint8_t s = t.sbox[x], i = t.inv[x];
    // Substitution and MixColumns in one lookup. For x = 0, s is 0x63, its double 0xC6 and its
    // triple 0xA5, so the entry is 0xC66363A5.
    t.te[x] = (uint32_t)gmul(s, 2) << 24 | (uint32_t)s << 16 | (uint32_t)s << 8 | gmul(s, 3);
    t.td[x] = (uint32_t)gmul(i, 14) << 24 | (uint32_t)gmul(i, 9) << 16 | (uint32_t)gmul(i, 13) << 8 | gmul(i, 11);
  }
  return t;
}

constexpr Tables T = make_tables();

// n = 0 is split off because a shift by 32 would be undefined.
inline uint32_t ror8(uint32_t x, int n) { return n ? x >> (8 * n) | x << (32 - 8 * n) : x; }
inline uint32_t be(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
inline void put(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}
inline uint32_t sub_word(uint32_t w) {
  return (uint32_t)T.sbox[w >> 24] << 24 | (uint32_t)T.sbox[(w >> 16) & 255] << 16 |
         (uint32_t)T.sbox[(w >> 8) & 255] << 8 | T.sbox[w & 255];
}

}  // namespace

// len must be 16, 24 or 32, which is not checked here. These give 10, 12 or 14 rounds and 44, 52
// or 60 schedule words.
void sw_aes_setkey_enc(SwAesKey *k, const uint8_t *key, uint32_t len) {
  const uint32_t nk = len / 4;
  k->rounds = nk + 6;
  const uint32_t total = 4 * (k->rounds + 1);
  for (uint32_t i = 0; i < nk; i++) k->rk[i] = be(key + 4 * i);
  uint8_t rcon = 1;
  for (uint32_t i = nk; i < total; i++) {
    uint32_t t = k->rk[i - 1];
    if (i % nk == 0) {
      // The first word of each key-length group is rotated left by a byte, substituted, and has
      // the round constant XORed into its top byte.
      t = sub_word(t << 8 | t >> 24) ^ (uint32_t)rcon << 24;
      rcon = xt(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Reached only for 32-byte keys, which take an extra substitution, without rotation or
      // constant, halfway through each group of eight words.
      t = sub_word(t);
    }
    k->rk[i] = k->rk[i - nk] ^ t;
  }
}

// The equivalent inverse cipher's schedule: reversed, InvMixColumns on the inner keys.
void sw_aes_setkey_dec(SwAesKey *k, const uint8_t *key, uint32_t len) {
  SwAesKey e;
  sw_aes_setkey_enc(&e, key, len);
  k->rounds = e.rounds;
  const uint32_t r = e.rounds;
  for (uint32_t i = 0; i <= r; i++)
    for (uint32_t j = 0; j < 4; j++) {
      uint32_t w = e.rk[4 * (r - i) + j];
      // The first and last round keys stay as they are, since no InvMixColumns stands next to
      // them. For the others, td already applies the inverse S-box, so feeding it sbox output
      // cancels that and leaves InvMixColumns alone.
      if (i && i < r)
        w = T.td[T.sbox[w >> 24]] ^ ror8(T.td[T.sbox[(w >> 16) & 255]], 1) ^ ror8(T.td[T.sbox[(w >> 8) & 255]], 2) ^
            ror8(T.td[T.sbox[w & 255]], 3);
      k->rk[4 * i + j] = w;
    }
  // The temporary encryption schedule is key material too.
  sw_wipe(&e, sizeof e);
}

namespace {

// The rounds of the cipher (step 1) or of the equivalent inverse cipher
// (step 3): column j of a round takes its four bytes from the state columns
// j, j + step, j + 2 step and j + 3 step (mod 4).
void aes_rounds(const SwAesKey *k, const uint8_t in[16], uint8_t out[16], const uint32_t *table,
                const uint8_t *sbox, uint32_t step) {
  const uint32_t *rk = k->rk;
  uint32_t s[4], t[4];
  // The input is fully loaded before out is written, so both may be the same buffer.
  for (int j = 0; j < 4; j++) s[j] = be(in + 4 * j) ^ rk[j];
  for (uint32_t r = 1; r < k->rounds; r++) {
    rk += 4;
    // New columns go to t because each one reads all four old columns. With step 3, column 0 draws
    // on columns 0, 3, 2 and 1.
    for (uint32_t j = 0; j < 4; j++)
      t[j] = table[s[j] >> 24] ^ ror8(table[(s[(j + step) & 3] >> 16) & 255], 1) ^
             ror8(table[(s[(j + 2 * step) & 3] >> 8) & 255], 2) ^ ror8(table[s[(j + 3 * step) & 3] & 255], 3) ^ rk[j];
    memcpy(s, t, sizeof s);
  }
  // The last round has no column mixing, so it uses the plain byte S-box instead of the word
  // table.
  rk += 4;
  for (uint32_t j = 0; j < 4; j++)
    put(out + 4 * j, ((uint32_t)sbox[s[j] >> 24] << 24 | (uint32_t)sbox[(s[(j + step) & 3] >> 16) & 255] << 16 |
                      (uint32_t)sbox[(s[(j + 2 * step) & 3] >> 8) & 255] << 8 | sbox[s[(j + 3 * step) & 3] & 255]) ^
                         rk[j]);
  sw_wipe(s, sizeof s);
  sw_wipe(t, sizeof t);
}

}  // namespace

void sw_aes_encrypt(const SwAesKey *k, const uint8_t in[16], uint8_t out[16]) { aes_rounds(k, in, out, T.te, T.sbox, 1); }

void sw_aes_decrypt(const SwAesKey *k, const uint8_t in[16], uint8_t out[16]) { aes_rounds(k, in, out, T.td, T.inv, 3); }

// ---- DES ------------------------------------------------------------------------------------------
namespace {

// Entries in these permutation tables are 1-based bit positions counted from the most significant
// end: the leading 58 makes input bit 58 the first output bit.
const uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22,
                         14, 6,  64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                         27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
// The inverse of kIP: its 58th entry is 1, which sends that bit back.
const uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54, 22,
                         62, 30, 37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11,
                         51, 19, 59, 27, 34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9, 49, 17, 57, 25};
const uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                        12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                        22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Multiples of 8 do not occur, so the lowest bit of each key byte, the parity bit, is ignored.
const uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so both key halves are back at their starting position after round 16.
const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const uint8_t kS[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11,
     9, 5, 3, 8, 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10,
     6, 9, 11, 5, 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14,
     12, 11, 15, 1, 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12,
     1, 10, 14, 9, 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10,
     3, 9, 8, 6, 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14,
     0, 11, 3, 8, 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12,
     2, 15, 8, 6, 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11,
     0, 14, 9, 2, 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}};

// Bit i (1-based, from the left) of an n-bit value.
uint64_t permute(uint64_t in, const uint8_t *table, int out_bits, int in_bits) {
  uint64_t r = 0;
  // Position 1 of a 32-bit value means a shift by 31. in_bits must be the width the table was
  // written for, or wrong bits are picked.
  for (int i = 0; i < out_bits; i++) r = r << 1 | ((in >> (in_bits - table[i])) & 1);
  return r;
}

uint32_t feistel(uint32_t r, uint64_t k) {
  const uint64_t e = permute(r, kE, 48, 32) ^ k;
  uint32_t out = 0;
  for (int i = 0; i < 8; i++) {
    const uint32_t six = (uint32_t)(e >> (42 - 6 * i)) & 63;
    // The outer two bits pick the row and the middle four the column. For six = 27 (011011) that
    // is row 1, column 13, so index 29, which holds 5 in the first box.
    const uint32_t row = (six & 32) >> 4 | (six & 1), col = (six >> 1) & 15;
    out = out << 4 | kS[i][row * 16 + col];
  }
  return (uint32_t)permute(out, kP, 32, 32);
}

}  // namespace

void sw_des_setkey(SwDesKey *k, const uint8_t key[8]) {
  uint64_t kv = 0;
  for (int i = 0; i < 8; i++) kv = kv << 8 | key[i];
  const uint64_t cd = permute(kv, kPC1, 56, 64);
  uint32_t c = (uint32_t)(cd >> 28) & 0xFFFFFFF, d = (uint32_t)cd & 0xFFFFFFF;
  for (int i = 0; i < 16; i++) {
    for (int s = 0; s < kShifts[i]; s++) {
      // A 28-bit rotation in a 32-bit word; the mask drops the bits pushed past bit 27.
      c = ((c << 1) | (c >> 27)) & 0xFFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0xFFFFFFF;
    }
    k->k[i] = permute((uint64_t)c << 28 | d, kPC2, 48, 56);
  }
}

void sw_des_block(const SwDesKey *k, int decrypt, const uint8_t in[8], uint8_t out[8]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | in[i];
  v = permute(v, kIP, 64, 64);
  uint32_t l = (uint32_t)(v >> 32), r = (uint32_t)v;
  for (int i = 0; i < 16; i++) {
    const uint32_t t = r;
    // Decryption is the same network with the subkeys in reverse order.
    r = l ^ feistel(r, k->k[decrypt ? 15 - i : i]);
    l = t;
  }
  // r goes on top, undoing the last round's swap; without this the reversed subkeys would not
  // decrypt.
  v = permute((uint64_t)r << 32 | l, kFP, 64, 64);
  // Bytes are stored from last to first as v shifts down. The input was consumed long before, so
  // in and out may be the same block.
  for (int i = 7; i >= 0; i--, v >>= 8) out[i] = (uint8_t)v;
}
