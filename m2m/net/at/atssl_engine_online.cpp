// Online mode of the IPSSL engine: the host's bytes from the AT port to
// the server in packets of pktSz (a full packet at once, a partial one
// after txTo of host silence), the server's bytes to the port as far as
// its room goes, and the escape that hands the port back once it drained.
#include <cstring>

#include "atssl_engine_internal.h"
#include "ymra_socket.h"

namespace ipssl {

// ---- online data ----------------------------------------------------------------------

int32_t host_waiting(const IPSSL_CONN &c) {
  const int32_t n = ymra_atp_rx(c.atHandle, (uint8_t)c.atInstance, nullptr, -1);
  return n < 0 ? 0 : n;
}

void online_send(IPSSL_CONN &c, uint8_t flush) {
  IPSSL_CONN_CFG &f = cfg_of(c);
  if (c.atPort == 0) return ipssl_restartTimer(c, kTxKick, 5);
  if (f.pktSz == 0) f.pktSz = 300;
  const int32_t avail = host_waiting(c);
  if (avail != c.lastHostCount) {
    c.lastHostCount = (uint16_t)avail;
    c.hostSeenMs = now_ms();
    ipssl_restartTimer(c, kIdle, f.maxTo);
  }
  if (avail == 0 && c.txBuffered == 0) {
    if (c.state == 5) {
      ipssl_stopTimers(c);
      return ipssl_forceClosureOnline(c);
    }
    return ipssl_restartTimer(c, kTxKick, 5);
  }
  // A partial packet goes txTo after the host's last byte: passes that
  // find no new bytes (transmit kicks) leave its deadline where it is.
  if (avail + c.txBuffered < f.pktSz && !flush) return ipssl_startTimerFrom(c, kTxTimeout, c.hostSeenMs, f.txTo);
  if (!c.txBuffer) {
    c.txBuffer = static_cast<uint8_t *>(ymra_os_malloc(f.pktSz));
    if (!c.txBuffer) return ipssl_restartTimer(c, kTxKick, 5);
    c.txBuffered = 0;
  }
  const uint32_t room = f.pktSz - c.txBuffered;
  const uint32_t want = (uint32_t)avail < room ? (uint32_t)avail : room;
  int32_t got = 0;
  if (want) {
    got = ymra_atp_rx(c.atHandle, (uint8_t)c.atInstance, c.txBuffer + c.txBuffered, (int32_t)want);
    if (got > 0) c.txBuffered = (uint16_t)(c.txBuffered + got);
  }
  socket_timeout(c.socket, 100);
  int32_t w = atssl_utils_write(c.tlsHandle, c.txBuffer, c.txBuffered);
  if (w == 0) w = c.txBuffered;
  if (w < 0) {
    const int32_t e = ymra_socket_errno();
    TRACE_ERR("[ipssl_doDSIP_SSLENC_REQ] errno %d", (int)e);
    if (w == YMRA_SSL_ERR_WOULD_BLOCK || e == kErrTimedOut || e == kErrWouldBlock || e == kErrNoSpace)
      return ipssl_restartTimer(c, flush ? kTxTimeout : kTxKick, 10);
    c.lastClosure = 1;
    return ipssl_forceClosureOnline(c);
  }
  c.sentBytes += (uint32_t)w;
  c.sendBufferFlag = 1;
  std::memmove(c.txBuffer, c.txBuffer + w, c.txBuffered - (uint32_t)w);
  c.txBuffered = (uint16_t)(c.txBuffered - w);
  if (c.txBuffered == 0) {
    ymra_os_free(c.txBuffer);
    c.txBuffer = nullptr;
  }
  ipssl_restartTimer(c, kTxKick, f.equalizeTx && f.txTo ? f.txTo : 1);
  // What this pass left on the port was seen now or before; bytes that came
  // during the write are new.
  const int32_t left = host_waiting(c);
  if (left > avail - (got > 0 ? got : 0)) c.hostSeenMs = now_ms();
  c.lastHostCount = (uint16_t)left;
  // A full packet's worth still waiting goes at once.
  if (left >= f.pktSz) post_send(c, 0);
}

// The server's bytes towards the host, as far as the port's room goes. A
// read that filled its share asks for the next at once; the engine then
// waits for the socket to turn readable (nothing pending) or for the
// port's transmit progress (no room), the 500 ms receive kick staying as
// the fallback of the latter.
void online_recv(IPSSL_CONN &c) {
  IPSSL_CONN_CFG &f = cfg_of(c);
  if (f.pktSz == 0) f.pktSz = 300;
  if (c.state == 3) {
    bool gone = false;
    int32_t err = 0;
    int32_t pending = poll_socket(c, &gone, &err);
    update_txdata_flag(c);
    // Nothing to take: a read that does not wait still opens what the
    // session holds (nonblocking()).
    const bool probe = !gone && pending == 0;
    if (probe) pending = kUnknownPending;
    if (gone) {
      c.lastClosure = closure_cause(err);
      c.state = 5;
    } else {
      const int32_t room = ymra_atp_tx(c.atHandle, (uint8_t)c.atInstance, nullptr, -1);
      if (room <= 0) {
        g_wants_room[c.connId] = true;
        return ipssl_restartTimer(c, kRxKick, 5);
      }
      uint8_t *buf = static_cast<uint8_t *>(ymra_os_malloc(f.pktSz));
      if (!buf) {
        c.state = 5;
        return ipssl_restartTimer(c, kRxKick, 5);
      }
      const int32_t want = room < (int32_t)f.pktSz ? room : (int32_t)f.pktSz;
      if (probe) nonblocking(c, true);
      const int32_t n = atssl_utils_read(c.tlsHandle, buf, want < pending ? want : pending);
      if (probe) nonblocking(c, false);
      if (n > 0) {
        c.receivedBytes += (uint32_t)n;
        ipssl_restartTimer(c, kIdle, f.maxTo);
        ymra_atp_tx(c.atHandle, (uint8_t)c.atInstance, buf, n);
        ymra_os_free(buf);
        // The next read at once: it finds more, or waits for the socket.
        return ipssl_send_decode_req(c.connId, 0);
      }
      ymra_os_free(buf);
      uint8_t cause = 0;
      if (!read_ended(c, n, &cause)) return wait_for_data(c);
      c.lastClosure = cause;
      c.state = 5;
    }
  }
  if (c.state == 5) {
    // Everything received reaches the host before NO CARRIER.
    if (!atport_tx_empty(c.atPort) || host_waiting(c) > 0) {
      g_wants_room[c.connId] = true;
      return ipssl_restartTimer(c, kRxKick, 5);
    }
    ipssl_stopTimers(c);
    return ipssl_forceClosureOnline(c);
  }
}

// The escape hands the port back once what the host typed has gone out and
// what the engine wrote to the port has drained. Until then the connection
// stays suspending (mode 2): the port's room event and the transmit kick
// try again, instead of a request that reposts itself while the port drains.
void suspend_when_drained(IPSSL_CONN &c) {
  online_send(c, 1);
  if (c.mode == 0) return;
  c.mode = 2;
  if (!atport_tx_empty(c.atPort) || host_waiting(c) > 0 || c.txBuffered) {
    g_wants_room[c.connId] = true;
    ipssl_restartTimer(c, kTxKick, 1);
    return;
  }
  ipssl_stopTimers(c);
  ipssl_restartTimer(c, kRxKick, 5);
  c.mode = 3;
  ymra_os_free(c.txBuffer);
  c.txBuffer = nullptr;
  c.txBuffered = 0;
  c.ringPending = 0;
  atssl_suspend_online_session(c.atHandle, c.atInstance);
}

void do_suspend(SuspendReq *r) {
  if (r->connId >= 0 && r->connId < (int8_t)ATSSL_ID_MAX) {
    IPSSL_CONN &c = g_conn[r->connId];
    if (r->atHandle == c.atHandle && (c.mode == 1 || c.mode == 2)) suspend_when_drained(c);
  }
  ymra_os_free(r);
}

}  // namespace ipssl
