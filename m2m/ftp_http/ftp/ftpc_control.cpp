// The control connection: socket set-up on a PDP context, the reply reader
// (one line buffer of 8192 bytes per control connection, multi-line
// replies read to their last line), commands with their expected first
// digit, log-in and quit. Reads on the control socket are bounded by its
// receive time-out, which the owner sets from the handle's time-out.
#include <cstdio>
#include <cstring>

#include "ftpc_trace.h"
#include "ymra_ftpc_utility.h"
#include "ymra_os.h"

namespace {

constexpr int32_t kWriteRetries = 300;
constexpr uint32_t kAbortSecondReplyMs = 300;
// Late replies a resynchronisation skips before it gives up on NOOP's.
constexpr int kResyncReplies = 8;
constexpr uint32_t kRetryPauseMs = 200;
constexpr int32_t kErrBusy = 16, kErrNoSpace = 24, kErrWouldBlock = 35;

// A failed send that may go through later: the busy, out-of-buffers and
// would-block codes; a caller whose task keeps no socket error word (an
// application's thread) reads the socket's own pending error instead, and
// a socket without one only had no room.
bool temporary(int32_t s) {
  const int32_t err = ymra_socket_errno();
  if (err == kErrBusy || err == kErrNoSpace || err == kErrWouldBlock) return true;
  if (err != 0) return false;
  int32_t pending = 0, len = 4;
  return ymra_socket_bsd_get_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_ERROR, &pending, &len) == 0 && pending == 0;
}

// Copies at most n bytes, stopping after the first `stop` byte: the place
// behind it in dst, or null when it was not among them.
char *ftpc_memccpy(char *dst, const uint8_t *src, uint8_t stop, size_t n) {
  for (size_t i = 0; i < n; i++) {
    dst[i] = (char)src[i];
    if (src[i] == stop) return dst + i + 1;
  }
  return nullptr;
}

int32_t set_opt(int32_t s, int32_t name, const void *v, int32_t len) {
  return ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, name, v, len);
}

}  // namespace

extern "C" {

void ftpc_set_last(ftpc_conn *c, const char *text) {
  if (!c) return;
  std::snprintf(c->last, sizeof c->last, "%s", text ? text : "");
}

int32_t ftpc_socket_bsd_socket_global_cid(int32_t family, int8_t cid) {
  const int32_t s = ymra_socket_bsd_socket(family, PLIX_SOCK_STREAM, YMRA_IPPROTO_TCP);
  if (s < 0) return -1;
  const int32_t on = 1;
  if (set_opt(s, 0x0004, &on, 4) != 0) {
    FTPC_ERR("[%s] set REUSEADDR failed", __func__);
    ymra_socket_bsd_close(s);
    return -1;
  }
  if (ymra_socket_set_cid(s, (uint8_t)cid) != 0) {
    FTPC_ERR("[%s] set CID failed", __func__);
    ymra_socket_bsd_close(s);
    return -1;
  }
  return s;
}

int32_t ftpc_configure_socket(int32_t s, uint32_t tcp_window) {
  int32_t ok = 1;
  if (tcp_window != 0) {
    const int32_t w = (int32_t)tcp_window;
    if (set_opt(s, YMRA_SO_RCVBUF, &w, 4) != 0) {
      FTPC_INFO("[%s] socket opt TCP WINDOW set failed", __func__);
      ok = 0;
    }
  }
  const int32_t on = 1;
  if (set_opt(s, YMRA_SO_TCPSACK, &on, 4) != 0) {
    FTPC_INFO("[%s] socket opt TCP SACK set failed", __func__);
    ok = 0;
  }
  return ok;
}

int32_t ftpc_set_timeouts(int32_t s, const ymra_socket_timeval *tv) {
  if (!tv || (tv->sec == 0 && tv->usec == 0)) return 1;
  const bool snd = set_opt(s, 0x1005, tv, sizeof *tv) == 0;
  const bool rcv = set_opt(s, YMRA_SO_RCVTIMEO, tv, sizeof *tv) == 0;
  return snd && rcv ? 1 : 0;
}

int32_t ymra_ftpc_associate_cid(ymra_ftpc_handle h, const char *host, int32_t *socket_out) {
  if (!h || !host || !socket_out) {
    FTPC_ERR("[%s] error %s", __func__, "NULL pointer");
    return -1;
  }
  char name[257] = {};
  uint32_t name_len = sizeof name;
  uint16_t port = h->port;
  uint8_t given = 0, bracket = 0;
  if (ymra_socket_parse_addr_and_port(host, (uint32_t)std::strlen(host), name, &name_len, &port, &given, &bracket) !=
      1) {
    FTPC_ERR("[%s] address/port parse failed", __func__);
    return 0;
  }
  int32_t pdp_type = h->pdp_type;
  if (ymra_socket_host_to_sockaddr(name, (uint32_t)std::strlen(name), (uint8_t)h->cid, port, &pdp_type, &h->server) !=
      0) {
    FTPC_ERR("[%s] failed to get IP address", __func__);
    return 0;
  }
  std::snprintf(h->server_name, sizeof h->server_name, "%.200s", name);
  const int32_t s = ftpc_socket_bsd_socket_global_cid(h->server.family, h->cid);
  if (s < 0) {
    FTPC_ERR("[%s] failed to set cid", __func__);
    return 0;
  }
  *socket_out = s;
  return 1;
}

int32_t ymra_ftpc_socket_connect(const YMRA_SOCKET_HOST_ADDR *server, int32_t s) {
  if (!server) return -1;
  const int32_t len = server->family == YMRA_AF_INET6 ? 28 : 16;
  if (ymra_socket_bsd_connect(s, &server->addr, len) != 0) {
    FTPC_ERR("[%s] socket %s connect failed", __func__, len == 16 ? "v4" : "v6");
    ymra_socket_bsd_close(s);
    return 0;
  }
  return 1;
}

int32_t ftpc_socket_control_set(ftpc_conn **out, int32_t s) {
  auto *c = static_cast<ftpc_conn *>(ymra_os_calloc(sizeof(ftpc_conn)));
  uint8_t *line = c ? static_cast<uint8_t *>(ymra_os_malloc(FTPC_LINE_BUFFER_BYTES)) : nullptr;
  if (!c || !line) {
    FTPC_ERR("[%s] malloc failed", __func__);
    if (c) ymra_os_free(c);
    ymra_socket_bsd_close(s);
    return 0;
  }
  c->socket = s;
  c->direction = FTPC_DIR_CONTROL;
  c->line = line;
  c->put = c->get = line;
  c->free_space = (int32_t)FTPC_LINE_BUFFER_BYTES;
  if (ftpc_read_resp('2', c) != 1) {
    FTPC_ERR("[%s] ftpc read response failed", __func__);
    ymra_socket_bsd_close(s);
    ftpc_conn_free(c);
    return 0;
  }
  *out = c;
  return 1;
}

void ftpc_control_adopt(ymra_ftpc_handle h, ftpc_conn *c) {
  c->mode = h->mode;
  c->cid = h->cid;
  c->tcp_window = h->tcp_window;
  c->server = &h->server;
  c->rcv_timeout = h->timeout;
  c->ip_ignore = h->ip_ignore;
  h->control = c;
  h->connected = 1;
}

void ftpc_conn_free(ftpc_conn *c) {
  if (!c) return;
  if (c->ssl_obj) ftpc_ssl_end(c);
  if (c->line) ymra_os_free(c->line);
  ymra_os_free(c);
}

bool ext_tls(const ftpc_conn *c) { return c->tls && c->ssl_obj; }

int32_t ftpc_net_common_ssl_read(ftpc_conn *c, uint8_t *bytes, int32_t len) {
  if (c->tls_closed) return 0;
  if (!c->peeked) return c->ext.read(c->ssl_obj, bytes, len);
  // The byte the readiness check took, and what else is decrypted already.
  bytes[0] = c->peek;
  c->peeked = 0;
  const int32_t held = len > 1 ? c->ext.pending(c->ssl_obj) : 0;
  const int32_t more = held > 0 ? c->ext.read(c->ssl_obj, bytes + 1, held < len - 1 ? held : len - 1) : 0;
  return 1 + (more > 0 ? more : 0);
}

int32_t ftpc_net_read(ftpc_conn *c, uint8_t *bytes, int32_t len, int32_t flags) {
  if (!c || c->socket < 0) return -1;
  if (ext_tls(c)) return ftpc_net_common_ssl_read(c, bytes, len);
  return ymra_socket_bsd_recv(c->socket, bytes, len, flags);
}

int32_t ftpc_tls_ready(ftpc_conn *c) {
  if (!ext_tls(c)) return 0;
  if (c->peeked || c->tls_closed || c->ext.pending(c->ssl_obj) > 0) return 1;
  // A record the library read with the last data (a close notification
  // above all) leaves the socket quiet: look with a read that cannot wait.
  int32_t on = 1;
  ymra_socket_bsd_ioctl(c->socket, YMRA_FIONBIO, &on);
  const int32_t n = c->ext.read(c->ssl_obj, &c->peek, 1);
  on = 0;
  ymra_socket_bsd_ioctl(c->socket, YMRA_FIONBIO, &on);
  if (n == 1) c->peeked = 1;
  if (n == 0) c->tls_closed = 1;
  return n >= 0 ? 1 : 0;
}

int32_t ftpc_ssl_config(ftpc_conn *c, uint32_t id, ftpc_ssl_cb cb) {
  if (!c) {
    FTPC_ERR("[%s] %s", __func__, "NULL pointer");
    return -1;
  }
  if (!cb) {
    FTPC_ERR("[%s] %s SSL cb", __func__, "NULL pointer");
    return -1;
  }
  ftpc_ssl_cbs &e = c->ext;
  switch (id) {
    case FTPC_SSL_CB_CONFIG: e.config = reinterpret_cast<decltype(e.config)>(cb); return 1;
    case FTPC_SSL_CB_CONNECT: e.connect = reinterpret_cast<decltype(e.connect)>(cb); return 1;
    case FTPC_SSL_CB_WRITE: e.write = reinterpret_cast<decltype(e.write)>(cb); return 1;
    case FTPC_SSL_CB_READ: e.read = reinterpret_cast<decltype(e.read)>(cb); return 1;
    case FTPC_SSL_CB_SHUTDOWN: e.shutdown = reinterpret_cast<decltype(e.shutdown)>(cb); return 1;
    case FTPC_SSL_CB_PENDING: e.pending = reinterpret_cast<decltype(e.pending)>(cb); return 1;
    default:
      FTPC_ERR("[%s] Unknown SSL cb", __func__);
      return -1;
  }
}

int32_t ftpc_ssl_config_all(ftpc_conn *c, const ftpc_ssl_cbs *cbs) {
  if (!cbs) {
    FTPC_ERR("[%s] %s SSL cb", __func__, "NULL pointer");
    return -1;
  }
  // Checked whole first: a connection never runs TLS with some of them.
  const ftpc_ssl_cb by_id[] = {
      reinterpret_cast<ftpc_ssl_cb>(cbs->config),   reinterpret_cast<ftpc_ssl_cb>(cbs->connect),
      reinterpret_cast<ftpc_ssl_cb>(cbs->write),    reinterpret_cast<ftpc_ssl_cb>(cbs->read),
      reinterpret_cast<ftpc_ssl_cb>(cbs->shutdown), reinterpret_cast<ftpc_ssl_cb>(cbs->pending)};
  for (ftpc_ssl_cb cb : by_id)
    if (!cb) {
      FTPC_ERR("[%s] %s SSL cb", __func__, "NULL pointer");
      return -1;
    }
  for (uint32_t id = FTPC_SSL_CB_CONFIG; id <= FTPC_SSL_CB_PENDING; id++)
    if (ftpc_ssl_config(c, id, by_id[id]) != 1) return -1;
  return 1;
}

int32_t ftpc_ssl_connect(ftpc_ssl_param param, ftpc_conn *c) {
  if (!c || !c->ext.config || !c->ext.connect) {
    FTPC_ERR("[%s] NULL SSL Config cb", __func__);
    return 0;
  }
  void *obj = nullptr;
  if (c->ext.config(param, &obj) != 1 || !obj) {
    FTPC_ERR("[%s] SSL config failed", __func__);
    return 0;
  }
  if (c->ext.connect(obj) != 1) {
    FTPC_ERR("[%s] SSL connection failed: %d", __func__, 0);
    c->ext.shutdown(obj);
    return 0;
  }
  c->ssl_obj = obj;
  return 1;
}

int32_t ftpc_ssl_end(ftpc_conn *c) {
  if (!c || !c->ssl_obj) return 1;
  const int32_t rc = c->ext.shutdown(c->ssl_obj);
  c->ssl_obj = nullptr;
  c->tls = 0;
  if (rc != 1) FTPC_ERR("[%s] SSL Shutdown failed", __func__);
  return rc == 1 ? 1 : 0;
}

int32_t ftpc_net_common_ssl_write(ftpc_conn *c, const uint8_t *bytes, int32_t len) {
  return c->ext.write(c->ssl_obj, bytes, len);
}

int32_t ftpc_net_write(ftpc_conn *c, const uint8_t *bytes, int32_t len) {
  if (!c || c->socket < 0) {
    FTPC_ERR("[%s] %s - handle", __func__, "NULL pointer");
    return -1;
  }
  int32_t done = 0, failures = 0;
  while (done < len) {
    const int32_t n = ext_tls(c) ? ftpc_net_common_ssl_write(c, bytes + done, len - done)
                                 : ymra_socket_bsd_send(c->socket, bytes + done, len - done, 0);
    if (n > 0) {
      done += n;
      failures = 0;
      continue;
    }
    if (n == 0) return done;
    if (!temporary(c->socket) || ++failures >= kWriteRetries) {
      FTPC_ERR("[%s] write failed, exit", __func__);
      return -1;
    }
    ymra_os_taskSleep(ymra_os_ms2ticks(kRetryPauseMs));
  }
  return done;
}

int32_t ftpc_read_line(char *text, int32_t max, ftpc_conn *c) {
  if (max == 0) {
    FTPC_ERR("[%s] wrong read length", __func__);
    return 0;
  }
  if (!c || !text || !c->line ||
      (c->direction != FTPC_DIR_CONTROL && c->direction != FTPC_DIR_READ && c->direction != FTPC_DIR_READ_ASCII)) {
    FTPC_ERR("[%s] wrong action", __func__);
    return -1;
  }
  int32_t stored = 0;
  for (;;) {
    if (c->available > 0) {
      int32_t x = c->available > max - 1 ? max - 1 : c->available;
      const char *lf = ftpc_memccpy(text + stored, c->get, '\n', (size_t)x);
      if (lf) x = (int32_t)(lf - (text + stored));
      c->get += x;
      c->available -= x;
      stored += x;
      max -= x;
      text[stored] = '\0';
      if (lf) {
        if (stored >= 2 && text[stored - 2] == '\r') {
          text[stored - 2] = '\n';
          text[stored - 1] = '\0';
          stored--;
        }
        return stored;
      }
      if (max <= 1) return stored;
    }
    if (c->available == 0) {
      c->put = c->get = c->line;
      c->free_space = (int32_t)FTPC_LINE_BUFFER_BYTES;
    }
    if (c->eof) return stored ? stored : -1;
    const int32_t n = ftpc_net_read(c, c->put, c->free_space, 0);
    if (n < 0) {
      FTPC_ERR("[%s] ftpc read failed", __func__);
      return -1;
    }
    if (n == 0) {
      c->eof = 1;
      continue;
    }
    c->put += n;
    c->available += n;
    c->free_space -= n;
  }
}

int32_t ftpc_read_resp(int32_t expected, ftpc_conn *c) {
  if (!c) return 0;
  // A reply that does not come (the receive time-out, a broken connection)
  // may still come later: the connection is out of step until the next
  // command has skipped it (resync).
  auto failed = [c] {
    FTPC_ERR("[%s] read line failed", "ftpc_read_resp");
    if (c->direction == FTPC_DIR_CONTROL) c->out_of_step = 1;
    return 0;
  };
  if (ftpc_read_line(c->last, (int32_t)sizeof c->last - 1, c) < 0) return failed();
  const char first = c->last[0];
  if (std::strlen(c->last) >= 4 && c->last[3] == '-') {
    char end[5] = {c->last[0], c->last[1], c->last[2], ' ', '\0'};
    do {
      if (ftpc_read_line(c->last, (int32_t)sizeof c->last - 1, c) < 0) return failed();
    } while (std::strncmp(c->last, end, 4) != 0);
  }
  if (expected >= 0) return first == (char)expected ? 1 : 0;
  const int32_t v = -expected;
  return first == (char)('0' + v / 10) || first == (char)('0' + v % 10) ? 1 : 0;
}

void ftpc_flush(ftpc_conn *c) {
  if (!c || c->socket < 0) return;
  uint8_t scratch[100];
  // Non-blocking receives until nothing waits: late replies of an earlier
  // command must not be read as this command's reply.
  if (ext_tls(c)) {
    // A secure read waits for a whole record: read only what is there.
    while (c->ext.pending(c->ssl_obj) > 0 || ftpc_socket_wait(c, 0)) {
      if (ftpc_net_read(c, scratch, sizeof scratch, 0) <= 0) break;
    }
    return;
  }
  while (ftpc_net_read(c, scratch, sizeof scratch, PLIX_MSG_DONTWAIT) > 0) {
  }
}

namespace {

// Brings a control connection whose last reply did not come in time back in
// step: a reply that comes after the drain would be read as the next
// command's (a stalled server's 226 taken for TYPE's answer, TYPE's 200 for
// SIZE's). NOOP goes out, and the replies before NOOP's 200 are the late
// ones, skipped, each waited for as long as the socket's receive time-out.
bool resync(ftpc_conn *c) {
  ftpc_flush(c);
  static const char kNoop[] = "NOOP\r\n";
  if (ftpc_net_write(c, reinterpret_cast<const uint8_t *>(kNoop), 6) != 6) return false;
  for (int i = 0; i < kResyncReplies; i++) {
    c->out_of_step = 0;
    ftpc_read_resp('2', c);
    if (c->out_of_step) break;
    if (std::strncmp(c->last, "200", 3) == 0) return true;
  }
  c->out_of_step = 1;
  FTPC_ERR("[%s] control connection out of step: %s", "ftpc_send_cmd", c->last);
  return false;
}

}  // namespace

int32_t ftpc_send_cmd(const char *cmd, int32_t expected, ftpc_conn *c) {
  if (!c || !cmd || c->direction != FTPC_DIR_CONTROL) {
    FTPC_ERR("[%s] wrong action", __func__);
    return 0;
  }
  const size_t len = std::strlen(cmd);
  if (len > FTPC_CMD_MAX) return 0;
  char line[FTPC_REPLY_MAX];
  std::snprintf(line, sizeof line, "%s\r\n", cmd);
  if (c->out_of_step && !resync(c)) return 0;
  if (c->available == 0) ftpc_flush(c);
  if (ftpc_net_write(c, reinterpret_cast<const uint8_t *>(line), (int32_t)(len + 2)) != (int32_t)(len + 2)) {
    FTPC_ERR("[%s] ftpc net write failed", __func__);
    return 0;
  }
  return ftpc_read_resp(expected, c);
}

int32_t ftpc_login(ftpc_conn *c, const char *user, const char *password) {
  if (!c || !user || !password) {
    FTPC_ERR("[%s] user or password NULL", __func__);
    return -1;
  }
  if (std::strlen(user) > YMRA_FTPC_USER_MAX || std::strlen(password) > YMRA_FTPC_USER_MAX) {
    FTPC_ERR("[%s] User or Password too long", __func__);
    return -1;
  }
  char line[64];
  std::snprintf(line, sizeof line, "USER %s", user);
  if (ftpc_send_cmd(line, '3', c) != 1) {
    if (c->last[0] == '2') return 1;
    FTPC_ERR("[%s] User unknown or not allowed, response: %s", __func__, c->last);
    return 0;
  }
  std::snprintf(line, sizeof line, "PASS %s", password);
  const int32_t rc = ftpc_send_cmd(line, '2', c);
  volatile char *p = line;
  for (size_t i = 0; i < sizeof line; i++) p[i] = 0;
  if (rc != 1) {
    FTPC_ERR("[%s] Wrong password, response: %s", __func__, c->last);
    return 0;
  }
  return 1;
}

namespace {

int32_t path_cmd(const char *fmt, ftpc_conn *c, const char *path, size_t limit) {
  if (!c || !path) {
    FTPC_ERR("[%s] %s path", "ftpc_cmd", "NULL pointer");
    return -1;
  }
  if (std::strlen(path) > limit) {
    FTPC_ERR("[%s] %s", "ftpc_cmd", "Path too long");
    return -1;
  }
  char line[FTPC_REPLY_MAX];
  std::snprintf(line, sizeof line, fmt, path);
  if (ftpc_send_cmd(line, '2', c) != 1) {
    FTPC_ERR("[%s] %s", "ftpc_cmd", "Bad answer");
    return 0;
  }
  return 1;
}

}  // namespace

int32_t ftpc_chdir(ftpc_conn *c, const char *path) { return path_cmd("CWD %s", c, path, FTPC_PATH_MAX); }
int32_t ftpc_dele(ftpc_conn *c, const char *path) { return path_cmd("DELE %s", c, path, FTPC_PATH_MAX); }

int32_t ftpc_size(ftpc_conn *c, const char *path, uint32_t *size, char type) {
  if (!c || !path || !size) return -1;
  if (std::strlen(path) > FTPC_PATH_MAX - 1) return -1;
  char line[FTPC_REPLY_MAX];
  std::snprintf(line, sizeof line, "TYPE %c", type);
  if (ftpc_send_cmd(line, '2', c) != 1) {
    FTPC_ERR("[%s] cannot change type", __func__);
    return 0;
  }
  std::snprintf(line, sizeof line, "SIZE %s", path);
  if (ftpc_send_cmd(line, '2', c) != 1) {
    FTPC_ERR("[%s] cannot read size", __func__);
    return 0;
  }
  long code = 0;
  unsigned long value = 0;
  if (std::sscanf(c->last, "%ld %lu", &code, &value) != 2) {
    FTPC_ERR("[%s] %s", __func__, "Bad answer");
    return 0;
  }
  *size = (uint32_t)value;
  return 1;
}

int32_t ftpc_pwd_verbose(ftpc_conn *c, char *out, uint32_t size) {
  if (!c || !out || size == 0) return -1;
  if (ftpc_send_cmd("PWD", '2', c) != 1) return 0;
  std::strncpy(out, c->last, size);
  return 1;
}

int32_t ftpc_abort(ftpc_conn *c) {
  if (!c || c->direction != FTPC_DIR_CONTROL) {
    FTPC_ERR("[%s] wrong action", __func__);
    return -1;
  }
  if (ftpc_send_cmd("ABOR", -24, c) != 1) {
    FTPC_ERR("[%s] ABOR failed, response: %s", __func__, c->last);
    return 0;
  }
  // An aborted transfer has two replies: the transfer's 4xx and ABOR's
  // 2xx, in either order. The second is read here, so the next command
  // does not take it for its own reply; after a 4xx it must come (within
  // the caller's receive time-out), after a 2xx it is read if it is there.
  if (c->last[0] == '4' || c->available > 0 || ftpc_socket_wait(c, kAbortSecondReplyMs)) {
    const char first = c->last[0];
    if (ftpc_read_resp(-24, c) != 1 && first == '4') FTPC_ERR("[%s] no reply to ABOR: %s", __func__, c->last);
  }
  return 1;
}

int32_t ftpc_quit(ftpc_conn *c, uint8_t skip) {
  if (!c) return -1;
  if (c->direction != FTPC_DIR_CONTROL) {
    FTPC_ERR("[%s] wrong action", __func__);
    return -1;
  }
  if (c->socket < 0) {
    FTPC_ERR("[%s] %s", __func__, "Wrong handle");
    return -1;
  }
  int32_t rc = 1;
  if (skip != 1 && ftpc_send_cmd("QUIT", '2', c) != 1) {
    FTPC_ERR("[%s] %s: %s", __func__, "Bad answer", c->last);
    rc = 0;
  }
  if (c->tls && ftpc_ssl_end(c) != 1) rc = 0;
  if (ymra_socket_bsd_close(c->socket) != 0) {
    FTPC_ERR("[%s] socket close failed", __func__);
    rc = 0;
  }
  c->socket = -1;
  return rc;
}

}  // extern "C"
