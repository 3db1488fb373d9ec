// The IPSSL engine: the task "IPSSLTask" that owns every socket and TLS
// session of the #SSL commands, its queue "Myqueue1" (twelve requests; a
// full queue refuses the post and the poster answers its command with
// +CME ERROR 23), the result slot the AT handlers wait for on "NPTSem",
// the timers, the closures and the dispatch of each request; the connect,
// online mode, command mode and the AT handlers are files of their own
// (atssl_engine_internal.h lists them).
//
// Decisions:
//  - The four timers of a connection are deadlines kept by the engine task
//    itself: it waits on its queue no longer than the nearest one and runs
//    the expired ones (the inactivity time-out first) before the next
//    request. No other thread touches a connection.
//  - The engine never blocks on a read: it reads when the TLS layer has
//    bytes (pending bytes or bytes on the socket) and finds a closed peer
//    with a peek that does not wait, so host data keeps moving while a
//    server is quiet.
//  - Between requests the task waits in one select: on a loopback
//    datagram socket that a post from another task pokes, on the sockets
//    of connections that found nothing to read, and on background
//    connects; no deadline is due meanwhile. Online data towards the host
//    that finds the AT port full waits for the port's transmit progress
//    (YMRA_ATP_IND_SENT), the 500 ms receive kick only as its fallback.
//    So the receive side moves at the line's rate and idles without CPU.
//  - A TLS read that fails without a socket error (a record that is no
//    record, an alert) ends the session with cause 1, as the peer's close
//    does with 5.
//  - A closure while the connection is in command mode shows its NO
//    CARRIER text as an unsolicited code (no online session to end); a
//    closure with no AT session shows nothing. The socket is closed on
//    every closure.
//  - #SSLH of an online connection from another instance also ends the
//    dialling instance's online session with its NO CARRIER text; #SSLO
//    from another instance than the dialling one answers ERROR.
//  - A command-mode send the library takes in part goes on writing until
//    all is written (status 0) or its time-out ends (19).
#include <cstdio>
#include <cstring>

#include "atpdp.h"
#include "atssl_engine_internal.h"
#include "rtos/rtos.h"
#include "ymra_rtc.h"
#include "ymra_socket.h"

namespace ipssl {

IPSSL_CONN g_conn[ATSSL_ID_MAX];
IPSSL_CONN_CFG g_cfg[ATSSL_ID_MAX];
atssl_io_ctx g_io[AT_INSTANCE_COUNT];
uint8_t g_ram_valid = 0;
RAMCaCert g_ram_ca{&g_ram_valid, nullptr, 0};
std::atomic<bool> g_rx_queued[ATSSL_ID_MAX];
std::atomic<bool> g_wants_room[ATSSL_ID_MAX];

namespace {
IPSSL_RESULT g_result;
YMRA_OS_TASK_HANDLE g_task = nullptr;
YMRA_OS_Q_HANDLE g_queue = nullptr;
YMRA_OS_SEM_HANDLE g_sem = nullptr;
zelt_mutex_t g_start_mtx;
volatile uint32_t g_queued = 0;
volatile uint16_t g_last_kind = 0xFFFF;
volatile int8_t g_last_conn = -1;
bool g_default_cid_ok = false;

// The task's wake-up socket: a datagram socket on the loopback that the
// task's select watches beside the sockets it waits on. A post from
// another task sends it one byte (at most one in flight: g_poked), so a
// request never waits for a socket or a deadline. -1 while there is none
// (the task then waits on the queue and polls what it waits on).
std::atomic<int32_t> g_wake{-1};
ymra_socket_addr g_wake_addr{};
std::atomic<bool> g_poked{false};
// Set on the engine's own task (a thread word: the tasks take turns on one
// host thread).
const uint32_t g_engine_word = rtos_thread_word_key();
bool on_engine_task() { return *rtos_thread_word(g_engine_word) != 0; }
constexpr uint32_t kLoopback = 0x7F000001u;
constexpr uint32_t kNoWakePollMs = 100;
}  // namespace

// ---- queue and result ----------------------------------------------------------

bool post(uint16_t kind, void *payload, uint32_t wait_ms) {
  if (!g_queue) return false;
  const IPSSL_MSG m{kind, payload};
  const uint32_t rc = ymra_os_q_tx(g_queue, &m, wait_ms ? ymra_os_ms2ticks(wait_ms) : 0, 0);
  if (rc != 0) {
    TRACE_ERR("IPE ymra_os_q_tx err %d", (int)rc);
    return false;
  }
  zelt_atomic_inc(&g_queued);
  g_last_kind = kind;
  g_last_conn = kind == kSend || kind == kRecv ? *static_cast<int8_t *>(payload) : -1;
  const int32_t wake = g_wake;
  if (!on_engine_task() && wake >= 0 && !g_poked.exchange(true)) {
    const uint8_t b = 1;
    ymra_socket_bsd_send_to(wake, &b, 1, 0, &g_wake_addr, 16);
  }
  return true;
}
bool ipssl_postMsg(uint16_t kind, void *p) { return post(kind, p, 0); }
bool ipssl_postMsgWait(uint16_t kind, void *p) { return post(kind, p, 5000); }

// One send request for the connection in the queue is enough while the
// queue is filling: the last message posted is one and fewer than ten
// slots are free.
bool ipssl_enc_req_pending(int8_t connId) {
  return g_last_kind == kSend && g_last_conn == connId && kQueueDepth - g_queued < 10;
}

void ipssl_sendDataResult(uint8_t status, int8_t connId, uint8_t *data, uint16_t length) {
  g_result = IPSSL_RESULT{connId, length, data, status};
  if (g_sem) ymra_os_sem_put(g_sem);
}
void ipssl_sendResult(uint8_t status, int8_t connId) { ipssl_sendDataResult(status, connId, nullptr, 0); }

// AT side: a stale result (one nobody waited for) is dropped before a post.
void drain_results() {
  while (g_sem && ymra_os_sem_get(g_sem, 0) == 0) {
    ymra_os_free(g_result.data);
    g_result = IPSSL_RESULT{};
  }
}
// The result the engine wrote, taken out of the slot.
static IPSSL_RESULT ipssl_getResult() {
  IPSSL_RESULT r = g_result;
  g_result = IPSSL_RESULT{};
  return r;
}
IPSSL_RESULT wait_result() {
  ymra_os_sem_get(g_sem, YMRA_OS_WAIT_FOREVER);
  return ipssl_getResult();
}

// Posts and waits; false when the request could not be posted (the
// payload is freed).
bool request(uint16_t kind, void *payload, IPSSL_RESULT *out) {
  drain_results();
  if (!ipssl_postMsg(kind, payload)) {
    ymra_os_free(payload);
    return false;
  }
  *out = wait_result();
  return true;
}


// ---- timers ------------------------------------------------------------------------

void ipssl_startTimerFrom(IPSSL_CONN &c, int kind, uint64_t from_ms, uint32_t period_100ms) {
  if (!c.timer_made[kind]) {
    TRACE_ERR("No handle timer %d", kind);
    return;
  }
  if (kind == kIdle && period_100ms == 0) {
    c.deadline[kind] = 0;  // no inactivity time-out
    return;
  }
  // A period of 0 is due at once (txTo 0: a partial packet goes as soon as
  // the host's bytes stop coming).
  const uint64_t due = from_ms + period_100ms * 100ull;
  c.deadline[kind] = due ? due : 1;  // 0 means stopped
}
void ipssl_restartTimer(IPSSL_CONN &c, int kind, uint32_t period_100ms) {
  ipssl_startTimerFrom(c, kind, now_ms(), period_100ms);
}
void ipssl_stopTimer(IPSSL_CONN &c, int kind) { c.deadline[kind] = 0; }
void ipssl_stopTimers(IPSSL_CONN &c) {
  for (uint64_t &d : c.deadline) d = 0;
}
// The timer of a kind exists from here on, stopped; each start sets its
// period.
void ipssl_initTimer(IPSSL_CONN &c, int kind) { c.timer_made[kind] = true; }
void make_timers(IPSSL_CONN &c) {
  for (int kind = 0; kind < 4; kind++) ipssl_initTimer(c, kind);
}
void ipssl_deinitTimers(IPSSL_CONN &c) {
  ipssl_stopTimers(c);
  for (bool &m : c.timer_made) m = false;
}

void socket_timeout(int32_t s, int32_t ms) {
  if (s < 0) return;
  ymra_socket_timeval tv{};
  if (ms <= 0) {
    tv = {0, 1000};
  } else {
    tv.sec = ms / 1000;
    tv.usec = (ms % 1000) * 1000;
  }
  if (ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &tv, sizeof tv) != 0)
    TRACE_ERR("[ipssl_socketTOUT] SO_RCVTIMEO error");
}

// ---- helpers of a connection --------------------------------------------------------


void update_txdata_flag(IPSSL_CONN &c) {
  int32_t v = 0, len = 4;
  if (ymra_socket_bsd_get_sock_opt(c.socket, YMRA_SOL_SOCKET, YMRA_SO_TXDATA, &v, &len) == 0)
    c.sendBufferFlag = v > 0 ? 1 : 0;
}

uint8_t closure_cause(int32_t err) { return err == 13 ? 4 : (err == 16 || err == 0) ? 5 : 1; }

// What waits in the TLS session, and whether the peer has gone: nothing
// pending and a peek that finds the end or an error. Bytes on the socket
// that the session has not taken yet count as kUnknownPending (a read
// finds out). The peek does not wait; the socket's receive time-out is
// left at 10 ms, so the reads that follow never hold the engine.
int32_t poll_socket(IPSSL_CONN &c, bool *gone, int32_t *err) {
  *gone = false;
  *err = 0;
  socket_timeout(c.socket, 10);
  int32_t pending = atssl_utils_get_pending_bytes(c.tlsHandle);
  if (pending > 0) return pending;
  // Bytes came that the session could not make data of yet (a ticket, a
  // record in part, the peer's close): a read tells.
  if (pending < 0 && pending != YMRA_SSL_ERR_ARG) return kUnknownPending;
  uint8_t b;
  const int32_t r = ymra_socket_bsd_recv(c.socket, &b, 1, PLIX_MSG_PEEK | PLIX_MSG_DONTWAIT);
  if (r > 0) return kUnknownPending;
  if (r == 0) {
    *gone = true;
  } else {
    const int32_t e = ymra_socket_errno();
    if (e != kErrTimedOut && e != kErrWouldBlock && e != 0) {
      *gone = true;
      *err = e;
    }
  }
  return 0;
}

bool read_ended(IPSSL_CONN &c, int32_t n, uint8_t *cause) {
  if (n == 0 || n == YMRA_SSL_ERR_PEER_CLOSED) {
    *cause = 5;
    return true;
  }
  if (n == YMRA_SSL_ERR_WOULD_BLOCK || n == YMRA_SSL_ERR_ARG) return false;
  // A read that ran out of time or found nothing leaves the socket's
  // error; a failure without one is the session's own (a bad record, an
  // alert), after which it carries nothing more.
  const int32_t e = ymra_socket_call_errno(c.socket);
  if (e == kErrTimedOut || e == kErrWouldBlock) return false;
  *cause = e == 13 ? 4 : e == 16 ? 5 : 1;
  TRACE_ERR("[%s] connId %d: TLS read %d, errno %d: the session ends", __func__, c.connId, (int)n, (int)e);
  return true;
}

void nonblocking(IPSSL_CONN &c, bool on) {
  const int32_t v = on ? 1 : 0;
  ymra_socket_bsd_ioctl(c.socket, YMRA_FIONBIO, &v);
}

void wait_for_data(IPSSL_CONN &c) {
  int32_t waiting = 0, len = 4;
  // Bytes the session has not taken would make the socket readable at
  // once: those are read on the next kick.
  if (ymra_socket_bsd_get_sock_opt(c.socket, YMRA_SOL_SOCKET, YMRA_SO_RXDATA, &waiting, &len) == 0 && waiting > 0)
    return ipssl_restartTimer(c, kRxKick, 1);
  c.rxArmed = true;
  if (g_wake < 0) ipssl_restartTimer(c, kRxKick, kNoWakePollMs / 100);
}

void release_pdp(IPSSL_CONN &c) {
  if (!c.pdpHandle) return;
  ymra_pdp_deactivate(c.pdpHandle, cfg_of(c).cid);
  ymra_pdp_deinit(c.pdpHandle);
  c.pdpHandle = nullptr;
}

void ipssl_closesocket(IPSSL_CONN &c) {
  if (c.tlsHandle) {
    const int32_t rc = atssl_utils_shutdown(c.tlsHandle);
    TRACE_INFO("[%s] atssl_utils_shutdown(0x%X) returned: %d", __func__, 0u, (int)rc);
    c.tlsHandle = nullptr;
  }
  if (c.socket >= 0) ymra_socket_bsd_close(c.socket);
  c.socket = -1;
  if (c.clock >= 0) ymra_rtc_close(c.clock);
  c.clock = -1;
  release_pdp(c);
}

void reset_after_close(IPSSL_CONN &c) {
  c.socket = -1;
  c.rxArmed = false;
  c.closureType = 0;
  c.host[0] = 0;
  c.state = 1;
  ymra_os_free(c.txBuffer);
  c.txBuffer = nullptr;
  c.txBuffered = 0;
}

static const char *no_carrier_text(const IPSSL_CONN &c, bool leading, char *buf, size_t size) {
  const char *lead = leading ? "\r\n" : "";
  switch (cfg_of(c).NoCarrierMode) {
    case 1: std::snprintf(buf, size, "%sNO CARRIER:SSL,%d\r\n", lead, c.connId + 1); break;
    case 2: std::snprintf(buf, size, "%sNO CARRIER:SSL,%d,%d\r\n", lead, c.connId + 1, c.lastClosure); break;
    case 0: std::snprintf(buf, size, "%sNO CARRIER\r\n", lead); break;
    default:
      TRACE_ERR("SSLNoCarrierMode INVALID VALUE %d", (int)cfg_of(c).NoCarrierMode);
      std::snprintf(buf, size, "%sNO CARRIER\r\n", lead);
      break;
  }
  return buf;
}

// The online session of the connection ends with the text as its final
// text; input still waiting on the port is discarded.
static void atssl_close_online_session(const IPSSL_CONN &c, const char *text) {
  atp_port_rx_flush(c.atPort);
  ymra_atp_release(c.atHandle, (uint8_t)c.atInstance, YMRA_ATP_RESULT_SESSION, 2, text);
}
void atssl_suspend_online_session(ymra_atp_handle_t h, uint16_t instance) {
  ymra_atp_release(h, (uint8_t)instance, YMRA_ATP_RESULT_OK, -1, nullptr);
}

// The AT side learns of a closure: the online session ends with the text;
// in command mode the text is an unsolicited code.
// (The engine frames a final text with its own leading line break.)
static void tell_closure(IPSSL_CONN &c, uint8_t old_mode, bool) {
  char text[48];
  if (old_mode == 1 || old_mode == 2) {
    atssl_close_online_session(c, no_carrier_text(c, false, text, sizeof text));
  } else if (old_mode == 3) {
    no_carrier_text(c, false, text, sizeof text);
    text[std::strlen(text) - 2] = 0;  // the code is framed by the engine
    at_instance_call(c.atHandle, (uint8_t)c.atInstance, text, 0);
  }
}

void ipssl_forceClosureOnline(IPSSL_CONN &c) {
  const uint8_t old_mode = c.mode;
  c.state = 5;
  c.mode = 0;
  ipssl_closesocket(c);
  reset_after_close(c);
  ipssl_deinitTimers(c);
  TRACE_INFO("[ipssl_forceClosureOnline] connId=%d SslLastClosure = %d, NoCarrierMode= %d \r\n", c.connId,
             c.lastClosure, cfg_of(c).NoCarrierMode);
  tell_closure(c, old_mode, true);
}

void ipssl_handleSSLClosure(IPSSL_CONN &c, uint8_t status, bool closeSocket) {
  if (c.tlsHandle) {
    atssl_utils_shutdown(c.tlsHandle);
    c.tlsHandle = nullptr;
  }
  if (closeSocket && c.socket >= 0) ymra_socket_bsd_close(c.socket);
  if (c.clock >= 0) ymra_rtc_close(c.clock);
  c.clock = -1;
  reset_after_close(c);
  release_pdp(c);
  ipssl_sendResult(status, c.connId);
}

void ipssl_send_closure_from_socket(IPSSL_CONN &c) {
  auto *r = alloc<CloseReq>();
  if (!r) {
    TRACE_ERR("[%s] userData alloc fail", __func__);
    return;
  }
  *r = {c.connId, c.closureType, 0, 4};
  if (!ipssl_postMsg(kClose, r)) {
    TRACE_ERR("[%s] err", __func__);
    ymra_os_free(r);
  }
}

// A connect request that finishes the background connect: true posted.
bool ipssl_send_connect_req(const IPSSL_CONN &c) {
  auto *r = alloc<ConnectReq>();
  if (!r) return false;
  *r = ConnectReq{};
  r->connId = c.connId;
  r->connMode = c.connMode;
  if (ipssl_postMsg(kConnect, r)) return true;
  ymra_os_free(r);
  return false;
}

void ipssl_send_decode_req(int8_t connId, uint8_t fromHost) {
  if (connId < 0 || connId >= (int8_t)ATSSL_ID_MAX) return;
  // One wake-up in the queue is enough: its read takes what is there.
  if (!fromHost && g_rx_queued[connId].exchange(true)) return;
  auto *r = alloc<RecvReq>();
  if (r) {
    *r = {connId, (uint16_t)kRecvMax, 0, fromHost};
    if (ipssl_postMsg(kRecv, r)) return;
    ymra_os_free(r);
  }
  if (!fromHost) g_rx_queued[connId] = false;
}

void post_send(IPSSL_CONN &c, uint8_t flush) {
  auto *r = alloc<SendReq>();
  if (!r) {
    TRACE_ERR("[ipssl_timer_Tx_Kick_Event] userData alloc fail");
    return;
  }
  *r = {c.connId, 0, nullptr, c.timeout, flush};
  if (!ipssl_postMsg(kSend, r)) {
    TRACE_ERR("[ipssl_timer_Tx_Kick_Event] err 4");
    ymra_os_free(r);
  }
}

// ---- enable -------------------------------------------------------------------

static void do_enable(const uint8_t *p) {
  const int8_t id = (int8_t)p[0];
  const uint8_t en = p[1];
  uint8_t st = kDone;
  if (id < 0 || id >= (int8_t)ATSSL_ID_MAX) {
    st = kInvalidState;
  } else {
    IPSSL_CONN &c = g_conn[id];
    if (g_cfg[id].enabled == en) {
      st = kDone;
    } else if (en) {
      if (c.connId == id && c.state != 0) {
        st = kRefused;
      } else {
        ipssl_initConn(id, 1);
        g_cfg[id].enabled = 1;
      }
    } else if (c.state == 0) {
      st = kWrongState;
    } else if (c.state == 1) {
      ipssl_initConn(id, 0);
      g_cfg[id].enabled = 0;
    } else {
      st = kInvalidState;
    }
  }
  ymra_os_free(const_cast<uint8_t *>(p));
  ipssl_sendResult(st, id);
}

static void do_send(SendReq *r) {
  if (r->connId >= 0 && r->connId < (int8_t)ATSSL_ID_MAX) {
    IPSSL_CONN &c = g_conn[r->connId];
    if (!r->data && (c.state == 3 || c.state == 5) && !ipssl_isCommandMode(c) && c.mode != 0)
      online_send(c, r->flush);
    else if (r->data || ipssl_isCommandMode(c))
      command_send(c, *r);
  }
  ymra_os_free(r->data);
  ymra_os_free(r);
}

static void do_recv(RecvReq *r) {
  if (r->connId >= 0 && r->connId < (int8_t)ATSSL_ID_MAX) {
    IPSSL_CONN &c = g_conn[r->connId];
    if (!r->fromHost) g_rx_queued[r->connId] = false;
    if ((c.state == 3 || c.state == 5) && (c.mode == 1 || c.mode == 2) && !r->fromHost)
      online_recv(c);
    else if (r->fromHost || ipssl_isCommandMode(c))
      command_recv(c, *r);
  }
  ymra_os_free(r);
}

void close_now(IPSSL_CONN &c) {
  c.state = 1;
  c.mode = 0;
  ipssl_deinitTimers(c);
  ipssl_closesocket(c);
  reset_after_close(c);
}

static void do_close(CloseReq *r) {
  if (r->connId >= 0 && r->connId < (int8_t)ATSSL_ID_MAX) {
    IPSSL_CONN &c = g_conn[r->connId];
    c.closureType = r->closureType;
    const uint8_t old_mode = c.mode;
    switch (c.state) {
      case 3:
        if (r->origin == 4 || r->dropSession == 1) {
          close_now(c);
          TRACE_INFO("[ipssl_doDSIP_SSLCLOSE_REQ] SslConnId = %d, LastClosure = %d, NoCarrierMode= %d", c.connId,
                     c.lastClosure, cfg_of(c).NoCarrierMode);
          tell_closure(c, old_mode, false);
        } else {
          // #SSLH: an online session on another instance ends as well.
          close_now(c);
          if (old_mode == 1 || old_mode == 2) tell_closure(c, old_mode, false);
          ipssl_sendResult(kClosed, c.connId);
        }
        break;
      case 2:
        close_now(c);
        ipssl_handleSSLClosure(c, kSockFail, false);
        break;
      case 5:
        if (r->origin == 4) {
          close_now(c);
          tell_closure(c, old_mode, false);
        } else {
          ipssl_sendResult(kWrongState, c.connId);
        }
        break;
      case 1:
        if (r->origin == 1) ipssl_sendResult(ipssl_isCommandMode(c) ? kWrongState : kDone, c.connId);
        else ipssl_stopTimers(c);
        break;
      default:
        if (ipssl_isCommandMode(c)) {
          ipssl_sendResult(kInvalidState, c.connId);
        } else {
          ipssl_forceClosureOnline(c);
          if (r->origin == 1) ipssl_sendResult(kClosed, c.connId);
        }
        break;
    }
  }
  ymra_os_free(r);
}

static void do_ca(CaReq *r) {
  TRACE_INFO("[%s] CA Cert size %d", __func__, (int)r->length);
  ymra_os_free(g_ram_ca.data);
  g_ram_ca.data = nullptr;
  g_ram_ca.length = 0;
  g_ram_valid = 0;
  uint8_t st = kDone;
  uint8_t *copy = r->data ? static_cast<uint8_t *>(ymra_os_calloc(r->length + 1)) : nullptr;
  if (!copy) {
    TRACE_ERR("[%s] malloc error", __func__);
    st = kNoMem;
  } else {
    std::memcpy(copy, r->data, r->length);
    g_ram_ca.data = copy;
    g_ram_ca.length = r->length;
    g_ram_valid = 1;
  }
  ymra_os_free(r);
  ipssl_sendResult(st, -1);
}

// ---- timers' events ---------------------------------------------------------------

static void rx_kick(IPSSL_CONN &c) {
  switch (c.state) {
    case 2: {
      ymra_socket_fd_set wr{}, ex{};
      ymra_socket_bsd_fd_zero(&wr);
      ymra_socket_bsd_fd_zero(&ex);
      ymra_socket_bsd_fd_set(c.socket, &wr);
      ymra_socket_bsd_fd_set(c.socket, &ex);
      const ymra_socket_timeval tv{0, 10000};
      const int32_t rc = ymra_socket_bsd_select(c.socket + 1, nullptr, &wr, &ex, &tv);
      int32_t soerr = 0, len = 4;
      if (rc > 0) ymra_socket_bsd_get_sock_opt(c.socket, YMRA_SOL_SOCKET, YMRA_SO_ERROR, &soerr, &len);
      if (rc > 0 && (ymra_socket_bsd_fd_isset(c.socket, &ex) || soerr != 0)) {
        TRACE_ERR("[%s] fd_err, connId %d, errno %d", __func__, c.connId, (int)soerr);
        return ipssl_send_closure_from_socket(c);
      }
      if (rc > 0 && ymra_socket_bsd_fd_isset(c.socket, &wr)) {
        if (ipssl_send_connect_req(c)) return;
        return ipssl_restartTimer(c, kRxKick, 1);
      }
      const uint32_t el = elapsed_ms(c);
      if (el < cfg_of(c).connTo * 100u) return ipssl_restartTimer(c, kRxKick, 1);
      TRACE_ERR("[%s] timeout: elapsed %d, SSLConnTimeout %d", __func__, (int)el, (int)cfg_of(c).connTo);
      return ipssl_send_closure_from_socket(c);
    }
    case 3:
    case 5:
      if (ipssl_isCommandMode(c)) return command_poll(c);
      if (c.mode == 1 || c.mode == 2) return online_recv(c);
      return;
    case 4:
      if (ipssl_isCommandMode(c)) ipssl_sendResult(kNotConnected, c.connId);
      else ipssl_stopTimers(c);
      return;
    default:
      return ipssl_stopTimer(c, kRxKick);
  }
}

static void timer_event(IPSSL_CONN &c, int kind) {
  switch (kind) {
    case kIdle:
      if (c.state == 3 || c.state == 5) {
        c.state = 5;
        c.lastClosure = 2;
        ipssl_forceClosureOnline(c);
      } else if (c.state > 5) {
        c.state = 0;
      }
      return;
    case kTxTimeout:
      if (c.state == 3 || c.state == 5) {
        if (c.mode == 1 || c.mode == 2) online_send(c, 1);
      } else if (c.connMode == 0 && c.mode == 3) {
        ipssl_stopTimers(c);
      }
      return;
    case kTxKick:
      if (c.state == 3 || c.state == 5) {
        if (c.mode == 2) suspend_when_drained(c);
        else if (c.mode == 1) online_send(c, 0);
      } else if (c.state == 1 || c.state == 2) {
        if (!ipssl_isCommandMode(c)) ipssl_stopTimers(c);
      } else {
        c.state = 4;
      }
      return;
    default:
      return rx_kick(c);
  }
}

static uint32_t next_wait_ms() {
  const uint64_t now = now_ms();
  uint64_t best = UINT64_MAX;
  for (const IPSSL_CONN &c : g_conn)
    for (uint64_t d : c.deadline)
      if (d && d < best) best = d;
  if (best == UINT64_MAX) return YMRA_OS_WAIT_FOREVER;
  return best <= now ? 0 : (uint32_t)(best - now);
}

static void run_timers() {
  const uint64_t now = now_ms();
  for (int kind = 0; kind < 4; kind++)
    for (IPSSL_CONN &c : g_conn)
      if (c.deadline[kind] && c.deadline[kind] <= now) {
        c.deadline[kind] = 0;
        timer_event(c, kind);
      }
}

static void dispatch(const IPSSL_MSG &m) {
  switch (m.kind) {
    case kEnable: do_enable(static_cast<uint8_t *>(m.payload)); break;
    case kConnect: do_connect(static_cast<ConnectReq *>(m.payload)); break;
    case kSend: do_send(static_cast<SendReq *>(m.payload)); break;
    case kRecv: do_recv(static_cast<RecvReq *>(m.payload)); break;
    case kClose: do_close(static_cast<CloseReq *>(m.payload)); break;
    case kSuspend: do_suspend(static_cast<SuspendReq *>(m.payload)); break;
    case kCaCert: do_ca(static_cast<CaReq *>(m.payload)); break;
    default: break;  // unknown kinds are dropped
  }
}

// The wake-up socket, made once the IP stack takes sockets.
static void open_wake() {
  if (g_wake >= 0) return;
  const int32_t s = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_DGRAM, 0);
  if (s < 0) return;
  ymra_socket_addr a{};
  a.family = YMRA_AF_INET;
  a.u.v4.addr = ymra_socket_bsd_htonl(kLoopback);
  int32_t len = 16;
  const int32_t on = 1;
  if (ymra_socket_bsd_bind(s, &a, 16) != 0 || ymra_socket_bsd_get_sock_name(s, &a, &len) != 0 ||
      ymra_socket_bsd_ioctl(s, YMRA_FIONBIO, &on) != 0) {
    ymra_socket_bsd_close(s);
    return;
  }
  g_wake_addr = a;
  g_wake = s;
}

// Sockets the task waits on: a connection waiting for data, or one whose
// background connect is under way (in the write and error sets: the
// receive kick's 100 ms polls stay as its time-out's clock).
static bool watched(const IPSSL_CONN &c) {
  return c.socket >= 0 && ((c.rxArmed && (c.state == 3 || c.state == 5)) || c.state == 2);
}

// Waits up to wait_ms (YMRA_OS_WAIT_FOREVER: no limit) for a request, a
// watched socket or the wake-up socket, and serves the sockets that
// turned ready.
static void wait_events(uint32_t wait_ms) {
  if (g_wake < 0) {
    // A post made while there was none did not send: the queue is read
    // once more before the first select.
    open_wake();
    if (g_wake >= 0) return;
    IPSSL_MSG m{};
    const uint32_t ticks = wait_ms == YMRA_OS_WAIT_FOREVER ? YMRA_OS_WAIT_FOREVER : ymra_os_ms2ticks(wait_ms);
    if (ymra_os_q_rx(g_queue, &m, ticks) == 0) {
      zelt_atomic_dec(&g_queued);
      dispatch(m);
    }
    return;
  }
  ymra_socket_fd_set rd, wr, ex;
  ymra_socket_bsd_fd_zero(&rd);
  ymra_socket_bsd_fd_zero(&wr);
  ymra_socket_bsd_fd_zero(&ex);
  ymra_socket_bsd_fd_set(g_wake, &rd);
  for (const IPSSL_CONN &c : g_conn) {
    if (!watched(c)) continue;
    // A reset or the peer's close makes a socket readable; the error set
    // is only for a connect's failure.
    if (c.state == 2) {
      ymra_socket_bsd_fd_set(c.socket, &wr);
      ymra_socket_bsd_fd_set(c.socket, &ex);
    } else {
      ymra_socket_bsd_fd_set(c.socket, &rd);
    }
  }
  const ymra_socket_timeval tv{(int32_t)(wait_ms / 1000), (int32_t)(wait_ms % 1000) * 1000};
  const int32_t n = ymra_socket_bsd_select(0, &rd, &wr, &ex, wait_ms == YMRA_OS_WAIT_FOREVER ? nullptr : &tv);
  if (n < 0) {
    // A socket of the set went meanwhile: each waiting connection polls
    // once, which finds out.
    for (IPSSL_CONN &c : g_conn)
      if (c.rxArmed) {
        c.rxArmed = false;
        ipssl_restartTimer(c, kRxKick, 1);
      }
    return;
  }
  if (ymra_socket_bsd_fd_isset(g_wake, &rd)) {
    uint8_t sink[16];
    while (ymra_socket_bsd_recv(g_wake, sink, sizeof sink, PLIX_MSG_DONTWAIT) > 0) {
    }
    // Cleared once the socket is empty and before the queue is read
    // again: a post from here on sends anew, and one before is read.
    g_poked = false;
  }
  for (IPSSL_CONN &c : g_conn) {
    if (!watched(c)) continue;
    const bool ready = c.state == 2 ? ymra_socket_bsd_fd_isset(c.socket, &wr) || ymra_socket_bsd_fd_isset(c.socket, &ex)
                                    : ymra_socket_bsd_fd_isset(c.socket, &rd);
    if (!ready) continue;
    c.rxArmed = false;
    rx_kick(c);
  }
}

static void ipssl_task(uintptr_t) {
  *rtos_thread_word(g_engine_word) = 1;
  open_wake();
  for (;;) {
    IPSSL_MSG m{};
    while (ymra_os_q_rx(g_queue, &m, 0) == 0) {
      zelt_atomic_dec(&g_queued);
      dispatch(m);
      run_timers();
    }
    run_timers();
    // What the timers posted is read before any wait (the task's own
    // posts send no wake-up).
    if ((int32_t)g_queued > 0) continue;
    const uint32_t wait = next_wait_ms();
    if (wait != 0) wait_events(wait);
  }
}

}  // namespace ipssl

using namespace ipssl;

// ---- services of the engine ----------------------------------------------------------

void ipssl_boot_reset(void) {
  zelt_pimutex_init(&g_start_mtx);
  g_task = nullptr;
  g_queue = nullptr;
  g_sem = nullptr;
  g_queued = 0;
  g_last_kind = 0xFFFF;
  g_last_conn = -1;
  g_ram_valid = 0;
  g_ram_ca = RAMCaCert{&g_ram_valid, nullptr, 0};
  g_result = IPSSL_RESULT{};
  g_default_cid_ok = false;
  g_wake = -1;
  g_poked = false;
  for (auto &q : g_rx_queued) q = false;
  for (auto &w : g_wants_room) w = false;
  for (IPSSL_CONN &c : g_conn) c = IPSSL_CONN{};
  for (IPSSL_CONN_CFG &f : g_cfg) f = IPSSL_CONN_CFG{};
  for (atssl_io_ctx &io : g_io) io = atssl_io_ctx{nullptr, 0, 0, -1, 0, 0};
}

// "NPTSem", made once with count 0: true when it exists.
static bool ipssl_initSem() {
  if (g_sem) return true;
  YMRA_OS_SEM_ATTR_HANDLE a = nullptr;
  if (ymra_os_sem_setAttrItem(&a, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_SEM_ATTR_TYPE,
                              YMRA_OS_SEM_ATTR_INITIAL, YMRA_OS_V(0), YMRA_OS_V("NPTSem"), YMRA_OS_V(0),
                              YMRA_OS_V(0)) != 0 ||
      ymra_os_sem_init(&g_sem, &a) != 0) {
    g_sem = nullptr;
    return false;
  }
  return true;
}

// The queue "Myqueue1" and the task "IPSSLTask", each made once: the task,
// null when a step failed.
static YMRA_OS_TASK_HANDLE ipssl_initTask() {
  if (!g_queue) {
    constexpr uint32_t kWords = (sizeof(IPSSL_MSG) + 3) / 4;
    void *attr = nullptr;
    if (ymra_os_q_setAttrItem(&attr, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_Q_ATTR_MSG_WORDS,
                              YMRA_OS_Q_ATTR_AREA_SIZE, YMRA_OS_V(0), YMRA_OS_V("Myqueue1"), YMRA_OS_V(kWords),
                              YMRA_OS_V(kWords * 4 * kQueueDepth)) != 0 ||
        ymra_os_q_init(&g_queue, &attr) != 0) {
      ymra_os_q_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
      g_queue = nullptr;
      return nullptr;
    }
  }
  if (!g_task) {
    YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
    uint32_t rc = ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                                          YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD,
                                          YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0), YMRA_OS_V("IPSSLTask"),
                                          YMRA_OS_V(32768), YMRA_OS_V(231), YMRA_OS_V(231), YMRA_OS_V(1));
    if (rc == 0) rc = ymra_os_taskCreate(&g_task, &ta, ipssl_task, 0);
    if (rc != 0) {
      if (ta) ymra_os_taskSetAttrItem(&ta, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
      g_task = nullptr;
      return nullptr;
    }
  }
  return g_task;
}

int32_t ipssl_start(void) {
  zelt_lock_guard g(&g_start_mtx);
  return ipssl_initSem() && ipssl_initTask() ? 1 : 0;
}

void ipssl_initConn(int8_t id, uint8_t enabled) {
  if (id < 0 || id >= (int8_t)ATSSL_ID_MAX) return;
  IPSSL_CONN &c = g_conn[id];
  if (enabled == 1) c = IPSSL_CONN{};
  c.connId = id;
  c.state = enabled;
  c.mode = 0;
  c.closureType = 0;
  c.connMode = 1;
  c.socket = -1;
  c.txBuffered = 0;
  c.lastHostCount = 0;
  c.hostSeenMs = 0;
  c.txBuffer = nullptr;
  c.clock = -1;
  IPSSL_CONN_CFG &f = g_cfg[id];
  f.enabled = enabled;
  f.SNI = 0;
  f.skipHostMismatch = 1;
  f.defTo = 100;
  f.pktSz = 300;
  f.maxTo = 900;
  f.txTo = 50;
  f.SSLSRingMode = 0;
  f.NoCarrierMode = 0;
  f.version = 4;
  f.cid = 1;
  f.connTo = 0;
}

uint8_t ipssl_isEnabled(int8_t id) { return id >= 0 && id < (int8_t)ATSSL_ID_MAX ? g_cfg[id].enabled : 0; }

uint8_t ipssl_enable_request(int8_t id, uint8_t enable, bool *posted) {
  *posted = false;
  auto *p = static_cast<uint8_t *>(ymra_os_calloc(2));
  if (!p) return kNoMem;
  p[0] = (uint8_t)id;
  p[1] = enable;
  IPSSL_RESULT res{};
  if (!request(kEnable, p, &res)) return kNoMem;
  *posted = true;
  return res.status;
}

int32_t atssl_send_secdata_req(const uint8_t *data, uint32_t length) {
  if (!data) return -1;
  if (ipssl_start() != 1) return 0;
  auto *q = alloc<CaReq>();
  if (!q) return 0;
  *q = {data, length};
  IPSSL_RESULT res{};
  if (!request(kCaCert, q, &res)) return 0;
  return res.status == kDone ? 1 : 0;
}

int32_t atssl_check_default_cid(void) {
  if (g_default_cid_ok) return 1;
  if (atssl_utils_starting()) return 0;
  ymra_pdp_handle h = nullptr;
  if (ymra_pdp_init(&h, nullptr, nullptr) != 1) return 0;
  uint8_t cid = 0;
  const bool ok = atpdp_utils_get_default_cid(h, &cid) == 1 && atm2m_is_mbn_active();
  ymra_pdp_deinit(h);
  if (ok) g_default_cid_ok = true;
  return ok ? 1 : 0;
}

extern "C" int32_t atm2m_is_mbn_active(void) { return 1; }
