// The engine's MAC object with its HMAC back end (RFC 2104, FIPS 198-1),
// the exported software HMAC and PBKDF2 (RFC 2898, section 5.2).
//
// A MAC object owns its back-end state; the HMAC state owns the prepared key
// K0 (one block) and two hash objects, the inner one keyed with K0 ^ ipad
// and the outer one with K0 ^ opad. Both are keyed again at every reset, so
// a message costs only its own compressions plus the outer finish. The key
// is held only as K0, which is wiped before it is released. An HMAC without
// a key refuses updates, finals and resets (SW_ERR_BAD_STATE): every
// caller sets the key first, and a MAC over no key is never what was meant.
#include "sw_mac_be.h"

namespace {

// One past the highest engine hash id, since hmac_set_hash accepts 0 to 10. A zeroed state cannot
// stand for "none", because 0 is a valid id.
constexpr uint32_t kNoHash = 11;
constexpr uint32_t kErrNoHash = 0xB00001u; /* MAC back-end area: no hash set */
// This and kMaxDigest size the stack buffers in hmac_absorb_pads and hmac_final. hmac_set_key
// refuses a hash that exceeds either, so those two need no check of their own once a key exists.
constexpr uint32_t kMaxBlock = 128;
constexpr uint32_t kMaxDigest = 64;

// kParamCopy is handled in sw_mac_param, before any back end sees it; hmac_param takes the other
// three.
enum MacParam : uint32_t { kParamHash = 0, kParamKey = 2, kParamDigestLen = 4, kParamCopy = 5 };

using MacObject = SwMacObject;
using MacBackend = SwMacBackend;

struct HmacState {
  uint32_t hash;  // engine hash id, kNoHash while none is set
  uint32_t block_len;
  uint8_t *key;   // K0, block_len bytes; null while no key is set
  uint32_t key_len;
  // Hash object handles, 0 for none. Outside hmac_set_hash and hmac_copy both are set or both are
  // 0.
  uint32_t inner;
  uint32_t outer;
};

MacObject *mac_object(uint32_t h) { return static_cast<MacObject *>(sw_handle_decode(h, SW_TAG_MAC)); }
HmacState *hmac_state(MacObject *o) { return static_cast<HmacState *>(o->state); }

// Works with no key set as well, and leaves the state keyless, so updates and finals are refused
// until hmac_set_key succeeds.
void hmac_drop_key(MacObject *o, HmacState *s) {
  if (s->key) {
    sw_wipe(s->key, s->key_len);
    sw_mem_free(o->env, s->key);
  }
  s->key = nullptr;
  s->key_len = 0;
}

void hmac_drop_hashes(HmacState *s) {
  if (s->inner) sw_hash_free(s->inner);
  if (s->outer) sw_hash_free(s->outer);
  s->inner = s->outer = 0;
}

// Resets both hashes and absorbs the keyed pads again.
uint32_t hmac_absorb_pads(MacObject *o, HmacState *s) {
  uint32_t r = sw_hash_reset(s->inner);
  if (r == SW_OK) r = sw_hash_reset(s->outer);
  // Both hashes have been reset by now, so a keyless call still clears them before it is refused.
  if (r != SW_OK || !s->key) return r != SW_OK ? r : SW_ERR_BAD_STATE;
  uint8_t pad[kMaxBlock];
  // K0 is already zero-padded to the block, so one loop covers key and padding: a key byte 0x0B
  // gives 0x3D here and 0x57 in the outer pad, while a padding byte gives 0x36 and 0x5C.
  for (uint32_t i = 0; i < s->block_len; i++) pad[i] = s->key[i] ^ 0x36u;
  r = sw_hash_update(s->inner, pad, s->block_len);
  for (uint32_t i = 0; i < s->block_len; i++) pad[i] = s->key[i] ^ 0x5Cu;
  if (r == SW_OK) r = sw_hash_update(s->outer, pad, s->block_len);
  // The pad is K0 under a fixed XOR, so it is as secret as the key and is wiped on failure too.
  sw_mem_wipe(o->env, pad, sizeof pad);
  return r;
}

// The hashes and K0 go first, because the state holds the only references to them. A null state is
// accepted, which lets sw_mac_param call this after a partly finished copy.
uint32_t hmac_cleanup(MacObject *o) {
  HmacState *s = hmac_state(o);
  if (s) {
    hmac_drop_hashes(s);
    hmac_drop_key(o, s);
  }
  sw_state_free(o->env, &o->state, &o->state_size);
  return SW_OK;
}

uint32_t hmac_set_hash(MacObject *o, HmacState *s, uint32_t hash) {
  if (hash > 10) return SW_ERR_BAD_ARG;
  // Setting the same hash again keeps the key and the absorbed data. sw_hmac_set_key relies on
  // this when it rekeys a context under an unchanged hash.
  if (hash == s->hash && s->inner) return SW_OK;
  hmac_drop_hashes(s);
  // K0 depends on the hash through its block length and, for long keys, its digest, so it cannot
  // outlive a change of hash.
  hmac_drop_key(o, s);
  // Stays at kNoHash until every step below has succeeded; after a failure hmac_set_key then
  // answers kErrNoHash.
  s->hash = kNoHash;
  s->inner = sw_hash_new(o->env);
  s->outer = sw_hash_new(o->env);
  if (!s->inner || !s->outer) {
    hmac_drop_hashes(s);
    return SW_ERR_NO_MEMORY;
  }
  uint32_t r = sw_hash_select(s->inner, hash, o->level);
  if (r == SW_OK) r = sw_hash_select(s->outer, hash, o->level);
  if (r == SW_OK) r = sw_hash_lengths(s->inner, nullptr, &s->block_len);
  if (r != SW_OK) {
    hmac_drop_hashes(s);
    return r;
  }
  s->hash = hash;
  return SW_OK;
}

// Builds K0 from the key and absorbs both pads, so the object is ready for a message without a
// separate reset. With a 64-byte block and a 32-byte digest, a 20-byte key gets 44 zero bytes, a
// 64-byte key is used as it is, and a 100-byte key becomes its digest and 32 zero bytes.
uint32_t hmac_set_key(MacObject *o, HmacState *s, const uint8_t *key, uint32_t len) {
  if (s->hash == kNoHash || !s->inner) return kErrNoHash;
  uint32_t digest_len = 0;
  uint32_t r = sw_hash_lengths(s->inner, &digest_len, &s->block_len);
  if (r != SW_OK) return r;
  if (s->block_len > kMaxBlock || digest_len > kMaxDigest) return SW_ERR_FAILED;
  // Reusing the buffer needs the wipe: only key or digest bytes are written below, and the rest
  // must be zero as padding. A new buffer arrives zero-filled.
  if (s->key && s->key_len == s->block_len) {
    sw_wipe(s->key, s->key_len);
  } else {
    hmac_drop_key(o, s);
    s->key = static_cast<uint8_t *>(sw_mem_alloc(o->env, s->block_len));
    if (!s->key) return SW_ERR_NO_MEMORY;
    s->key_len = s->block_len;
  }
  if (len > s->block_len) {
    // A long key is replaced by its digest, zero-padded.
    const uint32_t t = sw_hash_new(o->env);
    r = t ? sw_hash_select(t, s->hash, o->level) : SW_ERR_NO_MEMORY;
    if (r == SW_OK) r = sw_hash_update(t, key, len);
    if (r == SW_OK) r = sw_hash_final(t, s->key, s->key_len);
    if (t) sw_hash_free(t);
  } else if (len) {
    memcpy(s->key, key, len);
  }
  if (r == SW_OK) r = hmac_absorb_pads(o, s);
  if (r != SW_OK) {
    // A failure leaves no half-built key behind, and the resets remove any pad that one of the
    // hashes had already absorbed.
    hmac_drop_key(o, s);
    sw_hash_reset(s->inner);
    sw_hash_reset(s->outer);
  }
  return r;
}

uint32_t hmac_param(MacObject *o, uint32_t id, uint32_t value, const void *buf, uint32_t len, uint32_t *size_out) {
  HmacState *s = hmac_state(o);
  switch (id) {
    case kParamHash: return hmac_set_hash(o, s, value);
    case kParamKey: return hmac_set_key(o, s, static_cast<const uint8_t *>(buf), len);
    // Here buf is an output despite its const type. A buffer under 4 bytes is left alone and the
    // call still succeeds, with the needed size in size_out.
    case kParamDigestLen: {
      if (s->hash == kNoHash || !s->inner) return kErrNoHash;
      uint32_t d = 0;
      const uint32_t r = sw_hash_lengths(s->inner, &d, nullptr);
      if (r != SW_OK) return r;
      if (size_out) *size_out = 4;
      if (buf && len >= 4) memcpy(const_cast<void *>(buf), &d, 4);
      return SW_OK;
    }
    default: return SW_ERR_UNSUPPORTED;
  }
}

uint32_t hmac_reset(MacObject *o) {
  HmacState *s = hmac_state(o);
  if (!s->inner || !s->outer) return SW_ERR_BAD_ARG;
  return hmac_absorb_pads(o, s);
}

// Message data goes to the inner hash only; the outer one waits with its pad absorbed until
// hmac_final.
uint32_t hmac_update(MacObject *o, const uint8_t *p, uint32_t n) {
  HmacState *s = hmac_state(o);
  if (!s->inner || !s->outer) return SW_ERR_BAD_ARG;
  if (!s->key) return SW_ERR_BAD_STATE;
  return sw_hash_update(s->inner, p, n);
}

uint32_t hmac_final(MacObject *o, uint8_t *out, uint32_t cap) {
  HmacState *s = hmac_state(o);
  if (!s->inner || !s->outer) return SW_ERR_BAD_ARG;
  if (!s->key) return SW_ERR_BAD_STATE;
  uint32_t d = 0;
  uint32_t r = sw_hash_lengths(s->inner, &d, nullptr);
  if (r != SW_OK) return r;
  // Checked before the inner hash is finished, so a caller with a short buffer can retry with a
  // larger one and lose nothing.
  if (cap < d) return SW_ERR_SHORT_BUFFER;
  uint8_t inner[kMaxDigest];
  r = sw_hash_final(s->inner, inner, sizeof inner);
  // The outer hash already holds K0 ^ opad, so adding the d digest bytes completes H(K0 ^ opad ||
  // inner digest). The pads are not absorbed again here: the next message needs a reset first.
  if (r == SW_OK) r = sw_hash_update(s->outer, inner, d);
  if (r == SW_OK) r = sw_hash_final(s->outer, out, cap);
  sw_mem_wipe(o->env, inner, sizeof inner);
  return r;
}

// The copy shares nothing with its source: its own hashes and its own K0.
uint32_t hmac_copy(MacObject *o, const MacObject *src) {
  HmacState *s = hmac_state(o);
  const HmacState *from = hmac_state(const_cast<MacObject *>(src));
  // sw_mac_param has filled this state with a raw copy of the source's, so these fields still name
  // the source's hashes and key. They must be cleared before anything can fail, or the cleanup
  // after a failure would release what the source owns.
  s->inner = s->outer = 0;
  s->key = nullptr;
  s->key_len = 0;
  if (!from) return SW_OK;
  if (from->inner) {
    s->inner = sw_hash_new(o->env);
    s->outer = sw_hash_new(o->env);
    if (!s->inner || !s->outer || sw_hash_copy(s->inner, from->inner) != SW_OK ||
        sw_hash_copy(s->outer, from->outer) != SW_OK) {
      hmac_drop_hashes(s);
      return SW_ERR_NO_MEMORY;
    }
  }
  if (from->key) {
    s->key = static_cast<uint8_t *>(sw_mem_alloc(o->env, from->key_len));
    // The new hashes stay in the state here; sw_mac_param runs the back end's cleanup on any error
    // and frees them.
    if (!s->key) return SW_ERR_NO_MEMORY;
    memcpy(s->key, from->key, from->key_len);
    s->key_len = from->key_len;
  }
  return SW_OK;
}

// The state arrives zero-filled, which already means no key and no hashes; only the hash id needs
// a value other than 0.
void hmac_setup(MacObject *o) { hmac_state(o)->hash = kNoHash; }

const MacBackend kHmac = {sizeof(HmacState), hmac_cleanup, hmac_reset, hmac_param, hmac_update,
                          hmac_final,        hmac_copy,   hmac_setup};

// Back-end table: algorithm and level -> back end.
const SwBackendTable<MacBackend>::Row kMacRows[] = {{0u << 16 | 1, &kHmac}, {1u << 16 | 1, &sw_cmac_backend}};
// The keys are 0x00001 for HMAC and 0x10001 for CMAC, both at level 1. No row has another level,
// so sw_mac_select answers SW_ERR_UNSUPPORTED for levels 2 to 4.
const SwBackendTable<MacBackend> kMacTable = {kMacRows, sizeof kMacRows / sizeof kMacRows[0]};

}  // namespace

uint32_t sw_mac_new(const SwEnvironment *env) { return sw_object_new(env, sizeof(MacObject), SW_TAG_MAC); }

uint32_t sw_mac_free(uint32_t h) {
  MacObject *o = mac_object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  // If the back end's cleanup fails, the object and its handle stay valid. An object with no back
  // end selected has nothing to clean up.
  if (o->backend) {
    const uint32_t r = o->backend->cleanup(o);
    if (r != SW_OK) return r;
  }
  sw_object_free(h, o, sizeof *o);
  return SW_OK;
}

// Binds a back end with fresh state, dropping any earlier hash and key. Level 0 means 1. Every
// refusal comes before the old back end is touched, so a refused call changes nothing.
uint32_t sw_mac_select(uint32_t h, uint32_t algorithm, uint32_t level) {
  MacObject *o = mac_object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  if (algorithm > 1 || level > 4) return SW_ERR_BAD_ARG;
  const uint32_t lvl = level ? level : 1;
  const MacBackend *b = kMacTable.find(algorithm << 16 | lvl);
  if (!b) return SW_ERR_UNSUPPORTED;
  if ((lvl == 1 || lvl == 2) && sw_permitted(o->env, SW_CLASS_MAC) != 1) return SW_ERR_NOT_PERMITTED;
  if (o->backend) o->backend->cleanup(o);
  // Cleared before the allocation, so running out of memory leaves an object without a back end,
  // which can still be freed or selected again. It is set last, once the state is complete.
  o->backend = nullptr;
  o->state = sw_mem_alloc(o->env, b->state_size);
  if (!o->state) return SW_ERR_NO_MEMORY;
  o->state_size = b->state_size;
  b->setup(o);
  o->algorithm = algorithm;
  o->level = lvl;
  o->backend = b;
  return SW_OK;
}

uint32_t sw_mac_param(uint32_t h, uint32_t id, uint32_t value, const void *buf, uint32_t len, uint32_t *size_out) {
  MacObject *o = mac_object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  if (buf && len == 0) return SW_ERR_BAD_ARG;
  if (buf && sw_wraps(buf, len)) return SW_ERR_RANGE;
  // Applies to copies too: the target needs a back end of its own first, even though the copy
  // replaces it.
  if (!o->backend) return SW_ERR_UNSUPPORTED;
  if (id == kParamCopy) {
    if (len != 4) return SW_ERR_BAD_ARG;
    MacObject *src = mac_object(*static_cast<const uint32_t *>(buf));
    if (!src) return SW_ERR_BAD_HANDLE;
    // Copying an object onto itself must stop here, because the cleanup below would destroy the
    // source.
    if (src == o) return SW_OK;
    uint32_t r = o->backend->cleanup(o);
    if (r != SW_OK) return r;
    *o = *src;
    // The assignment brought over the source's state pointer. It is dropped at once so that two
    // objects never own one state.
    o->state = nullptr;
    o->state_size = 0;
    if (src->state) {
      o->state = sw_mem_alloc(o->env, src->state_size);
      if (!o->state) {
        o->backend = nullptr;
        return SW_ERR_NO_MEMORY;
      }
      // The raw copy carries plain values such as the hash id and block length; the back end's
      // copy then replaces handles and pointers with duplicates of its own.
      memcpy(o->state, src->state, src->state_size);
      o->state_size = src->state_size;
    }
    r = src->backend ? src->backend->copy(o, src) : SW_OK;
    if (r != SW_OK) {
      o->backend->cleanup(o);
      o->backend = nullptr;
    }
    return r;
  }
  return o->backend->param(o, id, value, buf, len, size_out);
}

uint32_t sw_mac_update(uint32_t h, const void *data, uint32_t len) {
  MacObject *o = mac_object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  if (!data) return SW_ERR_BAD_ARG;
  if (sw_wraps(data, len)) return SW_ERR_RANGE;
  if (!o->backend) return SW_ERR_UNSUPPORTED;
  return o->backend->update(o, static_cast<const uint8_t *>(data), len);
}

uint32_t sw_mac_final(uint32_t h, void *out, uint32_t cap) {
  MacObject *o = mac_object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  if (!out || cap == 0) return SW_ERR_BAD_ARG;
  if (sw_wraps(out, cap)) return SW_ERR_RANGE;
  if (!o->backend) return SW_ERR_UNSUPPORTED;
  return o->backend->final(o, static_cast<uint8_t *>(out), cap);
}

// Without a back end there is nothing to reset and the call succeeds. HMAC with a hash but no key
// returns SW_ERR_BAD_STATE.
uint32_t sw_mac_reset(uint32_t h) {
  MacObject *o = mac_object(h);
  if (!o) return SW_ERR_BAD_HANDLE;
  return o->backend && o->backend->reset ? o->backend->reset(o) : SW_OK;
}

namespace {

// kErrNoHash lies outside the common engine codes, so it is turned into a result here and not
// passed to sw_status_map.
uint32_t status(uint32_t r) { return r == kErrNoHash ? SW_RES_FAILURE : sw_status_map(r); }

// A new MAC object selected for HMAC with the hash, at level 2 and else 1.
uint32_t hmac_make(uint32_t hash_id, uint32_t *out) {
  *out = 0;
  const uint32_t h = sw_mac_new(sw_env_get());
  if (!h) return SW_RES_NO_MEMORY;
  uint32_t r = SW_ERR_UNSUPPORTED;
  static const uint32_t kLevels[] = {2u, 1u};
  // Only SW_ERR_UNSUPPORTED moves on to the next level; any other error ends the search. With the
  // present table level 2 has no row, so level 1 is what gets selected.
  for (uint32_t level : kLevels) {
    r = sw_mac_select(h, 0, level);
    if (r == SW_OK) r = sw_mac_param(h, kParamHash, sw_hash_id_map(hash_id), nullptr, 0);
    if (r != SW_ERR_UNSUPPORTED) break;
  }
  if (r != SW_OK) {
    sw_mac_free(h);
    return status(r);
  }
  *out = h;
  return SW_RES_OK;
}

}  // namespace

// The hash goes first because K0 is built from it. If the hash changes and the key step then
// fails, the context is left without a key.
uint32_t sw_hmac_set_key(uint32_t ctx, const void *key, uint32_t len, uint32_t hash_id) {
  if (!ctx || !key || len == 0) return SW_RES_BAD_ARG;
  uint32_t r = sw_mac_param(ctx, kParamHash, sw_hash_id_map(hash_id), nullptr, 0);
  if (r == SW_OK) r = sw_mac_param(ctx, kParamKey, 0, key, len);
  return status(r);
}

uint32_t sw_hmac_copy(uint32_t ctx, uint32_t source) {
  if (!ctx || !source) return SW_RES_BAD_ARG;
  // The copy parameter travels as a 4-byte buffer holding the source handle, hence the address of
  // the local argument.
  return status(sw_mac_param(ctx, kParamCopy, 0, &source, 4));
}

// The new context has a hash but no key, so sw_hmac_set_key or sw_hmac_copy must give it one
// before the first update.
uint32_t vesk_SW_Hmac_Init(uint32_t *ctx, uint32_t hash_id) {
  if (!ctx) return SW_RES_BAD_ARG;
  return hmac_make(hash_id, ctx);
}

uint32_t vesk_SW_Hmac_Reset(uint32_t ctx) { return ctx ? status(sw_mac_reset(ctx)) : SW_RES_FAILURE; }

uint32_t vesk_SW_Hmac_Update(uint32_t ctx, const SwBufDesc *in, uint32_t count) {
  if (!ctx || count == 0 || !in || !in[0].data) return SW_RES_BAD_ARG;
  return status(sw_mac_update(ctx, in[0].data, in[0].len));
}

uint32_t vesk_SW_Hmac_Final(uint32_t ctx, const SwBufList *out) {
  if (!ctx || !out || out->count == 0 || !out->bufs || !out->bufs[0].data || out->bufs[0].len == 0)
    return SW_RES_BAD_ARG;
  return status(sw_mac_final(ctx, out->bufs[0].data, out->bufs[0].len));
}

uint32_t vesk_SW_Hmac_Deinit(uint32_t *ctx) {
  if (!ctx) return SW_RES_BAD_ARG;
  const uint32_t r = sw_mac_free(*ctx);
  // Zeroed only on success, so a failed call keeps the handle. A second call then passes 0, which
  // is refused as no object.
  if (r == SW_OK) *ctx = 0;
  return status(r);
}

uint32_t vesk_SW_Hmac(const void *key, uint32_t key_len, const SwBufDesc *in, uint32_t count, const SwBufList *out,
                      uint32_t hash_id) {
  uint32_t h = 0;
  uint32_t r = hmac_make(hash_id, &h);
  if (r != SW_RES_OK) return r;
  if (key) {
    r = key_len ? status(sw_mac_param(h, kParamKey, 0, key, key_len)) : SW_RES_BAD_ARG;
  } else {
    // No key: the empty key, for a length up to one block.
    MacObject *o = mac_object(h);
    HmacState *s = hmac_state(o);
    // HMAC pads keys with zeros, so a key of zero bytes up to one block long gives the same K0 as
    // the empty key. Beyond a block the key would be hashed and the two would differ, hence the
    // limit.
    r = key_len > s->block_len ? SW_RES_BAD_ARG : status(hmac_set_key(o, s, nullptr, 0));
  }
  if (r == SW_RES_OK) r = vesk_SW_Hmac_Update(h, in, count);
  if (r == SW_RES_OK) r = vesk_SW_Hmac_Final(h, out);
  // Runs on every path after hmac_make succeeded, and its status is not allowed to replace the
  // result in r.
  sw_mac_free(h);
  return r;
}

// Each output block T is the XOR of a chain U1, U2, ... in which every U is the HMAC of the one
// before. Each HMAC call builds and frees its own MAC object, so no keyed state carries over
// between iterations.
uint32_t vesk_SW_pbkdf2(uint32_t hash_id, const void *password, uint32_t password_len, const void *salt,
                        uint32_t salt_len, uint32_t iterations, void *out, uint32_t out_len) {
  if (!password || password_len == 0 || !salt || salt_len == 0 || iterations == 0 || !out || out_len == 0)
    return SW_RES_BAD_ARG;
  if (hash_id != SW_HASH_SHA1 && hash_id != SW_HASH_SHA256 && hash_id != SW_HASH_SHA512) return SW_RES_UNSUPPORTED;
  const uint32_t hlen = sw_digest_length(hash_id);
  if (out_len > 0xFFFFFFFFu - 2 * hlen) return SW_RES_BAD_ARG;
  const SwEnvironment *env = sw_env_get();
  // Work buffer S || INT(i) || U_a || U_b; T in a buffer of its own.
  if (salt_len > 0xFFFFFFFFu - 4 - 2 * hlen) return SW_RES_BAD_ARG;
  // The check above keeps this sum within 32 bits. With a 16-byte salt and a 32-byte digest it is
  // 84 bytes: the index at 16, U_a at 20 and U_b at 52.
  const uint32_t work_len = salt_len + 4 + 2 * hlen;
  auto *t = static_cast<uint8_t *>(sw_mem_alloc(env, hlen));
  auto *w = static_cast<uint8_t *>(sw_mem_alloc(env, work_len));
  if (!t || !w) {
    sw_mem_free(env, t);
    sw_mem_free(env, w);
    return SW_RES_NO_MEMORY;
  }
  uint32_t r = SW_RES_OK;
  memcpy(w, salt, salt_len);
  uint8_t *u[2] = {w + salt_len + 4, w + salt_len + 4 + hlen};
  // Rounds up without adding to out_len first, so it cannot overflow: 80 bytes of 32-byte digests
  // give 2 + 1 = 3 blocks.
  const uint32_t blocks = out_len / hlen + (out_len % hlen != 0);
  for (uint32_t i = 1; r == SW_RES_OK && i <= blocks; i++) {
    uint8_t *idx = w + salt_len;
    // The block index counts from 1 and is written big-endian, as the standard requires: block 258
    // gives 00 00 01 02. The salt before it is never overwritten, so only these four bytes change
    // per block.
    idx[0] = (uint8_t)(i >> 24), idx[1] = (uint8_t)(i >> 16), idx[2] = (uint8_t)(i >> 8), idx[3] = (uint8_t)i;
    SwBufDesc msg = {w, salt_len + 4};
    SwBufDesc dst = {u[0], hlen};
    SwBufList ol = {&dst, 1};
    r = vesk_SW_Hmac(password, password_len, &msg, 1, &ol, hash_id);
    if (r == SW_RES_OK) memcpy(t, u[0], hlen);
    // cur names the buffer holding the latest U: round 2 reads u[0] and writes u[1], round 3 goes
    // back the other way, so input and output never overlap. ol points at dst, so assigning dst
    // redirects the output. With one iteration the loop is skipped and T is U1.
    for (uint32_t j = 2, cur = 0; r == SW_RES_OK && j <= iterations; j++, cur ^= 1) {
      msg = {u[cur], hlen};
      dst = {u[cur ^ 1], hlen};
      r = vesk_SW_Hmac(password, password_len, &msg, 1, &ol, hash_id);
      for (uint32_t k = 0; r == SW_RES_OK && k < hlen; k++) t[k] ^= u[cur ^ 1][k];
    }
    if (r == SW_RES_OK) {
      // Only the last block can be cut short: for 80 bytes, block 3 copies 16 bytes to offset 64.
      const uint32_t n = i == blocks && out_len % hlen ? out_len % hlen : hlen;
      memcpy(static_cast<uint8_t *>(out) + (size_t)(i - 1) * hlen, t, n);
    }
  }
  // Both buffers hold password-derived values, and t the last block of the derived key, so they
  // are wiped on success and failure alike.
  sw_wipe(w, work_len);
  sw_mem_free(env, w);
  sw_wipe(t, hlen);
  sw_mem_free(env, t);
  return r;
}
