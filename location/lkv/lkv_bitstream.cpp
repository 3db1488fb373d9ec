// The LKV bit stream: writer and reader over one record.
//
// The writer follows the word-wise method the protocol's encoder was
// specified with: the field and its keep-mask are shifted into a 64-bit
// word with the field's first bit bit_off bits below the top, and the
// touched bytes are updated from the word's most significant byte on. The
// word is walked through its memory image, so the byte order found once by
// bitstream_detect_byte_order picks where that walk starts and its step.
#include "lkv_bitstream.h"

#include <cstring>

#include "msg.h"

namespace {

uint8_t g_little_endian = 0;
int8_t g_step = 1;
bool g_detected = false;

// The host byte-order test: the first byte in memory of a one-valued word.
uint8_t host_is_little_endian() {
  const uint32_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1 ? 1 : 0;
}

}  // namespace

extern "C" {

void bitstream_detect_byte_order(void) {
  if (g_detected) return;
  g_little_endian = host_is_little_endian();
  g_step = g_little_endian ? -1 : 1;
  g_detected = true;
}

uint8_t bitstream_little_endian(void) { return g_little_endian; }

uint32_t bitstream_init(bitstream_t *s, uint8_t *buffer, uint32_t size) {
  if (s == nullptr || buffer == nullptr || size == 0) return 0;
  s->buffer = buffer;
  s->size = size;
  s->byte_pos = 0;
  s->bit_off = 0;
  return 1;
}

uint32_t bitstream_init_zeroed(bitstream_t *s, uint8_t *buffer, uint32_t size) {
  if (s == nullptr || buffer == nullptr || size == 0) return 0;
  std::memset(buffer, 0, size);
  return bitstream_init(s, buffer, size);
}

uint64_t bitstream_free_bits(const bitstream_t *s) {
  if (s == nullptr || s->byte_pos >= s->size) return 0;
  return (uint64_t)(s->size - s->byte_pos) * 8u - s->bit_off;
}

uint32_t bitstream_put_bits(bitstream_t *s, uint32_t n, uint64_t value, uint32_t advance) {
  if (s == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "bitstream: null stream");
    return 0;
  }
  if (n > 64u - s->bit_off) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "bitstream: %u bits do not fit the word", n);
    return 0;
  }
  const uint64_t free_bits = bitstream_free_bits(s);
  if (n > free_bits) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "bitstream: %u bits free, %u asked", (unsigned)free_bits, n);
    return 0;
  }
  if (n == 0) return 1;  // nothing to place; a shift by 64 would be undefined
  if (!g_detected) bitstream_detect_byte_order();
  const uint64_t aligned = (value << (64u - n)) >> s->bit_off;
  const uint64_t field_mask = n == 64 ? ~0ull : ((1ull << n) - 1u);
  const uint64_t keep = ~((field_mask << (64u - n)) >> s->bit_off);
  uint8_t value_bytes[8];
  uint8_t keep_bytes[8];
  std::memcpy(value_bytes, &aligned, 8);
  std::memcpy(keep_bytes, &keep, 8);
  const uint16_t k = (uint16_t)((s->bit_off + n + 7u) / 8u);
  int idx = g_little_endian ? 7 : 0;
  for (uint16_t i = 0; i < k; i++, idx += g_step) {
    uint8_t &b = s->buffer[s->byte_pos + i];
    b = (uint8_t)((b & keep_bytes[idx]) | value_bytes[idx]);
  }
  if (advance) {
    const uint32_t t = s->bit_off + n;
    s->byte_pos += t / 8u;
    s->bit_off = (uint8_t)(t % 8u);
  }
  return 1;
}

uint32_t bitstream_get_bits(bitstream_t *s, uint32_t n, uint64_t *value) {
  if (s == nullptr || value == nullptr || n == 0 || n > 64) return 0;
  if (n > bitstream_free_bits(s)) return 0;
  uint64_t v = 0;
  uint32_t left = n;
  uint32_t pos = s->byte_pos;
  uint32_t off = s->bit_off;
  while (left > 0) {
    const uint32_t avail = 8u - off;
    const uint32_t take = left < avail ? left : avail;
    const uint32_t bits = ((uint32_t)s->buffer[pos] >> (avail - take)) & ((1u << take) - 1u);
    v = (v << take) | bits;
    left -= take;
    off += take;
    if (off == 8) {
      off = 0;
      pos++;
    }
  }
  s->byte_pos = pos;
  s->bit_off = (uint8_t)off;
  *value = v;
  return 1;
}

void bitstream_byte_align(bitstream_t *s) {
  if (s == nullptr || s->bit_off == 0) return;
  s->byte_pos++;
  s->bit_off = 0;
}

void bitstream_get_data(const bitstream_t *s, uint8_t **buffer, uint32_t *length) {
  if (s == nullptr) return;
  if (buffer) *buffer = s->buffer;
  if (length) *length = s->byte_pos + (s->bit_off ? 1u : 0u);
}

}  // extern "C"
