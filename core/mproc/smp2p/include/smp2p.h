/*
 * Point-to-point state bits: named 32-bit values from this processor to
 * one other processor. This side creates outbound entries in its own item
 * and changes their values; it registers inbound handles for entries the
 * other side creates and is told of their changes by interrupt. The two
 * sides first agree on a version and on the restart handshake.
 *
 * Handles are allocated by create and register and live for good. Calls
 * block on the connection's mutex; smp2p_modify with SMP2P_FLAGS_NO_LOCK
 * takes none (for callers that may not block).
 */
#ifndef SMP2P_H
#define SMP2P_H

#include <stdint.h>

#include "smp2p_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SMP2P_NUM_HOSTS 7u
#define SMP2P_HOST_MODEM 1u

/* Results. */
#define SMP2P_OK 0
#define SMP2P_ERR_NOMEM (-1)
#define SMP2P_ERR_PARAM (-2)
#define SMP2P_ERR_NOT_OPEN (-3)
#define SMP2P_ERR_FULL (-4)
#define SMP2P_ERR_IN_USE (-5)
#define SMP2P_ERR_NOT_FOUND (-6)

/* smp2p_modify flags. */
#define SMP2P_FLAGS_NO_INTR 0x1u
#define SMP2P_FLAGS_NO_LOCK 0x2u

/* Connection states. */
#define SMP2P_STATE_CLOSED 0u
#define SMP2P_STATE_OPENING 1u
#define SMP2P_STATE_OPEN 2u
#define SMP2P_STATE_RESTART 3u

typedef struct smp2p_context smp2p_context;

/* Start-up entry "smp2p". */
void smp2p_init(void);
/* An outbound entry named name towards host. */
int smp2p_create(smp2p_context **h, uint32_t host, const char *name);
/* An inbound handle for the entry name that host creates; 0 when it exists
 * (value read, handle signalled), SMP2P_ERR_NOT_FOUND when it does not yet. */
int smp2p_register(smp2p_context **h, uint32_t host, const char *name);
/* value = (value & ~clear) | set on an outbound entry of an open connection. */
int smp2p_modify(smp2p_context *h, uint32_t clear, uint32_t set, uint32_t flags);
/* The handle's last value (the entry's current one for an outbound
 * entry); SMP2P_ERR_PARAM without a handle or before it is placed. */
int smp2p_read(smp2p_context *h, uint32_t *value);
/* Blocks until a handle has a change; the lowest such index is returned. */
int smp2p_wait(smp2p_context *h);
int smp2p_wait_multiple(smp2p_context **hs, uint32_t count, uint32_t *index);

/* The system monitor's table of one outbound handle per host, and the
 * write of a whole value through it (all bits replaced, no lock):
 * SMP2P_ERR_NOT_OPEN when no handle is stored, SMP2P_ERR_PARAM for a host
 * of 7 or more. */
int smp2p_host_handle_set(uint32_t host, smp2p_context *h);
int smp2p_write_host(uint32_t value, uint32_t host);

/* State of the connection to host (tests and status). */
uint32_t smp2p_conn_state(uint32_t host);
uint32_t smp2p_spurious_count(uint32_t host);

#ifdef __cplusplus
}
#endif
#endif
