/*
 * Crypto-engine votes: the engine's clocks stay on while the normal world
 * has a call into the trusted environment in flight. Votes nest: only the
 * first vote on and the last vote off switch the clocks: the core clock out
 * of reset, then the AXI, AHB and core clocks on; off in the order AXI, AHB,
 * core, each through the clock driver (device 0x02000145), which keeps the
 * clocks' counts, their domains' users and the sources under them. All three
 * clocks are read-only to this processor, so the registers stay as the boot
 * chain left them.
 * The first vote on and the last vote off also move the engine's bus
 * bandwidth (route: master 23 to slave 0, client "/node/apss/crypto" on
 * "/icb/arbiter", made once the arbiter exists): {Ib, Ab} of the vote's
 * level on, both 0 off. Before the arbiter exists the clocks are voted
 * alone.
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

/* What the votes did to each crypto clock (any thread may read it): on as
 * the last switch left it, and the switches and resets made. */
#define CLOCK_CRYPTO_CLOCKS 3u
typedef struct clock_crypto_state {
  const char *name;
  uint32_t on;
  uint32_t enables, disables, resets;
} clock_crypto_state;
void clock_crypto_state_get(clock_crypto_state out[CLOCK_CRYPTO_CLOCKS]);

/* The bus client, made by the framework once "/icb/arbiter" exists (an
 * availability callback: context, event, data, size unused). */
void crypto_bus_client_create(void *context, uint32_t event, void *data, uint32_t size);
/* The bus vote as the votes left it (any thread may read it): whether the
 * client exists, the bandwidth last issued, and the requests issued. */
typedef struct crypto_bus_vote_state {
  uint32_t client;
  uint64_t ib, ab;
  uint32_t requests;
} crypto_bus_vote_state;
void crypto_bus_vote_state_get(crypto_bus_vote_state *out);

#ifdef __cplusplus
}
#endif
#endif
