/*
 * Random bytes from the trusted OS's generator: the one source of every
 * random value the platform's TLS code, its certificate store and the
 * secure-socket handles use.
 */
#ifndef TEE_RANDOM_H
#define TEE_RANDOM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_PRNG_MAX_BYTES 512u

/* len bytes (at most VESK_PRNG_MAX_BYTES; 0 is accepted) into out: 0, or
 * -1 for a null buffer, a longer request or a failed secure call. Call it
 * once before concurrent use (its lock is made on the first call). */
int vesk_prng_get_data(uint32_t len, uint8_t *out);

#ifdef __cplusplus
}
#endif
#endif
