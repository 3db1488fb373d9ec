/*
 * The on-die temperature sensor controller: five sensors measured in a
 * continuous cycle, each with a lower and an upper threshold code that
 * raise one interrupt line, and the fuse block holding their calibration.
 *
 * Each sensor follows a temperature the host sets (milli-degrees Celsius;
 * 30000 at first, kept across resets). Its code is that temperature through the default
 * calibration: code 480 at 30 °C, 12603/32768 degree per code, 0..1023.
 * The fuse words read 0 unless set (no calibration mode: the drivers use
 * their defaults); a test may set them.
 *
 * Controller block (offsets from HW_TSENS_MPM_BASE):
 *   +0x9000       interrupt control: 1 enables the threshold interrupt
 *   +0x9004 + 4n  sensor n thresholds: lower code bits 0-9, upper 10-19,
 *                 bit 20 masks the lower, bit 21 the upper (bits 22-31 read 0);
 *                 power-on: lower 0, upper 1023, both masked
 *   +0x8008 + 4n  a second threshold word of the same layout (kept, unused)
 *   +0x9030 + 4n  sensor n status: code in bits 0-9
 *   +0x905C       bit 0: a measurement cycle has completed
 * The line is raised when, with the interrupt enabled, some sensor's
 * unmasked threshold is crossed (code >= upper, code <= lower) and was not
 * before (each sensor's lower and upper apart): the driver masks or moves a
 * threshold it has handled.
 *
 * All calls may be made from any host thread.
 */
#ifndef HW_TSENS_H
#define HW_TSENS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_TSENS_MPM_BASE 0x004A0000u /* the controller block; TSENS at +0x8000 */
#define HW_TSENS_WINDOW_OFFSET 0x8000u
#define HW_TSENS_WINDOW_BYTES 0x2000u
#define HW_SECURITY_CONTROL_BASE 0x00058000u
#define HW_TSENS_FUSE_WINDOW_OFFSET 0x4000u
#define HW_TSENS_FUSE_WINDOW_BYTES 0x1000u
#define HW_TSENS_FUSE0 0x4258u
#define HW_TSENS_FUSE1 0x425Cu
#define HW_TSENS_FUSE2 0x4260u

#define HW_TSENS_IRQ 216u
#define HW_TSENS_SENSORS 5u
#define HW_TSENS_MAX_CODE 1023u
#define HW_TSENS_DEFAULT_MILLI_C 30000
#define HW_TSENS_DEFAULT_P1 480
#define HW_TSENS_DEFAULT_SLOPE 12603 /* degrees per code x 32768 */
#define HW_TSENS_T1 30

#define HW_TSENS_CTRL 0x9000u
#define HW_TSENS_THRESHOLD(n) (0x9004u + 4u * (n))
#define HW_TSENS_THRESHOLD2(n) (0x8008u + 4u * (n))
#define HW_TSENS_STATUS(n) (0x9030u + 4u * (n))
#define HW_TSENS_CYCLE_DONE 0x905Cu
#define HW_TSENS_LOWER_MASK (1u << 20)
#define HW_TSENS_UPPER_MASK (1u << 21)
#define HW_TSENS_THRESHOLD_BITS 0x3FFFFFu

/* Adds the controller and fuse windows (once; hw_board_init calls it). */
void hw_tsens_install(void);
/* Sets sensor n's temperature; -1 for a sensor beyond the five. */
int hw_tsens_set_temp(uint32_t sensor, int32_t milli_c);
int32_t hw_tsens_temp(uint32_t sensor);
/* The code the sensor's status word shows for a temperature. */
uint32_t hw_tsens_code_for(int32_t milli_c);
/* Sets one of the three fuse words (offset HW_TSENS_FUSE0..2). */
void hw_tsens_set_fuse(uint32_t offset, uint32_t value);
/* Adds "thermal" (every sensor) and "thermal tsens <n> <milli-°C>". */
void hw_tsens_register_control_commands(void);

#ifdef __cplusplus
}
#endif
#endif
