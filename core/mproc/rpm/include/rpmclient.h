/*
 * The RPM client: power drivers post key-value requests per resource and
 * set (active now, sleep while this processor sleeps, next active on
 * waking); the client keeps what was sent and what is requested per key,
 * sends only what changed over the G-Link channel "rpm_requests", keeps
 * message ids in order and lets callers wait for the RPM's
 * acknowledgements. Active-set requests go out at once (at most two in
 * flight; later ones are held), sleep and next-active ones at
 * rpm_force_sync.
 *
 * All calls take the client mutex; a wait releases it. Not for interrupt
 * handlers.
 */
#ifndef RPMCLIENT_H
#define RPMCLIENT_H

#include <stdint.h>

#include "kvp.h"
#include "rpm_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t rpm_set_type;

/* Start-up entry "rpm": waits (at most 10 s) for the channel to the RPM,
 * then defines "/init/rpm". */
void rpm_init(void);
/* The id of the message sent, or 0 when nothing was sent. */
uint32_t rpm_post_request(rpm_set_type set, uint32_t resource, uint32_t id, kvp_t *kvps);
/* Waits until the message's answer has come (0), at most
 * RPM_BARRIER_TIMEOUT_MS: -1 when it has not, and the message stays queued. */
#define RPM_BARRIER_TIMEOUT_MS 10000u
int rpm_barrier(uint32_t msg_id);
void rpm_churn_queue(uint32_t msg_id);
uint32_t rpm_force_sync(rpm_set_type set);
/* rpm_force_sync for the idle thread, with interrupts masked: it never
 * waits. -1 when the client is busy or a message is still waiting for its
 * answer (nothing sent), or when the set holds more than a few requests
 * (a sleep set then sends a few of them, the rest at later calls); else 0 with the id
 * sent (0: nothing to send) in *msg_id. */
int rpm_force_sync_nowait(rpm_set_type set, uint32_t *msg_id);
/* 1 when no message waits for the RPM's answer. */
int rpm_no_msg_in_flight(void);
uint32_t rpm_get_request_size(rpm_set_type set, uint32_t resource, uint32_t id);
void rpm_preallocate_resource_kvp(uint32_t resource, uint32_t id, uint32_t key, uint32_t length);
int rpm_is_mq_empty(void);
int rpm_is_up(void);
void rpm_msg_to_misc_resource_to_abort(void);

/* The abort request's key value (what the RPM's firmware checks). */
#define RPM_ABORT_CONSTANT 0x54524241u /* "ABRT" */
#define RPM_RESOURCE_MISC RPM_FOURCC('m', 'i', 's', 'c')
#define RPM_KEY_ABORT RPM_FOURCC('a', 'b', 'r', 't')
/* How long start-up waits for the channel to the RPM. */
#define RPM_STARTUP_WAIT_MS 10000u

#ifdef __cplusplus
}
#endif
#endif
