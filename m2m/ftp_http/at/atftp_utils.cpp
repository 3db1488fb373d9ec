// The AT FTP session's handle on the FTP client: making it (it counts
// against the client's two handles), connecting and logging in over the
// session's context, the single commands and the whole teardown.
#include <cstdio>
#include <cstring>

#include "atftp_internal.h"
#include "atssl.h"
#include "atsocket.h"
#include "ftpc_trace.h"

namespace {

void wipe(char *text, size_t size) {
  volatile char *p = text;
  for (size_t i = 0; i < size; i++) p[i] = 0;
}

// The session's TLS over SSL ID 1 of the secure-socket commands: the
// server is checked against SSL ID 1's CAs and the host the session named
// (its safe defaults), on the control and on every data connection.
struct AtftpTls {
  ftpc_ssl_param param;  // first, as the FTP client expects
  atsslhdl *h;
};

int32_t tls_config(ftpc_ssl_param param, void **obj) {
  auto *t = static_cast<AtftpTls *>(ymra_os_calloc(sizeof(AtftpTls)));
  if (!t) return 0;
  if (param.iface != 1) {
    FTPC_ERR("[%s] wrong SSL interface enum: %d", "atftp_utils", (int)param.iface);
    ymra_os_free(t);
    return 0;
  }
  t->param = param;
  *obj = t;
  return 1;
}

int32_t tls_connect(void *obj) {
  auto *t = static_cast<AtftpTls *>(obj);
  DoConnParam cp{};
  cp.socket = t->param.socket;
  cp.ssl_id = t->param.ssl_id;
  cp.caller = t->param.client;
  std::snprintf(cp.host, sizeof cp.host, "%s", t->param.host);
  return atssl_utils_do_ssl_conn(&cp, &t->h) == 1 && t->h ? 1 : 0;
}

int32_t tls_write(void *obj, const uint8_t *bytes, int32_t len) {
  return atssl_utils_write(static_cast<AtftpTls *>(obj)->h, bytes, len);
}
// A server's close notification ends the stream as its close would: a
// server that waits for ours before closing (vsftpd does) must not hold
// the transfer until the time-out.
int32_t tls_read(void *obj, uint8_t *bytes, int32_t len) {
  const int32_t n = atssl_utils_read(static_cast<AtftpTls *>(obj)->h, bytes, len);
  return n == YMRA_SSL_ERR_PEER_CLOSED ? 0 : n;
}
int32_t tls_pending(void *obj) {
  const int32_t n = atssl_utils_get_pending_bytes(static_cast<AtftpTls *>(obj)->h);
  return n > 0 ? n : 0;
}
int32_t tls_shutdown(void *obj) {
  auto *t = static_cast<AtftpTls *>(obj);
  const int32_t rc = t->h ? atssl_utils_shutdown(t->h) : 0;
  ymra_os_free(t);
  return rc == 0 ? 1 : 0;
}

constexpr ftpc_ssl_cbs kTls = {tls_config, tls_connect, tls_write, tls_read, tls_shutdown, tls_pending};

// AUTH TLS, the handshake, PBSZ 0 and PROT P on the new control
// connection: 0 secured; 4 AUTH TLS refused; 1 any other failure. The
// control connection is gone after a failure.
int32_t secure_control(ymra_ftpc_handle h, ftpc_conn *c, const char *host) {
  auto drop = [&](uint8_t skip, int32_t rc) {
    ftpc_quit(c, skip);
    ftpc_conn_free(c);
    h->control = nullptr;
    h->connected = 0;
    return rc;
  };
  if (ftpc_ssl_config_all(c, &kTls) != 1) {
    FTPC_ERR("[%s] error in init SSL", "atftp_utils");
    return drop(1, 1);
  }
  if (ftpc_send_cmd("AUTH TLS", '2', c) != 1) {
    FTPC_ERR("[%s] ERROR - Bad answer received from 'ftpc_send_cmd'", "atftp_utils");
    return drop(0, 4);
  }
  ftpc_ssl_param param{};
  param.iface = 1;
  param.socket = c->socket;
  param.ssl_id = 1;
  param.client = ATSSL_OWNER_FTP;
  std::snprintf(param.host, sizeof param.host, "%s", host);
  if (ftpc_ssl_connect(param, c) != 1) {
    FTPC_ERR("[%s] calling ftpc ssl connect FAIL return %d", "atftp_utils", 0);
    return drop(1, 1);
  }
  c->tls = 1;
  if (ftpc_send_cmd("PBSZ 0", '2', c) != 1) {
    FTPC_ERR("[%s] ERROR, PBSZ 0 bad answer", "atftp_utils");
    return drop(0, 1);
  }
  if (ftpc_send_cmd("PROT P", '2', c) != 1) {
    FTPC_ERR("[%s] ERROR, PROT P bad answer", "atftp_utils");
    return drop(0, 1);
  }
  return 0;
}

int32_t release_handle(ATFTPParam &p) {
  if (!p.ftp) return 1;
  int32_t rc = 1;
  if (ftpc_remove_from_list(p.ftp) != 1) {
    FTPC_ERR("[%s] failed to remove handle from list", "atftp_utils");
    rc = 0;
  }
  ymra_os_free(p.ftp);
  p.ftp = nullptr;
  return rc;
}

}  // namespace

int32_t atftp_utils_open_conn(ATFTPParam &p) {
  auto h = static_cast<ymra_ftpc_handle>(ymra_os_calloc(sizeof(ymra_ftpc_handle_s)));
  if (!h) {
    FTPC_ERR("[%s] Malloc error", "atftp_utils");
    return 1;
  }
  ftpc_handle_defaults(h);
  if (ftpc_add_to_list(h) != 1) {
    FTPC_ERR("[%s] ERROR adding handle - free handle", "atftp_utils");
    ymra_os_free(h);
    return 1;
  }
  p.ftp = h;
  h->pdp = p.pdp;
  h->cid = (int8_t)p.cid;
  h->pdp_type = p.ip_version;
  h->ip_ignore = p.ip_ignore;
  h->port = p.port;
  h->mode = p.ext_off ? p.mode : p.mode + 4u;
  const uint32_t ms = (uint32_t)p.timeout * 100u;
  h->timeout = {(int32_t)(ms / 1000), (int32_t)((ms % 1000) * 1000)};
  uint32_t win = 0;
  if (atsocket_utils_get_config(ATSOCKET_CFG_TCP_MAX_WIN, &win) == 1) h->tcp_window = win;

  int32_t pdp_type = p.ip_version;
  const int32_t r = ymra_socket_host_to_sockaddr(p.host, (uint32_t)std::strlen(p.host), p.cid, p.port, &pdp_type,
                                                 &h->server);
  if (r != 0) {
    FTPC_ERR("[%s] ERROR - CID association failed", "atftp_utils");
    release_handle(p);
    return r == 3 ? 3 : 1;
  }
  std::snprintf(h->server_name, sizeof h->server_name, "%s", p.host);
  const int32_t s = ftpc_socket_bsd_socket_global_cid(h->server.family, h->cid);
  if (s < 0 || ftpc_set_timeouts(s, &h->timeout) != 1 || ftpc_configure_socket(s, h->tcp_window) != 1 ||
      ymra_ftpc_socket_connect(&h->server, s) != 1) {
    if (s >= 0) ymra_socket_bsd_close(s);
    FTPC_ERR("[%s] ERROR - Connection failed", "atftp_utils");
    release_handle(p);
    return 1;
  }
  ftpc_conn *c = nullptr;
  if (ftpc_socket_control_set(&c, s) != 1) {
    FTPC_ERR("[%s] ERROR - failed to set control socket", "atftp_utils");
    release_handle(p);
    return 1;
  }
  // An IPv6 server takes the extended forms whatever the switch says.
  if (h->server.family == YMRA_AF_INET6 && (h->mode == FTPC_MODE_PASV || h->mode == FTPC_MODE_PORT)) h->mode += 4;
  ftpc_control_adopt(h, c);
  if (p.ssl) {
    const int32_t rc = secure_control(h, c, p.host);
    if (rc != 0) {
      release_handle(p);
      return rc;
    }
  }
  if (ftpc_login(c, p.user, p.password) != 1) {
    FTPC_ERR("[%s] ERROR - Login failed", "atftp_utils");
    ftpc_quit(c, 0);
    ftpc_conn_free(c);
    h->control = nullptr;
    h->connected = 0;
    release_handle(p);
    return 1;
  }
  return 0;
}

int32_t atftp_utils_close_data_connection(ftpc_conn **slot) {
  if (!slot) return -1;
  if (!*slot) return 1;
  if (ftpc_close(slot) != 1) {
    FTPC_ERR("[%s] ERROR closing DATA connection", "atftp_utils");
    return 0;
  }
  return 1;
}

int32_t atftp_utils_ftpc_close_all(ATFTPParam &p, uint8_t skip) {
  int32_t ok = 1;
  if (p.data) {
    // No final reply is waited for: the session goes away.
    ftpc_release_data(&p.data);
  }
  p.data_state = ATFTP_DATA_NONE;
  p.pkt_state = ATFTP_PKT_NONE;
  if (p.ftp && p.ftp->control) {
    if (ftpc_quit(p.ftp->control, skip) != 1) {
      FTPC_ERR("[%s] ftpc_quit ERROR", "atftp_utils");
      ok = 0;
    }
    ftpc_conn_free(p.ftp->control);
    p.ftp->control = nullptr;
    p.ftp->connected = 0;
  }
  if (release_handle(p) != 1) {
    FTPC_ERR("[%s] ftpc_deinit ERROR", "atftp_utils");
    ok = 0;
  }
  if (p.pdp) {
    if (ymra_pdp_deactivate(p.pdp, p.cid) != 1) FTPC_ERR("[%s] ERROR pdp_deact failed", "atftp_utils");
    if (ymra_pdp_deinit(p.pdp) != 1) {
      FTPC_ERR("[%s] pdp_deinit FAILED", "atftp_utils");
      ok = 0;
    }
    p.pdp = nullptr;
  }
  wipe(p.password, sizeof p.password);
  wipe(p.user, sizeof p.user);
  return ok;
}

const char *atftp_utils_ftpc_last_response(ATFTPParam &p) {
  if (!p.ftp || !p.ftp->connected || !p.ftp->control) {
    FTPC_ERR("%s", "ERROR FTP not connected");
    return nullptr;
  }
  return p.ftp->control->last;
}

int32_t atftp_utils_ftpc_abort(ATFTPParam &p) {
  if (!p.ftp || !p.ftp->connected || !p.ftp->control) return 0;
  ftpc_conn *c = p.ftp->control;
  const ymra_socket_timeval two{2, 0};
  if (ymra_socket_bsd_set_sock_opt(c->socket, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &two, sizeof two) != 0)
    FTPC_ERR("[%s] timeout change failed", "atftp_utils");
  // The data connection goes first so that the server's 426/226 pair can
  // come; ABOR then takes its 2xx or 4xx, and a late 226 is drained by the
  // next command.
  if (p.data) ftpc_release_data(&p.data);
  const int32_t rc = ftpc_abort(c);
  if (ymra_socket_bsd_set_sock_opt(c->socket, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &p.ftp->timeout,
                                   sizeof p.ftp->timeout) != 0)
    FTPC_ERR("[%s] timeout restore failed", "atftp_utils");
  return rc == 1 ? 1 : 0;
}
