// The engine's hash object and the SHA family (FIPS 180-4), with the
// exported software hash API.
#include "sw_hash_be.h"

namespace {

using HashObject = SwHashObject;
using HashBackend = SwHashBackend;

// Private state of the 128-byte-block hashes.
struct Md128State {
  uint64_t h[8];
  // Message length in bits as a 128-bit number. There is no separate fill count: the bytes waiting
  // in block are always (bits_lo >> 3) & 127.
  uint64_t bits_lo, bits_hi;
  uint8_t block[128];
};

// The count must lie between 1 and 31, as shifting a 32-bit value by 32 is undefined.
inline uint32_t rol(uint32_t x, int n) { return x << n | x >> (32 - n); }
inline uint32_t ror(uint32_t x, int n) { return x >> n | x << (32 - n); }
inline uint64_t ror64(uint64_t x, int n) { return x >> n | x << (64 - n); }
inline uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
inline uint64_t be64(const uint8_t *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }
inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
inline void put_be64(uint8_t *p, uint64_t v) {
  put_be32(p, (uint32_t)(v >> 32));
  put_be32(p + 4, (uint32_t)v);
}

// Takes eight state words to match the compress pointer shared with SHA-256, but reads and updates
// only the first five.
void sha1_compress(uint32_t h[8], const uint8_t *p, size_t blocks) {
  for (; blocks--; p += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++) w[i] = be32(p + 4 * i);
    // Each schedule word depends on words up to 16 places back, so the array is filled in
    // ascending order.
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
      uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999u;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1u;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDCu;
      else f = b ^ c ^ d, k = 0xCA62C1D6u;
      const uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    // The schedule holds message words in the clear, so it does not stay on the stack.
    sw_wipe(w, sizeof w);
  }
}

// Indexed by round number through Sha256Shape::k, so the order of the entries matters.
const uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
    0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
    0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
    0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

const uint64_t kK512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// The SHA-2 compression of one block for both word sizes: the rotation
// counts of FIPS 180-4 per family (sigma0, sigma1 of the schedule; Sigma0,
// Sigma1 of the rounds).
struct Sha256Shape {
  using Word = uint32_t;
  static constexpr int rounds = 64, bytes = 4;
  // In s0 and s1 the third number is a plain right shift, while all three numbers of S0 and S1 are
  // rotations. sha2_block applies them by position, so swapping entries within s0 or s1 changes
  // the digest.
  static constexpr int s0[3] = {7, 18, 3}, s1[3] = {17, 19, 10}, S0[3] = {2, 13, 22}, S1[3] = {6, 11, 25};
  static Word k(int i) { return kK256[i]; }
  static Word load(const uint8_t *p) { return be32(p); }
  static Word rot(Word x, int n) { return ror(x, n); }
};
struct Sha512Shape {
  using Word = uint64_t;
  // Sixteen words of this size make the 128-byte block, as sixteen 4-byte words make the 64-byte
  // block of Sha256Shape.
  static constexpr int rounds = 80, bytes = 8;
  static constexpr int s0[3] = {1, 8, 7}, s1[3] = {19, 61, 6}, S0[3] = {28, 34, 39}, S1[3] = {14, 18, 41};
  static Word k(int i) { return kK512[i]; }
  static Word load(const uint8_t *p) { return be64(p); }
  static Word rot(Word x, int n) { return ror64(x, n); }
};

// Sums wrap at the width of Word, which is the modular addition SHA-2 calls for; that is why the
// word type comes from the shape.
template <typename S>
void sha2_block(typename S::Word h[8], const uint8_t *p) {
  using Word = typename S::Word;
  Word w[S::rounds];
  for (int i = 0; i < 16; i++) w[i] = S::load(p + S::bytes * i);
  for (int i = 16; i < S::rounds; i++) {
    const Word x = w[i - 15], y = w[i - 2];
    const Word s0 = S::rot(x, S::s0[0]) ^ S::rot(x, S::s0[1]) ^ (x >> S::s0[2]);
    const Word s1 = S::rot(y, S::s1[0]) ^ S::rot(y, S::s1[1]) ^ (y >> S::s1[2]);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // k stands for the eighth working variable, because the name h is taken by the state array.
  Word a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < S::rounds; i++) {
    const Word t1 = k + (S::rot(e, S::S1[0]) ^ S::rot(e, S::S1[1]) ^ S::rot(e, S::S1[2])) + ((e & f) ^ (~e & g)) +
                    S::k(i) + w[i];
    const Word t2 = (S::rot(a, S::S0[0]) ^ S::rot(a, S::S0[1]) ^ S::rot(a, S::S0[2])) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from the last variable to the first so that each one takes its neighbour's
    // old value; e needs the old d, and a is assigned last.
    k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
  sw_wipe(w, sizeof w);
}

// Accepts a run of consecutive blocks, which lets md_update hash long input straight from the
// caller's buffer.
void sha256_compress(uint32_t h[8], const uint8_t *p, size_t blocks) {
  for (; blocks--; p += 64) sha2_block<Sha256Shape>(h, p);
}
void sha512_compress(uint64_t h[8], const uint8_t *p) { sha2_block<Sha512Shape>(h, p); }

// ---- 64-byte-block family -------------------------------------------------------------------
const uint32_t kIv1[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
const uint32_t kIv224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                            0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
const uint32_t kIv256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const uint64_t kIv384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                            0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
const uint64_t kIv512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                            0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// Reads algorithm and digest_len from the object, so sw_hash_select must set both first. The wipe
// also zeroes the fill and the bit count, making this the start of a new message.
void md_reset(HashObject *o) {
  auto *s = static_cast<sw_md_state *>(o->state);
  sw_wipe(s, sizeof *s);
  if (o->algorithm == 0) {
    memcpy(s->h, kIv1, sizeof kIv1);
    s->compress = sha1_compress;
  } else {
    // Both tables hold eight words, so one size serves either. SHA-224 runs the SHA-256
    // compression and differs in its starting values and in the digest length.
    memcpy(s->h, o->algorithm == 1 ? kIv224 : kIv256, sizeof kIv256);
    s->compress = sha256_compress;
  }
  s->out_words = o->digest_len / 4;
}

uint32_t md_update(HashObject *o, const uint8_t *p, uint32_t n) {
  // The size identifies the kind of state behind the untyped pointer and rejects an object with no
  // state or one of the other family.
  if (o->state_size != sizeof(sw_md_state)) return SW_ERR_BAD_STATE;
  auto *s = static_cast<sw_md_state *>(o->state);
  if (n == 0) return SW_OK;
  // The length is a 64-bit bit count in two halves. The shift drops the top three bits of n, which
  // n >> 29 adds to the high half, along with the carry out of the low half. For n = 0x20000000
  // the low half gains 0 and the high half 1.
  const uint32_t lo = s->bits_lo + (n << 3);
  s->bits_hi += (lo < s->bits_lo) + (n >> 29);
  s->bits_lo = lo;
  if (s->fill) {
    if (s->fill + n < 64) {
      memcpy(s->block + s->fill, p, n);
      s->fill += n;
      return SW_OK;
    }
    // Completes the partly filled block first, since blocks must be compressed in message order.
    // With fill = 60 and n = 100, 4 bytes complete it, 64 go directly from the input and 32 remain
    // in the block.
    const uint32_t take = 64 - s->fill;
    memcpy(s->block + s->fill, p, take);
    s->compress(s->h, s->block, 1);
    s->fill = 0;
    sw_wipe(s->block, 64);
    p += take, n -= take;
  }
  if (n >= 64) {
    s->compress(s->h, p, n / 64);
    p += n & ~63u;
    n &= 63;
  }
  // Fewer than 64 bytes are left here. A full block is compressed at once and never kept, so
  // md_final always finds room for its marker byte.
  memcpy(s->block, p, n);
  s->fill = n;
  return SW_OK;
}

uint32_t md_final(HashObject *o, uint8_t *out, uint32_t n) {
  if (o->state_size != sizeof(sw_md_state)) return SW_ERR_BAD_STATE;
  auto *s = static_cast<sw_md_state *>(o->state);
  s->block[s->fill++] = 0x80;
  // The length needs the last 8 bytes of a block. After 55 message bytes the marker brings fill to
  // 56 and one block is enough; after 56 it reaches 57, so this block is zero-filled and a second
  // one carries the length.
  if (s->fill > 56) {
    memset(s->block + s->fill, 0, 64 - s->fill);
    s->compress(s->h, s->block, 1);
    s->fill = 0;
  }
  memset(s->block + s->fill, 0, 56 - s->fill);
  // The bit count covers the message alone, since the padding above never passes through
  // md_update.
  put_be32(s->block + 56, s->bits_hi);
  put_be32(s->block + 60, s->bits_lo);
  s->compress(s->h, s->block, 1);
  s->fill = 0;
  sw_wipe(s->block, 64);
  // Output is written in whole 32-bit words and never exceeds the digest: SHA-1 with room for 32
  // bytes writes five words. The chaining state stays finalised, so a new message needs a reset
  // first.
  const uint32_t words = (n < o->digest_len ? n : o->digest_len) / 4;
  for (uint32_t i = 0; i < words && i < 8; i++) put_be32(out + 4 * i, s->h[i]);
  return SW_OK;
}

// ---- 128-byte-block family -------------------------------------------------------------------
void md128_reset(HashObject *o) {
  auto *s = static_cast<Md128State *>(o->state);
  sw_wipe(s, sizeof *s);
  // SHA-384 and SHA-512 differ only in these starting values and in how much of the result is
  // output.
  memcpy(s->h, o->algorithm == 3 ? kIv384 : kIv512, sizeof kIv512);
}

uint32_t md128_update(HashObject *o, const uint8_t *p, uint32_t n) {
  if (o->state_size != sizeof(Md128State)) return SW_ERR_BAD_STATE;
  auto *s = static_cast<Md128State *>(o->state);
  if (n == 0) return SW_OK;
  // Must be taken before the count is advanced, because the fill is derived from the count.
  uint32_t held = (uint32_t)((s->bits_lo >> 3) & 127);
  // n is widened before the shift, so no bits are lost and only the carry has to reach the high
  // half.
  const uint64_t lo = s->bits_lo + ((uint64_t)n << 3);
  s->bits_hi += lo < s->bits_lo;
  s->bits_lo = lo;
  if (held) {
    const uint32_t take = 128 - held < n ? 128 - held : n;
    memcpy(s->block + held, p, take);
    p += take, n -= take, held += take;
    // The new bytes were absorbed without completing the block, and the updated count already
    // reflects them.
    if (held < 128) return SW_OK;
    sha512_compress(s->h, s->block);
  }
  // Whole blocks are hashed in place. With 120 bytes held and n = 300, 8 complete the old block,
  // two blocks run here and 36 are stored, matching (120 + 300) & 127.
  for (; n >= 128; p += 128, n -= 128) sha512_compress(s->h, p);
  memcpy(s->block, p, n);
  return SW_OK;
}

uint32_t md128_final(HashObject *o, uint8_t *out, uint32_t n) {
  if (o->state_size != sizeof(Md128State)) return SW_ERR_BAD_STATE;
  auto *s = static_cast<Md128State *>(o->state);
  uint32_t used = (uint32_t)((s->bits_lo >> 3) & 127);
  s->block[used++] = 0x80;
  // The 128-bit length takes the last 16 bytes. A tail of 111 bytes plus the marker is 112 and
  // still fits; a tail of 112 gives 113 and needs another block.
  if (used > 112) {
    memset(s->block + used, 0, 128 - used);
    sha512_compress(s->h, s->block);
    used = 0;
  }
  memset(s->block + used, 0, 112 - used);
  put_be64(s->block + 112, s->bits_hi);
  put_be64(s->block + 120, s->bits_lo);
  sha512_compress(s->h, s->block);
  uint8_t digest[64];
  for (int i = 0; i < 8; i++) put_be64(digest + 8 * i, s->h[i]);
  // The full 64 bytes are built first and then cut, so SHA-384 hands out the first 48.
  memcpy(out, digest, n < o->digest_len ? n : o->digest_len);
  sw_wipe(digest, sizeof digest);
  sw_wipe(s->block, sizeof s->block);
  return SW_OK;
}

// Each row gives digest bytes, block bytes and state size, then the three operations. The state
// size must match the type those operations cast to, because update and final compare against it.
const HashBackend kSha1 = {20, 64, sizeof(sw_md_state), md_reset, md_update, md_final};
const HashBackend kSha224 = {28, 64, sizeof(sw_md_state), md_reset, md_update, md_final};
const HashBackend kSha256 = {32, 64, sizeof(sw_md_state), md_reset, md_update, md_final};
const HashBackend kSha384 = {48, 128, sizeof(Md128State), md128_reset, md128_update, md128_final};
const HashBackend kSha512 = {64, 128, sizeof(Md128State), md128_reset, md128_update, md128_final};

// The back-end table, in its order: engine algorithm -> back end (level 1 only).
const SwBackendTable<HashBackend>::Row kHashRows[] = {
    {0u << 16 | 1, &kSha1},   {2u << 16 | 1, &kSha256}, {1u << 16 | 1, &kSha224},
    {3u << 16 | 1, &kSha384}, {4u << 16 | 1, &kSha512}, {9u << 16 | 1, &sw_md5_backend},
    {10u << 16 | 1, &sw_sm3_backend},
};
// The keys combine the algorithm in the high half with the level in the low half. Algorithms 5 to
// 8 have no row, so selecting them ends as unsupported.
const SwBackendTable<HashBackend> kHashTable = {kHashRows, sizeof kHashRows / sizeof kHashRows[0]};

// Null for a stale handle or one whose tag is not that of a hash, so each entry point below tests
// the result.
HashObject *hash_object(uint32_t handle) { return static_cast<HashObject *>(sw_handle_decode(handle, SW_TAG_HASH)); }

void hash_cleanup(HashObject *o) {
  sw_state_free(o->env, &o->state, &o->state_size);
  // A null back end marks the object as not selected; update, final, reset and the length query
  // then refuse it.
  o->backend = nullptr;
}

}  // namespace

uint32_t sw_hash_new(const SwEnvironment *env) { return sw_object_new(env, sizeof(HashObject), SW_TAG_HASH); }

uint32_t sw_hash_select(uint32_t handle, uint32_t algorithm, uint32_t level) {
  HashObject *o = hash_object(handle);
  if (!o) return SW_ERR_BAD_HANDLE;
  if (algorithm > 10 || level > 4) return SW_ERR_BAD_ARG;
  // The old state goes before the new choice is looked up, so a selection that fails from here on
  // leaves the object without a back end instead of with its former algorithm.
  hash_cleanup(o);
  // Level 0 means the default, level 1.
  const uint32_t lvl = level ? (level & 0xF) : 1;
  const uint32_t key = algorithm << 16 | lvl;
  const HashBackend *b = kHashTable.find(key);
  if (!b) return SW_ERR_UNSUPPORTED;
  o->algorithm = algorithm;
  o->level = lvl;
  // Runs before the state is allocated, so a refused algorithm leaves nothing to undo.
  if ((lvl == 1 || lvl == 2) && sw_permitted(o->env, SW_CLASS_HASH) != 1) return SW_ERR_NOT_PERMITTED;
  o->state = sw_mem_alloc(o->env, b->state_size);
  if (!o->state) return SW_ERR_NO_MEMORY;
  o->state_size = b->state_size;
  o->digest_len = b->digest_len;
  o->block_len = b->block_len;
  // Set only once the state exists, so an object with a back end also has a state. The reset comes
  // last because it reads the fields filled in above.
  o->backend = b;
  b->reset(o);
  return SW_OK;
}

uint32_t sw_hash_free(uint32_t handle) {
  HashObject *o = hash_object(handle);
  if (!o) return SW_ERR_BAD_HANDLE;
  // The state is a separate allocation and must be released while the object still holds its
  // pointer and env.
  hash_cleanup(o);
  sw_object_free(handle, o, sizeof *o);
  return SW_OK;
}

uint32_t sw_hash_update(uint32_t handle, const void *data, uint32_t len) {
  HashObject *o = hash_object(handle);
  if (!o) return SW_ERR_BAD_HANDLE;
  // Null data is refused even when len is 0; an empty update needs a non-null pointer.
  if (!data) return SW_ERR_BAD_ARG;
  if (sw_wraps(data, len)) return SW_ERR_RANGE;
  if (!o->backend) return SW_ERR_UNSUPPORTED;
  return o->backend->update(o, static_cast<const uint8_t *>(data), len);
}

uint32_t sw_hash_final(uint32_t handle, void *out, uint32_t cap) {
  HashObject *o = hash_object(handle);
  if (!o) return SW_ERR_BAD_HANDLE;
  if (!out || cap == 0) return SW_ERR_BAD_ARG;
  if (sw_wraps(out, cap)) return SW_ERR_RANGE;
  if (!o->backend) return SW_ERR_UNSUPPORTED;
  // Refused before the back end runs, so the running hash is intact and the caller can try again
  // with a larger buffer.
  if (o->digest_len > cap) return SW_ERR_SHORT_BUFFER;
  return o->backend->final(o, static_cast<uint8_t *>(out), cap);
}

// A deep copy of another hash object over this one.
uint32_t sw_hash_copy(uint32_t handle, uint32_t source) {
  HashObject *o = hash_object(handle);
  if (!o) return SW_ERR_BAD_HANDLE;
  HashObject *src = hash_object(source);
  if (!src) return SW_ERR_BAD_HANDLE;
  // Without this, copying an object onto itself would free the very state it is about to copy.
  if (o == src) return SW_OK;
  // The destination's state is released first, as the assignment that follows overwrites the only
  // pointer to it.
  hash_cleanup(o);
  *o = *src;
  // After the assignment both objects point at the source's state. sw_state_copy clears the
  // destination's pointer before allocating, so even a failed copy does not leave two owners of
  // one buffer.
  const uint32_t r = sw_state_copy(o->env, &o->state, &o->state_size, src->state, src->state_size);
  if (r != SW_OK) o->backend = nullptr;
  return r;
}

namespace {

// Selection at level 2, then 1, then 4, moving on only while unsupported.
uint32_t hash_select_any(uint32_t handle, uint32_t algorithm) {
  uint32_t r = SW_ERR_UNSUPPORTED;
  static const uint32_t kOrder[] = {2u, 1u, 4u};
  for (uint32_t level : kOrder) {
    r = sw_hash_select(handle, algorithm, level);
    // Level 2 has no row in the table, so a known algorithm is found at level 1 on the second try.
    // Other errors, such as a policy refusal, end the search at once.
    if (r != SW_ERR_UNSUPPORTED) break;
  }
  return r;
}

}  // namespace

// Exposes the buffering and padding beyond this file. The object's state must be an sw_md_state
// whose compress pointer is already set.
uint32_t sw_md_update(SwHashObject *o, const uint8_t *p, uint32_t n) { return md_update(o, p, n); }
uint32_t sw_md_final(SwHashObject *o, uint8_t *out, uint32_t n) { return md_final(o, out, n); }

uint32_t sw_hash_reset(uint32_t h) {
  HashObject *o = hash_object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  if (!o->backend) return SW_ERR_UNSUPPORTED;
  o->backend->reset(o);
  return SW_OK;
}
uint32_t sw_hash_lengths(uint32_t h, uint32_t *digest_len, uint32_t *block_len) {
  HashObject *o = hash_object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  if (!o->backend) return SW_ERR_UNSUPPORTED;
  if (digest_len) *digest_len = o->digest_len;
  if (block_len) *block_len = o->block_len;
  return SW_OK;
}

// Translates the external ids into engine algorithm numbers. Unknown ids become 11, just past the
// highest number sw_hash_select accepts, so they end as a bad argument.
uint32_t sw_hash_id_map(uint32_t id) {
  switch (id) {
    case SW_HASH_SHA1: return 0;
    case SW_HASH_SHA256: return 2;
    case SW_HASH_SHA224: return 1;
    case SW_HASH_SHA384: return 3;
    case SW_HASH_SHA512: return 4;
    case SW_HASH_MD5: return 9;
    case SW_HASH_SM3: return 10;
    default: return 11;
  }
}

uint32_t sw_digest_length(uint32_t id) {
  switch (id) {
    case SW_HASH_SHA1: return 20;
    case SW_HASH_SHA256: return 32;
    case SW_HASH_SHA224: return 28;
    case SW_HASH_SHA384: return 48;
    case SW_HASH_SHA512: return 64;
    case SW_HASH_MD5: return 16;
    default: return 0;
  }
}

uint32_t sw_hash_oneshot(uint32_t id, const void *data, uint32_t len, void *out, uint32_t cap) {
  const uint32_t h = sw_hash_new(sw_env_get());
  if (!h) return SW_RES_NO_MEMORY;
  uint32_t r = hash_select_any(h, sw_hash_id_map(id));
  if (r == SW_OK) r = sw_hash_update(h, data, len);
  if (r == SW_OK) r = sw_hash_final(h, out, cap);
  // The handle is released whether or not a step failed, and r still carries the first error.
  sw_hash_free(h);
  return sw_status_map(r);
}

uint32_t vesk_SW_Hash_Init(uint32_t *ctx, uint32_t hash_id) {
  if (!ctx) return SW_RES_BAD_ARG;
  const uint32_t h = sw_hash_new(sw_env_get());
  if (!h) {
    *ctx = 0;
    return SW_RES_NO_MEMORY;
  }
  const uint32_t r = hash_select_any(h, sw_hash_id_map(hash_id));
  if (r != SW_OK) {
    // The caller gets a handle only when an algorithm is in place; in the failure cases *ctx is 0,
    // so testing it tells whether there is anything to release.
    sw_hash_free(h);
    *ctx = 0;
    return sw_status_map(r);
  }
  *ctx = h;
  return SW_RES_OK;
}

uint32_t vesk_SW_Hash_Reset(uint32_t ctx) {
  if (!ctx) return SW_RES_BAD_ARG;
  HashObject *o = hash_object(ctx);
  if (!o) return SW_RES_FAILURE;
  if (!o->backend) return SW_RES_UNSUPPORTED;
  o->backend->reset(o);
  return SW_RES_OK;
}

uint32_t vesk_SW_Hash_Update(uint32_t ctx, const SwBufDesc *in, uint32_t count) {
  if (!ctx) return SW_RES_BAD_ARG;
  // An empty list succeeds before the handle is looked up.
  if (count == 0) return SW_RES_OK;
  if (!in) return SW_RES_BAD_ARG;
  for (uint32_t i = 0; i < count; i++) {
    if (!in[i].data) return SW_RES_BAD_ARG;
    // Buffers are hashed one by one, so when a later one is refused the earlier ones are already
    // part of the hash.
    const uint32_t r = sw_hash_update(ctx, in[i].data, in[i].len);
    if (r != SW_OK) return sw_status_map(r);
  }
  return SW_RES_OK;
}

uint32_t vesk_SW_Hash_Final(uint32_t ctx, const SwBufList *out) {
  if (!ctx || !out || out->count == 0 || !out->bufs || !out->bufs[0].data || out->bufs[0].len == 0)
    return SW_RES_BAD_ARG;
  // Only the first buffer of the list is used, and it has to hold the whole digest.
  return sw_status_map(sw_hash_final(ctx, out->bufs[0].data, out->bufs[0].len));
}

uint32_t sw_hash_update_buf(uint32_t ctx, const void *data, uint32_t len) {
  const SwBufDesc in{const_cast<void *>(data), len};
  return vesk_SW_Hash_Update(ctx, &in, 1);
}

uint32_t sw_hash_final_buf(uint32_t ctx, void *out, uint32_t cap) {
  SwBufDesc o{out, cap};
  const SwBufList l{&o, 1};
  return vesk_SW_Hash_Final(ctx, &l);
}

uint32_t vesk_SW_Hash_Deinit(uint32_t *ctx) {
  if (!ctx) return SW_RES_BAD_ARG;
  const uint32_t r = sw_hash_free(*ctx);
  // Cleared only on success, so a second call with the same variable fails in the lookup instead
  // of touching freed memory.
  if (r == SW_OK) *ctx = 0;
  return sw_status_map(r);
}

uint32_t vesk_SW_Hash_SetParam(uint32_t ctx, uint32_t id, const void *value, uint32_t len, uint32_t hash_id) {
  if (!ctx || !value) return SW_RES_BAD_ARG;
  // For the two copy parameters, value carries the source handle itself converted to a pointer,
  // not an address to read from, and len is ignored.
  if (id == SW_HASH_PARAM_COPY) return sw_status_map(sw_hash_copy(ctx, (uint32_t)(uintptr_t)value));
  if (id == SW_HASH_PARAM_HMAC_KEY) return sw_hmac_set_key(ctx, value, len, hash_id);
  if (id == SW_HASH_PARAM_HMAC_COPY) return sw_hmac_copy(ctx, (uint32_t)(uintptr_t)value);
  return SW_RES_BAD_ARG;
}
