// Bounded copy used by platform code in place of an unbounded copy, and two
// tiny shared helpers.
#include <cstring>

#include "zelt.h"

extern "C" size_t memscpy(void *dst, size_t dst_size, const void *src, size_t src_size) {
  const size_t n = dst_size < src_size ? dst_size : src_size;
  // A null buffer with a nonzero size is a caller bug; copying nothing keeps
  // the image alive and the count tells the caller nothing was copied.
  if (n == 0 || dst == nullptr || src == nullptr) return 0;
  std::memmove(dst, src, n);
  return n;
}

extern "C" uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }

extern "C" int return_zero_stub(void) { return 0; }
