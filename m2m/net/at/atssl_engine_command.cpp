// Command mode of the IPSSL engine: #SSLSEND/#SSLSENDEXT writes, #SSLRECV
// reads, and the receive kick's poll that finds a closed peer and shows
// SSLSRING by the ring mode (1 announces the waiting bytes, 2 pushes them).
#include <cstdio>
#include <cstring>

#include "atssl_engine_internal.h"
#include "ymra_socket.h"

namespace ipssl {

// ---- command-mode data -------------------------------------------------------------

void command_send(IPSSL_CONN &c, SendReq &r) {
  // States are tested before the payload, so a request for a disabled or unconnected session is
  // answered without touching its buffer or the TLS handle.
  if (c.state == 0) return ipssl_sendResult(kDisabled, c.connId);
  if (c.state == 1 || c.state == 2 || c.state == 4) return ipssl_sendResult(kNotConnected, c.connId);
  if (c.state > 5) return ipssl_sendResult(kInvalidState, c.connId);
  if (!r.data) {
    TRACE_ERR("[ipssl_doDSIP_SSLENC_REQ] err 1");
    return;
  }
  if (c.state == 5) return ipssl_sendResult(kNotConnected, c.connId);
  // Time-outs count in units of 100 ms, with 0 selecting the connection's default: a value of 50
  // gives 5000 ms.
  const uint32_t to = r.timeout ? r.timeout : cfg_of(c).defTo;
  socket_timeout(c.socket, (int32_t)(to * 100));
  const uint64_t end = now_ms() + (uint64_t)to * 100u;
  uint32_t off = 0;
  // A zero length skips the loop and is answered kDone. The deadline is checked only when a write
  // would block, so a transfer that keeps moving may run past it.
  while (off < r.length) {
    const int32_t w = atssl_utils_write(c.tlsHandle, r.data + off, (int32_t)(r.length - off));
    if (w > 0) {
      off += (uint32_t)w;
      c.sentBytes += (uint32_t)w;
      c.sendBufferFlag = 1;
    } else if (w != YMRA_SSL_ERR_WOULD_BLOCK || now_ms() >= end) {
      // Bytes already written stay counted in sentBytes although the request is then answered
      // kSendFail.
      break;
    } else {
      ymra_os_taskSleep(ymra_os_ms2ticks(10));
    }
  }
  ipssl_sendResult(off == r.length ? kDone : kSendFail, c.connId);
}

static void atssl_print_sslsring(IPSSL_CONN &c, uint32_t count, const uint8_t *data) {
  char head[40];
  // The stored id starts at 0 and is printed from 1. With connId 0, five pushed bytes are headed
  // by a line break and "SSLSRING: 1,5,"; without data only the count follows, with no trailing
  // comma.
  const int n = std::snprintf(head, sizeof head, data ? "\r\nSSLSRING: %d,%d," : "SSLSRING: %d,%d", c.connId + 1,
                              (int)count);
  if (!data) {
    at_instance_call(c.atHandle, (uint8_t)c.atInstance, head, 0);
    return;
  }
  char *block = static_cast<char *>(ymra_os_calloc((uint32_t)n + count + 1));
  if (!block) return;
  std::memcpy(block, head, (size_t)n);
  std::memcpy(block + n, data, count);
  at_instance_call(c.atHandle, (uint8_t)c.atInstance, block, 0);
  ymra_os_free(block);
}

void command_recv(IPSSL_CONN &c, RecvReq &r) {
  IPSSL_CONN_CFG &f = cfg_of(c);
  if (c.state == 0) return ipssl_sendResult(kDisabled, c.connId);
  if (c.state == 1 || c.state == 2 || c.state == 4) {
    // Only the host waits on the result slot; a request from the engine's own side ends silently,
    // or its answer could be taken for another command's.
    if (r.fromHost) ipssl_sendResult(kNotConnected, c.connId);
    return;
  }
  if (c.state > 5) return ipssl_sendResult(kInvalidState, c.connId);
  if (!r.fromHost && f.SSLSRingMode != 2) return;
  update_txdata_flag(c);
  // Called without data, this yields the port's free room, which caps both the push and the host's
  // read below.
  const int32_t room = ymra_atp_tx(c.atHandle, (uint8_t)c.atInstance, nullptr, -1);
  if (room < 0) return r.fromHost ? ipssl_sendResult(kWrongState, c.connId) : (void)0;
  const uint32_t to = r.timeout ? r.timeout : f.defTo;
  if (f.SSLSRingMode == 2) {
    if (r.fromHost) return ipssl_sendResult(kWrongState, c.connId);
    bool gone = false;
    int32_t err = 0;
    int32_t pending = poll_socket(c, &gone, &err);
    c.pendingBytes = known(pending);
    // Nothing pending: a read that does not wait opens what the session
    // holds (nonblocking()).
    const bool probe = !gone && pending == 0;
    if (probe) pending = kUnknownPending;
    // With 200 bytes pending the chunk is 200; the unknown marker 0x7FFF, also set by a probe, is
    // cut to kRingChunk, 1300.
    const uint32_t chunk = (uint32_t)pending < kRingChunk ? (uint32_t)pending : kRingChunk;
    // Pending is still 0 here only when the peer is gone, so the next kick deals with the closure.
    // The 20 spare bytes hold the ring header: a full chunk of 1300 needs room for at least 1321.
    if (pending == 0 || (uint32_t)room <= chunk + 20) return ipssl_restartTimer(c, kRxKick, 1);
    uint8_t *buf = static_cast<uint8_t *>(ymra_os_calloc(chunk + 1));
    if (!buf) return ipssl_restartTimer(c, kRxKick, 5);
    uint32_t got = 0;
    int32_t n = 0;
    if (probe) nonblocking(c, true);
    while (got < chunk) {
      n = atssl_utils_read(c.tlsHandle, buf + got, (int32_t)(chunk - got));
      if (n <= 0) break;
      got += (uint32_t)n;
    }
    // Waiting reads are restored before any return below, since later reads on this socket rely on
    // the receive time-out.
    if (probe) nonblocking(c, false);
    if (got == 0) {
      ymra_os_free(buf);
      uint8_t cause = 0;
      if (read_ended(c, n, &cause)) {
        c.lastClosure = cause;
        return ipssl_send_closure_from_socket(c);
      }
      return wait_for_data(c);
    }
    c.ringPending = 1;
    c.receivedBytes += got;
    // The count was 0 if the pending amount was unknown, so the subtraction is clamped; unsigned
    // arithmetic would otherwise wrap to a huge value.
    c.pendingBytes = c.pendingBytes > got ? c.pendingBytes - got : 0;
    atssl_print_sslsring(c, got, buf);
    ymra_os_free(buf);
    // The next push at once: it finds more, the server's close, or waits.
    return ipssl_send_decode_req(c.connId, 0);
  }
  // The kick rests while the host's read runs; every path below that answers kDone starts it
  // again.
  ipssl_stopTimer(c, kRxKick);
  if (c.state == 5) return ipssl_sendResult(kNotConnected, c.connId);
  if (room == 0) {
    ipssl_restartTimer(c, kRxKick, 5);
    return ipssl_sendResult(kDone, c.connId);
  }
  const uint32_t n = r.maxLength < (uint32_t)room ? r.maxLength : (uint32_t)room;
  uint8_t *buf = static_cast<uint8_t *>(ymra_os_calloc(n + 1));
  if (!buf) return ipssl_sendResult(kNoMem, c.connId);
  // Waits up to the command's time-out for the first bytes, on the
  // socket's readiness.
  const uint64_t end = now_ms() + (uint64_t)to * 100u;
  uint32_t got = 0;
  bool gone = false;
  int32_t err = 0;
  uint8_t cause = 0;
  for (;;) {
    const int32_t pending = poll_socket(c, &gone, &err);
    if (gone) cause = closure_cause(err);
    if (pending > 0) {
      const int32_t k = atssl_utils_read(c.tlsHandle, buf + got, (int32_t)(n - got));
      if (k > 0) {
        got += (uint32_t)k;
        if (got >= n) break;
        continue;
      }
      if (read_ended(c, k, &cause)) gone = true;
    }
    const uint64_t now = now_ms();
    // Reading comes before this test, so data still pending from a closed peer is collected first.
    // Once some bytes are in, the loop stops waiting and a short read is returned.
    if (got > 0 || gone || now >= end) break;
    ymra_socket_fd_set rd;
    ymra_socket_bsd_fd_zero(&rd);
    ymra_socket_bsd_fd_set(c.socket, &rd);
    const uint32_t left = (uint32_t)(end - now);
    // The wait covers only the time left: 2500 ms becomes 2 s and 500000 us. Its result is not
    // needed, as the next pass polls again.
    const ymra_socket_timeval tv{(int32_t)(left / 1000), (int32_t)(left % 1000) * 1000};
    ymra_socket_bsd_select(0, &rd, nullptr, nullptr, &tv);
  }
  if (got == 0) {
    ymra_os_free(buf);
    // A closure is reported only when no bytes were read; otherwise the data goes out now and the
    // kick restarted at the end finds the closed peer.
    if (gone) {
      c.lastClosure = cause;
      // The host's #SSLRECV learns of it with an error; no NO CARRIER.
      const uint8_t old = c.mode;
      c.mode = 0;
      ipssl_closesocket(c);
      reset_after_close(c);
      ipssl_deinitTimers(c);
      (void)old;
      return ipssl_sendResult(kClosed, c.connId);
    }
    ipssl_restartTimer(c, kRxKick, 5);
    return ipssl_sendResult(kDone, c.connId);
  }
  c.receivedBytes += got;
  TRACE_INFO("[ipssl_dobConfirm] received %d bytes, total received %d", (int)got, (int)c.receivedBytes);
  c.ringPending = 0;
  int32_t pending = atssl_utils_get_pending_bytes(c.tlsHandle);
  c.pendingBytes = pending > 0 ? (uint32_t)pending : 0;
  // The buffer goes along with the result and is not freed here. The cast loses nothing, because
  // got never exceeds the 16-bit maxLength.
  ipssl_sendDataResult(kDone, c.connId, buf, (uint16_t)got);
  // Bytes left in the session are announced after the read's result has been posted. Setting
  // ringPending then keeps command_poll from announcing them twice.
  if (f.SSLSRingMode == 1 && c.pendingBytes) {
    atssl_print_sslsring(c, c.pendingBytes, nullptr);
    c.ringPending = 1;
  }
  ipssl_restartTimer(c, kRxKick, 1);
}

// The receive kick in command mode: a closed peer, and the ring codes.
void command_poll(IPSSL_CONN &c) {
  IPSSL_CONN_CFG &f = cfg_of(c);
  bool gone = false;
  int32_t err = 0;
  const int32_t pending = poll_socket(c, &gone, &err);
  c.pendingBytes = known(pending);
  update_txdata_flag(c);
  // The closure waits until nothing is pending, so the peer's last bytes can still be read.
  if (pending == 0 && gone) {
    c.lastClosure = closure_cause(err);
    return ipssl_send_closure_from_socket(c);
  }
  // One announcement stands until the host reads, which clears ringPending. An unknown amount is
  // not announced, as there is no count to print.
  if (f.SSLSRingMode == 1 && !c.ringPending && pending > 0 && pending != kUnknownPending) {
    atssl_print_sslsring(c, (uint32_t)pending, nullptr);
    c.ringPending = 1;
  } else if (f.SSLSRingMode == 2 && pending > 0) {
    return ipssl_send_decode_req(c.connId, 0);
  }
  // What the session holds waits for the host; more from the server or
  // its close brings the next poll.
  wait_for_data(c);
}

}  // namespace ipssl
