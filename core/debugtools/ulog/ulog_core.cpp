// The core of the named logs (ULogCore.h): creation, enabling, reset, the
// three transports (the ring, a group's members, the trace port) and the
// caller's own, multipart records, groups, the locks and the lockless
// switch.
//
// Ownership: log records and their rings are allocated at creation and
// never freed (a new size swaps the ring under both locks); groups and
// their member nodes come from the heap and are never freed either (a
// removed member's node goes back to a free list). Lock order in
// ulog_internal.h.
#include <cstring>
#include <initializer_list>

#include "ULogFront.h"
#include "err.h"
#include "hw/hw.h"
#include "memheap.h"
#include "rtos/rtos.h"
#include "ulog_internal.h"
#include "zelt.h"
#include "zelt_boot.h"

using namespace ulog_internal;

namespace {

ulog_log *g_logs = nullptr;
zelt_lazy_pimutex g_lock;
bool g_lockless = false;
ulog_trace_writer_fn g_trace_writer = nullptr;
ulog_member *g_free_members = nullptr;
ULogHandle g_lockless_log = nullptr;  // the lockless switch's own log

// The logs and their rings live in the boot's heap: the next boot starts
// with none (its clients create theirs again by name). The trace writer
// installed before the boot stays.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_logs = nullptr;
  g_lock = zelt_lazy_pimutex{};
  g_free_members = nullptr;
  g_lockless_log = nullptr;
  g_lockless = false;
});

constexpr uint32_t kMultipartHeaderBytes = kRecordOverhead;
constexpr uint32_t kTraceMarkerBytes = 4;
constexpr uint32_t kTraceTextBytes = 256;
constexpr uint32_t kTraceOptions = 3;
constexpr uint32_t kLockTypeUnsupported = 2;
constexpr uint32_t kMinDiscardBytes = 8;  // a kept record shorter than this means corrupt positions

// A ring size for a request: at least minimum, at most ULOG_MAX_SIZE,
// rounded down to a power of two.
uint32_t round_size(uint32_t size, uint32_t minimum) {
  if (size < minimum) size = minimum;
  if (size > ULOG_MAX_SIZE) size = ULOG_MAX_SIZE;
  return ULogCore_RoundBufferSize(size);
}

void wr_bytes(ulog_log *l, uint32_t pos, const void *src, uint32_t n) {
  const auto *s = static_cast<const uint8_t *>(src);
  const uint32_t at = pos & l->buffer_mask;
  const uint32_t first = n < l->buffer_size - at ? n : l->buffer_size - at;
  std::memcpy(l->buffer + at, s, first);
  if (first < n) std::memcpy(l->buffer, s + first, n - first);
}
void wr32(ulog_log *l, uint32_t pos, uint32_t v) {
  const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  wr_bytes(l, pos, b, 4);
}
void or32(ulog_log *l, uint32_t pos, uint32_t v) { wr32(l, pos, rd32(l, pos) | v); }

ulog_log *find_locked(const char *name) {
  for (ulog_log *l = g_logs; l; l = static_cast<ulog_log *>(l->next))
    if (std::strncmp(l->name, name, ULOG_NAME_MAX) == 0) return l;
  return nullptr;
}

}  // namespace

extern "C" {

// The record of that name, a new one pushed at the head of the list when
// there is none (the caller holds the global lock).
int ULogCore_HandleGet(ULogHandle *out, const char *name) {
  if (out == nullptr) return -1;
  if (ULogCore_CheckName(name) != 0) return 1;
  ulog_log *l = find_locked(name);
  if (l == nullptr) {
    l = static_cast<ulog_log *>(zelt_calloc(1, sizeof(ulog_log)));
    if (l == nullptr) return -1;
    l->version = kVersionLog;
    std::strncpy(l->name, name, ULOG_NAME_MAX - 1);
    l->transport_channel = -1;
    l->create_flags = 1;
    l->next = g_logs;
    g_logs = l;
  }
  *out = l;
  return 0;
}

int ULogCore_AssignBuffer(ULogHandle h, uint32_t kind, void *address, uint32_t size) {
  if (h == nullptr) return -1;
  if (as_group(h)) return ULOG_ERR_GROUP;
  ulog_log *l = as_log(h);
  if (l == nullptr || reinterpret_cast<uintptr_t>(address) % 4 != 0) return -1;
  switch (kind) {
    case ULOG_BUFFER_DATA: {
      const uint32_t rounded = ULogCore_RoundBufferSize(size);
      if (l->buffer != nullptr || rounded > size) return -1;
      l->buffer = static_cast<uint8_t *>(address);
      l->buffer_size = rounded;
      l->buffer_mask = rounded - 1;
      return 0;
    }
    case ULOG_BUFFER_HEADER:
      if (l->header_slot != nullptr || size < sizeof(ulog_log)) return -1;
      l->header_slot = address;
      return 0;
    case ULOG_BUFFER_WRITE_STATE:
      if (l->write_state_slot != nullptr || size < ULOG_WRITE_STATE_BYTES) return -1;
      l->write_state_slot = address;
      return 0;
    case ULOG_BUFFER_READ_STATE:
      if (l->read_state_slot != nullptr || size < ULOG_READ_STATE_BYTES) return -1;
      l->read_state_slot = address;
      return 0;
    case ULOG_BUFFER_NONE: return 0;
    default: return -1;
  }
}

}  // extern "C"

namespace {

// A block of memory kind `kind`: 0 and *block set, or -1 and null. Kind 1,
// the kernel heap, is the only kind that gives a block.
int ulog_mem_alloc(uint32_t kind, void **block, uint32_t size) {
  *block = kind == ULOG_MEM_HEAP ? zelt_malloc(size) : nullptr;
  return *block != nullptr ? 0 : -1;
}

// Gives back what a creation attached in the buffer slots and empties them
// (the header slot holds the record itself: only emptied), so that a failed
// creation leaves the record referring to no released buffer.
void release_created(ulog_log *l, void *data, void *ws, void *rs) {
  if (data && l->buffer == data) {
    l->buffer = nullptr;
    l->buffer_size = l->buffer_mask = 0;
  }
  if (ws && l->write_state_slot == ws) l->write_state_slot = nullptr;
  if (rs && l->read_state_slot == rs) l->read_state_slot = nullptr;
  if (l->header_slot == l) l->header_slot = nullptr;
  for (void *b : {data, ws, rs}) ulog_buffer_free(l->memory_flags, b);
}

// A creation step failed: what it attached goes, the status word says why.
int creation_failed(ulog_log *l, uint32_t status, int rc, void *data, void *ws, void *rs) {
  release_created(l, data, ws, rs);
  l->state = status;
  return rc;
}

bool makes_lock(uint32_t lock_type) { return lock_type == ULOG_LOCK_OS || lock_type == ULOG_LOCK_OS_KIND2; }

// Empties the log (its lock held).
void clear_positions(ulog_log *l) {
  l->read_pos = l->read_flags = 0;
  l->write_state.write = l->write_state.oldest = 0;
}

void reset_locked(ulog_log *l) {
  clear_positions(l);
  l->write_state.status |= kWsReset;
  l->reset_count++;
}

// Makes room for need bytes (the log's lock held): false when the record
// can never fit or the ring's contents were found corrupt (the log is then
// reset and the write refused).
bool make_room(ulog_log *l, uint32_t need) {
  if (need > l->buffer_size) {
    l->write_state.status |= kWsRefusedLarge;
    l->lost++;
    return false;
  }
  uint32_t discards = 0;
  while (l->write_state.write - l->write_state.oldest + need > l->buffer_size) {
    if (l->read_pos == l->write_state.oldest) l->write_state.status |= kWsDiscardedUnread;
    const uint32_t len = rd32(l, l->write_state.oldest) >> 16;
    if (len == 0) return false;  // a record still being written
    __atomic_store_n(&l->write_state.oldest, l->write_state.oldest + rounded(len), __ATOMIC_RELEASE);
    l->lost++;
    if (l->write_state.write - l->write_state.oldest > l->buffer_size || ++discards > kMaxDiscards || len > kRecordMax ||
        len < kMinDiscardBytes) {
      reset_locked(l);  // the ring is empty now: the record fits
      return true;
    }
  }
  return true;
}

bool writable(const ulog_log *l) {
  return (l->state & kStateEnabled) && (l->memory_flags & kMemRealTime) && l->buffer != nullptr;
}

// The ring transport's write (the log's lock held).
int ram_write_locked(ulog_log *l, uint32_t len1, const void *d1, uint32_t len2, const void *d2) {
  const uint32_t len = len1 + len2;
  const uint32_t need = rounded(len);
  if (len1 < kHeaderBytes || !writable(l) || need > kRecordMax || !make_room(l, need)) return -1;
  const uint32_t p = l->write_state.write;
  l->record_start = p;
  l->record_length = len & 0xFFFFu;
  wr_bytes(l, p, d1, len1);
  wr32(l, p, rd32(l, p) & 0xFFFFu);  // length 0 until the record is whole
  if (len2) wr_bytes(l, p + len1, d2, len2);
  const uint8_t zeros[4] = {};
  wr_bytes(l, p + len, zeros, need - len);
  or32(l, p, l->record_length << 16);
  __atomic_store_n(&l->write_state.write, p + need, __ATOMIC_RELEASE);
  l->written++;
  return 0;
}

int ram_write(ULogHandle h, uint32_t len1, const void *d1, uint32_t len2, const void *d2) {
  ulog_log *l = as_log(h);
  zelt_pimutex_guard g(l->lock, takes_lock(l));
  return ram_write_locked(l, len1, d1, len2, d2);
}

int ram_multipart_begin(ULogHandle h) {
  ulog_log *l = as_log(h);
  ULogInternal_Lock(h);
  if (!writable(l) || !make_room(l, kMultipartHeaderBytes)) {
    ULogInternal_Unlock(h);
    return 0;
  }
  l->state |= kStateMultipart;
  l->multipart_start = l->write_state.write;
  wr32(l, l->write_state.write, ULOG_FORMAT_MULTIPART);
  const uint64_t t = timestamp(l);
  wr32(l, l->write_state.write + 4, (uint32_t)t);
  wr32(l, l->write_state.write + 8, (uint32_t)(t >> 32));
  l->write_state.write += kMultipartHeaderBytes;
  return 1;  // the lock stays held until the end
}

void ram_multipart_end(ULogHandle h) {
  ulog_log *l = as_log(h);
  if (!(l->state & kStateMultipart)) return;
  or32(l, l->multipart_start, (l->write_state.write - l->multipart_start) << 16);
  l->state &= ~kStateMultipart;
  l->written++;
  ULogInternal_Unlock(h);
}

int trace_send(ulog_log *l, const void *data, uint32_t len) {
  return g_trace_writer ? g_trace_writer(l->trace_handle, kTraceOptions, data, len) : -1;
}

int trace_write(ULogHandle h, uint32_t len1, const void *d1, uint32_t len2, const void *d2) {
  ulog_log *l = as_log(h);
  if (len1 < kRecordOverhead) return -1;
  uint8_t rec[kRecordMax];
  const uint32_t len = len1 + len2;
  if (len > sizeof rec) return -1;
  std::memcpy(rec, d1, len1);
  if (len2) std::memcpy(rec + len1, d2, len2);
  const uint32_t w = ((uint32_t)rec[0] | (uint32_t)rec[1] << 8) | len << 16;
  for (int i = 0; i < 4; i++) rec[i] = (uint8_t)(w >> (8 * i));
  if (l->trace_protocol < kTraceTextFrom) {
    const int rc = trace_send(l, rec, len1);
    return rc != 0 || len2 == 0 ? rc : trace_send(l, rec + len1, len2);
  }
  char text[kTraceTextBytes];
  uint32_t used = 0;
  ULogParsers_FormatMessage(rec, text, sizeof text, &used);
  return trace_send(l, text, (uint32_t)std::strlen(text));
}

int trace_multipart_begin(ULogHandle h) {
  ulog_log *l = as_log(h);
  if (l->trace_protocol < kTraceTextFrom) {
    const uint8_t m[4] = {ULOG_FORMAT_MULTIPART, 0, kTraceMarkerBytes, 0};
    return trace_send(l, m, sizeof m) == 0 ? 1 : 0;
  }
  static const char kBegin[] = "MPM Begin";
  return trace_send(l, kBegin, sizeof kBegin - 1) == 0 ? 1 : 0;
}

void trace_multipart_end(ULogHandle h) {
  ulog_log *l = as_log(h);
  if (l->trace_protocol < kTraceTextFrom) {
    const uint8_t m[4] = {ULOG_FORMAT_MULTIPART_END, 0, kTraceMarkerBytes, 0};
    trace_send(l, m, sizeof m);
    return;
  }
  static const char kEnd[] = "MPM End";
  trace_send(l, kEnd, sizeof kEnd - 1);
}

const ulog_transport_ops kRamOps = {ram_write, ram_multipart_begin, ram_multipart_end};
const ulog_transport_ops kTraceOps = {trace_write, trace_multipart_begin, trace_multipart_end};

// The operations of one log's transport.
const ulog_transport_ops *ops_of(const ulog_log *l) {
  switch (l->transport) {
    case kTransportTrace: return &kTraceOps;
    case kTransportCustom: return l->custom_ops;
    default: return &kRamOps;
  }
}

// A member takes records when its transport is on: the ring of an enabled
// log, or another transport.
bool transport_on(const ulog_log *l) { return l->transport != kTransportRam || (l->state & kStateEnabled); }

int group_write(ulog_group *g, uint32_t len1, const void *d1, uint32_t len2, const void *d2) {
  int rc = -1;
  ULogInternal_Lock(g);
  for (ulog_member *m = g->members; m; m = m->next) {
    if (!transport_on(m->log) || ops_of(m->log) == nullptr) continue;
    if (ops_of(m->log)->write(m->log, len1, d1, len2, d2) == 0) rc = 0;
  }
  ULogInternal_Unlock(g);
  return rc;
}

ulog_member *member_alloc() {
  if (ulog_member *m = g_free_members) {
    g_free_members = m->next;
    return m;
  }
  return static_cast<ulog_member *>(zelt_calloc(1, sizeof(ulog_member)));
}

void fatal_no_member() {
  static const err_const_type rec = {__LINE__, ERR_FATAL_FMT, "ULogCore"};
  err_fatal(&rec, 0, 0, 0);
}

// Inserts log into the group's list in ascending address order (the
// group's lock held); a member already there stays once.
void insert_member(ulog_group *g, ulog_log *l) {
  ulog_member **at = &g->members;
  while (*at && (uintptr_t)(*at)->log < (uintptr_t)l) at = &(*at)->next;
  if (*at && (*at)->log == l) return;
  ulog_member *m = member_alloc();
  if (m == nullptr) fatal_no_member();
  m->log = l;
  m->next = *at;
  *at = m;
  g->count++;
}

}  // namespace

namespace ulog_internal {

zelt_mutex_t *global_lock() { return g_lock.get(); }
bool global_takes_lock() { return !g_lockless; }
bool takes_lock(const ulog_log *l) { return makes_lock(l->lock_type) && !g_lockless; }
ulog_log *first_log() { return g_logs; }
bool trace_writer_present() { return g_trace_writer != nullptr; }

uint32_t rd32(const ulog_log *l, uint32_t pos) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; i++) v |= (uint32_t)l->buffer[(pos + i) & l->buffer_mask] << (8 * i);
  return v;
}

uint64_t timestamp(const ulog_log *l) { return l->timestamp_fn ? l->timestamp_fn() : hw_clock_now(); }

}  // namespace ulog_internal

extern "C" {

int ULogCore_CreateLog(ULogHandle *out, const char *name, uint32_t size, uint32_t memory_flags, uint32_t lock_type) {
  (void)global_lock();  // the global lock exists before any argument is checked
  if (out == nullptr) return ULOG_ERR_BAD_ARG;
  if ((memory_flags & kMemUnsupported) || lock_type == kLockTypeUnsupported) return ULOG_ERR_UNSUPPORTED;
  if (!(memory_flags & (kMemRamA | kMemRealTime))) return ULOG_ERR_BAD_ARG;
  zelt_pimutex_guard g(global_lock(), global_takes_lock());
  ULogHandle found = nullptr;
  if (const int rc = ULogCore_HandleGet(&found, name); rc != 0) return rc;
  ulog_log *l = as_log(found);
  if (l->state & kStateInit) {
    *out = l;
    return ULOG_ERR_EXISTS;
  }
  l->requested_size = size;
  l->memory_flags = memory_flags;
  l->lock_type = lock_type;
  const uint32_t kind = memory_flags & kMemKindMask;
  void *data = nullptr, *ws = nullptr, *rs = nullptr;
  if (memory_flags & ULOG_MEM_HEAP) {
    // The data buffer: the larger of the requested and the preset size, at
    // most 64 KiB; none for 0 (the log is then created but stays disabled
    // until it is given a buffer).
    const uint32_t wanted = size > l->minimum_size ? size : l->minimum_size;
    const uint32_t data_size = wanted ? round_size(wanted, 0) : 0;
    l->pending_size = data_size;
    if (data_size) {
      if (ulog_mem_alloc(kind, &data, data_size) != 0) return creation_failed(l, kStateAllocFailed, ULOG_ERR_ALLOC, nullptr, nullptr, nullptr);
      if (ULogCore_AssignBuffer(l, ULOG_BUFFER_DATA, data, data_size) != 0)
        return creation_failed(l, kStateAttachFailed, ULOG_ERR_ATTACH, data, nullptr, nullptr);
    }
    if (ulog_mem_alloc(kind, &ws, ULOG_WRITE_STATE_BYTES) != 0) return creation_failed(l, kStateAllocFailed, ULOG_ERR_ALLOC, data, nullptr, nullptr);
    if (ULogCore_AssignBuffer(l, ULOG_BUFFER_WRITE_STATE, ws, ULOG_WRITE_STATE_BYTES) != 0)
      return creation_failed(l, kStateAttachFailed, ULOG_ERR_ATTACH, data, ws, nullptr);
    if (ulog_mem_alloc(kind, &rs, ULOG_READ_STATE_BYTES) != 0) return creation_failed(l, kStateAllocFailed, ULOG_ERR_ALLOC, data, ws, nullptr);
    if (ULogCore_AssignBuffer(l, ULOG_BUFFER_READ_STATE, rs, ULOG_READ_STATE_BYTES) != 0)
      return creation_failed(l, kStateAttachFailed, ULOG_ERR_ATTACH, data, ws, rs);
  } else {
    l->pending_size = 0;
  }
  const bool locked = makes_lock(lock_type);
  if (locked && zelt_pimutex_init(&l->lock) != 0) return creation_failed(l, kStateLockFailed, ULOG_ERR_LOCK, data, ws, rs);
  if (ULogCore_AssignBuffer(l, ULOG_BUFFER_HEADER, l, sizeof(ulog_log)) != 0) {
    if (locked) zelt_pimutex_destroy(&l->lock);
    return creation_failed(l, kStateAttachFailed, ULOG_ERR_ATTACH, data, ws, rs);
  }
  l->state = kStateInit;
  *out = l;
  l->timestamp_fn = nullptr;
  return ULogCore_EnableLog(l);
}

int ULogCore_EnableLog(ULogHandle h) {
  ulog_log *l = as_log(h);
  if (l == nullptr) return -1;
  zelt_pimutex_guard lg(l->lock, takes_lock(l));
  if (l->state & kStateEnabled) return ULOG_ERR_ENABLED;
  if (!(l->state & kStateInit) || l->buffer == nullptr) return ULOG_ERR_NOT_INIT;
  if (!(l->memory_flags & kMemRealTime)) return ULOG_ERR_NOT_RT;
  clear_positions(l);
  l->write_state.status = 0;
  l->state |= kStateEnabled;
  return ULOG_OK;
}

int ULogCore_ResetLog(ULogHandle h) {
  ulog_log *l = as_log(h);
  if (l == nullptr) return -1;
  zelt_pimutex_guard lg(l->lock, takes_lock(l));
  reset_locked(l);
  return ULOG_OK;
}

int ulog_wants_records(ULogHandle h) {
  if (as_group(h) != nullptr) return 1;
  const ulog_log *l = as_log(h);
  if (l == nullptr) return 0;
  if (__atomic_load_n(&l->transport, __ATOMIC_RELAXED) != kTransportRam) return 1;
  const uint32_t state = __atomic_load_n(&l->state, __ATOMIC_RELAXED);
  return (state & kStateEnabled) && (l->memory_flags & kMemRealTime) &&
                 __atomic_load_n(&l->buffer, __ATOMIC_RELAXED) != nullptr
             ? 1
             : 0;
}

int ULogCore_Write(ULogHandle h, uint32_t len1, const void *data1, uint32_t len2, const void *data2) {
  if (h == nullptr || (data1 == nullptr && len1) || (data2 == nullptr && len2)) return -1;
  if (ulog_group *g = as_group(h)) return group_write(g, len1, data1, len2, data2);
  ulog_log *l = as_log(h);
  if (l == nullptr || !transport_on(l)) return -1;
  const ulog_transport_ops *ops = ops_of(l);
  return ops ? ops->write(l, len1, data1, len2, data2) : -1;
}

int ULogCore_MultipartBegin(ULogHandle h) {
  if (ulog_group *g = as_group(h)) {
    ULogInternal_Lock(g);
    for (ulog_member *m = g->members; m; m = m->next)
      if (transport_on(m->log) && ops_of(m->log)) ops_of(m->log)->multipart_begin(m->log);
    return 1;  // the group stays held until the end
  }
  ulog_log *l = as_log(h);
  if (l == nullptr || !transport_on(l) || ops_of(l) == nullptr) return 0;
  return ops_of(l)->multipart_begin(l);
}

void ULogCore_MultipartEnd(ULogHandle h) {
  if (ulog_group *g = as_group(h)) {
    for (ulog_member *m = g->members; m; m = m->next)
      if (transport_on(m->log) && ops_of(m->log)) ops_of(m->log)->multipart_end(m->log);
    ULogInternal_Unlock(g);
    return;
  }
  ulog_log *l = as_log(h);
  if (l && ops_of(l)) ops_of(l)->multipart_end(l);
}

ULogHandle ULogCore_AddToGroup(ULogHandle base, ULogHandle add) {
  if (base == nullptr || add == nullptr) return base;
  ulog_group *g = as_group(base);
  if (g == nullptr) {
    if (base == add) return base;
    g = static_cast<ulog_group *>(zelt_calloc(1, sizeof(ulog_group)));
    if (g == nullptr || zelt_pimutex_init(&g->lock) != 0) fatal_no_member();
    g->version = kVersionGroup;
    insert_member(g, as_log(base));
  }
  zelt_pimutex_guard lg(g->lock, global_takes_lock());
  if (ulog_group *other = as_group(add)) {
    if (other != g)
      for (ulog_member *m = other->members; m; m = m->next) insert_member(g, m->log);
  } else if (ulog_log *l = as_log(add)) {
    insert_member(g, l);
  }
  return g;
}

ULogHandle ULogCore_RemoveFromGroup(ULogHandle group, ULogHandle log) {
  if (group == log) return nullptr;
  ulog_group *g = as_group(group);
  if (g == nullptr) return group;
  zelt_pimutex_guard lg(g->lock, global_takes_lock());
  for (ulog_member **at = &g->members; *at; at = &(*at)->next) {
    if ((*at)->log != log) continue;
    ulog_member *m = *at;
    *at = m->next;
    m->next = g_free_members;
    g_free_members = m;
    g->count--;
    break;
  }
  return g;
}

void ULogInternal_Lock(ULogHandle h) {
  if (g_lockless) return;
  if (ulog_group *g = as_group(h)) {
    zelt_pimutex_lock(&g->lock);
    for (ulog_member *m = g->members; m; m = m->next)
      if (takes_lock(m->log)) zelt_pimutex_lock(&m->log->lock);
  } else if (ulog_log *l = as_log(h); l && takes_lock(l)) {
    zelt_pimutex_lock(&l->lock);
  }
}

void ULogInternal_Unlock(ULogHandle h) {
  if (g_lockless) return;
  if (ulog_group *g = as_group(h)) {
    // Members in reverse order: the list is singly linked, so walk it
    // once per member from the end.
    for (uint32_t i = g->count; i-- > 0;) {
      ulog_member *m = g->members;
      for (uint32_t k = 0; k < i && m; k++) m = m->next;
      if (m && takes_lock(m->log)) zelt_pimutex_unlock(&m->log->lock);
    }
    zelt_pimutex_unlock(&g->lock);
  } else if (ulog_log *l = as_log(h); l && takes_lock(l)) {
    zelt_pimutex_unlock(&l->lock);
  }
}

int ULogCore_SetTimestampFn(ULogHandle h, uint64_t (*fn)(void)) {
  ulog_log *l = as_log(h);
  if (l == nullptr) return -1;
  zelt_pimutex_guard lg(l->lock, takes_lock(l));
  l->timestamp_fn = fn;
  return 0;
}

int ULogCore_SetTransportOps(ULogHandle h, const ulog_transport_ops *ops) {
  ulog_log *l = as_log(h);
  if (l == nullptr || (ops && (!ops->write || !ops->multipart_begin || !ops->multipart_end))) return -1;
  zelt_pimutex_guard lg(l->lock, takes_lock(l));
  l->custom_ops = ops;
  l->transport = ops ? kTransportCustom : kTransportRam;
  return 0;
}

uint32_t coremutex_lockless_mode_toggle(void *, void *, uint32_t value) {
  ULogHandle &log = g_lockless_log;
  if (log == nullptr) ULogFront_RealTimeInit(&log, "NPA Log", 1024, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  // The line is written while locks are still taken (before the switch
  // off, after the switch on).
  if (value != 0) {
    ULogFront_RealTimePrintf(log, 0, "coremutex_lockless_mode_toggle: locks disabled");
    g_lockless = true;
  } else {
    g_lockless = false;
    ULogFront_RealTimePrintf(log, 0, "coremutex_lockless_mode_toggle: locks enabled");
  }
  return value;
}

void ulog_trace_writer_set(ulog_trace_writer_fn fn) { g_trace_writer = fn; }

int ULogCore_HeaderSet(ULogHandle h, const char *header) {
  if (as_group(h)) return 0;
  ulog_log *l = as_log(h);
  if (l == nullptr || header == nullptr) return -1;
  ULogInternal_Lock(l);
  if (l->header) zelt_free(l->header);
  const size_t n = std::strlen(header) + 1;
  l->header = static_cast<char *>(zelt_malloc(n));
  const bool kept = l->header != nullptr;
  if (kept) std::memcpy(l->header, header, n);
  ULogInternal_Unlock(l);
  return kept ? 0 : -1;
}

int ULogCore_CheckName(const char *name) {
  return name != nullptr && name[0] != 0 && std::strlen(name) < ULOG_NAME_MAX ? 0 : 1;
}

uint32_t ULogCore_RoundBufferSize(uint32_t size) {
  uint32_t p = ULOG_MIN_SIZE;
  while (p <= size / 2) p <<= 1;
  return p;
}

ULogHandle ULogCore_FindLog(const char *name) {
  if (ULogCore_CheckName(name) != 0) return nullptr;
  zelt_pimutex_guard g(global_lock(), global_takes_lock());
  return find_locked(name);
}

uint32_t ulog_status(ULogHandle h) {
  const ulog_log *l = as_log(h);
  return l ? l->state & (kStateInit | kStateEnabled | kStateAttachFailed | kStateAllocFailed) : 0;
}

int ulog_buffer_attached(ULogHandle h, uint32_t kind) {
  const ulog_log *l = as_log(h);
  if (l == nullptr) return 0;
  switch (kind) {
    case ULOG_BUFFER_DATA: return l->buffer != nullptr;
    case ULOG_BUFFER_HEADER: return l->header_slot != nullptr;
    case ULOG_BUFFER_WRITE_STATE: return l->write_state_slot != nullptr;
    case ULOG_BUFFER_READ_STATE: return l->read_state_slot != nullptr;
    default: return 0;
  }
}

uint32_t ulog_written(ULogHandle h) {
  ulog_log *l = as_log(h);
  if (l == nullptr) return 0;
  zelt_pimutex_guard g(l->lock, takes_lock(l));
  return l->written;
}

uint32_t ulog_lost(ULogHandle h) {
  ulog_log *l = as_log(h);
  if (l == nullptr) return 0;
  zelt_pimutex_guard g(l->lock, takes_lock(l));
  return l->lost;
}

size_t ulog_names(char *out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  zelt_pimutex_guard g(global_lock(), global_takes_lock());
  size_t o = 0;
  for (ulog_log *l = g_logs; l; l = static_cast<ulog_log *>(l->next)) {
    const size_t n = std::strlen(l->name);
    if (o + n + 2 > size) break;
    std::memcpy(out + o, l->name, n);
    o += n;
    out[o++] = '\n';
  }
  out[o] = 0;
  return o;
}

int log_buffer_reset(ULogHandle h) {
  ulog_log *l = as_log(h);
  if (l == nullptr) return -1;
  zelt_pimutex_guard g(global_lock(), global_takes_lock());
  return ULogCore_EnableLog(l);
}

int ulog_disable(ULogHandle h) {
  if (h == nullptr) return -1;
  ulog_log *l = as_log(h);
  if (l == nullptr) return ULOG_ERR_GROUP;
  zelt_pimutex_guard g(global_lock(), global_takes_lock());
  zelt_pimutex_guard lg(l->lock, takes_lock(l));
  if (!(l->state & kStateEnabled) || !(l->memory_flags & kMemRealTime)) return -1;
  l->state &= ~kStateEnabled;
  return 0;
}

int ulog_buffer_free(uint32_t options, void *buf) {
  if (buf == nullptr || (options & kMemKindMask) != ULOG_MEM_HEAP) return -1;
  zelt_free(buf);
  return 0;
}

int ulog_set_buffer_size(ULogHandle h, uint32_t size) {
  if (h == nullptr) return -1;
  ulog_log *l = as_log(h);
  if (l == nullptr) return ULOG_ERR_GROUP;
  if ((l->memory_flags & kMemKindMask) != ULOG_MEM_HEAP || !(l->memory_flags & kMemRealTime)) return -1;
  zelt_pimutex_guard g(global_lock(), global_takes_lock());
  zelt_pimutex_guard lg(l->lock, takes_lock(l));
  const uint32_t want = round_size(size, 0);
  l->pending_size = want;
  // A log without a lock of its own has writers that do not expect its
  // buffer to move under them; an open multipart record holds the lock.
  if (!(l->state & kStateInit) || want == l->buffer_size || (l->buffer && !makes_lock(l->lock_type)) ||
      (l->state & kStateMultipart))
    return -1;
  const bool was_enabled = (l->state & kStateEnabled) != 0;
  l->state &= ~kStateEnabled;
  ulog_buffer_free(l->memory_flags, l->buffer);
  l->buffer = nullptr;
  clear_positions(l);
  l->write_state.status = 0;
  void *buffer = nullptr;
  if (ulog_mem_alloc(l->memory_flags & kMemKindMask, &buffer, want) != 0) {
    l->state |= kStateAllocFailed;
    return 0;
  }
  l->state &= ~kStateAllocFailed;
  ULogCore_AssignBuffer(l, ULOG_BUFFER_DATA, buffer, want);  // want is already a rounded size
  if (was_enabled) l->state |= kStateEnabled;
  return 0;
}

}  // extern "C"
