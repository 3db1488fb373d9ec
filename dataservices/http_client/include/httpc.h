/*
 * The platform HTTP/1.1 client: at most four sessions, each one server and
 * one TCP socket of the IP stack. A caller fills a session's body, form
 * parameters and header block, issues one request at a time and gets the
 * answer through the session callback, run on the task "httpc".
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

typedef struct httpc_response {
  uint32_t length;
  uint32_t code;
  const void *data;   /* null when no data */
  const void *header; /* null except in the first callback of an answer */
  uint32_t header_length;
} httpc_response;

typedef void (*httpc_callback)(void *arg, int32_t state, const httpc_response *response);

/* One socket option applied at connect: {level, name, value, length}. */
typedef struct httpc_sock_option {
  int32_t level;
  int32_t name;
  const void *value;
  int32_t length;
} httpc_sock_option;

typedef struct httpc_config {
  uint16_t family;                   /* 0 any, 2 IPv4, 3 IPv6 */
  uint32_t option_count;
  const httpc_sock_option *options;
  uint16_t chunk_size;               /* 0: 2000 bytes */
  uint16_t chunk_delay_ms;           /* 0: 400 */
  uint8_t send_retries;              /* 0: 10 */
  uint8_t connect_retries;           /* 0: 15 */
  uint32_t connect_retry_delay_ms;   /* 0: 500 */
} httpc_config;

#define HTTPC_TLS_CONFIG_SIZE 96u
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
int32_t plix_Net_HTTPc_Configure_SSL(uint32_t handle, const void *tls_config);
int32_t plix_Net_HTTPc_Configure(uint32_t handle, const httpc_config *config);
int32_t plix_Net_HTTPc_Set_Extended_Config(uint32_t handle, uint32_t kind, const void *value,
                                           uint32_t length);
/* 0 when the session exists (owner identifier and handle written). */
int32_t httpc_get_owner(uint32_t handle, uint32_t *owner_id, uint32_t *owner_handle);

/* The start-up entry: creates the locks and starts the client. */
void http_client_init(void);

#ifdef __cplusplus
}
#endif

#endif
