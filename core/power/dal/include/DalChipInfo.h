/*
 * The chip-information device (0x0200006F, interface version 0x00010000):
 * the chip's identification, read once from its two identification
 * registers at the device's Init (addresses, masks and shifts are the
 * device's properties; "ChipIdOverride" names the chip when its part
 * number is unknown).
 *
 * Driver slots, each (out word), 0 or -1 for a null out:
 *   9  chip version: major << 16 | minor (major 0 reads as 1)
 *   10 version identifier
 *   11 chip identifier (388 for part number 0x107, else 0)
 *   12 part number
 *   13 chip name: (out buffer, length) copies that many bytes of the
 *      16-byte name
 *   14 chip family (99 for chip 388, else 0)
 *   15 the chip's attribute word
 *   16 the board's chip-identifier word, 17 its hardware-version word
 *      (hw/chip_id.h; the diagnostic version reply reports these)
 *
 * The driver itself lives in core/power/chipinfo; this header only needs
 * the framework, so any driver's client can ask.
 */
#ifndef DAL_CHIP_INFO_H
#define DAL_CHIP_INFO_H

#include <stdint.h>

#include "DALSys.h"
#include "dal_calls.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_CHIPINFO 0x0200006Fu
#define CHIPINFO_INTERFACE_VERSION 0x00010000u

enum {
  CHIPINFO_SLOT_VERSION = 9,
  CHIPINFO_SLOT_VERSION_ID = 10,
  CHIPINFO_SLOT_CHIP_ID = 11,
  CHIPINFO_SLOT_PART_NUMBER = 12,
  CHIPINFO_SLOT_NAME = 13,
  CHIPINFO_SLOT_FAMILY = 14,
  CHIPINFO_SLOT_ATTRIBUTE = 15,
  CHIPINFO_SLOT_BOARD_CHIP_ID = 16,
  CHIPINFO_SLOT_BOARD_HW_VERSION = 17,
  CHIPINFO_SLOT_COUNT = 18,
};

#define CHIPINFO_NAME_BYTES 16u
#define CHIPINFO_PROP_DEVICE DALDEVICEID_CHIPINFO

/* One word of the driver through a handle (a slot above): 0, or -1 for a
 * null handle or out. A remote handle (bit 0 set, dal_calls.h) goes
 * through its proxy's result-forwarding slot with the slot as the
 * operation number and the out word as the result address. */
static inline int32_t DalChipInfo_Get(DalDeviceHandle *h, uint32_t slot, uint32_t *out) {
  const uintptr_t w = (uintptr_t)h;
  if (w & DAL_REMOTE_BIT) {
    const uintptr_t proxy = w & ~(uintptr_t)DAL_REMOTE_BIT;
    const DalDeviceHandle *p = (const DalDeviceHandle *)proxy;
    if (!p || !p->table || !out) return -1;
    return p->table[DAL_PROXY_SLOT_FORWARD_RESULT](slot, proxy, 0, (uintptr_t)out);
  }
  if (!h || !h->table || !out) return -1;
  return h->table[slot]((uintptr_t)h, (uintptr_t)out, 0, 0);
}

#ifdef __cplusplus
}
#endif
#endif
