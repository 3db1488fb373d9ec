/*
 * Sensor service (service 0x53, interface 1.2): indication enabling,
 * sensor configurations (carried as the modem's own 52-byte records),
 * their read-back, the trigger, the three current values and their
 * indication; the C structures and the service descriptor. The modem
 * processor's stand-in serves the same descriptor.
 */
#ifndef SNSR_SERVICE_V01_H
#define SNSR_SERVICE_V01_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SNSR_SERVICE_ID_V01 0x53u
#define SNSR_V01_IDL_MAJOR_VERS 0x01u
#define SNSR_V01_IDL_MINOR_VERS 2u

#define SNSR_ENABLE_IND_REQ_V01 0x0001u
#define SNSR_GET_STATE_REQ_V01 0x0002u
#define SNSR_SET_CONFIG_REQ_V01 0x0008u
#define SNSR_GET_CONFIG_REQ_V01 0x0009u
#define SNSR_TRIGGER_REQ_V01 0x000Au
#define SNSR_GET_VALUES_REQ_V01 0x000Bu
#define SNSR_VALUES_IND_V01 0x000Cu

#define SNSR_CONFIG_BYTES_V01 52u
#define SNSR_CONFIGS_MAX_V01 10u
#define SNSR_CONFIG_AREA_V01 (SNSR_CONFIG_BYTES_V01 * SNSR_CONFIGS_MAX_V01)

typedef struct snsr_enable_ind_req_msg_v01 {
  uint8_t report_valid;
  uint8_t report; /* 0x10 */
  uint8_t report_all_valid;
  uint8_t report_all; /* 0x11 */
} snsr_enable_ind_req_msg_v01;

/* 0x08: the context byte (255) and the sensors' records. */
typedef struct snsr_set_config_req_msg_v01 {
  uint8_t context; /* 0x01 */
  uint8_t configs_valid;
  uint32_t configs_len;
  uint8_t configs[SNSR_CONFIG_AREA_V01]; /* 0x10 */
} snsr_set_config_req_msg_v01;

typedef struct snsr_get_config_req_msg_v01 {
  uint16_t sensor_id; /* 0x01 */
} snsr_get_config_req_msg_v01;

typedef struct snsr_get_config_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t configs_valid;
  uint32_t configs_len;
  uint8_t configs[SNSR_CONFIG_AREA_V01]; /* 0x10 */
} snsr_get_config_resp_msg_v01;

/* The answer of 0x0B and the indication 0x0C (no result element). */
typedef struct snsr_values_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02, answer only */
  uint8_t v1_valid;
  uint16_t v1; /* 0x10 */
  uint8_t v2_valid;
  uint16_t v2; /* 0x11 */
  uint8_t v3_valid;
  uint16_t v3; /* 0x12 */
} snsr_values_msg_v01;

/* 0x02: twelve state words of the sensor service (the device-information
 * service reads words 9 and 11 of the answer, counting its result and error
 * words: state words 7 and 9). */
#define SNSR_STATE_WORDS_V01 12u
typedef struct snsr_get_state_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t words_valid;
  uint8_t words[4 * SNSR_STATE_WORDS_V01]; /* 0x10: little-endian words */
} snsr_get_state_resp_msg_v01;

typedef struct snsr_empty_req_msg_v01 {
  uint8_t unused;
} snsr_empty_req_msg_v01;
typedef struct snsr_result_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
} snsr_result_resp_msg_v01;

const bxp_idl_service_object *snsr_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* The service's descriptor, handed out only for its own interface version
 * and library version 6; null for any other triple. */
namespace svc_0x53 {  /* the sensor service (0x53), interface 1.2 */
const bxp_idl_service_object *bxp_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
}
#endif
#endif
