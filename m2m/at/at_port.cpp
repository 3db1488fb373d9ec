// Serial channel layer: the AT ports and the devices behind them.
//
// Which device each AT port runs on is kept by the AT-instance port switch
// (vsd.h): it owns the binding, and the multiplexer uses it too when the
// host opens or closes a channel. This layer gives the switch its serial
// operations (initialise, bind, resume), an event handler per AT port, and
// keeps AT_PORT_TABLE's port types equal to the switch's codes through the
// switch's code-change report. atport_bind and atport_apply_entry are the
// engine's way into the switch.
//
// Serial ports (codes 1..4) are serial I/O streams opened once by
// HW_ASC_Init and kept for the run. The driver's receive callback (its
// deferred worker) copies each chain into the port's receive ring and tells
// the bound handler; the parser task reads the ring. A port whose event
// callback is set (the multiplexer's lower port) reports to that callback
// instead, and its AT instance reads nothing from it. Multiplexer channels
// (codes 10..13) go through the operations the multiplexer registered; their
// events reach the AT port's handler through the channel's data callback,
// which the switch sets.
//
// Lifetime: the port records are static; a stream, once open, stays open.
#include <cstring>

#include "at_internal.h"
#include "at_port.h"
#include "at_port_ioctl.h"
#include "dsm.h"
#include "dsm_queue.h"
#include "msg.h"
#include "rdevmap.h"
#include "sio.h"
#include "siors232.h"
#include "vsd.h"
#include "ymra_uart.h"
#include "zelt_boot.h"

at_port_entry AT_PORT_TABLE[AT_PORT_COUNT + 1] = {};

namespace {

constexpr uint32_t kSerialCodes = 4;
// A port's transmit queue (the driver's) is bounded in bytes and in
// packets, so a host that never reads holds at most this much of the
// shared memory-item pools: HW_ASC_Tx takes only what fits (the caller
// waits or gives up and counts the rest as dropped) and allocates small
// items for short writes. The queue's own limits are a second fence for a
// writer that ignores the room.
constexpr uint32_t kTxQueueLimitBytes = AT_PORT_TX_ROOM_BYTES;
constexpr uint32_t kTxQueueLimitPackets = AT_PORT_TX_ROOM_PACKETS;
// Transmit level below which a port's event callback hears of progress.
constexpr uint32_t kTxLowMarkBytes = 512;

struct IrqMask {
  uint32_t old;
  IrqMask() : old(rtos_interrupt_control(RTOS_INT_DISABLE)) {}
  ~IrqMask() { rtos_interrupt_control(old); }
};

// What a serial port tells about arrivals: an instance's data handler
// (HW_ASC_Bind) or the port switch's event handler (event 0 + count).
struct Binding {
  at_port_data_handler handler = nullptr;
  void *context = nullptr;
  uint32_t instance = 0;
  vsd_data_handler_type event = nullptr;
};

struct SerialPort {
  sio_port_id_type sio_port;
  sio_stream_id_type stream = SIO_NO_STREAM_ID;
  dsm_watermark_type txq{};
  q_type txq_backing{};
  at_rx_queue rx{};
  uint8_t rx_buf[AT_PORT_RX_RING_BYTES];
  Binding bind;
  hw_asc_event_cb event_cb = nullptr;
  uint32_t flow = SIO_FCTL_OFF, param_a = 0, param_b = 0;
  atp::PortSetting saved{};
  zelt_mutex_t rx_lock{};         // the held chain and the ring's writers
  dsm_item_type *held = nullptr;  // received, waiting for room in the ring
  uint32_t held_off = 0;          // octets of the first held item already taken
  uint32_t dropped = 0;     // received octets the full ring could not take
  uint32_t tx_dropped = 0;  // octets written that could not be queued
  uint32_t tx_stalled = 0;  // 1 after a writer gave up on a full queue
  bool tx_flow_on = false;  // the transmitter obeys RTS/CTS (&K3)
  bool driver_escape = false;  // the driver detects "+++" in online data (USB)
};

uint32_t tx_room(const SerialPort &p) {
  if (q_cnt(const_cast<q_type *>(&p.txq_backing)) >= static_cast<int32_t>(kTxQueueLimitPackets)) return 0;
  const uint32_t pending = p.txq.byte_count;
  return pending >= kTxQueueLimitBytes ? 0 : kTxQueueLimitBytes - pending;
}

SerialPort g_serial[kSerialCodes] = {{SIO_PORT_UART_MAIN}, {SIO_PORT_UART_AUX},
                                     {SIO_PORT_USB_MDM}, {SIO_PORT_USB_MDM2}};
atport_cmux_ops g_cmux{};
bool g_cmux_set = false;
uint8_t g_home[AT_PORT_COUNT + 1];

bool serial_code(uint32_t code) { return code >= AT_PORT_CODE_UART1 && code <= AT_PORT_CODE_USB2; }
bool dlc_code(uint32_t code) { return code >= AT_PORT_CODE_DLCI1 && code <= AT_PORT_CODE_DLCI4; }
SerialPort *serial(uint32_t code) { return serial_code(code) ? &g_serial[code - 1] : nullptr; }

void notify(const SerialPort &p) {
  const Binding &b = p.bind;
  if (b.handler)
    b.handler(b.context, b.instance);
  else if (b.event)
    b.event(static_cast<int>(HW_ASC_EVENT_RX), static_cast<int>(HW_ASC_QueueCount(&p.rx)));
}

// The multiplexer holds the port as its lower port: frames, not AT input.
bool held_by_mux(const SerialPort &p) { return p.event_cb != nullptr; }

// Moves what the held chain carries into the ring; true when all of it
// went. Caller holds the port's receive lock.
bool take_held(SerialPort &p) {
  while (p.held) {
    dsm_item_type *i = p.held;
    const uint32_t left = i->length - p.held_off;
    const uint32_t n = HW_ASC_QueueWrite(&p.rx, i->data + p.held_off, left);
    p.held_off += n;
    if (n < left) return false;
    p.held = i->next_in_packet;
    i->next_in_packet = nullptr;
    p.held_off = 0;
    DSM_FREE_BUFFER(i);
  }
  return true;
}

// Holds (on) or releases (off) the port's driver while the ring is full:
// the UART driver leaves the bytes in its receive buffers and lets flow
// control hold the host; the USB serial ports hold their receive
// completions (inbound flow off), and the host's writes wait on the bus.
void hold_driver(const SerialPort &p, uint32_t index, bool on) {
  if (index < AT_PORT_CODE_UART2) {
    siors232_rx_hold(p.sio_port, on ? 1 : 0);
    return;
  }
  sio_ioctl_param_type param{};
  sio_ioctl(p.stream, on ? SIO_IOCTL_RX_FLOW_OFF : SIO_IOCTL_RX_FLOW_ON, &param);
}

// The driver's receive callback. A port whose bytes do not all fit in the
// ring keeps the rest of the chain here and holds the driver; the parser's
// read takes the rest and releases the driver.
void serial_rx(uint32_t index, dsm_item_type **chain) {
  SerialPort &p = g_serial[index];
  const uint32_t before = HW_ASC_QueueCount(&p.rx);
  bool hold = false;
  if (index < kSerialCodes) {
    zelt_pimutex_guard g(&p.rx_lock);
    if (p.held) {  // a delivery that raced the hold: it queues behind
      dsm_item_type *t = p.held;
      while (t->next_in_packet) t = t->next_in_packet;
      t->next_in_packet = *chain;
    } else {
      p.held = *chain;
      p.held_off = 0;
    }
    *chain = nullptr;
    hold = !take_held(p);
    // Under the lock, so that a read that empties the held chain meanwhile
    // releases after this.
    if (hold) hold_driver(p, index, true);
  } else {
    for (dsm_item_type *i = *chain; i; i = i->next_in_packet) {
      const uint32_t n = HW_ASC_QueueWrite(&p.rx, i->data, i->length);
      p.dropped += i->length - n;  // a full ring drops the rest
    }
    DSM_FREE_PACKET(chain);
  }
  if (HW_ASC_QueueCount(&p.rx) == before && !hold) return;
  if (p.event_cb) {
    p.event_cb(HW_ASC_EVENT_RX, HW_ASC_QueueCount(&p.rx));
    return;
  }
  notify(p);
}
void rx_cb_1(dsm_item_type **c) { serial_rx(0, c); }
void rx_cb_2(dsm_item_type **c) { serial_rx(1, c); }
void rx_cb_3(dsm_item_type **c) { serial_rx(2, c); }
void rx_cb_4(dsm_item_type **c) { serial_rx(3, c); }
constexpr sio_rx_func_ptr_type kRxCb[kSerialCodes] = {rx_cb_1, rx_cb_2, rx_cb_3, rx_cb_4};

// ---- the host's DTR ---------------------------------------------------------
// The handler the engine set; every report of every port goes to it.
volatile atport_dtr_handler g_dtr_handler = nullptr;
void report_dtr(uint32_t code, bool asserted) {
  const atport_dtr_handler h = g_dtr_handler;
  if (h) h(code, asserted ? 1u : 0u);
}

// A UART's DTR (control-line task): (0, 1) asserted, (0, 0) dropped.
void uart1_dtr(uint32_t, uint32_t level) { report_dtr(AT_PORT_CODE_UART1, level != 0); }
void uart2_dtr(uint32_t, uint32_t level) { report_dtr(AT_PORT_CODE_UART2, level != 0); }

// A USB modem port's DTR callback says only that the line changed (under
// the USB stack's lock, where the driver cannot be asked again): the
// level is the other one, starting from what the port had when armed.
volatile uint8_t g_usb_dtr[2] = {0, 0};

// The ports are one boot's: their streams, queues and locks were opened by
// its tasks, and the engine's start binds them again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (at_port_entry &e : AT_PORT_TABLE) e = at_port_entry{};
  const sio_port_id_type ids[kSerialCodes] = {SIO_PORT_UART_MAIN, SIO_PORT_UART_AUX, SIO_PORT_USB_MDM,
                                              SIO_PORT_USB_MDM2};
  for (uint32_t i = 0; i < kSerialCodes; i++) g_serial[i] = SerialPort{ids[i]};
  g_cmux = {};
  g_cmux_set = false;
  for (uint8_t &h : g_home) h = 0;
  g_dtr_handler = nullptr;
  for (volatile uint8_t &d : g_usb_dtr) d = 0;
});
void usb_dtr(uint32_t code) {
  const uint32_t k = code - AT_PORT_CODE_USB1;
  g_usb_dtr[k] = g_usb_dtr[k] ? 0 : 1;
  report_dtr(code, g_usb_dtr[k] != 0);
}
void usb1_dtr() { usb_dtr(AT_PORT_CODE_USB1); }
void usb2_dtr() { usb_dtr(AT_PORT_CODE_USB2); }

// Event handler of AT port N (instance N - 1), handed to the device by the
// port switch: receive data (serial port or channel) posts a port event;
// escape and transmit progress of a channel go to the parser state.
template <uint32_t N>
int port_event(int event, int value) {
  static_assert(N >= 1 && N <= AT_INSTANCE_COUNT, "AT ports with an instance");
  const uint32_t inst = N - 1;
  if (event == static_cast<int>(VSD_IT_DATA))
    atp::post_port_rx(static_cast<uint16_t>(inst));
  else if (event == static_cast<int>(CMUX_EVENT_DTR))
    report_dtr(AT_PORT_TABLE[N].port_type, value != 0);
  else if (event == static_cast<int>(CMUX_EVENT_ESCAPE) || event == static_cast<int>(VSD_IT_SENT))
    atp::note_channel_event(inst, static_cast<uint32_t>(event));
  return 0;
}
constexpr vsd_data_handler_type kPortEvent[AT_INSTANCE_COUNT] = {port_event<1>, port_event<2>, port_event<3>,
                                                                 port_event<4>, port_event<5>};

// ---- the port switch's serial operations ----------------------------------
int switch_init(int code) { return HW_ASC_Init(static_cast<uint32_t>(code)); }
int switch_bind(int code, vsd_data_handler_type h) {
  SerialPort *p = serial(static_cast<uint32_t>(code));
  if (!p) return -1;
  if (h && p->stream == SIO_NO_STREAM_ID) return -1;  // the device did not open
  IrqMask m;
  p->bind = Binding{nullptr, nullptr, 0, h};
  return 0;
}
int switch_resume(int code) { return HW_ASC_Resume(static_cast<uint32_t>(code)); }
void switch_code_changed(int port, int code) {
  if (port >= 1 && port <= static_cast<int>(AT_PORT_COUNT)) {
    AT_PORT_TABLE[port].port_type = static_cast<uint8_t>(code);
    atp::note_port_changed(static_cast<uint32_t>(port));
  }
}

// Transmit progress of a serial port (its transmit queue fell below the low
// mark or ran empty): the event callback's owner, the multiplexer, sends
// more frames then, rather than waiting for a write that may never come;
// otherwise the bound instance hears it as a channel's progress, so that
// an online-data or data-mode command writes again as soon as there is
// room.
void serial_tx_progress(dsm_watermark_type *wm, void *data) {
  SerialPort &p = g_serial[reinterpret_cast<uintptr_t>(data)];
  const hw_asc_event_cb cb = p.event_cb;
  if (cb) {
    cb(HW_ASC_EVENT_TX, wm->byte_count);
    return;
  }
  const Binding &b = p.bind;
  if (b.event)
    b.event(static_cast<int>(VSD_IT_SENT), static_cast<int>(wm->byte_count));
  else if (b.handler)
    atp::note_channel_event(b.instance, VSD_IT_SENT);
}

// The stream of serial port `code` as it is opened (mode 4) and as its
// online data runs on a USB port (mode 1, where the driver watches for the
// escape).
sio_open_type open_record(uint32_t code, uint8_t mode) {
  SerialPort &p = g_serial[code - 1];
  sio_open_type o{};
  o.port_id = p.sio_port;
  o.stream_mode = mode;
  o.rx_func_ptr = kRxCb[code - 1];
  o.tx_queue = &p.txq;
  o.rx_bitrate = o.tx_bitrate = SIO_BITRATE_115200;
  // Receive flow control keeps RFR driven by the receive level (the far
  // end sends only while RFR is asserted); no transmit flow control, so a
  // host that never raises RTS still gets its answers.
  o.tx_flow = SIO_FCTL_OFF;
  o.rx_flow = SIO_CTSRFR_FCTL;
  return o;
}

// The USB driver's escape report (its task, under the stack's lock): the
// bound instance hears it as a channel's escape; nothing here may block.
void usb_escape(uint32_t index) {
  const Binding &b = g_serial[index].bind;
  if (b.event)
    b.event(static_cast<int>(CMUX_EVENT_ESCAPE), 0);
  else if (b.handler)
    atp::note_channel_event(b.instance, CMUX_EVENT_ESCAPE);
}
void usb_escape_1() { usb_escape(AT_PORT_CODE_USB1 - 1); }
void usb_escape_2() { usb_escape(AT_PORT_CODE_USB2 - 1); }

// Online data on a USB port: the driver's own detector ("+++" framed by its
// guard time) reports the escape, so the bytes go through unexamined. 0
// when the driver took the detection, -1 when the engine keeps it (another
// escape character, or not a USB port).
int32_t usb_set_online(uint32_t code, bool on, uint32_t esc_char) {
  SerialPort *p = serial(code);
  if (!p || code < AT_PORT_CODE_USB1 || p->stream == SIO_NO_STREAM_ID) return -1;
  if (on && esc_char != '+') return -1;
  if (on == p->driver_escape) return on ? 0 : -1;
  sio_open_type o = open_record(code, on ? SIO_DS_RAWDATA_MODE : SIO_GENERIC_MODE);
  sio_ioctl_param_type param{};
  param.open = &o;
  sio_ioctl(p->stream, SIO_IOCTL_SET_MODE, &param);
  if (on) {
    sio_ioctl_param_type esc{};
    esc.callback = code == AT_PORT_CODE_USB1 ? usb_escape_1 : usb_escape_2;
    sio_ioctl(p->stream, SIO_IOCTL_SET_ESC_CB, &esc);
  }
  p->driver_escape = on;
  return on ? 0 : -1;
}

// Arms the DTR report of an open serial port (see atport_set_dtr_handler)
// and, on a USB modem port, asserts DSR: the host sees the port ready as
// it sees UART1's.
void arm_dtr(uint32_t code) {
  SerialPort &p = g_serial[code - 1];
  if (p.stream == SIO_NO_STREAM_ID) return;
  if (code <= AT_PORT_CODE_UART2) {
    siors232_mdd_set_dtr_level_cb(p.sio_port, code == AT_PORT_CODE_UART1 ? uart1_dtr : uart2_dtr);
    return;
  }
  sio_ioctl_param_type param{};
  sio_ioctl(p.stream, SIO_IOCTL_DSR_ON, &param);
  param.callback = code == AT_PORT_CODE_USB1 ? usb1_dtr : usb2_dtr;
  sio_ioctl(p.stream, SIO_IOCTL_DTR_CB_ON, &param);
  // Read after the callback is on: a change in between is then reported
  // and the level read here is right for the next one.
  uint8_t level = 0;
  sio_ioctl_param_type get{};
  get.out_byte = &level;
  sio_ioctl(p.stream, SIO_IOCTL_GET_DTR, &get);
  g_usb_dtr[code - AT_PORT_CODE_USB1] = level;
  report_dtr(code, level != 0);
}

int32_t open_serial(uint32_t code) {
  SerialPort &p = g_serial[code - 1];
  if (p.stream != SIO_NO_STREAM_ID) return 0;
  zelt_pimutex_init(&p.rx_lock);
  p.rx.buf = p.rx_buf;
  p.rx.mask = AT_PORT_RX_RING_BYTES - 1;
  p.rx.read = 0;
  p.rx.write = 0;
  // A UART needs a device of the driver's own before a stream can open;
  // "already has one" is fine.
  if (code <= AT_PORT_CODE_UART2) (void)siors232_mdd_provision(p.sio_port);
  dsm_queue_init(&p.txq, kTxQueueLimitBytes, &p.txq_backing);
  p.txq.limit_packets = kTxQueueLimitPackets;
  dsm_set_low_wm(&p.txq, kTxLowMarkBytes);
  p.txq.low_cb = serial_tx_progress;
  p.txq.low_data = reinterpret_cast<void *>(static_cast<uintptr_t>(code - 1));
  p.txq.gone_empty_cb = serial_tx_progress;
  p.txq.gone_empty_data = p.txq.low_data;
  sio_open_type o = open_record(code, SIO_GENERIC_MODE);
  const sio_stream_id_type s = sio_open(&o);
  if (s == SIO_NO_STREAM_ID) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "AT port: cannot open port 0x%04x", p.sio_port);
    return -1;
  }
  p.stream = s;
  arm_dtr(code);
  return 0;
}


int32_t port_code(uint32_t port) {
  if (port < 1 || port > AT_PORT_COUNT) return -1;
  if (AT_PORT_TABLE[port].port_type == AT_PORT_NONE) return -2;
  return AT_PORT_TABLE[port].port_type;
}

}  // namespace

namespace atp {
void port_layer_init() {
  for (uint32_t p = 1; p <= AT_PORT_COUNT; ++p) AT_PORT_TABLE[p] = at_port_entry{AT_PORT_NONE, 1};
  vsd_serial_ops ops{};
  ops.serial_init = switch_init;
  ops.serial_bind = switch_bind;
  ops.serial_resume = switch_resume;
  ops.code_changed = switch_code_changed;
  VSD_SetSerialOps(&ops);
  for (uint32_t p = 1; p <= AT_INSTANCE_COUNT; ++p) VSD_Set_Data_Handler(static_cast<int>(p), kPortEvent[p - 1]);
  // AT port 6 has no instance: its device is bound without a handler.
  VSD_Set_Data_Handler(static_cast<int>(AT_PORT_COUNT), nullptr);
  cmux_bind_engine();
}
void set_home_code(uint32_t port, uint32_t code) {
  if (port >= 1 && port <= AT_PORT_COUNT && code <= AT_PORT_CODE_MAX) g_home[port] = static_cast<uint8_t>(code);
}
}  // namespace atp

extern "C" {

void atport_cmux_register(const atport_cmux_ops *ops) {
  IrqMask m;
  if (ops) {
    g_cmux = *ops;
    g_cmux_set = true;
  } else {
    g_cmux = {};
    g_cmux_set = false;
  }
}

int32_t HW_ASC_Init(uint32_t code) {
  if (serial_code(code)) return open_serial(code);
  // A channel has nothing to open: the port switch sets its callback.
  if (dlc_code(code)) return g_cmux_set ? 0 : -1;
  return -1;
}

int32_t HW_ASC_Bind(uint32_t code, at_port_data_handler handler, void *context, uint32_t instance) {
  SerialPort *p = serial(code);
  if (!p) return -1;
  IrqMask m;
  p->bind = Binding{handler, context, instance, nullptr};
  return 0;
}

int32_t HW_ASC_Resume(uint32_t code) {
  if (serial_code(code)) {
    const SerialPort &p = g_serial[code - 1];
    if (HW_ASC_QueueCount(&p.rx) && !held_by_mux(p)) notify(p);
    return 0;
  }
  if (dlc_code(code)) {
    // The channel reports again what waits in its receive ring.
    if (g_cmux_set && g_cmux.rx_count) g_cmux.rx_count(AT_PORT_CODE_TO_DLCI(code));
    return 0;
  }
  return -1;
}

int32_t HW_ASC_Read(uint32_t code, uint8_t *buf, uint32_t max) {
  SerialPort *p = serial(code);
  if (!p || !buf) return -1;
  const uint32_t n = HW_ASC_QueueRead(&p->rx, buf, max);
  bool release = false;
  if (n && p->held) {
    zelt_pimutex_guard g(&p->rx_lock);
    release = p->held && take_held(*p);
  }
  // The driver reads what it kept meanwhile (its callback runs here).
  if (release) hold_driver(*p, code - 1, false);
  return static_cast<int32_t>(n);
}

int32_t HW_ASC_Tx(uint32_t code, const uint8_t *data, uint32_t count) {
  SerialPort *p = serial(code);
  if (!p || !data || p->stream == SIO_NO_STREAM_ID) return -1;
  if (!count) return 0;
  const uint32_t room = tx_room(*p);
  const uint32_t want = count < room ? count : room;
  if (!want) return 0;
  dsm_item_type *chain = nullptr;
  const uint32_t n = DSM_APPEND(&chain, data, want,
                                want <= DSM_SMALL_ITEM_SIZ ? DSM_SMALL_ITEM_POOL : DSM_LARGE_ITEM_POOL);
  if (n < want) {
    // The pool is short: nothing is queued now; the writer waits and tries
    // again (items come back as the port drains), as for a full queue.
    DSM_FREE_PACKET(&chain);
    return 0;
  }
  p->tx_stalled = 0;
  sio_transmit(p->stream, chain);
  return static_cast<int32_t>(n);
}

int32_t HW_ASC_TxDrop(uint32_t code, uint32_t count) {
  SerialPort *p = serial(code);
  if (!p) return -1;
  p->tx_dropped += count;
  p->tx_stalled = 1;
  return 0;
}

int32_t HW_ASC_TxStalled(uint32_t code) {
  SerialPort *p = serial(code);
  if (!p) return -1;
  return static_cast<int32_t>(p->tx_stalled);
}

int32_t atport_serial_stats(uint32_t code, atport_serial_stat *out) {
  SerialPort *p = serial(code);
  if (!p || !out) return -1;
  out->rx_dropped = p->dropped;
  out->tx_dropped = p->tx_dropped + p->txq.dropped_bytes + p->txq.dropped_bytes_by_count;
  out->tx_pending = p->txq.byte_count;
  out->tx_packets = static_cast<uint32_t>(q_cnt(&p->txq_backing));
  return 0;
}

int32_t HW_ASC_TxPending(uint32_t code) {
  SerialPort *p = serial(code);
  if (!p) return -1;
  return static_cast<int32_t>(p->txq.byte_count);
}

int32_t HW_ASC_TxFree(uint32_t code) {
  SerialPort *p = serial(code);
  if (!p) return -1;
  return static_cast<int32_t>(tx_room(*p));
}

int32_t HW_ASC_RxCount(uint32_t code) {
  SerialPort *p = serial(code);
  if (!p) return -1;
  return static_cast<int32_t>(HW_ASC_QueueCount(&p->rx));
}

int32_t HW_ASC_Kick(uint32_t code, uint32_t tx) {
  SerialPort *p = serial(code);
  if (!p) return -1;
  if (tx) {
    if (p->event_cb) p->event_cb(HW_ASC_EVENT_TX, p->txq.byte_count);
  } else if (HW_ASC_QueueCount(&p->rx)) {
    if (p->event_cb)
      p->event_cb(HW_ASC_EVENT_RX, HW_ASC_QueueCount(&p->rx));
    else
      notify(*p);
  }
  return 0;
}

int32_t HW_ASC_SetEventCallback(uint32_t code, hw_asc_event_cb cb) {
  SerialPort *p = serial(code);
  if (!p) return -1;
  {
    IrqMask m;
    p->event_cb = cb;
  }
  // Giving the port back: whatever arrived meanwhile is the instance's.
  if (!cb) HW_ASC_Resume(code);
  return 0;
}

int32_t HW_ASC_LineControl(uint32_t code, uint32_t line_a, uint32_t line_b, uint32_t dcd,
                           uint32_t ring) {
  SerialPort *p = serial(code);
  if (!p || p->stream == SIO_NO_STREAM_ID) return -1;
  sio_ioctl_param_type param{};
  auto apply = [&](uint32_t v, sio_ioctl_cmd_type on, sio_ioctl_cmd_type off) {
    if (v == 0) sio_ioctl(p->stream, off, &param);
    if (v == 1) sio_ioctl(p->stream, on, &param);
  };
  apply(line_a, SIO_IOCTL_DSR_ON, SIO_IOCTL_DSR_OFF);
  apply(line_b, SIO_IOCTL_RX_FLOW_ON, SIO_IOCTL_RX_FLOW_OFF);
  apply(dcd, SIO_IOCTL_DCD_ON, SIO_IOCTL_DCD_OFF);
  apply(ring, SIO_IOCTL_RI_ON, SIO_IOCTL_RI_OFF);
  return 0;
}

int32_t HW_ASC_SetFlow(uint32_t code, uint32_t flow) {
  SerialPort *p = serial(code);
  if (!p) return -1;
  p->flow = flow;
  return 0;
}

int32_t HW_ASC_SetParam(uint32_t code, uint32_t param_a, uint32_t param_b) {
  SerialPort *p = serial(code);
  if (!p) return -1;
  p->param_a = param_a;
  p->param_b = param_b;
  return 0;
}

int32_t HW_ASC_Ioctl(uint32_t port_type, uint32_t request, uint32_t argc, uintptr_t *args) {
  SerialPort *p = serial(port_type);
  if (!p || (argc > 0 && !args)) return -1;
  const bool open = p->stream != SIO_NO_STREAM_ID;
  switch (request) {
    case AT_PORT_REQ_SAVE: {  // the speed query; the engine keeps it as the saved setting
      const uint32_t bps = open ? atp::serial_port_speed(p->stream) : 0;
      p->saved = {bps, p->flow, p->param_a, p->param_b, true};
      if (argc >= 1 && args[0]) *reinterpret_cast<uint32_t *>(args[0]) = bps;
      return 0;
    }
    case AT_PORT_REQ_RESTORE:  // the speed set; without a value, the saved setting
      if (argc >= 1) break;
      if (!p->saved.saved) return -1;
      p->flow = p->saved.flow;
      p->param_a = p->saved.param_a;
      p->param_b = p->saved.param_b;
      return open && p->saved.bps ? atp::serial_port_set_speed(p->stream, p->saved.bps) : 0;
    case YMRA_UART_IOCTL_GET_TX_EMPTY:
    case YMRA_UART_IOCTL_GET_TX_IN_PROGRESS: {
      if (argc < 1 || !args[0] || !open) return -1;
      const bool idle = HW_ASC_TxPending(port_type) == 0;
      *reinterpret_cast<uint8_t *>(args[0]) = (request == YMRA_UART_IOCTL_GET_TX_EMPTY) == idle;
      return 0;
    }
    default: break;
  }
  return open ? atp::serial_port_ioctl(p->stream, port_type, request, argc, args) : -1;
}

int32_t atport_bind(uint32_t port, uint32_t code) {
  if (port < 1 || port > AT_PORT_COUNT || code > AT_PORT_CODE_MAX) return -1;
  const int iport = static_cast<int>(port);
  const uint32_t old = AT_PORT_TABLE[port].port_type;
  if (code == AT_PORT_NONE) return VSD_Attach(iport, VSD_PORT_NONE) < 0 ? -1 : 0;
  if (!serial_code(code) && !dlc_code(code)) return -1;  // VSD codes: their own layer
  if (HW_ASC_Init(code) != 0) return -1;
  // Unlike a bare switch attach, the port's earlier device is let go.
  if (old != AT_PORT_NONE && old != code) VSD_Attach(iport, VSD_PORT_NONE);
  if (VSD_Attach(iport, static_cast<int>(code)) < 0) return -1;
  HW_ASC_Resume(code);
  return 0;
}

int32_t atport_read_raw(uint32_t port, uint8_t *buf, uint32_t count) {
  const int32_t code = port_code(port);
  if (code < 0) return code;
  if (!buf) return -1;
  if (serial_code(code)) return held_by_mux(g_serial[code - 1]) ? 0 : HW_ASC_Read(code, buf, count);
  if (dlc_code(code) && g_cmux_set && g_cmux.queue_out)
    return g_cmux.queue_out(AT_PORT_CODE_TO_DLCI(code), buf, count);
  return 0;
}

int32_t atport_write(uint32_t port, const uint8_t *data, uint32_t count) {
  const int32_t code = port_code(port);
  if (code < 0) return code;
  if (!data) return -1;
  if (serial_code(code)) return HW_ASC_Tx(code, data, count);
  if (dlc_code(code) && g_cmux_set && g_cmux.write)
    return g_cmux.write(AT_PORT_CODE_TO_DLCI(code), data, count, 0);
  return 0;
}

int32_t atport_set_rate_after_next(uint32_t port, uint32_t bits_per_second) {
  const int32_t code = port_code(port);
  if (code < 0 || !serial_code(code)) return -1;
  const SerialPort &p = g_serial[code - 1];
  if (p.stream == SIO_NO_STREAM_ID || !bits_per_second) return -1;
  for (uint32_t c = 0; c <= 0xFF; c++) {
    if (sio_bitrate_to_bps(static_cast<sio_bitrate_type>(c)) != bits_per_second) continue;
    sio_ioctl_param_type param{};
    param.bitrate = static_cast<uint16_t>(c);
    sio_ioctl(p.stream, SIO_IOCTL_SET_RATE, &param);
    return 0;
  }
  return -1;
}

int32_t atport_set_tx_flow(uint32_t port, bool on) {
  const int32_t code = port_code(port);
  if (code < 0 || !serial_code(code)) return -1;
  const SerialPort &p = g_serial[code - 1];
  if (p.stream == SIO_NO_STREAM_ID) return -1;
  sio_ioctl_param_type param{};
  param.flow.tx_flow = on ? SIO_CTSRFR_FCTL : SIO_FCTL_OFF;
  param.flow.rx_flow = SIO_FCTL_KEEP;
  sio_ioctl(p.stream, SIO_IOCTL_SET_FLOW, &param);
  g_serial[code - 1].tx_flow_on = on;
  return 0;
}

int32_t atport_uart_host_ioctl(uint32_t code, uint32_t cmd, sio_ioctl_param_type *param) {
  if (code < 1 || code > 2) return -1;
  SerialPort &p = g_serial[code - 1];
  if (p.stream == SIO_NO_STREAM_ID) return -1;
  if (!param) return 0;  // only whether a stream is held
  sio_ioctl(p.stream, cmd, param);
  if (cmd == SIO_IOCTL_SET_FLOW) p.tx_flow_on = param->flow.tx_flow == SIO_CTSRFR_FCTL;
  return 0;
}

int32_t atport_get_setting(uint32_t port, uint32_t *bits_per_second, bool *tx_flow) {
  const int32_t code = port_code(port);
  if (code < 0 || !serial_code(code)) return -1;
  const SerialPort &p = g_serial[code - 1];
  if (p.stream == SIO_NO_STREAM_ID) return -1;
  if (bits_per_second) *bits_per_second = atp::serial_port_speed(p.stream);
  if (tx_flow) *tx_flow = p.tx_flow_on;
  return 0;
}

int32_t atport_read(uint32_t port, uint8_t *buf, uint32_t count) {
  const int32_t n = atport_read_raw(port, buf, count);
  if (n > 0 && AT_PORT_TABLE[port].echo) atport_write(port, buf, static_cast<uint32_t>(n));
  return n;
}

int32_t atport_rx_count(uint32_t port) {
  const int32_t code = port_code(port);
  if (code < 0) return code;
  if (serial_code(code)) return held_by_mux(g_serial[code - 1]) ? 0 : HW_ASC_RxCount(code);
  if (dlc_code(code) && g_cmux_set && g_cmux.rx_count) return g_cmux.rx_count(AT_PORT_CODE_TO_DLCI(code));
  return 0;
}
int32_t atport_rx_pending(uint32_t port) { return atport_rx_count(port); }

int32_t atport_rx_resume(uint32_t port) {
  if (port < 1 || port > 6) return -1;
  if (port <= AT_INSTANCE_COUNT && atport_rx_count(port) > 0) atp::post_port_rx(static_cast<uint16_t>(port - 1));
  return 0;
}

int32_t atport_tx_free(uint32_t port) {
  const int32_t code = port_code(port);
  if (code == -1) return -1;
  if (code < 0) return code;
  if (serial_code(code)) return HW_ASC_TxFree(code);
  if (dlc_code(code) && g_cmux_set && g_cmux.tx_free) return g_cmux.tx_free(AT_PORT_CODE_TO_DLCI(code));
  return 0;
}
int32_t atport_tx_room(uint32_t port) { return atport_tx_free(port); }

int32_t atport_tx_empty(uint32_t port) {
  const int32_t code = port_code(port);
  if (code < 0) return 1;
  if (serial_code(code)) return HW_ASC_TxPending(code) == 0;
  if (dlc_code(code) && g_cmux_set && g_cmux.tx_count)
    return g_cmux.tx_count(AT_PORT_CODE_TO_DLCI(code)) == 0;
  return 1;
}

int32_t atp_port_rx_flush(uint32_t port) {
  uint8_t sink[256];
  int32_t any = 0;
  for (;;) {
    const int32_t n = atport_read_raw(port, sink, sizeof sink);
    if (n <= 0) break;
    any = 1;
  }
  return any;
}

int32_t atport_set_dcd(uint32_t port, uint32_t on) {
  const int32_t code = port_code(port);
  if (code < 0) return -1;
  if (serial_code(code)) return HW_ASC_LineControl(code, 2, 2, on ? 1 : 0, 2);
  if (dlc_code(code) && g_cmux_set && g_cmux.ioctl) {
    constexpr uint32_t kCmuxSetDcd = 29;
    uintptr_t arg = on ? 1 : 0;
    return g_cmux.ioctl(AT_PORT_CODE_TO_DLCI(code), kCmuxSetDcd, 1, &arg) < 0 ? -1 : 0;
  }
  return -1;
}

int32_t atport_set_online(uint32_t port, uint32_t on, uint32_t esc_char, uint32_t guard_20ms) {
  const int32_t code = port_code(port);
  if (code > 0 && serial_code(static_cast<uint32_t>(code)))
    return usb_set_online(static_cast<uint32_t>(code), on != 0, esc_char);
  if (code < 0 || !dlc_code(code) || !g_cmux_set || !g_cmux.set_online) return -1;
  return g_cmux.set_online(AT_PORT_CODE_TO_DLCI(code), on, esc_char, guard_20ms);
}

int32_t atport_set_dtr_handler(atport_dtr_handler handler) {
  {
    IrqMask m;
    g_dtr_handler = handler;
  }
  if (open_serial(AT_PORT_CODE_UART1) != 0) return -1;
  // The other open ports tell the new handler their present level too.
  for (uint32_t code = AT_PORT_CODE_UART2; code <= AT_PORT_CODE_USB2; code++) arm_dtr(code);
  return siors232_mdd_set_dtr_level_cb(SIO_PORT_UART_MAIN, handler ? uart1_dtr : nullptr) == 0 ? 0 : -1;
}

int32_t atport_ioctl(uint32_t port, uint32_t request, uint32_t argc, uintptr_t *args) {
  const int32_t code = port_code(port);
  if (code < 0) return -1;
  if (serial_code(code)) return HW_ASC_Ioctl(code, request, argc, args);
  if (dlc_code(code) && g_cmux_set && g_cmux.ioctl)
    return g_cmux.ioctl(AT_PORT_CODE_TO_DLCI(code), request, argc, args);
  return -1;
}

int32_t atport_apply_entry(const at_portcfg_entry *entry) {
  if (!entry || entry->instance >= AT_INSTANCE_COUNT) return -1;
  g_home[entry->instance + 1u] = entry->code;
  return atport_bind(entry->instance + 1u, entry->code);
}

uint32_t atport_home_code(uint32_t port) { return port >= 1 && port <= AT_PORT_COUNT ? g_home[port] : 0; }

}  // extern "C"
