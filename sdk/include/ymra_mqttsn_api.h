/*
 * The MQTT-SN client for application modules (router module id 33). Every
 * call takes the router's generic request record (ymra_svc_api.h); a
 * handle is the application's own and is deinitialised when it stops.
 *
 *   0 init       buffer = the event handler (in the module's code),
 *                value = a word handed back with every event; value: the handle
 *   1 deinit     (the instance must be disconnected)
 *   2 conf       value = option, value2 = its number, buffer/length = its text:
 *                0 client id, 1 command time-out ms, 3 keep-alive s, 4 clean
 *                session, 5 will (value2 = flag << 16 | retain << 8 | QoS,
 *                buffer = topic NUL message), 6 PDP context id; 8, 9, 10, 12
 *                read the time-out, keep-alive, clean session and context id
 *                into value. Options that carry firmware references (7, 11,
 *                13) and 2 (no TLS) are refused (-1).
 *   3 socket     buffer/length = the gateway's name, value = its port
 *   4 connect    value: the gateway's return code
 *   5 disconnect
 *   6 register   buffer/length = a topic name; value: topic id | code << 16
 *   7 publish    value = QoS (3 for QoS -1) | retain << 8 | topic type << 16,
 *                value2 = the topic id (types 0 and 1), buffer/length = the
 *                short topic name (type 2; else empty) NUL payload text;
 *                value: the return code
 *   8 subscribe  value = QoS | topic type << 8, value2 = the topic id (type
 *                1), buffer/length = the topic name (type 0) or short name
 *                (type 2); value: the granted topic id | code << 16
 *   9 unsubscribe value = topic type, value2 and buffer as for subscribe
 *  10 ping, 11 sleep (value = seconds), 12 awake
 *  13 will topic update  value = flag << 16 | retain << 8 | QoS, buffer =
 *                the topic (flag 0: delete the will); value: the return code
 *  14 will message update  buffer/length = the message; value: the code
 *  15 get status value: 0 not connected, 1 socket open, 2 connected, 3 lost,
 *                4 keep-alive failed, 6 asleep, 10 disconnecting
 *  16 release    as deinit
 *  17 receive    buffer/length = the module's receive area: the next
 *                received message is copied there as the topic text, a NUL,
 *                then the payload bytes, and event 1 follows. The area then
 *                belongs to the module until it names it again with 17; the
 *                firmware holds the next message up to 10 s for it, then
 *                drops it. A message longer than the area comes in several
 *                fills. From the handler use ymra_mqttsn_receive_area below.
 *
 * Events reach the handler as (handle, event, a, word, b):
 *   event 0  the connection ended without a disconnect: a = the reason,
 *            a signed 32-bit value (-8 network, -7 no PINGRESP, -15 the
 *            gateway's DISCONNECT)
 *   event 1  a message in the receive area: a = topic type << 16 | the topic
 *            text's bytes (the short name, or the topic id in decimal), b =
 *            the payload's bytes of this fill, bit 31 of b set when more
 *            fills of the same message follow
 * Results: the client's 0 done, negative failures (-1 refused or wrong
 * status, -7 time-out after five tries, -8 network, -100 no will stored).
 */
#ifndef YMRA_MQTTSN_API_H
#define YMRA_MQTTSN_API_H

#include <stdint.h>

#include "ymra_svc_api.h"

#define YMRA_MQTTSN_MODULE_ID 33u

#define YMRA_MQTTSN_REQ_INIT 0u
#define YMRA_MQTTSN_REQ_DEINIT 1u
#define YMRA_MQTTSN_REQ_CONF 2u
#define YMRA_MQTTSN_REQ_SOCKET 3u
#define YMRA_MQTTSN_REQ_CONNECT 4u
#define YMRA_MQTTSN_REQ_DISCONNECT 5u
#define YMRA_MQTTSN_REQ_REGISTER 6u
#define YMRA_MQTTSN_REQ_PUBLISH 7u
#define YMRA_MQTTSN_REQ_SUBSCRIBE 8u
#define YMRA_MQTTSN_REQ_UNSUBSCRIBE 9u
#define YMRA_MQTTSN_REQ_PING 10u
#define YMRA_MQTTSN_REQ_SLEEP 11u
#define YMRA_MQTTSN_REQ_AWAKE 12u
#define YMRA_MQTTSN_REQ_WILL_TOPIC 13u
#define YMRA_MQTTSN_REQ_WILL_MESSAGE 14u
#define YMRA_MQTTSN_REQ_GET_STATUS 15u
#define YMRA_MQTTSN_REQ_RELEASE 16u
#define YMRA_MQTTSN_REQ_RECEIVE 17u

#define YMRA_MQTTSN_API_EV_DISCONNECT 0u
#define YMRA_MQTTSN_API_EV_MESSAGE 1u
#define YMRA_MQTTSN_API_MORE 0x80000000u
#define YMRA_MQTTSN_API_TEXT_MAX 1024u

#ifndef YMRA_FIRMWARE_SIDE
/* Names the receive area again (request 17) with records of its own, so
 * the handler may call it on the callback thread while the module's main
 * thread is inside ymra_svc_call. 0, or a failure. */
static inline int32_t ymra_mqttsn_receive_area(uint32_t handle, void *area, uint32_t length) {
  static YMRA_SVC_ROUTED rec;
  static YMRA_SVC_REQ req;
  static YMRA_SVC_RSP rsp;
  return ymra_svc_call_on(&rec, &req, &rsp, YMRA_MQTTSN_MODULE_ID, YMRA_MQTTSN_REQ_RECEIVE, handle, 0, 0, area,
                          length, 0, 0);
}
#endif

#endif
