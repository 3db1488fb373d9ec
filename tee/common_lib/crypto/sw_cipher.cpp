// The engine's cipher object and the exported software cipher API: AES
// (128, 192, 256) in ECB, CBC, CTR, CBC with ciphertext stealing, XTS,
// CCM and GCM; DES and three-key triple DES in ECB and CBC. Block modes
// stream through a held partial block; XTS and the authenticated modes
// process every update at once.
#include "sw_internal.h"

namespace {

// Engine modes.
enum : uint32_t { kEcb = 0, kCbc = 1, kCtr = 2, kCts = 3, kXts = 5, kCcm = 6, kGcm = 7 };
// Algorithm numbers, in an order the code relies on: block_size treats values up to k3Des as
// 8-byte ciphers, supported and schedule treat values from kAes128 up as AES, and key_length uses
// the number as an array index. Keep new values consistent with those three uses.
enum : uint32_t { kDes = 0, k3Des = 1, kAes128 = 2, kAes192 = 3, kAes256 = 4 };

// Flags.
constexpr uint32_t kEncrypt = 1u << 5, kKeySet = 1u << 7, kIvSet = 1u << 8;

// Status codes of the cipher object and its modes.
constexpr uint32_t kErrNoKeyBuf = 0x500001, kErrKeyLen = 0x500002, kErrNoIvBuf = 0x500003, kErrIvLen = 0x500004,
                   kErrOutShort = 0x500006, kErrPartial = 0x500007, kErrNoKey = 0x500008, kErrNoIv = 0x500009,
                   kErrNoNonce = 0x50000A, kErrNonceLen = 0x50000B, kErrTagLen = 0x50000D,
                   kErrTagOdd = 0x50000E, kErrIncomplete = 0x50000F, kErrCcmTagStart = 0x500012,
                   kErrCcmAad = 0x500013, kErrCcmPayload = 0x500014, kErrTag = 0x500015, kErrNoTagBuf = 0x500016,
                   kErrCcmPayloadUnset = 0x500018, kErrCcmAadUnset = 0x500019, kErrXtsNoKeyBuf = 0x50001E,
                   kErrXtsKeyLen = 0x50001F, kErrXtsKey = 0x500020, kErrXtsUnit = 0x500021;
constexpr uint32_t kXtsMaxUnit = 1048575;

// The shortest expected GCM tag that is compared: a shorter one would let a
// forger succeed with a few guesses.
constexpr uint32_t kGcmMinTag = 8;

// State of one GCM message, allocated by sw_cipher_select and freed in cleanup. The flag bits move
// it forward: nonce set, then started by gcm_start, then data phase. acc is the running GHASH
// value, and incoming bytes are XORed straight into it, with partial_len marking the position in
// the block.
struct GcmState {
  uint32_t nonce_len;
  // Nonces other than 12 bytes are hashed into j0 by gcm_start, so the raw bytes must be kept
  // until then. The size matches the upper bound that gcm_param checks.
  uint8_t nonce[60];
  uint32_t flags;  // bit 3 expected tag given, 4 nonce set, 6 AAD phase, 7 data phase
  uint8_t tag[16];
  uint32_t tag_len;
  SwAesKey key;
  uint8_t h[16], j0[16], ctr[16], acc[16], ks[16];
  uint32_t ks_used;   // keystream bytes of ks already used (16: none left)
  uint8_t partial[16];
  uint32_t partial_len;  // bytes of an unfinished GHASH block
  uint64_t aad_bytes, text_bytes;
};

// State of one CCM message. CCM authenticates the lengths in its first MAC block, so the declared
// lengths must be known before any data. They stay unchanged here, while the two remaining_ fields
// count down what the caller still has to deliver.
struct CcmState {
  uint32_t nonce_len, aad_len, payload_len, tag_len;
  uint32_t remaining_aad, remaining_payload;
  uint32_t flags;  // bit 0 AAD length, 1 payload length, 2 tag length, 3 expected tag, 6 AAD phase, 7 data phase
  uint8_t tag[16];
  // Set when more AAD arrives than was declared. The MAC can no longer match the announced length,
  // so later AAD, update and final calls answer kErrIncomplete.
  uint32_t failed;   // a fault that ends the message
  SwAesKey key;
  uint8_t mac[16], ctr[16], ks[16];
  uint32_t ks_used, mac_fill;
};

// One cipher operation behind a handle. Key, IV and flags outlive a new selection, while held,
// fill, state and the started marks belong to the current message and are dropped by cleanup.
struct CipherObject {
  uint32_t tag;
  const SwEnvironment *env;
  uint32_t algorithm, mode, impl, padding;
  uint8_t key[32];
  uint32_t key_len;
  // Working value, not just the caller's input: CBC and CTS leave the last ciphertext block here,
  // CTR the next counter block, XTS the next tweak. CCM keeps its nonce of up to 13 bytes here;
  // GCM keeps its own in GcmState.
  uint8_t iv[16];
  uint8_t held[32];  // a partial block (CTS: up to two blocks; CTR: the keystream block)
  uint32_t fill;
  uint32_t flags;
  void *state;  // GcmState or CcmState
  uint32_t state_size;
  // Set as the last step of a successful sw_cipher_select, so a failed selection leaves an object
  // that update, final and AAD calls refuse.
  bool selected;
  // XTS: the tweak key, the data-unit size, whether the next unit is the first since setup or reset.
  uint8_t key2[32];
  bool key2_set;
  // Zero stands for "not set": xts_update refuses to start and parameter 20 reports kErrXtsUnit.
  uint32_t unit;
  bool xts_started;
};

uint32_t block_size(const CipherObject *o) { return o->algorithm <= k3Des ? 8 : 16; }
// Indexed by the algorithm number without a bounds check, so callers must have validated it first,
// as sw_cipher_select does with its "algorithm > 4" test.
uint32_t key_length(uint32_t algorithm) {
  static const uint32_t k[] = {8, 24, 16, 24, 32};
  return k[algorithm];
}
// ECB and CBC work with every algorithm here; the other modes need a 16-byte block and are
// therefore limited to AES.
bool supported(uint32_t algorithm, uint32_t mode) {
  if (mode == kEcb || mode == kCbc) return true;
  return algorithm >= kAes128 && (mode == kCtr || mode == kCts || mode == kXts || mode == kCcm || mode == kGcm);
}

CipherObject *object(uint32_t h) { return static_cast<CipherObject *>(sw_handle_decode(h, SW_TAG_CIPHER)); }

// Ends the current message and drops the selection. Key, tweak key, IV and flags are left alone,
// which is what lets a mode change keep a key that was already set.
void cleanup(CipherObject *o) {
  sw_state_free(o->env, &o->state, &o->state_size);
  o->fill = 0;
  sw_wipe(o->held, sizeof o->held);
  o->selected = false;
  o->xts_started = false;
}

// ---- block operations ------------------------------------------------------------------------------
struct Schedules {
  // schedule fills either the AES member or the DES ones, depending on the algorithm. The struct
  // holds expanded key material, so callers wipe it before returning.
  SwAesKey aes;
  SwDesKey des[3];
};

// AES needs a different schedule for each direction, so enc must match the direction later passed
// to block. CTR therefore asks for the encrypt schedule whatever the operation's direction is.
void schedule(const CipherObject *o, Schedules &s, bool enc) {
  if (o->algorithm >= kAes128) {
    if (enc) sw_aes_setkey_enc(&s.aes, o->key, o->key_len);
    else sw_aes_setkey_dec(&s.aes, o->key, o->key_len);
  } else {
    // Triple DES takes its 24 key bytes as three consecutive 8-byte keys, K1 first. No direction
    // is needed here, because DES chooses it per block.
    for (uint32_t i = 0; i < (o->algorithm == k3Des ? 3u : 1u); i++) sw_des_setkey(&s.des[i], o->key + 8 * i);
  }
}

void block(const CipherObject *o, const Schedules &s, bool enc, const uint8_t *in, uint8_t *out) {
  if (o->algorithm >= kAes128) {
    if (enc) sw_aes_encrypt(&s.aes, in, out);
    else sw_aes_decrypt(&s.aes, in, out);
  } else if (o->algorithm == kDes) {
    // The second argument of sw_des_block is a decrypt flag, hence the negation; the triple DES
    // branches below pass it as 0 or 1.
    sw_des_block(&s.des[0], !enc, in, out);
  } else if (enc) {  // E(K3, D(K2, E(K1, x)))
    uint8_t t[8];
    sw_des_block(&s.des[0], 0, in, t);
    sw_des_block(&s.des[1], 1, t, t);
    sw_des_block(&s.des[2], 0, t, out);
  } else {           // D(K1, E(K2, D(K3, y)))
    uint8_t t[8];
    sw_des_block(&s.des[2], 1, in, t);
    sw_des_block(&s.des[1], 0, t, t);
    sw_des_block(&s.des[0], 1, t, out);
  }
}

// Whole blocks of ECB or CBC; CBC chains through the IV field.
void run_blocks(CipherObject *o, const Schedules &s, const uint8_t *in, uint32_t len, uint8_t *out) {
  const uint32_t bs = block_size(o);
  const bool enc = o->flags & kEncrypt;
  uint8_t t[16];
  for (uint32_t at = 0; at < len; at += bs) {
    if (o->mode == kEcb) {
      block(o, s, enc, in + at, out + at);
    } else if (enc) {
      // The XOR goes into t rather than the input, so the caller's plaintext stays unchanged when
      // the buffers differ.
      for (uint32_t i = 0; i < bs; i++) t[i] = in[at + i] ^ o->iv[i];
      block(o, s, true, t, out + at);
      memcpy(o->iv, out + at, bs);
    } else {
      // The ciphertext block is saved first because in and out may be the same memory. Without the
      // copy, the chaining value stored below could already be plaintext.
      uint8_t c[16];
      memcpy(c, in + at, bs);
      block(o, s, false, c, t);
      for (uint32_t i = 0; i < bs; i++) out[at + i] = t[i] ^ o->iv[i];
      memcpy(o->iv, c, bs);
    }
  }
  sw_wipe(t, sizeof t);
}

// Adds one to the whole 16-byte big-endian counter. The loop stops at the first byte that does not
// become zero: an ending of 00 FF becomes 01 00, and sixteen FF bytes wrap to zero.
void ctr_increment(uint8_t c[16]) {
  for (int i = 15; i >= 0; i--)
    if (++c[i]) break;
}

// ---- block-mode update and final ---------------------------------------------------------------
uint32_t xts_update(CipherObject *o, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap, uint32_t *written);

// CBC with ciphertext stealing: CBC on every block but the last 17 to 32
// bytes, which wait for the final step.
uint32_t cts_update(CipherObject *o, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap, uint32_t *written) {
  const uint32_t total = o->fill + len;
  // Bytes that can be processed now while 17 to 32 stay back. With 33 bytes in total, (33 - 17) /
  // 16 * 16 = 16 go out and 17 remain; with 48, 16 go out and 32 remain; with 49, 32 go out and 17
  // remain. Up to 32 bytes everything is held.
  const uint32_t ready = total > 32 ? (total - 17) / 16 * 16 : 0;
  // Checked before anything is consumed or chained, so the caller can repeat the call with the
  // same input and a larger buffer.
  if (ready > cap) return kErrOutShort;
  Schedules s;
  schedule(o, s, o->flags & kEncrypt);
  uint32_t done = 0;
  while (done < ready) {
    if (o->fill < 16) {  // top the held bytes up to a block
      const uint32_t take = 16 - o->fill;
      memcpy(o->held + o->fill, in, take);
      in += take, len -= take, o->fill = 16;
    }
    run_blocks(o, s, o->held, 16, out + done);
    // The held bytes may number up to 32 on entry, so one pass can leave up to 16 of them. Moving
    // them to the front lets the next pass run them directly or top them up from the input.
    memmove(o->held, o->held + 16, o->fill - 16);
    o->fill -= 16;
    done += 16;
  }
  // What is left fits in held, because ready was chosen so that at most 32 bytes remain.
  memcpy(o->held + o->fill, in, len);
  o->fill += len;
  sw_wipe(&s, sizeof s);
  *written = done;
  return SW_OK;
}

// The held 16 to 32 bytes: plain CBC when aligned; otherwise the CBC-CS2
// arrangement: the full last ciphertext block, then the leading bytes of
// the one before it.
uint32_t cts_final(CipherObject *o, uint8_t *out, uint32_t cap, uint32_t *written) {
  const uint32_t n = o->fill;
  // Stealing needs at least one full block before the partial one. An empty message is accepted
  // and produces nothing; 1 to 15 bytes cannot be processed.
  if (n < 16) return n ? kErrPartial : SW_OK;
  if (n > cap) return kErrOutShort;
  Schedules s;
  const bool enc = o->flags & kEncrypt;
  schedule(o, s, enc);
  // Covers exactly 16 or 32 held bytes, which come out in normal CBC order. With 20 bytes, the
  // branch below runs instead with m = 4.
  if (n % 16 == 0) {
    run_blocks(o, s, o->held, n, out);
  } else {
    const uint32_t m = n - 16;  // bytes of the partial last block
    uint8_t a[16], b[16];
    if (enc) {
      run_blocks(o, s, o->held, 16, a);  // the penultimate block; the IV is now its ciphertext
      memset(b, 0, 16);
      memcpy(b, o->held + 16, m);
      // Encrypts the zero-padded tail chained to the penultimate ciphertext, which the previous
      // run_blocks call left in the IV field. The two calls must stay in this order.
      run_blocks(o, s, b, 16, b);
      memcpy(out, b, 16);
      memcpy(out + 16, a, m);
    } else {
      // held: C_last (16 bytes), then the first m bytes of C_pen.
      uint8_t d[16];
      block(o, s, false, o->held, d);       // D(C_last) = P_last padded XOR C_pen
      memcpy(a, o->held + 16, m);           // C_pen: its first m bytes, then D's tail
      // The plaintext tail was padded with zeros, so the last 16 - m bytes of d are the ciphertext
      // bytes that were not transmitted. With m = 4, a takes 4 bytes from the held data and 12
      // from d.
      memcpy(a + m, d + m, 16 - m);
      for (uint32_t i = 0; i < m; i++) b[i] = d[i] ^ a[i];
      run_blocks(o, s, a, 16, out);         // P_pen = D(C_pen) XOR IV
      memcpy(out + 16, b, m);
      sw_wipe(d, sizeof d);
    }
    sw_wipe(a, sizeof a);
    sw_wipe(b, sizeof b);
  }
  sw_wipe(&s, sizeof s);
  o->fill = 0;
  sw_wipe(o->held, sizeof o->held);
  *written = n;
  return SW_OK;
}

// Streams the unauthenticated modes. CTR produces a byte for each input byte, CTS and XTS have
// their own routines, and ECB and CBC emit whole blocks and hold the rest. Output space is checked
// before any state changes.
uint32_t block_update(CipherObject *o, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap,
                      uint32_t *written) {
  const uint32_t bs = block_size(o);
  Schedules s;
  if (o->mode == kCtr) {
    if (len > cap) return kErrOutShort;
    schedule(o, s, true);
    // o->held keeps the current keystream block, o->fill the bytes of it used.
    for (uint32_t i = 0; i < len; i++) {
      // Both values mean that no keystream is left: 0 before the first byte, 16 after a fully used
      // block. A count between them resumes inside the held block, so splitting the input
      // differently gives the same output.
      if (o->fill == 0 || o->fill == 16) {
        sw_aes_encrypt(&s.aes, o->iv, o->held);
        ctr_increment(o->iv);
        o->fill = 0;
      }
      out[i] = in[i] ^ o->held[o->fill++];
    }
    sw_wipe(&s, sizeof s);
    *written = len;
    return SW_OK;
  }
  if (o->mode == kCts) return cts_update(o, in, len, out, cap, written);
  if (o->mode == kXts) return xts_update(o, in, len, out, cap, written);
  const uint32_t total = o->fill + len;
  // Held and new bytes are counted together. With bs = 16, 5 held and 30 new bytes give whole =
  // 32: the first 11 new bytes complete the held block, 16 are run directly and 3 are held again.
  const uint32_t whole = total / bs * bs;
  if (whole > cap) return kErrOutShort;
  schedule(o, s, o->flags & kEncrypt);
  uint32_t done = 0;
  if (o->fill && whole) {  // complete the held block first
    const uint32_t take = bs - o->fill;
    memcpy(o->held + o->fill, in, take);
    run_blocks(o, s, o->held, bs, out);
    in += take, len -= take, done = bs;
    o->fill = 0;
  }
  const uint32_t direct = len / bs * bs;
  if (direct) run_blocks(o, s, in, direct, out + done);
  done += direct;
  // Fewer than bs bytes remain here. When whole was 0, the held bytes were not consumed and the
  // new ones are appended after them.
  memcpy(o->held + o->fill, in + direct, len - direct);
  o->fill += len - direct;
  sw_wipe(&s, sizeof s);
  *written = done;
  return SW_OK;
}

// CTR has nothing left to emit. ECB and CBC add no padding, so a message that does not end on a
// block boundary gets kErrPartial.
uint32_t block_final(CipherObject *o, uint8_t *out, uint32_t cap, uint32_t *written) {
  *written = 0;
  if (o->mode == kCtr) return SW_OK;
  if (o->mode == kCts) return cts_final(o, out, cap, written);
  if (o->fill) return kErrPartial;
  return SW_OK;
}

// ---- GCM -------------------------------------------------------------------------------------------
// X * Y in GF(2^128) with the GCM bit order; no branch on the data.
void gf_mul(uint8_t x[16], const uint8_t y[16]) {
  uint64_t zh = 0, zl = 0, vh = 0, vl = 0;
  // Loads y as two big-endian halves, so that the first bit of y, the coefficient of x^0 in GCM's
  // order, is the top bit of vh.
  for (int i = 0; i < 8; i++) vh = vh << 8 | y[i], vl = vl << 8 | y[8 + i];
  for (int i = 0; i < 128; i++) {
    const uint64_t bit = (uint64_t)((x[i / 8] >> (7 - i % 8)) & 1);
    // Turns the bit into a mask of all zeros or all ones, so both cases perform the same XORs.
    const uint64_t m = 0 - bit;
    zh ^= vh & m;
    zl ^= vl & m;
    // Shifting right multiplies v by x. A bit leaving the low end stands for x^128 and is folded
    // back into the top byte as the pattern E1.
    const uint64_t lsb = 0 - (vl & 1);
    vl = vl >> 1 | vh << 63;
    vh = (vh >> 1) ^ (0xE100000000000000ull & lsb);
  }
  for (int i = 7; i >= 0; i--, zh >>= 8, zl >>= 8) x[i] = (uint8_t)zh, x[8 + i] = (uint8_t)zl;
}

// Absorbs bytes of any split into GHASH. With 20 bytes from an empty block, 16 are XORed in and
// multiplied by h, then 4 are XORed in and partial_len stays at 4 for the next call.
void ghash_bytes(GcmState *g, const uint8_t *p, uint32_t n) {
  while (n) {
    const uint32_t take = 16 - g->partial_len < n ? 16 - g->partial_len : n;
    for (uint32_t i = 0; i < take; i++) g->acc[g->partial_len + i] ^= p[i];
    g->partial_len += take, p += take, n -= take;
    if (g->partial_len == 16) {
      gf_mul(g->acc, g->h);
      g->partial_len = 0;
    }
  }
}
// Ends a section by padding it with zeros. Bytes not yet XORed already act as zero padding, so the
// multiplication is enough; on a block boundary nothing is done, as an extra multiplication would
// change the tag.
void ghash_flush(GcmState *g) {
  if (g->partial_len) {
    gf_mul(g->acc, g->h);
    g->partial_len = 0;
  }
}

void put_be64(uint8_t *p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = (uint8_t)v;
}

// Derives everything that depends on the key and nonce, so both must be set before the first AAD,
// data or final call. It runs once per message, guarded by flag bit 6.
void gcm_start(CipherObject *o, GcmState *g) {
  sw_aes_setkey_enc(&g->key, o->key, o->key_len);
  memset(g->h, 0, 16);
  // The hash key h is the encryption of the zero block, written over the zeros prepared above.
  sw_aes_encrypt(&g->key, g->h, g->h);
  memset(g->acc, 0, 16);
  g->partial_len = 0;
  // A 12-byte nonce is used directly with a counter of 1. Other lengths go through GHASH, followed
  // by a block ending in the nonce length in bits: a 16-byte nonce gives 128.
  if (g->nonce_len == 12) {
    memcpy(g->j0, g->nonce, 12);
    g->j0[12] = g->j0[13] = g->j0[14] = 0;
    g->j0[15] = 1;
  } else {
    ghash_bytes(g, g->nonce, g->nonce_len);
    ghash_flush(g);
    uint8_t len_block[16] = {};
    put_be64(len_block + 8, (uint64_t)g->nonce_len * 8);
    ghash_bytes(g, len_block, 16);
    memcpy(g->j0, g->acc, 16);
    // The accumulator was borrowed to compute j0 and must be zero again before the message is
    // hashed.
    memset(g->acc, 0, 16);
  }
  // The counter is incremented before each keystream block, so data starts at j0 plus one. The j0
  // block itself is kept for masking the tag in gcm_final.
  memcpy(g->ctr, g->j0, 16);
  g->ks_used = 16;
  g->aad_bytes = g->text_bytes = 0;
  g->flags |= 1u << 6;
}

// GCM counts in the last four bytes alone: FF FF FF FF wraps to zero without a carry into byte 11.
// ctr_increment would carry on and give different keystream.
void gcm_ctr_inc(uint8_t c[16]) {
  for (int i = 15; i >= 12; i--)
    if (++c[i]) break;
}

// AAD may come in several pieces, but must all come before the data: gcm_update pads and closes
// the AAD section, after which kErrIncomplete is returned.
uint32_t gcm_aad(CipherObject *o, const uint8_t *aad, uint32_t len) {
  auto *g = static_cast<GcmState *>(o->state);
  if (g->flags & (1u << 7)) return kErrIncomplete;
  if (!(g->flags & (1u << 4))) return kErrNoNonce;
  if (!(g->flags & (1u << 6))) gcm_start(o, g);
  ghash_bytes(g, aad, len);
  g->aad_bytes += len;
  return SW_OK;
}

uint32_t gcm_update(CipherObject *o, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap, uint32_t *written) {
  auto *g = static_cast<GcmState *>(o->state);
  if (!(g->flags & (1u << 4))) return kErrNoNonce;
  // An empty update before any data does not open the data phase, so more AAD can still follow.
  if (len == 0 && !(g->flags & (1u << 7))) return SW_OK;
  if (!(g->flags & (1u << 6))) gcm_start(o, g);
  if (!(g->flags & (1u << 7))) {
    ghash_flush(g);  // the AAD is padded to a block
    g->flags |= 1u << 7;
  }
  if (len > cap) len = cap;
  const bool enc = o->flags & kEncrypt;
  for (uint32_t i = 0; i < len; i++) {
    if (g->ks_used == 16) {
      gcm_ctr_inc(g->ctr);
      sw_aes_encrypt(&g->key, g->ctr, g->ks);
      g->ks_used = 0;
    }
    // GHASH covers the ciphertext, which is the output when encrypting and the input when
    // decrypting. It is taken before out[i] is written, since in-place decryption would overwrite
    // it.
    const uint8_t c = enc ? (uint8_t)(in[i] ^ g->ks[g->ks_used]) : in[i];
    out[i] = (uint8_t)(in[i] ^ g->ks[g->ks_used++]);
    ghash_bytes(g, &c, 1);
  }
  g->text_bytes += len;
  *written = len;
  return SW_OK;
}

// Finishes the tag and emits no data. Encryption stores the tag for a later read through id 18;
// decryption compares it with the expected tag and returns kErrTag on a mismatch, although the
// plaintext has already been handed out by gcm_update.
uint32_t gcm_final(CipherObject *o, uint32_t *written) {
  *written = 0;
  auto *g = static_cast<GcmState *>(o->state);
  if (!(g->flags & (1u << 4))) return kErrNoNonce;
  if (!(g->flags & (1u << 6))) gcm_start(o, g);
  // Pads whichever section was last open: the text, or the AAD when there was no data.
  ghash_flush(g);
  uint8_t lens[16];
  // The closing block holds the AAD and text lengths in bits, eight bytes each. With 20 bytes of
  // AAD and 32 of text it contains 160 and 256.
  put_be64(lens, g->aad_bytes * 8);
  put_be64(lens + 8, g->text_bytes * 8);
  ghash_bytes(g, lens, 16);
  uint8_t tag[16];
  sw_aes_encrypt(&g->key, g->j0, tag);
  for (int i = 0; i < 16; i++) tag[i] ^= g->acc[i];
  uint32_t r = SW_OK;
  if (o->flags & kEncrypt) {
    memcpy(g->tag, tag, 16);
    g->tag_len = 16;
  } else if (!(g->flags & (1u << 3)) || g->tag_len < kGcmMinTag ||
             sw_mem_compare(o->env, tag, g->tag, g->tag_len) != 0) {
    r = kErrTag;
  }
  sw_wipe(tag, sizeof tag);
  return r;
}

// A null buffer turns a call into a size query answered through size_out, and is an error when
// that is null too. buf and rbuf are the same caller buffer, seen as input or as output depending
// on the id.
uint32_t gcm_param(CipherObject *o, uint32_t id, const uint8_t *buf, uint32_t len, uint32_t *size_out, uint8_t *rbuf) {
  auto *g = static_cast<GcmState *>(o->state);
  switch (id) {
    case 10:
      if (!buf) {
        if (size_out) *size_out = 13;
        return size_out ? SW_OK : kErrNoNonce;
      }
      if (len > 60) return kErrNonceLen;
      memcpy(g->nonce, buf, len);
      g->nonce_len = len;
      g->flags |= 1u << 4;
      o->flags |= kIvSet;
      return SW_OK;
    case 14:
      if (!buf) {
        if (size_out) *size_out = 16;
        return size_out ? SW_OK : kErrNoTagBuf;
      }
      // Tags shorter than 8 bytes are refused, never compared over fewer bytes.
      if (len > 16 || len < kGcmMinTag) return kErrTagLen;
      memcpy(g->tag, buf, len);
      g->tag_len = len;
      g->flags |= 1u << 3;
      return SW_OK;
    case 18:
      if (!rbuf) {
        if (size_out) *size_out = 16;
        return size_out ? SW_OK : kErrNoTagBuf;
      }
      if (len > 16) return kErrTagLen;
      memcpy(rbuf, g->tag, len);
      g->tag_len = len;
      return SW_OK;
    default: return SW_ERR_UNSUPPORTED;
  }
}

// ---- CCM -------------------------------------------------------------------------------------------
void ccm_mac(CcmState *c, const uint8_t *p, uint32_t n) {
  // CBC-MAC over a byte stream: input is XORed into mac and the block is encrypted once 16 bytes
  // have gathered, so the caller's split does not affect the result.
  while (n) {
    const uint32_t take = 16 - c->mac_fill < n ? 16 - c->mac_fill : n;
    for (uint32_t i = 0; i < take; i++) c->mac[c->mac_fill + i] ^= p[i];
    c->mac_fill += take, p += take, n -= take;
    if (c->mac_fill == 16) {
      sw_aes_encrypt(&c->key, c->mac, c->mac);
      c->mac_fill = 0;
    }
  }
}
void ccm_mac_flush(CcmState *c) {
  // Zero-pads the current section by encrypting the block as it stands. AAD and payload are padded
  // separately, so this runs at the end of each.
  if (c->mac_fill) {
    sw_aes_encrypt(&c->key, c->mac, c->mac);
    c->mac_fill = 0;
  }
}

// Checks the declared parameters and builds the first MAC block and the counter. The AAD, payload
// and tag lengths and the nonce must be set first, in no particular order; the first AAD, update
// or final call triggers it.
uint32_t ccm_start(CipherObject *o, CcmState *c) {
  if ((c->flags & 7u) != 7u || !(o->flags & kIvSet)) return kErrIncomplete;
  if (c->tag_len < 4 || c->tag_len > 16 || (c->tag_len & 1)) return kErrCcmTagStart;
  if (c->nonce_len < 7 || c->nonce_len > 13) return kErrNonceLen;
  sw_aes_setkey_enc(&c->key, o->key, o->key_len);
  // The nonce and the length field share 15 bytes. A 13-byte nonce leaves q = 2, so payloads must
  // stay below 65536 bytes; from q = 4 on, a 32-bit length fits without a check.
  const uint32_t q = 15 - c->nonce_len;
  if (q < 4 && c->payload_len >> (8 * q)) return kErrCcmPayload;
  uint8_t b0[16] = {};
  // Packs the AAD marker, tag size and length-field size into one byte. With AAD, an 8-byte tag
  // and a 13-byte nonce: 0x40 | 3 << 3 | 1 = 0x59.
  b0[0] = (uint8_t)((c->aad_len ? 0x40 : 0) | ((c->tag_len - 2) / 2) << 3 | (q - 1));
  memcpy(b0 + 1, o->iv, c->nonce_len);
  for (uint32_t i = 0, v = c->payload_len; i < q && i < 4; i++, v >>= 8) b0[15 - i] = (uint8_t)v;
  memset(c->mac, 0, 16);
  c->mac_fill = 0;
  ccm_mac(c, b0, 16);
  if (c->aad_len) {
    uint8_t enc[6];
    uint32_t n;
    // The AAD is preceded by its length in the MAC: two bytes below 0xFF00, otherwise FF FE and
    // four bytes. A length of 20 is encoded as 00 14. It is not padded, so the AAD continues in
    // the same block.
    if (c->aad_len < 0xFF00) {
      enc[0] = (uint8_t)(c->aad_len >> 8), enc[1] = (uint8_t)c->aad_len, n = 2;
    } else {
      enc[0] = 0xFF, enc[1] = 0xFE;
      for (int i = 0; i < 4; i++) enc[2 + i] = (uint8_t)(c->aad_len >> (24 - 8 * i));
      n = 6;
    }
    ccm_mac(c, enc, n);
  }
  memset(c->ctr, 0, 16);
  // Counter blocks carry the length-field size and the nonce, without the AAD and tag bits of b0.
  // The counter starts at 0, and that block is set aside for the tag.
  c->ctr[0] = (uint8_t)(q - 1);
  memcpy(c->ctr + 1, o->iv, c->nonce_len);
  // Marks the keystream as used up, so the first payload byte steps the counter to 1.
  c->ks_used = 16;
  c->remaining_aad = c->aad_len;
  c->remaining_payload = c->payload_len;
  c->flags |= 1u << 6;
  return SW_OK;
}

// Takes AAD in pieces, up to the declared total. Once the payload phase has begun, more AAD is
// refused.
uint32_t ccm_aad(CipherObject *o, const uint8_t *aad, uint32_t len) {
  auto *c = static_cast<CcmState *>(o->state);
  if (c->failed || (c->flags & (1u << 7))) return kErrIncomplete;
  if (!(c->flags & (1u << 6))) {
    const uint32_t r = ccm_start(o, c);
    if (r) return r;
  }
  if (len > c->remaining_aad) {
    c->failed = 1;
    return kErrCcmAad;
  }
  ccm_mac(c, aad, len);
  c->remaining_aad -= len;
  // The last declared AAD byte closes the section; its padding must enter the MAC before the first
  // payload byte does.
  if (c->remaining_aad == 0) ccm_mac_flush(c);
  return SW_OK;
}

// Counts within the bytes after the nonce alone, from 15 down to nonce_len + 1. The bound keeps a
// carry from reaching the nonce: with a 13-byte nonce, bytes 14 and 15 are the counter.
void ccm_counter_next(CcmState *c) {
  for (int i = 15; i > (int)c->nonce_len; i--)
    if (++c->ctr[i]) break;
}

uint32_t ccm_update(CipherObject *o, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap, uint32_t *written) {
  auto *c = static_cast<CcmState *>(o->state);
  if (c->failed) return kErrIncomplete;
  if ((c->flags & (1u << 6)) && c->remaining_payload == 0 && !(c->flags & (1u << 7)) && len == 0) return SW_OK;
  if (!(c->flags & (1u << 6))) {
    const uint32_t r = ccm_start(o, c);
    if (r) return r;
  }
  // The whole declared AAD has to arrive first, as the MAC takes it before the payload.
  if (c->remaining_aad) return kErrCcmAad;
  c->flags |= 1u << 7;
  const bool enc = o->flags & kEncrypt;
  if (len > c->remaining_payload) {
    if (enc) return kErrCcmPayload;
    len = c->remaining_payload;
  }
  if (len > cap) return kErrOutShort;
  for (uint32_t i = 0; i < len; i++) {
    if (c->ks_used == 16) {
      ccm_counter_next(c);
      sw_aes_encrypt(&c->key, c->ctr, c->ks);
      c->ks_used = 0;
    }
    // The input byte is copied before out[i] is written, so encryption in place still feeds the
    // plaintext to the MAC.
    const uint8_t x = in[i];
    out[i] = (uint8_t)(x ^ c->ks[c->ks_used++]);
    // Unlike GHASH in GCM, the CCM MAC covers the plaintext: the input when encrypting, the output
    // when decrypting.
    const uint8_t plain = enc ? x : out[i];
    ccm_mac(c, &plain, 1);
  }
  c->remaining_payload -= len;
  *written = len;
  return SW_OK;
}

// Completes the tag and emits no data. It can also start the message itself, which covers a
// message with neither AAD nor payload. As in GCM, decryption reports a mismatch after ccm_update
// has already returned plaintext.
uint32_t ccm_final(CipherObject *o, uint32_t *written) {
  *written = 0;
  auto *c = static_cast<CcmState *>(o->state);
  if (c->failed) return kErrIncomplete;
  if (!(c->flags & (1u << 6))) {
    const uint32_t r = ccm_start(o, c);
    if (r) return r;
  }
  if (c->remaining_aad) return kErrCcmAad;
  ccm_mac_flush(c);
  uint8_t a0[16], s0[16], tag[16];
  memcpy(a0, c->ctr, 16);
  // Clears the counter field to get back to counter block 0, whose encryption masks the MAC.
  // Payload blocks start at 1, so this keystream is not shared with them.
  for (uint32_t i = c->nonce_len + 1; i < 16; i++) a0[i] = 0;
  sw_aes_encrypt(&c->key, a0, s0);
  for (int i = 0; i < 16; i++) tag[i] = c->mac[i] ^ s0[i];
  uint32_t r = SW_OK;
  if (o->flags & kEncrypt) memcpy(c->tag, tag, 16);
  else if (!(c->flags & (1u << 3)) || sw_mem_compare(o->env, tag, c->tag, c->tag_len) != 0) r = kErrTag;
  sw_wipe(tag, sizeof tag);
  sw_wipe(s0, sizeof s0);
  return r;
}

// Shared reader for 32-bit parameters: a null buffer asks for the size, a buffer must be exactly 4
// bytes, and a value that was not set yields the caller's unset code.
uint32_t read_u32(uint8_t *rbuf, uint32_t len, uint32_t *size_out, uint32_t value, bool set, uint32_t unset) {
  if (!rbuf) {
    if (size_out) *size_out = 4;
    return size_out ? SW_OK : 3;
  }
  if (len != 4) return 3;
  if (!set) return unset;
  memcpy(rbuf, &value, 4);
  return SW_OK;
}

uint32_t ccm_param(CipherObject *o, uint32_t id, uint32_t value, const uint8_t *buf, uint32_t len, uint32_t *size_out,
                   uint8_t *rbuf) {
  auto *c = static_cast<CcmState *>(o->state);
  switch (id) {
    case 10:
      if (!buf) {
        if (size_out) *size_out = 13;
        return size_out ? SW_OK : kErrNoNonce;
      }
      if (len < 7 || len > 13) return kErrNonceLen;
      // ccm_start reads the nonce from the IV field, and kIvSet stands for "nonce given", so the
      // general IV check in sw_cipher_update also holds for CCM.
      memcpy(o->iv, buf, len);
      c->nonce_len = len;
      o->flags |= kIvSet;
      return SW_OK;
    case 11: c->payload_len = value, c->flags |= 2; return SW_OK;
    case 12:
      if (value < 2 || value > 16) return kErrTagLen;
      if (value & 1) return kErrTagOdd;
      c->tag_len = value, c->flags |= 4;
      return SW_OK;
    case 13: c->aad_len = value, c->flags |= 1; return SW_OK;
    case 14:
      // The tag length must be declared before the expected tag, because ccm_final compares
      // tag_len bytes.
      if (!(c->flags & 4)) return kErrTagLen;
      if (!buf) {
        if (size_out) *size_out = 16;
        return size_out ? SW_OK : kErrNoTagBuf;
      }
      memcpy(c->tag, buf, len < 16 ? len : 16);
      c->flags |= 8;
      return SW_OK;
    case 15: return read_u32(rbuf, len, size_out, c->payload_len, c->flags & 2, kErrCcmPayloadUnset);
    case 16: return read_u32(rbuf, len, size_out, c->tag_len, c->flags & 4, kErrTagLen);
    case 17: return read_u32(rbuf, len, size_out, c->aad_len, c->flags & 1, kErrCcmAadUnset);
    case 18:
      if (!rbuf) {
        if (size_out) *size_out = 16;
        return size_out ? SW_OK : kErrNoTagBuf;
      }
      if (len > 16) return kErrTagLen;
      memcpy(rbuf, c->tag, c->tag_len < len ? c->tag_len : len);
      return SW_OK;
    default: return SW_ERR_UNSUPPORTED;
  }
}

// ---- XTS -------------------------------------------------------------------------------------------
// The tweak times alpha in GF(2^128) (IEEE 1619: little-endian, reduction 0x87).
void xts_double(uint8_t t[16]) {
  uint8_t carry = 0;
  for (int i = 0; i < 16; i++) {
    // The top bit of each byte moves into the bottom of the next. A bit leaving byte 15 is reduced
    // into byte 0: a tweak of zeros with t[15] = 0x80 becomes 0x87 followed by zeros.
    const uint8_t next = t[i] >> 7;
    t[i] = (uint8_t)(t[i] << 1 | carry);
    carry = next;
  }
  // 0 - carry is either 0 or all ones, so the reduction is applied without a branch on the tweak.
  t[0] ^= (uint8_t)(0x87 & (0 - carry));
}

// XORs the tweak before and after the block cipher. The work happens in x, so in and out may be
// the same buffer.
void xts_block(const SwAesKey &k, bool enc, const uint8_t t[16], const uint8_t *in, uint8_t *out) {
  uint8_t x[16];
  for (int i = 0; i < 16; i++) x[i] = in[i] ^ t[i];
  if (enc) sw_aes_encrypt(&k, x, x);
  else sw_aes_decrypt(&k, x, x);
  for (int i = 0; i < 16; i++) out[i] = x[i] ^ t[i];
  sw_wipe(x, sizeof x);
}

// Whole data units, no buffering. The tweak sequence runs on across units
// and calls: the IV field carries the next unit's tweak.
uint32_t xts_update(CipherObject *o, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap, uint32_t *written) {
  // Each call must bring whole data units, since nothing is held back between calls. An unset unit
  // passes this test and is reported below as kErrXtsUnit.
  if (len == 0 || len > cap || (o->unit && len % o->unit)) return kErrPartial;
  if (!o->xts_started) {
    if (!o->key2_set) return kErrXtsKey;
    if (!o->unit) return kErrXtsUnit;
    if (len % o->unit) return kErrPartial;
    // Two equal key halves are refused only when the environment provides the pairwise hook and it
    // returns 1.
    if (o->env->pairwise && o->env->pairwise() == 1 && memcmp(o->key, o->key2, o->key_len) == 0) return kErrXtsKey;
    SwAesKey tk;
    sw_aes_setkey_enc(&tk, o->key2, o->key_len);
    // Turns the IV into the first tweak in place, under the second key. The caller's IV is gone
    // from the field afterwards, so xts_started must keep this from running twice in one message.
    sw_aes_encrypt(&tk, o->iv, o->iv);
    sw_wipe(&tk, sizeof tk);
    o->xts_started = true;
  }
  const bool enc = o->flags & kEncrypt;
  SwAesKey k;
  if (enc) sw_aes_setkey_enc(&k, o->key, o->key_len);
  else sw_aes_setkey_dec(&k, o->key, o->key_len);
  uint8_t *t = o->iv;
  for (uint32_t at = 0; at < len; at += o->unit) {
    const uint8_t *p = in + at;
    uint8_t *q = out + at;
    const uint32_t tail = o->unit % 16, full = o->unit / 16;
    // With a tail, the last full block is left for the stealing step. A unit of 40 bytes has tail
    // = 8 and full = 2, so one block runs here and the remaining 24 bytes below. The 16-byte
    // minimum unit keeps full at 1 or more.
    const uint32_t plain_blocks = tail ? full - 1 : full;
    for (uint32_t j = 0; j < plain_blocks; j++) {
      xts_block(k, enc, t, p + 16 * j, q + 16 * j);
      xts_double(t);
    }
    if (tail) {  // ciphertext stealing over the last full block and the tail
      const uint8_t *pl = p + 16 * plain_blocks, *pt = pl + 16;
      uint8_t *ql = q + 16 * plain_blocks, *qt = ql + 16;
      uint8_t t2[16], cc[16], pp[16];
      memcpy(t2, t, 16);
      xts_double(t2);
      // Decryption swaps the last two tweaks: the full block stored in the last-but-one place was
      // encrypted second, with t2, and has to be undone first.
      const uint8_t *first = enc ? t : t2, *second = enc ? t2 : t;
      xts_block(k, enc, first, pl, cc);
      // The tail is read into pp before qt is written, which keeps in-place operation correct. pp
      // is then filled up with the bytes of cc that are not output.
      memcpy(pp, pt, tail);
      memcpy(pp + tail, cc + tail, 16 - tail);
      memcpy(qt, cc, tail);
      xts_block(k, enc, second, pp, ql);
      // Both tweaks have been used, so the sequence continues one step after t2.
      memcpy(t, t2, 16);
      xts_double(t);
      sw_wipe(cc, sizeof cc);
      sw_wipe(pp, sizeof pp);
    }
  }
  sw_wipe(&k, sizeof k);
  *written = len;
  return SW_OK;
}

uint32_t xts_param(CipherObject *o, uint32_t id, uint32_t value, const uint8_t *buf, uint32_t len, uint32_t *size_out,
                   uint8_t *rbuf) {
  switch (id) {
    case 19:
      if (value < 16 || value > kXtsMaxUnit) return kErrXtsUnit;
      o->unit = value;
      return SW_OK;
    case 20: return read_u32(rbuf, len, size_out, o->unit, o->unit != 0, kErrXtsUnit);
    case 21:
      if (!buf) {
        if (size_out) *size_out = o->key_len;
        return size_out ? SW_OK : kErrXtsNoKeyBuf;
      }
      if (len != o->key_len) return kErrXtsKeyLen;
      // Clears all 32 bytes first, so a shorter key does not leave the end of an earlier one
      // behind.
      sw_wipe(o->key2, sizeof o->key2);
      memcpy(o->key2, buf, len);
      o->key2_set = true;
      return SW_OK;
    default: return SW_ERR_UNSUPPORTED;
  }
}

// ---- engine operations ---------------------------------------------------------------------------
uint32_t sw_cipher_new(const SwEnvironment *env) { return sw_object_new(env, sizeof(CipherObject), SW_TAG_CIPHER); }

// cleanup must come first: it releases the separately allocated mode state, whose pointer is lost
// once the object is freed.
uint32_t sw_cipher_free(uint32_t h) {
  CipherObject *o = object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  cleanup(o);
  sw_object_free(h, o, sizeof *o);
  return SW_OK;
}

// Chooses algorithm, mode and direction, and must succeed before a key is accepted. Out-of-range
// arguments leave the object untouched; later failures come after cleanup, so the previous
// selection is gone.
uint32_t sw_cipher_select(uint32_t h, uint32_t algorithm, uint32_t mode, uint32_t impl, bool encrypt) {
  CipherObject *o = object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  if (algorithm > 4 || mode > 12 || impl > 4) return SW_ERR_BAD_ARG;
  cleanup(o);
  // Implementation 0 means the default, level 1. Values 2 to 4 pass the range check but end in
  // SW_ERR_UNSUPPORTED, which is the code select_any waits for before trying the next one.
  const uint32_t level = impl ? (impl & 0xF) : 1;
  if (level != 1 || !supported(algorithm, mode)) return SW_ERR_UNSUPPORTED;
  o->algorithm = algorithm;
  o->mode = mode;
  o->impl = level;
  if (impl != 0 && algorithm != kDes &&
      sw_permitted(o->env, algorithm == k3Des ? SW_CLASS_3DES : SW_CLASS_AES) != 1)
    return SW_ERR_NOT_PERMITTED;
  o->flags = (o->flags & ~kEncrypt) | (encrypt ? kEncrypt : 0);
  o->key_len = key_length(algorithm);
  if (mode == kGcm || mode == kCcm) {
    o->state_size = mode == kGcm ? (uint32_t)sizeof(GcmState) : (uint32_t)sizeof(CcmState);
    o->state = sw_mem_alloc(o->env, o->state_size);
    if (!o->state) {
      o->state_size = 0;
      return SW_ERR_NO_MEMORY;
    }
    // A new authenticated message needs its own nonce, so an IV set earlier does not count.
    o->flags &= ~kIvSet;
  } else if (mode == kEcb) {
    // ECB takes no IV. Marking it as set lets ECB pass the common check in update and final.
    o->flags |= kIvSet;
  }
  o->selected = true;
  return SW_OK;
}

// Drops held bytes and keeps key, flags and selection. The IV field is not rewound: after CBC,
// CTR, CTS or XTS data it holds the running value, so a new message needs its IV set again.
uint32_t sw_cipher_reset(uint32_t h) {
  CipherObject *o = object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  if (!o->selected) return SW_ERR_UNSUPPORTED;
  o->fill = 0;  // authenticated modes keep their message state: a new message needs a new selection
  sw_wipe(o->held, sizeof o->held);
  o->xts_started = false;
  return SW_OK;
}

// The generic parameters, then the mode's.
uint32_t sw_cipher_param(uint32_t h, uint32_t id, uint32_t value, const void *buf, uint32_t len, uint32_t *size_out) {
  CipherObject *o = object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  if (buf && len == 0) return SW_ERR_BAD_ARG;
  if (buf && sw_wraps(buf, len)) return SW_ERR_RANGE;
  // Read-only view of the caller's buffer. Parameters that return data cast the const away and
  // write to it, so buf must be writable for those ids.
  const auto *b = static_cast<const uint8_t *>(buf);
  switch (id) {
    case 0: o->flags = (o->flags & ~kEncrypt) | (value ? kEncrypt : 0); return SW_OK;
    case 6:
      if (!buf) {
        if (size_out) *size_out = o->key_len;
        return SW_OK;
      }
      // key_len comes from the selection, so a key can be set only after the algorithm has been
      // chosen and must have exactly its length.
      if (len != o->key_len || !o->selected) return kErrKeyLen;
      memcpy(o->key, b, len);
      o->flags |= kKeySet;
      return SW_OK;
    case 8:
      if (!buf) {
        if (size_out) *size_out = block_size(o);
        return size_out ? SW_OK : kErrNoIvBuf;
      }
      if (len != block_size(o)) return kErrIvLen;
      memcpy(o->iv, b, len);
      o->flags |= kIvSet;
      return SW_OK;
    case 9:
      if (!buf) {
        if (size_out) *size_out = block_size(o);
        return size_out ? SW_OK : kErrNoIvBuf;
      }
      if (len < block_size(o)) return kErrIvLen;
      if (!(o->flags & kIvSet)) return kErrNoIv;
      // Returns the current chaining value or counter, which after an update differs from the IV
      // that was set.
      memcpy(const_cast<uint8_t *>(b), o->iv, block_size(o));
      return SW_OK;
    case 23:
      if (value > 3) return SW_ERR_BAD_ARG;
      o->padding = value;
      return SW_OK;
    default: break;
  }
  if (!o->selected) return SW_ERR_UNSUPPORTED;
  if (o->mode == kGcm) return gcm_param(o, id, b, len, size_out, const_cast<uint8_t *>(b));
  if (o->mode == kXts) return xts_param(o, id, value, b, len, size_out, const_cast<uint8_t *>(b));
  if (o->mode == kCcm) return ccm_param(o, id, value, b, len, size_out, const_cast<uint8_t *>(b));
  return SW_ERR_UNSUPPORTED;
}

uint32_t cipher_clone(uint32_t h, uint32_t src_h) {
  CipherObject *o = object(h), *src = object(src_h);
  if (!o || !src) return SW_ERR_BAD_HANDLE;
  // Cloning onto itself must stop here, since cleanup below would destroy the source.
  if (o == src) return SW_OK;
  // Has to precede the struct copy, which overwrites o->state and would lose the old allocation.
  // After the copy the pointer is still the source's, until sw_state_copy deals with it.
  cleanup(o);
  *o = *src;
  const uint32_t r = sw_state_copy(o->env, &o->state, &o->state_size, src->state, src->state_size);
  // Without a state of its own the clone must not run, so update and final are made to refuse it.
  if (r != SW_OK) o->selected = false;
  return r;
}

// Common entry for data: checks the pointers, then key, IV and selection, and hands over to the
// mode. *written is zeroed early, so most failures report no output.
uint32_t sw_cipher_update(uint32_t h, const void *in, uint32_t len, void *out, uint32_t cap, uint32_t *written) {
  CipherObject *o = object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  if (!in) return SW_ERR_BAD_ARG;
  if (sw_wraps(in, len)) return SW_ERR_RANGE;
  uint32_t dummy = 0;
  if (!written) written = &dummy;
  *written = 0;
  if (len) {
    if (!out) return SW_ERR_BAD_ARG;
    if (sw_wraps(out, cap)) return SW_ERR_RANGE;
  }
  if (!(o->flags & kKeySet)) return kErrNoKey;
  if (!(o->flags & kIvSet)) return kErrNoIv;
  if (!o->selected) return SW_ERR_UNSUPPORTED;
  const auto *i = static_cast<const uint8_t *>(in);
  auto *w = static_cast<uint8_t *>(out);
  if (o->mode == kGcm) return gcm_update(o, i, len, w, cap, written);
  if (o->mode == kCcm) return ccm_update(o, i, len, w, cap, written);
  return block_update(o, i, len, w, cap, written);
}

// Ends the message with the same checks as update. The block modes may emit held bytes, at most 32
// for CTS, which fit in the scratch buffer; GCM and CCM deal with the tag alone.
uint32_t sw_cipher_final(uint32_t h, void *out, uint32_t cap, uint32_t *written) {
  CipherObject *o = object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  uint32_t dummy = 0;
  if (!written) written = &dummy;
  uint8_t scratch[64];  // a final without an output writes here, and it is discarded
  if (!out || !cap) out = scratch, cap = sizeof scratch;
  if (sw_wraps(out, cap)) return SW_ERR_RANGE;
  if (!(o->flags & kKeySet)) return kErrNoKey;
  if (!(o->flags & kIvSet)) return kErrNoIv;
  if (!o->selected) return SW_ERR_UNSUPPORTED;
  if (o->mode == kGcm) return gcm_final(o, written);
  if (o->mode == kCcm) return ccm_final(o, written);
  const uint32_t r = block_final(o, static_cast<uint8_t *>(out), cap, written);
  sw_wipe(scratch, sizeof scratch);
  return r;
}

uint32_t sw_cipher_update_aad(uint32_t h, const void *aad, uint32_t len) {
  CipherObject *o = object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  // The IV is not checked here because the modes do it themselves: gcm_aad looks for its nonce
  // flag, and ccm_start for kIvSet.
  if (!o->selected) return SW_ERR_UNSUPPORTED;
  if (!(o->flags & kKeySet)) return kErrNoKey;
  const auto *a = static_cast<const uint8_t *>(aad);
  if (o->mode == kGcm) return gcm_aad(o, a, len);
  if (o->mode == kCcm) return ccm_aad(o, a, len);
  return SW_ERR_UNSUPPORTED;
}

// Implementations 2, 1 and 4 in turn, moving on only while unsupported.
uint32_t select_any(uint32_t h, uint32_t algorithm, uint32_t mode, bool encrypt) {
  uint32_t r = SW_ERR_UNSUPPORTED;
  // sw_cipher_select accepts level 1, so 2 falls through and 1 is what gets selected. Another
  // result, such as SW_ERR_NOT_PERMITTED, ends the search instead of trying 4.
  static const uint32_t kOrder[] = {2u, 1u, 4u};
  for (uint32_t impl : kOrder) {
    r = sw_cipher_select(h, algorithm, mode, impl, encrypt);
    if (r != SW_ERR_UNSUPPORTED) break;
  }
  return r;
}

// One input descriptor, the first output descriptor.
bool one_in(const SwBufDesc *in, uint32_t count) { return in && count == 1; }

// Update with the whole input into the output, then final into the rest
// of it.
uint32_t data_oneshot(uint32_t h, const SwBufDesc *in, uint32_t count, const SwBufList *out) {
  if (!h || !one_in(in, count)) return SW_RES_BAD_ARG;
  // The output is optional: without a usable list the pointer is null, and sw_cipher_update then
  // accepts empty input alone.
  void *optr = out && out->count && out->bufs ? out->bufs[0].data : nullptr;
  const uint32_t olen = out && out->count && out->bufs ? out->bufs[0].len : 0;
  uint32_t wrote = 0;
  uint32_t r = sw_cipher_update(h, in->data, in->len, optr, olen, &wrote);
  uint32_t tail = 0;
  if (r == SW_OK)
    r = optr ? sw_cipher_final(h, static_cast<uint8_t *>(optr) + wrote, olen - wrote, &tail)
             : sw_cipher_final(h, nullptr, 0, &tail);
  return sw_status_map(r);
}

constexpr uint32_t kGetParamIv = 9, kGetParamTag = 18;

}  // namespace

// ---- exports ---------------------------------------------------------------------------------------
uint32_t vesk_SW_Cipher_Init(uint32_t *handle, uint32_t key_size) {
  if (!handle) return SW_RES_BAD_ARG;
  // Maps the caller's key size number to an algorithm: 0 is 128 bits, 1 is 256 and 2 is 192, so
  // the table is not in order of size.
  static const uint32_t alg[] = {kAes128, kAes256, kAes192};
  if (key_size > 2) return SW_RES_BAD_ARG;
  *handle = sw_cipher_new(sw_env_get());
  if (!*handle) return SW_RES_NO_MEMORY;
  return sw_status_map(select_any(*handle, alg[key_size], kCbc, true));
}

// The caller's handle is cleared only after the object was freed; on failure it keeps its value.
uint32_t vesk_SW_Cipher_DeInit(uint32_t *handle) {
  if (!handle) return SW_RES_BAD_ARG;
  const uint32_t r = sw_cipher_free(*handle);
  if (r == SW_OK) *handle = 0;
  return sw_status_map(r);
}

uint32_t vesk_SW_Cipher_Reset(uint32_t handle) {
  if (!handle) return SW_RES_BAD_ARG;
  return sw_status_map(sw_cipher_reset(handle));
}

uint32_t vesk_SW_CipherData(uint32_t handle, const SwBufDesc *in, uint32_t count, const SwBufList *out) {
  return data_oneshot(handle, in, count, out);
}

// Translates the exported parameter ids into the engine's, which are numbered differently. A null
// value is allowed for ids 8 and 9 because CCM can take just the length from them.
uint32_t vesk_SW_Cipher_SetParam(uint32_t handle, uint32_t id, const void *value, uint32_t len) {
  if (!handle || (!value && id != 8 && id != 9)) return SW_RES_BAD_ARG;
  CipherObject *o = object(handle);
  if (!o) return SW_RES_FAILURE;
  // Reads a 32-bit value of exactly four bytes; memcpy avoids requiring alignment of the caller's
  // pointer.
  const auto u32 = [&](uint32_t *v) {
    if (len != 4) return false;
    memcpy(v, value, 4);
    return true;
  };
  uint32_t v = 0;
  switch (id) {
    case 1:
      if (!u32(&v) || v > 1) return SW_RES_BAD_ARG;
      return sw_status_map(sw_cipher_param(handle, 0, v == SW_CIPHER_ENCRYPT ? 1 : 0, nullptr, 0, nullptr));
    case 2: return sw_status_map(sw_cipher_param(handle, 6, 0, value, len, nullptr));
    case 3:
    case 16:
      // GCM and CCM take a nonce of variable length, the other modes an IV of exactly one block.
      // Id 16 goes to the nonce in whatever mode, so modes without one report it as unsupported.
      if (id == 16 || o->mode == kCcm || o->mode == kGcm)
        return sw_status_map(sw_cipher_param(handle, 10, 0, value, len, nullptr));
      return sw_status_map(sw_cipher_param(handle, 8, 0, value, len, nullptr));
    case 4: {
      // Maps the exported mode number to the engine's: 3 is GCM and 5 is CTS, while the engine
      // uses 6 and 3 for them.
      static const uint32_t modes[] = {kEcb, kCbc, kCtr, kGcm, kCcm, kCts, kXts};
      if (!u32(&v) || v > 6) return SW_RES_BAD_ARG;
      const uint32_t algorithm = o->algorithm;
      const bool enc = o->flags & kEncrypt;
      uint8_t key[32], iv[16];
      const uint32_t kept = o->flags & (kKeySet | kIvSet);
      memcpy(key, o->key, 32);
      memcpy(iv, o->iv, 16);
      const uint32_t r = select_any(handle, algorithm, modes[v], enc);
      // Key and IV already set stay in effect.
      memcpy(o->key, key, 32);
      memcpy(o->iv, iv, 16);
      o->flags |= kept & kKeySet;
      // GCM and CCM are left out because their nonce belongs to the state that was just replaced;
      // restoring the flag would let them pass the IV check without one.
      if (o->mode != kGcm && o->mode != kCcm) o->flags |= kept & kIvSet;
      sw_wipe(key, sizeof key);
      return sw_status_map(r);
    }
    // CCM needs the AAD length in advance, and it is taken from len alone; the bytes follow
    // through the AAD call. Other modes need no announcement.
    case 8: return o->mode == kCcm ? sw_status_map(sw_cipher_param(handle, 13, len, nullptr, 0, nullptr)) : SW_RES_OK;
    case 9:
      if (o->mode == kCcm) {
        uint32_t r = sw_cipher_param(handle, 12, len, nullptr, 0, nullptr);
        // The expected tag is stored only if the direction is already decryption, so the direction
        // has to be set before the tag.
        if (r == SW_OK && !(o->flags & kEncrypt))
          r = value ? sw_cipher_param(handle, 14, 0, value, len, nullptr) : SW_ERR_BAD_ARG;
        return sw_status_map(r);
      }
      if (!value) return SW_RES_BAD_ARG;
      return sw_status_map(sw_cipher_param(handle, 14, 0, value, len, nullptr));
    case 17:
      // Only CCM must know the payload length in advance; other modes accept the parameter and
      // ignore it.
      if (o->mode != kCcm) return SW_RES_OK;
      if (!u32(&v)) return SW_RES_BAD_ARG;
      return sw_status_map(sw_cipher_param(handle, 11, v, nullptr, 0, nullptr));
    case 18:
      if (!u32(&v)) return SW_RES_BAD_ARG;
      return sw_status_map(sw_cipher_param(handle, 19, v, nullptr, 0, nullptr));
    case 19: return sw_status_map(sw_cipher_param(handle, 21, 0, value, len, nullptr));
    case 20: return SW_RES_OK;
    case 21:
      if (len != 4) return SW_RES_BAD_ARG;
      // Here value is the source handle itself, cast to a pointer, and is not dereferenced.
      return sw_status_map(cipher_clone(handle, (uint32_t)(uintptr_t)value));
    default: return SW_RES_UNSUPPORTED;
  }
}

uint32_t vesk_SW_Cipher_GetParam(uint32_t handle, uint32_t id, void *buffer, uint32_t len) {
  if (!handle || !buffer) return SW_RES_BAD_ARG;
  if (id == SW_CIPHER_PARAM_IV) return sw_status_map(sw_cipher_param(handle, kGetParamIv, 0, buffer, len, nullptr));
  if (id == SW_CIPHER_PARAM_TAG) return sw_status_map(sw_cipher_param(handle, kGetParamTag, 0, buffer, len, nullptr));
  return SW_RES_BAD_ARG;
}

uint32_t vesk_SW_AE_UpdateAAD(uint32_t handle, const void *aad, uint32_t len) {
  if (!handle || !aad || !len) return SW_RES_BAD_ARG;
  return sw_status_map(sw_cipher_update_aad(handle, aad, len));
}

uint32_t vesk_SW_AE_UpdateData(uint32_t handle, const SwBufDesc *in, uint32_t count, const SwBufList *out) {
  if (!handle || !one_in(in, count) || !out || !out->bufs || !out->bufs[0].data) return SW_RES_BAD_ARG;
  uint32_t wrote = 0;
  return sw_status_map(sw_cipher_update(handle, in->data, in->len, out->bufs[0].data, out->bufs[0].len, &wrote));
}

uint32_t vesk_SW_AE_FinalData(uint32_t handle, const SwBufDesc *in, uint32_t count, const SwBufList *out) {
  if (!handle || !one_in(in, count)) return SW_RES_BAD_ARG;
  void *optr = out && out->count && out->bufs ? out->bufs[0].data : nullptr;
  const uint32_t olen = out && out->count && out->bufs ? out->bufs[0].len : 0;
  uint8_t scratch[64];
  uint32_t wrote = 0, r = SW_OK;
  // With no last piece of data the update is skipped and final runs alone, but the input
  // descriptor must still be present.
  if (in->len)
    r = in->data ? sw_cipher_update(handle, in->data, in->len, optr ? optr : scratch, optr ? olen : 64, &wrote)
                 : SW_ERR_BAD_ARG;
  if (r == SW_OK) r = sw_cipher_final(handle, optr, olen, &wrote);
  sw_wipe(scratch, sizeof scratch);
  return sw_status_map(r);
}

// Starts as CBC encryption, like the AES version. It asks for implementation 1 explicitly, so
// triple DES passes through the permission check in sw_cipher_select.
uint32_t vesk_SW_Cipher_DES_Init(uint32_t *handle, uint32_t algorithm) {
  if (!handle || algorithm > 1) return SW_RES_BAD_ARG;
  *handle = sw_cipher_new(sw_env_get());
  if (!*handle) return SW_RES_NO_MEMORY;
  return sw_status_map(sw_cipher_select(*handle, algorithm == 0 ? kDes : k3Des, kCbc, 1, true));
}

uint32_t vesk_SW_Cipher_DES_DeInit(uint32_t *handle) { return vesk_SW_Cipher_DeInit(handle); }

uint32_t vesk_SW_Cipher_DES_SetParam(uint32_t handle, uint32_t id, const void *value, uint32_t len) {
  switch (id) {
    case SW_DES_PARAM_DIRECTION:
    case SW_DES_PARAM_KEY:
    // The id is passed on unchanged, so these three constants have to agree with the case numbers
    // in vesk_SW_Cipher_SetParam.
    case SW_DES_PARAM_IV: return vesk_SW_Cipher_SetParam(handle, id, value, len);
    case SW_DES_PARAM_MODE: {
      if (!value) return SW_RES_BAD_ARG;
      const uint8_t m = *static_cast<const uint8_t *>(value);
      if (m > 1) return SW_RES_BAD_ARG;
      // The DES interface passes the mode as one byte, while the shared setter wants four, so it
      // is widened. Values 0 and 1 mean ECB and CBC in both.
      const uint32_t wide = m;
      return vesk_SW_Cipher_SetParam(handle, SW_CIPHER_PARAM_MODE, &wide, 4);
    }
    case SW_DES_PARAM_CLONE: return vesk_SW_Cipher_SetParam(handle, SW_CIPHER_PARAM_CLONE, value, len);
    default: return SW_RES_UNSUPPORTED;
  }
}

uint32_t vesk_SW_CipherDESData(uint32_t handle, const SwBufDesc *in, uint32_t count, const SwBufList *out) {
  return vesk_SW_CipherData(handle, in, count, out);
}
