/*
 * Platform UART API: buffer-based access to a hardware UART without the
 * serial I/O service, for firmware code and (through module requests
 * 0x10385 to 0x1038D) for application modules.
 *
 * A port is opened with a line configuration and two callbacks; the client
 * hands over one transmit buffer at a time and queues receive buffers, each
 * filled by one receive-data notification of the hardware driver. Data
 * moves between the client's buffers and the driver's buffers with one copy
 * per direction. Callbacks run in the hardware driver's deferred context.
 *
 * Results: PLIX_UART_OK, PLIX_UART_FAIL (null argument, port not open or
 * not powered, busy transmitter, hardware error), PLIX_UART_IN_USE; the
 * ioctl also answers PLIX_UART_BAD_VALUE and PLIX_UART_NO_LINE.
 */
#ifndef PLIX_UART_H
#define PLIX_UART_H

#include <stddef.h>
#include <stdint.h>

#include "rtos/rtos_module.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLIX_UART_OK 0
#define PLIX_UART_FAIL (-1)
#define PLIX_UART_BAD_VALUE (-2)
#define PLIX_UART_IN_USE (-12)
#define PLIX_UART_NO_LINE (-13)

#define PLIX_UART_PORTS 24u
#define PLIX_UART_MODULE_SLOTS 4u
#define PLIX_UART_HANDLE_KEY 0x775u
#define PLIX_UART_MAX_WRITE 2048u

/* Module requests. */
#define PLIX_UART_REQ_OPEN 0x10385u
#define PLIX_UART_REQ_TRANSMIT 0x10386u
#define PLIX_UART_REQ_RECEIVE 0x10387u
#define PLIX_UART_REQ_POWER_ON 0x10388u
#define PLIX_UART_REQ_POWER_OFF 0x10389u
#define PLIX_UART_REQ_IOCTL 0x1038Au
#define PLIX_UART_REQ_CLOSE 0x1038Bu
#define PLIX_UART_REQ_GET_POWER 0x1038Cu
#define PLIX_UART_REQ_GET_LINE_MODE 0x1038Du
#define PLIX_UART_REQ_FIRST PLIX_UART_REQ_OPEN
#define PLIX_UART_REQ_LAST PLIX_UART_REQ_GET_LINE_MODE

/* Open configuration as a module lays it out: 28 bytes, little-endian.
 * +0 baud (32), +4 parity code (8), +5 stop-bits code (8), +6 bits code
 * (8), +7 reserved, +8 loopback (32), +12 reserved (32), +16 kept (32),
 * +20 transmit-callback word (32), +24 receive-callback word (32). */
#define PLIX_UART_CONFIG_BYTES 28u

/* Callbacks of module ports travel to the module's dispatcher (the handler
 * given at open) through the module callback framework with these words:
 * w0 event (1 transmit done, 2 receive data), w1 the configuration's
 * callback word, w2 bytes, w3 user data, w4 handle value, w5 a sequence
 * number of the port (so that two equal deliveries are never merged). */
#define PLIX_UART_EVENT_TX_DONE 1u
#define PLIX_UART_EVENT_RX_DATA 2u
#define PLIX_UART_CALLBACK_ID 100901u

typedef void (*plix_uart_cb_t)(uint32_t bytes, void *user_data);

typedef struct plix_UART_Open_Config {
  uint32_t baud_rate;
  uint8_t parity;        /* code 0..3 (0 none) */
  uint8_t stop_bits;     /* code 0..3 (1 = one stop bit) */
  uint8_t bits_per_char; /* code 0..3 (3 = 8 bits) */
  uint8_t reserved0;
  uint32_t loopback;     /* nonzero: internal loopback on at open */
  uint32_t reserved1;
  uint32_t kept;         /* kept with the configuration */
  plix_uart_cb_t tx_cb;  /* (bytes sent, user data) when a transmit buffer is done */
  plix_uart_cb_t rx_cb;  /* (bytes received, user data) per filled receive buffer */
} plix_UART_Open_Config;

typedef struct plix_uart_port plix_uart_port;
typedef plix_uart_port *plix_uart_handle;

typedef struct plix_uart_port_props {
  uint32_t device_id;
  uint32_t driver_type;
  uint8_t dma; /* driver type 2 or 3 */
} plix_uart_port_props;

int plix_UART_Open(plix_uart_handle *out, uint32_t port, const plix_UART_Open_Config *cfg);
int plix_UART_Close(plix_uart_handle h);
int plix_UART_Transmit(plix_uart_handle h, const void *data, uint32_t len, void *user_data);
int plix_UART_Receive(plix_uart_handle h, void *buf, uint32_t len, void *user_data);
int plix_UART_Power_On(plix_uart_handle h);
int plix_UART_Power_Off(plix_uart_handle h);
int plix_UART_Get_Power(plix_uart_handle h, uint8_t *on);
int plix_UART_Get_Line_Mode(plix_uart_handle h, uint8_t *mode);
/* Argument forms: byte (uint8_t *), word (uint32_t *), out byte, out word;
 * command 10 writes the device (uart_device **), command 19 takes a
 * uart_level_cb_type *. The pointer may be null only for command 22. */
int plix_UART_Ioctl(plix_uart_handle h, uint32_t command, void *arg);
int plix_uart_rx_queue_empty(plix_uart_handle h);
/* 1 when the port (0..5) is usable, with its configuration. */
int plix_uart_props(uint32_t port, plix_uart_port_props *out);

/* Receive notifications that found no queued request (tests, debugger). */
uint32_t plix_uart_unserved_notifications(plix_uart_handle h);

/* Line-mode query of the module's power API: mode byte, level byte;
 * 0 on success. Replaceable (tests, the power API when it lands); the
 * default answers mode 0 and level 1. */
typedef int (*plix_uart_line_mode_fn)(uint8_t *mode, uint8_t *level, int force);
void plix_uart_set_line_mode_source(plix_uart_line_mode_fn fn);

/* Kernel-call entry of requests 0x10385 to 0x1038D. */
int32_t plix_uart_request(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                          uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                          uintptr_t a7, uintptr_t a8, uintptr_t a9);
/* Registers the requests the built-in serial-port row does not cover
 * (0x1038C, 0x1038D); the UART driver's start-up calls it. 0 or -1. */
int plix_uart_register_requests(void);
/* The module goes away: the ports it opened are closed, its slots freed. */
void plix_uart_release_module(const rtos_module_instance *instance);

#ifdef __cplusplus
}
#endif
#endif
