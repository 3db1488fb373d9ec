/*
 * The PMIC driver's target information and peripheral records.
 *
 * Target information: two property sets of the device configuration, read
 * by numeric id: the target set, chosen by the model of PMIC 0 (3
 * "/apps/Halbrin", 0x24 "/apps/Tollin", 15 "/apps/Kesmor" or, on chip
 * family 0x4B, "/apps/Dravel"; a virtual platform "/apps/Dravel"), and the
 * common set "/apps/pmic/common". A property is an array of 32-bit words;
 * a per-PMIC property has one word per PMIC position. An unknown model or
 * a missing set stops the system.
 *
 * Peripheral records: discovery hands each peripheral it finds to the
 * record builder of its kind; the GPIO and RTC records are kept per PMIC
 * position (the first peripheral of the kind makes the record).
 */
#ifndef PM_TARGET_H
#define PM_TARGET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PM_MAX_PMICS 7u

/* Property ids of the target set. */
#define PM_PROP_PWRKEY_LONG_PRESS_MS 0x17u
#define PM_PROP_NPA_NODES 0x71u
#define PM_PROP_NPA_NODE_COUNT 0x72u
#define PM_PROP_RPM_LDO 0x73u
#define PM_PROP_RPM_CLK_BUFF 0x74u
#define PM_PROP_RPM_SMPS 0x75u
#define PM_PROP_RPM_VS 0x76u
#define PM_PROP_GPIO_COUNT 0x6Bu
#define PM_PROP_RTC_COUNT 0x6Eu
#define PM_PROP_MPP_COUNT 0x6Cu
#define PM_PROP_MPP_CONFIG 0x79u
#define PM_PROP_VBUS_COUNT 0x7Eu
/* Property ids of the common set. */
#define PM_PROP_GPIO_LAYOUT 0x12u
#define PM_PROP_MPP_LAYOUT 0x13u
#define PM_PROP_VBUS_LAYOUT 0x1Au

typedef struct pm_pmic_info {
  uint32_t model, major, minor;
} pm_pmic_info;

typedef struct pm_slave_record {
  uint32_t slave_id;
  uint32_t pmic;
  uint32_t flags;
} pm_slave_record;

typedef struct pm_periph_info {
  uint16_t base;
  uint8_t type, subtype;
  uint8_t rev4, rev3, rev2, rev1; /* registers 3, 2, 1, 0 */
} pm_periph_info;

/* GPIO register layout (common property 0x12): the first GPIO's base,
 * the stride between GPIOs and the enable register's offset. */
typedef struct pm_gpio_layout {
  uint32_t base, stride, enable;
} pm_gpio_layout;

/* {model, major, minor} of a PMIC; PM_ERR_NOT_SUPPORTED before detection,
 * for a position of 7 or more or a null out. */
int pm_get_pmic_info(uint32_t pmic, pm_pmic_info *out);
/* The slave record at (pmic * 2 + slave), null out of range or before the
 * table is built. */
const pm_slave_record *pm_get_slave_record(uint32_t pmic, uint32_t slave);
/* The words of a property (and their count through n, when given), or
 * null when it is missing. */
const uint32_t *pm_target_get_property(uint32_t id, uint32_t *n);
const uint32_t *pm_common_get_property(uint32_t id, uint32_t *n);
/* The PMIC's word of a per-PMIC target property; 0 when it is missing,
 * for a position of 7 or more or one without a PMIC. */
uint32_t pm_target_get_pmic_property(uint32_t id, uint32_t pmic);
/* The name of the target set chosen at start-up, null before. */
const char *pm_target_name(void);
/* 1 on a virtual platform (platform type 15: no PMIC hardware). */
int pm_is_virtual_platform(void);
/* Reads a peripheral's information at its base address (set by the
 * caller); PM_ERR_ABSENT when the type byte is 0 or the subtype equals
 * the byte after it, 107 for a null slave record. */
int pm_read_peripheral_info(const pm_slave_record *slave, pm_periph_info *info);

/* Record builders (called by discovery). */
void pm_gpio_driver_init(const pm_slave_record *slave, const pm_periph_info *info, uint32_t pmic);
void pm_rtc_driver_init(const pm_slave_record *slave, const pm_periph_info *info, uint32_t pmic);

/* Loads the target information for PMIC 0's model (virtual: the
 * platform's own set); stops the system on an unknown model or a missing
 * set. Run by the start-up after detection. */
void pm_target_information_init(int virtual_platform);

#ifdef __cplusplus
}
#endif
#endif
