// The event-trace buffer and its object registry.
//
// Layout of the caller's buffer (all words little-endian):
//   registry: registry_entries entries of RTOS_TRACE_REGISTRY_ENTRY_SIZE
//     bytes: +0 kind (0 = free slot), +4 reserved 0, +8 object address
//     (64 bits), +16 name (RTOS_TRACE_NAME_SIZE bytes, NUL-padded, always
//     NUL-terminated);
//   records: from the end of the registry to the end of the buffer, 32-byte
//     records {thread word, event id, counter high, counter low, info1..4}.
// The write offset wraps to the first record when the next record would not
// fit; the full callback is called at each wrap.
#include <cstring>

#include "hw/hw.h"
#include "internal.h"

namespace rtos_internal {
namespace {

constexpr uint32_t kRecordSize = 32;
constexpr uint32_t kEntrySize = RTOS_TRACE_REGISTRY_ENTRY_SIZE;
constexpr uint32_t kNameSize = RTOS_TRACE_NAME_SIZE;
constexpr uint32_t kThreadWordInit = 0xF0F0F0F0u;
constexpr uint32_t kThreadWordIsr = 0xFFFFFFFFu;

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

void put64(uint8_t *p, uint64_t v) {
  put32(p, (uint32_t)v);
  put32(p + 4, (uint32_t)(v >> 32));
}

uint8_t *entry(uint32_t i) { return K.trace.buffer + i * kEntrySize; }

// The slot that names the object, or -1; *free_slot (when given) gets the
// first free slot seen, or -1. One pass, comparing the address as the
// eight octets it is stored as: every object made or deleted looks the
// registry up, and a start-up makes and deletes thousands of them.
int find_entry(const void *object, int *free_slot = nullptr) {
  uint8_t key[8];
  put64(key, reinterpret_cast<uintptr_t>(object));
  if (free_slot) *free_slot = -1;
  for (uint32_t i = 0; i < K.trace.registry_entries; i++) {
    const uint8_t *e = entry(i);
    uint32_t kind;
    std::memcpy(&kind, e, 4);  // zero or not, whatever the byte order
    if (kind == 0) {
      if (free_slot && *free_slot < 0) *free_slot = (int)i;
    } else if (std::memcmp(e + 8, key, 8) == 0) {
      return (int)i;
    }
  }
  return -1;
}

template <typename T>
void register_all(uint32_t kind, T *head) {
  if (!head) return;
  T *o = head;
  do {
    rtos_trace_object_register(kind, o, o->name);
    o = o->created_next;
  } while (o != head);
}

uint32_t thread_word() {
  if (K.initializing) return kThreadWordInit;
  if (K.nesting) return kThreadWordIsr;
  return (uint32_t)reinterpret_cast<uintptr_t>(K.current);
}

}  // namespace

void trace_created(uint32_t kind, const void *object, const char *name) {
  if (K.trace.buffer) rtos_trace_object_register(kind, object, name);
}

void trace_deleted(const void *object) {
  if (K.trace.buffer) rtos_trace_object_unregister(object);
}

void trace_reset() { K.trace = TraceState{}; }

}  // namespace rtos_internal

using namespace rtos_internal;

extern "C" {

rtos_status rtos_trace_enable(void *buffer, uint32_t size, uint32_t registry_entries) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!buffer) return RTOS_PTR_ERROR;
  uint64_t registry = (uint64_t)registry_entries * kEntrySize;
  if (registry + kRecordSize > size) return RTOS_SIZE_ERROR;
  std::memset(buffer, 0, size);
  void (*full)(void *) = K.trace.full;
  uint32_t filter = K.trace.filter;
  K.trace = TraceState{};
  K.trace.buffer = static_cast<uint8_t *>(buffer);
  K.trace.size = size;
  K.trace.registry_entries = registry_entries;
  K.trace.records_start = K.trace.write = (uint32_t)registry;
  K.trace.full = full;
  K.trace.filter = filter;
  register_all(kTraceThread, K.threads);
  register_all(kTraceTimer, K.timers);
  register_all(kTraceQueue, K.queues);
  register_all(kTraceSemaphore, K.semaphores);
  register_all(kTraceEventFlags, K.event_flags);
  register_all(kTraceBlockPool, K.block_pools);
  register_all(kTraceBytePool, K.byte_pools);
  register_all(kTraceMutex, K.mutexes);
  return RTOS_SUCCESS;
}

rtos_status rtos_trace_disable(void) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  K.trace.buffer = nullptr;
  return RTOS_SUCCESS;
}

int rtos_trace_enabled(void) { return K.trace.buffer ? 1 : 0; }

uint32_t rtos_trace_filter(void) { return K.trace.filter; }

void rtos_trace_filter_set(uint32_t mask) { K.trace.filter = mask; }

void rtos_trace_event(uint32_t event_id, uint32_t info1, uint32_t info2, uint32_t info3, uint32_t info4) {
  if (!K.trace.buffer || !on_cpu()) return;
  uint8_t *r = K.trace.buffer + K.trace.write;
  uint64_t now = hw_clock_now();
  put32(r, thread_word());
  put32(r + 4, event_id);
  put32(r + 8, (uint32_t)(now >> 32));
  put32(r + 12, (uint32_t)now);
  put32(r + 16, info1);
  put32(r + 20, info2);
  put32(r + 24, info3);
  put32(r + 28, info4);
  K.trace.write += kRecordSize;
  if (K.trace.write + kRecordSize > K.trace.size) {
    K.trace.write = K.trace.records_start;
    if (K.trace.full) K.trace.full(K.trace.buffer);
  }
}

void rtos_trace_full_notify(void (*cb)(void *buffer)) { K.trace.full = cb; }

int rtos_trace_object_register(uint32_t kind, const void *object, const char *name) {
  if (!K.trace.buffer || kind == 0 || !object) return -1;
  int free_slot = -1;
  int slot = find_entry(object, &free_slot);
  if (slot < 0) slot = free_slot;
  if (slot < 0) return -1;
  uint8_t *e = entry((uint32_t)slot);
  std::memset(e, 0, kEntrySize);
  put32(e, kind);
  put64(e + 8, reinterpret_cast<uintptr_t>(object));
  if (name) {
    size_t n = strnlen(name, kNameSize - 1);
    std::memcpy(e + 16, name, n);
  }
  return slot;
}

void rtos_trace_object_unregister(const void *object) {
  if (!K.trace.buffer) return;
  int slot = find_entry(object);
  if (slot >= 0) std::memset(entry((uint32_t)slot), 0, kEntrySize);
}

const uint8_t *rtos_trace_buffer(uint32_t *size, uint32_t *write_offset) {
  if (size) *size = K.trace.buffer ? K.trace.size : 0;
  if (write_offset) *write_offset = K.trace.buffer ? K.trace.write : 0;
  return K.trace.buffer;
}

}  // extern "C"
