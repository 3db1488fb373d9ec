// The records of the named logs and their groups, shared by the core
// (ulog_core.cpp), the fronts (ulog_front.cpp), the record formatter
// (ulog_parsers.cpp), the reader (ulog_reader.cpp) and the diagnostic
// commands (ulog_diag.cpp).
//
// A handle points at a log or a group; both begin with ulog_handle_s, whose
// version word tells them apart (4 a log, sign bit set a group).
//
// Positions (write, oldest, read) are byte counts that only grow; a
// position's place in the ring is the position AND the mask. The log's
// lock guards the ring, the positions, the status words and the buffer
// itself (a new size swaps it); the global lock guards the list of logs
// and creation; a group's mutex guards its member list. Lock order:
// global, then a group's, then its members' in ascending address order
// (the list's order), then a single log's. Every lock is skipped while the
// lockless flag is set (the system runs single-threaded then).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ULogFront.h"
#include "zelt.h"

struct ulog_handle_s {
  ulog_handle_s *next;  // the next log of the global list (unused by groups)
  int32_t version;
};

namespace ulog_internal {

constexpr uint32_t kHeaderBytes = 4;
constexpr uint32_t kTimeBytes = 8;
constexpr uint32_t kRecordOverhead = kHeaderBytes + kTimeBytes;
constexpr uint32_t kRecordMax = 1024;  // rounded record size a write may have
constexpr int32_t kVersionLog = 4;
constexpr int32_t kVersionGroup = (int32_t)0x80000001u;
// An address stored in a record (a format text, a string argument) takes
// one machine word: 4 bytes on the chip, 8 in this process.
constexpr uint32_t kAddrBytes = sizeof(uintptr_t);

// State bits.
constexpr uint32_t kStateInit = 0x1u;
constexpr uint32_t kStateEnabled = 0x2u;
constexpr uint32_t kStateMultipart = 0x4u;
constexpr uint32_t kStateAllocFailed = 8u;
constexpr uint32_t kStateAttachFailed = 16u;
constexpr uint32_t kStateLockFailed = 24u;
constexpr uint32_t kStateReading = 0x20u;    // a read session is open
constexpr uint32_t kStateLossShown = 0x80u;  // the reader was told of a loss

// Memory flags.
constexpr uint32_t kMemKindMask = 0xFFu;
constexpr uint32_t kMemRamA = 0x4u;
constexpr uint32_t kMemReadable = 0x100u;
constexpr uint32_t kMemRealTime = 0x200u;
constexpr uint32_t kMemUnsupported = 0x20000u;

// The write state's status word.
constexpr uint32_t kWsDiscardedUnread = 0x1u;  // the writer dropped the reader's next record
constexpr uint32_t kWsRefusedLarge = 0x2u;     // a record larger than the ring was refused
constexpr uint32_t kWsSkippedLarge = 0x4u;     // a reader skipped one larger than its output
constexpr uint32_t kWsReset = 0x8u;            // the log was reset

// Transports.
constexpr uint8_t kTransportRam = 0, kTransportTrace = 1, kTransportCustom = 2;
constexpr uint8_t kTraceTextFrom = 128;  // trace protocols from here on carry text

// Discards one make-room step may do before the indices count as corrupt.
constexpr uint32_t kMaxDiscards = 128;

}  // namespace ulog_internal

struct ulog_log : ulog_handle_s {
  char name[ULOG_NAME_MAX];
  uint32_t state;
  uint8_t *buffer;  // null while a new size could not be had
  uint32_t buffer_size;
  uint32_t buffer_mask;
  uint32_t requested_size;
  uint32_t minimum_size;
  uint32_t pending_size;
  uint32_t memory_flags;
  uint32_t lock_type;  // 0: the callers serialise their writes (no lock taken)
  zelt_mutex_t lock;
  uint32_t read_pos;
  uint32_t read_flags;
  // Free-running byte indices of the next record and of the oldest kept
  // one, and the status word (kWs* bits).
  struct {
    uint32_t write;
    uint32_t oldest;
    uint32_t status;
  } write_state;
  uint32_t record_length;
  uint32_t record_start;
  int32_t transport_channel;
  uint32_t multipart_start;
  uint8_t transport;
  uint8_t trace_protocol;
  uint8_t create_flags;
  uint8_t reset_count;
  uint32_t trace_handle;
  const ulog_transport_ops *custom_ops;
  uint64_t (*timestamp_fn)(void);
  uint32_t written;
  uint32_t lost;
  char *header;  // the header line, a kernel-heap copy, or null
  // The buffers creation attaches besides the data buffer (ULogCore_AssignBuffer
  // kinds 1-3): the record itself as its header, and the 8-byte write-state
  // and 12-byte read-state blocks. The positions themselves are kept in the
  // fields above; these slots are what a creation must fill, and empty again
  // when it fails.
  void *header_slot;
  void *write_state_slot;
  void *read_state_slot;
};

struct ulog_member {
  ulog_member *next;
  ulog_log *log;
};

struct ulog_group : ulog_handle_s {
  ulog_member *members;  // ascending log address
  uint32_t count;
  zelt_mutex_t lock;
};

namespace ulog_internal {

// The log behind a handle, null for a group or null handle.
inline ulog_log *as_log(ULogHandle h) {
  return h != nullptr && h->version == kVersionLog ? static_cast<ulog_log *>(h) : nullptr;
}
inline ulog_group *as_group(ULogHandle h) {
  return h != nullptr && h->version < 0 ? static_cast<ulog_group *>(h) : nullptr;
}
inline uint32_t rounded(uint32_t len) { return (len + 3) & ~3u; }

// The global lock (created on first use) and whether a log's lock is taken.
zelt_mutex_t *global_lock();
bool global_takes_lock();
bool takes_lock(const ulog_log *l);
// True while the tracer's writer is set.
bool trace_writer_present();
// The first log of the global list (newest first).
ulog_log *first_log();
// The 32-bit word at ring position pos.
uint32_t rd32(const ulog_log *l, uint32_t pos);
// The time stamp a record of this log gets.
uint64_t timestamp(const ulog_log *l);

// One conversion of a real-time printf format, as the writer (to take the
// arguments) and the formatter (to print them) both read it.
enum class Conv : uint8_t {
  kNone,       // end of the format
  kPercent,    // "%%": prints a space
  kTime,       // "%t": the current time, no argument
  kMultipart,  // "%m": the next contained record
  kWord,       // a 32-bit argument
  kFloat,      // a 32-bit argument read as a float
  kWide,       // a 64-bit argument
  kAddr,       // an address: "%s", "%p" or a conversion with '&'
  kBad,        // no conversion character
};
struct Conversion {
  Conv kind;
  char conv;        // the conversion character
  bool deref;       // '&': the argument is an address and the value is read there
  const char *at;   // its '%' (the format's end for kNone)
  uint32_t length;  // characters of the conversion, '%' included
};
// The next conversion at or after p; the ordinary characters from p to
// its '%' are the caller's.
Conversion next_conversion(const char *p);
// Bytes a conversion's argument takes in a record.
inline uint32_t arg_bytes(const Conversion &s) {
  return s.kind == Conv::kWide && !s.deref ? 8u : s.kind == Conv::kAddr || s.deref ? kAddrBytes : 4u;
}
inline bool takes_arg(const Conversion &s) {
  return s.kind == Conv::kWord || s.kind == Conv::kFloat || s.kind == Conv::kWide || s.kind == Conv::kAddr;
}

// Formats the record (two pieces of a wrapped record) as one line without
// its time stamp: the reader's snapshot. Returns the characters written.
uint32_t format_body(const uint8_t *p1, uint32_t n1, const uint8_t *p2, uint32_t n2, char *out, uint32_t out_size);

}  // namespace ulog_internal
