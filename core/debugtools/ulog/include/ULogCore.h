/*
 * The core of the named ring-buffer logs: creation, enabling, reset, the
 * record writers of every transport, multipart records and groups.
 *
 * A log is created once by name and never freed (the global list is newest
 * first); creating it again gives the existing log. Its ring is a power of
 * two between 64 and 65,536 bytes; records are appended with no formatting
 * and turned into text only when read (ULogParsers.h). Record layout, all
 * words little-endian, every record on a 4-byte boundary, indices taken
 * modulo the ring size (a record may wrap):
 *   word 0   bits 0-15 format, bits 16-31 length in bytes, header included,
 *            not rounded; the length is ORed in last, so a reader that sees
 *            length 0 knows the record is still being written
 *   1-2      64-bit time stamp, low word first (formats 1 to 9)
 *   3...     the format's payload
 * A writer never blocks on space: it pushes the oldest records out; a
 * record that can never fit is refused (status flag 2); impossible
 * lengths or corrupt positions reset the whole log (status flag 8).
 *
 * A handle is a log or a group (its version word's sign bit set); a
 * group's records reach each member whose transport is enabled. Writers may
 * be any thread, not an interrupt handler.
 */
#ifndef ULOGCORE_H
#define ULOGCORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ulog_handle_s *ULogHandle;

#define ULOG_NAME_MAX 24u /* with the NUL */
#define ULOG_MIN_SIZE 64u
#define ULOG_MAX_SIZE 65536u

/* Memory flags of a creation. */
#define ULOG_MEM_HEAP 1u         /* the logger allocates the buffer */
#define ULOG_MEM_RAM 0x4u        /* a RAM log */
#define ULOG_MEM_READABLE 0x100u /* the reader may walk it */
#define ULOG_MEM_RT 0x200u       /* records may be written into the ring */
#define ULOG_MEM_DEFAULT (ULOG_MEM_HEAP | ULOG_MEM_READABLE | ULOG_MEM_RT | 0x10000u)
/* Lock types. */
#define ULOG_LOCK_NONE 0u /* the writers serialise (no lock taken) */
#define ULOG_LOCK_OS 1u
#define ULOG_LOCK_OS_KIND2 3u /* a kernel mutex too; 2 is refused, others take no lock */

/* Buffer kinds a log's record takes (ULogCore_AssignBuffer). */
#define ULOG_BUFFER_DATA 0u        /* the ring */
#define ULOG_BUFFER_HEADER 1u      /* the record itself */
#define ULOG_BUFFER_WRITE_STATE 2u /* ULOG_WRITE_STATE_BYTES */
#define ULOG_BUFFER_READ_STATE 3u  /* ULOG_READ_STATE_BYTES */
#define ULOG_BUFFER_NONE 4u        /* accepted, nothing kept */
#define ULOG_WRITE_STATE_BYTES 8u
#define ULOG_READ_STATE_BYTES 12u

/* Record formats. */
#define ULOG_FORMAT_RAW 0u
#define ULOG_FORMAT_PRINTF 1u
#define ULOG_FORMAT_HEXDUMP 2u
#define ULOG_FORMAT_STRING 3u
#define ULOG_FORMAT_WORDS 4u
#define ULOG_FORMAT_WORDS_DEC 5u
#define ULOG_FORMAT_ITEMS 6u
#define ULOG_FORMAT_MULTIPART 7u
#define ULOG_FORMAT_MULTIPART_END 8u
#define ULOG_FORMAT_RAW16 14u
#define ULOG_FORMAT_RAW32 15u

/* Results. */
#define ULOG_OK 0
#define ULOG_ERR_PARAM (-1)
#define ULOG_ERR_BAD_ARG 2
#define ULOG_ERR_NOMEM 3
#define ULOG_ERR_EXISTS 4
#define ULOG_ERR_NO_CLIENT 5
#define ULOG_ERR_ENABLED 6
#define ULOG_ERR_NOT_INIT 7
#define ULOG_ERR_NOT_RT 8
#define ULOG_ERR_GROUP 9 /* a group where a log is needed */
#define ULOG_ERR_ALLOC 10
#define ULOG_ERR_ATTACH 11
#define ULOG_ERR_NO_ROOM 12
#define ULOG_ERR_NOT_FOUND 13
#define ULOG_ERR_LOCK 14
#define ULOG_ERR_NO_INDEX 14 /* the index registry has no memory */
#define ULOG_ERR_LOSS 15 /* a read found the writer past its position */
#define ULOG_ERR_UNSUPPORTED 16
#define ULOG_DIAG_SUBSYS_ID 77u

/* What a log of transport 2 does with its records. */
typedef struct ulog_transport_ops {
  int (*write)(ULogHandle h, uint32_t len1, const void *data1, uint32_t len2, const void *data2);
  int (*multipart_begin)(ULogHandle h);
  void (*multipart_end)(ULogHandle h);
} ulog_transport_ops;

/* Creates the log name (1 to 23 characters) and enables it, checking in
 * this order: 2 null out; 16 unsupported flags (0x20000) or lock type 2;
 * 2 neither 0x4 nor 0x200 in the flags; 1 a bad name; -1 no memory for
 * the record; 4 the log exists and is initialised (*out is set to it).
 * With the allocate bit (0x1) it allocates from the flags' memory kind
 * (the low byte; only 1, the kernel heap, gives memory) and attaches, in
 * this order, the data buffer, the write-state and the read-state blocks;
 * then it makes the lock (types 1 and 3) and attaches the record as its
 * header. Then 0 enabled; 7 created without a data buffer (size 0, or the
 * allocate bit clear) and 8 without 0x200, both disabled with *out set;
 * 10 no memory (status 8), 11 a buffer not attached (status 16), 14 no
 * lock (status 24): what that creation attached is released and its slots
 * emptied, and the name can be created again. The buffer is the larger of
 * size and the size preset by a resize, rounded down to a power of two
 * (64 to 65536). */
int ULogCore_CreateLog(ULogHandle *out, const char *name, uint32_t size, uint32_t memory_flags,
                       uint32_t lock_type);
/* The record of that name, a new zeroed one (not yet created) when there
 * is none: 0, 1 for a bad name, -1 for a null out or no memory. */
int ULogCore_HandleGet(ULogHandle *out, const char *name);
/* Attaches a buffer of size bytes at address as the log's buffer of that
 * kind: 0 when the kind's slot was empty and the size suffices (the data
 * buffer gets the size rounded down, which must not exceed size; the
 * header at least a record, the states their bytes; kind 4 takes
 * anything and keeps nothing); 9 for a group; -1 for a null log, an
 * address not a multiple of 4, a kind of 5 or more, or otherwise. */
int ULogCore_AssignBuffer(ULogHandle h, uint32_t kind, void *address, uint32_t size);
/* The status word of a log (bit 0 created, bit 1 enabled; 8, 16 or 24
 * after a creation that could not allocate, attach or make its lock), and
 * whether its buffer slot of a kind is filled (0 or 1); 0 for a group or
 * null. */
uint32_t ulog_status(ULogHandle h);
int ulog_buffer_attached(ULogHandle h, uint32_t kind);
/* 0 when the name has 1 to 23 characters, else 1 (also for null). */
int ULogCore_CheckName(const char *name);
/* The largest power of two not above size; sizes below ULOG_MIN_SIZE
 * give ULOG_MIN_SIZE. */
uint32_t ULogCore_RoundBufferSize(uint32_t size);
/* The log of that name, or null (also for an invalid name). */
ULogHandle ULogCore_FindLog(const char *name);
/* 0 enabled (both positions cleared); 6 enabled already; 7 not
 * initialised or without buffer; 8 the flags allow no RAM records; -1 null
 * or group. */
int ULogCore_EnableLog(ULogHandle h);
/* Empties the log (status flag 8, reset count + 1): 0, -1 null or group. */
int ULogCore_ResetLog(ULogHandle h);
/* Appends the record data1 then data2 (data1 begins with the format word
 * and, for formats 1-9, the time stamp); through the handle's transport. 0
 * stored, -1 refused. */
int ULogCore_Write(ULogHandle h, uint32_t len1, const void *data1, uint32_t len2, const void *data2);
/* Bracket a multipart record: records written between become its
 * payload. Begin gives 1 with the log held (for this thread), 0 when there
 * is no room. */
int ULogCore_MultipartBegin(ULogHandle h);
void ULogCore_MultipartEnd(ULogHandle h);
/* add joins base's group (a new group when base is a log; base itself
 * when add is base); a group's members all join. The group, or null. */
ULogHandle ULogCore_AddToGroup(ULogHandle base, ULogHandle add);
/* The group without log; null when both are the same log. */
ULogHandle ULogCore_RemoveFromGroup(ULogHandle group, ULogHandle log);
void ULogInternal_Lock(ULogHandle h);
void ULogInternal_Unlock(ULogHandle h);
/* Time stamps from fn instead of the counter (null: the counter). */
int ULogCore_SetTimestampFn(ULogHandle h, uint64_t (*fn)(void));
/* Records go to the caller's operations (transport 2); null ops: back to
 * the ring. */
int ULogCore_SetTransportOps(ULogHandle h, const ulog_transport_ops *ops);
/* The driver of the power resource "/core/mutex/lockless_mode": a
 * non-zero value makes every ULog lock a no-op (the system runs
 * single-threaded), zero takes them again. Returns value. */
uint32_t coremutex_lockless_mode_toggle(void *resource, void *client, uint32_t value);

/* The trace port's writer: the tracer hands its data writer here when it
 * starts; without one no log can be switched to the trace port. options 3
 * as the tracer's data writer takes them. */
typedef int (*ulog_trace_writer_fn)(uint32_t trace_handle, uint32_t options, const void *data, uint32_t len);
void ulog_trace_writer_set(ulog_trace_writer_fn fn);

/* Replaces the log's header line with a kernel-heap copy of header (any
 * length): 0, or -1 for a null log or text or no memory (the log then has
 * no header); a group takes no header and gives 0. */
int ULogCore_HeaderSet(ULogHandle h, const char *header);

#ifdef __cplusplus
}
#endif
#endif
