// The chip-information driver (DalChipInfo.h). The first Init reads the
// two identification registers once (through the register-mapping device when
// it can be attached, else at their physical addresses) and keeps the
// answers in the one device context; the operations return them. The
// board's legacy identification words (hw/chip_id.h) are read on demand.
#include "chipinfo_dal.h"

#include <array>
#include <atomic>
#include <cstring>

#include "DALProp.h"
#include "DalChipInfo.h"
#include "DalHWIO.h"
#include "hw/chip_id.h"
#include "hw/hw.h"

namespace {

constexpr uint32_t kPartVexaTarka = 0x107;
constexpr uint32_t kChipVexaTarka = 388;
constexpr uint32_t kChipIdLimit = 389;

struct NameRow {
  const char *name;
  uint32_t family;
  uint32_t attribute;
};
constexpr NameRow kNames[] = {{"UNKNOWN", 0, 0}, {"VexaTarka", 99, 0xFF}};

uint32_t chip_of_part(uint32_t part) { return part == kPartVexaTarka ? kChipVexaTarka : 0; }
const NameRow &row_of(uint32_t chip) { return chip == kChipVexaTarka && chip < kChipIdLimit ? kNames[1] : kNames[0]; }

struct Context {
  uint32_t chip_id, family, version, version_id, part_number, attribute;
  char name[CHIPINFO_NAME_BYTES];
} g_ctx;

std::array<DalDeviceContext, 1> g_devices;
DalDriverContext g_driver{nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_devices.data()};

uint32_t prop(const DALSYSPropertyHandle *h, const char *name) {
  uint32_t v = 0;
  dal_prop_get_u32_default(h, name, &v, 0);
  return v;
}
uint32_t field(uint32_t reg, uint32_t mask, uint32_t shift) { return shift >= 32 ? 0 : (reg & mask) >> shift; }

uint32_t mapped(DalDeviceHandle *hwio, uint32_t pa) {
  uintptr_t va = 0;
  if (hwio && DalHWIO_MapRegionByAddress(hwio, pa, &va) == 0 && va) return static_cast<uint32_t>(va);
  return pa;
}

// Set once the registers are read: a later Init (the device's first
// client again after all had detached) keeps the answers, so clients that
// read through other handles never see a half-written context.
std::atomic<bool> g_read{false};

int32_t op_init(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  if (g_read.load(std::memory_order_acquire)) return 0;
  DALSYSPropertyHandle props{};
  (void)DALSYS_GetDALPropertyHandle(DALDEVICEID_CHIPINFO, &props);
  DalDeviceHandle *hwio = nullptr;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_HWIO, &hwio) != 0) hwio = nullptr;
  const uint32_t rev_pa = mapped(hwio, prop(&props, "HWREVNUM_PHYS_ADDR")) + prop(&props, "HWREVNUM_OFFSET");
  const uint32_t ver_pa = mapped(hwio, prop(&props, "SOC_HW_VERSION_PHYS_ADDR")) + prop(&props, "SOC_HW_VERSION_OFFSET");
  const uint32_t rev = hw_read32(rev_pa), ver = hw_read32(ver_pa);
  g_ctx = Context{};
  g_ctx.part_number = field(rev, prop(&props, "PARTNUM_BMSK"), prop(&props, "PARTNUM_SHFT"));
  g_ctx.version_id = field(rev, prop(&props, "VERSION_ID_BMSK"), prop(&props, "VERSION_ID_SHFT"));
  g_ctx.chip_id = chip_of_part(g_ctx.part_number);
  const uint32_t major = field(ver, prop(&props, "MAJOR_VERSION_BMSK"), prop(&props, "MAJOR_VERSION_SHFT"));
  const uint32_t minor = field(ver, prop(&props, "MINOR_VERSION_BMSK"), prop(&props, "MINOR_VERSION_SHFT"));
  g_ctx.version = (major ? major : 1) << 16 | (minor & 0xFFFFu);
  g_ctx.family = row_of(g_ctx.chip_id).family;
  DALSYSPropertyVar over{};
  if (g_ctx.chip_id == 0 && DALSYS_GetPropertyValue(&props, "ChipIdOverride", 0, &over) == 0) {
    g_ctx.chip_id = static_cast<uint32_t>(over.value);
    g_ctx.family = row_of(g_ctx.chip_id).family;
    g_ctx.version = 0x10000;
  }
  const NameRow &r = row_of(g_ctx.chip_id);
  std::strncpy(g_ctx.name, r.name, sizeof g_ctx.name);
  g_ctx.attribute = r.attribute;
  if (hwio) DAL_DeviceDetach(hwio);
  g_read.store(true, std::memory_order_release);
  return 0;
}

int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(CHIPINFO_INTERFACE_VERSION, rec, len);
}
int32_t answer(uintptr_t out, uint32_t v) {
  if (!out) return -1;
  *reinterpret_cast<uint32_t *>(out) = v;
  return 0;
}
int32_t ChipIdent_GetVersion(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) { return answer(out, g_ctx.version); }
int32_t ChipIdent_GetVersionId(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) { return answer(out, g_ctx.version_id); }
int32_t ChipIdent_GetChipId(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) { return answer(out, g_ctx.chip_id); }
int32_t ChipIdent_GetPartNumber(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  return answer(out, g_ctx.part_number);
}
int32_t ChipIdent_GetFamily(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) { return answer(out, g_ctx.family); }
int32_t ChipIdent_GetAttribute(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) { return answer(out, g_ctx.attribute); }
int32_t ChipIdent_GetName(uintptr_t, uintptr_t out, uintptr_t len, uintptr_t) {
  if (!out) return -1;
  std::memcpy(reinterpret_cast<void *>(out), g_ctx.name, len < sizeof g_ctx.name ? len : sizeof g_ctx.name);
  return 0;
}
int32_t op_board_chip(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) { return answer(out, hw_read32(HW_CHIP_ID_PA)); }
int32_t op_board_hw(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) { return answer(out, hw_read32(HW_CHIP_HW_VERSION_PA)); }

constexpr DalSlotOp kOps[] = {{CHIPINFO_SLOT_VERSION, ChipIdent_GetVersion},
                              {CHIPINFO_SLOT_VERSION_ID, ChipIdent_GetVersionId},
                              {CHIPINFO_SLOT_CHIP_ID, ChipIdent_GetChipId},
                              {CHIPINFO_SLOT_PART_NUMBER, ChipIdent_GetPartNumber},
                              {CHIPINFO_SLOT_NAME, ChipIdent_GetName},
                              {CHIPINFO_SLOT_FAMILY, ChipIdent_GetFamily},
                              {CHIPINFO_SLOT_ATTRIBUTE, ChipIdent_GetAttribute},
                              {CHIPINFO_SLOT_BOARD_CHIP_ID, op_board_chip},
                              {CHIPINFO_SLOT_BOARD_HW_VERSION, op_board_hw}};
constexpr auto kTable = dal_driver_table<CHIPINFO_SLOT_COUNT>(op_init, op_info, kOps);

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), 0, nullptr, nullptr);
}

constexpr uint32_t kIds[] = {DALDEVICEID_CHIPINFO};

}  // namespace

extern "C" const DalDriverRecord chip_info_dal_driver = {attach, 1, kIds};
