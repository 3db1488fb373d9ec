// Random bytes for heap keys, from the secure world's random-number
// service.
//
// The secure world writes into physical memory, so the buffer needs a
// physical address: a buffer inside a memory region or elsewhere in
// simulated RAM is used as it is; any other buffer (host memory, such as a
// caller's stack) is served through a one-page bounce region taken once a
// boot from the default physical pool. Draws happen only while heaps are
// created; two draws racing for the bounce page at worst see each other's
// random bytes.
#include <algorithm>

#include "hw/hw.h"
#include "scm.h"
#include "zelt_boot.h"
#include "zelt_heap_internal.h"
#include "zelt_mem.h"

namespace {

constexpr uint32_t kRandomFn = 0x02001001u;
constexpr uint32_t kCacheClean = 0, kCacheInvalidate = 1, kDataCache = 1;

uint8_t *g_bounce;
uint32_t g_bounce_pa;

// The bounce page is a region of one boot: the next boot's pool hands its
// page out again (it went to the trusted OS's log ring, whose header the
// heap keys' random bytes then overwrote), so each boot takes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_bounce = nullptr;
  g_bounce_pa = 0;
});

uint32_t phys_of(const void *p) {
  const uint32_t pa = zelt_lookup_physaddr(reinterpret_cast<uintptr_t>(p));
  return pa ? pa : hw_phys_addr(p);
}

bool bounce_ready() {
  if (g_bounce) return true;
  zelt_mem_region_t r = nullptr;
  zelt_mem_region_attr_t got;
  if (zelt_mem_region_create_uncached(&r, ZELT_MEM_PAGE_SIZE, &got) != 0) return false;
  g_bounce_pa = got.physaddr;
  g_bounce = reinterpret_cast<uint8_t *>(got.virtaddr);
  return true;
}

void draw(uint8_t *buf, uint32_t pa, uint32_t len) {
  const auto va = reinterpret_cast<uintptr_t>(buf);
  if (zelt_mem_cache_clean(va, len, kCacheClean, kDataCache) != 0) HEAP_FATAL(471, buf, len);
  const int rc = scm_random_fill(kRandomFn, pa, len);
  if (rc != 0) HEAP_FATAL(488, static_cast<uint32_t>(rc), len);
  if (zelt_mem_cache_clean(va, len, kCacheInvalidate, kDataCache) != 0) HEAP_FATAL(495, buf, len);
}

}  // namespace

extern "C" void mem_heap_random_fill(void *buf, uint32_t len) {
  if (!buf) HEAP_FATAL(448, 0, len);
  if (len == 0) return;
  auto *out = static_cast<uint8_t *>(buf);
  if (const uint32_t pa = phys_of(buf); pa && phys_of(out + len - 1) == pa + len - 1) {
    draw(out, pa, len);
    return;
  }
  // No physical address: through the bounce page, a page at a time.
  if (!bounce_ready()) HEAP_FATAL(488, static_cast<uint32_t>(SCM_ENOBUFFER), len);
  while (len) {
    const uint32_t n = std::min(len, ZELT_MEM_PAGE_SIZE);
    draw(g_bounce, g_bounce_pa, n);
    std::memcpy(out, g_bounce, n);
    out += n;
    len -= n;
  }
}
