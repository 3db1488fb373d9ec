// Bit and word helpers of the compressed-image codecs: little-endian words,
// and bits least significant first into (or out of) a bounded buffer.
#pragma once

#include <cstdint>

namespace fotabits {

inline uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
inline void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

struct Bits {
  uint8_t *buf;
  uint32_t room_bits;
  uint32_t pos = 0;
  bool over = false;
  void put(uint32_t v, uint32_t n) {
    for (uint32_t i = 0; i < n; i++, pos++) {
      if (pos >= room_bits) {
        over = true;
        return;
      }
      if ((v >> i) & 1) buf[pos / 8] |= (uint8_t)(1u << (pos % 8));
    }
  }
  uint32_t get(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++, pos++) {
      if (pos >= room_bits) {
        over = true;
        return 0;
      }
      v |= (uint32_t)((buf[pos / 8] >> (pos % 8)) & 1) << i;
    }
    return v;
  }
};


}  // namespace fotabits
