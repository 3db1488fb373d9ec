// The chip-information driver (DalChipInfo.h): its operations read the
// chip's identification registers each time; one device context, no
// client state.
#include "chipinfo_dal.h"

#include <array>

#include "DalChipInfo.h"
#include "hw/chip_id.h"
#include "hw/hw.h"

namespace {

std::array<DalDeviceContext, 1> g_devices;
DalDriverContext g_driver{nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_devices.data()};

int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(CHIPINFO_INTERFACE_VERSION, rec, len);
}
int32_t read_register(uint32_t pa, uintptr_t out) {
  if (!out) return -1;
  *reinterpret_cast<uint32_t *>(out) = hw_read32(pa);
  return 0;
}
int32_t op_chip_id(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) { return read_register(HW_CHIP_ID_PA, out); }
int32_t op_hw_version(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  return read_register(HW_CHIP_HW_VERSION_PA, out);
}

constexpr DalSlotOp kOps[] = {{CHIPINFO_SLOT_CHIP_ID, op_chip_id}, {CHIPINFO_SLOT_HW_VERSION, op_hw_version}};
constexpr auto kTable = dal_driver_table<CHIPINFO_SLOT_COUNT>(DalStandard_Zero, op_info, kOps);

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), 0, nullptr, nullptr);
}

constexpr uint32_t kIds[] = {DALDEVICEID_CHIPINFO};

}  // namespace

extern "C" const DalDriverRecord chip_info_dal_driver = {attach, 1, kIds};
