// The engine's growable buffer, its wipe and constant-time compare, and the
// hexadecimal rendering of the key log.
#include <cstdlib>
#include <cstring>

#include "tls13_internal.h"

namespace {

// Holds message bytes in storage that starts in the caller's memory and moves to the heap once
// that is full. Writers go through tls13_buf_grow, which may move the data, so callers keep
// offsets and read base again after a write. Setup comes first, because growth fails on a null
// base.
void wipe_bytes(void *p, size_t n) {
  if (p && n) std::memset(p, 0, n);
}

int equal_bytes(const void *a, const void *b, size_t n) {
  const auto *x = static_cast<const uint8_t *>(a);
  const auto *y = static_cast<const uint8_t *>(b);
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= uint8_t(x[i] ^ y[i]);
  return acc == 0;
}

}  // namespace

extern "C" {

// A call through a volatile pointer hides its target from the compiler, which then cannot drop the
// wipe of memory about to be freed.
void (*volatile tls13_wipe)(void *p, size_t n) = wipe_bytes;
int (*volatile tls13_equal_ct)(const void *a, const void *b, size_t n) = equal_bytes;

void tls13_buf_setup(tls13_buf *b, uint8_t *small, size_t size) {
  if (!b || !small) TLS13_FATAL(0, size);
  b->base = small;
  b->capacity = size;
  b->length = 0;
  b->allocated = 0;
}

int tls13_buf_grow(tls13_buf *b, size_t extra) {
  if (!b->base) return TLS13_NO_MEMORY;
  if (b->capacity - b->length >= extra) return 0;
  size_t cap = b->capacity > 1024 ? b->capacity : 1024;
  while (cap - b->length < extra) {
    if (cap > (SIZE_MAX >> 1)) return TLS13_NO_MEMORY;
    // With 2000 of 2048 bytes used and 3000 more wanted, cap goes from 2048 to 4096 (2096 free)
    // and then to 8192.
    cap *= 2;
  }
  auto *p = static_cast<uint8_t *>(std::malloc(cap));
  if (!p) return TLS13_NO_MEMORY;
  if (b->length) std::memcpy(p, b->base, b->length);
  const size_t len = b->length;
  // The old storage is wiped only after the copy, and freed only if it came from the heap.
  tls13_buf_wipe_free(b);
  b->base = p;
  b->capacity = cap;
  b->length = len;
  b->allocated = 1;
  return 0;
}

int tls13_buf_append(tls13_buf *b, const void *bytes, size_t count) {
  // Returning early lets an empty slice carry a null pointer.
  if (count == 0) return 0;
  if (int r = tls13_buf_grow(b, count)) return r;
  std::memcpy(b->base + b->length, bytes, count);
  b->length += count;
  return 0;
}

// Keeps base/capacity so that the caller can reset or set up again.
void tls13_buf_wipe_free(tls13_buf *b) {
  if (!b || !b->base) return;
  tls13_wipe(b->base, b->length);
  if (b->allocated) std::free(b->base);
  b->allocated = 0;
}

void tls13_buf_reset(tls13_buf *b) {
  if (!b) return;
  const bool heap = b->allocated;
  tls13_buf_wipe_free(b);
  // A heap buffer needs tls13_buf_setup again before it can grow; one on caller memory stays
  // usable.
  if (heap) {
    b->base = nullptr;
    b->capacity = 0;
  }
  b->length = 0;
}

void tls13_to_hex(char *out, const uint8_t *bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  out[2 * count] = 0;
}

}  // extern "C"

namespace tls13 {

int buf_put_be(tls13_buf *b, uint32_t v, size_t k) {
  if (int r = tls13_buf_grow(b, k)) return r;
  put_be(b->base + b->length, v, k);
  b->length += k;
  return 0;
}

int buf_reserve(tls13_buf *b, size_t n) {
  if (int r = tls13_buf_grow(b, n)) return r;
  b->length += n;
  return 0;
}

}  // namespace tls13
