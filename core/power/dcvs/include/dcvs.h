/*
 * CPU clock and voltage scaling: the resource "/core/cpu" (MIPS) on which
 * clients state their processor needs, its driver that turns the chosen
 * MIPS into a CPU frequency on "/clk/cpu", and the algorithms that choose:
 * "Disabled" (the top), "Fixed" (the configured MIPS), "Requests" (the sum
 * of the required requests) and "Classic", which follows the processor's
 * load sample by sample.
 *
 * Start-up: "core_cpu" defines "node/core/cpu/bus" (once "/icb/arbiter"
 * exists) and "/node/core/cpu", created once "/clk/cpu" and "/core/cpu/bus"
 * exist; a start-up client holds the top MIPS until the core is ready.
 * "dcvs" syncs the parameter files and defines the marker
 * "/init/dcvs/startup", which starts the core; 1000 ms later the start-up
 * client goes and the algorithm takes over.
 *
 * Decisions:
 * - Load is the share of time the idle thread spent waiting, from the
 *   kernel's idle statistics (the sleep driver adds each wait, counted up
 *   to the wake-up before the interrupts that ended it run). On virtual
 *   time a waiting core costs no time at all and a running one is never
 *   seen busy, so there the Classic algorithm scales down to the bottom
 *   level and stays there.
 * - An isochronous request of 0 lowers the isochronous count only while
 *   it is above 0, so repeated zero requests cannot drive it negative.
 * - An impulse request lifts the Classic algorithm to the top level once:
 *   the flag is cleared by the decision that acts on it.
 * - The start-up floor's timer and the Classic samples are in the timer
 *   service's default group, which is deferrable: an idle core is not
 *   woken to end the floor or to measure that it is idle, and keeps its
 *   level until something else wakes it (a busy core is awake to take
 *   them).
 * - The driver asks the level's frequency of "/clk/cpu" and its bandwidth
 *   of "/core/cpu/bus" (MB/s), which votes it on the bus arbiter for the
 *   processor-to-memory pair.
 * - The CPU monitor "CPUMon0" logs each sample's idle share and MIPS; its
 *   timer is deferrable (it logs an awake core's load and never wakes an
 *   idle one), and clock changes do not end its samples early.
 */
#ifndef DCVS_H
#define DCVS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up entry "core_cpu". */
void dcvs_target_init(void);
/* Start-up entry "dcvs": the parameter files, then the start-up marker. */
void dcvs_startup_init(void);

/* One level of the MIPS table. */
typedef struct dcvs_mips_entry {
  uint32_t mips;
  uint32_t khz;
  uint32_t mbps;
} dcvs_mips_entry;
uint32_t dcvs_mips_table(const dcvs_mips_entry **out);
/* The first level whose MIPS is at least mips (the top when none). */
uint32_t dcvs_core_level_for_mips(uint32_t mips);

/* The Classic thresholds of a plan of levels (ascending MIPS), in tenths
 * of MIPS: a sample at or below lower[i] is low, above upper[i] high. */
void dcvs_classic_build_thresholds(const uint32_t *mips, uint32_t levels, uint32_t *lower, uint32_t *upper);

/* The algorithm an "Algorithm" parameter text selects: the first five
 * characters compared without case, "Disabled" when none matches. */
const char *dcvs_algorithm_for(const char *text);

/* Clock-change notification: callback runs (on the graph's event thread)
 * whenever "/clk/cpu" changes state, for event 1 or 2 (one subscriber
 * each; a later call replaces it). The Classic algorithm subscribes to 1. */
void dcvs_npa_register_clock_change(uint32_t event, void (*callback)(void *context), void *context);
/* A clock change elapsed_ms into a Classic sample of period_ms: 1 when the
 * sample goes on (more than a sixteenth of the period left), 0 when it
 * ends at once. */
int dcvs_classic_sample_continues(uint32_t period_ms, uint32_t elapsed_ms);

/* State for diagnostics and tests. */
typedef struct dcvs_state {
  uint32_t enabled;
  const char *algorithm;
  uint32_t current_mips;
  uint32_t active_floor;
  uint32_t isochronous;
  uint32_t reserved;      /* a reserved request came since "Disabled" last decided */
  int reserved_priority;  /* the reserved client's thread's kernel priority; -1 none yet */
} dcvs_state;
void dcvs_get_state(dcvs_state *out);

#ifdef __cplusplus
}
#endif
#endif
