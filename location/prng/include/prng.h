/*
 * The location engine's shared pseudo-random generator, least form: an
 * additive lagged generator over 55 words (x[n] = x[n-24] + x[n-55]),
 * filled from a linear congruential sequence of the seed (multiplier
 * 69069). Not for keys or nonces: those come from the secure world.
 *
 * Threads: one generator for the whole image, under its own leaf lock.
 */
#ifndef PRNG_H
#define PRNG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void prng_seed(uint32_t seed);
/* The next word; a generator never seeded runs from seed 0. */
uint32_t prng_next(void);

#ifdef __cplusplus
}
#endif
#endif
