/*
 * Secure sockets for application modules: module requests 0x102B3 to
 * 0x102C4 of the platform secure-socket service. Every handle is checked
 * against the calling module (another module's object or connection
 * answers -1); names, data and the configuration are copied in, results
 * copied out. Statuses are the service's: Connect answers -20007 when the
 * checks passed (-20008 validity, -20009 name, -20010 both failed).
 *
 *   0x102B3 new object           role (1 server, 2 client)        -> handle or 0
 *   0x102B4 new connection       object, transport (1 TLS, 2 DTLS) -> handle or 0
 *   0x102B5 configure            connection, 96-byte record
 *   0x102B6 delete credential    name, type
 *   0x102B7 store credential     name, type, data, length (the stored format)
 *   0x102B8 load credential      object, type, name
 *   0x102BA attach socket        connection, socket (the module's own)
 *   0x102BC connect              connection
 *   0x102BD shutdown             connection
 *   0x102BE free object          object
 *   0x102BF read                 connection, buffer, length
 *   0x102C0 write                connection, data, length
 *   0x102C4 option               connection, id, value, length
 */
#ifndef YMRA_SSL_API_H
#define YMRA_SSL_API_H

#include "zelt_module.h"

#define YMRA_SSL_OBJ_NEW 0x102B3u
#define YMRA_SSL_CON_NEW 0x102B4u
#define YMRA_SSL_CONFIGURE 0x102B5u
#define YMRA_SSL_CERT_DELETE 0x102B6u
#define YMRA_SSL_CERT_STORE 0x102B7u
#define YMRA_SSL_CERT_LOAD 0x102B8u
#define YMRA_SSL_FD_SET 0x102BAu
#define YMRA_SSL_CONNECT 0x102BCu
#define YMRA_SSL_SHUTDOWN 0x102BDu
#define YMRA_SSL_OBJ_FREE 0x102BEu
#define YMRA_SSL_READ 0x102BFu
#define YMRA_SSL_WRITE 0x102C0u
#define YMRA_SSL_OPTION 0x102C4u

#define YMRA_SSL_TYPE_PSK 3u
#define YMRA_SSL_CONFIG_BYTES 96u

/* The configuration record: protocol at 0, suites (8 x u16) at 2, policy
 * (67 bytes) at 18, maximum fragment at 86, negotiation off at 88, server
 * name length at 90 and its 32-bit address at 92. */
typedef struct ymra_ssl_config {
  uint8_t bytes[YMRA_SSL_CONFIG_BYTES];
} ymra_ssl_config;

static inline int32_t ymra_ssl_req(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1) {
  uintptr_t args[ZM_ARG_WORDS] = {a0, a1, 0, 0, 0, 0, 0, 0, 0, 0};
  return zm_request(request, p0, p1, args);
}

/* Sockets of the platform API (the IP stack's handles). */
#define YMRA_PSOCK_OPEN 0x10277u
#define YMRA_PSOCK_CONNECT 0x1027Bu
#define YMRA_PSOCK_CLOSE 0x1027Eu
typedef struct ymra_psock_addr {
  uint16_t family; /* 2 */
  uint16_t port;   /* network order */
  uint32_t addr;   /* network order */
  uint8_t zero[28];
} ymra_psock_addr;

#endif
