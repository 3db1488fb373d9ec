/*
 * File programming on the diagnostic port, put together: at start-up, when
 * the boot loader's programming flag (04 06 24 19 and a programming mode
 * 0x20, 0x21, 0x31, 0x41 or 0x51) is in the always-on memory, the
 * protocol (diag_xfp_proto.h) is offered to the diagnostic task
 * (diag_xfp_port_set), its status bytes go to the port raw, the engine
 * (diag_xfp_engine.h) drives the modem side over the command record, and
 * the file mode works on the flash file system. Without the flag nothing
 * changes: eleven 0x55 bytes are garbage to the packet decoder.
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
/* The modem's command answers while the protocol runs: 1 when the engine
 * took it. */
int diag_xfp_cmd_answer(const uint8_t *rsp, uint32_t len);

#ifdef __cplusplus
}
#endif
#endif
