// The AT FTP session's handle on the FTP client: making it (it counts
// against the client's two handles), connecting and logging in over the
// session's context, the single commands and the whole teardown.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "atftp_internal.h"
#include "atssl.h"
#include "atsocket.h"
#include "ftpc_trace.h"

namespace {

// The volatile pointer keeps the compiler from dropping these stores as dead, which it may do with
// a plain memset on memory that is not read again.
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
  // Zeroed memory matters: h stays null until tls_connect fills it, and tls_shutdown tests h to
  // decide whether there is a session to shut down.
  auto *t = static_cast<AtftpTls *>(ymra_os_calloc(sizeof(AtftpTls)));
  if (!t) return 0;
  if (param.iface != 1) {
    FTPC_ERR("[%s] wrong SSL interface enum: %d", "atftp_utils", (int)param.iface);
    ymra_os_free(t);
    return 0;
  }
  // From here the record belongs to the connection through *obj, and tls_shutdown frees it. The
  // failure paths above leave *obj untouched.
  t->param = param;
  *obj = t;
  return 1;
}

// Builds the secure-socket request from the parameters tls_config stored. Success needs both a
// result of 1 and a handle, since the read and write callbacks use t->h without testing it.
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
  // A negative count is an error code; it is reported as nothing pending, so the caller meets the
  // error on its next read instead.
  const int32_t n = atssl_utils_get_pending_bytes(static_cast<AtftpTls *>(obj)->h);
  return n > 0 ? n : 0;
}
// Frees the record whatever the shutdown returned, so obj must not be used afterwards. The
// secure-socket result 0 is turned into the 1 that means success among these callbacks; a record
// without a session also gives 1.
int32_t tls_shutdown(void *obj) {
  auto *t = static_cast<AtftpTls *>(obj);
  const int32_t rc = t->h ? atssl_utils_shutdown(t->h) : 0;
  ymra_os_free(t);
  return rc == 0 ? 1 : 0;
}

// Positional initialisers: the order must follow the members of ftpc_ssl_cbs, where shutdown comes
// before pending.
constexpr ftpc_ssl_cbs kTls = {tls_config, tls_connect, tls_write, tls_read, tls_shutdown, tls_pending};

// A handle of the list with its control connection up.
bool logged_on(ymra_ftpc_handle h) { return h->connected && h->control; }

// AUTH TLS, the handshake, PBSZ 0 and PROT P on the new control
// connection: 0 secured; 4 AUTH TLS refused; 1 any other failure. The
// control connection is gone after a failure.
int32_t secure_control(ymra_ftpc_handle h, ftpc_conn *c, const char *host) {
  if (atftp_utils_ftpc_ssl_init(c) != 1) {
    FTPC_ERR("[%s] error in init SSL", "atftp_utils");
    // Skips QUIT, as no secured channel has been set up and the session is given up.
    atftp_utils_ftpc_quit(h, 1);
    return 1;
  }
  if (ftpc_send_cmd("AUTH TLS", '2', c) != 1) {
    FTPC_ERR("[%s] ERROR - Bad answer received from 'ftpc_send_cmd'", "atftp_utils");
    // The connection is still plain and in step with the server here, so a QUIT can be sent. The
    // separate result 4 lets the caller tell a server without TLS from other failures.
    atftp_utils_ftpc_quit(h, 0);
    return 4;
  }
  ftpc_ssl_param param{};
  param.iface = 1;
  param.socket = c->socket;
  param.ssl_id = 1;
  param.client = ATSSL_OWNER_FTP;
  std::snprintf(param.host, sizeof param.host, "%s", host);
  if (ftpc_ssl_connect(param, c) != 1) {
    FTPC_ERR("[%s] calling ftpc ssl connect FAIL return %d", "atftp_utils", 0);
    // After a broken handshake the stream is neither usable plain text nor TLS, so QUIT is skipped
    // and the connection just freed.
    atftp_utils_ftpc_quit(h, 1);
    return 1;
  }
  // Set once the handshake is through and before PBSZ, because PBSZ and PROT have to travel over
  // the secured control connection.
  c->tls = 1;
  // The FTP TLS extension requires PBSZ before PROT; 0 is the value for TLS, which does its own
  // framing. PROT P then asks for protected data connections.
  if (ftpc_send_cmd("PBSZ 0", '2', c) != 1) {
    FTPC_ERR("[%s] ERROR, PBSZ 0 bad answer", "atftp_utils");
    atftp_utils_ftpc_quit(h, 0);
    return 1;
  }
  if (ftpc_send_cmd("PROT P", '2', c) != 1) {
    FTPC_ERR("[%s] ERROR, PROT P bad answer", "atftp_utils");
    atftp_utils_ftpc_quit(h, 0);
    return 1;
  }
  return 0;
}

}  // namespace

int32_t atftp_utils_ftpc_init(ymra_ftpc_handle *ref, ymra_ftpc_event_cb cb, void *user) {
  // A filled *ref is refused because overwriting it would lose the handle it holds.
  if (!ref || *ref) {
    FTPC_ERR("[%s] Bad argument", "atftp_utils");
    return -1;
  }
  auto h = static_cast<ymra_ftpc_handle>(ymra_os_calloc(sizeof(ymra_ftpc_handle_s)));
  if (!h) {
    FTPC_ERR("[%s] Malloc error", "atftp_utils");
    return 0;
  }
  ftpc_handle_defaults(h);
  h->cb = cb;
  h->user = user;
  // *ref is set after the list has accepted the handle, so a failure leaves the caller's reference
  // null with nothing to release.
  if (ftpc_add_to_list(h) != 1) {
    FTPC_ERR("[%s] ERROR adding handle - free handle", "atftp_utils");
    ymra_os_free(h);
    return 0;
  }
  *ref = h;
  return 1;
}

int32_t atftp_utils_ftpc_conf(ymra_ftpc_handle h, uint32_t option, intptr_t value) {
  if (ftpc_handle_known(h) != 1) {
    FTPC_ERR("%s", "ERROR NULL handle");
    return -1;
  }
  switch (option) {
    case 0:
      // The context cannot change under a live connection. The cast makes values from 128 to 255
      // negative, so 200 becomes -56 and is refused.
      if (h->connected || (int8_t)value < 0) return 0;
      h->cid = (int8_t)value;
      return 1;
    case 2: {
      const char *host = reinterpret_cast<const char *>(value);
      if (!host) return 0;
      h->tls = 1;
      std::snprintf(h->server_name, sizeof h->server_name, "%s", host);
      return 1;
    }
    case 3:
      h->mode = (uint32_t)value;
      return 1;
    case 4: {
      if (value < 10000 || value > 500000) {
        FTPC_ERR("[%s] Wrong FTPTO value: %d", "atftp_utils", (int)value);
        return 0;
      }
      const uint32_t ms = (uint32_t)value;
      // Splits milliseconds into seconds and microseconds: 12500 gives 12 s and 500000 us.
      h->timeout = {(int32_t)(ms / 1000), (int32_t)((ms % 1000) * 1000)};
      return 1;
    }
    case 5:
      if (value != 0 && value != 1) return 0;
      h->ip_ignore = (uint8_t)value;
      return 1;
    case 6:
      if (value <= 0 || value > 65535) return 0;
      h->port = (uint16_t)value;
      return 1;
    case 7:
      // Despite the field's name this takes the session's IP version, 0 to 2, as
      // atftp_utils_set_pdp_type produces it, not the raw PDP type.
      if (value < 0 || value > 2) return 0;
      h->pdp_type = (uint8_t)value;
      return 1;
    case 8:
      if (!value) return 0;
      // Borrowed: the handle's release leaves it alone, and atftp_utils_pdp_deinit releases it
      // through the session.
      h->pdp = reinterpret_cast<void *>(value);
      return 1;
    default:
      return 0;
  }
}

int32_t atftp_utils_open_conn(ATFTPParam &p) {
  // A session that already has a handle ends here too, with that handle left as it was.
  if (atftp_utils_ftpc_init(&p.ftp, nullptr, nullptr) != 1) {
    FTPC_ERR("[%s] Unable to init ftp client", "atftp_utils");
    return 1;
  }
  ymra_ftpc_handle h = p.ftp;
  // Shared exit for a refused option. No control connection exists yet, so releasing the handle is
  // enough and no QUIT is needed.
  auto refused = [&](const char *what) {
    FTPC_ERR("[%s] %s", "atftp_utils", what);
    atftp_utils_ftpc_deinit(p);
    return 1;
  };
  if (atftp_utils_ftpc_conf(h, 8, reinterpret_cast<intptr_t>(p.pdp)) != 1 ||
      atftp_utils_ftpc_conf(h, 0, (int8_t)p.cid) != 1 || atftp_utils_ftpc_conf(h, 7, p.ip_version) != 1)
    return refused("ERROR setting PDP");
  if (p.ssl && atftp_utils_ftpc_conf(h, 2, reinterpret_cast<intptr_t>(p.host)) != 1)
    return refused("ERROR setting secure option");
  if (atftp_utils_ftpc_conf(h, 5, p.ip_ignore) != 1) return refused("ERROR setting private IP ignoring");
  if (atftp_utils_ftpc_conf(h, 6, p.port) != 1) return refused("ERROR setting port");
  // Adding 4 turns a plain mode into its extended form, the same step atftp_utils_connect takes
  // for an IPv6 server. That one tests for the plain modes first, so 4 is not added twice.
  if (atftp_utils_ftpc_conf(h, 3, p.ext_off ? p.mode : p.mode + 4u) != 1)
    return refused(p.ext_off ? "ERROR setting MODE" : "ERROR setting FTP_EXT");
  // The session's time-out counts in 100 ms: 100 becomes 10000 ms, the lowest accepted value, and
  // 5000 becomes 500000 ms, the highest.
  if (atftp_utils_ftpc_conf(h, 4, (intptr_t)p.timeout * 100) != 1) return refused("ERROR setting TIME_OUT");
  const int32_t rc = atftp_utils_connect(h, p);
  if (rc != 0) {
    FTPC_ERR("[%s] ERROR connection failed", "atftp_utils");
    // atftp_utils_connect leaves the handle allocated, so it is released here and p.ftp is null
    // again after a failure. The cause in rc is passed on unchanged.
    atftp_utils_ftpc_deinit(p);
  }
  return rc;
}

int32_t atftp_utils_connect(ymra_ftpc_handle h, ATFTPParam &p) {
  if (ftpc_handle_known(h) != 1 || !p.host[0]) return 255;
  uint32_t win = 0;
  // Without a configured window the handle keeps the value it already had.
  if (atsocket_utils_get_config(ATSOCKET_CFG_TCP_MAX_WIN, &win) == 1) h->tcp_window = win;
  // A local copy goes to the resolver by address, so whatever it writes there does not alter the
  // handle's setting.
  int32_t pdp_type = h->pdp_type;
  const int32_t r = ymra_socket_host_to_sockaddr(p.host, (uint32_t)std::strlen(p.host), (uint8_t)h->cid, h->port,
                                                 &pdp_type, &h->server);
  if (r != 0) {
    FTPC_ERR("[%s] ERROR - CID association failed", "atftp_utils");
    // Just the resolver's 3 keeps its meaning, name not resolved; other failures become the
    // general 1.
    return r == 3 ? 3 : 1;
  }
  std::snprintf(h->server_name, sizeof h->server_name, "%s", p.host);
  const int32_t s = ftpc_socket_bsd_socket_global_cid(h->server.family, h->cid);
  // No close on this path: atftp_utils_socket_connect has already dealt with the socket when it
  // returns 0.
  if (s < 0 || atftp_utils_socket_connect(s, h) != 1) {
    FTPC_ERR("[%s] ERROR - Connection failed", "atftp_utils");
    return 1;
  }
  ftpc_conn *c = nullptr;
  if (ftpc_socket_control_set(&c, s) != 1) {
    FTPC_ERR("[%s] ERROR - failed to set control socket", "atftp_utils");
    return 1;
  }
  // An IPv6 server takes the extended forms whatever the switch says.
  if (h->server.family == YMRA_AF_INET6 && (h->mode == FTPC_MODE_PASV || h->mode == FTPC_MODE_PORT)) h->mode += 4;
  // Has to come before TLS and login: atftp_utils_ftpc_login and atftp_utils_ftpc_quit act only on
  // a handle that holds a connected control connection.
  ftpc_control_adopt(h, c);
  if (h->tls) {
    const int32_t rc = secure_control(h, c, p.host);
    // secure_control has already dropped the control connection, so only its result is left to
    // pass on.
    if (rc != 0) return rc;
  }
  if (atftp_utils_ftpc_login(h, p.user, p.password) != 1) {
    FTPC_ERR("[%s] ERROR - Login failed", "atftp_utils");
    atftp_utils_ftpc_quit(h, 0);
    return 1;
  }
  return 0;
}

int32_t atftp_utils_socket_connect(int32_t s, ymra_ftpc_handle h) {
  // Both settings go on before the connect; TCP agrees on window scaling while the connection is
  // set up, so a later change of window could not have its full effect.
  if (ftpc_set_timeouts(s, &h->timeout) != 1 || ftpc_configure_socket(s, h->tcp_window) != 1) {
    ymra_socket_bsd_close(s);
    return 0;
  }
  // A failed connect has closed the socket already: closing it again could
  // close a socket another task has opened under the same number since.
  return ymra_ftpc_socket_connect(&h->server, s) == 1 ? 1 : 0;
}

int32_t atftp_utils_ftpc_ssl_init(ftpc_conn *c) {
  if (!c) return -1;
  // kTls has static storage, so its address stays valid for as long as the connection refers to
  // it.
  return ftpc_ssl_config_all(c, &kTls) == 1 ? 1 : 0;
}

int32_t atftp_utils_config_ssl_param(void) {
  uint8_t *shared = nullptr;
  // A failed reload is only traced. The loop below then decides from whatever settings are
  // present.
  if (atssl_utils_get_var(ATSSL_VAR_SHARED, 1, &shared) == 1 && shared && *shared == 1) {
    if (atssl_utils_fs_read_config(ATSSL_CFG_SECCFG) != 1)
      FTPC_ERR("[%s] ERROR failed to refresh #SSLSECCFG configuration", "atftp");
    if (atssl_utils_fs_read_config(ATSSL_CFG_SECCFG2) != 1)
      FTPC_ERR("[%s] ERROR failed to refresh #SSLSECCFG2 configuration", "atftp");
  }
  for (uint32_t var : {ATSSL_VAR_CIPHER, ATSSL_VAR_AUTH, ATSSL_VAR_SNI, ATSSL_VAR_VERSION}) {
    // Reset on each pass so that a pointer from the previous setting cannot pass for this one.
    void *v = nullptr;
    if (atssl_utils_get_var(var, 1, &v) != 1 || !v) return 0;
  }
  return 1;
}

int32_t atftp_utils_ftpc_login(ymra_ftpc_handle h, const char *user, const char *password) {
  if (ftpc_handle_known(h) != 1 || !user || !password) return -1;
  if (!logged_on(h)) return 0;
  const int32_t rc = ftpc_login(h->control, user, password);
  if (rc != 1) FTPC_ERR("[%s] LOGIN FAILURE", "atftp_utils");
  return rc;
}

int32_t atftp_utils_ftpc_quit(ymra_ftpc_handle h, uint8_t skip) {
  if (ftpc_handle_known(h) != 1) return -1;
  if (!logged_on(h)) return 0;
  const int32_t rc = ftpc_quit(h->control, skip);
  // Freed even when QUIT failed. With both fields cleared, a second call returns 0 instead of
  // touching the freed connection.
  ftpc_conn_free(h->control);
  h->control = nullptr;
  h->connected = 0;
  return rc;
}

int32_t atftp_utils_ftpc_deinit(ATFTPParam &p) {
  // No handle counts as released, which lets atftp_utils_ftpc_close_all run on a session that
  // never connected.
  if (!p.ftp) return 1;
  const int32_t rc = atftp_utils_ftpc_do_deinit(p.ftp);
  p.ftp = nullptr;
  return rc;
}

// Releases the handle record; its control connection should have gone through
// atftp_utils_ftpc_quit before, as atftp_utils_ftpc_close_all does it.
int32_t atftp_utils_ftpc_do_deinit(ymra_ftpc_handle h) {
  if (!h) return 0;
  int32_t rc = 1;
  if (ftpc_remove_from_list(h) != 1) {
    FTPC_ERR("[%s] failed to remove handle from list", "atftp_utils");
    rc = 0;
  }
  ymra_os_free(h);
  return rc;
}

int32_t atftp_utils_pdp_deinit(ATFTPParam &p) {
  if (!p.pdp) return 1;
  // Deactivation needs the handle, so it comes before the release.
  if (ymra_pdp_deactivate(p.pdp, p.cid) != 1) FTPC_ERR("[%s] ERROR pdp_deact failed", "atftp_utils");
  int32_t rc = 1;
  if (ymra_pdp_deinit(p.pdp) != 1) {
    FTPC_ERR("[%s] pdp_deinit FAILED", "atftp_utils");
    rc = 0;
  }
  p.pdp = nullptr;
  return rc;
}

int32_t atftp_utils_set_pdp_type(uint8_t pdp_type, uint8_t *ip_version) {
  if (!ip_version) return 0;
  switch (pdp_type) {
    case 0: *ip_version = 0; return 1;
    case 2: *ip_version = 1; return 1;
    case 3: *ip_version = 2; return 1;
    // *ip_version keeps its old value here, so the caller must look at the result before using it.
    default:
      FTPC_ERR("[%s] ERROR Invalid PDP type", "atftp");
      return 0;
  }
}

int32_t atftp_utils_close_data_connection(ftpc_conn **slot) {
  if (!slot) return -1;
  // An empty slot is a success; -1 is kept for a null slot pointer.
  if (!*slot) return 1;
  if (ftpc_close(slot) != 1) {
    FTPC_ERR("[%s] ERROR closing DATA connection", "atftp_utils");
    return 0;
  }
  return 1;
}

// Tears down from the top: data connection, control connection, handle, then the context they run
// over. A failed step lowers the result to 0 but does not stop the later ones, so the credentials
// are wiped in any case.
int32_t atftp_utils_ftpc_close_all(ATFTPParam &p, uint8_t skip) {
  int32_t ok = 1;
  if (p.data) {
    // No final reply is waited for: the session goes away.
    ftpc_release_data(&p.data);
  }
  p.data_state = ATFTP_DATA_NONE;
  p.pkt_state = ATFTP_PKT_NONE;
  // The test for a control connection matters: atftp_utils_ftpc_quit returns 0 when there is none,
  // which would count as a failure.
  if (p.ftp && p.ftp->control && atftp_utils_ftpc_quit(p.ftp, skip) != 1) {
    FTPC_ERR("[%s] ftpc_quit ERROR", "atftp_utils");
    ok = 0;
  }
  if (atftp_utils_ftpc_deinit(p) != 1) {
    FTPC_ERR("[%s] ftpc_deinit ERROR", "atftp_utils");
    ok = 0;
  }
  if (atftp_utils_pdp_deinit(p) != 1) {
    FTPC_ERR("[%s] pdp_deinit ERROR", "atftp_utils");
    ok = 0;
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
  // The text belongs to the control connection and must not be used after atftp_utils_ftpc_quit
  // has freed it.
  return p.ftp->control->last;
}

int32_t atftp_utils_ftpc_abort(ymra_ftpc_handle h) {
  if (!h || !logged_on(h)) return 0;
  ftpc_conn *c = h->control;
  // The session's own time-out is at least 10 s when set through option 4; the short one keeps a
  // silent server from holding up the abort that long.
  const ymra_socket_timeval two{2, 0};
  if (ymra_socket_bsd_set_sock_opt(c->socket, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &two, sizeof two) != 0)
    FTPC_ERR("[%s] timeout change failed", "atftp_utils");
  const int32_t rc = ftpc_abort(c);
  // Restored whatever ABOR returned, since later commands read from the same socket.
  if (ymra_socket_bsd_set_sock_opt(c->socket, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &h->timeout, sizeof h->timeout) != 0)
    FTPC_ERR("[%s] timeout restore failed", "atftp_utils");
  return rc == 1 ? 1 : 0;
}

int32_t atftp_utils_download_abort_connection(ATFTPParam &p) {
  if (!p.ftp || !logged_on(p.ftp)) return 0;
  // The data connection goes first so that the server's 426/226 pair can
  // come; ABOR then takes its 2xx or 4xx, and a late 226 is drained by the
  // next command.
  if (p.data) ftpc_release_data(&p.data);
  return atftp_utils_ftpc_abort(p.ftp);
}

// The single commands on the session's control connection.
namespace {
// Common check of the single commands: 1 to go on, 0 not connected, -1 for an unknown handle, a
// null argument or a connected handle without a control connection. The commands return 0 and -1
// as they are.
int32_t on_control(ymra_ftpc_handle h, const void *arg) {
  if (ftpc_handle_known(h) != 1 || !arg) return -1;
  if (!h->connected) return 0;
  return h->control ? 1 : -1;
}
}  // namespace

int32_t atftp_utils_ftpc_chdir(ymra_ftpc_handle h, const char *dir) {
  const int32_t ok = on_control(h, dir);
  // Any result of the client other than 1 becomes 0, so -1 from these commands means that nothing
  // was sent.
  return ok == 1 ? (ftpc_chdir(h->control, dir) == 1 ? 1 : 0) : ok;
}

int32_t atftp_utils_ftpc_dele(ymra_ftpc_handle h, const char *file) {
  const int32_t ok = on_control(h, file);
  return ok == 1 ? (ftpc_dele(h->control, file) == 1 ? 1 : 0) : ok;
}

int32_t atftp_utils_ftpc_pwd_verbose(ymra_ftpc_handle h, char *out, uint32_t len) {
  const int32_t ok = on_control(h, out);
  return ok == 1 ? (ftpc_pwd_verbose(h->control, out, len) == 1 ? 1 : 0) : ok;
}

int32_t atftp_utils_ftpc_size(ymra_ftpc_handle h, const char *file, uint32_t *size, char rep) {
  // on_control tests one pointer, so a null size is folded into it: either pointer being null
  // gives -1.
  const int32_t ok = on_control(h, size ? file : nullptr);
  return ok == 1 ? (ftpc_size(h->control, file, size, rep) == 1 ? 1 : 0) : ok;
}
