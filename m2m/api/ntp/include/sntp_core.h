/*
 * The SNTP core under the NTP client: one datagram out and in on the
 * query's socket, the 48-byte message and its checks, and the keys file.
 *
 * Send and receive statuses: 0 done; 272 not all bytes went out (also for
 * a context of another network domain than 4 or 16, which sends nothing);
 * a failed send by the socket error: 8, 13, 14, 21 give 201, 9 202, 10
 * 204, 26 205, 34 220, others 1; a failed receive 218, an empty one (or a
 * context of another domain) 206.
 */
#ifndef SNTP_CORE_H
#define SNTP_CORE_H

#include <stddef.h>
#include <stdint.h>

#include "ymra_ntp.h"
#include "ymra_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SNTP_DOMAIN_V4 4
#define SNTP_DOMAIN_V6 16
#define SNTP_MSG_BYTES 48u
#define SNTP_MAC_BYTES 20u /* key id and MD5 digest */
#define SNTP_UNIX_OFFSET 2208988800u /* seconds from 1900 to 1970 */

#define SNTP_ST_OK 0
#define SNTP_ST_OTHER 1
#define SNTP_ST_CONN 201
#define SNTP_ST_BAD_SOCKET 202
#define SNTP_ST_TIMEOUT 204
#define SNTP_ST_NO_ROUTE 205
#define SNTP_ST_EMPTY 206
#define SNTP_ST_RECV 218
#define SNTP_ST_SEND_OTHER 220
#define SNTP_ST_PARTIAL 272

typedef struct sntp_net_ctx {
  int32_t socket;
  int32_t domain; /* 4 or 16 */
  uint8_t addr[16];
  uint16_t port; /* host order */
} sntp_net_ctx;

int32_t sntp_core_send_to(sntp_net_ctx *ctx, const void *buf, uint32_t len, uint32_t *sent);
/* source may be null; it gets the module-API form of the sender's address. */
int32_t sntp_core_recv_from(sntp_net_ctx *ctx, void *buf, uint32_t size, int32_t flags, uint32_t *received,
                            ymra_socket_addr *source);

typedef struct sntp_key {
  uint32_t id;
  uint32_t len;
  uint8_t key[YMRA_NTP_KEY_MAX];
} sntp_key;

/* The key of key_id from the keys file: 0 with *out; YMRA_NTP_ERR_KEYS_FILE
 * when the file is missing, unreadable or holds no key at all;
 * YMRA_NTP_ERR_PARAM when it has no usable key of that id (a longer key
 * than its field is refused). */
int32_t sntp_load_key(const char *file, uint32_t key_id, sntp_key *out);

/* The request: leap 3, version 4, mode 3, poll 8, transmit time tx (NTP
 * format, big-endian on the wire); with a key the key id and the MAC
 * follow. The length (48 or 68). */
uint32_t sntp_build_request(uint8_t *msg, uint64_t tx, const sntp_key *key);

/* Checks a reply to the request whose transmit time was tx: 0 with the
 * server's transmit time in seconds since 1970; 1 a reply that does not
 * count (wrong mode, leap 3, stratum 0, zero transmit time, another
 * originate time, too short); 2 one whose key id or MAC is wrong. */
int32_t sntp_check_reply(const uint8_t *msg, uint32_t len, uint64_t tx, const sntp_key *key, uint32_t *unix_secs);

#ifdef __cplusplus
}
#endif
#endif
