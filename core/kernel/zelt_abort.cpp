// The abort handler (zelt_abort.h). It runs in abort mode with interrupts
// masked; the record and the two flags are written only here, and the
// record's state orders a nested abort behind the first.
#include "zelt_abort.h"

#include <csignal>
#include <cstddef>

// Turns a fault status into a small abort code, files it with the address and thread in one global
// record, and stops the system. User-mode faults leave early through the ops table while user
// handling is on. Each hook in that table may be null and is then skipped.
static_assert(sizeof(zelt_abort_record) == ZELT_ABORT_RECORD_BYTES, "the abort record is 80 bytes");

zelt_abort_record zelt_abort_rec;
volatile uint32_t zelt_user_fault_handling;
volatile uint32_t zelt_system_stopped;

namespace {

// Abort codes by s (0 to 31); 14 for every status not listed.
constexpr uint8_t kOther = 14;
constexpr uint8_t kCodes[32] = {
    7, 6, 8, 6, 9, 5, kOther, 5, 6, 3, 6, 3, 10, 4, 10, 4,  //
    kOther, kOther, kOther, kOther, 11, kOther, 12, kOther, 13, kOther, kOther, kOther, kOther, kOther,
    kOther, kOther};

void stop_system(const zelt_abort_ops *ops) {
  // Skipped when the first abort already published the flag; a nested abort that struck before
  // then still does it here.
  if (zelt_system_stopped != 1) {
    if (ops->clean_caches) ops->clean_caches(ZELT_ABORT_CACHE_MASK);
    zelt_system_stopped = 1;
    if (ops->clean_range) ops->clean_range((const void *)&zelt_system_stopped, sizeof zelt_system_stopped);
  }
  if (ops->halt) ops->halt();
}

}  // namespace

extern "C" {

uint8_t zelt_abort_code(uint32_t fault_status) {
  // Bit 10 becomes bit 4 of the index, so 0x400 gives 16 and code 14, while 0x5 gives code 5. The
  // index cannot pass 31.
  const uint32_t s = (fault_status & 0xFu) | ((fault_status >> 10) & 1u) << 4;
  return kCodes[s];
}

uint32_t zelt_abort_fault_status(uint32_t signal) {
  switch (signal) {
    case SIGSEGV: return 0x5;
    case SIGBUS: return 0x8;
    case SIGTRAP: return 0x2;
    default: return 0x400;
  }
}

void zelt_abort_handle(const zelt_abort_ops *ops, uint32_t spsr, uint32_t fault_status, uint32_t fault_address) {
  if (!ops) return;
  const uint32_t thread = ops->current_thread ? ops->current_thread() : 0;
  if (zelt_user_fault_handling == 1 && (spsr & ZELT_PSR_MODE_MASK) == ZELT_PSR_MODE_USER) {
    if (ops->record_user_fault) ops->record_user_fault(thread);
    if (ops->resume_fault_thread) ops->resume_fault_thread();
    return;
  }
  zelt_abort_rec.fault_address = fault_address;
  zelt_abort_rec.thread = thread;
  zelt_abort_rec.code = zelt_abort_code(fault_status);
  // The fields above already describe the newer abort; only the state tells that another came
  // first.
  if (zelt_abort_rec.state == ZELT_ABORT_HANDLING) {
    zelt_abort_rec.state = ZELT_ABORT_NESTED;
    if (ops->clean_range) ops->clean_range(&zelt_abort_rec, sizeof zelt_abort_rec);
    stop_system(ops);
    return;
  }
  // Set before the cache clean, so an abort raised by the steps below takes the nested branch.
  zelt_abort_rec.state = ZELT_ABORT_HANDLING;
  if (ops->clean_caches) ops->clean_caches(ZELT_ABORT_CACHE_MASK);
  zelt_system_stopped = 1;
  // The flag was written after the full clean, so it needs its own.
  if (ops->clean_range) ops->clean_range((const void *)&zelt_system_stopped, sizeof zelt_system_stopped);
  if (ops->resume_fault_thread) ops->resume_fault_thread();
  // Reached if the resume hook is null or returns; with the flag set, this only halts.
  stop_system(ops);
}

}  // extern "C"
