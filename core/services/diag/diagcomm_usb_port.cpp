// Stand-in driver of the USB diagnostic function (serial port 0x0202, the
// port map's "USB DIAG" device) until the USB device stack lands: the same
// serial I/O operations over the diagnostic port model, whose host side is
// a TCP listener or a pty. It registers the port only when no USB driver
// did, so the real wrapper takes over without a change in the service.
//
// Like the USB function it has no serial-line control: its one line state
// is whether the host has the function enabled, reported as DTR.
//
// Ownership: a chain handed to transmit belongs to this driver; it is freed
// once its bytes are in the model's transmit FIFO (g_tx holds chains that
// did not fit yet, under g_lock). Received bytes are handed up as chains of
// the system's large items; the receiver owns and frees them. The interrupt
// only queues the deferred routine, which does the work on a worker.
#include <atomic>

#include "diag.h"
#include "diag_internal.h"
#include "dsm.h"
#include "dsr.h"
#include "err.h"
#include "hw/diag_port.h"
#include "hw/hw.h"
#include "msg.h"
#include "queue.h"
#include "rtos/rtos.h"
#include "sio.h"
#include "zelt.h"

namespace {

constexpr sio_port_id_type kPort = SIO_PORT_USB_DIAG;

zelt_mutex_t g_lock;
dsr_obj *g_dsr = nullptr;
std::atomic<int> g_open{0};
sio_stream_id_type g_stream = SIO_NO_STREAM_ID;
sio_rx_func_ptr_type g_rx_fn = nullptr;
dsm_watermark_type *g_rx_wm = nullptr;
sio_ioctl_callback_type g_dtr_cb = nullptr;
std::atomic<int> g_last_dtr{0};
q_type g_tx;                     // chains waiting for room in the transmit FIFO
dsm_item_type *g_cur = nullptr;  // the item being sent, with the rest of its chain

// Moves queued chains into the FIFO, item by item; a partly sent item keeps
// its rest in g_cur for the next call. Caller holds g_lock.
void push_tx_locked() {
  for (;;) {
    if (!g_cur) g_cur = static_cast<dsm_item_type *>(q_get(&g_tx));
    if (!g_cur) return;
    if (g_cur->length) {
      const size_t n = hw_diag_port_write(g_cur->data, g_cur->length);
      g_cur->data += n;
      g_cur->length = (uint16_t)(g_cur->length - n);
      if (g_cur->length) return;  // the FIFO is full: its interrupt resumes us
    }
    g_cur = DSM_FREE_BUFFER(g_cur);  // the next item of the chain, or null
  }
}

void deliver_rx() {
  for (;;) {
    dsm_item_type *item = DSM_NEW_BUFFER(DSM_LARGE_ITEM_POOL);
    if (!item) {
      // No memory now: leave the bytes in the FIFO and try again later.
      dsr_enqueue(g_dsr, 0);
      return;
    }
    const size_t n = hw_diag_port_read(item->data, item->capacity);
    if (n == 0) {
      DSM_FREE_BUFFER(item);
      return;
    }
    item->length = (uint16_t)n;
    if (!g_open) {
      DSM_FREE_BUFFER(item);
      continue;
    }
    if (g_rx_fn) {
      dsm_item_type *chain = item;
      g_rx_fn(&chain);
      if (chain) DSM_FREE_PACKET(&chain);
    } else if (g_rx_wm) {
      DSM_ENQUEUE(g_rx_wm, &item);
    } else {
      DSM_FREE_BUFFER(item);
    }
  }
}

void port_dsr(dsr_obj *, uintptr_t, uintptr_t) {
  deliver_rx();
  zelt_pimutex_lock(&g_lock);
  push_tx_locked();
  zelt_pimutex_unlock(&g_lock);
  const int dtr = hw_diag_port_connected();
  if (g_last_dtr.exchange(dtr) != dtr && g_open && g_dtr_cb) g_dtr_cb();
}

void port_isr(uintptr_t) { dsr_enqueue(g_dsr, 0); }

uint32_t port_open(sio_open_type *open) {
  if (!open || g_open) return 1;
  if (hw_diag_port_enable() != 0) return 1;
  g_stream = open->stream_id;
  g_rx_fn = open->rx_func_ptr;
  g_rx_wm = open->rx_queue;
  g_last_dtr = hw_diag_port_connected();
  g_open = 1;
  rtos_isr_install(HW_DIAG_PORT_IRQ, port_isr, 0);
  hw_intc_enable(HW_DIAG_PORT_IRQ, 1);
  dsr_enqueue(g_dsr, 0);  // bytes that arrived before the open
  return 0;
}

void drop_tx_locked() {
  if (g_cur) DSM_FREE_PACKET(&g_cur);
  while (auto *c = static_cast<dsm_item_type *>(q_get(&g_tx))) DSM_FREE_PACKET(&c);
}

void port_close(sio_stream_id_type, sio_port_id_type, sio_vv_func_ptr_type close_done) {
  hw_intc_enable(HW_DIAG_PORT_IRQ, 0);
  g_open = 0;
  g_dtr_cb = nullptr;
  zelt_pimutex_lock(&g_lock);
  drop_tx_locked();
  zelt_pimutex_unlock(&g_lock);
  g_stream = SIO_NO_STREAM_ID;
  if (close_done) close_done();
}

void port_transmit(sio_stream_id_type, sio_port_id_type, dsm_item_type *chain) {
  if (!chain) return;
  zelt_pimutex_lock(&g_lock);
  if (!g_open) {
    DSM_FREE_PACKET(&chain);
  } else {
    q_put(&g_tx, &chain->link);
    push_tx_locked();
  }
  zelt_pimutex_unlock(&g_lock);
}

void port_flush_tx(sio_stream_id_type, sio_port_id_type, sio_vv_func_ptr_type flush_done) {
  zelt_pimutex_lock(&g_lock);
  push_tx_locked();
  zelt_pimutex_unlock(&g_lock);
  if (flush_done) flush_done();
}

void port_ioctl(sio_stream_id_type, sio_port_id_type, sio_ioctl_cmd_type cmd,
                sio_ioctl_param_type *param) {
  switch (cmd) {
    case SIO_IOCTL_DTR_CB_ON:
      if (param) g_dtr_cb = param->callback;
      break;
    case SIO_IOCTL_DTR_CB_OFF:
      g_dtr_cb = nullptr;
      break;
    case SIO_IOCTL_GET_DTR:
      if (param && param->out_byte) *param->out_byte = hw_diag_port_connected() ? 1 : 0;
      break;
    default:
      break;  // line commands mean nothing to a USB function
  }
}

sio_driver_interface g_iface = {port_open, port_close, port_ioctl, port_transmit, port_flush_tx,
                                nullptr,   nullptr,    nullptr,    nullptr,       nullptr};

}  // namespace

namespace diag_internal {

void usb_port_standin_register() {
  // A USB driver registered the port already: it serves the function.
  if (sio_port_to_driver(kPort) != sio_port_to_driver(SIO_MAKE_PORT(SIO_MAJOR_NULL, 0))) return;
  static bool done = false;
  if (done) return;
  done = true;
  if (zelt_pimutex_init(&g_lock) != 0) ERR_FATAL_AT("diagcomm_usb", __LINE__, 0, 0, 0);
  q_init(&g_tx);
  if (dsr_create(&g_dsr, port_dsr, 0, DSR_PRIORITY_HIGH, DSR_CLASS_ISR) != 1)
    ERR_FATAL_AT("diagcomm_usb", __LINE__, 0, 0, 0);
  sio_device_registration_type reg{};
  reg.port_id = kPort;
  reg.active = 1;
  reg.driver_interface = &g_iface;
  sio_register_device(&reg);
}

}  // namespace diag_internal
