// Block-level helpers shared by the heap's files; not part of its interface.
#ifndef KERNEL_ZELT_HEAP_INTERNAL_H
#define KERNEL_ZELT_HEAP_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "memheap.h"
#include "zelt_report.h"

// Every broken invariant stops the system naming this source; the first
// parameter is the current thread.
#define HEAP_FATAL(line, p2, p3) \
  ZELT_FATAL_AT("memheap", line, ::memheap::thread_word(), (uintptr_t)(p2), (uintptr_t)(p3))

namespace memheap {

constexpr uint32_t kHeader = MEM_BLOCK_HEADER_BYTES;
constexpr uint32_t kGranule = MEM_HEAP_GRANULARITY;
constexpr uint8_t kFreeFlag = 0x01;
constexpr uint8_t kStateMask = 0x0F;
constexpr uint8_t kLastFlag = 0x10;
constexpr uint32_t kFooterBytes = 8;
constexpr uint16_t kNoBin = MEM_HEAP_BIN_COUNT - 1;  // "no non-empty bin above": the top bin

uint32_t thread_word();

inline bool is_free(const mem_block_header *b) { return (b->flags & kStateMask) == kFreeFlag; }
inline bool is_last(const mem_block_header *b) { return (b->flags & kLastFlag) != 0; }
inline uint8_t *bytes(mem_block_header *b) { return reinterpret_cast<uint8_t *>(b); }
inline mem_block_header *at(void *p) { return static_cast<mem_block_header *>(p); }
inline uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }
inline uintptr_t heap_end(const mem_heap_state *h) { return addr(h->first) + h->area_bytes; }
inline bool in_heap(const mem_heap_state *h, const void *b) {
  return h->first && addr(b) >= addr(h->first) && addr(b) < heap_end(h);
}
inline void *user_of(mem_block_header *b) { return bytes(b) + kHeader; }
inline mem_block_header *block_of(void *p) {
  return reinterpret_cast<mem_block_header *>(static_cast<uint8_t *>(p) - kHeader);
}
inline uint32_t needed_size(uint32_t n) { return (n + kHeader + kGranule - 1) & ~(kGranule - 1); }

bool heap_valid(const mem_heap_state *h);
// Gives a heap's slot back (a heap built afresh by a later boot takes one
// again); the heap is then no longer valid.
void retire(mem_heap_state *h);
bool guard_ok(const mem_heap_state *h, const mem_block_header *b);
void write_guard(const mem_heap_state *h, mem_block_header *b);
void set_footer(const mem_heap_state *h, mem_block_header *b);
void clear_footer(mem_block_header *b);
// The checked walk: the block after b (wrapping after the last block).
mem_block_header *next_block(const mem_heap_state *h, mem_block_header *b);
void bin_insert(mem_heap_state *h, mem_block_header *b);
void bin_remove(mem_heap_state *h, mem_block_header *b);
// Puts a free block (size, flags set) into service: bin or guard, then footer.
void release_free(mem_heap_state *h, mem_block_header *b);
// Takes a free block out of service before it is merged or used.
void retire_free(mem_heap_state *h, mem_block_header *b);
// The whole area as one free block flagged last.
void reset_single_block(mem_heap_state *h);

// Bins or next fit; the block returned is out of its bin.
mem_block_header *find_block(mem_heap_state *h, uint32_t needed);

void install_std_lock(mem_heap_state *h);
void lock(mem_heap_state *h);
void unlock(mem_heap_state *h);
// Fatal (at the caller's line) when an interrupt handler uses a heap whose
// lock is not the interrupt-safe kind.
bool isr_forbidden(const mem_heap_state *h);

struct SetupOptions {
  zelt_mutex_t *external_mutex;  // null: the mutex lives at the start of the area
  bool force_bins;
  bool one_draw;  // magic and both keys from one 8-byte request
};
void setup(mem_heap_state *h, void *start, size_t size, mem_heap_fail_fn on_fail,
           const SetupOptions &opt);

void *malloc_from(mem_heap_state *h, size_t n, uintptr_t caller);
void free_to(mem_heap_state *h, void *p, uintptr_t caller);
void *realloc_in(mem_heap_state *h, void *p, size_t n, uintptr_t caller);
void *calloc_from(mem_heap_state *h, size_t count, size_t size, uintptr_t caller);
// Records the caller of a used block (link word, or the tracking entry).
void record_caller(mem_heap_state *h, mem_block_header *b, uintptr_t caller, uint32_t n);

// Allocation tracking of the default heap (zelt_heap_default.cpp), called
// under that heap's lock.
uint32_t track_alloc(void *p, uintptr_t caller, uint32_t size);
void track_update(uint32_t index, void *p, uintptr_t caller, uint32_t size);
void track_release(uint32_t index, void *p);

}  // namespace memheap

#endif
