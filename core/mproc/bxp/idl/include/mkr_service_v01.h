/*
 * The module maker's service on the modem (service 0xEB, interface 1.0):
 * the client handshake, the internal AT channel, NV items and item files,
 * the functionality-mode query and its indications. The modem processor's
 * stand-in serves the same descriptor.
 *
 * Internal AT channel (ids chosen here, this interface gives none):
 *  - MKR_OPEN_REQ with value MKR_OPEN_AT_CHANNEL opens the client's
 *    channel; MKR_AT_CMD_REQ carries one command line (without the
 *    terminator) and is answered at once with the result TLV; the
 *    modem's answer text (information lines and the final result, lines
 *    separated by "\r\n") follows as one MKR_AT_RESP_IND.
 *  - MKR_STATE_IND reports a state word (8: the modem's non-IP data path
 *    is up); MKR_MODE_IND the new functionality mode on each change.
 */
#ifndef MKR_SERVICE_V01_H
#define MKR_SERVICE_V01_H

#include <stdint.h>

#include "bxp_idl.h"
#include "dms_service_v01.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MKR_SERVICE_ID_V01 0xEBu
#define MKR_V01_IDL_MAJOR_VERS 0x01u
#define MKR_V01_IDL_MINOR_VERS 0x00u
#define MKR_V01_MAX_MSG_LEN 2048u

#define MKR_OPEN_REQ_V01 0x0000u
#define MKR_AT_CMD_REQ_V01 0x0001u
#define MKR_AT_RESP_IND_V01 0x0001u
#define MKR_NV_READ_REQ_V01 0x0007u
#define MKR_NV_WRITE_REQ_V01 0x0008u
#define MKR_NV_SIZE_REQ_V01 0x0009u
#define MKR_STATE_IND_V01 0x0008u
#define MKR_MODE_REQ_V01 0x000Au
#define MKR_MODE_IND_V01 0x000Au
#define MKR_LINE_STATE_REQ_V01 0x000Bu /* a serial line's level, echoed */

#define MKR_OPEN_AT_CHANNEL 8u
/* Lines of MKR_LINE_STATE_REQ_V01: the first UART's clear-to-send input
 * (the host's RTS) and its DTR. */
#define MKR_LINE_CTS 0u
#define MKR_LINE_DTR 1u
#define MKR_MODE_ECHO 0xABBAu
#define MKR_STATE_NIPD_UP 8u
#define MKR_AT_LINE_MAX 512u
#define MKR_AT_RESP_MAX 1536u
#define MKR_NV_PIECE_MAX 1024u
#define MKR_NV_PATH_LEN 250u

typedef struct mkr_open_req_msg_v01 {
  uint32_t value;                                       /* 0x01 */
} mkr_open_req_msg_v01;

typedef struct mkr_open_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  uint8_t value_valid;
  uint32_t value;                                       /* 0x03 */
} mkr_open_resp_msg_v01;

typedef struct mkr_at_cmd_req_msg_v01 {
  char line[MKR_AT_LINE_MAX + 1];                       /* 0x01 */
} mkr_at_cmd_req_msg_v01;

typedef struct mkr_result_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
} mkr_result_resp_msg_v01;

typedef struct mkr_at_resp_ind_msg_v01 {
  char text[MKR_AT_RESP_MAX + 1];                       /* 0x01 */
} mkr_at_resp_ind_msg_v01;

/* The item: a number (TLV 0x10) or an item file's path (TLV 0x11,
 * zero-padded). */
typedef struct mkr_nv_item_v01 {
  uint8_t item_valid;
  uint32_t item;                                        /* 0x10 */
  uint8_t path_valid;
  char path[MKR_NV_PATH_LEN];                           /* 0x11 */
} mkr_nv_item_v01;

typedef struct mkr_nv_read_req_msg_v01 {
  uint32_t length;                                      /* 0x01 */
  mkr_nv_item_v01 id;
} mkr_nv_read_req_msg_v01;

typedef struct mkr_nv_read_resp_msg_v01 {
  uint32_t length;                                      /* 0x01 */
  bxp_response_type_v01 resp;                           /* 0x02 */
  uint8_t data[MKR_NV_PIECE_MAX];                       /* 0x03 */
} mkr_nv_read_resp_msg_v01;

typedef struct mkr_nv_write_req_msg_v01 {
  uint32_t length;                                      /* 0x01 */
  uint8_t data[MKR_NV_PIECE_MAX];                       /* 0x02 */
  mkr_nv_item_v01 id;
} mkr_nv_write_req_msg_v01;

typedef struct mkr_nv_write_resp_msg_v01 {
  uint32_t written;                                     /* 0x01 */
  bxp_response_type_v01 resp;                           /* 0x02 */
} mkr_nv_write_resp_msg_v01;

typedef struct mkr_nv_size_req_msg_v01 {
  mkr_nv_item_v01 id;
} mkr_nv_size_req_msg_v01;

typedef struct mkr_nv_size_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  uint32_t size;                                        /* 0x03 */
} mkr_nv_size_resp_msg_v01;

typedef struct mkr_mode_req_msg_v01 {
  uint32_t echo;                                        /* 0x01 */
} mkr_mode_req_msg_v01;

typedef struct mkr_mode_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  uint32_t echo;                                        /* 0x03 */
  uint32_t mode;                                        /* 0x04 */
} mkr_mode_resp_msg_v01;

typedef struct mkr_line_state_req_msg_v01 {
  uint32_t line;                                        /* 0x01 */
  uint32_t level;                                       /* 0x02 */
} mkr_line_state_req_msg_v01;

typedef struct mkr_line_state_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  uint32_t line;                                        /* 0x03 */
  uint32_t level;                                       /* 0x04 */
} mkr_line_state_resp_msg_v01;

typedef struct mkr_word_ind_msg_v01 {
  uint32_t value;                                       /* 0x01 */
} mkr_word_ind_msg_v01;

const bxp_idl_service_object *mkr_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif
#endif
