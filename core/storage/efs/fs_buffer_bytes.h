// Little-endian field access for the storage half's on-flash records
// (bitmap and deferred-free pages, database nodes, fixture headers).
// Owner: the storage half of the flash file system (private header).
#ifndef FS_BUFFER_BYTES_H
#define FS_BUFFER_BYTES_H

#include <cstdint>

namespace fs_bytes {

inline uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint32_t get16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline void put16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

}  // namespace fs_bytes

#endif
