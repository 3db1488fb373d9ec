// The factory record: the first 992 bytes of the flash partition "ico"
// (the calibration partition, whose header group the record is), written at
// production (on this board: when the partition is blank; platform/board).
// Read once a boot through the flash driver into a module-wide cache;
// fields are addressed by selector with the sizes and offsets of the
// record's version.
#include <cstdlib>
#include <cstring>

#include "flash.h"
#include "ymra_info.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint8_t kHwNotLoaded = 0xFF;
constexpr uint32_t kHwLoadAttempts = 10;

constexpr uint32_t kVersionOffset = 2;
constexpr uint32_t kPageBytesMax = 4096;

struct Field {
  uint16_t size, offset;
  uint8_t min_version, max_version;  // present for versions min..max
};

// Selector -> field; 12 and 14 depend on the version (field_of below).
constexpr Field kFields[ICO_ITEM_COUNT] = {
    {2, 0, 0, 255},   {1, 2, 0, 255},   {4, 3, 0, 255},   {8, 7, 0, 255},   {2, 15, 0, 255},  {2, 17, 0, 255},
    {17, 19, 0, 255}, {25, 36, 0, 255}, {32, 61, 0, 255}, {2, 93, 0, 3},    {4, 95, 0, 255},  {8, 99, 4, 255},
    {32, 107, 3, 255}, {2, 139, 6, 255}, {32, 141, 8, 255}, {3, 173, 10, 255}, {1, 176, 11, 255},
};

zelt_lazy_pimutex g_lock;
bool g_cached = false;
uint8_t g_record[ICO_RECORD_BYTES];

// The four hardware-configuration bytes; byte 1 reads kHwNotLoaded until
// they are loaded.
constexpr uint8_t kHwConfigUnloaded[4] = {0, kHwNotLoaded, 0, 0};
uint8_t g_hw_config[4] = {0, kHwNotLoaded, 0, 0};
zelt_lazy_pimutex g_hw_config_lock;

// The cache is read from the flash of the board a boot runs on: a later
// boot reads its own board's record again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_cached = false;
  std::memset(g_record, 0, sizeof g_record);
  std::memcpy(g_hw_config, kHwConfigUnloaded, sizeof g_hw_config);
});

bool load() {
  flash_handle *h = nullptr;
  if (flash_dal_attach(FLASH_DEVICE_ID, &h) != 0) return false;
  bool ok = false;
  flash_info info{};
  if (flash_dal_device_init(h) == 0 && flash_nand_open_partition(h, "ico") == 0 && flash_get_info(h, &info) == 0 &&
      info.page_size_bytes >= ICO_RECORD_BYTES && info.page_size_bytes <= kPageBytesMax) {
    static uint8_t page[kPageBytesMax];
    flash_mem_desc_buf buf{page, info.page_size_bytes, 1, nullptr, 0, 0};
    flash_page_iovec iov{0, 1, info.page_size_bytes, 0};
    if (flash_read_pages(h, FLASH_MAIN, &buf, &iov) == FLASH_DEVICE_DONE) {
      std::memcpy(g_record, page, ICO_RECORD_BYTES);
      ok = true;
    }
  }
  flash_dal_detach(h);
  return ok;
}

bool field_of(uint32_t selector, uint8_t version, Field &f) {
  if (selector >= ICO_ITEM_COUNT) return false;
  f = kFields[selector];
  if (selector == 12 && version == 3) f.offset = 99;
  if (selector == 14 && version >= 9) f.size = 32;
  if (selector == 14 && version == 8) f.size = 16;
  return version >= f.min_version && version <= f.max_version;
}

}  // namespace

extern "C" {

int ico_record_read(const uint8_t **record) {
  if (!record) return 0;
  zelt_pimutex_guard g(g_lock.get());
  if (!g_cached) g_cached = load();
  if (!g_cached) return 0;
  *record = g_record;
  return 1;
}

void *ico_item_alloc(uint32_t selector, uint32_t *size) {
  if (!size || selector >= ICO_ITEM_COUNT) return nullptr;
  // The largest size the selector has in any version.
  const uint32_t n = selector == 14 ? 32 : kFields[selector].size;
  void *p = std::malloc(n);
  if (p) *size = n;
  return p;
}

int ico_item_free(void *item) {
  if (!item) return 1;
  std::free(item);
  return 0;
}

int ico_item_get(uint32_t selector, void *dst, uint32_t size) {
  if (selector >= ICO_ITEM_COUNT) return 3;
  if (!dst || size == 0) return 1;
  const uint8_t *rec = nullptr;
  if (!ico_record_read(&rec)) return 1;
  Field f{};
  if (!field_of(selector, rec[kVersionOffset], f)) return 3;
  if (size != f.size) return 1;
  std::memcpy(dst, rec + f.offset, f.size);
  return 0;
}

// The four hardware-configuration bytes (the first four of item 7),
// loaded once under their mutex: up to ten tries, each taking the record
// only when it carries the signature and a unit id that is not all zero.
// Until then byte 1 reads 0xFF (not loaded).
uint8_t ymra_hw_config_get_byte(uint32_t index) {
  if (index > 3) index = 1;
  if (g_hw_config[1] == kHwNotLoaded) {
    zelt_pimutex_guard g(g_hw_config_lock.get());
    for (uint32_t attempt = 0; attempt < kHwLoadAttempts && g_hw_config[1] == kHwNotLoaded; attempt++) {
      const uint8_t *rec = nullptr;
      if (!ico_record_read(&rec)) continue;
      const uint16_t sig = (uint16_t)(rec[0] | rec[1] << 8);
      bool serial_set = false;
      for (uint32_t i = 0; i < 8; i++) serial_set |= rec[7 + i] != 0;
      if (sig != ICO_SIGNATURE || !serial_set) continue;
      std::memcpy(g_hw_config, rec + 36, 4);
      if (g_hw_config[1] == kHwNotLoaded) break;  // a record that says 0xFF itself
    }
    if (g_hw_config[1] == kHwNotLoaded) return index == 1 ? kHwNotLoaded : 0;
  }
  return g_hw_config[index];
}

uint32_t ymra_hw_config_field(uint32_t field) {
  switch (field) {
    case 0: return ymra_hw_config_get_byte(1) & 0x0Fu;         // hardware variant
    case 1: return (ymra_hw_config_get_byte(1) >> 4) & 0x07u;  // default UART speed code
    case 2: return (ymra_hw_config_get_byte(2) >> 1) & 0x01u;  // flag
    default: return 0xFFu;
  }
}

}  // extern "C"
