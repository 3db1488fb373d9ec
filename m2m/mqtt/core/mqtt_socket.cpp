// The MQTT socket layer: the network interface over one socket of the
// module API's socket service (names resolved on the client's PDP
// context), TLS through the module's secure sockets, exact-length reads
// and writes with the core's result codes, and the packet reader that cuts
// the byte stream into packets. The layer keeps no lock: the core reads
// under its receive lock and writes under its send lock; the socket
// descriptor belongs to the socket context.
#include <algorithm>
#include <cstring>

#include "mqtt_client.h"
#include "mqtt_trace.h"
#include "mqttsn_client.h"
#include "ymra_os.h"
#include "ymra_socket.h"

namespace {

constexpr uint32_t kResolverBytes = 512;
constexpr int kResolveTries = 3;
constexpr int kWriteRetries = 200;
constexpr uint32_t kWriteRetryPauseMs = 300;
// A datagram that finds no buffer waits this long at most, then is
// dropped: MQTT-SN's exchanges have their own retries, and a flood that
// holds the stack's buffers must not hold the client's task for a minute.
constexpr uint32_t kDatagramWaitMs = 200, kDatagramPauseMs = 10;
constexpr int32_t kErrBusy = 16, kErrNoSpace = 24, kErrWouldBlock = 35;
constexpr int32_t kSoReuseAddr = 0x0004, kSoSndTimeo = 0x1005;
constexpr int32_t kMsgPeek = 2;

ymra_socket_timeval to_timeval(int32_t ms) {
  ymra_socket_timeval tv{};
  if (ms <= 0) {
    tv.usec = 100;
  } else {
    tv.sec = ms / 1000;
    tv.usec = (ms % 1000) * 1000;
  }
  return tv;
}

int32_t sol_set(int32_t fd, int32_t name, const void *v, int32_t len) {
  return ymra_socket_bsd_set_sock_opt(fd, YMRA_SOL_SOCKET, name, v, len);
}

int32_t so_error(int32_t fd) {
  int32_t err = 0, len = 4;
  ymra_socket_bsd_get_sock_opt(fd, YMRA_SOL_SOCKET, YMRA_SO_ERROR, &err, &len);
  return err;
}

// One resolution of host for family on the context's PDP context id.
bool resolve(MqttSocketCtx *s, const char *host, int32_t family, uint16_t port, char *work) {
  YMRA_SOCKET_BSD_HOSTENT he{}, *result = nullptr;
  int32_t err = 0;
  if (ymra_socket_bsd_get_host_by_name_2_r_cid(host, family, &he, work, kResolverBytes, &result, &err, s->pdp_cid) !=
          0 ||
      !result || result->h_addrtype != family || !result->h_addr_list || !result->h_addr_list[0])
    return false;
  std::memset(&s->addr, 0, sizeof s->addr);
  s->addr.family = static_cast<uint8_t>(family);
  s->addr.port = ymra_socket_bsd_htons(port);
  if (family == YMRA_AF_INET6) {
    s->addr.len = 28;
    std::memcpy(s->addr.u.v6.addr, result->h_addr_list[0], 16);
  } else {
    s->addr.len = 16;
    std::memcpy(&s->addr.u.v4.addr, result->h_addr_list[0], 4);
  }
  return true;
}

// Resolves, creates the socket and connects it; the names of the traces
// differ between TCP and UDP.
int32_t net_connect(MqttSocketCtx *s, const char *host, uint16_t port, int32_t timeout_ms, bool udp) {
  const char *who = udp ? "SN_NetConnect" : "NetConnect";
  if (!s || !host) return MQTT_CODE_ERROR_BAD_ARG;
  MQTT_INFO("%s: Host %s, Port %u, Timeout %d ms, pdp = %d\n", who, host, (unsigned)port, (int)timeout_ms,
            (int)s->pdp_cid);
  int32_t rc = MQTT_CODE_ERROR_NETWORK;
  if (s->stat == 0) {
    std::memset(&s->addr, 0, sizeof s->addr);
    char *work = static_cast<char *>(ymra_os_malloc(kResolverBytes));
    if (!work) return MQTT_CODE_ERROR_NETWORK;
    bool found = false;
    for (int i = 0; i < kResolveTries && !found; i++) {
      // Without a PDP handle, and always for the datagram socket, IPv4.
      if (!s->pdp || udp) {
        if (!s->pdp && i == 0 && !udp) MQTT_INFO("PDP handle is NULL. Initiating IPV4 connection\n");
        found = resolve(s, host, YMRA_AF_INET, port, work);
        continue;
      }
      uint8_t v6[16];
      uint32_t v4 = 0;
      if (ymra_pdp_get_addresses(s->pdp, s->pdp_cid, 1, v6) == 1) found = resolve(s, host, YMRA_AF_INET6, port, work);
      if (!found && ymra_pdp_get_addresses(s->pdp, s->pdp_cid, 0, &v4) == 1)
        found = resolve(s, host, YMRA_AF_INET, port, work);
    }
    ymra_os_free(work);
    if (!found) {
      MQTT_ERR("%s: address not resolve: %d\n", who, (int)rc);
      return MQTT_CODE_ERROR_NETWORK;
    }
    s->fd = ymra_socket_bsd_socket(s->addr.family, udp ? PLIX_SOCK_DGRAM : PLIX_SOCK_STREAM, udp ? 17 : 6);
    if (s->fd < 0) {
      MQTT_ERR("%s: invalid socket\n", who);
      s->fd = -1;
      return MQTT_CODE_ERROR_NETWORK;
    }
    s->stat = 1;
  }
  if (s->stat != 1) return MQTT_CODE_ERROR_NETWORK;
  const int32_t on = 1;
  const ymra_socket_timeval tv = to_timeval(timeout_ms);
  int32_t soerr = 0;
  bool ok = sol_set(s->fd, kSoReuseAddr, &on, 4) == 0 && sol_set(s->fd, kSoSndTimeo, &tv, sizeof tv) == 0;
  if (ok && ymra_socket_set_cid(s->fd, s->pdp_cid) != 0) {
    MQTT_ERR("Socket Error - ymra_socket_set_cid\n");
    ok = false;
  }
  if (ok && ymra_socket_bsd_connect(s->fd, &s->addr, s->addr.family == YMRA_AF_INET6 ? 28 : 16) != 0) {
    soerr = so_error(s->fd);
    ok = false;
  }
  if (ok) {
    s->datagram = udp ? 1 : 0;
    return 0;
  }
  ymra_socket_bsd_close(s->fd);
  s->fd = -1;
  s->stat = 0;
  if (udp)
    MQTT_ERR("SN_NetConnect Failed: Rc=%d, so_error=%d\n", (int)rc, (int)soerr);
  else
    MQTT_ERR("NetConnect: Rc=%d, SoErr=%d\n", (int)rc, (int)soerr);
  return MQTT_CODE_ERROR_NETWORK;
}

int32_t NetConnect(void *ctx, const char *host, uint16_t port, int32_t timeout_ms) {
  return net_connect(static_cast<MqttSocketCtx *>(ctx), host, port, timeout_ms, false);
}

// Bytes received ahead into buf, at most len; what was taken.
int32_t take_ahead(MqttSocketCtx *s, uint8_t *buf, int32_t len) {
  const int32_t n = std::min<int32_t>(len, s->ahead_len - s->ahead_pos);
  if (n <= 0) return 0;
  std::memcpy(buf, s->ahead + s->ahead_pos, static_cast<size_t>(n));
  s->ahead_pos = static_cast<uint16_t>(s->ahead_pos + n);
  if (s->ahead_pos == s->ahead_len) s->ahead_pos = s->ahead_len = 0;
  return n;
}

int32_t net_read(void *ctx, uint8_t *buf, int32_t len, int32_t timeout_ms, bool peek) {
  auto *s = static_cast<MqttSocketCtx *>(ctx);
  if (!s || !buf || len < 1 || s->fd < 0) return MQTT_CODE_ERROR_BAD_ARG;
  ymra_socket_fd_set rd, ex;
  // A stream read takes what was received ahead first; a datagram or a
  // peek never reads ahead.
  const bool stream = !s->datagram && !peek;
  int32_t got = stream ? take_ahead(s, buf, len) : 0, rc = got;
  bool timed_out = false;
  while (got < len) {
    ymra_socket_bsd_fd_zero(&rd);
    ymra_socket_bsd_fd_zero(&ex);
    // A disconnect on another task may have closed the socket since the
    // last select: empty sets would sleep out the whole time-out.
    if (ymra_socket_bsd_fd_set(s->fd, &rd) != 0 || ymra_socket_bsd_fd_set(s->fd, &ex) != 0) {
      rc = -1;
      break;
    }
    const ymra_socket_timeval tv = to_timeval(timeout_ms);
    rc = ymra_socket_bsd_select(s->fd + 1, &rd, nullptr, &ex, &tv);
    if (rc < 1) {
      timed_out = rc == 0;
      break;
    }
    if (ymra_socket_bsd_fd_isset(s->fd, &ex)) {
      rc = -1;
      break;
    }
    if (!ymra_socket_bsd_fd_isset(s->fd, &rd)) continue;
    // A datagram is read whole in one receive; a peek does not consume. A
    // stream read shorter than the area receives into it and takes its
    // part from there.
    const bool ahead = stream && len - got < static_cast<int32_t>(sizeof s->ahead);
    const int32_t n = ahead ? ymra_socket_bsd_recv(s->fd, s->ahead, sizeof s->ahead, 0)
                            : ymra_socket_bsd_recv(s->fd, buf + got, len - got, peek ? kMsgPeek : 0);
    if (n < 1) {
      rc = -1;
      break;
    }
    if (ahead) {
      s->ahead_pos = 0;
      s->ahead_len = static_cast<uint16_t>(n);
      got += take_ahead(s, buf + got, len - got);
    } else {
      got += n;
    }
    rc = got;
    if (peek) break;
  }
  if (timed_out) return MQTT_CODE_ERROR_TIMEOUT;
  if (rc >= 0) return got;
  const int32_t err = so_error(s->fd);
  if (err == 0) return 0;  // the peer closed the connection
  MQTT_ERR("NetRead: Error %d\n", (int)err);
  return MQTT_CODE_ERROR_NETWORK;
}

int32_t NetRead(void *ctx, uint8_t *buf, int32_t len, int32_t timeout_ms) {
  return net_read(ctx, buf, len, timeout_ms, false);
}

int32_t NetWrite(void *ctx, const uint8_t *buf, int32_t len, int32_t timeout_ms) {
  auto *s = static_cast<MqttSocketCtx *>(ctx);
  if (!s || !buf || len < 1 || s->fd < 0) return MQTT_CODE_ERROR_BAD_ARG;
  const ymra_socket_timeval tv = to_timeval(timeout_ms);
  sol_set(s->fd, kSoSndTimeo, &tv, sizeof tv);
  int32_t sent = 0, rc = 0;
  const int tries_max = s->datagram ? int(kDatagramWaitMs / kDatagramPauseMs) : kWriteRetries;
  const uint32_t pause_ms = s->datagram ? kDatagramPauseMs : kWriteRetryPauseMs;
  for (int tries = 0; sent < len && tries < tries_max; tries++) {
    rc = ymra_socket_bsd_send(s->fd, buf + sent, len - sent, 0);
    if (rc > 0) {
      sent += rc;
      MQTT_INFO("Socket send done, rc: %d, remailing len = %d \n", (int)rc, (int)(len - sent));
      continue;
    }
    if (rc == 0) break;
    // The AT commands write from a firmware task, which has no task error.
    const int32_t err = ymra_socket_call_errno(s->fd);
    if (err == 0) {
      MQTT_INFO("Socket Error is zero\n");
      rc = 0;
    } else if (err == kErrBusy || err == kErrNoSpace || err == kErrWouldBlock) {
      MQTT_INFO("Write failed count: %d, error: %d\n", tries, (int)err);
    } else {
      MQTT_ERR("NetWrite: Error %d\n", (int)err);
      return MQTT_CODE_ERROR_NETWORK;
    }
    ymra_os_taskSleep(ymra_os_ms2ticks(pause_ms));
  }
  if (s->datagram && sent < len) MQTT_ERR("SN NetWrite: no buffer within %u ms, datagram dropped\n", unsigned(kDatagramWaitMs));
  return sent == len ? len : rc;
}

int32_t NetDisconnect(void *ctx) {
  auto *s = static_cast<MqttSocketCtx *>(ctx);
  if (s && s->fd >= 0) ymra_socket_bsd_close(s->fd);
  if (s) {
    s->fd = -1;
    s->stat = 0;
    s->ahead_pos = s->ahead_len = 0;
  }
  return 0;
}

int32_t map_tls(int32_t rc) {
  if (rc >= 0) return rc;
  switch (rc) {
    case -8: return MQTT_CODE_ERROR_MEMORY;
    case -54: return MQTT_CODE_ERROR_NETWORK;
    case -13: return MQTT_CODE_ERROR_TIMEOUT;
    default: return MQTT_CODE_ERROR_BAD_ARG;
  }
}

int32_t fd_of(MqttClient *c) { return static_cast<MqttSocketCtx *>(c->net->context)->fd; }

int32_t tls_connect(MqttClient *c, int32_t timeout_ms) {
  if (!c->tls_config || !c->tls_ctxt) {
    MQTT_ERR("Invalid SSL handles\n");
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  const int32_t fd = fd_of(c);
  if (fd < 0) {
    MQTT_ERR("MQTT invalid socket id\n");
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  const int32_t blocking = 0;
  MQTT_INFO("MQTT Socket Blocking set : %d\n", (int)ymra_socket_bsd_ioctl(fd, YMRA_FIONBIO, &blocking));
  // The secure socket takes the handshake's read time-out from the
  // socket: as long as any other read of the client.
  const ymra_socket_timeval tv = to_timeval(timeout_ms);
  sol_set(fd, YMRA_SO_RCVTIMEO, &tv, sizeof tv);
  int32_t err = 0;
  c->tls = ymra_ssl_secure_socket(c->tls_config, c->tls_ctxt, fd, &err);
  MQTT_INFO("MQTT Secure socket done : %d\n", (int)err);
  if (err != 0 || !c->tls) {
    MQTT_ERR("MQTT Secure socket failed : %d\n", (int)err);
    c->tls = nullptr;
    return MQTT_CODE_ERROR_TLS_CONNECT;
  }
  const int32_t rc = ymra_ssl_connect(c->tls);
  if (rc != 0) {
    MQTT_ERR("MQTT SSL con Failure: %d\n", (int)rc);
    return MQTT_CODE_ERROR_TLS_CONNECT;
  }
  c->flags |= MQTT_CLIENT_FLAG_IS_TLS;
  return 0;
}

// One read or write at the client's position; TLS sets the socket's
// time-out option before every call.
int32_t io_once(MqttClient *c, uint8_t *buf, int32_t len, int32_t timeout_ms, bool write) {
  c->io_timeout_ms = timeout_ms;
  if (c->flags & MQTT_CLIENT_FLAG_IS_TLS) {
    ymra_socket_timeval tv{};
    tv.sec = timeout_ms / 1000;
    MQTT_INFO("MQTT setsockopt rcvtimeo %d\n", (int)tv.sec);
    if (sol_set(fd_of(c), write ? kSoSndTimeo : YMRA_SO_RCVTIMEO, &tv, sizeof tv) != 0) return MQTT_CODE_ERROR_BAD_ARG;
    const int32_t rc = write ? ymra_ssl_write(c->tls, buf, len) : ymra_ssl_read(c->tls, buf, len);
    MQTT_INFO(write ? "MqttSocket_write: %d\n" : "MqttSocket_Read: %d\n", (int)rc);
    return map_tls(rc);
  }
  return write ? c->net->write(c->net->context, buf, len, timeout_ms) : c->net->read(c->net->context, buf, len, timeout_ms);
}

int32_t exact_io(MqttClient *c, uint8_t *buf, int32_t len, int32_t timeout_ms, bool write) {
  int32_t &pos = write ? c->write_pos : c->read_pos;
  if (pos >= len) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  while (pos < len) {
    const int32_t rc = io_once(c, buf + pos, len - pos, timeout_ms, write);
    if (rc != 0 && rc != MQTT_CODE_CONTINUE)
      MQTT_INFO(write ? "MqttSocket_Write: Len=%d, Rc=%d\n" : "MqttSocket_Read: Len=%d, Rc=%d\n", (int)len, (int)rc);
    if (rc < 1) return rc;
    pos += rc;
  }
  pos = 0;
  return len;
}

}  // namespace

extern "C" {

int32_t MqttClientNet_Init(MqttNet *net, void *owner) {
  if (!net) return 0;
  auto *s = static_cast<MqttSocketCtx *>(ymra_os_calloc(sizeof(MqttSocketCtx)));
  if (!s) return MQTT_CODE_ERROR_MEMORY;
  s->fd = -1;
  s->pdp_cid = net->pdp_cid;
  s->pdp = net->pdp;
  s->owner = owner;
  net->context = s;
  net->connect = NetConnect;
  net->read = NetRead;
  net->write = NetWrite;
  net->disconnect = NetDisconnect;
  return 0;
}

int32_t MqttClientNet_DeInit(MqttNet *net) {
  if (!net) return 0;
  if (net->context) ymra_os_free(net->context);
  std::memset(net, 0, sizeof *net);
  return 0;
}

int32_t MqttSocket_Connect(MqttClient *c, const char *host, uint16_t port, int32_t timeout_ms, int32_t use_tls) {
  if (!c || !c->net || !c->net->connect) return MQTT_CODE_ERROR_BAD_ARG;
  int32_t rc = 0;
  if (!(c->flags & MQTT_CLIENT_FLAG_IS_CONNECTED)) {
    if (port == 0) port = use_tls ? MQTT_TLS_PORT : MQTT_DEFAULT_PORT;
    rc = c->net->connect(c->net->context, host, port, timeout_ms);
    if (rc < 0) return rc;
    c->flags |= MQTT_CLIENT_FLAG_IS_CONNECTED;
  }
  if (use_tls) {
    rc = tls_connect(c, timeout_ms);
    if (rc < 0) {
      MQTT_ERR("MqttSocket_TlsConnect Error %d\n", (int)rc);
      MqttSocket_Disconnect(c);
    }
  }
  MQTT_INFO("MqttSocket_Connect: Rc=%d\n", (int)rc);
  return rc < 0 ? MQTT_CODE_ERROR_NETWORK : rc;
}

int32_t MqttSocket_Disconnect(MqttClient *c) {
  if (!c) return MQTT_CODE_ERROR_BAD_ARG;
  int32_t rc = 0;
  if ((c->flags & MQTT_CLIENT_FLAG_IS_TLS) || c->tls) {
    const int32_t s = c->tls ? ymra_ssl_shutdown(c->tls) : 0;
    c->tls = nullptr;
    if (s != 0) {
      MQTT_ERR("SSL shutdown failed: %d\n", (int)s);
      rc = MQTT_CODE_ERROR_NETWORK;
    }
  }
  c->flags &= ~MQTT_CLIENT_FLAG_IS_TLS;
  if (c->net && c->net->disconnect && c->net->disconnect(c->net->context) < 0) rc = MQTT_CODE_ERROR_NETWORK;
  c->flags &= ~MQTT_CLIENT_FLAG_IS_CONNECTED;
  MQTT_INFO("MqttSocket_Disconnect: Rc=%d\n\n", (int)rc);
  return rc;
}

int32_t MqttSocket_Read(MqttClient *c, uint8_t *buf, int32_t len, int32_t timeout_ms) {
  if (!c || !c->net || !c->net->read || !buf || len < 1) return MQTT_CODE_ERROR_BAD_ARG;
  MQTT_INFO("MqttSocket_Read: Len=%d, timeout=%d\n", (int)len, (int)timeout_ms);
  return exact_io(c, buf, len, timeout_ms, false);
}

int32_t MqttSocket_Write(MqttClient *c, const uint8_t *buf, int32_t len, int32_t timeout_ms) {
  if (!c || !c->net || !c->net->write || !buf || len < 1) return MQTT_CODE_ERROR_BAD_ARG;
  return exact_io(c, const_cast<uint8_t *>(buf), len, timeout_ms, true);
}

int32_t MqttPacket_Read(MqttClient *c, uint8_t *buf, int32_t buf_len, int32_t timeout_ms) {
  if (!c || !buf || buf_len < 2) return MQTT_CODE_ERROR_BAD_ARG;
  if (c->fault) return c->fault;
  int32_t rc = 0;
  // State 0: the type byte and the first length byte.
  c->read_pos = 0;
  c->header_len = 2;
  c->remain_len = 0;
  c->read_stat = 0;
  rc = MqttSocket_Read(c, buf, 2, timeout_ms);
  if (rc != 2) rc = rc < 0 ? rc : MQTT_CODE_ERROR_NETWORK;
  // State 1: the further length bytes, at most three in all.
  if (rc == 2) {
    c->read_stat = 1;
    while (buf[c->header_len - 1] & 0x80) {
      if (c->header_len >= 4) {
        rc = MQTT_CODE_ERROR_MALFORMED_DATA;
        break;
      }
      const int32_t n = MqttSocket_Read(c, buf + c->header_len, 1, timeout_ms);
      if (n != 1) {
        rc = n < 0 ? n : MQTT_CODE_ERROR_NETWORK;
        break;
      }
      c->header_len++;
    }
  }
  if (rc >= 0) {
    const int32_t n = MqttDecode_RemainLen(buf + 1, c->header_len - 1, &c->remain_len);
    if (n < 0) rc = n;
  }
  // State 2: the body, up to the buffer's end. Only a PUBLISH may be longer
  // than the buffer (its payload is read piecewise by the delivery); any
  // other packet that long would leave its rest to be parsed as packets.
  if (rc >= 0) {
    c->read_stat = 2;
    const int32_t room = buf_len - c->header_len;
    const int32_t want = c->remain_len < room ? c->remain_len : room;
    if ((buf[0] >> 4) != MQTT_PACKET_TYPE_PUBLISH && c->remain_len > room) {
      rc = MQTT_CODE_ERROR_MALFORMED_DATA;
    } else if (want > 0) {
      const int32_t n = MqttSocket_Read(c, buf + c->header_len, want, timeout_ms);
      rc = n == want ? n : (n < 0 ? n : MQTT_CODE_ERROR_NETWORK);
    } else {
      rc = 0;
    }
  }
  c->read_stat = 0;
  c->read_pos = 0;
  if (rc < 0) {
    if (c->net_error_cb) c->net_error_cb(c, rc, c->net_error_ctx);
    return rc;
  }
  c->last_len = c->header_len + (c->remain_len < buf_len - c->header_len ? c->remain_len : buf_len - c->header_len);
  return c->last_len;
}

}  // extern "C"

// ---- the datagram interface of MQTT-SN -------------------------------------------------
namespace {

int32_t SN_NetConnect(void *ctx, const char *host, uint16_t port, int32_t timeout_ms) {
  return net_connect(static_cast<MqttSocketCtx *>(ctx), host, port, timeout_ms, true);
}

int32_t NetPeek(void *ctx, uint8_t *buf, int32_t len, int32_t timeout_ms) {
  return net_read(ctx, buf, len, timeout_ms, true);
}

}  // namespace

extern "C" {

int32_t SN_ClientNet_Init(MqttNet *net, void *owner) {
  const int32_t rc = MqttClientNet_Init(net, owner);
  if (rc == 0 && net) {
    net->connect = SN_NetConnect;
    net->peek = NetPeek;
  }
  return rc;
}

int32_t MqttSocket_Peek(MqttClient *c, uint8_t *buf, int32_t len, int32_t timeout_ms) {
  if (!c || !c->net || !c->net->peek || !buf || len < 1) return MQTT_CODE_ERROR_BAD_ARG;
  if (c->read_pos >= len) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  const int32_t rc = c->net->peek(c->net->context, buf, len, timeout_ms);
  if (rc < 1) return rc;
  MQTT_INFO("MqttSocket_Peek: Len=%d, Rc=%d\n", (int)len, (int)rc);
  c->read_pos = 0;
  return rc;
}

}  // extern "C"
