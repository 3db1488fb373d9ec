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
 * Clients open a channel by name (smd_open_stream, command 0, or the light
 * form smd_lite_open, command 7) and then reach it only through commands
 * run in the channel's context (close, flush, ioctls) and the callbacks
 * they gave, which run in that context. A stream channel can switch to
 * packet mode (ioctl 43, value 2): a 20-byte header, word 0 the length,
 * goes before each packet, and each client buffer holds one packet (or
 * part of one) on receive.
 *
 * Every inconsistency of shared memory or of the far side stops the system,
 * and so does a client's misuse (an unknown ioctl, a null routine where one
 * is needed, a port without a channel).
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
#define SMD_CMD_OPEN_LITE 7u
#define SMD_CMD_PROCESS 8u

/* Transfer modes (ioctl 43). */
#define SMD_MODE_STREAM 0u
#define SMD_MODE_PACKET 2u
#define SMD_PACKET_HEADER 20u
/* Flow-control mode value of ioctl 14 that turns flow control on. */
#define SMD_FC_ON 4u

/* Ioctls. */
enum {
  SMD_IOCTL_SET_CD = 0, SMD_IOCTL_CLR_CD = 1, SMD_IOCTL_GET_CD = 2,
  SMD_IOCTL_SET_RI = 3, SMD_IOCTL_CLR_RI = 4, SMD_IOCTL_GET_RI = 5,
  SMD_IOCTL_DTR_CB = 6, SMD_IOCTL_DTR_CB_OFF = 7,
  SMD_IOCTL_SET_CTS = 8, SMD_IOCTL_CLR_CTS = 9, SMD_IOCTL_SET_DTR = 10, SMD_IOCTL_CLR_DTR = 11,
  SMD_IOCTL_GET_DTR = 12, SMD_IOCTL_GET_CTS = 13, SMD_IOCTL_SET_FC = 14, SMD_IOCTL_GET_FC = 15,
  SMD_IOCTL_GET_MAX_FILL = 27, SMD_IOCTL_SET_MAX_FILL = 28, SMD_IOCTL_NOP = 30, SMD_IOCTL_SET_XFER_TYPE = 32,
  SMD_IOCTL_DTR_CB_ARG = 33, SMD_IOCTL_DTR_CB_ARG_OFF = 34, SMD_IOCTL_CD_CB = 35, SMD_IOCTL_CD_CB_OFF = 36,
  SMD_IOCTL_RI_CB = 37, SMD_IOCTL_RI_CB_OFF = 38, SMD_IOCTL_SET_DRAIN_BYTE = 39, SMD_IOCTL_GET_DRAIN_BYTE = 40,
  SMD_IOCTL_SET_FILL_COMPLETELY = 41, SMD_IOCTL_GET_FILL_COMPLETELY = 42, SMD_IOCTL_SET_MODE = 43,
  SMD_IOCTL_TAKE_TX = 45, SMD_IOCTL_TAKE_RX = 46, SMD_IOCTL_CTS_CB = 49, SMD_IOCTL_CTS_CB_OFF = 50,
  SMD_IOCTL_PACKET_RESET_CB = 51, SMD_IOCTL_LIMIT = 52
};

/* What a stream client gives its channel; the routines run in the
 * channel's context. get_tx: the next buffer to send (1), or none (0).
 * rx_deliver: the current receive buffer holds filled bytes (0 when the
 * layer only asks for a buffer); the client sets the next one (null: none,
 * and the data waits with receive flow control on, else is dropped).
 * opened: the channel entered the opened state (may be null). */
typedef struct smd_stream_client {
  int (*get_tx)(void *arg, uint8_t **buf, uint32_t *len);
  void (*rx_deliver)(void *arg, uint32_t filled, uint8_t **buf, uint32_t *size);
  void (*opened)(void *arg);
  void *arg;
} smd_stream_client;

/* Closed and flushed callbacks: the event that ended a flush (3 remote
 * closed, 4 refused, 5 done), 0 for a close. */
typedef void (*smd_done_cb)(void *arg, uint32_t event);
/* Signal and taker callbacks: a signal's new value, or the bytes a
 * transmit buffer still held / a receive buffer still had free. */
typedef void (*smd_value_cb)(void *arg, uint32_t value);

/* An ioctl's argument record: values in, values out, a routine and its
 * argument. */
typedef struct smd_ioctl_arg {
  uint32_t value, value2;
  uint32_t out, out2;
  smd_value_cb cb;
  void *cb_arg;
} smd_ioctl_arg;

/* Allocates the channel (transfer type 1 or 2, 0 to leave it open) and
 * posts its open in stream mode to the context (SMD_CONTEXT_*); set_bit23
 * also raises this processor's loopback bit. The port id. */
smd_port_id_type smd_open_stream(const char *name, uint32_t edge, uint32_t xfer_type, uint32_t fifo,
                                 uint32_t context, const smd_stream_client *client, int set_bit23);
/* Posts a close (after a flush when flush_first); closed runs once both
 * sides have closed. 0 (a port without a channel stops the system, as for
 * every call below but the light reads and writes). */
int smd_close(smd_port_id_type port, smd_done_cb closed, void *arg, int flush_first);
int smd_flush(smd_port_id_type port, smd_done_cb flushed, void *arg);
/* Runs an ioctl. Reads (2, 5, 12, 13, 15, 27, 40, 42) answer at once in
 * arg->out (and out2); the others run in the channel's context. 0. */
int smd_ioctl(smd_port_id_type port, uint32_t number, smd_ioctl_arg *arg);
/* Posts command 8: the channel is processed now, with a read and a write
 * kick (the client has new buffers to send or to fill). */
int smd_process(smd_port_id_type port);

/* ---- the light client operations (command 7) ----
 * One callback for everything: (port, event, arg) with event 1 opened, 2 a
 * whole packet (or a full ring of a stream) can be read, 3 room to write
 * after a refused write, 9 the other side closed or dropped DTR, 10 some
 * bytes can be read. Reads and writes are the client's own calls, made
 * from any thread under the channel's receive and transmit locks. */
#define SMD_LITE_EV_OPEN 1u
#define SMD_LITE_EV_READ 2u
#define SMD_LITE_EV_WRITE_SPACE 3u
#define SMD_LITE_EV_CLOSED 9u
#define SMD_LITE_EV_READ_PARTIAL 10u
typedef void (*smd_lite_cb)(smd_port_id_type port, uint32_t event, void *arg);
smd_port_id_type smd_lite_open(const char *name, uint32_t edge, uint32_t fifo, uint32_t context, int packets,
                               smd_lite_cb cb, void *arg);
/* The current packet's length (0 for a stream or before its header is
 * whole) and the bytes that can be read now: 0, or -2 with nothing written
 * for a port without a channel or both result places null. */
int smd_lite_read_amounts(smd_port_id_type port, uint32_t *packet_len, uint32_t *avail);
/* Reads at most len bytes (of the current packet): the count, 0 when none. */
int32_t smd_lite_read(smd_port_id_type port, void *buf, uint32_t len);
/* Writes len bytes (a packet: whole or not at all, its header first): the
 * count, 0 when there is no room (event 3 follows once there is), -1 when
 * the channel is not open. */
int32_t smd_lite_write(smd_port_id_type port, const void *buf, uint32_t len);

/* Start-up entry "smd" and the task "smdtask". */
void smd_init(void);
void smd_task_main(uintptr_t arg);

/* The remote host of an edge (SMD_HOST_NONE when this processor is not on
 * it); an edge of 19 or more stops the system. */
uint32_t smd_edge_remote(uint32_t edge);
/* Finds or allocates a channel in the allocation table of the edge's
 * remote host and counts the open: port id (index | host << 8). */
smd_port_id_type smd_alloc_channel(const char *name, uint32_t edge, uint32_t xfer_type);

/* A processor's channel interrupt across a power collapse (host index 0 to
 * 6, the power processor is 6). Suspend takes the layer's handler off the
 * interrupt controller, so nothing the processor sends interrupts this one;
 * resume registers it again (edge trigger) and raises the line once, so
 * that what arrived meanwhile is served. Both answer 0, also when there is
 * nothing to do (already suspended, not suspended); SMD_IRQ_BAD_HOST for
 * an index of 7 or more, a processor without an incoming interrupt (the
 * record stays as it was) or before smd_init; SMD_IRQ_NO_CONTROLLER
 * without an interrupt controller; SMD_IRQ_FAILED when the controller
 * refuses (resume: the line registered, its trigger refused). */
#define SMD_IRQ_FAILED (-1)
#define SMD_IRQ_BAD_HOST (-2)
#define SMD_IRQ_NO_CONTROLLER (-3)
int32_t smd_irq_suspend(uint32_t host);
int32_t smd_irq_resume(uint32_t host);
/* 1 while the host's interrupt is suspended (diagnostics and tests). */
int smd_irq_is_suspended(uint32_t host);

/* Loopback statistics: chunks echoed and bytes echoed. */
uint32_t smd_loopback_chunks(void);
uint32_t smd_loopback_bytes(void);

#ifdef __cplusplus
}
#endif
#endif
