// Private parts shared by the data multiplexer's files.
//
// Ownership: channel records, their timers and control-frame records are
// heap objects of the multiplexer, made when the host opens a DLCI and
// freed at tear-down. A control frame's information packet stays with its
// record for retransmission; every sending frames a copy. The logical port
// records are static (ds_mux_logical.cpp).
//
// Locking: g_mutex (the multiplexer mutex) guards the DLCI table, channel
// flags and the port records against logical-port calls from other
// threads; it is a leaf: nothing is sent, posted or called back while it is
// held. Everything else runs on the bridge task.
#pragma once

#include <cstdint>

#include "ds_mux.h"
#include "queue.h"
#include "zelt_timer.h"

namespace dsmux {

// Frame header codes of a control-frame record.
enum class Code : uint8_t { kSabm = 1, kUa = 2, kDm = 3, kDisc = 4, kUih = 5, kUi = 6 };

struct CtrlFrame {
  CtrlFrame *next;
  Code code;
  uint8_t dlci;
  uint8_t cr, pf;
  uint8_t msg_type;  // the control message's type octet (acknowledgement match)
  dsm_item_type *info;
};

struct Channel {
  uint8_t dlci;
  uint8_t flags;  // flow-stop bits; 0 = may send
  uint8_t state;  // 2 connected
  uint8_t frame_type;  // 0 UIH, 1 UI
  uint8_t priority;
  uint16_t n1;
  uint8_t t1, n2, retries, t2, t3, k;
  uint8_t layer;
  CtrlFrame *outstanding;
  CtrlFrame *pending_head, *pending_tail;
  uint32_t pending;
  zelt_timer_t t1_timer, t2_timer, t3_timer;
};

// Flow-stop bits.
constexpr uint8_t kStopPeerFc = 0x01;   // the host's MSC FC for this DLCI
constexpr uint8_t kStopDtr = 0x12;      // the physical port's DTR is low
constexpr uint8_t kStopFcoff = 0x04;    // the host's FCoff (all channels)

constexpr uint8_t kConnected = 2;

// Parameters negotiated with PN for a DLCI before or after it opens.
struct Params {
  bool present;
  uint8_t frame_type, priority, t1, n2, k, t2, t3;
  uint16_t n1;
};

struct Mux {
  uint8_t state = DS_MUX_STATE_IDLE;
  uint8_t state2 = 0;
  Channel *dlci[DS_MUX_DLCIS] = {};
  Params params[DS_MUX_DLCIS] = {};
  // activation record
  bool activated = false;
  ds_mux_event_fn cb = nullptr;
  void *cb_data = nullptr;
  // physical-port record
  int16_t phys_stream = SIO_NO_STREAM_ID;
  uint8_t dtr = 0;
  bool close_after_rx = false;  // tear down once the packet in hand is done
};

extern Mux g_mux;
extern zelt_mutex_t g_mutex;
extern ds_mux_stats g_stats;

// Command types of the dispatch queue.
constexpr int8_t kCmdPort = 0;     // a logical port's 8-byte command record
constexpr int8_t kCmdT2 = 1;       // T2 expiry of the DLCI in data
constexpr int8_t kCmdTransmit = 2; // a logical port's packet from another thread (TxRecord)
constexpr int8_t kCmdAssign = 3;   // the port-map retry of logical port index (data)

// A transmit handed over to the bridge task: channel records are freed
// there, so only there may they be read.
struct TxRecord {
  uint8_t dlci, fc, rtc, dv;
  dsm_item_type *packet;
};
// True on the bridge task (the thread that ran ds_mux_start).
bool on_bridge_task();

void ensure_mutex();
// Sets a bit of the bridge task's signal, and the handler of bit 2 that
// runs the queued commands (ds_mux_dispatch.cpp).
void raise(uint32_t bit);
uint32_t process_commands(uint32_t bit, void *data);

// The physical port's DTR, read with SIO ioctl 12 on every kind of port:
// a UART's line state reports break, not DTR (ds_mux_tx.cpp).
bool phys_dtr_level();

// Transmit side (ds_mux_tx.cpp).
int send_frame(uint8_t dlci, uint8_t cr, Code code, uint8_t pf, const uint8_t *info, uint32_t len);
void send_response(uint8_t dlci, Code code, uint8_t pf);
// A control message (type octet, values) in a UIH on DLCI 0, C/R 0.
void send_control_response(uint8_t type, const uint8_t *values, uint32_t n);
void queue_control(Channel &target, CtrlFrame *f);
void acknowledge(Channel &target, uint8_t type);
void t2_expired(uint8_t dlci);
void resume(Channel &ch);
void drop_channel_frames(Channel &ch);
uint32_t flush_handler(uint32_t bit, void *data);
uint8_t signals_octet(uint8_t fc, uint8_t rtc, uint8_t rtr, uint8_t ic, uint8_t dv);

// Channels (ds_mux.cpp).
Channel *channel(uint8_t dlci);
Channel *create_channel(uint8_t dlci);
void close_channel(uint8_t dlci);

// Frame logging (ds_mux_logging.cpp).
void log_logical(uint8_t dlci, const dsm_item_type *pkt);
void log_phys(const dsm_item_type *pkt);

// Logical ports (ds_mux_logical.cpp).
void port_deliver(uint8_t dlci, dsm_item_type *packet);
void port_status_from_host(uint8_t dlci, uint8_t v24);
dsm_watermark_type *port_tx_queue(uint8_t dlci);
void port_command_hook(void *data);
void port_send_status(uint8_t dlci);
// At the multiplexer's start: offers the three ports to the port map.
void ports_offer();
void port_assign_retry(uint32_t index);
// A stopped one-shot timer of the kernel layer (ds_mux.cpp), null on failure.
zelt_timer_t make_timer(zelt_timer_cb_t fn, uintptr_t arg, uint32_t ms);

using Lock = zelt_pimutex_guard;

}  // namespace dsmux
