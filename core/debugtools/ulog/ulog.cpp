// Named ring-buffer logs (ULogFront.h).
//
// Ownership and locking: log records are allocated at creation and never
// freed; the global mutex (created on first use with interrupts masked)
// guards the list, each log's mutex its ring and counters.
#include <cstdio>
#include <cstring>

#include "ULogFront.h"
#include "hw/hw.h"
#include "memheap.h"
#include "rtos/rtos.h"
#include "ulog_internal.h"
#include "zelt.h"

using namespace ulog_internal;

namespace {

// New logs are pushed at the head, so walks of the list meet the newest first. Nothing here
// unlinks a log, which is why a handle stays usable after the global lock is released.
ulog_log_t *g_logs = nullptr;
zelt_lazy_pimutex g_lock;

// Clamps, then rounds down to a power of two, which the index mask needs: 200 goes from 64 to 128
// and stops there, because 128 is more than 200 / 2.
uint32_t round_size(uint32_t size) {
  if (size < ULOG_MIN_SIZE) return ULOG_MIN_SIZE;
  if (size > ULOG_MAX_SIZE) return ULOG_MAX_SIZE;
  uint32_t p = ULOG_MIN_SIZE;
  while (p <= size / 2) p <<= 1;
  return p;
}

// Positions run on freely and are masked for each byte, so a record may wrap round the ring's end.
void wr_bytes(ulog_log_t *l, uint32_t pos, const void *src, uint32_t n) {
  const auto *s = static_cast<const uint8_t *>(src);
  for (uint32_t i = 0; i < n; i++) l->buf[(pos + i) & l->mask] = s[i];
}
void wr32(ulog_log_t *l, uint32_t pos, uint32_t v) {
  const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  wr_bytes(l, pos, b, 4);
}

// The caller holds the global lock. Stored names are shorter than ULOG_NAME_MAX, so the terminator
// takes part in the comparison and a prefix does not match.
ulog_log_t *find_locked(const char *name) {
  for (ulog_log_t *l = g_logs; l; l = l->next)
    if (std::strncmp(l->name, name, ULOG_NAME_MAX) == 0) return l;
  return nullptr;
}

// Appends one string record (the log's lock held): the header word, the
// counter's time and the characters, without a terminator.
void append(ulog_log_t *l, const char *text, uint32_t n) {
  const uint32_t len = kRecordOverhead + n;
  const uint32_t need = rounded(len);
  // This comes before anything is pushed out: a record larger than the ring would otherwise drive
  // the loop below past write_pos.
  if (need > l->size) {
    l->write_status |= kWsRefusedLarge;
    l->lost++;
    return;
  }
  // Unsigned subtraction keeps the fill level right even when the positions overflow. With 128
  // bytes held in a ring of 128, a 16-byte record pushes out the oldest until 16 bytes are free.
  while (l->write_pos + need - l->oldest > l->size) {
    // Tested before oldest moves, since equality means the reader's next message is the one being
    // dropped. read_pos itself is left alone.
    if (l->read_pos == l->oldest) l->write_status |= kWsDiscardedUnread;
    const uint32_t old_len = rd32(l, l->oldest) >> 16;
    __atomic_store_n(&l->oldest, l->oldest + rounded(old_len), __ATOMIC_RELEASE);
    l->lost++;
  }
  const uint32_t p = l->write_pos;
  wr32(l, p, 0);  // reads 0 while the message is written
  const uint64_t t = hw_clock_now();
  wr32(l, p + kHeaderBytes, (uint32_t)t);
  wr32(l, p + kHeaderBytes + 4, (uint32_t)(t >> 32));
  wr_bytes(l, p + kRecordOverhead, text, n);
  const uint8_t zeros[4] = {};
  wr_bytes(l, p + len, zeros, need - len);
  // The upper half holds the unrounded length, 15 for "abc", although the record takes 16 bytes;
  // walkers must round it to find the next record.
  wr32(l, p, len << 16 | ULOG_FORMAT_STRING);
  // Published last, so whoever loads the new write_pos with acquire order also sees the finished
  // record.
  __atomic_store_n(&l->write_pos, l->write_pos + need, __ATOMIC_RELEASE);
  l->written++;
}

// Empties the log and enables it (both locks held).
void empty_and_enable(ulog_log_t *l) {
  l->read_pos = l->read_flags = 0;
  l->write_pos = l->oldest = l->write_status = 0;
  l->status |= kStatusEnabled;
}

}  // namespace

namespace ulog_internal {

zelt_mutex_t *global_lock() { return g_lock.get(); }

uint32_t rd32(const ulog_log_t *l, uint32_t pos) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; i++) v |= (uint32_t)l->buf[(pos + i) & l->mask] << (8 * i);
  return v;
}

ulog_log_t *first_log() { return g_logs; }

}  // namespace ulog_internal

extern "C" {

// An existing name gives ULOG_OK and the log as it is; the size and lock kind asked for are then
// ignored. The global lock covers both the search and the insertion, so two callers cannot create
// the same name twice.
int ULogFront_RealTimeInit(ULogHandle *h, const char *name, uint32_t size, uint32_t mem_kind, uint32_t lock_kind) {
  if (h == nullptr) return ULOG_ERR_PARAM;
  *h = nullptr;
  if (name == nullptr || name[0] == 0 || std::strlen(name) >= ULOG_NAME_MAX || mem_kind != ULOG_MEM_HEAP ||
      lock_kind == 2)
    return ULOG_ERR_PARAM;
  zelt_pimutex_guard g(global_lock());
  if (ulog_log_t *l = find_locked(name)) {
    *h = l;
    return ULOG_OK;
  }
  // Zeroed memory matters: the counters start at 0, and the strncpy calls into name and header
  // rely on the last byte being 0 already.
  auto *l = static_cast<ulog_log_t *>(zelt_calloc(1, sizeof(ulog_log_t)));
  if (l == nullptr) return ULOG_ERR_NOMEM;
  l->size = round_size(size);
  l->buf = static_cast<uint8_t *>(zelt_malloc(l->size));
  if (l->buf == nullptr) {
    zelt_free(l);
    return ULOG_ERR_NOMEM;
  }
  l->kind = kKindLog;
  std::strncpy(l->name, name, ULOG_NAME_MAX - 1);
  l->mask = l->size - 1;
  l->requested_size = size;
  l->pending_size = l->size;
  l->options = mem_kind | kOptReadable | kOptRealTime;
  l->lock_kind = lock_kind;
  zelt_pimutex_init(&l->lock);
  l->status = kStatusInit;
  empty_and_enable(l);
  l->next = g_logs;
  g_logs = l;
  *h = l;
  return ULOG_OK;
}

void ULogFront_RealTimeVprintf(ULogHandle h, uint32_t, const char *fmt, va_list ap) {
  if (h == nullptr || fmt == nullptr) return;
  // The text is formatted before the lock is taken, so the arguments are needed only during the
  // call and other writers do not wait for the formatting.
  char text[ULOG_MSG_MAX];
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  if (n < 0) return;
  // vsnprintf returns the length the whole text would have had; a longer message is cut to what
  // the buffer holds.
  if ((uint32_t)n >= sizeof text) n = sizeof text - 1;
  zelt_pimutex_guard g(h->lock, h->lock_kind != 0);
  // A message for a disabled log is dropped without being counted as lost.
  if ((h->status & kStatusEnabled) && h->buf) append(h, text, (uint32_t)n);
}

void ULogFront_RealTimePrintf(ULogHandle h, uint32_t argc, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ULogFront_RealTimeVprintf(h, argc, fmt, ap);
  va_end(ap);
}

int ULogCore_HeaderSet(ULogHandle h, const char *header) {
  if (h == nullptr || header == nullptr) return -1;
  zelt_pimutex_guard g(h->lock, h->lock_kind != 0);
  // strncpy fills the rest with zeros, so a short header leaves no tail of a longer one.
  std::strncpy(h->header, header, kHeaderMax - 1);
  return 0;
}

ULogHandle ulog_find(const char *name) {
  if (name == nullptr) return nullptr;
  zelt_pimutex_guard g(global_lock());
  return find_locked(name);
}

size_t ulog_text_snapshot(ULogHandle h, char *out, size_t size) {
  if (h == nullptr || out == nullptr || size == 0) return 0;
  out[0] = 0;
  // Outside the kernel's threads (the control socket) the lock is not
  // taken: the walk then stops at the first record that does not look
  // whole, so a message being written is left out.
  zelt_pimutex_guard g(h->lock, h->lock_kind != 0);
  if (h->buf == nullptr) return 0;
  const uint32_t end = __atomic_load_n(&h->write_pos, __ATOMIC_ACQUIRE);
  // Loaded after end, so without the lock oldest may already have passed it; the signed difference
  // in the walk below then ends it at once.
  const uint32_t oldest = __atomic_load_n(&h->oldest, __ATOMIC_ACQUIRE);
  auto len_at = [h](uint32_t p) -> uint32_t {
    const uint32_t len = rd32(h, p) >> 16;
    // A length below the overhead would make the subtraction in line() wrap round.
    return len >= kRecordOverhead && len <= h->size ? len : 0;
  };
  // One line per record: its characters and a line feed.
  auto line = [](uint32_t len) { return (size_t)(len - kRecordOverhead + 1); };
  // The whole text, then the oldest lines left out until it fits.
  size_t need = 0;
  uint32_t last = oldest;
  for (uint32_t len; last != end && (int32_t)(end - last) > 0 && (len = len_at(last)) != 0; last += rounded(len))
    need += line(len);
  uint32_t start = oldest;
  // With lines of 8 characters and a size of 20, three lines need 25 bytes and two need 17, so the
  // newest two stay.
  while (need + 1 > size && start != last) {
    const uint32_t len = len_at(start);
    need -= line(len);
    start += rounded(len);
  }
  size_t o = 0;
  for (uint32_t p = start; p != last;) {
    const uint32_t len = len_at(p);
    // The length is read again and the room checked again, because an unlocked writer may have
    // replaced the record since the first pass.
    if (len == 0 || o + line(len) >= size) break;
    for (uint32_t k = 0; k + kRecordOverhead < len; k++) out[o++] = (char)h->buf[(p + kRecordOverhead + k) & h->mask];
    out[o++] = '\n';
    p += rounded(len);
  }
  out[o] = 0;
  return o;
}

uint32_t ulog_written(ULogHandle h) {
  if (h == nullptr) return 0;
  zelt_pimutex_guard g(h->lock, h->lock_kind != 0);
  return h->written;
}

// Counts records pushed out as well as refused ones: 20 records of 20 bytes in a ring of 128 leave
// 6 kept and 14 lost.
uint32_t ulog_lost(ULogHandle h) {
  if (h == nullptr) return 0;
  zelt_pimutex_guard g(h->lock, h->lock_kind != 0);
  return h->lost;
}

size_t ulog_names(char *out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  zelt_pimutex_guard g(global_lock());
  size_t o = 0;
  for (ulog_log_t *l = g_logs; l; l = l->next) {
    const size_t n = std::strlen(l->name);
    // The 2 is for the line feed and the terminator; a name that does not fit whole ends the list.
    if (o + n + 2 > size) break;
    std::memcpy(out + o, l->name, n);
    o += n;
    out[o++] = '\n';
  }
  out[o] = 0;
  return o;
}

int log_buffer_reset(ULogHandle h) {
  if (h == nullptr || h->kind < 0) return -1;
  // The global lock is taken before the log's own, as in ulog_disable and ulog_set_buffer_size;
  // the opposite order could deadlock with them.
  zelt_pimutex_guard g(global_lock());
  zelt_pimutex_guard lg(h->lock, h->lock_kind != 0);
  if (h->status & kStatusEnabled) return 6;
  if (!(h->status & kStatusInit) || h->buf == nullptr) return 7;
  if (!(h->options & kOptRealTime)) return 8;
  empty_and_enable(h);
  return 0;
}

int ulog_disable(ULogHandle h) {
  if (h == nullptr) return -1;
  if (h->kind < 0) return 9;
  zelt_pimutex_guard g(global_lock());
  zelt_pimutex_guard lg(h->lock, h->lock_kind != 0);
  if (!(h->status & kStatusEnabled) || !(h->options & kOptRealTime)) return -1;
  // The ring is left as it is, so a snapshot still shows the old messages until a reset empties
  // it.
  h->status &= ~kStatusEnabled;
  return 0;
}

// Only heap buffers are freed; for another memory kind the result is -1 and the buffer is
// untouched.
int ulog_buffer_free(uint32_t options, void *buf) {
  if (buf == nullptr || (options & kOptMemMask) != ULOG_MEM_HEAP) return -1;
  zelt_free(buf);
  return 0;
}

int ulog_set_buffer_size(ULogHandle h, uint32_t size) {
  if (h == nullptr) return -1;
  if (h->kind < 0) return 9;
  if ((h->options & kOptFixedBuffer) || !(h->options & kOptRealTime)) return -1;
  zelt_pimutex_guard g(global_lock());
  zelt_pimutex_guard lg(h->lock, h->lock_kind != 0);
  const uint32_t want = round_size(size);
  // Stored even when the call then returns -1, as for 600 on a log of 512, which rounds to the
  // size it already has.
  h->pending_size = want;
  // A log without a lock of its own has writers that do not expect its
  // buffer to move under them.
  if (!(h->status & kStatusInit) || want == h->size || (h->buf && h->lock_kind == 0)) return -1;
  const bool was_enabled = (h->status & kStatusEnabled) != 0;
  h->status &= ~kStatusEnabled;
  // The old messages are not carried over, and the old buffer is gone before the new one is
  // requested.
  ulog_buffer_free(h->options, h->buf);
  h->buf = static_cast<uint8_t *>(zelt_malloc(want));
  h->read_pos = h->read_flags = 0;
  h->write_pos = h->oldest = h->write_status = 0;
  if (h->buf == nullptr) {
    // The result is still 0, so the status bit tells of the failure. The log stays disabled
    // without a buffer, and log_buffer_reset answers 7.
    h->status |= kStatusAllocFailed;
    return 0;
  }
  h->status &= ~kStatusAllocFailed;
  h->size = want;
  h->mask = want - 1;
  // A log that was disabled before the change stays so, with its new buffer empty.
  if (was_enabled) empty_and_enable(h);
  return 0;
}

}  // extern "C"
