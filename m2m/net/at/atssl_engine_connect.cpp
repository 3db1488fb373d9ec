// The connect request of the IPSSL engine: the #SGACT context checked and
// held, the host resolved on it, the TCP connect (blocking, or in the
// background for connTo with the receive kick watching it), the handshake,
// and the engine's hold on the context that hears it go down.
#include <cstdio>
#include <cstring>

#include "atpdp.h"
#include "atsocket.h"
#include "atssl_engine_internal.h"
#include "ymra_rtc.h"
#include "ymra_socket.h"

namespace ipssl {

static void ipssl_pdpCallback(ymra_pdp_handle h, int32_t event, uint8_t cid, void *user);

// ---- connect --------------------------------------------------------------------

static bool ipssl_utils_config_ssl_param(int8_t id) {
  atssl_instance *in = nullptr;
  if (atssl_utils_get_var(ATSSL_VAR_INSTANCE, (uint32_t)id + 1, &in) != 1) {
    TRACE_ERR("[%s] ERROR geting AT SSL Storage pointer", __func__);
    return false;
  }
  if (!in) {
    TRACE_ERR("[%s] ERROR NULL  AT SSL Storage pointer", __func__);
    return false;
  }
  IPSSL_CONN_CFG &f = g_cfg[id];
  f.auth_mode = (uint8_t)in->auth_mode;
  f.cipher_suite = in->cipher_suite;
  f.SNI = in->SNI;
  f.skipHostMismatch = in->skipHostMismatch;
  f.equalizeTx = in->equalizeTx;
  f.defTo = in->defTo;
  f.pktSz = in->pktSz;
  f.maxTo = (uint32_t)in->maxTo * 10u;
  f.txTo = (uint8_t)in->txTo;
  f.SSLSRingMode = in->SSLSRingMode;
  f.NoCarrierMode = in->NoCarrierMode;
  f.version = (uint8_t)in->version;
  f.cid = in->cid;
  f.connTo = in->connTo;
  return true;
}

static void handshake(IPSSL_CONN &c, uint32_t handshake_ms) {
  IPSSL_CONN_CFG &f = cfg_of(c);
  // A budget (connTo) bounds every wait of the handshake as well.
  const uint32_t wait = c.timeout * 100u;
  socket_timeout(c.socket, (int32_t)(handshake_ms && handshake_ms < wait ? handshake_ms : wait));
  DoConnParam p{};
  p.socket = c.socket;
  p.ssl_id = (uint8_t)(c.connId + 1);
  p.caller = 1;
  std::snprintf(p.host, sizeof p.host, "%s", c.host);
  p.ram_ca = g_ram_valid ? &g_ram_ca : nullptr;
  p.handshake_timeout = handshake_ms;
  atsslhdl *h = nullptr;
  const int32_t rc = atssl_utils_do_ssl_conn(&p, &h);
  if (rc != 1) {
    TRACE_ERR("[%s] calling atssl_utils_do_ssl_conn FAIL returns %d", __func__, (int)rc);
    ipssl_handleSSLClosure(c, kSockFail, true);
    return;
  }
  c.tlsHandle = h;
  c.state = 3;
  c.ringPending = c.lastClosure = 0;
  c.sentBytes = c.receivedBytes = c.pendingBytes = 0;
  c.sendBufferFlag = 0;
  c.lastHostCount = 0;
  make_timers(c);
  if (c.connMode == 1) {
    c.mode = 3;
    ipssl_sendResult(kDone, c.connId);
  } else {
    ipssl_restartTimer(c, kIdle, f.maxTo);
    c.mode = 1;
    ipssl_sendResult(kOnline, c.connId);
  }
  ipssl_restartTimer(c, kRxKick, 5);
}

// The engine's own hold on the context: it hears the context go down. On
// false the handle, if one was opened, stays for the closure to release.
static bool ipssl_pdpActivate(IPSSL_CONN &c, uint8_t cid) {
  if (ymra_pdp_init(&c.pdpHandle, ipssl_pdpCallback, &c) != 1) {
    TRACE_ERR("[at_ftp_open_cb] Cannot init PDP handle");
    c.pdpHandle = nullptr;
    return false;
  }
  if (ymra_pdp_activate(c.pdpHandle, cid, nullptr, nullptr, nullptr, 0) != 1) {
    TRACE_ERR("[at_ftp_open_cb] Cannot activate CID: %d", (int)cid);
    return false;
  }
  return true;
}

static void new_connection(IPSSL_CONN &c, const ConnectReq &r) {
  const int8_t id = r.connId;
  ipssl_utils_config_ssl_param(id);
  IPSSL_CONN_CFG &f = g_cfg[id];
  uint8_t *up = nullptr;
  if (atpdp_utils_sgact_get_var(ATPDP_VAR_UP, f.cid, &up) != 1 || !up || *up != 1) {
    TRACE_ERR("[ipssl_doDSIP_SSLCON_REQ] PDP context is DOWN");
    ipssl_handleSSLClosure(c, kWrongState, false);
    return;
  }
  if (!ipssl_pdpActivate(c, f.cid)) {
    ipssl_handleSSLClosure(c, kWrongState, false);
    return;
  }
  c.closureType = r.closureType;
  c.state = 2;
  c.connMode = r.connMode;
  c.atPort = r.atPort;
  c.atHandle = r.atHandle;
  c.atInstance = r.atInstance;
  c.timeout = r.timeout ? r.timeout : f.defTo;
  c.port = r.port;
  std::snprintf(c.host, sizeof c.host, "%s", r.host ? r.host : "");
  YMRA_SOCKET_BSD_HOSTENT he{}, *res = nullptr;
  char buf[128 + ATSSL_HOST_MAX + 64];
  int32_t herr = 0;
  if (ymra_socket_bsd_get_host_by_name_2_r_cid(c.host, YMRA_AF_INET, &he, buf, sizeof buf, &res, &herr, f.cid) != 0 ||
      !res || res->h_addrtype != YMRA_AF_INET || !res->h_addr_list || !res->h_addr_list[0]) {
    TRACE_ERR("[%s] host not resolved %d", __func__, (int)herr);
    ipssl_handleSSLClosure(c, kNoHost, false);
    return;
  }
  std::memcpy(&c.address, res->h_addr_list[0], 4);
  c.socket = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_STREAM, YMRA_IPPROTO_TCP);
  TRACE_INFO("[ipssl_doDSIP_SSLCON_REQ] ymra_socket_bsd_socket %d", (int)c.socket);
  if (c.socket < 0) {
    c.socket = -1;
    ipssl_handleSSLClosure(c, kWrongState, false);
    return;
  }
  const int32_t one = 1;
  if (ymra_socket_bsd_set_sock_opt(c.socket, YMRA_SOL_SOCKET, 4, &one, sizeof one) != 0) {
    ipssl_handleSSLClosure(c, kSockFail, true);
    return;
  }
  if (ymra_socket_set_cid(c.socket, f.cid) != 0) {
    ipssl_handleSSLClosure(c, kWrongState, true);
    return;
  }
  bool nonblocking = false;
  if (f.connTo) nonblocking = ymra_socket_bsd_ioctl(c.socket, YMRA_FIONBIO, &one) == 0;
  // The engine packs the host's bytes itself (pktSz, txTo): a record goes
  // out as written, not held back for an acknowledgement.
  ymra_socket_bsd_set_sock_opt(c.socket, YMRA_IPPROTO_TCP, 1, &one, sizeof one);
  atsocket_utils_set_socket_window_size(c.socket);
  atsocket_utils_enable_selective_ack(c.socket);
  ymra_socket_addr to{};
  to.family = YMRA_AF_INET;
  to.port = ymra_socket_bsd_htons(c.port);
  to.u.v4.addr = c.address;
  if (ymra_socket_bsd_connect(c.socket, &to, 16) == 0) {
    if (nonblocking) {
      const int32_t zero = 0;
      ymra_socket_bsd_ioctl(c.socket, YMRA_FIONBIO, &zero);
    }
    // connTo bounds the whole set-up, the handshake included.
    handshake(c, f.connTo * 100u);
    return;
  }
  const int32_t e = ymra_socket_errno();
  TRACE_ERR("[ipssl_doDSIP_SSLCON_REQ] connect errno %d", (int)e);
  if (nonblocking && (e == kErrTimedOut || e == kErrWouldBlock || e == kErrInProgress)) {
    // Under way in the background: the receive kick watches it for connTo.
    ipssl_initTimer(c, kRxKick);
    ipssl_restartTimer(c, kRxKick, 1);
    c.startMono = now_ms();
    c.clock = ymra_rtc_open("/dev/rtc0", 0);
    ymra_rtc_unix t{};
    if (c.clock >= 0 && ymra_rtc_ioctl(c.clock, YMRA_RTC_GET_UNIX_TIME, (uintptr_t)&t, 0) == 0) {
      c.startSeconds = t.seconds;
      c.startMillis = t.milliseconds;
    }
    TRACE_INFO("[%s] connRefTimeV: secs %d, msecs %d", __func__, (int)c.startSeconds, (int)c.startMillis);
    return;
  }
  ipssl_handleSSLClosure(c, kSockFail, true);
}

// Time since the background connect began: by "/dev/rtc0", or by the
// system counter when the clock cannot be read (connTo must still end).
uint32_t elapsed_ms(IPSSL_CONN &c) {
  const uint64_t mono = now_ms() - c.startMono;
  ymra_rtc_unix t{};
  if (c.clock < 0 || ymra_rtc_ioctl(c.clock, YMRA_RTC_GET_UNIX_TIME, (uintptr_t)&t, 0) != 0) return (uint32_t)mono;
  const int64_t ms = ((int64_t)t.seconds - c.startSeconds) * 1000 + ((int64_t)t.milliseconds - c.startMillis);
  return ms < 0 ? (uint32_t)mono : (uint32_t)ms;
}

void do_connect(ConnectReq *r) {
  const int8_t id = r->connId;
  if (id < 0 || id >= (int8_t)ATSSL_ID_MAX) {
    ipssl_sendResult(kInvalidState, id);
  } else {
    IPSSL_CONN &c = g_conn[id];
    switch (c.state) {
      case 0:
        c.mode = 0;
        ipssl_sendResult(kDisabled, id);
        break;
      case 1:
        ipssl_stopTimers(c);
        c.mode = 0;
        if (r->subKind == 3) ipssl_sendResult(kBadSub1, id);
        else if (r->subKind != 0) ipssl_sendResult(kWrongState, id);
        else new_connection(c, *r);
        break;
      case 2: {
        if (r->subKind != 0 || r->host) {  // a second #SSLD while one dials
          ipssl_sendResult(kInvalidState, id);
          break;
        }
        // The background connect completed.
        const uint32_t el = elapsed_ms(c);
        const uint32_t budget = cfg_of(c).connTo * 100u;
        TRACE_INFO("[%s] elapsed time: %d", __func__, (int)el);
        if (c.clock >= 0) ymra_rtc_close(c.clock);
        c.clock = -1;
        ipssl_stopTimer(c, kRxKick);
        const int32_t zero = 0;
        ymra_socket_bsd_ioctl(c.socket, YMRA_FIONBIO, &zero);
        handshake(c, budget > el ? budget - el : 1);
        break;
      }
      case 3:
        if (r->subKind == 3) {
          c.connMode = 0;
          c.timeout = cfg_of(c).defTo;
          socket_timeout(c.socket, 100);
          c.mode = 1;
          ipssl_sendResult(kOnline, id);
          ipssl_restartTimer(c, kRxKick, 5);
        } else {
          ipssl_sendResult(kBadSub2, id);
        }
        break;
      default:
        c.mode = 0;
        ipssl_sendResult(kInvalidState, id);
        break;
    }
  }
  ymra_os_free(r->host);
  ymra_os_free(r);
}

static void ipssl_pdpCallback(ymra_pdp_handle h, int32_t event, uint8_t cid, void *user) {
  auto *c = static_cast<IPSSL_CONN *>(user);
  if (event != YMRA_PDP_EVENT_DOWN || !c || c->pdpHandle != h) return;
  // Another holder letting the cid go is no loss while the context is up.
  uint8_t *up = nullptr;
  if (atpdp_utils_sgact_get_var(ATPDP_VAR_UP, cid, &up) == 1 && up && *up == 1) return;
  c->lastClosure = 0;
  ipssl_send_closure_from_socket(*c);
}


}  // namespace ipssl
