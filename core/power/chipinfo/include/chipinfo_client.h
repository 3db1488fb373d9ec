/*
 * Chip-information client routines for drivers that pick board data by
 * chip (the clock driver's hardware-version filter): each routine attaches
 * the chip-information device on its first call (its own handle,
 * interface version 0x00010000, kept for later calls) and answers one
 * word through DalChipInfo_Get, so a remote handle is forwarded as well.
 * 0 when the device cannot be attached (the next call tries again).
 * Callable from any thread.
 */
#ifndef CHIPINFO_CLIENT_H
#define CHIPINFO_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t ChipInfo_ClientChipId(void);  /* slot 11 */
uint32_t ChipInfo_ClientFamily(void);  /* slot 14 */

#ifdef __cplusplus
}
#endif
#endif
