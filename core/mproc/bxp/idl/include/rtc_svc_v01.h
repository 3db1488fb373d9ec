/*
 * Real-time-clock alarm service (service 0xEA, interface 1.0) that this
 * processor hosts for the modem: its messages, C structures and
 * descriptor.
 */
#ifndef RTC_SVC_V01_H
#define RTC_SVC_V01_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTC_SVC_SERVICE_ID_V01 0xEAu
#define RTC_SVC_V01_IDL_MAJOR_VERS 0x01u
#define RTC_SVC_V01_IDL_MINOR_VERS 0x00u

#define RTC_SVC_SET_ALARM_V01 0x00u   /* arm the alarm seconds from now */
#define RTC_SVC_CLEAR_ALARM_V01 0x01u /* answer, then forget the armed value */
#define RTC_SVC_NOTE_V01 0x02u        /* answered; nothing else */
#define RTC_SVC_ALARM_IND_V01 0x02u   /* the armed alarm expired */
#define RTC_SVC_ALARM_EVENT_V01 3u

typedef struct rtc_svc_set_alarm_req_msg_v01 {
  uint32_t seconds; /* 0x01 */
} rtc_svc_set_alarm_req_msg_v01;
typedef struct rtc_svc_set_alarm_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  int32_t outcome;            /* 0x03: 1 armed, -1 not */
} rtc_svc_set_alarm_resp_msg_v01;

typedef struct rtc_svc_clear_alarm_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint32_t value;             /* 0x03: always 2 */
} rtc_svc_clear_alarm_resp_msg_v01;

typedef struct rtc_svc_note_req_msg_v01 {
  uint32_t value; /* 0x01 */
} rtc_svc_note_req_msg_v01;
typedef struct rtc_svc_note_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
} rtc_svc_note_resp_msg_v01;

typedef struct rtc_svc_alarm_ind_msg_v01 {
  uint8_t kind;   /* 0x01 */
  uint32_t value; /* 0x02 */
  uint32_t event; /* 0x03 */
} rtc_svc_alarm_ind_msg_v01;

/* The descriptor for (1, 0, 6); null for any other versions. */
const bxp_idl_service_object *bxp_rtc_svc_get_service_object(uint32_t major, uint32_t minor, uint32_t library);

#ifdef __cplusplus
}
#endif
#endif
