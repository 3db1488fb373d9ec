/*
 * The SPMI driver as a device of the device-access framework: the string
 * device "DALDEVICEID_SPMI_DEVICE" (DAL_StringDeviceAttach). Its interface
 * table after the nine common slots: ReadLong, WriteLong, ExecCommand,
 * RegisterIsr, UnregisterIsr, ReadModifyWriteLongByte,
 * ConfigureFetcherChannel (DalSpmi.h says what each does). Init, DeInit,
 * Open and Close are the driver's; Info answers version 0x20000. Each
 * handle is one driver client with its own open state and interrupt
 * slots; detaching it gives its registrations back.
 *
 * Operations with more than three arguments take them in one record; the
 * inline calls below build it.
 */
#ifndef DDI_SPMI_H
#define DDI_SPMI_H

#include <stdint.h>

#include "DALDevice.h"
#include "DALSys.h"
#include "DalSpmi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPMI_DAL_VERSION 0x20000u

enum {
  SPMI_SLOT_READ_LONG = 9,
  SPMI_SLOT_WRITE_LONG = 10,
  SPMI_SLOT_EXEC_COMMAND = 11,
  SPMI_SLOT_REGISTER_ISR = 12,
  SPMI_SLOT_UNREGISTER_ISR = 13,
  SPMI_SLOT_READ_MODIFY_WRITE = 14,
  SPMI_SLOT_CONFIGURE_FETCHER = 15,
  SPMI_SLOT_COUNT = 16,
};

typedef struct SpmiDalAccess {
  uint32_t vsid, priority, addr;
  uint8_t *buf;
  uint32_t len;
  uint32_t *done; /* reads: bytes read (may be null) */
} SpmiDalAccess;

typedef struct SpmiDalRmw {
  uint32_t vsid, priority, addr, value, mask;
  uint8_t *out; /* the byte written */
} SpmiDalRmw;

typedef struct SpmiDalIsr {
  uint32_t ppid, mask;
  SpmiBus_IsrFn fn;
  void *ctx;
} SpmiDalIsr;

extern const DalDriverRecord spmi_dal_driver;

static inline int32_t DalSpmi_ReadLong(DalDeviceHandle *h, uint32_t vsid, uint32_t priority, uint32_t addr,
                                       uint8_t *buf, uint32_t len, uint32_t *read) {
  SpmiDalAccess a = {vsid, priority, addr, buf, len, read};
  return h->table[SPMI_SLOT_READ_LONG]((uintptr_t)h, (uintptr_t)&a, 0, 0);
}
static inline int32_t DalSpmi_WriteLong(DalDeviceHandle *h, uint32_t vsid, uint32_t priority, uint32_t addr,
                                        const uint8_t *buf, uint32_t len) {
  SpmiDalAccess a = {vsid, priority, addr, (uint8_t *)buf, len, 0};
  return h->table[SPMI_SLOT_WRITE_LONG]((uintptr_t)h, (uintptr_t)&a, 0, 0);
}
static inline int32_t DalSpmi_ExecCommand(DalDeviceHandle *h, uint32_t vsid, uint32_t command) {
  return h->table[SPMI_SLOT_EXEC_COMMAND]((uintptr_t)h, vsid, command, 0);
}
static inline int32_t DalSpmi_RegisterIsr(DalDeviceHandle *h, uint32_t ppid, uint32_t mask, SpmiBus_IsrFn fn,
                                          void *ctx) {
  SpmiDalIsr a = {ppid, mask, fn, ctx};
  return h->table[SPMI_SLOT_REGISTER_ISR]((uintptr_t)h, (uintptr_t)&a, 0, 0);
}
static inline int32_t DalSpmi_UnregisterIsr(DalDeviceHandle *h, uint32_t ppid, uint32_t mask) {
  return h->table[SPMI_SLOT_UNREGISTER_ISR]((uintptr_t)h, ppid, mask, 0);
}
static inline int32_t DalSpmi_ReadModifyWriteLongByte(DalDeviceHandle *h, uint32_t vsid, uint32_t priority,
                                                      uint32_t addr, uint32_t value, uint32_t mask, uint8_t *out) {
  SpmiDalRmw a = {vsid, priority, addr, value, mask, out};
  return h->table[SPMI_SLOT_READ_MODIFY_WRITE]((uintptr_t)h, (uintptr_t)&a, 0, 0);
}
static inline int32_t DalSpmi_ConfigureFetcherChannel(DalDeviceHandle *h, uint32_t ppid, int enable,
                                                      uint32_t *channel) {
  return h->table[SPMI_SLOT_CONFIGURE_FETCHER]((uintptr_t)h, ppid, (uintptr_t)enable, (uintptr_t)channel);
}
static inline int32_t DalSpmi_Open(DalDeviceHandle *h) { return h->table[DAL_SLOT_OPEN]((uintptr_t)h, 0, 0, 0); }
static inline int32_t DalSpmi_Close(DalDeviceHandle *h) { return h->table[DAL_SLOT_CLOSE]((uintptr_t)h, 0, 0, 0); }

#ifdef __cplusplus
}
#endif
#endif
