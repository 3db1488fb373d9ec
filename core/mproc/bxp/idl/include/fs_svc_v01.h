/*
 * File-access service (service 0xE5, interface 1.0) that this processor
 * hosts for the modem: its messages, C structures and descriptor. A path
 * or command text is a fixed 768-byte field sent in full; every TLV is
 * mandatory.
 */
#ifndef FS_SVC_V01_H
#define FS_SVC_V01_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_SVC_SERVICE_ID_V01 0xE5u
#define FS_SVC_V01_IDL_MAJOR_VERS 0x01u
#define FS_SVC_V01_IDL_MINOR_VERS 0x00u
#define FS_SVC_PATH_MAX_V01 768u
#define FS_SVC_DATA_MAX_V01 1024u
/* What the descriptor gives as the longest write request, read response and
 * message of the service (their encoding takes at most 1041 bytes). */
#define FS_SVC_MAX_MSG_LEN_V01 62017u

#define FS_SVC_OPEN_V01 0x00u
#define FS_SVC_CLOSE_V01 0x01u
#define FS_SVC_WRITE_V01 0x02u
#define FS_SVC_READ_V01 0x03u
#define FS_SVC_COMMAND_V01 0x04u
#define FS_SVC_STAT_V01 0x05u

typedef struct fs_svc_open_req_msg_v01 {
  char path[FS_SVC_PATH_MAX_V01]; /* 0x01 */
  uint32_t flags;                 /* 0x02 */
  uint32_t mode;                  /* 0x03 */
} fs_svc_open_req_msg_v01;
typedef struct fs_svc_open_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint32_t fd;                /* 0x03 */
  uint32_t mode;              /* 0x04: the request's third field */
} fs_svc_open_resp_msg_v01;

typedef struct fs_svc_close_req_msg_v01 {
  uint32_t fd;  /* 0x01 */
  uint32_t arg; /* 0x02 */
} fs_svc_close_req_msg_v01;
typedef struct fs_svc_close_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint32_t value;             /* 0x03 */
} fs_svc_close_resp_msg_v01;

typedef struct fs_svc_write_req_msg_v01 {
  uint32_t fd;                       /* 0x01 */
  uint32_t length;                   /* 0x02 */
  uint8_t data[FS_SVC_DATA_MAX_V01]; /* 0x03 */
} fs_svc_write_req_msg_v01;
typedef struct fs_svc_result_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
} fs_svc_result_resp_msg_v01;

typedef struct fs_svc_read_req_msg_v01 {
  uint32_t fd;     /* 0x01 */
  uint32_t length; /* 0x02: 0 asks for the file's size */
} fs_svc_read_req_msg_v01;
typedef struct fs_svc_read_resp_msg_v01 {
  bxp_response_type_v01 resp;        /* 0x02 */
  uint8_t data[FS_SVC_DATA_MAX_V01]; /* 0x03 */
  uint32_t length;                   /* 0x04 */
} fs_svc_read_resp_msg_v01;

typedef struct fs_svc_command_req_msg_v01 {
  char text[FS_SVC_PATH_MAX_V01]; /* 0x01 */
} fs_svc_command_req_msg_v01;

typedef struct fs_svc_stat_req_msg_v01 {
  char path[FS_SVC_PATH_MAX_V01]; /* 0x01 */
} fs_svc_stat_req_msg_v01;
typedef struct fs_svc_stat_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint32_t size;              /* 0x03 */
} fs_svc_stat_resp_msg_v01;

/* The descriptor for (1, 0, 6); null for any other versions. */
const bxp_idl_service_object *bxp_fs_svc_get_service_object(uint32_t major, uint32_t minor, uint32_t library);

#ifdef __cplusplus
}
#endif
#endif
