/*
 * Module-API secure sockets: TLS and DTLS client connections over the
 * module-API sockets (ymra_socket.h), for application modules and the
 * maker's own services. The TLS library does the protocol work; this layer
 * owns three kinds of object:
 *
 *  - a configuration (ymra_ssl_create_config): version, peer verification,
 *    cipher suites, server name, host-name check, handshake budget,
 *    minimum version, DTLS peer;
 *  - a context (ymra_ssl_create_ctxt): the holder of one library context,
 *    made at its first connection with that configuration's version and
 *    kept for its lifetime, into which certificate items are loaded;
 *  - a connection (ymra_ssl_secure_socket): the adapter's record of the
 *    library's connection object over one connected socket, which the
 *    caller made and closes.
 *
 * Certificate items (ymra_ssl_cert_store) are named {type, name} in one
 * list in RAM, each owned by the module that stored it (0 for firmware);
 * store, load, delete and the PSK look-up see only the caller's items.
 *
 * Results: 0 success; -1 library or socket failure; -6 bad argument; -8 no
 * memory; -13 would block or the handshake ran out of time; -18 the peer
 * ended the connection; -55 no such certificate item.
 *
 * Decisions:
 *  - Version 0 (TLS 1.0): Debian's wolfSSL has no TLS 1.0 client, so a
 *    context made from version 0 runs on mbedTLS and offers TLS 1.0
 *    alone. Every other version runs on wolfSSL, whose lowest is TLS 1.1:
 *    TLS 1.0 is offered only to a caller that asks for it. A minimum of
 *    TLS 1.0 stands as TLS 1.1 on the wolfSSL contexts; on the TLS 1.0
 *    context a minimum above TLS 1.0 fails the connection with -1. There
 *    the suites are those mbedTLS has for TLS 1.0, the PSK callback gives
 *    its key before the hello (without the server's hint), and the server
 *    name of option 1 is sent, not checked (option 0 is the check), as on
 *    wolfSSL.
 *    Suites the library cannot name drop out of the cipher list; a list
 *    left empty fails the connection with -1.
 *  - A context whose library context cannot be made fails the connection
 *    with -1 (not 0).
 *  - The PSK identity used when an item's text has none is the setting
 *    YMRA_SSL_PSK_IDENTITY_FILE (default "Txejgm_nxwbrhzb"). There is no
 *    built-in key: without a PSK item the callback gives no key and the
 *    handshake fails. A PSK text must be "identity:hex" or "hex" with an
 *    even, non-zero number of digits, else the store refuses it (-6). The
 *    callback prefers the caller's PSK item last attached to the
 *    connection's context, then the caller's newest PSK item.
 *  - A CA chain count above 10 is refused (-1).
 *  - DTLS: a datagram whose source is not the configured peer is dropped
 *    and counted (ymra_ssl_dtls_dropped), and the read goes on within the
 *    current retransmission time-out.
 *  - TLS 1.3 post-handshake step: the wait for the server's tickets ends
 *    as soon as bytes are waiting on the socket, at the latest after 5 s.
 */
#ifndef YMRA_SSL_H
#define YMRA_SSL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_SSL_MODULE_ID 6u

#define YMRA_SSL_OK 0
#define YMRA_SSL_ERR_FAILURE (-1)
#define YMRA_SSL_ERR_ARG (-6)
#define YMRA_SSL_ERR_NOMEM (-8)
#define YMRA_SSL_ERR_WOULD_BLOCK (-13)
#define YMRA_SSL_ERR_PEER_CLOSED (-18)
#define YMRA_SSL_ERR_NO_ITEM (-55)

/* Protocol versions; any other value: the highest both sides speak. */
#define YMRA_SSL_TLS_1_0 0u
#define YMRA_SSL_TLS_1_1 1u
#define YMRA_SSL_TLS_1_2 2u
#define YMRA_SSL_TLS_1_3 3u
#define YMRA_SSL_DTLS_1_0 4u
#define YMRA_SSL_DTLS_1_2 5u
#define YMRA_SSL_ANY_VERSION 6u

/* Options of ymra_ssl_config. */
#define YMRA_SSL_OPT_DOMAIN_NAME 0u /* host name the certificate must match */
#define YMRA_SSL_OPT_SNI 1u         /* server name sent in the hello */
#define YMRA_SSL_OPT_DTLS_PEER 2u   /* DTLS peer address (ymra_socket_addr) */
#define YMRA_SSL_OPT_HS_TIMEOUT 3u  /* handshake budget in ms; 0 = 30000 */
#define YMRA_SSL_OPT_MIN_VERSION 4u /* 0..3 */
#define YMRA_SSL_OPT_DTLS_FAMILY 5u /* 1 IPv6, else IPv4; before option 2 */

#define YMRA_SSL_HS_TIMEOUT_DEFAULT_MS 30000u
#define YMRA_SSL_PENDING_MAX 32768

/* Certificate item types. */
#define YMRA_SSL_CERT_CA 0u
#define YMRA_SSL_CERT_CLIENT 1u
#define YMRA_SSL_CERT_PSK 2u
#define YMRA_SSL_CERT_NAME_MAX 40u
#define YMRA_SSL_CA_MAX 10u

/* The PSK identity used for a key text without one. */
#define YMRA_SSL_PSK_IDENTITY_FILE "/nv/item_files/ostrel/ssl/psk_identity"
#define YMRA_SSL_PSK_IDENTITY_DEFAULT "Txejgm_nxwbrhzb"

typedef struct ymra_ssl_config_s *ymra_ssl_config_handle;
typedef struct ymra_ssl_ctxt_s *ymra_ssl_ctxt_handle;
/* The TLS adapter's connection record, which holds the TLS library's
 * connection object. */
typedef struct ssl_lib_conn *ymra_ssl_conn_handle;

typedef struct YMRA_SSL_CA_ENTRY {
  const uint8_t *data;
  uint32_t len;
} YMRA_SSL_CA_ENTRY;

/* Passed by value to ymra_ssl_cert_store; the item keeps its own copies. */
typedef union YMRA_SSL_CERT_DATA {
  struct {
    uint32_t count; /* 1..10 */
    const YMRA_SSL_CA_ENTRY *entries[YMRA_SSL_CA_MAX];
  } ca;
  struct {
    const uint8_t *cert; /* PEM */
    uint32_t cert_len;
    const uint8_t *key; /* PEM */
    uint32_t key_len;
  } client;
  struct {
    uint32_t len;
    const char *text; /* "identity:hexkey" or "hexkey" */
  } psk;
} YMRA_SSL_CERT_DATA;

/* ---- configurations and contexts ------------------------------------------------ */
ymra_ssl_config_handle ymra_ssl_create_config(uint32_t version, uint8_t auth_mode, const uint8_t *cipher_list,
                                              uint8_t cipher_count, int32_t *result);
int32_t ymra_ssl_config(ymra_ssl_config_handle config, uint32_t cmd, void *argp);
int32_t ymra_ssl_delete_config(ymra_ssl_config_handle config);
ymra_ssl_ctxt_handle ymra_ssl_create_ctxt(void);
int32_t ymra_ssl_delete_ctxt(ymra_ssl_ctxt_handle ctxt);

/* ---- certificate items ------------------------------------------------------------ */
int32_t ymra_ssl_cert_store(uint8_t type, YMRA_SSL_CERT_DATA data, const char *name);
int32_t ymra_ssl_cert_load(ymra_ssl_ctxt_handle ctxt, uint8_t type, const char *name);
int32_t ymra_ssl_cert_delete(uint8_t type, const char *name);

/* ---- connections -------------------------------------------------------------------- */
ymra_ssl_conn_handle ymra_ssl_secure_socket(ymra_ssl_config_handle config, ymra_ssl_ctxt_handle ctxt,
                                            int32_t socket, int32_t *result);
int32_t ymra_ssl_connect(ymra_ssl_conn_handle conn);
int32_t ymra_ssl_read(ymra_ssl_conn_handle conn, void *buf, int32_t len);
int32_t ymra_ssl_write(ymra_ssl_conn_handle conn, const void *buf, int32_t len);
int32_t ymra_ssl_get_pending_bytes(int32_t socket, ymra_ssl_conn_handle conn);
int32_t ymra_ssl_shutdown(ymra_ssl_conn_handle conn);
int32_t ymra_ssl_translate_return_code(int32_t code);
/* Datagrams from another source than the DTLS peer dropped so far. */
uint32_t ymra_ssl_dtls_dropped(ymra_ssl_conn_handle conn);

/* Release at an application's stop: (handle, kind 0 context, 1
 * configuration, 2 connection) -> 0, 11 null handle, 15 unknown kind, 16
 * the release failed. */
int32_t ymra_ssl_release_handle(uintptr_t handle, uint32_t kind);
/* Records a connection in the calling application's handle table (1, or 0
 * for a firmware caller or when it cannot be recorded). */
int32_t ymra_ssl_track_handle(ymra_ssl_conn_handle conn);

/* The modem-side SSL application on (1) or off (0): 1 accepted, 0 refused
 * ("LOCKED", "ERROR" or no answer). */
int32_t atssl_set_ssl_modem_state(int32_t value);

#ifdef __cplusplus
}
#endif
#endif
