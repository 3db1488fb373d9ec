// How nettest's handlers read requests and encode answers (nettest.h):
// little-endian fields after the echoed 4-byte header. Shared by the
// command files of the service; nothing outside nettest includes it.
#ifndef NETTEST_WIRE_H
#define NETTEST_WIRE_H

#include <cstdint>
#include <cstring>

#include "diag.h"
#include "hw/hw.h"
#include "nettest.h"
#include "timetick.h"

namespace nettest_wire {

constexpr uint32_t kHdr = 4;  // {0x4B, subsystem, u16 command}

class Out {
 public:
  explicit Out(uint8_t *p) : p_(p) {}
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) *p_++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  // An address kept in network order goes out as its four bytes.
  void addr(uint32_t net_order) { bytes(&net_order, 4); }
  void bytes(const void *src, uint32_t n) {
    std::memcpy(p_, src, n);
    p_ += n;
  }

 private:
  uint8_t *p_;
};

inline uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint32_t rd_addr(const uint8_t *p) {
  uint32_t a;
  std::memcpy(&a, p, 4);
  return a;
}
inline uint16_t cmd_of(const uint8_t *q) { return static_cast<uint16_t>(q[2] | q[3] << 8); }

inline void *bad_len(void *req, uint16_t len) { return diagpkt_alloc_text(0x15, req, len); }
inline void *bad_parm(void *req, uint16_t len) { return diagpkt_alloc_text(0x14, req, len); }

// A response of body bytes after the echoed header; null without memory.
inline uint8_t *rsp(const uint8_t *q, uint32_t body) {
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(NETTEST_DIAG_SUBSYS_ID, cmd_of(q), kHdr + body));
  return r ? r + kHdr : nullptr;
}

inline uint32_t elapsed_ms(uint64_t since) { return static_cast<uint32_t>((timetick_get() - since) / HW_COUNTER_TICKS_PER_MS); }

}  // namespace nettest_wire

#endif
