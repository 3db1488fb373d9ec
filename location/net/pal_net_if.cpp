// One TCP (optionally TLS) stream of the location engine over its own
// data call. The object owns its socket and secure-socket object and
// releases both on destruction, on every path.
#include "pal_net_if.h"

#include <string.h>

#include "dss.h"
#include "loc_util.h"
#include "msg.h"
#include "plix_socket.h"
#include "plix_ssl.h"

#define NET_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace {

constexpr int32_t kSockLevel = -1;
constexpr int32_t kOptKeepAliveIdle = 0x2008, kOptKeepAliveInterval = 0x2009, kOptKeepAliveCount = 0x2010;
constexpr int32_t kOptSendTimeout = 0x1005, kOptReceiveTimeout = 0x1006;
constexpr int32_t kOptTcpKeepAlive = 0x2005;
constexpr int32_t kOptBindCall = 0x10000, kOptBindFlag = 0x20000;
constexpr uint32_t kTimeoutCapSec = 300;
constexpr uint32_t kKeepAliveMinTimeoutSec = 55, kKeepAliveTimeoutSec = 65;
constexpr uint16_t kTlsProtocol = 0x33;
constexpr int32_t kHandshakeChecked = -20007;

int setInt(int32_t s, int32_t name, int32_t value) { return plix_setsockopt(s, kSockLevel, name, &value, sizeof value); }

}  // namespace

PalNetIf::PalNetIf(bool tls, LocNetIface *net, const PalNetIfOptions &options)
    : tls_(tls), net_(net), options_(options) {}

PalNetIf::~PalNetIf() {
  if (tls_) tearDownTls();
  closeSocket();
}

// The connection goes before its socket closes: a socket closed first
// would still name the connection when its close completes.
void PalNetIf::tearDownTls() {
  if (sslCon_ != 0 && plix_Net_SSL_Shutdown(sslCon_) != 0) NET_LOG("PalNetIf: TLS shutdown failed");
  if (sslObj_ != 0) {
    if (plix_Net_SSL_Obj_Free(sslObj_) != 0) NET_LOG("PalNetIf: TLS object free failed");
  } else {
    NET_LOG("PalNetIf: no TLS object");
  }
  sslCon_ = sslObj_ = 0;
}

void PalNetIf::closeSocket() {
  if (socket_ >= 0) plix_socketclose(socket_);
  socket_ = -1;
}

int PalNetIf::resolve(const char *host, uint16_t port) {
  NET_LOG("PalNetIf::resolve %s", host ? host : "");
  host_ = host ? host : "";
  if (net_ == nullptr || net_->resolveToSockAddr(host_.c_str(), addr_, &addrLen_, port) != 1) return PAL_NET_ERR_RESOLVE;
  return PAL_NET_OK;
}

int PalNetIf::openSocket() {
  uint32_t t = options_.receiveTimeoutSec;
  uint16_t family = 0;
  memcpy(&family, addr_, 2);
  const int32_t s = plix_socket(family, PLIX_SOCK_STREAM, 0);
  if (s < 0 || addrLen_ == 0) {
    NET_LOG("PalNetIf: socket refused");
    return PAL_NET_ERR_SOCKET;
  }
  socket_ = s;
  if (options_.keepAlive) {
    if (setInt(s, kOptKeepAliveIdle, 5) != 0 || setInt(s, kOptKeepAliveInterval, 5) != 0 ||
        setInt(s, kOptKeepAliveCount, 10) != 0)
      return PAL_NET_ERR_SOCKET;
    if (t < kKeepAliveMinTimeoutSec) {
      NET_LOG("PalNetIf: time-out %u s raised to %u s for keep-alive", (unsigned)t, (unsigned)kKeepAliveTimeoutSec);
      t = kKeepAliveTimeoutSec;
    }
  }
  timeoutSec_ = t < kTimeoutCapSec ? t : kTimeoutCapSec;
  const plix_timeval tv{(int32_t)timeoutSec_, 0};
  if (plix_setsockopt(s, kSockLevel, kOptReceiveTimeout, &tv, sizeof tv) != 0 ||
      plix_setsockopt(s, kSockLevel, kOptSendTimeout, &tv, sizeof tv) != 0)
    return PAL_NET_ERR_SOCKET;
  if (net_ != nullptr && net_->bindsToCall()) {
    const uint32_t h = net_->handle();
    const uint8_t flag = 2;
    if (plix_setsockopt(s, kSockLevel, kOptBindCall, &h, sizeof h) != 0 ||
        plix_setsockopt(s, kSockLevel, kOptBindFlag, &flag, 1) != 0)
      return PAL_NET_ERR_SOCKET;
  }
  return PAL_NET_OK;
}

int PalNetIf::setupTls() {
  if (sslObj_ != 0) {
    NET_LOG("PalNetIf: TLS already set up");
    return PAL_NET_ERR_TLS;
  }
  sslObj_ = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
  if (sslObj_ == 0) return PAL_NET_ERR_TLS;
  uint8_t *ca = nullptr;
  uint32_t caLen = 0;
  if (loc_util_read_file(options_.caPath, &ca, &caLen) != 0 || ca == nullptr) {
    NET_LOG("PalNetIf: CA list %s not read", options_.caPath);
    return PAL_NET_ERR_TLS;
  }
  int32_t rc = -2;
  if (caLen != 0) {
    const plix_ssl_blob blob{ca, caLen};
    const plix_ssl_blob *list[1] = {&blob};
    plix_ssl_cert_info info{};
    info.type = SSL_CERT_TYPE_CA;
    info.u.ca.count = 1;
    info.u.ca.certs = list;
    rc = SSL_cert_convert_and_store(&info, options_.caStoreName);
  }
  delete[] ca;
  if (rc != 0) {
    NET_LOG("PalNetIf: CA list not stored (%d)", (int)rc);
    return PAL_NET_ERR_TLS;
  }
  if (SSL_cert_load(sslObj_, SSL_CERT_TYPE_CA, options_.caStoreName) != 0) return PAL_NET_ERR_TLS;
  sslCon_ = plix_Net_SSL_Con_New(sslObj_, PLIX_SSL_TRANSPORT_TLS);
  if (sslCon_ == 0) return PAL_NET_ERR_TLS;
  // The server must chain to the list and name the host asked for, and a
  // failed check ends the handshake.
  plix_ssl_config cfg{};
  cfg.protocol = kTlsProtocol;
  cfg.policy[0] = 1; /* domain check */
  cfg.policy[1] = 0; /* no validity check: the time may not be known yet */
  cfg.policy[2] = 1; /* alert on failure */
  const size_t n = host_.size() < 63 ? host_.size() : 63;
  memcpy(cfg.policy + 3, host_.data(), n);
  cfg.server_name = host_.c_str();
  cfg.server_name_len = (uint16_t)host_.size();
  if ((rc = plix_Net_SSL_Configure(sslCon_, &cfg)) != 0) {
    NET_LOG("PalNetIf: TLS configuration refused (%d)", (int)rc);
    return PAL_NET_ERR_TLS;
  }
  return PAL_NET_OK;
}

int PalNetIf::connect() {
  if (socket_ < 0) return PAL_NET_ERR_SOCKET;
  if (setInt(socket_, kOptTcpKeepAlive, 4) != 0) return PAL_NET_ERR_SOCKET;
  if (plix_connect(socket_, addr_, (int32_t)addrLen_) != 0) {
    NET_LOG("PalNetIf: connect failed, error %d", (int)plix_errno(socket_));
    closeSocket();
    return PAL_NET_ERR_CONNECT;
  }
  if (!tls_) return PAL_NET_OK;
  int rc = setupTls();
  if (rc == PAL_NET_OK && plix_Net_SSL_Fd_Set(sslCon_, socket_) != 0) rc = PAL_NET_ERR_TLS;
  if (rc == PAL_NET_OK) {
    const int32_t hs = plix_Net_SSL_Connect(sslCon_);
    if (hs == kHandshakeChecked) {
      NET_LOG("PalNetIf: TLS handshake done");
    } else {
      NET_LOG("PalNetIf: TLS handshake failed (%d)", (int)hs);
      rc = PAL_NET_ERR_TLS;
    }
  }
  if (rc != PAL_NET_OK) {
    tearDownTls();
    tls_ = false;
    closeSocket();
  }
  return rc;
}

int PalNetIf::send(const void *data, uint32_t length) {
  if (socket_ < 0) return PAL_NET_ERR_SEND;
  if (net_ != nullptr && net_->bindsToCall()) {
    uint32_t mtu = 0;
    if (dss_get_link_mtu(net_->handle(), &mtu) != 0 || length > mtu) {
      NET_LOG("PalNetIf: %u bytes refused, link MTU %u", (unsigned)length, (unsigned)mtu);
      return PAL_NET_ERR_SEND;
    }
  }
  const int32_t n = tls_ ? plix_Net_SSL_Write(sslCon_, data, (int32_t)length)
                         : plix_send(socket_, data, (int32_t)length, 0);
  if (n != (int32_t)length) {
    NET_LOG("PalNetIf: sent %d of %u bytes", (int)n, (unsigned)length);
    if (tls_) tearDownTls();
    tls_ = false;
    closeSocket();
    return PAL_NET_ERR_SEND;
  }
  return PAL_NET_OK;
}

int PalNetIf::receive(void *buffer, uint32_t length) {
  if (socket_ < 0) return -1;
  return tls_ ? plix_Net_SSL_Read(sslCon_, buffer, (int32_t)length) : plix_recv(socket_, buffer, (int32_t)length, 0);
}
