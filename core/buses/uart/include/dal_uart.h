/*
 * Hardware UART driver: one UART controller per device, its interrupt,
 * pins, four 2,048-byte receive buffers, a 2,048-byte transmit buffer, its
 * power states and the events it reports to its one client through three
 * callbacks fixed at initialisation.
 *
 * Every entry returns UART_SUCCESS (0) or UART_ERROR (1); null devices or
 * out pointers give UART_ERROR. Callbacks run in the driver's deferred
 * interrupt context (a deferred service routine), never in the interrupt.
 */
#ifndef DAL_UART_H
#define DAL_UART_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UART_SUCCESS 0u
#define UART_ERROR 1u

#define UART_RX_BUFFERS 4u
#define UART_BUFFER_BYTES 2048u

/* Power states. */
#define UART_POWER_FULL 1u
#define UART_POWER_OFF_WAKE_ON_RX 8u
#define UART_POWER_OFF 16u

/* Line-event mask bits given to the client. */
#define UART_EVENT_BREAK_START 0x0001u
#define UART_EVENT_RX_ERROR 0x0010u
#define UART_EVENT_RX_ACTIVITY 0x0020u
#define UART_EVENT_TX_COMPLETE 0x0800u
#define UART_EVENT_BREAK_END 0x1000u

/* Status word of DalUart_GetStatus. */
#define UART_STATUS_RX_EMPTY 0x100000u
#define UART_STATUS_TX_EMPTY 0x80u
#define UART_STATUS_RX_BREAK 0x08u
#define UART_STATUS_OVERRUN 0x04u
#define UART_STATUS_PAR_FRAME 0x03u
#define UART_STATUS_CTS 0x80000u

/* Receive-ready (RFR) control. */
#define UART_RTS_DEASSERTED 0u
#define UART_RTS_ASSERTED 1u
#define UART_RTS_AUTO 2u

typedef struct uart_device uart_device;

typedef void (*uart_event_cb_type)(void *ctx, uint32_t mask);
typedef void (*uart_notify_cb_type)(void *ctx);
/* Level callbacks of the DTR monitor: (0, level). */
typedef void (*uart_level_cb_type)(uint32_t unused, uint32_t level);

typedef struct uart_device_config {
  uint32_t device_id;
  uint8_t controller_type;       /* 1: the register-level controller; 0: none */
  uint32_t reserved[2];
  uint8_t dma;                   /* nonzero: move bytes through the device's BAM pipes when it has them */
  void *client_ctx;
  uart_event_cb_type line_event_cb;
  uart_notify_cb_type tx_done_cb;
  uart_notify_cb_type rx_data_cb;
} uart_device_config;

typedef struct uart_open_config {
  uint32_t baud_rate;
  uint32_t parity_mask;          /* 1 none, 2/4/8 parity codes 1..3 */
  uint32_t bits_mask;            /* 1/2/4/8 = 5/6/7/8 bits */
  uint32_t stop_mask;            /* 1/2/4/8 = stop codes 0..3 (2 = one stop bit) */
  uint8_t rts_control;           /* UART_RTS_* */
  uint8_t cts_control;           /* 1: the transmitter obeys CTS */
} uart_open_config;

uart_device *uart_device_init(const uart_device_config *cfg);
void DalUart_DeInit(uart_device *dev);
uint32_t DalUart_Open(uart_device *dev, const uart_open_config *cfg);
void DalUart_Close(uart_device *dev);

uint32_t DalUart_Read(uart_device *dev, uint8_t *buf, uint32_t len, uint32_t *bytes_read,
                      uint32_t *overruns);
uint32_t DalUart_Write(uart_device *dev, const uint8_t *data, uint32_t len, uint32_t *accepted);
/* Calls the receive-data callback at once when all receive buffers hold data
 * and reception is paused. */
uint32_t DalUart_TriggerRead(uart_device *dev);
uint32_t DalUart_PurgeTx(uart_device *dev);
uint32_t DalUart_TxComplete(uart_device *dev, uint32_t *empty);
uint32_t DalUart_RxActive(uart_device *dev, uint32_t *active);

uint32_t DalUart_SetRate(uart_device *dev, uint32_t rate);
uint32_t DalUart_GetRate(uart_device *dev, uint32_t *rate);
uint32_t DalUart_CheckRate(uint32_t rate);
uint32_t DalUart_SetCharFormat(uart_device *dev, uint32_t parity_mask, uint32_t bits_mask,
                               uint32_t stop_mask);
uint32_t DalUart_SetRtsControl(uart_device *dev, uint32_t control);
uint32_t DalUart_GetRtsControl(uart_device *dev, uint32_t *control);
uint32_t DalUart_SetCtsControl(uart_device *dev, uint32_t on);
uint32_t DalUart_GetCTS(uart_device *dev, uint32_t *active);
uint32_t DalUart_SetBreak(uart_device *dev);
uint32_t DalUart_ClearBreak(uart_device *dev);
uint32_t DalUart_LoopbackSet(uart_device *dev, uint32_t on);
uint32_t DalUart_GetStatus(uart_device *dev, uint32_t *status);
uint32_t DalUart_DumpRegs(uart_device *dev);

uint32_t DalUart_PowerSet(uart_device *dev, uint32_t state);
uint32_t DalUart_PowerGet(uart_device *dev, uint32_t *state);

/* Clear-to-send handling: the GPIO-polled mode is never switched on, so
 * suspend and restore do nothing and the event callback is not kept. */
uint32_t DalUart_SetCtsEvtCb(uart_device *dev, void (*cb)(uint32_t));
uint32_t DalUart_SuspendCtsControl(uart_device *dev);
uint32_t DalUart_RestoreCtsControl(uart_device *dev);

/* ---- control lines (first UART) ----------------------------------------- */
/* 0, 1 (null device) or 2 (the DTR pin is not monitored). */
uint32_t DalUart_DsrMonitorEnable(uart_device *dev, uint32_t on);
uint32_t DalUart_DsrMonitorStatus(uart_device *dev, uint32_t *on);
uint32_t DalUart_SetDsrLevEvtCb(uart_device *dev, uart_level_cb_type cb);
/* Routing commands; 0 or 1 (refused). The index is that of the routing
 * table: 1 = GPIO 28, 2 = 30, 3 = 49, 4 = 19, 5 = 50, 6 = 51. */
uint32_t uart_dtr_gpio_set(uart_device *dev, uint32_t index);
uint32_t uart_dtr_gpio_clear(uart_device *dev, uint32_t index);
uint32_t uart_dcd_gpio_set(uart_device *dev, uint32_t index);
uint32_t uart_dcd_gpio_clear(uart_device *dev, uint32_t index);
uint32_t uart_ri_gpio_set(uart_device *dev, uint32_t index);
uint32_t uart_ri_gpio_clear(uart_device *dev, uint32_t index);
/* Current GPIO of a line (0 = none): 0 DTR, 1 DSR, 2 DCD, 3 RI, 4 CTS, 5 RFR. */
uint32_t uart_ctrl_line_gpio(uart_device *dev, uint32_t line);
/* Level of the DTR pin (0 asserted), or -1 without a DTR GPIO. */
int uart_dtr_level(uart_device *dev);
/* Drives the DSR (14), RI (15) or DCD (16) output; -13 without that line. */
int uart_drive_output(uart_device *dev, uint32_t line_cmd, uint32_t level);

/* Hardware variant of the board (low four bits of hardware configuration
 * byte 1); 0 until the hardware configuration sets it. */
uint32_t uart_hw_variant(void);
void uart_hw_variant_set(uint32_t variant);

#ifdef __cplusplus
}
#endif
#endif
