/*
 * AES and DES contexts and the remaining services (ids 49 to 69, 71, 73):
 * keys generated or imported in plain or from a key blob, CBC and ECB,
 * random bytes, blob opening, a context's kind, the log and the blob-key
 * option.
 *
 * AES-128, AES-256 and three-key triple DES run on the trusted OS's crypto
 * engine (vesk_cipher_*, one engine context for one operation, so no key
 * stays in the engine between commands); AES-192, single DES and two-key
 * triple DES on the software ciphers (mbedTLS). A two-key triple-DES key
 * (16 bytes) runs as K1 K2 K1. A key held sealed (imported from a blob) is
 * opened for one operation and wiped right after it.
 */
#include <mbedtls/aes.h>
#include <mbedtls/des.h>

#include "farrow_crypto.h"
#include "quillon_internal.h"

namespace {

/* Key-length codes. */
enum : uint32_t { kAes128, kAes192, kAes256, kDes, kDes2, kDes3, kNoKey };

// Key state for one AES or DES context. The head h stays the first member, because find_sym reads
// h.kind through a SymCtx pointer before it knows that the context is one of these. While sealed
// is 1, key holds blob bytes and must not reach a cipher directly; operation_key opens it first.
struct SymCtx {
  QCtxHead h;
  uint8_t *key;      // the plain key, or its blob when sealed
  // Derived from code as key_bytes(code) * 8, for a sealed key too, so it gives the size of the
  // cipher key and not of the blob.
  uint32_t key_bits;
  // For AES, kNoKey marks a context without a key. A DES context without one holds 0, which is no
  // DES code, so a null key is the sign to test there.
  uint32_t code;
  // Read by the blob import alone, which turns it into a key code. Generating or importing a plain
  // key sets code directly and leaves this as it was.
  uint32_t variant;  // DES: 1 single, 2 two-key, 3 three-key
  // Size of the buffer behind key: the key length when plain, the full blob length when sealed.
  // Wiping and sealed export go by this and not by key_bits.
  uint32_t key_buf_len;
  uint8_t sealed;
};

/* One operation on the crypto engine: 0 on success. The IV (block bytes)
 * becomes the last ciphertext block, as a CBC chain continues. */
int engine_run(uint32_t algorithm, const uint8_t *key, uint32_t key_len, bool enc, bool cbc, const uint8_t *in,
               uint8_t *out, uint32_t n, uint8_t *iv, uint32_t block) {
  // The context lives for this call alone: after a successful init, the steps below fall through
  // to the free even when a parameter or the cipher fails.
  vesk_cipher_ctx *e = nullptr;
  if (vesk_cipher_init(algorithm, &e) != 0) return -1;
  const uint32_t mode = cbc ? 1 : 0;
  uint8_t zero[16] = {0}, next[16];
  // The last ciphertext block is the next IV. Decryption must save it first, since out may be the
  // same buffer as in and would overwrite it.
  if (cbc && !enc) memcpy(next, in + n - block, block);
  uint32_t out_len = n;
  // Parameter 0 takes the key, 2 the mode word and 1 the IV. CBC without a caller's IV starts from
  // zeros, and ECB sets no IV at all.
  int rc = vesk_cipher_set_param(e, 0, key, key_len) == 0 && vesk_cipher_set_param(e, 2, &mode, 4) == 0 &&
                   (!cbc || vesk_cipher_set_param(e, 1, iv ? iv : zero, block) == 0)
               ? 0
               : -1;
  if (rc == 0) rc = enc ? vesk_cipher_encrypt(e, in, n, out, &out_len) : vesk_cipher_decrypt(e, in, n, out, &out_len);
  // A short result counts as a failure, so the IV below is not advanced over data that was not
  // produced.
  if (rc == 0 && out_len != n) rc = -1;
  vesk_cipher_free_ctx(e);
  // The caller's IV moves on success only. With n = 48 and block = 16, encryption copies
  // out[32..47]; decryption copies the bytes saved from in[32..47].
  if (rc == 0 && cbc && iv) memcpy(iv, enc ? out + n - block : next, block);
  q_wipe(next, sizeof next);
  return rc;
}

// Bytes of key for a code. The table is indexed by the enum, so both must keep the same order;
// kNoKey and anything above it give 0.
uint32_t key_bytes(uint32_t code) {
  static const uint32_t bytes[7] = {16, 24, 32, 8, 16, 24, 0};
  return code <= kNoKey ? bytes[code] : 0;
}

// Finds a context of either symmetric kind. The id may belong to a context of another kind, so the
// kind is checked before any field beyond the head is used. Callers that need one particular kind
// use q_find or compare the kind again.
SymCtx *find_sym(uint32_t id) {
  auto *c = static_cast<SymCtx *>(tz_crypto_find_ctx_by_id(id));
  return c && (c->h.kind == KIND_AES || c->h.kind == KIND_DES) ? c : nullptr;
}

// Returns the context to its keyless state but keeps its kind and DES variant, so a new key can
// follow. The wipe needs key_buf_len, so that field is cleared after it.
void drop_key(SymCtx *c) {
  q_wipe_free(c->key, c->key_buf_len);
  c->key = nullptr;
  c->key_buf_len = 0;
  c->key_bits = 0;
  c->code = c->h.kind == KIND_AES ? (uint32_t)kNoKey : 0u;
  c->sealed = 0;
}

// Returns 1 with the id, or 0 when memory or registration fails. The variant is stored unchecked;
// the blob import checks its range before using it.
int32_t sym_new(uint32_t kind, uint32_t variant, uint32_t *id) {
  auto *c = static_cast<SymCtx *>(vesk_malloc(sizeof(SymCtx)));
  if (!c) return 0;
  c->h.kind = kind;
  c->code = kind == KIND_AES ? (uint32_t)kNoKey : 0u;
  c->variant = variant;
  // Registration comes before the id is read, as nothing here sets h.id. If it fails, the context
  // is still owned here and is freed.
  if (!tz_crypto_create_new_ymra_node(c)) {
    vesk_free(c);
    return 0;
  }
  *id = c->h.id;
  return 1;
}

/* A plain key into the context. */
int32_t set_plain_key(SymCtx *c, uint32_t code, const uint8_t *key) {
  // The old key goes before the new buffer is allocated, so a -4 for lack of memory leaves the
  // context with no key. The caller passes a valid code and at least key_bytes(code) bytes at key.
  drop_key(c);
  const uint32_t n = key_bytes(code);
  c->key = static_cast<uint8_t *>(vesk_malloc(n));
  if (!c->key) return -4;
  memcpy(c->key, key, n);
  c->key_buf_len = n;
  c->key_bits = n * 8;
  c->code = code;
  return 1;
}

// Returns 0 if the id is not a DES context, otherwise the result of set_plain_key. The context's
// variant is neither checked nor changed.
int32_t des_key_import(uint32_t id, uint32_t code, const uint8_t *key) {
  auto *c = static_cast<SymCtx *>(q_find(id, KIND_DES));
  return c ? set_plain_key(c, code, key) : 0;
}

// Here an unknown id or wrong kind gives -1, not the 0 that other calls use.
int32_t sym_free(uint32_t id, uint32_t kind) {
  auto *c = static_cast<SymCtx *>(q_find(id, kind));
  if (!c) return -1;
  drop_key(c);
  // The node is taken out of the registry before its memory is released, so no lookup by id can
  // reach a freed context.
  tz_crypto_free_ymra_node(c);
  vesk_free(c);
  return 1;
}

// Makes a random key and stores it as a plain one. An unsupported size returns 0 and leaves the
// present key alone.
int32_t generate_key(uint32_t id, uint32_t kind, uint32_t bits) {
  auto *c = static_cast<SymCtx *>(q_find(id, kind));
  if (!c) return 0;
  uint32_t code;
  if (kind == KIND_AES) {
    if (bits != 128 && bits != 192 && bits != 256) return 0;
    // Maps 128, 192 and 256 to kAes128, kAes192 and kAes256: 192 / 64 - 2 = 1. This depends on the
    // order of the enum.
    code = bits / 64 - 2;
  } else {
    if (bits != 64 && bits != 128 && bits != 192) return 0;
    // Maps 64, 128 and 192 to kDes, kDes2 and kDes3: 128 / 64 - 1 = 1, one past kDes. The sizes
    // count all eight bits of each key byte, parity included.
    code = kDes + bits / 64 - 1;
  }
  uint8_t k[32];
  // A failed generator also costs the context its earlier key, so it cannot go on encrypting under
  // a key the caller meant to replace.
  if (!q_random(k, bits / 8)) {
    drop_key(c);
    return kind == KIND_DES ? -3 : 0;
  }
  const int32_t r = set_plain_key(c, code, k);
  // The context has its own copy by now, so the stack copy is wiped whether or not the store
  // succeeded.
  q_wipe(k, sizeof k);
  return r;
}

/* The key for one operation: the plain buffer, or the blob opened into tmp. */
const uint8_t *operation_key(SymCtx *c, uint8_t tmp[QBLOB_OVERHEAD + 32]) {
  // The null test is what stops a DES context without a key, because its code 0 would pass the
  // second test.
  if (!c->key || c->code >= kNoKey) return nullptr;
  if (!c->sealed) return c->key;
  uint32_t n = QBLOB_OVERHEAD + 32;
  // The opened length may exceed the key length, since a 24-byte key opens as 32 bytes; only a
  // shorter one is refused. The cipher then reads the first key_bytes(code) bytes.
  if (secure_blob_decapsulate(c->key, c->key_buf_len, tmp, &n) != 1 || n < key_bytes(c->code)) return nullptr;
  return tmp;
}

/* One operation: direction 0 encrypts, 1 decrypts; cbc with iv (16 bytes
 * AES, 8 DES; updated in place), else one block. */
int32_t sym_run(uint32_t id, uint32_t direction, const uint8_t *in, uint8_t *out, uint32_t n, uint8_t *iv,
                bool cbc) {
  // Returns 1 on success, -1 for a direction above 1, and 0 for an unknown id, a missing or
  // unopenable key, a bad CBC length or a cipher failure.
  SymCtx *c = find_sym(id);
  if (!c) return 0;
  if (direction > 1) return -1;
  uint8_t tmp[QBLOB_OVERHEAD + 32];
  const uint8_t *key = operation_key(c, tmp);
  if (!key) return 0;
  const bool enc = direction == 0;
  int rc = -1;
  const uint32_t block = c->h.kind == KIND_AES ? 16 : 8;
  // No padding is added, so CBC takes whole blocks only: 24 bytes suit DES but not AES. Zero is
  // refused too, since engine_run reads the last block at n - block.
  if (cbc && (n == 0 || n % block != 0)) {
    q_wipe(tmp, sizeof tmp);
    return 0;
  }
  // The engine's algorithm number is 0 for AES-128, 1 for AES-256 and 2 for three-key triple DES.
  // ECB passes one block whatever n says.
  if (c->code == kAes128 || c->code == kAes256 || c->code == kDes3) {
    rc = engine_run(c->code == kAes128 ? 0 : c->code == kAes256 ? 1 : 2, key, key_bytes(c->code), enc, cbc, in, out,
                    cbc ? n : block, iv, block);
  } else if (c->h.kind == KIND_AES) {
    mbedtls_aes_context a;
    mbedtls_aes_init(&a);
    // The AES key schedule depends on the direction, for CBC as well as ECB, so it must match the
    // mode given to the crypt call.
    rc = enc ? mbedtls_aes_setkey_enc(&a, key, key_bytes(c->code) * 8)
             : mbedtls_aes_setkey_dec(&a, key, key_bytes(c->code) * 8);
    if (rc == 0) {
      uint8_t zero[16] = {0};
      // mbedTLS advances the IV it is given in place. Without a caller's IV it advances the local
      // zeros, and the chain value is dropped.
      rc = cbc ? mbedtls_aes_crypt_cbc(&a, enc ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, n, iv ? iv : zero, in,
                                       out)
               : mbedtls_aes_crypt_ecb(&a, enc ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, in, out);
    }
    mbedtls_aes_free(&a);
  } else {
    uint8_t zero[8] = {0};
    if (c->code == kDes) {
      mbedtls_des_context d;
      mbedtls_des_init(&d);
      // For DES the direction lies in the key schedule; the ECB call below takes no mode argument,
      // so a wrong schedule would silently run the other way.
      rc = enc ? mbedtls_des_setkey_enc(&d, key) : mbedtls_des_setkey_dec(&d, key);
      if (rc == 0)
        rc = cbc ? mbedtls_des_crypt_cbc(&d, enc ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, n, iv ? iv : zero, in,
                                         out)
                 : mbedtls_des_crypt_ecb(&d, in, out);
      mbedtls_des_free(&d);
    } else {
      mbedtls_des3_context d;
      mbedtls_des3_init(&d);
      if (c->code == kDes2)
        rc = enc ? mbedtls_des3_set2key_enc(&d, key) : mbedtls_des3_set2key_dec(&d, key);
      else
        rc = enc ? mbedtls_des3_set3key_enc(&d, key) : mbedtls_des3_set3key_dec(&d, key);
      if (rc == 0)
        rc = cbc ? mbedtls_des3_crypt_cbc(&d, enc ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, n, iv ? iv : zero,
                                          in, out)
                 : mbedtls_des3_crypt_ecb(&d, in, out);
      mbedtls_des3_free(&d);
    }
  }
  // When the key was sealed, tmp holds it in plain, so it is wiped after success and cipher
  // failure alike.
  q_wipe(tmp, sizeof tmp);
  return rc == 0 ? 1 : 0;
}

}  // namespace

int32_t ymra_crypto_aes_des_keyblob_import(uint32_t id, bool des, const uint8_t *blob, uint32_t b) {
  SymCtx *c = find_sym(id);
  // The command's family must match the context's kind, so an AES blob command cannot put a key
  // into a DES context.
  if (!c || (c->h.kind == KIND_DES) != des) return 0;
  uint32_t code;
  if (des) {
    // The variant can come unchecked from the init request, so it is checked here before it
    // becomes a code.
    if (c->variant < 1 || c->variant > 3) return -1;
    // Variants 1, 2 and 3 become kDes (3), kDes2 (4) and kDes3 (5).
    code = c->variant + 2;
  } else {
    // An AES context that already has a key keeps that key's size: after AES-256, a blob holding
    // 16 bytes is refused below.
    code = c->code <= kAes256 ? c->code : kNoKey;
  }
  /* The blob must open (its tag verify) and hold a key of the size the
   * context or, for a fresh AES context, the content asks for. */
  uint8_t plain[64];
  uint32_t n = sizeof plain;
  if (secure_blob_decapsulate(blob, b, plain, &n) != 1) return 0;
  // Only the length n is needed from here on. The context stores the blob itself, and
  // operation_key opens it again for each operation.
  q_wipe(plain, sizeof plain);
  if (code == kNoKey) {
    if (n != 16 && n != 32) return 0;  // a 24-byte key opens as 32 padded bytes
    code = n == 16 ? kAes128 : kAes256;
  }
  if (n < key_bytes(code)) return 0;
  // The old key is dropped once the blob has passed its checks, so a refused blob leaves the
  // context usable. A failed allocation after this point leaves it with no key.
  drop_key(c);
  c->key = static_cast<uint8_t *>(vesk_malloc(b));
  if (!c->key) return 0;
  memcpy(c->key, blob, b);
  c->key_buf_len = b;
  c->key_bits = key_bytes(code) * 8;
  c->code = code;
  c->sealed = 1;
  return 1;
}

namespace {

/* The key of a context of that kind sealed into blob (*len bytes of room,
 * then the blob's length); no blob: the length needed. -1 for too little
 * room. */
int32_t keyblob_export(uint32_t id, uint32_t kind, uint8_t *blob, uint32_t *len) {
  auto *c = static_cast<SymCtx *>(q_find(id, kind));
  if (!c || !c->key || c->code >= kNoKey) return 0;
  // A sealed key is handed back as the very blob that was imported, without opening it. A plain
  // key is sealed by secure_blob_encapsulate below.
  if (c->sealed) {
    if (!blob) {
      *len = c->key_buf_len;
      return 1;
    }
    // Too little room leaves *len unchanged here; a caller learns the size by calling with no
    // blob.
    if (*len < c->key_buf_len) return -1;
    memcpy(blob, c->key, c->key_buf_len);
    *len = c->key_buf_len;
    return 1;
  }
  return secure_blob_encapsulate(c->key, key_bytes(c->code), blob, len);
}

/* ---- handlers ------------------------------------------------------------------------ */
void h_aes_init(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 4, 16)) return;
  uint32_t id = 0;
  const int32_t r = sym_new(KIND_AES, 0, &id);
  q_answer_create(io, r, id);
}
void h_des_init(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 8, 16)) return;
  uint32_t id = 0;
  const int32_t r = ymra_crypto_des_init(&id, q_rd32(req + 4));
  q_answer_create(io, r, id);
}
void h_generate(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 12, 12)) return;
  const uint32_t id = q_rd32(req + 4), bits = q_rd32(req + 8);
  // The command id is read from the first word of the response buffer. Two ids share this handler,
  // and anything but the AES one is taken as DES.
  q_answer(io, q_rd32(rsp) == AES_GENERATE_KEY_ID ? ymra_crypto_aes_generate_key(id, bits)
                                                  : ymra_crypto_des_generate_key(id, bits));
}

void ymra_crypto_tz_aes_des_enc_dec_func(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  // This first check covers the fixed fields so that they can be read; the exact check follows
  // once n is known.
  if (!q_fits(io, 37, 29)) return;
  const uint32_t cmd = q_rd32(rsp);
  if (cmd != AES_CBC_ENCDEC_ID && cmd != AES_ECB_ENCDEC_ID && cmd != DES_CBC_ENCDEC_ID && cmd != DES_ECB_ENCDEC_ID) {
    q_status(io, -9);
    q_result(io, 0);
    return;
  }
  const bool cbc = cmd == AES_CBC_ENCDEC_ID || cmd == DES_CBC_ENCDEC_ID;
  const bool aes = cmd == AES_CBC_ENCDEC_ID || cmd == AES_ECB_ENCDEC_ID;
  // ECB handles a single block, so the request's length word at offset 12 counts for CBC only.
  const uint32_t n = cbc ? q_rd32(req + 12) : aes ? 16 : 8;
  // The request has 36 bytes before the data and the response 28. The sum is 64-bit, so a length
  // near 2^32 cannot wrap to a small number and pass.
  if (!q_fits(io, 36ull + n, 28ull + n)) return;
  const uint32_t id = q_rd32(req + 4);
  SymCtx *c = find_sym(id);
  // A context of the other family is treated as not found, and the answer is then result 0.
  if (c && (c->h.kind == KIND_AES) != aes) c = nullptr;
  uint8_t *iv = nullptr;
  // The IV is copied into the response and advanced there, so the caller gets the value for its
  // next CBC call. DES uses the first 8 of the 16 bytes. If the flag is not 1, CBC starts from a
  // zero IV.
  if (q_rd32(req + 16) == 1) {
    memcpy(rsp + 12, req + 20, 16);
    iv = rsp + 12;
  }
  const uint32_t direction = q_rd32(req + 8);
  const uint8_t *in = req + 36;
  uint8_t *out = rsp + 28;
  int32_t r = 0;
  if (c && aes)
    r = cbc ? ymra_crypto_aes_cbc_encdec(id, direction, in, out, n, iv) : ymra_crypto_aes_ecb_encdec(id, direction, in, out);
  else if (c)
    r = cbc ? ymra_crypto_des_cbc_encdec(id, direction, in, out, n, iv) : ymra_crypto_des_ecb_encdec(id, direction, in, out);
  q_answer(io, r);
}

void ymra_crypto_tz_aes_des_external_key_import_func(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 13, 12)) return;
  const uint32_t cmd = q_rd32(rsp);
  uint32_t len, kind, code;
  switch (cmd) {
    case AES_EXTERNAL_KEY_IMPORT_ID:
      len = q_rd32(req + 8);
      kind = KIND_AES;
      // Only AES takes its length from the request. Any length other than 16, 24 or 32 becomes
      // kNoKey and is answered with -1 before the key bytes are touched.
      code = len == 16 ? kAes128 : len == 24 ? kAes192 : len == 32 ? kAes256 : kNoKey;
      break;
    case DES_3_2_EXTERNAL_KEY_IMPORT_ID: len = 16, kind = KIND_DES, code = kDes2; break;
    case DES_3_3_EXTERNAL_KEY_IMPORT_ID: len = 24, kind = KIND_DES, code = kDes3; break;
    case DES_EXTERNAL_KEY_IMPORT_ID: len = 8, kind = KIND_DES, code = kDes; break;
    default:
      q_status(io, -9);
      q_result(io, 0);
      return;
  }
  if (code == kNoKey) {
    q_answer(io, -1);
    return;
  }
  // The key starts at offset 12, so an AES-256 import needs a request of 44 bytes.
  if (!q_fits(io, 12ull + len, 12)) return;
  const uint32_t id = q_rd32(req + 4);
  const uint8_t *key = req + 12;
  q_answer(io, kind == KIND_AES    ? ymra_crypto_aes_externalkey_import(id, key, len)
               : code == kDes2 ? ymra_crypto_3des_2externalkey_import(id, key)
               : code == kDes3 ? ymra_crypto_3des_3externalkey_import(id, key)
                               : ymra_crypto_des_externalkey_import(id, key));
}

void h_blob_import(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  uint32_t b;
  if (!q_blob_request(io, &b)) return;
  // Any id other than the AES one is taken as DES, so a further id given to this handler would
  // need its own case.
  q_answer(io, ymra_crypto_aes_des_keyblob_import(q_rd32(req + 4), q_rd32(rsp) != AES_KEYBLOB_IMPORT_ID, req + 12, b));
}

void h_blob_export(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 12, 17)) return;
  uint32_t cap = q_rd32(req + 8);
  // A capacity of 0 asks for the length only, so no room for a blob is required. Otherwise the
  // response must hold 16 bytes plus the whole capacity.
  if (cap && !q_fits(io, 12, 16ull + cap)) return;
  const uint32_t id = q_rd32(req + 4);
  uint8_t *blob = cap ? rsp + 16 : nullptr;
  const int32_t r = q_rd32(rsp) == AES_KEYBLOB_EXPORT_ID ? ymra_crypto_aes_keyblob_export(id, blob, &cap)
                                                         : ymra_crypto_des_keyblob_export(id, blob, &cap);
  // The export call has replaced cap with the blob's length, or the length needed. The word is
  // written on failure too, so it means something only together with the result.
  q_wr32(rsp + 12, cap);
  q_answer(io, r);
}

void h_sym_free(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 8, 12)) return;
  q_answer_free(io, q_rd32(rsp) == AES_FREE_ID ? ymra_crypto_aes_deinit : ymra_crypto_des_deinit, 32);
}

void h_prng(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 8, 17)) return;
  const uint32_t n = q_rd32(req + 4);
  q_status(io, 0);
  // The answer is set to result 0 and length 0 first; the paths that yield no bytes then need no
  // further writes.
  q_result(io, 0);
  q_wr32(rsp + 12, 0);
  // A request above 512 skips the room check because ymra_crypto_prng_get_data refuses it without
  // writing, and the preset answer stands.
  if (n <= 512 && !q_fits(io, 8, 16ull + n)) {
    q_status(io, 0);
    return;
  }
  const uint32_t got = ymra_crypto_prng_get_data(rsp + 16, n);
  q_wr32(rsp + 12, got);
  if (got) q_result(io, 1);
}

/* Opening a blob for the normal world would hand it the plain key: the
 * command answers -1 (blobs are opened only inside Quillon). */
void h_key_export(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 13, 17)) return;
  q_status(io, -1);
  q_result(io, 0);
}

void h_get_algo(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 8, 16)) return;
  const uint32_t id = q_rd32(req + 4);
  // An unknown id is not reported through the status: whatever ymra_crypto_get_algo returns goes
  // out with result 1.
  q_wr32(rsp + 12, ymra_crypto_get_algo(&id));
  q_status(io, 0);
  q_result(io, 1);
}

void h_get_log(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  // The layout is 12 bytes of header, 2048 of log and a length word at 2060, 2064 in all. As
  // ymra_get_log returns -9, the answer is status -9, result 0 and length 0.
  if (!q_fits(io, 4, 2064)) return;
  const int32_t n = ymra_get_log(rsp + 12, 2048);
  q_wr32(rsp + 2060, n < 0 ? 0 : (uint32_t)n);
  q_status(io, n < 0 ? -9 : 0);
  q_result(io, n < 0 ? 0 : 1);
}

void h_hwkey(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!q_fits(io, 8, 12)) return;
  const uint32_t option = q_rd32(req + 4);
  // Only option 0 calls ymra_crypto_set_hwkey_option, and a non-zero return from it becomes status
  // -1.
  if (option == 0 && ymra_crypto_set_hwkey_option(0) != 0) {
    q_status(io, -1);
    q_result(io, 0);
    return;
  }
  q_status(io, 0);
  q_result(io, 1);
}

}  // namespace

// Changes the size that the next blob import expects; a key already in the context keeps its code
// and goes on working. Returns 0 for a variant outside 1 to 3.
int32_t q_des_set_variant(uint32_t id, uint32_t variant) {
  auto *c = static_cast<SymCtx *>(q_find(id, KIND_DES));
  if (!c || variant < 1 || variant > 3) return 0;
  c->variant = variant;
  return 1;
}

int32_t ymra_crypto_aes_init(uint32_t *out_id) { return sym_new(KIND_AES, 0, out_id); }

int32_t ymra_crypto_aes_externalkey_import(uint32_t id, const uint8_t *key, uint32_t len) {
  auto *c = static_cast<SymCtx *>(q_find(id, KIND_AES));
  if (!c) return 0;
  if (len != 16 && len != 24 && len != 32) return -1;
  // Lengths 16, 24 and 32 give codes 0, 1 and 2, as 24 / 8 - 2 = 1; the length check above keeps
  // the subtraction from wrapping.
  return set_plain_key(c, len / 8 - 2, key);
}

int32_t ymra_crypto_aes_ecb_encdec(uint32_t id, uint32_t direction, const uint8_t *in, uint8_t *out) {
  return sym_run(id, direction, in, out, 16, nullptr, false);
}

int32_t ymra_crypto_aes_cbc_encdec(uint32_t id, uint32_t direction, const uint8_t *in, uint8_t *out, uint32_t n,
                                   uint8_t *iv) {
  return sym_run(id, direction, in, out, n, iv, true);
}

int32_t ymra_crypto_aes_deinit(uint32_t id) { return sym_free(id, KIND_AES); }

int32_t ymra_crypto_des_init(uint32_t *out_id, uint32_t variant) { return sym_new(KIND_DES, variant, out_id); }

int32_t ymra_crypto_aes_generate_key(uint32_t id, uint32_t bits) { return generate_key(id, KIND_AES, bits); }
int32_t ymra_crypto_des_generate_key(uint32_t id, uint32_t bits) { return generate_key(id, KIND_DES, bits); }

/* A plain DES key of the length the command fixes: 8 bytes single DES, 16
 * two-key and 24 three-key triple DES. */
int32_t ymra_crypto_des_externalkey_import(uint32_t id, const uint8_t *key) { return des_key_import(id, kDes, key); }
int32_t ymra_crypto_3des_2externalkey_import(uint32_t id, const uint8_t *key) { return des_key_import(id, kDes2, key); }
int32_t ymra_crypto_3des_3externalkey_import(uint32_t id, const uint8_t *key) { return des_key_import(id, kDes3, key); }

int32_t ymra_crypto_des_ecb_encdec(uint32_t id, uint32_t direction, const uint8_t *in, uint8_t *out) {
  return sym_run(id, direction, in, out, 8, nullptr, false);
}
int32_t ymra_crypto_des_cbc_encdec(uint32_t id, uint32_t direction, const uint8_t *in, uint8_t *out, uint32_t n,
                                   uint8_t *iv) {
  return sym_run(id, direction, in, out, n, iv, true);
}

int32_t ymra_crypto_aes_keyblob_export(uint32_t id, uint8_t *blob, uint32_t *len) {
  return keyblob_export(id, KIND_AES, blob, len);
}
int32_t ymra_crypto_des_keyblob_export(uint32_t id, uint8_t *blob, uint32_t *len) {
  return keyblob_export(id, KIND_DES, blob, len);
}

int32_t ymra_crypto_des_deinit(uint32_t id) { return sym_free(id, KIND_DES); }

uint32_t ymra_crypto_prng_get_data(uint8_t *out, uint32_t n) {
  // The handler relies on this limit: a count of 0 or above 512 must return 0 with out untouched,
  // since h_prng does not check the room for larger counts.
  if (n > 512 || n == 0) return 0;
  return vesk_prng_getdata(out, n);
}

/* Quillon keeps no log text. */
int32_t ymra_get_log(uint8_t *, uint32_t) { return -9; }

// Fills the dispatch table slots of these services. Where several ids share a handler, it tells
// them apart by the command word at the start of the response buffer, so a new id here also needs
// a look at that handler's branches.
void q_register_sym(QHandler *t) {
  t[AES_INIT_ID] = h_aes_init;
  t[AES_GENERATE_KEY_ID] = h_generate;
  t[AES_CBC_ENCDEC_ID] = t[AES_ECB_ENCDEC_ID] = t[DES_CBC_ENCDEC_ID] = t[DES_ECB_ENCDEC_ID] = ymra_crypto_tz_aes_des_enc_dec_func;
  t[AES_EXTERNAL_KEY_IMPORT_ID] = t[DES_3_2_EXTERNAL_KEY_IMPORT_ID] = t[DES_3_3_EXTERNAL_KEY_IMPORT_ID] =
      t[DES_EXTERNAL_KEY_IMPORT_ID] = ymra_crypto_tz_aes_des_external_key_import_func;
  t[AES_KEYBLOB_IMPORT_ID] = t[DES_KEYBLOB_IMPORT_ID] = h_blob_import;
  t[AES_KEYBLOB_EXPORT_ID] = t[DES_KEYBLOB_EXPORT_ID] = h_blob_export;
  t[AES_FREE_ID] = t[DES_DEINIT_ID] = h_sym_free;
  t[DES_INIT_ID] = h_des_init;
  t[DES_GENERATE_KEY_ID] = h_generate;
  t[PRNG_ID] = h_prng;
  t[KEY_EXPORT_ID] = h_key_export;
  t[GET_ALGO_ID] = h_get_algo;
  t[GET_LOG_ID] = h_get_log;
  t[HWKEY_OPTION_ID] = h_hwkey;
}
