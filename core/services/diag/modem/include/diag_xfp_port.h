/*
 * File programming, put together: at start-up, when the boot loader's
 * programming flag (04 06 24 19 and a programming mode 0x20, 0x21, 0x31,
 * 0x41 or 0x51) is in the always-on memory, the protocol
 * (diag_xfp_proto.h) is offered to the diagnostic task (diag_xfp_port_set)
 * and to the UART transport (diag_xfp_uart.h); the engine
 * (diag_xfp_engine.h) drives the modem side over the command record, and
 * the file mode works on the flash file system. Frames are processed on
 * the diagnostic task whichever transport brought them. Without the flag
 * nothing changes: eleven 0x55 bytes are garbage to the packet decoder and
 * the UART transport returns at once.
 */
#ifndef DIAG_XFP_PORT_H
#define DIAG_XFP_PORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The mode byte of the flag, or -1 when there is none. */
int diag_xfp_boot_mode(void);
/* Once, from the modem path's start-up. */
void diag_xfp_port_init(void);
/* 1 while the protocol owns the modem's command answers (it runs on either
 * transport and the engine waits for an answer): the forwarding task then
 * hands each answer to the engine (xfp_prog_event 1) instead of the tool. */
int diag_xfp_takes_answers(void);

/* The transports' common pieces. Exactly one transport runs the protocol:
 * the first to claim it (the diagnostic port at its eleventh 0x55, the UART
 * at its third); the other then never switches. */
#define XFP_OWNER_DIAG_PORT 1
#define XFP_OWNER_UART 2
/* 1 when this transport now owns the protocol (or already did). */
int xfp_claim(int owner);
/* One status byte to the host: to the registered UART status sender in
 * UART mode, else raw on the diagnostic port ("XFP_SEND_ERR" in the log
 * when the port takes nothing). */
void xfp_send_status(uint8_t code);
/* Registers the UART status sender: the protocol is active and in UART
 * mode from then on. */
void xfp_set_status_sender(void (*sender)(uint8_t code));
/* The 16-byte log lines go to writer (null: to the debug messages). */
void xfp_set_log_writer(void (*writer)(const uint8_t line[16]));
/* Writes "\n\rXFP_<code>\n\r" to the log, waits 2,000 ms and requests a
 * system reset. Returns (the reset is carried out by the system monitor). */
void xfp_fatal(uint32_t code);

/* The command record's answer for the engine (channel 0, stream 0 only):
 * takes the pending answer into the 16,384-byte staging buffer and frames
 * it for the diagnostic link (HDLC escapes, check bytes, closing flag);
 * the framed bytes and their count, or null when nothing is pending, the
 * record is not open or the framing had no room. Valid until
 * xfp_cmd_response_clear. */
const uint8_t *xfp_cmd_response_take(uint32_t channel, uint32_t stream, uint32_t *len);
void xfp_cmd_response_clear(void);

#ifdef __cplusplus
}
#endif
#endif
