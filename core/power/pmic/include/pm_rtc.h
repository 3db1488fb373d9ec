/*
 * The PMIC's real-time clock (peripheral 0x60: control 0x46 bit 7
 * enables it, seconds 0x48..0x4B and milliseconds 0x62..0x63; its alarm
 * at 0x140..0x143 and 0x144..0x145, alarm control 0x147), its alarm
 * service, and GPIO enable. Results are PM_ERR_* codes; reads and writes
 * of several registers give the OR of their results.
 *
 * The alarm service keeps one requested alarm (seconds from the request;
 * none at start) under a mutex. Its task "pm_alarm" (alarm_wait_task)
 * sleeps until a request is made, then until the alarm's time, and asks
 * pm_rtc_alarm_status: a set and expired alarm runs the power action once
 * ("pm: rtc alarm at <seconds>" as a message, and the action given to
 * pm_rtc_alarm_action_set) and clears the request.
 */
#ifndef PM_RTC_H
#define PM_RTC_H

#include <stdint.h>

#include "pm_target.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pm_rtc_time {
  uint32_t sec;
  uint32_t msec;
} pm_rtc_time;

/* The RTC record of a PMIC (opaque): null for a position of 7 or more or
 * one without an RTC. */
typedef struct pm_rtc_record pm_rtc_record;
const pm_rtc_record *pm_rtc_get_record(uint32_t pmic);
int pm_rtc_get_time(uint32_t pmic, pm_rtc_time *out);
int pm_rtc_get_alarm(uint32_t pmic, pm_rtc_time *out);
int pm_rtc_set_alarm(uint32_t pmic, const pm_rtc_time *t);
int pm_rtc_enable(uint32_t pmic, int on);
/* The alarm t after the time of PMIC 0 (milliseconds carry into the
 * seconds), then the clock enabled; PM_ERR_INVALID for a null t. */
int pm_rtc_alarm_after(const pm_rtc_time *t);
/* Raises the alarm that many seconds from now and stores the request:
 * 1, or -1 for a null or zero request or a failed write. */
int pm_rtc_alarm_arm(const uint32_t *seconds);
/* The messaging request: arms as pm_rtc_alarm_arm and replies with the
 * 8-byte record {message word, status} (little-endian) through the reply
 * sender. 0 when the reply went out; 3 when it could not be sent (or no
 * sender is set). The sender is the messaging layer's synchronous send,
 * set by the image at start-up: the driver does not link the messaging
 * layer, which itself sits above the power drivers. */
typedef int (*pm_rtc_alarm_reply_fn)(void *client, uint32_t msg, const void *reply, uint32_t len);
void pm_rtc_alarm_reply_set(pm_rtc_alarm_reply_fn send);
int pm_rtc_alarm_request(void *client, uint32_t msg, const uint32_t *seconds);
/* set: a request is stored; expired: its alarm's seconds are not above
 * the clock's (the clock and alarm are read only when set). The OR of
 * the reads; PM_ERR_NULL for a null out. */
int pm_rtc_alarm_status(uint8_t *set, uint32_t *expired);
/* What the service runs when an alarm expires (null: the message only). */
void pm_rtc_alarm_action_set(void (*action)(void));
/* Starts the alarm service's task (once). */
void pm_rtc_alarm_service_start(void);

/* MPP record (common property 0x13 the layout, target 0x79 the
 * configuration record whose third byte is the number of analog buses,
 * 0x6C the count): one word per analog bus (the MPP count: none) and one
 * per MPP (0). VBUS record (type 20, subtype 25): layout 0x1A, count
 * 0x7E. */
typedef struct pm_mpp_record {
  pm_slave_record slave;
  const uint32_t *layout;
  const uint32_t *config;
  uint32_t *bus_mpp; /* per analog bus */
  uint32_t *mpp_bus; /* per MPP */
  uint8_t count;
  uint8_t buses;
} pm_mpp_record;
typedef struct pm_vbus_record {
  pm_slave_record slave;
  const uint32_t *layout;
  uint8_t count;
} pm_vbus_record;
void pm_mpp_driver_init(const pm_slave_record *slave, const pm_periph_info *info, uint32_t pmic);
void pm_vbus_driver_init(const pm_slave_record *slave, const pm_periph_info *info, uint32_t pmic);
const pm_mpp_record *pm_mpp_get_record(uint32_t pmic);
const pm_vbus_record *pm_vbus_get_record(uint32_t pmic);

/* bit 7 of the GPIO's enable register; PM_ERR_NOT_SUPPORTED without a GPIO
 * record, PM_ERR_INDEX for a GPIO at or above the count, PM_ERR_INVALID
 * for an enable above 1. */
int pm_gpio_enable(uint32_t pmic, uint32_t gpio, uint32_t enable);
/* The GPIO as a static analog input (an ADC channel's path through the
 * pin): its mode register (the GPIO's base + 0x40) set to analog
 * pass-through (0x40), then the GPIO enabled. The codes of pm_gpio_enable;
 * the OR of the two writes' results. */
int pm_gpio_set_static_analog(uint32_t pmic, uint32_t gpio);

#ifdef __cplusplus
}
#endif
#endif
