/*
 * The GNSS API for application modules (router module id 3). Every call
 * takes the router's generic request record (ymra_svc_api.h); a handle is
 * the application's own and is deinitialised when it stops.
 *
 *   0 init         buffer = the event handler (in the module's code),
 *                  value = a word handed back with every event; value: the handle
 *   1 deinit
 *   2 enable       value = service (0 position reports, 1 NMEA), buffer/
 *                  length = the module's area for that service's event data
 *                  (at least 144 bytes for service 0; a sentence longer
 *                  than the area of service 1 is not delivered)
 *   3 disable      value = service
 *   4 start, 5 stop
 *   6 LKV          buffer/length = the area of the 72-byte result
 *   7 save config, 8 get config   value = parameter 0-3, value2 = the
 *                  value to save; get: value = the runtime value
 *   9 enable LKV   value = 0 or 1
 *  10 LKV status   value: 1 enabled, 0 disabled
 *  11 set devinfo  value = the item's value
 *  12 get devinfo  value: the item's value
 * Results: 1 success, 0 failure, -1 bad argument.
 *
 * Events reach the handler as (handle, event, size, word, area):
 *   event 0  a position report (144 bytes, YMRA_GNSS_API_REPORT) in the
 *            area named for service 0
 *   event 1  an NMEA sentence (size bytes and a NUL) in the area of
 *            service 1, or an LKV result (size 72) in the area of request 6
 * After an event the area belongs to the module until it names the area
 * again (request 2 for a service's area, 6 for the LKV area; the handler
 * may do so on its callback thread); events of that kind are not
 * delivered meanwhile.
 */
#ifndef YMRA_GNSS_API_H
#define YMRA_GNSS_API_H

#include <stdint.h>

#include "ymra_svc_api.h"

#define YMRA_GNSS_MODULE_ID 3u

#define YMRA_GNSS_REQ_INIT 0u
#define YMRA_GNSS_REQ_DEINIT 1u
#define YMRA_GNSS_REQ_ENABLE 2u
#define YMRA_GNSS_REQ_DISABLE 3u
#define YMRA_GNSS_REQ_START 4u
#define YMRA_GNSS_REQ_STOP 5u
#define YMRA_GNSS_REQ_LKV 6u
#define YMRA_GNSS_REQ_SAVE_CONFIG 7u
#define YMRA_GNSS_REQ_GET_CONFIG 8u
#define YMRA_GNSS_REQ_ENABLE_LKV 9u
#define YMRA_GNSS_REQ_LKV_STATUS 10u
#define YMRA_GNSS_REQ_SET_DEVINFO 11u
#define YMRA_GNSS_REQ_GET_DEVINFO 12u

#define YMRA_GNSS_API_EV_POSITION 0u
#define YMRA_GNSS_API_EV_NMEA 1u
#define YMRA_GNSS_API_REPORT_BYTES 144u

/* The position report of event 0: each group led by its valid byte. */
typedef struct YMRA_GNSS_API_REPORT {
  uint8_t latValid;
  double latitude;
  uint8_t lonValid;
  double longitude;
  uint8_t altValid;
  double altitude;
  uint8_t uncValid;
  double uncertainty;
  uint8_t velValid;
  uint8_t velKind __attribute__((aligned(8))); /* its own 8-byte place */
  double hSpeed;
  double heading;
  uint8_t timeValid;
  uint64_t timestamp;
  uint8_t speedValid;
  double speedH;
  double speedV;
  double reserved;
} YMRA_GNSS_API_REPORT;

#endif
