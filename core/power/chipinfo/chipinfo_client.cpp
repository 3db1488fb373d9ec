// Chip-information client routines (chipinfo_client.h): one handle per
// routine, attached on first use; a racing second attach gives its handle
// back.
#include "chipinfo_client.h"

#include <atomic>

#include "DalChipInfo.h"
#include "zelt_boot.h"

namespace {

uint32_t word(std::atomic<DalDeviceHandle *> &cache, uint32_t slot) {
  DalDeviceHandle *h = cache.load(std::memory_order_acquire);
  if (!h) {
    DalDeviceHandle *mine = nullptr;
    if (DAL_DeviceAttachEx(nullptr, DALDEVICEID_CHIPINFO, CHIPINFO_INTERFACE_VERSION, &mine) != 0 || !mine) return 0;
    if (cache.compare_exchange_strong(h, mine, std::memory_order_acq_rel)) h = mine;
    else DAL_DeviceDetach(mine);
  }
  uint32_t v = 0;
  return DalChipInfo_Get(h, slot, &v) == 0 ? v : 0;
}

std::atomic<DalDeviceHandle *> g_chip_id_handle{nullptr};
std::atomic<DalDeviceHandle *> g_family_handle{nullptr};
// The handles belong to one boot: the next attaches afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_chip_id_handle = nullptr;
  g_family_handle = nullptr;
});

}  // namespace

extern "C" {

uint32_t ChipInfo_ClientChipId(void) { return word(g_chip_id_handle, CHIPINFO_SLOT_CHIP_ID); }
uint32_t ChipInfo_ClientFamily(void) { return word(g_family_handle, CHIPINFO_SLOT_FAMILY); }

}  // extern "C"
