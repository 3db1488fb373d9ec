// RSA padding schemes of RFC 8017 on byte strings: EME- and EMSA-PKCS1-v1_5,
// EME-OAEP, EMSA-PSS and MGF1. They know nothing of keys: the RSA
// operations hand them the modulus length and the caller's parameters.
//
// Decoding failures of both encryption schemes are all status 1, and OAEP
// decoding checks Y, lHash and the padding without stopping early, so a
// caller learns nothing about which check failed. Masks, seeds, DB, label
// digests and partial MGF1 blocks are wiped before they are released.
//
// PSS works on the modulus's exact bit length (emBits = modBits - 1): for a
// modulus whose bit length is 1 mod 8, EM is one byte shorter than the
// modulus and the k-byte block carries it after a leading zero byte.
#include "sw_rsa_internal.h"

namespace {

// Rows with a shorter prefix leave the tail of the array zero, so copy prefix_len bytes and not
// sizeof prefix.
struct HashRow {
  uint32_t digest_len;
  uint8_t prefix_len;
  uint8_t prefix[19];
};

// DigestInfo prefixes of RFC 8017 section 9.2, note 1; row 0 is id 1 (no hash).
const HashRow kHashes[7] = {
    {0, 0, {}},
    {20, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {32, 19, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
    {28, 19, {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c}},
    {48, 19, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
    {64, 19, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
    {16, 18, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
};

// Ids are one-based: id 3 picks kHashes[2], while 0 and 8 give null. Id 1 does return a row, so
// the MGF1 and PSS code also tests sw_digest_length for zero.
const HashRow *hash_row(uint32_t id) { return id >= 1 && id <= 7 ? &kHashes[id - 1] : nullptr; }

// OAEP mode -> {label hash, MGF1 hash}.
bool oaep_hashes(uint32_t mode, uint32_t *label_hash, uint32_t *mgf_hash) {
  // kLabel is indexed by mode - 2, so this test keeps the index within its ten entries. Mode 3
  // gives SHA-256 for both outputs; mode 8 gives SHA-256 for the label but SHA-1 for MGF1.
  if (mode < 2 || mode > 11) return false;
  static const uint32_t kLabel[] = {SW_HASH_SHA1,   SW_HASH_SHA256, SW_HASH_SHA224, SW_HASH_SHA384, SW_HASH_SHA512,
                                    SW_HASH_MD5,    SW_HASH_SHA256, SW_HASH_SHA224, SW_HASH_SHA384, SW_HASH_SHA512};
  *label_hash = kLabel[mode - 2];
  *mgf_hash = mode <= 6 ? *label_hash : SW_HASH_SHA1;
  return true;
}

// A zero-length request still asks for one byte, so null can only mean that allocation failed.
// rsa_pss_encode relies on this when the salt is empty.
uint8_t *alloc(uint32_t n) { return static_cast<uint8_t *>(vesk_malloc(n ? n : 1)); }
// n must be the length given to alloc, because that many bytes are wiped. Accepting null lets
// callers release both buffers when only one allocation succeeded.
void release(uint8_t *p, uint32_t n) {
  if (!p) return;
  sw_wipe(p, n);
  vesk_free(p);
}

// A short count from the generator is a failure. A zero-byte request succeeds without calling it.
uint32_t random_bytes(void *p, uint32_t n) { return n == 0 || vesk_prng_getdata(p, n) == n ? 0 : 1; }

// lHash of the label: its digest, or the empty string's for a null label.
uint32_t label_hash(uint32_t hash, const uint8_t *label, uint32_t len, uint8_t *out) {
  static const uint8_t kNothing = 0;
  if (!label) len = 0;
  return sw_hash_oneshot(hash, label ? label : &kNothing, len, out, 64) == SW_RES_OK ? 0 : 1;
}

}  // namespace

// Concatenates Hash(seed || counter) with a 32-bit big-endian counter from 0. For 223 bytes and a
// 32-byte digest, six blocks go straight into out and the seventh supplies the last 31 bytes
// through block. The seed is read again for each block, so out must not overlap it.
uint32_t rsa_mgf1(uint32_t hash, const uint8_t *seed, uint32_t seed_len, uint8_t *out, uint32_t out_len) {
  if (!out || out_len == 0 || !seed || seed_len == 0 || !hash_row(hash)) return 6;
  const uint32_t hlen = sw_digest_length(hash);
  uint8_t block[64];
  uint32_t r = hlen ? 0 : 6;
  for (uint32_t counter = 0, at = 0; r == 0 && at < out_len; counter++, at += hlen) {
    const uint8_t c[4] = {(uint8_t)(counter >> 24), (uint8_t)(counter >> 16), (uint8_t)(counter >> 8), (uint8_t)counter};
    uint32_t ctx = 0;
    r = vesk_SW_Hash_Init(&ctx, hash);
    SwBufDesc in[2] = {{const_cast<uint8_t *>(seed), seed_len}, {const_cast<uint8_t *>(c), 4}};
    const bool whole = out_len - at >= hlen;
    if (r == 0) r = vesk_SW_Hash_Update(ctx, in, 2);
    if (r == 0) r = sw_hash_final_buf(ctx, whole ? out + at : block, hlen);
    // Runs after a failed update too, so an opened context is not leaked when r ends the loop.
    if (ctx) vesk_SW_Hash_Deinit(&ctx);
    if (r == 0 && !whole) memcpy(out + at, block, out_len - at);
  }
  sw_wipe(block, sizeof block);
  return r;
}

// Lays out 00 || type || PS || 00 || payload over exactly k bytes. Type 2 fills PS with random
// non-zero bytes; type 1 fills it with FF and puts the DigestInfo prefix before the digest. Status
// 0x1004 means the data does not fit the modulus, 8 an unknown hash or block type.
uint32_t rsa_pkcs1_encode(const uint8_t *data, uint32_t len, uint32_t block_type, uint32_t bits, uint32_t hash,
                          uint8_t *out, uint32_t *out_len) {
  if ((!data && len) || !out || !out_len || *out_len == 0) return 6;
  const uint32_t k = (bits + 7) / 8;
  const HashRow *row = nullptr;
  if (block_type == 2) {
    // The 11 bytes are three fixed ones plus a PS of at least 8. Testing k first keeps k - 11 from
    // wrapping; a 2048-bit modulus takes at most 245 bytes.
    if (k < 11 || len > k - 11) return 0x1004;
  } else if (block_type == 1) {
    row = hash_row(hash);
    if (!row) return 8;
    if (k < row->prefix_len + 11u || len > k - 11 - row->prefix_len) return 0x1004;
  } else {
    return 8;
  }
  // A short buffer gets the needed size back in *out_len. The digest length mismatch below also
  // returns 4, but leaves *out_len alone.
  if (*out_len < k) {
    *out_len = k;
    return 4;
  }
  out[0] = 0;
  out[1] = (uint8_t)block_type;
  if (block_type == 2) {
    const uint32_t ps = k - len - 3;
    if (random_bytes(out + 2, ps)) return 1;
    // Zero bytes of the padding string are drawn again, a bounded number of times.
    for (uint32_t i = ps; i-- > 0;) {
      // The decoder takes the first zero after the type byte as the separator, so a zero left
      // inside PS would move the start of the message. A byte still zero after 64 redraws fails
      // the encoding.
      for (int tries = 0; out[2 + i] == 0; tries++)
        if (tries == 64 || random_bytes(out + 2 + i, 1)) return 1;
    }
    out[2 + ps] = 0;
    if (len) memcpy(out + 3 + ps, data, len);
  } else {
    if (hash != RSA_HASH_NONE) {
      if (!data || len == 0) return 6;
      if (len != row->digest_len) return 4;
    }
    // SHA-256 with k = 256 gives 256 - 32 - 19 - 3 = 202 bytes of FF.
    const uint32_t ff = k - len - row->prefix_len - 3;
    memset(out + 2, 0xFF, ff);
    out[2 + ff] = 0;
    memcpy(out + 3 + ff, row->prefix, row->prefix_len);
    if (len) memcpy(out + 3 + ff + row->prefix_len, data, len);
  }
  *out_len = k;
  return 0;
}

uint32_t rsa_pkcs1_decode(const uint8_t *block, uint32_t len, uint32_t block_type, uint32_t bits, uint8_t *out,
                          uint32_t *out_len) {
  if (!block || len == 0 || !out || !out_len || *out_len == 0) return 6;
  const uint32_t k = (bits + 7) / 8;
  if (block_type != 2 || k < len || k < 11) return 1;
  uint32_t bad = (block[0] != 0) | (len < 2 || block[1] != 2);
  uint32_t sep = 0;
  for (uint32_t i = 2; i < len; i++)
    if (block[i] == 0) {
      sep = i;
      break;
    }
  // sep is still 0 when no separator was found, and a PS under 8 bytes puts it below index 10, so
  // one comparison rejects both. A separator in the last byte yields an empty message.
  if (bad || sep < 10 || len - sep - 1 > *out_len) return 1;
  const uint32_t n = len - sep - 1;
  if (n) memcpy(out, block + sep + 1, n);
  *out_len = n;
  return 0;
}

// Builds 00 || maskedSeed || maskedDB, where DB is lHash || PS || 01 || message. A mask made from
// the random seed covers DB, then a mask made from the masked DB covers the seed.
uint32_t rsa_oaep_encode(const uint8_t *msg, uint32_t len, const uint8_t *label, uint32_t label_len, uint32_t bits,
                         uint32_t mode, uint8_t *out, uint32_t *out_len) {
  if ((!msg && len) || bits == 0 || !out || !out_len) return 6;
  uint32_t lh, mh;
  if (!oaep_hashes(mode, &lh, &mh)) return 6;
  const uint32_t k = (bits + 7) / 8, hlen = sw_digest_length(lh);
  if (k < 2 * hlen + 2) return 0x1005;
  // The check on k above keeps this subtraction from wrapping. With k = 256 and SHA-256, up to 190
  // message bytes fit.
  if (*out_len < k || len > k - 2 * hlen - 2) return 0x1004;
  const uint32_t db_len = k - hlen - 1;
  uint8_t *db = alloc(db_len), *mask = alloc(db_len), seed[64], smask[64];
  uint32_t r = db && mask ? 0 : 5;
  if (r == 0) r = label_hash(lh, label, label_len, db);
  if (r == 0) {
    // With k = 256, SHA-256 and 32 message bytes, db_len is 223: lHash fills 0 to 31, zeros 32 to
    // 189, the 01 sits at 190 and the message starts at 191.
    memset(db + hlen, 0, db_len - hlen - len - 1);
    db[db_len - len - 1] = 1;
    if (len) memcpy(db + db_len - len, msg, len);
    r = random_bytes(seed, hlen);
  }
  if (r == 0) r = rsa_mgf1(mh, seed, hlen, mask, db_len);
  if (r == 0) {
    for (uint32_t i = 0; i < db_len; i++) db[i] ^= mask[i];
    r = rsa_mgf1(mh, db, db_len, smask, hlen);
  }
  if (r == 0) {
    out[0] = 0;
    for (uint32_t i = 0; i < hlen; i++) out[1 + i] = seed[i] ^ smask[i];
    memcpy(out + 1 + hlen, db, db_len);
    *out_len = k;
  }
  release(db, db_len);
  release(mask, db_len);
  sw_wipe(seed, sizeof seed);
  sw_wipe(smask, sizeof smask);
  return r;
}

uint32_t rsa_oaep_decode(const uint8_t *block, uint32_t len, const uint8_t *label, uint32_t label_len, uint32_t bits,
                         uint32_t mode, uint8_t *out, uint32_t *out_len) {
  if (!block || len == 0 || bits == 0 || !out || !out_len) return 6;
  uint32_t lh, mh;
  if (!oaep_hashes(mode, &lh, &mh)) return 6;
  const uint32_t k = (bits + 7) / 8, hlen = sw_digest_length(lh);
  // The output buffer must hold k bytes although the message is shorter, so the copy at the end
  // needs no size check of its own.
  if (*out_len < k || k < 2 * hlen + 2 || len != k) return 1;
  const uint32_t db_len = k - hlen - 1;
  uint8_t *db = alloc(db_len), seed[64], want[64];
  uint32_t r = db ? 0 : 1;
  // The seed's mask depends only on maskedDB, which the block carries, so the seed is recovered
  // first and then yields the mask for DB.
  if (r == 0) r = rsa_mgf1(mh, block + 1 + hlen, db_len, seed, hlen) ? 1 : 0;
  if (r == 0) {
    for (uint32_t i = 0; i < hlen; i++) seed[i] ^= block[1 + i];
    r = rsa_mgf1(mh, seed, hlen, db, db_len) ? 1 : 0;
  }
  if (r == 0) r = label_hash(lh, label, label_len, want);
  if (r == 0) {
    for (uint32_t i = 0; i < db_len; i++) db[i] ^= block[1 + hlen + i];
    // Y, lHash and the padding are all looked at before the verdict.
    uint32_t bad = block[0] | (uint32_t)vesk_memcmp_ct(db, want, hlen);
    uint32_t sep = 0;
    // sep doubles as the found flag: the scan starts at hlen, so a real separator has a non-zero
    // index. Ahead of it only 00 is accepted; behind it the bytes are message and may hold any
    // value.
    for (uint32_t i = hlen; i < db_len; i++) {
      const uint32_t found = sep == 0 && db[i] == 1;
      if (sep == 0 && db[i] != 0 && db[i] != 1) bad |= 1;
      if (found) sep = i;
    }
    if (bad || sep == 0) {
      r = 1;
    } else {
      const uint32_t n = db_len - sep - 1;
      if (n) memcpy(out, db + sep + 1, n);
      *out_len = n;
    }
  }
  release(db, db_len);
  sw_wipe(seed, sizeof seed);
  sw_wipe(want, sizeof want);
  return r;
}

namespace {

// H = Hash(00 x 8 || digest || salt).
uint32_t pss_hash(uint32_t hash, const uint8_t *digest, uint32_t dlen, const uint8_t *salt, uint32_t slen,
                  uint8_t *h) {
  // Keeps 8 + dlen + slen from wrapping; a wrapped n would allocate too little for the copies
  // below.
  if (dlen > 0xFFFFFFFFu - 8 - slen) return 1;
  const uint32_t n = 8 + dlen + slen;
  uint8_t *m = alloc(n);
  if (!m) return 5;
  memset(m, 0, 8);
  if (dlen) memcpy(m + 8, digest, dlen);
  if (slen) memcpy(m + 8 + dlen, salt, slen);
  const uint32_t r = sw_hash_oneshot(hash, m, n, h, 64) == SW_RES_OK ? 0 : 1;
  release(m, n);
  return r;
}

// The EM part of a k-byte block: bytes ahead of emLen must be zero.
const uint8_t *pss_em(const uint8_t *block, uint32_t len, uint32_t em_len) {
  if (em_len > len) return nullptr;
  for (uint32_t i = 0; i < len - em_len; i++)
    if (block[i]) return nullptr;
  return block + (len - em_len);
}

// Unmasks DB of EM; 0, 5 or 1.
uint32_t pss_unmask(uint32_t hash, const uint8_t *em, uint32_t em_len, uint32_t em_bits, uint32_t hlen, uint8_t *db) {
  const uint32_t db_len = em_len - hlen - 1;
  // H starts at em + db_len, right behind the masked DB, and is the MGF1 seed.
  if (rsa_mgf1(hash, em + db_len, hlen, db, db_len)) return 1;
  for (uint32_t i = 0; i < db_len; i++) db[i] ^= em[i];
  // The encoder cleared these top bits after masking, so the XOR has just put mask bits there. For
  // em_bits = 2047 the shift is 1 and the mask 7F. Without this step valid blocks could fail the
  // zero-padding check.
  db[0] &= (uint8_t)(0xFFu >> (8 * em_len - em_bits));
  return 0;
}

}  // namespace

uint32_t rsa_pss_encode(const uint8_t *digest, uint32_t dlen, uint32_t salt_len, uint32_t bits, uint32_t hash,
                        uint8_t *out, uint32_t *out_len) {
  if ((!digest && dlen) || !out || !out_len || !hash_row(hash) || bits < 2) return 6;
  const uint32_t hlen = sw_digest_length(hash);
  if (hlen == 0) return 6;
  const uint32_t em_bits = bits - 1, em_len = (em_bits + 7) / 8, k = (bits + 7) / 8;
  // em_len is tested against hlen + 2 before the subtraction, which therefore cannot wrap. SHA-256
  // with a 2048-bit modulus leaves room for a salt of up to 222 bytes.
  if (*out_len < k || salt_len > em_len || em_len < hlen + 2 || em_len - hlen - 2 < salt_len) return 0x1004;
  const uint32_t db_len = em_len - hlen - 1;
  uint8_t *salt = alloc(salt_len), *db = alloc(db_len), h[64];
  uint32_t r = salt && db ? 0 : 5;
  if (r == 0) r = random_bytes(salt, salt_len);
  if (r == 0) r = pss_hash(hash, digest, dlen, salt, salt_len, h);
  if (r == 0) r = rsa_mgf1(hash, h, hlen, db, db_len) ? 1 : 0;
  if (r == 0) {
    uint8_t *em = out + (k - em_len);
    memset(out, 0, k - em_len);
    // DB = PS || 01 || salt, masked.
    for (uint32_t i = 0; i < db_len; i++) {
      // With em_len 256, hlen 32 and a 32-byte salt, db_len is 223 and ps 190, so the salt
      // occupies 191 to 222.
      const uint32_t ps = db_len - salt_len - 1;
      const uint8_t v = i < ps ? 0 : i == ps ? 1 : salt[i - ps - 1];
      em[i] = v ^ db[i];
    }
    // Clearing the bits above em_bits keeps EM, read as a number, below the modulus.
    em[0] &= (uint8_t)(0xFFu >> (8 * em_len - em_bits));
    memcpy(em + db_len, h, hlen);
    em[em_len - 1] = 0xBC;
    *out_len = k;
  }
  release(salt, salt_len);
  release(db, db_len);
  sw_wipe(h, sizeof h);
  return r;
}

// Accepts only a salt of exactly salt_len bytes. Status 0x1000 means the block does not match; 6,
// 5 and 1 report bad arguments, lack of memory and a failed computation.
uint32_t rsa_pss_verify(const uint8_t *digest, uint32_t dlen, const uint8_t *block, uint32_t len, uint32_t salt_len,
                        uint32_t bits, uint32_t hash) {
  if ((!digest && dlen) || !block || len == 0 || !hash_row(hash) || bits < 2) return 6;
  const uint32_t hlen = sw_digest_length(hash);
  if (hlen == 0) return 6;
  const uint32_t em_bits = bits - 1, em_len = (em_bits + 7) / 8;
  const uint8_t *em = pss_em(block, len, em_len);
  if (!em || salt_len > em_len || em_len < hlen + 2 || em_len - hlen - 2 < salt_len) return 0x1000;
  if (em[em_len - 1] != 0xBC || (em[0] & (uint8_t)~(0xFFu >> (8 * em_len - em_bits)))) return 0x1000;
  const uint32_t db_len = em_len - hlen - 1;
  uint8_t *db = alloc(db_len), h[64];
  uint32_t r = db ? pss_unmask(hash, em, em_len, em_bits, hlen, db) : 5;
  if (r == 0) {
    const uint32_t zeros = em_len - hlen - salt_len - 2;
    for (uint32_t i = 0; i < zeros; i++)
      if (db[i]) r = 0x1000;
    if (db[zeros] != 1) r = 0x1000;
    // The salt is taken from the unmasked DB behind the 01 byte, and H is computed again from it
    // to compare with the H stored in EM.
    if (r == 0) r = pss_hash(hash, digest, dlen, db + zeros + 1, salt_len, h);
    if (r == 0 && vesk_memcmp_ct(h, em + db_len, hlen) != 0) r = 0x1000;
  }
  release(db, db_len);
  sw_wipe(h, sizeof h);
  return r;
}

// Works like rsa_pss_verify, but derives the salt length from the position of the first non-zero
// byte in DB.
uint32_t rsa_pss_verify_any_salt(const uint8_t *digest, uint32_t dlen, const uint8_t *block, uint32_t len,
                                 uint32_t bits, uint32_t hash) {
  if ((!digest && dlen) || !block || len == 0 || !hash_row(hash) || bits < 2) return 6;
  const uint32_t hlen = sw_digest_length(hash);
  if (hlen == 0) return 6;
  const uint32_t em_bits = bits - 1, em_len = (em_bits + 7) / 8;
  const uint8_t *em = pss_em(block, len, em_len);
  if (!em || em_len < hlen + 2) return 0x1000;
  if (em[em_len - 1] != 0xBC || (em[0] & (uint8_t)~(0xFFu >> (8 * em_len - em_bits)))) return 0x1000;
  const uint32_t db_len = em_len - hlen - 1;
  uint8_t *db = alloc(db_len), h[64];
  uint32_t r = db ? pss_unmask(hash, em, em_len, em_bits, hlen, db) : 5;
  if (r == 0) {
    // The scan stops at db_len - 1 at the latest, so db[zeros] below stays inside db even when DB
    // is all zero.
    uint32_t zeros = 0;
    while (zeros < em_len - hlen - 2 && db[zeros] == 0) zeros++;
    // With em_len 256, hlen 32 and the 01 at index 190, this gives 32. A salt under 16 bytes is
    // refused even if its hash would match.
    const uint32_t salt_len = em_len - hlen - 2 - zeros;
    if (salt_len < 16 || db[zeros] != 1) r = 0x1000;
    if (r == 0) r = pss_hash(hash, digest, dlen, db + zeros + 1, salt_len, h);
    if (r == 0 && vesk_memcmp_ct(h, em + db_len, hlen) != 0) r = 0x1000;
  }
  release(db, db_len);
  sw_wipe(h, sizeof h);
  return r;
}
