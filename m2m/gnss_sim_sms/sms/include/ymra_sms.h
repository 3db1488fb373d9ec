/*
 * The SMS API: the modem's short-message service (0x05) for application
 * modules (module id 2 of the request router) and the module's own
 * services (the LWM2M SMS binding and the agent's SMS utilities).
 *
 * A handle (ymra_sms_init) has its own messaging client of the service.
 * Every request is sent asynchronously but for the routes (synchronous,
 * 5,000 ms at most); its answer reaches the callback as the event of its
 * kind with that kind's record, and a request the modem never answers
 * gives event 0. Incoming messages (event 12) and the service's
 * memory-full (13) and transport-registration (14) indications are
 * delivered only once enabled (ymra_sms_enable_ind).
 *
 * Records stay the handle's: each kind's record (and its data copy: read,
 * get SMSC, list, event 12) is overwritten by the next event of that kind
 * and freed at deinit, so a callback copies what it keeps. Pointers in a
 * record point into memory of the handle.
 *
 * Results: 1 sent (or, for the synchronous entries, done), 0 failure (also
 * a handle not open), -1 a bad argument: a send over 276 bytes, a write
 * over 256, an SMSC address over 21 characters or a missing one.
 *
 * Lock: the SMS handle list's own lock. Deliveries (answers and
 * indications, in the messaging client's receive context) run under it
 * with the handle looked up in the list, and deinit takes it to look the
 * handle up, refuse it while a request is pending or an event is being
 * delivered, and remove it: a handle is never freed under a callback. The
 * lock is re-entrant, so a callback may make requests of its own handle;
 * one that deinits its own handle is refused (0).
 */
#ifndef YMRA_SMS_H
#define YMRA_SMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_SMS_MODULE_ID 2u

#define YMRA_SMS_EV_NO_ANSWER 0u
#define YMRA_SMS_EV_SEND 1u
#define YMRA_SMS_EV_WRITE 2u
#define YMRA_SMS_EV_SEND_FROM_MEM 3u
#define YMRA_SMS_EV_ACK 4u
#define YMRA_SMS_EV_READ 5u
#define YMRA_SMS_EV_DELETE 6u
#define YMRA_SMS_EV_SET_TAG 7u
#define YMRA_SMS_EV_SET_SMSC 8u
#define YMRA_SMS_EV_GET_SMSC 9u
#define YMRA_SMS_EV_STORAGE_STAT 10u
#define YMRA_SMS_EV_LIST 11u
#define YMRA_SMS_EV_MESSAGE 12u
#define YMRA_SMS_EV_MEMORY_FULL 13u
#define YMRA_SMS_EV_TRANSPORT 14u

/* Result codes, the first byte of every record. */
#define YMRA_SMS_RC_OK 0u
#define YMRA_SMS_RC_FAILED 1u
#define YMRA_SMS_RC_NOT_SUPPORTED 2u
#define YMRA_SMS_RC_SMSC_EMPTY 5u
#define YMRA_SMS_RC_SMSC_NO_MEMORY 16u
#define YMRA_SMS_RC_SMSC_FREE_FAILED 3u

#define YMRA_SMS_SEND_MAX 276u
#define YMRA_SMS_WRITE_MAX 256u
#define YMRA_SMS_SMSC_MAX 21u

typedef struct YMRA_SMS_HANDLE_S *YMRA_SMS_HANDLE;
typedef void (*YMRA_SMS_CB)(YMRA_SMS_HANDLE h, uint32_t event, uint16_t size, void *payload, void *user);

/* Records of the events (offsets as laid out; a pointer where a record
 * has one, so records with pointers are larger on a 64-bit host). */
typedef struct YMRA_SMS_SEND_RESULT { /* events 1 and 3 */
  uint8_t result;
  uint16_t reference;
} YMRA_SMS_SEND_RESULT;
typedef struct YMRA_SMS_WRITE_RESULT { /* event 2 */
  uint8_t result;
  uint32_t index;
} YMRA_SMS_WRITE_RESULT;
typedef struct YMRA_SMS_CODE_RESULT { /* events 4, 6, 7, 8 */
  uint8_t result;
  uint8_t value;
} YMRA_SMS_CODE_RESULT;
typedef struct YMRA_SMS_READ_RESULT { /* event 5 */
  uint8_t result;
  uint32_t index;
  uint8_t reserved;
  uint8_t tag;
  uint16_t length;
  uint8_t *data; /* length bytes (and a 0 after them) */
} YMRA_SMS_READ_RESULT;
typedef struct YMRA_SMS_SMSC_RESULT { /* event 9 */
  uint8_t result;
  char type[3];
  uint8_t reserved;
  uint16_t length; /* the address's characters + 1 */
  char *address;
} YMRA_SMS_SMSC_RESULT;
typedef struct YMRA_SMS_STORAGE_RESULT { /* event 10 */
  uint8_t result;
  uint8_t storage;
  uint32_t free_entries;
  uint32_t max_entries;
} YMRA_SMS_STORAGE_RESULT;
typedef struct YMRA_SMS_LIST_RESULT { /* event 11 */
  uint8_t result;
  uint8_t storage;
  uint16_t count;
  uint8_t *indexes; /* the low byte of each listed storage index */
} YMRA_SMS_LIST_RESULT;
typedef struct YMRA_SMS_MESSAGE { /* event 12 */
  uint8_t reserved;
  uint8_t gw_mode;  /* the indication's mode element present with 0 */
  uint8_t on_ims;   /* its IMS element present and non-zero */
  uint8_t storage;  /* a stored message: its storage + 1, else 0 */
  uint32_t transaction_id; /* a routed message, else 0xFFFFFFFF */
  uint32_t index;          /* a stored message, else 0xFFFFFFFF */
  uint16_t length;         /* data bytes (0 without data) */
  uint8_t *data;           /* a 0 byte, then the routed message */
} YMRA_SMS_MESSAGE;
typedef struct YMRA_SMS_NOTICE { /* events 13 and 14 */
  uint8_t zero[2];
  uint8_t value; /* the indication's first word + 1 */
} YMRA_SMS_NOTICE;

int ymra_sms_init(YMRA_SMS_HANDLE *out, YMRA_SMS_CB cb, void *user);
int ymra_sms_deinit(YMRA_SMS_HANDLE h);
/* Items 0/1 format flag, 2/3 second flag, 4/5 write tag (0..3), 6/7 third
 * flag: even items set (value), odd ones read into *out. */
int ymra_sms_conf(YMRA_SMS_HANDLE h, uint32_t item, uint32_t value, uint32_t *out);
int ymra_sms_enable_ind(YMRA_SMS_HANDLE h, uint32_t ind, uint32_t enable);
int ymra_sms_send(YMRA_SMS_HANDLE h, uint32_t length, const uint8_t *message);
int ymra_sms_write(YMRA_SMS_HANDLE h, uint32_t length, const uint8_t *message);
int ymra_sms_send_from_mem(YMRA_SMS_HANDLE h, uint32_t index);
int ymra_sms_send_ack(YMRA_SMS_HANDLE h, uint32_t success, uint32_t transaction_id, uint32_t cause1, uint32_t cause2);
int ymra_sms_read(YMRA_SMS_HANDLE h, uint32_t index);
int ymra_sms_delete(YMRA_SMS_HANDLE h, uint32_t index);
int ymra_sms_set_tag(YMRA_SMS_HANDLE h, uint32_t index, uint32_t tag);
int ymra_sms_set_smsc(YMRA_SMS_HANDLE h, const char *address);
int ymra_sms_get_smsc(YMRA_SMS_HANDLE h);
int ymra_sms_set_route(YMRA_SMS_HANDLE h, uint32_t message_class, uint32_t storage, uint32_t action);
int ymra_sms_get_route(YMRA_SMS_HANDLE h, uint32_t message_class, uint32_t *storage, uint32_t *action);
int ymra_sms_set_storage(YMRA_SMS_HANDLE h, uint32_t storage);
int ymra_sms_get_storage_stat(YMRA_SMS_HANDLE h);
int ymra_sms_list(YMRA_SMS_HANDLE h, uint32_t tag);

/* The result code of an answer's {result, error}: 0 success, 2 not
 * supported (result 1, error 94), 1 any other failure. */
uint8_t getSmsErr(uint32_t result, uint32_t error);
int sms_rc_is_ok(int code);

/* Router module 2 (ymra_sms_dispatch.cpp). */
int32_t ymra_sms_api_register(void);

#ifdef __cplusplus
}
#endif
#endif
