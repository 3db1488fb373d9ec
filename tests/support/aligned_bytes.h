// Byte buffers on the 128-octet boundary the flash controller transfers by
// DMA: page buffers a test hands to the file system's device layer, which
// refuses any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace testsupport {

template <typename T, std::size_t kAlign>
struct AlignedAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = AlignedAllocator<U, kAlign>;
  };
  AlignedAllocator() = default;
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U, kAlign> &) {}
  T *allocate(std::size_t n) { return static_cast<T *>(::operator new(n * sizeof(T), std::align_val_t{kAlign})); }
  void deallocate(T *p, std::size_t) { ::operator delete(p, std::align_val_t{kAlign}); }
  bool operator==(const AlignedAllocator &) const { return true; }
  bool operator!=(const AlignedAllocator &) const { return false; }
};

constexpr std::size_t kDmaAlign = 128;
using AlignedBytes = std::vector<uint8_t, AlignedAllocator<uint8_t, kDmaAlign>>;

}  // namespace testsupport
