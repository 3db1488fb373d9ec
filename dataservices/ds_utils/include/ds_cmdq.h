/*
 * ds_cmdq: a named worker thread draining a FIFO of commands.
 *
 * A command begins with the ds_cmd_t header; the rest belongs to its
 * producer. Any thread may put; the worker calls execute and then free
 * (when set) with the mutex released, so an execute may put further
 * commands on its own queue. A command belongs to its producer until
 * ds_cmdq_put returns 0, then to the worker, which releases it through its
 * free function.
 *
 * Bound: the maximum is advisory; past it a put only warns. Every put
 * allocates one list node, so the queue is bounded by the default heap:
 * a node that cannot be allocated refuses the put (-1) and the producer
 * keeps its command.
 *
 * Nothing stops a queue thread; clearing running makes the worker return
 * after its current command (tests only).
 */
#ifndef DS_CMDQ_H
#define DS_CMDQ_H

#include <stdint.h>

#include "ds_utils.h"
#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DS_CMDQ_SIG_WORK 0x10u
#define DS_CMDQ_STACK_BYTES 8192u

typedef struct ds_cmd_s {
  void (*execute_f)(struct ds_cmd_s *cmd, void *data);
  void (*free_f)(struct ds_cmd_s *cmd, void *data);
  void *data;
} ds_cmd_t;

typedef struct ds_cmdq_info_s {
  ds_list_t *head; /* dummy node before the first command */
  ds_list_t *tail; /* last node; the dummy when empty */
  int32_t nel;
  int32_t nmax;
  zelt_thread_t thread;
  zelt_signal_t signal;
  zelt_mutex_t mutex;
  volatile uint8_t running;
} ds_cmdq_info_t;

int ds_cmdq_init(ds_cmdq_info_t *q, int32_t nmax, uint16_t priority, const char *name);
int ds_cmdq_put(ds_cmdq_info_t *q, ds_cmd_t *cmd);
/* Takes the first command (the caller holds the mutex); null when empty. */
ds_cmd_t *ds_cmdq_get(ds_cmdq_info_t *q);
int ds_signal_set(zelt_signal_t *signal, uint32_t bits);

#ifdef __cplusplus
}
#endif
#endif
