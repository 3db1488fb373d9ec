/*
 * The PMIC's regulator and clock-buffer records, built by discovery (the
 * first peripheral of a kind on a PMIC makes its record). Rail requests do
 * not use them: the rails belong to the power processor (pm_npa.h).
 *
 * Layouts are common properties of 32-bit words: SMPS (2) and LDO (3)
 * {.., stride at [1], mode offset at [8], first range offset at [24],
 * second range offset at [27]}; clock buffer (1) {first address, stride};
 * 0x10 the clock kind of each of the 14 slots; 0xE a second table. The
 * SMPS range tables are common properties 7 (type 3), 6 (type 28 subtype
 * 8) and 0x18 (type 28 subtype 9). Counts: target properties 0x66 (SMPS)
 * and 0x68 (LDO), per PMIC. A missing property, a count of 0, an address
 * below the kind's first peripheral or an index at or above the count
 * stops the system.
 */
#ifndef PM_VREG_H
#define PM_VREG_H

#include <stdint.h>

#include "pm_target.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PM_CLK_SLOTS 14u
#define PM_CLK_KINDS 13u
#define PM_CLK_NONE 99u

/* A voltage range read from hardware: {0, 1000 x the register, 1000}. */
typedef struct pm_vreg_range {
  uint32_t min, max, step;
} pm_vreg_range;

typedef struct pm_vreg_entry {
  const void *range; /* a pm_vreg_range, or a range table of the common set */
  uint16_t base;
  uint8_t type, mode, present, hw_range, first_register;
} pm_vreg_entry;

typedef struct pm_vreg_record {
  pm_slave_record slave;
  const uint32_t *layout;
  uint32_t count;
  pm_vreg_entry *entries;
  uint8_t *subtypes; /* LDOs only */
  uint16_t first_base;
} pm_vreg_record;

typedef struct pm_clk_record {
  pm_slave_record slave;
  uint32_t count;
  uint8_t subtype[PM_CLK_SLOTS];
  uint8_t slot_of_kind[PM_CLK_KINDS];
  const uint32_t *kinds;
  uint32_t first, stride;
  const uint32_t *second_table;
} pm_clk_record;

void pm_smps_driver_init(const pm_slave_record *slave, const pm_periph_info *info, uint32_t pmic);
void pm_ldo_driver_init(const pm_slave_record *slave, const pm_periph_info *info, uint32_t pmic);
void pm_clk_driver_init(const pm_slave_record *slave, const pm_periph_info *info, uint32_t pmic);
/* The records of a PMIC, null when none was made. */
const pm_vreg_record *pm_smps_get_record(uint32_t pmic);
const pm_vreg_record *pm_ldo_get_record(uint32_t pmic);
const pm_clk_record *pm_clk_get_record(uint32_t pmic);

#ifdef __cplusplus
}
#endif
#endif
