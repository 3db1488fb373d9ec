/*
 * The programming engine between the file-programming protocol
 * (diag_xfp_proto.h) and the modem side (diag_xfp.h, CEFS_retry): each
 * protocol event becomes one or more of CEFS_retry's steps, and the host
 * hears exactly one status byte per event, the last step's result.
 *
 *   0 transfer started  the image and its switch when the modem side is
 *                       idle, then the open, then the write of the first
 *                       piece (the data type is the save selector)
 *   2 next piece        the write of the piece
 *   3 checksum wrong    the close without a save
 *   4 checksum right    the close and the save (data type 16..20)
 *   6 CMD_CST_DEL       the unlink and the sync
 *   7 CMD_RESET         the rebuild (its restart hook follows)
 *   8 SKU flag changed  nothing on the modem: 0xA0
 *
 * A piece's write request is the programming record with the open's
 * descriptor in bytes 4 to 7. Intermediate results (the image switch's
 * 0xDC, the mode change's 0xA0 before the open) are not sent; a request
 * that cannot be sent (no command record to the modem) answers 0xB0. A step the
 * modem answers out of line (an unknown answer) leaves the event without a
 * status, as the protocol leaves an unfit frame.
 */
#ifndef DIAG_XFP_ENGINE_H
#define DIAG_XFP_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The command staging buffer: the largest modem answer the engine reads. */
#define XFP_CMD_RESPONSE_MAX 16384u

typedef struct xfp_engine_hooks {
  void (*status)(uint8_t code);                 /* one status byte to the host */
  int (*request)(const void *req, uint16_t len); /* to the modem's command server: 0 sent */
  void (*restart)(void);                        /* after a rebuild; may be null */
  void (*display)(const uint8_t line[16]);      /* the status texts; may be null */
  /* Event 1's source: the modem's pending answer, framed for the link
   * (xfp_cmd_response_take), and its release. May be null. */
  const uint8_t *(*take)(uint32_t channel, uint32_t stream, uint32_t *len);
  void (*clear)(void);
} xfp_engine_hooks;

void xfp_engine_setup(const xfp_engine_hooks *hooks);
/* The protocol's events (0, 2, 3, 4, 6, 7, 8), and 1: the modem answered
 * (the forwarding task, while the engine waits): the answer is taken
 * through the take hook, unframed and handed on as xfp_engine_response. */
void xfp_prog_event(uint32_t event);
/* The modem's answer to the step that waits for one. */
void xfp_engine_response(const uint8_t *rsp, uint32_t len);
/* 1 while a step waits for the modem. */
int xfp_engine_busy(void);

#ifdef __cplusplus
}
#endif
#endif
