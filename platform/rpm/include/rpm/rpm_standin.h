/*
 * The power processor's stand-in. It publishes the table of contents and
 * the two G-Link FIFOs of its message RAM (clear of the wake-up record at
 * 0x1C0-0x1EF), answers version negotiation (version 1, no features),
 * opens "rpm_requests" when this processor opens it, decodes every request
 * of a packet (a next-active batch holds several) into a table of
 * {type, id, set} -> key -> value, and acknowledges each message id (type
 * 3), or rejects it (type 4 with a reason) when told to. Its answers can
 * be held and released in any order, or sent as version-0 "req" messages.
 * It also sets pending lines of the wake-up record and raises interrupt
 * 201, as the wake-up block would.
 *
 * Runs on its own host thread, woken by this processor's interrupt
 * {target 8, interrupt 0}; it interrupts back on line 200. Every call may
 * be made from any host thread.
 */
#ifndef RPM_RPM_STANDIN_H
#define RPM_RPM_STANDIN_H

#include <stddef.h>
#include <stdint.h>

#include "rpm_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RPM_FIFO_SIZE 0x400u
#define RPM_WAKE_IRQ 201u
#define RPM_REQUEST_LOG 256u /* requests kept for rpm_standin_request; older ones go */

/* Lays the message RAM out and starts the thread (once per process;
 * a later call lays the RAM out afresh and forgets the table). 0 or -1. */
int rpm_standin_start(void);
/* Requests acknowledged (or rejected) so far and the last message id. */
uint32_t rpm_standin_acks(void);
uint32_t rpm_standin_last_msg_id(void);
int rpm_standin_channel_open(void);

/* A request as it arrived: its 16-byte header and its key-value bytes. */
typedef struct rpm_standin_req {
  uint32_t msg_id, set, resource, id;
  uint32_t bytes;        /* header + data */
  uint8_t raw[256];      /* the first bytes as received */
} rpm_standin_req;
/* Requests received so far (at most RPM_REQUEST_LOG kept). */
uint32_t rpm_standin_request_count(void);
/* The n-th request received (0 first of those kept); 0 or -1. */
int rpm_standin_request(uint32_t n, rpm_standin_req *out);
/* The value the table holds for {resource, id, set} and key: its length,
 * or -1 when there is none; up to cap bytes are copied. */
int rpm_standin_value(uint32_t resource, uint32_t id, uint32_t set, uint32_t key, void *out, uint32_t cap);

/* Every value the table holds, in {resource, id, set} then key order, to
 * fn (called without the stand-in's lock, on a copy). */
typedef void (*rpm_standin_value_fn)(void *ctx, uint32_t resource, uint32_t id, uint32_t set, uint32_t key,
                                     const uint8_t *value, uint32_t length);
void rpm_standin_each_value(rpm_standin_value_fn fn, void *ctx);
/* The rails' part of "rpm show": the PMIC rails the table holds (types
 * "ldoa", "smpa", "clka", "vsa"), one row per {type, id, set} with each
 * key's 32-bit value: {"type":"ldoa","id":3,"set":0,"uv":1800000,...}. */
void rpm_standin_rails_json(char *out, uint32_t cap);
/* Answers: the next request for {resource, id} is rejected with reason. */
void rpm_standin_nack(uint32_t resource, uint32_t id, uint32_t reason);
/* Holds answers until released. Release with ids sends the held answers
 * of those message ids in that order and keeps holding the others; with
 * none it sends every held answer in arrival order and stops holding.
 * -1 when an id is not held (nothing sent). */
void rpm_standin_hold(void);
int rpm_standin_release(const uint32_t *ids, uint32_t count);
/* Version-0 "req" answers (1) or version-1 acknowledgements (0). */
void rpm_standin_set_v0(int on);
/* Sets the pending bits of the wake-up record's lines and raises 201. */
int rpm_standin_wake(const uint32_t *lines, uint32_t count);
/* Notifications {target 8, interrupt 1} of the wake-up record. */
uint32_t rpm_standin_wakeup_notifications(void);

/* Sleep: hand-overs of the collapsing core, those with the crystal's
 * sleep vote 0 (the timer frames held, the wake-up at the time in the
 * wake-up record, with interrupt 201), the sleep-set resources applied at
 * the last one and the last wake-up reason (0 rude, 1 timer, -1 none),
 * and the wake-ups of each reason since the start. */
typedef struct rpm_standin_sleep_stats {
  uint32_t handovers, xo_off, applied;
  uint32_t timer_wakes, rude_wakes;
  int asleep, last_reason;
  uint64_t wake_at;
} rpm_standin_sleep_stats;
int rpm_standin_sleep(rpm_standin_sleep_stats *out);

/* Adds "rpm show|nack|hold|release|v0|wake" to the control socket. */
void rpm_register_control_commands(void);

#ifdef __cplusplus
}
#endif
#endif
