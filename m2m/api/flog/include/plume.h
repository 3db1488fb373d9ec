/*
 * The flash log service: a host tool's link over one serial port, through
 * which it pushes files into the file system, reads files and log files
 * back, deletes them, and loads and stops application modules; and named,
 * size-bounded log files that application modules write through module
 * requests, each line optionally echoed to the tool.
 *
 * The service runs only when "/datatx/plume_config" begins with '1'; "1;UART"
 * picks the UART (0x0101), "1;USB_SER3" the third USB serial port (0x0204),
 * anything else the flash log's own USB function (0x021C).
 *
 * Frames, both ways, little-endian, at most 512 bytes:
 *   0 u8 connection tag, 1 u8 command or reply code, 2 u16 sequence (1 for
 *   a transfer's first frame), 4 u32 total size, 8 u16 payload length,
 *   10 u16 0, 12 payload (at most 500 bytes).
 * Replies: 1 success, 0xFF failure, 3 file frames to the host, 5 an echoed
 * log line (tag 1). A plain reply is the request's tag and the code.
 *
 * Received bytes are cut into frames by their header (a frame whose
 * payload length is above 500 drops what was gathered) and queued in a
 * ring of 10 frames; a frame arriving with the ring full is dropped. The
 * thread "PLUME Thread" handles one frame at a time under the service
 * lock, at most one per 10 ms.
 *
 * Ownership: the ring belongs to the receive callback (writer) and the
 * thread (reader), which share only the free count (changed with
 * interrupts masked). Log handles are heap records in a list under the
 * service lock, each buffer under its handle's mutex; the service lock
 * comes first. Both locks are re-entrant for their holder.
 *
 * Decisions and safe forms:
 *  - Every command but 0 (open connection) needs an open connection and
 *    its tag: other frames are ignored. Codes 33 and 34 answer any tag
 *    (they only report or configure a log handle).
 *  - A name under "/datatx/" is made canonical (".", ".." and links
 *    followed) and refused with 0xFF when it leads out of "/datatx/".
 *    Code 2 names a whole path, which is its job.
 *  - Modules loaded by code 30 go through the application manager's
 *    loader: ELF images are authenticated and unsigned ones run only when
 *    "/nv/item_files/modules/allow_unsigned" holds 1. Code 31 compares
 *    whole names.
 *  - A log handle's name becomes a path only when it is a plain file name
 *    (no '/', not "." or ".."); others keep their buffer and no file.
 *  - This module has no secure-socket store and no raw flash partitions:
 *    certificate pushes (17, 20, 23, 26) are received, then deleted and
 *    answered 0xFF, so no key is left in the clear; codes 35 and 36 answer
 *    0xFF.
 *  - Formats from modules print integers; "%s" copies the string from the
 *    module's memory (at most 64 characters) and any other conversion
 *    prints nothing.
 */
#ifndef PLUME_H
#define PLUME_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLUME_CONFIG_FILE "/datatx/plume_config"
#define PLUME_DIR "/datatx/"
#define PLUME_FRAME_MAX 512u
#define PLUME_HEADER_BYTES 12u
#define PLUME_PAYLOAD_MAX 500u
#define PLUME_RING_SLOTS 10u
#define PLUME_SEND_CHUNK 490u
#define PLUME_LINE_MAX 255u
#define PLUME_ARGS_MAX 9u
#define PLUME_DEFAULT_THRESHOLD 10u
#define PLUME_DEFAULT_CAPACITY 1024u
#define PLUME_END_OF_RECORD 0x03u
#define PLUME_MODULE_SLOTS 5u

#define PLUME_PORT_UART 0x0101u
#define PLUME_PORT_USB_SER3 0x0204u
#define PLUME_PORT_DEFAULT 0x021Cu

#define PLUME_REPLY_OK 1u
#define PLUME_REPLY_FAIL 0xFFu
#define PLUME_REPLY_FILE 3u
#define PLUME_REPLY_ECHO 5u

/* Module requests. */
#define PLUME_REQ_PRINTF 0x10320u
#define PLUME_REQ_OPEN 0x10354u
#define PLUME_REQ_PRINTF_HANDLE 0x10355u
#define PLUME_REQ_CLOSE 0x10356u

/* Start-up entry "plume": reads the configuration and, when enabled,
 * opens the port and starts "PLUME Thread". Always 0. */
int plume_app_start(void);
void plume_init(void);
/* The port the configuration text picks (PLUME_PORT_*), 0 when the
 * service stays off. */
uint32_t plume_config_port(const char *text, uint32_t len);
/* 1 while the service runs. */
int plume_running(void);

/* Log handles (module requests 0x10354-0x10356, and firmware callers). */
int plume_open_handle(uint32_t *id, const char *name);
int plume_close_handle(uint32_t id);
/* Appends the line (cut to 255 characters) to the handle's buffer (id 0:
 * no handle) and echoes it when echo is on: 0; -1 for a null text. */
int plume_printf_handle(uint32_t id, const char *line);
/* Echoes the line when echo is on, into no handle: as plume_printf_handle
 * with id 0. */
int plume_printf(const char *line);
/* The log file of a handle name: 0, -1 when the name is not a plain file
 * name or does not fit. */
int plume_log_path(const char *name, char *path, uint32_t size);

/* One frame as the thread handles it (tests and the receive path). */
void PLUME_Process_Cmd(uint32_t len, const uint8_t *frame);
/* Registers the module requests (once). */
void plume_register_requests(void);

#ifdef __cplusplus
}
#endif
#endif
