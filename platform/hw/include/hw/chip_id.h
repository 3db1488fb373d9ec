/*
 * The chip's identification registers in its control block (read-only to
 * the firmware; the board writes them at power-on, from "<state>/board.ini":
 * chip_id, hw_version):
 *   HW_CHIP_HW_VERSION_PA  the hardware version word: revision in bits
 *                          28-31, hardware identifier in bits 12-27
 *   HW_CHIP_ID_PA          the chip identifier
 */
#ifndef HW_CHIP_ID_H
#define HW_CHIP_ID_H

#define HW_CHIP_HW_VERSION_PA 0x01938000u
#define HW_CHIP_ID_PA 0x01938004u

#define HW_CHIP_DEFAULT_ID 34u
#define HW_CHIP_DEFAULT_HW_VERSION 0x20170000u

#endif
