// The three shared table-driven CRCs: CRC-16/X.25 (diagnostic framing), the
// 30-bit CRC of the flash file system and CRC-32 with a caller seed.
//
// Every caller passes whole bytes (bit length = 8 x byte count). A trailing
// partial byte is still folded in bit by bit so that no input is ignored: the
// reflected CRC takes the low bits of the last byte first, the two
// most-significant-bit-first CRCs take its high bits first.
#include <cstdint>

#include "crc_tables.h"
#include "zelt.h"
#include "zelt_report.h"

namespace {

constexpr uint16_t kCrc16Seed = 0xFFFF;
constexpr uint16_t kCrc16Poly = 0x8408;  // reflected form
constexpr uint32_t kCrc30Seed = 0x3FFFFFFF;
constexpr uint32_t kCrc30Mask = 0x3FFFFFFF;
constexpr uint32_t kCrc30Poly = 0x6030B9C7;  // bit 30 is the implicit x^30 term
constexpr unsigned kCrc30Width = 30;
constexpr uint32_t kCrc32Poly = 0x04C11DB7;
constexpr unsigned kCrc32Width = 32;

uint16_t crc16_bytes(uint16_t crc, const uint8_t *p, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) {
    crc = static_cast<uint16_t>(crc_tables::kCrc16LTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
  }
  return crc;
}

uint16_t crc16_bits(uint16_t crc, uint8_t last, uint32_t bits) {
  for (uint32_t i = 0; i < bits; ++i, last >>= 1) {
    const bool xor_poly = ((crc ^ last) & 1u) != 0;
    crc = static_cast<uint16_t>(crc >> 1);
    if (xor_poly) crc ^= kCrc16Poly;
  }
  return crc;
}

// Most-significant-bit-first CRC of width 30 or 32 over whole bytes, then
// the leftover high bits of the next byte.
uint32_t crc_msb(const uint32_t *table, uint32_t poly, unsigned width, uint32_t crc,
                 const uint8_t *p, uint32_t bits) {
  const uint32_t mask = width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
  const uint32_t top = 1u << (width - 1);
  while (bits >= 8) {
    crc = (table[((crc >> (width - 8)) ^ *p++) & 0xFF] ^ (crc << 8)) & mask;
    bits -= 8;
  }
  uint8_t last = bits ? *p : 0;
  for (uint32_t i = 0; i < bits; ++i, last = static_cast<uint8_t>(last << 1)) {
    const bool in = (last & 0x80u) != 0;
    const bool xor_poly = ((crc & top) != 0) != in;
    crc = (crc << 1) & mask;
    if (xor_poly) crc = (crc ^ poly) & mask;
  }
  return crc;
}

}  // namespace

extern "C" uint16_t crc_16_l_calc(const uint8_t *data, uint32_t bits) {
  if (data == nullptr) ZELT_FATAL_AT("crc", 432, 0, 0, 0);
  uint16_t crc = crc16_bytes(kCrc16Seed, data, bits / 8);
  crc = crc16_bits(crc, (bits % 8) ? data[bits / 8] : 0, bits % 8);
  return static_cast<uint16_t>(~crc);
}

extern "C" uint16_t crc_16_l_step(uint16_t prev, const void *data, uint32_t bytes) {
  if (data == nullptr) ZELT_FATAL_AT("crc", 743, 0, 0, 0);
  // The previous result is complemented; undo that to continue the register.
  const uint16_t crc = crc16_bytes(static_cast<uint16_t>(~prev), static_cast<const uint8_t *>(data), bytes);
  return static_cast<uint16_t>(~crc);
}

extern "C" uint32_t crc_30_calc(const uint8_t *data, uint32_t bits) {
  if (data == nullptr) ZELT_FATAL_AT("crc", 507, 0, 0, 0);
  const uint32_t crc =
      crc_msb(crc_tables::kCrc30Table, kCrc30Poly, kCrc30Width, kCrc30Seed, data, bits);
  return ~crc & kCrc30Mask;
}

extern "C" uint32_t crc_32_calc(const uint8_t *data, uint32_t bits, uint32_t seed) {
  if (data == nullptr) ZELT_FATAL_AT("crc", 799, 0, 0, 0);
  return crc_msb(crc_tables::kCrc32Table, kCrc32Poly, kCrc32Width, seed, data, bits);
}
