/*
 * The MQTT client for application modules (router module id 30). Every
 * call takes the router's generic request record (ymra_svc_api.h); a
 * handle is the application's own and is deinitialised when it stops.
 *
 *   0 init       buffer = the event handler (in the module's code),
 *                value = a word handed back with every event; value: the handle
 *   1 deinit     (disconnects first when connected)
 *   2 conf       value = option, value2 = its number, buffer/length = its text:
 *                0 client id, 1 command time-out ms, 3 keep-alive s, 4 clean
 *                session, 5 protocol level (4 or 5), 6 will (value2 = flag
 *                << 16 | retain << 8 | QoS, buffer = topic NUL message),
 *                7 user name, 8 password, 9 PDP context id; 11, 12, 13, 16
 *                read the time-out, keep-alive, clean session and context id
 *                into value. Options that carry firmware references (2 TLS,
 *                10, 15, 17) are refused (-1).
 *   3 connect    buffer/length = the broker's name, value = its port
 *   4 disconnect
 *   5 publish    value = packet id << 16 | retain << 8 | QoS,
 *                buffer/length = topic NUL payload
 *   6 subscribe, 7 unsubscribe   value = packet id, value2 = QoS,
 *                buffer/length = one topic filter
 *   8 ping
 *   9 get status value: 0 not connected, 1 connected, 2 lost, 3 keep-alive
 *                failed, 8 disconnecting
 *  10 set status value = the status byte
 *  11 release    as deinit
 *  12 receive    buffer/length = the module's receive area: the next piece
 *                of a received message is copied there as the topic, a NUL,
 *                then the payload bytes, and event 1 follows. The area then
 *                belongs to the module until it names it again with 12; the
 *                firmware holds the next piece (and the connection's
 *                reading) up to 10 s for it, then drops that piece. A piece
 *                longer than the area comes in several fills. From the
 *                handler use ymra_mqtt_receive_area below.
 *
 * Events reach the handler as (handle, event, a, word, b):
 *   event 0  the connection ended without a disconnect: a = the reason,
 *            a signed 32-bit value
 *            (-8 network, -7 no PINGRESP, -2..-4 malformed packet)
 *   event 1  a piece in the receive area: a = the topic's bytes, b = the
 *            payload's bytes of this piece, bit 31 of b set when more
 *            pieces of the same message follow
 * Results: the client's 0 done, negative failures (-1 refused or not
 * connected, -7 time-out, -8 network, -51..-55 CONNACK refusals).
 */
#ifndef YMRA_MQTT_API_H
#define YMRA_MQTT_API_H

#include <stdint.h>

#include "ymra_svc_api.h"

#define YMRA_MQTT_MODULE_ID 30u

#define YMRA_MQTT_REQ_INIT 0u
#define YMRA_MQTT_REQ_DEINIT 1u
#define YMRA_MQTT_REQ_CONF 2u
#define YMRA_MQTT_REQ_CONNECT 3u
#define YMRA_MQTT_REQ_DISCONNECT 4u
#define YMRA_MQTT_REQ_PUBLISH 5u
#define YMRA_MQTT_REQ_SUBSCRIBE 6u
#define YMRA_MQTT_REQ_UNSUBSCRIBE 7u
#define YMRA_MQTT_REQ_PING 8u
#define YMRA_MQTT_REQ_GET_STATUS 9u
#define YMRA_MQTT_REQ_SET_STATUS 10u
#define YMRA_MQTT_REQ_RELEASE 11u
#define YMRA_MQTT_REQ_RECEIVE 12u

#define YMRA_MQTT_API_EV_DISCONNECT 0u
#define YMRA_MQTT_API_EV_MESSAGE 1u
#define YMRA_MQTT_API_MORE 0x80000000u
#define YMRA_MQTT_API_TEXT_MAX 1024u
#define YMRA_MQTT_API_PUBLISH_MAX (64u * 1024u)

#ifndef YMRA_FIRMWARE_SIDE
/* Names the receive area again (request 12); the handler may call it on
 * the callback thread. 0, or a failure. */
static inline int32_t ymra_mqtt_receive_area(uint32_t handle, void *area, uint32_t length) {
  return ymra_svc_call(YMRA_MQTT_MODULE_ID, YMRA_MQTT_REQ_RECEIVE, handle, 0, 0, area, length, 0, 0);
}
#endif

#endif
