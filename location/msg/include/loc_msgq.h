/*
 * The location engine's message queue and the list beneath it, with the
 * small wait, join and status routines the engine's client of the modem's
 * location service uses.
 *
 * One queue serves every message task of the engine (loc_msg_task.h): any
 * thread sends, the task's own thread receives. The list keeps both ends;
 * each node carries its data pointer and the function that releases the
 * data when the node is flushed. A receive hands the data over without
 * releasing it: the receiver owns it from then on.
 *
 * Results (queue and list alike): 0 success, -1 any other failure (no
 * memory), -2 missing argument (null data or output), -3 invalid handle
 * (null queue or list), -4 nothing to deliver (empty list, or the queue is
 * unblocked), -5 passed through from the list. A list result becomes a
 * queue result unchanged when it is 0 or -2..-5, else -1.
 *
 * Flush releases the nodes newest first. While a queue's unblocked flag is
 * set, send and receive return -4 at once and consume nothing. Destroy
 * takes no lock: it runs once the receiving thread no longer uses the
 * queue, and it nulls the caller's handle, so a second destroy gets -3.
 *
 * Threads: the queue mutex guards the list and the unblocked flag; receive
 * gives it up only while it waits on the condition.
 */
#ifndef LOC_MSGQ_H
#define LOC_MSGQ_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  eMSG_Q_SUCCESS = 0,
  eMSG_Q_FAILURE_GENERAL = -1,
  eMSG_Q_INVALID_PARAMETER = -2,
  eMSG_Q_INVALID_HANDLE = -3,
  eMSG_Q_UNAVAILABLE_RESOURCE = -4,
  eMSG_Q_INSUFFICIENT_BUFFER = -5,
};

typedef void (*loc_release_fn)(void *data);

typedef struct loc_list_node {
  struct loc_list_node *prev;
  struct loc_list_node *next;
  void *data;
  loc_release_fn release;
} loc_list_node;

typedef struct loc_list {
  loc_list_node *tail; /* newest */
  loc_list_node *head; /* oldest */
} loc_list;

/* -1 without memory. */
int32_t loc_list_create(loc_list **out);
/* Appends at the newest end: -3 null list, -2 null data, -1 no memory. */
int32_t loc_list_add(loc_list *list, void *data, loc_release_fn release);
/* 1 empty, 0 not, -3 null list. */
int32_t loc_list_empty(const loc_list *list);
/* The oldest node's data, without releasing it: -3, -2, -4 when empty. */
int32_t loc_list_remove_first(loc_list *list, void **data);
/* Releases every node, newest first, and leaves the list empty. */
int32_t loc_list_flush(loc_list *list);
/* Flushes and frees the list; the handle is nulled. */
int32_t loc_list_destroy(loc_list **list);

typedef struct loc_msg_queue {
  loc_list *list;
  zelt_cond cond;
  zelt_mutex_t mutex;
  uint32_t unblocked;
} loc_msg_queue;

int32_t loc_msgq_create(loc_msg_queue **out);
int32_t loc_msgq_send(loc_msg_queue *q, void *data, loc_release_fn release);
/* Blocks while the queue is empty. */
int32_t loc_msgq_receive(loc_msg_queue *q, void **data);
int32_t loc_msgq_flush(loc_msg_queue *q);
/* Sets the unblocked flag and wakes a waiting receiver, which gets -4. */
int32_t loc_msgq_unblock(loc_msg_queue *q);
int32_t loc_msgq_destroy(loc_msg_queue **q);

/* Waits on cond with mutex held for at most the given whole seconds and
 * returns 0 whatever the wait gave (the caller tests its own state; the
 * mutex is held again on return). The tick count is 64 bits wide, so
 * waits of 224 s and more last their full time. */
int32_t loc_cond_timedwait_sec(zelt_cond *cond, zelt_mutex_t *mutex, uint32_t seconds);
/* The millisecond time-out of a synchronous request, in whole seconds
 * rounded up (500 ms waits 1 s, not 0). */
uint32_t loc_timeout_ms_to_sec(uint32_t ms);
/* Waits until the thread has ended; 0. */
int32_t loc_thread_join(zelt_thread_t thread);

/* Location-client status codes. */
enum {
  LOC_CLIENT_SUCCESS = 0,
  LOC_CLIENT_TRANSPORT_ERROR = 1,
  LOC_CLIENT_UNSUPPORTED = 2,
  LOC_CLIENT_INVALID_PARAMETER = 3,
  LOC_CLIENT_NO_MEMORY = 4,
  LOC_CLIENT_TIMEOUT = 6,
  LOC_CLIENT_FAILURE = 11,
};
/* Any error the messaging client reports: 1. */
uint32_t loc_client_error_status(int32_t error);
/* Result 0 -> 0; else error 1 or 48 -> 3, 23 -> 4, 94 -> 2, other -> 11. */
uint32_t loc_client_response_status(uint32_t result, uint32_t error);

#ifdef __cplusplus
}
#endif
#endif
