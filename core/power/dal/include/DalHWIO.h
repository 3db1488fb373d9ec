/*
 * The register-mapping device (0x02000070, interface version 0x00010000):
 * named register blocks of the board ("BaseMap", a property of the
 * device: an array of DalHWIOBase ended by a null name), mapped on first
 * use and counted per user. A name "+module" finds a module of a block
 * (the block's address plus the module's offset).
 *
 * On this board the firmware reaches registers by their physical address
 * (hw_read32), so a mapped block's address is its physical address; a
 * block with a fixed address answers that one and is never counted.
 *
 * Slots: 9 map by name (name, out address), 10 unmap (address),
 * 11 map by physical address (address, out address), 12 map every block.
 * 0, or -1 for an unknown name or address, or an unmap of a block without
 * users. Each mapping is logged in "HWIO Log". All clients share one
 * client context; the block state is guarded by the driver's mutex.
 */
#ifndef DAL_HWIO_H
#define DAL_HWIO_H

#include <stdint.h>

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_HWIO 0x02000070u
#define HWIO_INTERFACE_VERSION 0x00010000u

enum {
  HWIO_SLOT_MAP_NAME = 9,
  HWIO_SLOT_UNMAP = 10,
  HWIO_SLOT_MAP_ADDRESS = 11,
  HWIO_SLOT_MAP_ALL = 12,
  HWIO_SLOT_COUNT = 13,
};

typedef struct DalHWIOModule {
  const char *name; /* null ends the list */
  uint32_t offset;
  uint32_t reserved;
} DalHWIOModule;

typedef struct DalHWIOBase {
  const char *name; /* null ends the table */
  uint32_t phys;
  uint32_t size;
  uint32_t fixed_virt; /* 0: mapped on demand */
  const DalHWIOModule *modules;
} DalHWIOBase;

extern const DalDriverRecord hwio_dal_driver;

static inline int32_t DalHWIO_MapRegion(DalDeviceHandle *h, const char *name, uintptr_t *out) {
  return h->table[HWIO_SLOT_MAP_NAME]((uintptr_t)h, (uintptr_t)name, (uintptr_t)out, 0);
}
static inline int32_t DalHWIO_UnMapRegion(DalDeviceHandle *h, uintptr_t va) {
  return h->table[HWIO_SLOT_UNMAP]((uintptr_t)h, va, 0, 0);
}
static inline int32_t DalHWIO_MapRegionByAddress(DalDeviceHandle *h, uint32_t pa, uintptr_t *out) {
  return h->table[HWIO_SLOT_MAP_ADDRESS]((uintptr_t)h, pa, (uintptr_t)out, 0);
}
static inline int32_t DalHWIO_MapAllRegions(DalDeviceHandle *h) {
  return h->table[HWIO_SLOT_MAP_ALL]((uintptr_t)h, 0, 0, 0);
}

#ifdef __cplusplus
}
#endif
#endif
