// The hardware UART device record, shared by the driver's files.
//
// Ownership: uart_device_init allocates the record from the firmware heap;
// DalUart_DeInit frees it. Open allocates the five buffers and, for a
// device with DMA, attaches its BAM and opens the two transfer channels;
// close takes them all down.
// Locks: the controller lock guards the controller registers, the shadow
// CTRL and IMR words and the control-line state; the receive lock guards
// the receive buffers, the transmit lock the transmit buffer and its flags.
// Order: receive or transmit lock first, then the controller lock. The
// pending-bit word is written by the interrupt handler and taken by the
// deferred handler atomically.
#ifndef DAL_UART_INTERNAL_H
#define DAL_UART_INTERNAL_H

#include <atomic>
#include <cstdint>

#include "bam.h"
#include "bam_xfer.h"
#include "dal_uart.h"
#include "dsr.h"
#include "timer.h"
#include "uart_clock.h"
#include "uart_irq.h"
#include "uart_pins.h"
#include "uart_regs.h"
#include "zelt.h"

struct uart_rx_buffer {
  uint8_t *data;
  uint32_t fill;
  uint32_t read;
};

// One control line's GPIO: number (0 = none) and whether it is set up.
struct uart_line_slot {
  uint8_t gpio;
  uint8_t configured;
};

// DMA of a device configured with DMA: the BAM transfer channels of its
// DMA context, one transfer in flight on each. The receive transfer fills
// buffer widx; rx_posted (under the receive lock) says it is submitted and
// not yet taken back. The transmit channel's report and the transmitter's
// transmit-ready both end a write: tx_reported is set by the report,
// tx_ready_wait by the deferred handler that saw transmit-ready before it,
// and whoever clears tx_ready_wait second ends the write.
struct uart_dma {
  tal_dma_ctx ctx;
  bam_xfer_request rx_req, tx_req;
  bool rx_posted;
  std::atomic<bool> tx_reported, tx_ready_wait;
  // Receive callbacks running: close waits for none before it takes the
  // channels down.
  std::atomic<uint32_t> dma_cb_active;
};

enum uart_line { kLineCts, kLineRfr, kLineDtr, kLineDsr, kLineDcd, kLineRi, kLineCount };

struct uart_device {
  uart_device_config cfg;
  uint32_t base;
  uint32_t irq;
  uint32_t detect_brk;
  bool flow_pins;
  zelt_mutex_t tx_lock, rx_lock, ctrl_lock;
  dsr_obj *dpc;
  bool open;
  uint8_t power;
  uint8_t rts_control;
  uint8_t cts_control;
  uint32_t baud;
  uart_regs_handle regs;  // the controller, reached through the register operations
  uint32_t ctrl;  // the controller's enables as last set (UART_CTRL_*)
  uint32_t imr;   // the interrupt flags unmasked (UART_IRQ_*)
  // receive
  uart_rx_buffer rxb[UART_RX_BUFFERS];
  uint32_t widx, ridx;
  bool rx_full, rx_halted;
  // A stale timeout that came while reception was paused (rx_full): the
  // bytes it is about stay in the FIFO until a buffer is free, and it is
  // served then.
  bool rx_stale_deferred;
  // Bytes of the controller's current receive transfer already taken
  // from the FIFO (its snapshot counts the transfer's bytes).
  uint32_t rx_seen;
  uint32_t overruns;
  uint32_t err_bits;
  uint32_t rx_fifo_size, tx_fifo_size;
  // transmit
  uint8_t *txbuf;
  const uint8_t *txp;
  uint32_t tx_left;
  bool write_in_flight, tx_halted, sleep_pending;
  bool tx_gated;  // the DTR monitor holds the transmitter
  std::atomic<uint32_t> pending;
  uint8_t in_break;
  void (*cts_evt_cb)(uint32_t level);  // the far end's RTS changed (1 asserted)
  // control lines (first UART)
  uart_line_slot lines[kLineCount];
  bool dtr_monitor;
  uint8_t dtr_permission, cts_permission;
  uint32_t dtr_level;  // last sampled, kDtrNotSampled when not sampled
  timer_type debounce_timer;
  bool debounce_defined;
  uart_level_cb_type dtr_level_cb;
  uint32_t task_index;  // slot in the control-line task's list
  bool in_task_list;
  // DMA mode: the device moves bytes through the two pipes of its DMA
  // channel.
  bool dma;
  uart_dma dma_ch;
  // Clocks: the board's clock properties (null: a fixed input clock) and,
  // while open on a board with a clock driver, the clock record.
  const uart_board::ClockProps *clock_props;
  uart_clock_record *clk;
  uart_interrupt_record *irq_rec;  // null: the handler is in the kernel's table
  const uart_board::PinProps *pin_props;
  uart_pin_record *pins;  // while open on a board with a pin controller
};

namespace uart_dal {

constexpr uint32_t kDtrNotSampled = 0x7FFFFFFFu;

// The controller's enables (UART_CTRL_*), set and cleared under the
// controller lock; each change goes to the controller.
constexpr uint32_t UART_CTRL_RX_EN = 1, UART_CTRL_TX_EN = 2, UART_CTRL_LOOPBACK = 4, UART_CTRL_CTS_FLOW = 8;
void ctrl_update(uart_device *d, uint32_t set, uint32_t clear);
// The interrupt mask (set, then clear), whole against the interrupt
// handler's own masking.
void imr_update(uart_device *d, uint32_t set, uint32_t clear);
// RFR by hand (asserted or not) or by the controller (UART_RTS_AUTO).
void set_rts_hw(uart_device *d, uint32_t control);
// The core clock, then the divider: UART_SUCCESS, or UART_ERROR for a rate
// the input clock does not reach.
uint32_t set_baud_rate(uart_device *d, uint32_t rate);
// A parity, bits or stop mask names exactly one of its four choices.
bool one_hot4(uint32_t m);

// Control lines (uart_ctrl_lines.cpp).
void uart_control_lines_init(uart_device *d);
void ctrl_lines_close(uart_device *d);
void ctrl_lines_power_changed(uart_device *d);
int ctrl_task_register(uart_device *d);
void ctrl_task_unregister(uart_device *d);
// Re-evaluates whether the transmitter may run (DTR gating).
void tx_gate_apply(uart_device *d);

}  // namespace uart_dal

#endif
