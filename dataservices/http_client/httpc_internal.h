// The HTTP client's session records and the routines its request side
// (httpc_core.cpp) and its receive side (httpc_rx.cpp) share.
#pragma once

#include <stdint.h>

#include "httpc.h"
#include "msg.h"
#include "plix_socket.h"
#include "rtos/rtos_module.h"
#include "zelt.h"

// Debug messages: formatted only when the diagnostic tool enables them.
#define HTTPC_DBG(...)                                                                   \
  do {                                                                                   \
    static const msg_const_type httpc_msg_c_ = {(uint16_t)__LINE__, MSG_SSID_DFLT,       \
                                                MSG_LEGACY_LOW,                          \
                                                _ZELT_MSG_FIRST(__VA_ARGS__, 0), __FILE__}; \
    if (msg_text_enabled(&httpc_msg_c_)) diag_msg_sprintf(&httpc_msg_c_ _ZELT_MSG_REST(__VA_ARGS__, 0)); \
  } while (0)

namespace httpc {

enum State : uint32_t { kIdle = 1, kTcpConnected = 2, kReady = 3 };

// Session flags.
constexpr uint32_t kFlagReconnect = 0x1;  // keep server and port on reset
constexpr uint32_t kFlagHeaderDone = 0x2;
constexpr uint32_t kFlagChunked = 0x4;

// A chunk-size line: at most 15 characters before its CRLF.
constexpr uint32_t kSizeLineMax = 15;

struct httpc_body_state {
  uint32_t remaining;  // length-delimited: bytes still due
  uint32_t chunked;
};

struct httpc_session {
  uint32_t handle;
  uint8_t slot;
  // The module that made the session (null for the firmware's own), and
  // what its deliveries need: the trampoline to its dispatcher, its
  // callback and argument.
  rtos_module_instance *owner;
  uint32_t owner_id;
  uintptr_t owner_handle;
  uintptr_t mod_tramp, mod_cb, mod_arg;
  char dns_if[31];
  uint16_t bind_family;
  uint8_t bind_addr[16];
  httpc_config *config;
  httpc_sock_option *options;
  uint32_t state;
  int32_t sock;
  uint32_t flags;
  uint16_t res_family;
  uint8_t res_addr[16];
  uint32_t port;
  char server[257];
  uint8_t ipv6_literal;
  uint32_t command;
  uint32_t timeout_ms;
  uint64_t last_activity;
  uint8_t connected, secure;
  uint32_t tls_conn, tls_context;
  plix_ssl_config *tls_config;  // its server name in tls_name
  char *tls_name;
  // Receive side.
  uint32_t content_length;
  uint32_t header_length;
  const uint8_t *header_ref;
  uint32_t header_fill;
  uint8_t *body;
  uint32_t body_len, body_cap;
  char *hdr;
  uint32_t hdr_len, hdr_cap;
  uint8_t *resp;  // the response (header) buffer
  uint32_t resp_cap;
  uint32_t chunk_remainder;
  uint32_t skip;       // CRLF bytes behind a chunk still to come
  char size_line[kSizeLineMax + 3];
  uint32_t size_line_len;
  // Written under the slot lock (set_pending); the task reads it first
  // without, so a session busy in a connect, which awaits no answer, does
  // not hold up the poll of the others.
  uint8_t pending;
  int32_t result;
  uint32_t status;
  httpc_callback cb;
  void *cb_arg;
  httpc_body_state *body_state;
};

inline bool pending(const httpc_session *s) { return __atomic_load_n(&s->pending, __ATOMIC_ACQUIRE) != 0; }
inline void set_pending(httpc_session *s, uint8_t v) { __atomic_store_n(&s->pending, v, __ATOMIC_RELEASE); }

// Client state and locks (httpc_core.cpp). Lock order: the table lock,
// then a slot lock. Adding or removing a session, and the task's poll
// cycle, hold both; any other operation on a session holds the table lock
// only to find the session and take its slot lock.
struct httpc_context {
  uint8_t started;
  zelt_signal_t *signal;
  uint64_t last_scan;
  httpc_session *slots[HTTPC_MAX_SESSIONS];
};
httpc_context &client();
zelt_mutex_t *table_lock();
zelt_mutex_t *slot_lock(uint32_t slot);

uint64_t now_ticks();
uint64_t ms_to_ticks(uint64_t ms);

void httpc_notify(httpc_session *s, int32_t result, const void *data, uint32_t length);
// One read of the answer: through the secure connection when the session
// has one, else from its socket.
int32_t httpc_recv(httpc_session *s, void *buf, int32_t len);
// Closes the session's connection; lock: take the slot lock (1) or not (0).
void httpc_close_connection(httpc_session *s, int lock);

// Module sessions (httpc_module.cpp): a delivery into the owner's ring,
// then its callback behind the trampoline and the pause after it.
// Gives a new session to the module that asked for it (httpc_core.cpp).
int32_t adopt(uint32_t handle, rtos_module_instance *owner, uint32_t owner_id, uintptr_t tramp, uintptr_t cb,
              uintptr_t arg);
// Frees every session of a module that stopped.
void free_module_sessions(const rtos_module_instance *owner);
// Registers the module requests and the module-stop hook.
void module_requests_register();
void module_deliver(httpc_session *s, int32_t result, const void *data, uint32_t length, const void *header,
                    uint32_t header_length);

// Receive side (httpc_rx.cpp).
void httpc_rx_task(void *);
int32_t httpc_poll_cycle(uint32_t *count);
int32_t httpc_read_session(httpc_session *s);
int32_t httpc_parse_response(httpc_session *s, const uint8_t *data, uint32_t length);
void httpc_check_timeouts();
// Ends the response (after a failure: delivers code first when pending).
void end_response(httpc_session *s, int32_t code);

// Request text of the session's command and URL into out (cap bytes); the
// length, or -5 when it does not fit.
int32_t build_request(const httpc_session *s, const char *url, char *out, uint32_t cap);
// The URL as sent: leading "/" unless absolute or CONNECT, spaces as %20;
// -5 when it does not fit, -7 for CR, LF.
int32_t normalise_url(uint32_t command, const char *url, char *out, uint32_t cap);
// Appends key=value form-encoded to the body; -7 when it would not fit.
int32_t append_form(httpc_session *s, const char *key, const char *value);

}  // namespace httpc
