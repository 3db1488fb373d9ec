/*
 * The trusted OS's log reader: a thread ("lorn_log_thread") that copies the
 * text the trusted OS writes into the driver's log buffer (veskcom.h: u16
 * wrap count, u16 write offset, a 4096-byte ring) into diagnostic messages,
 * one per line. A line ends at a line feed or carriage return (a CR LF
 * pair is one end); a line of 99 characters is sent as it is and the next
 * character starts a new one, so no character is lost; the part of a line
 * left at the end of a pass is sent on its own. When the writer has lapped
 * the reader, the reader starts at the oldest byte that survives.
 *
 * The trusted OS writes only while a call into it runs, so the reader
 * reads after each call has returned (the driver tells it: lorn_log_kick)
 * instead of polling: an idle image has nothing to read and is not woken.
 */
#ifndef LORN_LOG_H
#define LORN_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LORN_LOG_LINE_MAX 99u
#define LORN_LOG_RING_BYTES 4096u

/* Start-up "lorn_log_driver": 0, or -1 without a registered 4100-byte
 * buffer or when the thread cannot be made. */
int lorn_log_driver_init(void);
void lorn_log_startup(void);
/* A call into the trusted OS has returned: the reader looks at the ring. */
void lorn_log_kick(void);
/* Lines sent as diagnostic messages since the start. */
uint32_t lorn_log_messages(void);

#ifdef __cplusplus
}
#endif
#endif
