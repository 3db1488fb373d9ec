/*
 * Crypto-engine votes: the engine's clocks stay on while the normal world
 * has a call into the trusted environment in flight. Votes nest: only the
 * first vote on and the last vote off touch the clocks (device 0x02000145's
 * clock calls: the core clock out of reset, then the AXI, AHB and core
 * clocks on; off in the order AXI, AHB, core). The bus vote of the engine
 * waits for the bus arbiter's resource "/icb/arbiter", which this image
 * does not have: no bus client is made.
 *
 * Any thread may vote; a mutex (made by the first vote, or by
 * crypto_clk_vote_reset at the driver's start) serialises them.
 */
#ifndef CRYPTO_CLK_VOTE_H
#define CRYPTO_CLK_VOTE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_CLK_LEVEL_DEFAULT 1u
#define CRYPTO_CLK_LEVELS 3u

/* on 1: vote at level (0..2; others -1, the count unchanged); on 0: drop a
 * vote (none active: the count stays 0 and the clocks are turned off again
 * when the driver is attached). 0, or -1 when a clock call fails. */
int crypto_clk_vote(uint32_t level, int on);
int crypto_clk_vote_on(uint32_t level);
int crypto_clk_vote_off(void);
/* Active votes. */
uint32_t crypto_clk_votes(void);
/* A new boot: the votes, the mutex and the clock handle start afresh. */
void crypto_clk_vote_reset(void);

#ifdef __cplusplus
}
#endif
#endif
