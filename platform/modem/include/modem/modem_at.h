/*
 * The modem's AT parser, stand-in: serves the AT data channels that the
 * application processor's G-Link serial bridge opens ("DS", "DATA11",
 * "DATA1", "DATA2", "DATA3": one per AT instance 0..4) and answers the
 * commands a host expects of an LTE-M/NB-IoT modem from the modem's state
 * record, which modem_start loads from "<state>/modem_profile.ini"
 * (defaults when missing).
 *
 * State kept (so that later parts of the simulated world can drive it):
 * functionality level, registration state and signal, PDP context
 * definitions and activation, the stored user profile (AT&W) and the
 * per-channel settings (echo, verbose, +CREG/+CEREG report level, &C/&D/&K,
 * +IPR, +CMGF).
 *
 * Profile restore and resets (AT&F, ATZ) are reported to the host as the
 * modem's host command lines ("restore profile_<p><q>", "soft-reset
 * profile_<p><q>"): they go to the host-command sink (below); until the
 * messaging file service carries them, the sink is the stand-in's own list
 * that tests read.
 *
 * Threads: G-Link callbacks only queue input; one worker thread parses,
 * answers and sends, so a channel's answers, its unsolicited codes and the
 * final result of a running command keep their order. Every call may be
 * made from any host thread.
 */
#ifndef MODEM_MODEM_AT_H
#define MODEM_MODEM_AT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MODEM_AT_CHANNELS 5u
#define MODEM_AT_PROFILE_FILE "modem_profile.ini"

/* G-Link signal bits as the modem drives them towards the host. */
#define MODEM_AT_SIG_DTR 0x80000000u /* DSR towards the host */
#define MODEM_AT_SIG_CTS 0x40000000u /* ready to receive */
#define MODEM_AT_SIG_DCD 0x20000000u
#define MODEM_AT_SIG_RI 0x10000000u

/* modem_start starts the parser. This restarts it: reloads the profile
 * from state_dir (null or "": defaults, nothing saved) into the modem's
 * state record, registers the five channel services with the modem's
 * G-Link engine again and starts a new worker. 0 or -1. */
int modem_at_start(const char *state_dir);
void modem_at_stop(void);
/* Loads the profile and resets every channel without touching G-Link (the
 * parser's own tests and tools, with modem_at_execute). */
void modem_at_reset(const char *state_dir);

/* Name of the data channel of an AT instance 0..4, null otherwise. */
const char *modem_at_channel_name(uint32_t instance);

/* Raises an unsolicited result code: text is sent as "\r\n<text>\r\n" on
 * every open channel (after the final result of a command that channel is
 * running). 0, or -1 for empty text. */
int modem_at_urc(const char *text);
/* Same as modem_set_registration. */
int modem_at_set_registration(int stat);
/* Data calls: a line that is only ATD<number> answers CONNECT while the
 * radio is on and registered (else NO CARRIER; a dial string with a
 * character that is neither a number character nor a dial modifier, or
 * with no number, answers ERROR; a voice dial, ending in ';', NO CARRIER)
 * and the channel carries online data. Behind a packet dial
 * (ATD*99[*[<address>][*[<L2P>][*[<cid>]]]]#) the far end is a PPP peer
 * carrying the context's IP over a free link of the packet bridge (NO
 * CARRIER when the context is active or no link is free); LCP terminated
 * by either side ends the call (DCD off, NO CARRIER). The far end of any
 * other call takes the bytes and returns none. DCD follows the call
 * under &C1. The application processor dropping the channel's DTR in
 * online data takes the call to online command state (answered OK); ATO
 * goes back (CONNECT), ATH ends the call (OK). Ends the calls of every
 * channel as the network would: DCD off, then NO CARRIER. 0 or -1. */
int modem_at_hangup(void);
/* The line-test switch: while on, the far end of every call made from then
 * on (packet dials too) returns every byte it gets, for tests of the data
 * path itself. Off at start. */
void modem_at_set_loopback(int on);
/* An incoming call rings on the channel (0: the one AT instance 0 forwards
 * to): RI on and "RING", until ATA answers it or ATH turns it down. */
int modem_at_ring(uint32_t channel);
/* Same as modem_set_signal. */
int modem_at_set_signal(int rssi);

/* Host commands the modem sends to the application processor: each line
 * goes to the sink (the file service's client installs one at start, which
 * sends it as request 4 of 0xE5 and waits for the answer) and is kept in
 * the list of the last MODEM_AT_HOST_COMMANDS_KEPT lines sent. */
#define MODEM_AT_HOST_COMMANDS_KEPT 64u
typedef void (*modem_at_host_command_fn)(const char *line, void *user);
void modem_at_set_host_command_sink(modem_at_host_command_fn fn, void *user);
/* The list of host commands sent so far, each ending with '\n'; copies at
 * most size-1 bytes, NUL terminated; returns the length copied. */
size_t modem_at_host_commands(char *out, size_t size);

/* Runs one command line (without terminator) on channel ch as if it came
 * over G-Link and returns the channel's answer bytes (information lines
 * and final result) in out (NUL terminated, truncated to size-1). For the
 * parser's own tests and tools; needs no G-Link. Returns the full length. */
size_t modem_at_execute(uint32_t ch, const char *line, char *out, size_t size);

/* Waits until every queued answer has been handed to G-Link (host time);
 * 1 when drained, 0 on timeout. */
int modem_at_wait_idle(int timeout_ms);

#ifdef __cplusplus
}
#endif
#endif
