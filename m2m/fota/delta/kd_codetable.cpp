// The engine's table of codes (kd_codetable.h).
#include "kd_codetable.h"

#include <cstddef>

namespace {

// Builds the table with one scan of the symbols per code length; each pair gets its symbol and
// length first, then delta_code_entry_store merges the reversed code fields above them, so that
// order must stay.
constexpr uint32_t kFieldShift = 15, kFieldBits = 12, kLowMask = (1u << kFieldShift) - 1;
constexpr uint32_t kFieldMask = ((1u << kFieldBits) - 1) << kFieldShift;

}  // namespace

uint32_t bit_reverse(uint32_t value, uint32_t width) {
  if (width > 32) width = 32;
  uint32_t out = 0;
  // Value 1 with width 12 becomes 0x800.
  for (uint32_t i = 0; i < width; i++) out |= ((value >> i) & 1u) << (width - 1 - i);
  return out;
}

void delta_code_entry_store(uint32_t *table, uint32_t code, const uint32_t *index) {
  if (!table || !index) return;
  uint32_t *pair = table + 2 * size_t(*index);
  // The reversed field has at most 12 bits, so it stays inside the cleared mask: code 8 gives
  // field 1, reversed 0x800, which lands in bit 26.
  pair[0] = (pair[0] & ~kFieldMask) | bit_reverse(code >> 3, kFieldBits) << kFieldShift;
  pair[1] = (pair[1] & ~kFieldMask) | bit_reverse(code >> 15, kFieldBits) << kFieldShift;
}

uint32_t delta_code_table_build(uint32_t *table, const uint32_t *codes, const uint8_t *lengths, uint32_t count) {
  if (!table || !codes || !lengths || count > kLowMask + 1) return 0;
  uint32_t stored = 0;
  // Lengths are bytes: one pass per length keeps equal lengths in symbol
  // order without a sort buffer.
  for (uint32_t len = 1; len <= 0xFF; len++)
    for (uint32_t sym = 0; sym < count; sym++) {
      if (lengths[sym] != len) continue;
      uint32_t *pair = table + 2 * size_t(stored);
      pair[0] = sym;
      pair[1] = len;
      delta_code_entry_store(table, codes[sym], &stored);
      stored++;
    }
  return stored;
}
