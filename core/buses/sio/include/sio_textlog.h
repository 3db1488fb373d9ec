/*
 * Named real-time text logs: a ring of formatted text lines in a buffer of
 * a fixed size, kept for post-mortem reading. The serial I/O service keeps
 * "SIO Log" and the port map "RDM Log", 5,120 bytes each.
 *
 * The log's memory comes from the firmware heap when it is created and is
 * never freed (a second creation under the same name returns the same log,
 * emptied). A null log does nothing. Each log has its own lock; printing
 * may happen from any task.
 */
#ifndef SIO_TEXTLOG_H
#define SIO_TEXTLOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sio_textlog sio_textlog;

#define SIO_TEXTLOG_LINE_MAX 160u

sio_textlog *sio_textlog_create(const char *name, uint32_t size);
/* Appends one line (a newline is added when the text has none). */
void sio_textlog_printf(sio_textlog *log, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* Copies the text held, oldest first, NUL terminated; returns its length. */
uint32_t sio_textlog_read(sio_textlog *log, char *buf, uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
