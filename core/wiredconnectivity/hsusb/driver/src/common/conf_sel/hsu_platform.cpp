// The USB stack's platform records and the boot-download record.
//
// Platform init selects one of six records from the chip id (15 and 16
// are the two chips without USB hardware or without PMIC VBUS detection;
// every other chip is platform 0) before anything else of the stack runs;
// the record is read-only afterwards. The boot-download record lives in
// shared internal memory, where the emergency download boot loader finds
// the USB identity the running image used.
#include <cstring>

#include "DalChipInfo.h"
#include "DalPlatformInfo.h"
#include "err.h"
#include "hsu_conf_sel.h"
#include "hw/hw.h"

namespace {

constexpr uint32_t kChipNoUsbHw = 15, kChipNoPmicVbus = 16;
constexpr uint8_t kStateInTable = 5;
constexpr uint32_t kDloadProductMarker = 0x71432909u;
constexpr uint32_t kDloadSerialMarker = 0x61945374u;
constexpr uint32_t kDloadSerialBytes = 128;
// Words of the power processor's shared sleep statistics.
constexpr uint32_t kXoShutdownNoVddminPa = 0x0029DBA4u, kXoShutdownVddminPa = 0x0029DBD4u;

// kind, info, first pin, wake-up pin, VDD-log pins, default composition,
// three flag bytes, SuperSpeed-PHY-disabled default, state, item files
// disabled, last byte.
const hsu_platform_info_t kRecords[6] = {
    {0, 0, 0, 0, {0, 0}, 0x80, {0, 0, 1}, 0, kStateInTable, 0, 0},
    {1, 0, 0, 0, {0, 0}, 0x00, {0, 0, 0}, 1, kStateInTable, 0, 0},
    {2, 0, 0x42, 0x18, {58, 59}, 0x3C, {1, 0, 0}, 0, kStateInTable, 0, 0},
    {3, 0, 0x1E, 0x07, {5, 6}, 0x21, {1, 1, 1}, 0, kStateInTable, 0, 0},
    {4, 0, 0, 0, {0, 0}, 0x00, {0, 1, 1}, 1, kStateInTable, 0, 0},
    {5, 0, 0, 0, {0, 0}, 0x01, {0, 1, 1}, 0, kStateInTable, 0, 0},
};

hsu_platform_info_t selected{};
bool have_selected = false;
hsu_platform_source_fn source = nullptr;

int read_from_devices(uint32_t *chip_id, uint32_t *platform_word) {
  DalDeviceHandle *chip = nullptr;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_CHIPINFO, &chip) != 0 || chip == nullptr) return -1;
  const int32_t rc = DalChipInfo_Get(chip, CHIPINFO_SLOT_CHIP_ID, chip_id);
  DAL_DeviceDetach(chip);
  if (rc != 0) return -1;
  DalDeviceHandle *plat = nullptr;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_PLATFORMINFO, &plat) != 0 || plat == nullptr) return -1;
  DalPlatformInfo info{};
  const int32_t prc = DalPlatformInfo_GetPlatformInfo(plat, &info);
  DAL_DeviceDetach(plat);
  if (prc != 0) return -1;
  *platform_word = info.version;
  return 0;
}

}  // namespace

extern "C" {

void hsu_platform_set_source(hsu_platform_source_fn fn) { source = fn; }

void hsu_platform_init(void) {
  uint32_t chip_id = 0, word = 0;
  if ((source ? source : read_from_devices)(&chip_id, &word) != 0) {
    ERR_FATAL_AT("hsu_platform", __LINE__, 0, 0, 0);
  }
  uint32_t index = HSU_PLATFORM_DEFAULT;
  if (chip_id == kChipNoUsbHw) index = HSU_PLATFORM_NO_HW;
  if (chip_id == kChipNoPmicVbus) index = HSU_PLATFORM_NO_PMIC_VBUS;
  selected = kRecords[index];
  selected.platform_info = word;
  selected.state = 0;
  have_selected = true;
  hsu_conf_sel_comp_utils_update_default_comp_nv_value(selected.default_comp_nv_value);
}

const hsu_platform_info_t *hsu_platform_get_info(void) {
  return have_selected ? &selected : nullptr;
}

uint8_t hsu_platform_string_index(uint32_t) { return 0xFF; }

int hsu_platform_feature_query(uint32_t code) { return code == 129 ? 0 : HSU_ENOTSUP; }

uint32_t hsu_platform_get_counter_xo_shutdown(void) {
  const uint32_t n = hw_read32(kXoShutdownNoVddminPa);
  hsu_ulog_2(HSU_LOG_BUS, "%s, XO_shutdown, no_vddmin_count %u",
             "hsu_platform_get_counter_xo_shutdown", n);
  return n;
}

uint32_t hsu_platform_get_counter_xo_shutdown_vddmin(void) { return hw_read32(kXoShutdownVddminPa); }

void hsu_platform_log_xosd_and_vddmin_info(void) {
  const char *const fn = "hsu_platform_log_xosd_and_vddmin_info";
  const uint32_t without = hw_read32(kXoShutdownNoVddminPa);
  const uint32_t with = hw_read32(kXoShutdownVddminPa);
  if (without) hsu_ulog_2(HSU_LOG_BUS, "%s, XO_shutdown, no_vddmin_count %u", fn, without);
  if (with) hsu_ulog_2(HSU_LOG_BUS, "%s, XO_shutdown, with_vddmin_count %u", fn, with);
}

// Record layout: product id, serial (128 bytes), product-id marker, serial
// marker; little-endian words. The markers tell the boot loader which
// fields hold a value. The always-on memory may be a device window rather
// than RAM, so the record is written word by word.
void hsu_boot_dload_fill(uint16_t product_id, const char *serial, int skip_serial) {
  constexpr uint32_t pa = HSU_DLOAD_RECORD_PA;
  hw_write32(pa, product_id);
  hw_write32(pa + 4 + kDloadSerialBytes, kDloadProductMarker);
  if (skip_serial || serial == nullptr) return;
  uint8_t field[kDloadSerialBytes] = {};
  std::strncpy(reinterpret_cast<char *>(field), serial, kDloadSerialBytes - 1);
  for (uint32_t i = 0; i < kDloadSerialBytes; i += 4) {
    hw_write32(pa + 4 + i, static_cast<uint32_t>(field[i]) | field[i + 1] << 8 |
                               field[i + 2] << 16 | static_cast<uint32_t>(field[i + 3]) << 24);
  }
  hw_write32(pa + 8 + kDloadSerialBytes, kDloadSerialMarker);
}

}  // extern "C"
