// The start-up memory map of this chip: the physical pools, the virtual
// address space, the static device table and the image's own mappings, and
// the cold-start build that turns them into page tables.
#include <array>
#include <cstring>

#include "hw/hw.h"
#include "memheap.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_mem.h"
#include "zelt_mem_region_internal.h"
#include "zelt_page_table.h"
#include "zelt_range.h"
#include "zelt_report.h"

namespace zelt_mem_internal {

// ---- pools (base, size of every range; size 0 is a free slot) ----------
const PoolConfig kPoolTable[kPoolCount] = {
    {ZELT_MEM_DEFAULT_POOL, {{0x81B6D000u, 0x80000u}}},  // + the heap area at start-up
    {"HWIO_POOL",
     {{0x0u, 0x100000u},        {0x200000u, 0x100000u},  {0x400000u, 0x200000u},
      {0x700000u, 0x100000u},   {0x1000000u, 0x400000u}, {0x1800000u, 0x400000u},
      {0x1E00000u, 0x100000u},  {0x2000000u, 0x1C00000u}, {0x4000000u, 0x800000u},
      {0x6000000u, 0x100000u},  {0x7700000u, 0x300000u}, {0x7C00000u, 0x100000u},
      {0x8000000u, 0x100000u},  {0x8800000u, 0x100000u}, {0xB000000u, 0x200000u},
      {0x8600000u, 0x29000u},   {0x9002000u, 0x2000u},   {0xC0000u, 0x14000u}}},
    {"STATIC_POOL",
     {{0x80000000u, 0x1E22000u}, {0x8600000u, 0x29000u}, {0x81E52000u, 0x6E000u},
      {0x9280000u, 0x1000u}, {0x81E22000u, 0x1F400u}}},
    {"OEM_POOL", {{0x81BF6000u, 0x14C000u}, {0x81BED000u, 0x9000u}}},
    {"FOTA_POOL", {{0x80000000u, 0x1240000u}}},
    // Buffers the trusted-environment driver shares with the secure world.
    {ZELT_MEM_VESKCOM_POOL, {{0x81D42000u, 0xE0000u}}},
};

// Memory regions of other masters that the image is told about (id, base,
// size): the secure world's application region.
struct MemRegionInfo {
  uint32_t id, base, size;
};
constexpr MemRegionInfo kMemRegions[] = {
    {ZELT_MEM_REGION_TZ_APPS, 0x87C00000u, 0x00400000u},
};

// 0x1000 up to 0x40000000 and 0x60000000 up to 0xFF000000; the top 16 MiB
// of the address space are not in it.
const PoolRange kVirtualSpace[2] = {{0x1000u, 0x3FFFF000u}, {0x60000000u, 0x9F000000u}};

// ---- static device table ---------------------------------------------------
// Each entry packs, word 0: virtual page number (bits 0-19), permission
// (20-23), cache attribute (24-29), low 2 bits of the page count (30-31);
// word 1: high bits of the page count (0-11), physical page number (12-31).
constexpr uint32_t kDevPerm = ZELT_MEM_PERM_RW, kDevAttr = ZELT_MEM_ATTR_SHARED_DEVICE;

constexpr std::array<uint32_t, 2> dev(uint32_t pa, uint32_t size) {
  const uint32_t pages = size >> 12, page = pa >> 12;
  return {page | kDevPerm << 20 | kDevAttr << 24 | (pages & 3u) << 30, (pages >> 2) | page << 12};
}

#define DEV(pa, size) {dev(pa, size)[0], dev(pa, size)[1]}
const uint32_t kStaticDeviceTable[kStaticDevices][2] = {
    DEV(0x00022000u, 0x1000u),   DEV(0x00024000u, 0x4000u),   DEV(0x00030000u, 0x10000u),
    DEV(0x00040000u, 0x40000u),  DEV(0x00080000u, 0x40000u),  DEV(0x000C0000u, 0x14000u),
    DEV(0x000D4000u, 0x2C000u),  DEV(0x00200000u, 0x100000u), DEV(0x00400000u, 0x100000u),
    DEV(0x00500000u, 0x80000u),  DEV(0x00580000u, 0x80000u),  DEV(0x00700000u, 0x10000u),
    DEV(0x00710000u, 0x10000u),  DEV(0x00720000u, 0xE0000u),  DEV(0x01000000u, 0x100000u),
    DEV(0x01100000u, 0x100000u), DEV(0x01200000u, 0x100000u), DEV(0x01300000u, 0x100000u),
    DEV(0x01800000u, 0x100000u), DEV(0x01900000u, 0x100000u), DEV(0x01A00000u, 0x100000u),
    DEV(0x01B00000u, 0x100000u), DEV(0x01E00000u, 0x1000u),   DEV(0x01E01000u, 0x1000u),
    DEV(0x01E02000u, 0xE000u),   DEV(0x01E10000u, 0xF0000u),  DEV(0x02000000u, 0x1C00000u),
    DEV(0x04000000u, 0x200000u), DEV(0x04200000u, 0x200000u), DEV(0x04400000u, 0x200000u),
    DEV(0x04600000u, 0x200000u), DEV(0x06000000u, 0x40000u),  DEV(0x06040000u, 0x40000u),
    DEV(0x06080000u, 0x40000u),  DEV(0x060C0000u, 0x40000u),  DEV(0x07700000u, 0x100000u),
    DEV(0x07800000u, 0x100000u), DEV(0x07900000u, 0x80000u),  DEV(0x07980000u, 0x80000u),
    DEV(0x07C00000u, 0x10000u),  DEV(0x07C10000u, 0x10000u),  DEV(0x07C20000u, 0x20000u),
    DEV(0x07C40000u, 0xC0000u),  DEV(0x08000000u, 0x80000u),  DEV(0x08080000u, 0x40000u),
    DEV(0x080C0000u, 0x40000u),  DEV(0x08600000u, 0x10000u),  DEV(0x08610000u, 0x10000u),
    DEV(0x08620000u, 0x9000u),   DEV(0x08800000u, 0x40000u),  DEV(0x08840000u, 0x40000u),
    DEV(0x08880000u, 0x80000u),  DEV(0x09002000u, 0x1000u),   DEV(0x09003000u, 0x1000u),
    DEV(0x0B000000u, 0x200000u),
};
#undef DEV

}  // namespace zelt_mem_internal

extern "C" int zelt_getMemRegionInfo(uint32_t region_id, uint32_t *addr, uint32_t *size) {
  if (!addr || !size) return ZELT_EINVALID;
  for (const auto &r : zelt_mem_internal::kMemRegions)
    if (r.id == region_id) {
      *addr = r.base;
      *size = r.size;
      return ZELT_EOK;
    }
  return ZELT_EINVALID;
}

namespace zelt_mem_internal {

void heap_area(uint32_t *start, uint32_t *size) {
  const uint32_t s = (ZELT_IMAGE_END + ZELT_MEM_PAGE_SIZE - 1) & ~(ZELT_MEM_PAGE_SIZE - 1);
  *start = s;
  *size = s < ZELT_HEAP_LIMIT ? ZELT_HEAP_LIMIT - s : 0;
}

namespace {

constexpr uint32_t kKernelAttr = ZELT_MEM_ATTR_WRITEBACK;

bool g_built;
zelt_mem_region_t g_heap_region;
uint32_t g_table_builds;  // cold starts build the tables; warm starts must not
// The tables and region records live in the boot's RAM and heap: a new boot
// builds the map again on its first use (a cold start builds it at once).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_built = false;
  g_heap_region = nullptr;
  g_table_builds = 0;
});

void map_static_devices() {
  zelt_mem_pool_t hwio = &pool_slots()[1].pool;
  for (uint32_t i = kStaticDevices; i-- > 0;) {
    const uint32_t w0 = kStaticDeviceTable[i][0], w1 = kStaticDeviceTable[i][1];
    const uint32_t va = (w0 & 0xFFFFFu) << 12, pa = (w1 >> 12) << 12;
    const uint32_t pages = (w0 >> 30) | (w1 & 0xFFFu) << 2;
    zelt_mem_region_attr_t a;
    zelt_mem_region_attr_init(&a);
    a.mapping = ZELT_MEM_MAP_CONTIGUOUS;
    a.cache_attr = (uint8_t)((w0 >> 24) & 0x3Fu);
    a.perm = (uint8_t)((w0 >> 20) & 0xFu);
    a.physaddr = pa;
    a.virtaddr = va;
    zelt_mem_region_t r;
    if (zelt_mem_region_create(&r, pages << 12, hwio, &a) != 0) ZELT_FATAL_AT("mem_init", 214, va, pa, pages);
  }
}

void map_kernel(uint32_t start, uint32_t end, uint32_t perm, uint32_t line) {
  // The image's virtual range leaves the free space, so no region lands on it.
  if (!mem_range_take_at(virtual_space(), end - start, start) ||
      pgt_map_range(start, start, end - start, kKernelAttr, perm, ZELT_ASID_KERNEL) != 0)
    ZELT_FATAL_AT("mem_init", line, start, end, perm);
}

}  // namespace

bool map_built() { return g_built; }

void map_build(bool force) {
  if (g_built && !force) return;
  uint32_t heap_start, heap_size;
  heap_area(&heap_start, &heap_size);
  if (ZELT_IMAGE_END > ZELT_HEAP_LIMIT) ZELT_FATAL_AT("mem_init", 332, ZELT_IMAGE_END, 0, 0);
  g_built = true;  // the region calls below run on the map being built
  g_heap_region = nullptr;
  pgt_reset();
  mem_caches_init();
  map_static_devices();
  map_kernel(ZELT_IMAGE_LOAD, ZELT_IMAGE_DATA, ZELT_MEM_PERM_X, 350);
  map_kernel(ZELT_IMAGE_DATA, ZELT_IMAGE_DATA_END, ZELT_MEM_PERM_RW, 356);
  map_kernel(ZELT_IMAGE_DATA_END, ZELT_IMAGE_END, ZELT_MEM_PERM_R, 362);
  // The heap's pages leave the default pool with the map itself: the heap
  // may come up (and take a page for its key draw) before the kernel's
  // memory initialisation, and must never be handed its own pages.
  if (heap_region_create() != ZELT_EOK) ZELT_FATAL_AT("mem_init", 368, heap_start, heap_size, 0);
}

int heap_region_create() {
  if (g_heap_region) return ZELT_EOK;
  uint32_t start, size;
  heap_area(&start, &size);
  zelt_mem_pool_t pool;
  if (zelt_mem_pool_attach(ZELT_MEM_DEFAULT_POOL, &pool) != 0) return ZELT_ENOMEM;
  zelt_mem_region_attr_t a;
  zelt_mem_region_attr_init(&a);
  a.mapping = ZELT_MEM_MAP_CONTIGUOUS;
  a.cache_attr = ZELT_MEM_ATTR_WRITEBACK;
  a.perm = ZELT_MEM_PERM_RW;
  a.physaddr = start;
  return zelt_mem_region_create(&g_heap_region, size, pool, &a) == 0 ? ZELT_EOK : ZELT_ENOMEM;
}

}  // namespace zelt_mem_internal


extern "C" {

uint32_t zelt_page_tables_build_count(void) { return zelt_mem_internal::g_table_builds; }

uint32_t zelt_page_tables_build(void) {
  using namespace zelt_mem_internal;
  g_table_builds++;
  map_build(true);
  uint32_t start, size;
  heap_area(&start, &size);
  mem_heap_default_area_publish(hw_phys_ptr(start, size), size);
  return pgt_l1_base(ZELT_ASID_KERNEL);
}

int zelt_regions_init(void) {
  using namespace zelt_mem_internal;
  if (!map_built()) map_build(false);
  return heap_region_create();
}

}  // extern "C"
