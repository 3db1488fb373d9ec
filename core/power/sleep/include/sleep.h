/*
 * Sleep: what the idle thread does when nothing is ready. The idle plugin
 * "/sleep/idle/plugin" selects one of three entries from power votes: the
 * full sleep cycle (0, "Default": a synthesized low-power mode chosen by
 * the lookup-table solver for the time to the next wake-up), a clock-gated
 * wait (1, "SWFI only") or the kernel idle step alone (2). Drivers describe
 * their power levers as low-power resources registered through
 * "/sleep/lpr" and enable their modes with a mask; "/core/cpu/latency"
 * (32,768 Hz units, and "/core/cpu/latency/usec") bounds the wake-up
 * latency; "/core/cpu/vdd" and "/rail/vdd_dig" turn rail votes into masks;
 * "/core/cpu/wakeup" collects wake-up deadlines.
 *
 * Every wait stops the kernel tick and resynchronises it on the way out,
 * so an idle image gets no periodic tick, whichever entry runs.
 *
 * Decisions:
 * - The enabled flag starts at 0. dcvs_test_set_sleep writes it. At the
 *   end of start-up ("initgroups", when the file system serves) the item
 *   "/nv/item_files/sleep/enable" holding "1" (the character or the byte)
 *   sets it before the start-up holdoff is decided, so the holdoff ends and
 *   the full cycle runs. Without the item, the plugin stays at the kernel
 *   idle step (2) until the end of the run.
 * - The cycle reads the latency budget and the CPU frequency from the
 *   resources' state words and takes no lock: it runs on Idle with
 *   interrupts masked. It votes no CPU frequency during a cycle.
 * - The hard wake-up is the earlier of the next kernel timer and the timer
 *   service's first non-deferrable expiry, both taken to the cycle's own
 *   now; the service's never expiry is no deadline (all ones), and a
 *   deadline already behind now leaves 0, not a wrapped duration. When a
 *   thread holds the timer service at that moment, the cycle does a
 *   clock-gated wait instead. With neither timer armed the core stays in
 *   one collapse until an interrupt: deferrable timers do not end it.
 * - The power processor's hand-over ("rpm.sync") runs while its link is
 *   up and the client can flush without waiting; otherwise the mode counts
 *   as enabled and does nothing, and the cycle collapses locally.
 */
#ifndef SLEEP_H
#define SLEEP_H

#include <stdint.h>

#include "npa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up init function "sleep_init": the logs, the sleep resources, the
 * registry and solver, the target's resources, the holdoff release at
 * "initgroups", and the idle hook. Needs the graph ("npa"). */
void sleep_init(void);

/* The kernel layer's sleep hook: called by Idle with interrupts disabled,
 * the time to the next kernel timer in counter ticks (all-ones: none) and
 * 0; returns after wake-up with interrupts enabled. */
void sleep_os_idle_hook(uint64_t duration, uint32_t arg);

/* Idle-plugin entries; each returns 0. */
int sleep_os_perform_lpm(void);
int sleep_os_swfi_only(void);
int sleep_os_wait_only(void);

/* Low-power hooks of the idle wait (the watchdog's pause): enter is called
 * with interrupts masked and the time to the next kernel timer; when it
 * answers nonzero it stopped timers, and Idle computes its wait again
 * before sleeping. exit is called on the wake-up, still masked, before any
 * handler or thread runs. Null hooks: none. */
typedef int (*sleep_lpr_enter_fn)(uint64_t duration_ticks);
typedef void (*sleep_lpr_exit_fn)(void);
void sleep_set_lpr_hooks(sleep_lpr_enter_fn enter, sleep_lpr_exit_fn exit);

/* The kernel timer duration of the last idle entry, and the hard wake-up
 * duration of the last cycle, in counter ticks. */
uint64_t sleep_os_last_duration(void);
uint64_t sleep_os_hard_duration(void);

/* Registers the target's low-power resource of that name ("cpu_vdd",
 * "cxo", "rpm", "vdd_dig") as controlled by client, a required client of
 * "/sleep/lpr": 0, or 1 (logged) for a name not in the table. */
int sleep_lpr_register_by_name(const char *name, npa_client_handle client);

/* The port-mapping layer's test control: writes the enabled flag and
 * votes 403200 kHz (enable) or 806400 kHz on "/clk/cpu" as "DCVS_TEST". */
void dcvs_test_set_sleep(int enable);

/* The diagnostic service's sleep vote (its sink): while requested, holds
 * "/core/cpu/vdd" active as the client "DIAG_NPA_CLIENT", which keeps the
 * CPU rail up and so forbids every synthesized mode. */
void sleep_diag_vdd_vote(uint8_t requested);
/* The same for the diagnostic service's test commands (its stress test),
 * as the client "DIAGTEST_NPA_CLIENT". Both clients are created once
 * "/core/cpu/vdd" exists; a vote before then is dropped. */
void sleep_diag_test_vdd_vote(uint8_t requested);

/* State for diagnostics and tests. */
int sleep_os_enabled(void);
uint32_t sleep_os_plugin_index(void);
typedef struct sleep_os_counts {
  uint32_t wait_only; /* kernel idle steps */
  uint32_t swfi;      /* clock-gated waits */
  uint32_t modes;     /* synthesized modes entered */
  uint32_t early;     /* cycles ended by a pending interrupt or a due timer */
} sleep_os_counts;
void sleep_os_get_counts(sleep_os_counts *out);

#ifdef __cplusplus
}
#endif
#endif
