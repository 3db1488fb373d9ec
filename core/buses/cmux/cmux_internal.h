// Multiplexer state shared by the frame task and the channel calls (private).
//
// Ownership and locks:
// - Every record here is static and lives for the whole run; frames to send
//   are built in one heap block that is freed right after the write.
// - The transmit mutex guards the transmit rings, their flags, the scheduler
//   and the close-down. A receive ring has one writer (the task, through
//   CMUX_QueueIn) and one reader (the AT engine, through CMUX_QueueOut); each
//   side moves only its own 16-bit index.
// - The receive mutex guards each DLC's escape detector, which the task
//   (receive writer) and the guard timers' callbacks both move.
#ifndef CMUX_INTERNAL_H
#define CMUX_INTERNAL_H

#include <cstdint>

#include "cmux.h"
#include "mux_codec.h"
#include "zelt.h"
#include "zelt_timer.h"

namespace cmux {

constexpr uint8_t kFlag = 0xF9;
constexpr uint8_t kCtrlSabm = 0x3F;  // with P
constexpr uint8_t kCtrlDisc = 0x53;  // with P
constexpr uint8_t kCtrlUa = 0x73;    // with F
constexpr uint8_t kCtrlDm = 0x1F;    // with F
constexpr uint8_t kCtrlUih = 0xEF;
constexpr uint8_t kCtrlUihP = 0xFF;
constexpr uint8_t kAddrCr = 0x02;

// Control-channel message types (type octet >> 2).
constexpr uint8_t kMsgNsc = 0x04;
constexpr uint8_t kMsgTest = 0x08;
constexpr uint8_t kMsgPsc = 0x10;
constexpr uint8_t kMsgCld = 0x30;
constexpr uint8_t kMsgMsc = 0x38;

constexpr uint32_t kFrameBufBytes = 1507;   // 4 header octets, N1 <= 1500, FCS
constexpr uint32_t kReadBufBytes = 3014;
constexpr uint16_t kEstablishPasses = 5000;
// The host has this long after AT+CMUX to send its first SABM; the pass
// countdown alone never ends without traffic, so a timer ends it too and
// the port goes back to plain AT. One pass a millisecond, as the count.
constexpr uint32_t kEstablishMs = 5000;
constexpr uint32_t kIdleResetPasses = 1000;
constexpr uint32_t kTxRingMask = CMUX_TX_RING_BYTES - 1;
constexpr uint32_t kTxNotifyWaiting = 409;
constexpr uint32_t kLowerPortBudget = 1007;
constexpr uint32_t kMaxUihChunk = 1000;
constexpr uint32_t kRxWaitFreeBytes = 1507;
constexpr uint32_t kRxWaitStepMs = 20;
constexpr uint32_t kRxWaitLogEvery = 200;
constexpr uint32_t kSendRetryMs = 50;
constexpr uint32_t kSendRetries = 199;
constexpr uint32_t kFlushMs = 10;
constexpr uint32_t kMscMinFree = 11;
constexpr uint8_t kLocalV24Start = 0x0C;
constexpr uint8_t kPeerV24Open = 0x02;
constexpr uint32_t kDefaultGuardMs = 1000;
constexpr uint32_t kGuardUnitMs = 20;

// Task messages: id in the lowest octet, a 16-bit value in the upper half.
enum Msg : uint8_t {
  kMsgWrite = 0,
  kMsgTxProgress = 1,
  kMsgSuspend = 2,
  kMsgResume = 3,
  kMsgRxData = 4,
  kMsgModemStatus = 6,
  kMsgCloseDown = 7,
  kMsgEscapeTimeout = 8,
  kMsgEstablishTimeout = 9,  // value: the start it belongs to
};
constexpr uint32_t kQueueMessages = 100;   // 400-octet area of one-word messages
constexpr uint32_t kTaskStackBytes = 16384;
constexpr uint32_t kTaskPriority = 231;

// Escape detector of online-data mode: "+++" preceded and followed by the
// guard time of silence, each '+' within the guard time of the previous.
// States: 0 guard not yet elapsed, 1 silence elapsed, 2..4 one to three
// escape characters held back. The guard timer moves 0 -> 1 (sub-state 0),
// 2/3 -> 1 with sub-state 2 (the held characters were data) and 4 -> 1 with
// sub-state 5 (escape); the next write settles the sub-state.
struct EscapeDetector {
  uint8_t enabled = 1;
  uint8_t esc_char = '+';
  uint32_t guard_ms = kDefaultGuardMs;
  zelt_timer_t timer = nullptr;
  uint8_t pending = 0;
  uint8_t online = 0;
  uint8_t state = 0;
  uint8_t sub = 0;
};

struct Dlc {
  // receive ring
  uint8_t *rx_buf = nullptr;
  uint16_t rx_mask = 0;
  volatile uint16_t rx_write = 0;
  volatile uint16_t rx_read = 0;
  EscapeDetector esc;
  uint16_t rx_high = 0, rx_low = 0;
  uint8_t flow = 0;
  uint8_t mode = 0;
  volatile uint8_t armed = 1;
  uint8_t tx_space_wanted = 0;
  uint8_t drained_wanted = 0;
  uint8_t always_notify = 0;
  cmux_event_cb_type event_cb = nullptr;
  cmux_open_cb_type open_cb = nullptr;
  uint8_t at_port = 0;
  uint8_t port_type = 0;
  uint8_t active = 0;
  uint8_t dlci = 0;
  uint8_t local_v24 = kLocalV24Start;
  uint8_t last_sent_v24 = 0;
  uint8_t peer_v24 = 0;
  uint8_t msc_pending = 0;
  uint8_t tx_ring[CMUX_TX_RING_BYTES] = {};
  uint32_t tx_read = 0, tx_write = 0;
};

struct State {
  uint8_t state = CMUX_STATE_INACTIVE;
  // receiver: the shared decoder on frame (header and information of the
  // frame under way); length is the information's of the frame in hand
  mux_decoder dec = {};
  uint32_t length = 0;
  uint16_t idle = 0;
  uint8_t frame[kFrameBufBytes] = {};
  uint8_t readbuf[kReadBufBytes] = {};
  uint16_t countdown = 0;
  uint8_t lower_port = 0;
  uint8_t lower_port_ctrl = 1;
  uint8_t saved_flow = 0;
  uint8_t mode = 0;
  uint16_t n1 = CMUX_N1_INITIAL;
  uint16_t max_uih = kMaxUihChunk;
  uint8_t next_dlci = 1;
  uint8_t dcd_mask = 0, ring_mask = 0;
  uint8_t msc_after_ua = 1;
  uint8_t low_power_busy = 0;
  zelt_timer_t flush_timer = nullptr;
  zelt_timer_t establish_timer = nullptr;
  uint16_t start_count = 0;  // tells a stale establishment time-out from the current one
};

struct Task {
  volatile uint8_t suspended = 0;
  uint8_t created = 0;
  volatile uint8_t running = 0;
  uint8_t tx_state = 0;     // 0 nothing pending, 2 more data waits
  zelt_thread_t thread = nullptr;
  zelt_pipe_t queue = nullptr;
  zelt_mutex_t tx_mutex{};
  zelt_mutex_t rx_mutex{};
};

extern State g;
extern Task g_task;
extern Dlc g_dlc[CMUX_DLC_COUNT];
extern cmux_lower_port_ops g_ops;

// Lower port (the AT engine's serial layer).
int CMUX_LowerPortWrite(const uint8_t *data, int count);
int CMUX_LowerPortTxFree();
int CMUX_LowerPortTxPending();

// Rings, bindings and the two mutexes, once; every entry calls it.
void ensure_init();
bool post(uint8_t id, uint16_t value = 0);
uint32_t CMUX_QueueIn(Dlc *d, const uint8_t *data, uint32_t len);
void escape_timeout(int dlci);
void raise(Dlc &d, int event, int value);
uint32_t rx_count(const Dlc &d);
uint32_t tx_count(const Dlc &d);
// Sends the MSC of a DLC when its local octet changed or one is pending.
void CMUX_SendModemStatus();
void CMUX_SendMsc(uint8_t dlci);
bool fcs_check(const uint8_t *covered, int n, uint8_t fcs);
void SendUihFrame(uint8_t dlci, const uint8_t *data, uint32_t len);
void SendCMuxBuffer(const uint8_t *body, int len);
// UA or DM (with F) on a DLCI.
void send_response(uint8_t dlci, uint8_t ctrl);
void CMUX_SendUa(uint8_t dlci);
void CMUX_SendNsc(const uint8_t *msg);
void CMUX_TxSchedule();
void sleep_ms(uint32_t ms);

// Test hook: runs the receiver on bytes as if the lower port had them.
void rx_bytes(const uint8_t *data, uint32_t n);

using Lock = zelt_pimutex_guard;

}  // namespace cmux

#endif
