// The host's SHA-256 (secure/host_sha256.h) on the crypto library's direct
// digest routines: no algorithm fetch, no context allocation, nothing that
// can fail once the context is given.
#include "secure/host_sha256.h"

// The direct routines are marked deprecated in favour of the provider
// layer, which is exactly what is kept off the boot path here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

static_assert(sizeof(SHA256_CTX) <= sizeof(host_sha256::state));
static_assert(alignof(SHA256_CTX) <= alignof(uint32_t));

namespace {
SHA256_CTX *ctx_of(host_sha256 *h) { return reinterpret_cast<SHA256_CTX *>(h->state); }
}  // namespace

extern "C" {

void host_sha256_init(host_sha256 *h) { SHA256_Init(ctx_of(h)); }

void host_sha256_update(host_sha256 *h, const void *data, size_t len) {
  if (len) SHA256_Update(ctx_of(h), data, len);
}

void host_sha256_final(host_sha256 *h, uint8_t out[HOST_SHA256_BYTES]) {
  SHA256_Final(out, ctx_of(h));
  std::memset(h, 0, sizeof *h);
}

void host_sha256_of(const void *data, size_t len, uint8_t out[HOST_SHA256_BYTES]) {
  host_sha256 h;
  host_sha256_init(&h);
  host_sha256_update(&h, data, len);
  host_sha256_final(&h, out);
}

}  // extern "C"
