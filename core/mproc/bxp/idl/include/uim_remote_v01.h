/*
 * Remote-SIM service (service 0x32, interface 1.5): the modem's card
 * interface towards a card played by this processor (the virtual SIM).
 * The client opens the session and connects or disconnects the card with
 * event requests (0x21), and answers every command APDU the modem sends
 * (indication 0x22) with a response APDU (request 0x22) that names the
 * command's identifier. The modem asks for the card with 0x23 (connect:
 * the client answers with the card-reset event), resets it with 0x25 and
 * drops it with 0x26. The C structures keep the fixed places the SIM API
 * reads and writes; the modem processor's stand-in serves the same
 * descriptor.
 *
 * Events of 0x21 (slot 1 unless said):
 *   7 the client opened its session; 1 connect; 0 disconnect;
 *   0 on slot 0 with the ATR field "WDOG" and one value byte: the watchdog;
 *   5 card reset (ATR field present, length 0), after which the modem reads
 *     the card; 8 save profile, the profile 0..3 in the slot word.
 *
 * Bounds: a command APDU is at most UIM_REMOTE_COMMAND_MAX_V01 bytes (the
 * indication's record has room for more, so a client must check the
 * length); a response APDU carries at most UIM_REMOTE_RESPONSE_MAX_V01
 * bytes, in one segment (offset 0, total = segment length).
 */
#ifndef UIM_REMOTE_V01_H
#define UIM_REMOTE_V01_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UIM_REMOTE_SERVICE_ID_V01 0x32u
#define UIM_REMOTE_V01_IDL_MAJOR_VERS 0x01u
#define UIM_REMOTE_V01_IDL_MINOR_VERS 5u
#define UIM_REMOTE_MAX_MSG_LEN_V01 8204u

#define BXP_UIM_REMOTE_RESET_REQ_V01 0x001Eu  /* drops the card session */
#define BXP_UIM_REMOTE_STATUS_REQ_V01 0x001Fu /* the session as the modem sees it */
#define BXP_UIM_REMOTE_LIMITS_REQ_V01 0x0020u /* slots and APDU bounds */
#define BXP_UIM_REMOTE_EVENT_REQ_V01 0x0021u
#define BXP_UIM_REMOTE_EVENT_RESP_V01 0x0021u
#define BXP_UIM_REMOTE_APDU_REQ_V01 0x0022u
#define BXP_UIM_REMOTE_APDU_RESP_V01 0x0022u
#define BXP_UIM_REMOTE_APDU_IND_V01 0x0022u
#define BXP_UIM_REMOTE_CONNECT_IND_V01 0x0023u
#define BXP_UIM_REMOTE_DISCONNECT_IND_V01 0x0024u
#define BXP_UIM_REMOTE_CARD_RESET_IND_V01 0x0025u
#define BXP_UIM_REMOTE_POWER_DOWN_IND_V01 0x0026u
#define BXP_UIM_REMOTE_CARD_ERROR_IND_V01 0x0027u

#define UIM_REMOTE_EVENT_DISCONNECT_V01 0u /* also the watchdog, on slot 0 */
#define UIM_REMOTE_EVENT_CONNECT_V01 1u
#define UIM_REMOTE_EVENT_CARD_RESET_V01 5u
#define UIM_REMOTE_EVENT_OPENED_V01 7u
#define UIM_REMOTE_EVENT_SAVE_PROFILE_V01 8u

#define UIM_REMOTE_SLOT_V01 1u
#define UIM_REMOTE_ATR_MAX_V01 32u
#define UIM_REMOTE_COMMAND_MAX_V01 300u
#define UIM_REMOTE_COMMAND_ROOM_V01 668u
#define UIM_REMOTE_RESPONSE_MAX_V01 1024u

/* 0x21 request, 96 bytes. */
typedef struct uim_remote_event_req_msg_v01 {
  uint32_t event; /* 0x01 */
  uint32_t slot;  /* 0x02 */
  uint8_t atr_valid;
  uint32_t atr_len;
  uint8_t atr[UIM_REMOTE_ATR_MAX_V01]; /* 0x10 */
  uint8_t wakeup_valid;
  uint8_t wakeup; /* 0x11 */
  uint8_t error_cause_valid;
  uint32_t error_cause;  /* 0x12 */
  uint8_t reserved[40];  /* sent as zeros, not encoded */
} uim_remote_event_req_msg_v01;

/* 0x22 request, 1,056 bytes: the card's answer to command apdu_id. */
typedef struct uim_remote_apdu_total_v01 {
  uint32_t total_len;
  uint32_t offset;
} uim_remote_apdu_total_v01;
typedef struct uim_remote_apdu_req_msg_v01 {
  uint32_t status;  /* 0x01: 0 the card answered */
  uint32_t slot;    /* 0x02 */
  uint32_t apdu_id; /* 0x03 */
  uint8_t total_valid;
  uim_remote_apdu_total_v01 total; /* 0x10 */
  uint8_t segment_valid;
  uint32_t segment_len;
  uint8_t segment[UIM_REMOTE_RESPONSE_MAX_V01]; /* 0x11: data, then SW1 SW2 */
} uim_remote_apdu_req_msg_v01;

typedef struct uim_remote_result_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
} uim_remote_result_resp_msg_v01;

typedef struct uim_remote_empty_req_msg_v01 {
  uint8_t unused;
} uim_remote_empty_req_msg_v01;

/* 0x1F answer. Card states: 0 none, 1 waiting for the reset, 2 being
 * read, 3 read, 4 the read failed. */
typedef struct uim_remote_session_v01 {
  uint32_t connected;
  uint32_t card_state;
  uint32_t next_apdu_id;
} uim_remote_session_v01;
typedef struct uim_remote_status_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t session_valid;
  uim_remote_session_v01 session; /* 0x10 */
} uim_remote_status_resp_msg_v01;

/* 0x20 answer. */
typedef struct uim_remote_limits_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t slots_valid;
  uint32_t slots; /* 0x10 */
  uint8_t command_max_valid;
  uint32_t command_max; /* 0x11 */
  uint8_t response_max_valid;
  uint32_t response_max; /* 0x12 */
} uim_remote_limits_resp_msg_v01;

/* 0x22 indication, 680 bytes: a command APDU for the card. */
typedef struct uim_remote_apdu_ind_msg_v01 {
  uint32_t slot;    /* 0x01 */
  uint32_t apdu_id; /* 0x02 */
  uint32_t apdu_len;
  uint8_t apdu[UIM_REMOTE_COMMAND_ROOM_V01]; /* 0x03 */
} uim_remote_apdu_ind_msg_v01;

/* 0x23, 0x24 and 0x27 indications, 4 bytes. */
typedef struct uim_remote_slot_ind_msg_v01 {
  uint32_t slot; /* 0x01 */
} uim_remote_slot_ind_msg_v01;

/* 0x25 indication, 20 bytes: reset the card (kind 0 warm, 1 cold). */
typedef struct uim_remote_card_reset_ind_msg_v01 {
  uint32_t slot; /* 0x01 */
  uint8_t reset_kind_valid;
  uint32_t reset_kind; /* 0x10 */
  uint8_t voltage_class_valid;
  uint32_t voltage_class; /* 0x11 */
} uim_remote_card_reset_ind_msg_v01;

/* 0x26 indication, 12 bytes: the modem no longer uses the card (mode 0
 * the card is gone, 1 power saving). */
typedef struct uim_remote_power_down_ind_msg_v01 {
  uint32_t slot; /* 0x01 */
  uint8_t mode_valid;
  uint32_t mode; /* 0x10 */
} uim_remote_power_down_ind_msg_v01;

const bxp_idl_service_object *uim_remote_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif
#endif
