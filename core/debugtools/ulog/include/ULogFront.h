/*
 * Named ring-buffer logs. A log is created once by name and kept for good
 * (the list of logs is newest first); each message is stored as one string
 * record of the ring: a u32 header word (length in bytes, header included,
 * in bits 16-31, written last; the format, 3, in bits 0-15), the counter's
 * 64-bit time and the message's characters without a terminator, padded
 * to a 4-byte boundary. Positions only grow; a writer that needs room
 * pushes the oldest records out. A message longer than the ring is
 * refused and counted.
 *
 * Readers: the diagnostic tool reads a log through subsystem 77 (its
 * commands are in ulog_diag.cpp): logs get small index numbers, a read
 * session walks the records from a read position the writer may overtake
 * (the loss is reported once), in binary or as text lines.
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
#define ULOG_MAX_SIZE 65536u
#define ULOG_MSG_MAX 256u       /* text of one message, longer text is cut */
#define ULOG_MEM_HEAP 1u        /* the logger allocates the buffer */
#define ULOG_LOCK_NONE 0u      /* the writers serialise (interrupts masked) */
#define ULOG_LOCK_OS 1u
#define ULOG_FORMAT_STRING 3u

/* Results. */
#define ULOG_OK 0
#define ULOG_ERR_PARAM (-1)
#define ULOG_ERR_NOMEM 3
#define ULOG_ERR_NOT_FOUND 13
#define ULOG_ERR_NO_INDEX 14    /* the index registry has no memory */
#define ULOG_ERR_LOSS 15        /* a read found the writer past its position */
#define ULOG_ERR_GROUP 9        /* a multi-log group (none are built) */
#define ULOG_ERR_BAD_ARG 2
#define ULOG_ERR_NO_ROOM 12
#define ULOG_ERR_NO_CLIENT 5
#define ULOG_DIAG_SUBSYS_ID 77u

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

/* ---- buffer and state (diagnostic commands) ---- */
/* Empties a disabled log and enables it: 0, 6 enabled already, 7 without
 * buffer, 8 not real-time, -1 no log. */
int log_buffer_reset(ULogHandle h);
/* Stops writes, keeping messages and positions: 0, -1 no log or not
 * enabled. */
int ulog_disable(ULogHandle h);
/* A new ring of size bytes (rounded down to a power of two, 64 to 65536):
 * 0 (also when the allocation failed: the log is then disabled without a
 * buffer), -1 no log, the same size, or a log without a lock of its own. */
int ulog_set_buffer_size(ULogHandle h, uint32_t size);
int ulog_buffer_free(uint32_t options, void *buf);

/* ---- reading ---- */
/* Whole messages from the read position into out behind a 4-byte status
 * word (the write state's: 1 unread message dropped, 2 a message larger
 * than the ring refused, 4 one larger than the output skipped), at most
 * max_msgs (0: no limit); *count = 4 + bytes copied. 0, 15 when the writer
 * overtook the read position (reported once per loss), 2 bad arguments or
 * a log that is not readable. */
int ulog_read_messages(ULogHandle h, uint32_t out_size, char *out, uint32_t *count, uint32_t max_msgs);
int ulog_read(ULogHandle h, uint32_t out_size, char *out, uint32_t *count);
/* Ends the read session (the next read starts at the oldest kept message
 * when the writer passed the position). */
int ulog_read_restart(ULogHandle h);
int ulog_query(ULogHandle h, uint32_t id, uint32_t *value);
int ulog_header_copy(ULogHandle h, uint32_t offset, char *out, uint32_t out_size, uint32_t *len);
/* Names from the start-index-th log (newest first), each with its NUL,
 * back to back: 0, 12 not even the first fits, 2 bad arguments. */
int ulog_name_list(uint32_t start, uint32_t *total, uint32_t out_size, uint32_t *count, char *out);
/* One stored message as a text line "0x<time>: <text>\n": 0 and its
 * rounded length, or -1 (empty text) for a length outside 5..1024. */
int ulog_message_to_text(ULogHandle h, const char *msg, char *text, uint32_t text_size, uint32_t *rounded_len);
/* The registry of small numbers for logs (1, 2, ...; never shrinks): the
 * log's index (0 without memory), and the log of an index (null for 0 or
 * an unknown one). */
uint32_t ulog_index_get(ULogHandle h);
ULogHandle ulog_index_lookup(uint32_t index);
/* The hardware trace port: this system has none, so a log never goes
 * there (-1 after the argument checks). */
int ulog_trace_raw(ULogHandle h, uint8_t id);
int ulog_trace_text(ULogHandle h, uint8_t id);
int ulog_trace_off(ULogHandle h);

/* Start-up entry "ulog_backend": registers subsystem 77's commands. */
void ulog_backend_init(void);
void ulog_diag_register(void);

#ifdef __cplusplus
}
#endif
#endif
