/*
 * The chip's identification registers (read-only to the firmware; the
 * board sets them at power-on from "<state>/board.ini"):
 *   HW_CHIP_HW_VERSION_PA  HWREVNUM, the hardware revision word (board.ini
 *                          hw_version): version identifier in bits 28-31,
 *                          part number in bits 12-27
 *   HW_CHIP_ID_PA          the chip identifier (board.ini chip_id)
 *   HW_CHIP_SOC_VERSION_PA SOC_HW_VERSION: the device number in bits 16-31
 *                          (0x2013, which selects the device configuration),
 *                          the chip version in bits 0-15 as major (bits
 *                          8-15) and minor (bits 0-7); board.ini
 *                          chip_version (16 bits, default 0x0100) moves
 *                          the version for the configuration's filters
 *   HW_CHIP_BOOT_CONFIG1_PA, HW_CHIP_BOOT_CONFIG2_PA
 *                          the boot configuration words (the boot pins and
 *                          fuses as the chip latched them at reset; 0 unless
 *                          the board or a test sets them)
 */
#ifndef HW_CHIP_ID_H
#define HW_CHIP_ID_H

#include <stdint.h>

#define HW_CHIP_HW_VERSION_PA 0x01938000u
#define HW_CHIP_ID_PA 0x01938004u
#define HW_CHIP_SOC_VERSION_PA 0x0194D000u
#define HW_CHIP_BOOT_CONFIG1_PA 0x0194D010u
#define HW_CHIP_BOOT_CONFIG2_PA 0x0194D014u

#define HW_CHIP_DEFAULT_ID 34u
#define HW_CHIP_DEFAULT_HW_VERSION 0x20170000u
#define HW_CHIP_SOC_DEVICE 0x2013u
#define HW_CHIP_DEFAULT_VERSION 0x0100u

#ifdef __cplusplus
extern "C" {
#endif

/* The board sets the chip version (the low 16 bits of SOC_HW_VERSION). */
void hw_chip_set_version(uint32_t version);
/* The board (or a test) sets the boot configuration words. */
void hw_chip_set_boot_config(uint32_t word1, uint32_t word2);

#ifdef __cplusplus
}
#endif
#endif
