/*
 * The GPIO interrupt controller as a device of the device-access
 * framework: devices 0x020000AB and 0x0200008B, interface version
 * 0x00010000. Driver slots (arguments in order):
 *   9  set trigger (pin, trigger)          13, 24  pending (pin, out)
 *   10 register (pin, trigger, routine; context in the last word)
 *   11 deregister (pin, routine)           15  answers 0
 *   16 disable (pin)   17 enable (pin)     22  software trigger (pin)
 *   23 clear (pin)
 *   25 register with flags: as 10 (the table's three words after the
 *      handle leave no room for the flags: GPIOIntr_RegisterIsrEx takes them)
 *   12 enabled (pin, out)               20 wake-up line (pin, line)
 * 14, 18, 19 and 21 answer -1.
 */
#ifndef GPIOINT_DAL_H
#define GPIOINT_DAL_H

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_GPIOINT 0x020000ABu
#define DALDEVICEID_GPIOINT_ALT 0x0200008Bu
#define GPIOINT_INTERFACE_VERSION 0x00010000u

enum {
  GPIOINT_SLOT_SET_TRIGGER = 9,
  GPIOINT_SLOT_REGISTER = 10,
  GPIOINT_SLOT_DEREGISTER = 11,
  GPIOINT_SLOT_IS_ENABLED = 12,
  GPIOINT_SLOT_IS_PENDING = 13,
  GPIOINT_SLOT_NOP = 15,
  GPIOINT_SLOT_DISABLE = 16,
  GPIOINT_SLOT_ENABLE = 17,
  GPIOINT_SLOT_MAP_MPM = 20,
  GPIOINT_SLOT_TRIGGER = 22,
  GPIOINT_SLOT_CLEAR = 23,
  GPIOINT_SLOT_IS_SET = 24,
  GPIOINT_SLOT_REGISTER_EX = 25,
  GPIOINT_SLOT_COUNT = 26,
};

extern const DalDriverRecord gpioint_dal_driver;

#ifdef __cplusplus
}
#endif
#endif
