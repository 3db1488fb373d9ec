/*
 * The host's SHA-256 for the boot loader and secure-world stand-ins: the
 * chip's hash engine, in effect. It runs on the host crypto library's block
 * routine (the processor's hash instructions where it has them) without the
 * library's algorithm-provider layer, whose start-up alone would fault in
 * about a megabyte of code and tables in every image for a single digest.
 */
#ifndef SECURE_HOST_SHA256_H
#define SECURE_HOST_SHA256_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_SHA256_BYTES 32u

/* State of a digest in progress: the size the library's context needs,
 * kept opaque so the library's header stays in one source file. */
typedef struct host_sha256 {
  uint32_t state[28];
} host_sha256;

void host_sha256_init(host_sha256 *h);
void host_sha256_update(host_sha256 *h, const void *data, size_t len);
void host_sha256_final(host_sha256 *h, uint8_t out[HOST_SHA256_BYTES]);
/* The digest of one buffer. */
void host_sha256_of(const void *data, size_t len, uint8_t out[HOST_SHA256_BYTES]);

#ifdef __cplusplus
}
#endif

#endif
