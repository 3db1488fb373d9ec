/*
 * The platform HTTP/1.1 client for application modules: module requests
 * 0x102DB to 0x102EE over the firmware's client (plix_Net_HTTPc_*).
 *
 * A module starts the client (it is normally started already), makes a
 * session (at most four exist at once, across the firmware and every
 * module), connects it, fills its body, form parameters and header block
 * and issues one request at a time. The answer comes to its callback, on
 * the module's callback thread, piece by piece: state 1 a piece of the
 * body, more follows; 0 the answer is complete (the call may carry the
 * last piece); negative states end the exchange (-1 receive failure, -3
 * no memory, -4 response time-out, -5 status outside 100 to 999, -6 header
 * larger than 8,350 bytes, -7 malformed chunked body, -8 the server closed
 * the connection). The header block comes with the first callback only.
 *
 * The record a callback gets, and the data and header it names, lie in
 * the module's own delivery ring (YMRA_HTTPC_RING deliveries, given with
 * the session) and stay valid until the ring comes round again; the
 * client pauses 100 ms after each delivery. (The firmware keeps no memory
 * pool per module to allocate them in.)
 *
 * Sessions are random numbers valid only for the module that made them:
 * every request on another's session is refused (-1). A module's sessions
 * are freed when it stops. Every pointer must point into the module's
 * memory; texts are at most YMRA_HTTPC_TEXT_MAX bytes.
 *
 * Results: 0; -1 a required argument is null or zero, or refused; -2 the
 * session's slot no longer holds it (or a null record); -3 name resolution
 * failed or not connected; -4 sending failed; -5 no memory or the request
 * does not fit; -6 wrong state (an answer is awaited); -7 bad argument (CR,
 * LF in a URL, server name or header), or no such session; -8 socket or
 * secure connection failed, or an unknown extended option; -10 secure
 * configuration refused.
 *
 * Request map (argument words in order p0, p1, a0, a1, ...):
 *   0x102DB start
 *   0x102DC stop
 *   0x102DD new session    time-out ms, TLS context (0 plain, else a secure-socket object of the
 *                          module's own), callback, callback argument, body capacity,
 *                          header capacity, data word, dispatcher, delivery ring
 *   0x102DE free session   session
 *   0x102DF connect        session, server, port
 *   0x102E0 disconnect     session
 *   0x102E1 request        session, command (1 GET .. 7 DELETE), URL
 *   0x102E2 set body       session, body, length (0 clears)
 *   0x102E3 set parameter  session, key, value (form-encoded into the body)
 *   0x102E4 add header     session, name, value
 *   0x102E5 clear header   session
 *   0x102E6 configure TLS  session, 96-byte record (ymra_ssl_config of ymra_ssl_api.h; the server
 *                          name it names is copied too)
 *   0x102E7 proxy connect  session, host, port, secure flag
 *   0x102E8 configure      session, configuration record
 *   0x102E9 extended       session, kind (1 DNS interface name, 2 bind address), value, length
 *   0x102EA to 0x102EE     not served (-1)
 */
#ifndef YMRA_HTTPC_API_H
#define YMRA_HTTPC_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_HTTPC_REQ_FIRST 0x102DBu
#define YMRA_HTTPC_REQ_COUNT 20u
#define YMRA_HTTPC_REQ_START 0x102DBu
#define YMRA_HTTPC_REQ_STOP 0x102DCu
#define YMRA_HTTPC_REQ_NEW 0x102DDu
#define YMRA_HTTPC_REQ_FREE 0x102DEu
#define YMRA_HTTPC_REQ_CONNECT 0x102DFu
#define YMRA_HTTPC_REQ_DISCONNECT 0x102E0u
#define YMRA_HTTPC_REQ_REQUEST 0x102E1u
#define YMRA_HTTPC_REQ_BODY 0x102E2u
#define YMRA_HTTPC_REQ_PARAM 0x102E3u
#define YMRA_HTTPC_REQ_HEADER 0x102E4u
#define YMRA_HTTPC_REQ_CLEAR_HEADER 0x102E5u
#define YMRA_HTTPC_REQ_TLS 0x102E6u
#define YMRA_HTTPC_REQ_PROXY 0x102E7u
#define YMRA_HTTPC_REQ_CONFIGURE 0x102E8u
#define YMRA_HTTPC_REQ_EXTENDED 0x102E9u
/* The callback id the dispatcher is registered under. */
#define YMRA_HTTPC_CALLBACK_ID 100046u

#define YMRA_HTTPC_GET 1
#define YMRA_HTTPC_POST 2
#define YMRA_HTTPC_PUT 3
#define YMRA_HTTPC_PATCH 4
#define YMRA_HTTPC_HEAD 5
#define YMRA_HTTPC_CONNECT 6
#define YMRA_HTTPC_DELETE 7

#define YMRA_HTTPC_TEXT_MAX 2048u
#define YMRA_HTTPC_RING 4u
/* A delivery's header and data together never exceed the client's
 * response buffer. */
#define YMRA_HTTPC_DELIVERY_BYTES 8352u

/* The record a callback gets (the firmware's httpc_response). */
typedef struct ymra_httpc_response {
  uint32_t length;
  uint32_t code;
  const void *data;   /* null when no data */
  const void *header; /* null except in the first callback of an answer */
  uint32_t header_length;
} ymra_httpc_response;

typedef void (*ymra_httpc_cb)(void *arg, int32_t state, const ymra_httpc_response *response);

/* One delivery of the ring: the record, then the header and the data it
 * names. */
typedef struct ymra_httpc_delivery {
  ymra_httpc_response rec;
  uint8_t bytes[YMRA_HTTPC_DELIVERY_BYTES];
} ymra_httpc_delivery;

/* Socket options applied at connect and the sending parameters (the
 * firmware's httpc_config; 0 takes the default). */
typedef struct ymra_httpc_option {
  int32_t level;
  int32_t name;
  const void *value;
  int32_t length;
} ymra_httpc_option;
typedef struct ymra_httpc_config {
  uint16_t family; /* 0 any, 2 IPv4, 3 IPv6 */
  uint32_t option_count;
  const ymra_httpc_option *options;
  uint16_t chunk_size;             /* 2000 */
  uint16_t chunk_delay_ms;         /* 400 */
  uint8_t send_retries;            /* 10 */
  uint8_t connect_retries;         /* 15 */
  uint32_t connect_retry_delay_ms; /* 500 */
} ymra_httpc_config;

#ifndef YMRA_FIRMWARE_SIDE
/* ---- module side ------------------------------------------------------------ */
#include "zelt_module.h"

static inline int32_t ymra_httpc_req(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                                     uintptr_t a2) {
  uintptr_t args[ZM_ARG_WORDS] = {a0, a1, a2, 0, 0, 0, 0, 0, 0, 0};
  return zm_request(request, p0, p1, args);
}

/* The delivery ring of the module's sessions, and the dispatcher that runs
 * a session's callback: words {argument, state, record, callback}. */
static ymra_httpc_delivery ymra_httpc_ring[YMRA_HTTPC_RING];
static void ymra_httpc_dispatch(uintptr_t arg, uintptr_t state, uintptr_t rec, uintptr_t cb, uintptr_t w4,
                                uintptr_t w5, uintptr_t w6, uintptr_t w7) {
  (void)w4, (void)w5, (void)w6, (void)w7;
  if (cb) ((ymra_httpc_cb)cb)((void *)arg, (int32_t)state, (const ymra_httpc_response *)rec);
}

static inline int32_t plix_Net_HTTPc_Start(void) { return ymra_httpc_req(YMRA_HTTPC_REQ_START, 0, 0, 0, 0, 0); }
static inline int32_t plix_Net_HTTPc_Stop(void) { return ymra_httpc_req(YMRA_HTTPC_REQ_STOP, 0, 0, 0, 0, 0); }
/* The session, 0 on failure. Every session of the module shares its ring. */
static inline uint32_t plix_Net_HTTPc_New_Session(uint32_t timeout_ms, uint32_t tls_context, ymra_httpc_cb cb,
                                                  void *arg, uint32_t body_capacity, uint32_t header_capacity) {
  uintptr_t args[ZM_ARG_WORDS] = {(uintptr_t)cb, (uintptr_t)arg, body_capacity, header_capacity, 0,
                                  (uintptr_t)ymra_httpc_dispatch, (uintptr_t)ymra_httpc_ring, 0, 0, 0};
  return (uint32_t)zm_request(YMRA_HTTPC_REQ_NEW, timeout_ms, tls_context, args);
}
static inline int32_t plix_Net_HTTPc_Free_Session(uint32_t s) { return ymra_httpc_req(YMRA_HTTPC_REQ_FREE, s, 0, 0, 0, 0); }
static inline int32_t plix_Net_HTTPc_Connect(uint32_t s, const char *server, uint16_t port) {
  return ymra_httpc_req(YMRA_HTTPC_REQ_CONNECT, s, (uintptr_t)server, port, 0, 0);
}
static inline int32_t plix_Net_HTTPc_Disconnect(uint32_t s) { return ymra_httpc_req(YMRA_HTTPC_REQ_DISCONNECT, s, 0, 0, 0, 0); }
static inline int32_t plix_Net_HTTPc_Request(uint32_t s, uint32_t command, const char *url) {
  return ymra_httpc_req(YMRA_HTTPC_REQ_REQUEST, s, command, (uintptr_t)url, 0, 0);
}
static inline int32_t plix_Net_HTTPc_Set_Body(uint32_t s, const void *body, uint32_t length) {
  return ymra_httpc_req(YMRA_HTTPC_REQ_BODY, s, (uintptr_t)body, length, 0, 0);
}
static inline int32_t plix_Net_HTTPc_Set_Param(uint32_t s, const char *key, const char *value) {
  return ymra_httpc_req(YMRA_HTTPC_REQ_PARAM, s, (uintptr_t)key, (uintptr_t)value, 0, 0);
}
static inline int32_t plix_Net_HTTPc_Add_Header_Field(uint32_t s, const char *name, const char *value) {
  return ymra_httpc_req(YMRA_HTTPC_REQ_HEADER, s, (uintptr_t)name, (uintptr_t)value, 0, 0);
}
static inline int32_t plix_Net_HTTPc_Clear_Header(uint32_t s) { return ymra_httpc_req(YMRA_HTTPC_REQ_CLEAR_HEADER, s, 0, 0, 0, 0); }
static inline int32_t plix_Net_HTTPc_Configure_SSL(uint32_t s, const void *record96) {
  return ymra_httpc_req(YMRA_HTTPC_REQ_TLS, s, (uintptr_t)record96, 0, 0, 0);
}
static inline int32_t plix_Net_HTTPc_Proxy_Connect(uint32_t s, const char *host, uint16_t port, uint8_t secure) {
  return ymra_httpc_req(YMRA_HTTPC_REQ_PROXY, s, (uintptr_t)host, port, secure, 0);
}
static inline int32_t plix_Net_HTTPc_Configure(uint32_t s, const ymra_httpc_config *c) {
  return ymra_httpc_req(YMRA_HTTPC_REQ_CONFIGURE, s, (uintptr_t)c, 0, 0, 0);
}
static inline int32_t plix_Net_HTTPc_Set_Extended_Config(uint32_t s, uint32_t kind, const void *value, uint32_t len) {
  return ymra_httpc_req(YMRA_HTTPC_REQ_EXTENDED, s, kind, (uintptr_t)value, len, 0);
}
#endif

#ifdef __cplusplus
}
#endif
#endif
