/*
 * Networking of application modules through the request router: PDP
 * contexts (module id 4), sockets (module id 5), the network service
 * (module id 9) and raw IP (module id 13). Every call takes the router's
 * generic request record and answers in its response record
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
 *  21 resolve     value = cid, value2 = family (2 or 10), buffer/length =
 *                 the name (up to its first NUL, at most 255 bytes; the
 *                 buffer at least 4 or 16 bytes): resolved over the
 *                 context's name servers (or its custom pair), the address
 *                 (network order) written over the buffer's start; 0, or
 *                 -1 and error reads the name service's code (4 no such
 *                 context, 17 bad arguments, 210 not resolved)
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
 *
 * Secure sockets (module 6): TLS and DTLS clients over the application's
 * own sockets. Configurations, contexts and connections are the
 * application's own handles; certificate items are stored under the
 * application, which alone loads and deletes them.
 *   0 new config  value = version (0-3 TLS 1.0-1.3, 4 DTLS 1.0, 5 DTLS
 *                 1.2, 6 any), value2 = verify mode, buffer/length = the
 *                 cipher-suite numbers (a byte each, at most 64); value:
 *                 the handle
 *   1 close       any of the three (a connection is shut down; its socket
 *                 stays the application's to close)
 *   2 option      handle = config, value = option (0 host name, 1 server
 *                 name: texts; 2 DTLS peer: an address record; 3 handshake
 *                 budget in ms, 4 minimum version, 5 DTLS family: a word),
 *                 buffer/length = the value
 *   3 new context value: the handle
 *   4 store item  value = type (0 CA, 1 client, 2 PSK), buffer/length =
 *                 [40-byte name][data]: a CA certificate; for a client
 *                 the certificate's length (a word), the certificate and
 *                 the key (PEM); a PSK text "identity:hex" or "hex"
 *   5 load item   handle = context, value = type, buffer/length = name
 *   6 delete item value = type, buffer/length = name
 *   7 secure socket handle = config, value = context, value2 = a
 *                 connected socket of the application; value: the handle
 *   8 connect, 11 pending bytes   handle = connection
 *   9 read, 10 write   handle = connection, buffer/length
 * Results: the service's (0 done, -1 failed, -6 bad argument, -8 no
 * memory, -13 would block or out of time, -18 closed by the peer, -55 no
 * such item); a handle or socket not the application's gives -1.
 *
 * Network service (module 9): registration, signal, cells and radio
 * settings from the modem. A query is answered by one event; the handle is
 * the application's own.
 *   0 open        buffer = the event handler, value = a word handed back;
 *                 value: the handle. Events {handle, event, bytes of its
 *                 record, word}: the answer's number (0 error, 1 signal,
 *                 2 BER, 3 operator, 4 cells, 5 networks, 6 registration,
 *                 8 eDRX, 9 eDRX set, 10 indication switched, 11 mode
 *                 preference, 12 mode preference set) or an indication
 *                 (7 registration, 13 mode preference)
 *   1 close
 *   2 indication  value = 7 or 13, value2 = 1 on / 0 off
 *   3 query       value = the answer wanted (1-6, 8 with value2 = RAT, 11)
 *   4 set eDRX    value = RAT, value2 = value | enable << 8
 *   5 set mode    value = selected network, value2 = LTE CIoT preference
 *   6 read        value = event, buffer/length: the last record of that
 *                 event; result: bytes copied, value: the record's size.
 *                 Every record starts with its result byte (0 success);
 *                 pointer words read 0, and what a record's detail
 *                 pointer named follows it; a list is its head (result,
 *                 pad, count, pointer) then its items in order.
 * Results: the service's (1 or 0 sent, -1 refused).
 */
#ifndef YMRA_NET_API_H
#define YMRA_NET_API_H

#include <stdint.h>

#include "ymra_svc_api.h"

#define YMRA_NET_PDP_MODULE_ID 4u
#define YMRA_NET_SOCKET_MODULE_ID 5u
#define YMRA_NET_RAW_MODULE_ID 13u
#define YMRA_NET_NW_MODULE_ID 9u
#define YMRA_NET_SSL_MODULE_ID 6u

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
#define YMRA_NET_RESOLVE 21u
#define YMRA_NET_NAME_MAX 255u

#define YMRA_NET_RAW_CONNECT 2u
#define YMRA_NET_RAW_SEND 3u
#define YMRA_NET_RAW_RECV 4u

#define YMRA_NET_SSL_NEW_CONFIG 0u
#define YMRA_NET_SSL_OPTION 2u
#define YMRA_NET_SSL_NEW_CONTEXT 3u
#define YMRA_NET_SSL_STORE 4u
#define YMRA_NET_SSL_LOAD 5u
#define YMRA_NET_SSL_DELETE 6u
#define YMRA_NET_SSL_SECURE_SOCKET 7u
#define YMRA_NET_SSL_CONNECT 8u
#define YMRA_NET_SSL_READ 9u
#define YMRA_NET_SSL_WRITE 10u
#define YMRA_NET_SSL_PENDING 11u
#define YMRA_NET_SSL_CIPHERS_MAX 64u
#define YMRA_NET_SSL_NAME_BYTES 40u

#define YMRA_NET_NW_ENABLE_IND 2u
#define YMRA_NET_NW_QUERY 3u
#define YMRA_NET_NW_SET_EDRX 4u
#define YMRA_NET_NW_SET_MODE 5u
#define YMRA_NET_NW_READ 6u
#define YMRA_NET_NW_REG_STATUS_EVENT 6u
#define YMRA_NET_NW_REG_STATUS_IND 7u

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

/* Records of events 6 and 7 (registration) and 11 and 13 (mode
 * preference). */
#pragma pack(push, 1)
typedef struct YMRA_NET_NW_REG_STATUS {
  uint8_t result;
  uint8_t state;
  uint8_t rat;
  uint8_t domain;
  uint16_t area;
  uint16_t pad;
  uint32_t cell_id;
} YMRA_NET_NW_REG_STATUS;
typedef struct YMRA_NET_NW_MODE {
  uint8_t result;
  uint8_t selected;
  uint8_t lte_ciot;
} YMRA_NET_NW_MODE;
#pragma pack(pop)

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
/* Secure sockets: handles are 0 when refused; `rc` gets the result. */
static inline uint32_t ymra_net_ssl_config_new(uint32_t version, uint32_t verify, const uint8_t *ciphers, uint32_t n,
                                               int32_t *rc) {
  uint32_t h = 0;
  *rc = ymra_svc_call(YMRA_NET_SSL_MODULE_ID, YMRA_NET_SSL_NEW_CONFIG, 0, version, verify, (void *)ciphers, n, &h, 0);
  return *rc == 0 ? h : 0;
}
static inline int32_t ymra_net_ssl_option(uint32_t config, uint32_t option, const void *value, uint32_t len) {
  return ymra_svc_call(YMRA_NET_SSL_MODULE_ID, YMRA_NET_SSL_OPTION, config, option, 0, (void *)value, len, 0, 0);
}
static inline uint32_t ymra_net_ssl_context_new(void) {
  uint32_t h = 0;
  return ymra_svc_call(YMRA_NET_SSL_MODULE_ID, YMRA_NET_SSL_NEW_CONTEXT, 0, 0, 0, 0, 0, &h, 0) == 0 ? h : 0;
}
static inline int32_t ymra_net_ssl_close(uint32_t h) {
  return ymra_svc_call(YMRA_NET_SSL_MODULE_ID, YMRA_SVC_CLOSE, h, 0, 0, 0, 0, 0, 0);
}
/* rec: [YMRA_NET_SSL_NAME_BYTES name][data] */
static inline int32_t ymra_net_ssl_store(uint32_t type, const void *rec, uint32_t len) {
  return ymra_svc_call(YMRA_NET_SSL_MODULE_ID, YMRA_NET_SSL_STORE, 0, type, 0, (void *)rec, len, 0, 0);
}
static inline int32_t ymra_net_ssl_load(uint32_t ctxt, uint32_t type, const char *name, uint32_t len) {
  return ymra_svc_call(YMRA_NET_SSL_MODULE_ID, YMRA_NET_SSL_LOAD, ctxt, type, 0, (void *)name, len, 0, 0);
}
static inline int32_t ymra_net_ssl_delete(uint32_t type, const char *name, uint32_t len) {
  return ymra_svc_call(YMRA_NET_SSL_MODULE_ID, YMRA_NET_SSL_DELETE, 0, type, 0, (void *)name, len, 0, 0);
}
static inline uint32_t ymra_net_ssl_secure_socket(uint32_t config, uint32_t ctxt, int32_t s, int32_t *rc) {
  uint32_t h = 0;
  *rc = ymra_svc_call(YMRA_NET_SSL_MODULE_ID, YMRA_NET_SSL_SECURE_SOCKET, config, ctxt, (uint32_t)s, 0, 0, &h, 0);
  return *rc == 0 ? h : 0;
}
static inline int32_t ymra_net_ssl_connect(uint32_t conn) {
  return ymra_svc_call(YMRA_NET_SSL_MODULE_ID, YMRA_NET_SSL_CONNECT, conn, 0, 0, 0, 0, 0, 0);
}
static inline int32_t ymra_net_ssl_read(uint32_t conn, void *buf, uint32_t len) {
  return ymra_svc_call(YMRA_NET_SSL_MODULE_ID, YMRA_NET_SSL_READ, conn, 0, 0, buf, len, 0, 0);
}
static inline int32_t ymra_net_ssl_write(uint32_t conn, const void *buf, uint32_t len) {
  return ymra_svc_call(YMRA_NET_SSL_MODULE_ID, YMRA_NET_SSL_WRITE, conn, 0, 0, (void *)buf, len, 0, 0);
}
static inline int32_t ymra_net_ssl_pending(uint32_t conn) {
  return ymra_svc_call(YMRA_NET_SSL_MODULE_ID, YMRA_NET_SSL_PENDING, conn, 0, 0, 0, 0, 0, 0);
}

typedef ymra_net_pdp_handler ymra_net_nw_handler;
static inline uint32_t ymra_net_nw_open(ymra_net_nw_handler handler, uint32_t user) {
  uint32_t h = 0;
  return ymra_svc_call(YMRA_NET_NW_MODULE_ID, YMRA_SVC_OPEN, 0, user, 0, (void *)(uintptr_t)handler, 0, &h, 0) == 1
             ? h
             : 0;
}
static inline int32_t ymra_net_nw_close(uint32_t h) {
  return ymra_svc_call(YMRA_NET_NW_MODULE_ID, YMRA_SVC_CLOSE, h, 0, 0, 0, 0, 0, 0);
}
static inline int32_t ymra_net_nw_enable_ind(uint32_t h, uint32_t event, uint32_t on) {
  return ymra_svc_call(YMRA_NET_NW_MODULE_ID, YMRA_NET_NW_ENABLE_IND, h, event, on, 0, 0, 0, 0);
}
static inline int32_t ymra_net_nw_query(uint32_t h, uint32_t event, uint32_t rat) {
  return ymra_svc_call(YMRA_NET_NW_MODULE_ID, YMRA_NET_NW_QUERY, h, event, rat, 0, 0, 0, 0);
}
static inline int32_t ymra_net_nw_set_edrx(uint32_t h, uint32_t rat, uint32_t value, uint32_t enable) {
  return ymra_svc_call(YMRA_NET_NW_MODULE_ID, YMRA_NET_NW_SET_EDRX, h, rat, value | (enable << 8), 0, 0, 0, 0);
}
static inline int32_t ymra_net_nw_set_mode(uint32_t h, uint32_t selected, uint32_t lte_ciot) {
  return ymra_svc_call(YMRA_NET_NW_MODULE_ID, YMRA_NET_NW_SET_MODE, h, selected, lte_ciot, 0, 0, 0, 0);
}
static inline int32_t ymra_net_nw_read(uint32_t h, uint32_t event, void *buf, uint32_t size) {
  return ymra_svc_call(YMRA_NET_NW_MODULE_ID, YMRA_NET_NW_READ, h, event, 0, buf, size, 0, 0);
}
/* The address (4 or 16 bytes, network order) of name over context cid. */
static inline int32_t ymra_net_resolve(uint32_t cid, int32_t family, const char *name, void *addr, uint32_t size) {
  static char copy[YMRA_NET_NAME_MAX];
  uint32_t n = 0;
  const uint32_t bytes = family == YMRA_NET_AF_INET6 ? 16u : 4u;
  while (name && name[n] && n < sizeof copy - 1) {
    copy[n] = name[n];
    n++;
  }
  for (uint32_t i = n; i < bytes + 1 && i < sizeof copy; i++) copy[i] = 0;
  copy[n] = 0;
  const int32_t r = ymra_svc_call(YMRA_NET_SOCKET_MODULE_ID, YMRA_NET_RESOLVE, 0, cid, (uint32_t)family, copy,
                                  n + 1 > bytes ? n + 1 : bytes, 0, 0);
  if (r == 0)
    for (uint32_t i = 0; i < bytes && i < size; i++) ((uint8_t *)addr)[i] = (uint8_t)copy[i];
  return r;
}
static inline int32_t ymra_net_errno(void) {
  return ymra_svc_call(YMRA_NET_SOCKET_MODULE_ID, YMRA_NET_ERROR, 0, 0, 0, 0, 0, 0, 0);
}
#endif

#endif
