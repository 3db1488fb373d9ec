/*
 * The system timer device "SystemTimer" (a string device of the
 * framework, interface version 0x00010000): one frame of the generic-timer
 * block, named by the device's properties "PENDEL_BASE" (mapped through
 * the register-mapping device), "PENDEL_OFFSET", "PENDEL_FRAME",
 * "PENDEL_AC_OFFSET", "PENDEL_CNT_VIRTUAL_OFFSET",
 * "PENDEL_CVAL_VIRTUAL_OFFSET" and "PENDEL_INTVECTNUM". Init opens the
 * frame's access control (63) and reads its frequency (+0x10).
 *
 * Every client shares one client context. Slots (out is the caller's word
 * or {low, high} pair; reads before the frame is mapped leave it alone):
 *   10/11 to/from ticks (32-bit), 24/25 (64-bit), 27 to µs, 28 from µs;
 *   12, 13 the count's low word; 14 elapsed (start, unit, out); 15
 *   difference (start, end, {unit, out address}: an operation has three
 *   argument words); 17 the 64-bit count; 18 the
 *   milliseconds; 21 set compare (value, out); 22 enable (flag); 23 the
 *   frequency; 26 store a word; 29 the last compare written; 30 ticks to
 *   µs (ticks, out 64-bit); 31 set the 64-bit compare (low, high, out);
 *   32 the 64-bit compare; 33 the interrupt vector; 8 answers -1.
 * The milliseconds and the 64-bit compare run under the device's mutex.
 */
#ifndef DAL_TIMETICK_H
#define DAL_TIMETICK_H

#include <stdint.h>

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALTIMETICK_NAME "SystemTimer"
#define DALTIMETICK_INTERFACE_VERSION 0x00010000u

enum {
  DALTIMETICK_SLOT_TO_TICKS32 = 10,
  DALTIMETICK_SLOT_FROM_TICKS32 = 11,
  DALTIMETICK_SLOT_GET = 12,
  DALTIMETICK_SLOT_GET_RAW = 13,
  DALTIMETICK_SLOT_ELAPSED = 14,
  DALTIMETICK_SLOT_DIFF = 15,
  DALTIMETICK_SLOT_GET_64 = 17,
  DALTIMETICK_SLOT_GET_MS = 18,
  DALTIMETICK_SLOT_SET_COMPARE = 21,
  DALTIMETICK_SLOT_ENABLE = 22,
  DALTIMETICK_SLOT_GET_FREQ = 23,
  DALTIMETICK_SLOT_TO_TICKS64 = 24,
  DALTIMETICK_SLOT_FROM_TICKS64 = 25,
  DALTIMETICK_SLOT_STORE = 26,
  DALTIMETICK_SLOT_TO_USEC = 27,
  DALTIMETICK_SLOT_FROM_USEC = 28,
  DALTIMETICK_SLOT_GET_COMPARE = 29,
  DALTIMETICK_SLOT_TICKS_TO_USEC = 30,
  DALTIMETICK_SLOT_SET_COMPARE_64 = 31,
  DALTIMETICK_SLOT_GET_COMPARE_64 = 32,
  DALTIMETICK_SLOT_INTVECT = 33,
  DALTIMETICK_SLOT_COUNT = 34,
};

extern const DalDriverRecord daltimetick_dal_driver;

#ifdef __cplusplus
}
#endif
#endif
