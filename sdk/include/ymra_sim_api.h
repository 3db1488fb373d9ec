/*
 * The SIM API for the application that plays the modem's card (router
 * module id 8). Every call takes the router's generic request record
 * (ymra_svc_api.h). The handle lives until the module stops (there is no
 * deinit); a second init replaces the first.
 *
 *   0 init          buffer/length = a YMRA_SIM_API_INIT record (the
 *                   handler and the event area), value = a word handed
 *                   back with every event; value: the handle
 *   1, 5            refused (result 2)
 *   2               accepted, nothing done (result 1)
 *   3 APDU answer   buffer/length = the response APDU, data then SW1 SW2
 *                   (at most 1,024 bytes), for the last command APDU
 *   4 select        value = 1 connect the card, any other disconnect (the
 *                   watchdog value of the file "wd_sim" goes first)
 *   6 card reset    the card asks to be reset (the modem reads it again)
 *   7 perso answer  value = the result (1 success, 0 failure), buffer/
 *                   length = the answer's bytes (at most 1,024)
 *   8 watchdog      value = 1..255 (0 counts as 1, above 255 as 255)
 *   9 save ATR      buffer/length = the ATR (1..33 bytes)
 * Results: 1 success, 0 failure, -1 bad argument.
 *
 * Events reach the handler as (handle, event, size, word, area):
 *   3 a command APDU: YMRA_SIM_API_APDU in the area (size 304)
 *   4 reset the card (and 500 ms after init)
 *   5 the virtual SIM was enabled (500 ms after init when it is), 6 disabled
 *   7 personalise: YMRA_SIM_API_PERSO in the area, its data right after
 *     the record; answer with request 7
 * The area is rewritten by every event with data: the handler copies what
 * it keeps. An event whose data does not fit the area is not delivered.
 */
#ifndef YMRA_SIM_API_H
#define YMRA_SIM_API_H

#include <stdint.h>

#include "ymra_svc_api.h"

#define YMRA_SIM_API_MODULE_ID 8u

#define YMRA_SIM_REQ_INIT 0u
#define YMRA_SIM_REQ_SEND_APDU 2u
#define YMRA_SIM_REQ_SEND_APDU_RESP 3u
#define YMRA_SIM_REQ_SELECT_SIM 4u
#define YMRA_SIM_REQ_REMOTE_SIM_RESET 6u
#define YMRA_SIM_REQ_EXECUTE_CRYPTO_RESP 7u
#define YMRA_SIM_REQ_REMOTE_WATCHDOG_RESET 8u
#define YMRA_SIM_REQ_SAVE_ATR 9u

#define YMRA_SIM_API_EV_APDU 3u
#define YMRA_SIM_API_EV_RESET 4u
#define YMRA_SIM_API_EV_ENABLED 5u
#define YMRA_SIM_API_EV_DISABLED 6u
#define YMRA_SIM_API_EV_PERSO 7u

#define YMRA_SIM_API_APDU_MAX 300u
#define YMRA_SIM_API_RESP_MAX 1024u

typedef void (*YMRA_SIM_API_HANDLER)(uintptr_t handle, uintptr_t event, uintptr_t size, uintptr_t word,
                                     uintptr_t area, uintptr_t w5, uintptr_t w6, uintptr_t w7);

/* Request 0's record. */
typedef struct YMRA_SIM_API_INIT {
  YMRA_SIM_API_HANDLER handler; /* in the module's code */
  void *area;                   /* the event area, in the module's memory */
  uint32_t area_len;
} YMRA_SIM_API_INIT;

/* Event 3. */
typedef struct YMRA_SIM_API_APDU {
  uint32_t length;
  uint8_t apdu[YMRA_SIM_API_APDU_MAX];
} YMRA_SIM_API_APDU;

/* Event 7. */
typedef struct YMRA_SIM_API_PERSO {
  uint32_t size;
  uint8_t *data; /* in the area, right after this record */
} YMRA_SIM_API_PERSO;

#endif
