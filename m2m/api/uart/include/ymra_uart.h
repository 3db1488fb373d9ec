/*
 * The module maker's UART API: a file-like view of the physical UART ports
 * ("/dev/tty<n>", n = 0..23). Each open owns the port, a 4,096-byte receive
 * buffer and an event group; blocking reads and writes wait on the group,
 * callback mode reports YMRA_UART_TX_EV / YMRA_UART_RX_EV / YMRA_UART_DTR_EV.
 *
 * Results: a handle or -1 (open); bytes or -1 (read, write; 0 when nothing
 * is available or, in callback mode, when a write was started); 0 or -1
 * (ioctl, close). Every call but open checks the handle against the list of
 * open handles first.
 *
 * Take-over: the trace output opens "/dev/tty0" with YMRA_UART_FLAG_TRACE.
 * A later open of the same port parks the trace handle (when no
 * transmission is in flight) and serves the new opener; closing the new
 * handle gives the port back to the trace output with its own settings.
 */
#ifndef YMRA_UART_H
#define YMRA_UART_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_UART_PORTS 24u
#define YMRA_UART_RX_BUFFER_BYTES 4096u
#define YMRA_UART_FLAG_TRACE 0x80000000u

typedef struct ymra_uart_handle_s *YMRA_UART_HANDLE;
#define YMRA_UART_INVALID_HANDLE ((YMRA_UART_HANDLE)(intptr_t)-1)

/* Callback events. */
#define YMRA_UART_TX_EV 0   /* 4 bytes: bytes transmitted */
#define YMRA_UART_RX_EV 1   /* 4 bytes: bytes available */
#define YMRA_UART_DTR_EV 2  /* 1 byte: the host's DTR level (port 0 only) */

typedef void (*YMRA_UART_CB_FUNC)(YMRA_UART_HANDLE handle, uint32_t event, uint32_t size,
                                  void *data, void *user_data);

typedef struct YMRA_UART_CFG {
  uint32_t speed;           /* bits per second */
  uint8_t flow_control;     /* 0 none, 1 RTS/CTS */
  uint8_t parity;           /* 0..3 */
  uint8_t stop_bits;        /* 0..3 (1 = one stop bit) */
  uint8_t char_size;        /* 0..3 (3 = 8 bits) */
  uint16_t reserved_1;
  uint16_t tx_timeout_ms;   /* 0 = forever */
  uint16_t rx_timeout_ms;   /* 0 = forever */
  uint16_t reserved_2;
  YMRA_UART_CB_FUNC callback; /* null: blocking mode */
  void *user_data;
} YMRA_UART_CFG;

/* Requests of ymra_uart_ioctl: set requests take a value (cast to the
 * argument pointer), get requests a pointer to the out value. */
enum {
  YMRA_UART_IOCTL_SET_CFG = 0,
  YMRA_UART_IOCTL_GET_CFG = 1,
  YMRA_UART_IOCTL_SET_SPEED = 2,
  YMRA_UART_IOCTL_GET_SPEED = 3,
  YMRA_UART_IOCTL_SET_FCTL = 4,
  YMRA_UART_IOCTL_GET_FCTL = 5,
  YMRA_UART_IOCTL_SET_PARITY = 6,
  YMRA_UART_IOCTL_GET_PARITY = 7,
  YMRA_UART_IOCTL_SET_STOP_BITS = 8,
  YMRA_UART_IOCTL_GET_STOP_BITS = 9,
  YMRA_UART_IOCTL_SET_CHAR_SIZE = 10,
  YMRA_UART_IOCTL_GET_CHAR_SIZE = 11,
  YMRA_UART_IOCTL_SET_TX_TIMEOUT = 14,
  YMRA_UART_IOCTL_GET_TX_TIMEOUT = 15,
  YMRA_UART_IOCTL_SET_RX_TIMEOUT = 16,
  YMRA_UART_IOCTL_GET_RX_TIMEOUT = 17,
  YMRA_UART_IOCTL_SET_CB_FN = 18,
  YMRA_UART_IOCTL_GET_CB_FN = 19,
  YMRA_UART_IOCTL_SET_CB_USERDATA = 20,
  YMRA_UART_IOCTL_GET_CB_USERDATA = 21,
  YMRA_UART_IOCTL_SET_POWER_STATE = 22,
  YMRA_UART_IOCTL_GET_POWER_STATE = 23,
  YMRA_UART_IOCTL_GET_LINE_STATUS = 24,
  YMRA_UART_IOCTL_GET_CTS = 25,
  YMRA_UART_IOCTL_GET_DTR = 26,
  YMRA_UART_IOCTL_SET_CTS = 27,
  YMRA_UART_IOCTL_SET_DSR = 28,
  YMRA_UART_IOCTL_SET_DCD = 29,
  YMRA_UART_IOCTL_SET_RI = 30,
  YMRA_UART_IOCTL_SET_DTR_FCTL = 31,
  YMRA_UART_IOCTL_GET_DTR_FCTL = 32,
  YMRA_UART_IOCTL_GET_RX_ACTIVE = 33,
  YMRA_UART_IOCTL_GET_TX_IN_PROGRESS = 34,
  YMRA_UART_IOCTL_PURGE_TX = 35,
  YMRA_UART_IOCTL_GET_DEV_HANDLE = 36,
  YMRA_UART_IOCTL_GET_PORT_TYPE = 37,
  YMRA_UART_IOCTL_GET_RESERVED = 38,
  YMRA_UART_IOCTL_GET_TX_EMPTY = 39,
  YMRA_UART_IOCTL_GET_DEFAULT_SPEED = 40,
  YMRA_UART_IOCTL_COUNT = 41
};

YMRA_UART_HANDLE ymra_uart_open(const char *path, uint32_t flags);
int ymra_uart_close(YMRA_UART_HANDLE handle);
int ymra_uart_read(YMRA_UART_HANDLE handle, void *buffer, uint32_t size);
int ymra_uart_write(YMRA_UART_HANDLE handle, const void *buffer, uint32_t size);
int ymra_uart_ioctl(YMRA_UART_HANDLE handle, uint32_t request, void *argument);

/* Request-router form of close: 0, 16 on failure, 11 for a null handle. */
int ymra_uart_close_request(YMRA_UART_HANDLE handle);

/* The DTR-level handler registered with the platform port of port 0. */
void ymra_uart_dtr_cb(uint32_t unused, uint32_t level);

/* The open handles (at most max, one per port) copied to out; their count.
 * The low-power service walks them; a handle closed meanwhile is refused
 * by every call as any unlisted handle is. */
int ymra_uart_open_handles(YMRA_UART_HANDLE *out, int max);
/* Whether any open handle is transmitting (the modem's power-saving
 * check): 0 with *busy set, or -1 when the handles cannot be asked. */
int ymra_uart_any_tx_in_progress(int *busy);

/* Port index of an open handle, or -1 (the AT engine's serial layer). */
int ymra_uart_port_index(YMRA_UART_HANDLE handle);

#ifdef __cplusplus
}
#endif
#endif
