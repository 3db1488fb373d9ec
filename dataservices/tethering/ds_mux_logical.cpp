// Logical serial ports of the data multiplexer: 0x901..0x903, one per data
// DLCI (1..3), as the serial service sees them, and the command hook that
// turns their changes into modem-status commands to the host.
//
// Records are static, guarded by g_mutex. A port's queues are its opener's
// (the receive and transmit queues of the open record): the multiplexer
// puts the host's data on the receive queue and a held channel's frames on
// the transmit queue. Changes of DV, RTC, FC or IC post an 8-byte command
// (heap, freed by the hook) so that the frame goes out on the bridge task;
// a packet transmitted from another thread is framed there too.
#include <cstdio>
#include <cstring>

#include "ds_mux_internal.h"
#include "memheap.h"
#include "msg.h"
#include "rdevmap.h"
#include "zelt_boot.h"

namespace dsmux {
namespace {

constexpr uint8_t kCmdOpen = 1, kCmdClose = 2, kCmdStatus = 3;
constexpr uint8_t kStateFree = 0, kStatePending = 1, kStateAssigned = 2, kStateOpen = 3;
constexpr uint32_t kAssignRetryMs = 100;
constexpr uint8_t kAssignRetries = 10;
constexpr uint8_t kNoDlci = 0xFF;
constexpr uint8_t kMscRtc = 0x04, kMscIc = 0x40, kMscDv = 0x80;

struct Notify {
  sio_ioctl_data_callback_type cb;
  void *data;
};

struct Port {
  uint8_t state;
  uint8_t retries;
  bool answered;  // the port map called back for the request in hand
  zelt_timer_t retry_timer;
  uint8_t dlci;
  uint16_t port;
  uint16_t device;
  dsm_watermark_type *rx_q, *tx_q;
  Notify notify[3];  // DTR (0x21), DCD (0x23), RI (0x25) changes
  uint8_t fc, rtc, dv, ic;
  uint8_t status[3];  // ioctls 2 (DV), 5 (IC) and 12 (RTC) report the host's
  sio_vv_func_ptr_type close_cb;
};

Port g_ports[DS_MUX_PORTS];
bool g_ports_made;

// The logical ports are set up afresh at each boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_ports_made = false; });

void init_ports() {
  Lock l(g_mutex);
  if (g_ports_made) return;
  for (uint32_t i = 0; i < DS_MUX_PORTS; i++) {
    g_ports[i] = Port{};
    g_ports[i].dlci = kNoDlci;
    g_ports[i].device = static_cast<uint16_t>(DS_MUX_DEV_FIRST + i);
  }
  g_ports_made = true;
}

Port *by_port(sio_port_id_type port) {
  if (port < DS_MUX_PORT_FIRST || port >= DS_MUX_PORT_FIRST + DS_MUX_PORTS) return nullptr;
  return &g_ports[port - DS_MUX_PORT_FIRST];
}
Port *by_dlci(uint8_t dlci) {
  if (dlci < 1 || dlci > DS_MUX_PORTS) return nullptr;
  return &g_ports[dlci - 1];
}

// Posts a port command; called without g_mutex.
void post(uint8_t cmd, const Port &p) {
  auto *rec = static_cast<uint8_t *>(zelt_calloc(1, 8));
  if (rec == nullptr) return;
  rec[0] = cmd;
  rec[2] = p.dlci;
  rec[3] = p.dv;
  rec[4] = p.rtc;
  rec[5] = p.fc;
  rec[6] = p.ic;
  if (!mux_post_command(kCmdPort, rec)) zelt_free(rec);
}

uint32_t drv_open(sio_open_type *o) {
  if (o == nullptr) return 1;
  Port *p = by_port(o->port_id);
  if (p == nullptr) return 2;
  Port copy;
  {
    Lock l(g_mutex);
    p->rx_q = o->rx_queue;
    p->tx_q = o->tx_queue;
    p->state = kStateOpen;
    p->fc = 1;
    copy = *p;
  }
  post(kCmdOpen, copy);
  return 0;
}

void drv_close(sio_stream_id_type, sio_port_id_type port, sio_vv_func_ptr_type done) {
  Port *p = by_port(port);
  if (p == nullptr) return;
  Port copy;
  {
    Lock l(g_mutex);
    p->close_cb = done;
    p->state = 0;
    p->fc = 1;
    p->rtc = p->dv = p->ic = 0;
    p->rx_q = p->tx_q = nullptr;
    copy = *p;
  }
  post(kCmdClose, copy);
}

void drv_ioctl(sio_stream_id_type, sio_port_id_type port, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param) {
  Port *p = by_port(port);
  if (p == nullptr) return;
  bool changed = false;
  Port copy;
  {
    Lock l(g_mutex);
    auto set = [&](uint8_t &field, uint8_t v) {
      if (field != v) changed = true;
      field = v;
    };
    auto notify = [&](int i, bool on) {
      if (!on) p->notify[i] = {};
      else if (param && param->cb_with_data.cb) p->notify[i] = {param->cb_with_data.cb, param->cb_with_data.data};
    };
    switch (cmd) {
      case SIO_IOCTL_DCD_ON: set(p->dv, 1); break;
      case SIO_IOCTL_DCD_OFF: set(p->dv, 0); break;
      case SIO_IOCTL_GET_DCD:
        if (param && param->out_byte) *param->out_byte = p->status[0];
        break;
      case SIO_IOCTL_RI_ON: set(p->ic, 1); break;
      case SIO_IOCTL_RI_OFF: set(p->ic, 0); break;
      case SIO_IOCTL_GET_RI:
        if (param && param->out_byte) *param->out_byte = p->status[1];
        break;
      case SIO_IOCTL_RX_FLOW_ON: set(p->fc, 0); break;
      case SIO_IOCTL_RX_FLOW_OFF: set(p->fc, 1); break;
      case SIO_IOCTL_DSR_ON: set(p->rtc, 1); break;
      case SIO_IOCTL_DSR_OFF: set(p->rtc, 0); break;
      case SIO_IOCTL_GET_DTR:
        if (param && param->out_byte) *param->out_byte = p->status[2];
        break;
      case SIO_IOCTL_SET_MODE:
        if (param && param->open) {
          p->rx_q = param->open->rx_queue;
          p->tx_q = param->open->tx_queue;
        }
        break;
      case SIO_IOCTL_DTR_EVT_ON: notify(0, true); break;
      case SIO_IOCTL_DTR_EVT_OFF: notify(0, false); break;
      case SIO_IOCTL_DCD_EVT_ON: notify(1, true); break;
      case SIO_IOCTL_DCD_EVT_OFF: notify(1, false); break;
      case SIO_IOCTL_RI_EVT_ON: notify(2, true); break;
      case SIO_IOCTL_RI_EVT_OFF: notify(2, false); break;
      default: break;
    }
    copy = *p;
  }
  if (changed) post(kCmdStatus, copy);
}

void drv_transmit(sio_stream_id_type, sio_port_id_type port, dsm_item_type *chain) {
  Port *p = by_port(port);
  uint8_t dlci = kNoDlci, fc = 0, rtc = 0, dv = 0;
  bool ok = false;
  if (p != nullptr) {
    Lock l(g_mutex);
    ok = p->state == kStateOpen && p->tx_q != nullptr && dsm_length_packet(chain) > 0;
    dlci = p->dlci;
    fc = p->fc;
    rtc = p->rtc;
    dv = p->dv;
  }
  if (!ok) {
    DSM_FREE_PACKET(&chain);
    return;
  }
  log_logical(dlci, chain);
  if (on_bridge_task()) {
    ds_mux_channel_transmit(dlci, fc, rtc, dv, chain);
    return;
  }
  // Another thread's packet is framed on the bridge task.
  auto *t = static_cast<TxRecord *>(zelt_calloc(1, sizeof(TxRecord)));
  if (t != nullptr) *t = TxRecord{dlci, fc, rtc, dv, chain};
  if (t == nullptr || !mux_post_command(kCmdTransmit, t)) {
    zelt_free(t);
    DSM_FREE_PACKET(&chain);
  }
}

void drv_flush(sio_stream_id_type, sio_port_id_type, sio_vv_func_ptr_type done) {
  if (done) done();
}

sio_driver_interface g_ops = {drv_open, drv_close, drv_ioctl, drv_transmit, drv_flush, nullptr,
                              drv_open, drv_close, drv_ioctl, drv_transmit};

}  // namespace

void port_deliver(uint8_t dlci, dsm_item_type *packet) {
  Port *p = by_dlci(dlci);
  dsm_watermark_type *q = nullptr;
  if (p != nullptr) {
    Lock l(g_mutex);
    if (p->state == kStateOpen) q = p->rx_q;
  }
  if (q == nullptr) {
    g_stats.rx_not_connected++;
    DSM_FREE_PACKET(&packet);
    return;
  }
  DSM_ENQUEUE(q, &packet);
}

void port_status_from_host(uint8_t dlci, uint8_t v24) {
  Port *p = by_dlci(dlci);
  if (p == nullptr) return;
  Notify fire[3] = {};
  {
    Lock l(g_mutex);
    const uint8_t now[3] = {static_cast<uint8_t>((v24 & kMscDv) ? 1 : 0), static_cast<uint8_t>((v24 & kMscIc) ? 1 : 0),
                            static_cast<uint8_t>((v24 & kMscRtc) ? 1 : 0)};
    // status[2] (RTC) is the DTR line, status[0] (DV) the carrier, status[1] (IC) the ring.
    if (now[2] != p->status[2]) fire[0] = p->notify[0];
    if (now[0] != p->status[0]) fire[1] = p->notify[1];
    if (now[1] != p->status[1]) fire[2] = p->notify[2];
    std::memcpy(p->status, now, sizeof now);
  }
  for (const Notify &n : fire)
    if (n.cb) n.cb(n.data);
}

dsm_watermark_type *port_tx_queue(uint8_t dlci) {
  Port *p = by_dlci(dlci);
  if (p == nullptr) return nullptr;
  Lock l(g_mutex);
  return p->state == kStateOpen ? p->tx_q : nullptr;
}

void port_send_status(uint8_t dlci) {
  Port *p = by_dlci(dlci);
  if (p == nullptr) return;
  Port copy;
  {
    Lock l(g_mutex);
    copy = *p;
  }
  ds_mux_send_msc(dlci, copy.fc, copy.rtc, copy.dv, copy.ic, 1);
}

void port_command_hook(void *data) {
  auto *rec = static_cast<uint8_t *>(data);
  if (rec == nullptr) return;
  const uint8_t dlci = rec[2];
  switch (rec[0]) {
    case kCmdClose: {
      ds_mux_send_msc(dlci, 1, 0, 0, 0, 0);
      Port *p = by_dlci(dlci);
      sio_vv_func_ptr_type done = nullptr;
      if (p != nullptr) {
        Lock l(g_mutex);
        done = p->close_cb;
        p->close_cb = nullptr;
      }
      if (done) done();
      break;
    }
    case kCmdStatus: ds_mux_send_msc(dlci, rec[5], rec[4], rec[3], rec[6], 1); break;
    default: break;  // open: nothing further
  }
  zelt_free(rec);
}

namespace {

// ---- port-map assignment -------------------------------------------------
// At each start the three ports are offered to the port map: device 21 + i
// for the data service, which the bridge serves (its open of 0x901..0x903
// joins the port to its channel and answers the map). One change runs in
// the map at a time, so the second and third requests find it busy and
// retry every 100 ms, at most 10 times. Everything here runs on the bridge
// task: the start, the map's callbacks (from inside the request, or from
// the bridge's answer) and the retries (posted by the timer).
//
// The map calls back from inside a refused request too (busy, not
// allowed): a request refused at once ends the offer only when no such
// answer came, or the busy answer's retry would be cancelled by the
// refusal that carried it.

void retry_expired(uintptr_t index) { mux_post_command(kCmdAssign, reinterpret_cast<void *>(index)); }

void end_offer(Port &p) {
  if (p.retry_timer != nullptr) zelt_timer_delete(p.retry_timer);
  p.retry_timer = nullptr;
  p.retries = 0;
}

void assign_answer(int32_t status, rdm_service_enum_type, rdm_device_enum_type device) {
  if (device < DS_MUX_DEV_FIRST || device >= DS_MUX_DEV_FIRST + DS_MUX_PORTS) return;
  const uint32_t i = device - DS_MUX_DEV_FIRST;
  Port &p = g_ports[i];
  bool retry = false;
  {
    Lock l(g_mutex);
    p.answered = true;
    retry = status == RDM_DEVMAP_BUSY_S && p.retries < kAssignRetries && p.retry_timer != nullptr;
    if (retry) {
      p.retries++;
    } else {
      if (status == RDM_DEVMAP_BUSY_S) g_stats.map_given_up++;
      // An open port (the bridge opened it at the multiplexer's start)
      // stays open whatever the map answers.
      if (p.state == kStatePending) p.state = status == RDM_DONE_S ? kStateAssigned : kStateFree;
    }
  }
  if (retry) {
    zelt_timer_restart(p.retry_timer, hw::ms_to_ticks(kAssignRetryMs));
    return;
  }
  if (status != RDM_DONE_S)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ds_mux: port map refused device %u (%d)", device, status);
  end_offer(p);
}

void ask_map(uint32_t i) {
  Port &p = g_ports[i];
  {
    Lock l(g_mutex);
    if (p.dlci == kNoDlci) return;
    p.answered = false;
  }
  g_stats.map_requests++;
  if (rdm_assign_port(RDM_DATA_SRVC, p.device, assign_answer) != 0) return;
  Lock l(g_mutex);
  if (p.answered) return;
  if (p.state == kStatePending) p.state = kStateFree;
  end_offer(p);
}

}  // namespace

void ports_offer() {
  for (uint32_t i = 0; i < DS_MUX_PORTS; i++) {
    Port &p = g_ports[i];
    {
      Lock l(g_mutex);
      if (p.dlci == kNoDlci) continue;
      end_offer(p);
      p.retry_timer = make_timer(retry_expired, i, kAssignRetryMs);
      if (p.state != kStateOpen) p.state = kStatePending;
    }
    rdm_set_srv_compat(RDM_DATA_SRVC, p.device);
    ask_map(i);
  }
}

void port_assign_retry(uint32_t index) {
  if (index >= DS_MUX_PORTS) return;
  Port &p = g_ports[index];
  {
    Lock l(g_mutex);
    if (p.retry_timer == nullptr) return;  // the offer ended meanwhile
    if (g_mux.state != DS_MUX_STATE_ACTIVE) {  // the multiplexer went down while the map was busy
      if (p.state == kStatePending) p.state = kStateFree;
      end_offer(p);
      return;
    }
  }
  ask_map(index);
}

}  // namespace dsmux

using namespace dsmux;

extern "C" {

uint32_t ds_mux_dev_init(sio_register_device_func_type register_fn) {
  if (register_fn == nullptr) return 0;
  ensure_mutex();
  init_ports();
  for (uint32_t i = 0; i < DS_MUX_PORTS; i++) {
    sio_device_registration_type reg{};
    reg.port_id = static_cast<sio_port_id_type>(DS_MUX_PORT_FIRST + i);
    reg.active = 1;
    reg.driver_interface = &g_ops;
    if (register_fn(&reg) == 0) continue;
    {
      Lock l(g_mutex);
      g_ports[i].dlci = static_cast<uint8_t>(i + 1);
      g_ports[i].port = reg.port_id;
    }
    char name[16];
    std::snprintf(name, sizeof name, "RDM_MUX_DEV_%u", static_cast<unsigned>(i));
    rdm_device_info_type dev{};
    dev.device_id = static_cast<rdm_device_enum_type>(DS_MUX_DEV_FIRST + i);
    dev.display_name = name;  // copied by the map
    dev.available = 1;
    dev.sio_port_id = reg.port_id;
    rdm_register_device(&dev);
  }
  return 1;
}

uint8_t ds_mux_port_state(uint32_t index) {
  if (index >= DS_MUX_PORTS) return 0;
  Lock l(g_mutex);
  return g_ports[index].state;
}

dsm_item_type *ds_mux_port_rx_pump(uint8_t dlci) {
  Port *p = by_dlci(dlci);
  dsm_watermark_type *q = nullptr;
  if (p != nullptr) {
    Lock l(g_mutex);
    q = p->rx_q;
  }
  return q ? DSM_DEQUEUE(q) : nullptr;
}

}  // extern "C"
