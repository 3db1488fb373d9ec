/*
 * G-Link serial bridge: G-Link channels to the modem ("mpss" over "SMEM")
 * seen as ports of the serial I/O service.
 *
 * Ports 0x0401..0x0434 (major 4) and 0x0702 (major 7); the minor names the
 * channel: 1 "DS", 2..4 "DIAG", 8 "BT", 9 "CONTROL", 10 "MCPY_RVD",
 * 11..50 "DATA1".."DATA40", 51 "GPSNMEA", 52 "DIAG_2"; the control channel
 * of each is "<name>_CNTL" ("DIAG_CNTL_2" for 52). A stream opened on a
 * port opens the channel; data moves as memory-item chains both ways; the
 * serial lines map onto the G-Link signal bits (31 DTR, 30 flow, 29 carrier,
 * 28 ring); data ports detect "+++" with 900 ms guard times in stream modes
 * 1 and 2; a channel that the modem closes is reopened by itself.
 *
 * All G-Link work runs on the task "glink_sio_task", fed by a queue of work
 * items; serial I/O operations and G-Link callbacks only record state under
 * the bridge's one mutex and post work. Callbacks to serial clients are
 * called without that mutex.
 */
#ifndef GLINK_SIO_H
#define GLINK_SIO_H

#include <stdint.h>

#include "dsm.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GLINK_SIO_MINOR_FIRST 1u
#define GLINK_SIO_MINOR_LAST 52u
#define GLINK_SIO_PORT_FIRST 0x0401u
#define GLINK_SIO_PORT_LAST 0x0434u
#define GLINK_SIO_PORT_MAJOR7 0x0702u

/* Signal bits. */
#define GLINK_SIO_SIG_DTR 0x80000000u
#define GLINK_SIO_SIG_FLOW 0x40000000u
#define GLINK_SIO_SIG_CD 0x20000000u
#define GLINK_SIO_SIG_RI 0x10000000u
#define GLINK_SIO_CONTROL_SIGS_INIT 0xE0000000u

/* Guard time of the escape detector. */
#define GLINK_SIO_GUARD_MS 900u
/* Receive intents the pool could not serve are tried again this often. */
#define GLINK_SIO_INTENT_RETRY_MS 10u
/* What of the shared large-item pool the modem's intents leave to others: a request
 * that would take the pool below it is kept and retried like one the pool
 * cannot serve. Packets the modem filled go on to clients that may hold
 * them (a bridge towards a slow port), and the writers that would drain
 * them need items of the same pool. */
#define GLINK_SIO_POOL_RESERVE_BYTES 16384u
/* Coalescing ports merge small packets up to this many bytes. */
#define GLINK_SIO_COALESCE_MAX 4096u
/* Memory-item kind set on every examined received item. */
#define GLINK_SIO_ITEM_KIND_EXAMINED 26u

/* Driver open parameters a client may pass (open_param): the pool receive
 * intents come from, for ports 0x402, 0x434, 0x602 and 0x702. Copied at
 * open. */
typedef struct glink_sio_open_param {
  dsm_pool_mgmt_table_type *rx_pool; /* null: the bridge's default pool */
} glink_sio_open_param;

/* Start-up entry "glink_sio" (group 0): work queue, task, port contexts,
 * link-state notification, port registration. */
void glink_sio_init(void);
/* The bridge task (owner-started entry "glink_sio_task"). */
void glink_sio_task(uintptr_t arg);

/* Channel names of a minor; null for a minor not in the table (the bridge
 * itself stops the system on such a minor). */
const char *glink_sio_data_channel_name(uint32_t minor);
const char *glink_sio_control_channel_name(uint32_t minor);

#ifdef __cplusplus
}
#endif
#endif
