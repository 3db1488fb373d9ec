/*
 * The modem's half of the shared-memory channel "LOOPBACK": it answers
 * this processor's open with its own (DTR and CTS set), sends bytes into
 * its ring and collects what comes back, chunk by chunk as this processor
 * publishes it. Its reading runs on the thread that rang the modem (a
 * kernel thread of this processor) and takes only the half's host lock.
 */
#ifndef MODEM_MODEM_SMD_H
#define MODEM_MODEM_SMD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct modem_smd_echo {
  uint32_t sent;
  uint32_t echoed;
  uint32_t chunks;    /* publications of this processor's write index seen */
  uint32_t max_chunk; /* largest of them */
  int in_order;       /* the bytes came back as they were sent */
} modem_smd_echo;

/* Both halves of LOOPBACK open. */
int modem_smd_loopback_open(void);
/* Sends n bytes (a counting pattern) on LOOPBACK and waits, in host time up
 * to timeout_ms, until as many came back. 0, or -1 when the channel is not
 * open or the echo did not complete. For host threads outside the kernel. */
int modem_smd_loopback(uint32_t n, int timeout_ms, modem_smd_echo *out);
/* Sends one block and waits for its echo (the benchmark's round trip). */
int modem_smd_round_trip(const void *data, uint32_t n, int timeout_ms);
/* Leaves LOOPBACK as a previous run would have: allocated, both halves in
 * state 2 (call after modem_start, before this processor boots). */
void modem_smd_leave_stale_loopback(void);
/* A modem restart: down closes the modem's half (this processor sees the
 * far side close), up opens it again (DTR and CTS set) and rings. */
void modem_smd_restart_down(void);
void modem_smd_restart_up(void);
/* State this processor's half of LOOPBACK shows (0 when none). */
uint32_t modem_smd_apps_state(void);
/* Tests of this processor's own clients of LOOPBACK: echo everything that
 * arrives (on or off); send bytes without waiting (-1 when the channel is
 * not open); take (and forget) up to max bytes that arrived; set one of
 * the modem's signals (SMD_H_DTR .. SMD_H_RI) and tell this processor. */
void modem_smd_echo_mode(int on);
int modem_smd_send(const void *data, uint32_t n);
uint32_t modem_smd_take_received(void *out, uint32_t max);
int modem_smd_set_signal(uint32_t offset, uint8_t value);

#ifdef __cplusplus
}
#endif
#endif
