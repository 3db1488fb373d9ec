// Crash-dump table and the product dump's regions. Every failure of the
// set-up is a fatal error (with its line also as first parameter), so a
// module that boots with a table always publishes a valid one. The table is
// cleaned from the data cache after each change: the boot loader reads it
// from memory after the reset.
#include "product_dump.h"

#include <cstring>

#include "crash_dump.h"
#include "err.h"
#include "hw/hw.h"
#include "memheap.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_mem.h"

namespace {

// Static structures at the end of the image's data, beside the crash record.
constexpr uint32_t kTopLevelPa = 0x813BC000u;
constexpr uint32_t kProductBufferPa = 0x813BC800u;
constexpr uint32_t kCacheClean = 0, kDataCache = 1;
// The words of a caller's entry that reach the table: id, type, address.
constexpr uint32_t kCopiedWords[] = {0, 9, 10, 11};

constexpr uint16_t kLineAlloc = 236, kLineTablePa = 247, kLineRegister = 260;
constexpr uint16_t kLineDescAlloc = 165, kLineDescPa = 175, kLineRegionPa = 187, kLineAdd = 198;

uint8_t *g_table;  // second-level table, from the default heap
uint32_t g_published_pa;
zelt_mutex_t g_mutex;
bool g_mutex_ready;
// The table, its publication and the lock belong to one boot: the next boot
// builds them again in its own heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_table = nullptr;
  g_published_pa = 0;
  g_mutex = zelt_mutex_t{};
  g_mutex_ready = false;
});

void wr32(uint8_t *b, uint32_t v) {
  for (int i = 0; i < 4; i++) b[i] = (uint8_t)(v >> (8 * i));
}
uint32_t rd32(const uint8_t *b) {
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

uint8_t *fixed(uint32_t pa, uint32_t size, uint8_t *host_fallback) {
  if (auto *p = static_cast<uint8_t *>(hw_phys_ptr(pa, size))) return p;
  return host_fallback;
}

uint8_t *top_level() {
  static uint8_t host[BOOT_DUMP_TABLE_BYTES];
  return fixed(kTopLevelPa, BOOT_DUMP_TABLE_BYTES, host);
}

void clean(const void *p, uint32_t size) {
  zelt_mem_cache_clean(reinterpret_cast<uintptr_t>(p), size, kCacheClean, kDataCache);
}

// A zeroed region descriptor {address, size} from the default heap, added to
// the table under id; the descriptor lives as long as the table.
void add_region(uint32_t id, const void *region, uint32_t size) {
  auto *desc = static_cast<uint8_t *>(zelt_calloc(1, BOOT_DUMP_DESC_BYTES));
  if (!desc) ERR_FATAL_AT("product_dump", kLineDescAlloc, kLineDescAlloc, 0, 0);
  const uint32_t region_pa = hw_phys_addr(region);
  if (!region_pa) ERR_FATAL_AT("product_dump", kLineRegionPa, kLineRegionPa, 0, 0);
  wr32(desc + BOOT_DUMP_DESC_ADDR, region_pa);
  wr32(desc + BOOT_DUMP_DESC_SIZE, size);
  clean(desc, BOOT_DUMP_DESC_BYTES);
  const uint32_t desc_pa = hw_phys_addr(desc);
  if (!desc_pa) ERR_FATAL_AT("product_dump", kLineDescPa, kLineDescPa, 0, 0);
  uint32_t entry[BOOT_DUMP_ENTRY_WORDS] = {};
  entry[BOOT_DUMP_ENTRY_ID / 4] = id;
  entry[BOOT_DUMP_ENTRY_TYPE / 4] = BOOT_DUMP_TYPE_REGION;
  entry[BOOT_DUMP_ENTRY_ADDR / 4] = desc_pa;
  if (!dump_table_add(entry)) ERR_FATAL_AT("product_dump", kLineAdd, kLineAdd, 0, 0);
}

}  // namespace

extern "C" {

uint8_t *product_buffer(void) {
  static uint8_t host[PRODUCT_BUFFER_BYTES];
  return fixed(kProductBufferPa, PRODUCT_BUFFER_BYTES, host);
}

const uint8_t *dump_table(void) { return g_table; }
uint32_t dump_top_level_pa(void) { return g_published_pa; }

int dump_table_add(const uint32_t entry[12]) {
  if (!g_table || !entry) return 0;
  const uint32_t n = rd32(g_table + BOOT_DUMP_OFF_COUNT);
  if (n >= BOOT_DUMP_TABLE_MAX_ENTRIES) return 0;
  uint8_t *e = g_table + BOOT_DUMP_OFF_ENTRIES + n * BOOT_DUMP_ENTRY_BYTES;
  std::memset(e, 0, BOOT_DUMP_ENTRY_BYTES);
  for (uint32_t w : kCopiedWords) wr32(e + 4 * w, entry[w]);
  wr32(g_table + BOOT_DUMP_OFF_COUNT, n + 1);
  clean(g_table, BOOT_DUMP_TABLE_BYTES);
  return 1;
}

int product_dump_add_buffer(void) {
  add_region(BOOT_DUMP_ID_PRODUCT_BUFFER, product_buffer(), PRODUCT_BUFFER_BYTES);
  return 1;
}

int product_dump_register(const uint8_t *desc, uint32_t count, uint32_t desc_pa) {
  if (!desc || count == 0 || !desc_pa) return 0;
  product_dump_add_buffer();
  add_region(BOOT_DUMP_ID_CRASH_RECORD, err_crash_record(), ERR_CRASH_RECORD_SIZE);
  return 1;
}

int dump_table_init(void) {
  if (g_table) return 1;
  if (hw_read32(BOOT_DUMP_COOKIE_PA) != BOOT_DUMP_COOKIE_SYDB) {
    // The boot loader takes dumps from the next boot on.
    hw_write32(BOOT_DUMP_COOKIE_PA, BOOT_DUMP_COOKIE_SYDB);
    return 0;
  }
  auto *table = static_cast<uint8_t *>(zelt_calloc(1, BOOT_DUMP_TABLE_BYTES));
  if (!table) ERR_FATAL_AT("product_dump", kLineAlloc, kLineAlloc, 0, 0);
  wr32(table + BOOT_DUMP_OFF_VERSION, BOOT_DUMP_TABLE_VERSION);
  const uint32_t table_pa = hw_phys_addr(table);
  if (!table_pa) ERR_FATAL_AT("product_dump", kLineTablePa, kLineTablePa, 0, 0);
  g_table = table;

  uint8_t *top = top_level();
  std::memset(top, 0, BOOT_DUMP_TABLE_BYTES);
  wr32(top + BOOT_DUMP_OFF_VERSION, BOOT_DUMP_TABLE_VERSION);
  wr32(top + BOOT_DUMP_OFF_COUNT, 1);
  wr32(top + BOOT_DUMP_OFF_ENTRIES + BOOT_DUMP_ENTRY_TYPE, BOOT_DUMP_TYPE_TABLE);
  wr32(top + BOOT_DUMP_OFF_ENTRIES + BOOT_DUMP_ENTRY_ADDR, table_pa);
  const uint32_t top_pa = hw_phys_addr(top);
  if (!product_dump_register(top, 1, top_pa))
    ERR_FATAL_AT("product_dump", kLineRegister, kLineRegister, 0, 0);
  clean(table, BOOT_DUMP_TABLE_BYTES);
  clean(top, BOOT_DUMP_TABLE_BYTES);
  return 1;
}

void product_dump_mutex_init(void) {
  if (!g_mutex_ready) {
    zelt_pimutex_init(&g_mutex);
    g_mutex_ready = true;
  }
}
void product_dump_lock(void) { zelt_pimutex_lock(&g_mutex); }
void product_dump_unlock(void) { zelt_pimutex_unlock(&g_mutex); }

void product_dump_publish(void) {
  g_published_pa = hw_phys_addr(top_level());
  hw_write32(BOOT_DUMP_COOKIE_PA, g_published_pa);
}

void product_dump_init(void) {
  product_dump_lock();
  // Only a table that exists is published: without one the cookie keeps
  // "SYDB" so the boot loader offers the table on the next boot.
  if (dump_table_init()) product_dump_publish();
  product_dump_unlock();
}

void product_buffer_init(void) {
  product_dump_mutex_init();
  product_dump_init();
}

}  // extern "C"
