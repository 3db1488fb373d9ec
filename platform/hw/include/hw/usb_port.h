/*
 * USB serial function ports: the host ends of the module's USB serial
 * functions that firmware services own directly (the diagnostic function,
 * the debugger's function "USB SER6") until the USB device stack and its
 * host model exist. Each function is one instance of the same model; the
 * host side of each is
 *   - a TCP listener on the loopback address (default; the port comes from
 *     the function's environment variable, APPSIMAGE_DIAG_PORT or
 *     APPSIMAGE_DEBUG_PORT, as "PORT" or "tcp:PORT", else the host picks
 *     one), announced on the debug console as
 *     "hw: <name> port tcp 127.0.0.1:<port>", or
 *   - a pseudo-terminal ("pty"), announced as "hw: <name> port pty <path>".
 *     Programs that open it should put it in raw mode: the line settings
 *     reset whenever the last opener closes it.
 *
 * Each behaves as the function's endpoints with deep FIFOs: a host thread
 * fills the receive FIFO with what the host program sends and raises the
 * function's interrupt; firmware empties it with hw_usb_port_read. Writes
 * go to the transmit FIFO, which the host thread sends on. The interrupt is
 * also raised when a host program connects or goes away (the function's
 * "enabled" state, read with hw_usb_port_connected and reported to the
 * serial service as DTR) and, after a write came back short, once the
 * transmit FIFO has room again. Bytes written while nothing is connected
 * are dropped (a function the host has not enabled).
 *
 * The flash log's two functions ("flog", the port map's serial port 0x021C,
 * APPSIMAGE_FLOG_PORT; "ser3", the third USB serial port 0x0204,
 * APPSIMAGE_SER3_PORT) are two more rows of the model's table, and so is
 * the trace port ("vorx", serial port 0x0214, APPSIMAGE_VORX_PORT), into
 * whose transmit FIFO the trace blocks' USB path writes (hw/trace.h).
 */
#ifndef HW_USB_PORT_H
#define HW_USB_PORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum hw_usb_fn {
  HW_USB_FN_DIAG = 0, /* "diag": the diagnostic function, serial port 0x0202 */
  HW_USB_FN_SER6 = 1, /* "debug": USB SER6, serial port 0x021D, the debugger's */
  HW_USB_FN_FLOG = 2, /* "flog": serial port 0x021C, the flash log's default */
  HW_USB_FN_SER3 = 3, /* "ser3": USB SER3, serial port 0x0204 */
  HW_USB_FN_VORX = 4, /* "vorx": the trace port, serial port 0x0214 */
  HW_USB_FN_COUNT
} hw_usb_fn;

#define HW_USB_DIAG_IRQ 77u
#define HW_USB_SER6_IRQ 78u
#define HW_USB_FLOG_IRQ 79u
#define HW_USB_SER3_IRQ 80u
#define HW_USB_VORX_IRQ 81u
#define HW_USB_PORT_RX_FIFO_SIZE 65536u
#define HW_USB_PORT_TX_FIFO_SIZE (1u << 20)

/* The function's interrupt line; 0 for an unknown function. */
uint32_t hw_usb_port_irq(hw_usb_fn fn);
/* Chooses the host side before the first enable: "tcp" (any free port),
 * "tcp:PORT", "PORT" or "pty". 0, or -1 for a bad spec, an unknown
 * function or when the port is already enabled. Without a call the
 * function's environment variable decides. */
int hw_usb_port_configure_host(hw_usb_fn fn, const char *spec);
/* Starts the host side (once per process); 0, or -1 when it cannot. */
int hw_usb_port_enable(hw_usb_fn fn);
/* TCP port of the listener, 0 before it is enabled or with a pty. */
uint16_t hw_usb_port_tcp_port(hw_usb_fn fn);
/* Path of the pty, "" for TCP or before the port is enabled. */
const char *hw_usb_port_pty_path(hw_usb_fn fn);
/* 1 while a host program is connected. */
int hw_usb_port_connected(hw_usb_fn fn);
/* Takes up to size received bytes from the receive FIFO; returns the count. */
size_t hw_usb_port_read(hw_usb_fn fn, uint8_t *buf, size_t size);
/* Queues bytes for the host; returns the count taken (less when the
 * transmit FIFO is full; all of them, dropped, when nothing is connected). */
size_t hw_usb_port_write(hw_usb_fn fn, const uint8_t *data, size_t len);
/* Free room in the transmit FIFO in bytes. */
size_t hw_usb_port_tx_room(hw_usb_fn fn);
/* Bytes still in the transmit FIFO. */
size_t hw_usb_port_tx_pending(hw_usb_fn fn);

#ifdef __cplusplus
}
#endif
#endif
