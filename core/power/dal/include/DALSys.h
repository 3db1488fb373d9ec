/*
 * The device-access framework: drivers registered as lists of driver
 * records, devices named by a 32-bit id or a string, attach and detach
 * with reference counts at three levels (client, device, driver).
 *
 * Adding a driver: give it an interface table (DALDevice.h slot order), a
 * static `DalDriverContext` over its device contexts, and an attach
 * function that calls `DalDriver_StandardAttach`; then add its record to
 * the image's driver table (image/dal_driver_table.cpp), which "dalsys"
 * registers at start-up. A string device is a row of that file's string
 * table, its hash made at compile time by `dal_djb2`.
 *
 * Locks: one framework mutex around attach and detach (and so around a
 * driver's Init and DeInit, which run inside them). Driver operations
 * called through the table are serialised by each driver. Reference
 * counts change only under the framework mutex.
 *
 * Ownership: a client context made by the standard attach is the
 * framework's; it is freed by the standard Detach when its last reference
 * goes. A driver that shares one static client context among its clients
 * passes it to the standard attach, and it is never freed.
 */
#ifndef DALSYS_H
#define DALSYS_H

#include <stddef.h>
#include <stdint.h>

#include "DALDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define DAL_SUCCESS 0
#define DAL_ERROR (-1)
#define DAL_ERROR_DEVICE_NOT_FOUND (-82)
#define DAL_ERROR_VERSION_MISMATCH (-83)

#define DAL_DRIVER_LISTS_MAX 32u
#define DAL_INFO_RECORD_BYTES 40u /* Info's record; word 1 is the interface version */

/* Device context: common fields first (driver state, when a driver keeps
 * any, follows in its own larger record; `device_size` gives the stride). */
typedef struct DalDeviceContext {
  uint32_t refs;
  uint32_t device_id; /* 0: a free slot */
  uint32_t index;
  struct DalDriverContext *driver;
  uintptr_t word;
  uintptr_t props;  /* the device's property handle (0: none bound) */
  const char *name; /* string devices */
} DalDeviceContext;

typedef struct DalDriverContext {
  int32_t (*init)(struct DalDriverContext *drv);   /* may be null */
  int32_t (*deinit)(struct DalDriverContext *drv); /* may be null */
  uint32_t device_count;
  uint32_t device_size; /* bytes of one device context, >= sizeof(DalDeviceContext) */
  uint32_t initialised;
  uint32_t refs;
  void *devices; /* device_count contexts of device_size bytes */
} DalDriverContext;

/* A driver's attach: (name or null, device id, handle out). */
typedef int32_t (*DalAttachFn)(const char *name, uint32_t device_id, DalDeviceHandle **out);

typedef struct DalDriverRecord {
  DalAttachFn attach;
  uint32_t id_count;
  const uint32_t *ids;
} DalDriverRecord;

typedef struct DalDriverList {
  uint32_t count;
  const DalDriverRecord *const *drivers;
} DalDriverList;

/* A string device: its name, djb2 hash, property offset, driver and the
 * indexes (in the table) of the entries sharing its hash. */
typedef struct DalStringDevice {
  const char *name;
  uint32_t hash;
  uint32_t props;
  const DalDriverRecord *driver;
  uint32_t colliding_count;
  const uint32_t *colliding;
} DalStringDevice;

typedef struct DalStringDeviceTable {
  uint32_t count;
  const DalStringDevice *table;
} DalStringDeviceTable;

/* Start-up "dalsys": the framework mutex (once) and the image's static
 * driver list and string-device table. */
void DALSYS_Init(void);
/* Registers a driver list in the first free of the 32 slots: the slot, or
 * -1 when all are taken. */
int32_t DALSYS_RegisterDriverList(const DalDriverList *list);
/* Overrides the device configuration's string devices (null: back to them). */
void DALSYS_SetStringDevices(const DalStringDeviceTable *table);
/* The entry of a name in a string-device table (djb2 and its collision
 * list), or null. */
const DalStringDevice *dal_string_device_find(const DalStringDevice *table, uint32_t count, const char *name);
/* Sleeps through the timer service (its task must run); 0 returns at once. */
void DALSYS_SleepMs(uint32_t ms);

int32_t DAL_DeviceAttach(const char *name, uint32_t device_id, DalDeviceHandle **out);
/* The least attach by device id: 0 on success, else non-zero with the
 * handle set to 0. */
int32_t dal_attach_by_id(uint32_t device_id, DalDeviceHandle **out);
int32_t DAL_DeviceAttachEx(const char *unused, uint32_t device_id, uint32_t version, DalDeviceHandle **out);
int32_t DAL_StringDeviceAttach(const char *name, DalDeviceHandle **out);
int32_t DAL_StringDeviceAttachEx(const char *unused, const char *name, uint32_t version, DalDeviceHandle **out);
int32_t DAL_DeviceDetach(DalDeviceHandle *h);

/* Binds a client context to a device context of the driver (by id, or by
 * name for a string device): 0 or -1 when no context is free. */
int32_t DalDevice_Attach(uint32_t device_id, DalDriverContext *drv, DalClientContext *client);
int32_t DalDevice_AttachByName(const char *name, DalDriverContext *drv, DalClientContext *client);
/* The client's new reference count. */
uint32_t DalDevice_AddRef(DalClientContext *client);
uint32_t DalDevice_Release(DalClientContext *client);
/* A reference on a device context without a client (a driver that keeps
 * a device context of its own). */
void dal_device_addref_fwd(DalDeviceHandle *h);

/* The attach every driver shares: a zeroed client context of client_bytes
 * (or the driver's one static context when `shared` is given), bound to a
 * device context by id or name, the handle filled with the driver's table,
 * one reference added, then the driver's own step (may be null). 0 with
 * *out set, else the error and *out null. */
int32_t DalDriver_StandardAttach(const char *name, uint32_t device_id, DalDeviceHandle **out,
                                 DalDriverContext *drv, const DalOp *table, size_t client_bytes,
                                 DalClientContext *shared, int32_t (*own_step)(DalClientContext *client));

/* Standard slots for drivers with nothing to do in them. */
int32_t DalStandard_Zero(uintptr_t h, uintptr_t a, uintptr_t b, uintptr_t c);
int32_t DalStandard_Fail(uintptr_t h, uintptr_t a, uintptr_t b, uintptr_t c);
int32_t DalStandard_Detach(uintptr_t h, uintptr_t a, uintptr_t b, uintptr_t c);
/* Info: stores `version` as word 1 of the record at a (length b). */
int32_t DalStandard_Info(uint32_t version, uintptr_t record, uintptr_t length);

/* The device context behind a handle (null for a null handle). */
DalDeviceContext *dal_handle_device(const DalDeviceHandle *h);

#ifdef __cplusplus
}  /* extern "C" */

#include <array>

/* A driver's interface table with the standard slots filled (Detach
 * releases, Init and Info the driver's, the rest answer 0, SysRequest -1)
 * and every driver slot -1 until the driver sets it. */
template <size_t N>
constexpr std::array<DalOp, N> dal_standard_table(DalOp init, DalOp info) {
  std::array<DalOp, N> t{};
  for (DalOp &op : t) op = DalStandard_Fail;
  t[DAL_SLOT_DETACH] = DalStandard_Detach;
  t[DAL_SLOT_INIT] = init;
  t[DAL_SLOT_DEINIT] = DalStandard_Zero;
  t[DAL_SLOT_OPEN] = DalStandard_Zero;
  t[DAL_SLOT_CLOSE] = DalStandard_Zero;
  t[DAL_SLOT_INFO] = info;
  t[DAL_SLOT_POWER_EVENT] = DalStandard_Zero;
  return t;
}

/* The same with the driver's own slots given as {slot, operation} pairs. */
struct DalSlotOp {
  uint32_t slot;
  DalOp op;
};
template <size_t N, size_t M>
constexpr std::array<DalOp, N> dal_driver_table(DalOp init, DalOp info, const DalSlotOp (&ops)[M]) {
  std::array<DalOp, N> t = dal_standard_table<N>(init, info);
  for (const DalSlotOp &o : ops) t[o.slot] = o.op;
  return t;
}

/* djb2: 5381, then h * 33 + byte for every byte (32-bit wrap). */
constexpr uint32_t dal_djb2(const char *s) {
  uint32_t h = 5381u;
  for (; *s; ++s) h = h * 33u + (uint8_t)*s;
  return h;
}
#endif
#endif
