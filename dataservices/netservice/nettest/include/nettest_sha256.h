/*
 * SHA-256 (FIPS 180-4) of a byte stream fed in pieces, for nettest's data
 * jobs: the peer compares its own digest of what it sent or received.
 */
#ifndef NETTEST_SHA256_H
#define NETTEST_SHA256_H

#include <stddef.h>
#include <stdint.h>

#include "zelt.h"

typedef struct nettest_sha256 {
  sha256_ctx ctx;
} nettest_sha256;

#ifdef __cplusplus
extern "C" {
#endif

void nettest_sha256_init(nettest_sha256 *s);
void nettest_sha256_update(nettest_sha256 *s, const void *data, size_t len);
/* The digest of what was fed so far; the state is left as it was. */
void nettest_sha256_digest(const nettest_sha256 *s, uint8_t out[32]);

#ifdef __cplusplus
}
#endif
#endif
