// The modem-type ports (modem 0x0201, CSVT 0x021B) on the two ACM
// functions: the host's DTR and RTS, the SERIAL_STATE bitmap (DCD, DSR,
// ring) sent to the host with at most one notification in flight, the
// stored line coding, the "+++" detector of online-data mode, and the rule
// that dial-up data is dropped while the host has not raised DTR.
//
// All of it runs under the stack lock. The DTR-change callback, the DTR
// notification and the escape callback are called with the lock held.
#include <cstring>

#include "hsu_al_ser_internal.h"
#include "hsu_power.h"
#include "hsusb_shared.h"

namespace hsu_al_ser {
namespace {

constexpr uint32_t kGuardMs = 900;
constexpr uint32_t kOwnerEscape = 4;
constexpr uint8_t kEscapeChar = '+';
constexpr uint8_t kEscapePluses = 3;
constexpr uint8_t kEscapedItemKind = 26;
constexpr uint8_t kDefaultDataBits = 5;
constexpr uint16_t kLineCodingBytes = 7;

Acm *acm_of(void *app) { return static_cast<Acm *>(app); }
void hsu_al_ser_acm_bus_mode_cb(uint8_t mode, void *arg);

int al_ser_acm_notify_serial_state_if_enabled(Acm *a) {
  if (!a->base.enabled) return 0;
  if (a->notify_in_flight) {
    hsu_ulog_2(HSU_LOG_DATA, "%s, in_prog, bitmap 0x%08X", kind_name(a->base.kind), a->state);
    return 0;
  }
  hsu_ulog_2(HSU_LOG_DATA, "%s, bitmap 0x%08X", kind_name(a->base.kind), a->state);
  a->notify_in_flight = 1;
  a->last_sent = 0;
  a->being_sent = a->state;
  const int rc = acm_notify_serial_state(a->base.fn, a->state);
  if (rc != 0) a->notify_in_flight = 0;
  return rc;
}

void resend_if_changed(Acm *a) {
  if (a->state != 0 && a->state != a->last_sent) (void)al_ser_acm_notify_serial_state_if_enabled(a);
}

int al_ser_acm_update_serial_state_param(Acm *a, uint16_t mask, bool on) {
  const uint16_t old = a->state;
  a->state = on ? static_cast<uint16_t>(old | mask) : static_cast<uint16_t>(old & ~mask);
  if (a->state == old) return 1;
  hsu_ulog_2(HSU_LOG_DATA, "%s, serial_state_bitmap 0x%08X", kind_name(a->base.kind), a->state);
  const int rc = al_ser_acm_notify_serial_state_if_enabled(a);
  // A host that went away meanwhile gets the latest bitmap when it comes
  // back (enable and resume resend it); only a broken pipe is a fault.
  if (rc != 0 && rc != HSU_ESUSPENDED && rc != HSU_ENOPIPE && rc != HSU_EFAIL)
    fatal(__FILE__, __LINE__, static_cast<uintptr_t>(-rc));
  return 1;
}

void set_lines(Acm *a, uint16_t value) {
  const uint16_t old = a->lines;
  a->lines = (value & kLineDtrOverride) ? value : static_cast<uint16_t>(value & ~kLineDtrOverride);
  if (value & kLineDtr) resend_if_changed(a);
  if ((old & kLineDtr) == (value & kLineDtr)) return;
  if (a->dtr_cb != nullptr) {
    hsu_ulog_3(HSU_LOG_DATA, "%s, changed DTR, invoking callback, prev DTR=%d new DTR=%d", kind_name(a->base.kind),
               (old & kLineDtr) ? 1 : 0, (value & kLineDtr) ? 1 : 0);
    a->dtr_cb();
  }
  a->lines &= static_cast<uint16_t>(~kLineDtrOverride);
  a->dtr_notes.each([](const DtrNote &n) { n.cb(n.arg); });
}

void escape_timer_start(Escape *e) { hsu_timer_set(&e->guard_timer, kGuardMs, 2); }

void escape_guard_expired(uintptr_t arg) {
  auto *a = reinterpret_cast<Acm *>(arg);
  Escape *e = a->escape;
  if (e == nullptr) return;
  if (e->data_seen) {
    e->data_seen = 0;  // one guard time of silence has passed
    return;
  }
  if (e->plus == kEscapePluses && e->cb != nullptr) e->cb();
  e->data_seen = 1;
  e->plus = 0;
  escape_timer_start(e);
}

void hsu_al_ser_acm_escape_start(Acm *a) {
  Escape *e = &a->escape_rec;
  e->plus = 0;
  e->data_seen = 1;
  e->cb = nullptr;
  if (e->guard_timer == 0)
    e->guard_timer = hsu_timer_init(kOwnerEscape, HSU_TIMER_AL_LOCKED, escape_guard_expired,
                                    reinterpret_cast<uintptr_t>(a));
  a->escape = e;
  escape_timer_start(e);
}

void hsu_al_ser_acm_escape_stop(Acm *a) {
  if (a->escape_rec.guard_timer != 0) hsu_timer_cancel(&a->escape_rec.guard_timer);
  a->escape = nullptr;
}

void hsu_al_ser_acm_escape_hook(Base *b, dsm_item_type *item, const uint8_t *buf, uint32_t size) {
  auto *a = reinterpret_cast<Acm *>(b);
  Escape *e = a->escape;
  if (e == nullptr) return;
  hsu_timer_cancel(&e->guard_timer);
  if (!e->data_seen) {
    bool all_plus = true;
    for (uint32_t i = 0; i < size; i++) all_plus = all_plus && buf[i] == kEscapeChar;
    if (e->plus + size > kEscapePluses || !all_plus) {
      e->data_seen = 1;
      e->plus = 0;
    } else {
      e->plus = static_cast<uint8_t>(e->plus + size);
    }
  }
  escape_timer_start(e);
  item->kind = kEscapedItemKind;
}

// ---- the ACM function's callbacks ---------------------------------------
int hsu_al_ser_acm_enabled(void *app) {
  Acm *a = acm_of(app);
  reload_obex_handles();
  if (!a->base.enabled) hsu_al_ser_base_i_enabled(&a->base);
  const int rc = al_ser_acm_notify_serial_state_if_enabled(a);
  if (rc != 0 && rc != HSU_ESUSPENDED) fatal(__FILE__, __LINE__, static_cast<uintptr_t>(-rc));
  a->last_bus_mode = HSU_BUS_MODE_RESUME_COMPLETED;
  return 0;
}

void hsu_al_ser_acm_disabled(void *app) {
  Acm *a = acm_of(app);
  hsu_al_ser_base_i_disabled(&a->base);
  base_stop_timers(&a->base);
  a->base.write_in_progress = 0;
  a->notify_in_flight = 0;
  a->last_sent = 0;
  set_lines(a, 0);  // a host that disappears drops DTR
}

void hsu_al_ser_acm_uninit(void *app) {
  Acm *a = acm_of(app);
  hsu_bus_mode_unregister(0, hsu_al_ser_acm_bus_mode_cb, a);
  forget_acm_binding(a);
  hsu_al_ser_base_reset(&a->base);
}

int cb_encap_command(void *, uint16_t, void *) { return HSU_ENOTSUP; }
void cb_encap_response_done(int, uint32_t, void *) { fatal(__FILE__, __LINE__); }

int hsu_al_ser_acm_resumed(void *app) {
  Acm *a = acm_of(app);
  resend_if_changed(a);
  hsu_al_ser_base_i_resumed(&a->base);
  return 0;
}

int hsu_al_ser_acm_set_line_coding(const uint8_t *c, void *app) {
  Acm *a = acm_of(app);
  a->rate = static_cast<uint32_t>(c[0]) | static_cast<uint32_t>(c[1]) << 8 | static_cast<uint32_t>(c[2]) << 16 |
            static_cast<uint32_t>(c[3]) << 24;
  a->stop_bits = c[4];
  a->parity = c[5];
  a->data_bits = c[6];
  return 0;
}

int hsu_al_ser_acm_get_line_coding(uint8_t *out, void *app) {
  const Acm *a = acm_of(app);
  const uint8_t coding[kLineCodingBytes] = {static_cast<uint8_t>(a->rate), static_cast<uint8_t>(a->rate >> 8),
                                            static_cast<uint8_t>(a->rate >> 16), static_cast<uint8_t>(a->rate >> 24),
                                            a->stop_bits, a->parity, a->data_bits};
  std::memcpy(out, coding, sizeof coding);
  return 0;
}

int al_ser_acm_set_control_line_state_cb(uint16_t value, void *app) {
  set_lines(acm_of(app), value);
  return 0;
}

void al_ser_acm_notify_serial_state_cb(int status, void *app) {
  Acm *a = acm_of(app);
  if (status == CDC_IO_FAILED) {
    // The host did not take it (stall or a pipe that went away): the next
    // change or enable sends the bitmap again.
    a->notify_in_flight = 0;
    a->last_sent = 0;
    return;
  }
  a->notify_in_flight = 0;
  hsu_ulog_2(HSU_LOG_DATA, "%s, last_serial_state_send_to_host 0x%08X",
             status == CDC_IO_OK ? "TX_CDC_TRANSFER_OK" : "TX_CDC_TRANSFER_CANCELLED", a->being_sent);
  if (status == CDC_IO_CANCELLED) {
    a->last_sent = a->being_sent = 0;
    return;
  }
  a->last_sent = a->being_sent;
  if (a->last_sent != a->state && a->base.enabled) {
    hsu_ulog_1(HSU_LOG_DATA, "%s, update_latest_pending_state", kind_name(a->base.kind));
    (void)al_ser_acm_notify_serial_state_if_enabled(a);
  }
}

void hsu_al_ser_acm_bus_mode_cb(uint8_t mode, void *arg) {
  Acm *a = static_cast<Acm *>(arg);
  if (mode == a->last_bus_mode) return;
  a->last_bus_mode = mode;
  if (mode == HSU_BUS_MODE_RESET) base_bus_reset(&a->base);
  if (mode != HSU_BUS_MODE_DISCONNECTED && mode != HSU_BUS_MODE_CONNECTED) return;
  const uint8_t connected = mode == HSU_BUS_MODE_CONNECTED ? 1 : 0;
  const uint16_t port = a->base.port;
  a->attach_notes.each([port, connected](const AttachNote &n) { n.cb(port, connected); });
}

// A listener added or removed by ioctl; a refusal is the caller's to see in
// the log (the ioctl itself has no result).
void note_listener(Acm *a, const char *fmt, bool ok) {
  if (!ok) hsu_ulog_1(HSU_LOG_ERR, fmt, kind_name(a->base.kind));
}

void set_mode(Acm *a, sio_open_type *r) {
  if (r == nullptr) fatal(__FILE__, __LINE__);
  Base &b = a->base;
  if (b.mode == SIO_DS_AUTODETECT_MODE && r->stream_mode != SIO_DS_AUTODETECT_MODE) {
    if (b.rxq != nullptr) DSM_EMPTY_QUEUE(b.rxq);
    if ((b.txq != nullptr && !dsm_is_wm_empty(b.txq)) || b.pending != nullptr) {
      a->flush_done = 0;
      hsu_al_ser_base_flush_tx(&b, [](Base *x) { reinterpret_cast<Acm *>(x)->flush_done = 1; });
      for (uint32_t i = 0; i < 1000 && !a->flush_done; i++) hsu_os_delay_ms(1);
    }
  }
  const uint8_t old_mode = b.mode;
  b.mode = r->stream_mode;
  b.flow[0] = r->tx_flow;
  b.flow[1] = r->rx_flow;
  b.rx_cb = r->rx_func_ptr;
  b.rxq = r->rx_func_ptr != nullptr ? nullptr : r->rx_queue;
  b.txq = r->tx_queue;
  if (old_mode == SIO_DS_RAWDATA_MODE && b.mode != SIO_DS_RAWDATA_MODE) hsu_al_ser_acm_escape_stop(a);
  if (b.mode == SIO_DS_RAWDATA_MODE) hsu_al_ser_acm_escape_start(a);
}

}  // namespace

void acm_slot_init(Acm *a) {
  hsu_al_ser_base_init(&a->base);
  a->lines = 0;
  a->dtr_cb = nullptr;
  a->rate = 0;
  a->stop_bits = a->parity = 0;
  a->data_bits = kDefaultDataBits;
  a->last_sent = a->being_sent = a->state = 0;
  a->escape = nullptr;
  a->client_word = 0;
  a->notify_in_flight = 0;
  a->last_bus_mode = 0;
  a->attach_notes.clear();
  a->dtr_notes.clear();
  a->base.rx_hook = hsu_al_ser_acm_escape_hook;
}

uint32_t hsu_al_ser_acm_open(Acm *a, const sio_open_type *o, dsm_pool_mgmt_table_type *pool) {
  if (a->base.fn == nullptr) return 0;
  const OpenArgs args = open_args(*o, hsu_al_ser_port_to_iface(o->port_id), pool, kInFlightLimit);
  hsu_al_ser_base_open(&a->base, args);
  if (o->stream_mode == SIO_DS_RAWDATA_MODE) hsu_al_ser_acm_escape_start(a);
  if (o->stream_mode != SIO_DM_MODE) hsu_al_ser_base_watch_pool(DSM_LARGE_ITEM_POOL);
  if (a->base.enabled) hsu_al_ser_base_i_rx_setup_read(&a->base);
  return 1;
}

void hsu_al_ser_acm_close(Acm *a, void (*done)(Base *), bool abort) {
  if (a == nullptr) fatal(__FILE__, __LINE__);
  if (a->base.mode != SIO_DM_MODE) hsu_al_ser_base_unwatch_pool(DSM_LARGE_ITEM_POOL);
  hsu_al_ser_acm_escape_stop(a);
  // The stream owner's DTR callback goes with its stream; the attach and
  // DTR listeners belong to their users, who remove them themselves.
  a->dtr_cb = nullptr;
  hsu_al_ser_base_close(&a->base, done, abort);
}

void hsu_al_ser_acm_transmit(Acm *a, dsm_item_type *chain) {
  const hsu_platform_info_t *p = hsu_platform_get_info();
  const uint8_t kind = p != nullptr ? p->kind : 0;
  if ((kind == 0 || kind == 2) && !(a->lines & (kLineDtr | kLineDtrOverride))) {
    hsu_ulog_2(HSU_LOG_DATA, "%s, hsu_drop_dun_packet, stream_id %u", kind_name(a->base.kind), a->base.stream);
    DSM_FREE_PACKET(&chain);
    return;
  }
  hsu_al_ser_base_transmit(&a->base, chain);
  if (a->base.in_flight_count != 0 &&
      (a->base.pending != nullptr || (a->base.txq != nullptr && !dsm_is_wm_empty(a->base.txq))))
    base_poll_now(&a->base);
}

void hsu_al_ser_acm_flush_tx(Acm *a, void (*done)(Base *)) {
  if (a->base.fn == nullptr) {
    hsu_ulog_1(HSU_LOG_DATA, "%s, hsu_al_ser_acm_flush_tx, invoke_flush_cb", kind_name(a->base.kind));
    if (done != nullptr) done(&a->base);
    return;
  }
  hsu_al_ser_base_flush_tx(&a->base, done);
}

bool acm_ioctl(Acm *a, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param) {
  if (param == nullptr) fatal(__FILE__, __LINE__, cmd);
  // The listeners are their users', not the stream's: taken with the
  // port closed too.
  switch (cmd) {
    case SIO_IOCTL_DTR_EVT_ON:
      note_listener(a, "%s, dtr_evt_refused",
                    a->dtr_notes.add(DtrNote{param->cb_with_data.cb, param->cb_with_data.data}));
      return true;
    case SIO_IOCTL_DTR_EVT_OFF:
      note_listener(a, "%s, dtr_evt_not_registered",
                    a->dtr_notes.remove(DtrNote{param->cb_with_data.cb, param->cb_with_data.data}));
      return true;
    case SIO_IOCTL_SET_USB_ATTACH_CB:
      note_listener(a, "%s, attach_cb_refused", a->attach_notes.add(AttachNote{param->usb_attach_cb}));
      return true;
    case SIO_IOCTL_CLR_USB_ATTACH_CB:
      note_listener(a, "%s, attach_cb_not_registered", a->attach_notes.remove(AttachNote{param->usb_attach_cb}));
      return true;
    default:
      break;
  }
  if (hsu_al_ser_base_ioctl(&a->base, cmd, param)) return true;
  Base &b = a->base;
  switch (cmd) {
    case SIO_IOCTL_DCD_ON:
    case SIO_IOCTL_DCD_OFF:
      for (uint32_t i = 0; i < 20 && b.waiting_for_buffers; i++) hsu_os_delay_ms(1);
      if (b.pending != nullptr || (b.txq != nullptr && !dsm_is_wm_empty(b.txq))) base_poll_now(&b);
      al_ser_acm_update_serial_state_param(a, kStateDcd, cmd == SIO_IOCTL_DCD_ON);
      return true;
    case SIO_IOCTL_RI_ON:
    case SIO_IOCTL_RI_OFF:
      al_ser_acm_update_serial_state_param(a, kStateRi, cmd == SIO_IOCTL_RI_ON);
      return true;
    case SIO_IOCTL_DSR_ON:
    case SIO_IOCTL_DSR_OFF:
      al_ser_acm_update_serial_state_param(a, kStateDsr, cmd == SIO_IOCTL_DSR_ON);
      return true;
    case SIO_IOCTL_DTR_CB_ON:
      a->dtr_cb = param->callback;
      return true;
    case SIO_IOCTL_DTR_CB_OFF:
      a->dtr_cb = nullptr;
      return true;
    case SIO_IOCTL_RX_FLOW_ON:
      if (!b.inbound_flow) {
        b.inbound_flow = 1;
        if (b.held != 0) {
          const int8_t st = b.held_status;
          const uint32_t sz = b.held_size;
          b.held = 0;
          hsu_al_ser_base_i_rx_done(&b, &st, &sz, 1, true);
        } else if (b.rx_chain == nullptr && b.enabled) {
          hsu_al_ser_base_i_rx_setup_read(&b);
        }
      }
      return true;
    case SIO_IOCTL_RX_FLOW_OFF:
      b.inbound_flow = 0;
      return true;
    case SIO_IOCTL_GET_DTR:
      if (param->out_byte != nullptr) *param->out_byte = (a->lines & kLineDtr) ? 1 : 0;
      return true;
    case SIO_IOCTL_GET_RTS:
      if (param->out_byte != nullptr) *param->out_byte = (a->lines & kLineRts) ? 1 : 0;
      return true;
    case SIO_IOCTL_CLEAR_MODE:
    case SIO_IOCTL_GET_DCD:
    case SIO_IOCTL_GET_RI:
      if (cmd == SIO_IOCTL_GET_DCD && param->out_byte != nullptr) *param->out_byte = (a->state & kStateDcd) ? 1 : 0;
      if (cmd == SIO_IOCTL_GET_RI && param->out_byte != nullptr) *param->out_byte = (a->state & kStateRi) ? 1 : 0;
      return true;
    case SIO_IOCTL_SET_ESC_CB:
      if (b.mode != SIO_DS_RAWDATA_MODE || a->escape == nullptr) return false;
      a->escape->cb = param->callback;
      return true;
    case SIO_IOCTL_FLUSH_TX:
      return true;
    case SIO_IOCTL_SET_MODE:
      set_mode(a, param->open);
      return true;
    case SIO_IOCTL_GET_USB_ATTACHED:
      param->byte = (a->last_bus_mode == HSU_BUS_MODE_RESUME_COMPLETED || a->last_bus_mode == HSU_BUS_MODE_RESUMED ||
                     a->last_bus_mode == HSU_BUS_MODE_CONFIGURED || a->last_bus_mode == HSU_BUS_MODE_CONNECTED)
                        ? 1
                        : 0;
      return true;
    case SIO_IOCTL_GET_RX_BUFFER_SIZE:
      param->word = b.rx_buf_size;
      return true;
    case SIO_IOCTL_SET_RX_BUFFER_SIZE: {
      // Whole receive units, at least one, at most what the open set up:
      // each read is one buffer of that size.
      if (b.rx_unit == 0) return true;
      uint32_t size = param->word / b.rx_unit * b.rx_unit;
      if (size < b.rx_unit) size = b.rx_unit;
      if (size > b.rx_size_at_open) size = b.rx_size_at_open;
      if (size == 0 || size > b.rx_size_at_open) fatal(__FILE__, __LINE__, size);
      b.rx_buf_size = size;
      return true;
    }
    case SIO_IOCTL_GET_CLIENT_WORD:
      param->word = a->client_word;
      return true;
    case SIO_IOCTL_SET_CLIENT_WORD:
      a->client_word = param->word;
      return true;
    case SIO_IOCTL_USB_DTR_FORCE:
      if (!(a->lines & kLineDtr)) set_lines(a, static_cast<uint16_t>(a->lines | kLineDtr));
      return true;
    case SIO_IOCTL_SET_USB_LINE_FLAG:
      if (param->byte) {
        a->lines |= kLineDtrOverride;
      } else {
        a->lines &= static_cast<uint16_t>(~kLineDtrOverride);
      }
      return true;
    default:
      return false;
  }
}

void acm_fill_callbacks(cdc_app_cbs *cbs) {
  *cbs = cdc_app_cbs{};
  cbs->enabled = hsu_al_ser_acm_enabled;
  cbs->disabled = hsu_al_ser_acm_disabled;
  cbs->uninit = hsu_al_ser_acm_uninit;
  cbs->encap_command = cb_encap_command;
  cbs->encap_response_done = cb_encap_response_done;
  cbs->read_multi_done = hsu_al_ser_base_i_read_done;
  cbs->write_multi_done = hsu_al_ser_base_i_tx_done;
  cbs->resume = hsu_al_ser_acm_resumed;
  cbs->set_line_coding = hsu_al_ser_acm_set_line_coding;
  cbs->get_line_coding = hsu_al_ser_acm_get_line_coding;
  cbs->set_control_line_state = al_ser_acm_set_control_line_state_cb;
  cbs->serial_state_sent = al_ser_acm_notify_serial_state_cb;
}

void acm_register_bus_mode(Acm *a) {
  hsu_bus_mode_unregister(0, hsu_al_ser_acm_bus_mode_cb, a);
  if (!hsu_bus_mode_register(hsu_al_ser_acm_bus_mode_cb, a)) fatal(__FILE__, __LINE__);
}

}  // namespace hsu_al_ser
