/*
 * Thermal-mitigation service (service 0x5A, interface 1.2): the list of
 * the modem's mitigation devices (message 32) and the setting of one
 * device's mitigation level (message 33); the C structures and the service
 * descriptor. The modem processor's stand-in serves the same descriptor;
 * the thermal engine's remote devices are its clients.
 */
#ifndef TMD_SERVICE_V01_H
#define TMD_SERVICE_V01_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TMD_SERVICE_ID_V01 0x5Au
#define TMD_V01_IDL_MAJOR_VERS 0x01u
#define TMD_V01_IDL_MINOR_VERS 2u

#define TMD_GET_MITIGATION_DEVICE_LIST_REQ_V01 0x0020u
#define TMD_SET_MITIGATION_LEVEL_REQ_V01 0x0021u

/* A device identifier: at most 31 characters and its NUL in a 33-byte field. */
#define TMD_DEVICE_ID_MAX_V01 32u
#define TMD_DEVICE_ID_CHARS_V01 31u
#define TMD_DEVICE_LIST_MAX_V01 32u

typedef struct tmd_device_id_v01 {
  char device[TMD_DEVICE_ID_MAX_V01 + 1];
} tmd_device_id_v01;

typedef struct tmd_device_entry_v01 {
  tmd_device_id_v01 id;
  uint8_t max_level;
} tmd_device_entry_v01;

typedef struct tmd_get_device_list_req_msg_v01 {
  uint8_t unused;
} tmd_get_device_list_req_msg_v01;

typedef struct tmd_get_device_list_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t list_valid;
  uint32_t list_len;
  tmd_device_entry_v01 list[TMD_DEVICE_LIST_MAX_V01]; /* 0x10 */
} tmd_get_device_list_resp_msg_v01;

typedef struct tmd_set_level_req_msg_v01 {
  tmd_device_id_v01 id; /* 0x01 */
  uint8_t level;        /* 0x02 */
} tmd_set_level_req_msg_v01;

typedef struct tmd_set_level_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
} tmd_set_level_resp_msg_v01;

/* The descriptor for interface 1.2 and library version 6. */
const bxp_idl_service_object *tmd_get_service_object_v01(void);
/* The descriptor for (major, minor, library), null for any other triple. */
const bxp_idl_service_object *tmd_get_service_object(uint32_t major, uint32_t minor, uint32_t library);

#ifdef __cplusplus
}
#endif
#endif
