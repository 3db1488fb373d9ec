// How the test services behind the diagnostic port (nettest, lwm2mtest)
// read their requests and encode their answers: {0x4B, subsystem, u16
// command} echoed, then little-endian fields.
#ifndef DIAGPKT_WIRE_H
#define DIAGPKT_WIRE_H

#include <cstdint>
#include <cstring>

#include "diag.h"
#include "efs.h"

namespace diag_wire {

constexpr uint32_t kHdr = 4;  // {0x4B, subsystem, u16 command}

class Out {
 public:
  explicit Out(uint8_t *p) : p_(p) {}
  void u8(uint8_t v) { *p_++ = v; }
  void u16(uint16_t v) {
    *p_++ = static_cast<uint8_t>(v);
    *p_++ = static_cast<uint8_t>(v >> 8);
  }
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
  uint8_t *at() const { return p_; }

 private:
  uint8_t *p_;
};

inline uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint16_t cmd_of(const uint8_t *q) { return rd16(q + 2); }

inline void *bad_len(void *req, uint16_t len) { return diagpkt_alloc_text(0x15, req, len); }
inline void *bad_parm(void *req, uint16_t len) { return diagpkt_alloc_text(0x14, req, len); }

// A response of body bytes after the echoed header; null without memory.
inline uint8_t *rsp(uint8_t subsys, const uint8_t *q, uint32_t body) {
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(subsys, cmd_of(q), kHdr + body));
  return r ? r + kHdr : nullptr;
}

// A test service is live only when its enable file begins with '1' when
// the service starts.
inline bool enabled_by_file(const char *path) {
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return false;
  char c = 0;
  const bool on = efs_read(fd, &c, 1) == 1 && c == '1';
  efs_close(fd);
  return on;
}

}  // namespace diag_wire

#endif
