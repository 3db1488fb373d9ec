// What the pieces of the IPSSL engine share: the request payloads, the
// per-connection records and the engine's globals, the queue and result
// slot, the timers and the closures. The engine's task owns every record
// here (the AT side only reads state and mode before it posts), so nothing
// here takes a lock; see atssl_engine.cpp for the decisions.
//
// The pieces, each a file of this folder:
//   atssl_engine.cpp          the queue, the result slot, the timers, the
//                             closures, the task loop and its dispatch
//   atssl_engine_connect.cpp  the connect request: PDP, name, TCP, handshake
//   atssl_engine_online.cpp   online mode: the data pump both ways, escape
//   atssl_engine_command.cpp  command mode: send, receive, the ring codes
//   atssl_engine_at.cpp       the #SSLD .. #SSLS handlers on the AT task
#pragma once

#include <atomic>

#include <stddef.h>
#include <stdint.h>

#include "atssl.h"
#include "atssl_internal.h"
#include "hw/hw.h"
#include "ymra_atp.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_tick.h"

#define TRACE_ERR(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define TRACE_INFO(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

namespace ipssl {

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
  uint64_t hostSeenMs;  // when a pass first saw lastHostCount bytes waiting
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
  bool rxArmed;  // the engine waits for the socket to turn readable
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

extern IPSSL_CONN g_conn[ATSSL_ID_MAX];
extern IPSSL_CONN_CFG g_cfg[ATSSL_ID_MAX];
extern atssl_io_ctx g_io[AT_INSTANCE_COUNT];
extern uint8_t g_ram_valid;
// Set while a receive request from the engine's side (fromHost 0) waits
// in the queue for the connection, so that wake-ups from the engine, the
// AT task's transmit progress and the socket do not pile up.
extern std::atomic<bool> g_rx_queued[ATSSL_ID_MAX];
// Set while online data waits for room on the connection's AT port: the
// port's transmit progress then asks for the next read.
extern std::atomic<bool> g_wants_room[ATSSL_ID_MAX];
extern RAMCaCert g_ram_ca;

inline uint64_t now_ms() { return zelt_timetick_get() / HW_COUNTER_TICKS_PER_MS; }

template <typename T>
T *alloc() {
  return static_cast<T *>(ymra_os_calloc(sizeof(T)));
}

// ---- queue and result (atssl_engine.cpp) ----
// Posts to the back of the queue, waiting up to wait_ms for room. Nothing
// goes to the front: the inactivity time-out is a deadline the engine task
// serves itself, not a post from a timer.
bool post(uint16_t kind, void *payload, uint32_t wait_ms);
bool ipssl_postMsg(uint16_t kind, void *p);
bool ipssl_postMsgWait(uint16_t kind, void *p);
bool ipssl_enc_req_pending(int8_t connId);
void ipssl_sendDataResult(uint8_t status, int8_t connId, uint8_t *data, uint16_t length);
void ipssl_sendResult(uint8_t status, int8_t connId);
void drain_results();
IPSSL_RESULT wait_result();
bool request(uint16_t kind, void *payload, IPSSL_RESULT *out);

// ---- timers (atssl_engine.cpp) ----
void ipssl_restartTimer(IPSSL_CONN &c, int kind, uint32_t period_100ms);
// Starts a timer as if it had been started at from_ms (due at once when
// that lies a period or more back).
void ipssl_startTimerFrom(IPSSL_CONN &c, int kind, uint64_t from_ms, uint32_t period_100ms);
void ipssl_stopTimer(IPSSL_CONN &c, int kind);
void ipssl_stopTimers(IPSSL_CONN &c);
void ipssl_initTimer(IPSSL_CONN &c, int kind);
void make_timers(IPSSL_CONN &c);
void ipssl_deinitTimers(IPSSL_CONN &c);
void socket_timeout(int32_t s, int32_t ms);

// ---- a connection's helpers and closures (atssl_engine.cpp) ----
inline IPSSL_CONN_CFG &cfg_of(const IPSSL_CONN &c) { return g_cfg[c.connId]; }
inline bool ipssl_isCommandMode(const IPSSL_CONN &c) { return c.mode == 3; }
void update_txdata_flag(IPSSL_CONN &c);
uint8_t closure_cause(int32_t err);
constexpr int32_t kUnknownPending = 0x7FFF;
int32_t poll_socket(IPSSL_CONN &c, bool *gone, int32_t *err);
inline uint32_t known(int32_t pending) { return pending == kUnknownPending ? 0 : (uint32_t)pending; }
void release_pdp(IPSSL_CONN &c);
void ipssl_closesocket(IPSSL_CONN &c);
void reset_after_close(IPSSL_CONN &c);
void ipssl_forceClosureOnline(IPSSL_CONN &c);
void ipssl_handleSSLClosure(IPSSL_CONN &c, uint8_t status, bool closeSocket);
void ipssl_send_closure_from_socket(IPSSL_CONN &c);
bool ipssl_send_connect_req(const IPSSL_CONN &c);
void ipssl_send_decode_req(int8_t connId, uint8_t fromHost);
// The socket's reads stop waiting (on) or wait again for the receive
// time-out (off). The session may hold records it has not opened yet
// (the peer's close-notify read from the socket with its last data): a
// read that does not wait opens them where nothing is pending.
void nonblocking(IPSSL_CONN &c, bool on);
// The engine waits for the connection's socket to turn readable (the task
// loop's select) rather than polling it.
void wait_for_data(IPSSL_CONN &c);
// What a TLS read that gave no bytes (n <= 0 from atssl_utils_read)
// means: nothing yet (false) or the end of the session (true, *cause the
// closure cause: 1 a TLS or socket error, 4 socket error 13, 5 the peer
// closed).
bool read_ended(IPSSL_CONN &c, int32_t n, uint8_t *cause);
void post_send(IPSSL_CONN &c, uint8_t flush);
void close_now(IPSSL_CONN &c);
void atssl_suspend_online_session(ymra_atp_handle_t h, uint16_t instance);

// ---- connect (atssl_engine_connect.cpp) ----
void do_connect(ConnectReq *r);
uint32_t elapsed_ms(IPSSL_CONN &c);

// ---- online mode (atssl_engine_online.cpp) ----
int32_t host_waiting(const IPSSL_CONN &c);
void online_send(IPSSL_CONN &c, uint8_t flush);
void online_recv(IPSSL_CONN &c);
void do_suspend(SuspendReq *r);
void suspend_when_drained(IPSSL_CONN &c);

// ---- command mode (atssl_engine_command.cpp) ----
void command_send(IPSSL_CONN &c, SendReq &r);
void command_recv(IPSSL_CONN &c, RecvReq &r);
void command_poll(IPSSL_CONN &c);

}  // namespace ipssl
