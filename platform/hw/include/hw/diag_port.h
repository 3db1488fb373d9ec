/*
 * Diagnostic port model: the host end of the tool's serial port until the
 * serial I/O service carries the diagnostic service. The host side is a TCP
 * listener on the loopback address (port from the environment variable
 * APPSIMAGE_DIAG_PORT, else one the host picks); its address is written to
 * the debug console as "hw: diag port tcp 127.0.0.1:<port>".
 *
 * It behaves as a UART with deep FIFOs: a host thread fills the receive
 * FIFO with what the tool sends and raises HW_DIAG_PORT_IRQ; firmware empties
 * it with hw_diag_port_read from its handler. hw_diag_port_write queues bytes
 * into the transmit FIFO, which the host thread sends to the tool. Bytes
 * written while no tool is connected are dropped (as a UART without a cable).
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

/* Starts the listener (once per process); 0, or -1 when it cannot listen. */
int hw_diag_port_enable(void);
/* TCP port of the listener, 0 before it is enabled. */
uint16_t hw_diag_port_tcp_port(void);
/* 1 while a tool is connected (the line's carrier/DTR). */
int hw_diag_port_connected(void);
/* Takes up to size received bytes from the receive FIFO; returns the count. */
size_t hw_diag_port_read(uint8_t *buf, size_t size);
/* Queues bytes for the tool; returns the count taken (less when the
 * transmit FIFO is full; all of them, dropped, when no tool is connected). */
size_t hw_diag_port_write(const uint8_t *data, size_t len);
/* Free room in the transmit FIFO in bytes. */
size_t hw_diag_port_tx_room(void);

#ifdef __cplusplus
}
#endif
#endif
