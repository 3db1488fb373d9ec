// Stand-in driver of the USB serial functions that firmware services own
// directly, until the USB device stack lands: the diagnostic function
// (serial port 0x0202, the port map's "USB DIAG") and the debugger's
// function (0x021D, "USB SER6"), and the flash log's (0x021C, and the
// third USB serial port 0x0204) and the trace port (0x0214, "USB VORX").
// Each is a row of one table: the same
// serial I/O operations over that function's instance of the USB port
// model, whose host side is a TCP listener or a pty. A row registers its
// port only when no USB driver did, so the real wrapper takes over without
// a change in the service.
//
// Like a USB function a port has no serial-line control: its one line
// state is whether the host has the function enabled, reported as DTR.
//
// Ownership: a chain handed to transmit belongs to this driver; it is freed
// once its bytes are in the model's transmit FIFO (a port's tx queue holds
// chains that did not fit yet, under its lock). Received bytes are handed
// up as chains of the system's large items; the receiver owns and frees
// them. A port's interrupt only queues its deferred routine, which does the
// work on a worker.
#include <atomic>

#include "diag.h"
#include "diag_internal.h"
#include "dsm.h"
#include "dsr.h"
#include "err.h"
#include "hw/hw.h"
#include "hw/usb_port.h"
#include "msg.h"
#include "queue.h"
#include "rtos/rtos.h"
#include "sio.h"
#include "zelt.h"

namespace {

constexpr sio_port_id_type kUsbSer6Port = 0x021D;
constexpr sio_port_id_type kFlogPort = 0x021C;
constexpr sio_port_id_type kUsbSer3Port = 0x0204;
constexpr sio_port_id_type kVorxPort = 0x0214;

struct UsbPort {
  sio_port_id_type port;
  hw_usb_fn fn;
  zelt_mutex_t lock;
  dsr_obj *dsr = nullptr;
  std::atomic<int> open{0};
  sio_stream_id_type stream = SIO_NO_STREAM_ID;
  sio_rx_func_ptr_type rx_fn = nullptr;
  dsm_watermark_type *rx_wm = nullptr;
  sio_ioctl_callback_type dtr_cb = nullptr;
  std::atomic<int> last_dtr{0};
  q_type tx;                     // chains waiting for room in the transmit FIFO
  dsm_item_type *cur = nullptr;  // the item being sent, with the rest of its chain
  bool registered = false;
};

UsbPort g_ports[] = {
    {SIO_PORT_USB_DIAG, HW_USB_FN_DIAG},
    {kUsbSer6Port, HW_USB_FN_SER6},
    {kFlogPort, HW_USB_FN_FLOG},
    {kUsbSer3Port, HW_USB_FN_SER3},
    {kVorxPort, HW_USB_FN_VORX},
};

UsbPort *port_of(sio_port_id_type id) {
  for (UsbPort &p : g_ports)
    if (p.port == id) return &p;
  return nullptr;
}

// Moves queued chains into the FIFO, item by item; a partly sent item keeps
// its rest in cur for the next call. Caller holds the port's lock.
void push_tx_locked(UsbPort &p) {
  for (;;) {
    if (!p.cur) p.cur = static_cast<dsm_item_type *>(q_get(&p.tx));
    if (!p.cur) return;
    if (p.cur->length) {
      const size_t n = hw_usb_port_write(p.fn, p.cur->data, p.cur->length);
      p.cur->data += n;
      p.cur->length = (uint16_t)(p.cur->length - n);
      if (p.cur->length) return;  // the FIFO is full: its interrupt resumes us
    }
    p.cur = DSM_FREE_BUFFER(p.cur);  // the next item of the chain, or null
  }
}

void deliver_rx(UsbPort &p) {
  for (;;) {
    dsm_item_type *item = DSM_NEW_BUFFER(DSM_LARGE_ITEM_POOL);
    if (!item) {
      // No memory now: leave the bytes in the FIFO and try again later.
      dsr_enqueue(p.dsr, 0);
      return;
    }
    const size_t n = hw_usb_port_read(p.fn, item->data, item->capacity);
    if (n == 0) {
      DSM_FREE_BUFFER(item);
      return;
    }
    item->length = (uint16_t)n;
    if (!p.open) {
      DSM_FREE_BUFFER(item);
      continue;
    }
    if (p.rx_fn) {
      dsm_item_type *chain = item;
      p.rx_fn(&chain);
      if (chain) DSM_FREE_PACKET(&chain);
    } else if (p.rx_wm) {
      DSM_ENQUEUE(p.rx_wm, &item);
    } else {
      DSM_FREE_BUFFER(item);
    }
  }
}

void port_dsr(dsr_obj *, uintptr_t ctx, uintptr_t) {
  UsbPort &p = *reinterpret_cast<UsbPort *>(ctx);
  deliver_rx(p);
  zelt_pimutex_lock(&p.lock);
  push_tx_locked(p);
  zelt_pimutex_unlock(&p.lock);
  const int dtr = hw_usb_port_connected(p.fn);
  if (p.last_dtr.exchange(dtr) != dtr && p.open && p.dtr_cb) p.dtr_cb();
}

void port_isr(uintptr_t ctx) { dsr_enqueue(reinterpret_cast<UsbPort *>(ctx)->dsr, 0); }

uint32_t port_open(sio_open_type *open) {
  UsbPort *p = open ? port_of(open->port_id) : nullptr;
  if (!p || p->open) return 1;
  if (hw_usb_port_enable(p->fn) != 0) return 1;
  p->stream = open->stream_id;
  p->rx_fn = open->rx_func_ptr;
  p->rx_wm = open->rx_queue;
  p->last_dtr = hw_usb_port_connected(p->fn);
  p->open = 1;
  const uint32_t irq = hw_usb_port_irq(p->fn);
  rtos_isr_install(irq, port_isr, reinterpret_cast<uintptr_t>(p));
  hw_intc_enable(irq, 1);
  dsr_enqueue(p->dsr, 0);  // bytes that arrived before the open
  return 0;
}

void drop_tx_locked(UsbPort &p) {
  if (p.cur) DSM_FREE_PACKET(&p.cur);
  while (auto *c = static_cast<dsm_item_type *>(q_get(&p.tx))) DSM_FREE_PACKET(&c);
}

void port_close(sio_stream_id_type, sio_port_id_type id, sio_vv_func_ptr_type close_done) {
  if (UsbPort *p = port_of(id)) {
    hw_intc_enable(hw_usb_port_irq(p->fn), 0);
    p->open = 0;
    p->dtr_cb = nullptr;
    zelt_pimutex_lock(&p->lock);
    drop_tx_locked(*p);
    zelt_pimutex_unlock(&p->lock);
    p->stream = SIO_NO_STREAM_ID;
  }
  if (close_done) close_done();
}

void port_transmit(sio_stream_id_type, sio_port_id_type id, dsm_item_type *chain) {
  if (!chain) return;
  UsbPort *p = port_of(id);
  if (!p) {
    DSM_FREE_PACKET(&chain);
    return;
  }
  zelt_pimutex_lock(&p->lock);
  if (!p->open) {
    DSM_FREE_PACKET(&chain);
  } else {
    q_put(&p->tx, &chain->link);
    push_tx_locked(*p);
  }
  zelt_pimutex_unlock(&p->lock);
}

void port_flush_tx(sio_stream_id_type, sio_port_id_type id, sio_vv_func_ptr_type flush_done) {
  if (UsbPort *p = port_of(id)) {
    zelt_pimutex_lock(&p->lock);
    push_tx_locked(*p);
    zelt_pimutex_unlock(&p->lock);
  }
  if (flush_done) flush_done();
}

void port_ioctl(sio_stream_id_type, sio_port_id_type id, sio_ioctl_cmd_type cmd,
                sio_ioctl_param_type *param) {
  UsbPort *p = port_of(id);
  if (!p) return;
  switch (cmd) {
    case SIO_IOCTL_DTR_CB_ON:
      if (param) p->dtr_cb = param->callback;
      break;
    case SIO_IOCTL_DTR_CB_OFF:
      p->dtr_cb = nullptr;
      break;
    case SIO_IOCTL_GET_DTR:
      if (param && param->out_byte) *param->out_byte = hw_usb_port_connected(p->fn) ? 1 : 0;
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
  const sio_driver_interface *null_driver = sio_port_to_driver(SIO_MAKE_PORT(SIO_MAJOR_NULL, 0));
  for (UsbPort &p : g_ports) {
    // A USB driver registered the port already: it serves the function.
    if (p.registered || sio_port_to_driver(p.port) != null_driver) continue;
    p.registered = true;
    if (zelt_pimutex_init(&p.lock) != 0) ERR_FATAL_AT("diagcomm_usb", __LINE__, p.port, 0, 0);
    q_init(&p.tx);
    if (dsr_create(&p.dsr, port_dsr, reinterpret_cast<uintptr_t>(&p), DSR_PRIORITY_HIGH, DSR_CLASS_ISR) != 1)
      ERR_FATAL_AT("diagcomm_usb", __LINE__, p.port, 0, 0);
    sio_device_registration_type reg{};
    reg.port_id = p.port;
    reg.active = 1;
    reg.driver_interface = &g_iface;
    sio_register_device(&reg);
  }
}

}  // namespace diag_internal
