// The reader side of the named logs: read sessions over the ring, headers,
// the list of names, a message as text, the index registry that gives
// diagnostic tools small numbers for logs, and the trace-port switches.
//
// A read holds the log's lock for its whole walk (writers wait a copy of at
// most one output's worth), so a record never changes under the copy; the
// writer can still overtake the read position between two reads, which the
// position check finds and reports once. Index entries are allocated on
// first use and never freed; the registry's lock is a leaf.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ULogFront.h"
#include "memheap.h"
#include "ulog_internal.h"
#include "zelt.h"
#include "zelt_boot.h"

using namespace ulog_internal;

namespace {

constexpr uint32_t kMinMessage = 5;
constexpr uint32_t kMaxMessage = 1024;
constexpr uint32_t kQueryLogRecord = 124, kQueryReadState = 8, kQueryWriteState = 12;
constexpr uint32_t kTraceIdMax = 127;

struct IndexEntry {
  IndexEntry *next;
  ulog_log *log;
  uint32_t index;
};
IndexEntry *g_index = nullptr;
zelt_lazy_pimutex g_index_lock;
// The index names logs of one boot (heap records).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_index = nullptr;
  g_index_lock = zelt_lazy_pimutex{};
});

// True when the read position is not behind the oldest kept message;
// otherwise it moves there (the messages between are lost to the reader).
bool position_check(ulog_log *l) {
  if ((int32_t)(l->read_pos - l->write_state.oldest) >= 0) return true;
  l->read_pos = l->write_state.oldest;
  return false;
}

constexpr uint32_t kSnapshotLine = 1024;

int trace_switch(ULogHandle handle, uint8_t id, uint8_t protocol) {
  ulog_log *h = as_log(handle);
  if (h == nullptr) return ULOG_ERR_GROUP;
  if (id > kTraceIdMax) return ULOG_ERR_BAD_ARG;
  if (!trace_writer_present()) return -1;
  zelt_pimutex_guard g(h->lock, takes_lock(h));
  if (h->state & kStateMultipart) return -1;
  h->transport = kTransportTrace;
  h->trace_protocol = protocol;
  h->trace_handle = id;
  return 0;
}

void put32(char *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (char)(v >> (8 * i));
}

}  // namespace

extern "C" {

int ulog_read_messages(ULogHandle handle, uint32_t out_size, char *out, uint32_t *count, uint32_t max_msgs) {
  if (count) *count = 0;
  if (handle == nullptr || count == nullptr || out == nullptr || out_size < 4) return ULOG_ERR_BAD_ARG;
  ulog_log *h = as_log(handle);
  if (h == nullptr) return ULOG_ERR_GROUP;
  if (!(h->memory_flags & kMemReadable)) return ULOG_ERR_BAD_ARG;
  zelt_pimutex_guard g(h->lock, takes_lock(h));
  if (!(h->state & kStateInit) || h->buffer == nullptr) return ULOG_OK;
  if (!(h->state & kStateReading)) {
    position_check(h);
    h->state |= kStateReading;
  }
  uint32_t n = 4;
  bool loss = false;
  // An overtaken position found once a loss was reported is the same loss.
  auto overtaken_again = [h, &loss] {
    if (h->state & kStateLossShown) {
      h->state &= ~kStateLossShown;
      return true;
    }
    loss = true;
    return false;
  };
  while (!loss && h->read_pos != h->write_state.write && n < out_size) {
    if (!position_check(h) && !overtaken_again()) break;
    const uint32_t len = rd32(h, h->read_pos) >> 16;
    const uint32_t need = rounded(len);
    if (len == 0 || need == 4 || need > h->buffer_size) break;
    if (need > out_size - n) {
      if (need > out_size - 4) {
        h->read_pos += need;
        if (h->memory_flags & kMemRealTime) h->write_state.status |= kWsSkippedLarge;
      }
      break;
    }
    for (uint32_t k = 0; k < need; k++) out[n + k] = (char)h->buffer[(h->read_pos + k) & h->buffer_mask];
    if (!position_check(h) && !overtaken_again()) break;
    h->read_pos += need;
    n += need;
    h->state &= ~kStateLossShown;
    if (max_msgs != 0 && --max_msgs == 0) break;
  }
  put32(out, h->write_state.status);
  if (h->memory_flags & kMemRealTime) h->write_state.status = 0;
  *count = n;
  if (loss) {
    h->state |= kStateLossShown;
    return ULOG_ERR_LOSS;
  }
  return ULOG_OK;
}

int ulog_read(ULogHandle h, uint32_t out_size, char *out, uint32_t *count) {
  return ulog_read_messages(h, out_size, out, count, 0);
}

int ulog_read_restart(ULogHandle handle) {
  if (handle == nullptr) return ULOG_ERR_BAD_ARG;
  ulog_log *h = as_log(handle);
  if (h == nullptr) return ULOG_ERR_GROUP;
  zelt_pimutex_guard g(h->lock, takes_lock(h));
  h->state &= ~(kStateReading | kStateLossShown);
  return ULOG_OK;
}

int ulog_query(ULogHandle handle, uint32_t id, uint32_t *value) {
  ulog_log *h = as_log(handle);
  if (value == nullptr) return -1;
  switch (id) {
    case 1: *value = kQueryLogRecord; return 0;
    case 2: *value = kQueryReadState; return 0;
    case 3: *value = kQueryWriteState; return 0;
    case 4: *value = 0; return 0;
    case 0: *value = 0; return -1;
    case 256: {
      if (h == nullptr) return -1;
      zelt_pimutex_guard g(h->lock, takes_lock(h));
      *value = h->read_flags;
      h->read_flags = 0;
      return 0;
    }
    default: return -1;
  }
}

int ulog_header_copy(ULogHandle handle, uint32_t offset, char *out, uint32_t out_size, uint32_t *len) {
  if (handle == nullptr || out_size == 0 || len == nullptr || out == nullptr) return -1;
  ulog_log *h = as_log(handle);
  if (h == nullptr) return ULOG_ERR_GROUP;
  zelt_pimutex_guard g(h->lock, takes_lock(h));
  const uint32_t have = h->header ? (uint32_t)std::strlen(h->header) : 0;
  uint32_t n = offset < have ? have - offset : 0;
  if (n > out_size - 1) n = out_size - 1;
  if (n) std::memcpy(out, h->header + offset, n);
  out[n] = 0;
  *len = n;
  return 0;
}

int ulog_name_list(uint32_t start, uint32_t *total, uint32_t out_size, uint32_t *count, char *out) {
  if (total == nullptr || count == nullptr || out == nullptr || out_size == 0) return ULOG_ERR_BAD_ARG;
  zelt_pimutex_guard g(global_lock(), global_takes_lock());
  uint32_t all = 0, copied = 0, o = 0;
  bool stopped = false;
  for (ulog_log *l = first_log(); l; l = static_cast<ulog_log *>(l->next), all++) {
    if (all < start || stopped) continue;
    const uint32_t n = (uint32_t)strnlen(l->name, ULOG_NAME_MAX) + 1;
    if (o + n > out_size) {
      stopped = true;
      continue;
    }
    std::memcpy(out + o, l->name, n);
    o += n;
    copied++;
  }
  *total = all;
  *count = copied;
  return copied == 0 && stopped ? ULOG_ERR_NO_ROOM : ULOG_OK;
}

int ulog_message_to_text(ULogHandle, const char *msg, char *text, uint32_t text_size, uint32_t *rounded_len) {
  if (text == nullptr || text_size == 0) return -1;
  text[0] = 0;
  if (msg == nullptr) return -1;
  return ULogParsers_FormatMessage(reinterpret_cast<const uint8_t *>(msg), text, text_size, rounded_len);
}

size_t ulog_text_snapshot(ULogHandle handle, char *out, size_t size) {
  ulog_log *h = as_log(handle);
  if (h == nullptr || out == nullptr || size == 0) return 0;
  out[0] = 0;
  // Outside the kernel's threads (the control socket) the lock is not
  // taken: the walk then stops at the first record that does not look
  // whole, so a record being written is left out.
  zelt_pimutex_guard g(h->lock, takes_lock(h));
  if (h->buffer == nullptr) return 0;
  const uint32_t end = __atomic_load_n(&h->write_state.write, __ATOMIC_ACQUIRE);
  const uint32_t oldest = __atomic_load_n(&h->write_state.oldest, __ATOMIC_ACQUIRE);
  auto len_at = [h](uint32_t p) -> uint32_t {
    const uint32_t len = rd32(h, p) >> 16;
    return len >= kHeaderBytes + 1 && len <= kRecordMax ? len : 0;
  };
  // Each record as its line, into a ring of lines that keeps the newest
  // whole lines that fit: formatted one by one, the oldest dropped from
  // the front when the next does not fit.
  static_assert(kRecordMax <= 1024);
  size_t o = 0;
  char line[kSnapshotLine];
  uint8_t rec[kRecordMax];
  for (uint32_t p = oldest, len; p != end && (int32_t)(end - p) > 0 && (len = len_at(p)) != 0; p += rounded(len)) {
    for (uint32_t k = 0; k < len; k++) rec[k] = h->buffer[(p + k) & h->buffer_mask];
    uint32_t n = format_body(rec, len, nullptr, 0, line, sizeof line - 1);
    line[n++] = '\n';
    if (n + 1 > size) continue;
    while (o + n + 1 > size) {  // drop the oldest line
      const char *nl = static_cast<const char *>(std::memchr(out, '\n', o));
      const size_t cut = nl ? (size_t)(nl - out) + 1 : o;
      std::memmove(out, out + cut, o - cut);
      o -= cut;
    }
    std::memcpy(out + o, line, n);
    o += n;
  }
  out[o] = 0;
  return o;
}

uint32_t ulog_index_get(ULogHandle handle) {
  ulog_log *h = as_log(handle);
  if (h == nullptr) return 0;
  zelt_pimutex_guard g(g_index_lock.get());
  IndexEntry *last = nullptr;
  for (IndexEntry *e = g_index; e; e = e->next) {
    if (e->log == h) return e->index;
    last = e;
  }
  auto *e = static_cast<IndexEntry *>(zelt_calloc(1, sizeof(IndexEntry)));
  if (e == nullptr) return 0;
  e->log = h;
  e->index = last ? last->index + 1 : 1;
  if (last) last->next = e;
  else g_index = e;
  return e->index;
}

ULogHandle ulog_index_lookup(uint32_t index) {
  if (index == 0) return nullptr;
  zelt_pimutex_guard g(g_index_lock.get());
  for (IndexEntry *e = g_index; e; e = e->next)
    if (e->index == index) return e->log;
  return nullptr;
}

// The trace port: a log goes there only while the tracer has handed its
// writer (ulog_trace_writer_set); the trace id is the log's trace handle,
// and text protocols are 128 and above.
int ulog_trace_raw(ULogHandle handle, uint8_t id) { return trace_switch(handle, id, id); }

int ulog_trace_text(ULogHandle handle, uint8_t id) { return trace_switch(handle, id, (uint8_t)(id | kTraceTextFrom)); }

int ulog_trace_off(ULogHandle handle) {
  ulog_log *h = as_log(handle);
  if (h == nullptr) return ULOG_ERR_GROUP;
  zelt_pimutex_guard g(h->lock, takes_lock(h));
  if (h->transport == kTransportTrace) h->transport = kTransportRam;
  return 0;
}

}  // extern "C"
