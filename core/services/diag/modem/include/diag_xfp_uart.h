/*
 * File programming over the UART: with the boot loader's programming flag
 * present the module's main task hands itself to this transport, which
 * takes over the data port "/dev/tty0", writes its 16-byte log lines on
 * "/dev/tty1" and never returns. Without the flag it returns at once.
 *
 * Mode 0x10 only opens the log port (banner "\n\rXFPlog\n\r") and waits.
 * Every other mode sets the data port's rate (230400 with flow control
 * for 0x31, 460800 for 0x41, 921600 for 0x51, else 115200 without),
 * waits for its start (mode 0x20: three 0x55 bytes, not necessarily in a
 * row; otherwise the line going quiet), answers 0xA0 and from then on
 * reads one frame at a time: a whole frame goes to the protocol on the
 * diagnostic task (diag_rx_notify), and the next read waits until the
 * frame's status byte has gone out.
 *
 * Decisions:
 * - The transport's event group is the main task's kernel signal (bit 2:
 *   a status byte went out), so that the task still acknowledges its
 *   start-up group's termination (term_mask on the same signal) while the
 *   protocol holds it: a shutdown in programming mode is not held up.
 * - The diagnostic port keeps serving the tool while the UART has the
 *   protocol; only its 0x55 switch is off (xfp_claim). Whichever transport
 *   switches first owns the protocol; the other stays as it is, with a
 *   log line "XFP_BUSY" when it is the UART.
 * - Each read goes straight into the protocol's frame buffer, whose framing
 *   (xfp_frame_append) decides when a frame is whole; a frame buffer full
 *   without one ends the frame there, so the host hears a status.
 * - Once the data port is set up the log says "XFP_WAIT": bytes the host
 *   sent before that may be lost with the port's set-up, so a host tool
 *   starts after it.
 * - A mode byte outside 0x10, 0x20, 0x21, 0x31, 0x41 and 0x51 is a normal
 *   start, as the diagnostic port treats it.
 * - A fatal stop (xfp_fatal) leaves the task waiting for the restart.
 */
#ifndef DIAG_XFP_UART_H
#define DIAG_XFP_UART_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XFP_UART_RX_BYTES 1024u
#define XFP_UART_STATUS_SENT_SIG 0x4u

/* The UART transport on the calling task, whose signal sig is registered
 * for its group's termination with term_mask (kept clear of bit 2). */
void xfp_uart_run(zelt_signal_t *sig, uint32_t term_mask);

#ifdef __cplusplus
}
#endif
#endif
