// The ring of compressed entries (diag_buffering.h). The occupied part of
// the ring is [tail, head) cyclically, `used` bytes long (wrap fill
// included), so the room at the head is what `used` leaves. An entry is
// reserved whole at the head (or at offset 0 behind a wrap mark), written,
// then marked complete; the drain reads only complete entries at the tail.
// Everything here runs under g_m: stage on the compression and forwarding
// tasks, drain on the forwarding task only (g_frame is the drain's).
#include <lz4.h>

#include <cstring>

#include "diag.h"
#include "diag_buffering.h"
#include "err.h"
#include "msg.h"
#include "zelt.h"

namespace {

constexpr uint32_t kRing = DIAG_COMPRESS_RING_BYTES;
constexpr uint32_t kHdr = DIAG_COMPRESS_ENTRY_HDR;
// Copied into every entry; the tool reads it as "LZ4 block".
constexpr uint8_t kKindLz4 = 1;

// The compression state: the ring of entries, the staging area and the
// counters.
struct diagcompressed_buffer {
  alignas(4) uint8_t ring[kRing];
  uint8_t stage[DIAG_COMPRESS_STAGE_BYTES];
  // The compressor's state lives here rather than on the caller's stack (it
  // is 16 KiB; the compression task has 2 KiB): LZ4_compress_fast_extState
  // with acceleration 1 is what LZ4_compress_default does with a stack state.
  LZ4_stream_t lz4;
  uint32_t staged = 0;
  uint32_t head = 0, tail = 0, used = 0;
  diag_compress_stats stats{};
};
diagcompressed_buffer g_cb;
zelt_mutex_t g_m;
// The drain's frame: an entry's packet, framed for the tool.
uint8_t g_frame[2 * (DIAG_COMPRESS_STAGE_BYTES + DIAG_COMPRESS_STAGE_BYTES / 255 + 16 + kHdr) + 16];

using Lock = zelt_pimutex_guard;

uint32_t entry_size(uint32_t compressed) { return (compressed + kHdr + 3) & ~3u; }
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// The entry at the tail leaves the ring.
void pop_tail(uint32_t size) {
  g_cb.tail += size;
  g_cb.used -= size;
  if (g_cb.tail >= kRing) g_cb.tail = 0;
  if (g_cb.used == 0) g_cb.head = g_cb.tail = 0;  // an empty ring starts again at 0
}

// Passes wrap marks at the tail; true when an entry lies there.
bool settle_tail() {
  while (g_cb.used) {
    const uint8_t mark = g_cb.ring[g_cb.tail];
    if (mark == DIAG_COMPRESS_MARK_WRAP) {
      pop_tail(kRing - g_cb.tail);
      continue;
    }
    if (mark == DIAG_COMPRESS_MARK_DROPPED) {
      pop_tail(entry_size(rd16(g_cb.ring + g_cb.tail + 2)));
      continue;
    }
    if (mark != DIAG_COMPRESS_MARK_DONE && mark != DIAG_COMPRESS_MARK_WRITING)
      ERR_FATAL_AT("diag_compress", __LINE__, mark, g_cb.tail, g_cb.used);
    return true;
  }
  return false;
}

// Circular mode: the oldest entry goes, whole.
void drop_oldest() {
  if (!settle_tail()) return;
  const uint32_t size = entry_size(rd16(g_cb.ring + g_cb.tail + 2));
  g_cb.ring[g_cb.tail] = DIAG_COMPRESS_MARK_DROPPED;
  g_cb.stats.dropped++;
  g_cb.stats.dropped_bytes += size;
  pop_tail(size);
}

// Reserves an entry of at most bound compressed bytes; its offset, or -1.
int64_t diagcompressed_buffer_alloc(uint32_t bound, uint8_t mode) {
  const uint32_t size = entry_size(bound);
  for (;;) {
    // Reaching the ring's end exactly counts as not fitting before it.
    const uint32_t fill = g_cb.head + size >= kRing ? kRing - g_cb.head : 0;
    if (g_cb.used + fill + size <= kRing) {
      if (fill) {
        g_cb.ring[g_cb.head] = DIAG_COMPRESS_MARK_WRAP;
        g_cb.used += fill;
        g_cb.head = 0;
        g_cb.stats.wraps++;
      }
      const uint32_t at = g_cb.head;
      g_cb.ring[at] = DIAG_COMPRESS_MARK_WRITING;
      g_cb.head += size;
      g_cb.used += size;
      return at;
    }
    if (mode != DIAG_TX_MODE_CIRCULAR || g_cb.used == 0) return -1;
    drop_oldest();
  }
}

int finish_entry(uint8_t mode) {
  if (g_cb.staged == 0) return DIAG_STAGE_OK;
  const int bound = LZ4_compressBound((int)g_cb.staged);
  const int64_t at = diagcompressed_buffer_alloc((uint32_t)bound, mode);
  if (at < 0) {
    g_cb.stats.refused++;
    g_cb.staged = 0;  // the input is lost, counted; the drain makes room
    diag_tx_mode_drain();
    return DIAG_STAGE_REFUSED;
  }
  uint8_t *e = g_cb.ring + at;
  const int n = LZ4_compress_fast_extState(&g_cb.lz4, reinterpret_cast<const char *>(g_cb.stage),
                                           reinterpret_cast<char *>(e + kHdr), (int)g_cb.staged, bound, 1);
  if (n <= 0) ERR_FATAL_AT("diag_compress", __LINE__, g_cb.staged, (uint32_t)bound, 0);
  // Give back the reserved room the block did not need.
  const uint32_t reserved = entry_size((uint32_t)bound), size = entry_size((uint32_t)n);
  g_cb.head -= reserved - size;
  g_cb.used -= reserved - size;
  e[1] = DIAG_COMPRESSED_PKT_CODE;
  e[2] = (uint8_t)n;
  e[3] = (uint8_t)(n >> 8);
  e[4] = kKindLz4;
  e[5] = 0;
  e[6] = 1;
  e[7] = 0;
  e[0] = DIAG_COMPRESS_MARK_DONE;
  g_cb.stats.allocs++;
  g_cb.staged = 0;
  return DIAG_STAGE_OK;
}

}  // namespace

extern "C" {

void diagcompressed_buffer_init(void) {
  // Each kernel start makes the mutex anew (nothing holds it yet).
  if (zelt_pimutex_init(&g_m) != 0) ERR_FATAL_AT("diag_compress", __LINE__, 0, 0, 0);
  Lock l(g_m);
  g_cb.staged = g_cb.head = g_cb.tail = g_cb.used = 0;
  g_cb.stats = {};
}

void diagcompressed_buffer_reset(void) {
  Lock l(g_m);
  g_cb.staged = g_cb.head = g_cb.tail = g_cb.used = 0;
}

int diagcompressed_buffer_stage(const uint8_t *data, uint32_t length, int finish) {
  Lock l(g_m);
  const uint8_t mode = diag_get_tx_mode();
  if (mode == DIAG_TX_MODE_STREAMING) {
    g_cb.staged = 0;
    return DIAG_STAGE_STREAMING;
  }
  if (length > sizeof g_cb.stage - g_cb.staged) return DIAG_STAGE_NO_ROOM;
  if (length) std::memcpy(g_cb.stage + g_cb.staged, data, length);
  g_cb.staged += length;
  return finish ? finish_entry(mode) : DIAG_STAGE_OK;
}

uint32_t diagcompressed_buffer_stage_room(void) {
  Lock l(g_m);
  return (uint32_t)sizeof g_cb.stage - g_cb.staged;
}

int diag_compress_can_stage(void) {
  Lock l(g_m);
  return !(diag_get_tx_mode() == DIAG_TX_MODE_THRESHOLD && g_cb.used >= kRing / 2);
}

int diagcompressed_buffer_drain(diag_compress_send_fn send) {
  uint32_t at, size, n, dropped;
  {
    Lock l(g_m);
    if (!settle_tail() || g_cb.ring[g_cb.tail] != DIAG_COMPRESS_MARK_DONE) return 0;
    at = g_cb.tail;
    const uint32_t len = rd16(g_cb.ring + at + 2);
    size = entry_size(len);
    n = diag_frame_encode(g_cb.ring + at + 1, kHdr - 1 + len, g_frame, sizeof g_frame);
    if (n == 0) ERR_FATAL_AT("diag_compress", __LINE__, len, 0, 0);
    dropped = g_cb.stats.dropped;
  }
  if (!send(g_frame, n)) return -1;
  Lock l(g_m);
  // In circular mode the entry may have been dropped meanwhile (it was
  // the oldest, so the first to go): it went out whole all the same, and
  // the tail has moved past it.
  if (g_cb.stats.dropped == dropped && g_cb.used && g_cb.tail == at) pop_tail(size);
  g_cb.stats.sent++;
  return 1;
}

uint32_t diagcompressed_buffer_bytes(void) {
  Lock l(g_m);
  return g_cb.used;
}

void diagcompressed_buffer_stats(diag_compress_stats *out) {
  Lock l(g_m);
  *out = g_cb.stats;
  out->staged = g_cb.staged;
}

}  // extern "C"
