// Key schedule of RFC 8446 section 7 on HMAC (RFC 2104) and HKDF (RFC 5869)
// built here from the crypto port's hashes; transcript hashing, Finished
// and CertificateVerify inputs, traffic keys and the key log.
//
// A schedule keeps one running transcript hash per distinct hash of the
// offered suites until the server chooses (narrow), then only that one.
// Every stack or heap copy of a secret, key or digest is wiped before it
// goes out of scope.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tls13_internal.h"

namespace {

// The usual info fits easily: "tls13 ", "derived" and a 32-byte context take 49 bytes. The longest
// allowed label and context need 514, and then the buffer has to grow past this.
constexpr size_t kLabelStack = 512;

// HMAC as a tls13_hash: update and final like any hash, no clone.
struct Hmac {
  // Must stay the first member: callers hold a pointer to ops, and the functions below cast it
  // back to Hmac.
  tls13_hash ops;
  const tls13_hash_kind *alg;
  tls13_hash *inner;
  // Holds the key padded with zeros to the block size, without either pad applied. Each use XORs a
  // pad in and out again.
  uint8_t key[128];
};

// Applying the same value twice restores the key, so calls come in pairs around the update that
// reads it.
void xor_key(Hmac *h, uint8_t v) {
  for (uint32_t i = 0; i < h->alg->block_size; ++i) h->key[i] ^= v;
}

void hmac_update(tls13_hash *self, const uint8_t *d, size_t n) {
  auto *h = reinterpret_cast<Hmac *>(self);
  h->inner->update(h->inner, d, n);
}

void hmac_final(tls13_hash *self, uint8_t *out, int mode) {
  auto *h = reinterpret_cast<Hmac *>(self);
  // A snapshot would have to leave the inner hash running, but finishing an HMAC reuses that same
  // hash for the outer pass.
  if (mode == TLS13_HASH_SNAPSHOT) TLS13_FATAL(mode, 0);
  uint8_t inner[TLS13_MAX_DIGEST];
  h->inner->final(h->inner, inner, TLS13_HASH_RESET);
  // The outer pass hashes the key with the second pad, then the inner digest. The inner hash was
  // reset above, so one context serves both passes.
  xor_key(h, 0x5C);
  h->inner->update(h->inner, h->key, h->alg->block_size);
  xor_key(h, 0x5C);
  h->inner->update(h->inner, inner, h->alg->digest_size);
  tls13_wipe(inner, sizeof inner);
  if (mode == TLS13_HASH_FREE) {
    h->inner->final(h->inner, out, TLS13_HASH_FREE);
    tls13_wipe(h, sizeof *h);
    std::free(h);
    return;
  }
  h->inner->final(h->inner, out, TLS13_HASH_RESET);
  // Absorbs the padded key again, so after a reset the object is ready for another message under
  // the same key.
  xor_key(h, 0x36);
  h->inner->update(h->inner, h->key, h->alg->block_size);
  xor_key(h, 0x36);
}

// One-shot HMAC into out (digest-size bytes).
int hmac(const tls13_hash_kind *k, uint8_t *out, tls13_bytes key,
         std::initializer_list<tls13_bytes> parts) {
  tls13_hash *h = tls13_hmac_new(k, key.ptr, key.len);
  if (!h) return TLS13_NO_MEMORY;
  for (const tls13_bytes &p : parts) h->update(h, p.ptr, p.len);
  // Finishing in this mode also wipes and frees the object, including its copy of the key.
  h->final(h, out, TLS13_HASH_FREE);
  return 0;
}

// Before narrowing this is the preferred suite's hash, if one was given, since
// tls13_schedule_create adds it first; afterwards it is the chosen suite's.
const tls13_hash_kind *first_kind(const tls13_schedule *s) { return s->hashes[0].alg; }

}  // namespace

extern "C" {

// The caller owns the result and releases it by calling final with TLS13_HASH_FREE. Null means
// that memory or the inner hash could not be had.
tls13_hash *tls13_hmac_new(const tls13_hash_kind *k, const uint8_t *key, size_t key_len) {
  if (!k || (key_len && !key) || k->block_size > sizeof(Hmac::key)) TLS13_FATAL(key_len, 0);
  auto *h = static_cast<Hmac *>(std::calloc(1, sizeof(Hmac)));
  if (!h) return nullptr;
  h->inner = k->create(k);
  if (!h->inner) {
    std::free(h);
    return nullptr;
  }
  h->ops.update = hmac_update;
  h->ops.final = hmac_final;
  h->alg = k;
  if (key_len > k->block_size) {
    // RFC 2104: a key longer than a block is replaced by its digest (the
    // engine's own keys are digest-sized; HKDF salts from callers may not be).
    h->inner->update(h->inner, key, key_len);
    // Reset rather than freed, because the same inner hash takes the padded key next.
    h->inner->final(h->inner, h->key, TLS13_HASH_RESET);
  } else if (key_len) {
    std::memcpy(h->key, key, key_len);
  }
  xor_key(h, 0x36);
  h->inner->update(h->inner, h->key, k->block_size);
  xor_key(h, 0x36);
  return &h->ops;
}

int tls13_hkdf_extract(const tls13_hash_kind *k, uint8_t *out, tls13_bytes salt, tls13_bytes ikm) {
  static constexpr uint8_t kZeros[TLS13_MAX_DIGEST] = {};
  if (!k || !out) TLS13_FATAL(0, 0);
  // An empty salt means a digest's length of zeros. The input key is tested by pointer instead:
  // null stands for zeros, while a non-null pointer with length 0 stays an empty input.
  if (!salt.len) salt = {kZeros, k->digest_size};
  if (!ikm.ptr) ikm = {kZeros, k->digest_size};
  return hmac(k, out, salt, {ikm});
}

int tls13_hkdf_expand(const tls13_hash_kind *k, uint8_t *out, size_t out_len, tls13_bytes prk,
                      tls13_bytes info) {
  // The block counter is one byte, so 255 blocks are the most it can number: 8160 bytes with a
  // 32-byte digest.
  if (!k || !out || !prk.ptr || out_len > 255 * k->digest_size) TLS13_FATAL(out_len, 0);
  uint8_t t[TLS13_MAX_DIGEST];
  size_t t_len = 0, done = 0;
  for (uint8_t i = 1; done < out_len; ++i) {
    const uint8_t counter = i;
    // Each block hashes the previous block, info and the counter; the first has t_len 0 and so no
    // previous block. t can be input and output at once because hmac absorbs the parts before it
    // writes the result. For 40 bytes and a 32-byte digest there are two rounds, giving 32 and 8.
    if (int r = hmac(k, t, prk, {{t, t_len}, info, {&counter, 1}})) {
      tls13_wipe(t, sizeof t);
      return r;
    }
    t_len = k->digest_size;
    const size_t take = out_len - done < t_len ? out_len - done : t_len;
    std::memcpy(out + done, t, take);
    done += take;
  }
  tls13_wipe(t, sizeof t);
  return 0;
}

int tls13_hkdf_expand_label(const tls13_hash_kind *k, uint8_t *out, size_t out_len,
                            tls13_bytes secret, const char *label, tls13_bytes context,
                            const char *prefix) {
  if (!prefix) return TLS13_BAD_CONFIG;
  const size_t pl = std::strlen(prefix), ll = std::strlen(label);
  // Both lengths are written as single bytes below, so a larger value could not be encoded.
  if (pl + ll > 255 || context.len > 255) TLS13_FATAL(pl + ll, context.len);
  uint8_t small[kLabelStack];
  tls13_buf info;
  tls13_buf_setup(&info, small, sizeof small);
  // Output length in two bytes, then the length of prefix and label together. For a 16-byte "key"
  // with the default prefix and no context, info is 00 10 09, the nine characters and 00, 13 bytes
  // in all.
  uint8_t head[3] = {uint8_t(out_len >> 8), uint8_t(out_len), uint8_t(pl + ll)};
  const uint8_t clen = uint8_t(context.len);
  int r = tls13_buf_append(&info, head, 3);
  if (!r) r = tls13_buf_append(&info, prefix, pl);
  if (!r) r = tls13_buf_append(&info, label, ll);
  if (!r) r = tls13_buf_append(&info, &clen, 1);
  if (!r) r = tls13_buf_append(&info, context.ptr, context.len);
  if (!r) r = tls13_hkdf_expand(k, out, out_len, secret, {info.base, info.length});
  tls13_buf_wipe_free(&info);
  return r;
}

}  // extern "C"

tls13_schedule *tls13_schedule_create(const tls13_suite *preferred, const tls13_suite *const *offered,
                                      const char *prefix) {
  auto *s = static_cast<tls13_schedule *>(std::calloc(1, sizeof(tls13_schedule)));
  if (!s) return nullptr;
  // The pointer is kept, not the text, so the caller's string must outlive the schedule.
  s->prefix = prefix ? prefix : "tls13 ";
  // Suites that share a hash share one transcript. A false result means that the hash could not be
  // created.
  auto add = [s](const tls13_suite *su) {
    for (uint32_t i = 0; i < s->hash_count; ++i)
      if (s->hashes[i].alg == su->hash) return true;
    if (s->hash_count == 4) TLS13_FATAL(s->hash_count, 0);
    tls13_hash *h = su->hash->create(su->hash);
    if (!h) return false;
    s->hashes[s->hash_count++] = {su->hash, h};
    return true;
  };
  bool ok = true;
  // Added first so that its hash lands in slot 0, which the early secret is computed with.
  if (preferred) ok = add(preferred);
  for (size_t i = 0; ok && offered && offered[i]; ++i) ok = add(offered[i]);
  if (!ok || s->hash_count == 0) {
    tls13_schedule_free(s);
    return nullptr;
  }
  return s;
}

// Also cleans up a half-built schedule, since hash_count covers only the contexts that were
// created.
void tls13_schedule_free(tls13_schedule *s) {
  if (!s) return;
  for (uint32_t i = 0; i < s->hash_count; ++i)
    s->hashes[i].ctx->final(s->hashes[i].ctx, nullptr, TLS13_HASH_FREE);
  tls13_wipe(s, sizeof *s);
  std::free(s);
}

const tls13_hash_kind *tls13_schedule_hash_kind(const tls13_schedule *s) { return first_kind(s); }

// Takes one step in the chain of secrets, with ikm as the new input or null for zeros. The first
// step uses a zero salt; later ones derive the salt from the current secret. The result is built
// in next, so a failure leaves secret and generation unchanged.
int tls13_schedule_advance(tls13_schedule *s, tls13_bytes ikm) {
  const tls13_hash_kind *k = first_kind(s);
  const size_t d = k->digest_size;
  uint8_t salt[TLS13_MAX_DIGEST] = {};
  if (s->generation > 0) {
    if (int r = tls13_hkdf_expand_label(k, salt, d, {s->secret, d}, "derived",
                                        {k->empty_digest, d}, s->prefix))
      return r;
  }
  uint8_t next[TLS13_MAX_DIGEST];
  int r = tls13_hkdf_extract(k, next, {salt, d}, ikm);
  if (!r) {
    std::memcpy(s->secret, next, d);
    s->generation += 1;
  }
  tls13_wipe(salt, sizeof salt);
  tls13_wipe(next, sizeof next);
  return r;
}

// Settles on the server's suite. It must run after the early secret and before the handshake
// secret. An unknown hash is refused before anything is freed.
int tls13_schedule_narrow(tls13_schedule *s, const tls13_suite *suite, int reset) {
  if (s->generation != 1) TLS13_FATAL(s->generation, 0);
  int found = -1;
  for (uint32_t i = 0; i < s->hash_count; ++i) {
    if (s->hashes[i].alg != suite->hash) continue;
    if (found >= 0) TLS13_FATAL(i, found);
    found = int(i);
  }
  if (found < 0) return TLS13_ILLEGAL_PARAMETER;
  for (uint32_t i = 0; i < s->hash_count; ++i)
    if (int(i) != found) s->hashes[i].ctx->final(s->hashes[i].ctx, nullptr, TLS13_HASH_FREE);
  const tls13_schedule_hash keep = s->hashes[found];
  // Clears the slots so that no pointer to a freed context remains, then moves the survivor to
  // slot 0, where all derivations look.
  for (auto &h : s->hashes) h = {};
  s->hashes[0] = keep;
  s->hash_count = 1;
  // The early secret was made with slot 0's hash, so choosing another makes it useless. If slots
  // held SHA-256 and SHA-384 and the latter wins, found is 1 and the secret is redone from zeros.
  // reset forces the same when the hash fits but the secret must not be kept.
  if (found != 0 || reset) {
    s->generation = 0;
    tls13_wipe(s->secret, sizeof s->secret);
    return tls13_schedule_advance(s, {nullptr, 0});
  }
  return 0;
}

void tls13_transcript_update(tls13_schedule *s, const uint8_t *p, size_t n) {
  for (uint32_t i = 0; i < s->hash_count; ++i) s->hashes[i].ctx->update(s->hashes[i].ctx, p, n);
}

// Takes a snapshot, so the transcript goes on running. Only slot 0 is read.
int tls13_transcript_hash(tls13_schedule *s, uint8_t *out) {
  s->hashes[0].ctx->final(s->hashes[0].ctx, out, TLS13_HASH_SNAPSHOT);
  return 0;
}

// After a HelloRetryRequest: the transcript becomes message_hash(ClientHello1).
int tls13_transcript_message_hash(tls13_schedule *s) {
  // Replaces the transcript with a made-up message: type 254, a three-byte length and the digest,
  // 36 bytes for a 32-byte hash. Call it after narrowing, since only slot 0 is reset here while
  // the update feeds every slot.
  const size_t d = first_kind(s)->digest_size;
  uint8_t m[4 + TLS13_MAX_DIGEST] = {tls13::kHsMessageHash, 0, 0, uint8_t(d)};
  s->hashes[0].ctx->final(s->hashes[0].ctx, m + 4, TLS13_HASH_RESET);
  tls13_transcript_update(s, m, 4 + d);
  tls13_wipe(m, sizeof m);
  return 0;
}

// Binds the secret to the messages hashed so far, so the moment of the call matters: one message
// more or less gives a different result.
int tls13_derive_secret(tls13_schedule *s, uint8_t *out, const char *label) {
  const tls13_hash_kind *k = first_kind(s);
  uint8_t h[TLS13_MAX_DIGEST];
  tls13_transcript_hash(s, h);
  const int r = tls13_hkdf_expand_label(k, out, k->digest_size, {s->secret, k->digest_size}, label,
                                        {h, k->digest_size}, s->prefix);
  tls13_wipe(h, sizeof h);
  return r;
}

// Uses the digest of no input as context, so the result does not depend on the transcript.
int tls13_derive_secret_empty(tls13_schedule *s, uint8_t *out, const char *label) {
  const tls13_hash_kind *k = first_kind(s);
  return tls13_hkdf_expand_label(k, out, k->digest_size, {s->secret, k->digest_size}, label,
                                 {k->empty_digest, k->digest_size}, s->prefix);
}

int tls13_resumption_secret(tls13_schedule *s, uint8_t *out, tls13_bytes nonce) {
  const tls13_hash_kind *k = first_kind(s);
  uint8_t rms[TLS13_MAX_DIGEST];
  // Derived anew for each ticket from the current transcript. That must end with the client's
  // Finished, or the key will not match the server's.
  int r = tls13_derive_secret(s, rms, "res master");
  if (!r)
    r = tls13_hkdf_expand_label(k, out, k->digest_size, {rms, k->digest_size}, "resumption", nonce,
                                s->prefix);
  if (r) tls13_wipe(out, k->digest_size);
  tls13_wipe(rms, sizeof rms);
  return r;
}

// Computes an HMAC of the transcript under a key derived from base_secret. The transcript must not
// yet contain the Finished message being made or checked.
int tls13_verify_data(uint8_t *out, tls13_schedule *s, const uint8_t *base_secret) {
  const tls13_hash_kind *k = first_kind(s);
  const size_t d = k->digest_size;
  uint8_t fk[TLS13_MAX_DIGEST], h[TLS13_MAX_DIGEST];
  int r = tls13_hkdf_expand_label(k, fk, d, {base_secret, d}, "finished", {nullptr, 0}, s->prefix);
  if (!r) {
    tls13_transcript_hash(s, h);
    r = hmac(k, out, {fk, d}, {{h, d}});
  }
  tls13_wipe(fk, sizeof fk);
  tls13_wipe(h, sizeof h);
  return r;
}

size_t tls13_cv_input(uint8_t *out, tls13_schedule *s, const char *context) {
  // The extra one copies the string's terminating zero, which serves as the separator byte before
  // the hash. A 33-character context and a 32-byte digest give 64 + 34 + 32 = 130; out must have
  // room for up to 226.
  const size_t cl = std::strlen(context) + 1, d = first_kind(s)->digest_size;
  const size_t total = 64 + cl + d;
  if (total >= 227) TLS13_FATAL(total, 0);
  std::memset(out, 0x20, 64);
  std::memcpy(out + 64, context, cl);
  tls13_transcript_hash(s, out + 64 + cl);
  return total;
}

tls13_aead *tls13_aead_make(const tls13_suite *suite, const char *prefix, int encrypt,
                            const uint8_t *secret) {
  const tls13_aead_kind *a = suite->aead;
  const tls13_hash_kind *k = suite->hash;
  // make_nonce writes into 16-byte buffers and needs eight bytes for the sequence number, and key
  // below holds 64. The context must be at least as large as the common head it starts with.
  if (a->ctx_size < sizeof(tls13_aead) || a->nonce_len > 16 || a->nonce_len < 8 || a->key_len > 64)
    TLS13_FATAL(a->ctx_size, a->nonce_len);
  auto *ctx = static_cast<tls13_aead *>(std::calloc(1, a->ctx_size));
  if (!ctx) return nullptr;
  uint8_t key[64];
  const char *p = prefix ? prefix : "tls13 ";
  int r = tls13_hkdf_expand_label(k, key, a->key_len, {secret, k->digest_size}, "key", {nullptr, 0}, p);
  if (!r)
    r = tls13_hkdf_expand_label(k, ctx->static_iv, a->nonce_len, {secret, k->digest_size}, "iv",
                                {nullptr, 0}, p);
  ctx->alg = a;
  if (!r) r = a->setup(ctx, encrypt, key);
  tls13_wipe(key, sizeof key);
  if (r) {
    // The static IV may already be in the context, so it is wiped in full before being freed.
    tls13_wipe(ctx, a->ctx_size);
    std::free(ctx);
    return nullptr;
  }
  return ctx;
}

void tls13_emit_key_log(tls13_conn *c, const char *label, const uint8_t *secret, size_t len) {
  tls13_key_log_cb *cb = c->config->key_log;
  if (!cb || !label || len > TLS13_MAX_DIGEST) return;
  char hex[2 * TLS13_MAX_DIGEST + 1];
  tls13_to_hex(hex, secret, len);
  cb->op(cb, c, label, "%s", hex);
  tls13_wipe(hex, sizeof hex);
}

namespace {

// Indexed by whose traffic the secret protects, client first, and then by epoch. Null entries have
// no label, and tls13_emit_key_log skips them.
constexpr const char *kLogLabels[2][4] = {
    {nullptr, "CLIENT_EARLY_TRAFFIC_SECRET", "CLIENT_HANDSHAKE_TRAFFIC_SECRET",
     "CLIENT_TRAFFIC_SECRET_0"},
    {nullptr, nullptr, "SERVER_HANDSHAKE_TRAFFIC_SECRET", "SERVER_TRAFFIC_SECRET_0"},
};

}  // namespace

// An updated secret (skip_notify) is installed without a key-log line: the
// key-log format has no label for it, and readers derive it from "_0".
int tls13_install_secret(tls13_conn *c, int encrypt, const char *label, uint32_t epoch,
                         int skip_notify) {
  tls13_direction_keys *d = encrypt ? &c->enc : &c->dec;
  const size_t dl = first_kind(c->schedule)->digest_size;
  // Without a label the secret is already in place, as tls13_next_secret leaves it.
  if (label) {
    if (int r = tls13_derive_secret(c->schedule, d->secret, label)) return r;
  }
  d->epoch = epoch;
  // With an export callback the engine builds no cipher of its own: the secret is handed out, and
  // an update returns without a notice.
  if (tls13_export_cb *ex = c->config->export_traffic_secret) {
    if (skip_notify) return 0;
    return ex->op(ex, c, encrypt, epoch, d->secret, dl);
  }
  tls13_direction_release(d);
  d->aead = tls13_aead_make(c->suite, c->config->label_prefix, encrypt, d->secret);
  // A new key starts a new nonce sequence; both sides count from 0.
  d->seq = 0;
  if (!d->aead) return TLS13_NO_MEMORY;
  // True when the secret protects client traffic, not when this side sends. A client encrypting
  // gives true == true, a server decrypting gives false == false, and both pick the client labels.
  const bool sending = (encrypt != 0) == !(c->flags & TLS13_F_SERVER);
  if (!skip_notify && epoch < 4) tls13_emit_key_log(c, kLogLabels[sending ? 0 : 1][epoch], d->secret, dl);
  return 0;
}

// Derives from the direction's own secret, not from the schedule, and one way only, so the old
// secret cannot be recovered from the new. It is built in next so that a failed derivation keeps
// the old one.
int tls13_next_secret(tls13_conn *c, tls13_direction_keys *d) {
  const tls13_hash_kind *k = c->suite->hash;
  uint8_t next[TLS13_MAX_DIGEST];
  int r = tls13_hkdf_expand_label(k, next, k->digest_size, {d->secret, k->digest_size},
                                  "traffic upd", {nullptr, 0},
                                  c->config->label_prefix ? c->config->label_prefix : "tls13 ");
  if (!r) {
    std::memcpy(d->secret, next, k->digest_size);
    // The direction is recognised by address, so d must point into the connection itself; a
    // pointer to a copy would be taken as the receive side.
    r = tls13_install_secret(c, d == &c->enc, nullptr, 3, 1);
  }
  tls13_wipe(next, sizeof next);
  return r;
}
