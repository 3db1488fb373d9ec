// The UART controller's register operations: a table of 64 operations,
// each on a handle {driver data, register base}, none keeping state and
// none waiting except the viewport write. Operations that refuse an
// argument leave their register alone and set the handle's error.
#ifndef UART_REGS_H
#define UART_REGS_H

#include <cstddef>
#include <cstdint>

#include "hw/uart.h"

// Register offsets from the controller's base, and the command codes: the
// controller's layout (hw/uart.h) under the names the operations use.
enum : uint32_t {
  UART_REG_FLOW = HW_UART_FLOW,         // ready-to-receive level (words - 1) and the two flow-control enables
  UART_REG_FORMAT = HW_UART_FORMAT,     // parity, character length, stop bits and three mode bits
  UART_REG_STALE = HW_UART_STALE,       // stale timeout
  UART_REG_WM1 = HW_UART_TX_WM,         // first watermark (words)
  UART_REG_WM2 = HW_UART_RX_WM,         // second watermark (words)
  UART_REG_MISC = HW_UART_DMA,          // one word written and read whole
  UART_REG_ENABLES = HW_UART_ENABLES,   // four enables (bits 2 to 5)
  UART_REG_XFER = HW_UART_TX_XFER,      // one word written whole
  UART_REG_TX_DEPTH = HW_UART_TX_DEPTH, // transmit FIFO depth (words)
  UART_REG_TX_FILL = HW_UART_TX_FILL,   // transmit FIFO fill (encoded)
  UART_REG_RX_FILL = HW_UART_RX_FILL,   // receive FIFO fill (encoded)
  UART_REG_BAUD = HW_UART_BAUD,         // baud-rate code
  UART_REG_STATUS = HW_UART_SR,         // line status
  UART_REG_CMD = HW_UART_CMD,           // command (write only)
  UART_REG_RAW_IRQ = HW_UART_ISR,       // interrupt status before the mask
  UART_REG_IRQ_MASK = HW_UART_IMR,      // interrupt mask
  UART_REG_IRQ = HW_UART_MISR,          // interrupt status after the mask
  UART_REG_B8 = 0x0B8,                  // bit 0
  UART_REG_BC = HW_UART_SNAP,           // one word read whole
  UART_REG_C4 = 0x0C4,                  // bit 9
  UART_REG_C8 = 0x0C8,                  // 55 or 0
  UART_REG_CC = 0x0CC,                  // 7 or 0
  UART_REG_FIFO_SIZE = HW_UART_FIFO_SIZE, // bits 0-3: total FIFO words as a power of two
  UART_REG_TX_FIFO = HW_UART_TX_FIFO,   // word writes
  UART_REG_RX_FIFO = HW_UART_RX_FIFO,   // word reads
  UART_REG_SIDE_MODE = 0x1A4,           // side channel: mode, enables, timing fields
  UART_REG_SIDE_CFG = 0x1A8,            // side channel: bit 0, bits 1-10 (value x 2), bits 17-22
  UART_REG_SIDE_EVENT = 0x1AC,          // side channel: event flag, received byte, state
  UART_REG_VIEWPORT = HW_UART_VIEWPORT, // bit 0 busy/go, bits 8-15 data, bits 24-31 second data byte
  UART_REG_SIDE_DATA = 0x1C4,           // seven data bytes (one per word) and a final word
  UART_REG_SIDE_OUT = 0x1EC,            // bits 0-2, bits 3-4, bit 5
};

enum : uint32_t {
  UART_CMD_RX_ENABLE = HW_UART_CMD_RX_ENABLE,
  UART_CMD_RX_DISABLE = HW_UART_CMD_RX_DISABLE,
  UART_CMD_TX_ENABLE = HW_UART_CMD_TX_ENABLE,
  UART_CMD_TX_DISABLE = HW_UART_CMD_TX_DISABLE,
  UART_CMD_RESET_RX = HW_UART_CMD_RESET_RX,
  UART_CMD_RESET_TX = HW_UART_CMD_RESET_TX,
  UART_CMD_RESET_ERROR = HW_UART_CMD_RESET_ERROR,
  UART_CMD_RESET_BREAK_IRQ = HW_UART_CMD_RESET_LINE_IRQ,
  UART_CMD_BREAK_START = HW_UART_CMD_BREAK_START,
  UART_CMD_BREAK_STOP = HW_UART_CMD_BREAK_STOP,
  UART_CMD_RESET_STALE_IRQ = HW_UART_CMD_RESET_STALE,
  UART_CMD_STALE_EVENT_ENABLE = HW_UART_CMD_STALE_ON,
  UART_CMD_STALE_EVENT_DISABLE = HW_UART_CMD_STALE_OFF,
  UART_CMD_RFR_ASSERT = HW_UART_CMD_RFR_ASSERT,
  UART_CMD_RFR_DEASSERT = HW_UART_CMD_RFR_DEASSERT,
  UART_CMD_RESET_CTS_IRQ = HW_UART_CMD_RESET_CTS_IRQ,
  UART_CMD_AUTO_RFR_ON = HW_UART_CMD_AUTO_RFR_ON,
  UART_CMD_AUTO_RFR_OFF = HW_UART_CMD_AUTO_RFR_OFF,
  UART_CMD_RESET_TX_READY_IRQ = HW_UART_CMD_RESET_TX_IRQ,
  UART_CMD_RX_FLUSH = HW_UART_CMD_RX_DMA_FLUSH,
  UART_CMD_TX_FLUSH = HW_UART_CMD_TX_FLUSH,
};

// The driver's interrupt flags (what slots 9 to 12 convert to and from).
enum : uint32_t {
  UART_IRQ_TX_LEVEL = 1u << 0,
  UART_IRQ_RX_STALE = 1u << 1,
  UART_IRQ_RX_LEVEL = 1u << 2,
  UART_IRQ_TX_READY = 1u << 3,
  UART_IRQ_RX_BREAK_START = 1u << 4,
  UART_IRQ_RX_BREAK_END = 1u << 5,
  UART_IRQ_CTS_CHANGE = 1u << 6,
  UART_IRQ_TX_EMPTY = 1u << 7,
  UART_IRQ_RX_EDGE = 1u << 8,
};

// The driver's line-status flags (what slot 26 decodes).
enum : uint32_t {
  UART_ST_RX_READY = 1u << 0,
  UART_ST_RX_FULL = 1u << 1,
  UART_ST_TX_READY = 1u << 2,
  UART_ST_TX_EMPTY = 1u << 3,
  UART_ST_OVERRUN = 1u << 4,
  UART_ST_PAR_FRAME = 1u << 5,
  UART_ST_RFR = 1u << 6,
  UART_ST_CTS = 1u << 7,
  UART_ST_RX_BREAK = 1u << 8,
};

// The handle's error codes.
enum : uint32_t { UART_REGS_OK = 0, UART_REGS_BAD_RATE = 1, UART_REGS_BAD_SIZE = 2 };

struct uart_regs_handle {
  void *driver;   // the driver's data for this controller
  uint32_t base;  // the controller's register base
  uint32_t error;
};

constexpr uint32_t kUartSnapshotWords = 27;

// The 64 operations, in slot order.
struct uart_regs_ops {
  void (*rx_enable)(uart_regs_handle *, bool on);              // 0
  void (*tx_enable)(uart_regs_handle *, bool on);              // 1
  void (*reset_rx)(uart_regs_handle *);                        // 2
  void (*reset_tx)(uart_regs_handle *);                        // 3
  void (*reset_error)(uart_regs_handle *);                     // 4
  void (*break_start)(uart_regs_handle *);                     // 5
  void (*break_stop)(uart_regs_handle *);                      // 6
  void (*rfr)(uart_regs_handle *, bool asserted);              // 7
  void (*auto_rfr)(uart_regs_handle *, bool on);               // 8
  uint32_t (*irq_unmask)(uart_regs_handle *, uint32_t flags);  // 9
  uint32_t (*irq_mask)(uart_regs_handle *, uint32_t flags);    // 10
  uint32_t (*raw_irq)(uart_regs_handle *);                     // 11
  uint32_t (*irq)(uart_regs_handle *);                         // 12
  void (*reset_stale_irq)(uart_regs_handle *);                 // 13
  void (*reset_break_irq)(uart_regs_handle *);                 // 14
  void (*reset_tx_ready_irq)(uart_regs_handle *);              // 15
  void (*reset_cts_irq)(uart_regs_handle *);                   // 16
  void (*set_baud)(uart_regs_handle *, uint32_t rate);         // 17
  void (*set_format)(uart_regs_handle *, uint32_t stop, uint32_t bits, uint32_t parity);  // 18
  uint32_t (*tx_fifo_bytes)(uart_regs_handle *);               // 19
  uint32_t (*rx_fifo_bytes)(uart_regs_handle *);               // 20
  void (*set_wm1)(uart_regs_handle *, uint32_t bytes);         // 21
  void (*set_wm2)(uart_regs_handle *, uint32_t bytes);         // 22
  uint32_t (*receive)(uart_regs_handle *, void *buf, uint32_t len);        // 23
  uint32_t (*transmit)(uart_regs_handle *, const void *buf, uint32_t len); // 24
  void (*set_stale)(uart_regs_handle *, uint32_t timeout);     // 25
  uint32_t (*status)(uart_regs_handle *);                      // 26
  void (*set_flow_level)(uart_regs_handle *, uint32_t bytes);  // 27
  void (*stale_event)(uart_regs_handle *, bool on);            // 28
  void (*flow_enable_a)(uart_regs_handle *, bool on);          // 29: bit 7
  void (*flow_enable_b)(uart_regs_handle *, bool on);          // 30: bit 6
  void (*b8_bit0)(uart_regs_handle *, bool on);                // 31
  void (*enable_bit3)(uart_regs_handle *, bool on);            // 32
  void (*enable_bit2)(uart_regs_handle *, bool on);            // 33
  void (*set_tx_depth)(uart_regs_handle *, uint32_t bytes);    // 34
  void (*write_xfer)(uart_regs_handle *, uint32_t v);          // 35
  void (*write_misc)(uart_regs_handle *, uint32_t v);          // 36
  uint32_t (*read_bc)(uart_regs_handle *);                     // 37
  void (*fifo_addresses)(uart_regs_handle *, uint32_t *rx, uint32_t *tx);  // 38
  void (*snapshot)(uart_regs_handle *, uint32_t out[kUartSnapshotWords]);  // 39
  void (*format_bit8)(uart_regs_handle *, bool on);            // 40: set flag clears the bit
  void (*format_bits_7_10)(uart_regs_handle *, bool on);       // 41
  void (*side_mode)(uart_regs_handle *, uint32_t mode, uint32_t value);  // 42
  void (*rx_flush)(uart_regs_handle *);                        // 43
  void (*tx_flush)(uart_regs_handle *);                        // 44
  void (*cc_set)(uart_regs_handle *, bool on);                 // 45: 7 or 0
  void (*set_both_wm)(uart_regs_handle *, uint32_t bytes);     // 46
  void (*c8_set)(uart_regs_handle *, bool on);                 // 47: 55 or 0
  void (*side_cfg_bit0)(uart_regs_handle *, bool on);          // 48
  uint32_t (*side_event)(uart_regs_handle *, bool clear);      // 49
  uint32_t (*viewport_write)(uart_regs_handle *, uint8_t data, uint8_t second);  // 50
  void (*side_mode_bit2)(uart_regs_handle *, bool on);         // 51
  void (*side_mode_bit12_clear)(uart_regs_handle *);           // 52
  void (*side_mode_bit12_set)(uart_regs_handle *);             // 53
  uint32_t (*side_event_bit9)(uart_regs_handle *);             // 54
  void (*side_mode_timing)(uart_regs_handle *, uint32_t value);  // 55
  void (*side_data)(uart_regs_handle *, uint8_t *received, uint32_t data[8]);  // 56
  void (*side_clear)(uart_regs_handle *, uint32_t mask);       // 57
  uint32_t (*read_misc)(uart_regs_handle *);                   // 58
  void (*c4_bit9)(uart_regs_handle *, bool on);                // 59
  void (*enable_bit5)(uart_regs_handle *, bool on);            // 60
  void (*enable_bit4)(uart_regs_handle *, bool on);            // 61
  void (*side_enable)(uart_regs_handle *, bool on, uint32_t value, bool out_bit5, bool out_24,
                      uint32_t out_low);                       // 62
  uint32_t (*side_state)(uart_regs_handle *);                  // 63
};

const uart_regs_ops &uart_regs();

// A line rate the controller takes: the core clock the driver sets for it
// and the baud-rate code, the core clock's cycles per bit.
struct uart_rate {
  uint32_t rate, clock_hz, cycles_per_bit;
};
// The rate's entry, or null for a rate the controller does not take.
const uart_rate *uart_regs_rate(uint32_t rate);

#endif
