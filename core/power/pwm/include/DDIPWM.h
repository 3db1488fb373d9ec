/*
 * The PWM driver as devices of the device-access framework: the string
 * devices "PWM_0", "PWM_1" and "PWM_2" (DAL_StringDeviceAttach), all on
 * the one PWM block. Their interface table after the nine common slots:
 * GetPWMId, ReleaseId, Enable, SetFrequency, SetDutyCycle,
 * GetClockFrequency (DalPWM.h says what each does). Info answers version
 * 0x10000; open, close, power events and system requests succeed.
 */
#ifndef DDI_PWM_H
#define DDI_PWM_H

#include <stdint.h>

#include "DALDevice.h"
#include "DALSys.h"
#include "DalPWM.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PWM_DAL_VERSION 0x10000u

enum {
  PWM_SLOT_GET_ID = 9,
  PWM_SLOT_RELEASE_ID = 10,
  PWM_SLOT_ENABLE = 11,
  PWM_SLOT_SET_FREQUENCY = 12,
  PWM_SLOT_SET_DUTY_CYCLE = 13,
  PWM_SLOT_GET_CLOCK_FREQUENCY = 14,
  PWM_SLOT_COUNT = 15,
};

extern const DalDriverRecord pwm_dal_driver;

static inline int32_t DalPWM_GetPWMId(DalDeviceHandle *h, uint32_t instance, uint32_t *id) {
  return h->table[PWM_SLOT_GET_ID]((uintptr_t)h, instance, (uintptr_t)id, 0);
}
static inline int32_t DalPWM_ReleaseId(DalDeviceHandle *h, uint32_t id) {
  return h->table[PWM_SLOT_RELEASE_ID]((uintptr_t)h, id, 0, 0);
}
static inline int32_t DalPWM_Enable(DalDeviceHandle *h, uint32_t id, uint32_t enable) {
  return h->table[PWM_SLOT_ENABLE]((uintptr_t)h, id, enable, 0);
}
static inline int32_t DalPWM_SetFrequency(DalDeviceHandle *h, uint32_t id, uint32_t hz) {
  return h->table[PWM_SLOT_SET_FREQUENCY]((uintptr_t)h, id, hz, 0);
}
static inline int32_t DalPWM_SetDutyCycle(DalDeviceHandle *h, uint32_t id, uint32_t percent) {
  return h->table[PWM_SLOT_SET_DUTY_CYCLE]((uintptr_t)h, id, percent, 0);
}
static inline int32_t DalPWM_GetClockFrequency(DalDeviceHandle *h, uint32_t id, uint32_t *hz) {
  return h->table[PWM_SLOT_GET_CLOCK_FREQUENCY]((uintptr_t)h, id, (uintptr_t)hz, 0);
}

#ifdef __cplusplus
}
#endif
#endif
