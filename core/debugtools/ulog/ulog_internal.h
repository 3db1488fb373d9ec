// The record of one named log, shared by the writer (ulog.cpp), the reader
// (ulog_reader.cpp) and the diagnostic commands (ulog_diag.cpp).
//
// Positions (write, oldest, read) are byte counts that only grow; a
// position's place in the ring is the position AND the mask. The log's
// lock guards the ring, the positions, the status words and the buffer
// itself (a new size swaps it); the global lock guards the list of logs.
// Lock order: global, then a log's.
#pragma once

#include <cstdint>

#include "ULogFront.h"
#include "zelt.h"

namespace ulog_internal {

constexpr uint32_t kHeaderBytes = 4;
constexpr uint32_t kTimeBytes = 8;
constexpr uint32_t kRecordOverhead = kHeaderBytes + kTimeBytes;
constexpr uint32_t kHeaderMax = 128;
constexpr int32_t kKindLog = 4;

// Status flags.
constexpr uint32_t kStatusInit = 0x1u;
constexpr uint32_t kStatusEnabled = 0x2u;
constexpr uint32_t kStatusAllocFailed = 0x8u;
constexpr uint32_t kStatusReading = 0x20u;    // a read session is open
constexpr uint32_t kStatusLossShown = 0x80u;  // the reader was told of a loss

// Options.
constexpr uint32_t kOptMemMask = 0xFFu;
constexpr uint32_t kOptReadable = 0x100u;
constexpr uint32_t kOptRealTime = 0x200u;
constexpr uint32_t kOptFixedBuffer = 0x4u | 0x20000u;

// The write state's status word.
constexpr uint32_t kWsDiscardedUnread = 0x1u;  // the writer dropped the reader's next message
constexpr uint32_t kWsRefusedLarge = 0x2u;     // a message larger than the ring was refused
constexpr uint32_t kWsSkippedLarge = 0x4u;     // a reader skipped one larger than its output

}  // namespace ulog_internal

struct ulog_log_t {
  ulog_log_t *next;
  int32_t kind;  // 4: a log (groups, negative, are not built)
  char name[ULOG_NAME_MAX];
  uint32_t status;
  uint8_t *buf;  // null while a new size could not be had
  uint32_t size;
  uint32_t mask;
  uint32_t requested_size;
  uint32_t pending_size;
  uint32_t options;
  uint32_t lock_kind;  // 0: the callers serialise their writes (no lock taken)
  zelt_mutex_t lock;
  uint32_t read_pos;
  uint32_t read_flags;
  uint32_t write_pos;
  uint32_t oldest;
  uint32_t write_status;
  uint32_t written;
  uint32_t lost;
  char header[ulog_internal::kHeaderMax];
};

namespace ulog_internal {

// The global lock (created on first use).
zelt_mutex_t *global_lock();
// The first word of the record at pos.
uint32_t rd32(const ulog_log_t *l, uint32_t pos);
inline uint32_t rounded(uint32_t len) { return (len + 3) & ~3u; }

}  // namespace ulog_internal
