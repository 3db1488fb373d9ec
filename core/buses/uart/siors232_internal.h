// The UART serial driver's port records, shared by its files.
//
// One static record per UART index 0..3. Locks per port: the port lock,
// then the receive lock, then the transmit lock (when more than one is
// held). All three are created once at start-up and live for the run, so a
// callback of the hardware driver racing a close never meets a deleted
// lock. The event queue has its own lock, a leaf.
//
// Ownership: a chain handed to transmit belongs to the port until its last
// item has gone to the hardware (the engine frees items as they are used
// up); received items belong to the stream owner once delivered. A device
// the driver provisioned itself is freed by nobody: it lives for the run.
#ifndef SIORS232_INTERNAL_H
#define SIORS232_INTERNAL_H

#include <atomic>
#include <cstdint>

#include "dal_uart.h"
#include "dsr.h"
#include "siors232.h"
#include "timer.h"
#include "zelt.h"

namespace siors232 {

constexpr uint32_t kRingBytes = 1024;
constexpr uint32_t kEventQueueEntries = 20;

struct Ring {
  uint8_t data[kRingBytes];
  uint32_t read, write, count;
  uint32_t capacity;
  void reset() { read = write = count = 0; }
  void init() {
    reset();
    capacity = kRingBytes;
  }
  // Contiguous free bytes at the write position.
  uint32_t free_region() const {
    if (count == capacity) return 0;
    return read > write ? read - write : capacity - write;
  }
  bool advance_write(uint32_t n) {
    if (n > capacity - count) return false;
    write = (write + n) % capacity;
    count += n;
    return true;
  }
  bool advance_read(uint32_t n) {
    if (n > count) return false;
    read = (read + n) % capacity;
    count -= n;
    return true;
  }
  uint8_t at(uint32_t k) const { return data[(read + k) % capacity]; }
};

struct EventQueue {
  uint32_t entries[kEventQueueEntries];
  uint32_t count, rpos, wpos;
  zelt_mutex_t lock;
  uint32_t lost;
};

struct Port {
  bool configured;
  zelt_mutex_t lock;
  uart_device *dev;
  uint32_t device_id;
  uint32_t index;
  uint8_t powered;
  uint32_t inactivity_ms;
  timer_type inactivity_timer;
  uint8_t pd_reason;
  uint8_t open;
  sio_stream_id_type stream_id;
  uint8_t stream_type;
  uint16_t bitrate, pending_bitrate;
  // receive side
  zelt_mutex_t rx_lock;
  uint8_t rx_open;
  uint32_t overruns;
  Ring ring;
  dsm_watermark_type *rx_queue;
  sio_rx_func_ptr_type rx_cb;
  dsm_pool_mgmt_table_type *rx_pool;
  dsm_pool_mgmt_table_type *param_pool;  // from the open record's driver parameters
  uint8_t tail_used, tail_char;
  uint8_t stream_mode;
  sio_ioctl_callback_type esc_cb, pkt_cb;
  sio_ioctl_event_callback_type line_event_cb;
  uint8_t rx_flow;
  // The stream owner's buffer is full: nothing is read from the hardware
  // (set from the receive callback, so no lock).
  std::atomic<bool> rx_held;
  uint8_t ad_state;
  uint16_t ad_count;
  // transmit side
  zelt_mutex_t tx_lock;
  uint8_t tx_open;
  uint8_t tx_state;
  dsm_watermark_type *tx_queue;
  dsm_item_type *cur;
  const uint8_t *data;
  uint32_t left;
  // Bytes copied out of the items for the next hardware write: consecutive
  // items go as one write of up to a buffer, so short items (an echo, a
  // small packet) do not each wait for a transmit-done.
  uint8_t gather[UART_BUFFER_BYTES];
  uint32_t gathered;
  uint32_t polls;
  bool write_in_flight;
  sio_vv_func_ptr_type flush_cb;
  timer_type drain_timer;
  uint8_t tx_flow;
  // deferred work
  dsr_obj *event_dsr, *inactivity_dsr, *flush_dsr;
  std::atomic<bool> event_queued;
  EventQueue events;
};

extern Port g_ports[SIORS232_UART_PORTS];

using Lock = zelt_pimutex_guard;

// Port record of a port id, or null (with a debug message) when it resolves
// to no configured UART.
Port *port_of(sio_port_id_type port);
bool read_config(uint32_t index, uint32_t *device_id, uint32_t *wake_on_rx);

// Transmit side (siors232_mdd.cpp), caller holds the transmit lock.
void tx_start(Port *p);
bool tx_nothing_pending(const Port *p);
void tx_start_drain(Port *p);
// Flush request; wait = a flush (callback stored) rather than a rate change.
void tx_flush(Port *p, sio_vv_func_ptr_type cb, bool wait);
void tx_purge(Port *p);
void apply_pending_rate(Port *p);

// Receive path and power (siors232_rx.cpp).
void rx_data_cb(void *ctx);
void tx_done_cb(void *ctx);
void line_event_cb(void *ctx, uint32_t mask);
void note_activity(Port *p);
uint32_t power_down(Port *p, uint32_t reason);
void power_up(Port *p);
void refresh_powered(Port *p);
dsm_pool_mgmt_table_type *choose_rx_pool(Port *p);
void start_inactivity_timer(Port *p);
void event_dsr_fn(dsr_obj *, uintptr_t ctx, uintptr_t);
void inactivity_dsr_fn(dsr_obj *, uintptr_t ctx, uintptr_t);
void inactivity_expired(timer_cb_data_type data);

// Rate code to bits per second through the service's table.
uint32_t rate_of(uint16_t code);
// Immediate rate change (ioctl 21 and the apply step of 20).
void set_rate_now(Port *p, uint16_t code);

}  // namespace siors232

#endif
