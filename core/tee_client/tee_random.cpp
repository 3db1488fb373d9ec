// Random bytes from the trusted OS's generator through one secure monitor
// call. The trusted OS writes into physical memory, so the bytes land in a
// 512-byte buffer of an uncached region first; the buffer is cleared after
// every call so no drawn value stays behind in it.
#include "tee_random.h"

#include <cstring>

#include "msg.h"
#include "rtos/rtos.h"
#include "scm.h"
#include "zelt.h"
#include "zelt_mem.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kRandomFn = 0x02000A01u;
constexpr uint32_t kCacheClean = 0, kCacheInvalidate = 1, kDataCache = 1;

#define PRNG_MSG(...) MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_MED, __VA_ARGS__)

zelt_mutex_t g_mutex;
bool g_mutex_made = false;
uint8_t *g_buf = nullptr;  // VESK_PRNG_MAX_BYTES in simulated RAM
uint32_t g_buf_pa = 0;

// The buffer lay in the last boot's memory and the mutex was its kernel's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_mutex = zelt_mutex_t{};
  g_mutex_made = false;
  g_buf = nullptr;
  g_buf_pa = 0;
});

bool buffer_ready() {
  if (g_buf) return true;
  zelt_mem_region_t r = nullptr;
  zelt_mem_region_attr_t got;
  if (zelt_mem_region_create_uncached(&r, ZELT_MEM_PAGE_SIZE, &got) != 0) return false;
  g_buf = reinterpret_cast<uint8_t *>(got.virtaddr);
  g_buf_pa = got.physaddr;
  return true;
}

int draw(uint32_t len) {
  const auto va = reinterpret_cast<uintptr_t>(g_buf);
  if (zelt_mem_cache_clean(va, len, kCacheClean, kDataCache) != 0) {
    PRNG_MSG("prng: cache flush failed, length %d", len);
    return -1;
  }
  const int rc = scm_random_fill(kRandomFn, g_buf_pa, len);
  if (rc != 0) {
    PRNG_MSG("prng: secure call failed %d, length %d", rc, len);
    return -1;
  }
  if (zelt_mem_cache_clean(va, len, kCacheInvalidate, kDataCache) != 0) {
    PRNG_MSG("prng: cache invalidate failed, length %d", len);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int vesk_prng_get_data(uint32_t len, uint8_t *out) {
  if (!out || len > VESK_PRNG_MAX_BYTES) {
    PRNG_MSG("prng: refused, length %d", len);
    return -1;
  }
  // Kernel threads share the buffer under the mutex; code that runs before
  // the kernel (start-up, host tools) has nothing to share it with.
  const bool threaded = rtos_thread_identify() != nullptr;
  if (threaded && !g_mutex_made) {
    if (zelt_pimutex_init(&g_mutex) != 0) return -1;
    g_mutex_made = true;
  }
  zelt_lock_guard lock(g_mutex, threaded);
  if (!buffer_ready()) {
    PRNG_MSG("prng: no buffer");
    return -1;
  }
  if (len == 0) return 0;
  const int rc = draw(len);
  if (rc == 0) std::memcpy(out, g_buf, len);
  // Whatever happened, the drawn bytes do not stay in the shared buffer.
  volatile uint8_t *v = g_buf;
  for (uint32_t i = 0; i < len; i++) v[i] = 0;
  return rc;
}
