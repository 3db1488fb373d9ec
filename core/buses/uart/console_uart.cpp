// Serial driver of the debug console port (console_uart.h). g_lock guards
// the stream record and the chain being sent; it is taken before the
// hardware driver's own locks, never inside them (the write-done callback
// runs after the hardware driver let go of its transmit lock).
#include "console_uart.h"

#include "dal_uart.h"
#include "dsm.h"
#include "dsm_queue.h"
#include "zelt.h"

namespace {

constexpr uint32_t kRate = 115200;

struct Console {
  uart_device *dev = nullptr;
  bool open = false;
  bool writing = false;                  // a hardware-driver write is in flight
  dsm_watermark_type *tx_queue = nullptr;
  dsm_item_type *chain = nullptr;        // the chain being sent
  dsm_item_type *item = nullptr;         // its item being sent
  uint32_t offset = 0;                   // bytes of that item already taken
};

Console g_console;
zelt_mutex_t g_lock;

// Starts the next write when none is in flight; called with g_lock held.
void pump_locked() {
  Console &c = g_console;
  while (c.open && !c.writing) {
    if (!c.chain) {
      c.chain = DSM_DEQUEUE(c.tx_queue);
      c.item = c.chain;
      c.offset = 0;
      if (!c.chain) return;
    }
    if (!c.item) {
      DSM_FREE_PACKET(&c.chain);
      continue;
    }
    if (c.offset >= c.item->length) {
      c.item = c.item->next_in_packet;
      c.offset = 0;
      continue;
    }
    uint32_t took = 0;
    if (DalUart_Write(c.dev, c.item->data + c.offset, c.item->length - c.offset, &took) != UART_SUCCESS)
      return;  // the core is not ready: the next transmit or write-done tries again
    c.offset += took;
    c.writing = true;
  }
}

void tx_done(void *) {
  zelt_lock_guard g(g_lock);
  g_console.writing = false;
  pump_locked();
}

// Nothing is read from the console: what arrives is taken and dropped, so
// the receive buffers never hold reception paused.
void rx_data(void *) {
  uint8_t sink[64];
  uint32_t n = 0, overruns = 0;
  do {
    n = 0;
    if (DalUart_Read(g_console.dev, sink, sizeof sink, &n, &overruns) != UART_SUCCESS) return;
  } while (n == sizeof sink);
}

void drop_queued_locked() {
  Console &c = g_console;
  if (c.chain) DSM_FREE_PACKET(&c.chain);
  c.item = nullptr;
  if (c.tx_queue) dsm_empty_queue(c.tx_queue, __FILE__, __LINE__);
}

uint32_t console_open(sio_open_type *o) {
  zelt_lock_guard g(g_lock);
  Console &c = g_console;
  if (c.open || !o->tx_queue) return 1;
  if (!c.dev) {
    uart_device_config cfg{};
    cfg.device_id = CONSOLE_UART_DEVICE_ID;
    cfg.controller_type = 1;
    cfg.tx_done_cb = tx_done;
    cfg.rx_data_cb = rx_data;
    c.dev = uart_device_init(&cfg);
    if (!c.dev) return 1;
  }
  uart_open_config oc{};
  oc.baud_rate = kRate;
  oc.parity_mask = 1;
  oc.bits_mask = 8;
  oc.stop_mask = 2;
  oc.rts_control = UART_RTS_AUTO;
  if (DalUart_Open(c.dev, &oc) != UART_SUCCESS) return 1;
  if (DalUart_PowerSet(c.dev, UART_POWER_FULL) != UART_SUCCESS) {
    DalUart_Close(c.dev);
    return 1;
  }
  c.tx_queue = o->tx_queue;
  c.open = true;
  c.writing = false;
  return 0;
}

void console_close(sio_stream_id_type, sio_port_id_type, sio_vv_func_ptr_type close_done) {
  {
    zelt_lock_guard g(g_lock);
    Console &c = g_console;
    if (c.open) {
      drop_queued_locked();
      c.open = false;
      c.writing = false;
      c.tx_queue = nullptr;
      DalUart_Close(c.dev);
    }
  }
  if (close_done) close_done();
}

void console_transmit(sio_stream_id_type, sio_port_id_type, dsm_item_type *chain) {
  zelt_lock_guard g(g_lock);
  Console &c = g_console;
  if (!c.open) {
    DSM_FREE_PACKET(&chain);
    return;
  }
  DSM_ENQUEUE(c.tx_queue, &chain);
  pump_locked();
}

sio_driver_interface g_iface = {console_open, console_close, nullptr, console_transmit, nullptr,
                                nullptr,      nullptr,       nullptr, nullptr,          nullptr};

}  // namespace

// Each boot starts the driver afresh, as the UART driver does: the device
// record of an earlier boot went with that boot's heap.
extern "C" uint32_t console_uart_dev_init(sio_register_device_func_type register_fn) {
  g_console = Console{};
  zelt_pimutex_init(&g_lock);
  sio_device_registration_type reg{};
  reg.port_id = SIO_PORT_CONSOLE;
  reg.active = 1;
  reg.driver_interface = &g_iface;
  return register_fn(&reg);
}
