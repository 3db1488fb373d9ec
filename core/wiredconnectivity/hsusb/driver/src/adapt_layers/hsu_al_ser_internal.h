// The serial adaptation layer's instance records, shared by the port
// driver (hsu_al_ser.cpp), the common receive and transmit machinery
// (hsu_al_ser_base.cpp) and the modem-type ports (hsu_al_ser_acm.cpp).
//
// One record per slot, static, for the whole run: two ACM slots and eight
// OBEX slots. Everything in them is guarded by the stack lock; operations
// check that the caller holds it.
#ifndef HSU_AL_SER_INTERNAL_H
#define HSU_AL_SER_INTERNAL_H

#include "hsu_al_bam_utils.h"
#include <stdint.h>

#include "cdc_fd.h"
#include "dsm_queue.h"
#include "hsu_al_ser.h"
#include "hsu_conf_sel.h"

namespace hsu_al_ser {

constexpr uint16_t kClosedStream = 0xFFFF;
constexpr uint8_t kFlowClosed = 7;
constexpr uint32_t kInFlightLimit = 5;
constexpr uint32_t kPollPeriodMs = 20;
constexpr uint32_t kFlushStepMs = 20;
constexpr uint32_t kFlushGiveUpMs = 200;
constexpr uint32_t kThrottlePauseMs = 5;
constexpr uint32_t kThrottleSmallPackets = 5;
constexpr uint32_t kSmallPacketBytes = 64;
constexpr uint32_t kCompactLimit = 10;
constexpr uint32_t kReceiveUnitAlign = 512;
// A SER4 buffer of this size starts a new count of its transfers.
constexpr uint32_t kSer4CounterResetBytes = 52;

enum Stat : uint32_t {
  kStatZeroReads,
  kStatRxBytes,
  kStatReadDone,
  kStatPartial,
  kStatRxDrop,
  kStatSmall,
  kStatTxCalls,
  kStatTxBytes,
  kStatTxHigh,
  kStatTxDrop,
  kStatTxErr,
  kStatGathered,
  kStatDequeued,
  kStatSegments,
  kStatPolls,
  kStatCount,
};

struct Base {
  uint16_t port;
  uint8_t kind;
  uint16_t stream;
  uint8_t mode;
  dsm_watermark_type *txq;
  dsm_watermark_type *rxq;
  void (*close_cb)(Base *);
  cdc_ctx *fn;
  dsm_pool_mgmt_table_type *pool;
  uint8_t close_pending;
  uint8_t flow[2];
  uint8_t enabled;
  dsm_item_type *pending;
  dsm_item_type *in_flight;
  uint32_t in_flight_count;
  uint32_t in_flight_limit;
  uint32_t poll_timer;
  uint32_t poll_ms;
  uint8_t poll_running;
  uint8_t write_in_progress;
  uint8_t abort_write_issued;
  uint8_t send_all_running;
  uint32_t flush_timer;
  void (*flush_cb)(Base *);
  uint32_t flush_elapsed;
  uint8_t flush_pending;
  uint8_t keep_data_when_disabled;
  uint8_t inbound_flow;
  uint32_t held;
  int8_t held_status;
  uint32_t held_size;
  dsm_item_type *rx_chain;
  uint32_t rx_unit;
  uint32_t rx_size_at_open;
  uint32_t rx_buf_size;
  uint8_t read_in_progress;
  uint8_t waiting_for_buffers;
  sio_rx_func_ptr_type rx_cb;
  void (*rx_hook)(Base *, dsm_item_type *, const uint8_t *, uint32_t);
  uint32_t throttle_timer;
  uint8_t throttle_running;
  uint32_t throttle_ms;
  uint32_t small_packets;
  // Transmit items name an application buffer (the item's user_ptr, its
  // length in user_word) instead of carrying the data themselves.
  uint8_t app_buffer_mode;
  uint32_t app_transfers;  // application buffers sent since the last reset
  uint32_t stats[kStatCount];
};

struct Escape {
  uint32_t guard_timer;
  sio_ioctl_callback_type cb;
  uint8_t plus;
  uint8_t data_seen;
};

// The few listeners of one event on a port (several users may watch one
// port: the stream's owner, a module's handle, a virtual serial device).
// Each is added and removed by its owner; the same listener added twice is
// kept once, and a full table refuses the next one. Guarded by the stack
// lock. A listener may add or remove listeners while it is called: the
// round calls those there when it began that are still there when their
// turn comes (one removed meanwhile is not called: its owner may have let
// its word go).
template <typename Entry, uint32_t N>
struct Listeners {
  Entry at[N]{};
  uint8_t count = 0;

  // 1 added (or there already), 0 refused: a null listener or a full table.
  bool add(const Entry &e) {
    if (!e) return false;
    if (has(e)) return true;
    if (count == N) return false;
    at[count++] = e;
    return true;
  }
  // 1 when it was there.
  bool remove(const Entry &e) {
    for (uint8_t i = 0; i < count; i++) {
      if (!(at[i] == e)) continue;
      for (uint8_t j = i; j + 1 < count; j++) at[j] = at[j + 1];
      at[--count] = Entry{};
      return true;
    }
    return false;
  }
  void clear() { *this = Listeners{}; }
  bool has(const Entry &e) const {
    for (uint8_t i = 0; i < count; i++)
      if (at[i] == e) return true;
    return false;
  }
  template <typename F>
  void each(F call) const {
    const Listeners round = *this;
    for (uint8_t i = 0; i < round.count; i++)
      if (has(round.at[i])) call(round.at[i]);
  }
};

constexpr uint32_t kLineListeners = 4;

// A DTR notification (ioctl 0x21): the function and the word it is called
// with name it.
struct DtrNote {
  sio_ioctl_data_callback_type cb;
  void *arg;
  explicit operator bool() const { return cb != nullptr; }
  bool operator==(const DtrNote &o) const { return cb == o.cb && arg == o.arg; }
};

// An attach callback (ioctl 0x50).
struct AttachNote {
  sio_ioctl_usb_attach_callback_type cb;
  explicit operator bool() const { return cb != nullptr; }
  bool operator==(const AttachNote &o) const { return cb == o.cb; }
};

struct Acm {
  Base base;  // first: a Base pointer is an Acm pointer for the ACM slots
  uint16_t lines;  // bit 0 DTR, bit 1 RTS, bit 2 the DTR override
  sio_ioctl_callback_type dtr_cb;  // the stream owner's, ioctl 0x06; a close forgets it
  uint32_t rate;
  uint8_t stop_bits, parity, data_bits;
  uint16_t last_sent, being_sent, state;
  Escape *escape;
  uint32_t client_word;
  volatile uint8_t flush_done;
  uint8_t notify_in_flight;
  uint8_t last_bus_mode;
  // Kept across closes: each is removed by the user that added it.
  Listeners<AttachNote, kLineListeners> attach_notes;
  Listeners<DtrNote, kLineListeners> dtr_notes;
  Escape escape_rec;
};

// A data-type port's record (one per OBEX slot).
struct Obex {
  Base base;  // first: a Base pointer is an Obex pointer for the OBEX slots
  uint8_t connected;  // the host has the function enabled
  sio_ioctl_callback_type conn_cb;  // ioctl 0x06; called on each change
  uint8_t hw_mode;  // trace port opened for the hardware path
  uint8_t pipes_allocated;  // the hardware path is set up (once per open)
  uint8_t pipes_running;    // its endless transfer runs
  hsu_al_bam_connection conn;  // the trace port's BAM connection (hardware path)
};

constexpr uint16_t kLineDtr = 1u << 0;
constexpr uint16_t kLineRts = 1u << 1;
constexpr uint16_t kLineDtrOverride = 1u << 2;
constexpr uint16_t kStateDcd = 1u << 0;
constexpr uint16_t kStateDsr = 1u << 1;
constexpr uint16_t kStateRi = 1u << 3;

// ---- lock and stop -------------------------------------------------------
bool hsu_al_lock_is_held();
void require_lock(uint32_t line);
[[noreturn]] void fatal(const char *file, uint32_t line, uintptr_t a = 0);
const char *kind_name(uint8_t kind);
bool is_modem_kind(uint8_t kind);

// ---- the common machinery (hsu_al_ser_base.cpp) --------------------------
void hsu_al_ser_base_init(Base *b);
void hsu_al_ser_base_reset(Base *b);
struct OpenArgs {
  uint16_t port;
  uint8_t kind;
  uint16_t stream;
  uint8_t mode;
  dsm_watermark_type *txq;
  dsm_watermark_type *rxq;
  sio_rx_func_ptr_type rx_cb;
  dsm_pool_mgmt_table_type *pool;
  uint32_t in_flight_limit;
  uint32_t poll_ms;
  uint8_t flow[2];
};
// The arguments of an open record for a port of this kind and pool.
OpenArgs open_args(const sio_open_type &o, uint8_t kind, dsm_pool_mgmt_table_type *pool, uint32_t in_flight_limit);
void hsu_al_ser_base_open(Base *b, const OpenArgs &a);
void hsu_al_ser_base_close(Base *b, void (*done)(Base *), bool abort);
void hsu_al_ser_base_transmit(Base *b, dsm_item_type *chain);
void hsu_al_ser_base_flush_tx(Base *b, void (*done)(Base *));
bool hsu_al_ser_base_ioctl(Base *b, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param);
void hsu_al_ser_base_i_rx_setup_read(Base *b);
bool hsu_al_ser_base_is_closed(const Base *b);
void hsu_al_ser_base_i_enabled(Base *b);
void hsu_al_ser_base_i_disabled(Base *b);
void hsu_al_ser_base_i_resumed(Base *b);
// A bus reset starts a new host's session: drops the transmit data the
// instance kept for the host before it.
void base_bus_reset(Base *b);
void hsu_al_ser_base_i_rx_done(Base *b, const int8_t *status, const uint32_t *sizes, uint32_t count, bool setup_next);
void hsu_al_ser_base_i_read_done(const int8_t *status, void **bufs, const uint32_t *sizes, uint32_t count, void *app);
void hsu_al_ser_base_i_tx_done(const int8_t *status, void **bufs, const uint32_t *sizes, uint32_t count, void *app);
void hsu_al_ser_base_forward_rx_to_app(dsm_item_type *chain);
void base_poll_now(Base *b);
void base_stop_timers(Base *b);
void base_start_poll_timer(Base *b);
bool has_bulk_out(const Base *b);


// ---- modem-type ports (hsu_al_ser_acm.cpp) ------------------------------
void acm_slot_init(Acm *a);
uint32_t hsu_al_ser_acm_open(Acm *a, const sio_open_type *open, dsm_pool_mgmt_table_type *pool);
void hsu_al_ser_acm_close(Acm *a, void (*done)(Base *), bool abort);
void hsu_al_ser_acm_transmit(Acm *a, dsm_item_type *chain);
void hsu_al_ser_acm_flush_tx(Acm *a, void (*done)(Base *));
bool acm_ioctl(Acm *a, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param);
void acm_fill_callbacks(cdc_app_cbs *cbs);
void acm_register_bus_mode(Acm *a);

// ---- data-type ports (hsu_al_ser_obex.cpp) -----------------------------
void obex_slot_init(Obex *o);
void obex_fill_callbacks(cdc_app_cbs *cbs);
void obex_register_bus_mode(Obex *o);
void hsu_al_ser_obex_suspend_resume_mode_changed_cb(uint8_t mode, void *arg);
void hsu_al_ser_obex_open(Obex *o, const OpenArgs &args, dsm_pool_mgmt_table_type *pool);
void hsu_al_ser_obex_open_vorx(Obex *o, const sio_open_type &open, const OpenArgs &args);
void hsu_al_ser_obex_close(Obex *o, void (*done)(Base *), bool abort);
void hsu_al_ser_obex_transmit(Obex *o, dsm_item_type *chain);
bool hsu_al_ser_obex_ioctl(Obex *o, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param);

// ---- port driver (hsu_al_ser.cpp) ----------------------------------------
// The slot the port id was last opened on, or null.
Base *port_slot(uint16_t port);
// Rebinds the OBEX slots' functions when the configuration changed.
void reload_obex_handles();
void forget_acm_binding(Acm *a);
void forget_obex_binding(Base *b);

}  // namespace hsu_al_ser

#endif
