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

struct siors232_port {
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

extern siors232_port g_ports[SIORS232_UART_PORTS];

using Lock = zelt_pimutex_guard;

// Port record of a port id, or null (with a debug message) when it resolves
// to no configured UART.
siors232_port *port_of(sio_port_id_type port);

// Port configuration of a UART index, from "uart_build_props". A key is
// read only when the index's feature key is 1; a missing key reads as 0.
struct uart_port_config {
  uint8_t present;     // the hardware device id is nonzero
  uint8_t valid;       // the driver type is nonzero
  uint8_t dma;         // driver type 2 or 3
  uint8_t wake_on_rx;
  uint32_t device_id;
};
// Reads the configuration of index 0..3 (the coexistence index is refused);
// true only when it is present and valid.
bool uart_get_port_config(uint32_t index, uart_port_config *cfg);

// Transmit side (siors232_mdd.cpp), caller holds the transmit lock.
void siors232_tx_start(siors232_port *p);
bool tx_nothing_pending(const siors232_port *p);
void tx_start_drain(siors232_port *p);
// Flush request; wait = a flush (callback stored) rather than a rate change.
void siors232_tx_flush(siors232_port *p, sio_vv_func_ptr_type cb, bool wait);
void tx_purge(siors232_port *p);
void apply_pending_rate(siors232_port *p);
// The stream's DTR callback (SIO ioctl 6), null to clear: called at each
// debounced change of the port's DTR wire, and once at registration.
void set_stream_dtr_cb(siors232_port *p, sio_ioctl_callback_type cb);
void drop_stream_dtr_cb(siors232_port *p);

// Receive path and power (siors232_rx.cpp).
void siors232_rx_data_cb(void *ctx);
void siors232_tx_done_cb(void *ctx);
void siors232_line_event_cb(void *ctx, uint32_t mask);
// The event dispatchers: a line (break) event and receive activity, each
// traced on entry and exit (events 795/805 and 891/901, the port's id).
void sio_event_callback_b(siors232_port *p, uint32_t arg);
void sio_event_callback_a(siors232_port *p, uint32_t arg);
void siors232_note_activity(siors232_port *p);
uint32_t siors232_power_down(siors232_port *p, uint32_t reason);
void siors232_power_up(siors232_port *p);
void refresh_powered(siors232_port *p);
dsm_pool_mgmt_table_type *siors232_rx_pool(siors232_port *p);
void start_inactivity_timer(siors232_port *p);
void event_dsr_fn(dsr_obj *, uintptr_t ctx, uintptr_t);
void inactivity_dsr_fn(dsr_obj *, uintptr_t ctx, uintptr_t);
void inactivity_expired(timer_cb_data_type data);

// Rate code to bits per second through the service's table.
uint32_t rate_of(uint16_t code);
// Immediate rate change (ioctl 21 and the apply step of 20).
void set_rate_now(siors232_port *p, uint16_t code);

}  // namespace siors232

#endif
