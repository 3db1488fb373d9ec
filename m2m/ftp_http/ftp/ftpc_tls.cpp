// The FTP client's own TLS path, for handles that carry a module-API TLS
// configuration and context (option 2): AUTH TLS, and PBSZ 0 / PROT P, on
// the handle's control connection. The connection's TLS runs through the
// same six callbacks as the AT layer's (ftpc_ssl_cbs), here over the
// module-API secure sockets, so every data connection of a secured control
// connection makes its own handshake with the same configuration.
//
// Ownership: the configuration and context stay the caller's (an
// application module's bindings of router module 6, or the firmware
// caller's); the client never deletes them. A TLS object (one per
// connection) is allocated by the configure callback and freed by the
// shutdown callback, which also ends the secure connection; the socket
// stays the connection's.
//
// The server is checked as the configuration says (its CAs, server name
// and host-name check): the caller decides, as with its own secure sockets.
#include "ftpc_trace.h"
#include "ymra_ftpc_utility.h"
#include "ymra_os.h"
#include "ymra_ssl.h"

namespace {

struct ApiTls {
  ftpc_ssl_param param;  // first, as every TLS object of the client
  ymra_ssl_conn_handle conn;
};

int32_t api_config(ftpc_ssl_param param, void **obj) {
  if (!param.config || !param.context) return 0;
  int32_t err = 0;
  ymra_ssl_conn_handle conn = ymra_ssl_secure_socket(static_cast<ymra_ssl_config_handle>(param.config),
                                                     static_cast<ymra_ssl_ctxt_handle>(param.context), param.socket, &err);
  if (!conn || err != 0) {
    FTPC_ERR("[%s] SSL connection failed: %d", __func__, (int)err);
    if (conn) ymra_ssl_shutdown(conn);
    return 0;
  }
  auto *t = static_cast<ApiTls *>(ymra_os_calloc(sizeof(ApiTls)));
  if (!t) {
    ymra_ssl_shutdown(conn);
    return 0;
  }
  t->param = param;
  t->conn = conn;
  *obj = t;
  return 1;
}

int32_t api_connect(void *obj) {
  const int32_t rc = ymra_ssl_connect(static_cast<ApiTls *>(obj)->conn);
  if (rc < 0) FTPC_ERR("[%s] SSL handshake failed: %d", __func__, (int)rc);
  return rc < 0 ? 0 : 1;
}

int32_t api_write(void *obj, const uint8_t *bytes, int32_t len) {
  return ymra_ssl_write(static_cast<ApiTls *>(obj)->conn, bytes, len);
}

// The client reads 0 as the end of the stream.
int32_t api_read(void *obj, uint8_t *bytes, int32_t len) {
  const int32_t n = ymra_ssl_read(static_cast<ApiTls *>(obj)->conn, bytes, len);
  return n == YMRA_SSL_ERR_PEER_CLOSED ? 0 : n;
}

int32_t api_shutdown(void *obj) {
  auto *t = static_cast<ApiTls *>(obj);
  const int32_t rc = ymra_ssl_shutdown(t->conn);
  ymra_os_free(t);
  return rc == 0 ? 1 : 0;
}

int32_t api_pending(void *obj) {
  auto *t = static_cast<ApiTls *>(obj);
  return ymra_ssl_get_pending_bytes(t->param.socket, t->conn);
}

constexpr ftpc_ssl_cbs kApiTls = {api_config, api_connect, api_write, api_read, api_shutdown, api_pending};

int32_t connected(ymra_ftpc_handle h, const char *op) {
  if (!ftpc_handle_known(h)) {
    FTPC_ERR("[%s] %s", op, "Wrong handle");
    return -1;
  }
  if (!h->connected || !h->control) {
    FTPC_ERR("[%s] Socket not connected", op);
    return -1;
  }
  return 1;
}

}  // namespace

extern "C" {

int32_t ftpc_auth_tls(ftpc_conn *c) {
  if (!c || c->direction != FTPC_DIR_CONTROL) {
    FTPC_ERR("[%s] wrong action", __func__);
    return -1;
  }
  if (!c->ssl_config || !c->ssl_context) {
    FTPC_ERR("[%s] %s SSL", __func__, "NULL pointer");
    return -1;
  }
  if (c->tls) return 1;
  if (ftpc_send_cmd("AUTH TLS", '2', c) != 1) {
    FTPC_ERR("[%s] %s: %s ", __func__, "Bad answer", c->last);
    return 0;
  }
  ftpc_ssl_param param{};
  param.socket = c->socket;
  param.config = c->ssl_config;
  param.context = c->ssl_context;
  if (ftpc_ssl_config_all(c, &kApiTls) != 1 || ftpc_ssl_connect(param, c) != 1) {
    // No QUIT: the server would not read it in the clear.
    ftpc_quit(c, 1);
    return 0;
  }
  c->tls = 1;
  return 1;
}

int32_t ftpc_send_pbsz_and_prot(ftpc_conn *c) {
  if (!c || c->direction != FTPC_DIR_CONTROL) return -1;
  return ftpc_send_cmd("PBSZ 0", '2', c) == 1 && ftpc_send_cmd("PROT P", '2', c) == 1 ? 1 : 0;
}

int32_t ymra_ftpc_auth_tls(ymra_ftpc_handle h) {
  if (connected(h, __func__) != 1) return -1;
  ftpc_conn *c = h->control;
  c->ssl_config = h->ssl_config;
  c->ssl_context = h->ssl_context;
  const int32_t rc = ftpc_auth_tls(c);
  if (rc == 0) FTPC_ERR("[%s] ftpc auth tls failed", __func__);
  if (rc == 0 && c->socket < 0) {
    // The handshake failed and ended the control connection.
    ftpc_conn_free(c);
    h->control = nullptr;
    h->connected = 0;
  }
  return rc;
}

int32_t ymra_ftpc_send_pbsz_prot_pair(ymra_ftpc_handle h) {
  if (connected(h, __func__) != 1) return -1;
  if (ftpc_send_pbsz_and_prot(h->control) != 1) {
    FTPC_ERR("[%s] PBSZ 0 / PROT P send failed", __func__);
    return 0;
  }
  return 1;
}

}  // extern "C"
