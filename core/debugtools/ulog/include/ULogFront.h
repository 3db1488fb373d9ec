/*
 * Named ring-buffer logs. A log is created once by name and kept for good
 * (the list of logs is newest first); each message is stored as one record
 * of the ring: a u32 header word (length in bytes, header included, in
 * bits 16-31, written last; the format type in bits 0-15), the counter's
 * 64-bit time and the message text, NUL-padded to a 4-byte boundary.
 * Positions only grow; a writer that needs room pushes the oldest records
 * out. A message longer than the ring is refused and counted.
 *
 * Every call may be made from any thread (not from an interrupt handler):
 * the global lock guards the list, each log's lock its ring. Lock order:
 * global, then a log's.
 */
#ifndef ULOGFRONT_H
#define ULOGFRONT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ULOG_NAME_MAX 24u       /* with the NUL */
#define ULOG_MIN_SIZE 64u
#define ULOG_MSG_MAX 256u       /* text of one message, longer text is cut */
#define ULOG_MEM_HEAP 1u        /* the logger allocates the buffer */
#define ULOG_LOCK_NONE 0u      /* the writers serialise (interrupts masked) */
#define ULOG_LOCK_OS 1u
#define ULOG_FORMAT_TEXT 0x80u

/* Results. */
#define ULOG_OK 0
#define ULOG_ERR_PARAM (-1)
#define ULOG_ERR_NOMEM 3
#define ULOG_ERR_NOT_FOUND 13

typedef struct ulog_log_t ulog_log_t;
typedef ulog_log_t *ULogHandle;

/* Creates the log name (1 to 23 characters) with a ring of size bytes
 * (rounded down to a power of two, at least 64), or finds the log of that
 * name. 0 and *h set, or an error (*h cleared). mem_kind must be
 * ULOG_MEM_HEAP; lock kind 2 is refused. */
int ULogFront_RealTimeInit(ULogHandle *h, const char *name, uint32_t size, uint32_t mem_kind,
                           uint32_t lock_kind);
/* Appends one message: the format with its argc integer or string
 * arguments. No result; a null handle does nothing. */
void ULogFront_RealTimePrintf(ULogHandle h, uint32_t argc, const char *fmt, ...);
void ULogFront_RealTimeVprintf(ULogHandle h, uint32_t argc, const char *fmt, va_list ap);
/* Stores the log's header line; 0 or -1. */
int ULogCore_HeaderSet(ULogHandle h, const char *header);

/* The log of that name, or null. */
ULogHandle ulog_find(const char *name);
/* The kept messages, oldest first, one text line each ('\n' after each),
 * cut at the oldest whole lines that do not fit; NUL-terminated. Returns
 * the length; 0 for no log or no room. */
size_t ulog_text_snapshot(ULogHandle h, char *out, size_t size);
/* Messages written and messages pushed out or refused. */
uint32_t ulog_written(ULogHandle h);
uint32_t ulog_lost(ULogHandle h);
/* Names of all logs, newest first, separated by '\n'. */
size_t ulog_names(char *out, size_t size);

#ifdef __cplusplus
}
#endif
#endif
