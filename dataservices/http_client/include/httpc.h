/*
 * The platform HTTP/1.1 client: at most four sessions, each one server and
 * one TCP socket of the IP stack. A caller fills a session's body, form
 * parameters and header block, issues one request at a time and gets the
 * answer through the session callback, run on the task "httpc".
 *
 * Secure sessions: a session made with a TLS context (an object of the
 * platform secure-socket service holding the CA list, PSK table or
 * certificates to check the server with) runs one secure connection of
 * that object over its socket; it is made, configured (plix_ssl_config,
 * when one was set with plix_Net_HTTPc_Configure_SSL) and connected after
 * the TCP connect, requests are written and answers read through it, and
 * it is shut down with the session's connection. Only a handshake whose
 * checks all passed connects (else -8). When the configuration asks for
 * the domain check without naming a host, the session's server is
 * checked; when it names no server name (SNI), the name checked (else the
 * session's server) is sent unless it is an address, so tickets kept for
 * one name are never offered for another; without any configuration a
 * session whose server is a host name checks and sends that name (TLS
 * 1.2, the service's default protocol).
 *
 * Results: 0 success; -1 a required argument is null or zero; -2 the
 * session's slot no longer holds it; -3 name resolution failed or not
 * connected; -4 sending failed; -5 no memory or the request does not fit;
 * -6 wrong state; -7 bad argument (also CR, LF or NUL in a URL, server
 * name, header name or value), or a handle of no session; -8 socket
 * creation or secure handshake failed; -10 secure configuration refused.
 *
 * Callback states: 1 a piece of the body, more follows; 0 the answer is
 * complete (may carry the last piece); -1 receive failure; -3 no memory;
 * -4 response time-out (the session is disconnected); -5 status code
 * outside 100 to 999; -6 header larger than the response buffer; -7
 * malformed chunked body; -8 the server closed the connection. The header
 * block comes only with the first callback of an answer. Data are valid
 * for the duration of the call.
 */
#ifndef HTTPC_H
#define HTTPC_H

#include <stdint.h>

#include "plix_ssl.h"
#include "ymra_httpc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTPC_GET 1
#define HTTPC_POST 2
#define HTTPC_PUT 3
#define HTTPC_PATCH 4
#define HTTPC_HEAD 5
#define HTTPC_CONNECT 6
#define HTTPC_DELETE 7

#define HTTPC_MAX_SESSIONS 4
#define HTTPC_RESPONSE_BUFFER 8350u

/* The records it shares with application modules (ymra_httpc_api.h):
 * the answer record {data length, status code, data (null when none),
 * header (null except in the first callback of an answer), header length};
 * a socket option applied at connect {level, name, value, length}; the
 * configuration {family (0 any, 2 IPv4, 3 IPv6), options, chunk size (0:
 * 2000 bytes), chunk delay (0: 400 ms), send retries (0: 10), connect
 * retries (0: 15), connect retry delay (0: 500 ms)}. */
typedef ymra_httpc_response httpc_response;
typedef ymra_httpc_option httpc_sock_option;
typedef ymra_httpc_config httpc_config;

typedef void (*httpc_callback)(void *arg, int32_t state, const httpc_response *response);

#define HTTPC_EXT_DNS_IF 1
#define HTTPC_EXT_BIND_ADDR 2

int32_t plix_Net_HTTPc_Start(void);
int32_t plix_Net_HTTPc_Stop(void);
/* The session's handle, 0 on failure. */
uint32_t plix_Net_HTTPc_New_Session(uint32_t timeout_ms, uint32_t tls_context, httpc_callback cb,
                                    void *arg, uint32_t body_capacity, uint32_t header_capacity);
int32_t plix_Net_HTTPc_Free_Session(uint32_t handle);
int32_t plix_Net_HTTPc_Connect(uint32_t handle, const char *server, uint16_t port);
int32_t plix_Net_HTTPc_Proxy_Connect(uint32_t handle, const char *host, uint16_t port, uint8_t secure);
int32_t plix_Net_HTTPc_Disconnect(uint32_t handle);
int32_t plix_Net_HTTPc_Request(uint32_t handle, uint32_t command, const char *url);
int32_t plix_Net_HTTPc_Set_Body(uint32_t handle, const void *body, uint32_t length);
int32_t plix_Net_HTTPc_Set_Param(uint32_t handle, const char *key, const char *value);
int32_t plix_Net_HTTPc_Add_Header_Field(uint32_t handle, const char *name, const char *value);
int32_t plix_Net_HTTPc_Clear_Header(uint32_t handle);
/* The secure connection's configuration (copied, its server name too),
 * applied when the session next connects. */
int32_t plix_Net_HTTPc_Configure_SSL(uint32_t handle, const plix_ssl_config *tls_config);
int32_t plix_Net_HTTPc_Configure(uint32_t handle, const httpc_config *config);
int32_t plix_Net_HTTPc_Set_Extended_Config(uint32_t handle, uint32_t kind, const void *value,
                                           uint32_t length);
/* 0 when the session exists (owner identifier and handle written: the
 * module's id and instance, or the kernel's for the firmware's own). */
int32_t httpc_get_owner(uint32_t handle, uint32_t *owner_id, uintptr_t *owner_handle);

/* The start-up entry: creates the locks, starts the client and registers
 * the module requests 0x102DB to 0x102EE. */
void http_client_init(void);

#ifdef __cplusplus
}
#endif

#endif
