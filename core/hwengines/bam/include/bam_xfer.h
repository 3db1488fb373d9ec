/*
 * BAM transfer channels: one system-mode pipe of a peripheral's BAM per
 * direction, with one transfer (one descriptor) in flight at a time. The
 * UART's DMA layer opens a receive and a transmit channel on its BAM
 * (the `tal_dma_ctx`), submits transfers on them, cancels a transfer that
 * is in flight and destroys the channels at its close.
 *
 * Ownership: bam_xfer_channel_open allocates the channel, its mutex and
 * its descriptor FIFO region; bam_xfer_channel_destroy frees all three
 * (also for a channel whose set-up failed half way). A transfer record
 * (`bam_xfer_request`) belongs to the caller and must stay valid until
 * the channel has reported it.
 *
 * Reporting: every submitted transfer is reported exactly once, by its
 * completion (the pipe's event) or by a cancel: the transfer's finished
 * flag is set, its bytes moved and failed flag filled in, and the
 * channel's callback is called with its data. The completion reports
 * from the BAM driver's event path (a completion callback may submit the
 * next transfer on the same channel); a cancel reports from the
 * canceller's own context, so a caller that cancels while holding a lock
 * must not have the callback take that lock. The channel mutex guards
 * only the finished flag: whoever sets it (completion or cancel) is the
 * one reporter, and the other returns at once.
 *
 * Failure: a transfer that completes with an error, or a cancel that
 * cannot reset the pipe, leaves the channel failed for the rest of its
 * life; every later submission is refused.
 *
 * Decisions:
 *  - A channel with nothing submitted yet reads as reported (finished
 *    set): a cancel or a pipe event then finds nothing to report.
 *  - The pipe takes descriptor-done, EOT and error interrupts: receive
 *    descriptors carry only the interrupt flag (0x800), so a pipe without
 *    descriptor-done events would never report one.
 *  - The pipe numbers come from the owner's device configuration through
 *    the context's property lookup, under the board's names
 *    "BamRxPipeNum" and "BamTxPipeNum".
 */
#ifndef BAM_XFER_H
#define BAM_XFER_H

#include <stdint.h>

#include "bam.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BAM_XFER_MAX_BYTES 65535u
/* Descriptor FIFO of a channel: 16 slots, one kept empty by the ring. */
#define BAM_XFER_DESC_FIFO_BYTES 128u
#define BAM_XFER_RX_FLAGS 0x800u /* BAM_IOVEC_FLAG_INT */
#define BAM_XFER_TX_FLAGS 0xC00u /* BAM_IOVEC_FLAG_INT | BAM_IOVEC_FLAG_EOT */

typedef struct bam_xfer_request {
  uint32_t buf_pa;
  uint32_t len; /* at most BAM_XFER_MAX_BYTES */
  uint32_t moved;
  uint8_t failed;
  uint8_t finished;
} bam_xfer_request;

struct bam_xfer_channel;

/* A device-configuration lookup of the owner: 1 and the value in *out
 * when the device has the named property, 0 (and *out untouched) when
 * not. */
typedef uint32_t (*tal_dma_prop_fn)(uint32_t device_id, const char *name, uint32_t *out);

/* The UART DMA layer's open record for one UART. */
typedef struct tal_dma_ctx {
  uint32_t device_id;
  bam_handle bam;
  struct bam_xfer_channel *rx;
  struct bam_xfer_channel *tx;
  tal_dma_prop_fn prop_get; /* null: the device has no configuration */
} tal_dma_ctx;

typedef void (*bam_xfer_cb)(void *data);

/* What the DMA layer's open hands to each channel: the receive or the
 * transmit callback and the data both get. */
typedef struct tal_dma_open_record {
  bam_xfer_cb rx_cb;
  bam_xfer_cb tx_cb;
  void *cb_data;
} tal_dma_open_record;

typedef struct bam_xfer_channel bam_xfer_channel;

/* Null when an allocation or the pipe set-up fails (what was made is
 * freed). */
bam_xfer_channel *bam_xfer_channel_open(tal_dma_ctx *ctx, const tal_dma_open_record *rec, uint32_t rx);
/* 1 ready, 0 failed: reads the pipe number, creates the descriptor FIFO
 * region and initialises the pipe on the owner's BAM. */
uint32_t bam_xfer_channel_setup_pipe(bam_xfer_channel *ch, uint32_t rx);
/* 0 submitted; -1 refused: longer than BAM_XFER_MAX_BYTES, the channel
 * failed, no free descriptor, a transfer still unreported, or the pipe
 * refused the descriptor. */
int32_t bam_xfer_submit(bam_xfer_channel *ch, bam_xfer_request *req);
/* The completion of the current transfer (the pipe event handler's). */
void bam_xfer_complete(bam_xfer_channel *ch, uint32_t moved, uint32_t error);
/* The pipe's event callback (data: the channel). */
void bam_xfer_pipe_event_cb(bam_result_type r);
/* 0 cancelled or nothing left to cancel; -1 the pipe could not be reset
 * (the channel is failed from then on). */
int32_t bam_xfer_cancel(bam_xfer_channel *ch);
/* A null channel is ignored. */
void bam_xfer_channel_destroy(bam_xfer_channel *ch);

int32_t tal_dma_rx_cancel(tal_dma_ctx *ctx);
int32_t tal_dma_tx_cancel(tal_dma_ctx *ctx);

/* Read-only views for the owner and its tests. */
uint8_t bam_xfer_channel_failed(const bam_xfer_channel *ch);
uint32_t bam_xfer_channel_pipe_num(const bam_xfer_channel *ch);
const char *bam_xfer_channel_name(const bam_xfer_channel *ch);
bam_handle bam_xfer_channel_pipe(const bam_xfer_channel *ch);

#ifdef __cplusplus
}
#endif
#endif
