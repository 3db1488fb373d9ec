/*
 * The stack's debug console: plain-text lines on serial port 0x0011, sent
 * as memory items, when "/datatx/mavo_config" begins with "1" at start-up.
 * Nothing is read from the port.
 *
 * Lines: a line feed goes out as CR LF and closes the line; text after the
 * last line feed leaves the line open, so the next print starts with CR LF.
 * A print is cut at 255 characters; a piece finds no memory item (the
 * console's pool of 512 items of 512 bytes is empty) is dropped.
 *
 * Decisions:
 *  - console_init opens the console once; a second call while it is open
 *    does nothing (the pool and stream live as long as the image).
 *  - The pool's memory is given back when the port cannot be opened.
 *  - The print buffer and line flag are guarded by a lock, so any task may
 *    print, not only the start-up.
 */
#ifndef NET_CONSOLE_H
#define NET_CONSOLE_H

#include <stdint.h>

#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NET_CONSOLE_PORT SIO_PORT_CONSOLE
#define NET_CONSOLE_CONFIG_FILE "/datatx/mavo_config"

/* Start-up step 18: reads the settings file and opens the port. */
void console_init(void);
/* The console is open. */
int console_is_open(void);
void console_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Sends length characters of text as one item (at most an item's size). */
void console_write(uint32_t length, const char *text);

struct pkt_buf;
/* The packet-to-item conversion: the packet's bytes (every buffer of its
 * chain) copied into a chain of items of the second data-path pool
 * (net_data_pool(2)); null for a null or empty packet or when the pool
 * runs out midway (what was taken is given back). The packet stays the
 * caller's, the chain is the caller's to send or free. */
dsm_item_type *net_pkt_to_items(const struct pkt_buf *p);
/* Sends a packet's raw bytes on the console (converted as above): 1 when
 * sent, 0 while the console is closed or no chain could be made. */
int console_write_pkt(const struct pkt_buf *p);

#ifdef __cplusplus
}
#endif

#endif
