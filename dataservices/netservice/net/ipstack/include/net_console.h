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

#ifdef __cplusplus
}
#endif

#endif
