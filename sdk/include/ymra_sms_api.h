/*
 * The SMS API for application modules (router module id 2). Every call
 * takes the router's generic request record (ymra_svc_api.h); a handle is
 * the application's own and is deinitialised when it stops.
 *
 *   0 init          buffer = the event handler (in the module's code),
 *                   value = a word handed back with every event; value: the handle
 *   1 deinit        0 while an answer is awaited or an event is delivered
 *   2 conf set      value = item (0 format, 2 second flag, 4 write tag,
 *                   6 third flag), value2 = its value
 *   3 conf get      value = item + 1 (1, 3, 5, 7); value: the setting
 *   4 indications   value = 12 (messages) or 13/14 (memory full, transport),
 *                   value2 = 1 on, 0 off; buffer/length, when given, name
 *                   the module's event area (value 0 names only the area)
 *   5 send          buffer/length = the PDU (service centre first, at most 276)
 *   6 write         buffer/length = the PDU (at most 256)
 *   7 send from storage, 9 read, 10 delete   value = storage index
 *   8 acknowledge   value = transaction id, value2 = 0 for success, or for
 *                   a failure YMRA_SMS_ACK_FAILED | cause 2 << 16 | cause 1
 *  11 set tag       value = index, value2 = tag
 *  12 set SMSC      buffer/length = the address text (at most 21 characters)
 *  13 get SMSC, 17 storage status
 *  14 set route     value = message class, value2 = storage (1, 2) | action << 8
 *  15 get route     value = message class; value: storage, value2: action
 *  16 set storage   value = 1 or 2
 *  18 list          value = tag
 * Results: 1 success (a request sent), 0 failure, -1 bad argument.
 *
 * Events reach the handler as (handle, event, size, word, area): the
 * event's record (YMRA_SMS_API_* below, the firmware's layout) in the
 * event area, its data (a read's message, the SMSC address, a list's
 * indexes, a routed message) right after the record, its pointer
 * pointing there. An event that does not fit the area is not delivered.
 * The area is rewritten by every event: the handler copies what it keeps.
 */
#ifndef YMRA_SMS_API_H
#define YMRA_SMS_API_H

#include <stdint.h>

#include "ymra_svc_api.h"

#define YMRA_SMS_API_MODULE_ID 2u

#define YMRA_SMS_REQ_INIT 0u
#define YMRA_SMS_REQ_DEINIT 1u
#define YMRA_SMS_REQ_CONF_SET 2u
#define YMRA_SMS_REQ_CONF_GET 3u
#define YMRA_SMS_REQ_ENABLE_IND 4u
#define YMRA_SMS_REQ_SEND 5u
#define YMRA_SMS_REQ_WRITE 6u
#define YMRA_SMS_REQ_SEND_FROM_MEM 7u
#define YMRA_SMS_REQ_SEND_ACK 8u
#define YMRA_SMS_REQ_READ 9u
#define YMRA_SMS_REQ_DELETE 10u
#define YMRA_SMS_REQ_SET_TAG 11u
#define YMRA_SMS_REQ_SET_SMSC 12u
#define YMRA_SMS_REQ_GET_SMSC 13u
#define YMRA_SMS_REQ_SET_ROUTE 14u
#define YMRA_SMS_REQ_GET_ROUTE 15u
#define YMRA_SMS_REQ_SET_STORAGE 16u
#define YMRA_SMS_REQ_STORAGE_STAT 17u
#define YMRA_SMS_REQ_LIST 18u

#define YMRA_SMS_ACK_FAILED 0x80000000u /* request 8: a failure, its causes below */

#define YMRA_SMS_API_EV_READ 5u
#define YMRA_SMS_API_EV_MESSAGE 12u

/* Event 5: a stored message. */
typedef struct YMRA_SMS_API_READ {
  uint8_t result; /* 0 success, 1 failure, 2 not supported */
  uint32_t index;
  uint8_t reserved;
  uint8_t tag;
  uint16_t length;
  uint8_t *data;
} YMRA_SMS_API_READ;

/* Event 12: a new message, stored (storage, index) or routed (transaction
 * id, data: a 0 byte, then the message). */
typedef struct YMRA_SMS_API_MESSAGE {
  uint8_t reserved;
  uint8_t gw_mode;
  uint8_t on_ims;
  uint8_t storage;
  uint32_t transaction_id;
  uint32_t index;
  uint16_t length;
  uint8_t *data;
} YMRA_SMS_API_MESSAGE;

#endif
