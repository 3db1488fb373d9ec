// The library's callbacks of every secure connection: reception and
// sending over the module-API socket of the I/O context, the PSK client
// callback and the verification trace.
//
// DTLS reception accepts only datagrams from the configured peer: any
// other source is dropped and counted, and the read goes on until the
// retransmission time-out the socket was given would have ended. TLS
// reception reads through the connection's handshake input while it
// exists (recv_reframed).
#include <algorithm>
#include <cstring>
#include <new>

#include "hw/hw.h"
#include "ssl_internal.h"
#include "ymra_fs.h"
#include "zelt_tick.h"

namespace {

constexpr int32_t kErrWouldBlock = 35, kErrReset = 10, kErrInterrupted = 16, kErrClosed = 8, kErrTimedOut = 34,
                  kErrNoSpace = 24;
constexpr int kSendAttempts = 120;
constexpr uint32_t kNoSpaceRetryMs = 500;
constexpr size_t kPskTextMax = 512;
// Room the handshake input keeps for one socket read; kNoRoom: a message
// larger than the input may hold.
constexpr size_t kReframePiece = 4096;
constexpr int32_t kNoRoom = -1000;

uint64_t now_ms() { return zelt_timetick_get() / HW_COUNTER_TICKS_PER_MS; }

int map_error(int32_t err, bool reading) {
  switch (err) {
    case kErrWouldBlock: return ssl_lib::kIoWant;
    case kErrReset: return ssl_lib::kIoReset;
    case kErrInterrupted: return ssl_lib::kIoInterrupted;
    case kErrClosed: return ssl_lib::kIoClosed;
    case kErrTimedOut: return reading ? ssl_lib::kIoTimeout : ssl_lib::kIoGeneral;
    default: return ssl_lib::kIoGeneral;
  }
}

bool from_peer(const ymra_ssl_io_ctx *io, const ymra_socket_addr &from) {
  if (!io->peer_set) return true;
  if (io->ipv6) {
    return from.family == YMRA_AF_INET6 && from.port == io->peer_v6.port &&
           std::memcmp(from.u.v6.addr, io->peer_v6.u.v6.addr, 16) == 0;
  }
  return from.family == YMRA_AF_INET && from.port == io->peer_v4.port && from.u.v4.addr == io->peer_v4.u.v4.addr;
}

int recv_datagram(ssl_lib::Conn *conn, ymra_ssl_io_ctx *io, char *buf, int size) {
  const int t = ssl_lib::dtls_current_timeout_s(conn);
  const bool nonblocking = ssl_lib::conn_dtls_nonblocking(conn);
  if (!nonblocking) {
    const ymra_socket_timeval tv{t, 0};
    const int32_t rc = ymra_socket_bsd_set_sock_opt(io->socket, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &tv, sizeof tv);
    if (rc != 0) {
      SSL_TRACE_ERR("setsockopt rcvtimeo failed %d\n", (int)rc);
      return -1;
    }
  }
  const uint64_t end = now_ms() + (uint64_t)(t > 0 ? t : 1) * 1000u;
  for (;;) {
    ymra_socket_addr from{};
    int32_t fromlen = io->ipv6 ? 28 : 16;
    const int32_t r = ymra_socket_bsd_recv_from(io->socket, buf, size, 0, &from, &fromlen);
    if (r < 0 || from_peer(io, from)) return r;
    io->dropped++;
    SSL_TRACE_ERR("%s: datagram from another source dropped (%u)", __func__, (unsigned)io->dropped);
    if (!nonblocking && now_ms() >= end) {
      // The time-out the library gave this read is spent.
      ymra_os_set_task_error((uint32_t)kErrTimedOut);
      return -2;
    }
  }
}

// A TLS connection's reads go through its handshake input (see
// tls_reframe.h): the library takes no handshake message split over
// records and refuses a message header cut over records as a parse error,
// so what the peer sends is merged and cut again at message boundaries
// before the library sees it; from the handshake's end on it passes as it
// came. Answers what a socket read answers (bytes, 0 for the close, -1
// with the socket's error), or kNoRoom when a message outgrows the input.
int32_t recv_reframed(ymra_ssl_io_ctx *io, char *buf, int size) {
  tls_reframe::InputBuffer &in = *io->reframe;
  for (;;) {
    if (in.ready() > 0) {
      const int32_t n = (int32_t)in.read(reinterpret_cast<uint8_t *>(buf), (size_t)size);
      if (in.passing() && in.buffered() == 0) ssl_reframe_free(io);  // the handshake is over
      return n;
    }
    if (in.space() < kReframePiece && !in.resize(in.buffered() + kReframePiece)) return kNoRoom;
    const int32_t r = ymra_socket_bsd_recv(io->socket, in.put_position(), (int32_t)in.space(), 0);
    if (r <= 0) return r;
    in.commit((size_t)r);
  }
}

// A send that found no room in the socket's share of the send buffer waits
// up to 500 ms for room: the socket turns writable when the share takes a
// byte again (the module-API socket's send low-water mark).
void wait_for_room(int32_t s) {
  ymra_socket_match_writable(s);  // a socket made elsewhere may lack the mark
  ymra_socket_fd_set wr;
  ymra_socket_bsd_fd_zero(&wr);
  ymra_socket_bsd_fd_set(s, &wr);
  const ymra_socket_timeval tv{0, (int32_t)(kNoSpaceRetryMs * 1000)};
  ymra_socket_bsd_select(s + 1, nullptr, &wr, nullptr, &tv);
}

// The identity used for a key text without one: the setting, or its default.
void default_identity(char *out, size_t size) {
  std::strncpy(out, YMRA_SSL_PSK_IDENTITY_DEFAULT, size);
  out[size - 1] = '\0';
  struct efs_stat st {};
  if (ymra_fs_stat(YMRA_SSL_PSK_IDENTITY_FILE, &st) != 0 || st.st_size == 0) return;
  const int fd = ymra_fs_open(YMRA_SSL_PSK_IDENTITY_FILE, 0, 0);
  if (fd < 0) return;
  const int32_t n = ymra_fs_read(fd, out, (uint32_t)(size - 1));
  ymra_fs_close(fd);
  if (n <= 0) {
    std::strncpy(out, YMRA_SSL_PSK_IDENTITY_DEFAULT, size);
    out[size - 1] = '\0';
    return;
  }
  out[n] = '\0';
  out[std::strcspn(out, "\r\n")] = '\0';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

bool ssl_reframe_start(ymra_ssl_io_ctx *io) {
  io->reframe = new (std::nothrow) tls_reframe::InputBuffer(true);
  if (io->reframe && io->reframe->resize(kReframePiece)) return true;
  ssl_reframe_free(io);
  return false;
}

void ssl_reframe_end(ymra_ssl_io_ctx *io) {
  if (!io->reframe) return;
  io->reframe->pass_through();
  if (io->reframe->buffered() == 0) ssl_reframe_free(io);
}

void ssl_reframe_free(ymra_ssl_io_ctx *io) {
  delete io->reframe;
  io->reframe = nullptr;
}

int32_t ssl_reframe_held(const ymra_ssl_io_ctx *io) {
  return io->reframe ? (int32_t)io->reframe->buffered() : 0;
}

int ymra_ssl_io_recv(ssl_lib::Conn *conn, char *buf, int size, void *ctx) {
  auto *io = static_cast<ymra_ssl_io_ctx *>(ctx);
  if (io == nullptr) return ssl_lib::kIoTimeout;
  int32_t r;
  if (ssl_lib::conn_is_dtls(conn)) {
    r = recv_datagram(conn, io, buf, size);
  } else if (io->reframe) {
    r = recv_reframed(io, buf, size);
    if (r == kNoRoom) return ssl_lib::kIoGeneral;
  } else {
    r = ymra_socket_bsd_recv(io->socket, buf, size, 0);
  }
  if (r < 0) {
    // The socket's error, not the task's: an AT command's firmware task has
    // no task error, and a would-block must not read as a failure there.
    const int32_t err = r == -2 ? kErrTimedOut : ymra_socket_call_errno(io->socket);
    SSL_TRACE_INFO("Recv: ret %d, err %d\n", (int)r, (int)err);
    return map_error(err, true);
  }
  if (r == 0) return ssl_lib::kIoClosed;
  io->handshake = 0;
  return r;
}

int ymra_ssl_io_send(ssl_lib::Conn *conn, char *buf, int size, void *ctx) {
  auto *io = static_cast<ymra_ssl_io_ctx *>(ctx);
  if (io == nullptr) return ssl_lib::kIoGeneral;
  const bool dtls = ssl_lib::conn_is_dtls(conn);
  int r = ssl_lib::kIoGeneral;
  // At most 120 tries 500 ms apart when the buffer stays full: a deadline,
  // since a try ends early as soon as there is room.
  const uint64_t give_up = now_ms() + (uint64_t)kSendAttempts * kNoSpaceRetryMs;
  for (int attempt = 0; attempt == 0 || now_ms() < give_up; attempt++) {
    int32_t n;
    if (dtls) {
      const ymra_socket_addr *to = io->ipv6 ? &io->peer_v6 : &io->peer_v4;
      if (!io->ipv6 && io->peer_v4.u.v4.addr == 0) SSL_TRACE_ERR("\t sockAddr NULL\n");
      n = ymra_socket_bsd_send_to(io->socket, buf, size, 0, to, (int32_t)io->peer_len);
    } else {
      n = ymra_socket_bsd_send(io->socket, buf, size, 0);
    }
    if (n >= 0) {
      r = n;
      break;
    }
    const int32_t err = ymra_socket_call_errno(io->socket);
    if (err == kErrNoSpace) {
      // A non-blocking caller is told to write again later; it may have to
      // read first for the peer to take more.
      if (io->nonblocking) {
        r = ssl_lib::kIoWant;
        break;
      }
      wait_for_room(io->socket);
      continue;
    }
    SSL_TRACE_INFO("Send: ret %d, err %d\n", (int)n, (int)err);
    r = map_error(err, false);
    break;
  }
  io->handshake = 0;
  return r;
}

int ymra_ssl_verify_cb(int preverify, ssl_lib::VerifyStore *store) {
  const int err = store ? ssl_lib::verify_store_error(store) : 0;
  char text[96];
  SSL_TRACE_INFO("In verification callback, error = %d, %s\n", err, ssl_lib::error_text(err, text, sizeof text));
  return preverify;
}

unsigned int ymra_ssl_psk_client_cb(ssl_lib::Conn *conn, const char *, char *identity, unsigned int identity_max,
                                    unsigned char *key, unsigned int key_max) {
  auto *io = static_cast<ymra_ssl_io_ctx *>(ssl_lib::conn_io_ctx(conn));
  const uint32_t owner = io ? io->owner : ssl_caller_owner();
  if (identity != nullptr && identity_max > 0) {
    char id[129];
    default_identity(id, sizeof id);
    const size_t n = std::min<size_t>(std::strlen(id), identity_max);
    std::memcpy(identity, id, n);
    identity[n] = '\0';
  }
  char text[kPskTextMax];
  const size_t len = ssl_cert_psk_text(owner, io ? io->ctxt : nullptr, text, sizeof text);
  if (len == 0 || key == nullptr) {
    SSL_TRACE_ERR("%s: no PSK item", __func__);
    return 0;
  }
  size_t key_at = 0;
  if (const void *colon = std::memchr(text, ':', len)) {
    const size_t id_len = (size_t)(static_cast<const char *>(colon) - text);
    if (identity != nullptr && identity_max > 0) {
      const size_t n = std::min<size_t>(id_len, identity_max);
      std::memcpy(identity, text, n);
      identity[n] = '\0';
    }
    key_at = id_len + 1;
  }
  unsigned int out = 0;
  for (size_t i = key_at; i + 1 < len && out < key_max; i += 2)
    key[out++] = (unsigned char)(hex_value(text[i]) << 4 | hex_value(text[i + 1]));
  volatile char *w = text;
  for (size_t i = 0; i < len; i++) w[i] = 0;
  return out;
}
