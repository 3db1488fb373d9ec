/*
 * The chip-information device (0x0200006F, interface version 0x00010000):
 * the chip's identification registers (hw/chip_id.h).
 *
 * Driver slots, arguments in order:
 *   9  chip identifier (out word)          -1 for a null out
 *   10 hardware version word (out word)    revision in bits 28-31, hardware
 *                                          identifier in bits 12-27; -1 null out
 *
 * The driver itself lives in core/power/chipinfo; this header only needs
 * the framework, so any driver's client can ask.
 */
#ifndef DAL_CHIP_INFO_H
#define DAL_CHIP_INFO_H

#include <stdint.h>

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_CHIPINFO 0x0200006Fu
#define CHIPINFO_INTERFACE_VERSION 0x00010000u

enum {
  CHIPINFO_SLOT_CHIP_ID = 9,
  CHIPINFO_SLOT_HW_VERSION = 10,
  CHIPINFO_SLOT_COUNT = 11,
};

/* One word of the driver through a handle (a slot above): 0, or -1 for a
 * null handle or out. */
static inline int32_t DalChipInfo_Get(DalDeviceHandle *h, uint32_t slot, uint32_t *out) {
  if (!h || !h->table || !out) return -1;
  return h->table[slot]((uintptr_t)h, (uintptr_t)out, 0, 0);
}

#ifdef __cplusplus
}
#endif
#endif
