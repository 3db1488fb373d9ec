// The BAM instances of this target, as the device configuration gives them
// under "/core/hwengines/bam" (property "bam_tgt_config": the table's
// address), and the look-up by physical base.
#include <cstring>

#include "bam_internal.h"

namespace {

// {physical base, options, configuration bits, EE, reserved, region size};
// the entry with base 0 ends the table. The USB function's BAM is the
// first row, the data multiplexer's the fifth.
const bam_target_config_type kTargetTable[] = {
    {0x01B04000u, 0x020u, 0xFFFFE004u, 0, 0, 0x15000u},
    {0x07884000u, 0x106u, 0xFFFFF004u, 0, 0, 0x2B000u},
    {0x07984000u, 0x206u, 0xFFFFF004u, 0, 0, 0x1A000u},
    {0x06064000u, 0x000u, 0xFFFFF004u, 0, 0, 0x15000u},
    {0x04044000u, 0x100u, 0xFFFFF004u, 0, 0, 0x19000u},
    {0x00704000u, 0x002u, 0xFFFFF004u, 1, 0, 0x20000u},
    {0, 0, 0, 0, 0, 0},
};

struct Property {
  const char *name;
  const void *value;
};
struct PropertyDir {
  const char *driver;
  Property props[1];
};
const PropertyDir kDeviceConfig[] = {{"/core/hwengines/bam", {{"bam_tgt_config", kTargetTable}}}};

const bam_target_config_type *g_table;

int prop_get(const char *driver, const char *name, const void **out) {
  for (const PropertyDir &d : kDeviceConfig) {
    if (std::strcmp(d.driver, driver) != 0) continue;
    for (const Property &p : d.props)
      if (std::strcmp(p.name, name) == 0) {
        *out = p.value;
        return 0;
      }
    return -1;
  }
  return -1;
}

}  // namespace

extern "C" {

uint32_t bam_tgt_config(void) {
  bam_drv_log_create();
  const void *v = nullptr;
  if (prop_get("/core/hwengines/bam", "bam_tgt_config", &v) != 0) return 1;
  g_table = static_cast<const bam_target_config_type *>(v);
  return 0;
}

const bam_target_config_type *bam_tgt_table(void) { return g_table; }

const bam_target_config_type *bam_tgt_getcfg(uint32_t bam_pa) {
  if (g_table == nullptr) return nullptr;
  for (uint32_t i = 0; i < kBamTgtMaxEntries && g_table[i].bam_pa != 0; i++)
    if (g_table[i].bam_pa == bam_pa) return &g_table[i];
  return nullptr;
}

}  // extern "C"
