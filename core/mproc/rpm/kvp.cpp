// Byte arrays and key-value buffers (kvp.h).
#include "kvp.h"

#include <cstring>

#include "err.h"
#include "memheap.h"

namespace {

// Stores key-value pairs in a byte array that grows on demand, and reads them back through a
// cursor. kvp_put appends a header, the value and zeros up to the next multiple of 4, so 5 becomes
// 8 here; kvp_get steps over the same layout. Both work on the bytearray a kvp owns, where
// external tells borrowed memory from its own.
uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

void grow(bytearray_t *b, uint32_t need) {
  if (need <= b->capacity) return;
  // Doubles the used length, not the capacity, in 64 bits so that it cannot wrap: length 12 with
  // need 20 gives 24, length 0 with need 8 gives 8. A doubling past 32 bits falls back to the
  // exact need.
  uint64_t cap = (uint64_t)b->length * 2;
  if (cap < need) cap = need;
  if (cap > 0xFFFFFFFFu) cap = need;
  auto *d = static_cast<uint8_t *>(zelt_realloc(b->data, (size_t)cap));
  if (d == nullptr) ERR_FATAL_AT("bytearray", 20, need, 0, 0);
  b->data = d;
  b->capacity = (uint32_t)cap;
}

}  // namespace

extern "C" {

bytearray_t *bytearray_create(uint32_t capacity) {
  auto *b = static_cast<bytearray_t *>(zelt_calloc(1, sizeof(bytearray_t)));
  if (b == nullptr) ERR_FATAL_AT("bytearray", 30, capacity, 0, 0);
  if (capacity) grow(b, capacity);
  return b;
}

void bytearray_destroy(bytearray_t *b) {
  if (b == nullptr) return;
  if (!b->external) zelt_free(b->data);
  zelt_free(b);
}

void bytearray_put(bytearray_t *b, const void *bytes, uint32_t n) {
  if (b->external || n == 0) return;
  // Checked in 64 bits first, because the 32-bit sum passed to grow would wrap to a small number.
  if ((uint64_t)b->length + n > 0xFFFFFFFFu) ERR_FATAL_AT("bytearray", 45, b->length, n, 0);
  grow(b, b->length + n);
  // A null source appends n zero bytes, which reserves room for a value.
  if (bytes) std::memcpy(b->data + b->length, bytes, n);
  else std::memset(b->data + b->length, 0, n);
  b->length += n;
}

void bytearray_reserve(bytearray_t *b, uint32_t capacity) {
  if (!b->external) grow(b, capacity);
}

// The array's own block is freed first. Nothing sets external back to 0, so the array stays
// borrowed until it is destroyed.
void bytearray_attach(bytearray_t *b, void *data, uint32_t size) {
  if (!b->external) zelt_free(b->data);
  b->external = 1;
  b->data = static_cast<uint8_t *>(data);
  b->length = b->capacity = size;
}

uint8_t *bytearray_at(bytearray_t *b, uint32_t offset) { return offset < b->length ? b->data + offset : nullptr; }
uint32_t bytearray_size(const bytearray_t *b) { return b->length; }
// Keeps the memory, so refilling up to the old capacity needs no allocation.
void bytearray_clear(bytearray_t *b) { b->length = 0; }

kvp_t *kvp_create(uint32_t capacity) {
  auto *k = static_cast<kvp_t *>(zelt_calloc(1, sizeof(kvp_t)));
  if (k == nullptr) ERR_FATAL_AT("kvp", 70, capacity, 0, 0);
  k->data = bytearray_create(capacity);
  return k;
}

void kvp_destroy(kvp_t *k) {
  if (k == nullptr) return;
  bytearray_destroy(k->data);
  zelt_free(k);
}

// A 5-byte value takes 16 bytes: 8 of header, 5 of value, 3 of zeros. A zero length leaves the
// header alone.
void kvp_put(kvp_t *k, uint32_t key, uint32_t length, const void *value) {
  uint8_t hdr[8];
  std::memcpy(hdr, &key, 4);
  std::memcpy(hdr + 4, &length, 4);
  bytearray_put(k->data, hdr, 8);
  bytearray_put(k->data, value, length);
  static const uint8_t zeros[4] = {};
  bytearray_put(k->data, zeros, pad4(length) - length);
}

int kvp_get(kvp_t *k, uint32_t *key, uint32_t *length, const uint8_t **value) {
  const uint32_t left = kvp_remaining(k);
  if (left < 8) return 0;
  const uint8_t *p = k->data->data + k->read_pos;
  uint32_t kk, n;
  std::memcpy(&kk, p, 4);
  std::memcpy(&n, p + 4, 4);
  if (n && (uint64_t)pad4(n) > left - 8) {
    k->read_pos += 8;  // the header is consumed; the value is not there
    return 0;
  }
  k->read_pos += 8;
  if (key) *key = kk;
  if (length) *length = n;
  // Points into the buffer without copying, so a later put that moves the block, or kvp_destroy,
  // makes it stale.
  if (value) *value = n ? p + 8 : nullptr;
  k->read_pos += pad4(n);
  return 1;
}

int kvp_eof(const kvp_t *k) { return k->read_pos >= k->data->length; }
uint32_t kvp_remaining(const kvp_t *k) { return k->read_pos < k->data->length ? k->data->length - k->read_pos : 0; }
void kvp_reset(kvp_t *k) {
  bytearray_clear(k->data);
  k->read_pos = 0;
}
void kvp_attach(kvp_t *k, const void *data, uint32_t size) {
  bytearray_attach(k->data, const_cast<void *>(data), size);
  k->read_pos = 0;
}
void kvp_rewind(kvp_t *k) { k->read_pos = 0; }
const uint8_t *kvp_raw_bytes(const kvp_t *k) { return k->data->data; }
uint32_t kvp_raw_size(const kvp_t *k) { return k->data->length; }

}  // extern "C"
