/*
 * The system power driver as a device of the device-access framework
 * (device 0x02000144, interface version 0x00010000) and the power-key
 * service.
 *
 * Driver slots: 9 reset, 10 power-off, each through the system reset
 * driver (sys_reset.h: its callbacks, then the power hold); neither
 * returns. Before that, chip power tells every power-event callback
 * registered through slot 11 (callback, context) once, with (context, 1,
 * 0) for a reset and (context, 0, 0) for a power-off, and a reset sets the
 * state bit 0x40000 the other processors see. Slot 11 answers 0, or -1
 * for a null callback or no memory. sys_power_reset / sys_power_off call
 * them through a handle.
 *
 * The power key: power_key_register installs the one function called (in
 * interrupt context: it must only signal) when the key is pressed; 0, or
 * -1 for a null function or when another one is registered already.
 */
#ifndef SYS_POWER_DAL_H
#define SYS_POWER_DAL_H

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_SYS_POWER 0x02000144u
#define SYS_POWER_INTERFACE_VERSION 0x00010000u

enum {
  SYS_POWER_SLOT_RESET = 9,
  SYS_POWER_SLOT_OFF = 10,
  SYS_POWER_SLOT_REGISTER_EVENT = 11,
  SYS_POWER_SLOT_COUNT = 12,
};

#define SYS_POWER_EVENT_OFF 0u
#define SYS_POWER_EVENT_RESET 1u
#define SYS_POWER_SMSM_RESET_BIT 0x40000u
typedef void (*sys_power_event_cb)(void *context, uint32_t event, uint32_t unused);

extern const DalDriverRecord sys_power_dal_driver;

[[noreturn]] void sys_power_reset(DalDeviceHandle *h);
[[noreturn]] void sys_power_off(DalDeviceHandle *h);

typedef void (*power_key_cb)(void);
int power_key_register(power_key_cb cb);

#ifdef __cplusplus
}
#endif
#endif
