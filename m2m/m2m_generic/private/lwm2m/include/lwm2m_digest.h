/*
 * SHA-256 digests of the client core (changed-value detection of the
 * observations) and small helpers beside them: semi-octet digits as
 * dialling characters and the larger of two values.
 *
 * The context is the kernel's SHA-256 context (104 bytes: eight state
 * words, the message length in bits, the block buffer). A missing context,
 * or missing data with a length, is reported as a failed assertion.
 */
#ifndef LWM2M_DIGEST_H
#define LWM2M_DIGEST_H

#include <stddef.h>
#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef sha256_ctx dtls_sha256_ctx;
#define LWM2M_DIGEST_TEXT_BYTES 65u /* 64 hexadecimal digits and the terminator */

void Lwm2mDigest_Init(dtls_sha256_ctx *context);
void Lwm2mDigest_Update(dtls_sha256_ctx *context, const void *data, size_t length);
/* 0, or -1 without context or with a length but no data. */
int32_t Lwm2mDigest_Feed(dtls_sha256_ctx *context, const void *data, size_t length);
void Lwm2mDigest_Final(uint8_t digest[32], dtls_sha256_ctx *context);
/* With text: finishes into 64 lower-case hexadecimal digits; without: only
 * clears the context. */
void Lwm2mDigest_End(dtls_sha256_ctx *context, char *text);
void Lwm2mDigest_Data(const void *data, size_t length, char *text);
/* A started context from the core's memory, or null when memory is short. */
dtls_sha256_ctx *Lwm2mDigest_Create(void);
/* Finishes a created context into 64 lower-case hexadecimal digits and the
 * terminator when the output size is LWM2M_DIGEST_TEXT_BYTES exactly, and
 * releases it either way. */
void Lwm2mDigest_FinishHex(dtls_sha256_ctx *context, char *output, size_t outputSize);

/* "0".."9", 10 "*", 11 "#", 12 "P", 13 "@", 14 "^", else "?". */
char DigitToChar(uint8_t value);
/* The digits of a semi-octet number (low half first) up to a filler half
 * (15); the number of characters written (modulo 256). */
uint8_t DigitsToText(char *text, const uint8_t *octets, uint32_t count);
uint32_t MaxU32(uint32_t a, uint32_t b);

#ifdef __cplusplus
}
#endif
#endif
