// Bounded copy used by platform code in place of an unbounded copy, the
// clearing of large areas, the boot resets' restore of a boot's state, and
// two tiny shared helpers.
#include <cstdint>
#include <cstring>

#include "hw/hw.h"
#include "zelt.h"
#include "zelt_boot.h"

extern "C" size_t memscpy(void *dst, size_t dst_size, const void *src, size_t src_size) {
  const size_t n = dst_size < src_size ? dst_size : src_size;
  // A null buffer with a nonzero size is a caller bug; copying nothing keeps
  // the image alive and the count tells the caller nothing was copied.
  if (n == 0 || dst == nullptr || src == nullptr) return 0;
  std::memmove(dst, src, n);
  return n;
}

namespace {
bool all_zero(const uint8_t *b, size_t k) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + sizeof any <= k; i += sizeof any) {
    uint64_t w;
    std::memcpy(&w, b + i, sizeof w);
    any |= w;
  }
  for (; i < k; i++) any |= b[i];
  return any == 0;
}
}  // namespace

// A large area of RAM (a heap, a new region) is handed back to the memory
// controller, which zeroes it without the core touching a page: the host
// gives the pages back and they read as zeroes, costing nothing until
// written. Elsewhere chunk by chunk: one that reads all zero is left alone,
// so a page nobody wrote stays untouched. A page whose chunk is written is
// in memory already: the rest of that page is cleared without being read
// first (a heap block used before, the common case, costs one pass).
extern "C" void zelt_mem_clear(void *p, size_t n) {
  constexpr size_t kChunk = 256;
  constexpr size_t kPage = 4096;
  constexpr size_t kControllerClear = 64 * 1024;
  auto *b = static_cast<uint8_t *>(p);
  if (n >= kControllerClear && n <= UINT32_MAX) {
    const uint32_t pa = hw_phys_addr(p);
    if (pa != 0 && hw_phys_zero(pa, static_cast<uint32_t>(n)) == 0) return;
  }
  while (n > 0) {
    const size_t k = n < kChunk ? n : kChunk;
    if (all_zero(b, k)) {
      b += k;
      n -= k;
      continue;
    }
    const size_t to_page = kPage - (reinterpret_cast<uintptr_t>(b) & (kPage - 1));
    const size_t m = n < to_page ? n : to_page;
    std::memset(b, 0, m);
    b += m;
    n -= m;
  }
}

extern "C" void zelt_boot_restore_bytes(void *state, const void *fresh, size_t n) {
  constexpr size_t kChunk = 256;
  auto *d = static_cast<uint8_t *>(state);
  const auto *f = static_cast<const uint8_t *>(fresh);
  for (size_t at = 0; at < n; at += kChunk) {
    const size_t k = n - at < kChunk ? n - at : kChunk;
    if (std::memcmp(d + at, f + at, k) != 0) std::memcpy(d + at, f + at, k);
  }
}

extern "C" uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }

extern "C" int return_zero_stub(void) { return 0; }
