/*
 * PMIC driver: detection of the PMICs and their peripherals on the SPMI
 * bus, the power-on status word, the real-time clock and its alarm, and
 * the time service's platform operations over them. Every call is a
 * register access of the PMIC over SPMI (pm_comm.h); a failed access gives
 * PM_ERR_BUS.
 *
 * The start-up entry "pm" (group 0) hands the time service its operations
 * (time_osal_ops_provide): the clock read and alarm, and the item-file read
 * and write through the file system (efs_get, efs_put): time_init_conf
 * (group 2) seeds the time bases from their item files, and each changed
 * base (every base at shutdown) is written back, so they are kept across
 * boots.
 */
#ifndef PM_H
#define PM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PM_ERR_NONE 0
#define PM_ERR_INVALID 15
#define PM_ERR_NOT_SUPPORTED 23
#define PM_ERR_ABSENT 48
#define PM_ERR_NULL 115

/* The status word of this power-on (device 0 only): 0, PM_ERR_NULL for a
 * null pointer, PM_ERR_INVALID for another device. */
int pm_status_read(uint32_t device, uint32_t *status);
/* The power-on reason bits of this power-on (the status word's low byte;
 * bit 2 the real-time clock's alarm): 0, or PM_ERR_NULL for a null out. */
int power_on_reason_read(uint8_t *reason);
/* The clock in seconds since 1 January 1970. */
uint32_t pm_rtc_read_unix(void);
/* Arms the alarm that many seconds from now (0 disarms it); 0 or
 * PM_ERR_INVALID. */
int pm_rtc_alarm_in(uint32_t seconds);
/* 1 when an armed alarm's time has been reached. */
int pm_rtc_alarm_reached(void);

/* Writes one bit of the power-on control register (0x880) of PMIC 0: the
 * mask 1 << (bit + 1), all ones when set, after a 100 us wait. bit 0 to 6;
 * 0, PM_ERR_INVALID for another PMIC or bit. */
int pmic_pon_bit_write(uint32_t pmic, uint32_t bit, int set);

/* The model of the PMIC at a position (0 none); 0x7FFFFFFF before
 * detection or for a position of 7 or more. */
uint32_t pm_get_pmic_model(uint32_t pmic);
/* The PMIC's first slave id plus slave (0 or 1; an absent PMIC's first id
 * is 0xFFFFFFFF); PM_ERR_NOT_SUPPORTED before detection or for a bad
 * index. */
int pm_get_slave_id(uint32_t pmic, uint32_t slave, uint32_t *sid);
/* The type and subtype discovery found for a peripheral of a PMIC's slave;
 * PM_ERR_ABSENT when none answered there. */
int pm_get_peripheral_type(uint32_t pmic, uint32_t slave, uint32_t peripheral, uint8_t *type, uint8_t *subtype);

/* The PMIC log's level (2): errors when non-zero, information lines above
 * 1, debug lines above 2. */
uint8_t pm_log_level(void);

/* Start-up entry "pm": once, the PMIC log "PMIC Log", the SPMI device,
 * detection, the target information (pm_target.h), the slave records,
 * discovery (not on a virtual platform) and the RTC alarm service; then
 * the time service's operations. */
void pm_init(void);

#ifdef __cplusplus
}
#endif
#endif
