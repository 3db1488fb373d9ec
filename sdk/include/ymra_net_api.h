/*
 * Networking of application modules through the request router: PDP
 * contexts (module id 4), sockets (module id 5) and raw IP (module id 13). Every call takes the
 * router's generic request record and answers in its response record
 * (ymra_svc_api.h).
 *
 * PDP (module 4):
 *   0 open        buffer = the event handler (in the application's code),
 *                 value = a word handed back with each event; value: the handle
 *   1 close
 *   2 activate    value = cid, value2 = PDP type (0 IPv4, 1 IPv6, 2 both),
 *                 buffer/length = the APN text (may be empty)
 *   3 deactivate  value = cid
 *   4 status      value = cid; value: 1 up
 *   5 address     value = cid, value2 = 0 IPv4 / 1 IPv6; buffer/length
 *                 (4 or 16 bytes) receives it
 *  19 data volume value = cid, value2 = action (0 reset, 1 last, 2 total);
 *                 value: bytes sent, value2: bytes received (low words)
 *  21 default cid value: the cid
 * Results are the service's: 1 done, 0 failed, -1 bad arguments. Events
 * come on the application's callback thread with the words {handle, event
 * (0 up, 1 down), cid, the open's value}.
 *
 * Sockets (module 5): handle = the socket. A socket is the application's
 * own: one it did not open (or accept) is refused (-1) and nothing
 * happens to it. Results are the socket layer's (-1 failed; then error
 * reads the code).
 *   0 socket      value = domain (2 or 10), value2 = type (1 stream, 2 datagram)
 *   1 bind, 2 connect  buffer/length = the address record (16 or 28 bytes)
 *   3 listen      value = backlog
 *   4 accept      buffer/length = room for the peer's address (28)
 *   5 close
 *   8 recv        buffer/length receive; value = flags
 *   9 recv from   buffer/length = [28-byte address record][data]: the
 *                 source's address then the data; the result counts data
 *  10 send        buffer/length send; value = flags
 *  11 send to     buffer/length = [28-byte address record][data]
 *  14 ioctl       value = 1 (non-blocking), value2 = 1 on / 0 off
 *  15 select      buffer = YMRA_NET_SELECT: the sets hold socket numbers;
 *                 on return only the ready ones; result: how many
 *  20 error       the error of the application's last failed socket call
 *
 * Raw IP (module 13): one raw socket per handle on a context's address,
 * whole IP packets each way; the handle is the application's own.
 *   0 open        buffer = the event handler, value = a word handed back;
 *                 value: the handle. Events {handle, 0, bytes waiting, word}
 *                 once a second while packets wait.
 *   1 close
 *   2 connect     value = family (0 IPv4, 1 IPv6) | receive time-out in ms << 16,
 *                 value2 = cid
 *   3 send        buffer/length = one IP packet
 *   4 recv        buffer/length receive one
 * Results: 1 (open, close, connect) or the bytes moved; -1 failed.
 */
#ifndef YMRA_NET_API_H
#define YMRA_NET_API_H

#include <stdint.h>

#include "ymra_svc_api.h"

#define YMRA_NET_PDP_MODULE_ID 4u
#define YMRA_NET_SOCKET_MODULE_ID 5u
#define YMRA_NET_RAW_MODULE_ID 13u

#define YMRA_NET_PDP_ACTIVATE 2u
#define YMRA_NET_PDP_DEACTIVATE 3u
#define YMRA_NET_PDP_STATUS 4u
#define YMRA_NET_PDP_ADDRESS 5u
#define YMRA_NET_PDP_DATAVOL 19u
#define YMRA_NET_PDP_DEFAULT_CID 21u
#define YMRA_NET_PDP_EVENT_UP 0u
#define YMRA_NET_PDP_EVENT_DOWN 1u

#define YMRA_NET_SOCKET 0u
#define YMRA_NET_BIND 1u
#define YMRA_NET_CONNECT 2u
#define YMRA_NET_LISTEN 3u
#define YMRA_NET_ACCEPT 4u
#define YMRA_NET_CLOSE 5u
#define YMRA_NET_RECV 8u
#define YMRA_NET_RECV_FROM 9u
#define YMRA_NET_SEND 10u
#define YMRA_NET_SEND_TO 11u
#define YMRA_NET_IOCTL 14u
#define YMRA_NET_SELECT_CALL 15u
#define YMRA_NET_ERROR 20u

#define YMRA_NET_RAW_CONNECT 2u
#define YMRA_NET_RAW_SEND 3u
#define YMRA_NET_RAW_RECV 4u

#define YMRA_NET_AF_INET 2
#define YMRA_NET_AF_INET6 10
#define YMRA_NET_SOCK_STREAM 1
#define YMRA_NET_SOCK_DGRAM 2
#define YMRA_NET_FIONBIO 1
#define YMRA_NET_ADDR_BYTES 28u
#define YMRA_NET_SET_MAX 16u

/* The address record: a length byte, the family (2 or 10), the port and
 * address in network order. */
typedef struct YMRA_NET_ADDR {
  uint8_t len;
  uint8_t family;
  uint16_t port;
  union {
    struct {
      uint32_t addr;
      uint8_t zero[8];
    } v4;
    struct {
      uint32_t flowinfo;
      uint8_t addr[16];
      uint32_t scope_id;
    } v6;
  } u;
} YMRA_NET_ADDR;

typedef struct YMRA_NET_FD_SET {
  uint32_t count;
  int32_t fd[YMRA_NET_SET_MAX];
} YMRA_NET_FD_SET;

typedef struct YMRA_NET_SELECT {
  YMRA_NET_FD_SET read;
  YMRA_NET_FD_SET write;
  int32_t timeout_ms; /* -1 waits without limit */
} YMRA_NET_SELECT;

#ifndef YMRA_FIRMWARE_SIDE
typedef void (*ymra_net_pdp_handler)(uintptr_t handle, uintptr_t event, uintptr_t cid, uintptr_t user, uintptr_t w4,
                                     uintptr_t w5, uintptr_t w6, uintptr_t w7);

/* A PDP handle (0 refused). */
static inline uint32_t ymra_net_pdp_open(ymra_net_pdp_handler handler, uint32_t user) {
  uint32_t h = 0;
  return ymra_svc_call(YMRA_NET_PDP_MODULE_ID, YMRA_SVC_OPEN, 0, user, 0, (void *)(uintptr_t)handler, 0, &h, 0) == 1
             ? h
             : 0;
}
static inline int32_t ymra_net_pdp_close(uint32_t h) {
  return ymra_svc_call(YMRA_NET_PDP_MODULE_ID, YMRA_SVC_CLOSE, h, 0, 0, 0, 0, 0, 0);
}
static inline int32_t ymra_net_pdp_activate(uint32_t h, uint32_t cid, uint32_t type, const char *apn) {
  static char copy[152];
  uint32_t n = 0;
  while (apn && apn[n] && n < sizeof copy - 1) {
    copy[n] = apn[n];
    n++;
  }
  copy[n] = 0;
  return ymra_svc_call(YMRA_NET_PDP_MODULE_ID, YMRA_NET_PDP_ACTIVATE, h, cid, type, copy, n, 0, 0);
}
static inline int32_t ymra_net_pdp_deactivate(uint32_t h, uint32_t cid) {
  return ymra_svc_call(YMRA_NET_PDP_MODULE_ID, YMRA_NET_PDP_DEACTIVATE, h, cid, 0, 0, 0, 0, 0);
}
static inline int32_t ymra_net_pdp_status(uint32_t h, uint32_t cid, uint32_t *up) {
  return ymra_svc_call(YMRA_NET_PDP_MODULE_ID, YMRA_NET_PDP_STATUS, h, cid, 0, 0, 0, up, 0);
}
static inline int32_t ymra_net_pdp_address(uint32_t h, uint32_t cid, uint32_t type, void *out, uint32_t size) {
  return ymra_svc_call(YMRA_NET_PDP_MODULE_ID, YMRA_NET_PDP_ADDRESS, h, cid, type, out, size, 0, 0);
}
static inline int32_t ymra_net_pdp_datavol(uint32_t h, uint32_t cid, uint32_t action, uint32_t *tx, uint32_t *rx) {
  return ymra_svc_call(YMRA_NET_PDP_MODULE_ID, YMRA_NET_PDP_DATAVOL, h, cid, action, 0, 0, tx, rx);
}

static inline int32_t ymra_net_socket(int32_t domain, int32_t type) {
  return ymra_svc_call(YMRA_NET_SOCKET_MODULE_ID, YMRA_NET_SOCKET, 0, (uint32_t)domain, (uint32_t)type, 0, 0, 0, 0);
}
static inline int32_t ymra_net_bind(int32_t s, YMRA_NET_ADDR *a) {
  return ymra_svc_call(YMRA_NET_SOCKET_MODULE_ID, YMRA_NET_BIND, (uint32_t)s, 0, 0, a, a->len, 0, 0);
}
static inline int32_t ymra_net_connect(int32_t s, YMRA_NET_ADDR *a) {
  return ymra_svc_call(YMRA_NET_SOCKET_MODULE_ID, YMRA_NET_CONNECT, (uint32_t)s, 0, 0, a, a->len, 0, 0);
}
static inline int32_t ymra_net_close(int32_t s) {
  return ymra_svc_call(YMRA_NET_SOCKET_MODULE_ID, YMRA_NET_CLOSE, (uint32_t)s, 0, 0, 0, 0, 0, 0);
}
static inline int32_t ymra_net_recv(int32_t s, void *buf, uint32_t len) {
  return ymra_svc_call(YMRA_NET_SOCKET_MODULE_ID, YMRA_NET_RECV, (uint32_t)s, 0, 0, buf, len, 0, 0);
}
static inline int32_t ymra_net_send(int32_t s, void *buf, uint32_t len) {
  return ymra_svc_call(YMRA_NET_SOCKET_MODULE_ID, YMRA_NET_SEND, (uint32_t)s, 0, 0, buf, len, 0, 0);
}
/* buf: [YMRA_NET_ADDR_BYTES of address][data]. */
static inline int32_t ymra_net_send_to(int32_t s, void *buf, uint32_t len) {
  return ymra_svc_call(YMRA_NET_SOCKET_MODULE_ID, YMRA_NET_SEND_TO, (uint32_t)s, 0, 0, buf, len, 0, 0);
}
static inline int32_t ymra_net_recv_from(int32_t s, void *buf, uint32_t len) {
  return ymra_svc_call(YMRA_NET_SOCKET_MODULE_ID, YMRA_NET_RECV_FROM, (uint32_t)s, 0, 0, buf, len, 0, 0);
}
static inline int32_t ymra_net_nonblocking(int32_t s, uint32_t on) {
  return ymra_svc_call(YMRA_NET_SOCKET_MODULE_ID, YMRA_NET_IOCTL, (uint32_t)s, YMRA_NET_FIONBIO, on, 0, 0, 0, 0);
}
static inline int32_t ymra_net_select(YMRA_NET_SELECT *sel) {
  return ymra_svc_call(YMRA_NET_SOCKET_MODULE_ID, YMRA_NET_SELECT_CALL, 0, 0, 0, sel, sizeof *sel, 0, 0);
}
typedef ymra_net_pdp_handler ymra_net_raw_handler;
static inline uint32_t ymra_net_raw_open(ymra_net_raw_handler handler, uint32_t user) {
  uint32_t h = 0;
  return ymra_svc_call(YMRA_NET_RAW_MODULE_ID, YMRA_SVC_OPEN, 0, user, 0, (void *)(uintptr_t)handler, 0, &h, 0) == 1
             ? h
             : 0;
}
static inline int32_t ymra_net_raw_close(uint32_t h) {
  return ymra_svc_call(YMRA_NET_RAW_MODULE_ID, YMRA_SVC_CLOSE, h, 0, 0, 0, 0, 0, 0);
}
static inline int32_t ymra_net_raw_connect(uint32_t h, uint32_t family, uint32_t timeout_ms, uint32_t cid) {
  return ymra_svc_call(YMRA_NET_RAW_MODULE_ID, YMRA_NET_RAW_CONNECT, h, family | (timeout_ms << 16), cid, 0, 0, 0, 0);
}
static inline int32_t ymra_net_raw_send(uint32_t h, void *packet, uint32_t len) {
  return ymra_svc_call(YMRA_NET_RAW_MODULE_ID, YMRA_NET_RAW_SEND, h, 0, 0, packet, len, 0, 0);
}
static inline int32_t ymra_net_raw_recv(uint32_t h, void *packet, uint32_t size) {
  return ymra_svc_call(YMRA_NET_RAW_MODULE_ID, YMRA_NET_RAW_RECV, h, 0, 0, packet, size, 0, 0);
}
static inline int32_t ymra_net_errno(void) {
  return ymra_svc_call(YMRA_NET_SOCKET_MODULE_ID, YMRA_NET_ERROR, 0, 0, 0, 0, 0, 0, 0);
}
#endif

#endif
