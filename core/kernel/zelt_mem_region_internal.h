// Private links between the region layer and its start-up memory map.
#ifndef ZELT_MEM_REGION_INTERNAL_H
#define ZELT_MEM_REGION_INTERNAL_H

#include <cstdint>

#include "zelt_mem.h"
#include "zelt_range.h"

// A physical pool: its name, then the allocator; the handle callers hold is
// the address of the allocator part.
struct zelt_mem_pool {
  mem_range_alloc alloc;
};

namespace zelt_mem_internal {

constexpr uint32_t kPoolCount = 6;
constexpr uint32_t kPoolNameBytes = 32;
constexpr uint32_t kPoolRangeSlots = 20;

struct PoolSlot {
  char name[kPoolNameBytes];
  zelt_mem_pool pool;
};

struct PoolRange {
  uint32_t base;
  uint32_t size;
};
struct PoolConfig {
  const char *name;
  PoolRange ranges[kPoolRangeSlots];  // size 0: free slot
};

// Memory-map data (zelt_mem_region_map.cpp).
extern const PoolConfig kPoolTable[kPoolCount];
extern const PoolRange kVirtualSpace[2];
constexpr uint32_t kStaticDevices = 55;
extern const uint32_t kStaticDeviceTable[kStaticDevices][2];
void heap_area(uint32_t *start, uint32_t *size);

PoolSlot *pool_slots();
mem_range_alloc *virtual_space();
// Builds the map (cold start, or on first use); idempotent unless forced.
void map_build(bool force);
bool map_built();
// The default heap's region (once per build); 0 or -3.
int heap_region_create();

}  // namespace zelt_mem_internal

#endif
