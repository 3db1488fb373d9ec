// Data connections and the two transfer engines. A data connection is an
// ftpc_conn without a line buffer (ASCII transfers move their bytes
// unchanged), opened by ftpc_access in one of four modes and closed by
// ftpc_close, which reads the transfer's final reply. Passive replies only
// give the port: the address is always the control connection's server.
#include <cstdio>
#include <cstring>

#include "ftpc_local_file.h"
#include "ftpc_trace.h"
#include "ymra_ftpc_utility.h"
#include "ymra_fs.h"
#include "ymra_os.h"

namespace {

// Counts consecutive passes without progress, since a successful read or write sets the counter
// back to 0. With each pass waiting kPauseMs, 300 passes of 200 ms let a silent connection live
// for about 60 seconds.
constexpr int32_t kReadFailuresMax = 300;
constexpr uint32_t kPauseMs = 200, kResumePauseMs = 100;
// Limits for one whole transfer: unlike the failure counter, the count of reopened connections
// isn't reset when bytes flow again.
constexpr int kFileResumesMax = 4, kBufferReopensMax = 5;

void pause_ms(uint32_t ms) { ymra_os_taskSleep(ymra_os_ms2ticks(ms)); }

// Maps a transfer type to its FTP verb and to the direction that ftpc_read and ftpc_write later
// check. An unknown type is reported through a null *cmd, which the caller must test. Any rep but
// 'A' gets the binary direction here; open_port refuses the ones that are neither 'A' nor 'I'.
uint32_t data_direction(uint8_t type, char rep, const char **cmd) {
  const bool ascii = rep == 'A';
  switch (type) {
    case FTPC_TYPE_NLST: *cmd = "NLST"; return ascii ? FTPC_DIR_READ_ASCII : FTPC_DIR_READ;
    case FTPC_TYPE_LIST: *cmd = "LIST"; return ascii ? FTPC_DIR_READ_ASCII : FTPC_DIR_READ;
    case FTPC_TYPE_RETR: *cmd = "RETR"; return ascii ? FTPC_DIR_READ_ASCII : FTPC_DIR_READ;
    case FTPC_TYPE_STOR: *cmd = "STOR"; return ascii ? FTPC_DIR_WRITE_ASCII : FTPC_DIR_WRITE;
    case FTPC_TYPE_APPE: *cmd = "APPE"; return ascii ? FTPC_DIR_APPEND_ASCII : FTPC_DIR_APPEND;
    default: *cmd = nullptr; return 0;
  }
}

bool reading(uint32_t dir) { return dir == FTPC_DIR_READ || dir == FTPC_DIR_READ_ASCII; }

// Builds the data connection around an open socket and registers it as control->data. The server
// address is borrowed from the control connection, so the control connection must outlive it. On
// failure the socket stays the caller's to close. TLS fields stay zero from calloc until
// ftpc_access fills them.
ftpc_conn *new_data_conn(ftpc_conn *control, int32_t s, uint32_t dir) {
  auto *d = static_cast<ftpc_conn *>(ymra_os_calloc(sizeof(ftpc_conn)));
  if (!d) {
    FTPC_ERR("[%s] calloc failed", "ftpc_open_port");
    return nullptr;
  }
  d->socket = s;
  d->direction = dir;
  d->control = control;
  d->mode = control->mode;
  d->idle_time = control->idle_time;
  d->idle_arg = control->idle_arg;
  d->cb_period = control->cb_period;
  d->cid = control->cid;
  d->rcv_timeout = control->rcv_timeout;
  d->server = control->server;
  // The callback is copied only when an idle time or a byte period asks for it; ftpc_read and
  // ftpc_write test it for null before use.
  if (control->idle_time.sec || control->idle_time.usec || control->cb_period) d->idle_cb = control->idle_cb;
  control->data = d;
  return d;
}

// A stream socket for data on the control connection's cid, with its
// receive time-out and TCP settings; -1 on failure.
int32_t data_socket(ftpc_conn *control, int32_t family) {
  const int32_t s = ftpc_socket_bsd_socket_global_cid(family, control->cid);
  if (s < 0) {
    FTPC_ERR("[%s] set CID failed, socket fd: 0x%x, cid: %d", "ftpc_open_port", (unsigned)s, control->cid);
    return -1;
  }
  // A refused time-out is traced but doesn't fail the call: the socket is still returned and used.
  if (ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &control->rcv_timeout,
                                   sizeof control->rcv_timeout) != 0)
    FTPC_ERR("[%s] RCVTIMEO set failed", "ftpc_open_port");
  ftpc_configure_socket(s, control->tcp_window);
  return s;
}

bool local_address(ftpc_conn *control, ymra_socket_addr *out) {
  int32_t len = sizeof *out;
  if (ymra_socket_bsd_get_sock_name(control->socket, out, &len) != 0) {
    FTPC_ERR("[%s] get socket name failed", "ftpc_open_port");
    return false;
  }
  return true;
}

// Listens on a fresh socket of the control connection's family: the socket
// and its port (host order), or -1.
int32_t listen_socket(ftpc_conn *control, int32_t family, uint16_t *port) {
  // The socket is bound to the context's address with the cid.
  const int32_t s = data_socket(control, family);
  if (s < 0) return -1;
  // A backlog of 1 is enough, as accept_connection takes one connection and then closes the
  // listening socket.
  if (ymra_socket_bsd_listen(s, 1) != 0) {
    FTPC_ERR("[%s] socket listen failed", "ftpc_open_port");
    ymra_socket_bsd_close(s);
    return -1;
  }
  ymra_socket_addr bound{};
  int32_t len = sizeof bound;
  // The port isn't chosen here, so it is read back from the socket once it listens. It is returned
  // in host order because send_port_cmd prints it as a number or splits it into two bytes.
  if (ymra_socket_bsd_get_sock_name(s, &bound, &len) != 0) {
    FTPC_ERR("[%s] get socket name failed", "ftpc_open_port");
    ymra_socket_bsd_close(s);
    return -1;
  }
  *port = ymra_socket_bsd_ntohs(bound.port);
  return s;
}

int32_t connect_to_server(ftpc_conn *control, uint16_t port) {
  // A copy, so that putting in the data port leaves the control connection's own server address
  // unchanged.
  YMRA_SOCKET_HOST_ADDR to = *control->server;
  to.addr.port = ymra_socket_bsd_htons(port);
  const int32_t s = data_socket(control, to.family);
  if (s < 0) return -1;
  if (ymra_socket_bsd_connect(s, &to.addr, to.family == YMRA_AF_INET6 ? 28 : 16) != 0) {
    FTPC_ERR("[%s] socket connect failed", "ftpc_open_port");
    ymra_socket_bsd_close(s);
    return -1;
  }
  return s;
}

// PASV's reply: "(h1,h2,h3,h4,p1,p2)". Only the port is taken; an address
// other than the server's is traced and ignored.
bool pasv_port(ftpc_conn *control, uint16_t *port) {
  if (ftpc_send_cmd("PASV", '2', control) != 1) {
    FTPC_ERR("[%s] PASV cmd failed", "ftpc_open_port");
    return false;
  }
  uint8_t a[4];
  if (ftpc_pasv_reply(control->last, a, port) != 1) {
    FTPC_ERR("[%s] %s", "ftpc_open_port", "NULL pointer");
    return false;
  }
  uint32_t named;
  // The four numbers are copied in the order the reply names them, which is network byte order, so
  // they compare directly with the stored IPv4 address without a swap.
  std::memcpy(&named, a, sizeof named);
  if (control->server->family == YMRA_AF_INET && named != control->server->addr.u.v4.addr)
    FTPC_INFO("[%s] passive address %u.%u.%u.%u ignored: data goes to the server", "ftpc_open_port", a[0], a[1], a[2],
              a[3]);
  return true;
}

bool epsv_port(ftpc_conn *control, uint16_t *port) {
  if (ftpc_send_cmd("EPSV", '2', control) != 1) {
    FTPC_ERR("[%s] %s", "ftpc_open_port_extended", "Bad answer");
    return false;
  }
  if (ftpc_epsv_reply(control->last, port) != 1) {
    FTPC_ERR("[%s] %s", "ftpc_open_port_extended", "Bad answer");
    return false;
  }
  return true;
}

// Announces the listening socket to the server. The address comes from the control socket, the
// local end the server already talks to, and only the port comes from the listening socket.
bool send_port_cmd(ftpc_conn *control, bool extended, uint16_t port) {
  ymra_socket_addr local{};
  if (!local_address(control, &local)) return false;
  char line[128];
  if (local.family == YMRA_AF_INET6) {
    // Each pair of bytes makes one hexadecimal group: 0x20 and 0x01 give 2001. All eight groups
    // are written out, without "::" shortening, so the longest line is 54 characters and fits the
    // buffer.
    const uint8_t *a = local.u.v6.addr;
    std::snprintf(line, sizeof line, "EPRT |2|%X:%X:%X:%X:%X:%X:%X:%X|%d|", a[0] << 8 | a[1], a[2] << 8 | a[3],
                  a[4] << 8 | a[5], a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11], a[12] << 8 | a[13],
                  a[14] << 8 | a[15], port);
  } else {
    const uint32_t h = ymra_socket_bsd_ntohl(local.u.v4.addr);
    // EPRT carries the port as one number, PORT as its high and low bytes: port 50000 is sent as
    // 195,80, since 195 * 256 + 80 = 50000.
    if (extended)
      std::snprintf(line, sizeof line, "EPRT |1|%u.%u.%u.%u|%d|", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255,
                    port);
    else
      std::snprintf(line, sizeof line, "PORT %u,%u,%u,%u,%d,%d", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255,
                    port >> 8, port & 255);
  }
  if (ftpc_send_cmd(line, '2', control) != 1) {
    FTPC_ERR("[%s] command send failed", "ftpc_open_port");
    return false;
  }
  return true;
}

// Opens the data socket of the control connection's mode: connected in
// the passive modes, listening (and announced) in the active ones.
int32_t open_port(ftpc_conn *control, ftpc_conn **data, char rep, uint32_t dir) {
  // The server address is required in every mode, because its family decides which commands are
  // allowed and what kind of socket is opened.
  if (!control || !data || control->direction != FTPC_DIR_CONTROL || !control->server) {
    FTPC_ERR("[%s] wrong configuration", "ftpc_open_port");
    return -1;
  }
  if (dir < FTPC_DIR_READ || dir > FTPC_DIR_APPEND_ASCII) {
    char t[48];
    std::snprintf(t, sizeof t, "Invalid direction %u\n", (unsigned)dir);
    ftpc_set_last(control, t);
    return -1;
  }
  if (rep != 'A' && rep != 'I') {
    char t[48];
    std::snprintf(t, sizeof t, "Invalid mode %d\n", rep);
    ftpc_set_last(control, t);
    return -1;
  }
  const uint32_t mode = control->mode;
  const bool passive = mode == FTPC_MODE_PASV || mode == FTPC_MODE_EPSV;
  // Whatever is neither PASV nor PORT counts as extended. The two plain commands can carry only an
  // IPv4 address, hence the family check below.
  const bool extended = mode != FTPC_MODE_PASV && mode != FTPC_MODE_PORT;
  const int32_t family = control->server->family;
  if (!extended && family != YMRA_AF_INET) {
    FTPC_ERR("[%s] wrong configuration", "ftpc_open_port");
    return -1;
  }
  int32_t s = -1;
  uint16_t port = 0;
  // The two branches work in opposite order. A passive port is known only after the server's
  // reply, so the command precedes the socket; an active port must already be listening when it is
  // announced, so the socket precedes the command.
  if (passive) {
    if (!(extended ? epsv_port(control, &port) : pasv_port(control, &port))) return -1;
    s = connect_to_server(control, port);
    if (s < 0) return -1;
  } else {
    s = listen_socket(control, family, &port);
    if (s < 0) return -1;
    if (!send_port_cmd(control, extended, port)) {
      ymra_socket_bsd_close(s);
      return -1;
    }
  }
  // Until this succeeds the socket belongs to this function, and each failure path has to close
  // it. Afterwards ftpc_release_data does so.
  if (!new_data_conn(control, s, dir)) {
    ymra_socket_bsd_close(s);
    return -1;
  }
  *data = control->data;
  return 1;
}

// Swaps the listening socket in data->socket for the accepted one. Both sockets are watched
// because a server that can't connect may answer on the control connection instead; that answer is
// then read here so that it isn't taken for the reply to a later command. If both are ready, the
// data connection wins.
int32_t accept_connection(ftpc_conn *data, ftpc_conn *control) {
  ymra_socket_fd_set rd;
  ymra_socket_bsd_fd_zero(&rd);
  ymra_socket_bsd_fd_set(control->socket, &rd);
  ymra_socket_bsd_fd_set(data->socket, &rd);
  const ymra_socket_timeval tv{(int32_t)FTPC_ACCEPT_WAIT_S, 0};
  const int32_t n = ymra_socket_bsd_select(0, &rd, nullptr, nullptr, &tv);
  if (n <= 0 || !ymra_socket_bsd_fd_isset(data->socket, &rd)) {
    const bool answered = n > 0 && ymra_socket_bsd_fd_isset(control->socket, &rd);
    ftpc_set_last(control, n < 0 ? "select failed" : "timed out waiting for connection");
    ymra_socket_bsd_close(data->socket);
    // Marks the socket as gone, so that the caller's ftpc_release_data doesn't close the same
    // descriptor a second time.
    data->socket = -1;
    if (answered) ftpc_read_resp('2', control);
    return 0;
  }
  ymra_socket_addr peer{};
  int32_t len = sizeof peer;
  const int32_t s = ymra_socket_bsd_accept(data->socket, &peer, &len);
  ymra_socket_bsd_close(data->socket);
  data->socket = -1;
  if (s < 0) {
    ftpc_set_last(control, "accept failed");
    return 0;
  }
  data->socket = s;
  // Set again on the accepted socket, which is a different descriptor from the listening one that
  // data_socket configured.
  if (ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &data->rcv_timeout,
                                   sizeof data->rcv_timeout) != 0)
    FTPC_ERR("[%s] RCVTIMEO set failed", "ftpc_accept_connection");
  return 1;
}

// The payload depends on the event and the engine: received bytes for a buffer download, the
// buffer descriptor for a buffer upload, a pointer to the running total for file transfers. The
// received bytes are overwritten by the next read and the total is a local variable, so the
// callback must use them before it returns.
void emit(ftpc_xfer_ctx *ctx, uint32_t ev, uint16_t size, void *payload) {
  if (ctx->cb) ctx->cb(ctx->owner, ev, size, payload, ctx->user);
}

// The flag is written by another task, hence the atomic load. It is polled once per pass of the
// transfer loops, so an abort takes effect at the next pass and not in the middle of a read or
// write. Without an owner there is nothing to poll.
bool abort_asked(const ftpc_xfer_ctx *ctx) {
  return ctx->owner && __atomic_load_n(&ctx->owner->abort_req, __ATOMIC_ACQUIRE) != 0;
}

// An abort asked by another task, done here on the transfer's own task: the
// data connection goes first so that the server's 426/226 pair can come,
// then ABOR and both replies, so no later command takes one for its own.
void end_aborted(ftpc_xfer_ctx *ctx, ftpc_conn **data) {
  // ftpc_close would be wrong here: it reads a reply itself, which ftpc_abort is meant to collect.
  ftpc_release_data(data);
  if (ftpc_abort(ctx->control) != 1) FTPC_ERR("[%s] ABOR after the transfer failed", "ftpc_xfer");
}

}  // namespace

extern "C" {

// Searches for the parenthesis, so the text before it may vary. "227 Entering Passive Mode
// (10,0,0,5,195,80)" gives port 195 << 8 | 80 = 50000. Fewer than six numbers or a port byte above
// 255 returns 0 and leaves the outputs untouched.
int32_t ftpc_pasv_reply(const char *reply, uint8_t addr[4], uint16_t *port) {
  const char *p = reply ? std::strchr(reply, '(') : nullptr;
  unsigned v[6] = {};
  if (!p || !addr || !port ||
      std::sscanf(p + 1, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6 || v[4] > 255 ||
      v[5] > 255)
    return 0;
  // Only the port is used; the address is for the trace.
  for (int i = 0; i < 4; i++) addr[i] = (uint8_t)v[i];
  *port = (uint16_t)(v[4] << 8 | v[5]);
  return 1;
}

int32_t ftpc_epsv_reply(const char *reply, uint16_t *port) {
  const char *p = reply ? std::strchr(reply, '(') : nullptr;
  // Steps from the parenthesis over three bars to the number: in "(|||6446|)" p ends on the third
  // bar and the scan reads 6446. A missing bar makes p null, which ends the loop and fails the
  // check below.
  for (int bars = 0; p && bars < 3; bars++) p = std::strchr(p + 1, '|');
  unsigned v = 0;
  if (!p || !port || std::sscanf(p + 1, "%u", &v) != 1 || v == 0 || v > 65535) return 0;
  *port = (uint16_t)v;
  return 1;
}

}  // extern "C"

extern "C" {

int32_t ftpc_is_private_v4(uint32_t addr) {
  const uint32_t h = ymra_socket_bsd_ntohl(addr);
  return (h >> 24) == 10 || (h >> 24) == 172 || (h >> 16) == ((192u << 8) | 168u) ? 1 : 0;
}

// Frees a data connection without reading any reply from the server, unlike ftpc_close. TLS is
// ended first because it still needs the socket. Null or already released connections are ignored,
// and the caller's pointer is cleared.
void ftpc_release_data(ftpc_conn **c) {
  if (!c || !*c) return;
  // A local copy is needed because c may be the address of control->data itself, as when
  // ftpc_close ends a control connection; clearing that field below would otherwise lose the
  // pointer before it is freed.
  ftpc_conn *d = *c;
  if (d->tls) ftpc_ssl_end(d);
  if (d->socket >= 0) ymra_socket_bsd_close(d->socket);
  if (d->control && d->control->data == d) d->control->data = nullptr;
  ymra_os_free(d);
  *c = nullptr;
}

// Sets up one transfer in the order FTP demands: TYPE, the data port, REST, the transfer command,
// then the active-mode accept and the TLS handshake. On success *data is open and the final reply
// is still due, so the caller must end with ftpc_close, or with an abort. Only NLST may go without
// a path.
int32_t ftpc_access(const char *path, uint8_t type, char rep, ftpc_conn *control, ftpc_conn **data, uint32_t restart,
                    uint8_t skip_type) {
  if (!data) {
    FTPC_ERR("[%s] %s data", __func__, "NULL pointer");
    return 0;
  }
  if (!control) {
    FTPC_ERR("[%s] %s control", __func__, "NULL pointer");
    return 0;
  }
  if (!path && type != FTPC_TYPE_NLST) {
    ftpc_set_last(control, "Missing path argument for file transfer\n");
    return 0;
  }
  char line[FTPC_REPLY_MAX];
  if (!skip_type) {
    std::snprintf(line, sizeof line, "TYPE %c", rep);
    if (ftpc_send_cmd(line, '2', control) != 1) {
      FTPC_ERR("[%s] comand send failed", __func__);
      return 0;
    }
  }
  const char *cmd = nullptr;
  const uint32_t dir = data_direction(type, rep, &cmd);
  if (!cmd) {
    std::snprintf(line, sizeof line, "Invalid open type %d\n", type);
    ftpc_set_last(control, line);
    return 0;
  }
  const char *p = path ? path : "";
  // Counts verb, space, path and terminator: RETR with a 10-character path needs 4 + 1 + 10 + 1 =
  // 16 bytes, so the formatting below can't cut a path short and name another file.
  if (std::strlen(cmd) + 1 + std::strlen(p) + 1 >= FTPC_REPLY_MAX) {
    FTPC_ERR("[%s] %s", __func__, "Path too long");
    return 0;
  }
  if (*p)
    std::snprintf(line, sizeof line, "%s %s", cmd, p);
  else
    std::snprintf(line, sizeof line, "%s", cmd);
  if (open_port(control, data, rep, dir) != 1) {
    FTPC_ERR("[%s] failed to establish data connection", __func__);
    return 0;
  }
  if (type == FTPC_TYPE_RETR && restart != 0) {
    // A separate buffer, because line already holds the transfer command. REST applies to the
    // command that follows it, so nothing may be sent between the two.
    char rest[32];
    std::snprintf(rest, sizeof rest, "REST %u", (unsigned)restart);
    if (ftpc_send_cmd(rest, '3', control) != 1) {
      FTPC_ERR("[%s] cmd REST failed", __func__);
      ftpc_release_data(data);
      return 0;
    }
  }
  // Only a preliminary 1xx reply is wanted here; the 2xx that completes the transfer comes after
  // the data.
  if (ftpc_send_cmd(line, '1', control) != 1) {
    FTPC_ERR("[%s] wrong cmd response", __func__);
    ftpc_release_data(data);
    return 0;
  }
  // Accepting has to wait until now, since a server in active mode connects only once it has the
  // transfer command.
  if ((control->mode == FTPC_MODE_PORT || control->mode == FTPC_MODE_EPRT) && accept_connection(*data, control) != 1) {
    FTPC_ERR("[%s] connection accept failed", __func__);
    ftpc_release_data(data);
    return 0;
  }
  // A TLS control connection's data is protected too (PROT P), checked
  // against the same server name.
  if (control->tls && control->ssl_obj) {
    // The cast relies on each TLS object starting with its ftpc_ssl_param. The copy lets the data
    // connection use the same configuration with its own socket, without disturbing the control
    // connection's.
    ftpc_ssl_param param = *static_cast<const ftpc_ssl_param *>(control->ssl_obj);
    param.socket = (*data)->socket;
    (*data)->ext = control->ext;
    if (ftpc_ssl_connect(param, *data) != 1) {
      FTPC_ERR("[%s] SSL connection failed: %d", __func__, 0);
      ftpc_set_last(control, "TLS on the data connection failed");
      ftpc_release_data(data);
      return 0;
    }
    (*data)->tls = 1;
  }
  return 1;
}

// Returns 1 when a read is worth trying, and 0 alike for a time-out, a select error or a closed
// connection. The TLS layer is asked first, because bytes it has already taken off the socket
// wouldn't wake select.
int32_t ftpc_socket_wait(ftpc_conn *data, uint32_t ms) {
  if (!data || data->socket < 0) return 0;
  if (ftpc_tls_ready(data)) return 1;
  ymra_socket_fd_set rd;
  ymra_socket_bsd_fd_zero(&rd);
  ymra_socket_bsd_fd_set(data->socket, &rd);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  const ymra_socket_timeval tv{(int32_t)(ms / 1000), (int32_t)((ms % 1000) * 1000)};
  return ymra_socket_bsd_select(0, &rd, nullptr, nullptr, &tv) > 0 ? 1 : 0;
}

// Doesn't block, so callers wait with ftpc_socket_wait first. The transfer engines take a negative
// result as "nothing yet, try again" and 0 as the end of the data; a progress callback that
// returns 0 therefore ends the reading too.
int32_t ftpc_read(uint8_t *bytes, int32_t max, ftpc_conn *data) {
  if (!data || !bytes || !reading(data->direction)) {
    FTPC_ERR("[%s] wrong action", __func__);
    return 0;
  }
  const int32_t n = ftpc_net_read(data, bytes, max, PLIX_MSG_DONTWAIT);
  if (n <= 0) return n;
  data->bytes += (uint32_t)n;
  if (data->idle_cb && data->cb_period) {
    data->since_cb += (uint32_t)n;
    // The period must be exceeded, not just reached, and the excess isn't carried over: with a
    // period of 1000 and reads of 500, the callback runs after 1500 bytes and counting restarts at
    // 0.
    if (data->since_cb > data->cb_period) {
      data->since_cb = 0;
      if (data->idle_cb(data, data->bytes, data->idle_arg) == 0) {
        FTPC_ERR("[%s] idle cb ret 0", __func__);
        return 0;
      }
    }
  }
  return n;
}

// Refuses control and reading connections with 0. The progress callback runs by the same byte
// count as in ftpc_read, but its return value doesn't stop an upload.
int32_t ftpc_write(const uint8_t *bytes, int32_t len, ftpc_conn *data) {
  if (!data || !bytes || data->direction < FTPC_DIR_WRITE || reading(data->direction)) return 0;
  const int32_t n = ftpc_net_write(data, bytes, len);
  if (n > 0) {
    data->bytes += (uint32_t)n;
    if (data->idle_cb && data->cb_period) {
      data->since_cb += (uint32_t)n;
      if (data->since_cb > data->cb_period) {
        data->idle_cb(data, data->bytes, data->idle_arg);
        data->since_cb = 0;
      }
    }
  }
  return n;
}

int32_t ftpc_get_pending_data(ftpc_conn *data) {
  if (!data || !reading(data->direction)) {
    FTPC_ERR("[%s] wrong action", __func__);
    return -1;
  }
  // Under TLS the answer comes from the TLS object's own callback; the socket's receive count
  // would measure encrypted bytes.
  if (data->tls && data->ssl_obj) return data->ext.pending(data->ssl_obj);
  int32_t v = 0, len = 4;
  if (ymra_socket_bsd_get_sock_opt(data->socket, YMRA_SOL_SOCKET, YMRA_SO_RXDATA, &v, &len) != 0) {
    FTPC_ERR("[%s] pending data get failed", __func__);
    return -1;
  }
  return v;
}

// Returns -1 for an unknown direction. For a data connection the result is that of the server's
// final reply, so 1 means the server confirmed the transfer.
int32_t ftpc_close(ftpc_conn **c) {
  if (!c || !*c) return 0;
  ftpc_conn *conn = *c;
  if (conn->direction > FTPC_DIR_APPEND_ASCII) return -1;
  if (conn->direction == FTPC_DIR_CONTROL) {
    // The data connection goes first, because closing it still reads a reply over this control
    // connection.
    if (conn->data) ftpc_close(&conn->data);
    if (conn->tls) ftpc_ssl_end(conn);
    if (conn->socket >= 0) ymra_socket_bsd_close(conn->socket);
    ftpc_conn_free(conn);
    *c = nullptr;
    return 1;
  }
  // Saved before the release, which frees conn. The release must also precede the read: closing
  // the data connection is what tells the server that an upload is complete, and its final reply
  // waits for that.
  ftpc_conn *control = conn->control;
  ftpc_release_data(c);
  return control ? ftpc_read_resp('2', control) : 0;
}

// Moves data through the caller's buffer piece by piece. Each read starts again at buf->data, so
// the callback has to consume a piece before returning. A total of 0 means the size is unknown and
// only the end of the stream ends a download.
int32_t ftpc_xfer_buffer(YMRA_FTPC_XFER_BUFFER_T *buf, const char *path, ftpc_xfer_ctx *ctx) {
  if (!buf || !ctx || !ctx->control) return 0;
  if (ctx->type < FTPC_TYPE_NLST || ctx->type > FTPC_TYPE_APPE) {
    FTPC_ERR("[%s] wrong type", __func__);
    return 0;
  }
  if (ctx->rep != 'A' && ctx->rep != 'I') {
    FTPC_ERR("[%s] wrong mode", __func__);
    return 0;
  }
  ftpc_conn *data = nullptr;
  if (ftpc_access(path, ctx->type, ctx->rep, ctx->control, &data,
                  ctx->type == FTPC_TYPE_NLST ? 0 : ctx->restart, 0) != 1) {
    FTPC_ERR("[%s] data connection failed", __func__);
    return 0;
  }
  int32_t ok = 1;
  bool aborted = false;
  // Relies on the order of the type constants: NLST, LIST and RETR are downloads, the later two
  // uploads.
  if (ctx->type <= FTPC_TYPE_RETR) {
    emit(ctx, YMRA_FTPC_EV_DOWNLOAD_START, 0, nullptr);
    uint32_t received = 0;
    int failures = 0, reopens = 0;
    for (;;) {
      if (abort_asked(ctx)) {
        aborted = true;
        break;
      }
      // A wait that times out counts as -1, just like a failed read, so both use up the same
      // failure allowance.
      const int32_t n = ftpc_socket_wait(data, kPauseMs) ? ftpc_read(buf->data, (int32_t)buf->length, data) : -1;
      if (n > 0) {
        received += (uint32_t)n;
        failures = 0;
        emit(ctx, YMRA_FTPC_EV_DOWNLOAD_DATA, (uint16_t)n, buf->data);
        continue;
      }
      if (n < 0) {
        // With a known size, the transfer is done once all bytes are in, even if the server hasn't
        // closed the connection.
        if (buf->total != 0 && received >= buf->total) break;
        if (++failures < kReadFailuresMax) continue;
        FTPC_ERR("[%s] read error - exit", __func__);
        if (buf->total == 0) {
          ok = 0;
          break;
        }
      }
      // End of data: a known total not reached reopens where it stopped.
      if (buf->total == 0 || received >= buf->total) break;
      if (++reopens > kBufferReopensMax) {
        FTPC_ERR("[%s] [download] too many retries", __func__);
        ok = 0;
        break;
      }
      // Takes the old transfer's final reply off the control connection before new commands go
      // out. For RETR the next REST adds what has arrived: a restart of 500 with 6000 bytes
      // received asks for 6500.
      ftpc_close(&data);
      if (ftpc_access(path, ctx->type, ctx->rep, ctx->control, &data,
                      ctx->type == FTPC_TYPE_RETR ? ctx->restart + received : 0, 0) != 1) {
        FTPC_ERR("[%s] data connection failed", __func__);
        return 0;
      }
      // A listing can't be resumed, so it starts over and its count with it; the callback sees the
      // first bytes again.
      if (ctx->type != FTPC_TYPE_RETR) received = 0;
      failures = 0;
    }
    emit(ctx, YMRA_FTPC_EV_DOWNLOAD_END, 0, nullptr);
  } else {
    emit(ctx, YMRA_FTPC_EV_UPLOAD_START, 0, nullptr);
    uint32_t sent = 0;
    int failures = 0;
    do {
      if (abort_asked(ctx)) {
        aborted = true;
        break;
      }
      const int32_t n = buf->length ? ftpc_write(buf->data, (int32_t)buf->length, data) : 0;
      if (n > 0) {
        sent += (uint32_t)n;
        failures = 0;
        // Passes the descriptor itself, so the callback can load the next piece. The loop
        // condition reads total and length afresh afterwards, and a length of 0 ends the upload.
        emit(ctx, YMRA_FTPC_EV_UPLOAD_DATA, (uint16_t)n, buf);
      } else if (n == 0) {
        break;
      } else if (++failures >= kReadFailuresMax) {
        FTPC_ERR("[%s] write error - exit!", __func__);
        ok = 0;
        break;
      } else {
        pause_ms(kPauseMs);
      }
    } while (buf->total > sent && buf->length != 0);
    emit(ctx, YMRA_FTPC_EV_UPLOAD_END, 0, nullptr);
  }
  if (aborted) {
    end_aborted(ctx, &data);
    return 0;
  }
  const int32_t closed = ftpc_close(&data);
  // Both halves are needed: the loop ended without an error, and the server confirmed the
  // transfer.
  return ok && closed == 1 ? 1 : 0;
}

// Returns the number of bytes moved, or 0 on failure; a completed transfer of an empty file gives
// 0 as well. Without a local path a download is written to stdout, and an upload is refused.
int32_t ftpc_xfer_file(YMRA_FTPC_XFER_FILE_T *file, const char *path, ftpc_xfer_ctx *ctx) {
  if (!ctx) {
    FTPC_ERR("[%s] %s", __func__, "NULL pointer");
    return 0;
  }
  if (!ctx->control || !file) {
    FTPC_ERR("[%s] %s Control", __func__, "NULL pointer");
    return 0;
  }
  const bool download = ctx->type <= FTPC_TYPE_RETR;
  ftpc_local_file local{};
  // Zero would be a valid descriptor; -1 makes ftpc_local_file_drop do nothing when no local file
  // was opened.
  local.fd = -1;
  int fd = -1;
  uint32_t upload_size = 0;
  if (!file->path) {
    FTPC_ERR("[%s] NULL file path", __func__);
    if (!download) {
      FTPC_ERR("[%s] stdin unsupported", __func__);
      return 0;
    }
  } else {
    if (!download) {
      struct efs_stat st {};
      if (ymra_fs_stat(file->path, &st) == 0) upload_size = (uint32_t)st.st_size;
    }
    // A download goes into a file beside the local one, which it replaces
    // only once complete: a failed one keeps the old file.
    fd = download ? ftpc_local_file_open(&local, file->path, 0660) : ymra_fs_open(file->path, YMRA_FS_O_RDONLY, 0660);
    if (fd < 0) {
      FTPC_ERR("[%s] file open failed", __func__);
      ftpc_set_last(ctx->control, "local file open failed");
      return 0;
    }
  }
  auto drop_local = [&] {
    if (download) ftpc_local_file_drop(&local);
    else if (fd >= 0) ymra_fs_close(fd);
    fd = -1;
  };
  ftpc_conn *data = nullptr;
  // Starts at offset 0 whatever ctx->restart says, matching the partial file, which is truncated
  // when opened.
  if (ftpc_access(path, ctx->type, ctx->rep, ctx->control, &data, 0, 0) != 1) {
    FTPC_ERR("[%s] data connection failed", __func__);
    drop_local();
    return 0;
  }
  auto *chunk = static_cast<uint8_t *>(ymra_os_malloc(FTPC_CHUNK_BYTES));
  if (!chunk) {
    ftpc_release_data(&data);
    drop_local();
    return 0;
  }
  uint32_t total = 0;
  bool ok = true, aborted = false;
  if (download) {
    emit(ctx, YMRA_FTPC_EV_DOWNLOAD_START, 0, nullptr);
    int failures = 0, resumes = 0;
    for (;;) {
      if (abort_asked(ctx)) {
        aborted = true;
        break;
      }
      int32_t n = ftpc_socket_wait(data, kPauseMs) ? ftpc_read(chunk, (int32_t)FTPC_CHUNK_BYTES, data) : -1;
      if (n > 0) {
        failures = 0;
        // A short write is a failure, because total doubles as the resume offset and must equal
        // the bytes really in the file.
        if (fd >= 0 && ymra_fs_write(fd, chunk, (uint32_t)n) != n) {
          FTPC_ERR("[%s] [download] file write failed", __func__);
          ok = false;
          break;
        }
        if (fd < 0) std::fwrite(chunk, 1, (size_t)n, stdout);
        total += (uint32_t)n;
        emit(ctx, YMRA_FTPC_EV_DOWNLOAD_DATA, 4, &total);
        continue;
      }
      if (n < 0 && ++failures < kReadFailuresMax) continue;
      // A size of 0 means unknown and is never greater than total. Lasting silence then fails the
      // download, while a regular end of stream leaves the loop below as a success.
      if (n < 0 && !(file->size > total)) {
        ok = false;
        break;
      }
      if (!(file->size > total)) break;
      // A download that ended short of its known size resumes at the total.
      if (++resumes > kFileResumesMax) {
        FTPC_ERR("[%s] max restart attempts reached - abort", __func__);
        ok = false;
        break;
      }
      // The local file stays open across the resume, so new bytes follow the old ones: with 6000
      // of 10000 bytes written, REST 6000 continues at the right place.
      ftpc_close(&data);
      if (ftpc_access(path, ctx->type, ctx->rep, ctx->control, &data, total, 0) != 1) {
        FTPC_ERR("[%s] data connection failed", __func__);
        ok = false;
        break;
      }
      failures = 0;
      pause_ms(kResumePauseMs);
    }
    emit(ctx, YMRA_FTPC_EV_DOWNLOAD_END, 0, nullptr);
  } else {
    emit(ctx, YMRA_FTPC_EV_UPLOAD_START, 0, nullptr);
    for (;;) {
      if (abort_asked(ctx)) {
        aborted = true;
        break;
      }
      const int32_t got = ymra_fs_read(fd, chunk, FTPC_CHUNK_BYTES);
      if (got <= 0) break;
      // Anything less than the whole chunk ends the upload as failed; the rest of a chunk isn't
      // retried.
      if (ftpc_write(chunk, got, data) != got) {
        FTPC_ERR("[%s] ftpc write failed, count: %d", __func__, 1);
        ok = false;
        break;
      }
      total += (uint32_t)got;
      emit(ctx, YMRA_FTPC_EV_UPLOAD_DATA, 4, &total);
      if (total >= upload_size) break;
    }
    emit(ctx, YMRA_FTPC_EV_UPLOAD_END, 0, nullptr);
  }
  ymra_os_free(chunk);
  if (!download && fd >= 0) ymra_fs_close(fd);
  if (aborted) {
    // The connection is still open here, as the abort flag is polled only at the top of a pass,
    // and a failed resume leaves the loop without another pass.
    end_aborted(ctx, &data);
    drop_local();
    return 0;
  }
  // After a failed resume data is null: its reply was already read, and reading another would wait
  // for one that isn't due.
  const int32_t closed = data ? ftpc_close(&data) : 0;
  if (!ok || closed != 1) {
    drop_local();
    return 0;
  }
  // Comes last on purpose: the old file is replaced only after the server has confirmed the
  // transfer. A download to stdout has nothing to commit.
  if (download && file->path && ftpc_local_file_commit(&local) != 1) {
    ftpc_set_last(ctx->control, "local file not replaced");
    return 0;
  }
  return (int32_t)total;
}

}  // extern "C"
