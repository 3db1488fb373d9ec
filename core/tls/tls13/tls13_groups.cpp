// The x25519 key-exchange group on the engine's own X25519, and the
// platform random callback.
//
// A shared secret that comes out all zero (the peer sent a point of small
// order) is refused like a malformed share: a contributory exchange must
// not end in a value the peer chose.
#include <cstdlib>
#include <cstring>

#include "tls13_internal.h"
#include "tls_kit.h"

namespace {

constexpr size_t kX25519Len = 32;

struct X25519Keys {
  tls13_group_keys head;
  uint8_t priv[kX25519Len];
  uint8_t pub[kX25519Len];
};

void x25519_new_keypair(uint8_t *priv, uint8_t *pub) {
  tls13_fill_random(priv, kX25519Len);
  x25519_mul_base(pub, priv);
}

bool all_zero(const uint8_t *p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

int x25519_shared_secret(tls13_block *secret, const uint8_t *own_priv, tls13_bytes peer) {
  auto *s = static_cast<uint8_t *>(std::malloc(kX25519Len));
  if (!s) return TLS13_NO_MEMORY;
  x25519_mul(s, own_priv, peer.ptr);
  if (all_zero(s, kX25519Len)) {
    std::free(s);
    TLS13_MSG("x25519: all-zero shared secret refused");
    return TLS13_DECRYPT_ERROR;
  }
  *secret = {s, kX25519Len};
  return 0;
}

int x25519_complete(tls13_group_keys **ctx, int release, tls13_block *secret, tls13_bytes peer) {
  auto *k = reinterpret_cast<X25519Keys *>(*ctx);
  int r = 0;
  if (secret) {
    if (peer.len != kX25519Len || !peer.ptr) {
      TLS13_MSG("x25519 share of %d bytes", peer.len);
      r = TLS13_DECRYPT_ERROR;
    } else {
      r = x25519_shared_secret(secret, k->priv, peer);
    }
  }
  if (release) tls13_group_keys_free(ctx, sizeof *k);
  return r;
}

int x25519_generate(const tls13_group *g, tls13_group_keys **ctx) {
  auto *k = static_cast<X25519Keys *>(std::calloc(1, sizeof(X25519Keys)));
  if (!k) return TLS13_NO_MEMORY;
  k->head = {g, {k->pub, kX25519Len}, x25519_complete};
  x25519_new_keypair(k->priv, k->pub);
  *ctx = &k->head;
  return 0;
}

// The responder's side in one step: a fresh key pair, its public value in
// a new block, the shared secret with the peer's value.
int x25519_respond(const tls13_group *, tls13_block *public_out, tls13_block *secret_out, tls13_bytes peer) {
  if (peer.len != kX25519Len || !peer.ptr) {
    TLS13_MSG("x25519 share of %d bytes", peer.len);
    return TLS13_DECRYPT_ERROR;
  }
  auto *pub = static_cast<uint8_t *>(std::malloc(kX25519Len));
  if (!pub) return TLS13_NO_MEMORY;
  uint8_t priv[kX25519Len];
  x25519_new_keypair(priv, pub);
  const int r = x25519_shared_secret(secret_out, priv, peer);
  tls13_wipe(priv, sizeof priv);
  if (r) {
    std::free(pub);
    return r;
  }
  *public_out = {pub, kX25519Len};
  return 0;
}

}  // namespace

extern "C" {

const tls13_group tls13_group_x25519 = {0x001D, x25519_generate, x25519_respond, 0};

int tls13_group_respond(const tls13_group *g, tls13_block *public_out, tls13_block *secret_out,
                        tls13_bytes peer) {
  tls13_group_keys *ctx = nullptr;
  if (int r = g->generate(g, &ctx)) return r;
  auto *pub = static_cast<uint8_t *>(std::malloc(ctx->public_key.len));
  if (!pub) {
    ctx->complete(&ctx, 1, nullptr, {});
    return TLS13_NO_MEMORY;
  }
  const size_t plen = ctx->public_key.len;
  std::memcpy(pub, ctx->public_key.ptr, plen);
  const int r = ctx->complete(&ctx, 1, secret_out, peer);
  if (r) {
    std::free(pub);
    return r;
  }
  *public_out = {pub, plen};
  return 0;
}

void tls13_group_keys_free(tls13_group_keys **ctx, size_t size) {
  tls13_wipe(*ctx, size);
  std::free(*ctx);
  *ctx = nullptr;
}

void tls13_fill_random(uint8_t *buf, size_t len) {
  // The service takes 16-bit lengths of at most 512 bytes: larger asks go
  // in pieces.
  len &= 0xFFFF;
  while (len) {
    const uint32_t n = len > 512 ? 512 : uint32_t(len);
    if (vesk_prng_get_data(n, buf) != 0) TLS13_FATAL(n, 0);
    buf += n;
    len -= n;
  }
}

}  // extern "C"

void tls13_release_group_keys(tls13_conn *c) {
  if (c->selected_keys) c->selected_keys->complete(&c->selected_keys, 1, nullptr, {});
  for (size_t i = 0; c->group_keys && i < c->group_count; ++i)
    if (c->group_keys[i]) c->group_keys[i]->complete(&c->group_keys[i], 1, nullptr, {});
}
