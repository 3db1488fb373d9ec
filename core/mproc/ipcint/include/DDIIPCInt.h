/*
 * Interrupts to the other processors: the driver of the register whose bits
 * each raise one interrupt line on one processor. Attach once and keep the
 * handle; triggering is one register write and may be done from any thread
 * or interrupt handler.
 */
#ifndef DDIIPCINT_H
#define DDIIPCINT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DALIPCINT_DEVICE_ID 0x2000099u
#define IPCINT_PHYSICAL_ADDRESS 0x0B000000u
#define IPCINT_OFFSET 0x11008u
#define IPCINT_SOURCE_PROC 4u

/* Target processor ids. */
#define DALIPCINT_PROC_MODEM 2u
#define DALIPCINT_PROC_APPS 4u
#define DALIPCINT_PROC_RPM 8u

#define DALIPCINT_GP_0 0u
#define DALIPCINT_GP_1 1u
#define DALIPCINT_GP_2 2u
#define DALIPCINT_GP_3 3u

typedef struct DalIPCIntHandle DalIPCIntHandle;

/* 0 and *handle on success (the first attach runs the device init). */
int DalIPCInt_Attach(uint32_t device_id, DalIPCIntHandle **handle);
int DalIPCInt_Trigger(DalIPCIntHandle *h, uint32_t target, uint32_t interrupt);
int DalIPCInt_TriggerBySource(DalIPCIntHandle *h, uint32_t source, uint32_t target,
                              uint32_t interrupt);
int DalIPCInt_IsSupported(DalIPCIntHandle *h, uint32_t target, uint32_t interrupt);
int DalIPCInt_IsSupportedBySource(DalIPCIntHandle *h, uint32_t source, uint32_t target,
                                  uint32_t interrupt);

/* Register bit for (target, interrupt); -1 when the pair is not valid. */
int ipcint_register_bit(uint32_t target, uint32_t interrupt);

#ifdef __cplusplus
}
#endif
#endif
