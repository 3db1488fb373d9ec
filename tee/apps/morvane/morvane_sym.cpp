// The AES and HMAC entries of the algorithm table: key generation and raw
// import, the begin checks (purposes, modes, paddings, nonces, MAC
// lengths), and the splitting of data into blocks across update and
// finish. The whole key material is secret.
#include "morvane_internal.h"

namespace {

// The AES block size in bytes. It is also the capacity of the hold buffer in ECB, CBC and CTR, so
// changing it would break the length arithmetic in update and finish alike.
constexpr uint32_t kBlock = 16;

bool aes_size_ok(uint32_t bits) { return bits == 128 || bits == 192 || bits == 256; }

// Fills key_material with key_size.v / 8 random bytes, so 256 bits give 32. The size must already
// be checked by the caller. The pointer in key_material is overwritten, so the record must arrive
// without a buffer.
int32_t random_key(km_operation *op) {
  const uint32_t n = op->keyblob.p.key_size.v / 8;
  KmBytes &m = op->keyblob.key_material;
  m.data = static_cast<uint8_t *>(km_zalloc(n));
  if (!m.data) return KM_E_MEMORY;
  // The length is stored before the random fill, so a failed fill leaves a buffer whose size is
  // known to whoever releases the record.
  m.len = n;
  if (!km_random(m.data, n)) {
    KM_LOG("%s: km_platform_prng_getdata failed", __func__);
    return KM_E_UNKNOWN;
  }
  return 0;
}

// Settles the key size without touching the key bytes. A declared size must match the data
// exactly; with none declared, the size is derived from the length, so 32 bytes set key_size to
// 256. The callers run it before their own size checks, which read the value it may have just
// written.
int32_t raw_import(km_operation *op, uint32_t format, uint32_t len) {
  KmTeeParams &p = op->keyblob.p;
  if (format != 3) {
    KM_LOG("Unsupported key import format in %s", __func__);
    KM_LOG("key format: %u", (unsigned)format);
    return KM_E_UNSUPPORTED_KEY_FORMAT;
  }
  if (p.key_size.v) {
    // The remainder test is needed because the division rounds down: a declared size of 129 bits
    // would otherwise match 16 bytes.
    if (len != p.key_size.v / 8 || p.key_size.v % 8) return KM_E_IMPORT_PARAMETER_MISMATCH;
  } else {
    // The largest length whose bit count still fits 32 bits: 0x1FFFFFFF * 8 is 0xFFFFFFF8, while
    // one byte more would wrap to 0.
    if (len > 0x1FFFFFFFu) return KM_E_IMPORT_PARAMETER_MISMATCH;
    p.key_size = {1, len * 8};
  }
  return 0;
}

// Gives the operation its own copy of the imported bytes. It runs last in both imports, so a
// refused key leaves no allocation behind.
int32_t copy_material(km_operation *op, const uint8_t *data, uint32_t len) {
  KmBytes &m = op->keyblob.key_material;
  m.data = static_cast<uint8_t *>(km_zalloc(len));
  if (!m.data) return KM_E_MEMORY;
  memcpy(m.data, data, len);
  m.len = len;
  return 0;
}

// Passes the full range of key_material to encryptDecryptKeyBlob, because a symmetric key has no
// public part to leave in the clear. The lengths are fixed here at 16 for iv and 12 for tag, so
// the caller's buffers must be at least that large.
int32_t whole_secret(km_operation *op, uint32_t dir, uint8_t *iv, uint8_t *tag) {
  KmBytes &m = op->keyblob.key_material;
  return encryptDecryptKeyBlob(dir, m.data, m.len, iv, 16, tag, 12, op);
}

// Refuses before looking at its arguments, so the caller's output buffer and length stay as they
// were.
int32_t no_export(uint32_t, km_operation *, uint8_t *, uint32_t, uint32_t *) {
  KM_LOG("Key export not supported in %s", __func__);
  return KM_E_UNSUPPORTED_KEY_FORMAT;
}

int32_t never_public(km_operation *, uint8_t *flag) {
  *flag = 0;
  return 0;
}

// ---- AES -----------------------------------------------------------------------------------
int32_t aes_generate(km_operation *op) {
  KmTeeParams &p = op->keyblob.p;
  if (!aes_size_ok(p.key_size.v)) {
    KM_LOG("%s: km_is_key_size_valid failed: %u", __func__, (unsigned)p.key_size.v);
    return KM_E_UNSUPPORTED_KEY_SIZE;
  }
  // A key that allows GCM must carry a minimum tag length in bits, from 64 to 128 in whole bytes:
  // 96 passes, 100 does not. aes_begin later holds the tag length of an operation against this
  // minimum.
  if (km_list_has(p.modes, p.n_modes, KM_MODE_GCM)) {
    if (!p.min_mac_length.present) return KM_E_MISSING_MIN_MAC_LENGTH;
    const uint32_t m = p.min_mac_length.v;
    if (m < 64 || m > 128 || m % 8) {
      KM_LOG("%s: km_is_min_mac_length_valid failed", __func__);
      return KM_E_UNSUPPORTED_MIN_MAC_LENGTH;
    }
  }
  return random_key(op);
}

// The size test has to follow raw_import, which may have derived the size from the data. With no
// declared size, 24 bytes become 192 bits and pass, while 20 bytes become 160 and are refused.
int32_t aes_import(uint32_t format, km_operation *op, const uint8_t *data, uint32_t len) {
  if (const int32_t r = raw_import(op, format, len)) return r;
  if (!aes_size_ok(op->keyblob.p.key_size.v)) return KM_E_UNSUPPORTED_KEY_SIZE;
  return copy_material(op, data, len);
}

// The buffer is attached to the nonce before it is filled, so after a failed random call it still
// belongs to the operation, with its length set.
int32_t new_nonce(KmBytes *n, uint32_t len) {
  n->data = static_cast<uint8_t *>(km_zalloc(len));
  if (!n->data) return KM_E_MEMORY;
  n->len = len;
  if (!km_random(n->data, len)) {
    KM_LOG("%s: km_platform_prng_getdata failed:%u while getting IV", __func__, (unsigned)len);
    return KM_E_UNKNOWN;
  }
  return 0;
}

// Decides where the nonce comes from; need is in bytes. Encryption accepts a caller's nonce only
// if the key has caller_nonce set and the length is exact, and otherwise draws a random one into
// the operation.
int32_t nonce_validations(km_operation *op, uint32_t need) {
  KmAlgCtx &a = op->alg;
  if (a.purpose.v == KM_PURPOSE_ENCRYPT) {
    if (a.nonce.len) {
      if (!op->keyblob.p.caller_nonce) return KM_E_CALLER_NONCE_PROHIBITED;
      return a.nonce.len == need ? 0 : KM_E_INVALID_NONCE;
    }
    return new_nonce(&a.nonce, need);
  }
  // Decryption cannot make up a nonce, so a missing one, with length 0, fails the same comparison
  // as one of the wrong length.
  return a.nonce.len == need ? 0 : KM_E_INVALID_NONCE;
}

// Any mode other than ECB, CBC or CTR maps to GCM, so this may be called only after the switch in
// aes_begin has turned unknown modes away.
uint32_t sw_mode(uint32_t m) {
  return m == KM_MODE_ECB ? SW_CIPHER_MODE_ECB
         : m == KM_MODE_CBC ? SW_CIPHER_MODE_CBC
         : m == KM_MODE_CTR ? SW_CIPHER_MODE_CTR
                            : SW_CIPHER_MODE_GCM;
}

// Checks the request against the key's own lists first, then prepares the nonce, and creates the
// cipher context last. The order fixes which error is returned when several apply. A refusal after
// the nonce step leaves the nonce in the operation, while a failed cipher setup releases the
// context here.
int32_t aes_begin(km_operation *op) {
  KmAlgCtx &a = op->alg;
  KmTeeParams &p = op->keyblob.p;
  if (!a.purpose.present || a.purpose.v > KM_PURPOSE_DECRYPT) return KM_E_UNSUPPORTED_PURPOSE;
  if (!km_list_has(p.purposes, p.n_purposes, a.purpose.v)) return KM_E_INCOMPATIBLE_PURPOSE;
  if (!a.mode.present) return KM_E_UNSUPPORTED_BLOCK_MODE;
  if (!km_list_has(p.modes, p.n_modes, a.mode.v)) return KM_E_INCOMPATIBLE_BLOCK_MODE;
  const uint32_t pad = a.padding.present ? a.padding.v : 0;
  int32_t r = 0;
  switch (a.mode.v) {
    case KM_MODE_ECB: break;
    case KM_MODE_CBC: r = nonce_validations(op, 16); break;
    case KM_MODE_CTR:
      if (pad != KM_PAD_NONE) return KM_E_INCOMPATIBLE_PADDING;
      r = nonce_validations(op, 16);
      break;
    case KM_MODE_GCM:
      // mac_length is in bits. This range makes mac_length / 8 lie between 1 and 16, which
      // aes_finish relies on when it copies the tag out of a 16-byte array and aes_update when it
      // sizes the hold-back buffer.
      if (a.mac_length < 8 || a.mac_length > 128 || a.mac_length % 8) return KM_E_UNSUPPORTED_MAC_LENGTH;
      if (p.min_mac_length.present && a.mac_length < p.min_mac_length.v) return KM_E_INVALID_MAC_LENGTH;
      if (pad != KM_PAD_NONE) return KM_E_INCOMPATIBLE_PADDING;
      // GCM takes a 12-byte nonce here, whereas CBC and CTR take a full 16-byte block.
      r = nonce_validations(op, 12);
      break;
    default: return KM_E_UNSUPPORTED_BLOCK_MODE;
  }
  if (r) return r;
  if (pad != KM_PAD_NONE && pad != KM_PAD_PKCS7) return KM_E_UNSUPPORTED_PADDING;
  if (!km_list_has(p.paddings, p.n_paddings, pad)) return KM_E_INCOMPATIBLE_PADDING;
  const uint32_t bits = p.key_size.v;
  // The stored length is compared with the declared size because the key parameter below is passed
  // as bits / 8 bytes; a shorter buffer would be read past its end.
  if (!aes_size_ok(bits) || op->keyblob.key_material.len != bits / 8) return KM_E_UNSUPPORTED_KEY_SIZE;
  if (vesk_SW_Cipher_Init(&a.cipher, bits == 128 ? SW_CIPHER_AES128 : bits == 256 ? SW_CIPHER_AES256
                                                                                   : SW_CIPHER_AES192) != 0)
    return KM_E_UNKNOWN;
  const uint32_t dir = a.purpose.v == KM_PURPOSE_ENCRYPT ? SW_CIPHER_ENCRYPT : SW_CIPHER_DECRYPT;
  const uint32_t mode = sw_mode(a.mode.v);
  // Each step runs only while the status is still zero, so the first failure skips the rest and
  // reaches the single release below. ECB gets no IV, as it has no chaining value.
  uint32_t s = vesk_SW_Cipher_SetParam(a.cipher, SW_CIPHER_PARAM_DIRECTION, &dir, 4);
  if (!s) s = vesk_SW_Cipher_SetParam(a.cipher, SW_CIPHER_PARAM_MODE, &mode, 4);
  if (!s) s = vesk_SW_Cipher_SetParam(a.cipher, SW_CIPHER_PARAM_KEY, op->keyblob.key_material.data, bits / 8);
  if (!s && a.mode.v != KM_MODE_ECB) s = vesk_SW_Cipher_SetParam(a.cipher, SW_CIPHER_PARAM_IV, a.nonce.data, a.nonce.len);
  if (s) {
    vesk_SW_Cipher_DeInit(&a.cipher);
    return KM_E_UNKNOWN;
  }
  return 0;
}

// One call into the cipher for ECB, CBC or CTR, the chaining value kept
// in the operation's nonce between calls.
int32_t aes_data(km_operation *op, const uint8_t *in, uint32_t n, uint8_t *out, bool chain = true) {
  KmAlgCtx &a = op->alg;
  if (!n) return 0;
  // The stored value is loaded before each call, so the nonce and not the cipher context is the
  // authority on the chaining state. That is what lets CTR run a partial block with chain off and
  // later repeat it under the same counter.
  if (a.mode.v != KM_MODE_ECB && vesk_SW_Cipher_SetParam(a.cipher, SW_CIPHER_PARAM_IV, a.nonce.data, a.nonce.len))
    return KM_E_UNKNOWN;
  SwBufDesc i{const_cast<uint8_t *>(in), n}, o{out, n};
  SwBufList ol{&o, 1};
  if (vesk_SW_CipherData(a.cipher, &i, 1, &ol) != 0) return KM_E_UNKNOWN;
  // Reads back the value for the next block and writes it over the nonce. After the first chained
  // call the nonce is therefore no longer the initial one, and code that reports the nonce to the
  // caller has to read it before then.
  if (chain && a.mode.v != KM_MODE_ECB && n % kBlock == 0 &&
      vesk_SW_Cipher_GetParam(a.cipher, SW_CIPHER_PARAM_IV, a.nonce.data, a.nonce.len))
    return KM_E_UNKNOWN;
  return 0;
}

// Allocates the hold buffer on first use and ignores cap afterwards. That works because the mode
// is the same throughout an operation: GCM decryption asks for the tag length, the other modes for
// one block.
int32_t need_buf(KmAlgCtx &a, uint32_t cap) {
  if (a.buf) return 0;
  a.buf = static_cast<uint8_t *>(km_zalloc(cap));
  if (!a.buf) return KM_E_MEMORY;
  a.buf_cap = cap;
  a.buf_fill = 0;
  return 0;
}

// Output room check: every byte written is counted against *out_len.
struct Out {
  uint8_t *p;
  uint32_t cap, n = 0;
  // Subtracts instead of adding, so a large k cannot wrap around. It relies on n never passing
  // cap, hence the check before each write.
  bool room(uint32_t k) const { return cap - n >= k; }
};

// On entry *out_len is the room in out, on success the bytes written. A null out counts as no
// room, which is fine while the input is merely held. Success takes all the input. In each mode
// the room check precedes any change to held bytes or chaining value, so a refusal for lack of
// room leaves them untouched.
int32_t aes_update(km_operation *op, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len,
                   uint32_t *consumed) {
  if (!out_len || !consumed) return KM_E_INVALID_ARGUMENT;
  KmAlgCtx &a = op->alg;
  Out o{out, out ? *out_len : 0};
  *consumed = 0;
  const bool dec = a.purpose.v == KM_PURPOSE_DECRYPT;
  int32_t r = 0;
  if (a.mode.v == KM_MODE_GCM) {
    // In decryption the tag is the end of the input, and update cannot know where the end is. It
    // therefore keeps the newest tag-length bytes back. Encryption holds nothing, and its data
    // goes straight through.
    const uint32_t hold = dec ? a.mac_length / 8 : 0;
    if (hold && (r = need_buf(a, hold))) return r;
    // Bytes leave the hold-back buffer only when newer bytes push them out.
    const uint64_t total = (uint64_t)a.buf_fill + len;
    // Example with a 16-byte tag, 10 bytes held and 20 arriving: total is 30, so 14 are released,
    // 10 from the buffer and 4 from the input, and the other 16 are held. As the buffer never
    // holds more than hold bytes, release is at most len and fits 32 bits.
    const uint32_t release = total > hold ? (uint32_t)(total - hold) : 0;
    if (!o.room(release) || (release && !out)) return KM_E_INSUFFICIENT_BUFFER;
    const uint32_t from_buf = release < a.buf_fill ? release : a.buf_fill;
    SwBufList ol;
    SwBufDesc d;
    if (from_buf) {
      SwBufDesc i{a.buf, from_buf};
      d = {out, from_buf};
      ol = {&d, 1};
      if (vesk_SW_AE_UpdateData(a.cipher, &i, 1, &ol)) return KM_E_UNKNOWN;
      // The ranges can overlap, so memmove is required. With 16 held and 5 arriving, 5 leave, 11
      // move to the front and the 5 new ones go behind them.
      memmove(a.buf, a.buf + from_buf, a.buf_fill - from_buf);
      a.buf_fill -= from_buf;
    }
    const uint32_t direct = release - from_buf;
    if (direct) {
      SwBufDesc i{const_cast<uint8_t *>(in), direct};
      d = {out + from_buf, direct};
      ol = {&d, 1};
      if (vesk_SW_AE_UpdateData(a.cipher, &i, 1, &ol)) return KM_E_UNKNOWN;
    }
    if (len > direct) {
      memcpy(a.buf + a.buf_fill, in + direct, len - direct);
      a.buf_fill += len - direct;
    }
    *out_len = release;
    *consumed = len;
    return 0;
  }
  if ((r = need_buf(a, kBlock))) return r;
  uint32_t at = 0;
  if (a.mode.v == KM_MODE_CTR) {
    // A partial block is produced at once and kept, so that the next
    // update completes it under the same counter. The cipher only ever
    // sees whole blocks (a held one zero-filled), so its counter state
    // matches the chaining value kept here.
    if (!o.room(len) || (len && !out)) return KM_E_INSUFFICIENT_BUFFER;
    uint8_t blk[kBlock];
    while (at < len) {
      // old is how much of this block earlier rounds or calls already delivered, so just the k
      // bytes from blk + old are new output. With updates of 5 and then 20 bytes, the second call
      // emits 11 bytes that complete the first block and move the counter on, then 9 from the next
      // block, which stays held.
      const uint32_t old = a.buf_fill;
      const uint32_t k = len - at < kBlock - old ? len - at : kBlock - old;
      memcpy(a.buf + old, in + at, k);
      a.buf_fill += k;
      at += k;
      if (a.buf_fill == kBlock) {
        if ((r = aes_data(op, a.buf, kBlock, blk))) return r;  // reads the next counter back
        a.buf_fill = 0;
      } else {
        // Zero filling does not disturb the result: in counter mode an output byte depends on the
        // keystream and the input byte at its own position, and the filler's output is not copied
        // out.
        uint8_t tmp[kBlock] = {};
        memcpy(tmp, a.buf, a.buf_fill);
        r = aes_data(op, tmp, kBlock, blk, false);  // the counter stays for the block's rest
        km_wipe(tmp, sizeof tmp);
        if (r) return r;
      }
      memcpy(o.p + o.n, blk + old, k);
      o.n += k;
    }
    km_wipe(blk, sizeof blk);
    *out_len = o.n;
    *consumed = len;
    return 0;
  }
  // ECB and CBC: blocks out, a partial block held; a PKCS#7 decryption
  // holds the last whole block for finish.
  const bool hold_last = dec && a.padding.v == KM_PAD_PKCS7;
  uint64_t avail = (uint64_t)a.buf_fill + len;
  uint64_t blocks = avail / kBlock;
  // With 32 bytes available one block is produced and 16 bytes stay held, since that block may
  // carry the padding. With 33, both blocks are produced and one byte is held, because more
  // ciphertext must follow.
  if (hold_last && blocks && avail % kBlock == 0) blocks--;
  const uint32_t produce = (uint32_t)(blocks * kBlock);
  if (!o.room(produce) || (produce && !out)) return KM_E_INSUFFICIENT_BUFFER;
  if (blocks && a.buf_fill) {
    // k is 0 when a PKCS#7 decryption held a complete block; that block is then processed as it
    // stands, without new input.
    const uint32_t k = kBlock - a.buf_fill;
    memcpy(a.buf + a.buf_fill, in, k);
    at = k;
    if ((r = aes_data(op, a.buf, kBlock, o.p))) return r;
    o.n = kBlock;
    a.buf_fill = 0;
    blocks--;
  }
  const uint32_t direct = (uint32_t)(blocks * kBlock);
  if ((r = aes_data(op, in + at, direct, o.p + o.n))) return r;
  o.n += direct;
  at += direct;
  // What is left is less than a block, or exactly one when the last block is held back, so it fits
  // the 16-byte buffer.
  memcpy(a.buf + a.buf_fill, in + at, len - at);
  a.buf_fill += len - at;
  *out_len = o.n;
  *consumed = len;
  return 0;
}

// Sends the final input through aes_update so that buffering follows the same rules, then closes
// the mode: tag, padding or nothing. The signature arguments are ignored, as a GCM tag arrives at
// the end of the input. out_len must not be null, because it is written on success even when out
// is null.
int32_t aes_finish(km_operation *op, const uint8_t *in, uint32_t in_len, const uint8_t *, uint32_t,
                   uint8_t *out, uint32_t *out_len) {
  KmAlgCtx &a = op->alg;
  // The full capacity is kept apart because aes_update replaces its length argument with the bytes
  // written. The tag or last block is then placed behind those bytes and checked against the
  // original room.
  const uint32_t cap = out ? *out_len : 0;
  uint32_t wrote = 0;
  if (in_len) {
    uint32_t consumed = 0, n = cap;
    const int32_t r = aes_update(op, in, in_len, out, &n, &consumed);
    if (r) return r;
    if (consumed != in_len) return KM_E_INVALID_INPUT_LENGTH;
    wrote = n;
  }
  Out o{out, cap, wrote};
  if (a.purpose.v > KM_PURPOSE_DECRYPT) {
    KM_LOG("Invalid Purpose:%u", (unsigned)a.purpose.v);
    return KM_E_INCOMPATIBLE_PURPOSE;
  }
  const bool dec = a.purpose.v == KM_PURPOSE_DECRYPT;
  int32_t r = 0;
  switch (a.mode.v) {
    case KM_MODE_GCM: {
      SwBufDesc none{nullptr, 0};
      const uint32_t t = a.mac_length / 8;
      if (!dec) {
        // The tag is complete only once all data has been finalised, so it is read after this
        // call.
        if (vesk_SW_AE_FinalData(a.cipher, &none, 1, nullptr)) return KM_E_UNKNOWN;
        if (!out || !o.room(t)) return KM_E_INSUFFICIENT_BUFFER;
        uint8_t tag[16];
        if (vesk_SW_Cipher_GetParam(a.cipher, SW_CIPHER_PARAM_TAG, tag, 16)) return KM_E_UNKNOWN;
        // The whole 16-byte tag is fetched and cut to the requested length: a mac_length of 96
        // appends the first 12 bytes.
        memcpy(o.p + o.n, tag, t);
        o.n += t;
      } else {
        // Anything but a full buffer means the whole input was shorter than the tag. Exactly t
        // bytes here are the tag, since update has already passed on everything before them.
        if (a.buf_fill != t) {
          KM_LOG("Aead tag not set %s", __func__);
          return KM_E_UNSUPPORTED_MAC_LENGTH;
        }
        // The expected tag must be set before the final call, which does the comparison. Both
        // failures are reported with the same code.
        if (vesk_SW_Cipher_SetParam(a.cipher, SW_CIPHER_PARAM_TAG, a.buf, t)) return KM_E_VERIFICATION_FAILED;
        if (vesk_SW_AE_FinalData(a.cipher, &none, 1, nullptr)) return KM_E_VERIFICATION_FAILED;
      }
      break;
    }
    case KM_MODE_CTR: break;
    case KM_MODE_ECB:
    case KM_MODE_CBC:
      if (a.padding.v == KM_PAD_PKCS7) {
        // An empty message may reach this point without any update having allocated the buffer,
        // yet PKCS#7 encryption still has to produce a block for it.
        if ((r = need_buf(a, kBlock))) return r;
        uint8_t blk[kBlock];
        if (!dec) {
          // Encryption never holds a full block, so the padding is 1 to 16 bytes: 13 held bytes
          // get three bytes of 3, and an empty buffer gets a whole block of sixteen 16s.
          const uint8_t pad = (uint8_t)(kBlock - a.buf_fill);
          memset(a.buf + a.buf_fill, pad, pad);
          if (!out || !o.room(kBlock)) return KM_E_INSUFFICIENT_BUFFER;
          if ((r = aes_data(op, a.buf, kBlock, o.p + o.n))) return r;
          o.n += kBlock;
        } else {
          // Valid padded ciphertext is a non-empty multiple of 16, for which update has kept
          // exactly one block. After 20 bytes, 4 are held and the input is refused.
          if (a.buf_fill != kBlock) {
            KM_LOG("Invalid last blk size in %s", __func__);
            return KM_E_INVALID_INPUT_LENGTH;
          }
          if ((r = aes_data(op, a.buf, kBlock, blk))) return r;
          const uint8_t p = blk[kBlock - 1];
          // The range is tested before the loop because p comes from the data and is used as an
          // index bound; a value above 16 would read in front of blk.
          bool ok = p >= 1 && p <= kBlock;
          for (uint32_t i = 0; ok && i < p; i++) ok = blk[kBlock - 1 - i] == p;
          if (!ok) {
            KM_LOG("pad_len: %u", (unsigned)p);
            km_wipe(blk, sizeof blk);
            return KM_E_INVALID_ARGUMENT;
          }
          // A block made up entirely of padding leaves nothing to write, so a null out is accepted
          // in that case.
          if (!o.room(kBlock - p) || (kBlock - p && !out)) return KM_E_INSUFFICIENT_BUFFER;
          memcpy(o.p + o.n, blk, kBlock - p);
          o.n += kBlock - p;
        }
        km_wipe(blk, sizeof blk);
        a.buf_fill = 0;
      } else if (a.buf_fill) {
        // Without padding, left-over bytes mean the message was not a multiple of 16 and cannot be
        // completed.
        return KM_E_INVALID_INPUT_LENGTH;
      }
      break;
    default:
      KM_LOG("Invalid Mode: %u for purpose:%u", (unsigned)a.mode.v, (unsigned)a.purpose.v);
      return KM_E_INCOMPATIBLE_BLOCK_MODE;
  }
  *out_len = o.n;
  return 0;
}

// Releases just the cipher context; the nonce and the hold buffer remain attached to the
// operation.
int32_t aes_abort(km_operation *op) {
  if (op->alg.cipher) vesk_SW_Cipher_DeInit(&op->alg.cipher);
  return 0;
}

// ---- HMAC ----------------------------------------------------------------------------------
int32_t hmac_generate(km_operation *op) {
  KmTeeParams &p = op->keyblob.p;
  // An HMAC key is tied to exactly one digest, since hmac_begin takes digests[0] without asking
  // the request. Values 1 to 6 are those km_digest_bits has an entry for.
  if (p.n_digests != 1 || p.digests[0] < 1 || p.digests[0] > 6) return KM_E_UNSUPPORTED_DIGEST;
  if (p.key_size.v < 64 || p.key_size.v % 8) return KM_E_UNSUPPORTED_KEY_SIZE;
  if (!p.min_mac_length.present) return KM_E_MISSING_MIN_MAC_LENGTH;
  if (p.min_mac_length.v < 64 || p.min_mac_length.v % 8) return KM_E_UNSUPPORTED_MIN_MAC_LENGTH;
  return random_key(op);
}

int32_t hmac_import(uint32_t format, km_operation *op, const uint8_t *data, uint32_t len) {
  if (const int32_t r = raw_import(op, format, len)) return r;
  // raw_import lets empty data through when no size is declared, so the empty key has to be
  // refused here. Unlike AES, any other whole number of bytes is accepted.
  if (!len) return KM_E_IMPORT_PARAMETER_MISMATCH;
  return copy_material(op, data, len);
}

int32_t hmac_begin(km_operation *op) {
  KmAlgCtx &a = op->alg;
  KmTeeParams &p = op->keyblob.p;
  if (!a.purpose.present || (a.purpose.v != KM_PURPOSE_SIGN && a.purpose.v != KM_PURPOSE_VERIFY))
    return KM_E_UNSUPPORTED_PURPOSE;
  if (!km_list_has(p.purposes, p.n_purposes, a.purpose.v)) return KM_E_INCOMPATIBLE_PURPOSE;
  if (p.n_digests != 1 || p.digests[0] < 1 || p.digests[0] > 6) return KM_E_INCOMPATIBLE_DIGEST;
  // The digest comes from the key, and it must be set before the MAC length check and
  // km2_hmac_init, which both read it.
  a.digest = {1, p.digests[0]};
  // Only signing has its MAC length fixed at begin; for verification the length is that of the
  // signature given to finish. With SHA-256, 128 yields a 16-byte MAC and 264 is refused as longer
  // than the digest.
  if (a.purpose.v == KM_PURPOSE_SIGN) {
    if (!a.mac_length || a.mac_length % 8 || a.mac_length > km_digest_bits(a.digest.v))
      return KM_E_UNSUPPORTED_MAC_LENGTH;
    if (p.min_mac_length.present && a.mac_length < p.min_mac_length.v) return KM_E_INVALID_MAC_LENGTH;
  }
  return km2_hmac_init(op) != 0 ? KM_E_UNKNOWN : 0;
}

// Hashing gives no output before finish, so *out_len becomes 0. The helpers clear the hmac handle
// when they fail, so a further update after a failure is refused by the first test.
int32_t hmac_update(km_operation *op, const uint8_t *in, uint32_t len, uint8_t *, uint32_t *out_len,
                    uint32_t *consumed) {
  if (!op || !op->alg.hmac || !out_len || !consumed) return KM_E_INVALID_ARGUMENT;
  if (len && km2_hmac_update(op, in, len) != 0) return KM_E_UNKNOWN;
  *consumed = len;
  *out_len = 0;
  return 0;
}

// Computes the full MAC once, then either cuts it for signing or compares it for verification.
// km2_hmac_final frees the context whatever the outcome, so finish cannot be called again, not
// even after a refusal for a short output buffer.
int32_t hmac_finish(km_operation *op, const uint8_t *in, uint32_t in_len, const uint8_t *sig, uint32_t sig_len,
                    uint8_t *out, uint32_t *out_len) {
  KmAlgCtx &a = op->alg;
  if (!a.hmac) return KM_E_INVALID_ARGUMENT;
  if (in_len && km2_hmac_update(op, in, in_len) != 0) return KM_E_UNKNOWN;
  // Sized for the longest digest in the table, 512 bits.
  uint8_t mac[64];
  if (km2_hmac_final(op, mac, sizeof mac) != 0) return KM_E_UNKNOWN;
  const uint32_t full = km_digest_bits(a.digest.v) / 8;
  int32_t r = 0;
  if (a.purpose.v == KM_PURPOSE_SIGN) {
    const uint32_t n = a.mac_length / 8;
    if (!out || !out_len || *out_len < n) {
      r = KM_E_INSUFFICIENT_BUFFER;
    } else {
      memcpy(out, mac, n);
      *out_len = n;
    }
  } else {
    // With SHA-256 and a minimum of 128 bits, 16 to 32 bytes are compared over their own length,
    // 15 give an invalid length and 33 a failed verification. The separate test for zero matters
    // when the minimum is 0, where an empty signature would otherwise compare as equal.
    const uint32_t min = op->keyblob.p.min_mac_length.v / 8;
    // A MAC longer than the digest is compared only as far as the digest
    // goes and refused: it cannot be this HMAC's.
    if (!sig || sig_len < min || sig_len == 0) r = KM_E_INVALID_MAC_LENGTH;
    else if (sig_len > full || vesk_memcmp_ct(sig, mac, sig_len) != 0) r = KM_E_VERIFICATION_FAILED;
    if (out_len) *out_len = 0;
  }
  // Reached by the refusals above as well, because the buffer holds the full MAC even when a
  // shorter one was asked for.
  km_wipe(mac, sizeof mac);
  return r;
}

int32_t hmac_abort(km_operation *op) {
  km2_hmac_free(op);
  return 0;
}

}  // namespace

// The initialisers are positional, so their order must follow the members of KmAlgorithmEntry.
// Both entries share the last three functions, as neither kind of key has a public half.
const KmAlgorithmEntry km_aes_entry = {KM_ALG_AES, aes_generate, aes_begin, aes_update, aes_finish, aes_abort,
                                       aes_import, no_export, never_public, whole_secret};
const KmAlgorithmEntry km_hmac_entry = {KM_ALG_HMAC, hmac_generate, hmac_begin, hmac_update, hmac_finish,
                                        hmac_abort, hmac_import, no_export, never_public, whole_secret};
