/*
 * BAM DMA engine model: a register block, a number of pipes and, per pipe,
 * a ring of 8-byte descriptors in simulated physical memory that software
 * fills and the model consumes.
 *
 * The board adds two instances: the data multiplexer's engine towards the
 * modem (HW_BAM_DMUX_BASE, region HW_BAM_DMUX_SIZE, line HW_BAM_DMUX_IRQ)
 * and the serial block's engine whose far end is the first UART core
 * (HW_BAM_BLSP_*, added with the UART models, hw/uart.h); tests may add
 * more at other bases. What software reads back, by offset
 * from the instance's base (n is a pipe number, EE index 0 only):
 *
 *   0x0000 control         sticks. Writing bit 0 (software reset) set
 *                          returns every pipe and the BAM-level interrupt
 *                          state to power-on; bit 1 is the enable.
 *   0x0008, 0x007C         stick (threshold, configuration bits).
 *   0x0014 / 0x0018        BAM interrupt status / clear (write 1s to clear).
 *   0x001C                 BAM interrupt enable, sticks.
 *   0x1000                 revision: HW_BAM_REVISION_DEFAULT unless a test
 *                          sets another (bits 0-7 the version).
 *   0x1008                 bits 0-7 the number of pipes; bits 14-15 as set.
 *   0x1010 / 0x1014        test-bus select (bits 0-6 stick) / test-bus word:
 *                          HW_BAM_TESTBUS_WORD(select).
 *   0x1024, 0x1028, 0x102C bus control, address and data of the last error.
 *   0x3000                 EE sources: bit n while pipe n has a status bit
 *                          that its interrupt enable lets through, bit 31
 *                          while the BAM-level status does.
 *   0x3004                 EE source mask, sticks; the line is asserted
 *                          while sources AND mask is not 0.
 *   0x300C                 bit 31 mirrors control bit 1 (instance enabled).
 *   0x13000 + n*0x1000     pipe control, sticks; bit 1 enable, bit 3 the
 *                          direction (0: memory to the far end, 1: the far
 *                          end to memory). Setting the enable starts the
 *                          pipe at ring offset 0.
 *   0x13004                pipe reset: writing 1 clears the pipe's
 *                          registers and ring state (pulses are counted).
 *   0x13010 / 0x13014      pipe interrupt status / clear (write 1s).
 *   0x13018                pipe interrupt enable, sticks.
 *   0x13028                pipe status: 0 (completions may be pending).
 *   0x13800                the hardware offset: how far the model has
 *                          consumed the ring (bits 0-15).
 *   0x13818                event register, the doorbell: software's write
 *                          offset in bits 0-15. Every write makes the model
 *                          consume the ring up to it at once.
 *   0x1381C, 0x13820       descriptor FIFO address and size (bits 0-15).
 *   every other offset     sticks (reads back what was last written).
 *
 * Consuming a descriptor {address, size, flags}: on a transmit pipe the
 * model hands the buffer to the far end; on a receive pipe the descriptor
 * is a posted empty buffer, filled when the far end delivers a transfer,
 * and the transferred size is written back into the descriptor's size
 * field. Either way the hardware offset advances by 8 (wrapping at the
 * FIFO size) and the status gets 0x01 when the descriptor has the
 * interrupt flag (bit 31 of its second word) and 0x20 when it has EOT (bit
 * 30). The interrupt line is raised whenever one of its unmasked sources
 * turns on, also while another source keeps it asserted.
 *
 * Lock order: the model's lock is a leaf. The far end's callbacks are made
 * with it released, from the thread that caused them (a doorbell write on
 * the simulated CPU, or the far end's own delivery); they only copy or
 * note, and may call back into the model.
 */
#ifndef HW_BAM_H
#define HW_BAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_BAM_DMUX_BASE 0x04044000u
#define HW_BAM_DMUX_SIZE 0x19000u
#define HW_BAM_DMUX_IRQ 61u
#define HW_BAM_DMUX_PIPES 6u
#define HW_BAM_BLSP_BASE 0x07884000u
#define HW_BAM_BLSP_SIZE 0x2B000u
#define HW_BAM_BLSP_IRQ 270u
#define HW_BAM_BLSP_PIPES 16u /* the UART's two, then two for each of serial-engine cores 1-7 */
#define HW_BAM_REVISION_DEFAULT 0x00000013u /* version 19 */
#define HW_BAM_TESTBUS_WORD(sel) (0x7E570000u | (uint32_t)(sel))
#define HW_BAM_MAX_PIPES 32u
/* The USB function's BAM (its pipes feed the controller's DBM endpoints)
 * and the trace subsystem's BAM (its pipe 0 takes the ETR's records on the
 * USB route), with the on-chip pipe memory their FIFOs live in. */
#define HW_BAM_USB_BASE 0x01B04000u
#define HW_BAM_USB_SIZE 0x15000u
#define HW_BAM_USB_IRQ 175u
#define HW_BAM_USB_PIPES 2u
#define HW_BAM_TRACE_BASE 0x06064000u
#define HW_BAM_TRACE_SIZE 0x15000u
#define HW_BAM_TRACE_PIPES 2u
#define HW_BAM_PIPE_MEM_BASE 0x08627800u
#define HW_BAM_PIPE_MEM_SIZE 0x800u

/* Pipe interrupt status bits the model sets. */
#define HW_BAM_PIPE_IRQ_DESC 0x01u
#define HW_BAM_PIPE_IRQ_ERROR 0x10u
#define HW_BAM_PIPE_IRQ_EOT 0x20u

/* Adds an instance (idempotent for the same base); 0, or -1 for a window
 * that overlaps another or a pipe count the region cannot hold. */
int hw_bam_add(uint32_t base, uint32_t size, uint32_t irq, uint32_t pipes);
/* The board's instance. */
void hw_bam_dmux_add(void);

/* The board's USB and trace BAMs and the pipe memory; USB BAM pipe n is
 * wired to the controller's DBM endpoint n (hw/usb_dcd.h). */
void hw_bam_usb_trace_add(void);

/* BAM-to-BAM pipes (pipe control bit 5 clear). A producer pipe (bit 3
 * set) takes its peripheral's bytes into its data FIFO (0x13824, size in
 * bits 16-31 of 0x13820); its peer is the pipe whose event register its
 * destination word (0x1382C) names, a consumer in BAM-to-BAM mode on
 * another instance, which hands the bytes to its own peripheral (the
 * pipe's sink). Bytes move only while both pipes and both instances are
 * enabled and the sink has room for all of them. */
typedef struct hw_bam_sink {
  /* Takes len bytes (the model asks room first); returns the count taken. */
  uint32_t (*put)(void *ctx, uint32_t pipe, const uint8_t *data, uint32_t len);
  uint32_t (*room)(void *ctx, uint32_t pipe);
  void *ctx;
} hw_bam_sink;
void hw_bam_set_pipe_sink(uint32_t base, uint32_t pipe, const hw_bam_sink *sink);
/* A peripheral hands len bytes to a producer pipe: len when they reached
 * the peer's sink, 0 when they could not move (nothing taken). */
uint32_t hw_bam_b2b_produce(uint32_t base, uint32_t pipe, const uint8_t *data, uint32_t len);

/* The far end of an instance's system-mode pipes (the modem's A2 for the
 * board's instance). tx: a buffer of a transmit pipe; 1 when taken, 0 when
 * the far end cannot take it now (the descriptor stays unconsumed until
 * hw_bam_kick). rx_ready: receive buffers were posted on a pipe. Null
 * clears it. */
typedef struct hw_bam_far_end {
  int (*tx)(void *ctx, uint32_t pipe, const uint8_t *data, uint32_t len);
  void (*rx_ready)(void *ctx, uint32_t pipe);
  void *ctx;
  /* When set, used in place of tx: the descriptor's second word comes
   * along (its flags: bit 27 a command descriptor, bit 30 EOT). */
  int (*tx_desc)(void *ctx, uint32_t pipe, const uint8_t *data, uint32_t len, uint32_t word1);
} hw_bam_far_end;
void hw_bam_set_far_end(uint32_t base, const hw_bam_far_end *fe);
/* A far end of its own for one pipe (a serial-engine core's pipes on the
 * serial block's instance); the instance's far end serves the others. */
void hw_bam_set_pipe_far_end(uint32_t base, uint32_t pipe, const hw_bam_far_end *fe);

/* The far end delivers one transfer into the next posted buffer of a
 * receive pipe: 1 written, 0 no buffer posted (or the pipe is disabled or
 * stalled), -1 longer than the posted buffer (nothing written). */
int hw_bam_deliver(uint32_t base, uint32_t pipe, const uint8_t *data, uint32_t len);
/* Holds (hold 1) and releases (hold 0) the instance's interrupt line around
 * a batch of deliveries: an edge a delivery makes meanwhile is raised once,
 * at the last release and only if a source is still active, so the CPU
 * serves the batch in one pass. Holds nest. */
void hw_bam_hold_irq(uint32_t base, int hold);
/* A peripheral's side of a receive pipe (a UART core's receive DMA):
 * bytes stream into the posted buffers in ring order, each descriptor
 * completing when its buffer is full; end_transfer then also completes a
 * partly filled buffer (its size field gets the bytes written; a buffer
 * with nothing written stays posted). Returns the bytes taken (fewer than
 * len when the posted buffers are full or none is posted). *raise is set
 * when the instance's line must be raised (HW_BAM_* irq of the instance);
 * the caller raises it once its own locks are dropped. */
uint32_t hw_bam_rx_stream(uint32_t base, uint32_t pipe, const uint8_t *data, uint32_t len, int end_transfer,
                          int *raise);
/* Room left in the posted buffer the stream is filling (0: none posted). */
uint32_t hw_bam_rx_stream_room(uint32_t base, uint32_t pipe);
/* Posted receive buffers not yet filled. */
uint32_t hw_bam_rx_posted(uint32_t base, uint32_t pipe);
/* Consumes what a transmit pipe holds (after the far end refused). */
void hw_bam_kick(uint32_t base, uint32_t pipe);

/* Fault injection: a pipe error (status 0x10 and the error words), and a
 * stalled pipe that consumes nothing until released. */
void hw_bam_inject_pipe_error(uint32_t base, uint32_t pipe, uint32_t address, uint32_t data);
void hw_bam_stall(uint32_t base, uint32_t pipe, int on);
/* A pipe whose enable bit does not stick (on 1): a write that enables it
 * leaves it disabled, so the driver's enable finds it off. */
void hw_bam_refuse_enable(uint32_t base, uint32_t pipe, int on);
/* An instance that another processor brings up: its control register
 * reads enabled from power-on (the serial block's BAM). */
void hw_bam_set_enabled_at_power_on(uint32_t base, int on);
/* Every instance back to its power-on state (the board's power-off): a
 * pipe's offsets of the last boot would have the far end read descriptors
 * the next boot's driver never posted. */
void hw_bam_power_off(void);
/* Tests: another revision word, the address-extension bits of 0x1008. */
void hw_bam_set_revision(uint32_t base, uint32_t revision);
void hw_bam_set_addr_ext(uint32_t base, int on);

typedef struct hw_bam_pipe_stats {
  uint32_t doorbells;
  uint32_t consumed;      /* descriptors consumed */
  uint32_t bytes;         /* bytes moved */
  uint32_t reset_pulses;
  uint32_t errors;        /* injected errors */
  uint32_t refused;       /* BAM-to-BAM bytes a producer could not move */
  uint32_t enabled;       /* 1 while the pipe and its instance are enabled (read at the call) */
} hw_bam_pipe_stats;
int hw_bam_pipe_stats_get(uint32_t base, uint32_t pipe, hw_bam_pipe_stats *out);

/* The last register writes of an instance, oldest first (offset, value):
 * how many copied; a null out gives how many are held. */
#define HW_BAM_WRITE_LOG 512u
typedef struct hw_bam_write {
  uint32_t offset;
  uint32_t value;
} hw_bam_write;
uint32_t hw_bam_write_log(uint32_t base, hw_bam_write *out, uint32_t max);
void hw_bam_write_log_clear(uint32_t base);

#ifdef __cplusplus
}
#endif
#endif
