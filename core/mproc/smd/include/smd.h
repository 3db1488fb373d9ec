/*
 * Shared-memory channels: named byte streams between this processor and
 * another over a shared header (one half per direction) and a FIFO item
 * (one ring per direction). Each side writes its own half and ring, reads
 * the other's and rings the other side after every change.
 *
 * The layer starts with "smd" (allocation tables, stale halves of a
 * previous run closed, interrupts) and runs its channels in the task
 * "smdtask" and its two threads "SMD_HIGH" and "SMD_LOW", or in the
 * deferred work of the incoming interrupt. Its one client here is the
 * loopback channel "LOOPBACK", which echoes what the modem sends on it in
 * chunks of at most 512 bytes; the modem asks for it with bit 23 of its
 * state word.
 *
 * Every inconsistency of shared memory or of the far side stops the system.
 */
#ifndef SMD_H
#define SMD_H

#include <stdint.h>

#include "smd_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t smd_port_id_type;
#define SMD_PORT_INVALID 0xFFu
#define SMD_NUM_HOSTS 7u
#define SMD_HOST_NONE 0xFFFFu
#define SMD_NUM_EDGES 19u
#define SMD_CMD_BUFFERS 75u

/* Contexts a channel is served in. */
#define SMD_CONTEXT_HIGH 0u
#define SMD_CONTEXT_TASK 1u
#define SMD_CONTEXT_LOW 2u
#define SMD_CONTEXT_ISR 3u

/* Commands. */
#define SMD_CMD_OPEN 0u
#define SMD_CMD_CLOSE 1u
#define SMD_CMD_FLUSH 2u
#define SMD_CMD_IOCTL 3u
#define SMD_CMD_LOOPBACK 6u
#define SMD_CMD_PROCESS 8u

/* Start-up entry "smd" and the task "smdtask". */
void smd_init(void);
void smd_task_main(uintptr_t arg);

/* The remote host of an edge (SMD_HOST_NONE when this processor is not on
 * it); an edge of 19 or more stops the system. */
uint32_t smd_edge_remote(uint32_t edge);
/* Finds or allocates a channel in the allocation table of the edge's
 * remote host and counts the open: port id (index | host << 8). */
smd_port_id_type smd_alloc_channel(const char *name, uint32_t edge, uint32_t xfer_type);

/* Loopback statistics: chunks echoed and bytes echoed. */
uint32_t smd_loopback_chunks(void);
uint32_t smd_loopback_bytes(void);

#ifdef __cplusplus
}
#endif
#endif
