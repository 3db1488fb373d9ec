// UART serial driver: ports, registration, attach, open, close and the
// transmit side (engine, flush, drain poll, deferred rate change).
#include <algorithm>
#include <cstring>
#include <new>

#include "err.h"
#include "msg.h"
#include "plix_uart.h"
#include "siors232_internal.h"
#include "uart_board.h"
#include "uart_log.h"

namespace siors232 {

// One entry per UART index, rebuilt by siors232_port_init. Code that holds more than one of a
// port's mutexes takes lock first, then rx_lock, then tx_lock; a new path that takes them in
// another order can deadlock against open, close or power-up.
siors232_port g_ports[SIORS232_UART_PORTS];

namespace {

constexpr uint32_t kDrainPollMs = 1;
// With a tick every 1 ms this caps a drain at about 31 ms. Hardware that does not report empty by
// then is treated as drained, so a flush still finishes.
constexpr uint32_t kMaxDrainPolls = 31;
constexpr uint16_t kStartupBitrate = SIO_BITRATE_115200;
constexpr uint8_t kStartupFlow = SIO_FCTL_BEST;
constexpr uint8_t kStartupStreamMode = SIO_GENERIC_MODE;
constexpr uint8_t kStartupStreamType = SIO_STREAM_RX_TX;
constexpr uint32_t kCxmIndex = 4;

timer_group_type g_timer_group;
// 0 means the stream was not used since init. siors232_mdd_close finds its port here and ignores
// the port argument it is given.
uint16_t g_stream_port[SIO_MAX_STREAM];  // port id each stream was opened or attached on

// Filled by position, so the order has to match the fields of sio_driver_interface. The null slots
// are operations this driver does not offer.
sio_driver_interface g_interface = {
    siors232_mdd_open, siors232_mdd_close, siors232_mdd_ioctl, siors232_mdd_transmit,
    siors232_mdd_flush_tx, siors232_mdd_disable_device, nullptr, nullptr, nullptr, nullptr,
};

void drain_poll(timer_cb_data_type data);

// Last step of a flush. The callback is taken out under tx_lock, so it runs once, and called after
// the lock is released, because it may transmit or flush again and both take tx_lock.
void flush_done_dsr(dsr_obj *, uintptr_t ctx, uintptr_t) {
  siors232_port *p = reinterpret_cast<siors232_port *>(ctx);
  sio_vv_func_ptr_type cb;
  {
    Lock g(&p->tx_lock);
    cb = p->flush_cb;
    p->flush_cb = nullptr;
  }
  if (cb) cb();
}

// Rebuilds the port in place, so each field returns to its initial value. Nothing may use the port
// or hold one of its locks while this runs.
void siors232_port_init(uint32_t index) {
  siors232_port &p = g_ports[index];
  p.~siors232_port();
  new (&p) siors232_port{};
  p.index = index;
  p.stream_id = SIO_NO_STREAM_ID;
  p.stream_type = kStartupStreamType;
  p.bitrate = kStartupBitrate;
  p.stream_mode = kStartupStreamMode;
  p.rx_flow = p.tx_flow = kStartupFlow;
  timer_def_osal(&p.drain_timer, &g_timer_group, TIMER_FUNC1_CB_TYPE,
                 reinterpret_cast<void *>(drain_poll), reinterpret_cast<uintptr_t>(&p));
  timer_def_osal(&p.inactivity_timer, &g_timer_group, TIMER_FUNC1_CB_TYPE,
                 reinterpret_cast<void *>(inactivity_expired), reinterpret_cast<uintptr_t>(&p));
  // A UART without a valid build entry stops here with its mutexes and DSRs not created.
  // configured stays false, and port_of then keeps callers away from them.
  uart_port_config cfg;
  if (!uart_get_port_config(index, &cfg)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: UART %u not configured", index);
    uart_log_1(UART_LOG_SRC_CONFIG, __LINE__, index);
    return;
  }
  if (zelt_pimutex_init(&p.lock) != 0 || zelt_pimutex_init(&p.rx_lock) != 0 ||
      zelt_pimutex_init(&p.tx_lock) != 0 || zelt_pimutex_init(&p.events.lock) != 0)
    ERR_FATAL_AT("siors232_mdd", __LINE__, index, 0, 0);
  p.device_id = cfg.device_id;
  const uintptr_t ctx = reinterpret_cast<uintptr_t>(&p);
  if (dsr_create(&p.event_dsr, event_dsr_fn, ctx, DSR_PRIORITY_MEDIUM, DSR_CLASS_WORKLOOP) != 1 ||
      dsr_create(&p.inactivity_dsr, inactivity_dsr_fn, ctx, DSR_PRIORITY_MEDIUM,
                 DSR_CLASS_WORKLOOP) != 1 ||
      dsr_create(&p.flush_dsr, flush_done_dsr, ctx, DSR_PRIORITY_MEDIUM, DSR_CLASS_WORKLOOP) != 1)
    ERR_FATAL_AT("siors232_mdd", __LINE__, index, 0, 0);
  // Set last, once the locks and DSRs exist, because port_of hands out the port as soon as this is
  // true.
  p.configured = true;
}

// Caller holds tx_lock. Drops the rest of the current chain, the bytes already gathered and the
// chains still queued; siors232_mdd_close uses it after the device is closed.
void free_tx_side(siors232_port *p) {
  if (p->cur) DSM_FREE_PACKET(&p->cur);
  p->cur = nullptr;
  p->data = nullptr;
  p->left = 0;
  p->gathered = 0;
  if (p->tx_queue && !dsm_is_wm_empty(p->tx_queue)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: UART %u drops queued chains",
                p->index);
    dsm_empty_queue(p->tx_queue, DSM_FILE_BASE, __LINE__);
  }
}

// Timer tick of a drain. It asks the hardware whether its transmitter is empty, and at empty or at
// the poll limit it stops the timer, returns the engine to idle and queues flush_dsr, which runs
// the flush callback.
void drain_poll(timer_cb_data_type data) {
  siors232_port *p = reinterpret_cast<siors232_port *>(data);
  bool done = false;
  {
    Lock g(&p->tx_lock);
    // A tick can arrive after close or tx_purge changed the state. Without this test it would set
    // the engine to idle behind their back.
    if (p->tx_state != SIORS232_TX_DRAINING) return;
    uint32_t empty = 0;
    if (p->polls < kMaxDrainPolls) {
      DalUart_TxComplete(p->dev, &empty);
      p->polls++;
    }
    // The count has been raised already, so the 31st poll ends the drain whether or not the
    // hardware reported empty.
    if (empty || p->polls >= kMaxDrainPolls) {
      timer_clr(&p->drain_timer, TIME_UNIT_MSEC);
      p->tx_state = SIORS232_TX_IDLE;
      done = true;
    }
  }
  if (done && dsr_enqueue(p->flush_dsr, 0) != 1)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "siors232_mdd: flush-done DSR not queued");
}

// Builds what uart_device_init needs. client_ctx is the port itself, and the three callbacks cast
// it back, so the port must outlive the device; g_ports is static and does.
void prepare_device_config(siors232_port *p, uart_device_config *c) {
  *c = {};
  c->device_id = p->device_id;
  c->controller_type = 1;
  uart_port_config cfg;
  c->dma = uart_get_port_config(p->index, &cfg) && cfg.dma ? 1 : 0;
  c->client_ctx = p;
  c->line_event_cb = siors232_line_event_cb;
  c->tx_done_cb = siors232_tx_done_cb;
  c->rx_data_cb = siors232_rx_data_cb;
}

}  // namespace

// Returns true for a UART that is built in, has a device id and has a driver type. cfg may be null
// when the caller wants just the answer. For an index below 4 it is filled even when the result is
// false: feature 1 with device id 0 gives present 0 and returns false. From index 4 on it is left
// untouched.
bool uart_get_port_config(uint32_t index, uart_port_config *cfg) {
  uart_port_config c{};
  if (index >= kCxmIndex) return false;
  const uart_board::BuildProps &b = uart_board::kBuildProps[index];
  // Exactly 1 is required here, while siors232_port_to_index accepts any nonzero feature. A port
  // can therefore map to an index and still stay unconfigured.
  if (b.feature == 1) {
    c.device_id = b.device_id;
    c.present = b.device_id != 0;
    c.valid = b.driver_type != 0;
    c.dma = uart_board::dma_driver(b.driver_type) ? 1 : 0;
    c.wake_on_rx = b.wake_on_rx ? 1 : 0;
  }
  if (cfg) *cfg = c;
  return c.present && c.valid;
}

// Entry check of the port functions: null, with a log line, for an id without a configured UART.
// Index 4 can come out of siors232_port_to_index but does not pass, since uart_get_port_config
// refuses it.
siors232_port *port_of(sio_port_id_type port) {
  const int index = siors232_port_to_index(port);
  if (index < 0 || index >= (int)SIORS232_UART_PORTS || !g_ports[index].configured) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: port 0x%04x has no UART", port);
    uart_log_1(UART_LOG_SRC_MDD, __LINE__, port);
    return nullptr;
  }
  return &g_ports[index];
}

uint32_t rate_of(uint16_t code) { return sio_bitrate_to_bps(code); }

// Caller holds tx_lock. cur counts even when left is 0: an item whose last byte was just gathered
// stays in cur until the next siors232_tx_start frees it, so the engine has to run once more
// before this turns true. Bytes still inside the hardware are not seen here; the drain poll covers
// those.
bool tx_nothing_pending(const siors232_port *p) {
  return !p->write_in_flight && !p->left && !p->cur && !p->gathered &&
         (!p->tx_queue || dsm_is_wm_empty(p->tx_queue));
}

// Caller holds tx_lock. polls has to restart at 0, otherwise the count left from an earlier drain
// would end this one early.
void tx_start_drain(siors232_port *p) {
  p->tx_state = SIORS232_TX_DRAINING;
  p->polls = 0;
  timer_set(&p->drain_timer, kDrainPollMs, kDrainPollMs, TIME_UNIT_MSEC);
}

// The transmit engine, called with tx_lock held and no write in flight. It packs chain items into
// the gather buffer and hands them over in one write. If the buffer held 128 bytes, items of 100
// and 60 would fill it with 100 + 28 and leave 32 in left; siors232_tx_done_cb calls again for
// those.
void siors232_tx_start(siors232_port *p) {
  while (p->gathered < sizeof p->gather) {
    if (!p->left) {
      if (p->cur) p->cur = DSM_FREE_BUFFER(p->cur);  // next item of the chain
      if (!p->cur && p->tx_queue) p->cur = dsm_dequeue(p->tx_queue, DSM_FILE_BASE, __LINE__);
      if (!p->cur) break;
      // Queued items must carry at least one byte; an empty one is a fatal error, as it is in
      // siors232_mdd_transmit.
      if (p->cur->length == 0) ERR_FATAL_AT("siors232_mdd", __LINE__, p->index, 0, 0);
      p->data = p->cur->data;
      p->left = p->cur->length;
    }
    const uint32_t k = std::min<uint32_t>(p->left, sizeof p->gather - p->gathered);
    std::memcpy(p->gather + p->gathered, p->data, k);
    p->gathered += k;
    p->data += k;
    p->left -= k;
  }
  uint32_t took = 0;
  // When the write fails, the bytes stay gathered and write_in_flight stays clear, so the next
  // call offers them again.
  if (p->gathered && DalUart_Write(p->dev, p->gather, p->gathered, &took) == UART_SUCCESS) {
    const uint32_t args[] = {p->index, took};
    uart_log_data(UART_LOG_SRC_MDD, __LINE__, p->gather, took, 2, args);
    p->write_in_flight = true;
    // The device may take less than offered. If 96 of 128 bytes are taken, the other 32 move to
    // the front and new data is added behind them, which keeps the byte order. The ranges can
    // overlap, hence memmove.
    std::memmove(p->gather, p->gather + took, p->gathered - took);
    p->gathered -= took;
  }
  if (p->tx_state == SIORS232_TX_FLUSH_PENDING && tx_nothing_pending(p)) {
    // The transmit-complete event drains; without one pending, drain now.
    uint32_t empty = 0;
    DalUart_TxComplete(p->dev, &empty);
    if (empty) tx_start_drain(p);
  }
}

// Arranges for cb to run once transmission is over. With wait set, the engine drains now if
// nothing is pending, or else goes to FLUSH_PENDING until the data is out. Without wait it parks
// in RATE_PENDING: the next transmitted chain turns that into FLUSH_PENDING, so this chain goes
// out first and cb runs after it.
void siors232_tx_flush(siors232_port *p, sio_vv_func_ptr_type cb, bool wait) {
  bool call_now = false;
  {
    Lock g(&p->tx_lock);
    switch (p->tx_state) {
      case SIORS232_TX_IDLE:
        p->flush_cb = cb;
        if (wait && tx_nothing_pending(p)) {
          tx_start_drain(p);
        } else {
          p->tx_state = wait ? SIORS232_TX_FLUSH_PENDING : SIORS232_TX_RATE_PENDING;
        }
        break;
      // A closing port sends nothing more, so there is nothing to wait for and a waiting caller
      // gets its callback directly. A request without wait is dropped.
      case SIORS232_TX_CLOSING:
        if (wait) call_now = true;
        break;
      // There is one flush_cb slot, so one request can be outstanding. A second one is logged and
      // dropped, and its callback is neither stored nor called.
      case SIORS232_TX_FLUSH_PENDING:
      case SIORS232_TX_DRAINING:
      case SIORS232_TX_RATE_PENDING:
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: flush dropped in state %u",
                    p->tx_state);
        uart_log_1(UART_LOG_SRC_MDD, __LINE__, p->tx_state);
        break;
      default: ERR_FATAL_AT("siors232_mdd", __LINE__, p->tx_state, 0, 0);
    }
  }
  // Called after tx_lock is released, so that the callback can enter the driver again.
  if (call_now && cb) cb();
}

// Throws away data at each stage (current chain, queue, gather buffer, device) and returns the
// engine to idle from whatever state it was in.
void tx_purge(siors232_port *p) {
  Lock g(&p->tx_lock);
  if (p->cur) DSM_FREE_PACKET(&p->cur);
  p->cur = nullptr;
  if (p->tx_queue) dsm_empty_queue(p->tx_queue, DSM_FILE_BASE, __LINE__);
  p->data = nullptr;
  p->left = 0;
  p->gathered = 0;
  DalUart_PurgeTx(p->dev);
  // Left set, this would make siors232_mdd_transmit queue new chains and wait for a completion of
  // the purged write.
  p->write_in_flight = false;
  if (p->tx_state == SIORS232_TX_DRAINING) timer_clr(&p->drain_timer, TIME_UNIT_MSEC);
  p->tx_state = SIORS232_TX_IDLE;
}

}  // namespace siors232

using namespace siors232;

namespace {
// Applies the pending rate of index i once the drain ran.
template <uint32_t I>
void apply_rate_of() {
  siors232::apply_pending_rate(&g_ports[I]);
}
// A flush callback takes no argument, so each port needs its own function with the index built in.
// rate_apply_fn hands them out.
constexpr sio_vv_func_ptr_type kApplyRate[SIORS232_UART_PORTS] = {
    apply_rate_of<0>, apply_rate_of<1>, apply_rate_of<2>, apply_rate_of<3>};

// A port's DTR has up to three listeners: the level callback of the
// stream owner's driver (the AT engine, siors232_mdd_set_dtr_level_cb), a
// watch (the low-power service, main port only) and the stream's own DTR
// callback (SIO ioctl 6). The device keeps one callback, so it gets this
// port's fan-out while any is set; all are read at each call, from the
// control-line task.
struct DtrListeners {
  std::atomic<uart_level_cb_type> client{nullptr}, watch{nullptr};
  std::atomic<sio_ioctl_callback_type> stream{nullptr};
};
DtrListeners g_dtr[SIORS232_UART_PORTS];
template <uint32_t I>
void dtr_fan_out(uint32_t a, uint32_t level) {
  // Each slot is loaded once into a local. Testing the slot and then loading it again for the call
  // could call null if it is cleared in between. The stream's callback gets no level and has to
  // read the line itself.
  if (const uart_level_cb_type c = g_dtr[I].client.load()) c(a, level);
  if (const uart_level_cb_type w = g_dtr[I].watch.load()) w(a, level);
  if (const sio_ioctl_callback_type s = g_dtr[I].stream.load()) s();
}
constexpr uart_level_cb_type kDtrFanOut[SIORS232_UART_PORTS] = {dtr_fan_out<0>, dtr_fan_out<1>, dtr_fan_out<2>,
                                                                dtr_fan_out<3>};
// Store the changed slot before calling this: it looks at all three and registers the fan-out, or
// null when none is left. Needs p->dev. Returns 0 on success and 1 when the device refuses.
uint32_t install_dtr(siors232_port *p) {
  const DtrListeners &l = g_dtr[p->index];
  const bool any = l.client.load() || l.watch.load() || l.stream.load();
  return DalUart_SetDsrLevEvtCb(p->dev, any ? kDtrFanOut[p->index] : nullptr) == UART_SUCCESS ? 0 : 1;
}

// Registers ports 0x0101 to 0x0105 with the service.
void uart_init(sio_register_device_func_type register_fn) {
  if (!register_fn) ERR_FATAL_AT("siors232_mdd", __LINE__, 0, 0, 0);
  for (uint32_t i = 0; i < uart_board::kSerialIndexes; i++) {
    sio_device_registration_type reg{};
    reg.port_id = (sio_port_id_type)(SIO_PORT_UART_MAIN + i);
    // The third and fourth UART are registered active whatever their key says.
    const bool active = (i == 2 || i == 3) ? true : uart_board::kBuildProps[i].feature != 0;
    // Ports without a feature key are registered too, marked inactive, so the service learns of
    // each id. The two flags are complements.
    reg.active = active ? 1 : 0;
    reg.inactive = active ? 0 : 1;
    reg.driver_interface = &g_interface;
    if (register_fn(&reg) == 0) ERR_FATAL_AT("siors232_mdd", __LINE__, reg.port_id, 0, 0);
  }
}
}  // namespace

namespace siors232 {
void apply_pending_rate(siors232_port *p) { set_rate_now(p, p->pending_bitrate); }
void set_stream_dtr_cb(siors232_port *p, sio_ioctl_callback_type cb) {
  g_dtr[p->index].stream.store(cb);
  (void)install_dtr(p);
}
void drop_stream_dtr_cb(siors232_port *p) { g_dtr[p->index].stream.store(nullptr); }
// The index is not checked; it has to be that of an entry in g_ports.
sio_vv_func_ptr_type rate_apply_fn(uint32_t index) { return kApplyRate[index]; }
}  // namespace siors232

extern "C" {

// Maps a port id to its UART index, or -1. On hardware variants 1, 6, 7 and 8 the ids from
// SIO_PORT_UART_AUX up mean the UART one further on: an id that would give index 2 gives 3. An id
// pushed past SIO_PORT_UART_CXM gives -1, as does a UART whose feature key is 0.
int siors232_port_to_index(sio_port_id_type port) {
  const uint32_t v = uart_hw_variant();
  uint32_t id = port;
  if ((v == 1 || v == 6 || v == 7 || v == 8) && id >= SIO_PORT_UART_AUX) id++;
  const uint32_t keys[] = {uart_board::kBuildProps[0].feature, uart_board::kBuildProps[1].feature,
                           uart_board::kBuildProps[2].feature, uart_board::kBuildProps[3].feature,
                           uart_board::kBuildProps[4].feature};
  if (id >= SIO_PORT_UART_MAIN && id <= SIO_PORT_UART_CXM) {
    const uint32_t index = id - SIO_PORT_UART_MAIN;
    if (keys[index]) return (int)index;
  }
  return -1;
}

// The ports are set up before uart_init registers them, because the service may use the driver
// interface as soon as it knows a port.
uint32_t siors232_dev_init(sio_register_device_func_type register_fn) {
  timer_group_set_deferrable(&g_timer_group, 0);
  memset(g_stream_port, 0, sizeof g_stream_port);
  for (uint32_t i = 0; i < SIORS232_UART_PORTS; i++) siors232_port_init(i);
  uart_init(register_fn);
  // The platform UART API's module requests beyond the built-in row.
  (void)plix_uart_register_requests();
  return 1;
}

// Puts a stream on a device the caller supplies, without calling DalUart_Open. The port is marked
// open in both directions, but no queue, pool or callback is set. Returns 1 when the port is
// unknown or in use, or the stream id is out of range or busy.
uint32_t siors232_mdd_attach(sio_port_id_type port, sio_stream_id_type stream, uart_device *dev) {
  siors232_port *p = port_of(port);
  // The table keeps the port of a closed stream; the service hands stream
  // ids out again, so only an entry whose port is still open refuses.
  const bool stream_busy = stream >= 0 && stream < (int)SIO_MAX_STREAM && g_stream_port[stream] &&
                           siors232_port_to_index(g_stream_port[stream]) >= 0 &&
                           g_ports[siors232_port_to_index(g_stream_port[stream])].open;
  if (!p || stream < 0 || stream >= (int)SIO_MAX_STREAM || stream_busy || p->open || p->rx_open ||
      p->tx_open) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: attach refused on 0x%04x", port);
    uart_log_2(UART_LOG_SRC_MDD, __LINE__, port, (uint32_t)stream);
    return 1;
  }
  Lock g(&p->lock);
  p->powered = 1;
  // The port lets go of a different device it held before. Attaching the same one again must not
  // shut it down.
  if (p->dev && p->dev != dev) DalUart_DeInit(p->dev);
  p->dev = dev;
  p->open = p->rx_open = p->tx_open = 1;
  p->stream_id = stream;
  p->tx_state = SIORS232_TX_IDLE;
  // Without this entry siors232_mdd_close could not find the port of this stream.
  g_stream_port[stream] = port;
  return 0;
}

// Creates the port's device with the driver's callbacks wired in, but does not open it. It has to
// succeed, or a device be attached, before siors232_mdd_open accepts the port. A port that already
// has a device returns 1 and keeps it.
uint32_t siors232_mdd_provision(sio_port_id_type port) {
  siors232_port *p = port_of(port);
  if (!p || p->dev) return 1;
  uart_device_config c;
  prepare_device_config(p, &c);
  Lock g(&p->lock);
  p->dev = uart_device_init(&c);
  return p->dev ? 0 : 1;
}

// Records the setting without touching the hardware; siors232_power_up programs the lines from
// these fields. siors232_mdd_open overwrites them with the values of its request.
uint32_t siors232_mdd_set_hw_flow(sio_port_id_type port, uint32_t enable) {
  siors232_port *p = port_of(port);
  if (!p) return 1;
  Lock r(&p->rx_lock);
  Lock t(&p->tx_lock);
  p->tx_flow = p->rx_flow = enable ? SIO_CTSRFR_FCTL : SIO_FCTL_OFF;
  return 0;
}

// A null cb clears the client's slot. The fan-out stays registered while the watch or the stream
// still listens.
uint32_t siors232_mdd_set_dtr_level_cb(sio_port_id_type port, uart_level_cb_type cb) {
  siors232_port *p = port_of(port);
  if (!p || !p->dev) return 1;
  g_dtr[p->index].client.store(cb);
  return install_dtr(p);
}

uint32_t siors232_mdd_set_dtr_watch(uart_level_cb_type cb) {
  siors232_port *p = port_of(SIO_PORT_UART_MAIN);
  if (!p || !p->dev) return 1;
  g_dtr[p->index].watch.store(cb);
  return install_dtr(p);
}

// Returns -1 when the port is unknown or has no device, so callers must test for that before using
// the value as a level.
int siors232_dtr_level(sio_port_id_type port) {
  siors232_port *p = port_of(port);
  return p && p->dev ? uart_dtr_level(p->dev) : -1;
}

int siors232_drive_dsr(sio_port_id_type port, uint32_t level) {
  siors232_port *p = port_of(port);
  if (!p || !p->dev) return -1;
  constexpr uint32_t kLineDsr = 14;
  return uart_drive_output(p->dev, kLineDsr, level ? 1 : 0) == 0 ? 0 : -1;
}

// Returns 0 on success, 1 when the request is refused, and 255 when no receive pool fits or the
// device does not open. The receive and transmit sides are filled in first, then the device is
// opened, so its callbacks find a complete port. p->open is set last.
uint32_t siors232_mdd_open(sio_open_type *o) {
  if (!o) return 1;
  siors232_port *p = port_of(o->port_id);
  if (!p || !uart_get_port_config(p->index, nullptr)) return 1;
  if (o->rx_bitrate != o->tx_bitrate) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "siors232_mdd: rx rate %u differs from tx rate %u",
                o->rx_bitrate, o->tx_bitrate);
  }
  if (!p->dev) {
    uart_log_1(UART_LOG_SRC_MDD, __LINE__, o->port_id);
    return 1;
  }
  Lock g(&p->lock);
  if (p->open) {
    uart_log_1(UART_LOG_SRC_MDD, __LINE__, o->port_id);
    return 1;
  }
  const bool rx = o->stream_type == SIO_STREAM_RX_ONLY || o->stream_type == SIO_STREAM_RX_TX;
  const bool tx = o->stream_type == SIO_STREAM_TX_ONLY || o->stream_type == SIO_STREAM_RX_TX;
  if (rx) {
    Lock r(&p->rx_lock);
    if (p->rx_open) return 1;
    p->ring.init();
    p->tail_used = o->tail_char_used;
    p->tail_char = o->tail_char;
    p->rx_queue = o->rx_queue;
    p->rx_cb = o->rx_func_ptr;
    p->rx_flow = o->rx_flow;
    p->stream_mode = o->stream_mode;
    p->esc_cb = p->pkt_cb = nullptr;
    p->overruns = 0;
    // open_param, when given, points to a pool pointer, not to a pool. This and stream_mode must
    // be stored before siors232_rx_pool is called, since it chooses by them.
    p->param_pool = o->open_param ? *static_cast<dsm_pool_mgmt_table_type **>(o->open_param) : nullptr;
    p->rx_pool = siors232_rx_pool(p);
    if (!p->rx_pool) return 255;
    p->rx_held = false;
    // Set after the other receive fields, under rx_lock: siors232_rx_data_cb ignores data until it
    // sees this flag.
    p->rx_open = 1;
  }
  if (tx) {
    Lock t(&p->tx_lock);
    if (p->tx_open) {
      // The receive side was opened a moment ago and has to be undone, or the next open would be
      // refused.
      if (rx) p->rx_open = 0;
      return 1;
    }
    p->tx_queue = o->tx_queue;
    p->tx_flow = o->tx_flow;
    p->cur = nullptr;
    p->data = nullptr;
    p->left = 0;
    p->gathered = 0;
    p->write_in_flight = false;
    p->tx_state = SIORS232_TX_IDLE;
    p->tx_open = 1;
  }
  uart_open_config oc{};
  // The UART runs at one rate: the receive rate, unless the stream is transmit-only. A request for
  // different rates is logged above and follows this choice.
  oc.baud_rate = rate_of(tx && !rx ? o->tx_bitrate : o->rx_bitrate);
  if (!oc.baud_rate) oc.baud_rate = rate_of(kStartupBitrate);  // "best" and unrated codes
  oc.parity_mask = 1;
  oc.bits_mask = 8;
  oc.stop_mask = 2;
  oc.rts_control = UART_RTS_AUTO;
  oc.cts_control = 1;
  // A failed open clears both direction flags, so a later attempt is not refused as already open.
  if (DalUart_Open(p->dev, &oc) != UART_SUCCESS) {
    Lock r(&p->rx_lock);
    Lock t(&p->tx_lock);
    p->rx_open = p->tx_open = 0;
    return 255;
  }
  p->powered = 1;
  g_stream_port[o->stream_id] = o->port_id;
  p->stream_type = o->stream_type;
  p->stream_id = o->stream_id;
  p->bitrate = (tx && !rx) ? o->tx_bitrate : o->rx_bitrate;
  // Same fallback as for the device, so the recorded code names the rate really in use.
  if (!rate_of(p->bitrate)) p->bitrate = kStartupBitrate;
  p->pd_reason = SIORS232_PD_NONE;
  p->open = 1;
  return 0;
}

// Ends a stream in steps: the engine goes to CLOSING, the device is closed, then the transmit and
// receive sides are released. close_done also runs when the port was already closed, but not for a
// stream id out of range or without a configured port.
void siors232_mdd_close(sio_stream_id_type stream, sio_port_id_type, sio_vv_func_ptr_type close_done) {
  if (stream < 0 || stream >= (int)SIO_MAX_STREAM) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: close of stream %d", stream);
    return;
  }
  siors232_port *p = port_of(g_stream_port[stream]);
  if (!p) return;
  {
    Lock g(&p->lock);
    if (!p->open) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: close of a closed port");
    } else {
      bool teardown = true;
      {
        Lock t(&p->tx_lock);
        switch (p->tx_state) {
          case SIORS232_TX_IDLE:
          case SIORS232_TX_FLUSH_PENDING:
          case SIORS232_TX_RATE_PENDING: break;
          case SIORS232_TX_DRAINING: timer_clr(&p->drain_timer, TIME_UNIT_MSEC); break;
          case SIORS232_TX_CLOSING:
            MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: second close");
            teardown = false;
            break;
          default: ERR_FATAL_AT("siors232_mdd", __LINE__, p->tx_state, 0, 0);
        }
        // Set before the device is closed, so a late drain tick returns at once and a flush is
        // answered immediately. The state remains after the close; the next open or attach sets it
        // back to idle.
        if (teardown) p->tx_state = SIORS232_TX_CLOSING;
      }
      if (teardown) {
        p->open = 0;
        // tx_lock is not held here, because siors232_tx_done_cb takes it and may run while the
        // device closes.
        DalUart_Close(p->dev);
        p->powered = 0;
        {
          Lock t(&p->tx_lock);
          p->tx_open = 0;
          p->write_in_flight = false;
          free_tx_side(p);
        }
        {
          // A receive callback in progress holds rx_lock, so once this block is through, the
          // client's queue and callback are no longer used.
          Lock r(&p->rx_lock);
          p->rx_open = 0;
          p->rx_queue = nullptr;
          p->rx_cb = nullptr;
          p->rx_pool = nullptr;
          if (p->stream_mode == SIO_DS_AUTODETECT_MODE) p->ad_state = SIORS232_AD_WAITING;
        }
        timer_clr(&p->inactivity_timer, TIME_UNIT_MSEC);
        // The stream's DTR callback ends with the stream. Only the slot is
        // cleared: installing the fan-out again would call the remaining
        // listeners from here, under the port lock.
        siors232::drop_stream_dtr_cb(p);
      }
    }
  }
  // Called with the locks released, so the client may open the port again from inside it.
  if (close_done) close_done();
}

// Takes ownership of the chain whatever happens: it is queued, made current or freed, and the
// caller must not touch it afterwards.
void siors232_mdd_transmit(sio_stream_id_type, sio_port_id_type port, dsm_item_type *chain) {
  siors232_port *p = port_of(port);
  if (!p) {
    DSM_FREE_PACKET(&chain);
    return;
  }
  // Comes before the state checks because it powers up a port that inactivity had switched off and
  // restarts the inactivity timer.
  siors232_note_activity(p);
  Lock g(&p->lock);
  Lock t(&p->tx_lock);
  if (!p->open || !p->tx_open) {
    DSM_FREE_PACKET(&chain);
    return;
  }
  switch (p->tx_state) {
    case SIORS232_TX_CLOSING:
    case SIORS232_TX_FLUSH_PENDING:
    case SIORS232_TX_DRAINING:
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: chain dropped in state %u",
                  p->tx_state);
      uart_log_1(UART_LOG_SRC_MDD, __LINE__, p->tx_state);
      DSM_FREE_PACKET(&chain);
      return;
    // A rate change waits for this chain. From here the engine sends it, drains, and then runs the
    // stored callback.
    case SIORS232_TX_RATE_PENDING: p->tx_state = SIORS232_TX_FLUSH_PENDING; break;
    case SIORS232_TX_IDLE: break;
    default: ERR_FATAL_AT("siors232_mdd", __LINE__, p->tx_state, 0, 0);
  }
  if (p->tx_queue) {
    dsm_enqueue(p->tx_queue, &chain, DSM_FILE_BASE, __LINE__);
  } else if (!p->cur && !p->left) {
    p->cur = chain;  // no queue: the chain becomes the current item
    p->data = chain ? chain->data : nullptr;
    p->left = chain ? chain->length : 0;
    if (chain && !chain->length) ERR_FATAL_AT("siors232_mdd", __LINE__, p->index, 0, 0);
  } else {
    DSM_FREE_PACKET(&chain);  // busy and nowhere to queue it
  }
  // With a write in flight the chain just waits; siors232_tx_done_cb restarts the engine when that
  // write completes.
  if (!p->write_in_flight) siors232_tx_start(p);
}

// cb runs later from flush_dsr. It is not called when the port is closed or unpowered, or when
// another flush is outstanding, so a caller must not count on it in those cases.
void siors232_mdd_flush_tx(sio_stream_id_type, sio_port_id_type port, sio_vv_func_ptr_type cb) {
  if (!cb) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: flush without callback");
    return;
  }
  siors232_port *p = port_of(port);
  if (!p) return;
  siors232_note_activity(p);
  if (!p->open || !p->powered || !p->tx_open) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: flush on a closed port");
    return;
  }
  siors232_tx_flush(p, cb, true);
}

// The argument has the type of a stream id but is used as a port id. p->open stays set, so
// siors232_mdd_close still does its teardown for the stream.
void siors232_mdd_disable_device(sio_stream_id_type port) {
  siors232_port *p = port_of((sio_port_id_type)port);
  if (!p) return;
  Lock g(&p->lock);
  if (p->open && p->powered) {
    DalUart_Close(p->dev);
    p->powered = 0;
  }
}

// Takes a UART index, not a port id, and also answers for unconfigured ports, with configured at
// 0.
uint32_t siors232_get_port_info(uint32_t index, siors232_port_info *o) {
  if (index >= SIORS232_UART_PORTS || !o) return 1;
  const siors232_port &p = g_ports[index];
  *o = {};
  o->configured = p.configured;
  o->attached = p.dev != nullptr;
  o->open = p.open;
  o->powered = p.powered;
  o->rx_open = p.rx_open;
  o->tx_open = p.tx_open;
  o->tx_state = p.tx_state;
  o->autodetect_state = p.ad_state;
  o->power_down_reason = p.pd_reason;
  o->stream_mode = p.stream_mode;
  o->tx_flow = p.tx_flow;
  o->rx_flow = p.rx_flow;
  o->bitrate = p.bitrate;
  o->pending_bitrate = p.pending_bitrate;
  o->inactivity_ms = p.inactivity_ms;
  o->overruns = p.overruns;
  o->events_lost = p.events.lost;
  o->stream_id = p.stream_id;
  // tx_lock is created for configured ports alone; an open port is one of them, which is why the
  // lock waits for this test.
  if (p.open) {
    Lock t(&g_ports[index].tx_lock);
    o->tx_pending = !tx_nothing_pending(&p);
  }
  // empty starts at 1, so a query that fails does not report pending data.
  uint32_t active = 0, empty = 1;
  if (p.dev && p.open && DalUart_RxActive(p.dev, &active) == UART_SUCCESS) o->rx_active = active ? 1 : 0;
  // Bytes that have left the engine but not yet the hardware count as pending too.
  if (p.dev && p.open && p.powered && DalUart_TxComplete(p.dev, &empty) == UART_SUCCESS && !empty)
    o->tx_pending = 1;
  return 0;
}

}  // extern "C"
