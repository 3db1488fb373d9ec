/*
 * The I2C driver as a device of the device-access framework: one device per
 * bus (instances 1-5: 0x02000021-25, 6: 0x02000064, 7-12: 0x020000C6-CB),
 * interface version 0x00010000. Clients attach by id, open (the first open
 * powers the bus), call read, write or batch transfers, close (the last
 * close powers it down) and detach.
 *
 * Synchronous calls return when the sequence has ended, with its result.
 * Asynchronous calls take the client's I/O result record, callback and
 * argument in one I2cAsyncArgs record (the framework's slots carry three
 * words) and return once queued; the bus's worker runs them in order and
 * the callback comes once the transfer has ended, with its real result,
 * the I/O result record filled before it. The transfer's buffers (and a
 * sequence's transfer array) must stay in place until then. At most 16
 * asynchronous transactions are outstanding per bus (0x40000017 beyond).
 *
 * Results: 0, the engine's and the device layer's codes (I2cTypes.h), the
 * platform layer's 0xE00000xx and 0xF00000xx codes, and the driver's
 * 0x400000xx codes below.
 */
#ifndef DDII2C_H
#define DDII2C_H

#include <stdint.h>

#include "DALSys.h"
#include "I2cTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define I2C_INTERFACE_VERSION 0x00010000u
#define I2C_INSTANCES 12u
/* The device id of bus instance 1..12, 0 for any other. */
uint32_t i2c_instance_device_id(uint32_t instance);

enum {
  I2C_SLOT_READ = 9,
  I2C_SLOT_WRITE = 10,
  I2C_SLOT_BATCH = 11,
  I2C_SLOT_ASYNC_READ = 12,
  I2C_SLOT_ASYNC_WRITE = 13,
  I2C_SLOT_ASYNC_BATCH = 14,
  I2C_SLOT_COUNT = 15,
};

#define I2CDRV_ERR_NO_MEMORY 0x40000001
#define I2CDRV_ERR_WORKER 0x40000003
#define I2CDRV_ERR_NO_RECORD 0x40000017
#define I2CDRV_ERR_NULL_CONTEXT 0x40000018
#define I2CDRV_ERR_NULL_TRANSFER 0x40000019
#define I2CDRV_ERR_NULL_SEQUENCE 0x4000001A
#define I2CDRV_ERR_NULL_COUNT 0x4000001B
#define I2CDRV_ERR_NULL_IO_RESULT 0x4000001C
#define I2CDRV_ERR_NULL_CALLBACK 0x4000001D
#define I2CDRV_ERR_NULL_ARGUMENT 0x4000001E

typedef struct I2cAsyncArgs {
  I2cIoResult *io_result;
  I2cCallback callback;
  void *arg;
} I2cAsyncArgs;

/* The driver's record for the image's driver table. */
extern const DalDriverRecord i2c_dal_driver;

static inline int32_t I2CDRV_Read(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *cfg,
                                  uint32_t *read) {
  return h->table[I2C_SLOT_READ]((uintptr_t)h, (uintptr_t)t, (uintptr_t)cfg, (uintptr_t)read);
}
static inline int32_t I2CDRV_Write(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *cfg,
                                   uint32_t *written) {
  return h->table[I2C_SLOT_WRITE]((uintptr_t)h, (uintptr_t)t, (uintptr_t)cfg, (uintptr_t)written);
}
static inline int32_t I2CDRV_BatchTransfer(DalDeviceHandle *h, const I2cSequence *s, const I2cClientConfig *cfg,
                                           I2cIoResult *res) {
  return h->table[I2C_SLOT_BATCH]((uintptr_t)h, (uintptr_t)s, (uintptr_t)cfg, (uintptr_t)res);
}
static inline int32_t I2CDRV_AsyncRead(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *cfg,
                                       const I2cAsyncArgs *a) {
  return h->table[I2C_SLOT_ASYNC_READ]((uintptr_t)h, (uintptr_t)t, (uintptr_t)cfg, (uintptr_t)a);
}
static inline int32_t I2CDRV_AsyncWrite(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *cfg,
                                        const I2cAsyncArgs *a) {
  return h->table[I2C_SLOT_ASYNC_WRITE]((uintptr_t)h, (uintptr_t)t, (uintptr_t)cfg, (uintptr_t)a);
}
static inline int32_t I2CDRV_AsyncBatchTransfer(DalDeviceHandle *h, const I2cSequence *s,
                                                const I2cClientConfig *cfg, const I2cAsyncArgs *a) {
  return h->table[I2C_SLOT_ASYNC_BATCH]((uintptr_t)h, (uintptr_t)s, (uintptr_t)cfg, (uintptr_t)a);
}
static inline int32_t I2CDRV_Open(DalDeviceHandle *h) {
  return h->table[DAL_SLOT_OPEN]((uintptr_t)h, 0, 0, 0);
}
static inline int32_t I2CDRV_Close(DalDeviceHandle *h) {
  return h->table[DAL_SLOT_CLOSE]((uintptr_t)h, 0, 0, 0);
}

/* The compare callback of a module-API handle list of open I2C devices,
 * whose handles start with their 16-bit bus number: key is the address of
 * a bus number. -1, 0 or 1 as the key's number is below, equal to or above
 * the handle's (unsigned); -1 when either address is null, so a search
 * never matches through a null. */
int ymra_i2c_cmp_id(void *key, void *item);

#ifdef __cplusplus
}
#endif
#endif
