/*
 * SPMI driver: how the PMIC drivers reach the PMIC. A client attaches by
 * the name "DALDEVICEID_SPMI_DEVICE", opens its handle, and then reads and
 * writes PMIC registers, sends commands, registers handlers for PMIC
 * peripheral interrupts and configures a channel's interrupt fetching.
 * Every operation checks the handle and the open state and runs the bus
 * controller (SpmiBus.h) under the driver's bus mutex or interrupt mutex.
 * Argument and state errors give -1 and a line in "Spmi Log"; bus errors
 * are the controller's SPMI_BUS_* codes, passed through.
 *
 * A peripheral id (ppid) is 16 bits: the vsid in bits 8-15 and the
 * peripheral number in bits 0-7.
 */
#ifndef DAL_SPMI_H
#define DAL_SPMI_H

#include <stdint.h>

#include "SpmiBus.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPMI_DEVICE_NAME "DALDEVICEID_SPMI_DEVICE"
#define SPMI_MAX_CLIENTS 16u
#define SPMI_CLIENT_IRQ_SLOTS 8u

typedef struct SpmiClient SpmiHandle;

/* A new client (its 8 interrupt slots free), or -1 (unknown name, no room). */
int32_t Spmi_DeviceAttach(const char *name, SpmiHandle **out);
/* Unregisters the client's interrupts and frees it. */
int32_t Spmi_DeviceDetach(SpmiHandle *h);
/* The first init creates the mutexes and initialises the controller. */
int32_t Spmi_DeviceInit(SpmiHandle *h);
int32_t Spmi_DeviceDeInit(SpmiHandle *h);
/* Clients attached now (framework handles and direct ones alike). */
uint32_t Spmi_ClientCount(void);
int32_t Spmi_DeviceOpen(SpmiHandle *h);
int32_t Spmi_DeviceClose(SpmiHandle *h);

int32_t Spmi_ReadLong(SpmiHandle *h, uint32_t vsid, uint32_t priority, uint32_t addr, uint8_t *buf, uint32_t len,
                      uint32_t *read);
int32_t Spmi_WriteLong(SpmiHandle *h, uint32_t vsid, uint32_t priority, uint32_t addr, const uint8_t *buf,
                       uint32_t len);
int32_t Spmi_ReadModifyWriteLongByte(SpmiHandle *h, uint32_t vsid, uint32_t priority, uint32_t addr, uint32_t value,
                                     uint32_t mask, uint8_t *out);
int32_t Spmi_ExecCommand(SpmiHandle *h, uint32_t vsid, uint32_t command);
int32_t Spmi_RegisterIsr(SpmiHandle *h, uint32_t ppid, uint32_t mask, SpmiBus_IsrFn fn, void *ctx);
int32_t Spmi_UnregisterIsr(SpmiHandle *h, uint32_t ppid, uint32_t mask);
int32_t Spmi_ConfigureFetcherChannel(SpmiHandle *h, uint32_t ppid, int enable, uint32_t *channel);

#ifdef __cplusplus
}
#endif
#endif
