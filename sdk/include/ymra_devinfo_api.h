/*
 * The device-information service for application modules: module requests
 * 0x1032C to 0x10335 over the firmware's service (plix_Device_Info_*).
 *
 * A module takes a handle, reads items (Get), changes the settable ones
 * (Set), runs requests (PIN, APDU, PLMN selector, network lists, short
 * messages and their store) and
 * registers one callback per handle for the items it wants to hear of.
 * Callbacks run on the module's callback thread; the record a callback
 * gets lies in the module's own delivery ring (DEVINFO_MODULE_RING records
 * of this header) and stays valid until the ring comes round again.
 *
 * Handles are random numbers valid only for the module that took them;
 * every request on another module's handle is refused (-1). A module's
 * handles are released when it stops. Every pointer must point into the
 * module's memory. A module's APDU answer goes into the buffer its output
 * record names (DEVINFO_APDU_OUT_MAX bytes); its PLMN selector list into
 * the array of DEVINFO_PLMN_MAX entries its output record names, linked
 * in file order; a message list (request 41) and the routes (request 43)
 * into the arrays their output records name.
 *
 * Results: 0, -1 failed or refused, -2 bad argument, -3 no memory, -4 no
 * free handle, -7 unknown handle, -8 request not supported or a card
 * status error, -13 not ready, -15 wrong operating mode, -16 to -23 the
 * modem's extended errors of an access-point store (written to its output
 * byte; the request then answers -1).
 *
 * Request map (p0 handle, p1 item or request id, then the argument words):
 *   0x1032C init            out handle
 *   0x1032D get             handle, item, record
 *   0x1032E release         handle
 *   0x1032F set callback    handle, item, 0, dispatcher, delivery ring, callback
 *   0x10330 reset           handle
 *   0x10331 set             handle, item, word count, words
 *   0x10332 request         handle, request, input descriptor, output descriptor
 *   0x10333 clear callback  handle, item
 *   0x10334, 0x10335        unused (-1)
 */
#ifndef YMRA_DEVINFO_API_H
#define YMRA_DEVINFO_API_H

#include <stddef.h>
#include <stdint.h>

#include "ymra_devinfo_nas.h" /* the network items' and requests' records */

#ifdef __cplusplus
extern "C" {
#endif

#define DEVINFO_OK 0
#define DEVINFO_FAILED (-1)
#define DEVINFO_BAD_ARG (-2)
#define DEVINFO_NO_MEMORY (-3)
#define DEVINFO_NO_SLOT (-4)
#define DEVINFO_BAD_HANDLE (-7)
#define DEVINFO_UNSUPPORTED (-8)
#define DEVINFO_NOT_READY (-13)
#define DEVINFO_WRONG_MODE (-15)

#define DEVINFO_MAX_HANDLES 5u
#define DEVINFO_VALUE_BYTES 128u
#define DEVINFO_REQUEST_COUNT 47u

/* Value types of a record. */
enum {
  DEVINFO_TYPE_BOOL = 0,
  DEVINFO_TYPE_INT = 1,
  DEVINFO_TYPE_STRING = 2,
  DEVINFO_TYPE_WORDS = 3,
  DEVINFO_TYPE_SCAN_LIST = 4,
  DEVINFO_TYPE_REC4 = 5,
  DEVINFO_TYPE_SCAN_SUMMARY = 6,
  DEVINFO_TYPE_REC6 = 7,
  DEVINFO_TYPE_REC1 = 8,
  DEVINFO_TYPE_REC5 = 9,
  DEVINFO_TYPE_REC8 = 10,
  DEVINFO_TYPE_REC72 = 11,
  DEVINFO_TYPE_REC96 = 12,
  DEVINFO_TYPE_REC320 = 13,
  DEVINFO_TYPE_SMS_RECEIVED = 14, /* a devinfo_sms_received block */
};

/* Item ids used by name in the firmware. */
enum {
  DEVINFO_BUILD_ID = 0,
  DEVINFO_IMEI = 1,
  DEVINFO_IMSI = 2,
  DEVINFO_OS_VERSION = 3,
  DEVINFO_MANUFACTURER = 4,
  DEVINFO_MODEL_ID = 5,
  DEVINFO_ICCID = 9,
  DEVINFO_SIGNAL_STRENGTH = 10,
  DEVINFO_CELL_ID = 11,
  DEVINFO_MCC = 12,
  DEVINFO_MNC = 13,
  DEVINFO_REGISTERED = 14,
  DEVINFO_MDN = 15,
  DEVINFO_TAC = 16,
  DEVINFO_SERVING_CELL = 17,
  DEVINFO_REGISTERED_IND = 29,
  DEVINFO_ROAMING = 30,
  DEVINFO_SIGNAL_QUALITY = 36,
  DEVINFO_ALL_ITEMS = 39,
  DEVINFO_LTE_MODE = 49,
  DEVINFO_LAC = 50,
  DEVINFO_GSM_SCAN = 51,
  DEVINFO_LTE_M_SCAN = 52,
  DEVINFO_NB_SCAN = 53,
  DEVINFO_OPERATING_MODE = 60,
  DEVINFO_SERVICE_READY = 71,
  DEVINFO_FW_VERSION = 76,
  DEVINFO_SMS_NEW = 66,
  DEVINFO_SMS_STORED = 81,
  DEVINFO_SMS_DELIVERED = 82,
  DEVINFO_SMS_STATUS_REPORT = 83,
  DEVINFO_SMS_SEND_RESULT = 84,
};

/* The value record of every read and every indication (144 bytes; the
 * layout is part of the application-module interface). A record or buffer
 * address sits at offset 8 as a pointer-sized word. */
typedef struct plix_Device_Info_Record {
  uint8_t id;   /* 0 */
  uint8_t type; /* 1 */
  uint8_t reserved[6];
  union {
    uint8_t b[DEVINFO_VALUE_BYTES]; /* boolean at b[0]; string */
    int64_t i;                      /* integer */
    struct {
      uint32_t w[8];
      uint32_t count;
    } words;
    uintptr_t addr; /* types 4 to 13 */
  } value;      /* 8 */
  uint32_t len; /* 136: string length */
  uint8_t reserved2[4];
} plix_Device_Info_Record;

typedef void (*plix_Device_Info_Cb)(uint32_t hndl, const plix_Device_Info_Record *rec);

/* PIN result record (six bytes): status 0 success, 1 to 5 a classified
 * failure; retries left as the card reports them. */
typedef struct devinfo_pin_result {
  uint8_t status;
  uint8_t pin_retries;
  uint8_t puk_retries;
  uint8_t second_valid;
  uint8_t second[2];
} devinfo_pin_result;

/* Inputs of requests 0 to 3 (PIN texts: 1 to 8 decimal digits, NUL-ended). */
typedef struct devinfo_pin_verify_in {
  uint8_t pin_id;
  char pin[9];
} devinfo_pin_verify_in;
typedef struct devinfo_pin_change_in {
  uint8_t pin_id;
  char old_pin[9]; /* the PUK for an unblock */
  char new_pin[9];
} devinfo_pin_change_in;
typedef struct devinfo_pin_protect_in {
  uint8_t pin_id;
  char pin[9];
  uint8_t enable;
} devinfo_pin_protect_in;

/* Request 6: the APDU in, the card's answer out (a heap copy the caller frees). */
typedef struct devinfo_apdu_in {
  uint8_t len;
  const uint8_t *apdu;
} devinfo_apdu_in;
typedef struct devinfo_apdu_out {
  uint8_t reserved[3];
  uint8_t len;
  uint8_t *data;
} devinfo_apdu_out;

/* PLMN selector entry (requests 7 and 8); access-technology flags. */
#define DEVINFO_ACT_EUTRAN 4u
#define DEVINFO_ACT_UTRAN 8u
#define DEVINFO_ACT_GSM 1u
#define DEVINFO_ACT_GSM_COMPACT 2u
typedef struct devinfo_plmn_entry {
  struct devinfo_plmn_entry *next;
  uint8_t index;
  uint8_t plmn[3];
  uint8_t act;
} devinfo_plmn_entry;
typedef struct devinfo_plmn_list_out {
  uint8_t reserved[3];
  uint8_t entries; /* entries of the file, empty ones included */
  uint8_t used;
  devinfo_plmn_entry *list;
} devinfo_plmn_list_out;
typedef struct devinfo_plmn_write_in {
  uint8_t kind;
  devinfo_plmn_entry first; /* its next chains further entries */
} devinfo_plmn_write_in;

/* Request 29's answer. */
#define DEVINFO_REQ29_BYTES 10408u
/* Records of a module's delivery area (module request 0x1032F). */
#define DEVINFO_MODULE_RING 4u

/* Request 37 (send a short message): the destination and user data, and
 * the optional fields each with its present flag. Texts are digits in
 * ASCII; user-data length in septets for the 7-bit alphabet, else bytes. */
typedef struct devinfo_sms_message {
  uint8_t dest_len;
  uint8_t dest_type; /* type of address, 0x81 national, 0x91 international */
  const char *dest;
  uint8_t ud_len;
  const uint8_t *ud;
  uint32_t format; /* 6: the 3GPP point-to-point form */
  uint8_t smsc_valid, smsc_len, smsc_type;
  const char *smsc;
  uint8_t fo_valid, fo;
  uint8_t mr_valid, mr;
  uint8_t pid_valid, pid;
  uint8_t dcs_valid, dcs;
  uint8_t vp_valid, vp_len;
  uint8_t vp[7];
  uint8_t option_valid, option;
  uint32_t storage_type; /* request 38: 0 the card, 1 the modem */
  uint8_t tag_valid;
  uint32_t tag; /* request 38: 0 read, 1 not read, 2 sent, 3 not sent */
} devinfo_sms_message;

/* A decoded SMS-DELIVER or SMS-STATUS-REPORT (texts NUL-ended). */
typedef struct devinfo_sms_decoded {
  char smsc[21];
  uint8_t smsc_type;
  uint8_t first_octet;
  char addr[21];
  uint8_t addr_type;
  uint8_t pid, dcs;
  uint8_t ts_valid;
  uint16_t year;
  uint8_t month, day, hour, minute, second;
  int64_t tz_ms;
  uint8_t mr, status; /* status reports */
  uint16_t ud_len;
  uint8_t ud[160];
  /* Status reports: the discharge time, as the time fields above. */
  uint8_t dt_valid;
  uint16_t dt_year;
  uint8_t dt_month, dt_day, dt_hour, dt_minute, dt_second;
  int64_t dt_tz_ms;
} devinfo_sms_decoded;

/* New messages. Item 66 (no value): a message arrived. Item 81: one was
 * stored (a DEVINFO_TYPE_REC8 block). Items 82 and 83: one came on the
 * transfer route, an SMS-DELIVER or an SMS-STATUS-REPORT, decoded with
 * its texts in the block (the status report's service-centre time stamp
 * in the time fields, its discharge time in the dt_ fields, its reference
 * and status in mr and status). */
typedef struct devinfo_sms_stored {
  uint32_t storage_type;
  uint32_t index;
} devinfo_sms_stored;
typedef struct devinfo_sms_received {
  uint32_t ack_indicator;
  uint32_t transaction_id;
  devinfo_sms_decoded msg;
  uint32_t format;
} devinfo_sms_received;

/* The message store (requests 38 to 41). Request 38 writes the message of
 * a devinfo_sms_message (its storage_type and tag) and answers the storage
 * index (a uint32_t). Request 39 reads one back, decoded: an SMS-DELIVER or
 * SMS-STATUS-REPORT as received, an SMS-SUBMIT with its destination in
 * msg.addr and its reference and validity period. */
typedef struct devinfo_sms_read_in {
  uint32_t storage_type;
  uint32_t index;
  uint8_t mode_valid;
  uint32_t mode;
  uint8_t flag_valid, flag;
} devinfo_sms_read_in;
typedef struct devinfo_sms_read_out {
  devinfo_sms_decoded msg;
  uint32_t format;
  uint8_t mr_valid, mr; /* SMS-SUBMIT */
  uint8_t vp_valid, vp_len;
  uint8_t vp[7];
  uint32_t tag;
} devinfo_sms_read_out;
/* Request 40 deletes one message (index), those of a tag, or a whole
 * storage. */
typedef struct devinfo_sms_delete_in {
  uint32_t storage_type;
  uint8_t index_valid;
  uint32_t index;
  uint8_t tag_valid;
  uint32_t tag;
  uint8_t mode_valid;
  uint32_t mode;
} devinfo_sms_delete_in;
/* Request 41 lists a storage (of a tag): the count and the entries (a
 * firmware caller gets a heap array it frees; a module names its array
 * and its capacity in count, and gets the modem's count back). */
typedef struct devinfo_sms_list_in {
  uint32_t storage_type;
  uint8_t tag_valid;
  uint32_t tag;
  uint8_t mode_valid;
  uint32_t mode;
} devinfo_sms_list_in;
typedef struct devinfo_sms_list_entry {
  uint32_t index;
  uint32_t tag;
} devinfo_sms_list_entry;
typedef struct devinfo_sms_list_out {
  uint32_t count;
  devinfo_sms_list_entry *entries;
} devinfo_sms_list_out;
/* Routes (requests 42 and 43): four words a route, as the modem takes
 * them, at most DEVINFO_SMS_ROUTES_MAX; the transfer flag beside. Request
 * 43 gives a firmware caller a heap array; a module names its array of
 * DEVINFO_SMS_ROUTES_MAX. */
#define DEVINFO_SMS_ROUTES_MAX 10u
typedef struct devinfo_sms_route {
  uint32_t w[4];
} devinfo_sms_route;
typedef struct devinfo_sms_routes {
  uint32_t count;
  devinfo_sms_route *routes;
  uint8_t transfer_valid, transfer;
} devinfo_sms_routes;
/* Request 44: a setting of the modem's (message 0x37); the answer's value
 * when it gives one. */
typedef struct devinfo_sms_setting_in {
  uint32_t word1, word2;
  uint8_t byte1;
  uint8_t opt1_valid;
  uint32_t opt1;
  uint8_t opt2_valid;
  uint32_t opt2;
  uint8_t opt3_valid, opt3;
} devinfo_sms_setting_in;
typedef struct devinfo_sms_setting_out {
  uint8_t value_valid;
  uint32_t value;
} devinfo_sms_setting_out;
/* Requests 45 and 46: the service-centre address. Its type of address is
 * decimal text ("145" international, "129" national), its digits text at
 * most 21 characters (a leading '+' allowed); digit_count counts the
 * digits alone. */
typedef struct devinfo_smsc_in {
  uint8_t which_valid, which;
} devinfo_smsc_in;
typedef struct devinfo_smsc {
  char type[4];
  uint8_t digit_count;
  char digits[22];
} devinfo_smsc;
typedef struct devinfo_smsc_set_in {
  char digits[22];
  uint8_t type_valid;
  char type[4];
  uint8_t which_valid, which;
} devinfo_smsc_set_in;

/* Item 84 (the send result), 320 bytes: byte 0 is 0 for success or 0xFF,
 * the error word at 4, the message reference at 8. */
#define DEVINFO_SMS_RESULT_BYTES 320u

/* One record of a module's delivery ring: the record, and the block a
 * record of types 5 and 7 to 13 points to (value.addr names it). */
typedef struct devinfo_delivery {
  plix_Device_Info_Record rec;
  uint8_t block[DEVINFO_SMS_RESULT_BYTES];
} devinfo_delivery;

/* eDRX: request 10 sets it (mode 4 LTE-M, 5 NB-IoT, 0 the modem's; a
 * cycle of 16 or more is left as it is), request 11 reads it for a mode
 * into four bytes: enabled, the mode (4, 5, or 0), the cycle and the
 * paging window (0xFF while off). */
typedef struct devinfo_edrx_set_in {
  uint8_t enable;
  uint8_t mode;
  uint8_t cycle;
} devinfo_edrx_set_in;

/* Access-point settings (requests 15-18 store, 19-22 list, kind = request
 * - 14 or - 18). Every record starts with the address family (0 to 4), the
 * name's present byte (must be set) and the name; each setting that
 * follows is a present byte and a value, named by the modem's presence bit
 * for it (the settings' meaning is the modem's). */
#define DEVINFO_APN_NAME_BYTES 151u
typedef struct devinfo_apn_head {
  uint32_t family;                   /* 0 */
  uint8_t name_present;              /* 4 */
  char name[DEVINFO_APN_NAME_BYTES]; /* 5 */
} devinfo_apn_head;                  /* 156 bytes */
/* Kind 1 (288 bytes listed; a store reads the password after it, 416). */
typedef struct devinfo_apn_kind1 {
  devinfo_apn_head h;
  uint8_t b8_present, b8;     /* 156, 157 */
  uint8_t user_present;       /* 158 */
  char user[128];             /* 159 */
  uint8_t password_present;   /* 287: stored, never listed */
} devinfo_apn_kind1;
typedef struct devinfo_apn_kind1_store {
  devinfo_apn_kind1 s;
  char password[128];         /* 288 */
} devinfo_apn_kind1_store;
/* Kind 2 (216 bytes): a store with both delete bytes 1 deletes the entry. */
typedef struct devinfo_apn_kind2 {
  devinfo_apn_head h;
  uint8_t reserved[52];
  uint8_t b3_present, b3;     /* 208, 209 */
  uint8_t b2_present, b2;     /* 210, 211 */
  uint8_t listed[2];          /* 212, 213: 1 and 0 in a listed record */
  uint8_t delete_entry[2];    /* 214, 215 */
} devinfo_apn_kind2;
/* Kind 3 (164 bytes). */
typedef struct devinfo_apn_kind3 {
  devinfo_apn_head h;
  uint8_t reserved[2];
  uint8_t b11_present, b11;   /* 158, 159 */
  uint8_t b13_present, b13;   /* 160, 161 */
  uint8_t pad[2];
} devinfo_apn_kind3;
/* Kind 4 (208 bytes). */
typedef struct devinfo_apn_kind4 {
  devinfo_apn_head h;
  uint8_t b14_present, b14;   /* 156, 157 */
  uint8_t b15_present, pad0;  /* 158 */
  uint32_t b15;               /* 160 */
  uint8_t b16_present, b16;   /* 164, 165 */
  uint8_t b17_present, pad1;  /* 166 */
  uint64_t b17;               /* 168 */
  uint8_t b21_present, pad2;  /* 176 */
  uint16_t b21;               /* 178 */
  uint8_t b23_present, pad3;  /* 180 */
  uint16_t b23;               /* 182 */
  uint8_t b24_present, pad4;  /* 184 */
  uint16_t b24;               /* 186 */
  uint8_t reserved[2];
  uint8_t b18_present, pad5;  /* 190 */
  uint16_t b18;               /* 192 */
  uint8_t b19_present, pad6;  /* 194 */
  uint16_t b19;               /* 196 */
  uint8_t b20_present, pad7;  /* 198 */
  uint16_t b20;               /* 200 */
  uint8_t b20_extra;          /* 202 */
  uint8_t pad8[5];
} devinfo_apn_kind4;
/* Output of a store: the result as a signed byte. Output of a list: the
 * result, the count and the records (a firmware caller gets a heap array
 * it frees; a module names its array and its capacity in count). */
typedef struct devinfo_apn_list_out {
  int8_t result;
  uint8_t count;
  uint8_t reserved[2];
  void *records;
} devinfo_apn_list_out;
/* Results of the modem's extended errors beside -1: -16 to -23. */
#define DEVINFO_APN_ERR_OTHER (-16)

/* What a module's output records name (module callers only). */
#define DEVINFO_APDU_OUT_MAX 258u
#define DEVINFO_PLMN_MAX 32u

#define DEVINFO_REQ_INIT 0x1032Cu
#define DEVINFO_REQ_GET 0x1032Du
#define DEVINFO_REQ_RELEASE 0x1032Eu
#define DEVINFO_REQ_SET_CALLBACK 0x1032Fu
#define DEVINFO_REQ_RESET 0x10330u
#define DEVINFO_REQ_SET 0x10331u
#define DEVINFO_REQ_REQUEST 0x10332u
#define DEVINFO_REQ_CLEAR_CALLBACK 0x10333u
/* The callback id the dispatcher is registered under. */
#define DEVINFO_MODULE_CALLBACK_ID 100052u

#ifndef YMRA_FIRMWARE_SIDE
/* ---- module side ------------------------------------------------------------ */
#include "zelt_module.h"

static inline int32_t devinfo_req(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                                  uintptr_t a2, uintptr_t a3) {
  uintptr_t args[ZM_ARG_WORDS] = {a0, a1, a2, a3, 0, 0, 0, 0, 0, 0};
  return zm_request(request, p0, p1, args);
}

/* The delivery ring and the dispatcher that runs the callback on the
 * module's callback thread: words {handle, record, callback, ...}. */
static devinfo_delivery devinfo_ring[DEVINFO_MODULE_RING];
static void devinfo_dispatch(uintptr_t h, uintptr_t rec, uintptr_t cb, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                             uintptr_t w6, uintptr_t w7) {
  (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  if (cb) ((plix_Device_Info_Cb)cb)((uint32_t)h, (const plix_Device_Info_Record *)rec);
}

static inline int plix_Device_Info_Init_v2(uint32_t *h) { return devinfo_req(DEVINFO_REQ_INIT, (uintptr_t)h, 0, 0, 0, 0, 0); }
static inline int plix_Device_Info_Release_v2(uint32_t h) { return devinfo_req(DEVINFO_REQ_RELEASE, h, 0, 0, 0, 0, 0); }
static inline int plix_Device_Info_Get_v2(uint32_t h, uint16_t id, plix_Device_Info_Record *r) {
  return devinfo_req(DEVINFO_REQ_GET, h, id, (uintptr_t)r, 0, 0, 0);
}
static inline int plix_Device_Info_Set(uint32_t h, uint16_t id, uint32_t words, const uint32_t *value) {
  return devinfo_req(DEVINFO_REQ_SET, h, id, words, (uintptr_t)value, 0, 0);
}
static inline int plix_Device_Info_Set_Callback_v2(uint32_t h, uint16_t id, plix_Device_Info_Cb cb) {
  return devinfo_req(DEVINFO_REQ_SET_CALLBACK, h, id, 0, (uintptr_t)devinfo_dispatch, (uintptr_t)devinfo_ring,
                     (uintptr_t)cb);
}
static inline int plix_Device_Info_Clear_Callback_v2(uint32_t h, uint16_t id) {
  return devinfo_req(DEVINFO_REQ_CLEAR_CALLBACK, h, id, 0, 0, 0, 0);
}
static inline int plix_Device_Info_Reset_v2(uint32_t h) { return devinfo_req(DEVINFO_REQ_RESET, h, 0, 0, 0, 0, 0); }
/* input and output: the address of a word that holds the record's address. */
static inline int plix_Device_Info_Request(uint32_t h, uint16_t req, void *input, void *output) {
  return devinfo_req(DEVINFO_REQ_REQUEST, h, req, (uintptr_t)input, (uintptr_t)output, 0, 0);
}
#endif

#ifdef __cplusplus
}
#endif
#endif
