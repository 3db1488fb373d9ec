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

using namespace ulog_internal;

namespace ulog_internal {
ulog_log_t *first_log();
}

namespace {

constexpr uint32_t kMinMessage = 5;
constexpr uint32_t kMaxMessage = 1024;
constexpr uint32_t kQueryLogRecord = 124, kQueryReadState = 8, kQueryWriteState = 12;
constexpr uint32_t kTraceIdMax = 127;

struct IndexEntry {
  IndexEntry *next;
  ulog_log_t *log;
  uint32_t index;
};
IndexEntry *g_index = nullptr;
zelt_lazy_pimutex g_index_lock;

// True when the read position is not behind the oldest kept message;
// otherwise it moves there (the messages between are lost to the reader).
bool position_check(ulog_log_t *l) {
  if ((int32_t)(l->read_pos - l->oldest) >= 0) return true;
  l->read_pos = l->oldest;
  return false;
}

void put32(char *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (char)(v >> (8 * i));
}

}  // namespace

extern "C" {

int ulog_read_messages(ULogHandle h, uint32_t out_size, char *out, uint32_t *count, uint32_t max_msgs) {
  if (count) *count = 0;
  if (h == nullptr || count == nullptr || out == nullptr || out_size < 4) return ULOG_ERR_BAD_ARG;
  if (h->kind < 0) return ULOG_ERR_GROUP;
  if (!(h->options & kOptReadable)) return ULOG_ERR_BAD_ARG;
  zelt_pimutex_guard g(h->lock, h->lock_kind != 0);
  if (!(h->status & kStatusInit) || h->buf == nullptr) return ULOG_OK;
  if (!(h->status & kStatusReading)) {
    position_check(h);
    h->status |= kStatusReading;
  }
  uint32_t n = 4;
  bool loss = false;
  // An overtaken position found once a loss was reported is the same loss.
  auto overtaken_again = [h, &loss] {
    if (h->status & kStatusLossShown) {
      h->status &= ~kStatusLossShown;
      return true;
    }
    loss = true;
    return false;
  };
  while (!loss && h->read_pos != h->write_pos && n < out_size) {
    if (!position_check(h) && !overtaken_again()) break;
    const uint32_t len = rd32(h, h->read_pos) >> 16;
    const uint32_t need = rounded(len);
    if (len == 0 || need == 4 || need > h->size) break;
    if (need > out_size - n) {
      if (need > out_size - 4) {
        h->read_pos += need;
        if (h->options & kOptRealTime) h->write_status |= kWsSkippedLarge;
      }
      break;
    }
    for (uint32_t k = 0; k < need; k++) out[n + k] = (char)h->buf[(h->read_pos + k) & h->mask];
    if (!position_check(h) && !overtaken_again()) break;
    h->read_pos += need;
    n += need;
    h->status &= ~kStatusLossShown;
    if (max_msgs != 0 && --max_msgs == 0) break;
  }
  put32(out, h->write_status);
  if (h->options & kOptRealTime) h->write_status = 0;
  *count = n;
  if (loss) {
    h->status |= kStatusLossShown;
    return ULOG_ERR_LOSS;
  }
  return ULOG_OK;
}

int ulog_read(ULogHandle h, uint32_t out_size, char *out, uint32_t *count) {
  return ulog_read_messages(h, out_size, out, count, 0);
}

int ulog_read_restart(ULogHandle h) {
  if (h == nullptr) return ULOG_ERR_BAD_ARG;
  if (h->kind < 0) return ULOG_ERR_GROUP;
  zelt_pimutex_guard g(h->lock, h->lock_kind != 0);
  h->status &= ~(kStatusReading | kStatusLossShown);
  return ULOG_OK;
}

int ulog_query(ULogHandle h, uint32_t id, uint32_t *value) {
  if (value == nullptr) return -1;
  switch (id) {
    case 1: *value = kQueryLogRecord; return 0;
    case 2: *value = kQueryReadState; return 0;
    case 3: *value = kQueryWriteState; return 0;
    case 4: *value = 0; return 0;
    case 0: *value = 0; return -1;
    case 256: {
      if (h == nullptr) return -1;
      zelt_pimutex_guard g(h->lock, h->lock_kind != 0);
      *value = h->read_flags;
      h->read_flags = 0;
      return 0;
    }
    default: return -1;
  }
}

int ulog_header_copy(ULogHandle h, uint32_t offset, char *out, uint32_t out_size, uint32_t *len) {
  if (h == nullptr || out_size == 0 || len == nullptr || out == nullptr) return -1;
  if (h->kind < 0) return ULOG_ERR_GROUP;
  zelt_pimutex_guard g(h->lock, h->lock_kind != 0);
  const uint32_t have = (uint32_t)strnlen(h->header, kHeaderMax);
  uint32_t n = offset < have ? have - offset : 0;
  if (n > out_size - 1) n = out_size - 1;
  if (n) std::memcpy(out, h->header + offset, n);
  out[n] = 0;
  *len = n;
  return 0;
}

int ulog_name_list(uint32_t start, uint32_t *total, uint32_t out_size, uint32_t *count, char *out) {
  if (total == nullptr || count == nullptr || out == nullptr || out_size == 0) return ULOG_ERR_BAD_ARG;
  zelt_pimutex_guard g(global_lock());
  uint32_t all = 0, copied = 0, o = 0;
  bool stopped = false;
  for (ulog_log_t *l = first_log(); l; l = l->next, all++) {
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
  const auto *m = reinterpret_cast<const uint8_t *>(msg);
  const uint32_t word = (uint32_t)m[0] | (uint32_t)m[1] << 8 | (uint32_t)m[2] << 16 | (uint32_t)m[3] << 24;
  const uint32_t len = word >> 16;
  if (rounded_len) *rounded_len = rounded(len);
  if (len < kMinMessage || len > kMaxMessage) return -1;
  uint32_t o = 0;
  uint32_t body = kHeaderBytes;
  if (len >= kRecordOverhead) {
    uint64_t t = 0;
    for (int i = 7; i >= 0; i--) t = t << 8 | m[kHeaderBytes + i];
    const int w = std::snprintf(text, text_size, "0x%016" PRIX64 ": ", t);
    o = w < 0 ? 0 : ((uint32_t)w < text_size ? (uint32_t)w : text_size - 1);
    body = kRecordOverhead;
  }
  const bool chars = (word & 0xFFFFu) == ULOG_FORMAT_STRING;
  for (uint32_t k = body; k < len && o + 1 < text_size; k++) {
    if (chars) {
      text[o++] = (char)m[k];
    } else {
      // Records of other formats are shown as their bytes.
      const int w = std::snprintf(text + o, text_size - o, "%02X ", m[k]);
      if (w < 0 || (uint32_t)w >= text_size - o) break;
      o += (uint32_t)w;
    }
  }
  if (o + 1 < text_size) text[o++] = '\n';
  text[o] = 0;
  return 0;
}

uint32_t ulog_index_get(ULogHandle h) {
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

// No trace port exists on this module: the registration a switch needs
// always fails, and a log therefore never leaves its ring.
int ulog_trace_raw(ULogHandle h, uint8_t id) {
  if (h == nullptr) return ULOG_ERR_GROUP;
  if (id > kTraceIdMax) return ULOG_ERR_BAD_ARG;
  return -1;
}

int ulog_trace_text(ULogHandle h, uint8_t id) { return ulog_trace_raw(h, id); }

int ulog_trace_off(ULogHandle h) { return h == nullptr ? ULOG_ERR_GROUP : 0; }

}  // extern "C"
