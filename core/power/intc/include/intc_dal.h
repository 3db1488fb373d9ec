/*
 * The processor's interrupt controller as a device of the device-access
 * framework: device 0x02000004, interface version 0x00010000. Driver slots
 * (arguments in order):
 *   9  register (line, routine, argument): installs and enables the line
 *   10 deregister (line): disables it and removes the routine
 *   11 enable (line)    12 disable (line)
 * A line of HW_IRQ_LINES or more answers -1. The routine runs in interrupt
 * context with the argument it was registered with.
 */
#ifndef INTC_DAL_H
#define INTC_DAL_H

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_INTC 0x02000004u
#define INTC_INTERFACE_VERSION 0x00010000u

enum {
  INTC_SLOT_REGISTER = 9,
  INTC_SLOT_DEREGISTER = 10,
  INTC_SLOT_ENABLE = 11,
  INTC_SLOT_DISABLE = 12,
  INTC_SLOT_COUNT = 13,
};

typedef void (*intc_isr_fn)(uintptr_t arg);

extern const DalDriverRecord intc_dal_driver;

/* The slots through a handle: the operation's result, -1 for a null handle. */
int32_t intc_register(DalDeviceHandle *h, uint32_t line, intc_isr_fn isr, uintptr_t arg);
int32_t intc_deregister(DalDeviceHandle *h, uint32_t line);

#ifdef __cplusplus
}
#endif
#endif
