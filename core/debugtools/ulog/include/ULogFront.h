/*
 * The fronts of the named ring-buffer logs (the core is ULogCore.h, the
 * formatter ULogParsers.h): real-time printf and text records, and the
 * reader's side (snapshots, read sessions, names, indexes).
 *
 * A real-time printf stores the format's address and the argument words,
 * no text: a "%s" argument is stored as its address and read only when the
 * log is read, so only strings that stay valid for good (literals, static
 * tables) may be logged that way. Text that lives shorter goes in a text
 * record (ULogFront_RealTimeText), which copies its characters.
 *
 * Readers: the diagnostic tool reads a log through subsystem 77 (its
 * commands are in ulog_diag.cpp): logs get small index numbers, a read
 * session walks the records from a read position the writer may overtake
 * (the loss is reported once), in binary or as text lines.
 */
#ifndef ULOGFRONT_H
#define ULOGFRONT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "ULogCore.h"
#include "ULogParsers.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ULOG_MAX_ARGS 10u

/* ULogCore_CreateLog under the fronts' name. */
int ULogFront_RealTimeOpen(ULogHandle *out, const char *name, uint32_t size, uint32_t memory_flags,
                           uint32_t lock_type);
/* The services' opening: creates the log name with a heap ring of size
 * bytes, readable and real-time, or finds the log of that name. 0 and *h
 * set; 7 and *h set for a size of 0 (the log exists, disabled, without a
 * buffer); or an error (*h cleared; -1 for a bad name, memory kind other
 * than ULOG_MEM_HEAP or lock type 2). */
int ULogFront_RealTimeInit(ULogHandle *h, const char *name, uint32_t size, uint32_t mem_kind,
                           uint32_t lock_kind);
/* A real-time printf record: the format's address and nargs arguments (at
 * most 10; each a 32-bit word, a 64-bit one for "ll" conversions, an
 * address for "%s", "%p" and '&' conversions). 0 stored, -1 refused (null
 * handle or format, more than 10 arguments), else the transport's
 * result. */
int ULogFront_RealTimePrintf(ULogHandle h, uint32_t nargs, const char *fmt, ...);
int ULogFront_RealTimeVprintf(ULogHandle h, uint32_t nargs, const char *fmt, va_list ap);
/* A vector record: count elements of width 1, 2 or 4 bytes, each shown
 * through fmt. -1 (nothing written) for a null log, format or elements, a
 * count of 0 or above ULOG_VECTOR_MAX, or another width. */
#define ULOG_VECTOR_MAX 200u
int ULogFront_RealTimeVector(ULogHandle h, const char *fmt, uint32_t width, uint32_t count, const void *elements);
/* Bracket a multipart message (ULogCore_MultipartBegin/End); nothing for
 * a null log. */
int ULogFront_RealTimeMultipartMsgBegin(ULogHandle h);
void ULogFront_RealTimeMultipartMsgEnd(ULogHandle h);
/* A string record of the text's characters (no terminator). */
int ULogFront_RealTimeText(ULogHandle h, const char *text);

/* The kept records, oldest first, one text line each ('\n' after each, no
 * time stamps), cut at the oldest whole lines that do not fit;
 * NUL-terminated. Returns the length; 0 for no log or no room. */
size_t ulog_text_snapshot(ULogHandle h, char *out, size_t size);
/* 1 when a record written now would be kept or sent on (an enabled ring
 * with a buffer, a trace or custom transport, a group), 0 otherwise (no
 * log, a disabled one, one without a buffer): a writer of many records
 * asks first and spares putting together what nobody keeps. Read without
 * the log's lock: a change racing the call may let one record through or
 * spare one. */
int ulog_wants_records(ULogHandle h);
/* Records written and records pushed out or refused. */
uint32_t ulog_written(ULogHandle h);
uint32_t ulog_lost(ULogHandle h);
/* Names of all logs, newest first, separated by '\n'. */
size_t ulog_names(char *out, size_t size);

/* ---- buffer and state (diagnostic commands) ---- */
/* Empties a disabled log and enables it: 0, 6 enabled already, 7 without
 * buffer, 8 not real-time, -1 no log. */
int log_buffer_reset(ULogHandle h);
/* Stops writes, keeping records and positions: 0, -1 no log or not
 * enabled. */
int ulog_disable(ULogHandle h);
/* A new ring of size bytes (rounded down to a power of two, 64 to 65536):
 * 0 (also when the allocation failed: the log is then disabled without a
 * buffer), -1 no log, the same size, or a log without a lock of its own. */
int ulog_set_buffer_size(ULogHandle h, uint32_t size);
int ulog_buffer_free(uint32_t options, void *buf);

/* ---- reading ---- */
/* Whole records from the read position into out behind a 4-byte status
 * word (the write state's: 1 unread record dropped, 2 a record larger
 * than the ring refused, 4 one larger than the output skipped, 8 reset),
 * at most max_msgs (0: no limit); *count = 4 + bytes copied. 0, 15 when
 * the writer overtook the read position (reported once per loss), 2 bad
 * arguments or a log that is not readable. */
int ulog_read_messages(ULogHandle h, uint32_t out_size, char *out, uint32_t *count, uint32_t max_msgs);
int ulog_read(ULogHandle h, uint32_t out_size, char *out, uint32_t *count);
/* Ends the read session (the next read starts at the oldest kept record
 * when the writer passed the position). */
int ulog_read_restart(ULogHandle h);
int ulog_query(ULogHandle h, uint32_t id, uint32_t *value);
int ulog_header_copy(ULogHandle h, uint32_t offset, char *out, uint32_t out_size, uint32_t *len);
/* Names from the start-index-th log (newest first), each with its NUL,
 * back to back: 0, 12 not even the first fits, 2 bad arguments. */
int ulog_name_list(uint32_t start, uint32_t *total, uint32_t out_size, uint32_t *count, char *out);
/* One stored record as a text line "0x<time>: <text>\n"
 * (ULogParsers_FormatMessage): 0 and its rounded length, or -1 (empty
 * text) for a length outside 5..1024. */
int ulog_message_to_text(ULogHandle h, const char *msg, char *text, uint32_t text_size, uint32_t *rounded_len);
/* The registry of small numbers for logs (1, 2, ...; never shrinks): the
 * log's index (0 without memory), and the log of an index (null for 0 or
 * an unknown one). */
uint32_t ulog_index_get(ULogHandle h);
ULogHandle ulog_index_lookup(uint32_t index);
/* The trace port: records of the log go to the tracer's writer with trace
 * id id (0 to 127) as binary records or as text; -1 while no tracer has
 * handed its writer (ulog_trace_writer_set). Off: back to the ring. */
int ulog_trace_raw(ULogHandle h, uint8_t id);
int ulog_trace_text(ULogHandle h, uint8_t id);
int ulog_trace_off(ULogHandle h);

/* ---- shared application logs ---- */
/* "IOTAPP_INFO": level 1 is ignored (1); otherwise the log (4,096 bytes)
 * is opened on first use and text stored as a string record when fmt is
 * exactly "%s", else fmt with nargs words as a real-time printf. */
int iotapp_info_log(uint32_t level, uint32_t nargs, const char *text, const char *fmt, va_list args);
/* One debug text message tagged "IOTCOMMON" (subsystem 65, the mask
 * given): the line formatted into 512 bytes (cut to 511 characters). */
void iot_common_log(uint32_t mask, uint32_t reserved, const char *fmt, ...);

/* Start-up entry "ulog_backend": registers subsystem 77's commands. */
void ulog_backend_init(void);
void ulog_diag_register(void);

#ifdef __cplusplus
}
#endif
#endif
