/*
 * The device-access framework's device handle: what a client of a driver
 * holds after attaching, and the interface table behind it.
 *
 * A `DalDeviceHandle` is {handle id 0xDA1FDA1F, interface table, client
 * context}. The interface table is an array of operations, slot 0 first:
 * Attach, Detach, Init, DeInit, Open, Close, Info, PowerEvent, SysRequest,
 * then the driver's own operations (each driver's header says what each does). The
 * client context is the driver's record of one client (allocated by the
 * driver's attach, zeroed); its common fields come first.
 *
 * Callers reach an operation through the call routines of dal_calls.h, one
 * per operation, never by indexing the table themselves. Every operation
 * takes the handle first and returns the framework's status (0 success).
 * Handles are pointer-sized here: a record word that may carry a pointer is
 * uintptr_t on this host.
 */
#ifndef DALDEVICE_H
#define DALDEVICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DAL_DEVICE_HANDLE_ID 0xDA1FDA1Fu

/* Interface-table slots of every driver. */
enum {
  DAL_SLOT_ATTACH = 0,
  DAL_SLOT_DETACH = 1,
  DAL_SLOT_INIT = 2,
  DAL_SLOT_DEINIT = 3,
  DAL_SLOT_OPEN = 4,
  DAL_SLOT_CLOSE = 5,
  DAL_SLOT_INFO = 6,
  DAL_SLOT_POWER_EVENT = 7,
  DAL_SLOT_SYS_REQUEST = 8,
  DAL_SLOT_FIRST_DRIVER = 9, /* the driver's own operations start here */
};

/* An operation of the table: the handle word (a DalDeviceHandle address,
 * or for a remote handle's forwarding slots the proxy record) and up to
 * three argument words. */
typedef int32_t (*DalOp)(uintptr_t h, uintptr_t a, uintptr_t b, uintptr_t c);

struct DalClientContext;

typedef struct DalDeviceHandle {
  uint32_t handle_id;                       /* DAL_DEVICE_HANDLE_ID */
  const DalOp *table;                       /* the driver's interface table */
  struct DalClientContext *client_context;
} DalDeviceHandle;

/* The common head of a client context; the driver's own fields follow. */
typedef struct DalClientContext {
  uint32_t refs;
  uint32_t reserved[2];
  void *device_context;
  DalDeviceHandle handle;
} DalClientContext;

#ifdef __cplusplus
}
#endif
#endif
