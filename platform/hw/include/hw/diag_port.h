/*
 * Diagnostic port model: the host end of the USB diagnostic function (the
 * serial port that the port map gives the diagnostic service by default)
 * until the USB device stack and its host model exist. The host side is
 *   - a TCP listener on the loopback address (default; the port comes from
 *     the environment variable APPSIMAGE_DIAG_PORT as "PORT" or "tcp:PORT",
 *     else the host picks one), announced on the debug console as
 *     "hw: diag port tcp 127.0.0.1:<port>", or
 *   - a pseudo-terminal (APPSIMAGE_DIAG_PORT=pty), announced as
 *     "hw: diag port pty <path>". Programs that open it should put it in raw
 *     mode: the line settings reset whenever the last opener closes it.
 *
 * It behaves as the function's endpoints with deep FIFOs: a host thread
 * fills the receive FIFO with what the tool sends and raises
 * HW_DIAG_PORT_IRQ; firmware empties it with hw_diag_port_read. Writes go to
 * the transmit FIFO, which the host thread sends to the tool. The interrupt
 * is also raised when the tool connects or goes away (the function's
 * "enabled" state, read with hw_diag_port_connected) and, after a write
 * came back short, once the transmit FIFO has room again. Bytes written
 * while no tool is connected are dropped (a function the host has not
 * enabled).
 */
#ifndef HW_DIAG_PORT_H
#define HW_DIAG_PORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_DIAG_PORT_IRQ 77u
#define HW_DIAG_PORT_RX_FIFO_SIZE 65536u
#define HW_DIAG_PORT_TX_FIFO_SIZE (1u << 20)

/* Chooses the host side before the first enable: "tcp" (any free port),
 * "tcp:PORT", "PORT" or "pty". 0, or -1 for a bad spec or when the port
 * is already enabled. Without a call the environment variable decides. */
int hw_diag_port_configure_host(const char *spec);
/* Starts the host side (once per process); 0, or -1 when it cannot. */
int hw_diag_port_enable(void);
/* TCP port of the listener, 0 before it is enabled or with a pty. */
uint16_t hw_diag_port_tcp_port(void);
/* Path of the pty, "" for TCP or before the port is enabled. */
const char *hw_diag_port_pty_path(void);
/* 1 while a tool is connected. */
int hw_diag_port_connected(void);
/* Takes up to size received bytes from the receive FIFO; returns the count. */
size_t hw_diag_port_read(uint8_t *buf, size_t size);
/* Queues bytes for the tool; returns the count taken (less when the
 * transmit FIFO is full; all of them, dropped, when no tool is connected). */
size_t hw_diag_port_write(const uint8_t *data, size_t len);
/* Free room in the transmit FIFO in bytes. */
size_t hw_diag_port_tx_room(void);
/* Bytes still in the transmit FIFO. */
size_t hw_diag_port_tx_pending(void);

#ifdef __cplusplus
}
#endif
#endif
