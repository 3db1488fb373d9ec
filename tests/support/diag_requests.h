// Requests to the diagnostic service of an image booted in this process,
// over the capture port (diag_capture_port.h): building request bytes and
// picking a request's answer out of what came back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "diag_capture_port.h"

namespace testsupport::diagcap {

inline void le16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back((uint8_t)v);
  b.push_back((uint8_t)(v >> 8));
}
inline void le32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
inline uint32_t rd32(const std::vector<uint8_t> &b, size_t at) {
  return (uint32_t)(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24);
}

// The answer to req among what came back: the same command (and subsystem
// header), or an error response; empty when neither came.
inline std::vector<uint8_t> answer(const std::vector<uint8_t> &req) {
  for (const auto &p : exchange(req)) {
    if (p.empty()) continue;
    if (p[0] == 0x13 || p[0] == 0x14 || p[0] == 0x15) return p;
    if (p[0] == req[0] && (req[0] != 0x4B || (p.size() >= 4 && std::equal(req.begin(), req.begin() + 4, p.begin()))))
      return p;
  }
  return {};
}

}  // namespace testsupport::diagcap
