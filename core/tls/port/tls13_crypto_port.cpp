// Hashes, AEADs and NIST-curve groups for the TLS 1.3 engine over the kit.
//
// The AEADs are one-shot over whole records: encrypt init keeps the nonce
// and a copy of the additional data, each update appends its input to a
// heap copy (so the engine may protect a record in place), and final
// seals everything at the first update's output position and writes the
// tag behind it. One kit call a record, at the price of one copy of its
// plaintext; every copy is wiped before it is freed.
#include <cstdlib>
#include <cstring>

#include "msg.h"
#include "tls13_crypto_port.h"
#include "tls_kit.h"

namespace {

// ---- hashes ----------------------------------------------------------------
struct PortHash {
  tls13_hash ops;
  const tls13_hash_kind *kind;
  void *kit;
};

// Told apart by address. Any kind other than tls13_sha256 is taken as SHA-384, so a further hash
// needs its own branch here.
int kit_alg(const tls13_hash_kind *k) { return k == &tls13_sha256 ? KIT_SHA256 : KIT_SHA384; }

void hash_update(tls13_hash *h, const uint8_t *d, size_t n) {
  kit_hash_update(reinterpret_cast<PortHash *>(h)->kit, d, n);
}

// A snapshot finishes a clone, so the running hash can take more input afterwards. The other modes
// finish the hash itself, and TLS13_HASH_FREE also releases the object, after which h is invalid.
void hash_final(tls13_hash *h, uint8_t *out, int mode) {
  auto *p = reinterpret_cast<PortHash *>(h);
  if (mode == TLS13_HASH_SNAPSHOT) {
    void *copy = kit_hash_clone(p->kit);
    if (!copy) {
      // Never leave a caller with an uninitialised digest.
      if (out) std::memset(out, 0, p->kind->digest_size);
      return;
    }
    kit_hash_finish(copy, out);
    kit_hash_free(copy);
    return;
  }
  kit_hash_finish(p->kit, out);
  if (mode == TLS13_HASH_FREE) {
    kit_hash_free(p->kit);
    std::free(p);
  }
}

tls13_hash *hash_clone(const tls13_hash *h);

// Takes ownership of kit, freeing it when the wrapper cannot be allocated. A null kit passes
// through as null, which lets hash_create and hash_clone hand over the kit's result unchecked.
tls13_hash *wrap(const tls13_hash_kind *k, void *kit) {
  if (!kit) return nullptr;
  auto *p = static_cast<PortHash *>(std::calloc(1, sizeof(PortHash)));
  if (!p) {
    kit_hash_free(kit);
    return nullptr;
  }
  p->ops = {hash_update, hash_final, hash_clone};
  p->kind = k;
  p->kit = kit;
  return &p->ops;
}

tls13_hash *hash_clone(const tls13_hash *h) {
  auto *p = reinterpret_cast<const PortHash *>(h);
  return wrap(p->kind, kit_hash_clone(p->kit));
}

tls13_hash *hash_create(const tls13_hash_kind *k) { return wrap(k, kit_hash_new(kit_alg(k))); }

constexpr uint8_t kEmpty256[32] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                   0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                   0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
constexpr uint8_t kEmpty384[48] = {
    0x38, 0xb0, 0x60, 0xa7, 0x51, 0xac, 0x96, 0x38, 0x4c, 0xd9, 0x32, 0x7e, 0xb1, 0xb1, 0xe3, 0x6a,
    0x21, 0xfd, 0xb7, 0x11, 0x14, 0xbe, 0x07, 0x43, 0x4c, 0x0c, 0xc7, 0xbf, 0x63, 0xf6, 0xe1, 0xda,
    0x27, 0x4e, 0xde, 0xbf, 0xe7, 0x6f, 0x65, 0xfb, 0xd5, 0x1a, 0xd2, 0xf1, 0x48, 0x98, 0xb9, 0x5b};

// ---- AEADs ------------------------------------------------------------------
struct PortAead {
  tls13_aead ops;
  void *kit;
  uint8_t nonce[12];
  uint8_t ad[64];  // a record header is 5 bytes
  size_t ad_len;
  // Remembers that the additional data did not fit ad, since aead_init returns nothing; aead_final
  // then refuses to seal.
  bool ad_too_long;
  uint8_t *out;  // the first update's output position
  uint8_t *data;
  size_t len, cap;
};

// Drops the collected plaintext but keeps nonce, additional data and kit context, so aead_update
// can call it in the middle of a record. The wipe covers the whole capacity, not just len.
void collected_free(PortAead *a) {
  if (a->data) {
    tls13_wipe(a->data, a->cap);
    std::free(a->data);
  }
  a->data = nullptr;
  a->len = a->cap = 0;
  a->out = nullptr;
}

// Releases what the object holds but not the PortAead memory itself.
void aead_dispose(tls13_aead *self) {
  auto *a = reinterpret_cast<PortAead *>(self);
  collected_free(a);
  kit_aead_free(a->kit);
  a->kit = nullptr;
  tls13_wipe(a->ops.static_iv, sizeof a->ops.static_iv);
}

void aead_init(tls13_aead *self, const uint8_t *nonce, const uint8_t *ad, size_t ad_len) {
  auto *a = reinterpret_cast<PortAead *>(self);
  // Discards a record that was begun but never finished. This reads data, which aead_setup does
  // not set, so the object's memory has to be zeroed before first use.
  collected_free(a);
  std::memcpy(a->nonce, nonce, 12);
  a->ad_too_long = ad_len > sizeof a->ad;
  a->ad_len = a->ad_too_long ? 0 : ad_len;
  if (a->ad_len) std::memcpy(a->ad, ad, a->ad_len);
}

size_t aead_update(tls13_aead *self, uint8_t *out, const uint8_t *in, size_t n) {
  auto *a = reinterpret_cast<PortAead *>(self);
  // Only the first position is kept. Later out values are ignored, so the engine's output for one
  // record must be contiguous.
  if (!a->out) a->out = out;
  if (a->len + n > a->cap) {
    // Doubling keeps copies few: a first update of 100 bytes allocates 216, a second of 100 fits,
    // and 20 more make 220 and allocate 456.
    const size_t cap = (a->len + n) * 2 + 16;
    auto *p = static_cast<uint8_t *>(std::malloc(cap));
    if (!p) return 0;
    if (a->len) std::memcpy(p, a->data, a->len);
    // Saved because collected_free resets both, and the record has to continue where it was.
    const size_t len = a->len;
    uint8_t *first = a->out;
    collected_free(a);
    a->data = p;
    a->cap = cap;
    a->len = len;
    a->out = first;
  }
  std::memcpy(a->data + a->len, in, n);
  a->len += n;
  return n;
}

// Returns the tag length, 16, or 0 when nothing was sealed: no update came, the additional data
// was too long, or the kit failed. The collected data is gone in each case, so a new record starts
// with aead_init.
size_t aead_final(tls13_aead *self, uint8_t *tag_out) {
  auto *a = reinterpret_cast<PortAead *>(self);
  if (!a->out || a->ad_too_long) {
    collected_free(a);
    return 0;
  }
  // The tag goes directly behind the ciphertext: after 100 bytes of plaintext it starts at out +
  // 100. tag_out is not read, so callers must expect the tag there.
  const int r = kit_aead_seal(a->kit, a->nonce, a->ad, a->ad_len, a->data, a->len, a->out,
                              a->out + a->len);
  (void)tag_out;
  collected_free(a);
  return r == 0 ? 16 : 0;
}

size_t aead_decrypt(tls13_aead *self, uint8_t *out, const uint8_t *in, size_t n,
                    const uint8_t *nonce, const uint8_t *ad, size_t ad_len) {
  auto *a = reinterpret_cast<PortAead *>(self);
  // SIZE_MAX marks failure because 0 is a valid result: a 16-byte input is a tag over an empty
  // plaintext. The last 16 bytes are always taken as the tag.
  if (n < 16) return SIZE_MAX;
  return kit_aead_open(a->kit, nonce, ad, ad_len, in, n - 16, in + n - 16, out) == 0 ? n - 16
                                                                                     : SIZE_MAX;
}

int aead_setup(tls13_aead *self, int, const uint8_t *key) {
  auto *a = reinterpret_cast<PortAead *>(self);
  // self->alg must be set before this call. Both AES kinds share KIT_AES_GCM and differ only by
  // key_len, 16 or 32.
  const int kind = self->alg == &tls13_chacha20_poly1305 ? KIT_CHACHA20_POLY1305 : KIT_AES_GCM;
  a->kit = kit_aead_new(kind, key, self->alg->key_len);
  if (!a->kit) return TLS13_NO_MEMORY;
  self->dispose = aead_dispose;
  self->encrypt_init = aead_init;
  self->encrypt_update = aead_update;
  self->encrypt_final = aead_final;
  self->decrypt = aead_decrypt;
  return 0;
}

// ---- NIST groups ---------------------------------------------------------------
constexpr size_t kMaxEcPrivate = 66, kMaxEcPublic = 133;

struct EcKeys {
  tls13_group_keys head;
  uint8_t priv[kMaxEcPrivate];
  uint8_t pub[kMaxEcPublic];
};

int ec_secret(uint16_t id, const uint8_t *priv, tls13_bytes peer, tls13_block *secret) {
  const size_t n = kit_ec_private_len(id);
  // The peer's share must have the exact length for the group and start with 0x04, the mark of an
  // uncompressed point. The length is compared before the first byte is read.
  if (peer.len != kit_ec_public_len(id) || !peer.ptr || peer.ptr[0] != 0x04) {
    MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ec share: group %d length %d", id, peer.len);
    return TLS13_DECRYPT_ERROR;
  }
  auto *s = static_cast<uint8_t *>(std::malloc(n));
  if (!s) return TLS13_NO_MEMORY;
  // On success the heap block passes to the caller through secret; on failure it is wiped and
  // freed here, and secret is left as it was.
  const int r = kit_ec_shared(id, priv, peer.ptr, peer.len, s);
  if (r != 0) {
    tls13_wipe(s, n);
    std::free(s);
    MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ec share refused: group %d result %d", id, r);
    return r == -1 ? TLS13_DECRYPT_ERROR : TLS13_BAD_CONFIG;
  }
  *secret = {s, n};
  return 0;
}

// Can derive the secret, release the keys, or do both in one call. The secret comes first because
// it needs priv, and the release happens even when deriving it failed.
int ec_complete(tls13_group_keys **ctx, int release, tls13_block *secret, tls13_bytes peer) {
  auto *k = reinterpret_cast<EcKeys *>(*ctx);
  int r = 0;
  if (secret) r = ec_secret(k->head.alg->id, k->priv, peer, secret);
  // Given the size of the whole EcKeys, as head alone would leave out the private key.
  if (release) tls13_group_keys_free(ctx, sizeof *k);
  return r;
}

int ec_generate(const tls13_group *g, tls13_group_keys **ctx) {
  auto *k = static_cast<EcKeys *>(std::calloc(1, sizeof(EcKeys)));
  if (!k) return TLS13_NO_MEMORY;
  // A failed call may have left part of a private key behind, hence the wipe before the free. *ctx
  // is set only on success.
  if (kit_ec_keypair(g->id, k->priv, k->pub) != 0) {
    tls13_wipe(k, sizeof *k);
    std::free(k);
    return TLS13_BAD_CONFIG;
  }
  // The public share points into this same allocation, so an EcKeys must not be copied or moved,
  // and the share is valid only until the keys are freed.
  k->head = {g, {k->pub, kit_ec_public_len(g->id)}, ec_complete};
  *ctx = &k->head;
  return 0;
}

}  // namespace

extern "C" {

// Block size and digest size in bytes; hash_final uses the latter to clear a digest it could not
// compute.
const tls13_hash_kind tls13_sha256 = {64, 32, hash_create, kEmpty256};
const tls13_hash_kind tls13_sha384 = {128, 48, hash_create, kEmpty384};
// The sizeof must be that of PortAead, not tls13_aead, because the callbacks cast self back to the
// larger type.
const tls13_aead_kind tls13_aes128_gcm = {"AES128-GCM", nullptr, nullptr, 16, 12, 16,
                                          sizeof(PortAead), aead_setup};
const tls13_aead_kind tls13_aes256_gcm = {"AES256-GCM", nullptr, nullptr, 32, 12, 16,
                                          sizeof(PortAead), aead_setup};
const tls13_aead_kind tls13_chacha20_poly1305 = {"CHACHA20-POLY1305", nullptr, nullptr, 32, 12, 16,
                                                 sizeof(PortAead), aead_setup};
const tls13_suite tls13_suite_aes128_gcm_sha256 = {0x1301, &tls13_aes128_gcm, &tls13_sha256};
const tls13_suite tls13_suite_aes256_gcm_sha384 = {0x1302, &tls13_aes256_gcm, &tls13_sha384};
const tls13_suite tls13_suite_chacha20_poly1305_sha256 = {0x1303, &tls13_chacha20_poly1305,
                                                          &tls13_sha256};
// Ends with a null entry, which hal_cipher_suite_find has to step over since its loop visits all
// four. A new suite needs a larger array.
const tls13_suite *const tls13_builtin_suites[4] = {
    &tls13_suite_aes128_gcm_sha256, &tls13_suite_aes256_gcm_sha384,
    &tls13_suite_chacha20_poly1305_sha256, nullptr};
// The ids 23, 24 and 25 are the TLS group numbers and also what ec_generate and ec_complete pass
// to the kit to pick the curve.
const tls13_group tls13_group_secp256r1 = {23, ec_generate, tls13_group_respond, 0};
const tls13_group tls13_group_secp384r1 = {24, ec_generate, tls13_group_respond, 0};
const tls13_group tls13_group_secp521r1 = {25, ec_generate, tls13_group_respond, 0};

const tls13_suite *hal_cipher_suite_find(uint16_t id) {
  for (const tls13_suite *s : tls13_builtin_suites)
    if (s && s->id == id) return s;
  return nullptr;
}

}  // extern "C"
