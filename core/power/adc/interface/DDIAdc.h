/*
 * The ADC front driver as a device of the device-access framework (device
 * 0x02000067, interface 0x40001): channels found by name among its
 * physical ADC devices and read through them. The one physical device of
 * this build is the voltage ADC (vadc.h).
 *
 * Operations after the common ones, each through a handle:
 *   9  get channel (const char *name, name length with its terminating
 *      zero, AdcInputPropertiesType *out): 0, or -1 when no device has
 *      a channel of that name (the whole name is compared)
 *   10 read channel (const AdcInputPropertiesType *, AdcResultType *out):
 *      0 for a valid conversion; -1 when the conversion failed (the
 *      result's status says why); 3 for a null argument, 1 for an unknown
 *      or absent device, 2 for a channel index at or above the device's
 *      count
 * Open, close and power events do nothing; system requests answer -1.
 * Reads are serialised by the driver's mutex, on the caller's thread.
 */
#ifndef DDIADC_H
#define DDIADC_H

#include <stdint.h>

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_ADC 0x02000067u
#define ADC_INTERFACE_VERSION 0x00040001u

enum { ADC_SLOT_GET_CHANNEL = DAL_SLOT_FIRST_DRIVER, ADC_SLOT_READ_CHANNEL, ADC_SLOT_COUNT };

/* A channel: its physical device and its index there (8 bytes, handed to
 * application modules and back unchanged). */
typedef struct {
  uint32_t device;
  uint32_t channel;
} AdcInputPropertiesType;

/* Result status. */
#define ADC_RESULT_INVALID 0u
#define ADC_RESULT_VALID 1u
#define ADC_RESULT_TIMEOUT 2u
#define ADC_RESULT_STALE 3u

/* The 32-byte result: status, the physical value in the channel's unit,
 * percent of full scale (0..65535), microvolts, the raw code. */
typedef struct {
  uint32_t status;
  int32_t physical;
  uint32_t percent;
  uint32_t microvolts;
  uint32_t code;
  uint32_t reserved[3];
} AdcResultType;

/* The front driver's own ring of its last 30 requests and results, oldest
 * first: kind 0 a read asked (result zero), 1 its result (the read's
 * answer in rc). adc_events copies the last max (or all there are) and
 * gives the number copied. */
#define ADC_EVENTS 30u
enum { ADC_EV_REQUEST = 0, ADC_EV_RESULT = 1 };
typedef struct {
  uint32_t kind;
  uint64_t timestamp; /* the system timer's ticks */
  uint32_t device;
  uint32_t channel;
  int32_t rc;
  AdcResultType result;
} adc_event;
uint32_t adc_events(adc_event *out, uint32_t max);

#define ADC_ERR_BAD_DEVICE 1
#define ADC_ERR_BAD_CHANNEL 2
#define ADC_ERR_NULL 3

static inline int32_t DalAdc_GetChannel(DalDeviceHandle *h, const char *name, AdcInputPropertiesType *out) {
  uint32_t len = 0;
  if (name)
    while (name[len]) len++;
  return h->table[ADC_SLOT_GET_CHANNEL]((uintptr_t)h, (uintptr_t)name, len + 1, (uintptr_t)out);
}
static inline int32_t DalAdc_ReadChannel(DalDeviceHandle *h, const AdcInputPropertiesType *p, AdcResultType *out) {
  return h->table[ADC_SLOT_READ_CHANNEL]((uintptr_t)h, (uintptr_t)p, (uintptr_t)out, 0);
}

extern const DalDriverRecord adc_dal_driver;

#ifdef __cplusplus
}
#endif
#endif
