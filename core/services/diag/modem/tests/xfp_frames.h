// Frames of the file-programming protocol for its tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace xfp_frames {

using Bytes = std::vector<uint8_t>;

inline Bytes le16(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }
inline Bytes le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// The six-byte command with its sub-word (and length word).
inline Bytes six(uint16_t sub, uint16_t len = 2) { return cat({{0x54, 0x41}, le16(len), le16(sub)}); }
inline Bytes prog_header(uint32_t type, uint32_t words, uint16_t chunk) {
  return cat({le16(1), le32(type), le32(words), le16(chunk)});
}

}  // namespace xfp_frames
