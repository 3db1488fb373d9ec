// The engine's key-derivation object: SP 800-108 in counter, feedback and
// double-pipeline mode with HMAC or CMAC as the pseudo-random function, and
// PBKDF2 (RFC 8018) with HMAC, all over one MAC object of the engine.
//
// Keys, passwords, salts, labels, contexts, IVs and outputs are copies the
// state owns; every one is wiped before it is released, and so is every
// PRF block.
#include "sw_kdf.h"

#include "sw_mac_be.h"

namespace {

// Derives key material into a buffer the object owns, from parameters gathered one call at a time.
// A handle resolves to a KdfObject whose backend, chosen by sw_kdf_select, is either the SP
// 800-108 or the PBKDF2 pair of functions. Accepted parameters are stored in KdfState and noted as
// bits in flags. Derive tests those bits, drives the MAC object held in the state block by block
// and fills the output, which a later parameter call copies out. The output length must be set
// before derive, because setting it allocates that buffer.
constexpr uint32_t kErrFunction = 0xC00001u, kErrCtrLen = 0xC00003u, kErrCtrPos = 0xC00004u,
                   kErrCipher = 0xC00005u, kErrHash = 0xC00007u, kErrPassword = 0xC00008u, kErrSalt = 0xC00009u,
                   kErrIterations = 0xC0000Au, kErrLength = 0xC0000Bu, kErrWraps = 0xC0000Cu, kErrKey = 0xC0000Du,
                   kErrIv = 0xC0000Eu;
// Size of the PRF block buffers. Both derive paths fail on a MAC length of zero or above this,
// which keeps their copies of h bytes in bounds.
constexpr uint32_t kMaxMac = 64;

// Bits of KdfObject::flags. They let derive tell a parameter set to zero, such as HMAC as function
// 0, from one that was not set. Label and context are optional, so derive does not test for them.
enum Flag : uint32_t {
  kFunction = 1u << 0, kHash = 1u << 1, kCipher = 1u << 2, kCtrPos = 1u << 3, kCtrLen = 1u << 4, kKey = 1u << 5,
  kLabel = 1u << 6, kContext = 1u << 7, kIv = 1u << 8, kLength = 1u << 9, kPassword = 1u << 10, kSalt = 1u << 11,
  kIterations = 1u << 12, kFixed = 1u << 13,
};

// An owned heap copy; a null p goes with len 0.
struct Buf {
  uint8_t *p;
  uint32_t len;
};

struct KdfState {
  uint32_t function, hash, cipher, position, ctr_len;
  Buf key, label, context, iv, fixed, password, salt, output;
  uint32_t iterations;
  // Output length in bits, big-endian, ready to be fed to the PRF as the last piece of the fixed
  // input.
  uint8_t lbits[4];
  uint32_t mac;
};

struct KdfObject;
struct KdfBackend {
  uint32_t (*param)(KdfObject *o, uint32_t id, uint32_t value, const uint8_t *buf, uint32_t len, uint32_t *size_out);
  uint32_t (*derive)(KdfObject *o);
};

struct KdfObject {
  uint32_t tag;
  const SwEnvironment *env;
  uint32_t algorithm;
  uint32_t level;
  void *state;
  uint32_t state_size;
  uint32_t flags;
  // Set as the last step of select and nulled by cleanup. Param and derive answer
  // SW_ERR_UNSUPPORTED while it is null, so neither back end runs without a state.
  const KdfBackend *backend;
};

KdfObject *object(uint32_t h) { return static_cast<KdfObject *>(sw_handle_decode(h, SW_TAG_KDF)); }
KdfState *state(KdfObject *o) { return static_cast<KdfState *>(o->state); }

// The wipe needs len and must come before the free. Leaving the buffer empty makes a second drop
// do nothing.
void buf_drop(const SwEnvironment *env, Buf &b) {
  if (b.p) {
    sw_wipe(b.p, b.len);
    sw_mem_free(env, b.p);
  }
  b = Buf{nullptr, 0};
}

// The old copy is dropped first, so src must not point into b. A null src or zero len leaves b
// empty and still reports success; the IV, password and salt cases refuse such input before they
// call this.
uint32_t buf_set(const SwEnvironment *env, Buf &b, const uint8_t *src, uint32_t len) {
  buf_drop(env, b);
  if (!src || len == 0) return SW_OK;
  b.p = static_cast<uint8_t *>(sw_mem_alloc(env, len));
  if (!b.p) return SW_ERR_NO_MEMORY;
  memcpy(b.p, src, len);
  b.len = len;
  return SW_OK;
}

// Writes the low n bytes of v, most significant first: v = 0x0103 with n = 2 gives 01 03. Higher
// bytes of v are dropped.
void put_be(uint8_t *p, uint32_t v, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) p[i] = (uint8_t)(v >> (8 * (n - 1 - i)));
}

// Output length (id 3) and reading the output (id 4), shared by all modes.
uint32_t length_or_output(KdfObject *o, KdfState *s, uint32_t id, uint32_t value, const uint8_t *buf, uint32_t len,
                          uint32_t *size_out) {
  if (id == SW_KDF_PARAM_LENGTH) {
    if (value == 0 || value > 0x1FFFFFFFu) return SW_ERR_BAD_ARG;  // L in bits is a 32-bit field
    // A repeated length call discards a result already derived, even when the length is unchanged.
    buf_drop(o->env, s->output);
    s->output.p = static_cast<uint8_t *>(sw_mem_alloc(o->env, value));
    if (!s->output.p) {
      // The old buffer is already gone, so the flag has to fall with it; otherwise a derive or a
      // read would use a null output.
      o->flags &= ~kLength;
      return SW_ERR_NO_MEMORY;
    }
    s->output.len = value;
    // 32 bytes become 256 bits, stored as 00 00 01 00. The largest accepted length, 0x1FFFFFFF,
    // gives 0xFFFFFFF8, so the product does not wrap.
    put_be(s->lbits, value * 8, 4);
    o->flags |= kLength;
    return SW_OK;
  }
  if (!(o->flags & kLength)) return SW_ERR_BAD_ARG;
  // A null buffer asks for the size only, and then size_out is required.
  if (!buf) {
    if (!size_out) return SW_ERR_BAD_ARG;
    *size_out = s->output.len;
    return SW_OK;
  }
  if (len < s->output.len) return SW_ERR_BAD_ARG;
  // The parameter call has one const pointer for both directions. For this id it is the
  // destination, so the caller must pass writable memory.
  memcpy(const_cast<uint8_t *>(buf), s->output.p, s->output.len);
  if (size_out) *size_out = s->output.len;
  return SW_OK;
}

// Function, hash, output length and reading the output: the same in every
// mode. True when the id was one of them, with its status in *r.
bool shared_param(KdfObject *o, KdfState *s, uint32_t id, uint32_t value, uint32_t max_function, const uint8_t *buf,
                  uint32_t len, uint32_t *size_out, uint32_t *r) {
  switch (id) {
    case SW_KDF_PARAM_FUNCTION:
      *r = value > max_function ? SW_ERR_BAD_ARG : SW_OK;
      // A refused value leaves the earlier one and its flag in place.
      if (*r == SW_OK) s->function = value, o->flags |= kFunction;
      return true;
    case SW_KDF_PARAM_HASH:
      *r = value > 10 ? SW_ERR_BAD_ARG : SW_OK;
      if (*r == SW_OK) s->hash = value, o->flags |= kHash;
      return true;
    case SW_KDF_PARAM_LENGTH:
    case SW_KDF_PARAM_OUTPUT: *r = length_or_output(o, s, id, value, buf, len, size_out); return true;
    default: return false;
  }
}

uint32_t sp800_param(KdfObject *o, uint32_t id, uint32_t value, const uint8_t *buf, uint32_t len, uint32_t *size_out) {
  KdfState *s = state(o);
  uint32_t r = SW_OK;
  // A highest function of 1 admits both SW_MAC_HMAC (0) and SW_MAC_CMAC (1).
  if (shared_param(o, s, id, value, 1, buf, len, size_out, &r)) return r;
  switch (id) {
    case SW_KDF_PARAM_CIPHER:
      if (value > 4) return SW_ERR_BAD_ARG;
      s->cipher = value, o->flags |= kCipher;
      return SW_OK;
    case SW_KDF_PARAM_CTR_LEN:
      if (value < 1 || value > 4) return SW_ERR_BAD_ARG;
      s->ctr_len = value, o->flags |= kCtrLen;
      return SW_OK;
    case SW_KDF_PARAM_CTR_POS:
      // Counter mode puts the counter before (3) or after (4) the fixed input. The other two modes
      // put it before (1) or after (2) the chained value, or after the fixed input (4).
      if (o->algorithm == SW_KDF_COUNTER ? value != 3 && value != 4 : value != 1 && value != 2 && value != 4)
        return SW_ERR_BAD_ARG;
      s->position = value, o->flags |= kCtrPos;
      return SW_OK;
    case SW_KDF_PARAM_KEY:
      r = buf_set(o->env, s->key, buf, len);
      if (r == SW_OK) o->flags |= kKey;
      return r;
    case SW_KDF_PARAM_LABEL:
    case SW_KDF_PARAM_CONTEXT:
    case SW_KDF_PARAM_FIXED_INPUT: {
      // Null with length 0 is a valid way to empty the field. Null with a length is refused here
      // because buf_set would quietly take it as empty.
      if (!buf && len) return SW_ERR_BAD_ARG;
      Buf &b = id == SW_KDF_PARAM_LABEL ? s->label : id == SW_KDF_PARAM_CONTEXT ? s->context : s->fixed;
      r = buf_set(o->env, b, buf, len);
      if (r == SW_OK) o->flags |= id == SW_KDF_PARAM_LABEL ? kLabel : id == SW_KDF_PARAM_CONTEXT ? kContext : kFixed;
      return r;
    }
    case SW_KDF_PARAM_IV:
      if (o->algorithm != SW_KDF_FEEDBACK) return SW_ERR_UNSUPPORTED;
      if (!buf || !len) return SW_ERR_BAD_ARG;
      r = buf_set(o->env, s->iv, buf, len);
      if (r == SW_OK) o->flags |= kIv;
      return r;
    default: return SW_ERR_UNSUPPORTED;
  }
}

// A borrowed view for one PRF input; it owns nothing and must not outlive the buffer it points
// into.
struct Piece {
  const uint8_t *p;
  uint32_t len;
};

// One PRF call on a freshly keyed MAC object: out receives h bytes.
uint32_t prf(KdfObject *o, KdfState *s, const Piece *pieces, uint32_t n, uint8_t *out, uint32_t *h) {
  sw_mac_reset(s->mac);
  // The stored function goes to the MAC object unchanged, so the two numberings have to stay the
  // same.
  uint32_t r = sw_mac_select(s->mac, s->function, o->level);
  if (r == SW_OK)
    r = s->function == SW_MAC_CMAC ? sw_mac_param(s->mac, SW_MAC_PARAM_CIPHER, s->cipher, nullptr, 0, nullptr)
                                   : sw_mac_param(s->mac, SW_MAC_PARAM_HASH, s->hash, nullptr, 0, nullptr);
  if (r == SW_OK) r = sw_mac_param(s->mac, SW_MAC_PARAM_KEY, 0, s->key.p, s->key.len, nullptr);
  uint32_t mac_len = 0;
  if (r == SW_OK) r = sw_mac_param(s->mac, SW_MAC_PARAM_LENGTH, 0, &mac_len, 4, nullptr);
  // The caller divides by this length and copies that many bytes, so a zero or oversized value
  // must stop here.
  if (r == SW_OK && (mac_len == 0 || mac_len > kMaxMac)) r = SW_ERR_FAILED;
  // Empty pieces, such as an unset label or an unused counter slot, are skipped, so their null
  // pointers do not reach the MAC.
  for (uint32_t i = 0; r == SW_OK && i < n; i++)
    if (pieces[i].len) r = sw_mac_update(s->mac, pieces[i].p, pieces[i].len);
  // The output is written only after all pieces have been fed, which lets the pipeline pass chain
  // as both input and output. out needs room for kMaxMac bytes.
  if (r == SW_OK) r = sw_mac_final(s->mac, out, kMaxMac);
  *h = mac_len;
  return r;
}

// The fixed input as pieces: label || 0x00 || context || [L]2, or the
// caller's own framing.
uint32_t fixed_pieces(const KdfObject *o, const KdfState *s, Piece *out) {
  // Static because the returned pieces still point at it after this function ends.
  static const uint8_t kZero = 0;
  // The caller's framing wins over a label and context that are also set, and gets no zero byte or
  // length added.
  if (o->flags & kFixed) {
    out[0] = {s->fixed.p, s->fixed.len};
    return 1;
  }
  out[0] = {s->label.p, s->label.len};
  out[1] = {&kZero, 1};
  out[2] = {s->context.p, s->context.len};
  out[3] = {s->lbits, 4};
  return 4;
}

// The checks run in a fixed order and the first missing parameter decides the status. Then one PRF
// call finds the MAC length h, and the loop makes one output block per round, differing by mode
// only in what it feeds the PRF.
uint32_t sp800_derive(KdfObject *o) {
  KdfState *s = state(o);
  const uint32_t f = o->flags;
  if (o->algorithm == SW_KDF_COUNTER && !(f & kCtrPos)) return kErrCtrPos;
  if (o->algorithm == SW_KDF_FEEDBACK && !(f & kIv)) return kErrIv;
  if (!(f & kFunction)) return kErrFunction;
  if (!(f & kCtrLen)) return kErrCtrLen;
  if (!(f & kLength)) return kErrLength;
  if (!(f & kKey)) return kErrKey;
  if (s->function == SW_MAC_CMAC && !(f & kCipher)) return kErrCipher;
  if (s->function == SW_MAC_HMAC && !(f & kHash)) return kErrHash;

  uint8_t block[kMaxMac], chain[kMaxMac], ctr[4];
  // Only counter mode insists on a position. Without one the value 0 matches no test below, so the
  // other modes run with no counter in the input.
  const uint32_t pos = (f & kCtrPos) ? s->position : 0;
  Piece fixed[4];
  const uint32_t nfixed = fixed_pieces(o, s, fixed);
  uint32_t h = 0, r = SW_OK, done = 0;
  // The MAC length decides the block count: one PRF call learns it.
  if (o->algorithm == SW_KDF_PIPELINE) {
    r = prf(o, s, fixed, nfixed, chain, &h);  // A(1)
  } else {
    // Only h matters from this call; the loop overwrites block.
    r = prf(o, s, fixed, nfixed, block, &h);
  }
  // Rounds up: 42 bytes with h = 32 give (42 + 31) / 32 = 2 blocks. A failed first call leaves h
  // unusable, so r is tested before the division.
  const uint64_t blocks = r == SW_OK ? ((uint64_t)s->output.len + h - 1) / h : 0;
  // The counter must not repeat within one output. With a 1-byte counter the limit is 255 blocks,
  // or 8160 bytes when h is 32.
  if (r == SW_OK && o->algorithm == SW_KDF_COUNTER && blocks > (((uint64_t)1 << (8 * s->ctr_len)) - 1))
    r = SW_ERR_BAD_ARG;
  const uint8_t *prev = s->iv.p;  // feedback: K(i - 1)
  uint32_t prev_len = s->iv.len;
  for (uint64_t i = 1; r == SW_OK && i <= blocks; i++) {
    put_be(ctr, (uint32_t)i, s->ctr_len);
    const Piece c = {ctr, s->ctr_len}, none = {nullptr, 0};
    // Eight slots cover the largest case: three counter slots, the chained value and four fixed
    // pieces.
    Piece p[8];
    uint32_t n = 0;
    if (o->algorithm == SW_KDF_COUNTER) {
      if (pos == 3) p[n++] = c;
      for (uint32_t k = 0; k < nfixed; k++) p[n++] = fixed[k];
      if (pos == 4) p[n++] = c;
    } else {
      // For the pipeline this points at chain and does not copy it, so the A(i) call just below
      // also updates what this piece feeds to the PRF.
      const Piece middle = o->algorithm == SW_KDF_FEEDBACK ? Piece{prev, prev_len} : Piece{chain, h};
      // Round 1 uses the A(1) made before the loop; running this step there would skip ahead to
      // A(2).
      if (o->algorithm == SW_KDF_PIPELINE && i > 1) {
        const Piece a = {chain, h};
        r = prf(o, s, &a, 1, chain, &h);  // A(i)
        if (r != SW_OK) break;
      }
      p[n++] = pos == 1 ? c : none;
      p[n++] = middle;
      p[n++] = pos == 2 ? c : none;
      for (uint32_t k = 0; k < nfixed; k++) p[n++] = fixed[k];
      p[n++] = pos == 4 ? c : none;
    }
    r = prf(o, s, p, n, block, &h);
    if (r != SW_OK) break;
    // The last block may be cut short: for 42 bytes and h = 32 the rounds take 32 and then 10.
    const uint32_t take = s->output.len - done < h ? s->output.len - done : h;
    memcpy(s->output.p + done, block, take);
    done += take;
    // The first round fed the IV, whose length need not be h. From the second round on, the whole
    // previous PRF block is fed.
    if (o->algorithm == SW_KDF_FEEDBACK) {
      memcpy(chain, block, h);
      prev = chain, prev_len = h;
    }
  }
  sw_wipe(block, sizeof block);
  sw_wipe(chain, sizeof chain);
  // A failure midway must not leave part of the key material readable through the output
  // parameter.
  if (r != SW_OK) sw_wipe(s->output.p, s->output.len);
  return r;
}

uint32_t pbkdf2_param(KdfObject *o, uint32_t id, uint32_t value, const uint8_t *buf, uint32_t len, uint32_t *size_out) {
  KdfState *s = state(o);
  uint32_t r = SW_OK;
  if (shared_param(o, s, id, value, 0, buf, len, size_out, &r)) return r;  // PBKDF2 is HMAC only
  switch (id) {
    case SW_KDF_PARAM_PASSWORD:
    case SW_KDF_PARAM_SALT: {
      if (!buf || !len) return SW_ERR_BAD_ARG;
      r = buf_set(o->env, id == SW_KDF_PARAM_PASSWORD ? s->password : s->salt, buf, len);
      if (r == SW_OK) o->flags |= id == SW_KDF_PARAM_PASSWORD ? kPassword : kSalt;
      return r;
    }
    case SW_KDF_PARAM_ITERATIONS:
      if (value < 1) return SW_ERR_BAD_ARG;
      s->iterations = value, o->flags |= kIterations;
      return SW_OK;
    default: return SW_ERR_UNSUPPORTED;
  }
}

// Each output block is the XOR of a chain of HMAC values: the first over the salt and block index,
// each later one over the value before it. The password is the HMAC key.
uint32_t pbkdf2_derive(KdfObject *o) {
  KdfState *s = state(o);
  const uint32_t f = o->flags;
  if (!(f & kFunction)) return kErrFunction;
  if (!(f & kHash)) return kErrHash;
  if (!(f & kPassword)) return kErrPassword;
  if (!(f & kSalt)) return kErrSalt;
  if (!(f & kIterations)) return kErrIterations;
  if (!(f & kLength)) return kErrLength;
  // One keying of the HMAC; each call after it starts again from the keyed pads.
  uint32_t r = sw_mac_select(s->mac, SW_MAC_HMAC, o->level), h = 0;
  if (r == SW_OK) r = sw_mac_param(s->mac, SW_MAC_PARAM_HASH, s->hash, nullptr, 0, nullptr);
  if (r == SW_OK) r = sw_mac_param(s->mac, SW_MAC_PARAM_KEY, 0, s->password.p, s->password.len, nullptr);
  if (r == SW_OK) r = sw_mac_param(s->mac, SW_MAC_PARAM_LENGTH, 0, &h, 4, nullptr);
  if (r == SW_OK && (h == 0 || h > kMaxMac)) r = SW_ERR_FAILED;
  if (r != SW_OK) return r;
  if (s->output.len + h < s->output.len) return kErrWraps;
  uint8_t u[kMaxMac], t[kMaxMac], idx[4];
  const uint32_t blocks = (uint32_t)(((uint64_t)s->output.len + h - 1) / h);
  uint32_t done = 0;
  for (uint32_t i = 1; r == SW_OK && i <= blocks; i++) {
    // Block indexes start at 1, so the first block appends 00 00 00 01 to the salt.
    put_be(idx, i, 4);
    r = sw_mac_reset(s->mac);
    if (r == SW_OK) r = sw_mac_update(s->mac, s->salt.p, s->salt.len);
    if (r == SW_OK) r = sw_mac_update(s->mac, idx, 4);
    if (r == SW_OK) r = sw_mac_final(s->mac, u, sizeof u);
    // The first value already counts as one iteration, so the inner loop starts at 2: a count of 3
    // runs it for j = 2 and 3, and a count of 1 not at all.
    if (r == SW_OK) memcpy(t, u, h);
    for (uint32_t j = 2; r == SW_OK && j <= s->iterations; j++) {
      r = sw_mac_reset(s->mac);
      // u is both the input and the destination of the next value, so the running XOR has to be
      // kept apart in t.
      if (r == SW_OK) r = sw_mac_update(s->mac, u, h);
      if (r == SW_OK) r = sw_mac_final(s->mac, u, sizeof u);
      for (uint32_t k = 0; r == SW_OK && k < h; k++) t[k] ^= u[k];
    }
    if (r != SW_OK) break;
    const uint32_t take = s->output.len - done < h ? s->output.len - done : h;
    memcpy(s->output.p + done, t, take);
    done += take;
  }
  sw_wipe(u, sizeof u);
  sw_wipe(t, sizeof t);
  if (r != SW_OK) sw_wipe(s->output.p, s->output.len);
  return r;
}

const KdfBackend kSp800 = {sp800_param, sp800_derive};
const KdfBackend kPbkdf2 = {pbkdf2_param, pbkdf2_derive};

// Also runs after a select that failed midway, so the state and the MAC handle are each tested.
// The buffers are separate allocations and must go before the state that holds their pointers.
void cleanup(KdfObject *o) {
  KdfState *s = state(o);
  if (s) {
    Buf *const bufs[] = {&s->key, &s->label, &s->context, &s->iv, &s->fixed, &s->password, &s->salt, &s->output};
    for (Buf *b : bufs) buf_drop(o->env, *b);
    if (s->mac) sw_mac_free(s->mac);
    s->mac = 0;
  }
  sw_state_free(o->env, &o->state, &o->state_size);
  o->backend = nullptr;
}

// Cleanup comes first because the memset erases the pointers it needs. The tag and environment are
// put back so that the handle stays usable for another select.
void clear(KdfObject *o) {
  cleanup(o);
  const SwEnvironment *env = o->env;
  memset(o, 0, sizeof *o);
  o->tag = SW_TAG_KDF;
  o->env = env;
}

}  // namespace

uint32_t sw_kdf_new(const SwEnvironment *env) { return sw_object_new(env, sizeof(KdfObject), SW_TAG_KDF); }

uint32_t sw_kdf_select(uint32_t h, uint32_t algorithm, uint32_t level) {
  KdfObject *o = object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  // Bad arguments leave the object as it was; every later failure leaves it cleared.
  if (algorithm < 1 || algorithm > 4 || level > 4) return SW_ERR_BAD_ARG;
  clear(o);
  // Level 0 asks for the default, which is 1.
  const uint32_t lvl = level ? level : 1;
  if (lvl != 1) return SW_ERR_UNSUPPORTED;  // every back end sits at level 1
  o->algorithm = algorithm;
  o->level = lvl;
  if (sw_permitted(o->env, SW_CLASS_KDF) != 1) {
    clear(o);
    return SW_ERR_NOT_PERMITTED;
  }
  o->state = sw_mem_alloc(o->env, sizeof(KdfState));
  if (!o->state) {
    clear(o);
    return SW_ERR_NO_MEMORY;
  }
  o->state_size = sizeof(KdfState);
  state(o)->mac = sw_mac_new(o->env);
  if (!state(o)->mac) {
    clear(o);
    return SW_ERR_FAILED;
  }
  // Set last, so an object whose setup failed has no back end to call.
  o->backend = algorithm == SW_KDF_PBKDF2 ? &kPbkdf2 : &kSp800;
  return SW_OK;
}

uint32_t sw_kdf_param(uint32_t h, uint32_t id, uint32_t value, const void *buf, uint32_t len, uint32_t *size_out) {
  KdfObject *o = object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  // Checked before any back end reads or writes the buffer. A null buf is let through because
  // value-only ids and the size query use it.
  if (buf && sw_wraps(buf, len)) return SW_ERR_RANGE;
  if (!o->backend) return SW_ERR_UNSUPPORTED;
  return o->backend->param(o, id, value, static_cast<const uint8_t *>(buf), len, size_out);
}

uint32_t sw_kdf_derive(uint32_t h) {
  KdfObject *o = object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  return o->backend ? o->backend->derive(o) : SW_ERR_UNSUPPORTED;
}

// The algorithm is dropped along with the parameters, so select must run again before the next
// parameter call.
uint32_t sw_kdf_reset(uint32_t h) {
  KdfObject *o = object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  clear(o);
  return SW_OK;
}

uint32_t sw_kdf_free(uint32_t h) {
  KdfObject *o = object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  cleanup(o);
  sw_object_free(h, o, sizeof *o);
  return SW_OK;
}

uint32_t vesk_SW_KDF_Init(uint32_t *handle, uint32_t algorithm) {
  if (!handle) return SW_ERR_BAD_ARG;
  *handle = sw_kdf_new(sw_env_get());
  if (!*handle) return SW_ERR_NO_MEMORY;
  const uint32_t r = sw_kdf_select(*handle, algorithm, 1);
  // The new object is released here, so the caller gets either a ready handle or 0 and has nothing
  // to free after an error.
  if (r != SW_OK) {
    sw_kdf_free(*handle);
    *handle = 0;
  }
  return r;
}

uint32_t vesk_SW_KDF_SetParam(uint32_t handle, uint32_t id, uint32_t value, const void *buf, uint32_t len,
                              uint32_t *size_out) {
  return sw_kdf_param(handle, id, value, buf, len, size_out);
}

uint32_t vesk_SW_KDF_Derive(uint32_t handle) { return sw_kdf_derive(handle); }

uint32_t vesk_SW_KDF_DeInit(uint32_t *handle) {
  if (!handle) return SW_ERR_BAD_ARG;
  const uint32_t r = sw_kdf_free(*handle);
  if (r == SW_OK) *handle = 0;
  return r;
}
