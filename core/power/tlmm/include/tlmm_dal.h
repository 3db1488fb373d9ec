/*
 * The pin controller as a device of the device-access framework: devices
 * 0x02000020 and 0x0200002B, one static client context for every client,
 * interface version 0x00010001.
 *
 * Driver slots (after the nine standard ones), arguments in order:
 *   9, 21  configure (word, enable)        16  read (word, out level)
 *   10     configure a group (enable, words, count)
 *   11     output enable from the word's direction bit (word)
 *   12     the same for a group (words, count); answers -1 after the work
 *   15     pin number of a word (word, out)
 *   17     drive (word, value)             18  drive a group (words, count, value)
 *   20     set a port (port, enable)       24  valid pin: out 0 (word, out)
 *   25     current word read back (pin, out)
 *   26     active flag (pin, out)          27  set inactive (pin, word)
 *   28     inactive word (pin, out)        34  input by pin (pin, out)
 *   35     by-name id (name, out id)
 *   36     configure an id's pin (id, word)
 *   37     an id's pin in its inactive configuration (id)
 *   38     read an id's pin (id, out)      39  drive an id's pin (id, value)
 *   40     release an id (id)
 *   41     an id's pin with user settings over its default word (id,
 *          TlmmUserSettings *, or null and the function to set)
 *   42     pin status record (pin, TlmmPinStatus *)
 * Slots 13, 14, 19, 22, 23 and 29 to 33 answer -1.
 */
#ifndef TLMM_DAL_H
#define TLMM_DAL_H

#include <stdint.h>

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_TLMM 0x02000020u
#define DALDEVICEID_TLMM_MASTER 0x0200002Bu
#define TLMM_INTERFACE_VERSION 0x00010001u

enum {
  TLMM_SLOT_CONFIG = 9,
  TLMM_SLOT_CONFIG_GROUP = 10,
  TLMM_SLOT_SET_OE = 11,
  TLMM_SLOT_SET_OE_GROUP = 12,
  TLMM_SLOT_PIN_OF = 15,
  TLMM_SLOT_IN = 16,
  TLMM_SLOT_OUT = 17,
  TLMM_SLOT_OUT_GROUP = 18,
  TLMM_SLOT_PORT = 20,
  TLMM_SLOT_CONFIG_ALT = 21,
  TLMM_SLOT_VALID = 24,
  TLMM_SLOT_CURRENT = 25,
  TLMM_SLOT_ACTIVE = 26,
  TLMM_SLOT_SET_INACTIVE = 27,
  TLMM_SLOT_GET_INACTIVE = 28,
  TLMM_SLOT_IN_BY_PIN = 34,
  TLMM_SLOT_GET_ID_BY_NAME = 35,
  TLMM_SLOT_ID_CONFIG = 36,
  TLMM_SLOT_ID_CONFIG_INACTIVE = 37,
  TLMM_SLOT_ID_IN = 38,
  TLMM_SLOT_ID_OUT = 39,
  TLMM_SLOT_ID_RELEASE = 40,
  TLMM_SLOT_ID_USER_CONFIG = 41,
  TLMM_SLOT_STATUS = 42,
  TLMM_SLOT_COUNT = 43,
};

/* The driver's record for the image's driver table. */
extern const DalDriverRecord tlmm_dal_driver;

#ifdef __cplusplus
}
#endif
#endif
