/*
 * The AT forwarding daemon's event queue and loop. Producers post events;
 * the daemon's thread ("atfwd_daemon") runs them in posting order with
 * atfwd_event_loop and then frees their buffers.
 *
 * Kinds: 0..4 go to the forwarding handler registered for the kind (the
 * module requests 0x10317..0x1031B post these); 7 goes to
 * atfwd_ext_hook_a when its sub-kind is 10 or 11, else atfwd_ext_hook_b; 8
 * goes to atfwd_ext_hook_c with the first word of its data; kinds 6 to 8
 * without data answer -51. Any other kind answers -1.
 *
 * Ownership: a posted event and both its buffers (allocated with
 * atfwd_zalloc) belong to the queue; the loop frees them after the call.
 * The queue holds ATFWD_EVENT_QUEUE_MAX events; at the bound a post is
 * refused (-1) and the caller keeps the event.
 */
#ifndef ATFWD_EVENTS_H
#define ATFWD_EVENTS_H

#include <stdint.h>

#include "atfwd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ATFWD_EVENT_QUEUE_MAX 16u
#define ATFWD_EVENT_NO_DATA (-51)
#define ATFWD_FORWARD_KINDS 5u
#define ATFWD_EXT_SUB_A_FIRST 10u
#define ATFWD_EXT_SUB_A_LAST 11u

/* Module requests of AT forwarding for application modules. */
#define ATFWD_MODULE_REQUEST_FIRST 0x10317u
#define ATFWD_MODULE_REQUEST_COUNT 5u

typedef struct atfwd_event {
  struct atfwd_event *next;
  uint32_t kind;
  uint16_t cmd_id;
  uint8_t sub_kind;
  void *data;   /* null or atfwd_zalloc'ed */
  uint32_t len;
  void *extra;  /* second buffer, null or atfwd_zalloc'ed */
  int32_t result; /* what the handler answered */
} atfwd_event;

typedef int32_t (*atfwd_forward_handler)(atfwd_event *ev);
/* Handler of kind 0..4; 0, or -1 for another kind. */
int atfwd_set_forward_handler(uint32_t kind, atfwd_forward_handler fn);
/* A zeroed event from the default heap (null when none is left). */
atfwd_event *atfwd_event_new(uint32_t kind, uint16_t cmd_id);
/* 0 queued (the daemon is woken), -1 refused (null or the queue full). */
int atfwd_event_post(atfwd_event *ev);
/* Runs every queued event; the number run. Results go to the observer. */
uint32_t atfwd_event_loop(void);
/* Told each event's kind and result before it is freed (tests). */
typedef void (*atfwd_event_observer)(const atfwd_event *ev);
void atfwd_set_event_observer(atfwd_event_observer fn);

/* Registers the module-request family (the daemon does, at its start). */
void atfwd_events_start(void);
/* The family's handler: posts an event of kind request - first carrying
 * the argument words; 0 when posted, -1 when refused. */
int32_t atfwd_module_request(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0,
                             uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                             uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8,
                             uintptr_t a9);

/* Wakes the daemon's thread (atfwd_forward.cpp). */
void atfwd_daemon_wake(void);

#ifdef __cplusplus
}
#endif
#endif
