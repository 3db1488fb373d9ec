// nettest's running digest over the kernel's SHA-256: a digest of what was
// fed so far finishes a copy, so the stream goes on.
#include "nettest_sha256.h"

extern "C" {

void nettest_sha256_init(nettest_sha256 *s) { sha256_init(&s->ctx); }

void nettest_sha256_update(nettest_sha256 *s, const void *data, size_t len) { sha256_update(&s->ctx, data, len); }

void nettest_sha256_digest(const nettest_sha256 *s, uint8_t out[32]) {
  sha256_ctx copy = s->ctx;
  sha256_final(out, &copy);
}

}  // extern "C"
