// A platform-information device answering platform type 15 (virtual), for
// tests of the PMIC driver on a virtual platform: register
// pmtest::kVirtualPlatform with DALSYS_RegisterDriverList.
#pragma once

#include <array>

#include "DALProp.h"
#include "DALSys.h"
#include "DalPlatformInfo.h"
#include "hw/hw.h"

namespace pmtest {

// out carries the address of a writable DalPlatformInfo as an integer. Its first field gets 15 and
// the rest are cleared; the other arguments are ignored.
inline int32_t virtual_info(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  *reinterpret_cast<DalPlatformInfo *>(out) = {15, 0, 0, 0};
  return 0;
}
// Built at compile time. Each slot first gets DalStandard_Zero, so a call through a slot not
// replaced below still reaches a function rather than a null pointer.
inline constexpr auto kPlatformTable = [] {
  std::array<DalOp, 11> t{};
  for (DalOp &op : t) op = DalStandard_Zero;
  t[DAL_SLOT_DETACH] = DalStandard_Detach;
  t[DAL_SLOT_INFO] = [](uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
    return DalStandard_Info(PLATFORMINFO_INTERFACE_VERSION, rec, len);
  };
  t[PLATFORMINFO_SLOT_INFO] = virtual_info;
  return t;
}();
// Inline, so the source files that include this header share one device context and one driver
// instead of having a copy each.
inline DalDeviceContext g_platform_device[1];
inline DalDriverContext g_platform_driver{nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_platform_device};
inline constexpr uint32_t kPlatformIds[] = {DALDEVICEID_PLATFORMINFO};
inline const DalDriverRecord kPlatformRecord{[](const char *name, uint32_t id, DalDeviceHandle **out) {
                                               return DalDriver_StandardAttach(name, id, out, &g_platform_driver,
                                                                               kPlatformTable.data(), 0, nullptr,
                                                                               nullptr);
                                             },
                                             1, kPlatformIds};
inline const DalDriverRecord *const kPlatformDrivers[] = {&kPlatformRecord};
inline const DalDriverList kVirtualPlatform{1, kPlatformDrivers};

// The chip's version register, which selects the device configuration.
inline void map_chip_version() {
  // The static's initialiser runs once, so repeated calls add the register only once. The read
  // callback ignores its arguments and returns the same value at each read.
  static const int mapped = hw_mmio_add(
      DALPROP_HW_VERSION_PA, 4, [](void *, uint32_t) -> uint32_t { return 0x20130100u; }, nullptr, nullptr);
  (void)mapped;
}

}  // namespace pmtest
