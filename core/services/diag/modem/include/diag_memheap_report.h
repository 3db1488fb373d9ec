/*
 * The periodic memory report: once a second a debug message with the module
 * API memory pool's fragments, available bytes, peak occupation and size,
 * and one with the default heap's total, used (requested), used with block
 * overhead, free, peak used and largest request. A pool item that cannot be
 * read is reported as 0xFFFFFFFF after a message of its own; the pool's
 * size is read until a read succeeds, then kept.
 *
 * Decisions:
 * - The report's timer is armed by the modem path's start-up
 *   (diagcomm_modem), in the timer service's default group: deferrable, so
 *   an idle processor is not woken for it, and seconds missed in sleep are
 *   skipped.
 * - The heap's statistics come from mem_heap_stats_get, which takes the
 *   heap's lock for the read; the messages go out after it.
 */
#ifndef DIAG_MEMHEAP_REPORT_H
#define DIAG_MEMHEAP_REPORT_H

#ifdef __cplusplus
extern "C" {
#endif

/* One report (the timer's callback). */
void memheap_stats_report(void);
/* Defines and arms the once-a-second timer (each kernel start). */
void memheap_stats_report_start(void);

#ifdef __cplusplus
}
#endif
#endif
