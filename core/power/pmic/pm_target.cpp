// Target information of the PMIC driver (pm_target.h): the property sets
// chosen by the model of PMIC 0, read by numeric id.
#include "pm_target.h"

#include "DALProp.h"
#include "DalChipInfo.h"
#include "DalPlatformInfo.h"
#include "pm.h"
#include "pm_comm.h"
#include "zelt_boot.h"
#include "zelt_report.h"

namespace {

constexpr uint32_t kPlatformVirtual = 15;
constexpr uint32_t kChipFamilyDravel = 0x4B;

struct Target {
  const char *name = nullptr;
  DALSYSPropertyHandle target{}, common{};
} g;
// The chosen property sets belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g = Target{}; });

[[noreturn]] void stop(const err_const_type *rec) { zelt_fatal(rec, 0, 0, 0); }

#define PM_TARGET_FATAL(msg)                                                                         \
  do {                                                                                               \
    static const err_const_type rec_ = {(uint16_t)__LINE__, msg, "pm_target_information"};          \
    stop(&rec_);                                                                                     \
  } while (0)

uint32_t chip_family() {
  DalDeviceHandle *h = nullptr;
  uint32_t family = 0;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_CHIPINFO, &h) == 0 && h) {
    (void)DalChipInfo_Get(h, CHIPINFO_SLOT_FAMILY, &family);
    DAL_DeviceDetach(h);
  }
  return family;
}

const uint32_t *words(const DALSYSPropertyHandle &h, uint32_t id, uint32_t *n) {
  if (!h.info) return nullptr;
  DALSYSPropertyVar v{};
  if (DALSYS_GetPropertyValue(&h, nullptr, id, &v) != 0 || v.type != DALPROP_ATTR_TYPE_UINT32_SEQ || !v.value)
    return nullptr;
  if (n) *n = v.length;
  return reinterpret_cast<const uint32_t *>(v.value);
}

}  // namespace

extern "C" {

int pm_is_virtual_platform(void) {
  DalDeviceHandle *h = nullptr;
  DalPlatformInfo info{};
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_PLATFORMINFO, &h) != 0 || !h) return 0;  // counts as type 0
  const int32_t rc = DalPlatformInfo_GetPlatformInfo(h, &info);
  DAL_DeviceDetach(h);
  return rc == 0 && info.platform == kPlatformVirtual;
}

void pm_target_information_init(int virtual_platform) {
  const char *name = nullptr;
  if (virtual_platform) {
    name = "/apps/Dravel";
  } else {
    switch (pm_get_pmic_model(0)) {
      case 3: name = "/apps/Halbrin"; break;
      case 15: name = chip_family() == kChipFamilyDravel ? "/apps/Dravel" : "/apps/Kesmor"; break;
      case 0x24: name = "/apps/Tollin"; break;
      default: PM_TARGET_FATAL("PMIC:  Initialization failed to identify PMIC device!");
    }
  }
  if (DALSYS_GetDALPropertyHandleStr(name, &g.target) != 0)
    PM_TARGET_FATAL("PMIC:  Initialization failed hProp_target handle retrieval!");
  if (DALSYS_GetDALPropertyHandleStr("/apps/pmic/common", &g.common) != 0)
    PM_TARGET_FATAL("PMIC:  Initialization failed hProp_common handle retrieval!");
  g.name = name;
}

const char *pm_target_name(void) { return g.name; }

const uint32_t *pm_target_get_property(uint32_t id, uint32_t *n) { return words(g.target, id, n); }

const uint32_t *pm_common_get_property(uint32_t id, uint32_t *n) { return words(g.common, id, n); }

uint32_t pm_target_get_pmic_property(uint32_t id, uint32_t pmic) {
  uint32_t n = 0;
  const uint32_t *w = words(g.target, id, &n);
  if (!w || pmic >= PM_MAX_PMICS || pmic >= n) return 0;
  const uint32_t model = pm_get_pmic_model(pmic);
  return model && model != 0x7FFFFFFFu ? w[pmic] : 0;
}

int pm_read_peripheral_info(const pm_slave_record *slave, pm_periph_info *info) {
  if (!slave) return 107;
  if (!info) return PM_ERR_NULL;
  uint8_t b[7] = {};
  const int rc = pm_comm_read_byte_array(slave->slave_id, info->base, sizeof b, b, 0);
  if (rc != PM_ERR_NONE) return rc;
  if (!b[4] || b[5] == b[6]) return PM_ERR_ABSENT;
  info->type = b[4];
  info->subtype = b[5];
  info->rev4 = b[3];
  info->rev3 = b[2];
  info->rev2 = b[1];
  info->rev1 = b[0];
  return PM_ERR_NONE;
}

}  // extern "C"
