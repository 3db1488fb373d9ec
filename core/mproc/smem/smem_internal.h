// Partition descriptors of the shared-memory driver (private).
#pragma once

#include <cstdint>

namespace smem {

// One per remote processor id; slot 0 holds the common partition. A size of
// 0 means there is no partition with that processor.
struct smem_partition_info {
  uint8_t *header;
  uint32_t offset;
  uint32_t size;
  uint32_t cacheline;
  uint32_t offset_free_uncached;
  uint32_t offset_free_cached;
  uint32_t uncached_mapped_end;  // bytes from the partition start
  uint32_t cached_mapped_start;
  uint32_t uncached_count;
  uint32_t cached_count;
};

smem_partition_info *partition(uint32_t host);

}  // namespace smem
