/*
 * Digests, HMAC and CMAC: the contexts that live between commands and the
 * one-shot commands (ids 2 to 21).
 *
 * Digests and HMAC run on mbedTLS's message-digest layer (ids 1..8: MD2,
 * MD4, MD5, SHA-1, SHA-224, SHA-256, SHA-384, SHA-512). CMAC (SP 800-38B)
 * is Quillon's own, over one of its AES contexts, so a CMAC key runs on
 * the same cipher as any AES key of its size.
 */
#include <mbedtls/md.h>

#include "quillon_internal.h"

namespace {

// Serves digest, HMAC and CMAC commands in two styles: one-shot calls that do the whole job at
// once, and contexts that are created, set up, fed, finished and freed by separate commands. A
// handler measures the request and response with q_fits, calls an operation and turns its result
// into the answer's status and result words. Operations look their context up by id and kind in
// the shared context list, so an id of the wrong family is refused. Setup must come before update
// and final, because it creates the mbedTLS state or CMAC engine they work on.
const mbedtls_md_type_t kMdTypes[9] = {MBEDTLS_MD_NONE,   MBEDTLS_MD_MD2,    MBEDTLS_MD_MD4,
                                       MBEDTLS_MD_MD5,    MBEDTLS_MD_SHA1,   MBEDTLS_MD_SHA224,
                                       MBEDTLS_MD_SHA256, MBEDTLS_MD_SHA384, MBEDTLS_MD_SHA512};
// Output bytes, indexed by the same digest id as kMdTypes, so the two tables must stay in step.
// Entry 0 gives length 0 for a context that has no digest yet.
const uint32_t kMdLens[9] = {0, 16, 16, 16, 20, 28, 32, 48, 64};

// Null for an id outside 1..8, and also for a digest that the linked mbedTLS was built without.
// Callers treat both as an unsupported algorithm, even though kMdLens still has a length for the
// second.
const mbedtls_md_info_t *md_info(uint32_t alg) { return alg >= 1 && alg <= 8 ? mbedtls_md_info_from_type(kMdTypes[alg]) : nullptr; }

/* Digest and HMAC context: kind 0 until a digest is set up, then the digest
 * id; HMAC contexts keep kind 9 and the digest id beside it. */
struct MdCtx {
  // Must stay the first member: the context list hands back plain pointers that are read as a
  // QCtxHead before the kind tells which record they belong to.
  QCtxHead h;
  // Null until a setup succeeds; the operations test it to tell a context that is ready from one
  // that was only created.
  mbedtls_md_context_t *md;
  // Digest id, stored only after md_info accepted it, so final_len can index kMdLens with it
  // unchecked.
  uint32_t alg;
};

// Builds a state ready for use, or returns null with nothing left allocated. A digest state is
// started here and can take data at once; an HMAC state is only set up, since starting it needs
// the key, which ymra_crypto_hmac_setup supplies.
mbedtls_md_context_t *md_state(uint32_t alg, bool hmac) {
  const mbedtls_md_info_t *info = md_info(alg);
  if (!info) return nullptr;
  auto *s = static_cast<mbedtls_md_context_t *>(vesk_malloc(sizeof(mbedtls_md_context_t)));
  if (!s) return nullptr;
  // Has to precede setup, so that mbedtls_md_free on the failure path meets an initialised
  // structure.
  mbedtls_md_init(s);
  if (mbedtls_md_setup(s, info, hmac ? 1 : 0) != 0 || (!hmac && mbedtls_md_starts(s) != 0)) {
    mbedtls_md_free(s);
    vesk_free(s);
    return nullptr;
  }
  return s;
}

void md_state_free(mbedtls_md_context_t *s) {
  if (!s) return;
  mbedtls_md_free(s);
  vesk_free(s);
}

// Makes the record and enters it in the context list, whose call fills in the id that the init
// operations read back. Only the kind is written here; md and alg are read later as null and 0, so
// the record has to start out zeroed.
MdCtx *new_md(uint32_t kind) {
  auto *c = static_cast<MdCtx *>(vesk_malloc(sizeof(MdCtx)));
  if (!c) return nullptr;
  c->h.kind = kind;
  if (!tz_crypto_create_new_ymra_node(c)) {
    vesk_free(c);
    return nullptr;
  }
  return c;
}

/* A digest context: kind 1..8 once set up, 0 before. */
MdCtx *find_md(uint32_t id) {
  auto *c = static_cast<MdCtx *>(tz_crypto_find_ctx_by_id(id));
  // Kind 0 passes too, so that setup can find a context that has no digest yet; update and final
  // therefore check md themselves.
  return c && c->h.kind <= 8 ? c : nullptr;
}

}  // namespace

/* ---- digest operations -------------------------------------------------------------- */
int32_t ymra_crypto_md_init(uint32_t *id) {
  MdCtx *c = new_md(0);
  if (!c) return 0;
  *id = c->h.id;
  return 1;
}
int32_t ymra_crypto_md_setup(uint32_t id, uint32_t alg) {
  MdCtx *c = find_md(id);
  // A second setup is refused, so a running digest can't be swapped or restarted under the same
  // id.
  if (!c || c->md || !md_info(alg)) return -1;
  c->md = md_state(alg, false);
  if (!c->md) return 0;
  // Kind and alg change only once the state exists. When md_state fails the context is still of
  // kind 0 with a null md, and setup can be tried again.
  c->h.kind = alg;
  c->alg = alg;
  return 1;
}
int32_t ymra_crypto_md_update(uint32_t id, const uint8_t *d, uint32_t n) {
  MdCtx *c = find_md(id);
  if (!c || !c->md) return -1;
  return mbedtls_md_update(c->md, d, n) == 0 ? 1 : 0;
}
// out must have room for the digest's full length; nothing here checks it. h_final and q_final_ctx
// measure it through final_len first.
int32_t ymra_crypto_md_final(uint32_t id, uint8_t *out) {
  MdCtx *c = find_md(id);
  if (!c || !c->md) return -1;
  return mbedtls_md_finish(c->md, out) == 0 ? 1 : 0;
}
int32_t ymra_crypto_md_deinit(uint32_t id) {
  MdCtx *c = find_md(id);
  if (!c || !c->md) return -1;
  md_state_free(c->md);
  tz_crypto_free_ymra_node(c);
  vesk_free(c);
  return 1;
}

/* ---- HMAC operations ---------------------------------------------------------------- */
int32_t ymra_crypto_hmac_init(uint32_t *id) {
  MdCtx *c = new_md(KIND_HMAC);
  if (!c) return 0;
  *id = c->h.id;
  return 1;
}
// Algorithm 0 on a context that already has a state skips the rebuild and only rekeys it.
// Algorithm 0 on a fresh context falls into the rebuild and gets -1, as md_info(0) is null.
int32_t ymra_crypto_hmac_setup(uint32_t id, uint32_t alg, const uint8_t *key, uint32_t k) {
  auto *c = static_cast<MdCtx *>(q_find(id, KIND_HMAC));
  if (!c) return 0;
  if (alg != 0 || !c->md) {
    md_state_free(c->md);
    // The old state is gone before the new algorithm is checked. After a bad id the context
    // therefore has no state, and update, final and reset answer 0 until a setup succeeds.
    c->md = nullptr;
    if (!md_info(alg)) return -1;
    c->md = md_state(alg, true);
    if (!c->md) return 0;
    c->alg = alg;
  }
  if (k && mbedtls_md_hmac_starts(c->md, key, k) != 0) return 0;
  if (!k && mbedtls_md_hmac_starts(c->md, key, 0) != 0) return 0;
  return 1;
}
int32_t ymra_crypto_hmac_update(uint32_t id, const uint8_t *d, uint32_t n) {
  auto *c = static_cast<MdCtx *>(q_find(id, KIND_HMAC));
  if (!c || !c->md) return 0;
  return mbedtls_md_hmac_update(c->md, d, n) == 0 ? 1 : 0;
}
int32_t ymra_crypto_hmac_final(uint32_t id, uint8_t *out) {
  auto *c = static_cast<MdCtx *>(q_find(id, KIND_HMAC));
  if (!c || !c->md) return 0;
  return mbedtls_md_hmac_finish(c->md, out) == 0 ? 1 : 0;
}
// Starts a new message under the key already set, without needing the key again; mbedTLS keeps the
// padded key in the state.
int32_t ymra_crypto_hmac_reset(uint32_t id) {
  auto *c = static_cast<MdCtx *>(q_find(id, KIND_HMAC));
  if (!c || !c->md) return 0;
  return mbedtls_md_hmac_reset(c->md) == 0 ? 1 : 0;
}
// Works on a context that was never set up, since md_state_free accepts null. The node leaves the
// list before the record is freed, so no lookup can return a dead pointer.
int32_t ymra_crypto_hmac_deinit(uint32_t id) {
  auto *c = static_cast<MdCtx *>(q_find(id, KIND_HMAC));
  if (!c) return 0;
  md_state_free(c->md);
  tz_crypto_free_ymra_node(c);
  vesk_free(c);
  return 1;
}

namespace {

/* ---- CMAC engine ---------------------------------------------------------------------- */
constexpr int kCmacBadInput = -0x6100, kCmacAlloc = -0x6180, kCmacKey = -0x6480;

struct CmacEngine {
  uint32_t aes;  // the AES context's id
  // Bytes waiting in block, 0 to 16. A full 16 is a normal resting value, because the last block
  // can't be processed until it is known to be the last.
  uint32_t pending;
  // Chaining value: the encryption of the latest block processed, all zero at the start of a
  // message.
  uint8_t state[16];
  uint8_t block[16];
};
struct CmacCtx {
  QCtxHead h;
  uint32_t set_up;
  // Null until a setup succeeds and again after one that fails; update and final then answer 0.
  CmacEngine *e;
};

// Writes *out only on success, so a caller that starts from null can pass the pointer to
// sw_cipher_cmac_free either way. A failure to get the AES context is reported as an allocation
// error.
int sw_cipher_cmac_init(CmacEngine **out) {
  auto *e = static_cast<CmacEngine *>(vesk_malloc(sizeof(CmacEngine)));
  if (!e) return kCmacAlloc;
  if (ymra_crypto_aes_init(&e->aes) != 1) {
    vesk_free(e);
    return kCmacAlloc;
  }
  *out = e;
  return 0;
}
void sw_cipher_cmac_free(CmacEngine *e) {
  if (!e) return;
  // The engine holds its cipher only by id, so the AES context must be released before the record
  // with that id is wiped.
  ymra_crypto_aes_deinit(e->aes);
  q_wipe_free(e, sizeof *e);
}
int sw_cipher_cmac_setup(CmacEngine *e, const uint8_t *key, uint32_t k) {
  if (!e || !key) return kCmacBadInput;
  return ymra_crypto_aes_externalkey_import(e->aes, key, k) == 1 ? 0 : kCmacKey;
}
// One CBC-MAC step: state becomes AES(state xor in). Callers keep the last block away from here
// until it has been masked with a subkey.
int cmac_block(CmacEngine *e, const uint8_t in[16]) {
  uint8_t x[16];
  for (int i = 0; i < 16; i++) x[i] = e->state[i] ^ in[i];
  const int r = ymra_crypto_aes_ecb_encdec(e->aes, 0, x, e->state) == 1 ? 0 : kCmacKey;
  q_wipe(x, sizeof x);
  return r;
}
// Buffers data and encrypts a full block only when more bytes follow it. With 20 bytes on an empty
// engine, the first pass stores 16, the second encrypts them and stores 4, leaving pending at 4.
// With exactly 16 bytes nothing is encrypted and pending stays 16. An empty update is an error,
// not a no-op.
int sw_cipher_cmac_update(CmacEngine *e, const uint8_t *d, uint32_t n) {
  if (!e || !d || n == 0) return kCmacBadInput;
  /* The last block of the data stays pending: finish treats it. */
  while (n) {
    if (e->pending == 16) {
      const int r = cmac_block(e, e->block);
      if (r) return r;
      e->pending = 0;
    }
    const uint32_t take = 16 - e->pending < n ? 16 - e->pending : n;
    memcpy(e->block + e->pending, d, take);
    e->pending += take;
    d += take;
    n -= take;
  }
  return 0;
}
// Doubling in GF(2^128), used to derive the CMAC subkeys: a one-bit left shift of the big-endian
// block, with 0x87 folded into the last byte when the top bit falls out. A block of 0x80 followed
// by zeros becomes fifteen zero bytes and 0x87.
void cmac_double(uint8_t b[16]) {
  const uint8_t carry = b[0] >> 7;
  for (int i = 0; i < 15; i++) b[i] = (uint8_t)(b[i] << 1 | b[i + 1] >> 7);
  b[15] = (uint8_t)(b[15] << 1);
  if (carry) b[15] ^= 0x87;
}
// Masks and encrypts the held-back block to give the tag, and writes out only on success. With no
// data at all it yields the MAC of the empty message, although update refuses empty input.
int sw_cipher_cmac_finish(CmacEngine *e, uint8_t out[16]) {
  if (!e || !out) return kCmacBadInput;
  uint8_t k[16] = {0}, last[16] = {0};
  // Encrypting the zero block in place gives the value both subkeys come from: doubled once for a
  // complete last block, twice for a short one.
  int r = ymra_crypto_aes_ecb_encdec(e->aes, 0, k, k) == 1 ? 0 : kCmacKey;
  if (r == 0) {
    cmac_double(k);
    if (e->pending == 16) {
      memcpy(last, e->block, 16);
    } else {
      cmac_double(k);
      memcpy(last, e->block, e->pending);
      // Padding is a single 0x80 byte and then the zeros last began with. Five pending bytes put
      // it at index 5. It can't overrun, since this branch has pending below 16.
      last[e->pending] = 0x80;
    }
    for (int i = 0; i < 16; i++) last[i] ^= k[i];
    r = cmac_block(e, last);
    if (r == 0) memcpy(out, e->state, 16);
  }
  q_wipe(k, sizeof k);
  q_wipe(last, sizeof last);
  // Clearing the state also rewinds the engine, on failure as well as success: the key stays in
  // the AES context, and the next update begins a new message.
  q_wipe(e->state, sizeof e->state);
  q_wipe(e->block, sizeof e->block);
  e->pending = 0;
  return r;
}

// Drops the message so far but keeps the AES key, so no new setup is needed.
int sw_cipher_cmac_reset(CmacEngine *e) {
  q_wipe(e->state, sizeof e->state);
  q_wipe(e->block, sizeof e->block);
  e->pending = 0;
  return 0;
}

// The steps run only while r is 0, and the single free at the end covers every outcome, since e is
// still null when init fails.
int sw_cipher_cmac(const uint8_t *key, uint32_t k, const uint8_t *d, uint32_t n, uint8_t *out) {
  if (!key || !d || !out) return kCmacBadInput;
  CmacEngine *e = nullptr;
  int r = sw_cipher_cmac_init(&e);
  if (r == 0) r = sw_cipher_cmac_setup(e, key, k);
  if (r == 0) r = sw_cipher_cmac_update(e, d, n);
  if (r == 0) r = sw_cipher_cmac_finish(e, out);
  sw_cipher_cmac_free(e);
  return r;
}

}  // namespace

int32_t ymra_crypto_cmac_init(uint32_t *id) {
  auto *c = static_cast<CmacCtx *>(vesk_malloc(sizeof(CmacCtx)));
  if (!c) return 0;
  c->h.kind = KIND_CMAC;
  if (!tz_crypto_create_new_ymra_node(c)) {
    vesk_free(c);
    return 0;
  }
  *id = c->h.id;
  return 1;
}
int32_t ymra_crypto_cmac_setup(uint32_t id, const uint8_t *key, uint32_t k) {
  auto *c = static_cast<CmacCtx *>(q_find(id, KIND_CMAC));
  if (!c) return 0;
  // Each setup starts from a new engine, so no chaining state from an earlier key or message
  // carries over. A failed setup therefore also loses the old key.
  sw_cipher_cmac_free(c->e);
  c->e = nullptr;
  if (sw_cipher_cmac_init(&c->e) != 0) return 0;
  if (sw_cipher_cmac_setup(c->e, key, k) != 0) {
    sw_cipher_cmac_free(c->e);
    c->e = nullptr;
    return 0;
  }
  c->set_up = 2;
  return 1;
}
int32_t ymra_crypto_cmac_update(uint32_t id, const uint8_t *d, uint32_t n) {
  auto *c = static_cast<CmacCtx *>(q_find(id, KIND_CMAC));
  return c && c->e && sw_cipher_cmac_update(c->e, d, n) == 0 ? 1 : 0;
}
int32_t ymra_crypto_cmac_final(uint32_t id, uint8_t *out) {
  auto *c = static_cast<CmacCtx *>(q_find(id, KIND_CMAC));
  return c && c->e && sw_cipher_cmac_finish(c->e, out) == 0 ? 1 : 0;
}
// Succeeds on a context that has no engine yet, as there is nothing to rewind; the HMAC
// counterpart answers 0 in that case.
int32_t ymra_crypto_cmac_reset(uint32_t id) {
  auto *c = static_cast<CmacCtx *>(q_find(id, KIND_CMAC));
  if (!c) return 0;
  if (c->e) sw_cipher_cmac_reset(c->e);
  return 1;
}
int32_t ymra_crypto_cmac_deinit(uint32_t id) {
  auto *c = static_cast<CmacCtx *>(q_find(id, KIND_CMAC));
  if (!c) return 0;
  sw_cipher_cmac_free(c->e);
  tz_crypto_free_ymra_node(c);
  vesk_free(c);
  return 1;
}

// A success doesn't clear it, so it means something only right after a call that returned false.
int32_t last_err = 0;  // the error of the last failed one-shot CMAC

bool ymra_crypto_cmac(uint32_t alg, const uint8_t *key, uint32_t k, const uint8_t *d, uint32_t n, uint8_t *out) {
  // The key length must match the id: 1 takes 16 bytes, 2 takes 24 and 3 takes 32. The range test
  // on alg comes first, so the subtraction can't wrap.
  if (alg < 1 || alg > 3 || k != 16 + 8 * (alg - 1) || n == 0) {
    last_err = -1;
    return false;
  }
  const int r = sw_cipher_cmac(key, k, d, n, out);
  if (r) last_err = r;
  return r == 0;
}

namespace {

/* ---- handlers --------------------------------------------------------------------------- */
QIo io_of(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) { return QIo{req, rl, rsp, sl}; }

void h_create(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl, int32_t (*op)(uint32_t *)) {
  const QIo io = io_of(req, rl, rsp, sl);
  // 16 response bytes are the 12-byte header plus the new id.
  if (!q_fits(io, 4, 16)) return;
  uint32_t id = 0;
  const int32_t r = op(&id);
  q_answer_create(io, r, id);
}
void h_md_init(const uint8_t *a, uint32_t b, uint8_t *c, uint32_t d) { h_create(a, b, c, d, ymra_crypto_md_init); }
void h_hmac_init(const uint8_t *a, uint32_t b, uint8_t *c, uint32_t d) { h_create(a, b, c, d, ymra_crypto_hmac_init); }
void h_cmac_init(const uint8_t *a, uint32_t b, uint8_t *c, uint32_t d) { h_create(a, b, c, d, ymra_crypto_cmac_init); }

void h_md_setup(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io = io_of(req, rl, rsp, sl);
  if (!q_fits(io, 12, 12)) return;
  q_answer(io, ymra_crypto_md_setup(q_rd32(req + 4), q_rd32(req + 8)));
}

/* Update of any family: {ctx, n, data}. */
void h_update(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl,
              int32_t (*op)(uint32_t, const uint8_t *, uint32_t)) {
  const QIo io = io_of(req, rl, rsp, sl);
  if (!q_fits(io, 13, 12) || !q_fits(io, 12ull + q_rd32(req + 8), 12)) return;
  q_answer(io, op(q_rd32(req + 4), req + 12, q_rd32(req + 8)));
}
void h_md_update(const uint8_t *a, uint32_t b, uint8_t *c, uint32_t d) { h_update(a, b, c, d, ymra_crypto_md_update); }
void h_hmac_update(const uint8_t *a, uint32_t b, uint8_t *c, uint32_t d) { h_update(a, b, c, d, ymra_crypto_hmac_update); }
void h_cmac_update(const uint8_t *a, uint32_t b, uint8_t *c, uint32_t d) { h_update(a, b, c, d, ymra_crypto_cmac_update); }

/* The output length of a context's final. */
uint32_t final_len(uint32_t id) {
  auto *h = static_cast<QCtxHead *>(tz_crypto_find_ctx_by_id(id));
  if (!h) return 0;
  if (h->kind == KIND_CMAC) return 16;
  if (h->kind == KIND_HMAC || h->kind <= 8) return kMdLens[static_cast<MdCtx *>((void *)h)->alg];
  return 0;
}
void h_final(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl, int32_t (*op)(uint32_t, uint8_t *)) {
  const QIo io = io_of(req, rl, rsp, sl);
  if (!q_fits(io, 8, 13)) return;
  const uint32_t id = q_rd32(req + 4);
  // The second check needs the context's digest: a SHA-512 context wants 12 + 64 = 76 response
  // bytes. It has to come before op, which writes its output without knowing the room.
  if (!q_fits(io, 8, 12ull + final_len(id))) return;
  q_answer(io, op(id, rsp + 12));
}
void h_md_final(const uint8_t *a, uint32_t b, uint8_t *c, uint32_t d) { h_final(a, b, c, d, ymra_crypto_md_final); }
void h_hmac_final(const uint8_t *a, uint32_t b, uint8_t *c, uint32_t d) { h_final(a, b, c, d, ymra_crypto_hmac_final); }
void h_cmac_final(const uint8_t *a, uint32_t b, uint8_t *c, uint32_t d) { h_final(a, b, c, d, ymra_crypto_cmac_final); }

void h_md(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io = io_of(req, rl, rsp, sl);
  if (!q_fits(io, 13, 13)) return;
  const uint32_t alg = q_rd32(req + 4), n = q_rd32(req + 8);
  // The sum is made in 64 bits, so a huge n can't wrap to a small length. An unknown alg adds 0
  // here and is rejected by ymra_crypto_md.
  if (!q_fits(io, 12ull + n, 12ull + q_md_len(alg))) return;
  // Failure is written first and overwritten only on success.
  q_status(io, -1);
  q_result(io, 0);
  if (ymra_crypto_md(alg, req + 12, n, rsp + 12)) {
    q_result(io, 1);
    q_status(io, 0);
  }
}

void h_hmac_setup(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io = io_of(req, rl, rsp, sl);
  // 16 bytes are enough because an HMAC key may be empty here, while the one-shot h_hmac refuses
  // an empty key.
  if (!q_fits(io, 16, 12)) return;
  const uint32_t k = q_rd32(req + 12);
  if (!q_fits(io, 16ull + k, 12)) return;
  q_answer(io, ymra_crypto_hmac_setup(q_rd32(req + 4), q_rd32(req + 8), req + 16, k));
}

void h_hmac(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io = io_of(req, rl, rsp, sl);
  // 44 bytes of response are required whatever the digest, so MD5 needs 44 although it fills only
  // 28. The next check raises this for the longer digests, up to 76 for SHA-512.
  if (!q_fits(io, 17, 44)) return;
  const uint32_t alg = q_rd32(req + 4), k = q_rd32(req + 8), n = q_rd32(req + 12);
  // Starting from 16ull keeps both additions in 64 bits. The key comes first in the request, with
  // the data right behind it at 16 + k.
  if (!q_fits(io, 16ull + k + n, 12ull + q_md_len(alg))) return;
  q_status(io, -1);
  q_result(io, 0);
  if (ymra_crypto_hmac(alg, req + 16, k, req + 16 + k, n, rsp + 12)) {
    q_result(io, 1);
    q_status(io, 0);
  }
}

void h_cmac_setup(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io = io_of(req, rl, rsp, sl);
  if (!q_fits(io, 17, 12)) return;
  const uint32_t k = q_rd32(req + 12);
  if (!q_fits(io, 16ull + k, 12)) return;
  q_answer(io, ymra_crypto_cmac_setup(q_rd32(req + 4), req + 16, k));
}

void h_cmac(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io = io_of(req, rl, rsp, sl);
  if (!q_fits(io, 17, 44)) return;
  const uint32_t alg = q_rd32(req + 4), k = q_rd32(req + 8), n = q_rd32(req + 12);
  if (!q_fits(io, 16ull + k + n, 28)) return;
  q_status(io, -1);
  q_result(io, 0);
  if (ymra_crypto_cmac(alg, req + 16, k, req + 16 + k, n, rsp + 12)) {
    q_result(io, 1);
    q_status(io, 0);
  } else {
    // Each false return of ymra_crypto_cmac has just set last_err, so the status is this call's
    // own error: -1 for bad parameters or one of the engine's codes.
    q_status(io, last_err);
  }
}

void h_cmac_reset(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io = io_of(req, rl, rsp, sl);
  if (!q_fits(io, 8, 12)) return;
  const int32_t r = ymra_crypto_cmac_reset(q_rd32(req + 4));
  q_result(io, r);
  q_status(io, r == 0 ? -1 : 0);
}

void h_free(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl, int32_t (*op)(uint32_t)) {
  const QIo io = io_of(req, rl, rsp, sl);
  if (!q_fits(io, 8, 12)) return;
  q_answer_free(io, op, 16);
}
// HMAC reset frees nothing but goes through the free frame, so a failure answers by that frame's
// rules and not like h_cmac_reset, which writes status -1 itself.
void h_hmac_reset(const uint8_t *a, uint32_t b, uint8_t *c, uint32_t d) { h_free(a, b, c, d, ymra_crypto_hmac_reset); }
void h_md_deinit(const uint8_t *a, uint32_t b, uint8_t *c, uint32_t d) { h_free(a, b, c, d, ymra_crypto_md_deinit); }
void h_hmac_deinit(const uint8_t *a, uint32_t b, uint8_t *c, uint32_t d) { h_free(a, b, c, d, ymra_crypto_hmac_deinit); }
void h_cmac_deinit(const uint8_t *a, uint32_t b, uint8_t *c, uint32_t d) { h_free(a, b, c, d, ymra_crypto_cmac_deinit); }

}  // namespace

uint32_t q_md_len(uint32_t alg) { return alg <= 8 ? kMdLens[alg] : 0; }

bool ymra_crypto_md(uint32_t alg, const uint8_t *data, uint32_t n, uint8_t *out) {
  const mbedtls_md_info_t *info = md_info(alg);
  return info && mbedtls_md(info, data, n, out) == 0;
}

bool ymra_crypto_hmac(uint32_t alg, const uint8_t *key, uint32_t k, const uint8_t *data, uint32_t n, uint8_t *out) {
  const mbedtls_md_info_t *info = md_info(alg);
  // Unlike the HMAC contexts, the one-shot form refuses an empty key and empty data.
  return info && key && k && data && n && mbedtls_md_hmac(info, key, k, data, n, out) == 0;
}

int32_t q_final_ctx(uint32_t id, uint8_t *out, uint32_t cap, uint32_t *len) {
  auto *h = static_cast<QCtxHead *>(tz_crypto_find_ctx_by_id(id));
  // Relies on the numbering of kinds: digests are 0 to 8, HMAC 9 and CMAC 10, so a larger value
  // belongs to another family.
  if (!h || h->kind > KIND_CMAC) return -1;
  const uint32_t n = final_len(id);
  // A digest that isn't set up has length 0 and stops here with -1, as does SHA-256 (32 bytes)
  // into a cap of 16. The context isn't finished in that case, so the caller can retry with more
  // room.
  if (n == 0 || n > cap) return -1;
  *len = n;
  if (h->kind == KIND_CMAC) return ymra_crypto_cmac_final(id, out);
  if (h->kind == KIND_HMAC) return ymra_crypto_hmac_final(id, out);
  return ymra_crypto_md_final(id, out) == 1 ? 1 : 0;
}

// Fills slots 2 to 21 and leaves the others alone, so the table needs at least 22 entries.
void q_register_md(QHandler *t) {
  t[MD_INIT_ID] = h_md_init;
  t[MD_UPDATE_ID] = h_md_update;
  t[MD_FINAL_ID] = h_md_final;
  t[MD_ID] = h_md;
  t[MD_SETUP_ID] = h_md_setup;
  t[MD_DEINIT_ID] = h_md_deinit;
  t[HMAC_INIT_ID] = h_hmac_init;
  t[HMAC_SETUP_ID] = h_hmac_setup;
  t[HMAC_UPDATE_ID] = h_hmac_update;
  t[HMAC_FINAL_ID] = h_hmac_final;
  t[HMAC_ID] = h_hmac;
  t[HMAC_RESET_ID] = h_hmac_reset;
  t[HMAC_DEINIT_ID] = h_hmac_deinit;
  t[CMAC_INIT_ID] = h_cmac_init;
  t[CMAC_SETUP_ID] = h_cmac_setup;
  t[CMAC_UPDATE_ID] = h_cmac_update;
  t[CMAC_FINAL_ID] = h_cmac_final;
  t[CMAC_ID] = h_cmac;
  t[CMAC_RESET_ID] = h_cmac_reset;
  t[CMAC_DEINIT_ID] = h_cmac_deinit;
}
