// The events of the diagnostic service's event report packets, decoded
// for tests that capture its port (diag_capture_port.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace testsupport::diagcap {

// One event of an event report packet.
struct Event {
  uint16_t id;
  uint8_t len_code;  // bits 13-14 of the id word
  bool short_time;
  uint64_t ts;  // a short time keeps the high bits of the last full one
  std::vector<uint8_t> payload;
  uint32_t ext_param;  // the extended report's parameter, 0 for a plain one
  size_t packet;       // which report packet (index among the reports)
};

// The events of every report packet {0x60, u16 length, events} or
// {0x98, version, u16 1, u32 parameter, 0x60, ...} among pkts; a packet
// whose events do not fill its length exactly fails the test.
inline std::vector<Event> events_of(const std::vector<std::vector<uint8_t>> &pkts) {
  std::vector<Event> out;
  size_t packet = 0;
  for (const auto &p0 : pkts) {
    size_t at = 0;
    uint32_t param = 0;
    if (p0.size() > 11 && p0[0] == 0x98 && p0[8] == 0x60) {
      param = (uint32_t)(p0[4] | p0[5] << 8 | p0[6] << 16 | (uint32_t)p0[7] << 24);
      at = 8;
    } else if (p0.size() <= 3 || p0[0] != 0x60) {
      continue;
    }
    const uint8_t *p = p0.data() + at;
    const size_t len = (size_t)(p[1] | p[2] << 8);
    if (at + 3 + len != p0.size()) {
      ADD_FAILURE() << "event report of " << p0.size() << " bytes says " << len;
      continue;
    }
    size_t i = 3;
    uint64_t ref = 0;
    while (i + 2 <= 3 + len) {
      Event e{};
      const uint16_t w = (uint16_t)(p[i] | p[i + 1] << 8);
      i += 2;
      e.id = w & 0xFFF;
      e.short_time = (w & 0x8000) != 0;
      if (e.short_time) {
        e.ts = (ref >> 24 << 24) | (uint64_t)(p[i] | p[i + 1] << 8) << 8;
        i += 2;
      } else {
        for (int b = 0; b < 8; b++) e.ts |= (uint64_t)p[i + b] << (8 * b);
        ref = e.ts;
        i += 8;
      }
      e.len_code = (uint8_t)((w >> 13) & 3);
      size_t n = e.len_code;
      if (n == 3) n = p[i++];
      if (i + n > 3 + len) {
        ADD_FAILURE() << "event " << e.id << " runs past its packet";
        break;
      }
      e.payload.assign(p + i, p + i + n);
      i += n;
      e.ext_param = param;
      e.packet = packet;
      out.push_back(e);
    }
    if (i != 3 + len) ADD_FAILURE() << "event report with " << (3 + len - i) << " bytes left over";
    packet++;
  }
  return out;
}

}  // namespace testsupport::diagcap
