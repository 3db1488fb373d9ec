/*
 * The forwarding task "DIAG_FWD_TASK" and the compression task
 * "DIAG_COMPRESS_TASK": the modem's traffic on its way to the tool.
 *
 * The data record's datagrams (header-framed records: 0x7E, 0x01, u16
 * little-endian length, payload, 0x7E) enter the forwarding queue; in
 * streaming mode each record goes to the tool as one frame, in the
 * threshold and circular modes whole datagrams are staged and compressed
 * into the ring (diag_buffering.h), which the forwarding task drains as
 * 0x9B packets. The command record's answers go to the tool as they are.
 *
 * The forwarding queue: DIAG_FWD_QUEUE_ITEMS datagrams of at most
 * DIAG_FWD_ITEM_BYTES. At the bound nothing is dropped: when only
 * DIAG_FWD_FLOW_OFF_FREE items are left free, reading from the modem stops
 * (event 2618), the data record keeps its datagram and the router's flow
 * control holds the modem's sender; reading resumes when
 * DIAG_FWD_FLOW_ON_FREE items are free again. A tool that is not connected
 * therefore holds the modem's traffic back, it does not lose it.
 *
 * Decisions:
 * - The receive thread copies a datagram into the queue in its data-ready
 *   callback, so the data record is free for the next one at once; the
 *   forwarding task takes a held datagram itself only when reading resumes.
 * - A partly filled transmit item goes to the tool as soon as the queue
 *   runs empty, instead of after a 200 ms periodic timer: no latency, and
 *   an idle path arms no timer.
 * - A drain runs until the bytes held fall to the low mark (to empty on a
 *   drain request or in streaming mode), counted in bytes rather than as a
 *   ring position noted at its start.
 * - The compression task does not sleep between batches; it runs below
 *   the forwarding task and "diag".
 * - The modem's command answers go to the tool's port as they come, except
 *   while the file-programming engine waits for one: it then reads the
 *   record itself (xfp_cmd_response_take, in xfp_prog_event 1).
 *
 * Both tasks run on the diagnostic OS layer (diag_osal.h): the signals
 * below are their records' signals, and the forwarding task's retry after
 * a refusing port is an OS-layer signal timer.
 *
 * Lock order: the queue's mutex, then the data record's (the take); the
 * forwarding mutex (one forwarding step at a time) before the queue's and
 * the compression ring's. No lock is held across a send to the tool.
 */
#ifndef DIAG_FWD_H
#define DIAG_FWD_H

#include <stdint.h>

#include "diagcomm_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_FWD_QUEUE_ITEMS 13u
#define DIAG_FWD_ITEM_BYTES 8192u
#define DIAG_FWD_FLOW_OFF_FREE 3u
#define DIAG_FWD_FLOW_ON_FREE 5u
#define DIAG_FWD_STAGE_ITEMS 5u   /* items staged per forwarding step */
#define DIAG_FWD_DRAIN_ENTRIES 10u /* entries drained per round */
#define DIAG_FWD_TASK_STACK_BYTES 16384u
#define DIAG_COMPRESS_TASK_STACK_BYTES 2048u

/* Forwarding-task signals */
#define DIAG_FWD_BUFFERED_SIG 0x10u
#define DIAG_FWD_CMD_SIG 0x20u
#define DIAG_FWD_PERIODIC_SIG 0x200u
#define DIAG_FWD_FORWARD_SIG 0x80000u
#define DIAG_FWD_DATA_SIG 0x800000u
/* Compression-task signal */
#define DIAG_COMPRESS_WORK_SIG 0x1u

/* Creates both tasks once (priorities of "diag" plus 1 and plus 2) and
 * attaches the data and command records. */
void diag_fwd_task_init(diagcomm_io_conn *data, diagcomm_io_conn *cmd);
/* Wakes the forwarding as the buffering mode asks (diag_tx_mode hooks). */
void diagcomm_smd_resume(void);
/* One forwarding step: in the buffered modes the number of items staged,
 * in streaming mode 1 when a datagram was finished. */
uint32_t diag_fwd_forward(void);

/* Sends the header-framed records of a chain from *pos, each as one frame
 * for the tool (send: 1 taken, 0 no room now), advancing *pos past each
 * one sent: 1 all sent, 0 the send refused (*pos at that record), -1 a
 * malformed record at *pos. */
typedef int (*diag_fwd_send_fn)(const uint8_t *frame, uint32_t len);
int diag_fwd_send_records(const uint8_t *chain, uint32_t len, uint32_t *pos, diag_fwd_send_fn send);

typedef struct diag_fwd_counters {
  uint32_t records;    /* records sent to the tool in streaming mode */
  uint32_t malformed;  /* datagrams with a malformed record (the rest dropped) */
  uint32_t cmd_rsps;   /* command answers sent to the tool */
  uint32_t cmd_lost;   /* command answers with no tool to take them */
  uint32_t flow_offs;  /* times reading from the modem stopped */
  uint32_t queued;     /* datagrams in the queue now */
  uint32_t reading;    /* 1 while reading from the modem is allowed */
} diag_fwd_counters;
void diag_fwd_counters_get(diag_fwd_counters *out);

#ifdef __cplusplus
}
#endif
#endif
