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
 *   0x102C1 convert and store    credential record, name
 *   0x102C4 option               connection, id, value, length
 *
 * The configuration and credential records keep the chip's layout: an
 * address in them is a 32-bit field (ymra_ssl_addr32). The firmware takes
 * the address in the module's own memory with those low 32 bits and
 * copies what it names in; an address outside it answers -1.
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

#define YMRA_SSL_CERT_CONVERT 0x102C1u

#define YMRA_SSL_TYPE_CERT 1u /* certificate chain and key, PEM or DER */
#define YMRA_SSL_TYPE_CA 2u   /* 1 to 10 CA certificates */
#define YMRA_SSL_TYPE_PSK 3u
#define YMRA_SSL_CONFIG_BYTES 96u
#define YMRA_SSL_SNI_MAX 255u /* a longer server name answers -2 */

static inline uint32_t ymra_ssl_addr32(const void *p) { return (uint32_t)(uintptr_t)p; }
static inline void ymra_ssl_put16(uint8_t *b, uint16_t v) {
  b[0] = (uint8_t)v;
  b[1] = (uint8_t)(v >> 8);
}
static inline void ymra_ssl_put32(uint8_t *b, uint32_t v) {
  ymra_ssl_put16(b, (uint16_t)v);
  ymra_ssl_put16(b + 2, (uint16_t)(v >> 16));
}

/* The configuration record: protocol at 0, suites (8 x u16) at 2, policy
 * (67 bytes) at 18, maximum fragment at 86, negotiation off at 88, server
 * name length at 90 and its 32-bit address at 92. */
typedef struct ymra_ssl_config {
  uint8_t bytes[YMRA_SSL_CONFIG_BYTES];
} ymra_ssl_config;
/* The server name (sent as SNI), which must stay in place until the
 * configure request. */
static inline void ymra_ssl_config_server_name(ymra_ssl_config *c, const char *name, uint16_t len) {
  ymra_ssl_put16(c->bytes + 90, len);
  ymra_ssl_put32(c->bytes + 92, ymra_ssl_addr32(name));
}

/* The credential record of 0x102C1 (48 bytes of little-endian u32 words):
 * byte 0 the type; types 1 and 5: certificate address and length at 4
 * and 8, key address and length at 12 and 16, password address (0: none)
 * and length at 20 and 24; type 2: count (1..10) at 4 and at 8 the
 * address of that many ymra_ssl_part; types 3 and 4: length at 4, data
 * address at 8. Every part is at most 32768 bytes. */
#define YMRA_SSL_CERT_BYTES 48u
typedef struct ymra_ssl_cert_record {
  uint8_t bytes[YMRA_SSL_CERT_BYTES];
} ymra_ssl_cert_record;
typedef struct ymra_ssl_part {
  uint32_t addr; /* ymra_ssl_addr32 */
  uint32_t len;
} ymra_ssl_part;
static inline void ymra_ssl_cert_ca(ymra_ssl_cert_record *r, const ymra_ssl_part *parts, uint32_t count) {
  r->bytes[0] = YMRA_SSL_TYPE_CA;
  ymra_ssl_put32(r->bytes + 4, count);
  ymra_ssl_put32(r->bytes + 8, ymra_ssl_addr32(parts));
}
static inline void ymra_ssl_cert_psk(ymra_ssl_cert_record *r, const char *text, uint32_t len) {
  r->bytes[0] = YMRA_SSL_TYPE_PSK;
  ymra_ssl_put32(r->bytes + 4, len);
  ymra_ssl_put32(r->bytes + 8, ymra_ssl_addr32(text));
}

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
