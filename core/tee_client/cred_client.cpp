// The credential manager's client (ymra_cred.h): one call into the secure
// world through a transfer page the secure world writes, copied out and
// wiped under the client's mutex.
#include "ymra_cred.h"

#include <atomic>
#include <cstring>

#include "msg.h"
#include "rtos/rtos.h"
#include "scm.h"
#include "secure/secure_cred.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_mem.h"

namespace {

#define CRED_MSG(...) MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_MED, __VA_ARGS__)

static_assert(YMRA_CRED_LWM2M_RECORD_BYTES == SECURE_CRED_RECORD_BYTES, "the record the service fills");

std::atomic<ymra_cred_file_reader> g_file_reader{nullptr};
uint8_t *g_va = nullptr;
uint32_t g_pa = 0;
zelt_mutex_t g_mutex;
bool g_mutex_made = false;

// The transfer page and the mutex are the boot's (the page comes from its
// memory map); the installed file reader is kept.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_va = nullptr;
  g_pa = 0;
  g_mutex_made = false;
});

void wipe(volatile uint8_t *p, uint32_t n) {
  while (n--) *p++ = 0;
}

}  // namespace

extern "C" int32_t ymra_cred_get_lwm2m_keys(uint8_t *record) {
  if (!record) return 0;
  std::memset(record, 0, YMRA_CRED_LWM2M_RECORD_BYTES);
  if (const ymra_cred_file_reader file = g_file_reader.load(std::memory_order_acquire)) {
    if (file(record) == 1) return 1;
    std::memset(record, 0, YMRA_CRED_LWM2M_RECORD_BYTES);
  }
  const bool threaded = rtos_thread_identify() != nullptr;
  if (threaded && !g_mutex_made) g_mutex_made = zelt_pimutex_init(&g_mutex) == 0;
  if (threaded && !g_mutex_made) return 0;
  zelt_lock_guard<zelt_mutex_t> lock(g_mutex, threaded);
  if (!g_va) {
    zelt_mem_region_t r = nullptr;
    zelt_mem_region_attr_t got;
    if (zelt_mem_region_create_uncached(&r, ZELT_MEM_PAGE_SIZE, &got) != 0) {
      CRED_MSG("cred: cannot open the service");
      return 0;
    }
    g_va = reinterpret_cast<uint8_t *>(got.virtaddr);
    g_pa = got.physaddr;
  }
  scm_desc d{};
  d.arginfo = 2;
  d.args[0] = g_pa;
  d.args[1] = YMRA_CRED_LWM2M_RECORD_BYTES;
  const int rc = scm_call2_retry(SECURE_FN_CRED_LWM2M_KEYS, &d);
  const bool filled = rc == 0 && d.ret[0] == 1;
  if (filled) std::memcpy(record, g_va, YMRA_CRED_LWM2M_RECORD_BYTES);
  wipe(g_va, YMRA_CRED_LWM2M_RECORD_BYTES);
  if (rc != 0) CRED_MSG("cred: personalisation record not read %d", rc);
  return filled ? 1 : 0;
}

extern "C" void ymra_cred_file_reader_set(ymra_cred_file_reader reader) {
  g_file_reader.store(reader, std::memory_order_release);
}
