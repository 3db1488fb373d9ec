// A small 27.010 initiator (basic option) for the tests: builds the host's
// frames with a bit-by-bit CRC of its own (so it checks the module's table
// rather than sharing it) and splits the module's output into frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace initiator {

using Bytes = std::vector<uint8_t>;

inline uint8_t crc_bitwise(const uint8_t *p, size_t n) {
  uint8_t reg = 0xFF;
  for (size_t i = 0; i < n; i++) {
    reg ^= p[i];
    for (int b = 0; b < 8; b++) reg = (reg & 1) ? static_cast<uint8_t>((reg >> 1) ^ 0xE0) : static_cast<uint8_t>(reg >> 1);
  }
  return static_cast<uint8_t>(0xFF - reg);
}

constexpr uint8_t SABM = 0x3F, DISC = 0x53, UA = 0x73, DM = 0x1F, UIH = 0xEF;

// A frame from the host: address with C/R 1.
inline Bytes frame(uint8_t dlci, uint8_t ctrl, const Bytes &info = {}, bool cr = true) {
  Bytes f{0xF9, static_cast<uint8_t>((dlci << 2) | (cr ? 0x03 : 0x01)), ctrl};
  if (info.size() <= 127) {
    f.push_back(static_cast<uint8_t>((info.size() << 1) | 1));
  } else {
    f.push_back(static_cast<uint8_t>(info.size() << 1));
    f.push_back(static_cast<uint8_t>(info.size() >> 7));
  }
  const size_t hdr = f.size() - 1;
  f.insert(f.end(), info.begin(), info.end());
  const size_t covered = (ctrl == UIH) ? hdr : f.size() - 1;
  f.push_back(crc_bitwise(f.data() + 1, covered));
  f.push_back(0xF9);
  return f;
}
inline Bytes uih(uint8_t dlci, const std::string &s) { return frame(dlci, UIH, Bytes(s.begin(), s.end())); }
// A control-channel command (C/R 1) in a UIH on DLCI 0.
inline Bytes control(uint8_t type, const Bytes &values) {
  Bytes m{static_cast<uint8_t>((type << 2) | 0x03), static_cast<uint8_t>((values.size() << 1) | 1)};
  m.insert(m.end(), values.begin(), values.end());
  return frame(0, UIH, m);
}
inline Bytes msc(uint8_t dlci, uint8_t v24) {
  return control(0x38, {static_cast<uint8_t>((dlci << 2) | 0x03), static_cast<uint8_t>(v24 | 1)});
}

struct Frame {
  uint8_t addr = 0, ctrl = 0;
  Bytes info;
  bool fcs_ok = false;
  uint8_t dlci() const { return addr >> 2; }
  std::string text() const { return std::string(info.begin(), info.end()); }
};

// Splits the module's output (flag, header, info, FCS, flag) into frames.
// consumed, when given, gets the number of leading octets taken (an
// incomplete frame at the end is left for the next call).
inline std::vector<Frame> parse(const Bytes &out, size_t *consumed = nullptr) {
  std::vector<Frame> frames;
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] != 0xF9) { i++; continue; }
    // A closing flag followed by the next frame's opening one (or a reader
    // that started inside a frame): the last flag of a run opens.
    while (i + 1 < out.size() && out[i + 1] == 0xF9) i++;
    if (i + 5 > out.size()) break;
    Frame f;
    f.addr = out[i + 1];
    f.ctrl = out[i + 2];
    size_t len = out[i + 3] >> 1;
    size_t hdr = 3;
    if (!(out[i + 3] & 1)) {
      len |= static_cast<size_t>(out[i + 4]) << 7;
      hdr = 4;
    }
    const size_t end = i + 1 + hdr + len;  // FCS index
    if (end + 1 >= out.size()) break;
    f.info.assign(out.begin() + static_cast<long>(i + 1 + hdr), out.begin() + static_cast<long>(end));
    const size_t covered = (f.ctrl == UIH) ? hdr : hdr + len;
    f.fcs_ok = crc_bitwise(out.data() + i + 1, covered) == out[end] && out[end + 1] == 0xF9;
    frames.push_back(f);
    i = end + 2;
  }
  if (consumed) *consumed = i < out.size() ? i : out.size();
  return frames;
}

}  // namespace initiator
