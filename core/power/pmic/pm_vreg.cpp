// The PMIC's SMPS, LDO and clock-buffer records (pm_vreg.h).
#include "pm_vreg.h"

#include "memheap.h"
#include "pm.h"
#include "pm_comm.h"
#include "zelt_boot.h"
#include "zelt_report.h"

namespace {

constexpr uint32_t kStride = 1, kModeOffset = 8, kFirstRange = 24, kSecondRange = 27;
constexpr uint32_t kLayoutWords = 28;
constexpr uint32_t kPropClkLayout = 1, kPropSmpsLayout = 2, kPropLdoLayout = 3, kPropClkSecond = 0xE,
                   kPropClkKinds = 0x10, kPropSmpsCount = 0x66, kPropLdoCount = 0x68;
constexpr uint8_t kTypeSmps = 3, kTypeFtsSmps = 28;
constexpr uint32_t kModelSkipsFifth = 8;

pm_vreg_record *g_smps[PM_MAX_PMICS];
pm_vreg_record *g_ldo[PM_MAX_PMICS];
pm_clk_record *g_clk[PM_MAX_PMICS];
// The records live in the boot's heap: the next boot's discovery makes them again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (uint32_t i = 0; i < PM_MAX_PMICS; i++) {
    g_smps[i] = g_ldo[i] = nullptr;
    g_clk[i] = nullptr;
  }
});

#define PM_VREG_FATAL(module, a) ZELT_FATAL_AT(module, __LINE__, (a), 0, 0)

void *alloc(size_t n, const char *module) {
  void *p = zelt_calloc(1, n);
  if (!p) ZELT_FATAL_AT(module, __LINE__, n, 0, 0);
  return p;
}

// A range register's value, as the record {0, 1000 x value, 1000}.
const pm_vreg_range *hw_range(const pm_slave_record &s, uint32_t addr, const char *module) {
  uint8_t b[2] = {};
  (void)pm_comm_read_byte_array(s.slave_id, (uint16_t)addr, 2, b, 0);
  auto *r = static_cast<pm_vreg_range *>(alloc(sizeof(pm_vreg_range), module));
  *r = {0, 1000u * (b[0] | pm_comm_shift(8, b[1])), 1000};
  return r;
}

pm_vreg_record *make(pm_vreg_record **slot, const pm_slave_record *slave, const pm_periph_info *info, uint32_t pmic,
                     uint32_t layout_prop, uint32_t count_prop, bool subtypes, const char *module) {
  if (pmic >= PM_MAX_PMICS) PM_VREG_FATAL(module, pmic);
  if (slot[pmic]) return slot[pmic];
  uint32_t n = 0;
  const uint32_t *layout = pm_common_get_property(layout_prop, &n);
  const uint32_t count = pm_target_get_pmic_property(count_prop, pmic);
  if (!layout || n < kLayoutWords || !count || !layout[kStride]) PM_VREG_FATAL(module, pmic);
  auto *r = static_cast<pm_vreg_record *>(alloc(sizeof(pm_vreg_record), module));
  r->slave = *slave;
  r->layout = layout;
  r->count = count;
  r->entries = static_cast<pm_vreg_entry *>(alloc(count * sizeof(pm_vreg_entry), module));
  if (subtypes) r->subtypes = static_cast<uint8_t *>(alloc(count, module));
  r->first_base = info->base;
  slot[pmic] = r;
  return r;
}

uint32_t index_of(const pm_vreg_record &r, uint16_t base, const char *module) {
  if (base < r.first_base) PM_VREG_FATAL(module, base);
  return (base - r.first_base) / r.layout[kStride];
}

}  // namespace

extern "C" {

void pm_smps_driver_init(const pm_slave_record *slave, const pm_periph_info *info, uint32_t pmic) {
  static constexpr char kModule[] = "pm_smps_driver";
  if (!slave || !info) PM_VREG_FATAL(kModule, pmic);
  if (info->subtype < 8 || info->subtype > 10) return;
  pm_vreg_record *r = make(g_smps, slave, info, pmic, kPropSmpsLayout, kPropSmpsCount, false, kModule);
  uint32_t index = index_of(*r, info->base, kModule);
  pm_pmic_info pi{};
  if (pm_get_pmic_info(pmic, &pi) == PM_ERR_NONE && pi.model == kModelSkipsFifth && pi.major == 1 && index >= 4) index--;
  if (index >= r->count) PM_VREG_FATAL(kModule, index);
  pm_vreg_entry &e = r->entries[index];
  e.type = info->type;
  e.base = info->base;
  if (info->type == kTypeSmps && info->subtype >= 10) {
    e.hw_range = 1;
    e.mode = 0;
    e.first_register = info->rev2 < 3;
    e.range = hw_range(r->slave, info->base + r->layout[e.first_register ? kFirstRange : kSecondRange], kModule);
  } else {
    (void)pm_comm_read_byte(r->slave.slave_id, (uint16_t)(info->base + r->layout[kModeOffset]), &e.mode, 0);
    const uint32_t table = info->type == kTypeSmps ? 7 : info->subtype == 8 ? 6 : info->subtype == 9 ? 0x18 : 0;
    e.range = table ? pm_common_get_property(table, nullptr) : nullptr;
    if (!e.range) PM_VREG_FATAL(kModule, info->type);
  }
  e.present = 1;
}

void pm_ldo_driver_init(const pm_slave_record *slave, const pm_periph_info *info, uint32_t pmic) {
  static constexpr char kModule[] = "pm_ldo_driver";
  if (!slave || !info) PM_VREG_FATAL(kModule, pmic);
  pm_vreg_record *r = make(g_ldo, slave, info, pmic, kPropLdoLayout, kPropLdoCount, true, kModule);
  const uint32_t index = index_of(*r, info->base, kModule);
  if (index >= r->count) PM_VREG_FATAL(kModule, index);
  pm_vreg_entry &e = r->entries[index];
  r->subtypes[index] = info->subtype;
  e.type = info->type;
  e.base = info->base;
  if (info->subtype >= 0x30) {
    e.hw_range = 1;
    e.first_register = info->subtype < 0x53;
    e.range = hw_range(r->slave, info->base + r->layout[e.first_register ? kFirstRange : kSecondRange], kModule);
  }
  e.present = 1;
}

void pm_clk_driver_init(const pm_slave_record *slave, const pm_periph_info *info, uint32_t pmic) {
  static constexpr char kModule[] = "pm_clk_driver";
  if (!slave || !info || pmic >= PM_MAX_PMICS) PM_VREG_FATAL(kModule, pmic);
  if (info->subtype >= 13 && info->subtype <= 15) return;
  pm_clk_record *r = g_clk[pmic];
  if (!r) {
    uint32_t nk = 0, nl = 0;
    const uint32_t *kinds = pm_common_get_property(kPropClkKinds, &nk);
    const uint32_t *layout = pm_common_get_property(kPropClkLayout, &nl);
    const uint32_t *second = pm_common_get_property(kPropClkSecond, nullptr);
    if (!kinds || nk < PM_CLK_SLOTS || !layout || nl < 2 || !layout[1] || !second) PM_VREG_FATAL(kModule, pmic);
    r = static_cast<pm_clk_record *>(alloc(sizeof(pm_clk_record), kModule));
    r->slave = *slave;
    r->count = PM_CLK_SLOTS;
    for (uint8_t &m : r->slot_of_kind) m = PM_CLK_NONE;
    for (uint32_t s = 0; s < PM_CLK_SLOTS; s++)
      if (kinds[s] < PM_CLK_KINDS) r->slot_of_kind[kinds[s]] = (uint8_t)s;
    if (pm_get_pmic_model(pmic) == kModelSkipsFifth) r->slot_of_kind[12] = 2;
    r->kinds = kinds;
    r->first = layout[0];
    r->stride = layout[1];
    r->second_table = second;
    g_clk[pmic] = r;
  }
  if (info->base < r->first) PM_VREG_FATAL(kModule, info->base);
  const uint32_t slot = (info->base - r->first) / r->stride;
  if (slot >= PM_CLK_SLOTS) PM_VREG_FATAL(kModule, slot);
  r->subtype[slot] = info->subtype;
}

const pm_vreg_record *pm_smps_get_record(uint32_t pmic) { return pmic < PM_MAX_PMICS ? g_smps[pmic] : nullptr; }
const pm_vreg_record *pm_ldo_get_record(uint32_t pmic) { return pmic < PM_MAX_PMICS ? g_ldo[pmic] : nullptr; }
const pm_clk_record *pm_clk_get_record(uint32_t pmic) { return pmic < PM_MAX_PMICS ? g_clk[pmic] : nullptr; }

}  // extern "C"
