// The IPSSL engine: the task "IPSSLTask" that owns every socket and TLS
// session of the #SSL commands, its queue "Myqueue1" (twelve requests; a
// full queue refuses the post and the poster answers its command with
// +CME ERROR 23), the result slot the AT handlers wait for on "NPTSem",
// and the connection commands #SSLD, #SSLO, #SSLSEND, #SSLSENDEXT,
// #SSLRECV, #SSLH, #SSLI and #SSLS.
//
// Decisions:
//  - The four timers of a connection are deadlines kept by the engine task
//    itself: it waits on its queue no longer than the nearest one and runs
//    the expired ones (the inactivity time-out first) before the next
//    request. No other thread touches a connection.
//  - The engine never blocks on a read: it reads when the TLS layer has
//    bytes (pending bytes or bytes on the socket) and finds a closed peer
//    with a 10 ms peek, so host data keeps moving while a server is quiet.
//  - A closure while the connection is in command mode shows its NO
//    CARRIER text as an unsolicited code (no online session to end); a
//    closure with no AT session shows nothing. The socket is closed on
//    every closure.
//  - #SSLH of an online connection from another instance also ends the
//    dialling instance's online session with its NO CARRIER text; #SSLO
//    from another instance than the dialling one answers ERROR.
//  - A command-mode send the library takes in part goes on writing until
//    all is written (status 0) or its time-out ends (19).
//  - "NPTSem" and the task stay up once made (until reset).
#include <cstdio>
#include <cstring>

#include "at_utils.h"
#include "atpdp.h"
#include "atsocket.h"
#include "atssl.h"
#include "atssl_internal.h"
#include "hw/hw.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "ymra_rtc.h"
#include "ymra_socket.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_tick.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define TRACE_INFO(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

constexpr int32_t kCmeNotAllowed = 3, kCmeUnknown = 4, kCmeCancelled = 7, kCmeLost = 19, kCmeNoMem = 23,
                  kCmeNotEnabled = 1000, kCmeGeneric = 1002, kCmeLocked = 1003;

enum Kind : uint16_t { kEnable = 0, kConnect, kSend, kRecv, kClose, kSuspend, kTimer, kCaCert };
enum Status : uint8_t {
  kDone = 0, kOnline = 1, kNotConnected = 2, kClosed = 3, kWrongState = 7, kInvalidState = 8, kNoHost = 10,
  kSockFail = 11, kBadSub1 = 15, kBadSub2 = 16, kRefused = 17, kDisabled = 18, kSendFail = 19, kNoMem = 22,
};
enum Timer { kIdle = 0, kTxTimeout, kTxKick, kRxKick };
constexpr uint32_t kQueueDepth = 12;
constexpr int32_t kErrTimedOut = 34, kErrWouldBlock = 35, kErrNoSpace = 24, kErrInProgress = 15;
constexpr uint32_t kRecvMax = 1000, kRingChunk = 1300;

struct IPSSL_MSG {
  uint16_t kind;
  void *payload;
};

struct ConnectReq {
  int8_t connId;
  uint8_t subKind;
  uint8_t closureType;
  char *host;
  uint16_t port;
  uint32_t timeout;
  uint8_t connMode;
  uint8_t atPort;
  ymra_atp_handle_t atHandle;
  uint16_t atInstance;
};
struct SendReq {
  int8_t connId;
  uint16_t length;
  uint8_t *data;
  uint32_t timeout;
  uint8_t flush;
};
struct RecvReq {
  int8_t connId;
  uint16_t maxLength;
  uint32_t timeout;
  uint8_t fromHost;
};
struct CloseReq {
  int8_t connId;
  uint8_t closureType;
  uint8_t dropSession;
  uint8_t origin;  // 1 AT, 4 socket side
};
struct SuspendReq {
  int8_t connId;
  ymra_atp_handle_t atHandle;
  uint16_t atInstance;
};
struct CaReq {
  const uint8_t *data;
  uint32_t length;
};

struct IPSSL_CONN_CFG {
  uint8_t enabled;
  uint8_t auth_mode;
  uint16_t cipher_suite;
  uint16_t SNI;
  uint16_t skipHostMismatch;
  uint16_t equalizeTx;
  uint16_t defTo;
  uint16_t pktSz;
  uint32_t maxTo;  // 100 ms units
  uint8_t txTo;
  uint8_t SSLSRingMode;
  uint16_t NoCarrierMode;
  uint8_t version;
  uint8_t cid;
  uint16_t connTo;
};

struct IPSSL_CONN {
  uint8_t state;
  uint8_t mode;  // 0 none, 1 online, 2 suspending, 3 command mode
  int8_t connId;
  uint32_t timeout;
  char host[ATSSL_HOST_MAX + 1];
  uint16_t port;
  int32_t socket;
  uint64_t deadline[4];  // ms of the counter; 0 stopped
  bool timer_made[4];
  uint32_t address;
  uint8_t closureType;
  uint8_t connMode;
  uint8_t atPort;
  uint16_t lastHostCount;
  uint16_t txBuffered;
  uint8_t *txBuffer;
  uint8_t ringPending;
  uint8_t lastClosure;
  uint32_t sentBytes;
  uint32_t receivedBytes;
  uint32_t pendingBytes;
  uint8_t sendBufferFlag;
  ymra_atp_handle_t atHandle;
  uint16_t atInstance;
  ymra_pdp_handle pdpHandle;
  atsslhdl *tlsHandle;
  int32_t clock;
  uint32_t startSeconds;
  uint32_t startMillis;
  uint64_t startMono;
};

struct IPSSL_RESULT {
  int8_t connId;
  uint16_t length;
  uint8_t *data;
  uint8_t status;
};

struct atssl_io_ctx {
  uint8_t *buffer;
  uint32_t size;
  uint32_t count;
  int8_t connId;
  uint32_t timeout;
  uint8_t inputMode;
};

IPSSL_CONN g_conn[ATSSL_ID_MAX];
IPSSL_CONN_CFG g_cfg[ATSSL_ID_MAX];
IPSSL_RESULT g_result;
atssl_io_ctx g_io[AT_INSTANCE_COUNT];
YMRA_OS_TASK_HANDLE g_task = nullptr;
YMRA_OS_Q_HANDLE g_queue = nullptr;
YMRA_OS_SEM_HANDLE g_sem = nullptr;
zelt_mutex_t g_start_mtx;
volatile uint32_t g_queued = 0;
volatile uint16_t g_last_kind = 0xFFFF;
volatile int8_t g_last_conn = -1;
uint8_t g_ram_valid = 0;
RAMCaCert g_ram_ca{&g_ram_valid, nullptr, 0};
bool g_default_cid_ok = false;

uint64_t now_ms() { return zelt_timetick_get() / HW_COUNTER_TICKS_PER_MS; }

// ---- queue and result ----------------------------------------------------------

bool post(uint16_t kind, void *payload, uint32_t wait_ms, bool front) {
  if (!g_queue) return false;
  const IPSSL_MSG m{kind, payload};
  const uint32_t rc = ymra_os_q_tx(g_queue, &m, wait_ms ? ymra_os_ms2ticks(wait_ms) : 0, front ? 1 : 0);
  if (rc != 0) {
    TRACE_ERR("IPE ymra_os_q_tx err %d", (int)rc);
    return false;
  }
  zelt_atomic_inc(&g_queued);
  g_last_kind = kind;
  g_last_conn = kind == kSend || kind == kRecv ? *static_cast<int8_t *>(payload) : -1;
  return true;
}
bool ipssl_postMsg(uint16_t kind, void *p) { return post(kind, p, 0, false); }
bool ipssl_postMsgWait(uint16_t kind, void *p) { return post(kind, p, 5000, false); }

// One send request for the connection in the queue is enough while the
// queue is filling: the last message posted is one and fewer than ten
// slots are free.
bool ipssl_enc_req_pending(int8_t connId) {
  return g_last_kind == kSend && g_last_conn == connId && kQueueDepth - g_queued < 10;
}

template <typename T>
T *alloc() {
  return static_cast<T *>(ymra_os_calloc(sizeof(T)));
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
IPSSL_RESULT ipssl_getResult() {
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

void ipssl_restartTimer(IPSSL_CONN &c, int kind, uint32_t period_100ms) {
  if (!c.timer_made[kind]) {
    TRACE_ERR("No handle timer %d", kind);
    return;
  }
  if (kind == kIdle && period_100ms == 0) {
    c.deadline[kind] = 0;  // no inactivity time-out
    return;
  }
  c.deadline[kind] = now_ms() + (period_100ms ? period_100ms * 100ull : 1ull);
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

IPSSL_CONN_CFG &cfg_of(const IPSSL_CONN &c) { return g_cfg[c.connId]; }
bool ipssl_isCommandMode(const IPSSL_CONN &c) { return c.mode == 3; }

void update_txdata_flag(IPSSL_CONN &c) {
  int32_t v = 0, len = 4;
  if (ymra_socket_bsd_get_sock_opt(c.socket, YMRA_SOL_SOCKET, YMRA_SO_TXDATA, &v, &len) == 0)
    c.sendBufferFlag = v > 0 ? 1 : 0;
}

uint8_t closure_cause(int32_t err) { return err == 13 ? 4 : (err == 16 || err == 0) ? 5 : 1; }

// What waits in the TLS session, and whether the peer has gone: nothing
// pending and a peek that finds the end or an error. Bytes on the socket
// that the session has not taken yet count as kUnknownPending (a read
// finds out). The socket's receive time-out is left at 10 ms, so the
// reads that follow never hold the engine.
constexpr int32_t kUnknownPending = 0x7FFF;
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
  const int32_t r = ymra_socket_bsd_recv(c.socket, &b, 1, PLIX_MSG_PEEK);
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
uint32_t known(int32_t pending) { return pending == kUnknownPending ? 0 : (uint32_t)pending; }

void ipssl_pdpCallback(ymra_pdp_handle, int32_t event, uint8_t, void *user);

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
  c.closureType = 0;
  c.host[0] = 0;
  c.state = 1;
  ymra_os_free(c.txBuffer);
  c.txBuffer = nullptr;
  c.txBuffered = 0;
}

const char *no_carrier_text(const IPSSL_CONN &c, bool leading, char *buf, size_t size) {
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
void atssl_close_online_session(const IPSSL_CONN &c, const char *text) {
  atp_port_rx_flush(c.atPort);
  ymra_atp_release(c.atHandle, (uint8_t)c.atInstance, YMRA_ATP_RESULT_SESSION, 2, text);
}
void atssl_suspend_online_session(ymra_atp_handle_t h, uint16_t instance) {
  ymra_atp_release(h, (uint8_t)instance, YMRA_ATP_RESULT_OK, -1, nullptr);
}

// The AT side learns of a closure: the online session ends with the text;
// in command mode the text is an unsolicited code.
// (The engine frames a final text with its own leading line break.)
void tell_closure(IPSSL_CONN &c, uint8_t old_mode, bool) {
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
  auto *r = alloc<RecvReq>();
  if (!r) return;
  *r = {connId, (uint16_t)kRecvMax, 0, fromHost};
  if (!ipssl_postMsg(kRecv, r)) ymra_os_free(r);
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

void do_enable(const uint8_t *p) {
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

// ---- connect --------------------------------------------------------------------

bool ipssl_utils_config_ssl_param(int8_t id) {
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

void handshake(IPSSL_CONN &c, uint32_t handshake_ms) {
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
bool ipssl_pdpActivate(IPSSL_CONN &c, uint8_t cid) {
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

void new_connection(IPSSL_CONN &c, const ConnectReq &r) {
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
    ipssl_restartTimer(c, kIdle, f.maxTo);
  }
  if (avail == 0 && c.txBuffered == 0) {
    if (c.state == 5) {
      ipssl_stopTimers(c);
      return ipssl_forceClosureOnline(c);
    }
    return ipssl_restartTimer(c, kTxKick, 5);
  }
  if (avail + c.txBuffered < f.pktSz && !flush) return ipssl_restartTimer(c, kTxTimeout, f.txTo);
  if (!c.txBuffer) {
    c.txBuffer = static_cast<uint8_t *>(ymra_os_malloc(f.pktSz));
    if (!c.txBuffer) return ipssl_restartTimer(c, kTxKick, 5);
    c.txBuffered = 0;
  }
  const uint32_t room = f.pktSz - c.txBuffered;
  const uint32_t want = (uint32_t)avail < room ? (uint32_t)avail : room;
  if (want) {
    const int32_t got = ymra_atp_rx(c.atHandle, (uint8_t)c.atInstance, c.txBuffer + c.txBuffered, (int32_t)want);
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
  c.lastHostCount = 0;
  // A full packet's worth still waiting goes at once.
  if (host_waiting(c) >= f.pktSz) post_send(c, 0);
}

void online_recv(IPSSL_CONN &c) {
  IPSSL_CONN_CFG &f = cfg_of(c);
  if (f.pktSz == 0) f.pktSz = 300;
  if (c.state == 3) {
    bool gone = false;
    int32_t err = 0;
    const int32_t pending = poll_socket(c, &gone, &err);
    update_txdata_flag(c);
    if (gone) {
      c.lastClosure = closure_cause(err);
      c.state = 5;
    } else if (pending > 0) {
      const int32_t room = ymra_atp_tx(c.atHandle, (uint8_t)c.atInstance, nullptr, -1);
      if (room > 0) {
        uint8_t *buf = static_cast<uint8_t *>(ymra_os_malloc(f.pktSz));
        if (!buf) {
          c.state = 5;
          return ipssl_restartTimer(c, kRxKick, 5);
        }
        const int32_t want = room < (int32_t)f.pktSz ? room : (int32_t)f.pktSz;
        const int32_t n = atssl_utils_read(c.tlsHandle, buf, want < pending ? want : pending);
        if (n > 0) {
          c.receivedBytes += (uint32_t)n;
          ipssl_restartTimer(c, kIdle, f.maxTo);
          ymra_atp_tx(c.atHandle, (uint8_t)c.atInstance, buf, n);
          ymra_os_free(buf);
          // More waiting: the next read at once.
          if (n < pending || n == want) ipssl_send_decode_req(c.connId, 0);
          else ipssl_restartTimer(c, kRxKick, 1);
          return;
        }
        ymra_os_free(buf);
        // Another failure: the next poll's peek tells an ended peer.
        if (n == 0 || n == YMRA_SSL_ERR_PEER_CLOSED) {
          c.lastClosure = 5;
          c.state = 5;
        }
      }
    }
  }
  if (c.state == 5) {
    // Everything received reaches the host before NO CARRIER.
    if (!atport_tx_empty(c.atPort) || host_waiting(c) > 0) return ipssl_restartTimer(c, kRxKick, 5);
    ipssl_stopTimers(c);
    return ipssl_forceClosureOnline(c);
  }
  ipssl_restartTimer(c, kRxKick, 4);
}

// ---- command-mode data -------------------------------------------------------------

void command_send(IPSSL_CONN &c, SendReq &r) {
  if (c.state == 0) return ipssl_sendResult(kDisabled, c.connId);
  if (c.state == 1 || c.state == 2 || c.state == 4) return ipssl_sendResult(kNotConnected, c.connId);
  if (c.state > 5) return ipssl_sendResult(kInvalidState, c.connId);
  if (!r.data) {
    TRACE_ERR("[ipssl_doDSIP_SSLENC_REQ] err 1");
    return;
  }
  if (c.state == 5) return ipssl_sendResult(kNotConnected, c.connId);
  const uint32_t to = r.timeout ? r.timeout : cfg_of(c).defTo;
  socket_timeout(c.socket, (int32_t)(to * 100));
  const uint64_t end = now_ms() + (uint64_t)to * 100u;
  uint32_t off = 0;
  while (off < r.length) {
    const int32_t w = atssl_utils_write(c.tlsHandle, r.data + off, (int32_t)(r.length - off));
    if (w > 0) {
      off += (uint32_t)w;
      c.sentBytes += (uint32_t)w;
      c.sendBufferFlag = 1;
    } else if (w != YMRA_SSL_ERR_WOULD_BLOCK || now_ms() >= end) {
      break;
    } else {
      ymra_os_taskSleep(ymra_os_ms2ticks(10));
    }
  }
  ipssl_sendResult(off == r.length ? kDone : kSendFail, c.connId);
}

void atssl_print_sslsring(IPSSL_CONN &c, uint32_t count, const uint8_t *data) {
  char head[40];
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
    if (r.fromHost) ipssl_sendResult(kNotConnected, c.connId);
    return;
  }
  if (c.state > 5) return ipssl_sendResult(kInvalidState, c.connId);
  if (!r.fromHost && f.SSLSRingMode != 2) return;
  update_txdata_flag(c);
  const int32_t room = ymra_atp_tx(c.atHandle, (uint8_t)c.atInstance, nullptr, -1);
  if (room < 0) return r.fromHost ? ipssl_sendResult(kWrongState, c.connId) : (void)0;
  const uint32_t to = r.timeout ? r.timeout : f.defTo;
  if (f.SSLSRingMode == 2) {
    if (r.fromHost) return ipssl_sendResult(kWrongState, c.connId);
    bool gone = false;
    int32_t err = 0;
    int32_t pending = poll_socket(c, &gone, &err);
    c.pendingBytes = known(pending);
    const uint32_t chunk = (uint32_t)pending < kRingChunk ? (uint32_t)pending : kRingChunk;
    if (pending == 0 || (uint32_t)room <= chunk + 20) return ipssl_restartTimer(c, kRxKick, 1);
    uint8_t *buf = static_cast<uint8_t *>(ymra_os_calloc(chunk + 1));
    if (!buf) return ipssl_restartTimer(c, kRxKick, 5);
    uint32_t got = 0;
    while (got < chunk) {
      const int32_t n = atssl_utils_read(c.tlsHandle, buf + got, (int32_t)(chunk - got));
      if (n <= 0) break;
      got += (uint32_t)n;
    }
    if (got == 0) {
      ymra_os_free(buf);
      return ipssl_restartTimer(c, kRxKick, 1);
    }
    c.ringPending = 1;
    c.receivedBytes += got;
    c.pendingBytes = c.pendingBytes > got ? c.pendingBytes - got : 0;
    atssl_print_sslsring(c, got, buf);
    ymra_os_free(buf);
    if (got < (uint32_t)pending) ipssl_send_decode_req(c.connId, 0);
    else ipssl_restartTimer(c, kRxKick, 1);
    return;
  }
  ipssl_stopTimer(c, kRxKick);
  if (c.state == 5) return ipssl_sendResult(kNotConnected, c.connId);
  if (room == 0) {
    ipssl_restartTimer(c, kRxKick, 5);
    return ipssl_sendResult(kDone, c.connId);
  }
  const uint32_t n = r.maxLength < (uint32_t)room ? r.maxLength : (uint32_t)room;
  uint8_t *buf = static_cast<uint8_t *>(ymra_os_calloc(n + 1));
  if (!buf) return ipssl_sendResult(kNoMem, c.connId);
  // Waits up to the command's time-out for the first bytes.
  const uint64_t end = now_ms() + (uint64_t)to * 100u;
  uint32_t got = 0;
  bool gone = false;
  int32_t err = 0;
  for (;;) {
    const int32_t pending = poll_socket(c, &gone, &err);
    if (pending > 0) {
      const int32_t k = atssl_utils_read(c.tlsHandle, buf + got, (int32_t)(n - got));
      if (k > 0) {
        got += (uint32_t)k;
        if (got >= n) break;
        continue;
      }
      if (k == 0 || k == YMRA_SSL_ERR_PEER_CLOSED) gone = true;
    }
    if (got > 0 || gone || now_ms() >= end) break;
    ymra_os_taskSleep(ymra_os_ms2ticks(20));
  }
  if (got == 0) {
    ymra_os_free(buf);
    if (gone) {
      c.lastClosure = closure_cause(err);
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
  ipssl_sendDataResult(kDone, c.connId, buf, (uint16_t)got);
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
  if (pending == 0 && gone) {
    c.lastClosure = closure_cause(err);
    return ipssl_send_closure_from_socket(c);
  }
  if (f.SSLSRingMode == 1 && !c.ringPending && pending > 0 && pending != kUnknownPending) {
    atssl_print_sslsring(c, (uint32_t)pending, nullptr);
    c.ringPending = 1;
  } else if (f.SSLSRingMode == 2 && pending > 0) {
    return ipssl_send_decode_req(c.connId, 0);
  }
  ipssl_restartTimer(c, kRxKick, 1);
}

void do_send(SendReq *r) {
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

void do_recv(RecvReq *r) {
  if (r->connId >= 0 && r->connId < (int8_t)ATSSL_ID_MAX) {
    IPSSL_CONN &c = g_conn[r->connId];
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

void do_close(CloseReq *r) {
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

void do_suspend(SuspendReq *r) {
  bool reposted = false;
  if (r->connId >= 0 && r->connId < (int8_t)ATSSL_ID_MAX) {
    IPSSL_CONN &c = g_conn[r->connId];
    if (r->atHandle == c.atHandle && (c.mode == 1 || c.mode == 2)) {
      online_send(c, 1);
      if (c.mode != 0) {
        c.mode = 2;
        if (!atport_tx_empty(c.atPort) || host_waiting(c) > 0 || c.txBuffered) {
          reposted = post(kSuspend, r, 0, false);
          if (!reposted) TRACE_ERR("[ipssl_timer_Rx_Kick_Event] err 5");
        } else {
          ipssl_stopTimers(c);
          ipssl_restartTimer(c, kRxKick, 5);
          c.mode = 3;
          ymra_os_free(c.txBuffer);
          c.txBuffer = nullptr;
          c.txBuffered = 0;
          c.ringPending = 0;
          atssl_suspend_online_session(c.atHandle, c.atInstance);
        }
      }
    }
  }
  if (!reposted) ymra_os_free(r);
}

void do_ca(CaReq *r) {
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

void rx_kick(IPSSL_CONN &c) {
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

void timer_event(IPSSL_CONN &c, int kind) {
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
        if (c.mode == 1 || c.mode == 2) online_send(c, 0);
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

uint32_t next_wait_ms() {
  const uint64_t now = now_ms();
  uint64_t best = UINT64_MAX;
  for (const IPSSL_CONN &c : g_conn)
    for (uint64_t d : c.deadline)
      if (d && d < best) best = d;
  if (best == UINT64_MAX) return YMRA_OS_WAIT_FOREVER;
  return best <= now ? 0 : (uint32_t)(best - now);
}

void run_timers() {
  const uint64_t now = now_ms();
  for (int kind = 0; kind < 4; kind++)
    for (IPSSL_CONN &c : g_conn)
      if (c.deadline[kind] && c.deadline[kind] <= now) {
        c.deadline[kind] = 0;
        timer_event(c, kind);
      }
}

void ipssl_task(uintptr_t) {
  for (;;) {
    const uint32_t wait = next_wait_ms();
    IPSSL_MSG m{};
    const uint32_t ticks = wait == YMRA_OS_WAIT_FOREVER ? YMRA_OS_WAIT_FOREVER : wait ? ymra_os_ms2ticks(wait) : 0;
    if (ymra_os_q_rx(g_queue, &m, ticks) == 0) {
      zelt_atomic_dec(&g_queued);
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
    run_timers();
  }
}

void ipssl_pdpCallback(ymra_pdp_handle h, int32_t event, uint8_t cid, void *user) {
  auto *c = static_cast<IPSSL_CONN *>(user);
  if (event != YMRA_PDP_EVENT_DOWN || !c || c->pdpHandle != h) return;
  // Another holder letting the cid go is no loss while the context is up.
  uint8_t *up = nullptr;
  if (atpdp_utils_sgact_get_var(ATPDP_VAR_UP, cid, &up) == 1 && up && *up == 1) return;
  c->lastClosure = 0;
  ipssl_send_closure_from_socket(*c);
}

// ---- AT side ---------------------------------------------------------------------

void ok(ymra_atp_handle_t h, uint8_t i) { ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr); }
void err(ymra_atp_handle_t h, uint8_t i) { ymra_atp_release(h, i, YMRA_ATP_RESULT_ERROR, -1, nullptr); }
void cme(ymra_atp_handle_t h, uint8_t i, int32_t c) { ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, c, nullptr); }

bool digits(const char *p, uint32_t max_len, int32_t lo, int32_t hi, int32_t *out) {
  uint32_t v = 0;
  if (!p || !at_utils_is_number(p) || std::strlen(p) > max_len || strToUL(p, &v) != AT_STR_OK) return false;
  if ((int64_t)v < lo || (int64_t)v > hi) return false;
  *out = (int32_t)v;
  return true;
}

// The request of a command; 3 when there is none.
ymra_atp_request_t *input(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (!h || ymra_atp_get_input_data(h, i, &r) != 1 || !r) {
    cme(h, i, kCmeNotAllowed);
    return nullptr;
  }
  return r;
}

void test_line(ymra_atp_handle_t h, uint8_t i, const char *fmt, const char *name, int a, int b, int c = 0, int d = 0,
               int e = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, name, a, b, c, d, e);
  ymra_atp_msgout(h, i, buf);
  ok(h, i);
}

void atssl_sd_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i);
  if (!r) return;
  if (r->type == YMRA_ATP_CMD_TEST)
    return test_line(h, i, "%s: (%d-%d),(1-65535),,(0),(0,1),(%d-%d)", r->name, 1, 10, 1, 5000);
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  int32_t id = 0, port = 0, closure = 0, mode = 1, timeout = 0;
  char host[ATSSL_HOST_MAX + 1];
  if (r->count < 4 || r->count > 6 || !digits(r->params[0], 2, 1, ATSSL_ID_MAX, &id) ||
      !digits(r->params[1], 5, 1, 65535, &port) || !at_param_unquote(r->params[2], host, sizeof host) || !*host ||
      !digits(r->params[3], 1, 0, 0, &closure) || (r->count > 4 && !digits(r->params[4], 1, 0, 1, &mode)) ||
      (r->count > 5 && !digits(r->params[5], 4, 1, 5000, &timeout)))
    return err(h, i);
  if (!ipssl_isEnabled((int8_t)(id - 1))) return cme(h, i, kCmeNotEnabled);
  atssl_instance *in = atssl_inst(id);
  if (!in) return cme(h, i, kCmeUnknown);
  auto *q = alloc<ConnectReq>();
  char *hc = static_cast<char *>(ymra_os_calloc(ATSSL_HOST_MAX + 1));
  if (!q || !hc) {
    ymra_os_free(q);
    ymra_os_free(hc);
    return cme(h, i, kCmeNoMem);
  }
  std::memcpy(hc, host, std::strlen(host));
  *q = ConnectReq{(int8_t)(id - 1), 0, 0, hc, (uint16_t)port, (uint32_t)timeout, (uint8_t)mode, (uint8_t)(i + 1), h, i};
  in->first_send = 0;
  drain_results();
  if (!ipssl_postMsg(kConnect, q)) {
    ymra_os_free(hc);
    ymra_os_free(q);
    return cme(h, i, kCmeNoMem);
  }
  const IPSSL_RESULT res = wait_result();
  switch (res.status) {
    case kOnline:
      g_io[i].connId = (int8_t)(id - 1);
      g_io[i].timeout = (uint32_t)timeout;
      ymra_atp_change_input_mode(h, i, YMRA_ATP_MODE_ONLINE);
      ipssl_send_decode_req((int8_t)(id - 1), 0);
      return;
    case kDone: return ok(h, i);
    case kRefused: return cme(h, i, kCmeLocked);
    case kInvalidState: return cme(h, i, kCmeNotAllowed);
    default: return cme(h, i, kCmeGeneric);
  }
}

void atssl_so_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i);
  if (!r) return;
  if (r->type == YMRA_ATP_CMD_TEST) return test_line(h, i, "%s: (%d-%d)", r->name, 1, 10);
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  int32_t id = 0;
  if (r->count != 1 || !digits(r->params[0], 2, 1, ATSSL_ID_MAX, &id)) return err(h, i);
  if (!ipssl_isEnabled((int8_t)(id - 1))) return cme(h, i, kCmeNotEnabled);
  const IPSSL_CONN &c = g_conn[id - 1];
  if (c.mode != 3 || c.state != 3 || c.atInstance != i) return err(h, i);
  auto *q = alloc<ConnectReq>();
  if (!q) return cme(h, i, kCmeNoMem);
  *q = ConnectReq{};
  q->connId = (int8_t)(id - 1);
  q->subKind = 3;
  q->atHandle = h;
  q->atInstance = i;
  IPSSL_RESULT res{};
  if (!request(kConnect, q, &res)) return cme(h, i, kCmeNoMem);
  if (res.status == kOnline) {
    g_io[i].connId = (int8_t)(id - 1);
    ymra_atp_change_input_mode(h, i, YMRA_ATP_MODE_ONLINE);
    return;
  }
  if (res.status == kInvalidState) return cme(h, i, kCmeNotAllowed);
  cme(h, i, kCmeGeneric);
}

void atssl_sd_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t event, void *) {
  if (i >= AT_INSTANCE_COUNT) return;
  const int8_t id = g_io[i].connId;
  if (id < 0 || id >= (int8_t)ATSSL_ID_MAX) return;
  IPSSL_CONN &c = g_conn[id];
  if (event == YMRA_ATP_IND_ESCAPE) {
    TRACE_INFO("[%s] escape/close ind %d", __func__, (int)event);
    auto *s = alloc<SuspendReq>();
    if (!s) return;
    *s = {id, h, i};
    if (!ipssl_postMsg(kSuspend, s)) ymra_os_free(s);
    return;
  }
  if (event == YMRA_ATP_IND_CLOSE) {
    auto *s = alloc<CloseReq>();
    if (!s) return;
    *s = {id, 0, 1, 1};
    if (!ipssl_postMsg(kClose, s)) ymra_os_free(s);
    return;
  }
  if (event != YMRA_ATP_IND_DATA || c.mode != 1) return;
  atssl_instance *in = atssl_inst((uint32_t)id + 1);
  if (!in) return;
  if (ipssl_enc_req_pending(id)) return;
  if (g_cfg[id].equalizeTx) {
    if (in->first_send) return;
    in->first_send = 1;
  }
  auto *s = alloc<SendReq>();
  if (!s) return;
  *s = {id, 0xCAB0, nullptr, g_io[i].timeout, 0};
  if (!ipssl_postMsgWait(kSend, s)) ymra_os_free(s);
}

// #SSLSEND and #SSLSENDEXT.
void send_cb(ymra_atp_handle_t h, uint8_t i, bool ext) {
  ymra_atp_request_t *r = input(h, i);
  if (!r) return;
  if (r->type == YMRA_ATP_CMD_TEST) {
    if (ext) return test_line(h, i, "%s: (%d-%d),(1-%d),(%d-%d)", r->name, 1, 10, 1500, 1, 5000);
    return test_line(h, i, "%s: (%d-%d),(%d-%d)", r->name, 1, 10, 1, 5000);
  }
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  int32_t id = 0, bytes = 1023, timeout = 0;
  const uint32_t tpos = ext ? 2 : 1;
  if (r->count < tpos || r->count > tpos + 1 || !digits(r->params[0], 2, 1, ATSSL_ID_MAX, &id) ||
      (ext && !digits(r->params[1], 4, 1, 1500, &bytes)) ||
      (r->count > tpos && *r->params[tpos] && !digits(r->params[tpos], 4, 0, 5000, &timeout)))
    return err(h, i);
  if (!ipssl_isEnabled((int8_t)(id - 1))) return cme(h, i, kCmeNotEnabled);
  const IPSSL_CONN &c = g_conn[id - 1];
  if (c.state != 3 || c.mode != 3) return err(h, i);
  atssl_io_ctx &io = g_io[i];
  ymra_os_free(io.buffer);
  io.buffer = static_cast<uint8_t *>(ymra_os_calloc((uint32_t)bytes + 1));
  if (!io.buffer) {
    TRACE_ERR("[at_ftp_append_ext_cb] data_buffer->buffer pointer NULL - init failed!\r\n");
    return cme(h, i, kCmeNoMem);
  }
  io.size = (uint32_t)bytes;
  io.count = 0;
  io.connId = (int8_t)(id - 1);
  io.timeout = (uint32_t)timeout;
  io.inputMode = ext ? 1 : 0;
  if (ymra_atp_change_input_mode(h, i, YMRA_ATP_MODE_PROMPT) != 1) {
    ymra_os_free(io.buffer);
    io.buffer = nullptr;
    return cme(h, i, kCmeNoMem);
  }
}
void atssl_send_cb(ymra_atp_handle_t h, uint8_t i) { send_cb(h, i, false); }
void atssl_sendext_cb(ymra_atp_handle_t h, uint8_t i) { send_cb(h, i, true); }

// The prompt input of the instance's send (inputMode 0 #SSLSEND, 1
// #SSLSENDEXT) into its buffer: 0x1A complete, 0x1B cancelled, 0 or 0xFF
// the prompt stays open.
uint8_t atssl_read_prompt_data(ymra_atp_handle_t h, uint8_t i, uint8_t inputMode) {
  atssl_io_ctx &io = g_io[i];
  return atssl_utils_cmd_input_handler(h, i, io.buffer, io.size, &io.count, inputMode);
}

void send_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t event) {
  if (i >= AT_INSTANCE_COUNT) return;
  atssl_io_ctx &io = g_io[i];
  if (event == YMRA_ATP_IND_ESCAPE || event == YMRA_ATP_IND_CLOSE) {
    if (!io.buffer) return;
    ymra_os_free(io.buffer);
    io.buffer = nullptr;
    return cme(h, i, kCmeCancelled);
  }
  if (event != YMRA_ATP_IND_DATA) return;
  if (!io.buffer) return cme(h, i, kCmeLost);
  const uint8_t rc = atssl_read_prompt_data(h, i, io.inputMode);
  if (rc == 0 || rc == 0xFF) return;
  uint8_t *data = io.buffer;
  io.buffer = nullptr;
  ymra_atp_change_input_mode(h, i, YMRA_ATP_MODE_COMMAND);
  if (rc == 0x1B) {
    ymra_os_free(data);
    return cme(h, i, kCmeCancelled);
  }
  auto *s = alloc<SendReq>();
  if (!s) {
    ymra_os_free(data);
    return cme(h, i, kCmeNoMem);
  }
  *s = {io.connId, (uint16_t)io.count, data, io.timeout, 0};
  drain_results();
  if (!ipssl_postMsg(kSend, s)) {
    ymra_os_free(data);
    ymra_os_free(s);
    return cme(h, i, kCmeNoMem);
  }
  const IPSSL_RESULT res = wait_result();
  if (res.status == kDone) return ok(h, i);
  cme(h, i, kCmeCancelled);
}
void atssl_send_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t event, void *) { send_delegation(h, i, event); }
void atssl_sendext_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t event, void *) { send_delegation(h, i, event); }

void atssl_recv_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i);
  if (!r) return;
  if (r->type == YMRA_ATP_CMD_TEST) return test_line(h, i, "%s: (%d-%d),(1-%d),(%d-%d)", r->name, 1, 10, 1000, 1, 5000);
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  int32_t id = 0, max = 0, timeout = 0;
  if (r->count < 2 || r->count > 3 || !digits(r->params[0], 2, 1, ATSSL_ID_MAX, &id) ||
      !digits(r->params[1], 4, 1, kRecvMax, &max) ||
      (r->count > 2 && *r->params[2] && !digits(r->params[2], 4, 0, 5000, &timeout)))
    return err(h, i);
  if (!ipssl_isEnabled((int8_t)(id - 1))) return cme(h, i, kCmeNotEnabled);
  const IPSSL_CONN &c = g_conn[id - 1];
  if (c.state != 3 || c.mode != 3) return err(h, i);
  auto *q = alloc<RecvReq>();
  if (!q) return cme(h, i, kCmeNoMem);
  *q = {(int8_t)(id - 1), (uint16_t)max, (uint32_t)timeout, 1};
  IPSSL_RESULT res{};
  if (!request(kRecv, q, &res)) return cme(h, i, kCmeNoMem);
  if (res.status != kDone) {
    ymra_os_free(res.data);
    return cme(h, i, kCmeUnknown);
  }
  char line[40];
  std::snprintf(line, sizeof line, "%s: %d", r->name, (int)res.length);
  if (res.data && res.length) {
    atssl_write_line_then_raw(h, i, line, res.data, res.length);
  } else {
    ymra_atp_msgout(h, i, line);
    ymra_atp_msgout(h, i, "TIMEOUT");
  }
  ymra_os_free(res.data);
  ok(h, i);
}

void atssl_sh_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i);
  if (!r) return;
  if (r->type == YMRA_ATP_CMD_TEST) return test_line(h, i, "%s: (%d-%d),(0)", r->name, 1, 10);
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  int32_t id = 0, closure = 0;
  if (r->count < 1 || r->count > 2 || !digits(r->params[0], 2, 1, ATSSL_ID_MAX, &id) ||
      (r->count > 1 && !digits(r->params[1], 1, 0, 0, &closure)))
    return err(h, i);
  if (!ipssl_isEnabled((int8_t)(id - 1))) return cme(h, i, kCmeNotEnabled);
  const uint8_t state = g_conn[id - 1].state;
  if (state == 1) return ok(h, i);
  if (state == 0) return cme(h, i, kCmeNotEnabled);
  auto *q = alloc<CloseReq>();
  if (!q) return cme(h, i, kCmeNoMem);
  *q = {(int8_t)(id - 1), 0, 0, 1};
  IPSSL_RESULT res{};
  if (!request(kClose, q, &res)) {
    TRACE_ERR("[atssl_en_cb] message tx fail %d", 0);
    return cme(h, i, kCmeNoMem);
  }
  if (res.status == kClosed || res.status == kDone) return ok(h, i);
  if (res.status == kInvalidState) return cme(h, i, kCmeNotAllowed);
  cme(h, i, kCmeGeneric);
}

// The address of a connection's status field: 0 sentBytes, 1
// receivedBytes, 2 pendingBytes (u32 each), 3 sendBufferFlag, 4 state, 5
// mode (u8 each). 1; 0 for another variable; -1 for a connId out of range
// or a null out. The AT side reads without a lock: a value may be one
// check old.
int32_t ipssl_utils_get_var(uint32_t var, int8_t connId, const void **out) {
  if (connId < 0 || connId >= (int8_t)ATSSL_ID_MAX) {
    TRACE_ERR("[ipssl_utils_get_var] ERROR");
    return -1;
  }
  if (!out) {
    TRACE_ERR("[ipssl_utils_get_var] ERROR out pointer NULL");
    return -1;
  }
  const IPSSL_CONN &c = g_conn[connId];
  switch (var) {
    case 0: *out = &c.sentBytes; return 1;
    case 1: *out = &c.receivedBytes; return 1;
    case 2: *out = &c.pendingBytes; return 1;
    case 3: *out = &c.sendBufferFlag; return 1;
    case 4: *out = &c.state; return 1;
    case 5: *out = &c.mode; return 1;
    default: TRACE_ERR("[ipssl_utils_get_var] ERROR wrong variable %d", (int)var); return 0;
  }
}
template <typename T>
T conn_var(uint32_t var, int8_t connId) {
  const void *p = nullptr;
  return ipssl_utils_get_var(var, connId, &p) == 1 ? *static_cast<const T *>(p) : T{};
}

void si_line(ymra_atp_handle_t h, uint8_t i, const char *name, uint32_t id) {
  const int8_t c = (int8_t)(id - 1);
  char line[96];
  std::snprintf(line, sizeof line, "%s: %d,%u,%u,%u,%d", name, (int)id, (unsigned)conn_var<uint32_t>(0, c),
                (unsigned)conn_var<uint32_t>(1, c), (unsigned)conn_var<uint32_t>(2, c), conn_var<uint8_t>(3, c));
  ymra_atp_msgout(h, i, line);
}

void atssl_si_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i);
  if (!r) return;
  if (r->type == YMRA_ATP_CMD_TEST) return test_line(h, i, "%s: (%d-%d)", r->name, 1, 10);
  if (r->type == YMRA_ATP_CMD_EXEC || r->type == YMRA_ATP_CMD_NOPAR) {
    for (uint32_t id = 1; id <= ATSSL_ID_MAX; id++) {
      const atssl_instance *in = atssl_inst(id);
      if (in && in->locked) si_line(h, i, r->name, id);
    }
    return ok(h, i);
  }
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  int32_t id = 0;
  if (r->count != 1 || !digits(r->params[0], 2, 1, ATSSL_ID_MAX, &id)) return err(h, i);
  const atssl_instance *in = atssl_inst(id);
  if (!in) return cme(h, i, kCmeUnknown);
  if (!in->locked) {
    TRACE_ERR("[atssl_si_cb] SSL not enabled for SSL ID %d", (int)id);
    return cme(h, i, kCmeNotEnabled);
  }
  si_line(h, i, r->name, id);
  ok(h, i);
}

void atssl_ss_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i);
  if (!r) return;
  if (r->type == YMRA_ATP_CMD_TEST) return test_line(h, i, "%s: (%d-%d)", r->name, 1, 10);
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  int32_t id = 0;
  if (r->count != 1 || !digits(r->params[0], 2, 1, ATSSL_ID_MAX, &id)) return err(h, i);
  const atssl_instance *in = atssl_inst(id);
  if (!in) return cme(h, i, kCmeUnknown);
  const void *st = nullptr;
  if (ipssl_utils_get_var(4, (int8_t)(id - 1), &st) != 1) return err(h, i);
  const uint8_t state = *static_cast<const uint8_t *>(st);
  char line[64];
  if (state == 3 || state == 4)
    std::snprintf(line, sizeof line, in->cipher_is_hex ? "%s: %d,%d,0x%04x" : "%s: %d,%d,%d", r->name, (int)id, 2,
                  in->cipher_suite);
  else
    std::snprintf(line, sizeof line, "%s: %d,%d", r->name, (int)id, (state == 1 || state == 2 || state == 5) ? 1 : 0);
  ymra_atp_msgout(h, i, line);
  ok(h, i);
}

}  // namespace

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

void atssl_engine_register(ymra_atp_handle_t h, atptask_handle_t task) {
  atptask_register(h, "#SSLD", 0, atssl_sd_cb, atssl_sd_delegation, task);
  atptask_register(h, "#SSLSEND", 0, atssl_send_cb, atssl_send_delegation, task);
  atptask_register(h, "#SSLSENDEXT", 0, atssl_sendext_cb, atssl_sendext_delegation, task);
  atptask_register(h, "#SSLRECV", 0, atssl_recv_cb, nullptr, task);
  atptask_register(h, "#SSLH", 0, atssl_sh_cb, nullptr, task);
  atptask_register(h, "#SSLI", 0, atssl_si_cb, nullptr, task);
  atptask_register(h, "#SSLS", 0, atssl_ss_cb, nullptr, task);
  atptask_register(h, "#SSLO", 0, atssl_so_cb, atssl_sd_delegation, task);
}

extern "C" int32_t atm2m_is_mbn_active(void) { return 1; }
