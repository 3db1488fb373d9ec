/*
 * Identity-module service (service 0x0B, interface 1.58): the transparent
 * file reads and writes and the file attributes the image uses, their C
 * structures and the service descriptor. The modem processor's stand-in
 * serves the same descriptor.
 */
#ifndef UIM_SERVICE_V01_H
#define UIM_SERVICE_V01_H

#include <stdint.h>

#include "bxp_idl.h"
#include "dms_service_v01.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UIM_SERVICE_ID_V01 0x0Bu
#define UIM_V01_IDL_MAJOR_VERS 0x01u
#define UIM_V01_IDL_MINOR_VERS 0x3Au
#define UIM_V01_MAX_MSG_LEN 8204u

#define UIM_READ_TRANSPARENT_REQ_V01 0x0020u
#define UIM_WRITE_TRANSPARENT_REQ_V01 0x0022u
#define UIM_GET_FILE_ATTRIBUTES_REQ_V01 0x0024u
#define UIM_READ_RECORD_REQ_V01 0x0021u
#define UIM_SET_PIN_PROTECTION_REQ_V01 0x0025u
#define UIM_VERIFY_PIN_REQ_V01 0x0026u
#define UIM_UNBLOCK_PIN_REQ_V01 0x0027u
#define UIM_CHANGE_PIN_REQ_V01 0x0028u
#define UIM_SEND_APDU_REQ_V01 0x003Bu

#define UIM_AID_MAX_V01 32u
#define UIM_PATH_MAX_V01 10u
#define UIM_CONTENT_MAX_V01 4096u
/* Card errors the service reports in the result's error word. */
#define UIM_ERR_ACCESS_DENIED_V01 52u
#define UIM_ERR_SIM_FILE_NOT_FOUND_V01 93u
#define UIM_ERR_INCORRECT_PIN_V01 12u
#define UIM_ERR_PIN_BLOCKED_V01 35u
#define UIM_ERR_PIN_PERM_BLOCKED_V01 36u
#define UIM_PIN_MAX_V01 8u
#define UIM_APDU_MAX_V01 1024u

typedef struct uim_session_v01 {
  uint8_t session_type; /* 0: the primary provisioning application */
  uint32_t aid_len;
  uint8_t aid[UIM_AID_MAX_V01];
} uim_session_v01;

typedef struct uim_file_id_v01 {
  uint16_t file_id;
  uint32_t path_len;
  uint8_t path[UIM_PATH_MAX_V01];
} uim_file_id_v01;

typedef struct uim_card_result_v01 {
  uint8_t sw1;
  uint8_t sw2;
} uim_card_result_v01;

typedef struct uim_read_transparent_req_msg_v01 {
  uim_session_v01 session;  /* 0x01 */
  uim_file_id_v01 file;     /* 0x02 */
  uint16_t offset;          /* 0x03 */
  uint16_t length;
} uim_read_transparent_req_msg_v01;

typedef struct uim_read_transparent_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t card_result_valid;
  uim_card_result_v01 card_result; /* 0x10 */
  uint8_t read_result_valid;
  uint32_t content_len;            /* 0x11 */
  uint8_t content[UIM_CONTENT_MAX_V01];
} uim_read_transparent_resp_msg_v01;

typedef struct uim_write_data_v01 {
  uint16_t offset;
  uint32_t data_len;
  uint8_t data[UIM_CONTENT_MAX_V01];
} uim_write_data_v01;

typedef struct uim_write_transparent_req_msg_v01 {
  uim_session_v01 session; /* 0x01 */
  uim_file_id_v01 file;    /* 0x02 */
  uim_write_data_v01 write; /* 0x03 */
} uim_write_transparent_req_msg_v01;

typedef struct uim_card_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t card_result_valid;
  uim_card_result_v01 card_result; /* 0x10 */
} uim_card_resp_msg_v01;

typedef struct uim_get_file_attributes_req_msg_v01 {
  uim_session_v01 session; /* 0x01 */
  uim_file_id_v01 file;    /* 0x02 */
} uim_get_file_attributes_req_msg_v01;

typedef struct uim_get_file_attributes_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t card_result_valid;
  uim_card_result_v01 card_result; /* 0x10 */
  uint8_t file_attributes_valid;
  uint16_t file_size;              /* 0x11 */
  uint16_t file_id;
  uint8_t file_type;
} uim_get_file_attributes_resp_msg_v01;

/* ---- PIN operations --------------------------------------------------------- */
/* Verify (0x26): the PIN's id (1 PIN1, 2 PIN2) and its digits. */
typedef struct uim_pin_value_v01 {
  uint8_t pin_id;
  char pin_value[UIM_PIN_MAX_V01 + 1];
} uim_pin_value_v01;
typedef struct uim_verify_pin_req_msg_v01 {
  uim_session_v01 session; /* 0x01 */
  uim_pin_value_v01 pin;   /* 0x02 */
} uim_verify_pin_req_msg_v01;

/* Change (0x28) and unblock (0x27): old PIN or PUK, then the new PIN. */
typedef struct uim_pin_pair_v01 {
  uint8_t pin_id;
  char first[UIM_PIN_MAX_V01 + 1];
  char second[UIM_PIN_MAX_V01 + 1];
} uim_pin_pair_v01;
typedef struct uim_pin_pair_req_msg_v01 {
  uim_session_v01 session; /* 0x01 */
  uim_pin_pair_v01 pins;   /* 0x02 */
} uim_pin_pair_req_msg_v01;

/* Protection (0x25): enable 1 or disable 0, with the PIN. */
typedef struct uim_pin_protection_v01 {
  uint8_t pin_id;
  uint8_t enable;
  char pin_value[UIM_PIN_MAX_V01 + 1];
} uim_pin_protection_v01;
typedef struct uim_set_pin_protection_req_msg_v01 {
  uim_session_v01 session;     /* 0x01 */
  uim_pin_protection_v01 pin;  /* 0x02 */
} uim_set_pin_protection_req_msg_v01;

typedef struct uim_retries_v01 {
  uint8_t verify_left;
  uint8_t unblock_left;
} uim_retries_v01;
/* The answer of every PIN operation. */
typedef struct uim_pin_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t retries_left_valid;
  uim_retries_v01 retries_left; /* 0x10 */
} uim_pin_resp_msg_v01;

/* ---- raw card commands (0x3B) ------------------------------------------------- */
typedef struct uim_send_apdu_req_msg_v01 {
  uint8_t slot;             /* 0x01: 1 the first card */
  uint32_t apdu_len;
  uint8_t apdu[UIM_APDU_MAX_V01]; /* 0x02 */
} uim_send_apdu_req_msg_v01;
typedef struct uim_send_apdu_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t apdu_valid;
  uint32_t apdu_len;
  uint8_t apdu[UIM_APDU_MAX_V01]; /* 0x10 */
  uint8_t status_error_valid;
  uint16_t status_error; /* 0x11: the card's status word when it refused */
} uim_send_apdu_resp_msg_v01;

/* ---- read record (0x21) ------------------------------------------------------- */
typedef struct uim_read_record_req_msg_v01 {
  uim_session_v01 session; /* 0x01 */
  uim_file_id_v01 file;    /* 0x02 */
  uint16_t record;         /* 0x03 */
  uint16_t length;
} uim_read_record_req_msg_v01;

const bxp_idl_service_object *uim_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif
#endif
