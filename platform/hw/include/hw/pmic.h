/*
 * The power-management chip's real-time clock and power-on status, as the
 * firmware reaches them: one register window at HW_PMIC_BASE (32-bit
 * registers). The board models the chip (platform/board).
 *
 *   +0x00 RTC seconds    seconds since 1 January 1970 (UTC); a write sets
 *                        the clock. The clock runs with the counter.
 *   +0x04 alarm seconds  the alarm time, in the same count
 *   +0x08 alarm control  bit 0: enabled; reads bit 1 once the alarm time
 *                        has been reached
 *   +0x0C power-on status  the status word of this power-on (read only)
 *   +0x880 power-on control  bit 5: power-on suppression (the chip does not
 *                        power the board on by itself while it is set)
 */
#ifndef HW_PMIC_H
#define HW_PMIC_H

#define HW_PMIC_BASE 0x00200000u
#define HW_PMIC_WINDOW_BYTES 0x1000u
#define HW_PMIC_RTC_SECS 0x00u
#define HW_PMIC_ALARM_SECS 0x04u
#define HW_PMIC_ALARM_CTRL 0x08u
#define HW_PMIC_PON_STATUS 0x0Cu
#define HW_PMIC_PON_CTRL 0x880u
#define HW_PMIC_ALARM_ENABLE 0x1u
#define HW_PMIC_ALARM_REACHED 0x2u

#endif
